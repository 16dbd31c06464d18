/*
 * Converts between boost times, epoch milliseconds, timevals and text, and finds time zones.
 * DateTime holds its time in UTC; local time comes either from ToLocal with a boost zone or from
 * GetLocalTimeFields, which uses the zone of the system. FindTimeZone tries the text as a region
 * name of a zone file first and as a POSIX rule second. The zone files that were read stay in a
 * map that all callers share, guarded by zoneMutex.
 */
#include "runtime/DateTime.h"

#include "runtime/Settings.h"
#include "runtime/TextPattern.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace {
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
// The largest int64_t divided by 1000, so the count still fits int64_t when it is multiplied up to
// microseconds.
constexpr int64_t kSaturated = 9223372036854775LL;
}  // namespace

int64_t ToEpochMilliseconds(const boost::posix_time::ptime& time) {
    // Negative infinity has to be tested first: is_special is true for it too and would turn it
    // into the positive limit.
    if (time.is_neg_infinity()) return -kSaturated;
    if (time.is_special()) return kSaturated;
    return (time - kEpoch).total_milliseconds();
}

boost::posix_time::ptime FromEpochMilliseconds(uint64_t ms) {
    // 1500 ms become 1500000 microseconds. The product fits int64_t for ms up to 9223372036854775.
    return kEpoch + boost::posix_time::microseconds(static_cast<int64_t>(ms) * 1000);
}

namespace libcpp {

DateTime::DateTime(bool empty)
    : time_(empty ? boost::posix_time::ptime(boost::posix_time::not_a_date_time)
                  : boost::posix_time::microsec_clock::universal_time()) {}

bool DateTime::IsValid() const {
    // The special test comes first, so the year is only asked of a real date.
    return !time_.is_special() && time_.date().year() >= 2000;
}

void DateTime::Print(std::ostream& out) const {
    out << ToString();
}

std::string DateTime::ToString() const {
    // A special value has no date fields to format, so the library's own name for it is returned,
    // such as "not-a-date-time".
    if (time_.is_special()) return boost::posix_time::to_simple_string(time_);
    const auto d = time_.date();
    const auto t = time_.time_of_day();
    char text[64];
    // The fraction counts microseconds and is cut, not rounded: 123987 is printed as 123.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(d.year()),
                  static_cast<int>(d.month()), static_cast<int>(d.day()), static_cast<int>(t.hours()),
                  static_cast<int>(t.minutes()), static_cast<int>(t.seconds()),
                  static_cast<int>(t.fractional_seconds() / 1000));
    return text;
}

void GetLocalTimeFields(uint8_t& year, uint8_t& month, uint8_t& day, uint8_t& hour, uint8_t& minute,
                        uint8_t& second, uint16_t& milliseconds) {
    // One clock reading supplies both the seconds and the milliseconds, so the fields belong to
    // the same instant.
    timeval now;
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    // tm_year counts from 1900: 2024 is held as 124 and gives 24. tm_mon counts from 0, hence the
    // 1 added below.
    year = static_cast<uint8_t>(local.tm_year % 100);
    month = static_cast<uint8_t>(local.tm_mon + 1);
    day = static_cast<uint8_t>(local.tm_mday);
    hour = static_cast<uint8_t>(local.tm_hour);
    minute = static_cast<uint8_t>(local.tm_min);
    second = static_cast<uint8_t>(local.tm_sec);
    milliseconds = static_cast<uint16_t>(now.tv_usec / 1000);
}

timeval ToTimeval(int minutes, int seconds, int milliseconds) {
    timeval t;
    // Whole seconds within the milliseconds are carried over: 1 min, 30 s, 2500 ms give 92 s and
    // 500000 microseconds.
    t.tv_sec = minutes * 60 + seconds + milliseconds / 1000;
    t.tv_usec = (milliseconds % 1000) * 1000;
    return t;
}

double SecondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

boost::posix_time::time_duration ParseDuration(const std::string& text) {
    // Built once, on the first call. The pattern limits the digits of minutes and seconds, not
    // their value, so "0:90:00" passes it; the fraction ends at six digits, the microsecond.
    static const TextPattern form(R"(\s*-?\d+:\d{1,2}:\d{1,2}(\.\d{1,6})?\s*)");
    if (!form.Matches(text)) throw std::invalid_argument("Invalid duration: " + text);
    return boost::posix_time::duration_from_string(text);
}

namespace {

std::mutex zoneMutex;
std::map<std::string, std::shared_ptr<boost::local_time::tz_database>> zoneFiles;

std::shared_ptr<boost::local_time::tz_database> LoadZoneFile(const std::filesystem::path& file) {
    // Held while the file loads, so two threads that ask for the same new file do not both read
    // it.
    std::lock_guard<std::mutex> lock(zoneMutex);
    // A path not seen before gets a null entry here. A failed load leaves it null, so the next
    // call tries the file again.
    auto& db = zoneFiles[file.string()];
    if (!db) {
        auto fresh = std::make_shared<boost::local_time::tz_database>();
        try {
            fresh->load_from_file(file.string());
        } catch (const std::exception&) {
            // Drops a database that may be filled only in part.
            fresh.reset();
        }
        db = fresh;
    }
    // Returns a shared pointer of its own, so the caller can search the database after the mutex
    // is released.
    return db;
}

}  // namespace

boost::local_time::time_zone_ptr FindRegionZone(const std::string& region, const std::filesystem::path& zoneFile) {
    if (zoneFile.empty()) return nullptr;
    const auto db = LoadZoneFile(zoneFile);
    return db ? db->time_zone_from_region(region) : nullptr;
}

boost::local_time::time_zone_ptr PosixTimeZone(const std::string& rule) {
    return boost::local_time::time_zone_ptr(new boost::local_time::posix_time_zone(rule));
}

std::string StreamText(const boost::posix_time::ptime& time) {
    std::ostringstream out;
    out << time;
    return out.str();
}

std::string StreamText(const boost::posix_time::time_duration& duration) {
    std::ostringstream out;
    out << duration;
    return out.str();
}

boost::local_time::time_zone_ptr FindTimeZone(const std::string& nameOrPosix, const std::filesystem::path& zoneFile) {
    if (auto zone = FindRegionZone(nameOrPosix, zoneFile)) return zone;
    try {
        return PosixTimeZone(nameOrPosix);
    } catch (const std::exception& e) {
        // Whatever the rule parser threw, the caller sees one exception type that carries the text
        // it passed.
        throw std::invalid_argument("Unknown time zone: " + nameOrPosix);
    }
}

boost::local_time::time_zone_ptr FindTimeZone(const std::string& nameOrPosix) {
    std::filesystem::path file;
    auto& settings = Gateway::System::Settings::Instance();
    // Without the setting the path stays empty, FindRegionZone gives null, and the text can only
    // be a POSIX rule.
    if (settings.HasValue("date-time-zone-spec.path")) file = settings.GetString("date-time-zone-spec.path");
    return FindTimeZone(nameOrPosix, file);
}

boost::local_time::local_date_time ToLocal(const boost::posix_time::ptime& utc,
                                           const boost::local_time::time_zone_ptr& zone) {
    return boost::local_time::local_date_time(utc, zone);
}

}  // namespace libcpp
