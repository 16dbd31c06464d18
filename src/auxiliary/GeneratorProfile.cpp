/*
 * Turns profile codes into names for the log, and event rates and duration texts into periods.
 * Unusable input gives an empty name, the default rate or no duration instead of an exception from
 * these conversions.
 */
#include "auxiliary/GeneratorProfile.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "runtime/Settings.h"
#include "runtime/TextPattern.h"

namespace Gateway::Protocol::EventGenerator {

// The code is the index into the table, so the order of the names matters and index 10 holds an
// empty name as a placeholder. A name added at the end also needs the bound of 20 raised.
const char* GeneratorProfileName(int32_t code) {
    static const char* const names[] = {"GP_OFF",
                                        "GP_RANDOM",
                                        "GP_LINEAR",
                                        "GP_LINEAR_RANDOM",
                                        "GP_SECONDS_SINCE_DAY_BEGIN_UTC",
                                        "GP_SECONDS_SINCE_DAY_BEGIN_LOCAL",
                                        "GP_SECONDS_FROM_SUNRISE",
                                        "GP_SECONDS_TO_SUNRISE",
                                        "GP_SECONDS_FROM_SUNSET",
                                        "GP_SECONDS_TO_SUNSET",
                                        "",
                                        "GP_DI_BAT_TESTER_STATUS",
                                        "GP_DI_BAT_MISSING_POWER",
                                        "GP_DI_BAT_TESTING",
                                        "GP_DI_BAT_BAD",
                                        "GP_DI_BAT_EMPTY",
                                        "GP_FILE_NTP_INVALID",
                                        "GP_FILE_GPS_INVALID",
                                        "GP_DI_GPIO_PWR_M",
                                        "GP_DI_GPIO_PWR_R",
                                        "GP_API_JSON_ANALOG_1"};
    return code >= 0 && code <= 20 ? names[code] : "";
}

boost::posix_time::time_duration PeriodForEventsPerMinute(uint32_t eventsPerMinute) {
    if (eventsPerMinute == 0) eventsPerMinute = kDefaultEventsPerMinute;
    // The fraction of a microsecond is cut: 7 events per minute give 8571428 us. The longest
    // period, at 1 event, is 60000000 us and fits the 32-bit integer.
    const auto us = static_cast<int32_t>(60000000.0 / static_cast<double>(eventsPerMinute));
    return boost::posix_time::microseconds(us);
}

boost::posix_time::time_duration PeriodFromSetting() {
    return PeriodForEventsPerMinute(Gateway::System::Settings::Instance().GetUInt(kEventsPerMinuteSetting));
}

std::optional<boost::posix_time::time_duration> ParseDuration(const std::string& text) {
    // The date-time library's parser reads letters as 0; only digits make a duration here.
    static const libcpp::TextPattern form(R"(-?\d+:\d+:\d+(\.\d+)?)");
    const std::string trimmed = boost::algorithm::trim_copy(text);
    // 00:01:30 passes and becomes 90 s; 10:00 lacks a field and gives no value.
    if (!form.Matches(trimmed)) return std::nullopt;
    // The pattern does not limit the number of digits, so the parser may still reject a text; that
    // too gives no value.
    try {
        return boost::posix_time::duration_from_string(trimmed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace Gateway::Protocol::EventGenerator
