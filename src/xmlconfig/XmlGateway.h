#pragma once
// Reader of a whole XML setup, given its <Device> element. The constructor walks the setup
// once: old identifiers and kinds of every object, a running index per kind written into the
// channel objects as "typeIndex", master and slave sides by old identifier, one channel
// reader per <Channel> (channels that cannot run are dropped), and the setup tool version.
#include "xmlconfig/XMLNodeExt.h"
#include "xmlconfig/XmlChannel.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace XmlConfig {

class XmlGateway {
public:
    XmlGateway(const XMLNode& device);          // NOLINT
    XmlGateway(const XMLNodeExt& device);       // NOLINT
    explicit XmlGateway(const char* xmlText);

    unsigned GetChannelCount() const { return static_cast<unsigned>(channels_.size()); }
    std::string GetChannelId(unsigned channel) const { return channels_.at(channel).GetId(); }
    std::string GetChannelComment(unsigned channel) const { return channels_.at(channel).GetComment(); }
    unsigned GetProtocolCount(unsigned channel) const { return channels_.at(channel).GetProtocolCount(); }
    unsigned GetPortCount(unsigned channel) const { return channels_.at(channel).GetPortCount(); }
    unsigned GetObjectContainerCount(unsigned channel) const {
        return channels_.at(channel).GetObjectContainerCount();
    }
    unsigned GetObjectCount(unsigned channel, unsigned container) const {
        return channels_.at(channel).GetObjectCount(container);
    }
    XmlChannel& GetChannel(unsigned channel) { return channels_.at(channel); }
    const XmlChannel& GetChannel(unsigned channel) const { return channels_.at(channel); }
    const XMLNodeExt& GetDeviceNode() const { return deviceNode_; }

    // Counted in the tree at each call: <Object> / <Formula> children of the first Objects.
    unsigned GetGlobalObjectCount() const;
    unsigned GetFormulaObjectCount() const;
    unsigned GetDiObjectCount() const { return diCount_; }
    unsigned GetAiObjectCount() const { return aiCount_; }
    unsigned GetCiObjectCount() const { return ciCount_; }
    unsigned GetDoObjectCount() const { return doCount_; }
    unsigned GetAoObjectCount() const { return aoCount_; }
    const std::vector<XMLNodeExt>& GetGlobalObjects() const { return globalObjects_; }
    const std::vector<XMLNodeExt>& GetFormulaObjects() const { return formulas_; }
    uint32_t GetQnvVersion() const { return qnvVersion_; }
    std::string GetQnvVersionStatus() const { return qnvVersionStatus_; }

    void Print(std::ostream& os) const;

    // Drops what only building the channels needs: the maps by old identifier and the object
    // sets of the channels (their counts stay). The setup tree keeps everything they named.
    void ReleaseObjectModel();
    bool HoldsObjectModel() const { return !objectModelReleased_; }

    // Lookups over the kept channels; MissingFromXml with the text when nothing matches.
    const XmlChannel& GetChannelByProtocolType(const std::string& text, bool master) const;
    const XmlChannel& GetChannelByProtocolId(const std::string& text) const;
    const XmlChannel& GetChannelByComment(const std::string& text) const;
    const XmlObject& GetObjectByBufferId(const std::string& text) const;
    std::vector<XmlObject> FindObjectsByCommentPart(const std::string& text) const;

    // A new detached DI element "PLACEHOLDER_<n>" with old identifier n, address 0 and
    // sub-type Single, standing for an old identifier that no object carries.
    static XMLNodeExt MakePlaceholderObject(unsigned n);

    std::map<uint32_t, std::string> oldIdToTypeMap_;
    std::map<uint32_t, uint32_t> indexByDiTypeMap_;
    std::map<uint32_t, uint32_t> indexByAiTypeMap_;
    std::map<uint32_t, uint32_t> indexByCiTypeMap_;
    std::map<uint32_t, uint32_t> indexByDoTypeMap_;
    std::map<uint32_t, uint32_t> indexByAoTypeMap_;
    std::map<uint32_t, XMLNodeExt> oldIdToMasterObjectMap_;
    std::map<uint32_t, XMLNodeExt> oldIdToSlaveObjectMap_;

private:
    void Walk();
    template <class F>
    void ForEachChannelObject(F visit) const;
    std::map<uint32_t, uint32_t>* IndexMapOf(const std::string& type);
    void ReadVersion();

    std::vector<XmlChannel> channels_;
    XMLNodeExt deviceNode_;
    uint32_t qnvVersion_ = 0;
    std::vector<XMLNodeExt> formulas_;
    std::vector<XMLNodeExt> globalObjects_;
    uint32_t diCount_ = 0;
    uint32_t aiCount_ = 0;
    uint32_t ciCount_ = 0;
    uint32_t doCount_ = 0;
    uint32_t aoCount_ = 0;
    std::string qnvVersionStatus_ = "no error";
    bool objectModelReleased_ = false;
};

}  // namespace XmlConfig
