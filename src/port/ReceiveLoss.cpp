/*
 * Copies received bytes into the ring and reports overflow: Append counts the pushes that dropped
 * an older byte, adds them to the metric, and uses inBurst_ to log just the first lossy append of
 * a run.
 */
#include "port/ReceiveLoss.h"

#include "runtime/Metrics.h"

namespace Gateway::Port {

const char* const kReceiveBytesLostCounter = "port_receive_bytes_lost_total";

uint32_t ReceiveLossMeter::Append(Buffer& in, const uint8_t* data, uint32_t length,
                                  const log4cxx::LoggerPtr& logger) {
    uint32_t lost = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (!in.Push(data[i])) ++lost;
    // With room for 3 bytes, an append of 5 gives lost = 2. An empty append leaves the burst open,
    // since it proves nothing about room.
    if (lost == 0) {
        if (length > 0) inBurst_ = false;
        return 0;
    }
    for (uint32_t i = 0; i < lost; ++i) MetricsRegistry::Increment(kReceiveBytesLostCounter);
    if (!inBurst_) {
        inBurst_ = true;
        if (logger)
            LOG4CXX_WARN(logger, "Receive buffer full (" << in.Capacity() << " bytes), oldest bytes dropped: "
                                                        << lost << " of " << length
                                                        << " received; further losses of this burst are counted in "
                                                        << kReceiveBytesLostCounter);
    }
    return lost;
}

}  // namespace Gateway::Port
