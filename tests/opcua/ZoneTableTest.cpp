// The time-zone table the rules read (data/time-zones.csv): every region of it gives,
// through the zone lookup, the local time the C library gives for that region, every six hours
// of the year the table was made for.
#include "runtime/DateTime.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes the text between the first two quotes of a line: for "Europe/Tallinn" the closing quote is
// at index 15, so 14 characters are kept. Lines that don't start with a quote are skipped, and a
// table that can't be opened gives an empty list.
std::vector<std::string> Regions() {
    std::ifstream in(LUMOX_ZONE_TABLE);
    std::vector<std::string> regions;
    std::string line;
    std::getline(in, line);   // headings
    while (std::getline(in, line))
        if (line.size() > 2 && line[0] == '"') regions.push_back(line.substr(1, line.find('"', 1) - 1));
    return regions;
}

// Restores TZ when the test ends.
class TzGuard {
public:
    // getenv points into the environment, which the test's setenv calls change, so the value is
    // copied. An unset TZ leaves saved_ empty, which differs from TZ set to an empty string.
    TzGuard() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    ~TzGuard() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

long LibcOffset(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

}  // namespace

TEST(ZoneTableTest, EveryRegionGivesTheLocalTimeOfTheCLibraryAllYear) {
    const std::vector<std::string> regions = Regions();
    ASSERT_GT(regions.size(), 300u);
    // Declared before the loop so that a fatal assertion, which returns from the test, still puts
    // TZ back.
    TzGuard guard;
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::ptime from(boost::gregorian::date(2026, 1, 1));
    int mismatches = 0;
    for (const std::string& region : regions) {
        const auto zone = libcpp::FindRegionZone(region, LUMOX_ZONE_TABLE);
        ASSERT_TRUE(zone) << region;
        setenv("TZ", (":" + region).c_str(), 1);
        // localtime_r need not look at TZ again by itself, so the change is made known here.
        tzset();
        for (int h = 0; h < 365 * 24; h += 6) {
            const boost::posix_time::ptime utc = from + boost::posix_time::hours(h);
            const boost::local_time::local_date_time local(utc, zone);
            // Wall clock minus UTC gives seconds east of UTC, as tm_gmtoff does: 7200 for UTC+2.
            const long ours = (local.local_time() - utc).total_seconds();
            const long libc = LibcOffset(static_cast<std::time_t>((utc - epoch).total_seconds()));
            // Every mismatch is counted, but the first ten alone are printed.
            if (ours != libc && ++mismatches <= 10)
                ADD_FAILURE() << region << " at " << utc << " UTC: offset " << ours << " s, the C library " << libc << " s";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ZoneTableTest, ARegionTheTableLacksOrAMissingTableGivesNoZone) {
    EXPECT_FALSE(libcpp::FindRegionZone("Europe/Atlantis", LUMOX_ZONE_TABLE));
    EXPECT_FALSE(libcpp::FindRegionZone("Europe/Tallinn", "/nonexistent/date_time_zonespec.csv"));
    EXPECT_FALSE(libcpp::FindRegionZone("Europe/Tallinn", ""));
}
