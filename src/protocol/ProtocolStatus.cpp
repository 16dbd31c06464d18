/*
 * Runs the time-out state machine of one protocol. TryWait counts each try and ClearTimeoutAndOk
 * resets the count, while Step moves the state on: a master that reaches its limit goes through
 * Removed and Waiting to Retry, where a single further time-out removes it again. Waits are not
 * slept here but left as a requested delay for the caller to take. The status input is written
 * along the way, and its failures do not disturb the states. Nothing here locks, so calls on one
 * object must not overlap.
 */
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

// An unsigned number from an element's text; 0 when absent or not a number.
uint32_t ChildNumber(const XmlConfig::XMLNodeExt& node, const char* name) {
    const char* text = node.GetChild(name).GetText();
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // When strtoul finds no digits it leaves end at text. Anything after the digits is ignored, so
    // "20s" reads as 20.
    return end == text ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

ProtocolStatus::ProtocolStatus() : pollingTimeout_(milliseconds(500)), timeoutRemoveTime_(seconds(20)) {
    removeTimer_.Start(timeoutRemoveTime_);
}

bool ProtocolStatus::Configure(const XmlConfig::XMLNodeExt& node) {
    bool usedDefault = false;
    const XmlConfig::XMLNodeExt type = node.GetChild("Type");
    master_ = XmlConfig::IsTrue(type.GetAttribute("isMaster"));
    const char* typeText = type.GetText();
    const bool iec104 = typeText != nullptr && std::strcmp(typeText, "IEC104") == 0;
    // With a limit of 1 the first time-out already reaches it, and a configured TimeoutRemoveCount
    // is not read.
    if (iec104) {
        timeoutRemoveCount_ = 1;
    } else {
        timeoutRemoveCount_ = ChildNumber(node, "TimeoutRemoveCount");
        if (timeoutRemoveCount_ == 0) {
            timeoutRemoveCount_ = 5;
            usedDefault = true;
        }
    }
    const uint32_t pollingMs = ChildNumber(node, "PollingTimeout");
    if (pollingMs == 0) {
        pollingTimeout_ = milliseconds(500);
        usedDefault = true;
    } else {
        pollingTimeout_ = milliseconds(pollingMs);
    }
    const uint32_t removeSec = ChildNumber(node, "TimeoutRemoveTime");
    if (removeSec == 0) {
        timeoutRemoveTime_ = seconds(20);
        usedDefault = true;
    } else {
        timeoutRemoveTime_ = seconds(removeSec);
    }
    // For an IEC104 station that is not master the polling time-out must lie strictly between half
    // the remove time and the whole of it. With 20 s that is between 10 s and 20 s, so a value of
    // 500 ms is replaced by 20 * 3 / 4 = 15 s. This has to run after both times are read.
    if (iec104 && !master_) {
        const time_duration half = timeoutRemoveTime_ / 2;
        if (!(pollingTimeout_ > half && pollingTimeout_ < timeoutRemoveTime_)) {
            pollingTimeout_ = timeoutRemoveTime_ * 3 / 4;
            usedDefault = true;
        }
    }
    removeTimer_.Start(timeoutRemoveTime_);
    lastTry_ = protocol::UtcNow();
    return usedDefault;
}

// Returns false just once per streak, on the call that reaches the limit. With a limit of 5, calls
// one to four return true, the fifth returns false, and later ones return true with the counter
// held at 5 until ResetTimeouts clears the streak.
bool ProtocolStatus::TryWait() {
    allTries_ = false;
    SetStatusDiOnce(false);
    LUMOX_COUNT("protocol_timeouts_total");
    const ptime now = protocol::UtcNow();
    // lastTry_ still holds the previous try here, so it must be read before it is overwritten. If
    // that try was 200 ms ago and the time-out is 500 ms, the requested delay ends 300 ms from
    // now.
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
    // Read before ResetTimeouts clears it, so that the caller learns that this answer ended a
    // streak that had reached the limit.
    const bool streak = streakReached_;
    ResetTimeouts();
    // In steady exchange the state is Ok and the status is already off and written, so repeated
    // answers cause no further status events.
    if (!IsStatusValueOff() || state_ != Ok || !statusWritten_) {
        WriteStatusDi(true);
        state_ = Ok;
        return streak;
    }
    return false;
}

// Leaves one try before the limit: with a limit of 5 the counter starts at 4. The test for 0 keeps
// the unsigned subtraction from wrapping. allTries_ stays set, so enabling again before any
// exchange still gives every try.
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

// Step does nothing in the Disabled state, so a master stays there until another call, such as
// Enable, changes it.
bool ProtocolStatus::Disable() {
    allTries_ = false;
    if (!master_ || state_ == Disabled) return false;
    state_ = Disabled;
    SetRequestedDelay(protocol::UtcNow() + timeoutRemoveTime_);
    return true;
}

bool ProtocolStatus::Remove() {
    if (!master_) return false;
    // The state is set before the test for a loss already reported. A failed retry therefore goes
    // back to Removed and waits again, but the status write, the reset request and the delay
    // happen only at the first removal.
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
            // The wait ends with the counter one below the limit, so one failed poll is enough to
            // remove the protocol again.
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
                // Remove replaces Retry with Removed for a master; for any other station it
                // changes nothing and Retry stands.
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

// Does nothing without a bound filter. inversion_ is not applied to the written value, only when
// IsConnected reads it back.
void ProtocolStatus::SetStatusDi(bool connected) {
    if (object_.filter == nullptr) return;
    try {
        const uint32_t state = connected ? Gateway::Value::DigitalValueImpl::Off : Gateway::Value::DigitalValueImpl::On;
        auto event = boost::make_shared<Gateway::Value::DigitalInputEvent>(state, 0u, protocol::UtcNow());
        MetricsRegistry::Increment(connected ? "protocol_status_di_set_connected_total"
                                                      : "protocol_status_di_set_disconnected_total");
        Gateway::Filter::StopWatch watch;  // a stopped status value ends its road here
        object_.filter->Call(event);
    } catch (const std::exception&) {
        // The status input is best effort; the state machine goes on without it.
    }
}

void ProtocolStatus::WriteStatusDi(bool connected) {
    SetStatusDi(connected);
    // Set even when no filter was bound or the call threw, so SetStatusDiOnce makes one attempt
    // and does not repeat it.
    statusWritten_ = true;
}

void ProtocolStatus::SetStatusDiOnce(bool connected) {
    if (!statusWritten_) WriteStatusDi(connected);
}

// A missing value counts as off, so a protocol without a status input does not look disconnected
// and ClearTimeoutAndOk has no reason to write each time.
bool ProtocolStatus::IsStatusValueOff() const {
    if (object_.value == nullptr) return true;
    const boost::shared_ptr<Gateway::Value::EventInterface> event = Gateway::Database::LoadHolder(object_.value);
    if (!event) return true;
    return !event->GetBool();
}
