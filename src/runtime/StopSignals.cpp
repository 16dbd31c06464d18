/*
 * Keeps one counter per signal, indexed by the enum value and never reset.
 */
#include "runtime/StopSignals.h"

#include <atomic>

namespace libcpp {

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
std::atomic<uint32_t> counts[2];

}  // namespace

void CountStopSignal(StopSignal signal) noexcept {
    // Relaxed order is enough, because the count publishes no other data.
    counts[static_cast<unsigned>(signal)].fetch_add(1, std::memory_order_relaxed);
}

uint32_t GetStopSignalCount(StopSignal signal) noexcept {
    return counts[static_cast<unsigned>(signal)].load(std::memory_order_relaxed);
}

}  // namespace libcpp
