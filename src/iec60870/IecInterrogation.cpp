// General, group and counter interrogation of the stations: the queue of received
// interrogations, the walk over the served objects that asks the core for each one's state, the
// count of answers still to come, the confirmation and the termination.
#include "database/DbObject.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/GatewayIface.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

// Answers the interrogations a peer sends. A received command is refused, or queued with at most
// one entry per type, and the send step then works on the front entry in small steps: confirm, ask
// the core for the objects' states window by window, terminate. An entry's progress counts the
// answers still due; each arriving answer lowers it, and the next window opens at zero. The queue
// is shared by the receiving and the sending side under the interrogation mutex. The walk
// positions belong to the station, not to the entry, so just the front interrogation is walked.
const char* InterrogationStateName(int32_t state) {
    switch (state) {
        case CIecDataLayer::INTERROGATION_RECEIVED: return "INTERROGATION_RECEIVED";
        case CIecDataLayer::INTERROGATION_RECEIVED_NO_RESPONSE: return "INTERROGATION_RECEIVED_NO_RESPONSE";
        case CIecDataLayer::INTERROGATION_SENDING_DATA: return "INTERROGATION_SENDING_DATA";
        case CIecDataLayer::INTERROGATION_FINISHED: return "INTERROGATION_FINISHED";
        default: return "UNKNOWN";
    }
}

// The group number is the distance from the GI qualifier, so GI + 2 becomes
// "INTERROGATIONTYPE_GROUP_2".
std::string InterrogationTypeName(uint8_t type) {
    if (type == CIecDataLayer::INTERROGATIONTYPE_GI) return "INTERROGATIONTYPE_GI";
    if (type > CIecDataLayer::INTERROGATIONTYPE_GI && type <= CIecDataLayer::INTERROGATIONTYPE_GROUP_16) {
        return "INTERROGATIONTYPE_GROUP_" + std::to_string(type - CIecDataLayer::INTERROGATIONTYPE_GI);
    }
    if (type == 5) return "INTERROGATIONTYPE_COUNTER";
    return "INTERROGATIONTYPE_UNDEFINED";
}

namespace {

// Above any table size, so the test of position against size fails at once and that kind is left
// out of the walk.
constexpr uint32_t kNotWalked = 0xFFFFFFFFu;
// Has the same effect on a walk already under way: put into the positions, it ends the walk
// without asking for anything more.
constexpr uint32_t kPastEveryTable = 0x0FFFFFFFu;

// Only the counter type, the GI and groups 1 and 2 have objects behind them. The higher groups are
// confirmed and terminated with no data in between.
bool HasData(uint8_t type) {
    return type == 5 || (type >= CIecDataLayer::INTERROGATIONTYPE_GI && type <= CIecDataLayer::INTERROGATIONTYPE_GI + 2);
}

bool IsSetupReadOut(uint8_t type) { return type >= 34 && type <= 36; }

}  // namespace

// Decides whether the command is refused, restarts a queued interrogation or adds a new one. A
// normal confirmation is not built here; the send step does that.
int32_t CIecStationLayer::procData_interrogationCommand() {
    const bool strict = role_.role == EIecRole::Iec104Controlled;
    const uint8_t qualifier = static_cast<uint8_t>(rcvData.GetObjectValue(0));
    const uint8_t cot = rcvData.GetCot();
    // The 104 station recognises a counter interrogation by its type identification, whatever its
    // qualifier. The other roles go by the qualifier alone. The queue is keyed by the result, so a
    // counter interrogation and a GI can wait side by side.
    const uint8_t type = strict && rcvData.GetRawTypeId() == C101Data::C_CI_NA_1 ? uint8_t{5} : qualifier;
    // The 104 station takes activations only; neither station takes a deactivation as one.
    if ((strict && cot != 6) || cot == 8) {
        RefusePeerRequest(cot == 8 ? "an interrogation is not deactivated" : "its cause of transmission is not activation",
                          71);
        return 1;
    }
    LOG4CXX_DEBUG(GetLogger(), "Activate interrogation ... " << int(qualifier));
    // Chosen here but acted on only at the end, so a refused or repeated interrogation is not
    // passed on to the gateway.
    enum class EForward { None, All, Counters } forward = EForward::None;
    if (type == INTERROGATIONTYPE_GI) {
        LOG4CXX_INFO(GetLogger(), "Received GI request");
        forward = EForward::All;
    } else if (type == 5) {
        LOG4CXX_INFO(GetLogger(), (strict ? "Received Counter GI request" : "Received GI request"));
        // A controlling station forwards only station interrogations.
        forward = strict ? EForward::Counters : IsControlling() ? EForward::None : EForward::All;
    } else if (type == 35) {
        // Each new request for this read-out begins again at the first position.
        setupReadPosition = 0;
    }
    // Applies to controlling stations only. A controlled one queues the interrogation, and its
    // send step gives the negative confirmation if initialisation is still not done by then.
    if (IsControlling() && HasData(type) && !allObjectsInitialized) {
        // Before the gateway is initialised there is nothing to answer with: refused at once,
        // nothing queued.
        LOG4CXX_INFO(GetLogger(), "Interrogation type " << int(type) << " negative activation confirmation");
        // Built in an ASDU of its own and queued, because sndData may still hold one that has not
        // been sent.
        C101Data refusal;
        BuildInterrogationAsdu(refusal, rcvData.GetRawTypeId(), qualifier, 71);
        mResponseQueue.push_back(refusal);
        return 1;
    }
    {
        // The lock covers the search and the insertion together, so one type cannot be queued
        // twice. It is released before the gateway is called.
        std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
        for (SInterrogationStatus& entry : InterrogationQueue()) {
            // A repeat restarts the entry where it stands in the queue and keeps its turn.
            if (entry.qualifier != type) continue;
            RepeatInterrogation(entry);
            return 1;
        }
        QueueInterrogation(type, 0, INTERROGATION_RECEIVED);
    }
    CProtocol* protocol = GetProtocol();
    GatewayIface* gateway = protocol->GetGateway();
    if (forward == EForward::None || !allObjectsInitialized || !protocol->IsGiForwarding() || !gateway) return 1;
    if (forward == EForward::All) {
        gateway->RefreshAllValues(protocol);
    } else {
        gateway->RefreshCounterValues(protocol);
    }
    return 1;
}

// Puts an interrogation that came again back to its start. In state INTERROGATION_RECEIVED the
// send step confirms it anew and walks from the first object.
void CIecStationLayer::RepeatInterrogation(SInterrogationStatus& entry) {
    // Gives up the answers still due from the earlier run, which would otherwise hold back the new
    // walk.
    entry.progress = 0;
    if (IsControlling()) {
        entry.state = INTERROGATION_RECEIVED;
        return;
    }
    if (role_.role != EIecRole::Iec104Controlled) {
        bool dontGi = false;
        const XmlConfig::XMLNodeExt& node = GetProtocol()->GetProtocolXmlNode();
        const XmlConfig::XMLNodeExt child = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("DontGi");
        try {
            dontGi = !child.isEmpty() && XmlConfig::Convert<bool>(child.GetText());
        } catch (const std::exception&) {
            // Text that cannot be converted counts as not set, so the interrogation is answered as
            // usual.
            dontGi = false;
        }
        if (dontGi) {
            // Skips a second confirmation. With the positions past every table, the next step
            // finds nothing to ask for and the entry goes on to its termination.
            entry.state = INTERROGATION_SENDING_DATA;
            giDiIndex = giAiIndex = giCiIndex = kPastEveryTable;
            LOG4CXX_DEBUG(GetLogger(), "Do not GI");
        } else {
            entry.state = INTERROGATION_RECEIVED;
            LOG4CXX_DEBUG(GetLogger(), "Do GI");
        }
        return;
    }
    LOG4CXX_DEBUG(GetLogger(), "Duplicate GI");
    // Interrogated values carry the qualifier as their cause of transmission, which is how data of
    // the earlier run are told from a spontaneous value in the buffer.
    if (!sndData.IsEmpty() && sndData.GetCot() == entry.qualifier) {
        // Only the interrogated data of the earlier run go; the link's frames already handed to
        // it, spontaneous values among them, still leave.
        LOG4CXX_TRACE(GetLogger(), "send data buffer has previous interrogation data: " << sndData.ToHexString());
        FlushUnAckedEvents();
        sndData.Clear();
    }
    entry.state = INTERROGATION_RECEIVED;
}

void CIecStationLayer::SetInterrogationAsdu(uint8_t type, uint8_t cot) {
    // A controlling station answers every interrogation with C_IC, a counter interrogation too.
    if (type == 5 && !IsControlling()) {
        sendData_CounterGiCommand(type, cot);
    } else {
        sendData_GiCommand(type, cot);
    }
}

// Does one step for the front entry. True means that a step was taken, not that sndData is filled:
// a step that only asks the core for another window also returns true.
bool CIecStationLayer::sendData_interrogationCommand() {
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    auto& queue = InterrogationQueue();
    if (queue.empty()) return false;
    // A reference into the queue, so it must not be used after pop_front.
    SInterrogationStatus& entry = queue.front();
    const uint8_t type = entry.qualifier;
    switch (entry.state) {
        case INTERROGATION_RECEIVED:
        case INTERROGATION_RECEIVED_NO_RESPONSE:
            if (HasData(type)) {
                if (!allObjectsInitialized) {
                    LOG4CXX_INFO(GetLogger(), "Interrogation type " << int(type) << " negative activation confirmation");
                    SetInterrogationAsdu(type, 71);
                    queue.pop_front();
                    return true;
                }
                // Limits how long queued events may hold back the interrogated data. It has to
                // start before the walk, which tests it.
                eventsFirstDeadline_.Start(GetProtocol()->CommandTimerPeriod());
                // Sets the walk positions and may already ask for the first window. The result is
                // not needed: the next call repeats the check and finds the same state or a later
                // one.
                internal_checkGeneralInterrogationData(entry, true);
            } else if (IsSetupReadOut(type)) {
                internal_checkSetupInterrogationData(entry, true);
            }
            // An entry in the NO_RESPONSE state goes through the same start, but no confirmation
            // is written for it.
            if (entry.state == INTERROGATION_RECEIVED) {
                LOG4CXX_DEBUG(GetLogger(), "Interrogation type " << int(type) << " activation confirmation");
                SetInterrogationAsdu(type, 7);
            }
            entry.state = INTERROGATION_SENDING_DATA;
            interrogationDeadline_.Start(GetProtocol()->CommandTimerPeriod());
            return true;
        case INTERROGATION_SENDING_DATA: {
            // Stays 0 for a type with neither data nor read-out, so such an interrogation finishes
            // at once.
            int32_t step = 0;
            if (HasData(type)) {
                step = internal_checkGeneralInterrogationData(entry, false);
            } else if (IsSetupReadOut(type)) {
                step = internal_checkSetupInterrogationData(entry, false);
            }
            if (step == 1) {
                interrogationDeadline_.Restart();
                return true;
            }
            // Answers are still due and there is time left. Returning false lets the caller send
            // something else meanwhile, such as the values that have arrived.
            if (step == -1 && !interrogationDeadline_.IsExpired()) return false;
            // The deadline restarts with each answer and each new window, so this means the core
            // has gone quiet. The interrogation is terminated without the missing values, so that
            // it does not block the queue.
            if (step == -1) {
                LOG4CXX_WARN(GetLogger(), "Interrogation type " << int(type) << ": " << entry.progress
                                                                << " answers of the core missing after "
                                                                << interrogationDeadline_.GetPeriod().total_seconds()
                                                                << " s; terminated");
                entry.progress = 0;
            }
            // The termination is left to a later call, so the caller can first send what is ready
            // now.
            entry.state = INTERROGATION_FINISHED;
            return false;
        }
        case INTERROGATION_FINISHED:
            // What the partner's outstation sent for the interrogation leaves before its end.
            if (IsPartnerRelayPending()) return false;
            LOG4CXX_DEBUG(GetLogger(), "Interrogation type " << int(type) << " activation termination");
            SetInterrogationAsdu(type, 10);
            queue.pop_front();
            if ((role_.role == EIecRole::Iec104Controlled || IsControlling()) && batteryPowered) {
                if (GatewayIface* gateway = GetProtocol()->GetGateway()) {
                    gateway->Reset(static_cast<Lumox::Reset::EResetMode>(202));
                }
            }
            return true;
        default: return false;
    }
}

// Returns 1 when objects were asked for, -1 when the walk has to wait or skipped an object, and 0
// when it is over. It takes no lock itself; the caller holds the interrogation mutex.
int32_t CIecStationLayer::internal_checkGeneralInterrogationData(SInterrogationStatus& entry, bool start) {
    const bool strict = role_.role == EIecRole::Iec104Controlled;
    if (start) {
        entry.progress = 0;
        const uint8_t type = entry.qualifier;
        const bool gi = type == INTERROGATIONTYPE_GI;
        const bool group1 = type == INTERROGATIONTYPE_GI + 1;
        const bool group2 = type == INTERROGATIONTYPE_GI + 2;
        // A controlling station walks its counters too, and all of its inputs for a counter
        // interrogation.
        const bool all = IsControlling() && type == 5;
        // On the 104 station a GI walks all three kinds, group 1 the digital inputs, group 2 the
        // analog inputs and counters, and a counter interrogation the counters alone. A controlled
        // station of another role gives its counters only for type 5.
        giDiIndex = gi || group1 || all ? 0 : kNotWalked;
        giAiIndex = gi || group2 || all ? 0 : kNotWalked;
        giCiIndex = type == 5 || ((strict || IsControlling()) && (gi || group2)) ? 0 : kNotWalked;
    }
    // No new window opens before the last answer to the previous one is in, which bounds the
    // number of values on their way at once.
    if (entry.progress > 0) return -1;
    // A negative count can come from internal_setDataInterrogationStatus and breaks the walk off;
    // the interrogation is then terminated.
    if (entry.progress < 0) {
        LOG4CXX_ERROR(GetLogger(), (strict ? "GI interrupt" : "GI problem (unknown)"));
        return 0;
    }
    const int32_t window = strict ? 61 : 30;
    // The position is a reference to the station's own member, so advancing it here carries the
    // walk over to the next call.
    struct SKind {
        uint32_t kind;
        uint32_t& position;
        const char* label;
    };
    CConfigurationEngine& objects = *GetSlaveObjects();
    const SKind kinds[] = {{protToCore::DigitalInputKind, giDiIndex, "GI DI skip. addr: "},
                           {protToCore::AnalogInputKind, giAiIndex, "GI AI skip. addr: "},
                           {protToCore::CounterInputKind, giCiIndex, "GI CI skip. addr: "}};
    for (const SKind& k : kinds) {
        const uint32_t size = k.kind == protToCore::DigitalInputKind  ? objects.DigitalInputs().getObjectCount()
                              : k.kind == protToCore::AnalogInputKind ? objects.AnalogInputs().getObjectCount()
                                                                      : objects.CounterInputs().getObjectCount();
        while (k.position < size) {
            // A window of answers is asked for only once the events queued for the centre before
            // it are out: an answer never comes ahead of an older value of its object.
            if (entry.progress == 0 && !eventsFirstDeadline_.IsExpired() && EventsGoFirst()) {
                // This wait is for the station's own events, so it must not count as missing
                // answers. eventsFirstDeadline_ is not restarted, which keeps the wait finite.
                interrogationDeadline_.Restart();
                return -1;
            }
            const uint32_t position = k.position++;
            uint32_t id = 0;
            uint32_t address = 0;
            if (k.kind == protToCore::DigitalInputKind) {
                id = objects.DigitalInputs().getObjectId(position);
                address = objects.DigitalInputs().getObjectAddress(position);
            } else if (k.kind == protToCore::AnalogInputKind) {
                id = objects.AnalogInputs().getObjectId(position);
                address = objects.AnalogInputs().getObjectAddress(position);
            } else {
                id = objects.CounterInputs().getObjectId(position);
                address = objects.CounterInputs().getObjectAddress(position);
            }
            const Gateway::Database::DbObject* object = InputObject(k.kind, id);
            // The position has already moved on, so the next call takes the following object. Any
            // polls sent before the skip are waited for first, and the restart keeps a long run of
            // skipped objects from ending in a time-out.
            if (object == nullptr || object->IsGiOff()) {
                interrogationDeadline_.Restart();
                LOG4CXX_TRACE(GetLogger(), k.label << address << " id: " << id << " idx: " << position
                                                   << (object ? " ignoreGi: 1" : ""));
                return -1;
            }
            protToCore::SEventPollInputStatus poll;
            poll.objectKind = k.kind;
            poll.objectId = id;
            GetOutputEvents()->PushRecord(poll);
            // On the 104 station 150 digital inputs, none of them skipped, go out in windows of
            // 61, 61 and 28.
            if (++entry.progress >= window) return 1;
        }
        // The last, partly filled window of a kind is closed here, so one window never mixes two
        // kinds.
        if (entry.progress > 0) return 1;
    }
    LOG4CXX_DEBUG(GetLogger(), (strict ? "GI DEBUG: Finish GI" : "Finish GI"));
    return 0;
}

namespace {

// Only events that carry an input's value count; others in the queue cannot be overtaken by an
// interrogated value and need not hold it back.
bool IsInputEvent(const CEventQueue::CEvent& event) {
    switch (static_cast<uint32_t>(event.GetCode())) {
        case coreToProt::DigitalInput:
        case coreToProt::AnalogInput:
        case coreToProt::CounterInput:
        case coreToProt::DigitalInputWithTimetag:
        case coreToProt::AnalogInputWithTimetag:
        case coreToProt::CounterInputWithTimetag: return true;
        default: return false;
    }
}

// Looks through the whole queue, since an input event may stand behind events of other kinds; At
// returns false past the end.
bool HoldsInputEvent(const CEventQueue& queue) {
    CEventQueue::CEvent event;
    for (std::size_t i = 0; queue.At(i, event); ++i) {
        if (IsInputEvent(event)) return true;
    }
    return false;
}

}  // namespace

// Tells whether older input values are still on their way to the centre: in the input queue, in
// either class queue or in the core's buffers. A station that is not a controlled one has no
// centre to keep in order, so it does not wait.
bool CIecStationLayer::EventsGoFirst() {
    if (!role_.controlled) return false;
    if (HoldsInputEvent(*GetInputEvents()) || HoldsInputEvent(class1Queue) || HoldsInputEvent(class2Queue)) return true;
    // The core's buffers are asked for only while the link is up: before, they wait anyway.
    CProtocol* protocol = GetProtocol();
    return protocol != nullptr && GetLinkLayer()->IsCommunicationOk() &&
           (protocol->HasDigitalInputEvents() || protocol->HasAnalogInputEvents() || protocol->HasCounterInputEvents());
}

// Counts one answer of the core. False means that no answer was due for this type, either because
// no entry is queued or because its count is already at zero or below.
bool CIecStationLayer::internal_decreaseGeneralInterrogationCounter(uint8_t type) {
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    for (SInterrogationStatus& entry : InterrogationQueue()) {
        if (entry.qualifier != type) continue;
        if (entry.progress <= 0) return false;
        --entry.progress;
        // The time-out therefore runs from the latest answer, not from the start of the window; a
        // slow but steady core is not cut off.
        interrogationDeadline_.Restart();
        return true;
    }
    LOG4CXX_WARN(GetLogger(), "internal_decreaseGeneralInterrogationCounter: No gi in progress");
    return false;
}

// Sets the count directly, and the value steers the walk: above zero it waits for that many
// answers, at zero it goes on, below zero it is broken off.
void CIecStationLayer::internal_setDataInterrogationStatus(uint8_t type, int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(GetInterrogationMutex());
    for (SInterrogationStatus& entry : InterrogationQueue()) {
        if (entry.qualifier != type) continue;
        entry.progress = value;
        return;
    }
    LOG4CXX_WARN(GetLogger(), (role_.role == EIecRole::Iec104Controlled
                                   ? "No data interrogation in progress"
                                   : "internal_setDataInterrogationStatus No data interrogation in progress"));
}

}  // namespace iec60870
