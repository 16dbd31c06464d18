#pragma once
// The events the storage tests put into buffers.
#include "database/Events.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace lumox::test {

// A digital input's event without a time.
inline boost::shared_ptr<Gateway::Value::EventInterface> Di(uint32_t value, uint32_t flags = 0) {
    return Gateway::Value::MakeDigitalInputEvent(value, flags, boost::posix_time::not_a_date_time);
}

// An analog input's event without a time.
inline boost::shared_ptr<Gateway::Value::EventInterface> Ai(double value, uint32_t flags = 0) {
    return Gateway::Value::MakeAnalogEvent(value, flags, boost::posix_time::not_a_date_time);
}

}  // namespace lumox::test
