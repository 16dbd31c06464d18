// The send step of the stations: what fills sndData next, the table of the core's records, the
// class 1 / class 2 split of the unbalanced line and the end of initialisation.
#include <stdexcept>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

// What HandleFront does with the record at the front of the input queue. ActionFor picks the value
// from the record's code and the column of the caller, so one table serves the 104 station, both
// polls of the unbalanced line and the controlling stations. ToClass1 and ToClass2 park a record
// for the other poll, Remove drops it quietly, and Unknown drops it with a log entry.
enum class CIecStationLayer::EAction : uint8_t {
    GatewayInitialized,
    Timesync,
    Refresh,
    CounterRefresh,
    Command,
    OutputResponse,
    Digital,
    Analog,
    Counter,
    ToClass1,
    ToClass2,
    Remove,
    Unknown,
};

// The same record can be served by one poll and parked by the other: AnalogInput is ToClass2 on a
// class 1 poll and Analog on a class 2 poll, while AnalogInputStatus, an interrogation answer, is
// the reverse. Two rows must not share a code, as the first match decides.
CIecStationLayer::EAction CIecStationLayer::ActionFor(uint32_t code, EColumn column) {
    using A = EAction;
    // The fields after the code stand in the order of the table's columns; a new row has to fill
    // all four.
    struct Row {
        uint32_t code;
        A send104, class1, class2, controlling;
    };
    // clang-format off
    static constexpr Row kTable[] = {
        {coreToProt::GatewayInitialized,       A::GatewayInitialized, A::GatewayInitialized, A::GatewayInitialized, A::GatewayInitialized},
        {coreToProt::SendTimesync,             A::Timesync,           A::Remove,             A::ToClass1,           A::Timesync},
        {coreToProt::RefreshAllValues,         A::Refresh,            A::Remove,             A::Remove,             A::Refresh},
        {coreToProt::RefreshCounterValues,     A::Unknown,            A::Unknown,            A::ToClass1,           A::CounterRefresh},
        {coreToProt::DigitalOutputCommand,     A::Unknown,            A::Unknown,            A::ToClass1,           A::Command},
        {coreToProt::DigitalOutputResponse,    A::OutputResponse,     A::OutputResponse,     A::ToClass1,           A::OutputResponse},
        {coreToProt::DigitalInputStatus,       A::Digital,            A::Digital,            A::ToClass1,           A::Digital},
        {coreToProt::DigitalInput,             A::Digital,            A::Digital,            A::ToClass1,           A::Digital},
        {coreToProt::DigitalInputWithTimetag,  A::Digital,            A::Digital,            A::ToClass1,           A::Digital},
        {coreToProt::AnalogInputStatus,        A::Analog,             A::Analog,             A::ToClass1,           A::Analog},
        {coreToProt::AnalogInput,              A::Analog,             A::ToClass2,           A::Analog,             A::Analog},
        {coreToProt::AnalogInputWithTimetag,   A::Analog,             A::ToClass2,           A::Analog,             A::Analog},
        {coreToProt::CounterInputStatus,       A::Counter,            A::Counter,            A::ToClass1,           A::Counter},
        {coreToProt::CounterInput,             A::Counter,            A::ToClass2,           A::Counter,            A::Counter},
        {coreToProt::CounterInputWithTimetag,  A::Counter,            A::ToClass2,           A::Counter,            A::Counter},
    };
    // clang-format on
    for (const Row& row : kTable) {
        if (row.code != code) continue;
        switch (column) {
            case EColumn::Send104: return row.send104;
            case EColumn::PollClass1: return row.class1;
            case EColumn::PollClass2: return row.class2;
            case EColumn::Controlling: return row.controlling;
        }
    }
    // A class 2 poll does not judge a code without a row: it parks the record for class 1, where
    // the lookup gives Unknown and the record is dropped.
    return column == EColumn::PollClass2 ? A::ToClass1 : A::Unknown;
}

// Handles exactly one record. The caller passes a copy of the front, which is still in the queue;
// the branches here pop it themselves, except those for output responses and for digital, analog
// and counter inputs, which leave that to the procedure they call. A new branch that neither pops
// nor delegates would block the queue for good.
void CIecStationLayer::HandleFront(const CEventQueue::CEvent& event, EColumn column) {
    CEventQueue& in = *GetInputEvents();
    const uint32_t code = static_cast<uint32_t>(event.GetCode());
    EAction action = ActionFor(code, column);
    // A controlling station on the broadcast link address serves nothing but commands and
    // clock synchronisation; the 101 station interrogates no counters.
    if (column == EColumn::Controlling && IsLinkBroadcast() && action != EAction::Command &&
        action != EAction::Timesync && action != EAction::Unknown) {
        in.Pop();
        return;
    }
    // For the other roles the record falls to Unknown and is logged and popped.
    if (action == EAction::CounterRefresh && role_.role != EIecRole::Iec104Controlling) action = EAction::Unknown;
    // While an interrogation runs the centre polls class 1 only: the measured values ahead of its
    // answers go there, in their order, instead of waiting behind them for class 2.
    if (action == EAction::ToClass2 && GetInterrogationCount() > 0) action = ActionFor(code, EColumn::PollClass2);
    switch (action) {
        case EAction::GatewayInitialized:
            // Set even when the station has no objects to serve and sends no message;
            // SendUnbalanced stops looking for this record once it is set.
            allObjectsInitialized = true;
            if (GetSlaveObjects() && GetSlaveObjects()->getObjectCount() > 0) sendData_deviceInitialized();
            in.Pop();
            break;
        case EAction::Timesync:
            // Only a station set up to forward or to synchronise periodically passes the time on;
            // a controlling station sends what the core asks for.
            try {
                // Decode may throw on a malformed record. The handler only logs it, and the pop
                // below still takes it off the queue.
                const auto record = coreToProt::SEventSendTimesync::Decode(event.GetData(), event.GetLength());
                if (IsControlling()) {
                    if (record.send != 0 || timeSyncForwarding) sendTimesyncCommand = true;
                } else if (record.send != 0 && GetProtocol() &&
                           (GetProtocol()->IsTimesyncForward() || GetProtocol()->IsPeriodicTimesync())) {
                    // Only a flag is set here; nothing is written to sndData.
                    sendTimesyncCommand = true;
                }
            } catch (const std::exception& e) {
                LOG4CXX_WARN(GetLogger(), "Send timesync record dropped: " << e.what());
            }
            in.Pop();
            break;
        case EAction::Refresh: {
            const bool partner = GetLinkLayer()->GetLinkTarget() != nullptr;
            if (column == EColumn::Controlling) {
                // A linked controlling station refreshes only while ioBoardSetupQueue holds
                // something; without a link target it always does. A record of the wrong length is
                // popped without effect.
                if (!(partner && ioBoardSetupQueue.empty()) &&
                    event.GetLength() == coreToProt::SEventRefreshAllValues::Size) {
                    procEvent_refreshAllValues();
                }
            } else if (!partner && event.GetLength() == coreToProt::SEventRefreshAllValues::Size &&
                       (!GetMasterObjects() || GetMasterObjects()->getObjectCount() == 0)) {
                ReportProtocolInitialized();
            }
            in.Pop();
            break;
        }
        case EAction::CounterRefresh:
            if (!(GetLinkLayer()->GetLinkTarget() != nullptr && ioBoardSetupQueue.empty()) &&
                event.GetLength() == coreToProt::SEventRefreshAllValues::Size) {
                procEvent_refreshCounterValues();
            }
            in.Pop();
            break;
        case EAction::Command:
            procEvent_digitalOutputCommand(event);
            in.Pop();
            break;
        case EAction::OutputResponse: procEvent_digitalOutputResponse(event); break;
        case EAction::Digital: procEvent_digitalInputEvent(event); break;
        case EAction::Analog: procEvent_analogInputEvent(event); break;
        case EAction::Counter: procEvent_counterInputEvent(event); break;
        case EAction::ToClass1:
            // The push comes before the pop, so the record is in one of the queues at any time.
            // MoveAll brings it back to the input queue on a class 1 poll.
            class1Queue.Push(event);
            in.Pop();
            break;
        case EAction::ToClass2:
            class2Queue.Push(event);
            in.Pop();
            break;
        case EAction::Remove:
            LOG4CXX_TRACE(GetLogger(), "PollClass1() default: " << code);
            in.Pop();
            break;
        case EAction::Unknown:
            // The 104 and controlling stations warn, while the polls of the unbalanced line only
            // trace.
            if (column == EColumn::Send104 || column == EColumn::Controlling) {
                LOG4CXX_WARN(GetLogger(), "procSendData unknown event code " << code);
            } else {
                LOG4CXX_TRACE(GetLogger(), "PollClass1() default: " << code);
            }
            in.Pop();
            break;
    }
}

void CIecStationLayer::general_procSendData() {
    // Runs before any role's send step, so that answers to commands that have run out can go in
    // the same cycle.
    ExpireCentreCommands();
    if (IsControlling()) {
        SendControlling();
    } else if (role_.dataClasses) {
        SendUnbalanced();
    } else {
        Send104();
    }
}

// Moves one queued answer into sndData, and only when that is empty, so an ASDU not yet sent is
// never overwritten.
bool CIecStationLayer::TakeResponse() {
    if (!sndData.IsEmpty() || mResponseQueue.empty()) return false;
    sndData = mResponseQueue.front();
    mResponseQueue.pop_front();
    return true;
}

// Fills sndData with at most one ASDU, and the order is the priority: queued answers, set-point
// answers, the core's next record, then clock and interrogation answers, relayed ASDUs, the
// partner's relay queue, the redirection answer and last the I/O-board payloads. A step that fills
// sndData ends the call.
void CIecStationLayer::Send104() {
    CIecLinkLayer* link = GetLinkLayer();
    CEventQueue& in = *GetInputEvents();
    if (TakeResponse()) return;
    if (sndData.IsEmpty()) {
        if (sendData_analogOutputResponse()) return;
        // Asks for a single record of command answers ahead of the general poll further down, so
        // that they do not wait behind inputs.
        PollEvents(protToCore::DigitalOutputKind, 1);
    }
    CEventQueue::CEvent front;
    if (sndData.IsEmpty() && in.Front(front) && link->IsTransferActive()) {
        // The record stays at the front and nothing behind it is sent either, which keeps the
        // order of the records. The flag notes that the station is waiting for the link.
        if (WaitsForTheLink(front, EColumn::Send104)) {
            heldForLink_ = true;
            return;
        }
        HandleFront(front, EColumn::Send104);
    } else if (!link->IsCommunicationOk() && link->IsTransferActive()) {
        return;
    }
    if (!sndData.IsEmpty()) return;
    // Refills the queue only once it has run empty. HandleFront has had its turn by now, so the
    // new records are handled in a later call.
    if (in.Empty() && link->IsCommunicationOk()) PollInputEvents();
    if (SendOwnAnswers()) return;
    if (SendPartnerRelay()) return;
    if (redirectRequested) {
        sendData_redirection();
        return;
    }
    sendData_retranslation();
}

// Only records that lead to analog data are held back while the link is busy or has no room;
// commands, digital inputs and counters are handled at once.
bool CIecStationLayer::WaitsForTheLink(const CEventQueue::CEvent& front, EColumn column) {
    if (ActionFor(static_cast<uint32_t>(front.GetCode()), column) != EAction::Analog) return false;
    CIecLinkLayer* link = GetLinkLayer();
    return link->IsBusy() || !link->HasRoomForData(0);
}

bool CIecStationLayer::SendOwnAnswers() {
    if (receivedClockSync) {
        // Cleared before the answer is built, so that one clock synchronisation gets one
        // confirmation.
        receivedClockSync = false;
        sendData_TimesyncConfirmation();
        return true;
    }
    // An interrogation without anything to send at the moment does not stop the relayed ASDUs
    // below.
    if (GetInterrogationCount() > 0 && sendData_interrogationCommand()) {
        interrogationStepped_ = true;
        return true;
    }
    // Class 0 makes RelayFront accept ASDUs of either class, since this path has no class polls.
    return LinkTranslateAll(0);
}

// Builds data only after RequestDataImpl has noted a poll. Queued answers are fetched even without
// one, as is the end of initialisation, so that they are already buffered when the centre asks.
// The interrogation lock is held throughout, which keeps the queue of interrogations unchanged
// between counting and answering.
void CIecStationLayer::SendUnbalanced() {
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    if (!sndData.IsEmpty()) return;
    if (TakeResponse()) return;
    if (class1Requested || class2Requested) {
        if (receivedClockSync) {
            receivedClockSync = false;
            sendData_TimesyncConfirmation();
            return;
        }
        const bool interrogating = GetInterrogationCount() > 0;
        // The core hands over its events of every kind while an interrogation runs: they go
        // before the walk's next answers.
        if (interrogating && GetInputEvents()->Empty() && GetLinkLayer()->IsCommunicationOk()) PollInputEvents();
        // Interrogation answers go out on whichever class was asked for and come before relayed
        // ASDUs and the station's own records.
        if (interrogating && sendData_interrogationCommand()) return;
        // When both classes are noted, class 1 is served. ASDUs relayed from the partner come
        // before the station's own data of that class.
        if (class1Requested) {
            if (!LinkTranslateAll(1)) PollClass1();
        } else {
            if (!LinkTranslateAll(2)) PollClass2();
        }
        return;
    }
    CEventQueue::CEvent front;
    // Without a poll only this one record is taken. If another record is at the front, it stays
    // there untouched.
    if (!allObjectsInitialized && GetInputEvents()->Front(front) &&
        front.GetCode() == static_cast<int32_t>(coreToProt::GatewayInitialized)) {
        HandleFront(front, EColumn::PollClass1);
    }
}

namespace {
// Keeps the order of the records. The callers move into an empty queue only, so parked records do
// not end up behind newer ones. The two queues must differ, or the loop would not end.
void MoveAll(CEventQueue& from, CEventQueue& to) {
    CEventQueue::CEvent event;
    while (from.Front(event)) {
        to.Push(event);
        from.Pop();
    }
}
}  // namespace

// Serves one class 1 poll. Records parked by class 2 polls come first, then new ones from the
// core, and only with an empty input queue the redirection answer and the I/O-board payloads. A
// call may end with sndData still empty, for instance when it has only asked the core for events
// or parked a record.
void CIecStationLayer::PollClass1() {
    CEventQueue& in = *GetInputEvents();
    CProtocol* protocol = GetProtocol();
    // The answers to the centre's commands come before monitor data: a set-point's answer at
    // once, a command's as the core's next record (it passes the records of inputs).
    if (protocol && protocol->HasAnalogOutputResponses() && sendData_analogOutputResponse()) return;
    // Noted before the poll, because the poll itself may take the waiting answer.
    const bool commandAnswers = protocol && protocol->HasDigitalOutputResponses();
    if (commandAnswers) PollEvents(protToCore::DigitalOutputKind, 1);
    if (!class1Queue.Empty() && in.Empty()) MoveAll(class1Queue, in);
    // During an interrogation the parked measured values are brought back too; HandleFront then
    // sends them instead of parking them again.
    if (!class2Queue.Empty() && in.Empty() && GetInterrogationCount() > 0) MoveAll(class2Queue, in);
    if (in.Empty() && GetLinkLayer()->IsCommunicationOk()) {
        // Inputs are not polled in the same call as a command answer, so they cannot get in front
        // of it.
        if (commandAnswers) return;
        if (protocol && protocol->HasDigitalInputEvents()) {
            // The call ends after the poll; the records it brings are handled by a later one.
            PollEvents(protToCore::DigitalInputKind, role_.pollSize);
            return;
        }
    }
    if (in.Empty()) {
        if (redirectRequested) {
            sendData_redirection();
            return;
        }
        if (sendData_retranslation()) return;
    }
    CEventQueue::CEvent front;
    if (in.Front(front)) HandleFront(front, EColumn::PollClass1);
}

// Serves one class 2 poll with parked records first, then measured values, then counters. A record
// that belongs to class 1 is parked by HandleFront, so the poll can end without data although the
// queue was not empty.
void CIecStationLayer::PollClass2() {
    CEventQueue& in = *GetInputEvents();
    if (!class2Queue.Empty() && in.Empty()) MoveAll(class2Queue, in);
    if (in.Empty() && GetLinkLayer()->IsCommunicationOk()) {
        PollEvents(protToCore::AnalogInputKind, role_.pollSize);
        PollEvents(protToCore::CounterInputKind, role_.pollSize);
    }
    CEventQueue::CEvent front;
    if (in.Front(front)) HandleFront(front, EColumn::PollClass2);
}

// Tells whether a poll of this class would find data, checking its sources from the buffered ASDU
// down to the core's own queues. It is not free of side effects: it ends overdue commands, pops
// left-over status records and may discard an output response. Roles without data classes get
// false.
bool CIecStationLayer::IsDataImpl(uint32_t dataClass) {
    if (!role_.dataClasses || (dataClass != 1 && dataClass != 2)) return false;
    const char* prefix = dataClass == 1 ? "[IEC60870 101 UB Data] class 1 data state: "
                                        : "[IEC60870 101 UB Data] class 2 data state: ";
    const bool wantClass1 = dataClass == 1;
    // A command of the centre its output left unanswered ends now: its answer is class 1 data.
    ExpireCentreCommands();
    // Queued answers count as class 1 only, whatever their type.
    if (wantClass1 && sndData.IsEmpty() && !mResponseQueue.empty()) {
        LOG4CXX_TRACE(GetLogger(), prefix << "queued answer");
        return true;
    }
    if (!sndData.IsEmpty()) {
        LOG4CXX_TRACE(GetLogger(), prefix << "buffered " << int(sndData.GetRawTypeId()));
        // A buffered ASDU decides alone: with a measured value in sndData a class 1 query returns
        // false even if digital events wait, because nothing else can go before it.
        return sndData.IsClass1Data() == wantClass1;
    }
    CEventQueue& in = *GetInputEvents();
    CProtocol* protocol = GetProtocol();
    CEventQueue::CEvent front;
    if (wantClass1) {
        if (receivedClockSync) {
            LOG4CXX_TRACE(GetLogger(), prefix << "clock sync response");
            return true;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
            // Any entry counts, including one that has nothing to send yet, so the centre keeps
            // polling class 1 until the interrogation has left the queue.
            if (!InterrogationQueue().empty()) {
                const SInterrogationStatus& front = InterrogationQueue().front();
                LOG4CXX_TRACE(GetLogger(), prefix << "interrogations. Status: " << InterrogationStateName(front.state)
                                                  << ", Code: " << InterrogationTypeName(front.qualifier) << " ("
                                                  << int(front.qualifier) << "), Number of Active Interrogations: "
                                                  << InterrogationQueue().size());
                return true;
            }
        }
        if (redirectRequested) {
            LOG4CXX_TRACE(GetLogger(), prefix << "data redirection response");
            return true;
        }
        if (!class1Queue.Empty()) {
            LOG4CXX_TRACE(GetLogger(), prefix << "pending events");
            return true;
        }
        // Looks for class 1 data at the front only. With DigitalInputStatus followed by
        // DigitalInput and no interrogation running, the first is popped and the second gives
        // true. A record of another kind, such as AnalogInput, ends the loop and stays in place.
        while (in.Front(front)) {
            const uint32_t code = static_cast<uint32_t>(front.GetCode());
            if (code == coreToProt::DigitalOutputResponse || code == coreToProt::DigitalInput ||
                code == coreToProt::DigitalInputWithTimetag) {
                LOG4CXX_TRACE(GetLogger(), prefix << "input event, code: " << code);
                return true;
            }
            if (code == coreToProt::DigitalInputStatus || code == coreToProt::AnalogInputStatus ||
                code == coreToProt::CounterInputStatus) {
                // Status records are the answers to an interrogation; without one nobody expects
                // them.
                if (GetInterrogationCount() > 0) return true;
                LOG4CXX_TRACE(GetLogger(), prefix << "No GI in progress");
                in.Pop();
                continue;
            }
            break;
        }
        if (protocol && protocol->HasDigitalInputEvents()) {
            LOG4CXX_TRACE(GetLogger(), prefix << "digital input events");
            return true;
        }
        if (protocol && protocol->HasDigitalOutputEvents()) {
            // With this option a response that carries the control bit is taken from the protocol
            // and thrown away. One is dropped per call and the result is false, so a further
            // response is found by the next query.
            if (GetOptions().srvDropActTermResp && protocol->PendingDigitalOutputControlBit()) {
                CDatabaseEngine::SDigitalOutputResponse dropped;
                protocol->GetDigitalOutputResponse(dropped);
                LOG4CXX_TRACE(GetLogger(), prefix << "drop digital output response");
                return false;
            }
            LOG4CXX_TRACE(GetLogger(), prefix << "digital output response");
            return true;
        }
        if (protocol && protocol->HasAnalogOutputEvents()) {
            if (GetOptions().srvDropActTermResp && protocol->PendingAnalogOutputControlBit()) {
                CProtocol::SAnalogOutputResponse dropped;
                protocol->GetAnalogOutputResponse(dropped);
                LOG4CXX_TRACE(GetLogger(), prefix << "drop analog output response");
                return false;
            }
            LOG4CXX_TRACE(GetLogger(), prefix << "analog output response");
            return true;
        }
        return false;
    }
    // Only the front record is looked at. A class 1 record there does not yet mean false: the
    // parked queue and the core's own events are still checked.
    if (in.Front(front)) {
        const uint32_t code = static_cast<uint32_t>(front.GetCode());
        if (code == coreToProt::AnalogInput || code == coreToProt::CounterInput ||
            code == coreToProt::AnalogInputWithTimetag || code == coreToProt::CounterInputWithTimetag) {
            LOG4CXX_TRACE(GetLogger(), prefix << "input event, code: " << code);
            return true;
        }
    }
    if (!class2Queue.Empty()) {
        LOG4CXX_TRACE(GetLogger(), prefix << "pending events");
        return true;
    }
    if (protocol && protocol->HasAnalogInputEvents()) return true;
    if (protocol && protocol->HasCounterInputEvents()) return true;
    return false;
}

// Notes the poll for SendUnbalanced, which does the actual filling. A class without data ends in
// an exception, so the caller must be ready to catch it; for a class other than 1 or 2 IsDataImpl
// reports no data.
void CIecStationLayer::RequestDataImpl(uint32_t dataClass) {
    if (!role_.dataClasses) return;
    if (!IsData(dataClass)) {
        LOG4CXX_TRACE(GetLogger(), "[IEC60870 101 UB Data] class " << dataClass << " data available: no");
        throw std::runtime_error("No data");
    }
    LOG4CXX_TRACE(GetLogger(), "[IEC60870 101 UB Data] class " << dataClass << " data available: yes");
    // A buffered ASDU already is the answer, so no further one needs to be requested.
    if (!sndData.IsEmpty()) return;
    if (dataClass == 1) class1Requested = true;
    if (dataClass == 2) class2Requested = true;
}

// Overwrites sndData without looking, so it may only be called while that is empty; Send104 and
// SendUnbalanced check this before they call HandleFront.
void CIecStationLayer::sendData_deviceInitialized() {
    const uint8_t cause = InitialisationCause();
    LOG4CXX_INFO(GetLogger(), "M_EI_NA_1 Cause: " << int(cause));
    sndData.SetHeader(C101Data::M_EI_NA_1, false, header_.originator, 4, header_.asduAddress,
                      header_.asduAddressLength, header_.objectAddressLength, 0);
    const C101Data::ElementLengths lengths = C101Data::GetElementLengths(C101Data::M_EI_NA_1);
    // The cause goes where the type keeps its octet: as the value if the type has a value element,
    // otherwise as the quality, with the other one 0. A cause of 2 thus becomes value 2 and
    // quality 0, or value 0 and quality 2.
    sndData.AddObject(0, lengths.value ? cause : 0, lengths.value ? 0 : cause, -1, -1, -1, -1, -1, -1, -1, false,
                      false);
}

}  // namespace iec60870
