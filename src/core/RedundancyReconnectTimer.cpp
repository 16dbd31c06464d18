/*
 * Decides at each poll whether an expired wait means reopening a closed link or lengthening the
 * back-off of an open one, and starts the next wait itself.
 */
#include "core/RedundancyReconnectTimer.h"

namespace Gateway::Protocol::PriSec {

namespace {
constexpr uint32_t kBackOffCeilingMs = 100999;
}

ReconnectTimer::ReconnectTimer(uint32_t firstMs, uint32_t retryMs, uint32_t initialBackOffMs)
    : backOffMs_(initialBackOffMs), retryMs_(retryMs), initialBackOffMs_(initialBackOffMs) {
    StartMs(firstMs);
}

int ReconnectTimer::Poll(bool linkOpen) {
    if (IsExpired()) {
        if (!linkOpen) {
            StartMs(retryMs_);
            return Reconnect;
        }
        return StepBackOff();
    }
    if (linkOpen && IsExpired()) return StepBackOff();
    return Nothing;
}

int ReconnectTimer::StepBackOff() {
    const uint64_t doubled = uint64_t{backOffMs_} * 2;
    // From a start value of 1000 the periods run 2000, 4000 and so on to 64000; 128000 passes the
    // ceiling, so 1000 follows.
    backOffMs_ = doubled > kBackOffCeilingMs ? initialBackOffMs_ : static_cast<uint32_t>(doubled);
    StartMs(backOffMs_);
    return BackOff;
}

}  // namespace Gateway::Protocol::PriSec
