#pragma once
// The profiles of the event generator's data points, their names, the period rules and the
// duration texts of the setup and the web requests.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace Gateway::Protocol::EventGenerator {

enum GeneratorProfile : int32_t {
    GP_OFF = 0,
    GP_RANDOM = 1,
    GP_LINEAR = 2,
    GP_LINEAR_RANDOM = 3,
    GP_SECONDS_SINCE_DAY_BEGIN_UTC = 4,
    GP_SECONDS_SINCE_DAY_BEGIN_LOCAL = 5,
    GP_SECONDS_FROM_SUNRISE = 6,
    GP_SECONDS_TO_SUNRISE = 7,
    GP_SECONDS_FROM_SUNSET = 8,
    GP_SECONDS_TO_SUNSET = 9,
    GP_MINUTES_FROM_YEAR_BEGIN = 10,
    GP_DI_BAT_TESTER_STATUS = 11,
    GP_DI_BAT_MISSING_POWER = 12,
    GP_DI_BAT_TESTING = 13,
    GP_DI_BAT_BAD = 14,
    GP_DI_BAT_EMPTY = 15,
    GP_FILE_NTP_INVALID = 16,
    GP_FILE_GPS_INVALID = 17,
    GP_DI_GPIO_PWR_M = 18,
    GP_DI_GPIO_PWR_R = 19,
    GP_API_JSON_ANALOG_1 = 20,
};

// The name used in log lines; "" for 10 and for codes outside 0 to 20.
const char* GeneratorProfileName(int32_t code);
// Counters whose value is a time quantity (4 to 10): their period is fixed.
inline bool IsTimeProfile(int32_t code) { return code >= 4 && code <= 10; }
// Digital points that report a status of the unit (11 to 19): they look every second.
inline bool IsStatusProfile(int32_t code) { return code >= 11 && code <= 19; }

// Quality bit of a generated value that is not topical.
constexpr uint32_t kNotTopical = 0x2;

// The setting of how many events each point generates per minute.
constexpr const char* kEventsPerMinuteSetting = "evgen.event-per-minute";
constexpr uint32_t kDefaultEventsPerMinute = 60;
// 60 s divided by the events per minute, truncated to whole microseconds; a setting of 0 counts
// as the default. Throws boost::bad_any_cast when the setting is missing or not unsigned.
boost::posix_time::time_duration PeriodFromSetting();
// The period for that many events per minute (0 gives the default's).
boost::posix_time::time_duration PeriodForEventsPerMinute(uint32_t eventsPerMinute);

// A duration text "[-]h:m:s[.fraction]"; nothing when the text is not one.
std::optional<boost::posix_time::time_duration> ParseDuration(const std::string& text);

}  // namespace Gateway::Protocol::EventGenerator
