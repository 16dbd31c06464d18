// Time rules: once a second the drive state of the output follows the local time of day in the
// cabinet's rules time zone (2 inside the rule's range, 1 outside); in the ten minutes after
// each switching time a changed state is sent to the output (the state itself to a digital
// output, the rule's level or 100 % to an analog one). A failed command is sent again at a later
// run while the ten minutes last.
#include "opcua/CallbackGuard.h"
#include "opcua/RuleContexts.h"
#include "database/OutputObject.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"

#include <boost/date_time/local_time/local_time.hpp>

namespace Gateway::Protocol::OpcUa {

namespace {

void RunTimeRule(UA_Server* server, ServerDetail::timeCtrlCtx& rule) {
    // A command on its way is waited for: its outcome decides whether the state counts as sent.
    if (rule.CommandPending()) return;
    const uint32_t id = rule.GetId();
    const boost::posix_time::ptime nowUtc = protocol::UtcNow();
    // Special days are judged in the rule's zone, like its times of day.
    const boost::local_time::time_zone_ptr zone = ServerDetail::RuleZone(server, rule, rule.zoneFile, "TimeControlThread");
    if (!rule.HasPriority(nowUtc, zone)) {
        rule.lastDriveState = 0;
        return;
    }
    if (rule.onlyWhileLuxOn && rule.ctrlRecord != nullptr && !rule.ctrlRecord->free) {
        if (!rule.suppressedLogged) {
            rule.suppressedLogged = true;
            LOG4CXX_INFO(CallbackLogger(), "TimeControlThread | Suppress this rule. Will re-enable during night" << " id: " << id);
        }
        return;
    }
    rule.suppressedLogged = false;
    if (rule.ManualOverrideActive("TimeControlThread")) return;

    const boost::posix_time::ptime now = libcpp::ToLocal(nowUtc, zone).local_time();
    const int32_t driveState = ServerDetail::TimeDriveState(rule.startSeconds, rule.endSeconds, now);
    if (driveState == 0) {
        LOG4CXX_ERROR(CallbackLogger(), "TimeControlThread | There is no time range" << " id: " << id);
        return;
    }
    const bool changed = driveState != rule.lastDriveState;
    if (changed)
        LOG4CXX_INFO(CallbackLogger(), "TimeControlThread | last value " << rule.lastDriveState << " != " << driveState
                                                                         << " id: " << id);
    rule.lastDriveState = driveState;
    if (!changed || !ServerDetail::InSwitchWindow(rule.startSeconds, rule.endSeconds, now)) return;

    LOG4CXX_INFO(CallbackLogger(), "TimeControlThread | time delta active. driveState: " << driveState << " id: " << id);
    const bool digital = rule.controlType == ServerDetail::kControlDigital;
    if (digital && dynamic_cast<Gateway::Database::DigitalOutputObject*>(rule.controlObject) == nullptr) {
        LOG4CXX_ERROR(CallbackLogger(), "TimeControlThread | unable to cast object to digital" << " id: " << id);
        return;
    }
    if (!digital && dynamic_cast<Gateway::Database::AnalogOutputObject*>(rule.controlObject) == nullptr) {
        LOG4CXX_ERROR(CallbackLogger(), "TimeControlThread | unable to cast object to analog" << " id: " << id);
        return;
    }
    const double value = digital ? driveState : (driveState == 2 ? static_cast<double>(rule.dimLevel) : 100.0);
    const UA_StatusCode status = rule.SendCommand(rule.controlObject, digital, value);
    if (status != UA_STATUSCODE_GOOD && status != UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY) {
        LOG4CXX_ERROR(CallbackLogger(), "TimeControlThread | command not sent: " << UA_StatusCode_name(status)
                                                                                 << " id: " << id);
        rule.lastDriveState = 0;
    }
}

}  // namespace

void TimeControlThread(UA_Server* server, void* data) {
    auto* rule = static_cast<ServerDetail::timeCtrlCtx*>(data);
    if (rule != nullptr) GuardedVoid(CallbackLogger(), "TimeControlThread", [&] { RunTimeRule(server, *rule); });
}

}  // namespace Gateway::Protocol::OpcUa
