/*
 * Builds the whole GPIO HAL on a fake board directory and checks how definition files decide which
 * point an index gets. Construction reads the definitions, ResolvePin maps an index to a pin
 * number, and Create returns a real point for a defined index or a fake one otherwise. The files
 * must therefore be in place before the HAL is constructed; further directories can be added later
 * with populateIO.
 */
#include "board/FakeIo.h"
#include "board/GpioFs.h"
#include "board/GpioFsIo.h"

#include "FakeBoardRoot.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace libcpp::Hardware;
using namespace libcpp::Hardware::GpioFs;
namespace fs = std::filesystem;

namespace {

class GpioFsTest : public ::testing::Test {
protected:
    lumox::test::LogCapture log;
    lumox::test::FakeBoardRoot root;

    template <class E>
    std::string ConstructionError() {
        // Only the exception type named by the caller is turned into text. Another type leaves the
        // function and fails the test, so the type is checked along with the message.
        try {
            NewGpioFs hal;
        } catch (const E& e) {
            return e.what();
        }
        return "no error";
    }
};

// The definition files of the directory in the order a listing gives them.
std::vector<std::string> Listed(const fs::path& dir) {
    std::vector<std::string> names;
    // The order of a directory listing is unspecified, so a test that depends on it has to ask for
    // it and cannot assume names are sorted.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

// The faults pile up and are not repaired in between. When the export file goes, the definitions
// path is still a plain file, yet the message is about the GPIO filesystem: that check comes
// first.
TEST_F(GpioFsTest, StartFailures) {
    fs::remove_all(root.Definitions());
    EXPECT_EQ("gpio dir does not exist", ConstructionError<HalFailedToInitialize>());
    root.Dir().Write("etc/gpio", "not a directory");
    EXPECT_EQ("provided path is not a directory", ConstructionError<HalFailedToInitialize>());
    fs::remove(root.Gpio() / "export");
    EXPECT_EQ("GPIO filesystem not enabled", ConstructionError<HalFailedToInitialize>());
    EXPECT_EQ(1u, log.CountExactly("GPIO filesystem not enabled", "ERROR"));
}

TEST_F(GpioFsTest, DefinedIndexesMakeGpioPoints) {
    root.DefineLine(5, 38, "_DIRECTION=out\n_INVERT=true\n");
    root.DefineLine(1, 20, "", "1");
    root.DefineLine(2, 21, "_INVERT=1\n", "1");
    NewGpioFs hal;
    EXPECT_EQ("GpioFs", hal.name);
    EXPECT_EQ(0u, hal.baseboardRev);
    EXPECT_EQ(38u, hal.ResolvePin(5));
    // An index without a definition resolves to itself plus 0x10000, here 65545, which keeps it
    // apart from pin numbers below 65536.
    EXPECT_EQ(9u + 0x10000, hal.ResolvePin(9));
    EXPECT_EQ(1u, log.CountExactly("gpio: \"line5\" pin: 38 index: 5 dir: out inv: 1 value: 0", "DEBUG"));

    auto out = hal.Create<DigitalOutput>(5);
    EXPECT_STREQ("Inverted GPIO-fs Digital Output", out->GetDescription());
    auto in1 = hal.Create<DigitalInput>(1);
    EXPECT_STREQ("GPIO-fs Digital Input", in1->GetDescription());
    EXPECT_TRUE(in1->IsSet());
    auto in2 = hal.Create<DigitalInput>(2);
    EXPECT_STREQ("Inverted GPIO-fs Digital Input", in2->GetDescription());
    // Both input lines hold 1; the _INVERT=1 of index 2 alone turns its result to false.
    EXPECT_FALSE(in2->IsSet());
}

TEST_F(GpioFsTest, InputLineAskedForAsOutputGivesAnOutput) {
    root.DefineLine(6, 44, "_DIRECTION=in\n");
    NewGpioFs hal;
    // The kind asked for decides the class, not the _DIRECTION of the definition; the first Set
    // then turns the line into an output.
    auto out = hal.Create<DigitalOutput>(6);
    EXPECT_STREQ("GPIO-fs Digital Output", out->GetDescription());
    EXPECT_TRUE(out->IsAvailable());
    out->Set();
    EXPECT_EQ("high", root.Direction(44));
}

TEST_F(GpioFsTest, UndefinedIndexGivesAFakePoint) {
    NewGpioFs hal;
    auto in = hal.Create<DigitalInput>(9);
    EXPECT_EQ(1u, log.CountExactly("Desired pin, 9, is not available. Using fake io.", "WARN"));
    EXPECT_FALSE(in->IsAvailable());
    EXPECT_FALSE(in->IsSet());
    auto fake = boost::dynamic_pointer_cast<FakeIo::FakeDi>(in);
    ASSERT_TRUE(fake);
    EXPECT_EQ(9u + 0x10000, fake->Number());
    // Fake points are registered like real ones, so a second request returns the same object and
    // logs its number, 65545, with the index.
    EXPECT_EQ(in.get(), hal.Create<DigitalInput>(9).get());
    EXPECT_EQ(1u, log.CountExactly("Reusing pin 65545(fn 9)", "WARN"));

    auto out = hal.Create<DigitalOutput>(10);
    EXPECT_STREQ("Fake Digital Output", out->GetDescription());
    out->Set();
    EXPECT_TRUE(out->IsSet());
}

TEST_F(GpioFsTest, UnknownKindIsRefusedAndLogged) {
    root.DefineLine(5, 38);
    NewGpioFs hal;
    // Index 5 is defined and index 9 is not, so the refusal is checked on the way to a real point
    // and on the way to a fake one. The log names the index asked for, not pin 38.
    for (uint32_t index : {5u, 9u}) {
        try {
            hal.CreateNew(static_cast<IoType>(3), index);
            ADD_FAILURE() << "index " << index;
        } catch (const IoTypeNotAvailable& e) {
            EXPECT_EQ(3, e.Type());
        }
        EXPECT_EQ(1u, log.CountExactly("pin " + std::to_string(index) + " export failed, Specified I/O type not available.",
                                "ERROR"));
    }
}

// One bad file must cost only its own entry. A missing _PIN or _INDEX leaves the default 0, which
// is refused, and a file with a fault in a late line is dropped whole, even when its pin and index
// were already read.
TEST_F(GpioFsTest, FaultyDefinitionFilesAreSkipped) {
    root.Define("bash", "_BASH=yes\n_PIN=30\n_INDEX=3\n");
    root.Define("noindex", "_PIN=31\n");
    root.Define("nopin", "_INDEX=4\n");
    root.Define("badbool", "_PIN=32\n_INDEX=5\n_INVERT=maybe\n");
    root.Define("twice", "_PIN=33\n_INDEX=6\n_PIN=34\n");
    root.Define("garbage", "_PIN=35\n_INDEX=7\nthis is no option\n");
    fs::create_directories(root.Definitions() / "subdir");
    fs::create_symlink(root.Definitions() / "gone", root.Definitions() / "dangling");
    root.DefineLine(8, 36);

    NewGpioFs hal;
    // Each skipped index resolves as undefined, for example 3 to 65539, while the good file beside
    // them still gives pin 36.
    for (uint32_t index : {3u, 4u, 5u, 6u, 7u}) EXPECT_EQ(index + 0x10000, hal.ResolvePin(index)) << index;
    EXPECT_EQ(36u, hal.ResolvePin(8));

    const struct {
        const char* message;
    } errors[] = {
        {"\"noindex\": invalid index"},
        {"\"nopin\": invalid pin number"},
        {"\"badbool\": the argument ('maybe') for option '_INVERT' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
        {"\"twice\": option '_PIN' cannot be specified more than once"},
        {"\"garbage\": the options configuration file contains an invalid line 'this is no option'"},
        {"\"subdir\": invalid index"},
    };
    for (const auto& e : errors) EXPECT_EQ(1u, log.CountExactly(e.message, "ERROR")) << e.message;
    const std::string dangling = (root.Definitions() / "dangling").string();
    EXPECT_EQ(1u, log.CountExactly("failed to open gpio definition: \"" + dangling + "\"", "ERROR"));
    // A definition marked _BASH is passed over without a message, since it is not a fault.
    EXPECT_EQ(0u, log.Count("bash"));
    // The errors are the six in the table and the dangling link; the debug line is that of the
    // valid index 8.
    EXPECT_EQ(8u, log.Of("Gateway.HAL-gpio-fs").size()) << "seven errors, one debug line";
}

TEST_F(GpioFsTest, FirstListedDefinitionOfAnIndexWins) {
    root.Define("a", "_PIN=50\n_INDEX=5\n");
    root.Define("b", "_PIN=51\n_INDEX=5\n");
    const auto listed = Listed(root.Definitions());
    ASSERT_EQ(2u, listed.size());
    NewGpioFs hal;
    // The expected pin follows the actual listing: 50 if "a" came first, otherwise 51. The later
    // file is reported and ignored.
    EXPECT_EQ(listed[0] == "a" ? 50u : 51u, hal.ResolvePin(5));
    EXPECT_EQ(1u, log.CountExactly("Index 5 already exists", "WARN"));
}

TEST_F(GpioFsTest, PopulateFurtherDirectoriesWithoutConfiguringOutputs) {
    root.Dir().Write("etc/extra/out", "_PIN=70\n_INDEX=400\n_DIRECTION=out\n");
    root.AddUnexportedLine(70);
    NewGpioFs hal;
    // The second argument, false, reaches the output made later: the line is exported, but its
    // direction is not written on creation.
    hal.populateIO(root.Dir() / "etc/extra", false);
    auto out = hal.Create<DigitalOutput>(400);
    EXPECT_EQ("70", root.Exported());
    EXPECT_EQ("in\n", root.Direction(70));  // left alone until the first Set or Clear
}
