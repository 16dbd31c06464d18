// Lux rules: once a second a digital output is switched by the measured illuminance (off above
// the high threshold, on below the low one) within the two windows around sunrise and sunset
// (from an hour before the sun time plus its offset to the later of the two), and held off by
// day and on by night outside them. Whether the lux rule holds the output on is published for
// the time rules that act only then. For trials the sun times can be simulated with trigger
// files in the server's directory.
#include "opcua/CallbackGuard.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/Properties.h"
#include "opcua/RuleContexts.h"
#include "opcua/Sunset.h"
#include "opcua/ValueStructures.h"
#include "database/OutputObject.h"
#include "protocol/Clock.h"
#include "runtime/StatusFile.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace Gateway::Protocol::OpcUa {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_period;

// Command values as LuxThreshold returns them and lastCmd keeps them; 0 stands for no command.
constexpr uint8_t kOff = 1;
constexpr uint8_t kOn = 2;
// Any one of these bits marks the measurement as faulty.
constexpr UA_UInt32 kErrorFlags = StatusFlags::Invalid | StatusFlags::NotTopical | StatusFlags::IsOverflow;
constexpr int kDefaultTriggerMinutes = 30;
constexpr long kMaxTriggerMinutes = 24 * 60;

// The illuminance: the value member of the analog structure (or a plain Double).
UA_StatusCode ReadMeasurement(UA_Server* server, const ServerDetail::luxCtrlCtx& rule, double& out) {
    UA_Variant value{};
    UA_StatusCode status = UA_Server_readValue(server, rule.measNodeId, &value);
    if (status == UA_STATUSCODE_GOOD) {
        // A good status may still come with an empty variant, so data and type are tested before
        // either is dereferenced.
        if (value.data == nullptr || value.type == nullptr) {
            status = UA_STATUSCODE_BADTYPEMISMATCH;
        } else if (value.type == &UA_TYPES[10]) {
            out = *static_cast<const double*>(value.data);
        } else if (value.type->typeId.namespaceIndex == NodeIds::kNamespace &&
                   value.type->typeId.identifier.numeric == NodeIds::AnalogDataType) {
            out = static_cast<const AnalogValue*>(value.data)->value;
        } else {
            status = UA_STATUSCODE_BADTYPEMISMATCH;
        }
    }
    // The number has been copied out by now, so the variant can be released on each path. On
    // failure, out keeps the caller's value.
    UA_Variant_clear(&value);
    return status;
}

// Returns 0, meaning no error flags, when the property can't be read or isn't a UInt32; a missing
// property therefore doesn't stop the rule.
UA_UInt32 ReadFlags(UA_Server* server, const ServerDetail::luxCtrlCtx& rule) {
    UA_Variant value{};
    UA_UInt32 flags = 0;
    if (ServerDetail::GetPropertyValueVariant(server, "Flags", &rule.measNodeId, &value, &rule) == UA_STATUSCODE_GOOD &&
        value.type == &UA_TYPES[6] && value.data != nullptr)
        flags = *static_cast<const UA_UInt32*>(value.data);
    UA_Variant_clear(&value);
    return flags;
}

// The present time, sunrise and sunset, then sunrise and sunset with the rule's offsets added.
// Each starts as not-a-date-time, which is how RunLuxRule recognises sun times that were never
// filled in.
struct SunTimes {
    ptime now, sr, ss, sro, sso;
};

// The minutes of a trigger file: its first line as a decimal number (0 when it holds none), 30
// when it cannot be read or is empty. A number beyond a day either way moves the simulated time
// off the day whose sun times it is meant to try: it is refused, and 30 used.
int TriggerMinutes(const StatusFile& file) {
    std::string line;
    try {
        line = file.Read();
    } catch (const std::exception&) {
        return kDefaultTriggerMinutes;
    }
    const char* text = line.c_str();
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // strtol sets errno on overflow but doesn't reset it on success, so an old ERANGE would make a
    // good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long minutes = std::strtol(text, &end, 10);
    if (end == text) return 0;
    if (errno == ERANGE || minutes < -kMaxTriggerMinutes || minutes > kMaxTriggerMinutes) {
        LOG4CXX_WARN(CallbackLogger(), "LuxControlThread | trigger file " << file.GetPath().string() << ": "
                                                                          << std::string(text, std::min<std::ptrdiff_t>(end - text, 24)) << " minutes out of range ("
                                                                          << -kMaxTriggerMinutes << ".."
                                                                          << kMaxTriggerMinutes << "), "
                                                                          << kDefaultTriggerMinutes << " used");
        return kDefaultTriggerMinutes;
    }
    // The range check has limited the value to -1440..1440, so the narrowing loses nothing.
    return static_cast<int>(minutes);
}

// The simulated present time; false when the run ends (nothing to simulate).
bool Simulate(ServerDetail::luxCtrlCtx& rule, SunTimes& sun) {
    struct Trigger {
        const char* name;
        bool sunset;
        int sign;
    };
    // The table order is the priority: the first trigger found set is used and cleared, and the
    // break leaves others for a later pass. The sign puts the time after or before the shifted sun
    // time.
    static const Trigger triggers[] = {
        {"opcnight", true, 1}, {"opcday", false, 1}, {"opcnightlux", true, -1}, {"opcdaylux", false, -1}};
    for (const Trigger& trigger : triggers) {
        StatusFile file(rule.triggerDirectory, trigger.name);
        if (!file.IsSet()) continue;
        const int minutes = TriggerMinutes(file);
        // With sso at 18:00 and 30 minutes, opcnight gives 18:30, past the sunset window's end if
        // sunset is no later, while opcnightlux gives 17:30, inside the window that opens at
        // 17:00. The result stays in the rule, so later passes reuse the same instant until
        // another trigger sets it.
        rule.simNow = (trigger.sunset ? sun.sso : sun.sro) + boost::posix_time::minutes(trigger.sign * minutes);
        LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | set now to: " << rule.simNow << " sr: " << sun.sr << " sro: "
                                                                         << sun.sro << " ss: " << sun.ss << " sso: "
                                                                         << sun.sso << " id: " << rule.GetId());
        file.Clear();
        break;
    }
    // No trigger has set a time yet. The flag limits the trace to one line until a simulation has
    // run.
    if (rule.simNow.is_not_a_date_time()) {
        if (!rule.simIdleLogged) {
            rule.simIdleLogged = true;
            LOG4CXX_TRACE(CallbackLogger(), "LuxControlThread | nothing to simulate" << " id: " << rule.GetId());
        }
        return false;
    }
    rule.simIdleLogged = false;
    sun.now = rule.simNow;
    return true;
}

// One pass of the rule. Early returns come first (pending command, special day without priority,
// manual override, unreadable measurement); then the threshold proposes a command, day or night
// may replace it, and just a change from lastCmd reaches the output.
void RunLuxRule(UA_Server* server, ServerDetail::luxCtrlCtx& rule) {
    if (rule.CommandPending()) return;
    const uint32_t id = rule.GetId();
    if (rule.isSpecial) {
        // Special days by the cabinet's rules time zone.
        const auto zone = ServerDetail::RuleZone(server, rule, rule.zoneFile, "LuxControlThread");
        // Priority is judged by the real clock even when the rule simulates its sun times, because
        // the simulated time is set further down.
        if (!rule.HasPriority(protocol::UtcNow(), zone)) {
            rule.Reset();
            return;
        }
    }
    if (rule.ManualOverrideActive("LuxControlThread")) return;

    double measurement = 0.0;
    const UA_StatusCode read = ReadMeasurement(server, rule, measurement);
    if (read != UA_STATUSCODE_GOOD) {
        LOG4CXX_ERROR(CallbackLogger(), "LuxControlThread | unable to read measurement value" << " | id: " << id
                                                                                            << " status: "
                                                                                            << UA_StatusCode_name(read));
        return;
    }
    const bool errorFlags = (ReadFlags(server, rule) & kErrorFlags) != 0;

    SunTimes sun;
    if (rule.serverMutex != nullptr) {
        // The calculator is shared, so the lock is held over the update and the three reads;
        // otherwise another thread's update could mix the times of two calculations.
        std::lock_guard<std::mutex> lock(rule.serverMutex->sunMutex);
        if (Sunset* calculator = rule.serverMutex->sunset.get()) {
            calculator->UpdateNow();
            sun.now = calculator->GetLastUpdate();
            sun.sr = calculator->GetSunrise();
            sun.ss = calculator->GetSunset();
        }
    }
    // Without a calculator the time comes from the clock, while sunrise and sunset stay unset and
    // sunKnown becomes false.
    if (sun.now.is_special()) sun.now = protocol::UtcNow();
    const bool sunKnown = !sun.sr.is_special() && !sun.ss.is_special();
    // The offsets are in seconds and are added only to real times: 1800 moves a sunrise of 06:00
    // to 06:30.
    if (sunKnown) {
        sun.sro = sun.sr + boost::posix_time::seconds(rule.sunriseOffset);
        sun.sso = sun.ss + boost::posix_time::seconds(rule.sunsetOffset);
    }
    // A simulating rule never falls back to the real time: without sun times or a simulated time
    // the pass ends here and sends nothing.
    if (rule.simulate && (!sunKnown || !Simulate(rule, sun))) return;

    // Copied before LuxThreshold is handed the rule, so the comparisons below refer to the
    // previous pass.
    const uint8_t lastCmd = rule.lastCmd;
    const double lastLux = rule.lastLux;
    uint8_t cmd = ServerDetail::LuxThreshold(rule, measurement, errorFlags);
    // A crossing counts only when it differs from the last command. These two flags choose log
    // texts; the decision to send is made later from cmd.
    const bool higher = cmd == kOff && lastCmd != kOff;
    const bool lower = cmd == kOn && lastCmd != kOn;
    if (!higher && !lower && errorFlags && measurement != lastLux)
        LOG4CXX_ERROR(CallbackLogger(), "LuxControlThread | Error flags detected (INV, NT or OVF)" << " id: " << id);

    // Without sun times for the day (polar day or night) only the thresholds decide.
    std::array<bool, 4> flags{};
    if (sunKnown) {
        // The later time closes the window. For sunrise at 06:00, an offset of +30 minutes gives
        // 05:30 to 06:30, and one of -30 minutes gives 04:30 to 06:00.
        const ptime dayEnd = std::max(sun.sr, sun.sro);
        const ptime nightEnd = std::max(sun.ss, sun.sso);
        const boost::posix_time::minutes hour(60);
        if (sun.now < dayEnd) {
            const time_period period(sun.sro - hour, dayEnd);
            // The period is kept to trace changes once; the decision below uses the flags, not
            // this member.
            if (period != rule.luxDayPeriod) {
                rule.luxDayPeriod = period;
                LOG4CXX_TRACE(CallbackLogger(), "now_lux_day period: " << period << " id: " << id);
            }
        }
        if (sun.now < nightEnd) {
            const time_period period(sun.sso - hour, nightEnd);
            if (period != rule.luxNightPeriod) {
                rule.luxNightPeriod = period;
                LOG4CXX_TRACE(CallbackLogger(), "now_lux_night period: " << period << " id: " << id);
            }
        }
        // In order: sunrise window, sunset window, day, night. Windows include their start but not
        // their end. Day and night both exclude the exact instants of sunrise and sunset, when the
        // threshold's command stands.
        flags = {sun.sro - hour <= sun.now && sun.now < dayEnd, sun.sso - hour <= sun.now && sun.now < nightEnd,
                 sun.sr < sun.now && sun.now < sun.ss, sun.now < sun.sr || sun.now > sun.ss};
    }
    if (flags != rule.windowFlags) {
        rule.windowFlags = flags;
        LOG4CXX_TRACE(CallbackLogger(), " now_lux_day: " << flags[0] << " now_lux_night: " << flags[1] << " now_day: "
                                                         << flags[2] << " now_night: " << flags[3] << " cmdVal: "
                                                         << int(cmd) << " last cmd val: " << int(rule.lastCmd)
                                                         << " measLux: " << measurement << " id: " << id);
    }
    // Outside both windows the sun overrides the threshold. With sunrise 06:00, sunset 18:00 and
    // no offsets, the windows are 05:00 to 06:00 and 17:00 to 18:00, so at noon the output is
    // forced off however dark it is. With unknown sun times all four flags are false and cmd
    // passes through.
    if (!flags[0] && !flags[1]) {
        if (flags[2]) {
            cmd = kOff;
            if (rule.lastCmd == kOff) return;
            LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | day mode triggered. Force drive state to OFF" << " id: " << id);
        } else if (flags[3]) {
            cmd = kOn;
            if (rule.lastCmd == kOn) return;
            LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | night mode triggered. Force drive state to ON" << " id: " << id);
        }
    }
    // Nothing is sent without a command or when the last one already asked for the same state, so
    // the output isn't commanded again on each pass.
    if (cmd == 0 || cmd == rule.lastCmd) return;
    if (lower)
        LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | measurement value lower than " << rule.lowLux
                                                                                          << " set DBL_TRUE" << " id: " << id);
    else if (higher)
        LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | measurement value higher than " << rule.highLux
                                                                                           << " set DBL_FALSE" << " id: " << id);
    LOG4CXX_INFO(CallbackLogger(), "LuxControlThread | Drive output: " << int(cmd) << ", last cmd val: "
                                                                       << int(rule.lastCmd) << " id: " << id);
    // Stored before the object's type is checked, so an object that isn't digital is reported once
    // for a change of command and not on every pass.
    rule.lastCmd = cmd;
    if (rule.ctrlRecord != nullptr) rule.ctrlRecord->free = cmd == kOn;
    // The cast also yields null for a null controlObject, so both cases end here before
    // SendCommand.
    if (dynamic_cast<Gateway::Database::DigitalOutputObject*>(rule.controlObject) == nullptr) {
        LOG4CXX_ERROR(CallbackLogger(), "LuxControlThread | object not digital" << " | id: " << id << " status: "
                                                                                << UA_StatusCode_name(UA_STATUSCODE_GOOD));
        return;
    }
    const UA_StatusCode status = rule.SendCommand(rule.controlObject, true, cmd);
    // Asynchronous completion counts as sent: the command is on its way and lastCmd stays.
    if (status != UA_STATUSCODE_GOOD && status != UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY) {
        LOG4CXX_ERROR(CallbackLogger(), "LuxControlThread | command not sent: " << UA_StatusCode_name(status)
                                                                                << " id: " << id);
        // lastCmd was set before sending, so after a failure the rule's state must not stand as if
        // the command had gone out.
        rule.Reset();
    }
}

}  // namespace

// The callback's data must point to a luxCtrlCtx or be null, as the static_cast checks nothing;
// null is ignored.
void LuxControlThread_v611(UA_Server* server, void* data) {
    auto* rule = static_cast<ServerDetail::luxCtrlCtx*>(data);
    if (rule != nullptr) GuardedVoid(CallbackLogger(), "LuxControlThread", [&] { RunLuxRule(server, *rule); });
}

}  // namespace Gateway::Protocol::OpcUa
