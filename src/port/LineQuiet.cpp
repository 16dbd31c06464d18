/*
 * Holds back the next request after a missed answer until the line has been silent long enough.
 * AnswerMissed starts or extends two timers, the silence and the overall limit; dropped bytes
 * reported to Settle restart only the silence. The wait ends inside Settle, not at the moment a
 * timer runs out, and one mutex guards its state.
 */
#include "port/LineQuiet.h"

#include <algorithm>

#include "port/Buffer.h"

namespace Gateway::Port {

void LineQuiet::AnswerMissed(uint64_t connection, uint32_t silenceMs, uint32_t longestMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With silenceMs 200 and longestMs 0 the limit is 200 * 10 = 2000 ms; a longestMs of 50 would
    // be raised to 200.
    const uint32_t longest = std::max(longestMs != 0 ? longestMs : silenceMs * kLongestSilences, silenceMs);
    if (waiting_ && connection_ == connection) {
        silence_.StartMs(std::max(silenceMs, silence_.GetPeriodMs()));
        if (longest_.RemainingMs() < longest) longest_.StartMs(longest);
        return;
    }
    waiting_ = true;
    connection_ = connection;
    silence_.StartMs(silenceMs);
    longest_.StartMs(longest);
}

bool LineQuiet::Settle(Buffer* in, uint64_t connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another connection's bytes are none of the wait's: the wait ends without touching them.
        if (!waiting_ || connection_ != connection) return SettleLocked(0, connection);
    }
    // mutex_ was released above, so it is not held together with the buffer's lock; the final
    // Settle checks the wait again.
    uint32_t dropped = 0;
    if (in != nullptr) {
        std::lock_guard<BufferMutex> lock(in->GetMutex());
        dropped = in->Size();
        in->Clear();
    }
    return Settle(dropped, connection);
}

bool LineQuiet::Settle(uint32_t dropped, uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    return SettleLocked(dropped, connection);
}

bool LineQuiet::SettleLocked(uint32_t dropped, uint64_t connection) {
    if (!waiting_) return true;
    if (connection_ != connection) {
        waiting_ = false;
        return true;
    }
    if (dropped > 0) {
        dropped_ += dropped;
        silence_.Restart();
    }
    // The silence is tested first, so a wait with both timers expired does not count as cut short.
    if (silence_.IsExpired()) {
        waiting_ = false;
        return true;
    }
    if (longest_.IsExpired()) {
        waiting_ = false;
        ++cutShort_;
        return true;
    }
    return false;
}

uint32_t LineQuiet::RemainingMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) return 0;
    // At least 1, because 0 is reserved for no wait under way.
    return std::max<uint32_t>(1, std::min(silence_.RemainingMs(), longest_.RemainingMs()));
}

bool LineQuiet::IsWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

uint64_t LineQuiet::DroppedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t LineQuiet::WaitsCutShort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cutShort_;
}

}  // namespace Gateway::Port
