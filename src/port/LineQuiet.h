#pragma once
// The request/answer match of a line whose answers carry nothing of the request they answer (a
// serial line, also one behind a serial-to-TCP/IP converter): a request is answered by what
// arrives after it and before its time-out. An answer that comes later would be taken for the
// answer of the next request, so after a time-out the line is left to go quiet first: what
// arrives meanwhile is dropped, and the next request goes out once the line has been quiet for
// the silence its master names (its response time-out), or once the longest wait is over on a
// line that never goes quiet. Every master of the line waits for it, whichever one timed out.
// It belongs to the connection it was started on: the next connection of the line starts quiet.
//
// The masters of a channel ask on their channel's strand; the lock keeps a port shared by the
// channels of a pair of units consistent all the same.
#include <cstdint>
#include <mutex>

#include "runtime/Timer.h"

namespace Gateway::Port {

class Buffer;

class LineQuiet {
public:
    // The longest wait, in silences, when the master names none of its own.
    static constexpr uint32_t kLongestSilences = 10;

    // The answer to a request on that connection did not come in time: the next request waits
    // until the line has been quiet for silenceMs, at most for longestMs (0: kLongestSilences
    // silences). A wait under way is extended, never shortened.
    void AnswerMissed(uint64_t connection, uint32_t silenceMs, uint32_t longestMs = 0);
    // Before a request on that connection: while the line is to go quiet, drops what `in` holds
    // (under its lock) and counts it. True when the request may go out.
    bool Settle(Buffer* in, uint64_t connection);
    // The same for a master that keeps its received bytes elsewhere and has dropped `dropped`
    // of them since it last asked.
    bool Settle(uint32_t dropped, uint64_t connection);
    // Milliseconds until Settle may turn true (plus one); 0 when no wait is under way.
    uint32_t RemainingMs() const;
    bool IsWaiting() const;
    // Bytes dropped while the line went quiet, over the life of the line.
    uint64_t DroppedBytes() const;
    // Waits that ended without the silence, the line never quiet for long enough.
    uint64_t WaitsCutShort() const;

private:
    bool SettleLocked(uint32_t dropped, uint64_t connection);

    mutable std::mutex mutex_;
    bool waiting_ = false;
    uint64_t connection_ = 0;
    libcpp::Timer silence_;
    libcpp::Timer longest_;
    uint64_t dropped_ = 0;
    uint64_t cutShort_ = 0;
};

}  // namespace Gateway::Port
