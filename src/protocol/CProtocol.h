#pragma once
// The base of every protocol instance: identity, loggers, configuration from the "Protocol"
// element, communication status, periodic interrogation and time-sync requests, and the data
// path between the protocol and its database objects.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include "database/ProtocolAccess.h"
#include "database/WebRequest.h"
#include "protocol/Clock.h"
#include "protocol/DatabaseEngine.h"
#include "protocol/ProtocolStatus.h"
#include "protocol/UnconfirmedEvents.h"
#include "runtime/TimeZonePtr.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway {
class ErrTaskIo;
}
namespace Gateway::Database {
class Database;
}
namespace Gateway::Port {
class IoBuffer;
}
namespace Gateway::Protocol {
class InitializedNotifier;
}
namespace libcpp {
class Timer;
}
namespace protocol::iec {
class StackIface;
}
class ChannelIface;
class GatewayIface;
class CSetupProtocol;
class CSetupGeneralConf;
class CSetupMasterObjects;
class CSetupSlaveObjects;

// The object container every protocol gets from Register.
using GenericProtocolAccess = Gateway::Database::GatewayAccess;

class CProtocol {
public:
    enum ProcessReturnValue : int { Failure = -1, Nothing = 0, Success = 1 };
    using ProcessHook = std::shared_ptr<std::function<void()>>;

    struct SAnalogOutputResponse : CDatabaseEngine::UntimedEvent {
        float value = 0.0f;
        int32_t response = CDatabaseEngine::SelectOk;
        bool NORM = false;
        void PrintValue(std::ostream& os) const override;
        void PrintFlags(std::ostream& os) const override;
    };

    CProtocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);

    virtual bool HandleWebApi(const WebRequestPtr& request) { return DoWebApi(request); }
    virtual bool DoWebApi(const WebRequestPtr& request);
    virtual ~CProtocol();
    virtual GatewayIface* GetGateway() const;
    virtual ChannelIface* GetChannel() const { return channel_; }
    virtual void Print(std::ostream& os) const;
    virtual bool HasRequestedDelay() const { return status_.HasRequestedDelay(); }
    virtual bool IsRefreshAllValuesRequested() const { return refreshAllRequested_; }
    virtual const log4cxx::LoggerPtr& GetLogger() const { return logger_; }
    virtual const log4cxx::LoggerPtr& GetLogger() { return logger_; }
    virtual int32_t GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) = 0;
    virtual void PutEvent(int32_t code, const uint8_t* data, uint32_t size) = 0;
    virtual ProcessReturnValue ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                           uint32_t txMax) = 0;
    virtual void SetEnableProtocolStatus();
    // Polling starts again as at program start, with the full count of tries before a removal
    // (a unit that takes over from its partner).
    void StartPollingAfresh();
    virtual void SetRequestedDelay(const boost::posix_time::ptime& until) { status_.SetRequestedDelay(until); }
    // The requested delay becomes now + after.
    void RequestDelay(const boost::posix_time::time_duration& after) { SetRequestedDelay(protocol::UtcNow() + after); }
    // The requested delay ends at that time at the latest (an earlier request stays).
    void RequestDelayAtMost(const boost::posix_time::ptime& until) { status_.SetRequestedDelayAtMost(until); }
    // The first millisecond after the timer runs out (the next millisecond once it has): when a
    // step that waits for it is due.
    static boost::posix_time::ptime FirstMsAfter(const libcpp::Timer& timer);
    // The requested delay becomes FirstMsAfter(timer).
    void RequestStepAfter(const libcpp::Timer& timer) { SetRequestedDelay(FirstMsAfter(timer)); }
    virtual boost::posix_time::ptime TakeRequestedDelay() { return status_.TakeRequestedDelay(); }
    virtual void Configure(const XmlConfig::XMLNodeExt& protocolNode);
    virtual void ResetInitialized();
    virtual void Register();
    virtual void ConfigureTimezone(const XmlConfig::XMLNodeExt& protocolNode);
    virtual void OnGatewayInitialized() {}
    virtual void CoreConfigured() {}
    virtual void SetLinkedObject(void*) {}
    virtual ProcessReturnValue ProcessPortData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                               uint32_t txMax, std::size_t portIndex, int portState);
    // The connection of that port the next ProcessPortData serves (Port::GetConnectionSerial):
    // the received bytes came from it and what is sent goes to it. A protocol that keeps state
    // per connection starts afresh when it changes.
    virtual void NotePortConnection(std::size_t, uint64_t) {}

    // Setup and identity.
    const XmlConfig::XMLNodeExt& GetXmlNode() const { return node_; }
    const XmlConfig::XMLNodeExt& GetProtocolXmlNode() const { return protocolNode_; }
    CSetupProtocol* GetSetupProtocol() const { return setup_; }
    CSetupGeneralConf* GetGeneralConf() const;
    CSetupMasterObjects* GetMasterObjectsConf() const;
    CSetupMasterObjects* MasterObjects() const;
    CSetupSlaveObjects* SlaveObjects() const;
    Gateway::Database::Access* Access() const;
    void SetAccess(Gateway::Database::Access* access) { dbAccess_ = access; }
    GenericProtocolAccess* GetProtocolAccess() const { return protocolAccess_; }
    const std::string& GetComment() const { return comment_; }
    const std::string& GetDisplayPath() const { return displayPath_; }
    const std::string& GetId() const { return id_; }
    void SetId(const std::string& id) { id_ = id; }
    void ProtocolIdString(const std::string& text);
    const std::string& GetProtocolIdString() const { return idString_; }
    // The connection of the channel's active port as a log line names it; empty when the port
    // tells none (or there is none).
    std::string DescribeConnection() const;
    bool IsMaster() const { return master_; }
    bool IsInitialized() const { return initialized_.load(); }
    bool IsGiForwarding() const { return giForwarding_; }
    bool IsExpectActTerm() const { return expectActTerm_; }
    bool IsClearOutputBufOnEvent() const { return clearOutputBufOnEvent_; }
    bool IsTimesyncEnabled() const { return timesyncEnabled_; }
    bool IsTimesyncForward() const { return timesyncForwarding_; }
    const boost::posix_time::time_duration& GetTimesyncInterval() const { return timesyncInterval_; }
    // Marks the protocol initialised and tells the gateway, which looks at once whether it is
    // initialised as a whole. Any thread.
    void setAsInitialized();
    void RefreshAllValuesDone() { refreshAllRequested_ = false; }
    bool IsRefreshCounterValuesRequested() const { return refreshCounterRequested_; }
    void RefreshCounterValuesDone() { refreshCounterRequested_ = false; }
    bool IsSignalsBlocked() const { return false; }
    bool IsSignalBlocked(uint32_t) const { return false; }
    void SetLogger(const log4cxx::LoggerPtr& logger);
    const log4cxx::LoggerPtr& GetDbLogger() const { return dbLogger_; }
    const log4cxx::LoggerPtr& GetSetupLogger() const { return setupLogger_; }
    const log4cxx::LoggerPtr& GetPcapLogger() const { return pcapLogger_; }
    const boost::local_time::time_zone_ptr& GetTimezone() const { return timezone_; }
    void SetTimezone(const std::string& posixRule);
    // The UTC time of a local date and time of day in the protocol's time zone (UTC without
    // one); the date-time library's error for a local time that does not exist or is ambiguous.
    boost::posix_time::ptime LocalTimeToUtc(const boost::gregorian::date& day,
                                            const boost::posix_time::time_duration& timeOfDay) const;
    // The current date and time in the protocol's time zone (UTC without one).
    boost::posix_time::ptime LocalNow() const;
    // As LocalTimeToUtc, but a local time the zone skips or repeats is read with the zone's
    // standard offset (never an error).
    boost::posix_time::ptime LocalToUtc(const boost::gregorian::date& date,
                                        const boost::posix_time::time_duration& timeOfDay) const;
    // The IEC 60870-5 stack of the protocol; null for protocols of other families.
    protocol::iec::StackIface* GetIecDataLayer() const { return iecStack_; }
    void SetProcessHook(ProcessHook hook) { processHook_ = std::move(hook); }
    const ProcessHook& GetProcessHook() const { return processHook_; }
    void CallProcessHook() {
        if (processHook_ && *processHook_) (*processHook_)();
    }
    void ConfigureProtocolNode() { Configure(protocolNode_); }
    void CancelTasks();
    void ClearTerminationTimer(uint32_t index) { terminationTimers_.erase(index); }
    void ClearCommandTimeout(uint32_t index) { commandTimeouts_.erase(index); }
    void SetObjectIndexesFromSetup();
    // Where the event buffers of the protocol's objects live: by the "db.buffer.policy" of the
    // setup's Config and, over it, of the options ("memory", "sqlite", "default" when missing);
    // the inputs' and outputs' buffers in memory for both units of a redundant pair.
    void BufferPlacement(bool& ioaBufferInRam, bool& aiCnToMemory) const;

    // Communication status.
    ProtocolStatus& GetStatus() { return status_; }
    const ProtocolStatus& GetStatus() const { return status_; }
    bool SetTryWaitProtocolStatus();
    bool SetClearTimeoutAndOkProtocolStatus();
    virtual void SetTcpCastEnableProtocolStatus();
    void ClearTimeout();
    void SetDisableProtocolStatus();
    void PostRemove();
    // Answers every command waiting in the output buffers negatively, marked NotTopical: a
    // device that is removed from polling takes none of them, and none is kept to be carried
    // out later, when it answers again.
    void AnswerCommandsOfLostDevice();
    void OnPortDisconnected();
    uint8_t UpdateProtocolStatus(bool retryNow);
    // Whether the peer answered again since the last call, after a loss that a link of the
    // protocol's own (not the channel's port) recovered from; the count of time-outs then starts
    // again. Asked by every status step, on the channel's thread.
    virtual bool TakeAnsweredAgain() { return false; }
    // Whether the peer sends requests of its own, unasked (a balanced link): while the protocol
    // waits to poll again after its device was lost, what the peer sends ends the wait and is
    // answered at once. Of any other protocol's peer, what arrives meanwhile answers nothing
    // and is discarded.
    virtual bool PeerSendsUnasked() const { return false; }
    // The core did not set the clock to the time of the clock synchronisation this protocol
    // handed it: a protocol that confirms the synchronisation to its peer confirms it negatively.
    virtual void ClockSettingRefused() {}
    bool IsResetCommunicationRequested() const { return status_.IsResetCommunicationRequested(); }
    void ResetCommunicationDone();
    bool IsCommunicationLost() const { return status_.IsCommunicationLost(); }
    void SetStatusDi(bool connected);
    bool IsStatusConnected() const { return status_.IsConnected(); }
    void ConfigureStatusObject();

    // Periodic interrogation and time synchronisation.
    void StartPeriodicalGI();
    void DoPeriodicGi(const boost::system::error_code& ec);
    void DoPeriodicTimesync(const boost::system::error_code& ec);
    void RefreshAllValues();
    void RefreshCounterValues();
    void BindTimeSyncTask();
    bool IsPeriodicTimesync() const { return periodicTimesync_; }
    void RequestTimesync();
    bool IsTimesyncRequested() const;
    void ClearTimesyncRequest();
    const boost::posix_time::ptime& GetNextGiTime() const { return nextGiTime_; }
    Gateway::ErrTaskIo* GetGiTask() const { return giTask_; }
    Gateway::ErrTaskIo* GetTimesyncTask() const { return timesyncTask_; }
    void logToPcap(const char* data, uint32_t length);

    // Input path.
    void AddDigitalInput(uint32_t index, uint8_t value, bool spontaneous, bool invalid, bool notTopical,
                         bool singlePoint, bool interrogated);
    void AddDigitalInput(uint32_t index, uint8_t value, bool spontaneous, bool invalid, bool notTopical,
                         bool singlePoint, const boost::posix_time::ptime& time, bool timeInvalid, bool interrogated,
                         int8_t source);
    void AddAnalogInput(uint32_t index, double value, bool normalized, bool invalid, bool notTopical, bool overflow,
                        bool transient, bool spontaneous, bool interrogated);
    void AddAnalogInput(uint32_t index, double value, bool normalized, bool invalid, bool notTopical, bool overflow,
                        bool transient, const boost::posix_time::ptime& time, bool timeInvalid, bool spontaneous,
                        bool interrogated, int8_t source);
    void AddCounterInput(uint32_t index, int32_t value, bool invalid, bool notTopical, bool carry, bool adjusted,
                         bool spontaneous, bool interrogated);
    void AddCounterInput(uint32_t index, int32_t value, bool invalid, bool notTopical, bool carry, bool adjusted,
                         const boost::posix_time::ptime& time, bool timeInvalid, bool spontaneous, bool interrogated,
                         int8_t source);

    // Command and response path.
    // Hand a command of the peer to the output of that index; false (logged) when no output
    // took it.
    bool AddDigitalOutputCommand(uint32_t index, uint8_t value, bool select, bool activation, bool unused,
                                 uint8_t qualifier);
    bool AddAnalogOutputCommand(uint32_t index, float value, bool select, bool normalized, bool activation);
    int32_t GetDigitalOutputResponse(CDatabaseEngine::SDigitalOutputResponse& record);
    int32_t GetAnalogOutputResponse(SAnalogOutputResponse& record);
    bool PendingDigitalOutputControlBit();
    bool PendingAnalogOutputControlBit();
    // The next command for the device. A command without Activation (a deactivation) reaches the
    // protocol only as a digital command of a protocol that carries deactivations to its device;
    // any other is refused on the way, its origin answered negatively: it never operates an output.
    int32_t GetDigitalOutputCommand(CDatabaseEngine::SDigitalOutputCommand& record);
    int32_t GetAnalogOutputCommand(CDatabaseEngine::SAnalogOutputCommand& record);
    // True for a protocol whose device is told of a deactivation of a digital command (which
    // cancels the device's selection), so that GetDigitalOutputCommand hands it out.
    virtual bool CarriesDigitalDeactivation() const { return false; }
    // True once after a deactivation of this output's command was refused on the way (it never
    // reached the protocol): a selection the protocol's device accepted for it is given up, so that
    // no execute after the cancel goes out.
    bool TakeRefusedDeactivation(uint32_t index, bool digital);
    void AcknowledgeDigitalOutputCommand(uint32_t index);
    void SetDigitalOutputResponse(uint32_t index, uint32_t value, uint32_t response);
    void SetAnalogOutputResponse(uint32_t index, float value, uint32_t response);
    void DropDigitalOutputEvent(uint32_t index);
    void DropAnalogOutputEvent(uint32_t index);
    void StartTerminationTimer(uint32_t index);
    void StartCommandTimeout(uint32_t index);
    bool HasTerminationTimer(uint32_t index) const { return terminationTimers_.count(index) != 0; }
    bool HasCommandTimeout(uint32_t index) const { return commandTimeouts_.count(index) != 0; }
    // The period of both command timers: twice t1 of the general configuration, 30 s without one.
    boost::posix_time::time_duration CommandTimerPeriod() const;

    // Event pulling for controlled stations.
    bool HasDigitalInputEvents();
    bool HasAnalogInputEvents();
    bool HasCounterInputEvents();
    bool HasDigitalOutputEvents();
    bool HasAnalogOutputEvents();
    bool HasDigitalOutputResponses() { return HasDigitalOutputEvents(); }
    bool HasAnalogOutputResponses() { return HasAnalogOutputEvents(); }
    int32_t GetDigitalInput(CDatabaseEngine::SDigitalInput& record);
    int32_t GetAnalogInput(CDatabaseEngine::SAnalogInput& record);
    int32_t GetCounterInput(CDatabaseEngine::SCounterInput& record);
    bool HasUnacknowledgedDigitalInputEvent();
    boost::shared_ptr<Gateway::Value::EventInterface> GetDigitalInputEvent();
    Gateway::Database::DigitalInputObject* FindDigitalInputWithEvent();
    void AcknowledgeEvent(const boost::shared_ptr<Gateway::Value::EventInterface>& event);
    // A station that reports its peer's acknowledgement of every event it sent: an event it
    // takes from a mirrored buffer stays in the partner's copy until ConfirmInputEvent (kind 0
    // digital, 1 analog, 2 counter; the object index) says the peer acknowledged it.
    void SetConfirmsInputEvents(bool on) { confirmsInputEvents_ = on; }
    void ConfirmInputEvent(uint32_t kind, uint32_t index);
    Gateway::Protocol::UnconfirmedEvents& Unconfirmed() { return unconfirmed_; }

protected:
    void SetIecDataLayer(protocol::iec::StackIface* stack) { iecStack_ = stack; }
    // The steps of Register around the making of the objects, for protocols with an object
    // container of their own: the object database (after checking that there is one and
    // setting the time zone), the container handed to it under the protocol's name, and where
    // the objects' buffers live.
    Gateway::Database::Database& RegistrationDatabase();
    void ProvideObjectAccess(Gateway::Database::Database& database, Gateway::Database::Access& access);
    void RegistrationBufferPlacement(bool& ioaBufferInRam, bool& aiCnToMemory) const;
    // Hands `access` to the database, fills it with the setup's objects (their buffers placed as
    // the settings say, `ioaBufferInRam` being the protocol's own default) and makes it the
    // protocol's object access. The caller owns `access` before the call: the database keeps a
    // pointer to it from the first step on, also when filling it fails.
    template <class AccessType>
    void RegisterObjects(AccessType& access, bool ioaBufferInRam) {
        FillObjectAccess(access, ioaBufferInRam,
                         [this, &access](std::vector<Gateway::Database::DbObject*>& all,
                                         const std::shared_ptr<Gw::TaskIo>& tasks, bool inRam, bool toMemory) {
                             access.RegisterAccess(node_, setupLogger_, dbLogger_, timezone_, all, tasks, inRam,
                                                   toMemory);
                         });
    }
    GenericProtocolAccess& Objects() const;
    // The master test of the command and response getters.
    bool IsMasterForCommands() const;

public:
    // Whether the object stands on the master side (its values come from the peer, its commands
    // go to it) rather than being served to the peer: the protocol's side, unless the setup names
    // the other one for it (a balanced 101 protocol commands and serves its peer at once).
    bool IsMasterSideObject(const Gateway::Database::DbObject* object) const;
    // Whether any object of the protocol may stand on that side; on both.
    bool HasObjectsOnSide(bool masterSide) const;
    bool HasObjectsOfBothSides() const;

protected:

private:
    void EnablePolling(bool allTries);
    using ObjectFill = std::function<void(std::vector<Gateway::Database::DbObject*>& all,
                                          const std::shared_ptr<Gw::TaskIo>& tasks, bool ioaBufferInRam,
                                          bool aiCnToMemory)>;
    void FillObjectAccess(Gateway::Database::Access& access, bool ioaBufferInRam, const ObjectFill& fill);
    // The last look over every buffer of one input kind that found none with an event: the
    // buffers' change count (Gateway::Database::DataEventBufferInterface::ChangeCount) when it
    // began, and when.
    struct InputScan {
        bool empty = false;
        uint64_t changes = 0;
        std::chrono::steady_clock::time_point at;
    };
    template <class Object, class Record, class Fill>
    int32_t GetInputEvent(const std::vector<Object*>& list, typename std::vector<Object*>::const_iterator& cursor,
                          InputScan& scan, Record& record, Fill fill, const char* kindCounter, uint32_t kind);
    template <class Object>
    bool HasEvents(const std::vector<Object*>& list);
    template <class Object>
    void HandleResponse(const std::vector<Object*>& list, uint32_t index, uint32_t response, bool digital);
    bool ReadGiSchedule(const boost::posix_time::ptime& now);
    std::string NoDiText(const char* what) const;

    // Reads which registered objects name their side themselves.
    void ReadObjectSides();
    // After the peer is lost: its inputs are marked not topical, the inputs served to it not.
    void MarkPeerInputsNotTopical(GenericProtocolAccess& access);

    GenericProtocolAccess* protocolAccess_ = nullptr;
    InputScan digitalScan_;
    InputScan analogScan_;
    InputScan counterScan_;
    std::atomic<bool> confirmsInputEvents_{false};
    Gateway::Protocol::UnconfirmedEvents unconfirmed_;
    // The objects whose setup names their side (true: master side) instead of the protocol's.
    std::map<const Gateway::Database::DbObject*, bool> namedSides_;
    Gateway::Database::Access* dbAccess_ = nullptr;
    boost::local_time::time_zone_ptr timezone_;
    protocol::iec::StackIface* iecStack_ = nullptr;
    Gateway::ErrTaskIo* timesyncTask_ = nullptr;
    Gateway::ErrTaskIo* giTask_ = nullptr;
    ChannelIface* channel_;
    CSetupProtocol* setup_;
    XmlConfig::XMLNodeExt node_;
    XmlConfig::XMLNodeExt protocolNode_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LoggerPtr dbLogger_;
    log4cxx::LoggerPtr setupLogger_;
    log4cxx::LoggerPtr pcapLogger_;
    mutable std::recursive_mutex lock_;
    std::string idString_ = "protocol";
    std::string comment_;
    std::string displayPath_;
    std::string id_;
    boost::posix_time::time_duration timesyncInterval_;
    bool master_ = false;
    ProtocolStatus status_;
    boost::posix_time::ptime nextGiTime_;
    // Set on the protocol's thread, read by the core's initialisation check.
    std::atomic<bool> initialized_{false};
    std::shared_ptr<Gateway::Protocol::InitializedNotifier> initializedNotifier_;
    bool timesyncRequested_ = false;
    bool timesyncEnabled_ = false;
    bool timesyncForwarding_ = false;
    bool periodicTimesync_ = false;
    bool expectActTerm_ = true;
    bool refreshAllRequested_ = false;
    bool refreshCounterRequested_ = false;
    bool giForwarding_ = true;
    bool clearOutputBufOnEvent_ = false;
    ProcessHook processHook_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<uint32_t, protocol::Deadline> terminationTimers_;
    std::map<uint32_t, protocol::Deadline> commandTimeouts_;
    // The outputs (digital, analog) one of whose deactivations was refused since the protocol
    // last asked.
    void NoteRefusedDeactivation(uint32_t index, bool digital);
    std::mutex refusedDeactivationsMutex_;
    std::set<uint32_t> refusedDeactivations_[2];
};

std::ostream& operator<<(std::ostream& os, const CProtocol& protocol);

// The base of the self-scheduled protocols, which read their port themselves.
class Channel2Protocol : public CProtocol {
public:
    Channel2Protocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
        : CProtocol(channel, setup, node) {}

    int32_t GetEvent(uint8_t*, uint32_t* length, uint32_t) override {
        *length = 0;
        return 0;
    }
    void PutEvent(int32_t, const uint8_t*, uint32_t) override {}
    ProcessReturnValue ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t* txLength, uint32_t) override {
        *txLength = 0;
        return Process();
    }
    virtual ProcessReturnValue Process() = 0;

    // The I/O buffer of the channel's active port.
    Gateway::Port::IoBuffer* GetPortBuffer();

    // The request/answer match of the channel's active port (Gateway::Port::LineQuiet), for
    // masters whose answers carry nothing of their request. The answer to the last request did
    // not come in time: the next request waits until the line has been quiet for silenceMs (at
    // most longestMs; 0: the line's default).
    void AnswerMissed(uint32_t silenceMs, uint32_t longestMs = 0);
    // Before a request: true when the line may carry it. While it may not, what arrives is
    // dropped and the protocol has asked its channel for the step at which the wait may end.
    bool LineSettled();
};
