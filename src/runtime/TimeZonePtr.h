#pragma once
// The time zone handle (boost::local_time::time_zone_ptr) without the rest of Boost.DateTime's
// local time, whose headers cost every unit that includes them about a second of compile time.
// Include <boost/date_time/local_time/local_time.hpp> in the .cpp that builds, converts or
// formats local times.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/time_zone_base.hpp>
#include <boost/shared_ptr.hpp>

namespace boost::local_time {
// Declared as <boost/date_time/local_time/local_time_types.hpp> declares them.
typedef date_time::time_zone_base<posix_time::ptime, char> time_zone;
typedef boost::shared_ptr<time_zone> time_zone_ptr;
}  // namespace boost::local_time
