#pragma once
// Communication status of one protocol: consecutive time-outs, removal of a controlling
// station from polling and its retry, the delay the channel shall wait, and the status input
// whose value shows whether the peer is connected (ON means "no connection").
//
// The status input is written when what it shows changes: every path by which a protocol tells
// its peer's state (its channel's time-outs and successes, a port that closes, a stack of its
// own) passes SetStatusDi, which keeps the state it wrote last and writes nothing for the same
// state again, however often a lost peer is tried. A disabled master (its unit stands by)
// writes its first state afresh once enabled.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

    // What Configure made of the timing of the "Protocol" element, a line per value that it did
    // not take as given ("TimeoutRemoveTime: not set, 20 s"): values the setup leaves out (their
    // defaults used), values this protocol type does not use, and values the setup gives that
    // cannot be taken (a default or a value of the allowed range used instead).
    struct ConfigureReport {
        std::vector<std::string> defaults;
        std::vector<std::string> unused;
        std::vector<std::string> dropped;
    };
    ConfigureReport Configure(const XmlConfig::XMLNodeExt& protocolNode);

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
    // A new input has nothing written yet.
    void Bind(const StatusObjectRef& ref);
    const StatusObjectRef& GetObject() const { return object_; }
    void SetInversion(bool inversion) { inversion_ = inversion; }
    bool GetInversion() const { return inversion_; }
    // Writes the state unless it is the one written last; true when it was written (without an
    // input: when the state changed). Any thread.
    bool SetStatusDi(bool connected);
    void WriteStatusDi(bool connected);
    void SetStatusDiOnce(bool connected);
    bool IsStatusWritten() const { return statusWritten_; }
    // The state the status input was written with last.
    enum class Written : uint8_t { None, Connected, Lost };
    Written GetWritten() const;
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
    std::atomic<bool> statusWritten_{false};
    // Guards written_ and orders the writes of the channel's thread and a stack's thread.
    mutable std::mutex writeMutex_;
    Written written_ = Written::None;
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
