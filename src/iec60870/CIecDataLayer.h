#pragma once
// The application layer of an IEC 60870-5 stack, base of every concrete data layer (101
// balanced, 101 unbalanced and 104 in both roles, 103 in both roles). It holds what they all
// share: the link layer, the two event queues (InputEvents core to protocol, OutputEvents
// protocol to core), the two object tables, the owning protocol, the queue of interrogation
// requests, the relay queues of ASDUs between linked stacks, the translation target of
// retranslation payloads, the command-state containers, the link-to-system interface handed to
// the link layer, a state callback and the protocol options.
//
// The layer does not own the link layer, the queues or the tables: the stack frees them after
// the layer. Everything runs on the channel's strand except the relay queues and the
// interrogation queue, which linked stacks reach from their own channels under the two
// (recursive) mutexes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <log4cxx/logger.h>
#include <nlohmann/json_fwd.hpp>

#include "iec60870/ControlStateContainer.h"
#include "iec60870/LinkLayerToSystem.h"

class C101Data;
class CConfigurationEngine;
class CEventQueue;
class CIecLinkLayer;
class CProtocol;
namespace Retranslation2 {
class Data;
}

class CIecDataLayer {
public:
    // ASDUs waiting to be relayed into this layer, oldest first.
    using DataQueue = std::deque<std::unique_ptr<C101Data>>;
    using StateCallback = std::function<void(const std::string&)>;

    // Qualifiers of interrogation.
    enum InterrogationTypes : uint8_t {
        INTERROGATIONTYPE_UNDEFINED = 0,
        INTERROGATIONTYPE_GI = 20,
        INTERROGATIONTYPE_GROUP_1 = 21,
        INTERROGATIONTYPE_GROUP_16 = 36,
    };
    enum EInterrogationStatus {
        INTERROGATION_RECEIVED = 0,
        INTERROGATION_RECEIVED_NO_RESPONSE = 1,
        INTERROGATION_SENDING_DATA = 2,
        INTERROGATION_FINISHED = 3,
    };
    struct SInterrogationStatus {
        uint8_t qualifier = INTERROGATIONTYPE_UNDEFINED;
        int32_t progress = 0;
        int32_t state = INTERROGATION_RECEIVED;
    };

    // The protocol options, each switched on by its key in the protocol's comment; an element
    // of the camel-case name in the "Protocol" node then decides ("1" or "true": on).
    struct Options {
        bool forceNoTime = false;         // "force-no-time" / ForceNoTime, controlled stations only
        bool srvDropActTermResp = false;  // "srv-drop-act-term-resp" / srvDropActTermResp
        bool cliAddActTermResp = false;   // "cli-add-act-term-resp" / CliAddActTermResp
        bool srvAoRawOrigValue = false;   // "srv-ao-raw-orig-value" / SrvAoRawOrigValue
        bool abbNullResp = false;         // "abb-null-resp" / AbbNullResp
    };

    CIecDataLayer(const CIecDataLayer&) = delete;
    CIecDataLayer& operator=(const CIecDataLayer&) = delete;
    virtual ~CIecDataLayer();

    // One cycle: -1 link error or lost connection, 1 an exchange, 0 nothing.
    virtual int32_t main() { return 0; }
    // False while the layer has queued work of its own.
    virtual bool IsIdle() { return true; }
    virtual bool IsIoBoardStartupPending() { return false; }
    virtual bool IsIoBoardStartupDelayOver() { return true; }
    virtual void SetCallback(StateCallback callback) { callback_ = std::move(callback); }
    virtual void OnLinkReset() {}
    // Class 1 or 2 data for an unbalanced secondary link.
    virtual void RequestDataImpl(uint32_t) {}
    virtual bool IsDataImpl(uint32_t) { return false; }
    // A general interrogation of the peer, unless one runs (controlling stations).
    virtual void RequestGI() {}
    // The core did not set the clock to the last clock synchronisation's time.
    virtual void ClockSettingRefused() {}
    // The layer takes retranslation payloads addressed to its protocol (the 101 and 104
    // stations do, the 103 layers do not).
    virtual bool TakesRetranslation() const { return false; }
    // A controlling station whose outstation is an I/O board of the unit ("ioboard").
    virtual bool ServesIoBoard() const { return false; }
    // Another layer is about to be destroyed: every handle of this layer that reaches it goes
    // (here the partner link when it is that layer's link).
    virtual void ForgetLinkedLayer(CIecDataLayer* other);

    CIecLinkLayer* GetLinkLayer() const { return link_; }
    CEventQueue* GetInputEvents() const { return inputEvents_; }
    CEventQueue* GetOutputEvents() const { return outputEvents_; }
    CConfigurationEngine* GetMasterObjects() const { return masterObjects_; }
    CConfigurationEngine* GetSlaveObjects() const { return slaveObjects_; }
    CProtocol* GetProtocol() const { return protocol_; }
    int32_t GetAsduAddress() const { return asduAddress_; }
    const Options& GetOptions() const { return options_; }
    Gateway::LinkLayerToSystemInterface& GetSystemInterface() { return system_; }

    void RequestData(uint32_t dataClass) { RequestDataImpl(dataClass); }
    bool IsData(uint32_t dataClass) { return IsDataImpl(dataClass); }

    // The qualifier of the interrogation in progress, 20 when none waits.
    uint8_t GetInterrogationCot();
    void QueueInterrogation(uint8_t qualifier, int32_t progress, int32_t state);
    void QueueInterrogation(const SInterrogationStatus& status);
    std::size_t GetInterrogationCount();

    // The relay queue of a common address: the default queue for 0 and for an address without
    // a queue of its own. Use it under GetDataQueueMutex().
    DataQueue& GetDataQueue(uint32_t asduAddress);
    uint32_t GetDataQueueLength(uint32_t asduAddress);
    std::recursive_mutex& GetDataQueueMutex() { return dataQueueMutex_; }

    // Retranslation payloads go to the gateway's queue of this target (at first the gateway).
    void TranslationTarget(void* target);
    void* GetTranslationTarget() const { return translationTarget_; }
    // Takes the payload over: stamps this layer's protocol as its source and queues it; false
    // (the payload dropped with a WARN) when the target is a protocol that takes none.
    bool Retranslate(Retranslation2::Data* payload);
    // The translation target is the gateway itself.
    bool IsTranslationTargetGateway() const;
    // The data layer of the protocol that is the translation target; null for the gateway, for
    // a protocol without such a layer and for anything that is no protocol.
    CIecDataLayer* TranslationTargetLayer() const;

    // Commands sent to the peer (registered from the setup's digital outputs, each under its
    // setup object id with the command address of its own link record), and the commands,
    // set-points and counters of a controlled station.
    Gateway::MasterControlStateContainer& MasterCommandStates() { return masterStates_; }
    Gateway::SlaveControlStateContainer<unsigned char>& SlaveCommandStates() { return slaveDoStates_; }
    Gateway::SlaveControlStateContainer<float>& SlaveSetPointStates() { return slaveAoStates_; }
    Gateway::SlaveCounterStateContainer& SlaveCounterStates() { return slaveCounterStates_; }

    // {"InputEvents": queue or null, "OutputEvents": queue or null}.
    nlohmann::json EventsToJson() const;
    // Replaces each queue whose member is an object; both are read before either is replaced,
    // so a fault in one leaves both as they were (and throws).
    void EventsFromJson(const nlohmann::json& state);

protected:
    CIecDataLayer(CIecLinkLayer* link, CEventQueue* inputEvents, CEventQueue* outputEvents,
                  CConfigurationEngine* masterObjects, CConfigurationEngine* slaveObjects, CProtocol* protocol);

    void SetAsduAddress(int32_t address) { asduAddress_ = address; }
    const StateCallback& GetCallback() const { return callback_; }
    const log4cxx::LoggerPtr& GetLogger() const { return logger_; }
    // After the link's cycle, for the clock synchronisation command that the send buffer holds
    // (inSendBuffer): true when it is to be dropped and asked for again, because the link lost
    // its line and does not hold it (its time would be past when it went). inSendBuffer is
    // cleared when the command has left the buffer or is to be dropped; the caller clears the buffer.
    bool ClockSyncToDrop(bool sendBufferEmpty, bool& inSendBuffer) const;

    // The interrogation requests, front the one in progress; use under GetInterrogationMutex().
    std::deque<SInterrogationStatus>& InterrogationQueue() { return interrogations_; }
    std::recursive_mutex& GetInterrogationMutex() { return interrogationMutex_; }
    // The relay queues registered per common address; use under GetDataQueueMutex().
    std::map<uint32_t, DataQueue>& DataQueues() { return dataQueues_; }

private:
    void ReadOptions();
    void RegisterMasterCommands();

    std::recursive_mutex dataQueueMutex_;
    CIecLinkLayer* link_;
    CEventQueue* inputEvents_;
    CEventQueue* outputEvents_;
    std::recursive_mutex interrogationMutex_;
    int32_t asduAddress_ = 0;
    std::deque<SInterrogationStatus> interrogations_;
    CConfigurationEngine* masterObjects_;
    CConfigurationEngine* slaveObjects_;
    CProtocol* protocol_;
    log4cxx::LoggerPtr logger_;
    DataQueue defaultDataQueue_;
    std::map<uint32_t, DataQueue> dataQueues_;
    void* translationTarget_;
    Gateway::MasterControlStateContainer masterStates_;
    Gateway::SlaveControlStateContainer<unsigned char> slaveDoStates_;
    Gateway::SlaveControlStateContainer<float> slaveAoStates_;
    Gateway::SlaveCounterStateContainer slaveCounterStates_;
    StateCallback callback_;
    Options options_;
    Gateway::LinkLayerToSystem system_;
};

// The IEC 60870-5 data layer of another protocol, or null when it has no stack of this library.
CIecDataLayer* IecDataLayerOf(const CProtocol* protocol);
