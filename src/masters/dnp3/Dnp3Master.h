#pragma once
// The gateway's DNP3 controlling station (protocol type 40): reads one outstation over a TCP
// client connection or a serial line through the DNP3 stack, and sends the commands of its
// digital outputs as direct-operate CROBs. The stack runs on the process-wide manager's one
// thread, where every callback (link, tasks, measurements, command results) runs; Process runs
// on the channel's cycle. The two threads share the link state, the connection flag and the
// pending commands, all under the master's own mutex, and the objects' buffers, each under its
// own lock. While connected the channel sleeps: what the stack reports, a command in an output's
// buffer and a request of the core wake it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "database/DataAcknowledgement.h"
#include "dnp3stack/Master.h"
#include "masters/dnp3/Dnp3Objects.h"
#include "protocol/ChannelIface.h"
#include "protocol/CProtocol.h"
#include "runtime/RepeatedLog.h"

namespace Gateway::Dnp3Stack {
class DNP3Manager;
}

namespace Gateway::Protocol::Dnp3 {

class Dnp3Master;
class LumoxSOEHandler;

// The stack's view of the master: connection and general-interrogation tracking.
class LumoxDnp3MasterApplication : public Dnp3Stack::IMasterApplication {
public:
    LumoxDnp3MasterApplication(Dnp3Master* master, const LoggerPtr& protocolLogger);

    void OnStateChange(Dnp3Stack::LinkStatus status) override;
    void OnKeepAliveInitiated() override {}
    void OnKeepAliveFailure() override {}
    void OnKeepAliveSuccess() override;
    void OnReceiveIIN(const Dnp3Stack::IINField& iin) override;
    void OnTaskStart(Dnp3Stack::MasterTaskType type, Dnp3Stack::TaskId id) override;
    void OnTaskComplete(const Dnp3Stack::TaskInfo& info) override;
    void OnOpen() override;
    void OnClose() override;
    bool AssignClassDuringStartup() override { return false; }
    void ConfigureAssignClassRequest() override {}
    uint64_t Now() override;

    // On the channel's thread, while a general interrogation is requested: true when no task
    // has started for it yet (the integrity scan is to be demanded); the next start of an
    // integrity read (the start-up poll or the integrity scan) takes the interrogation on.
    bool WantGeneralInterrogation();
    bool IsRefreshPending();
    // The integrity scan's task id, which takes interrogations on.
    void SetIntegrityTask(Dnp3Stack::TaskId id);

private:
    Dnp3Master* mMaster;
    LoggerPtr mLogger;
    std::mutex mMutex;
    bool mRefreshPending = false;  // a task runs for the requested interrogation
    bool mGiWanted = false;        // an interrogation waits for a task to start
    std::optional<Dnp3Stack::TaskId> mIntegrityTask;
};

class Dnp3Master : public Channel2Protocol {
public:
    enum LinkState : uint8_t { kLinkDown = 0, kLinkUp = 1 };

    // The DNP3 settings come from the Protocol element of the channel's Device, the transport
    // from the channel's Port element. A Port element that cannot be used is logged as
    // "Port XML, <reason>" and leaves the protocol inert.
    Dnp3Master(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& channelNode,
               Dnp3Stack::DNP3Manager* manager);
    // The stack's master and channel are shut down first: no callback runs after that.
    ~Dnp3Master() override;

    // Builds the access with its objects, the measurement handler, the application and the
    // stack's master.
    void Register() override;
    // Adds the integrity and class scans and enables the master.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // -1 after a port error or while the link is down, 1 while the outstation answers, 0 while
    // the link is up but no task has succeeded yet. With the link up and nothing left to do, it
    // asks its channel for the longest step: the wake-ups bring the work before.
    ProcessReturnValue Process() override;
    // Every event of the core (a general interrogation, the gateway's initialisation) wakes the
    // channel.
    void PutEvent(int32_t code, const uint8_t* data, uint32_t size) override;
    // True once after the outstation answered again (the stack reconnects on its own).
    bool TakeAnsweredAgain() override;

    // Sends at most one waiting command of the digital outputs as a direct operate; selects are
    // confirmed at once without a message. True when the next step may have more to send.
    bool SendControl();
    void OnStartupIntegrityPollSuccess();

    // The stack's thread reports through these.
    void OnLinkOpened();
    // A failed task or a closed channel.
    void OnConnectionLost(const char* what);
    void OnTaskSucceeded();
    // The task that took the interrogation on has ended; succeeded when it read the values.
    void OnGeneralInterrogationEnded(bool succeeded);

    bool IsPortError() const { return mPortError; }
    LinkState GetLinkState() const;
    bool IsConnected() const;
    std::size_t PendingCommandCount() const;
    const Dnp3Stack::MasterStackConfig& GetStackConfig() const { return mStackConfig; }
    Dnp3Access* GetDnp3Access() const { return mAccess.get(); }
    LumoxDnp3MasterApplication* GetApplication() const { return mApplication; }
    const std::shared_ptr<Dnp3Stack::IChannel>& GetStackChannel() const { return mChannel; }

    // The scan periods as configured (integrity in minutes, classes in seconds).
    struct ScanPeriods {
        Dnp3Stack::TimeDuration integrity, class1, class2, class3;
    };
    const ScanPeriods& GetScanPeriods() const { return mPeriods; }

private:
    struct PendingCommand {
        Gateway::Value::DataAcknowledgementPtr event;
        Dnp3DigitalOutput* output;
    };

    void ConfigureAddresses(const XmlConfig::XMLNodeExt& protocol);
    void ConfigureTimers(const XmlConfig::XMLNodeExt& protocol);
    void ConfigureTransport(const XmlConfig::XMLNodeExt& channelNode);
    // The id of the stack's channel: the protocol's logger name below the gateway's logger.
    std::string StackChannelId() const;
    // Moves what the stack's thread reported onto the protocol (general interrogation ended,
    // interrogation wanted after a new connection); on the channel's thread.
    void ApplyStackEvents();
    // An interrogation's end that the stack reported and the channel has not applied yet.
    bool IsGeneralInterrogationEndWaiting() const;
    void OnCommandResult(Dnp3DigitalOutput& output, const Gateway::Value::DataAcknowledgementPtr& event,
                         const Dnp3Stack::ICommandTaskResult& result);
    // Answers every waiting (not yet sent) command of the outputs negatively and drops it.
    template <class Output>
    void RefuseWaitingCommands(const std::vector<Output*>& outputs, const char* why);
    void DropWaitingCommands(const char* why);
    // Runs the channel's cycle soon; from any thread.
    void Wake() const;

    bool mConnected = false;
    bool mStartupIntegrityDone = false;
    Dnp3Stack::DNP3Manager* mManager = nullptr;
    Dnp3Stack::MasterStackConfig mStackConfig;
    std::shared_ptr<Dnp3Stack::IChannel> mChannel;
    std::shared_ptr<Dnp3Stack::IMaster> mMaster;
    std::shared_ptr<Dnp3Stack::IMasterScan> mIntegrityScan;
    std::shared_ptr<Dnp3Stack::IMasterScan> mClass1Scan, mClass2Scan, mClass3Scan;
    std::unique_ptr<Dnp3Access> mAccess;
    std::shared_ptr<LumoxSOEHandler> mSoeHandler;
    LinkState mLinkState = kLinkDown;
    std::vector<PendingCommand> mPendingCommands;
    LumoxDnp3MasterApplication* mApplication = nullptr;
    bool mPortError = false;
    ScanPeriods mPeriods;

    // The link's losses (a device that takes each connection and drops it): told once, then
    // counted until a task succeeds. Any thread.
    Gw::RepeatedLog mLinkDownLog{std::chrono::minutes(1), [] { return ::protocol::SteadyNow(); }};
    // Guards mLinkState, mConnected, mPendingCommands and the four flags below.
    mutable std::mutex mStateMutex;
    bool mGiEnded = false;
    bool mGiSucceeded = false;
    bool mGiRequested = false;
    bool mAnsweredAgain = false;
    // The link has been up once (set on the stack's thread); until then the start of the first
    // connection, taken at the first step (on the channel's thread).
    std::atomic<bool> mLinkEverUp{false};
    boost::posix_time::ptime mConnectStart;

    // The channel's trigger, guarded against the channel's end (the channel goes first at
    // shutdown); empty when the channel gives none, and the master then steps at every cycle.
    const ChannelIface::Callback mWake;
    // The output buffers' wake-ups on a new command.
    std::vector<boost::signals2::scoped_connection> mCommandSignals;
};

}  // namespace Gateway::Protocol::Dnp3
