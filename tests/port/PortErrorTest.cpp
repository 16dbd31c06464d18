/*
 * Checks the wording of the port error and how the two finders arrive at a device path. The fixed
 * finder hands back its configured path, while the other one looks through a directory, takes the
 * name of an entry and puts a device root in front of it. Each test of the searching finder fills
 * a temporary directory of its own, so the outcome does not depend on the devices of the machine.
 */
#include "port/PortError.h"
#include "port/SerialPortFinder.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

using namespace Gateway::Port;
using libcpp::Communication::PortError;

TEST(PortErrorTest, Text) {
    PortError error("open", "timeout");
    EXPECT_STREQ("Failed to open, because timeout.", error.what());
    EXPECT_EQ("open", error.GetAction());
    EXPECT_EQ("timeout", error.GetReason());
    EXPECT_STREQ("Failed to read, because Input/output error.", libcpp::Communication::PortErrorFromErrno("read", EIO).what());
    // Binding the reference compiles only while PortError derives publicly from
    // std::runtime_error, so handlers of the base type keep catching it.
    const std::runtime_error& base = error;  // one family with the other runtime errors
    EXPECT_STREQ(error.what(), base.what());
}

TEST(FixedSerialPortFinderTest, ReturnsTheConfiguredPathUnchanged) {
    FixedSerialPortFinder finder("/dev/ttymxc2");
    EXPECT_EQ("/dev/ttymxc2", finder.FindPort());
    EXPECT_EQ("/dev/ttymxc2", finder.Find());
    EXPECT_EQ("/dev/ttymxc2", finder.Resolve());
    EXPECT_EQ("/dev/ttymxc2", finder.GetName());
}

namespace {
void Touch(const std::filesystem::path& path) { std::ofstream(path.string()).put('x'); }
}  // namespace

TEST(DavoveSerialPortFinderTest, Cases) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        const char* found;  // nullptr: the finder raises
    };
    // The names that are found all start with lower-case tty; power beside ttyUSB0 is passed over.
    const std::vector<Case> cases = {
        {"usb adapter", {"ttyUSB0", "power"}, "/dev/ttyUSB0"},
        {"only a directory entry", {"ttyACM1/"}, "/dev/ttyACM1"},
        {"too short and wrong case", {"tt", "TTY1"}, nullptr},
        {"empty directory", {}, nullptr},
    };
    for (const Case& c : cases) {
        lumox::test::TempDir dir;
        for (const char* entry : c.entries) {
            std::string e = entry;
            // A trailing slash marks a directory entry: "ttyACM1/" creates the directory ttyACM1.
            // The finder goes by the name and takes it like a file.
            if (e.back() == '/')
                std::filesystem::create_directory(dir / e.substr(0, e.size() - 1));
            else
                Touch(dir / e);
        }
        DavoveSerialPortFinder finder(dir.Path().string());
        if (c.found) {
            EXPECT_EQ(c.found, finder.FindPort()) << c.name;
            continue;
        }
        try {
            finder.FindPort();
            // Reached only when FindPort returned a path; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const PortError& e) {
            EXPECT_EQ("Failed to find serial port( " + dir.Path().string() + " ), because device doesn't exist.",
                      std::string(e.what()))
                << c.name;
        }
    }
}

TEST(DavoveSerialPortFinderTest, NotADirectoryAndOwnDeviceRoot) {
    lumox::test::TempDir dir;
    Touch(dir / "file");
    // A search path that is a regular file, or does not exist, has to surface as PortError, not as
    // an exception of the filesystem library.
    DavoveSerialPortFinder notDir((dir / "file").string());
    EXPECT_THROW(notDir.FindPort(), PortError);
    DavoveSerialPortFinder missing((dir / "missing").string());
    EXPECT_THROW(missing.FindPort(), PortError);

    std::filesystem::create_directory(dir / "sys");
    Touch(dir / "sys" / "ttyS3");
    // The second argument replaces the default /dev/ and brings its own trailing slash: the root
    // plus ttyS3 gives /tmp/devroot/ttyS3.
    DavoveSerialPortFinder rooted((dir / "sys").string(), "/tmp/devroot/");
    EXPECT_EQ("/tmp/devroot/ttyS3", rooted.FindPort());
    // Through the base class, as the serial ports and the setup hold it.
    std::unique_ptr<SerialPortFinder> base = std::make_unique<DavoveSerialPortFinder>((dir / "sys").string());
    EXPECT_EQ("/dev/ttyS3", base->Find());
}
