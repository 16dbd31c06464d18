#pragma once
// The reconnect and back-off timer of the redundancy link's client: polled by its owner, it says
// whether nothing is due, whether the link is to be opened again, or whether a back-off period
// passed while the link was open (the period then doubles, and returns to its start value once
// it would pass 100999 ms).
#include "runtime/Timer.h"

#include <cstdint>

namespace Gateway::Protocol::PriSec {

class ReconnectTimer : public libcpp::Timer {
public:
    enum Due : int { Nothing = 0, BackOff = 1, Reconnect = 2 };

    // Starts with the first wait; retryMs follows a due poll while the link is closed,
    // initialBackOffMs is the first back-off period.
    ReconnectTimer(uint32_t firstMs, uint32_t retryMs, uint32_t initialBackOffMs);

    int Poll(bool linkOpen);

    uint32_t GetBackOffMs() const { return backOffMs_; }

private:
    int StepBackOff();

    uint32_t backOffMs_;
    uint32_t retryMs_;
    uint32_t initialBackOffMs_;
};

}  // namespace Gateway::Protocol::PriSec
