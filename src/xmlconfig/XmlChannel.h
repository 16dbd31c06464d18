#pragma once
// Reader of one <Channel> element: one protocol and one object set per <Device>, the port
// count and the channel-level settings.
#include "xmlconfig/XMLNodeExt.h"
#include "xmlconfig/XmlObjects.h"
#include "xmlconfig/XmlProtocol.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace XmlConfig {

class XmlChannel : public XMLNodeExt {
public:
    XmlChannel() = default;
    XmlChannel(const XMLNodeExt& channel);  // NOLINT
    XmlChannel(const XMLNode& channel);     // NOLINT
    explicit XmlChannel(const char* xmlText);

    // Positions are 0-based; past the end: std::out_of_range.
    XmlProtocol& GetProtocol(unsigned i) { return protocols_.at(i); }
    const XmlProtocol& GetProtocol(unsigned i) const { return protocols_.at(i); }
    XmlObjects& GetObjects(unsigned i) { return objects_.at(i); }
    const XmlObjects& GetObjects(unsigned i) const { return objects_.at(i); }
    unsigned GetProtocolCount() const { return protocolCount_; }
    void SetProtocolCount(unsigned n) { protocolCount_ = n; }
    unsigned GetPortCount() const { return portCount_; }
    unsigned GetObjectContainerCount() const { return static_cast<unsigned>(objectCounts_.size()); }
    unsigned GetObjectCount(unsigned i) const { return objectCounts_.at(i); }
    // Drops the object sets, keeping their counts: GetObjects and the lookups over the sets
    // find nothing from then on.
    void ReleaseObjects();
    bool HoldsObjects() const { return objects_.size() == objectCounts_.size(); }
    unsigned GetRemoveCount(unsigned i) const { return protocols_.at(i).GetRemoveCount(); }
    unsigned GetRemoveTimeSec(unsigned i) const { return protocols_.at(i).GetRemoveTimeSec(); }

    std::string GetId() const;
    std::string GetComment() const;
    std::string GetLoggerName() const;
    bool IsPriorityChannel() const;
    unsigned GetInitializationTimeout() const;

    // Settings of the p-th <Port> (a negative p: the last one; past the end: the default).
    std::string GetPortClass(int p) const;
    std::string GetParity(int p) const;
    unsigned GetBaudRate(int p) const;
    unsigned GetStopBits(int p) const;
    unsigned GetDataBits(int p) const;
    bool IsEchoSuppressed(int p) const;

    int GetRedundancyGroupIndex() const { return -1; }
    bool IsReplaceTime() const { return false; }

    // Over the object sets, in order.
    std::vector<XmlObject> FindObjectsByCommentPart(const std::string& text) const;
    const XmlObject& GetObjectByComment(const std::string& text) const;
    const XmlObject& GetObjectByBufferId(const std::string& text) const;
    const XmlObject& GetObjectById(const std::string& text) const;

private:
    void Load();
    XMLNodeExt Port(int p) const;

    std::vector<XmlProtocol> protocols_;
    std::vector<XmlObjects> objects_;
    std::vector<unsigned> objectCounts_;
    unsigned portCount_ = 0;
    unsigned protocolCount_ = 0;
};

// Each protocol's dump followed by a line feed, then each object set's dump and a line feed.
std::ostream& operator<<(std::ostream& os, const XmlChannel& channel);

}  // namespace XmlConfig
