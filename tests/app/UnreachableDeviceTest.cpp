// lumox-app on examples/basic with none of its field devices there (the energy meter's and the
// relay's serial ports are missing, nothing listens for the PLC and the outstation), and with its
// serial devices silent on their lines. Every device that cannot be reached, whatever the reason,
// is shown lost through its communication input within its time-out, and the control centre's
// events and interrogation answers say the same, for the communication inputs and for the objects
// of those devices (tests/app/unreachable/centre104.py as the centre).
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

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

// Each way a device cannot be reached: its communication input goes to "no connection" (on,
// valid) by event and by interrogation alike, and every object of an unreachable device is told
// the same by its last event and its interrogation answer (state or number, IV and NT).
struct Unreachable {
    const char* name;
    const char* example;  // under examples/
    std::map<std::string, std::string> environment;
    std::vector<std::string> lost;     // the communication inputs shown "no connection"
    std::vector<std::string> objects;  // the objects of the devices that cannot be reached
    std::vector<std::string> neverRead;  // of those, inputs never read: told invalid by both
    std::vector<std::string> wasRead;    // of those, inputs read before: told not topical by both
    const char* allowedError;          // what the case brings about, or nullptr
};

// The case as test names and messages show it.
void PrintTo(const Unreachable& c, std::ostream* os) { *os << c.name; }

class UnreachableDevice : public ::testing::TestWithParam<Unreachable> {};

TEST_P(UnreachableDevice, IsShownLostAndItsObjectsEventsAgreeWithTheInterrogation) {
    const Unreachable& c = GetParam();
    const TempDir dir;
    auto env = lumox::test::ExampleEnvironment(c.example, dir / "unit");
    for (const auto& [name, value] : c.environment) env[name] = value;
    env["LUMOX_EXTRA_OPTIONS"] = lumox::test::NoHourlyInterrogation();
    ExampleRun run(c.example, dir / "run.log", env);
    if (c.allowedError != nullptr) run.AllowError(c.allowedError);
    // Each device's time-out is a few seconds (its polling time-out times its count, or t1), the
    // unit's initialisation waits 20 s for them.
    std::string ioas;
    for (const std::string& ioa : c.lost) ioas += " " + ioa;
    const std::string output =
        CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                      SourcePath("tests/app/unreachable/centre104.py").string() + " " + env.at("LUMOX_SCADA_PORT") +
                      " 90" + ioas);
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(LastLine(output))) << output << TempDir::Read(dir / "run.log");
    EXPECT_TRUE(result.value("done", false)) << output << TempDir::Read(dir / "run.log");
    for (const std::string& ioa : c.lost) {
        SCOPED_TRACE(ioa);
        ASSERT_TRUE(result["events"].contains(ioa)) << output;
        ASSERT_TRUE(result["answers"].contains(ioa)) << output;
        EXPECT_EQ(result["events"][ioa], result["answers"][ioa]) << output;
        EXPECT_EQ(result["answers"][ioa]["state"], "on") << output;
        EXPECT_FALSE(result["answers"][ioa]["iv"].get<bool>()) << output;
    }
    for (const std::string& ioa : c.objects) {
        SCOPED_TRACE(ioa);
        ASSERT_TRUE(result["answers"].contains(ioa)) << output;
        if (result["events"].contains(ioa)) EXPECT_EQ(result["events"][ioa], result["answers"][ioa]) << output;
    }
    // An input never read (the relay's trip, IOA 130): its event (the unit's start value, kept in
    // the station's buffer until the centre connected) and its answer say the same state, invalid.
    for (const std::string& ioa : c.neverRead) {
        SCOPED_TRACE(ioa);
        ASSERT_TRUE(result["events"].contains(ioa)) << output;
        EXPECT_TRUE(result["answers"][ioa]["iv"].get<bool>()) << output;
    }
    // An input read before its device fell silent keeps its last value, not topical.
    for (const std::string& ioa : c.wasRead) {
        SCOPED_TRACE(ioa);
        ASSERT_TRUE(result["events"].contains(ioa)) << output;
        EXPECT_TRUE(result["answers"][ioa]["nt"].get<bool>()) << output;
        EXPECT_FALSE(result["answers"][ioa]["iv"].get<bool>()) << output;
    }
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

// The meter (IOA 100, Modbus RTU) and the relay (103, IEC 60870-5-103) on serial lines; the PLC
// (101, Modbus TCP) and the outstation (102, IEC 60870-5-104) over TCP.
// tests/app/unreachable/serial-masters: the SPA-bus (101), IEC 62056-21 (102), Lumox (103), DNP3
// (104), balanced (105) and unbalanced 101 masters (106), each on a serial port that is missing.
const Unreachable kUnreachable[] = {
    // The serial ports missing (the lines stay /dev/ttyLUMOX1 and 2), nothing listening for the
    // PLC and the outstation: every connection refused.
    {"MissingPortsAndRefusedConnections",
     "basic",
     {{"LUMOX_FIELD_DEVICE", "external"}},
     {"100", "101", "102", "103"},
     {"130", "230", "200", "201", "202", "110", "111", "210", "120", "220"},
     {"130"},
     {},
     "Failed to open, because No such file or directory"},
    // The serial lines there, and nobody answering on them.
    {"SilentSerialDevices",
     "basic",
     {{"LUMOX_SILENT_DEVICES", "meter relay"}},
     {"100", "103"},
     {"130", "230", "200", "201", "202"},
     {"130"},
     {},
     nullptr},
    // The relay answers for 25 s (its trip and current read), then falls silent on its line.
    {"RelaySilencedAfterItAnswered",
     "basic",
     {{"LUMOX_RELAY_SECONDS", "25"}},
     {"103"},
     {"130", "230"},
     {},
     {"130", "230"},
     nullptr},
    // Every other serial master on a serial port that is missing.
    {"EverySerialMasterOnAMissingPort",
     "../tests/app/unreachable/serial-masters",
     {},
     {"101", "102", "103", "104", "105", "106"},
     {"133", "135", "136"},
     {"133", "135", "136"},
     {},
     "Failed to open, because No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Basic, UnreachableDevice, ::testing::ValuesIn(kUnreachable),
                         [](const ::testing::TestParamInfo<Unreachable>& info) { return info.param.name; });

}  // namespace
