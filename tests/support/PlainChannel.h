/*
 * Implements ChannelIface with stored values, counters and empty bodies, so that a test can watch
 * the core drive a channel. The constructor settles name, id, logger and strand; AddPort and
 * AddProtocol then fill two vectors that the getters and ToJson read. Calls such as Start,
 * TriggerTask and CancelTask do no more than raise a public atomic counter, which the test reads
 * directly. No lock guards the vectors, so adding must not overlap with reading from another
 * thread.
 */
#pragma once
// A recording channel that the core's tests give the gateway in place of the channel classes.
#include "core/CoreSeams.h"
#include "protocol/ChannelIface.h"
#include "protocol/Strand.h"
#include "runtime/TimeZonePtr.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace Gw {
class TaskIo;
}

namespace Gateway::Core {

// A channel that holds its ports and protocols and runs no cycle of its own: its protocols are
// never stepped. It counts what the core asks of it.
class PlainChannel : public ChannelIface {
public:
    PlainChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node,
                 const std::string& kindName);

    void AddPort(PortSharedPtr port) override;
    void AddProtocol(CProtocol* protocol) override;
    void CoreConfigured() override { ++coreConfigured; }
    const std::string& GetName() const override { return name_; }
    void AddInvalidToBuffers() override {}
    void ClearTimeouts() override {}
    void RegisterTcpPorts() override {}
    void Start() override { ++started; }
    GatewayIface* GetGateway() override { return gateway_; }
    PortSharedPtr GetActivePort() override;
    PortSharedPtr GetPort(std::size_t index) override;
    // Refers to the live vector: a later AddPort may reallocate it and invalidate iterators taken
    // from it.
    const std::vector<PortSharedPtr>& GetPorts() const override { return ports_; }
    std::size_t GetPortCount() const override { return ports_.size(); }
    std::size_t GetProtocolCount() const override { return protocols_.size(); }
    const std::vector<CProtocol*>& GetProtocols() const override { return protocols_; }
    uint32_t GetId() const override { return id_; }
    // Reports the public flag, which only a test changes: ResetInitialization leaves it as it is.
    bool isChannelInitialized() override { return initialized.load(); }
    void ResetInitialization() override {}
    void ResumeTask() override {}
    log4cxx::LoggerPtr GetLogger() const override { return logger_; }
    std::string GetLoggerName() const override { return loggerName_; }
    const XmlConfig::XMLNodeExt& GetXmlNode() const override { return node_; }
    void TriggerTask() override { ++triggered; }
    void sendGatewayInitializationToProtocols() override { ++initializationsSent; }
    void ForwardTimesync(CProtocol*) override { ++timesyncsForwarded; }
    CSetupChannel* GetSetupChannel() const override { return setupChannel_; }
    void CancelTask() override { ++cancelled; }
    Gateway::Strand& GetStrand() override { return strand_; }
    void procClearComBuffers() override {}
    // The callback is stored but not invoked by this class.
    void SetCallback(Callback callback) override { callback_ = std::move(callback); }
    void Reserved() override {}
    nlohmann::json ToJson() const override;
    std::string ToJsonString() const override;
    // JSON goes one way: ToJson reports the state, while reading it back changes nothing.
    void FromJson(const nlohmann::json&) override {}
    void FromJsonString(const std::string&) override {}
    void ChannelMain(const boost::system::error_code&) override {}

    const std::string& GetKindName() const { return kindName_; }

    // Starts true, so the core finds the channel initialized at once; a test stores false to play
    // one that is not ready yet.
    std::atomic<bool> initialized{true};
    // The counters are atomic so that a test thread can poll them while the core calls in from
    // another.
    std::atomic<int> started{0};
    std::atomic<int> coreConfigured{0};
    std::atomic<int> triggered{0};
    std::atomic<int> timesyncsForwarded{0};
    std::atomic<int> initializationsSent{0};
    std::atomic<int> cancelled{0};

private:
    // The gateway and the setup channel are borrowed: this class does not delete them, and they
    // must outlive any use through the getters.
    GatewayIface* gateway_;
    CSetupChannel* setupChannel_;
    // Held as a member of its own, so the reference from GetXmlNode stays valid as long as the
    // channel does.
    XmlConfig::XMLNodeExt node_;
    std::string kindName_;
    std::string name_;
    std::string loggerName_;
    uint32_t id_ = 0;
    log4cxx::LoggerPtr logger_;
    Gateway::Strand strand_;
    // Ports are held by shared pointer, while the protocols below are plain pointers that the
    // channel never deletes.
    std::vector<PortSharedPtr> ports_;
    std::vector<CProtocol*> protocols_;
    Callback callback_;
};

// A PlainChannel for the kind (tests of the core use it as their channel maker).
ChannelIface* MakePlainChannel(ChannelKind kind, GatewayIface* gateway, CSetupChannel* setupChannel,
                               const XmlConfig::XMLNodeExt& node);

}  // namespace Gateway::Core
