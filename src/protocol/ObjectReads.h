#pragma once
// What a master's device refuses, leaves out of its answer or answers unreadably: each such read
// is a failed exchange for that object, as a time-out is one for the whole device. An object
// whose reads fail as often in a row, and for as long, as the device's time-outs may before the
// device is shown lost (its TimeoutRemoveCount, each a PollingTimeout after the one before) is
// marked not topical; the read that brings its value again ends its streak. The device's status
// follows from the exchanges: the master reports an exchange as failed once no read of its round
// brought a value, as for a silent device.
//
// The first failed read is told in one WARN line, the rest are counted (Gw::RepeatedLog, a line a
// minute at most); once as many rounds of reads in a row as a streak takes brought every object,
// the count is told and the next failure is told in full again. A device that refuses now and
// then is told once, not at every refusal.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "runtime/RepeatedLog.h"

class CProtocol;

namespace Gateway::Protocol {

enum class InputKind : uint8_t { Digital, Analog, Counter };

class ObjectReads {
public:
    explicit ObjectReads(CProtocol& protocol) : protocol_(protocol) {}

    // A read of the input (its kind and setup object id) failed now; what tells why, for the
    // first line of a streak. True when the input was marked not topical with it.
    bool Failed(InputKind kind, uint32_t setupId, const std::function<std::string()>& what);
    // The input's value was read.
    void Read(InputKind kind, uint32_t setupId);
    // The inputs whose last reads failed.
    std::size_t FailingCount() const { return failing_.size(); }
    bool IsFailing(InputKind kind, uint32_t setupId) const { return failing_.count(Key(kind, setupId)) != 0; }
    // A round of reads is over (what names the count's line).
    void EndRound(const std::string& what);
    // The master starts over (a new connection, a unit that takes over): no streak goes on.
    void Clear() {
        failing_.clear();
        cleanRounds_ = 0;
    }

private:
    static uint64_t Key(InputKind kind, uint32_t setupId) {
        return (uint64_t{static_cast<uint8_t>(kind)} << 32) | setupId;
    }
    void MarkNotTopical(InputKind kind, uint32_t setupId);

    struct Streak {
        uint32_t count = 0;
        boost::posix_time::ptime since;  // the first failed read of the streak
        bool marked = false;
    };
    CProtocol& protocol_;
    std::map<uint64_t, Streak> failing_;
    uint32_t cleanRounds_ = 0;
    Gw::RepeatedLog told_;
};

}  // namespace Gateway::Protocol
