#pragma once
// Requests to stop IEC 60870-5-104 data transfer, sent to the process as SIGUSR1 and SIGUSR2.
// The signal handler counts each signal; every 104 link keeps the counts it last acted on, so
// one signal reaches every link that is transferring data, and a link that cannot act on it yet
// still sees it when it can.
#include <cstdint>

namespace libcpp {

enum class StopSignal : unsigned { Usr1 = 0, Usr2 = 1 };

// One more request of that signal; a lock-free increment, safe inside a signal handler.
void CountStopSignal(StopSignal signal) noexcept;
// How many requests of that signal arrived since the process started.
uint32_t GetStopSignalCount(StopSignal signal) noexcept;

}  // namespace libcpp
