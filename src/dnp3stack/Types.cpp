/*
 * Turns the stack's enumerations and indication bits into fixed texts, and maps raw double-bit and
 * command status codes to their enumerators. The switches have no default label and return a
 * fallback after the closing brace, so a value cast from an unlisted number still yields a usable
 * string. Functions returning const char* hand out string literals, which callers must not free.
 */
#include "dnp3stack/Types.h"

namespace Gateway::Dnp3Stack {

std::string IINFieldToString(const IINField& iin) {
    // A name's position is its IINBit value, so this table and the enumeration must keep the same
    // order.
    static const char* names[16] = {
        "BROADCAST", "CLASS1_EVENTS", "CLASS2_EVENTS", "CLASS3_EVENTS", "NEED_TIME", "LOCAL_CONTROL",
        "DEVICE_TROUBLE", "DEVICE_RESTART", "FUNC_NOT_SUPPORTED", "OBJECT_UNKNOWN", "PARAM_ERROR",
        "EVENT_BUFFER_OVERFLOW", "ALREADY_EXECUTING", "CONFIG_CORRUPT", "RESERVED1", "RESERVED2"};
    std::string out;
    // Bits 0 to 7 come from LSB and 8 to 15 from MSB: LSB 0x90 with MSB 0x01 gives "NEED_TIME
    // DEVICE_RESTART FUNC_NOT_SUPPORTED". With no bit set the result is empty.
    for (unsigned i = 0; i < 16; ++i) {
        if (iin.IsSet(static_cast<IINBit>(i))) {
            if (!out.empty()) out += ' ';
            out += names[i];
        }
    }
    return out;
}

// Only the low two bits count, so 0x06 becomes 2, DETERMINED_ON. The mask leaves 0 to 3, and these
// four values are the enumerators, so no input can produce an unnamed state.
DoubleBit DoubleBitFromType(uint8_t code) { return static_cast<DoubleBit>(code & 0x03); }
uint8_t DoubleBitToType(DoubleBit db) { return static_cast<uint8_t>(db); }

const char* DoubleBitToString(DoubleBit db) {
    switch (db) {
        case DoubleBit::INTERMEDIATE: return "INTERMEDIATE";
        case DoubleBit::DETERMINED_OFF: return "DETERMINED_OFF";
        case DoubleBit::DETERMINED_ON: return "DETERMINED_ON";
        case DoubleBit::INDETERMINATE: return "INDETERMINATE";
    }
    // An unlisted value reads the same as code 3.
    return "INDETERMINATE";
}

CommandStatus CommandStatusFromType(uint8_t code) {
    // The enumerators run without a gap from 0 to 18, then jump to 126. Other codes collapse to
    // UNDEFINED, so 50 and 200 both come back as 127 and the received number is lost.
    if (code <= 18 || code == 126) return static_cast<CommandStatus>(code);
    return CommandStatus::UNDEFINED;
}

const char* CommandStatusToString(CommandStatus status) {
    switch (status) {
        case CommandStatus::SUCCESS: return "SUCCESS";
        case CommandStatus::TIMEOUT: return "TIMEOUT";
        case CommandStatus::NO_SELECT: return "NO_SELECT";
        case CommandStatus::FORMAT_ERROR: return "FORMAT_ERROR";
        case CommandStatus::NOT_SUPPORTED: return "NOT_SUPPORTED";
        case CommandStatus::ALREADY_ACTIVE: return "ALREADY_ACTIVE";
        case CommandStatus::HARDWARE_ERROR: return "HARDWARE_ERROR";
        case CommandStatus::LOCAL: return "LOCAL";
        case CommandStatus::TOO_MANY_OPS: return "TOO_MANY_OPS";
        case CommandStatus::NOT_AUTHORIZED: return "NOT_AUTHORIZED";
        case CommandStatus::AUTOMATION_INHIBIT: return "AUTOMATION_INHIBIT";
        case CommandStatus::PROCESSING_LIMITED: return "PROCESSING_LIMITED";
        case CommandStatus::OUT_OF_RANGE: return "OUT_OF_RANGE";
        case CommandStatus::DOWNSTREAM_LOCAL: return "DOWNSTREAM_LOCAL";
        case CommandStatus::ALREADY_COMPLETE: return "ALREADY_COMPLETE";
        case CommandStatus::BLOCKED: return "BLOCKED";
        case CommandStatus::CANCELLED: return "CANCELLED";
        case CommandStatus::BLOCKED_OTHER_MASTER: return "BLOCKED_OTHER_MASTER";
        case CommandStatus::DOWNSTREAM_FAIL: return "DOWNSTREAM_FAIL";
        case CommandStatus::NON_PARTICIPATING: return "NON_PARTICIPATING";
        case CommandStatus::UNDEFINED: return "UNDEFINED";
    }
    return "UNDEFINED";
}

// Matches the whole octet, not its parts: 0x41 is CLOSE_PULSE_ON, while 0x43 has no enumerator and
// reads "UNDEFINED".
const char* ControlCodeToString(ControlCode code) {
    switch (code) {
        case ControlCode::NUL: return "NUL";
        case ControlCode::PULSE_ON: return "PULSE_ON";
        case ControlCode::PULSE_OFF: return "PULSE_OFF";
        case ControlCode::LATCH_ON: return "LATCH_ON";
        case ControlCode::LATCH_OFF: return "LATCH_OFF";
        case ControlCode::CLOSE_PULSE_ON: return "CLOSE_PULSE_ON";
        case ControlCode::TRIP_PULSE_ON: return "TRIP_PULSE_ON";
        case ControlCode::UNDEFINED: return "UNDEFINED";
    }
    return "UNDEFINED";
}

std::string GroupVariationToString(GroupVariation gv) {
    // std::to_string promotes the octets to int, so they print as digits and not as characters:
    // group 12, variation 1 gives "Group12Var1".
    return "Group" + std::to_string(gv.group) + "Var" + std::to_string(gv.variation);
}

// Gives descriptive phrases, unlike the neighbouring functions that return enumerator names, so
// the text cannot be matched against the identifiers.
const char* QualifierCodeToString(QualifierCode q) {
    switch (q) {
        case QualifierCode::UINT8_START_STOP: return "8-bit start stop";
        case QualifierCode::UINT16_START_STOP: return "16-bit start stop";
        case QualifierCode::ALL_OBJECTS: return "all objects";
        case QualifierCode::UINT8_CNT: return "8-bit count";
        case QualifierCode::UINT16_CNT: return "16-bit count";
        case QualifierCode::UINT8_CNT_UINT8_INDEX: return "8-bit count and prefix";
        case QualifierCode::UINT16_CNT_UINT16_INDEX: return "16-bit count and prefix";
        case QualifierCode::UNDEFINED: return "unknown";
    }
    return "unknown";
}

const char* MasterTaskTypeToString(MasterTaskType type) {
    switch (type) {
        case MasterTaskType::CLEAR_RESTART: return "CLEAR_RESTART";
        case MasterTaskType::DISABLE_UNSOLICITED: return "DISABLE_UNSOLICITED";
        case MasterTaskType::ASSIGN_CLASS: return "ASSIGN_CLASS";
        case MasterTaskType::STARTUP_INTEGRITY_POLL: return "STARTUP_INTEGRITY_POLL";
        case MasterTaskType::NON_LAN_TIME_SYNC: return "NON_LAN_TIME_SYNC";
        case MasterTaskType::LAN_TIME_SYNC: return "LAN_TIME_SYNC";
        case MasterTaskType::ENABLE_UNSOLICITED: return "ENABLE_UNSOLICITED";
        case MasterTaskType::AUTO_EVENT_SCAN: return "AUTO_EVENT_SCAN";
        case MasterTaskType::USER_TASK: return "USER_TASK";
    }
    // An unlisted type is reported as a user task.
    return "USER_TASK";
}

const char* TaskCompletionToString(TaskCompletion result) {
    switch (result) {
        case TaskCompletion::SUCCESS: return "SUCCESS";
        case TaskCompletion::FAILURE_BAD_RESPONSE: return "FAILURE_BAD_RESPONSE";
        case TaskCompletion::FAILURE_RESPONSE_TIMEOUT: return "FAILURE_RESPONSE_TIMEOUT";
        case TaskCompletion::FAILURE_START_TIMEOUT: return "FAILURE_START_TIMEOUT";
        case TaskCompletion::FAILURE_MESSAGE_FORMAT_ERROR: return "FAILURE_MESSAGE_FORMAT_ERROR";
        case TaskCompletion::FAILURE_NO_COMMS: return "FAILURE_NO_COMMS";
        case TaskCompletion::FAILURE_REFUSED: return "FAILURE_REFUSED";
    }
    // The fallback is a failure, so an unlisted result never reads as "SUCCESS".
    return "FAILURE_NO_COMMS";
}

const char* LinkStatusToString(LinkStatus status) {
    // Whatever is not RESET reads "UNRESET", which covers unlisted values without a separate
    // fallback.
    return status == LinkStatus::RESET ? "RESET" : "UNRESET";
}

const char* ChannelStateToString(ChannelState state) {
    switch (state) {
        case ChannelState::CLOSED: return "CLOSED";
        case ChannelState::OPENING: return "OPENING";
        case ChannelState::OPEN: return "OPEN";
        case ChannelState::SHUTDOWN: return "SHUTDOWN";
    }
    // An unlisted state reads as closed rather than as a usable channel.
    return "CLOSED";
}

const char* CommandPointStateToString(CommandPointState state) {
    switch (state) {
        case CommandPointState::INIT: return "INIT";
        case CommandPointState::SELECT_SUCCESS: return "SELECT_SUCCESS";
        case CommandPointState::SELECT_MISMATCH: return "SELECT_MISMATCH";
        case CommandPointState::SELECT_FAIL: return "SELECT_FAIL";
        case CommandPointState::OPERATE_FAIL: return "OPERATE_FAIL";
        case CommandPointState::SUCCESS: return "SUCCESS";
    }
    // INIT is also the state a CommandPointResult starts in, so an unlisted value looks like a
    // point with no outcome yet.
    return "INIT";
}

}  // namespace Gateway::Dnp3Stack
