/*
 * Tests the watchdog, flag files, time conversions and texts, and the system information read into
 * Settings. The watchdog tests install a clock that the test moves by hand, so no real time has to
 * pass, and call main() themselves, one supervision pass per call. The entries returned by Create
 * are kicked against that clock, and the watchdog file shows whether a pass found them in time.
 * File tests work in a temporary directory; the test of LocalStatePath changes the shared Settings
 * instance and erases its key before it ends.
 */
#include "runtime/DateTime.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/Watchdog.h"

#include "SettableTimeOfDay.h"

#include "support/TempDir.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::TempDir;

namespace {

class WatchdogClock : public ::testing::Test {
protected:
    void SetUp() override { libcpp::SetTimerClock([this] { return now_.load(); }); }
    // The clock set above captures this fixture, so it has to be replaced before the fixture is
    // destroyed; otherwise a later clock read would use a dead now_.
    void TearDown() override { libcpp::SetTimerClock({}); }
    void AdvanceMs(long ms) {
        timeval t = now_;
        // Going through microseconds carries into the seconds: two steps of 800 ms from 1700000000
        // s give 1700000001 s and 600000 us. The LL factors keep the product in 64 bits.
        long long us = t.tv_sec * 1000000LL + t.tv_usec + ms * 1000LL;
        now_ = timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    }
    lumox::test::SettableTimeOfDay now_;
    TempDir dir;
};

TEST_F(WatchdogClock, SupervisionPassNoticesAnEntryNotKickedInTime) {
    auto file = dir / "watchdog";
    libcpp::WatchdogThread watchdog(file);
    auto portIo = watchdog.Create(1000, "Port I/O thread");
    auto sockets = watchdog.Create(3000, "SocketManager thread");

    EXPECT_TRUE(watchdog.main());
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);

    // The kick at 800 ms restarts the 1000 ms period, so the pass at 1600 ms still finds the entry
    // in time.
    AdvanceMs(800);
    portIo->Kick();
    AdvanceMs(800);
    EXPECT_TRUE(watchdog.main());
    AdvanceMs(300);  // 1100 ms since the last kick
    EXPECT_FALSE(watchdog.main());
    EXPECT_EQ(std::vector<std::string>{"Port I/O thread"}, watchdog.ExpiredEntries());
    std::filesystem::remove(file);
    EXPECT_FALSE(watchdog.main());
    EXPECT_FALSE(std::filesystem::exists(file));  // not refreshed while an entry is expired

    // An expired entry keeps the passes failing until it is kicked.
    watchdog.KickAll();
    EXPECT_TRUE(watchdog.main());
    EXPECT_TRUE(std::filesystem::exists(file));

    portIo.reset();  // an entry whose owner is gone is no longer supervised
    // 2000 ms exceed the 1000 ms of the dropped entry, so the pass below succeeds only because the
    // watchdog no longer counts it.
    AdvanceMs(2000);
    sockets->Kick();
    EXPECT_TRUE(watchdog.main());
}

// The refreshed watchdog file holds exactly the new time, whether the text before it was
// shorter, as long, or longer (left by an earlier run).
TEST_F(WatchdogClock, TheWatchdogFileHoldsExactlyTheNewTime) {
    auto file = dir / "watchdog";
    libcpp::WatchdogThread watchdog(file);
    auto entry = watchdog.Create(60000, "Port I/O thread");
    auto content = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    dir.Write("watchdog", "left by an earlier run, longer than a time\n");
    // A write that did not cut the file would leave a tail: 42 over 1700000001 would read "42",
    // newline, "0000001".
    const struct {
        time_t seconds;
        const char* expected;
    } cases[] = {
        {1700000000, "1700000000\n"},  // over a longer text
        {1700000001, "1700000001\n"},  // as long
        {42, "42\n"},                  // shorter
        {98765432100, "98765432100\n"}, // longer
        {7, "7\n"},
    };
    for (const auto& c : cases) {
        now_ = timeval{c.seconds, 0};
        // The clock jumps far beyond the 60000 ms limit between some rows, once also backwards;
        // kicking at the new time keeps the entry from expiring.
        entry->Kick();
        EXPECT_TRUE(watchdog.main());
        EXPECT_EQ(content(), c.expected);
    }
}

TEST(StatusFile, AsksTheFileSystemEachTime) {
    TempDir dir;
    StatusFile flag(dir.Path(), "gps_invalid");
    EXPECT_FALSE(flag.IsSet());
    EXPECT_THROW(flag.Read(), std::runtime_error);
    flag.Set();
    EXPECT_TRUE(flag.IsSet());
    try {
        flag.Read();
        FAIL();
    } catch (const std::runtime_error& e) {
        // A flag that was only set has no line to read, so Read throws although IsSet is true.
        // Only the fixed start of the message is compared.
        EXPECT_EQ(0u, std::string(e.what()).find("StatusFile not good: " + flag.GetPath().string() + " fail: "));
    }
    std::filesystem::remove(flag.GetPath());  // removed by another program
    EXPECT_FALSE(flag.IsSet());
    dir.Write("gps_invalid", "first line\nsecond\n");
    EXPECT_TRUE(StatusFile(dir / "gps_invalid").IsSet());
    EXPECT_EQ("first line", flag.Read());

    std::filesystem::last_write_time(flag.GetPath(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The file was dated back by one hour, 3600000 ms; 10 ms are allowed for rounding of file
    // times.
    EXPECT_GE(FileAgeMilliseconds(flag.GetPath()), 3600 * 1000 - 10);
    flag.Set();  // touches an existing file
    EXPECT_LT(FileAgeMilliseconds(flag.GetPath()), 60 * 1000);
    flag.Clear();
    EXPECT_FALSE(flag.IsSet());
    // Clearing a flag that is already gone must not throw.
    flag.Clear();
}

TEST(StatusFile, LocalStatePathFollowsTheSetting) {
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("var.lumox.path", std::filesystem::path("/tmp/state root"));
    EXPECT_EQ("/tmp/state root/enabled_features", LocalStatePath("enabled_features").string());
    // Without the setting the built-in directory is used. Erasing also keeps the shared instance
    // from carrying the test's path into later tests.
    settings.Erase("var.lumox.path");
    EXPECT_EQ("/var/local/lumox/enabled_features", LocalStatePath("enabled_features").string());
}

TEST(DateTime, EpochMilliseconds) {
    struct Case {
        ptime time;
        int64_t ms;
    };
    // Microseconds are cut, not rounded: .123456 becomes 123 ms. The special times do not throw;
    // they give the int64 limits divided by 1000, so not_a_date_time and pos_infin can no longer
    // be told apart.
    const Case cases[] = {
        {time_from_string("1970-01-01 00:00:00"), 0},
        {time_from_string("2023-11-14 22:13:20.123456"), 1700000000123},
        {time_from_string("1969-12-31 23:59:59"), -1000},
        {ptime(boost::posix_time::not_a_date_time), 9223372036854775LL},
        {ptime(boost::posix_time::pos_infin), 9223372036854775LL},
        {ptime(boost::posix_time::neg_infin), -9223372036854775LL},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ms, ToEpochMilliseconds(c.time));
    EXPECT_EQ(time_from_string("2023-11-14 22:13:20.123"), FromEpochMilliseconds(1700000000123ULL));
}

TEST(DateTime, ValidityPrintAndHelpers) {
    libcpp::DateTime now(false);
    EXPECT_TRUE(now.IsValid());
    EXPECT_FALSE(libcpp::DateTime(true).IsValid());
    EXPECT_FALSE(libcpp::DateTime(time_from_string("1970-01-01 00:00:05")).IsValid());
    EXPECT_EQ("2024-02-29 23:59:58.007", libcpp::DateTime(time_from_string("2024-02-29 23:59:58.007900")).ToString());

    timeval t = libcpp::ToTimeval(2, 5, 1250);
    // 2 minutes and 5 seconds are 125 s; the 1250 ms carry one more second and leave 250 ms.
    EXPECT_EQ(126, t.tv_sec);
    EXPECT_EQ(250000, t.tv_usec);

    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    libcpp::GetLocalTimeFields(y, mo, d, h, mi, s, ms);
    EXPECT_LT(y, 100);
    EXPECT_GE(mo, 1);
    EXPECT_LE(mo, 12);
    EXPECT_LT(ms, 1000);

    EXPECT_EQ(boost::posix_time::milliseconds(333), libcpp::ParseDuration("00:00:00.333"));
    EXPECT_EQ(boost::posix_time::hours(24), libcpp::ParseDuration("24:00:00"));
    EXPECT_THROW(libcpp::ParseDuration("45"), std::invalid_argument);
    EXPECT_THROW(libcpp::ParseDuration("ab:cd:ef"), std::invalid_argument);
}

TEST(DateTime, TimeZonesFromThePosixFormAndTheZoneFile) {
    TempDir dir;
    // The rule "-1;0;3" means the last Sunday of March, the same as M3.5.0 in the POSIX form
    // below, so both sources must describe the same zone.
    auto file = dir.Write("zones.csv",
                          "\"ID\",\"STD ABBR\",\"STD NAME\",\"DST ABBR\",\"DST NAME\",\"GMT offset\",\"DST adjustment\","
                          "\"DST Start Date rule\",\"Start time\",\"DST End date rule\",\"End time\"\n"
                          "\"Europe/Tallinn\",\"EET\",\"EET\",\"EEST\",\"EEST\",\"+02:00:00\",\"+01:00:00\","
                          "\"-1;0;3\",\"+03:00:00\",\"-1;0;10\",\"+04:00:00\"\n");
    const ptime summer = time_from_string("2024-07-01 12:00:00");
    const ptime winter = time_from_string("2024-01-01 12:00:00");
    for (const auto& zone : {libcpp::FindTimeZone("Europe/Tallinn", file),
                             libcpp::FindTimeZone("EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00", file)}) {
        ASSERT_TRUE(zone);
        // 12:00 UTC plus 2 hours, plus 1 more in summer. The +2 counts eastwards, opposite to the
        // sign in a POSIX TZ variable.
        EXPECT_EQ(15, libcpp::ToLocal(summer, zone).local_time().time_of_day().hours());
        EXPECT_EQ(14, libcpp::ToLocal(winter, zone).local_time().time_of_day().hours());
    }
}

// Log lines write times through StreamText: the same text as the stream operators.
TEST(DateTime, StreamTextIsWhatTheStreamOperatorsWrite) {
    const ptime times[] = {time_from_string("2024-03-05 10:20:30.123456"), time_from_string("2024-03-05 10:20:30"),
                           ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin)};
    for (const ptime& t : times) {
        std::ostringstream out;
        out << t;
        EXPECT_EQ(libcpp::StreamText(t), out.str());
    }
    EXPECT_EQ(libcpp::StreamText(times[0]), "2024-Mar-05 10:20:30.123456");
    // times[1] - times[0] is -0.123456 s: the hours are 0, so the minus sign has to come from the
    // whole duration.
    const boost::posix_time::time_duration durations[] = {boost::posix_time::milliseconds(1500),
                                                          boost::posix_time::hours(-26), times[1] - times[0],
                                                          boost::posix_time::time_duration(boost::posix_time::neg_infin)};
    for (const auto& d : durations) {
        std::ostringstream out;
        out << d;
        EXPECT_EQ(libcpp::StreamText(d), out.str());
    }
    EXPECT_EQ(libcpp::StreamText(durations[0]), "00:00:01.500000");
    const auto zone = libcpp::PosixTimeZone("EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00");
    ASSERT_TRUE(zone);
    EXPECT_EQ(15, libcpp::ToLocal(time_from_string("2024-07-01 12:00:00"), zone).local_time().time_of_day().hours());
    EXPECT_ANY_THROW(libcpp::PosixTimeZone("not a zone,,"));
}

TEST(Settings, ReadSystemInfoStoresWhatItCanRead) {
    TempDir dir;
    dir.Write("info/product", "RTU-7\n");
    dir.Write("info/device-id", "A1B2C3\n");
    dir.Write("info/bootcount", "17\n");
    dir.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1200000\n");
    Gateway::System::Settings s;
    s.Set("sysinfo.path", dir / "info");
    s.Set("path.sys", dir / "sys");
    s.ReadSystemInfo(log4cxx::Logger::getLogger("Test"));
    EXPECT_EQ("RTU-7", s.GetString("product"));
    EXPECT_EQ("A1B2C3", s.GetString("device-id"));
    EXPECT_EQ(17u, s.GetUInt("sys.bootcount"));
    // cpuinfo_max_freq is in kHz, so 1200000 is stored as 1200 MHz.
    EXPECT_EQ(1200u, s.GetUInt("cpu-freq"));
    // No files were written for these two keys; they stay unset and the read goes on.
    EXPECT_FALSE(s.Has("software-version"));
    EXPECT_FALSE(s.Has("cpu-board"));
    EXPECT_TRUE(s.HasValue("hostname"));
    EXPECT_TRUE(s.HasValue("uname"));
}

}  // namespace
