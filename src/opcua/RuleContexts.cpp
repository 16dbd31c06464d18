/*
 * Holds the settings and state of time and lux rules and the tests their repeated runs need. The
 * constructors unpack a client's argument list into limited values; after that a run can ask
 * whether the rule has priority, whether the manual override holds it off, and what the clock or
 * light sample calls for. SendCommand passes a value to the server's OutputCommands, so the server
 * pointer must be set first. The outcome comes back through a callback that clears commandPending
 * and, on failure, calls CommandFailed.
 */
#include "opcua/RuleContexts.h"

#include "opcua/CallbackGuard.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/Properties.h"
#include "opcua/RuleDays.h"
#include "opcua/SettingValues.h"
#include "opcua/Variables.h"
#include "database/EventInterface.h"
#include "database/OutputObject.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/local_time/local_time.hpp>

namespace Gateway::Protocol::OpcUa::ServerDetail {

namespace {

constexpr uint32_t kMaxDimLevel = 100;
constexpr int32_t kMaxLux = 100000;
constexpr int32_t kMaxOffset = 42000;
constexpr const char* kFallbackZone = "Europe/Tallinn";

// at() throws when the list is too short, so a constructor fails instead of reading past the end.
// The cast keeps the low 32 bits: -1 becomes 4294967295.
uint32_t U32(const std::vector<int64_t>& args, std::size_t i) { return static_cast<uint32_t>(args.at(i)); }
int32_t I32(const std::vector<int64_t>& args, std::size_t i) { return static_cast<int32_t>(args.at(i)); }

// The five special-day values from position `first` on.
specialDayParams SpecialParams(const std::vector<int64_t>& args, std::size_t first) {
    return {U32(args, first), U32(args, first + 1), U32(args, first + 2), U32(args, first + 3), U32(args, first + 4)};
}

}  // namespace

ruleContext::ruleContext(uint32_t ruleId, const serverContext& owner, const char* loggerSuffix, uint32_t ctrlId,
                         bool special, outputRuleEntry* record)
    : baseContext(ruleId, "Rule"), ctrlNodeId(UA_NODEID_NUMERIC(NodeIds::kObjectNamespace, ctrlId)),
      isSpecial(special), ctrlRecord(record) {
    const log4cxx::LoggerPtr serverLogger = owner.GetLogger();
    log4cxx::LogString name;
    if (serverLogger) name = serverLogger->getName();
    SetLogger(log4cxx::Logger::getLogger(name + loggerSuffix));
    zoneFile = PathSetting("date-time-zone-spec.path");
}

ruleContext::~ruleContext() = default;

std::string ruleContext::CtrlText() const { return NodeIdText(ctrlNodeId); }

bool ruleContext::HasPriority(const boost::posix_time::ptime& nowUtc, const boost::local_time::time_zone_ptr& zone) {
    if (!isSpecial) return true;
    const std::string tail = " | rule id: " + std::to_string(id) + " ctrl id: " + CtrlText();
    LOG4CXX_TRACE(GetLogger(), "This rule is special" << tail);
    if (SpecialDayLogic(specialParams, nowUtc, zone, weekdayBits, {GetLogger(), id, CtrlText()})) return true;
    LOG4CXX_TRACE(GetLogger(), "Does not have priority atm" << tail);
    return false;
}

// Tests the manual object's current value against manualLow and manualHigh; flags other than 0
// hold the rule off. No object or no value means no override.
bool ruleContext::ManualOverrideActive(const char* prefix) {
    if (manualObject == nullptr) {
        LOG4CXX_TRACE(CallbackLogger(), prefix << " | manual override NULL" << " id: " << id);
        return false;
    }
    UA_UInt32 flags = 0;
    if (const boost::shared_ptr<Gateway::Value::EventInterface> current = manualObject->GetValue()) {
        const std::unique_ptr<Gateway::Value::EventInterface> copy(current->Clone());
        UpdateAlarmFlags("DI", copy->GetValue(), flags, manualLow, manualHigh);
    }
    if (flags == 0) {
        // Forgetting the last flags makes the next override log again: runs with flags 2, 2, 0, 2
        // log at the first and the last.
        overrideSeen = false;
        overrideFlags = 0;
        return false;
    }
    if (!overrideSeen || flags != overrideFlags) {
        overrideSeen = true;
        overrideFlags = flags;
        LOG4CXX_TRACE(CallbackLogger(), prefix << " | manual override flags value: " << flags << ", skip" << " id: " << id);
    }
    return true;
}

// The send functions keep a raw pointer to the output, so the object must outlive the request. A
// null object or one of the wrong kind is refused before the command is started.
UA_StatusCode ruleContext::SendCommand(Gateway::Database::DbObject* object, bool digital, double value) {
    if (server == nullptr || object == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
    OutputCommands::Request request;
    request.outputId = ctrlNodeId.identifier.numeric;
    request.ctx = this;
    if (digital) {
        auto* output = dynamic_cast<Gateway::Database::DigitalOutputObject*>(object);
        if (output == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
        const auto command = static_cast<uint32_t>(value);
        request.select = output->IsSelect();
        request.buffer = output->GetBuffer();
        // The time is read when send runs, not when the request is built.
        request.send = [output, command](uint32_t flags) {
            output->Control(command, flags, protocol::UtcNow(), "control", "received");
        };
    } else {
        auto* output = dynamic_cast<Gateway::Database::AnalogOutputObject*>(object);
        if (output == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
        const auto command = static_cast<float>(value);
        request.select = output->IsSelect();
        request.buffer = output->GetBuffer();
        request.send = [output, command](uint32_t flags) {
            output->Control(command, flags, protocol::UtcNow(), "control", "received");
        };
    }
    // The outcome may arrive after the rule is gone, hence the weak pointer. The rule must be
    // owned by a shared_ptr, or lock() finds nothing and commandPending stays set.
    const std::weak_ptr<ruleContext> self = weak_from_this();
    const UA_StatusCode status = server->commands.Start(request, nullptr, [self](UA_StatusCode outcome, const UA_Variant*) {
        const std::shared_ptr<ruleContext> rule = self.lock();
        if (!rule) return;   // removed meanwhile
        rule->commandPending = false;
        if (outcome != UA_STATUSCODE_GOOD) {
            LOG4CXX_ERROR(CallbackLogger(), "rule command failed: " << UA_StatusCode_name(outcome) << " id: " << rule->GetId());
            // Drops the remembered drive state or lux sample, so that a later run treats the same
            // command as new.
            rule->CommandFailed();
        }
    });
    if (status == UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY) commandPending = true;
    return status;
}

// Positions 6 to 10 are the special-day values. They are needed here already because the base
// constructor sets isSpecial before the body runs.
timeCtrlCtx::timeCtrlCtx(const std::vector<int64_t>& args, const serverContext& owner, outputRuleEntry* record)
    : ruleContext(U32(args, 0), owner, ".TimeControl", U32(args, 1), IsSpecial(SpecialParams(args, 6)), record) {
    reservedArg = I32(args, 2);
    startSeconds = U32(args, 3);
    endSeconds = U32(args, 4);
    // Compared as unsigned: 250 becomes 100, and so does -1, which reads as 4294967295.
    dimLevel = U32(args, 5) > kMaxDimLevel ? kMaxDimLevel : U32(args, 5);
    onlyWhileLuxOn = U32(args, 11) != 0;
    if (isSpecial) specialParams = SpecialParams(args, 6);
}

luxCtrlCtx::luxCtrlCtx(const std::vector<int64_t>& args, const serverContext& owner, outputRuleEntry* record)
    : ruleContext(U32(args, 0), owner, ".LuxControl", U32(args, 1), IsSpecial(SpecialParams(args, 8)), record) {
    measNodeId = UA_NODEID_NUMERIC(NodeIds::kObjectNamespace, U32(args, 2));
    reservedArg = I32(args, 3);
    // Signed: a negative threshold or offset passes unchanged.
    auto clamp = [&](std::size_t i, int32_t limit, int32_t above) { return I32(args, i) > limit ? above : I32(args, i); };
    lowLux = clamp(4, kMaxLux, kMaxLux);
    highLux = clamp(5, kMaxLux, kMaxLux);
    // Too large an offset becomes 0, not the limit: 50000 gives 0 while -3600 stays. A lux
    // threshold of 150000 becomes 100000 instead.
    sunsetOffset = clamp(6, kMaxOffset, 0);
    sunriseOffset = clamp(7, kMaxOffset, 0);
    if (isSpecial) specialParams = SpecialParams(args, 8);
    triggerDirectory = PathSetting("protocol.opc-ua.path");
}

int32_t TimeDriveState(uint32_t startSeconds, uint32_t endSeconds, const boost::posix_time::ptime& localNow) {
    const boost::posix_time::ptime today(localNow.date());
    const boost::posix_time::ptime start = today + boost::posix_time::seconds(startSeconds);
    const boost::posix_time::ptime end = today + boost::posix_time::seconds(endSeconds);
    if (start == end) return 0;
    // With 79200 (22:00) to 21600 (06:00) the outside part is [06:00, 22:00): 23:00 and 05:59 give
    // 2, 06:00 and noon give 1.
    if (end < start) return localNow >= end && localNow < start ? 1 : 2;
    return localNow >= start && localNow < end ? 2 : 1;
}

bool InSwitchWindow(uint32_t startSeconds, uint32_t endSeconds, const boost::posix_time::ptime& localNow) {
    const boost::posix_time::ptime today(localNow.date());
    const boost::posix_time::minutes window(10);
    for (const uint32_t seconds : {startSeconds, endSeconds}) {
        const boost::posix_time::ptime at = today + boost::posix_time::seconds(seconds);
        // A start of 28800 matches from 08:00:00 until just before 08:10:00.
        if (localNow >= at && localNow < at + window) return true;
    }
    return false;
}

boost::local_time::time_zone_ptr RuleZone(UA_Server* server, const ruleContext& rule, const std::string& zoneFile,
                                          const char* prefix) {
    std::string name;
    UA_Variant value{};
    const UA_NodeId cabinet = rule.GetNodeId();
    // The cast below needs a String, which is UA_TYPES[11]; a failed read or another type leaves
    // name empty.
    if (GetPropertyValueVariant(server, "RulesTimezone", &cabinet, &value, &rule) == UA_STATUSCODE_GOOD &&
        value.type == &UA_TYPES[11] && value.data != nullptr)
        name = Text(*static_cast<const UA_String*>(value.data));
    // Runs on both paths: value starts zeroed, so there is nothing to free if the read set
    // nothing, and name has its own text by now.
    UA_Variant_clear(&value);
    if (auto zone = libcpp::FindRegionZone(name, zoneFile)) return zone;
    LOG4CXX_ERROR(CallbackLogger(), prefix << " | Error parsing time zone string. Fallback to " << kFallbackZone
                                           << ". Got tz string: " << name << " id: " << rule.GetId());
    // Null when the file lacks this zone too; SpecialDayLogic then reckons in UTC.
    return libcpp::FindRegionZone(kFallbackZone, zoneFile);
}

// The first sample is only stored, even with error flags; later samples with error flags leave
// lastLux as it was. With lowLux 20 and highLux 50, a later 60 gives 1, 10 gives 2, and 20 or 50
// itself gives 0.
uint8_t LuxThreshold(luxCtrlCtx& rule, double measurement, bool errorFlags) {
    if (rule.lastLux == luxCtrlCtx::kNoSample) {
        rule.lastLux = measurement;
        return 0;
    }
    if (errorFlags) return 0;
    rule.lastLux = measurement;
    if (measurement > static_cast<double>(rule.highLux)) return 1;
    if (measurement < static_cast<double>(rule.lowLux)) return 2;
    return 0;
}

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
