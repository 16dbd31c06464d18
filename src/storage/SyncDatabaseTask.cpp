/*
 * Turns the configured synchronisation period from text into a duration and refuses unusable ones
 * with an error that names the setting.
 */
#include "storage/SyncDatabaseTask.h"

#include "runtime/Settings.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <stdexcept>

namespace Gw {

boost::posix_time::time_duration ParseSyncInterval(const std::string& text) {
    boost::posix_time::time_duration interval;
    try {
        interval = boost::posix_time::duration_from_string(text);
    } catch (const std::exception&) {
        throw std::invalid_argument("db.sync.interval: not a duration '" + text + "'");
    }
    // Text can parse and still be no period: "00:00:00" is refused here, as are negative and
    // special values.
    if (interval.is_special() || interval <= boost::posix_time::time_duration(0, 0, 0)) {
        throw std::invalid_argument("db.sync.interval: not a positive duration '" + text + "'");
    }
    return interval;
}

boost::posix_time::time_duration SyncInterval(const Gateway::System::Settings& settings) {
    return ParseSyncInterval(settings.GetString("db.sync.interval"));
}

}  // namespace Gw
