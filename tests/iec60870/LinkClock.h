#pragma once
// One injected clock for the link layers' timers (libcpp::Timer) and their UTC time points
// (protocol::UtcNow); installed for the life of the object.
#include <cstdint>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "protocol/ProtocolDoubles.h"

namespace lumox::test {

class LinkClock {
public:
    LinkClock() {
        SetTestClock([this] { return boost::posix_time::from_time_t(kStartSeconds) + boost::posix_time::milliseconds(ms_); });
    }
    ~LinkClock() { SetTestClock({}); }
    LinkClock(const LinkClock&) = delete;
    LinkClock& operator=(const LinkClock&) = delete;

    void Advance(int64_t ms) { ms_ += ms; }
    int64_t Ms() const { return ms_; }

private:
    static constexpr time_t kStartSeconds = 1700000000;
    int64_t ms_ = 0;
};

}  // namespace lumox::test
