// lumox-app on examples/basic with none of its field devices there: the energy meter's and the
// relay's serial ports are missing, nothing listens for the PLC and the outstation. Every device
// that cannot be reached, whatever the reason, is shown lost through its communication input
// within its time-out, and the control centre's events and interrogation answers say the same,
// for the communication inputs and for the inputs never read (tests/app/unreachable/centre104.py
// as the centre).
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ExampleRun.h"
#include "support/TempDir.h"

using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

std::string LastLine(const std::string& text) {
    const std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(UnreachableDevice, EveryDeviceThatCannotBeReachedIsShownLostByItsEventsAndItsInterrogation) {
    const TempDir dir;
    auto env = lumox::test::ExampleEnvironment("basic", dir / "unit");
    env["LUMOX_FIELD_DEVICE"] = "external";  // the serial lines stay /dev/ttyLUMOX1 and 2: missing
    env["LUMOX_EXTRA_OPTIONS"] = lumox::test::NoHourlyInterrogation();
    ExampleRun run("basic", dir / "run.log", env);
    // The serial ports that are missing: what the test brings about.
    run.AllowError("Failed to open, because No such file or directory");
    // The communication inputs of the meter (IOA 100, serial port missing), the PLC (101,
    // refused), the outstation (102, refused) and the relay (103, serial port missing). Each
    // device's time-out is a few seconds (its polling time-out times its count, or t1), the
    // unit's initialisation waits 20 s for them.
    const std::string output =
        CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                      SourcePath("tests/app/unreachable/centre104.py").string() + " " + env.at("LUMOX_SCADA_PORT") +
                      " 90 100 101 102 103");
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(LastLine(output))) << output << TempDir::Read(dir / "run.log");
    EXPECT_TRUE(result.value("done", false)) << output << TempDir::Read(dir / "run.log");
    for (const char* ioa : {"100", "101", "102", "103"}) {
        SCOPED_TRACE(ioa);
        ASSERT_TRUE(result["events"].contains(ioa)) << output;
        ASSERT_TRUE(result["answers"].contains(ioa)) << output;
        EXPECT_EQ(result["events"][ioa], result["answers"][ioa]) << output;
        EXPECT_EQ(result["answers"][ioa]["state"], "on") << output;
        EXPECT_FALSE(result["answers"][ioa]["iv"].get<bool>()) << output;
    }
    // The relay's trip (IOA 130), never read: its event (the unit's start value, kept in the
    // station's buffer until the centre connected) and its answer say the same state, invalid.
    ASSERT_TRUE(result["events"].contains("130")) << output;
    ASSERT_TRUE(result["answers"].contains("130")) << output;
    EXPECT_EQ(result["events"]["130"], result["answers"]["130"]) << output;
    EXPECT_TRUE(result["answers"]["130"]["iv"].get<bool>()) << output;
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace
