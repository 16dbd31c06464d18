#pragma once
// What a master's device refuses, leaves out of its answer or answers unreadably: each such read
// is a failed exchange for that object, as a time-out is one for the whole device. An object
// whose reads fail as often in a row, and for as long, as the device's time-outs may before the
// device is shown lost (its TimeoutRemoveCount, each a PollingTimeout after the one before) is
// marked not topical; the read that brings its value again ends its streak. The device's status
// follows from the exchanges: the master reports an exchange as failed once no read of its round
// brought a value, as for a silent device.
//
// Each refusal (a request, a data set: what the master names it by) is told in one WARN line,
// every further failed read is counted, with a line a minute at most while they go on; once as
// many rounds of reads in a row as a streak takes brought every object, the count is told and a
// refusal is told again in full. A device that refuses now and then is told once, not at every
// refusal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

class CProtocol;

namespace Gateway::Protocol {

enum class InputKind : uint8_t { Digital, Analog, Counter };

class ObjectReads {
public:
    explicit ObjectReads(CProtocol& protocol) : protocol_(protocol) {}

    // A read of the input (its kind and setup object id) failed now; `refusal` names what failed
    // (the request, the data set) and `what` tells it, for its first line. True when the input
    // was marked not topical with it.
    bool Failed(InputKind kind, uint32_t setupId, const std::string& refusal, const std::function<std::string()>& what);
    // The input's value was read.
    void Read(InputKind kind, uint32_t setupId);
    // The inputs whose last reads failed.
    std::size_t FailingCount() const { return failing_.size(); }
    bool IsFailing(InputKind kind, uint32_t setupId) const { return failing_.count(Key(kind, setupId)) != 0; }
    // A round of reads is over; `what` names the device in the count's line.
    void EndRound(const std::string& what);
    // The master starts over: no streak goes on.
    void Clear() {
        failing_.clear();
        cleanRounds_ = 0;
    }

private:
    static uint64_t Key(InputKind kind, uint32_t setupId) {
        return (uint64_t{static_cast<uint8_t>(kind)} << 32) | setupId;
    }
    void MarkNotTopical(InputKind kind, uint32_t setupId);
    void Tell(const std::string& refusal, const std::function<std::string()>& what);

    struct Streak {
        uint32_t count = 0;
        boost::posix_time::ptime since;  // the first failed read of the streak
        bool marked = false;
    };
    CProtocol& protocol_;
    std::map<uint64_t, Streak> failing_;
    uint32_t cleanRounds_ = 0;
    // The refusals told, the failed reads counted since the last line, and when it was.
    std::set<std::string> told_;
    uint64_t counted_ = 0;
    std::chrono::steady_clock::time_point lastLine_;
};

}  // namespace Gateway::Protocol
