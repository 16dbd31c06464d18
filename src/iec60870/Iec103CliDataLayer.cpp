/*
 * Runs the master's end of an IEC 60870-5-103 connection, between the event queues of the core and
 * the link layer. SendStep turns at most one waiting item per step into an ASDU in m_sndData: a
 * clock synchronisation, a general interrogation or the next queued event.
 * general_procReceivedData works the other way: it sorts a received ASDU by type and cause and
 * pushes the resulting values or command responses to the core. The two directions meet in the
 * interrogation state (giRunning_, giTries_) and in the record of commands on their way, which
 * sending fills and a device's answer settles.
 */
#include "iec60870/Iec103CliDataLayer.h"

#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/Ft12LinkLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "protocol/Events.h"
#include "protocol/TimeTag.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace bpt = boost::posix_time;

namespace {

bool IsMessageType(uint8_t type) {
    switch (type) {
        case C103Data::TIME_TAGGED_MESSAGE:
        case C103Data::TIME_TAGGED_MESSAGE_RELATIVE:
        case C103Data::SINGLE_COMMAND:
        case C103Data::DOUBLE_COMMAND:
        case C103Data::ONE_OCTET_65:
        case C103Data::ONE_OCTET_TIME_66:
        case C103Data::ONE_OCTET_67:
        case C103Data::ONE_OCTET_TIME_68: return true;
        default: return false;
    }
}

// A command carried out is reported in two of these, first with termination false and then with
// termination true. A refused one gets a single response with negative set.
coreToProt::SEventDigitalOutputResponse Response103(uint32_t id, uint8_t state, bool select, bool negative,
                                                 bool termination) {
    coreToProt::SEventDigitalOutputResponse r;
    r.index = id;
    r.state = state;
    r.select = select;
    r.negative = negative;
    r.termination = termination;
    r.activation = true;
    return r;
}

}  // namespace

// A steady clock measures the interrogation timeout, so a change of the system time neither
// shortens nor lengthens it.
CIec103CliDataLayer::CIec103CliDataLayer(const SStackParams& params, const SLayerParts& parts)
    : CIec103DataLayer(params, parts),
      giTimeout_(CFt12LinkLayer::UIntSetting("protocol.iec.gi-timeout")),
      clock_([] { return std::chrono::steady_clock::now(); }) {
    // The first send step handles an interrogation request.
    if (GetInputEvents()) GetInputEvents()->PushRecord(coreToProt::SEventRefreshAllValues{});
}

bool CIec103CliDataLayer::IsSetupMaster() const {
    const CProtocol* protocol = GetProtocol();
    const CSetupProtocol* setup = protocol->GetSetupProtocol();
    return setup != nullptr ? setup->IsMaster() : protocol->IsMaster();
}

void CIec103CliDataLayer::SendStep() {
    // A clock synchronisation takes the time of its sending: it is built only in a cycle in
    // which the link sends it.
    if (m_timeSyncPending && m_sndData.IsEmpty() && GetLinkLayer()->SendsOfferedDataNow()) {
        m_timeSyncPending = false;
        sendData_TimesyncCommand();
        // AfterLinkCycle needs this mark to tell a clock synchronisation still in m_sndData from
        // another ASDU, which may stay there for the next cycle.
        m_clockSyncInSendBuffer = true;
        // Requests still waiting (made while the link was down) are answered by this one.
        GetInputEvents()->RemoveCode(static_cast<int32_t>(coreToProt::SendTimesync));
    } else {
        general_procSendData();
    }
}

// A clock synchronisation that could not go out is not kept for later; the request stays.
void CIec103CliDataLayer::AfterLinkCycle() {
    // An ASDU built at 12:00:00 and sent 5 s later would set the device 5 s slow. It is therefore
    // thrown away, and with m_timeSyncPending set again SendStep builds a new one with the time
    // then valid.
    if (!ClockSyncToDrop(m_sndData.IsEmpty(), m_clockSyncInSendBuffer)) return;
    m_sndData.Clear();
    m_timeSyncPending = true;
}

int32_t CIec103CliDataLayer::AfterLinkEvent() {
    // Returns 0 as long as the fast polling started by a command goes on, and 1 otherwise. If
    // kFastPolls were 10, calls 1 to 9 would return 0 and the tenth would end the fast polling and
    // return 1.
    if (!m_pollingSameDevice) return 1;
    ++m_pollCount;
    LOG4CXX_DEBUG(GetLogger(), "Poll count: " << m_pollCount);
    if (m_pollCount < kFastPolls) return 0;
    m_pollingSameDevice = false;
    LOG4CXX_DEBUG(GetLogger(), "Finished polling the same device.");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Sending

void CIec103CliDataLayer::general_procSendData() {
    // The timeout comes first, so an interrogation found overdue can be sent again within the same
    // step.
    CheckInterrogationTimeout();
    CProtocol* protocol = GetProtocol();
    if (m_giRequested && m_sndData.IsEmpty() && IsSetupMaster() && GetAsduAddress() != 255 &&
        protocol->IsStatusConnected()) {
        LOG4CXX_INFO(GetLogger(), "Send GI");
        sendData_interrogationCommand(C103Data::COT_GENERAL_INTERROGATION);
        // Tries are counted at the sending and not at the request, so a request that waits for a
        // connection or an empty buffer uses up none.
        m_giRequested = false;
        giRunning_ = true;
        ++giTries_;
        giSentAt_ = clock_();
        return;
    }
    CEventQueue* in = GetInputEvents();
    CEventQueue::CEvent event;
    if (!in->Front(event)) {
        // The core hands over its next pending command.
        protToCore::SEventPollEvents poll;
        // Only one command is fetched, and only when the input queue is empty, so further commands
        // wait in the core.
        poll.eventKind = protToCore::DigitalOutputKind;
        poll.maxEvents = 1;
        GetOutputEvents()->PushRecord(poll);
        return;
    }
    // The event was only looked at so far. With an ASDU still waiting in m_sndData it stays at the
    // head of the queue, since handling it could write over that ASDU.
    if (!m_sndData.IsEmpty() || protocol->IsResetCommunicationRequested()) return;
    in->Pop();
    switch (event.GetCode()) {
        case coreToProt::SendTimesync: {
            // The flag is the fifth octet of the event, and a shorter event counts as having none.
            // Without this flag and without m_sendTimeSync the request is dropped. The ASDU is
            // left to SendStep, which checks that the link can send it at once.
            const bool flag = event.GetLength() > 4 && event.GetData()[4] != 0;
            if (m_sendTimeSync || flag) m_timeSyncPending = true;
            break;
        }
        case coreToProt::RefreshAllValues:
            if (!GetLinkLayer()->IsBroadcastAddress(0)) procEvent_refreshValues(event);
            break;
        case coreToProt::DigitalOutputCommand: procEvent_digitalOutputCommand(event); break;
        default: break;
    }
}

void CIec103CliDataLayer::procEvent_refreshValues(const CEventQueue::CEvent& event) {
    if (event.GetLength() != coreToProt::SEventRefreshAllValues::Size) return;
    const CConfigurationEngine* objects = GetMasterObjects();
    // With no configured objects there is nothing to ask for, so the protocol is reported as
    // initialised at once. After an interrogation its end reports this.
    if (objects == nullptr || objects->getObjectCount() == 0) {
        SendProtocolInitialized();
        return;
    }
    try {
        const XmlConfig::XMLNodeExt& node = GetProtocol()->GetProtocolXmlNode();
        const XmlConfig::XMLNodeExt dontGi = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("DontGi");
        const char* text = dontGi.isEmpty() ? nullptr : dontGi.getText();
        if (text != nullptr && *text != '\0' && XmlConfig::IsTrue(text)) {
            LOG4CXX_INFO(GetLogger(), "[Master] Do not send GI");
            return;
        }
    } catch (const std::exception&) {
    }
    // Also reached when reading DontGi throws: a setting that cannot be read does not suppress the
    // interrogation.
    RequestGI();
}

void CIec103CliDataLayer::RequestGI() {
    if (!IsSetupMaster()) return;
    if (giRunning_) {
        // The interrogation on its way answers the request: a second one at once would only make
        // the device start over (at start the protocol's first refresh and the layer's own meet
        // like this). The request gives the running one a full count of tries again.
        LOG4CXX_DEBUG(GetLogger(), "Request GI: served by the GI running");
        // The count is 1 and not 0, because the interrogation on its way is itself the first try
        // of the new count.
        giTries_ = 1;
        return;
    }
    LOG4CXX_DEBUG(GetLogger(), "Request GI");
    m_giRequested = true;
    // A new request starts its own count of tries.
    giTries_ = 0;
}

void CIec103CliDataLayer::CheckInterrogationTimeout() {
    // The limit itself counts as overdue: with a timeout of 60 s, an interrogation sent at 100 s
    // is given up at 160 s.
    if (!giRunning_ || clock_() - giSentAt_ < giTimeout_) return;
    giRunning_ = false;
    if (giTries_ < kGiTries) {
        LOG4CXX_WARN(GetLogger(), "GI not ended within " << giTimeout_.count() << " s: sent again (try "
                                                          << giTries_ + 1 << " of " << kGiTries << ")");
        // The request is set directly and not through RequestGI, which would put giTries_ back to
        // 0 and let the tries go on without end.
        m_giRequested = true;
        return;
    }
    LOG4CXX_ERROR(GetLogger(), "GI not ended after " << kGiTries
                                                     << " tries: the next GI waits for a request or a reconnection");
    giTries_ = 0;
}

void CIec103CliDataLayer::sendData_interrogationCommand(uint8_t cot) {
    BuildGlobal(C103Data::GENERAL_INTERROGATION, cot);
}

void CIec103CliDataLayer::sendData_TimesyncCommand() {
    if (!m_timeSyncCorrectionKnown) ComputeTimeSyncCorrection();
    // The correction may carry over: 12:00:00.900 with 250 ms gives 12:00:01.150. It is added
    // before the split into local fields, so that a carry past midnight also moves the date.
    const bpt::ptime corrected = protocol::UtcNow() + bpt::milliseconds(m_timeSyncCorrectionMs);
    const STimeFields local = SplitLocalTime(corrected, GetProtocol()->GetTimezone());
    LOG4CXX_DEBUG(GetLogger(), "Corrected timesync: " << bpt::to_simple_string(corrected) << " UTC");
    BuildGlobal(C103Data::TIME_SYNCHRONISATION, C103Data::COT_TIME_SYNCHRONISATION, local);
}

// ---------------------------------------------------------------------------------------------
// Commands

void CIec103CliDataLayer::PushNegativeCommandResponse(uint32_t id, uint8_t state, const char* why) {
    LOG4CXX_WARN(GetLogger(), "Command for object " << id << " refused: " << why);
    protToCore::SEventAcknowledge ack;
    ack.objectId = id;
    ack.objectKind = protToCore::DigitalOutputKind;
    GetOutputEvents()->PushRecord(ack);
    GetOutputEvents()->PushRecord(Response103(id, state, false, true, false));
}

// Turns a command of the core into an ASDU for the device. Both the table row, which gives the
// address and command type, and the database object, which gives the type text and pulse setting,
// have to exist; otherwise the core gets a negative response. general_procSendData calls this only
// with m_sndData empty, which the building of the ASDU relies on.
void CIec103CliDataLayer::procEvent_digitalOutputCommand(const CEventQueue::CEvent& event) {
    if (event.GetLength() != coreToProt::SEventDigitalOutputCommand::Size) return;
    const auto command = coreToProt::SEventDigitalOutputCommand::Decode(event.GetData(), event.GetLength());
    const uint32_t id = command.index;
    const uint8_t state = command.state & 3;
    const CConfigurationTable<SDoConf>& table = GetMasterObjects()->DigitalOutputs();
    const int32_t row = table.searchObjectById(id);
    if (row < 0) return PushNegativeCommandResponse(id, state, "not in the object table");
    Gateway::Database::DigitalOutputObject* object = nullptr;
    if (const auto* access = GetProtocol()->GetProtocolAccess()) {
        for (auto* candidate : access->GetDigitalOutputs()) {
            if (candidate->GetIndex() == id) {
                object = candidate;
                break;
            }
        }
    }
    if (object == nullptr) return PushNegativeCommandResponse(id, state, "Object not found");

    protToCore::SEventAcknowledge ack;
    ack.objectId = id;
    ack.objectKind = protToCore::DigitalOutputKind;
    GetOutputEvents()->PushRecord(ack);

    uint8_t type = C103Data::GENERAL_COMMAND;
    uint32_t element = state;  // DCO, RII 0
    if (object->GetTypeText() == "DO_P139") {
        SDoConf conf;
        table.getObjectConf(static_cast<uint32_t>(row), conf);
        type = conf.commandTypeId == C103Data::DOUBLE_COMMAND ? C103Data::DOUBLE_COMMAND : C103Data::SINGLE_COMMAND;
        // A single command has one state bit, so the two-bit state is reduced: 2 (on) gives 1 and
        // 1 (off) gives 0. A double command keeps both bits.
        const uint8_t stateBits = type == C103Data::DOUBLE_COMMAND ? state : ((state & 1) == 0 ? 1 : 0);
        const uint8_t qu = QualifierOfPulse(object->GetSubTypePulse());
        // When the pulse setting of the object yields 255, the low two bits of the command's own
        // qualifier are used instead.
        const uint8_t q = qu == 255 ? command.qualifier & 3 : qu;
        // The qualifier stands above the two lowest bits: with state 2 and qualifier 1 a single
        // command gives 1 | 1 << 2 = 5, a double command 2 | 1 << 2 = 6.
        element = stateBits | static_cast<uint32_t>(q) << 2;
    }
    if (command.select) {
        // Nothing goes to the device: the select is confirmed at once.
        GetOutputEvents()->PushRecord(Response103(id, state, true, false, false));
        // Leaving here also means that no command is recorded and no fast polling starts.
        return;
    }
    m_sndData.SetHeader(type, false, C103Data::COT_COMMAND_POSITIVE, static_cast<uint32_t>(GetAsduAddress()),
                        m_asduAddressLength);
    m_sndData.AddObject(table.getObjectAddress(static_cast<uint32_t>(row)), element, -1, -1, -1, -1, -1, -1, -1);
    Gateway::MasterControlStateContainer& states = MasterCommandStates();
    const int32_t key = static_cast<int32_t>(id);
    // The command is recorded under its object id, so that procData_digitalOutputCommand can match
    // the device's answer to it. The second form is used only where the first returns 0.
    if (states.SetState(true, Gateway::MasterControlStateContainer::ACTIVATION, key) == 0)
        states.SetStateAddresses(true, Gateway::MasterControlStateContainer::ACTIVATION, key);
    if (!m_pollingSameDevice) {
        m_pollingSameDevice = true;
        m_pollCount = 0;
        LOG4CXX_DEBUG(GetLogger(), "Polling same device for faster DO response.");
    }
    if (GetLinkLayer()->IsBroadcastAddress(0)) {
        // No confirmation comes back from a broadcast.
        GetOutputEvents()->PushRecord(Response103(id, state, false, false, false));
        GetOutputEvents()->PushRecord(Response103(id, state, false, false, true));
    }
}

// Matches a message of the device to a command on its way and tells the core the outcome. A
// message without a recorded command ends here without a response.
void CIec103CliDataLayer::procData_digitalOutputCommand() {
    const uint8_t dpi = m_rcvData.GetObjectValue(0) & 3;
    // A state of 0 is neither on nor off and is ignored as an answer, unless the abbNullResp
    // option lets it count.
    if (dpi == 0 && !GetOptions().abbNullResp) return;
    Gateway::MasterControlStateContainer& states = MasterCommandStates();
    const auto address = static_cast<int32_t>(m_rcvData.GetObjectAddress(0));
    int32_t key = states.CheckState(Gateway::MasterControlStateContainer::ACTIVATION, address);
    if (key == Gateway::MasterControlStateContainer::kNotFound)
        key = states.CheckStateAddresses(Gateway::MasterControlStateContainer::ACTIVATION, address);
    if (key == Gateway::MasterControlStateContainer::kTimedOut) {
        LOG4CXX_ERROR(GetLogger(), "Control Timeout");
        return;
    }
    if (key < 0) return;
    // Clearing the record before the outcome is reported keeps a second message of the device from
    // confirming the same command again.
    if (states.SetState(false, Gateway::MasterControlStateContainer::ACTIVATION, key) == 0)
        states.SetStateAddresses(false, Gateway::MasterControlStateContainer::ACTIVATION, key);
    const CConfigurationTable<SDoConf>& table = GetMasterObjects()->DigitalOutputs();
    const int32_t row = table.searchObjectById(static_cast<uint32_t>(key));
    if (row < 0) return;
    const uint32_t id = table.getObjectId(static_cast<uint32_t>(row));
    const uint8_t cot = m_rcvData.GetCot();
    // One message of the device ends the command, so confirmation and termination are sent
    // together. The state reported is the one the device gave, not the one commanded.
    if (cot == C103Data::COT_COMMAND_POSITIVE || cot == C103Data::COT_REMOTE_OPERATION) {
        GetOutputEvents()->PushRecord(Response103(id, dpi, false, false, false));
        GetOutputEvents()->PushRecord(Response103(id, dpi, false, false, true));
    } else if (cot == C103Data::COT_COMMAND_NEGATIVE) {
        GetOutputEvents()->PushRecord(Response103(id, dpi, false, true, false));
    }
}

// ---------------------------------------------------------------------------------------------
// Received ASDUs

int32_t CIec103CliDataLayer::general_procReceivedData() {
    if (!IsReceivedForUs()) return 0;
    const uint8_t type = m_rcvData.GetTypeId();
    switch (type) {
        case C103Data::MEASURANDS_I:
        case C103Data::TIME_TAGGED_MEASURAND:
        case C103Data::MEASURANDS_II:
        case C103Data::MEASURANDS_140: procData_analogInput(); return 1;
        case C103Data::TIME_SYNCHRONISATION: procData_timeSyncronisation(); return 1;
        case C103Data::END_OF_GENERAL_INTERROGATION: procData_interrogationCommand(); return 1;
        case C103Data::COUNTER_WITH_TIME: procData_counterInput(); return 1;
        default: break;
    }
    if (!IsMessageType(type)) return 0;
    const uint8_t cot = m_rcvData.GetCot();
    // Such a message is both a possible answer to a command and a new state of the input. The
    // command goes first, so the core gets the confirmation ahead of the changed value.
    if (cot == C103Data::COT_REMOTE_OPERATION) {
        procData_digitalOutputCommand();
        procData_digitalInput();
    } else if (cot == C103Data::COT_COMMAND_POSITIVE || cot == C103Data::COT_COMMAND_NEGATIVE) {
        procData_digitalOutputCommand();
    } else {
        procData_digitalInput();
    }
    return 1;
}

void CIec103CliDataLayer::procData_interrogationCommand() {
    if (m_rcvData.GetCot() != C103Data::COT_END_OF_GENERAL_INTERROGATION) return;
    LOG4CXX_INFO(GetLogger(), "GI termination");
    // This stops the timeout; otherwise CheckInterrogationTimeout would send the interrogation
    // again although the device has finished.
    giRunning_ = false;
    giTries_ = 0;
    SendProtocolInitialized();
}

void CIec103CliDataLayer::procData_timeSyncronisation() { StoreReceivedTimeSync(); }

// An answer to an interrogation is not treated as timed even if it carries a time tag, so its
// values go to the core in the events without time.
CIec103CliDataLayer::SCause CIec103CliDataLayer::CauseOfReceived() const {
    const uint8_t cot = m_rcvData.GetCot();
    return {cot == C103Data::COT_SPONTANEOUS, cot == C103Data::COT_GENERAL_INTERROGATION,
            cot != C103Data::COT_GENERAL_INTERROGATION && m_rcvData.GetTimeTagLength() != 0};
}

// An object whose address is not in the table is passed over and the rest of the ASDU is still
// handled, as for measured values and counters.
void CIec103CliDataLayer::procData_digitalInput() {
    const CConfigurationTable<SDiConf>& table = GetMasterObjects()->DigitalInputs();
    const SCause cause = CauseOfReceived();
    for (uint32_t i = 0; i < m_rcvData.GetObjectCount(); ++i) {
        const int32_t row = table.searchObjectByAddress(m_rcvData.GetObjectAddress(i));
        if (row < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(row));
        const auto dpi = static_cast<uint8_t>(m_rcvData.GetObjectValue(i) & 3);
        if (cause.timed) {
            protToCore::SEventDigitalInputWithTimetag r;
            r.Set(id, dpi, false, false, false, cause.spontaneous, cause.interrogated);
            bpt::ptime utc;
            GetObjectTimeTag(utc, m_rcvData, static_cast<int32_t>(i), r.timeInvalid);
            protocol::TimeTagFromPtime(utc, r.time);
            GetOutputEvents()->PushRecord(r);
        } else {
            protToCore::SEventDigitalInput r;
            r.Set(id, dpi, false, false, false, cause.spontaneous, cause.interrogated);
            GetOutputEvents()->PushRecord(r);
        }
    }
}

// Delivers measured values as floats. TIME_TAGGED_MEASURAND carries the bit pattern of a float, so
// 0x3F800000 becomes 1.0, and overflow and invalid stay false for it. The other types carry a
// 16-bit fraction with flag bits.
void CIec103CliDataLayer::procData_analogInput() {
    const CConfigurationTable<SAiConf>& table = GetMasterObjects()->AnalogInputs();
    const SCause cause = CauseOfReceived();
    const bool isFloat = m_rcvData.GetTypeId() == C103Data::TIME_TAGGED_MEASURAND;
    bool warned = false;
    for (uint32_t i = 0; i < m_rcvData.GetObjectCount(); ++i) {
        const int32_t row = table.searchObjectByAddress(m_rcvData.GetObjectAddress(i));
        if (row < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(row));
        const uint32_t raw = m_rcvData.GetObjectValue(i);
        float value = 0.0f;
        bool overflow = false;
        bool invalid = false;
        if (isFloat) {
            std::memcpy(&value, &raw, sizeof value);
        } else {
            // MEA: bit 0 overflow, bit 1 error, bits 3-15 the value as a fraction of full scale.
            overflow = (raw & 1) != 0;
            invalid = (raw & 2) != 0;
            // The flags are taken out before the number is read. Raw 0x4001 sets overflow and
            // leaves 16384, and 16384 / 32767 is about 0.5; raw 0x8000 gives -32768 / 32768 =
            // -1.0. The two divisors keep the result between -1 and 1.
            const auto mea = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFC));
            value = static_cast<float>(mea >= 0 ? mea / 32767.0 : mea / 32768.0);
            if (mea < -30000 && !warned) {
                LOG4CXX_WARN(log4cxx::Logger::getLogger("IEC103Data"), m_rcvData.ToHexString());
                warned = true;
            }
        }
        if (cause.timed) {
            protToCore::SEventAnalogInputWithTimetag r;
            r.Set(id, true, overflow, value, false, false, invalid, cause.spontaneous, cause.interrogated);
            bpt::ptime utc;
            GetObjectTimeTag(utc, m_rcvData, static_cast<int32_t>(i), r.timeInvalid);
            protocol::TimeTagFromPtime(utc, r.time);
            GetOutputEvents()->PushRecord(r);
        } else {
            protToCore::SEventAnalogInput r;
            r.Set(id, true, overflow, value, false, false, invalid, cause.spontaneous, cause.interrogated);
            GetOutputEvents()->PushRecord(r);
        }
    }
}

// Delivers counter values, whose three highest bits are shifted out before the sign is extended:
// 0x1FFFFFFF becomes 0xFFFFFFF8 and then -1, while 0x0FFFFFFF comes back as 268435455.
void CIec103CliDataLayer::procData_counterInput() {
    const CConfigurationTable<SCiConf>& table = GetMasterObjects()->CounterInputs();
    const SCause cause = CauseOfReceived();
    for (uint32_t i = 0; i < m_rcvData.GetObjectCount(); ++i) {
        const int32_t row = table.searchObjectByAddress(m_rcvData.GetObjectAddress(i));
        if (row < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(row));
        // The low 29 bits, sign-extended.
        const int32_t value = static_cast<int32_t>(m_rcvData.GetObjectValue(i) << 3) >> 3;
        if (cause.timed) {
            protToCore::SEventCounterInputWithTimetag r;
            r.Set(id, value, false, false, false, false, cause.spontaneous, cause.interrogated);
            bpt::ptime utc;
            GetObjectTimeTag(utc, m_rcvData, static_cast<int32_t>(i), r.timeInvalid);
            protocol::TimeTagFromPtime(utc, r.time);
            GetOutputEvents()->PushRecord(r);
        } else {
            protToCore::SEventCounterInput r;
            r.Set(id, value, false, false, false, false, cause.spontaneous, cause.interrogated);
            GetOutputEvents()->PushRecord(r);
        }
    }
}

// Returns false when the object has no time tag, and utc is then left as the caller passed it. A
// tag that cannot be converted still returns true, with timeInvalid set, so that the value is not
// lost with its time.
bool CIec103CliDataLayer::GetObjectTimeTag(bpt::ptime& utc, const C103Data& data, int32_t i, bool& timeInvalid) {
    timeInvalid = false;
    STimeFields fields;
    if (data.GetObjectTimeTag(static_cast<uint32_t>(i), fields.year, fields.month, fields.day, fields.hour,
                              fields.minute, fields.second, fields.millisecond) == 0)
        return false;
    std::string error;
    if (!ReceivedTagToUtc(fields, m_lastTimeSync, GetProtocol()->GetTimezone(), utc, error)) {
        timeInvalid = true;
        LOG4CXX_ERROR(GetLogger(), "time conversion failed, using SystemTime with TimeInv: " << error);
    }
    return true;
}

}  // namespace iec60870
