/*
 * Checks the sysfs GPIO helpers against a fake tree: path building, export, direction and the
 * messages of their exceptions. Each test creates its own FakeBoardRoot, which must exist before a
 * helper is called, because the helpers take the GPIO directory from the settings.
 */
#include "board/HalException.h"
#include "board/SysfsGpio.h"

#include "FakeBoardRoot.h"

#include <gtest/gtest.h>

using namespace libcpp::Hardware;
using namespace libcpp::Hardware::GpioFs;
namespace fs = std::filesystem;

namespace {

// Turns the outcome into text so that error cases fit in a table. A call that does not throw gives
// "no error", which matches no expected message; exceptions of other types pass through and fail
// the test.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HalException& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(SysfsGpio, PathsFollowTheSettings) {
    lumox::test::FakeBoardRoot root;
    EXPECT_EQ(root.Gpio() / "gpio37", getGPIOPath(37));
    EXPECT_EQ(root.Gpio() / "gpio37" / "value", getGPIOValuePath(37));
    // This overload takes the directory as an argument, so the fake root has no influence on it.
    EXPECT_EQ(fs::path("/sys/class/gpio/gpio5/value"), getGPIOValuePath("/sys/class/gpio", 5));
}

TEST(SysfsGpio, ExportedMeansTheValueFileExists) {
    lumox::test::FakeBoardRoot root;
    root.AddUnexportedLine(10);
    root.AddLine(11);
    EXPECT_FALSE(isGPIOExported(10));
    EXPECT_TRUE(isGPIOExported(11));
    EXPECT_FALSE(isGPIOExported(12));
}

TEST(SysfsGpio, ExportWritesThePin) {
    lumox::test::FakeBoardRoot root;
    exportGPIO(507);
    EXPECT_EQ("507", root.Exported());
    exportGPIO(3);
    // The second export replaces the first: the file holds "3", not "5073".
    EXPECT_EQ("3", root.Exported());
}

TEST(SysfsGpio, DirectionIsReadAsOneWordAndWritten) {
    lumox::test::FakeBoardRoot root;
    root.AddLine(7, "out");
    EXPECT_TRUE(isGPIODirection(7, "out"));
    EXPECT_FALSE(isGPIODirection(7, "in"));
    setGPIODirection(7, "in");
    EXPECT_EQ("in", root.Direction(7));
    EXPECT_TRUE(isGPIODirection(7, "in"));
}

TEST(SysfsGpio, FileErrors) {
    lumox::test::FakeBoardRoot root;
    root.AddLine(8);
    // Pin 8 has an empty direction file and pin 9 has none, which separates a failed read from a
    // failed open.
    root.Dir().Write("sys/class/gpio/gpio8/direction", "");
    fs::remove(root.Gpio() / "export");
    fs::create_directories(root.Gpio() / "export");  // cannot be opened for writing

    const struct {
        const char* what;
        std::function<void()> call;
        const char* error;
    } cases[] = {
        {"export not writable", [] { exportGPIO(1); }, "Unable to open GPIO export file"},
        {"no direction file to read", [] { isGPIODirection(9, "out"); }, "Unable to open GPIO direction file"},
        {"no direction file to write", [] { setGPIODirection(9, "in"); }, "Unable to open GPIO direction file"},
        {"empty direction file", [] { isGPIODirection(8, "out"); }, "GPIO direction read failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, ErrorOf(c.call)) << c.what;
}
