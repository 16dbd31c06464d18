// The event generator's digital points that report the unit's own status: the power manager's
// segment, the flag files of the time sources and the board's power inputs.
#include <gtest/gtest.h>

#include <fstream>

#include "GeneratorFixture.h"
#include "PowerSegment.h"
#include "board/FakeBoardRoot.h"
#include "board/HalBase.h"

namespace pt = boost::posix_time;
namespace Gen = Gateway::Protocol::EventGenerator;
using lumox::test::GenObj;
using lumox::test::GeneratorFixture;
using lumox::test::PowerSegment;

namespace {

// A digital object gives 2 for on and 1 for off. A 0 is neither: it is the setup's value, not yet
// replaced.
constexpr uint32_t kOn = 2;
constexpr uint32_t kOff = 1;
// The same number as kOn, but it is compared with the bits and never with the value.
constexpr uint32_t kNotTopical = 2;

struct State {
    uint32_t value;
    uint32_t bits;
};

class StatusFixture : public GeneratorFixture {
protected:
    // One run of the digital object; the event it made.
    State Run(std::size_t index, const std::string& id) {
        // Runs in the test's own thread, so the event is in the sink when the call returns and no
        // waiting is needed.
        DigitalAt(index).GenerateEvent();
        const auto last = Sink(id).Last();
        // With no event at all the bits are 0xff, which no test expects, so a silent object cannot
        // pass for one with value 0. If an earlier event exists, that one is returned.
        if (!last) return {0, 0xff};
        return {last->GetUnsigned(), last->GetBits().Word()};
    }
};

}  // namespace

TEST_F(StatusFixture, PowerStatusFollowsTheSegment) {
    PowerSegment segment("follow");
    // Set before Make(), so the generator meets this name whenever it reads the setting.
    Gateway::System::Settings::Instance().Set("evgen.power-shm.name", boost::any(segment.Name()));
    Make({{"DI", "power-tester-status", "", ""},
          {"DI", "battery-tester-status", "", ""},
          {"DI", "missing-power", "", ""},
          {"DI", "battery-testing", "", ""}});
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(DigitalAt(i).GetPeriod(), pt::seconds(1));
    // Two profile texts lead to one profile, so both objects must agree in the runs below.
    EXPECT_EQ(DigitalAt(0).GetProfile(), Gen::GP_DI_BAT_TESTER_STATUS);
    EXPECT_EQ(DigitalAt(1).GetProfile(), Gen::GP_DI_BAT_TESTER_STATUS);

    // Each step beats first, to keep the standing heartbeat out of what is tested here.
    segment.Beat();
    segment.Status().missingPower = 1;
    segment.Status().batteryTesting = 0;
    EXPECT_EQ(Run(0, "DI_0").value, kOn);
    EXPECT_EQ(Run(1, "DI_1").value, kOn);
    State missing = Run(2, "DI_2");
    EXPECT_EQ(missing.value, kOn);
    EXPECT_EQ(missing.bits, 0u);
    State testing = Run(3, "DI_3");
    EXPECT_EQ(testing.value, kOff);
    EXPECT_EQ(testing.bits, 0u);

    segment.Beat();
    segment.Status().batteryTesting = 1;
    EXPECT_EQ(Run(3, "DI_3").value, kOn);
    segment.Beat();
    // 255 keeps the last value, on from the step before, and marks it NotTopical. The 7 further
    // down keeps the value as well but leaves the bits clear.
    segment.Status().batteryTesting = 255;
    testing = Run(3, "DI_3");
    EXPECT_EQ(testing.value, kOn);
    EXPECT_EQ(testing.bits, kNotTopical);
    segment.Beat();
    segment.Status().batteryTesting = 7;  // not a known state: the value stays
    testing = Run(3, "DI_3");
    EXPECT_EQ(testing.value, kOn);
    EXPECT_EQ(testing.bits, 0u);
}

TEST_F(StatusFixture, AHeartbeatThatStandsStillForTenSamplesIsNotTopical) {
    PowerSegment segment("still");
    Gateway::System::Settings::Instance().Set("evgen.power-shm.name", boost::any(segment.Name()));
    Make({{"DI", "missing-power", "", ""}, {"DI", "power-tester-status", "", ""}});
    segment.Beat();
    segment.Status().missingPower = 1;
    State state{};
    int runs = 0;
    // The break skips the increment, so runs counts the topical runs before the first NotTopical
    // one: 9 means that the tenth run raised the bit. The limit of 20 ends the loop if it never
    // comes.
    for (; runs < 20; ++runs) {
        state = Run(0, "DI_0");
        if (state.bits == kNotTopical) break;
    }
    EXPECT_EQ(runs, 9);  // the tenth sample equals the oldest one held
    EXPECT_EQ(state.value, kOn);
    // After ten runs without a beat the tester status turns to off, while missing-power above kept
    // its on and only changed its bits.
    for (int i = 0; i < 10; ++i) Run(1, "DI_1");
    EXPECT_EQ(Run(1, "DI_1").value, kOff);
    // The power manager runs again.
    segment.Beat();
    // One beat is enough: the very next run of either object is back to its live value.
    state = Run(0, "DI_0");
    EXPECT_EQ(state.bits, 0u);
    EXPECT_EQ(Run(1, "DI_1").value, kOn);
}

TEST_F(StatusFixture, WithoutTheSegmentPowerStatusIsOffOrNotTopical) {
    Gateway::System::Settings::Instance().Set("evgen.power-shm.name", boost::any(std::string("lumox-test-pwr-none")));
    Make({{"DI", "power-tester-status", "", ""}, {"DI", "battery-empty", "", ""}});
    // For the tester status a missing segment is itself an answer, a topical off. battery-empty
    // has nothing to report and so keeps its value as NotTopical.
    State tester = Run(0, "DI_0");
    EXPECT_EQ(tester.value, kOff);
    EXPECT_EQ(tester.bits, 0u);
    State empty = Run(1, "DI_1");
    EXPECT_EQ(empty.value, 0u);  // the setup's value, kept
    EXPECT_EQ(empty.bits, kNotTopical);
}

TEST_F(StatusFixture, FlagFilesDriveNtpAndGps) {
    Make({{"DI", "ntp-invalid", "", ""}, {"DI", "gps-invalid", "", ""}});
    // Neither in use: NotTopical, whatever the error files say.
    dir.Write("var/errors/ntp_invalid", "");
    EXPECT_EQ(Run(0, "DI_0").bits, kNotTopical);
    EXPECT_EQ(Run(1, "DI_1").bits, kNotTopical);

    // The files are looked at on each run: Make() is not called again, and the same objects now
    // give topical values.
    dir.Write("var/ntp_is_enabled", "");
    dir.Write("var/gps_is_enabled", "");
    EXPECT_EQ(Run(0, "DI_0").value, kOn);
    EXPECT_EQ(Run(1, "DI_1").value, kOff);
    // With this file gone and none in the other place yet, the NTP point has to fall back to off.
    std::filesystem::remove(dir / "var/errors/ntp_invalid");
    EXPECT_EQ(Run(0, "DI_0").value, kOff);
    // The second place of the NTP flag; the GPS flag never looks there.
    dir.Write("tmp/ntp_invalid", "");
    EXPECT_EQ(Run(0, "DI_0").value, kOn);
    dir.Write("tmp/gps_invalid", "");
    EXPECT_EQ(Run(1, "DI_1").value, kOff);
    std::filesystem::create_directories(dir / "var/errors/gps_invalid");  // any file type counts
    const State gps = Run(1, "DI_1");
    EXPECT_EQ(gps.value, kOn);
    EXPECT_EQ(gps.bits, 0u);
}

TEST_F(StatusFixture, BoardPowerInputsFollowTheirLines) {
    lumox::test::FakeBoardRoot board;
    // The first number is the one by which the code asks for a line, the second the one of its
    // GPIO directory and of SetValue(). power1 follows 70 and power2 follows 71.
    board.DefineLine(30, 70, "", "1");
    board.DefineLine(31, 71, "", "0");
    Make({{"DI", "power1", "", ""}, {"DI", "power2", "", ""}, {"DI", "Power1", "", ""}});
    EXPECT_EQ(DigitalAt(0).GetProfile(), Gen::GP_DI_GPIO_PWR_M);
    EXPECT_EQ(DigitalAt(1).GetProfile(), Gen::GP_DI_GPIO_PWR_R);
    EXPECT_EQ(DigitalAt(2).GetProfile(), Gen::GP_LINEAR);  // case matters
    EXPECT_EQ(Run(0, "DI_0").value, kOn);
    EXPECT_EQ(Run(1, "DI_1").value, kOff);
    // Both levels are turned round without a new Make(), which shows that a run reads the line
    // afresh and does not repeat an earlier reading.
    board.SetValue(70, "0");
    board.SetValue(71, "1");
    EXPECT_EQ(Run(0, "DI_0").value, kOff);
    const State second = Run(1, "DI_1");
    EXPECT_EQ(second.value, kOn);
    EXPECT_EQ(second.bits, 0u);
}

// A power input whose line cannot be read keeps its value and is not topical: never "off".
TEST_F(StatusFixture, AnUnreadableBoardInputKeepsItsValueNotTopical) {
    lumox::test::FakeBoardRoot board;
    board.DefineLine(30, 70, "", "1");
    Make({{"DI", "power1", "", ""}});
    // A good reading first, so that there is an on to keep.
    EXPECT_EQ(Run(0, "DI_0").value, kOn);
    // The temporary stream empties the file and closes it at once, so the runs below find a file
    // that exists but holds no level.
    std::ofstream(board.Gpio() / "gpio70" / "value", std::ios::trunc);  // nothing to read
    // Three runs, as a kept value must not decay to off with repeated failures.
    for (int i = 0; i < 3; ++i) {
        const State state = Run(0, "DI_0");
        EXPECT_EQ(state.value, kOn);
        EXPECT_EQ(state.bits, kNotTopical);
    }
}

TEST_F(StatusFixture, AnUndefinedBoardInputIsNotTopical) {
    lumox::test::FakeBoardRoot board;
    // Only the line of power1 is defined. power2 finds none, so it never gets past the setup's 0.
    board.DefineLine(30, 70, "", "1");
    Make({{"DI", "power2", "", ""}});
    const State state = Run(0, "DI_0");
    EXPECT_EQ(state.value, 0u);
    EXPECT_EQ(state.bits, kNotTopical);
}
