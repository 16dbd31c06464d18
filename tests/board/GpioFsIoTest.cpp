/*
 * Runs the file-based digital inputs and outputs against a fake GPIO directory and checks what
 * they write to the export, direction and value files, what they report and what they log. Inputs
 * are followed through good, failing and recovering reads, outputs through creation and later Set
 * and Clear calls. The tests change the fake files between calls to play the kernel or another
 * process, so the order of steps within a test matters.
 */
#include "board/GpioFsIo.h"
#include "board/HalException.h"

#include "FakeBoardRoot.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace libcpp::Hardware;
using namespace libcpp::Hardware::GpioFs;
namespace fs = std::filesystem;

namespace {

class GpioFsIoTest : public ::testing::Test {
protected:
    lumox::test::LogCapture log;
    lumox::test::FakeBoardRoot root;

    // Comparing just the last byte keeps the checks valid whether a write replaces the file's
    // content or adds to it. An empty file gives a null character, which matches neither '0' nor
    // '1'.
    char LastValueByte(uint32_t pin) const {
        const std::string v = root.Value(pin);
        return v.empty() ? '\0' : v.back();
    }
};

}  // namespace

TEST_F(GpioFsIoTest, InputOnAnExportedLineReadsItsValue) {
    root.AddLine(37, "in", "1");
    GpioFsDigitalInput in(37);
    EXPECT_TRUE(in.IsReady());
    EXPECT_TRUE(in.IsAvailable());
    EXPECT_STREQ("GPIO-fs Digital Input", in.GetDescription());
    EXPECT_EQ("37", root.Exported());
    EXPECT_EQ("in", root.Direction(37));
    EXPECT_TRUE(in.IsSet());
    // The file changes behind the open input, so the next call must fetch the value again and not
    // return what it read before.
    root.SetValue(37, "0");
    EXPECT_FALSE(in.IsSet());
    EXPECT_EQ(std::optional<bool>(false), in.Read());
    const std::string path = (root.Gpio() / "gpio37" / "value").string();
    EXPECT_EQ(1u, log.CountExactly("GPIO isSet(): value: true(" + path + ")", "INFO"));
    // Two calls saw the value 0 but there is one line for it: a repeated value is not logged
    // again.
    EXPECT_EQ(1u, log.CountExactly("GPIO isSet(): value: false(" + path + ")", "INFO"));
    EXPECT_FALSE(log.Of("Gateway.HAL-gpio-fs.gpio37in").empty());
}

TEST_F(GpioFsIoTest, InvertedInputSwapsTheSense) {
    root.AddLine(38, "in", "0");
    InvertedGpioFsDigitalInput in(38);
    EXPECT_STREQ("Inverted GPIO-fs Digital Input", in.GetDescription());
    EXPECT_TRUE(in.IsSet());
    root.SetValue(38, "1");
    EXPECT_FALSE(in.IsSet());
}

// An unreadable value file is a failed read, never an active input, inverted or not; read every
// cycle, it is logged once and then counted.
TEST_F(GpioFsIoTest, UnreadableValueFileIsAFailedRead) {
    const struct {
        const char* what;
        bool inverted;
        bool valueIsDirectory;  // opens, but cannot be read
    } cases[] = {
        {"plain, value file missing", false, false},
        {"inverted, value file missing", true, false},
        {"plain, value file unreadable", false, true},
        {"inverted, value file unreadable", true, true},
    };
    uint32_t pin = 40;
    for (const auto& c : cases) {
        // Each case gets its own line, 41 to 44, so that paths and log counts of one case cannot
        // mix with those of another.
        ++pin;
        root.AddUnexportedLine(pin);
        if (c.valueIsDirectory) fs::create_directories(root.Gpio() / ("gpio" + std::to_string(pin)) / "value");
        std::unique_ptr<GpioFsDigitalInput> in(c.inverted ? new InvertedGpioFsDigitalInput(pin)
                                                          : new GpioFsDigitalInput(pin));
        // Drops what construction logged, so that the count below covers the reads alone.
        log.Clear();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(std::nullopt, in->Read()) << c.what;
            // For the inverted input this is the critical check: inverting a failed read that was
            // taken as false would report an active input.
            EXPECT_FALSE(in->IsSet()) << c.what;
        }
        const std::string path = (root.Gpio() / ("gpio" + std::to_string(pin)) / "value").string();
        // Two rounds of Read and IsSet make four failed reads, but one error line.
        EXPECT_EQ(1u, log.CountExactly("GPIO isSet(): file IO error for " + path, "ERROR")) << c.what;
    }
}

TEST_F(GpioFsIoTest, InputThatCouldNotBeSetUpIsAFailedRead) {
    // No line directory: the direction cannot be written.
    InvertedGpioFsDigitalInput in(50);
    EXPECT_FALSE(in.IsReady());
    // Availability tells a real point from a fake one and stays true; the failed setup shows in
    // IsReady.
    EXPECT_TRUE(in.IsAvailable());
    EXPECT_EQ(1u, log.CountExactly("Unable to open GPIO direction file", "ERROR"));
    EXPECT_EQ(std::nullopt, in.Read());
    EXPECT_FALSE(in.IsSet());
}

TEST_F(GpioFsIoTest, InputOpensAValueFileThatAppearsLater) {
    root.AddUnexportedLine(51);
    GpioFsDigitalInput in(51);
    EXPECT_TRUE(in.IsReady());
    // The first failure is logged at once and the other two are only counted, which gives the "2
    // more times" expected after the recovery.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::nullopt, in.Read());
    root.SetValue(51, "1");
    EXPECT_EQ(std::optional<bool>(true), in.Read());
    // The failures are over: the count not yet written is told, and a new failure is logged anew.
    const std::string path = (root.Gpio() / "gpio51" / "value").string();
    EXPECT_EQ(1u, log.CountExactly("GPIO isSet(): file IO error for " + path, "ERROR"));
    EXPECT_EQ(1u, log.CountExactly("GPIO isSet(): file IO error for " + path + ": 2 more times", "INFO"));
    EXPECT_EQ(std::optional<bool>(true), in.Read());
    // Truncating leaves a file that opens but holds no value. It counts as a failed read, and
    // since a good read came before, it is logged as a new error, the second in total.
    std::ofstream(root.Gpio() / "gpio51" / "value", std::ios::trunc);  // nothing to read
    EXPECT_EQ(std::nullopt, in.Read());
    EXPECT_EQ(2u, log.CountExactly("GPIO isSet(): file IO error for " + path, "ERROR"));
}

TEST_F(GpioFsIoTest, OutputNotYetExportedStartsDrivenLow) {
    for (bool inverted : {false, true}) {
        const uint32_t pin = inverted ? 61 : 60;
        root.AddUnexportedLine(pin);
        std::unique_ptr<GpioFsDigitalOutput> out(inverted ? new InvertedGpioFsDigitalOutput(pin, true)
                                                          : new GpioFsDigitalOutput(pin, true));
        EXPECT_EQ(std::to_string(pin), root.Exported());
        EXPECT_EQ("low", root.Direction(pin));
        // The line is driven low in both cases. Low means off for the plain output and on for the
        // inverted one, so IsSet equals the inverted flag.
        EXPECT_EQ(inverted, out->IsSet());
        EXPECT_STREQ(inverted ? "Inverted GPIO-fs Digital Output" : "GPIO-fs Digital Output", out->GetDescription());
    }
}

TEST_F(GpioFsIoTest, OutputNotConfiguredOnCreateLeavesTheDirection) {
    root.AddUnexportedLine(62);
    GpioFsDigitalOutput out(62, false);
    EXPECT_EQ("62", root.Exported());
    // The line break belongs to the text the fake line started with. The outputs write their
    // direction without one, so its presence proves that the file was not touched.
    EXPECT_EQ("in\n", root.Direction(62));
}

// Although configuring on creation is asked for, a line that is already exported keeps its
// direction until the first Set, so creating the object does not disturb a level in use.
TEST_F(GpioFsIoTest, OutputOnAnExportedLineConfiguresOnFirstSet) {
    root.AddLine(63, "in", "");
    GpioFsDigitalOutput out(63, true);
    EXPECT_EQ("", root.Exported());
    EXPECT_EQ("in\n", root.Direction(63));
    EXPECT_EQ(1u, log.CountExactly("already exported", "DEBUG"));

    out.Set();
    // Writing "high" makes the line an output and sets its level in one step, with no moment at
    // the wrong level.
    EXPECT_EQ("high", root.Direction(63));
    EXPECT_EQ("1", root.Value(63));
    EXPECT_TRUE(out.IsSet());

    // The fake file still holds the "high" just written, while the kernel would answer "out".
    // Without this step the next call would meet a direction text that real hardware does not
    // show.
    root.SetDirection(63, "out");  // as the kernel shows it
    log.Clear();
    out.Clear();
    EXPECT_EQ(0u, log.CountExactly("Incorrect GPIO direction, reconfiguring now."));
    EXPECT_EQ('0', LastValueByte(63));
    EXPECT_FALSE(out.IsSet());

    root.SetDirection(63, "in");  // someone else changed it
    // The direction is checked on later calls too: finding "in", Set warns and writes "high" again
    // before the value counts.
    out.Set();
    EXPECT_EQ(1u, log.CountExactly("Incorrect GPIO direction, reconfiguring now.", "WARN"));
    EXPECT_EQ("high", root.Direction(63));
    EXPECT_EQ('1', LastValueByte(63));
}

TEST_F(GpioFsIoTest, InvertedOutputDrivesTheOtherLevel) {
    root.AddLine(64, "out", "");
    InvertedGpioFsDigitalOutput out(64, true);
    out.Set();
    // Set on an inverted output means the low level, in the direction text as well as in the
    // value, while IsSet keeps reporting the logical state.
    EXPECT_EQ("low", root.Direction(64));
    EXPECT_EQ('0', LastValueByte(64));
    EXPECT_TRUE(out.IsSet());
    root.SetDirection(64, "out");
    out.Clear();
    EXPECT_EQ('1', LastValueByte(64));
    EXPECT_FALSE(out.IsSet());
}

// Set and Clear report a value file that cannot be opened, and change nothing.
TEST_F(GpioFsIoTest, SetAndClearFailWhenTheValueFileCannotBeOpened) {
    // This line has a direction file but no value file, so creation can configure it and the
    // failure comes only with Set or Clear.
    root.AddUnexportedLine(65);
    GpioFsDigitalOutput out(65, true);
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"Set", [&] { out.Set(); }, "Set: I/O not initialized"},
        {"Clear", [&] { out.Clear(); }, "Clear: I/O not initialized"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the test, so the Clear case still runs if Set
            // did not throw.
            ADD_FAILURE() << c.what << " did not fail";
        } catch (const DigitalOutputFailed& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_EQ(1u, log.CountExactly(c.message, "WARN"));
        EXPECT_FALSE(out.IsSet());
    }
    // Once the line shows its value file, Set works.
    root.SetValue(65, "0");
    root.SetDirection(65, "out");
    // The same object recovers: a failed call does not keep later ones from opening the value
    // file.
    out.Set();
    EXPECT_TRUE(out.IsSet());
}

TEST_F(GpioFsIoTest, DirectionErrorsOfSetReachTheCaller) {
    GpioFsDigitalOutput out(66, true);  // no line at all
    EXPECT_THROW(out.Set(), HalException);
    // The exception must leave the remembered state unchanged, or the output would claim to be on
    // without having been driven.
    EXPECT_FALSE(out.IsSet());
}

TEST_F(GpioFsIoTest, DestructionClosesTheValueFile) {
    root.AddLine(67, "in", "1");
    {
        // The inner scope ends the input's life before the log is checked, since the close line is
        // written on destruction.
        GpioFsDigitalInput in(67);
        EXPECT_TRUE(in.IsSet());
    }
    const std::string path = (root.Gpio() / "gpio67" / "value").string();
    EXPECT_EQ(1u, log.CountExactly("close file" + path, "DEBUG"));
}
