#pragma once
// The rules clients put outputs under: a time rule switches (or dims) an output by the local
// time of day, a lux rule switches a digital output by measured illuminance around sunrise and
// sunset. Each rule is a context the server keeps and a repeated callback of the stack that
// evaluates it once a second. A rule's command to its output is state of the rule: it goes out
// through the server's OutputCommands and its outcome arrives at a later run, so no run ever
// waits for an output.
#include "opcua/ServerContext.h"

#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Database {
class DbObject;
}

namespace Gateway::Protocol::OpcUa {

// The repeated callbacks of the rules (data: the rule's context).
void TimeControlThread(UA_Server* server, void* data);
void LuxControlThread_v611(UA_Server* server, void* data);

namespace ServerDetail {

// Control types of a time rule's output.
inline constexpr int32_t kControlDigital = 3000;
inline constexpr int32_t kControlAnalog = 3001;

class ruleContext : public baseContext, public std::enable_shared_from_this<ruleContext> {
public:
    // The logger is the server context's logger name followed by `loggerSuffix`.
    ruleContext(uint32_t ruleId, const serverContext& server, const char* loggerSuffix, uint32_t ctrlId,
                bool special, outputRuleEntry* record);
    ~ruleContext() override;

    // "ns=1;i=<ctrl id>".
    std::string CtrlText() const;
    // Whether a special rule acts now (in the zone's local time; UTC without one); true for a
    // rule that is not special.
    bool HasPriority(const boost::posix_time::ptime& nowUtc, const boost::local_time::time_zone_ptr& zone);
    // The manual override: whether it holds the rule off now (logged once per flags value).
    bool ManualOverrideActive(const char* prefix);

    // Sends the value to the output (a byte to a digital output, a float to an analog one),
    // select before execute when the output asks for it. Good when the output answered at once,
    // GOODCOMPLETESASYNCHRONOUSLY while the command is on its way (the rule is then pending until
    // its outcome arrives, and a failed outcome calls CommandFailed), a bad status when it
    // could not be sent.
    UA_StatusCode SendCommand(Gateway::Database::DbObject* object, bool digital, double value);
    bool CommandPending() const { return commandPending; }
    virtual void CommandFailed() = 0;

    bool overrideSeen = false;
    uint32_t overrideFlags = 0;
    bool suppressedLogged = false;
    bool simIdleLogged = false;
    boost::posix_time::time_period luxDayPeriod{boost::posix_time::ptime(), boost::posix_time::ptime()};
    boost::posix_time::time_period luxNightPeriod{boost::posix_time::ptime(), boost::posix_time::ptime()};
    std::array<bool, 4> windowFlags{};
    UA_NodeId ctrlNodeId{};
    specialDayParams specialParams;
    SunCalculator* serverMutex = nullptr;
    std::map<int, int> weekdayBits;
    bool isSpecial = false;
    outputRuleEntry* ctrlRecord = nullptr;
    // Where the rule's commands go and the server whose cabinet and sun the rule reads.
    serverContext* server = nullptr;
    uint64_t callbackId = 0;
    Gateway::Database::DbObject* controlObject = nullptr;
    // The zone file the rule's time zones come from.
    std::string zoneFile;

private:
    bool commandPending = false;
};

class timeCtrlCtx : public ruleContext {
public:
    // args: the method's input (at least 12 values).
    timeCtrlCtx(const std::vector<int64_t>& args, const serverContext& server, outputRuleEntry* record);
    void CommandFailed() override { lastDriveState = 0; }

    int32_t reservedArg = 0;
    uint32_t startSeconds = 0;
    uint32_t endSeconds = 0;
    uint32_t dimLevel = 0;
    bool onlyWhileLuxOn = false;
    int32_t lastDriveState = 0;
    int32_t controlType = 0;
};

class luxCtrlCtx : public ruleContext {
public:
    // args: the method's input (at least 13 values).
    luxCtrlCtx(const std::vector<int64_t>& args, const serverContext& server, outputRuleEntry* record);
    void CommandFailed() override { Reset(); }
    // The next sample is the first again and any command counts as new.
    void Reset() {
        lastCmd = 0;
        lastLux = kNoSample;
    }

    static constexpr double kNoSample = 100000.0;
    UA_NodeId measNodeId{};
    int32_t reservedArg = 0;
    int32_t lowLux = 0;
    int32_t highLux = 0;
    int32_t sunsetOffset = 0;
    int32_t sunriseOffset = 0;
    uint8_t lastCmd = 255;
    double lastLux = kNoSample;
    bool simulate = false;
    boost::posix_time::ptime simNow;
    // The directory of the simulation's trigger files.
    std::string triggerDirectory;
};

// The drive state of a time rule at the local time: 2 inside [start, end) (across midnight when
// the end is before the start), 1 outside, 0 when start equals end (no range). The seconds count
// from the local midnight of `localNow`'s day and may reach into the next day.
int32_t TimeDriveState(uint32_t startSeconds, uint32_t endSeconds, const boost::posix_time::ptime& localNow);
// Whether the local time lies in the ten minutes after the start or after the end.
bool InSwitchWindow(uint32_t startSeconds, uint32_t endSeconds, const boost::posix_time::ptime& localNow);

// The zone of a time rule: the cabinet's "RulesTimezone" looked up in the zone file, else
// (logged) "Europe/Tallinn", else null (UTC).
boost::local_time::time_zone_ptr RuleZone(UA_Server* server, const ruleContext& rule, const std::string& zoneFile,
                                          const char* prefix);

// The lux rule's illuminance threshold test: 0 for the first sample and for samples with
// error flags, else 1 above highLux, 2 below lowLux, 0 between.
uint8_t LuxThreshold(luxCtrlCtx& rule, double measurement, bool errorFlags);

}  // namespace ServerDetail
}  // namespace Gateway::Protocol::OpcUa
