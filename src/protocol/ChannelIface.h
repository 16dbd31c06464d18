#pragma once
// How the gateway core, the protocols, the web and the redundancy code see a channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <log4cxx/logger.h>
#include <nlohmann/json_fwd.hpp>

namespace boost::system {
class error_code;
}
namespace Gateway {
class Strand;
}
namespace Gateway::Port {
class Port;
}
namespace XmlConfig {
class XMLNodeExt;
}
class CProtocol;
class CSetupChannel;
class GatewayIface;

class ChannelIface {
public:
    using PortSharedPtr = std::shared_ptr<Gateway::Port::Port>;
    using Callback = std::function<void()>;

    virtual ~ChannelIface() = default;
    virtual void AddPort(PortSharedPtr port) = 0;
    virtual void AddProtocol(CProtocol* protocol) = 0;
    virtual void CoreConfigured() = 0;
    virtual const std::string& GetName() const = 0;
    virtual void AddInvalidToBuffers() = 0;
    virtual void ClearTimeouts() = 0;
    virtual void RegisterTcpPorts() = 0;
    virtual void Start() = 0;
    virtual GatewayIface* GetGateway() = 0;
    virtual PortSharedPtr GetActivePort() = 0;
    virtual PortSharedPtr GetPort(std::size_t index) = 0;
    virtual const std::vector<PortSharedPtr>& GetPorts() const = 0;
    virtual std::size_t GetPortCount() const = 0;
    virtual std::size_t GetProtocolCount() const = 0;
    virtual const std::vector<CProtocol*>& GetProtocols() const = 0;
    virtual uint32_t GetId() const = 0;
    virtual bool isChannelInitialized() = 0;
    virtual void ResetInitialization() = 0;
    virtual void ResumeTask() = 0;
    virtual log4cxx::LoggerPtr GetLogger() const = 0;
    virtual std::string GetLoggerName() const = 0;
    virtual const XmlConfig::XMLNodeExt& GetXmlNode() const = 0;
    virtual void TriggerTask() = 0;
    // A function that runs TriggerTask from any thread and does nothing once the channel is
    // being destroyed, so it may outlive the channel. Empty for a channel that gives none.
    virtual Callback MakeTrigger() { return {}; }
    virtual void sendGatewayInitializationToProtocols() = 0;
    virtual void ForwardTimesync(CProtocol* source) = 0;
    virtual CSetupChannel* GetSetupChannel() const = 0;
    virtual void CancelTask() = 0;
    // After CancelTask: waits until a cycle that was under way or due has ended; none begins
    // from then on until ResumeTask. Never called on the channel's strand.
    virtual void WaitUntilIdle() {}
    virtual Gateway::Strand& GetStrand() = 0;
    virtual void procClearComBuffers() = 0;
    virtual void SetCallback(Callback callback) = 0;
    virtual void Reserved() = 0;
    virtual nlohmann::json ToJson() const = 0;
    virtual std::string ToJsonString() const = 0;
    virtual void FromJson(const nlohmann::json& document) = 0;
    virtual void FromJsonString(const std::string& text) = 0;
    virtual void ChannelMain(const boost::system::error_code& ec) = 0;
};
