// The integral filter on its own, on an injected clock.
#include "formula/Integral.h"

#include "FormulaTestSupport.h"
#include "database/EventTime.h"
#include "storage/StatementQueue.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Filter::Expression::Argument;
using Filter::Integral;
using Value::Bitmask;

// Calls the integral filter directly, without FormulaAccess. Each test builds it over a switch
// argument, attaches a Recorder as the next filter and calls Step, which moves the clock and
// passes a value in. Everything runs on the test's own thread, so results can be checked at once
// without waiting. The clock and the maximum step are static and outlive a test, so SetUp and
// TearDown both set them.
class IntegralTest : public FormulaFixture {
protected:
    void SetUp() override {
        FormulaFixture::SetUp();
        clockMs = kStart;
        Integral::SetClock([] { return clockMs.load(); });
        Integral::SetMaxStep(60000);
    }
    void TearDown() override {
        Integral::SetClock({});
        // Tests change the limit through the time file, one of them down to 0, and it would
        // otherwise carry over into the next test.
        Integral::SetMaxStep(60000);
        FormulaFixture::TearDown();
    }

    // A switch argument over a value holder (state) and, when given, a buffer.
    std::unique_ptr<Argument> Switch(uint32_t state, BufferDouble* buffer = nullptr) {
        AddValue("DI_s_value", Digital(state, At("2024-01-01 10:00:00")));
        // The element is kept in the fixture so that it outlives the Argument built from it.
        element = Xml("<b value='DI_s_value'/>");
        return std::make_unique<Argument>(element, Object::DI, "AI_f1", "", "", log4cxx::Logger::getLogger("t"), buffer,
                                          0);
    }
    Recorder* Attach(Integral& integral) {
        auto* recorder = new Recorder();
        // The integral owns the recorder from here on, so the returned pointer is good only while
        // the integral lives.
        integral.AddNext(std::unique_ptr<Filter::FilterInterface>(recorder));
        return recorder;
    }
    // The time is an offset from kStart in ms, not a duration: the elapsed time is the difference
    // to the previous step. The event carries no time of its own.
    void Step(Integral& integral, int64_t at, double value, uint32_t bits = 0) {
        clockMs = kStart + at;
        integral.Call(Analog(value, boost::posix_time::not_a_date_time, bits));
    }

    XmlConfig::XMLNodeExt element;
};

TEST_F(IntegralTest, EachStepAddsTheElapsedTimeTimesTheValue) {
    Integral integral(Switch(2), ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    // The first step counts from construction, when the clock stood at kStart: 2 s x 5 = 10.
    Step(integral, 2000, 5.0, Bitmask::NotTopical);
    ASSERT_EQ(out->Count(), 1u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 10.0);
    EXPECT_EQ(static_cast<uint32_t>(out->Last()->GetBits()), static_cast<uint32_t>(Bitmask::NotTopical));
    // 120 s have passed but only 60 s x 1 are added to the 10.
    Step(integral, 122000, 1.0);  // two minutes later: the step counts 60 s at most
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 70.0);
    // The temporary stream closes at the end of the statement, so the number is on disk before the
    // step reads it. Of the 10 s that follow only 1 s counts: 70 + 1 = 71.
    std::ofstream(dir / "integral_time") << "1000\n";
    Step(integral, 132000, 1.0);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 71.0);
    // The earlier steps found no time file, yet only the last outcome is there: the status is
    // overwritten and not appended to.
    EXPECT_EQ(TempDir::Read(dir / "integral_status"), "Init update min delta time\nOK\n");
}

TEST_F(IntegralTest, StatusFileTellsAMissingTimeFile) {
    Integral integral(Switch(2), ObjectLocator::Instance());
    Attach(integral);
    Step(integral, 1000, 1.0);
    EXPECT_EQ(TempDir::Read(dir / "integral_status"),
              "Init update min delta time\nFile not found: \"" + (dir / "integral_time").string() + "\"\n");
}

TEST_F(IntegralTest, AnUnreadableTimeFileLeavesTheStepAndTheIntegralRunning) {
    std::ofstream(dir / "integral_time") << "not a number\n";
    Integral integral(Switch(2), ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    Step(integral, 2000, 3.0);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 6.0);
    // This is the limit that SetUp installed; a failed read does not touch it.
    EXPECT_EQ(Integral::GetMaxStep(), 60000u);
    EXPECT_EQ(TempDir::Read(dir / "integral_status"), "Init update min delta time\nFailed to apply value from file\n");
}

// The time file's number as a formatted read takes it, except that a minus sign or a number past
// 64 bits is refused (with a WARN, once while the file keeps it, showing at most 24 characters of
// the number) and the step stays as it was.
TEST_F(IntegralTest, ATimeFileOutOfRangeIsRefusedAndTheStepStays) {
    struct Case {
        const char* content;
        uint64_t step;   // after the read
        const char* status;
        // Counted over three steps with the same content, so 1 means the later reads stay silent.
        std::size_t warnings;
    };
    constexpr uint64_t kBefore = 1000;
    // The largest accepted number is 2^64 - 1. A plain unsigned read would wrap -1 to that maximum
    // and -18446744073709551615 to 1, so the sign itself is refused, even in -0. Text without a
    // number is refused without a warning, while leading blanks and trailing text are accepted, as
    // in the 250 ms case.
    const Case cases[] = {
        {"-1\n", kBefore, "Failed to apply value from file", 1},
        {"-18446744073709551615\n", kBefore, "Failed to apply value from file", 1},
        {"-0\n", kBefore, "Failed to apply value from file", 1},
        {"18446744073709551616\n", kBefore, "Failed to apply value from file", 1},
        {"99999999999999999999999999\n", kBefore, "Failed to apply value from file", 1},
        {"-2147483648", kBefore, "Failed to apply value from file", 1},
        {"\n", kBefore, "Failed to apply value from file", 0},
        {"ms 500\n", kBefore, "Failed to apply value from file", 0},
        {"18446744073709551615\n", 18446744073709551615u, "OK", 0},
        {"+500\n", 500, "OK", 0},
        {"  \n 250 ms\n", 250, "OK", 0},
        {"0", 0, "OK", 0},
    };
    Integral integral(Switch(2), ObjectLocator::Instance());
    Attach(integral);
    // One integral serves all cases, so the time keeps growing from case to case and never runs
    // backwards.
    int64_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // A good file first: the step is known, and a refusal of the case before is over.
        std::ofstream(dir / "integral_time") << kBefore << "\n";
        Step(integral, at += 1000, 1.0);
        ASSERT_EQ(Integral::GetMaxStep(), kBefore);
        // Opened after the step on the good file, so it counts only the warnings of this case.
        LogCapture log("Gateway.Expression.Integral");
        std::ofstream(dir / "integral_time") << c.content;
        for (int i = 0; i < 3; ++i) {
            Step(integral, at += 1000, 1.0);
            EXPECT_EQ(Integral::GetMaxStep(), c.step);
            EXPECT_EQ(TempDir::Read(dir / "integral_status"), std::string("Init update min delta time\n") + c.status + "\n");
        }
        // The expected number is the content up to its line break, at most 24 characters. Without
        // a line break find gives npos, so the minimum is 24 and substr stops at the end of the
        // text.
        EXPECT_EQ(log.CountExactly("Integral: maximum step in " + (dir / "integral_time").string() +
                                       " out of range (0..18446744073709551615 ms): " +
                                       std::string(c.content).substr(0, std::min<std::size_t>(
                                                                            std::string(c.content).find('\n'), 24)) +
                                       "; it stays 1000 ms",
                                   "WARN"),
                  c.warnings);
    }
}

TEST_F(IntegralTest, SwitchedOffItNeitherMovesNorWrites) {
    Integral integral(Switch(1), ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    Step(integral, 2000, 5.0);
    EXPECT_EQ(out->Count(), 0u);
    // No status means the switch is tested before the time file is looked at.
    EXPECT_FALSE(std::filesystem::exists(dir / "integral_status"));
    EXPECT_DOUBLE_EQ(integral.GetSum(), 0.0);
}

TEST_F(IntegralTest, SwitchEventsResetAndResume) {
    auto& s = AddBuffer("DI_s_buf");
    Integral integral(Switch(2, &s), ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    Step(integral, 1000, 10.0);
    EXPECT_DOUBLE_EQ(integral.GetSum(), 10.0);
    s.Push(Digital(1, Value::FromEpochMicroseconds((kStart + 1500) * 1000)));
    // Two results: the step's 10 and the 0 sent by the reset. It carries the event's time, +1.5 s,
    // although the clock stands at +1 s.
    ASSERT_EQ(out->Count(), 2u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 0.0);
    EXPECT_EQ(Value::ToEpochMilliseconds(out->Last()->GetTime()), kStart + 1500);
    EXPECT_FALSE(integral.IsSwitchOn());
    s.Push(Digital(2, Value::FromEpochMicroseconds((kStart + 2000) * 1000)));
    // Switching on sends nothing; the next step does.
    EXPECT_EQ(out->Count(), 2u);
    // Counted from the switch-on at +2 s, the result would be 9.5 s x 2 = 19.
    Step(integral, 11500, 2.0);  // 10 s since the reset
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 20.0);
}

TEST_F(IntegralTest, NotANumberKeepsTheTotal) {
    Integral integral(Switch(2), ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    Step(integral, 1000, 4.0);
    Step(integral, 2000, std::nan(""));
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 4.0);
    EXPECT_TRUE(out->Last()->GetBits().Test(Bitmask::Invalid));
    // The invalid step used up its second without adding to the total: 4 + 1 s x 1 = 5. Had its
    // time been carried over, the total would be 6. The Invalid bit does not stick either.
    Step(integral, 3000, 1.0);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 5.0);
    EXPECT_FALSE(out->Last()->GetBits().Test(Bitmask::Invalid));
}

TEST_F(IntegralTest, TheSumKeepsDoublePrecisionAndIsStored) {
    // The queue is shared by the whole process, so it is emptied for the count of one below to
    // hold.
    Gw::ResetStatementQueue();
    // 16777216 is 2^24, from where a float can no longer represent every whole number. Adding 1 s
    // x 1 would be lost in a float sum, while a double gives 16777217.
    auto* start = new Value::AnalogEvent(Value::AnalogValueImpl(16777216.0), 0);
    Integral integral(start, Switch(2), ObjectLocator::Instance(), "AI_f1_buf_latest");
    Recorder* out = Attach(integral);
    Step(integral, 1000, 1.0);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 16777217.0);
    std::lock_guard<std::mutex> lock(Gw::GetStatementQueueMutex());
    ASSERT_EQ(Gw::GetStatementQueue().size(), 1u);
    EXPECT_EQ(Gw::GetStatementQueue().front().id, "AI_f1_buf_latest");
    EXPECT_EQ(Gw::GetStatementQueue().front().table, "latest_values");
    EXPECT_DOUBLE_EQ(Gw::GetStatementQueue().front().value, 16777217.0);
}

TEST_F(IntegralTest, WithoutASwitchItAlwaysRuns) {
    // Without a value attribute the argument names no switch, and the integral counts as switched
    // on: 0.5 s x 2 = 1.
    element = Xml("<b/>");
    Integral integral(std::make_unique<Argument>(element, Object::DI, "AI_f1", "", "", log4cxx::Logger::getLogger("t"),
                                                 nullptr, 0),
                      ObjectLocator::Instance());
    Recorder* out = Attach(integral);
    Step(integral, 500, 2.0);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 1.0);
}

}  // namespace
