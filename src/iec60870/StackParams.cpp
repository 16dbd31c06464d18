/*
 * Works out the 104 timers in milliseconds, with w and k, from a parameter block or the caller's
 * defaults.
 */
#include "iec60870/StackParams.h"

namespace iec60870 {

Iec104Timers DeriveIec104Timers(const protocol::iec::ParameterBlock& block, uint32_t defaultW, uint32_t defaultK) {
    Iec104Timers t;
    if (block.explicitIec104Timers) {
        t.t1 = block.t1 * 1000;
        t.t2 = block.t2 * 1000;
        t.t3 = block.t3 * 1000;
        t.w = block.w;
        t.k = block.k;
    } else {
        t.t3 = uint32_t{block.timeoutRemoveTime} * 1000;
        // The halving drops the odd second: 15 gives 7, so 7000 and not 7500.
        t.t2 = uint32_t{block.timeoutRemoveTime} / 2 * 1000;
        t.t1 = block.pollingTimeoutMs;
        t.w = defaultW;
        t.k = defaultK;
    }
    if (!(t.t2 < t.t1 && t.t1 < t.t3)) {
        t.t2 = t.t3 / 2;
        t.t1 = t.t3 - t.t3 / 4;
    }
    return t;
}

}  // namespace iec60870
