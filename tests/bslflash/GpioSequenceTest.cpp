// The entry and reset patterns on the test and reset pins.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include "bslflash/BslError.h"
#include "bslflash/GpioSequences.h"

namespace {

using std::chrono::microseconds;

// Lines held in memory; records every pin change with the time it happens at.
class FakeLines : public bsl::GpioLines {
public:
    std::set<std::string> present{"RST", "TST"};
    // Name of a line whose request throws, as if another process held it; empty for none.
    std::string busy;
    // Simulated time, moved on only by the sleeper, so the logged times are exact and the tests do
    // not wait.
    microseconds now{0};
    std::vector<std::string> log;  // "<time us> <name> <pin level>" and "release <name>"

    std::optional<bsl::LineLocation> Find(const std::string& name) override
    {
        if (present.count(name) == 0) {
            return std::nullopt;
        }
        return bsl::LineLocation{"gpiochip1", 3};
    }

    std::unique_ptr<bsl::OutputLine> RequestOutput(const std::string& name, bool activeLow, int initial) override
    {
        if (name == busy) {
            throw bsl::GpioError(name + ": busy");
        }
        auto line = std::make_unique<Line>(*this, name, activeLow);
        // The starting level is logged like any later change, so it appears as the line's first
        // row.
        line->Set(initial);
        return line;
    }

    // The sleeper refers to this object's clock and must not outlive it.
    bsl::Sleeper Sleep()
    {
        return [this](microseconds d) { now += d; };
    }

private:
    class Line : public bsl::OutputLine {
    public:
        Line(FakeLines& owner, std::string name, bool activeLow) : owner_(owner), name_(std::move(name)), activeLow_(activeLow) {}
        void Set(int value) override
        {
            // Logs the level on the pin, not the logical value: with activeLow a 1 is recorded as
            // 0.
            const int pin = activeLow_ ? !value : value;
            owner_.log.push_back(std::to_string(owner_.now.count()) + " " + name_ + " " + std::to_string(pin));
        }
        ~Line() override { Release(); }
        void Release() override
        {
            // Logs the release once, even when an explicit Release is followed by destruction. A
            // line dropped because of an exception is logged as well.
            if (!released_) {
                released_ = true;
                owner_.log.push_back("release " + name_);
            }
        }

    private:
        bool released_ = false;
        FakeLines& owner_;
        std::string name_;
        bool activeLow_;
    };
};

// Reset is low from 200800 to 200880, and the test pin rises twice in that window, at 200820 and
// 200860. The lines are released in the reverse of the order they were requested.
const std::vector<std::string> kEntry = {
    "0 TST 1", "0 RST 1", "200000 TST 0", "200800 RST 0", "200820 TST 1", "200840 TST 0",
    "200860 TST 1", "200880 RST 1", "200900 TST 0", "release RST", "release TST",
};
// The test pin stays low throughout while reset is pulled low for 100 us.
const std::vector<std::string> kReset = {
    "0 TST 0", "0 RST 1", "200000 RST 0", "200100 RST 1", "release RST", "release TST",
};

std::vector<std::string> Inverted(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (std::string row : log) {
        // Release rows carry no level. In the others the level is the last character, so flipping
        // it leaves time and name intact.
        if (row.rfind("release", 0) != 0) {
            row.back() = row.back() == '1' ? '0' : '1';
        }
        out.push_back(row);
    }
    return out;
}

TEST(GpioSequence, EntryAndResetLevelsAndDelays)
{
    using Sequence = void (*)(bsl::GpioLines&, const bsl::PinNames&, const bsl::Sleeper&, std::ostream&);
    struct Case {
        Sequence run;
        std::vector<std::string> log;
        microseconds total;
    };
    for (const Case& c : {Case{bsl::RunEntrySequence, kEntry, microseconds(200920)},
                          Case{bsl::RunResetSequence, kReset, microseconds(200200)}}) {
        // Polarity may change the levels but neither the order nor the times.
        for (bool activeLow : {false, true}) {
            FakeLines lines;
            std::ostringstream err;
            c.run(lines, bsl::PinNames{"RST", "TST", activeLow}, lines.Sleep(), err);
            EXPECT_EQ(lines.log, activeLow ? Inverted(c.log) : c.log);
            // Catches the wait after the last pin change, which the log cannot show: entry ends
            // its changes at 200900 but takes 200920 in all.
            EXPECT_EQ(lines.now, c.total);
            EXPECT_EQ(err.str(), "");
        }
    }
}

TEST(GpioSequence, MissingOrBusyLine)
{
    // With either line absent, both sequences must leave the other pin alone and not sleep, so
    // presence is settled before anything is driven.
    for (const char* missing : {"RST", "TST"}) {
        FakeLines lines;
        lines.present.erase(missing);
        std::ostringstream err;
        bsl::RunEntrySequence(lines, bsl::PinNames{"RST", "TST", false}, lines.Sleep(), err);
        bsl::RunResetSequence(lines, bsl::PinNames{"RST", "TST", false}, lines.Sleep(), err);
        EXPECT_TRUE(lines.log.empty());
        EXPECT_EQ(lines.now.count(), 0);
    }
    FakeLines lines;
    lines.busy = "RST";
    std::ostringstream err;
    bsl::RunEntrySequence(lines, bsl::PinNames{"RST", "TST", false}, lines.Sleep(), err);
    // The test line is already driven when the request for reset throws. It must be released
    // again, and the error must end up in the stream instead of reaching the caller.
    EXPECT_EQ(lines.log, (std::vector<std::string>{"0 TST 1", "release TST"}));
    EXPECT_EQ(err.str(), "RST: busy\n");
}

}  // namespace
