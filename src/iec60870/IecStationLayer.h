#pragma once
// The one data layer of the IEC 60870-5-101/104 stations. Every procedure is written once here;
// the subclasses only choose a role (IecRoles.h), and where a role behaves differently the
// procedure reads the role's column or calls a small hook.
//
// A cycle (main): the send step fills sndData with at most one ASDU (IecSendCycle.cpp: response
// queue, input records through the event table, monitor ASDUs of IecMonitorAsdus.cpp), offers it
// to the link layer and acts on the link's result (delivery acknowledges the values sent,
// disconnection is reported per port buffer). Received ASDUs, commands, interrogation answers,
// clock synchronisation and relaying between stacks are steps of their own that this layer
// calls at their places in the cycle; those not built yet say so once in the log.
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "iec60870/C101Data.h"
#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/EventQueue.h"
#include "iec60870/IecRoles.h"
#include "iec60870/IecTimeTags.h"
#include "iec60870/LayerFactory.h"
#include "iec60870/MonitorElements.h"
#include "protocol/Clock.h"

namespace Gateway::Database {
class DbObject;
}
namespace Gateway::Protocol {
class UnconfirmedEvents;
}  // namespace Gateway::Protocol
namespace Gateway::Port {
class SerialPortSetup;
}
namespace Retranslation2 {
class Data;
}

namespace Gw {
class RepeatedLines;
}

namespace iec60870 {

// The control centre's command of an output, as far as it has been answered.
struct SCentreCommand {
    bool select = false;      // a select (S/E = 1), else an execute
    bool activation = true;   // cause 6, else a deactivation (8)
    bool confirmed = false;   // its confirmation (ACTCON) went out
    bool terminated = false;  // its termination (ACTTERM) went out
    bool closed = false;      // cancelled by a deactivation: nothing more is answered for it
    // The command's type, originator address and information object as received: its
    // confirmation and termination carry them unchanged (elementLength 0: none kept).
    uint8_t type = 0;
    uint8_t originator = 0;
    uint32_t address = 0;
    uint8_t elementLength = 0;
    std::array<uint8_t, 12> element{};
    // The command time-out of the answer still to come: started as the command is taken,
    // restarted by an execute's confirmation while its termination is awaited.
    protocol::Deadline deadline;
};
// What the control centre hears of an output's response to its command.
enum class ECentreAnswer : uint8_t {
    Drop,                 // no answer to a command the centre sent: dropped
    Send,                 // the answer as the response is
    ConfirmAndTerminate,  // an execution reported only once finished: confirmed, then terminated
};
// The centre hears exactly one confirmation per command, mirroring it, and one termination per
// execute: the confirmation of an output's own select step before a direct execute (an output
// controller's select towards its device) and a second confirmation or termination of the same
// command are dropped. A response without a command of the centre is sent as it is.
ECentreAnswer MirrorCentreCommand(std::map<uint32_t, SCentreCommand>& commands, uint32_t index, bool select,
                                  bool termination);

class CIecStationLayer : public CIecDataLayer {
public:
    // Which column of the event table a record is handled by.
    enum class EColumn : uint8_t { Send104, PollClass1, PollClass2, Controlling };
    // Kinds of unAckedEvents.
    enum EAckKind : uint32_t { AckDigital = 0, AckAnalog = 1, AckCounter = 2 };

    ~CIecStationLayer() override;

    int32_t main() override;
    void RequestDataImpl(uint32_t dataClass) override;
    bool IsDataImpl(uint32_t dataClass) override;
    // Controlling stations: a station interrogation of the outstation, unless the layer itself
    // answers one (safe from any thread); the I/O-board queries of the unbalanced master link.
    void RequestGI() override;
    // Controlled stations: the next clock-synchronisation confirmation is negative.
    void ClockSettingRefused() override { clockSettingRefused_ = true; }
    bool IsIdle() override { return ioBoardSetupQueue.empty(); }
    bool TakesRetranslation() const override { return true; }
    bool ServesIoBoard() const override { return IsControlling() && ioBoardStartup; }
    bool IsIoBoardStartupPending() override { return ioBoardStartup; }
    bool IsIoBoardStartupDelayOver() override;
    // Drops every handle that reaches that layer (partner link, "LinkTranslation" target).
    void ForgetLinkedLayer(CIecDataLayer* other) override;

    const SIecRoleTraits& Role() const { return role_; }
    const SAsduHeader& Header() const { return header_; }
    C101Data& SendData() { return sndData; }
    const std::deque<std::pair<uint32_t, uint32_t>>& UnAckedEvents() const { return unAckedEvents; }
    std::deque<C101Data>& ResponseQueue() { return mResponseQueue; }
    bool IsClassRequested(uint32_t dataClass) const { return dataClass == 1 ? class1Requested : class2Requested; }
    bool IsAllObjectsInitialized() const { return allObjectsInitialized; }

    // The send step: fills sndData with at most one ASDU.
    void general_procSendData();
    // An ASDU as the link layer hands it over: decoded with the station's address lengths and
    // processed; 1 accepted (also when ignored or answered), 0 refused.
    int32_t ReceiveAsdu(const uint8_t* asdu, uint32_t length);

    // The monitor ASDUs: one ASDU of consecutive records of one code and type at the front of
    // InputEvents, each consumed record removed.
    void procEvent_digitalInputEvent(const CEventQueue::CEvent& event);
    void procEvent_analogInputEvent(const CEventQueue::CEvent& event);
    void procEvent_counterInputEvent(const CEventQueue::CEvent& event);
    // sndData becomes a spontaneous clock synchronisation of that date and hour.
    void sendData_spontaneousTimesync(int8_t year, int8_t month, int8_t day, int8_t hour);
    // sndData becomes the end of initialisation.
    void sendData_deviceInitialized();
    // The cause of initialisation of the next end of initialisation: 0 local power on, 1 local
    // manual reset, 2 remote reset, from the flag files of the protocol (the 101 layer: 0).
    uint8_t InitialisationCause();

    void ReportProtocolInitialized();
    void FlushUnAckedEvents();
    // After the link's cycle: the events of this cycle's frame wait for its acknowledgement,
    // those of the frames the peer acknowledged go to the core.
    void TakeFrameOutcomes(uint64_t offerTag);
    // The events the partner unit's centre acknowledged (the core marked them erased) leave the
    // frames the link keeps for its next connection: an ASDU loses their objects, one of none
    // goes. What already went out on the connection, or waits to be built, goes as it is.
    void WithdrawErasedEvents(Gateway::Protocol::UnconfirmedEvents& unconfirmed);

    // Under the relay lock: the link layer has a partner link ("Translation").
    bool HasLinkTarget();
    // The transmission-time correction of clock synchronisation: the time one clock frame takes
    // on the serial line plus the channel's correction; 0 without a serial port.
    void ComputeTimeSyncCorrection(const Gateway::Port::SerialPortSetup* serial, uint32_t channelCorrectionMs);
    uint32_t GetTimeSyncCorrectionMs() const { return timeSyncCorrectionMs; }
    // The layers of "LinkTranslation" by their common address.
    const std::map<uint32_t, CIecDataLayer*>& TranslationTargets() const { return translationTargets; }
    bool IsBatteryPowered() const { return batteryPowered; }
    // The set-point type an analog output answers with: by its value type ("Normalized",
    // "Scaled", "Float", "Bitstring32") and, in the 104 station, its time mode; 0 for none.
    uint8_t SetPointTypeId(const std::string& valueType, const std::string& timeMode) const;

    // Relaying between linked stations. LinkTranslate sends (the rest of) the front ASDU of the
    // queue when it is of the class (0 any, 1 class 1, 2 the others) with the common address it
    // carries; LinkTranslateAll offers the queues per common address in turn, from the one
    // after the address served last. Both under GetDataQueueMutex(); true when sndData was
    // filled.
    bool LinkTranslate(DataQueue& queue, uint32_t dataClass);
    bool LinkTranslateAll(uint32_t dataClass);
    // The I/O-board payloads: the next one for this protocol into sndData (false when none or
    // not one this layer sends); the read-back lock (a read request sent to the board, released
    // by the end of its interrogation or 5 s after the last setup data received).
    bool sendData_retranslation();
    bool IsRetranslationPending();
    uint32_t GetSetupReadPosition() const { return setupReadPosition; }
    uint32_t GetSetupDataEnd() const { return setupDataEnd; }
    // Controlling stations with an I/O board: the board's setup from the protocol's digital
    // inputs and outputs, as single commands and set-points, one object each.
    void GenerateIoBoardSetup();
    const std::deque<C101Data>& IoBoardSetupQueue() const { return ioBoardSetupQueue; }

    // Controlling stations.
    // The layer reads an outstation (the balanced station too, which is controlled as well).
    bool IsControlling() const { return role_.controlling; }
    bool IsBalanced() const { return role_.role == EIecRole::Balanced101; }
    bool IsGiInProgress();
    bool IsGiRequested() const { return mSendGi; }
    bool IsCounterGiRequested() const { return mSendCounterGi; }
    // Station interrogations sent for the present request (0 when none waits for its end).
    uint32_t GetGiTries() const { return giTries_; }
    bool IsIoBoardStartup() const { return ioBoardStartup; }
    // Per digital output (its setup object id) the "on" and "off" command addresses.
    const std::map<uint32_t, std::pair<int32_t, int32_t>>& DoOnOffAddresses() const { return doOnOffAddresses; }
    const boost::posix_time::ptime& GetWakeUpTime() const;

protected:
    CIecStationLayer(EIecRole role, const SStackParams& params, const SLayerParts& parts);
    // A cycle in which the link reported nothing: the balanced station reads its link's state.
    virtual void OnLinkQuiet() {}

private:
    struct SRecord;
    enum class EAction : uint8_t;
    static EAction ActionFor(uint32_t code, EColumn column);
    void HandleFront(const CEventQueue::CEvent& event, EColumn column);

    void Send104();
    void SendUnbalanced();
    void PollClass1();
    void PollClass2();
    bool TakeResponse();
    // The confirmation of a received clock synchronisation, the next step of an interrogation the
    // station answers, or an ASDU relayed for a linked station (class 0); false when none.
    bool SendOwnAnswers();
    void PollEvents(uint32_t kind, uint32_t count);
    // Asks the core for events of digital inputs, analog inputs and counters (the role's count).
    void PollInputEvents();
    // Acts on the link's result of the cycle; main's return value.
    int32_t OnLinkResult(CIecLinkLayer::ELinkLayerMessage result, uint64_t connectedBefore);
    void DropOutOfDateClockSync(CIecLinkLayer::ELinkLayerMessage result);
    // Reports to the core the connections the link dropped in this cycle: those whose port
    // buffer was connected when the cycle began (bit i of connectedBefore) and is not now.
    void OnDisconnected(uint64_t connectedBefore);
    // Wakes on work: while the layer has more to send and the link can take it, or the link
    // handled a received frame, the next cycle comes at once; otherwise the link's cycle holds.
    void PaceNextCycle(CIecLinkLayer::ELinkLayerMessage result, std::size_t inputBefore, bool sendBufferWasEmpty);
    // How often a balanced station whose line is quiet looks at its own times.
    static constexpr long kQuietCheckMs = 100;
    void ReadSetup();
    void ReadControllingSetup();
    void ReadTranslation();
    void ReadLinkTranslation();
    // The 104 station with a partner link: reported initialised, and the link's communication
    // declared bad while none of the channel's ports is open.
    void PartnerLinkStep();
    // The next analog-output response of the core into sndData (false: none waits).
    bool sendData_analogOutputResponse();
    // The answer to a redirection request: private type 128, cause 7, the target at IOA 0.
    void sendData_redirection();

    // Reads a record of a kind into rec; false (with a WARN for a malformed one) when it cannot be
    // sent. index: the object's configuration index.
    bool ReadDigital(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec);
    bool ReadAnalog(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec);
    bool ReadCounter(const CEventQueue::CEvent& event, int32_t& index, uint8_t& type, SRecord& rec);
    using Reader = bool (CIecStationLayer::*)(const CEventQueue::CEvent&, int32_t&, uint8_t&, SRecord&);
    void BuildMonitorAsdu(const CEventQueue::CEvent& first, Reader read, EAckKind kind);
    uint32_t SequenceRun(const CEventQueue::CEvent& first, Reader read, uint8_t type);
    // A measured value that goes out without time tag, of good quality, that waited in the
    // station's queues longer than kOutdatedAfterUs while a newer value of its object waits
    // behind it (in the queue or in the object's buffer): the centre could take it for current.
    bool Outdated(const CEventQueue::CEvent& event, uint32_t objectId);
    // Measured values are put into an ASDU only when the link sends it at once: held in an ASDU
    // behind a full window, their age would not show.
    bool WaitsForTheLink(const CEventQueue::CEvent& front, EColumn column);
    static constexpr int64_t kOutdatedAfterUs = 500000;
    ETimeTag TimeTagOf(uint32_t code) const;
    uint8_t Untimed(uint8_t type) const;

    // The protocol's input objects by index, built once.
    Gateway::Database::DbObject* DigitalObject(uint32_t index);
    Gateway::Database::DbObject* AnalogObject(uint32_t index);
    void IndexObjects();

    // Reception: the ASDU in rcvData; 1 accepted (also ignored or answered), 0 refused.
    int32_t general_procReceivedData();
    int32_t ReceiveOwn104(uint8_t type, bool broadcast);
    int32_t ReceiveOwnUnbalanced(uint8_t type, bool broadcast);
    int32_t Dispatch(uint8_t type, bool broadcast);
    int32_t ReceiveClockSync(bool checkAddress);
    // Clock synchronisation: the command (cause 6, now plus the correction), a received one
    // (cause 3 kept, cause 6 to the core when its local time exists, else COT 71), and the
    // confirmation (104: the received time with the current millisecond and its SU).
    void sendData_TimesyncCommand();
    int32_t procData_timeSyncronisation();
    void sendData_TimesyncConfirmation();
    // Cyclic analog values (104): "cyclic-enable" in the comment (one a second) or "CyclicAi"
    // (OnePerSec, AllPerSec, else unpaced); the step sends at most one input per cycle.
    enum class ECyclicMode : uint8_t { Unpaced, OnePerSec, AllPerSec };
    void ReadCyclicSetup();
    void CyclicStep();
    void AnswerTest(uint8_t type);
    void ReceiveResetProcess();
    void WriteRemoteFlag();
    // What the link reports of the connection since it was last asked: a lost connection, a
    // stand-down (DropAnswersOfLostConnection).
    void TakeConnectionLoss();
    // The 104 controlled station's link lost the connection that carried the traffic: the queued
    // answers, the interrogations under way, a prepared answer, the pending commands' answers and
    // the selections go with it; events stay for the next connection. After a stand-down the
    // prepared ASDU goes whatever it carries: its events went to the partner unit with the rest
    // of the unacknowledged ones, and the unit serves again with what it reads from then on.
    void DropAnswersOfLostConnection(bool stoodDown);
    // Answers rcvData with a negative activation confirmation: in sndData when it is free, else
    // one ASDU of its first object behind the response queue.
    void internal_addNegActConToResponse();
    // Answers rcvData mirrored with that cause (raw, with its P/N bit), as above.
    void AnswerReceived(uint8_t cot);
    // A refused command or set-point: a negative deactivation confirmation (COT 73) for a
    // deactivation, else a negative activation confirmation.
    void RefuseReceivedCommand();
    // The control centre's deactivation (cause 8) of the objects at these table indexes, whose
    // selections the caller has ended: it operates nothing and reaches no output. Answers to
    // their earlier commands are dropped, and the centre hears a deactivation confirmation
    // (COT 9) when each had a selection pending, else a negative one (COT 73).
    void AnswerDeactivation(bool pending, std::map<uint32_t, SCentreCommand>& commands,
                            const std::vector<uint32_t>& indexes, uint32_t address, const char* kind);
    // The command of received object i, its answers still to come.
    SCentreCommand ReceivedCommand(uint32_t i, bool select) const;
    // sndData becomes the answer with that cause to the command as the centre sent it; false
    // (sndData unchanged) when the command's object was not kept.
    bool MirrorCommand(const SCentreCommand& command, uint8_t cot);
    // The same answer built into `answer`.
    bool MirrorAnswer(const SCentreCommand& command, uint8_t cot, C101Data& answer) const;
    // The centre's commands and set-points whose output has not answered within the command
    // time-out (twice t1, else 30 s) end negatively: a select or an unconfirmed execute with a
    // negative confirmation, a confirmed execute with a negative termination, each mirroring the
    // command and queued behind the answers; their selections end, and a late answer of the
    // output is dropped.
    void ExpireCentreCommands();
    void MakeOwnerOnlyDirectories(const std::string& directory);
    CIecDataLayer* PartnerLayer();

    // Commands: checks, select before operate, the record to the core; and the answers.
    // Whether the peer's commands and set-points pass every check (cause, value, type, time
    // window, select before operate) or are refused with COT 71: every role but the unbalanced
    // 101 controlled station, which checks only what an object's SubType asks for.
    bool ChecksPeerCommands() const { return role_.role != EIecRole::Ub101Controlled; }
    void procData_digitalOutputCommand();
    void procData_analogOutputCommand();
    void procEvent_digitalOutputResponse(const CEventQueue::CEvent& event);
    bool IsCmdNoNack() const;
    // The minimum and maximum of the setup's set-point link at that address; false without one.
    bool SetPointLimits(uint32_t address, float& minimum, float& maximum) const;
    uint32_t SetupVersion() const;
    // The time tag of a command lies within 30 s of now, read in the protocol's zone; else why
    // not.
    bool CommandTimeWindowPasses(const STimeFields& asduTime, uint32_t address, const char* kind, std::string& why);
    // Who sent rcvData ("control centre (connection from 127.0.0.1:40112)" where the port tells
    // its connection, else "control centre of <protocol>") and what it asked ("C_SC_NA_1 execute
    // of IOA 600 (cause 6)").
    std::string PeerText() const;
    // "<text> (<connection>)", or "<text> of <protocol>" on a line.
    std::string PeerNamed(const std::string& text) const;
    std::string RequestText() const;
    // rcvData refused as the peer's mistake: one WARN that names the peer, the request and why
    // (the same mistake again is counted, RepeatedLines), and the answer of that cause (0: none).
    void RefusePeerRequest(const std::string& why, uint8_t cot);

    // Interrogation.
    int32_t procData_interrogationCommand();
    void RepeatInterrogation(SInterrogationStatus& entry);
    void SetInterrogationAsdu(uint8_t type, uint8_t cot);
    bool sendData_interrogationCommand();
    // One step of the walk: 1 requests handed to the core, -1 nothing now, 0 complete.
    int32_t internal_checkGeneralInterrogationData(SInterrogationStatus& entry, bool start);
    int32_t internal_checkSetupInterrogationData(SInterrogationStatus& entry, bool start);
    // Whether events for the centre wait in the station's queues or the core's buffers: a
    // controlled station sends them before it asks the core for the next answers of a walk.
    bool EventsGoFirst();
    bool internal_decreaseGeneralInterrogationCounter(uint8_t type);
    void internal_setDataInterrogationStatus(uint8_t type, int32_t value);
    const Gateway::Database::DbObject* InputObject(uint32_t kind, uint32_t id);

    // Controlling stations: the send step, the interrogation requests of the outstation and its
    // answers, the reception of its ASDUs and monitor data.
    void SendControlling();
    void PollCore();
    bool SendInterrogationRequest();
    void CheckInterrogationProgress();
    void InterrogationFailed(const char* why, bool retryLater);
    void BuildInterrogationAsdu(C101Data& asdu, uint8_t typeId, uint8_t qualifier, uint8_t cot) const;
    void sendData_GiCommand(uint8_t qualifier, uint8_t cot);
    void sendData_CounterGiCommand(uint8_t qualifier, uint8_t cot);
    void procEvent_refreshAllValues();
    void procEvent_refreshCounterValues();
    void procEvent_digitalOutputCommand(const CEventQueue::CEvent& event);
    // The outstation's answer to a command of the station (any cause but 6 and 8).
    void procData_commandAnswer(uint8_t type);
    void PushCommandResponse(uint32_t id, uint8_t state, bool select, bool negative, bool termination,
                             bool activation);
    // The command waiting at that address with that flag (single addresses, then pairs).
    int32_t FindCommand(int kind, int32_t address);
    void SetCommandState(bool value, int kind, int32_t id);
    // A function object's command answered by the outstation (true), or run out.
    bool FunctionCommandAnswered(uint8_t type, uint8_t qualifier);
    void CheckFunctionCommand();
    // The core's next set-point for the outstation into sndData; true when the step is done (sent,
    // or answered without the outstation), false when none waits or it could not be sent.
    bool sendData_setPoint();
    // The outstation's answer to a set-point (any cause but 6 and 8), handed to the output.
    void procData_setPointAnswer();
    // The I/O board's generated setup, its wake-up set-point (minutes, IOA 3002) or its
    // power-off command (IOA 3001, then the gateway's reset 101) into sndData; false when none.
    bool SendIoBoardPower();
    bool IsSetupMaster() const;
    bool IsLinkBroadcast() const;
    int32_t ReceiveControlling(uint8_t type, bool ownAddress);
    int32_t DispatchControlling(uint8_t type);
    int32_t procData_interrogationAnswer();
    bool OwnCommandAnswered(uint8_t type);
    void procData_endOfInitialisation();
    void procData_digitalInput();
    void procData_analogInput();
    void procData_counterInput();
    // The time tag of received object i as UTC with its summer-time and invalid flags; false for
    // a type without time tag.
    bool ReceivedTimeTag(uint32_t i, boost::posix_time::ptime& utc, bool& summerTime, bool& invalid);
    uint8_t RawCause() const;

    // The received ASDU into the target's relay queue of that common address (the queue trimmed
    // to its 100 newest ASDUs); a controlling station's end of an interrogation asked for by the
    // partner's peer goes to the partner's interrogation queue instead.
    void RelayReceived(CIecDataLayer* target, uint32_t asduAddress);
    // The received ASDU with three-octet time tags as ASDUs of the seven-octet type (this
    // station's common address), as many as its objects need.
    std::vector<std::unique_ptr<C101Data>> WithLongTimeTags();
    // The front ASDU of the queue into sndData, with its own common address or this station's.
    bool RelayFront(DataQueue& queue, uint32_t dataClass, bool ownAddress);
    // A redirection request of the peer (private type 128): the I/O-board payloads go to the
    // gateway (device 0) or to the master protocol of that device number when it serves an
    // I/O board or is this station's partner; the answer (0 on failure) follows.
    void RedirectData(uint32_t device);
    bool IsPayloadTarget(CProtocol* target);
    // The default relay queue of the partner link, sent with this station's common address.
    bool SendPartnerRelay();
    bool IsPartnerRelayPending();
    bool TakeRetranslation();
    // Received parameter ASDUs (type 110): a write (cause 6) and setup data (7, 35, 36, 96).
    void procData_ioModuleSetupData();
    void procData_setupData();
    void ReceiveParameters();
    template <uint32_t N>
    void sendData_setupDataTemplate(Retranslation2::Data& payload, uint8_t cot, uint8_t statusType, uint8_t type,
                                    uint8_t qualifier);
    // The payload's values as type 110 objects of qualifier 96 into sndData.
    void AddSetupValues(const std::map<uint32_t, uint16_t>& values);
    void AddSetupBytes(uint32_t index, const std::deque<uint8_t>& bytes, uint8_t qualifier);
    // The end of the board's read-out (qualifier 35 or 36) to the protocol that asked for it.
    void EndSetupTransfer(uint8_t qualifier);
    // The reset process command of the peer may be passed on to the translation target: why not
    // (null when it may).
    const char* ResetRefusal(uint32_t qualifier, uint8_t cot);

    // The 104 station writes and restores these members as its JSON state.
    friend class CIec104SrvDataLayer;

    const SIecRoleTraits& role_;
    SAsduHeader header_;
    C101Data rcvData;
    C101Data sndData;
    std::deque<std::pair<uint32_t, uint32_t>> unAckedEvents;
    // A link that reports the peer's acknowledgement of each frame: the events of each frame
    // sent and not yet acknowledged, by the frame's tag; the core hears of an event (its
    // acknowledgement record) once the peer acknowledged its frame.
    bool acknowledgesOnPeer_ = false;
    uint64_t lastFrameTag_ = 0;
    std::deque<std::pair<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>>> framesSent_;
    std::vector<uint64_t> framesAcknowledged_;
    std::vector<uint64_t> framesDropped_;
    // The erasures of the core's waiting events this station looked at last, and when.
    uint64_t erasuresSeen_ = 0;
    std::chrono::steady_clock::time_point erasuresLookedAt_{};
    std::deque<C101Data> mResponseQueue;
    bool timeTypeUp = false;
    bool timeSyncForwarding = false;
    STimeFields rcvDateTime;
    STimeFields sndDateTime;
    bool receivedClockSync = false;
    // The core did not set the clock to the received synchronisation's time.
    bool clockSettingRefused_ = false;
    bool currentProtocolInitialized = false;
    bool allObjectsInitialized = false;
    bool sendTimesyncCommand = false;
    bool timesyncFailureLogged_ = false;
    bool clockSyncInSendBuffer_ = false;  // sndData holds the command sendData_TimesyncCommand built
    bool linkLoggerSet = false;
    bool class1Requested = false;
    bool class2Requested = false;
    CEventQueue class1Queue;
    CEventQueue class2Queue;
    std::map<uint32_t, uint8_t> mCounterSequence;
    uint32_t timeSyncCorrectionMs = 0;
    bool batteryPowered = false;
    bool redirectRequested = false;
    uint32_t redirectTarget = 0;
    std::map<uint32_t, CIecDataLayer*> translationTargets;
    bool objectsIndexed_ = false;
    std::unordered_map<uint32_t, Gateway::Database::DbObject*> digitalObjects_;
    std::unordered_map<uint32_t, Gateway::Database::DbObject*> analogObjects_;
    std::unordered_map<uint32_t, Gateway::Database::DbObject*> counterObjects_;
    uint32_t giDiIndex = 0xFFFFFFFFu;
    uint32_t giAiIndex = 0xFFFFFFFFu;
    uint32_t giCiIndex = 0xFFFFFFFFu;
    uint32_t setupReadPosition = 0;
    // The byte after the last setup data received from the board.
    uint32_t setupDataEnd = 0;
    bool retranslationPending = false;
    protocol::Deadline retranslationTimer_;
    // The common address whose relay queue was served last.
    uint32_t relayCursor_ = 0;
    bool relayCursorValid_ = false;
    // The control centre's last command of each output (by table index) and how far it has been
    // answered: commands and set-points.
    std::map<uint32_t, SCentreCommand> centreCommands_;
    std::map<uint32_t, SCentreCommand> centreSetPoints_;
    STimeFields receivedCommandTime_;
    // The clock synchronisation command received last, whose confirmation is due.
    SCentreCommand receivedClockSyncCommand_;
    protocol::Deadline cyclicTimer_;
    std::size_t cyclicPosition_ = 0;
    bool cyclicNewRound_ = true;
    bool cyclicEnabled_ = false;
    ECyclicMode cyclicMode_ = ECyclicMode::Unpaced;
    // Runs while an interrogation waits for the core; restarted by each step of progress.
    protocol::Deadline interrogationDeadline_;
    // How long the events queued before an interrogation may hold its answers back: a field that
    // never stops changing delays them by one command time-out at most.
    protocol::Deadline eventsFirstDeadline_;
    // Pacing of the cycles: the send step asked the core for input events, or moved an
    // interrogation on, in this cycle; the previous cycle made progress.
    bool polledInputs_ = false;
    // The send step held measured values until the link can send them.
    bool heldForLink_ = false;
    bool interrogationStepped_ = false;
    bool lastCycleProgressed_ = false;

    // Controlling stations. mSendGi and mSendCounterGi are set from other threads too.
    std::atomic<bool> mSendGi{false};
    std::atomic<bool> mSendCounterGi{false};
    // RequestGI's request: the next station interrogation starts a new count of tries.
    std::atomic<bool> giNewRequest_{false};
    // The retry of a refused station interrogation, 5 s after the refusal.
    protocol::Deadline giRetry_;
    std::atomic<bool> giRetryArmed_{false};
    // The station interrogation sent and not yet ended: its tries and its time-out.
    std::atomic<bool> giRunning_{false};
    uint32_t giTries_ = 0;
    protocol::Deadline giDeadline_;
    boost::posix_time::time_duration giTimeout_;
    bool ioBoardStartup = false;
    bool batteryWakeUpSetup = false;
    bool firstWakeUp = false;
    bool powerOffPending = false;
    protocol::Deadline ioBoardStartupDelay_;
    std::deque<C101Data> ioBoardSetupQueue;
    bool ioBoardSetupGenerated = false;
    std::map<uint32_t, std::pair<int32_t, int32_t>> doOnOffAddresses;
    // The function object's command sent and not yet ended by the outstation.
    struct SFunctionCommand {
        bool active = false;
        uint32_t id = 0;
        uint8_t state = 0;
        uint8_t type = 0;
        uint8_t qualifier = 0;
        bool activation = true;
    };
    SFunctionCommand functionCommand_;
    // Controlling stations: the outputs with select before operate (by id) whose select the
    // outstation confirmed, with the object address it was sent to. Only such an output's next
    // execute goes out; it, a deactivation, a refusal or a new select end the selection.
    std::map<uint32_t, int32_t> fieldSelections_;
    // The same for set-points: the ids whose select the outstation confirmed.
    std::set<uint32_t> fieldSetPointSelections_;
    protocol::Deadline functionDeadline_;
    // The wake-up time the power manager announces from its own thread (shared with its callback,
    // which may outlive the layer).
    struct SWakeUp;
    std::shared_ptr<SWakeUp> wakeUp_;
    // The peer's refused requests: each kind written once, then counted (until the connection
    // that made them is lost).
    std::unique_ptr<Gw::RepeatedLines> refusals_;
};

// The 104 controlled station. Its state can be written as JSON and restored from it
// (Iec104StationState.cpp), for a redundant partner that takes over: the event queues, the ASDUs
// received, being sent and prepared as answers, the values sent and not yet confirmed, the
// interrogation positions, the clock-synchronisation bookkeeping and the initialisation flags.
// Run them on the channel's strand or while the protocol is not processed.
class CIec104SrvDataLayer : public CIecStationLayer {
public:
    CIec104SrvDataLayer(const SStackParams& params, const SLayerParts& parts)
        : CIecStationLayer(EIecRole::Iec104Controlled, params, parts) {}

    nlohmann::json ToJson() const;
    // Compact text, keys in ascending order.
    std::string ToJsonString() const;
    // Hands ToJsonString to the state callback, when one is set.
    void SyncState();
    // Restores a state document whole, or throws (the JSON library's errors or StateError) and
    // changes nothing; a document of another "TYPE" is ignored.
    void FromJson(const nlohmann::json& state);
    // The whole text must be one JSON value.
    void FromJsonString(const std::string& text);

private:
    // Carried by the state only.
    bool mSendGi = false;
    bool mGiSent = false;
};

// The 101 controlled station on an unbalanced line: data leave on class 1 / class 2 polls.
class CIec101UbSrvDataLayer : public CIecStationLayer {
public:
    CIec101UbSrvDataLayer(const SStackParams& params, const SLayerParts& parts)
        : CIecStationLayer(EIecRole::Ub101Controlled, params, parts) {}
};

// The 104 controlling station.
class CIec104CliDataLayer : public CIecStationLayer {
public:
    CIec104CliDataLayer(const SStackParams& params, const SLayerParts& parts)
        : CIecStationLayer(EIecRole::Iec104Controlling, params, parts) {}
};

// The 101 controlling station on an unbalanced line (the primary polls the outstation).
class CIec101UbCliDataLayer : public CIecStationLayer {
public:
    CIec101UbCliDataLayer(const SStackParams& params, const SLayerParts& parts)
        : CIecStationLayer(EIecRole::Ub101Controlling, params, parts) {}
};

// The value of a received step position (VTI): bits 0-6 as a signed 7-bit number.
int32_t StepPositionValue(uint8_t vti);
// The value of a received normalised value (NVA): n x 2^-15 below 0, n / 32767 else.
float NormalisedValue(int16_t n);

// The last setup version whose 104 set-points are scaled by the output's minimum and maximum.
constexpr uint32_t kLastScaledSetupVersion = 2190;
// The value a set-point hands to its output, normalised (a fraction) or not.
struct SSetPointValue {
    float value = 0.0f;
    bool normalised = false;
};
// Whether a set-point of that type is scaled by its output's minimum and maximum: in the 104
// station scaled and float set-points of setups up to kLastScaledSetupVersion, in the 101 station
// scaled and float set-points without time tag.
bool SetPointScalingApplies(EIecRole role, uint8_t type, uint32_t setupVersion);
// The value octets of a set-point (read as an unsigned number) as the output's value: normalised
// ones as a fraction (/32768 below 0, /32767 else), scaled ones as a signed 16-bit number, floats
// and bitstrings as their bits; with scale, a scaled or float value becomes a fraction of the
// span: (v - minimum) / (top - minimum) within 0..1, or v / top within -1..1 for minimum 0
// (top the larger of the two; equal limits leave it as it is).
SSetPointValue ConvertSetPoint(uint8_t type, uint32_t raw, bool scale, float minimum, float maximum);

// A set-point a controlling station sends: its type (0: the format has none) and its value
// octets; clamped: the value lay beyond the type's range and was sent as its nearest end.
struct SSetPointCommand {
    uint8_t type = 0;
    uint32_t raw = 0;
    bool clamped = false;
};
// The set-point of a value of the core by the output's format (0 normalised, 1 scaled, 2 short
// float). A normalised value (a fraction) is sent x32768 below 0, else x32767; with legacy
// scaling an engineering value is sent as its place in minimum..maximum (for minimum 0 in
// -maximum..maximum), a normalised float as minimum + (maximum - minimum) x value; otherwise an
// engineering value goes as it is, truncated for the 16-bit types.
SSetPointCommand ConvertSetPointCommand(int format, double value, bool normalised, bool legacyScaling,
                                        float minimum, float maximum);

// The type of a cyclic analog value by its object's sub-type text: "Normalized" 34, "Scaled" 35,
// "Float" 36, "Bitstring32" 33; 0 for any other.
uint8_t CyclicTypeId(const std::string& subType);

// "INTERROGATION_RECEIVED" … "INTERROGATION_FINISHED"; "UNKNOWN" for another value.
const char* InterrogationStateName(int32_t state);
// "INTERROGATIONTYPE_GI", "INTERROGATIONTYPE_GROUP_1" … "_16", "INTERROGATIONTYPE_COUNTER",
// "INTERROGATIONTYPE_UNDEFINED" (also for a value of no name).
std::string InterrogationTypeName(uint8_t type);

// The directory of a protocol's flag files: the id with every character outside [A-Za-z0-9._-]
// as '_' (and a leading '.' too) under root.
std::string IecFlagDirectory(const std::string& root, const std::string& protocolId);

}  // namespace iec60870
