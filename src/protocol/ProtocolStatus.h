#pragma once
// Communication status of one protocol: consecutive time-outs, removal of a controlling
// station from polling and its retry, the delay the channel shall wait, and the status input
// whose value shows whether the peer is connected (ON means "no connection").
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include "protocol/Clock.h"

namespace XmlConfig {
class XMLNodeExt;
}
namespace Gateway::Value {
class EventInterface;
}
namespace Gateway::Filter {
class FilterInterface;
}

struct StatusObjectRef {
    boost::shared_ptr<Gateway::Value::EventInterface>* value = nullptr;
    Gateway::Filter::FilterInterface* filter = nullptr;
};

class ProtocolStatus {
public:
    enum State : uint8_t { Ok = 0, Removed = 1, Waiting = 2, Retry = 3, Timeout = 4, Disabled = 5 };

    ProtocolStatus();

    // Reads the timing from the "Protocol" element; true when a default replaced a value.
    bool Configure(const XmlConfig::XMLNodeExt& protocolNode);

    bool TryWait();
    bool ClearTimeoutAndOk();
    void ResetTimeouts();
    void Enable();
    // As a new protocol starts: every try of the remove count is left.
    void EnableWithAllTries();
    bool Disable();
    bool Remove();
    uint8_t Step(bool retryNow);
    // A removed protocol waits to poll again; a peer that speaks meanwhile ends the wait: the
    // protocol polls at once, with the one try of a retry. False when it was not waiting.
    bool EndWait();

    void RequestResetCommunication() { resetRequested_ = true; }
    bool IsResetCommunicationRequested() const { return resetRequested_; }
    void ResetCommunicationDone() { resetRequested_ = false; }
    bool IsCommunicationLost() const { return communicationLost_; }

    bool HasRequestedDelay() const { return delayRequested_; }
    void SetRequestedDelay(const boost::posix_time::ptime& until) {
        requestedDelay_ = until;
        delayRequested_ = true;
    }
    void SetRequestedDelayAtMost(const boost::posix_time::ptime& until) {
        if (!delayRequested_ || until < requestedDelay_) SetRequestedDelay(until);
    }
    boost::posix_time::ptime TakeRequestedDelay() {
        delayRequested_ = false;
        return requestedDelay_;
    }

    // The status input.
    void Bind(const StatusObjectRef& ref) { object_ = ref; }
    const StatusObjectRef& GetObject() const { return object_; }
    void SetInversion(bool inversion) { inversion_ = inversion; }
    bool GetInversion() const { return inversion_; }
    void SetStatusDi(bool connected);
    void WriteStatusDi(bool connected);
    void SetStatusDiOnce(bool connected);
    bool IsStatusWritten() const { return statusWritten_; }
    bool IsStatusValueOff() const;
    bool IsConnected() const { return inversion_ ? !IsStatusValueOff() : IsStatusValueOff(); }

    uint8_t GetState() const { return state_; }
    bool IsMaster() const { return master_; }
    void SetMaster(bool master) { master_ = master; }
    uint32_t GetTimeoutRemoveCount() const { return timeoutRemoveCount_; }
    uint32_t GetTimeoutCounter() const { return timeoutCounter_; }
    bool IsTimeoutStreakReached() const { return streakReached_; }
    const boost::posix_time::time_duration& GetPollingTimeout() const { return pollingTimeout_; }
    const boost::posix_time::time_duration& GetTimeoutRemoveTime() const { return timeoutRemoveTime_; }

private:
    StatusObjectRef object_;
    bool statusWritten_ = false;
    uint32_t timeoutRemoveCount_ = 5;
    uint32_t timeoutCounter_ = 0;
    boost::posix_time::ptime lastTry_;
    boost::posix_time::ptime requestedDelay_;
    boost::posix_time::time_duration pollingTimeout_;
    boost::posix_time::time_duration timeoutRemoveTime_;
    protocol::Deadline removeTimer_;
    uint8_t state_ = Ok;
    bool communicationLost_ = false;
    bool resetRequested_ = false;
    bool streakReached_ = false;
    bool allTries_ = false;  // enabled afresh, no exchange since: an enable keeps every try
    bool delayRequested_ = false;
    bool master_ = false;
    bool inversion_ = false;
};
