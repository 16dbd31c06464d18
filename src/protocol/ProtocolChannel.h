#pragma once
// The base of every channel: it holds the ports and the protocols of one setup channel, runs
// the channel's cycle as a task of the task runner on a strand of its own, and implements
// every ChannelIface operation but the cycle itself. The concrete channels (CChannel,
// Channel2, Channel3, TransparentChannel) supply ChannelMain.
//
// Lifetime: the channel neither owns nor deletes its protocols (the gateway core deletes the
// channels first, then the protocols); it shares its ports with the gateway's port map. Port
// events reach the channel only while it lives: the handlers it connects go quiet when it is
// destroyed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "protocol/ChannelIface.h"
#include "runtime/RepeatedLog.h"
#include "runtime/Timer.h"
#include "xmlconfig/XMLNodeExt.h"

class ReceiveAnswerer;

// A name from a setup (a comment, an id) as one part of a logger's name: its dots become '_',
// so that it adds one level below its parent, not several.
std::string LoggerNamePart(std::string text);

namespace Gateway {
class ErrTaskIo;
struct Liveness;
}

class ProtocolChannel : public ChannelIface {
public:
    // The default step of a cycle.
    static const boost::posix_time::time_duration kDefaultStep;  // 1 ms
    // A computed delay above this is logged as "idling for: ".
    static const boost::posix_time::time_duration kIdleWarning;  // 180 s
    // The longest step of a cycle (after a disabled protocol, or when every protocol waits).
    static const boost::posix_time::time_duration kLongestStep;  // 1 s

    ProtocolChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    // StopCycle, then every port's Cleanup (errors swallowed). Protocols are not deleted.
    ~ProtocolChannel() override;
    ProtocolChannel(const ProtocolChannel&) = delete;
    ProtocolChannel& operator=(const ProtocolChannel&) = delete;

    void AddPort(PortSharedPtr port) override;
    void AddProtocol(CProtocol* protocol) override;
    void CoreConfigured() override;
    const std::string& GetName() const override { return name_; }
    void AddInvalidToBuffers() override;
    void ClearTimeouts() override;
    void RegisterTcpPorts() override;
    void Start() override;
    GatewayIface* GetGateway() override { return gateway_; }
    // std::runtime_error "port doesn't exist." on a channel without ports.
    PortSharedPtr GetActivePort() override;
    PortSharedPtr GetPort(std::size_t index) override;
    const std::vector<PortSharedPtr>& GetPorts() const override { return ports_; }
    std::size_t GetPortCount() const override { return ports_.size(); }
    std::size_t GetProtocolCount() const override { return protocols_.size(); }
    const std::vector<CProtocol*>& GetProtocols() const override { return protocols_; }
    // The id of the setup channel; 0 for a channel made from the XML setup alone.
    uint32_t GetId() const override;
    bool isChannelInitialized() override;
    void ResetInitialization() override;
    void ResumeTask() override;
    log4cxx::LoggerPtr GetLogger() const override { return logger_; }
    std::string GetLoggerName() const override { return loggerName_; }
    const XmlConfig::XMLNodeExt& GetXmlNode() const override { return node_; }
    void TriggerTask() override;
    Callback MakeTrigger() override;
    void sendGatewayInitializationToProtocols() override;
    void ForwardTimesync(CProtocol* source) override;
    CSetupChannel* GetSetupChannel() const override { return setupChannel_; }
    void CancelTask() override;
    void WaitUntilIdle() override;
    Gateway::Strand& GetStrand() override { return *strand_; }
    void procClearComBuffers() override;
    void SetCallback(Callback callback) override;
    void Reserved() override {}
    nlohmann::json ToJson() const override;
    std::string ToJsonString() const override;
    void FromJson(const nlohmann::json& document) override;
    void FromJsonString(const std::string& text) override;
    void ChannelMain(const boost::system::error_code& ec) override = 0;

    // The channel task (owned by the task runner).
    Gateway::ErrTaskIo* GetTask() const { return task_; }
    std::size_t GetCurrentPortIndex() const { return currentPort_; }
    CProtocol* GetCurrentProtocol() const;
    // The delay the cycle armed the task with last (for diagnostics).
    boost::posix_time::time_duration GetLastDelay() const;

protected:
    // Cancels the channel task, waits for a running cycle and silences the port event handlers;
    // nothing of the channel runs afterwards. Every concrete channel calls it first thing in its
    // destructor, while its own cycle can still run safely; calling it again does nothing.
    void StopCycle();
    // Advances the round-robin cursor; past the last protocol it returns to the first.
    void NextProtocol();
    // With several protocols: advances the cursor and returns the requested duration. With one:
    // the protocol's requested time minus now when it has one (may be negative), else 1 ms.
    boost::posix_time::time_duration NextDelay(const boost::posix_time::time_duration& requested,
                                               CProtocol* protocol);
    // With exactly one port and one protocol: closes a connected TCP/IP active port with
    // "Force disconnect"; errors swallowed. Only the connection the run began with (NoteRun
    // Connection) is closed: a client that connected again meanwhile keeps its new connection.
    void ForceDisconnect();
    // The active port's connection as a run begins (Port::GetConnectionSerial).
    void NoteRunConnection();
    // A port was opened: with one port, "Port open!" and every protocol's TCP-cast status; then
    // the task is triggered.
    void OnPortOpenCallback();
    // Arms the channel task to run after the delay, unless it is armed to run sooner already.
    void StartIn(const boost::posix_time::time_duration& delay);
    // Logs "idling for: " when the delay exceeds kIdleWarning.
    void IdleCheck(const boost::posix_time::time_duration& delay) const;
    // The step after a run in which the protocol did nothing and asked for no time: the default
    // step while bytes can arrive; while the channel's ports are all closed none can, and a
    // port's opening triggers the channel, so the cycle waits the longest step instead. The
    // setting "protocol.channel.fixed-steps" keeps the default step in both cases.
    boost::posix_time::time_duration IdleStep(bool portConnected) const;
    // Whether the channel's only protocol, when it is a ReceiveAnswerer, may answer received
    // bytes on the receiving thread: the cycle allows it while it serves that protocol (Ok or
    // Retry) over the channel's only port, and withdraws it otherwise.
    void AllowAnswerOnReceive(bool allowed);
    void SetCurrentPortIndex(std::size_t index) { currentPort_ = index; }
    std::size_t GetCursor() const { return cursor_; }

private:
    using Liveness = Gateway::Liveness;

    // Received bytes: answered by the protocol on this thread when allowed and it can, else the
    // cycle is triggered.
    void OnDataReceived();

    std::vector<CProtocol*> protocols_;
    std::size_t cursor_ = 0;
    std::vector<PortSharedPtr> ports_;
    std::unique_ptr<Gateway::Strand> strand_;
    Gateway::ErrTaskIo* task_ = nullptr;
    std::size_t currentPort_ = 0;
    GatewayIface* gateway_;
    CSetupChannel* setupChannel_;
    XmlConfig::XMLNodeExt node_;
    log4cxx::LoggerPtr logger_;
    std::string loggerName_;
    std::string name_;
    libcpp::Timer initTimer_;
    unsigned initSeconds_ = 0;
    // The time-out is told once per initialisation; the checks after it only count.
    Gw::RepeatedLog initTimeoutLog_;
    Callback callback_;
    std::shared_ptr<Liveness> liveness_;
    boost::posix_time::time_duration lastDelay_;
    // The active port's connection when the current run began; set is false before the first.
    uint64_t runConnection_ = 0;
    bool runConnectionNoted_ = false;
    bool fixedSteps_ = false;
    std::atomic<ReceiveAnswerer*> answerer_{nullptr};
};

// The program's fixed revision number (26223).
uint16_t GetRevisionNumber();
