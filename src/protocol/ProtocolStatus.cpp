#include "protocol/ProtocolStatus.h"
#include "database/HolderAccess.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "database/Events.h"
#include "database/FilterInterface.h"
#include "runtime/Metrics.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

using namespace boost::posix_time;

namespace {

// A positive whole number of an element's text, at most `limit`. Absent, empty or 0 leaves the
// default (kDefault); anything else that is not such a number is refused (kRefused) with the text.
enum class Read { kValue, kDefault, kRefused };
Read ChildNumber(const XmlConfig::XMLNodeExt& node, const char* name, uint32_t limit, uint32_t& value,
                 std::string& text) {
    const char* raw = node.GetChild(name).GetText();
    text = raw == nullptr ? "" : raw;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.empty()) return Read::kDefault;
    if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return Read::kRefused;
    const unsigned long long v = std::stoull(text);
    if (v == 0) return Read::kDefault;
    if (v > limit) return Read::kRefused;
    value = static_cast<uint32_t>(v);
    return Read::kValue;
}

// The bounds of the timing values: a day of time-outs, an hour to wait for an answer, a day
// out of polling.
constexpr uint32_t kMaxRemoveCount = 100000;
constexpr uint32_t kMaxPollingMs = 3600000;
constexpr uint32_t kMaxRemoveSeconds = 86400;

std::string Milliseconds(const time_duration& d) { return std::to_string(d.total_milliseconds()) + " ms"; }

}  // namespace

ProtocolStatus::ProtocolStatus() : pollingTimeout_(milliseconds(500)), timeoutRemoveTime_(seconds(20)) {
    removeTimer_.Start(timeoutRemoveTime_);
}

ProtocolStatus::ConfigureReport ProtocolStatus::Configure(const XmlConfig::XMLNodeExt& node) {
    ConfigureReport report;
    const XmlConfig::XMLNodeExt type = node.GetChild("Type");
    master_ = XmlConfig::IsTrue(type.GetAttribute("isMaster"));
    const char* typeText = type.GetText();
    const bool iec104 = typeText != nullptr && std::strcmp(typeText, "IEC104") == 0;
    // One value: taken, its default used (left out or refused, with the line that says so).
    // A default that a later rule replaces is told with that rule (the 104 station's time-out).
    const auto take = [&](const char* name, uint32_t limit, uint32_t fallback, const char* unit,
                          bool* given = nullptr) {
        uint32_t value = fallback;
        std::string text;
        const std::string defaultText = std::to_string(fallback) + unit;
        const Read read = ChildNumber(node, name, limit, value, text);
        if (given != nullptr) *given = read == Read::kValue;
        switch (read) {
            case Read::kValue:
                break;
            case Read::kDefault:
                if (given == nullptr) report.defaults.push_back(std::string(name) + ": not set, " + defaultText);
                break;
            case Read::kRefused:
                report.dropped.push_back(std::string(name) + ": '" + text + "' is not a number from 1 to " +
                                         std::to_string(limit) + ", " + defaultText + " used");
                break;
        }
        return value;
    };
    if (iec104) {
        // A connection of IEC 104 is lost with its first time-out.
        timeoutRemoveCount_ = 1;
        const char* given = node.GetChild("TimeoutRemoveCount").GetText();
        if (given != nullptr && *given != '\0') {
            report.unused.push_back("TimeoutRemoveCount: IEC 104 removes at the first time-out");
        }
    } else {
        timeoutRemoveCount_ = take("TimeoutRemoveCount", kMaxRemoveCount, 5, "");
    }
    const bool station = iec104 && !master_;
    bool pollingGiven = false;
    pollingTimeout_ = milliseconds(take("PollingTimeout", kMaxPollingMs, 500, " ms", station ? &pollingGiven : nullptr));
    timeoutRemoveTime_ = seconds(take("TimeoutRemoveTime", kMaxRemoveSeconds, 20, " s"));
    if (station) {
        // The controlled station's time-out lies between half the remove time and all of it.
        const time_duration half = timeoutRemoveTime_ / 2;
        if (!(pollingTimeout_ > half && pollingTimeout_ < timeoutRemoveTime_)) {
            const time_duration given = pollingTimeout_;
            pollingTimeout_ = timeoutRemoveTime_ * 3 / 4;
            if (pollingGiven) {
                report.dropped.push_back("PollingTimeout: " + Milliseconds(given) +
                                         " is not between half the TimeoutRemoveTime and all of it (" +
                                         Milliseconds(timeoutRemoveTime_) + "), " + Milliseconds(pollingTimeout_) +
                                         " used");
            } else {
                report.defaults.push_back("PollingTimeout: not set, " + Milliseconds(pollingTimeout_) +
                                          " (three quarters of the TimeoutRemoveTime)");
            }
        } else if (!pollingGiven) {
            report.defaults.push_back("PollingTimeout: not set, " + Milliseconds(pollingTimeout_));
        }
    }
    removeTimer_.Start(timeoutRemoveTime_);
    lastTry_ = protocol::UtcNow();
    return report;
}

bool ProtocolStatus::TryWait() {
    allTries_ = false;
    SetStatusDiOnce(false);
    LUMOX_COUNT("protocol_timeouts_total");
    const ptime now = protocol::UtcNow();
    if (!lastTry_.is_special() && now - lastTry_ < pollingTimeout_) SetRequestedDelay(lastTry_ + pollingTimeout_);
    lastTry_ = now;
    if (timeoutCounter_ >= timeoutRemoveCount_) return true;
    state_ = Timeout;
    ++timeoutCounter_;
    if (timeoutCounter_ == timeoutRemoveCount_ && !streakReached_) {
        LUMOX_COUNT("protocol_timeout_streak_limit_reached_total");
        streakReached_ = true;
        return false;
    }
    return true;
}

void ProtocolStatus::ResetTimeouts() {
    timeoutCounter_ = 0;
    removeTimer_.Restart();
    streakReached_ = false;
    communicationLost_ = false;
}

bool ProtocolStatus::ClearTimeoutAndOk() {
    allTries_ = false;
    const bool streak = streakReached_;
    ResetTimeouts();
    if (GetWritten() != Written::Connected || state_ != Ok || !statusWritten_) {
        WriteStatusDi(true);
        state_ = Ok;
        return streak;
    }
    return false;
}

void ProtocolStatus::Enable() {
    // A port that opens right after a fresh start (a take-over) leaves the start's tries.
    timeoutCounter_ = allTries_ ? 0 : (timeoutRemoveCount_ > 0 ? timeoutRemoveCount_ - 1 : 0);
    removeTimer_.Stop();
    communicationLost_ = false;
    state_ = Retry;
}

void ProtocolStatus::EnableWithAllTries() {
    allTries_ = true;
    Enable();
}

bool ProtocolStatus::Disable() {
    allTries_ = false;
    if (!master_ || state_ == Disabled) return false;
    state_ = Disabled;
    {
        // What it shows is no longer this unit's reading: once enabled, it is written afresh.
        std::lock_guard<std::mutex> lock(writeMutex_);
        written_ = Written::None;
    }
    SetRequestedDelay(protocol::UtcNow() + timeoutRemoveTime_);
    return true;
}

bool ProtocolStatus::Remove() {
    if (!master_) return false;
    state_ = Removed;
    if (communicationLost_) return false;
    communicationLost_ = true;
    WriteStatusDi(false);
    RequestResetCommunication();
    SetRequestedDelay(protocol::UtcNow() + timeoutRemoveTime_);
    return true;
}

bool ProtocolStatus::EndWait() {
    if (state_ != Waiting) return false;
    state_ = Retry;
    timeoutCounter_ = timeoutRemoveCount_ > 0 ? timeoutRemoveCount_ - 1 : 0;
    return true;
}

uint8_t ProtocolStatus::Step(bool retryNow) {
    const bool reached = timeoutCounter_ >= timeoutRemoveCount_;
    switch (state_) {
        case Ok:
            if (reached) Remove();
            break;
        case Removed:
            removeTimer_.Restart();
            state_ = Waiting;
            break;
        case Waiting:
            if (removeTimer_.IsExpired()) {
                state_ = Retry;
                timeoutCounter_ = timeoutRemoveCount_ > 0 ? timeoutRemoveCount_ - 1 : 0;
            }
            break;
        case Retry:
            if (master_ && reached) {
                removeTimer_.Restart();
                state_ = Waiting;
            }
            break;
        case Timeout:
            if (retryNow || protocol::UtcNow() - lastTry_ > pollingTimeout_) {
                state_ = Retry;
                if (reached) Remove();
            } else {
                SetRequestedDelay(lastTry_ + pollingTimeout_);
            }
            break;
        default:
            break;
    }
    return state_;
}

bool ProtocolStatus::SetStatusDi(bool connected) {
    const Written wanted = connected ? Written::Connected : Written::Lost;
    // Held over the write: a state written from another thread at the same time comes before
    // or after it, never between the write and its record.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (written_ == wanted) {
        LUMOX_COUNT("protocol_status_di_unchanged_total");
        return false;
    }
    // Without an input the state is only kept: it changed all the same.
    if (object_.filter == nullptr) {
        written_ = wanted;
        return true;
    }
    try {
        const uint32_t state = connected ? Gateway::Value::DigitalValueImpl::Off : Gateway::Value::DigitalValueImpl::On;
        auto event = boost::make_shared<Gateway::Value::DigitalInputEvent>(state, 0u, protocol::UtcNow());
        MetricsRegistry::Increment(connected ? "protocol_status_di_set_connected_total"
                                                      : "protocol_status_di_set_disconnected_total");
        Gateway::Filter::StopWatch watch;  // a stopped status value ends its road here
        object_.filter->Call(event);
        written_ = wanted;
        return true;
    } catch (const std::exception&) {
        // The status input is best effort; the state machine goes on without it, and the next
        // write of the state tries again.
        return false;
    }
}

void ProtocolStatus::Bind(const StatusObjectRef& ref) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    object_ = ref;
    written_ = Written::None;
}

ProtocolStatus::Written ProtocolStatus::GetWritten() const {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return written_;
}

void ProtocolStatus::WriteStatusDi(bool connected) {
    SetStatusDi(connected);
    statusWritten_ = true;
}

void ProtocolStatus::SetStatusDiOnce(bool connected) {
    if (!statusWritten_) WriteStatusDi(connected);
}

bool ProtocolStatus::IsStatusValueOff() const {
    if (object_.value == nullptr) return true;
    const boost::shared_ptr<Gateway::Value::EventInterface> event = Gateway::Database::LoadHolder(object_.value);
    if (!event) return true;
    return !event->GetBool();
}
