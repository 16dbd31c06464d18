// What the controlling stations do with an ASDU of their outstation: whose it is (own or
// broadcast common address, a linked station's, the partner link's), the procedure of its type,
// the answers to its test and reset-process commands, its end of initialisation, and its
// monitor data as input records for the core.
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include <string>

#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "xmlconfig/Convert.h"

namespace iec60870 {

namespace bpt = boost::posix_time;

// Bit 7 is the transient flag and is masked off; the other seven bits are a two's complement
// number from -64 to 63. For example 0x3F gives 63, 0x40 gives 64 - 128 = -64 and 0x7F gives -1.
int32_t StepPositionValue(uint8_t vti) {
    const int32_t value = vti & 0x7F;
    return (value & 0x40) != 0 ? value - 128 : value;
}

// The two divisors make both ends exact: -32768 gives -1.0 and 32767 gives 1.0. A single divisor
// would miss one of them. ConvertSetPointCommand scales by the same pair in the other direction.
float NormalisedValue(int16_t n) {
    return n < 0 ? static_cast<float>(n) / 32768.0f : static_cast<float>(n) / 32767.0f;
}

namespace {

bool IsDigitalType(uint8_t t) { return t == 1 || t == 2 || t == 3 || t == 4 || t == 30 || t == 31; }
// A subset of the digital types; the remaining ones, 3, 4 and 31, are double points with a two-bit
// state.
bool IsSinglePointType(uint8_t t) { return t == 1 || t == 2 || t == 30; }
bool IsStepType(uint8_t t) { return t == 5 || t == 6 || t == 32; }
bool IsNormalisedType(uint8_t t) { return t == 9 || t == 10 || t == 34; }
bool IsScaledType(uint8_t t) { return t == 11 || t == 12 || t == 35; }
bool IsFloatType(uint8_t t) { return t == 13 || t == 14 || t == 36; }
// procData_analogInput tests for step, normalised and scaled types and takes what is left as a
// float. A type added here therefore needs its own branch there, or its raw bits are read as a
// float.
bool IsAnalogType(uint8_t t) { return IsStepType(t) || IsNormalisedType(t) || IsScaledType(t) || IsFloatType(t); }
bool IsCounterType(uint8_t t) { return t == 15 || t == 16 || t == 37; }
// The time tag of one received object, as ReceivedTimeTag reads it.
struct SReceivedTag {
    // The other fields mean something only while this is true.
    bool timed = false;
    bpt::ptime utc;
    bool summer = false;
    bool invalid = false;
};

// The value record of one received object, with its time when the object carries a tag.
template <class Plain, class Timed, class... Args>
void PushValue(CEventQueue& out, const SReceivedTag& tag, const Args&... args) {
    // Both record types must accept the same arguments in the same order, since one list serves
    // either of them. The tag only adds the time and its validity.
    if (tag.timed) {
        Timed r;
        r.Set(args...);
        r.SetTime(tag.utc, tag.summer);
        r.timeInvalid = tag.invalid;
        out.PushRecord(r);
    } else {
        Plain r;
        r.Set(args...);
        out.PushRecord(r);
    }
}

// Single, double and step commands: 45 to 47 without a time tag, 58 to 60 with one.
bool IsCommandType(uint8_t t) { return (t >= 45 && t <= 47) || (t >= 58 && t <= 60); }

}  // namespace

// Decides who gets the ASDU: another station's layer through RelayReceived, or this station's own
// procedures. While ioBoardSetupQueue holds entries nothing is relayed, and the ASDU is dealt with
// here. A result of 0 marks an ASDU that was refused or has an unknown type.
int32_t CIecStationLayer::ReceiveControlling(uint8_t type, bool ownAddress) {
    const uint32_t address = rcvData.GetAsduAddress();
    if (!ownAddress) {
        // An address that is not this station's own is accepted only if it is linked; otherwise
        // the request is refused and nothing is processed.
        const auto target = translationTargets.find(address);
        if (target == translationTargets.end()) {
            RefusePeerRequest("its common address " + std::to_string(address) + " is neither this station's (" +
                                  std::to_string(header_.asduAddress) + ") nor a linked one",
                              0);
            return 0;
        }
        LOG4CXX_TRACE(GetLogger(), "Message for ASDU: " << target->second->GetAsduAddress());
        if (type == C101Data::C_IC_NA_1) {
            if (!ioBoardSetupQueue.empty()) return procData_interrogationAnswer();
            RelayReceived(target->second, address);
            return 1;
        }
        // Clock commands are handled here and never relayed, whether they arrive under a linked
        // address or the station's own.
        if (type == C101Data::C_CS_NA_1) return procData_timeSyncronisation();
        if (ioBoardSetupQueue.empty()) {
            RelayReceived(target->second, address);
            return 1;
        }
        return DispatchControlling(type);
    }
    const bool partner = HasLinkTarget();
    if (type == C101Data::C_IC_NA_1) {
        if (!partner) return procData_interrogationAnswer();
        // The outstation has finished its interrogation, so the partner is now asked for the local
        // objects, with the qualifier taken from the received ASDU. The termination itself is not
        // relayed. On the setup master this step is left out and the ASDU takes the path below.
        if (rcvData.GetCot() == 10 && !IsSetupMaster()) {
            LOG4CXX_DEBUG(GetLogger(), "Received GI termination, send local objects.");
            if (CIecDataLayer* other = PartnerLayer()) {
                other->QueueInterrogation(static_cast<uint8_t>(rcvData.GetObjectValue(0)), 0,
                                          INTERROGATION_RECEIVED_NO_RESPONSE);
            }
            return 1;
        }
        // With the partner's link down there is nobody to relay the answer to, so the station
        // processes it itself.
        if (!GetLinkLayer()->GetLinkTarget()->IsCommunicationOk() || !ioBoardSetupQueue.empty()) {
            return procData_interrogationAnswer();
        }
        RelayReceived(PartnerLayer(), address);
        return 1;
    }
    if (type == C101Data::C_CS_NA_1) return procData_timeSyncronisation();
    if (partner && ioBoardSetupQueue.empty()) {
        RelayReceived(PartnerLayer(), address);
        return 1;
    }
    return DispatchControlling(type);
}

// Sorts an ASDU by its type: monitor data first, then commands and set-points, where the cause
// tells a command of the outstation from an answer, then the system types. A type without a branch
// still returns 1, so it counts as handled although nothing is done with it.
int32_t CIecStationLayer::DispatchControlling(uint8_t type) {
    if (type == C101Data::TYPE_UNKNOWN) return 0;
    if (IsDigitalType(type)) {
        procData_digitalInput();
        return 1;
    }
    if (IsAnalogType(type)) {
        procData_analogInput();
        return 1;
    }
    if (IsCounterType(type)) {
        procData_counterInput();
        return 1;
    }
    const uint8_t cot = rcvData.GetCot();
    // Causes 6 and 8 are the outstation's own commands to the gateway's objects; every other
    // cause answers a command of the station.
    const bool peerCommand = cot == 6 || cot == 8;
    if (IsCommandType(type)) {
        if (peerCommand) {
            procData_digitalOutputCommand();
        } else {
            procData_commandAnswer(type);
        }
        return 1;
    }
    // The range test relies on the three set-point types having consecutive numbers: normalised,
    // scaled, short float.
    if (type >= C101Data::C_SE_NA_1 && type <= C101Data::C_SE_NC_1) {
        if (peerCommand) {
            procData_analogOutputCommand();
        } else {
            procData_setPointAnswer();
        }
        return 1;
    }
    switch (type) {
        case C101Data::M_EI_NA_1: procData_endOfInitialisation(); return 1;
        case C101Data::C_IC_NA_1: return procData_interrogationAnswer();
        case C101Data::C_CI_NA_1:
            FunctionCommandAnswered(C101Data::C_CI_NA_1, static_cast<uint8_t>(rcvData.GetObjectValue(0)));
            return 1;
        case C101Data::C_CS_NA_1: return procData_timeSyncronisation();
        case C101Data::C_TS_NA_1:
        case C101Data::C_TS_TA_1:
            // The answer check has to come first. Without it, the confirmation of the station's
            // own test command would be taken for a new test and answered in turn.
            if (!OwnCommandAnswered(type)) AnswerTest(type);
            return 1;
        case C101Data::C_RP_NA_1:
            // The same order protects the reset: a confirmation of the station's own reset command
            // must not be carried out as a reset requested by the outstation.
            if (!OwnCommandAnswered(type)) ReceiveResetProcess();
            return 1;
        case C101Data::P_ME_NA_1: ReceiveParameters(); return 1;
        case C101Data::TYPE_IO_BOARD: RedirectData(rcvData.GetObjectValue(0) & 0xFFFF); return 1;
        default: return 1;
    }
}

bool CIecStationLayer::OwnCommandAnswered(uint8_t type) {
    // A confirmation, termination or refusal (unknown type, cause, common or object address)
    // answers the station's own command: it ends there, nothing is sent back or carried out.
    const uint8_t cause = RawCause() & 0x3F;
    // The mask removes the test bit and the negative bit, so a refusal by negative confirmation
    // counts as an answer too: 0x47 becomes 7. Cause 6, an activation, gives false, and the caller
    // treats the ASDU as a command of the outstation.
    if (cause != 7 && cause != 10 && (cause < 44 || cause > 47)) return false;
    // Only the reset command is reported as answered, with its qualifier; the answer to a test
    // command is just logged.
    if (type == C101Data::C_RP_NA_1) {
        FunctionCommandAnswered(type, static_cast<uint8_t>(rcvData.GetObjectValue(0)));
    }
    LOG4CXX_DEBUG(GetLogger(), "Answer of type " << int(type) << " with cause " << int(RawCause())
                                                 << " to the station's own command");
    return true;
}

// The outstation has started again, so what the station knew of its state no longer holds: the
// board setup and a running interrogation are forgotten and a new interrogation is requested. On a
// 104 station the configuration may ask for a restart of the gateway instead.
void CIecStationLayer::procData_endOfInitialisation() {
    LOG4CXX_INFO(GetLogger(), "Remote device initialized");
    if (role_.role == EIecRole::Iec104Controlling) {
        const XmlConfig::XMLNodeExt& node = GetProtocol()->GetProtocolXmlNode();
        const XmlConfig::XMLNodeExt stop = node.isEmpty() ? XmlConfig::XMLNodeExt() : node.GetChild("StopOnConnect");
        // A missing protocol node, a missing StopOnConnect or one without text all end in a null
        // pointer, which means no restart.
        const char* text = stop.isEmpty() ? nullptr : stop.GetText();
        if (text != nullptr && XmlConfig::IsTrue(text)) {
            LOG4CXX_WARN(GetLogger(), "StopOnConnect: the outstation's end of initialisation restarts the gateway");
            if (GatewayIface* gateway = GetProtocol()->GetGateway()) {
                gateway->Reset(static_cast<Lumox::Reset::EResetMode>(1));
            }
            // The interrogation below is skipped, as the restart takes its place.
            return;
        }
    }
    // An I/O board that started again gets its setup again.
    ioBoardSetupGenerated = false;
    // An interrogation sent before the outstation started again is not answered any more.
    giRunning_ = false;
    RequestGI();
}

// Returns false if the object carries no time tag, and the outputs are then left as they were.
// With a tag it returns true even when the conversion fails, so the value is still recorded as
// timed, with its time marked invalid.
bool CIecStationLayer::ReceivedTimeTag(uint32_t i, bpt::ptime& utc, bool& summerTime, bool& invalid) {
    STimeFields fields;
    if (rcvData.GetObjectTimeTag(i, fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second,
                                 fields.millisecond, fields.invalid) == 0) {
        return false;
    }
    // Any result other than 1 counts as no summer time.
    fields.summerTime = rcvData.GetObjectSummerTime(i) == 1;
    invalid = fields.invalid;
    const boost::local_time::time_zone_ptr& zone = GetProtocol()->GetTimezone();
    std::string error;
    // The date and hour kept in rcvDateTime go along because a short tag has only minutes and
    // milliseconds of its own.
    if (!ReceivedTagToUtc(fields, rcvDateTime, zone, utc, error)) {
        invalid = true;
        LOG4CXX_ERROR(GetLogger(), "time conversion failed, using SystemTime with TimeInv: " << error);
    }
    // Summer time as the protocol's zone has it at that instant (without a zone: the tag's SU).
    summerTime = zone ? SplitLocalTime(utc, zone).summerTime : fields.summerTime;
    return true;
}

// Turns each object into one record for the core. An address that is not configured is skipped
// without a message and does not stop the rest of the ASDU.
void CIecStationLayer::procData_digitalInput() {
    const CConfigurationTable<SDiConf>& table = GetMasterObjects()->DigitalInputs();
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t cot = rcvData.GetCot();
    const bool single = IsSinglePointType(type);
    for (uint32_t i = 0; i < rcvData.GetObjectCount(); ++i) {
        const int32_t index = table.searchObjectByAddress(rcvData.GetObjectAddress(i));
        if (index < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(index));
        const uint8_t q = rcvData.GetObjectQuality(i);
        // State and quality share one octet. A single point's 0 or 1 is raised to 1 or 2, which
        // are off and on of a double point, so the core sees one coding for both. For example 0x81
        // from a single point gives state 2 with the invalid flag; a double point keeps its 0 to
        // 3.
        const uint8_t state = single ? static_cast<uint8_t>((q & 1) + 1) : static_cast<uint8_t>(q & 3);
        const bool notTopical = (q & 0x40) != 0;
        const bool invalid = (q & 0x80) != 0;
        SReceivedTag tag;
        tag.timed = ReceivedTimeTag(i, tag.utc, tag.summer, tag.invalid);
        // The last two arguments tell the core why the value came: cause 3 is spontaneous, cause
        // 20 the answer to a station interrogation. With another cause both are false.
        PushValue<protToCore::SEventDigitalInput, protToCore::SEventDigitalInputWithTimetag>(
            *GetOutputEvents(), tag, id, state, notTopical, invalid, single, cot == 3, cot == 20);
    }
}

// Decodes the raw value by the family of its type; quality, time and cause are then treated alike
// for all of them.
void CIecStationLayer::procData_analogInput() {
    const CConfigurationTable<SAiConf>& table = GetMasterObjects()->AnalogInputs();
    const uint8_t type = rcvData.GetTypeId();
    const uint8_t cot = rcvData.GetCot();
    // Evaluated once, before the loop, so that the logger is not asked again for each object.
    const bool trace = role_.role == EIecRole::Ub101Controlling && GetLogger()->isTraceEnabled();
    for (uint32_t i = 0; i < rcvData.GetObjectCount(); ++i) {
        const uint32_t address = rcvData.GetObjectAddress(i);
        const int32_t index = table.searchObjectByAddress(address);
        if (trace) {
            LOG4CXX_TRACE(GetLogger(), "procData_analogInput recv type: " << int(type) << " addr: " << address
                                                                          << " ai index: " << index);
        }
        if (index < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(index));
        const uint32_t raw = rcvData.GetObjectValue(i);
        const uint8_t q = rcvData.GetObjectQuality(i);
        float value = 0.0f;
        bool normalised = false;
        bool transient = false;
        if (IsStepType(type)) {
            // The raw octet holds position and transient flag together: 0xFF gives position -1
            // with transient set.
            value = static_cast<float>(StepPositionValue(static_cast<uint8_t>(raw)));
            normalised = true;
            transient = (raw & 0x80) != 0;
            LOG4CXX_TRACE(GetLogger(), "101 procData_analogInput Step Pos values: rawValue: " << raw
                                                                                              << " floatValue: " << value);
        } else if (IsNormalisedType(type)) {
            // The cast restores the sign of the 16-bit value, which arrives in an unsigned word:
            // 0x8000 becomes -32768 and so -1.0.
            value = NormalisedValue(static_cast<int16_t>(raw & 0xFFFF));
            normalised = true;
        } else if (IsScaledType(type)) {
            // Here the signed number is itself the value, with no scaling: 0xFFFE gives -2.
            value = static_cast<float>(static_cast<int16_t>(raw & 0xFFFF));
        } else {
            // The word holds the bits of a short float, so they are copied rather than converted:
            // 0x3F800000 gives 1.0, where a cast would give 1065353216.
            std::memcpy(&value, &raw, sizeof value);
        }
        // Bit 0 is the overflow flag of a measured value; in a digital object's octet the same bit
        // belongs to the state.
        const bool overflow = (q & 0x01) != 0;
        const bool notTopical = (q & 0x40) != 0;
        const bool invalid = (q & 0x80) != 0;
        SReceivedTag tag;
        tag.timed = ReceivedTimeTag(i, tag.utc, tag.summer, tag.invalid);
        PushValue<protToCore::SEventAnalogInput, protToCore::SEventAnalogInputWithTimetag>(
            *GetOutputEvents(), tag, id, normalised, overflow, value, transient, notTopical, invalid, cot == 3,
            cot == 20);
    }
}

// Works as the digital procedure does, except that the octet read as quality is the counter's own
// status, whose bits have other meanings.
void CIecStationLayer::procData_counterInput() {
    const CConfigurationTable<SCiConf>& table = GetMasterObjects()->CounterInputs();
    const uint8_t cot = rcvData.GetCot();
    for (uint32_t i = 0; i < rcvData.GetObjectCount(); ++i) {
        const int32_t index = table.searchObjectByAddress(rcvData.GetObjectAddress(i));
        if (index < 0) continue;
        const uint32_t id = table.getObjectId(static_cast<uint32_t>(index));
        // The 32 bits are taken as a signed reading: 0xFFFFFFFF gives -1.
        const auto value = static_cast<int32_t>(rcvData.GetObjectValue(i));
        // The status octet: IV, CA, CY; the sequence number is not carried.
        const uint8_t status = rcvData.GetObjectQuality(i);
        const bool invalid = (status & 0x80) != 0;
        const bool adjusted = (status & 0x40) != 0;
        const bool carry = (status & 0x20) != 0;
        SReceivedTag tag;
        tag.timed = ReceivedTimeTag(i, tag.utc, tag.summer, tag.invalid);
        // Counters that answer a counter interrogation come with cause 37 or a group cause above
        // it, so neither of the two cause flags is set for them.
        PushValue<protToCore::SEventCounterInput, protToCore::SEventCounterInputWithTimetag>(
            *GetOutputEvents(), tag, id, value, carry, adjusted, false, invalid, cot == 3, cot == 20);
    }
}

}  // namespace iec60870
