#pragma once
// The setup interface over an XML setup: the global object list is built at construction,
// each channel with its protocols and object links on its first request.
#include "setup/SetupIface.h"

#include "xmlconfig/SetupNode.h"
#include "xmlconfig/XmlGateway.h"

#include <log4cxx/logger.h>

#include <map>
#include <memory>

namespace XmlConfig {

class XmlGatewayToSetupIface : public SetupIface {
public:
    explicit XmlGatewayToSetupIface(const XMLNode& device);
    explicit XmlGatewayToSetupIface(const XMLNodeExt& device);
    explicit XmlGatewayToSetupIface(const char* xmlText);
    ~XmlGatewayToSetupIface() override;

    bool ReadSetupFromBinaryFile(const char*) override { return true; }
    void fillGatewaySetupStructures() override {}
    void ResetSetupToDefaults() override {}
    unsigned GetChannelId(unsigned index) override;
    unsigned GetChannelCount() override { return gateway_.GetChannelCount(); }
    CSetupChannel* GetChannel(unsigned index) override;
    CSetupObjects* GetObjects() override { return objects_.get(); }
    bool IsChannelTimeSyncIgnored() override { return false; }
    unsigned GetGeneralModeBits() override { return 0; }
    CSetupChannel* GetSystemChannel() override { return nullptr; }
    unsigned GetQnvVersion() override { return gateway_.GetQnvVersion(); }
    SetupNode& GetSetupNode() override { return deviceNode_; }
    std::string GetSetupText() override;
    unsigned GetGlobalObjectCount() override { return gateway_.GetGlobalObjectCount(); }
    unsigned GetFormulaObjectCount() override { return gateway_.GetFormulaObjectCount(); }
    unsigned GetDiObjectCount() override { return gateway_.GetDiObjectCount(); }
    unsigned GetAiObjectCount() override { return gateway_.GetAiObjectCount(); }
    unsigned GetCiObjectCount() override { return gateway_.GetCiObjectCount(); }
    unsigned GetDoObjectCount() override { return gateway_.GetDoObjectCount(); }
    unsigned GetAoObjectCount() override { return gateway_.GetAoObjectCount(); }
    unsigned GetSetupChannelCount() override { return gateway_.GetChannelCount(); }
    std::string GetQnvVersionStatus() override { return gateway_.GetQnvVersionStatus(); }
    std::string GetChannelIdText(unsigned channel) override { return gateway_.GetChannelId(channel); }
    std::string GetChannelComment(unsigned channel) override { return gateway_.GetChannelComment(channel); }
    unsigned GetProtocolCount(unsigned channel) override { return gateway_.GetProtocolCount(channel); }
    unsigned GetPortCount(unsigned channel) override { return gateway_.GetPortCount(channel); }
    unsigned GetObjectContainerCount(unsigned channel) override { return gateway_.GetObjectContainerCount(channel); }
    unsigned GetObjectCount(unsigned channel, unsigned container) override {
        return gateway_.GetObjectCount(channel, container);
    }
    void Print(std::ostream& os) override { gateway_.Print(os); }

    XmlGateway& GetGateway() { return gateway_; }

    // Once every channel is built, drops the walk's per-object model (the maps by old identifier
    // and the channels' object sets), which only building a channel reads. False, keeping it,
    // while a channel is still to be built.
    bool ReleaseObjectModel();

private:
    void CreateSetupObjects();
    CSetupChannel* BuildChannel(unsigned index);
    // One link of the object set into the protocol's master or slave links, by its type.
    void AddMasterLink(CSetupMasterObjects& links, const XmlObject& o, const std::string& t, CSetupObjectBase* g);
    void AddSlaveLink(CSetupSlaveObjects& links, const XmlObject& o, const std::string& t, CSetupObjectBase* g);
    // False, after one WARN line naming the channel, the link and both kinds, when a link of this
    // type names an object of another kind (a master's DI linked as AI by a slave).
    bool Linkable(const XmlChannel& channel, const XmlObject& link, const std::string& type,
                  const CSetupObjectBase& object) const;

    log4cxx::LoggerPtr logger_;
    std::shared_ptr<CSetupObjects> objects_;
    std::map<unsigned, std::unique_ptr<CSetupChannel>> channels_;
    XmlGateway gateway_;
    SetupNode deviceNode_;
};

}  // namespace XmlConfig

// The number after the last "_" of an id (the whole id without one); 0 when none can be read.
unsigned IdNumber(const std::string& id);
