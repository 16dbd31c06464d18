/*
 * Builds throwaway sysfs-like and device-tree-like directories, lets the HAL detect its board from
 * them, and checks the chosen name, the revision and the log lines. Detection takes two steps: the
 * base-board word picks the board, then an expander label, strapping inputs and, for JQT, a
 * rev-min file settle the revision. Tests must finish laying out the tree before they ask for a
 * HAL. detectHal builds a new HAL on every call, while getHal keeps one until resetHal, so table
 * tests use the former and sharing tests the latter.
 */
#include "board/Boards.h"

#include "FakeBoardRoot.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace libcpp::Hardware;
using namespace libcpp::Hardware::GpioFs;
using std::string_literals::operator""s;

namespace {

// The members are destroyed in reverse order, so the log capture outlives the tree and is already
// in place when the tree is built.
class BoardsTest : public ::testing::Test {
protected:
    lumox::test::LogCapture log;
    lumox::test::FakeBoardRoot root;
};

}  // namespace

TEST_F(BoardsTest, BaseBoardWordSelectsTheBoard) {
    // The s suffix matters: "HBX\0"s is a four-character string with its NUL, whereas a plain
    // "HBX\0" converted to std::string would stop at the NUL and lose it.
    const struct {
        bool model;
        std::string baseBoard;  // empty: no file
        const char* name;
    } cases[] = {
        {true, "HBX\0"s, "HBX"},
        {true, "JQT\0"s, "JQT"},
        {true, "WNZ\0"s, "WNZ"},
        {true, "VXQ\0"s, "VXQ"},
        {true, "VX3\0"s, "VX3"},
        {true, "VX3\0\n"s, "VX3"},
        {true, "HBX", "VXQ"},       // without its NUL the word is cut to "HB"
        {true, "XYZ\0"s, "VXQ"},    // unknown board
        {true, "H", "VXQ"},         // one character: empty word
        {true, "", "VXQ"},          // no base-board
        {true, "\n", "VXQ"},        // base-board without a word
        {false, "HBX\0"s, "VXQ"},   // no model: base-board not read
    };
    root.AddJqtSubdirectories();
    for (const auto& c : cases) {
        lumox::test::FakeBoardRoot board;  // a fresh tree per case
        board.AddJqtSubdirectories();
        if (c.model) board.SetModel();
        if (!c.baseBoard.empty()) board.SetBaseBoard(c.baseBoard);
        // Cleared for each row, since the default-HAL warning is counted per case.
        log.Clear();
        spHalType hal = HalBase::detectHal();
        ASSERT_TRUE(hal);
        EXPECT_EQ(c.name, hal->name) << c.baseBoard;
        // VXQ is both a real board and the fallback. The row that names it properly must not warn;
        // every other row ending in VXQ got there by fallback and must warn once. For example,
        // "XYZ\0"s gives VXQ with one warning, "VXQ\0"s gives VXQ with none.
        const bool isDefault = std::string(c.name) == "VXQ" && c.baseBoard != "VXQ\0"s;
        EXPECT_EQ(isDefault ? 1u : 0u, log.CountExactly("Using default hal", "WARN")) << c.baseBoard;
    }
}

TEST_F(BoardsTest, UnreadableBaseBoard) {
    root.SetModel();
    // A directory in place of the file counts as no base-board at all: the fallback is warned
    // about, but no read error is logged. The whitespace-only file further down does exist, so
    // that one is reported as an error.
    std::filesystem::create_directories(root.DeviceTree() / "info" / "base-board");  // not a regular file
    EXPECT_EQ("VXQ", HalBase::detectHal()->name);
    EXPECT_EQ(1u, log.CountExactly("Using default hal", "WARN"));
    EXPECT_EQ(0u, log.Count("Can't"));

    // The directory has to go first, or it would stand where the regular file is to be written.
    std::filesystem::remove_all(root.DeviceTree() / "info");
    root.SetBaseBoard("\n \t");
    log.Clear();
    EXPECT_EQ("VXQ", HalBase::detectHal()->name);
    EXPECT_EQ(1u, log.CountExactly("Can't read \"base-board\"", "ERROR"));
}

// Points belong to their HAL: the same index asked for through either pointer gives the same
// object.
TEST_F(BoardsTest, GetHalIsBuiltOnceAndShared) {
    root.SetModel();
    root.SetBaseBoard("WNZ\0"s);
    spHalType first = HalBase::getHal();
    spHalType second = HalBase::getHal();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ("WNZ", first->name);
    auto point = first->Create<DigitalOutput>(7);
    EXPECT_EQ(point.get(), second->Create<DigitalOutput>(7).get());

    HalBase::resetHal();
    spHalType third = HalBase::getHal();
    // The local variable first still holds the old HAL, so its address cannot have been reused and
    // differing pointers prove a new object.
    EXPECT_NE(first.get(), third.get());
    EXPECT_NE(HalBase::detectHal().get(), third.get());
}

// A constructor that throws must leave nothing cached. Once the export file is back, the next
// getHal call builds the HAL without any resetHal in between.
TEST_F(BoardsTest, FailedConstructionIsRetried) {
    std::filesystem::remove(root.Gpio() / "export");
    EXPECT_THROW(HalBase::getHal(), HalFailedToInitialize);
    root.Dir().Write("sys/class/gpio/export", "");
    EXPECT_EQ("VXQ", HalBase::getHal()->name);
}

// Several threads asking for the HAL and for points at once share one HAL and one point
// per index.
TEST_F(BoardsTest, ConcurrentUsersShareOneHalAndItsPoints) {
    // Indexes 1 to 12 map to pins 201 to 212. No model is set, so the HAL under test is the
    // default VXQ.
    for (uint32_t index = 1; index <= 12; ++index) root.DefineLine(index, 200 + index);
    root.Define("out20", "_PIN=220\n_INDEX=20\n_DIRECTION=out\n");
    root.AddLine(220, "out", "");
    constexpr int kThreads = 6;
    // Sized before the threads start: each thread appends to its own element, so no lock is needed
    // and no reallocation moves the elements.
    std::vector<std::vector<const void*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&, t] {
            spHalType hal = HalBase::getHal();
            seen[t].push_back(hal.get());
            for (uint32_t index = 1; index <= 16; ++index) {  // 13..16 are fakes
                auto in = hal->Create<DigitalInput>(index);
                in->IsSet();
                seen[t].push_back(in.get());
            }
            auto out = hal->Create<DigitalOutput>(20);
            for (int i = 0; i < 20; ++i) {
                (i + t) % 2 ? out->Set() : out->Clear();
                out->IsSet();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0], seen[t]);
    // One HAL plus 16 inputs makes 17 distinct addresses. Output 20 is not recorded.
    EXPECT_EQ(17u, std::set<const void*>(seen[0].begin(), seen[0].end()).size());
    // Six threads ask for 13 to 16, yet each fake is announced once. Inputs 37 and 101 are
    // undefined too and are read when VXQ works out its revision.
    for (uint32_t index : {13u, 14u, 15u, 16u, 37u, 101u}) {
        EXPECT_EQ(1u, log.CountExactly("Desired pin, " + std::to_string(index) + ", is not available. Using fake io."));
    }
}

TEST_F(BoardsTest, RevisionTable) {
    // A code is the sum of the set straps: 12 is 4 + 8, so 252 and 253 read 1 while 37 and 101
    // read 0, which on HBX with its expander means rev 6. An expander with the wrong label counts
    // as none. On JQT, rev-min 3 lifts code 15 from rev 1 to 3, but rev-min 4 leaves code 12 at
    // rev 8.
    const struct {
        const char* board;
        const char* chip;         // expander chip directory, nullptr: none
        const char* label;
        int code;                 // strapping inputs (bit 0: 37, 1: 101, 2: 252, 3: 253); -1: none defined
        const char* revMin;       // nullptr: no rev-min file
        uint32_t rev;
        const char* message;      // expected error or warning, nullptr: none
    } cases[] = {
        {"HBX", nullptr, nullptr, 12, nullptr, 1, "Can not detect baseboard revision: using HBX rev1"},
        {"HBX", "gpiochip508", "pca9554", 12, nullptr, 1, "Can not detect baseboard revision: using HBX rev1"},
        {"HBX", "gpiochip508", "pca9536", 12, nullptr, 6, nullptr},
        {"HBX", "gpiochip508", "pca9536", 13, nullptr, 5, nullptr},
        {"HBX", "gpiochip508", "pca9536", 14, nullptr, 2, nullptr},
        {"HBX", "gpiochip508", "pca9536", 15, nullptr, 1, nullptr},
        {"HBX", "gpiochip508", "pca9536", 3, nullptr, 5, "Unknown rev bits 0x3, using default HBX rev5"},
        {"HBX", "gpiochip508", "pca9536", -1, nullptr, 5, "Unknown rev bits 0x0, using default HBX rev5"},
        {"WNZ", nullptr, nullptr, 10, nullptr, 2, "Can not detect baseboard revision: using WNZ rev2"},
        {"WNZ", "gpiochip500", "pca9536", 10, nullptr, 4, nullptr},
        {"WNZ", "gpiochip500", "pca9536", 11, nullptr, 3, nullptr},
        {"WNZ", "gpiochip500", "pca9536", 12, nullptr, 2, nullptr},
        {"WNZ", "gpiochip500", "pca9536", 13, nullptr, 2, "Unknown rev bits 0xd, using default WNZ rev2"},
        {"JQT", nullptr, nullptr, 15, nullptr, 1, "Can not detect baseboard revision: using JQT rev1"},
        {"JQT", nullptr, nullptr, 15, "7\n", 7, "Can not detect baseboard revision: using JQT rev7"},
        {"JQT", nullptr, nullptr, 15, "x7", 1, "Can not detect baseboard revision: using JQT rev1"},
        {"JQT", "gpiochip504", "pca9554", 15, nullptr, 1, nullptr},
        {"JQT", "gpiochip504", "pca9554", 14, nullptr, 2, nullptr},
        {"JQT", "gpiochip504", "pca9554", 13, nullptr, 5, nullptr},
        {"JQT", "gpiochip504", "pca9554", 12, "4", 8, nullptr},
        {"JQT", "gpiochip504", "pca9554", 11, nullptr, 9, nullptr},
        {"JQT", "gpiochip504", "pca9554", 7, "3", 3, nullptr},   // 253 not used: 0x87
        {"JQT", "gpiochip504", "pca9554", 15, "3", 3, nullptr},  // 253 set but not read
        {"JQT", "gpiochip504", "pca9554", 6, "3", 3, "Unknown rev bits 0x86, using default JQT rev3"},
        {"JQT", "gpiochip504", "pca9554", 1, "6", 6, "Unknown rev bits 0x1, using default JQT rev6"},
        {"VXQ", nullptr, nullptr, 0, nullptr, 1, nullptr},
        {"VXQ", nullptr, nullptr, 1, nullptr, 4, nullptr},
        {"VXQ", nullptr, nullptr, 2, nullptr, 4, nullptr},
        {"VXQ", nullptr, nullptr, 4, nullptr, 1, nullptr},
        {"VXQ", "gpiochip248", "pca9554", 4, nullptr, 9, nullptr},
        {"VXQ", "gpiochip248", "pca9554", 0, nullptr, 4, nullptr},
        {"VXQ", "gpiochip248", "pca9554", 5, nullptr, 4, nullptr},
        {"VXQ", "gpiochip248", "pca9554\n", 4, nullptr, 9, nullptr},
        {"VX3", nullptr, nullptr, 0, nullptr, 8, nullptr},
        {"VX3", nullptr, nullptr, 2, nullptr, 11, nullptr},
        {"VX3", "gpiochip248", "pca9554", 0, nullptr, 14, nullptr},
        {"VX3", "gpiochip248", "pca9554", 2, nullptr, 14, nullptr},
    };
    for (const auto& c : cases) {
        lumox::test::FakeBoardRoot board;
        if (std::string(c.board) == "JQT") board.AddJqtSubdirectories();
        board.SetModel();
        board.SetBaseBoard(std::string(c.board) + '\0');
        if (c.chip) board.AddChip(c.chip, c.label);
        if (c.revMin) board.SetRevMin(c.revMin);
        // Code 0 defines all four lines reading 0, while -1 defines none, so the HAL falls back to
        // fake inputs. Line numbers are the index plus 1000, e.g. 1252 for input 252.
        if (c.code >= 0) {
            const std::pair<uint32_t, int> straps[] = {{37, 1}, {101, 2}, {252, 4}, {253, 8}};
            for (const auto& [index, bit] : straps) {
                board.DefineLine(index, 1000 + index, "", (c.code & bit) ? "1" : "0");
            }
        }
        const std::string what = std::string(c.board) + " " + (c.chip ? c.label : "no expander") + " code " +
                                 std::to_string(c.code) + " rev-min " + (c.revMin ? c.revMin : "none");
        log.Clear();
        spHalType hal = HalBase::detectHal();
        EXPECT_EQ(c.board, hal->name) << what;
        EXPECT_EQ(c.rev, hal->baseboardRev) << what;
        // Counting whatever is left after the expected noise makes a row fail on an extra
        // complaint as well as on a missing one.
        size_t warningsAndErrors = 0;
        for (const auto& line : log.Of("Gateway.HAL-gpio-fs")) {
            if (line.level == "WARN" || line.level == "ERROR") {
                // Fake strapping inputs, and the JQT subdirectories read as definition files.
                const bool expected = line.message.rfind("Desired pin, ", 0) == 0 ||
                                      line.message.find("\": invalid index") != std::string::npos;
                if (!expected) ++warningsAndErrors;
            }
        }
        if (c.message) {
            EXPECT_EQ(1u, log.CountExactly(c.message)) << what;
            EXPECT_EQ(1u, warningsAndErrors) << what;
        } else {
            EXPECT_EQ(0u, warningsAndErrors) << what;
        }
    }
}

TEST_F(BoardsTest, StrappingInputsStayRegistered) {
    root.SetModel();
    root.SetBaseBoard("HBX\0"s);
    root.AddChip("gpiochip508", "pca9536");
    spHalType hal = HalBase::getHal();
    // With no strap defined all four inputs are fakes reading 0, which HBX does not know, hence
    // its default rev 5.
    EXPECT_EQ(5u, hal->baseboardRev);
    EXPECT_EQ(4u, log.Count("is not available. Using fake io."));
    log.Clear();
    // Revision detection already created input 252, so asking again reports reuse instead of
    // announcing a second fake.
    hal->Create<DigitalInput>(252);
    EXPECT_EQ(1u, log.CountExactly("Reusing pin 65788(fn 252)", "WARN"));
}

TEST_F(BoardsTest, StrappingInputThatCannotBeReadCountsAsClear) {
    // VX3 without expander: input 101 decides between 11 and 8. Inverted, with no value file.
    root.SetModel();
    root.SetBaseBoard("VX3\0"s);
    // Input 101 set would give rev 11. If a failed read were taken as 0 and then inverted, the
    // input would count as set; the expected 8 shows that inversion does not apply to a failed
    // read.
    root.Define("strap", "_PIN=1101\n_INDEX=101\n_INVERT=true\n");
    root.AddUnexportedLine(1101);
    EXPECT_EQ(8u, HalBase::getHal()->baseboardRev);
}

TEST_F(BoardsTest, JqtReadsItsSubdirectories) {
    root.SetModel();
    root.SetBaseBoard("JQT\0"s);
    root.AddJqtSubdirectories();
    root.Dir().Write("etc/gpio/IO-1/do0", "_PIN=80\n_INDEX=400\n_DIRECTION=out\n");
    root.AddUnexportedLine(80);
    spHalType hal = HalBase::getHal();
    EXPECT_EQ(80u, hal->ResolvePin(400));
    hal->Create<DigitalOutput>(400);
    // The definition says out, but creating the output leaves the line's direction as it was.
    EXPECT_EQ("in\n", root.Direction(80));  // not configured on creation

    lumox::test::FakeBoardRoot missing;
    missing.SetModel();
    missing.SetBaseBoard("JQT\0"s);
    // With just IO-0 present the set of subdirectories is incomplete, which must stop construction
    // rather than yield a HAL with fewer points.
    std::filesystem::create_directories(missing.Definitions() / "IO-0");
    try {
        // Called directly so that a new HAL is built from the second tree, whatever getHal kept
        // from the first half.
        HalBase::detectHal();
        FAIL();
    } catch (const HalFailedToInitialize& e) {
        EXPECT_STREQ("gpio dir does not exist", e.what());
    }
}

// The label must match in full apart from a trailing newline: "pca9554x" is refused.
TEST_F(BoardsTest, ExpanderLabel) {
    root.AddChip("gpiochip1", "pca9554\n");
    root.AddChip("gpiochip2", "pca9554x");
    root.AddChip("gpiochip3", "");
    std::filesystem::create_directories(root.Gpio() / "gpiochip4" / "label");
    EXPECT_TRUE(hasGPIOExpander("gpiochip1", "pca9554"));
    EXPECT_FALSE(hasGPIOExpander("gpiochip2", "pca9554"));
    EXPECT_FALSE(hasGPIOExpander("gpiochip3", "pca9554"));
    // Checked before the last two calls, so the one message comes from the empty label of
    // gpiochip3.
    EXPECT_EQ(1u, log.CountExactly("Can't read \"label\"", "DEBUG"));
    EXPECT_FALSE(hasGPIOExpander("gpiochip4", "pca9554"));
    EXPECT_FALSE(hasGPIOExpander("gpiochip5", "pca9554"));
}
