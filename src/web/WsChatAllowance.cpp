/*
 * Refills the level by the time passed since the last refill and tells whether it has reached
 * zero.
 */
#include "web/WsChatAllowance.h"

#include <algorithm>

namespace Gateway::Web {

bool ChatAllowance::Allows(double perSecond, double burst, Clock::time_point now) {
    if (!(perSecond > 0)) return true;
    if (!started_) {
        started_ = true;
        level_ = burst;
        at_ = now;
    } else if (now > at_) {
        const double seconds = std::chrono::duration<double>(now - at_).count();
        // At 1000 per second, -500 becomes 1500 after two seconds, if the burst allows.
        level_ = std::min(burst, level_ + seconds * perSecond);
        at_ = now;
    }
    return level_ >= 0;
}

}  // namespace Gateway::Web
