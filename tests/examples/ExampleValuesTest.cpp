// Each example as its run.sh starts it, with its own setup and field devices: once the unit is
// initialised, a client of a protocol the example serves (a Modbus TCP client, an IEC 104 or 103
// control centre, the balanced 101 peer station, an OPC UA client, a web page's websocket or the
// SMS daemon's exchange file) reads every input object the example serves and gets each one
// valid, with the value its field device holds (worked out from the start states the run.sh gives
// the peers), within a few poll periods. An object the example's README names as showing no value
// is read as invalid. Each example is a test of its own.
#include "support/ExampleRun.h"
#include "support/TempDir.h"
#include "uastack/NodePeer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::TempDir;

namespace {

// One served object: the client ("modbus", "iec104", "iec103", "log101", "opcua", "ws" or
// "file"), the run.sh variable of the port it reads (LUMOX_RUN_DIR for a serial line or a file
// of the run), the object's address there and the value it is to hold, as
// tests/examples/served_values.py reads them: a number, or "text:", "multiple:", "power:",
// "between:" or "utc-seconds-of-day" for the values that go on changing at their source.
struct Served {
    const char* via;
    const char* port;
    std::string at;
    std::string expect;
    double within = 1e-6;
    // "float32", "uint32" or "int16" for Modbus registers; the device whose objects a web page
    // asks for; the serial line or the file in the run directory.
    const char* as = "";
    // The object shows no value by design (its README says so): it is read as invalid.
    bool invalid = false;
};

struct Example {
    std::string name;
    // How many times the unit writes "Gateway initialized" once it is up (each protocol once).
    std::size_t upCount;
    std::vector<Served> served;
    // Why the example has no objects to read: it serves none of its own.
    std::string none = "";
};

std::ostream& operator<<(std::ostream& out, const Example& example) { return out << example.name; }

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What the command wrote on its standard output and its exit code.
std::string Output(const std::string& command, int* code) {
    std::string out;
    *code = -1;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int status = pclose(pipe);
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

// Seconds the clients have, from the unit's initialisation, for every object to hold its value:
// a few poll periods of the slowest field device of the examples (the IEC 61850 IED, reached
// once the provider daemon has taken the client's connection after its pause of 5 s).
constexpr int kSeconds = 15;

// The field devices' values and the state of their communication that the served objects carry.
const std::vector<Example>& Examples() {
    static const std::vector<Example> examples = {
        // The 104 outstation (common address 7), the 103 relay, the PLC and the energy meter:
        // the communication inputs are off while each device answers; the apparent power is
        // 232 V x 10 A; the relay's current is 32760 / 32767 of -1 .. 1 on 0 .. 1200 A.
        {"basic", 6,
         {{"iec104", "LUMOX_SCADA_PORT", "100", "0"},
          {"iec104", "LUMOX_SCADA_PORT", "101", "0"},
          {"iec104", "LUMOX_SCADA_PORT", "102", "0"},
          {"iec104", "LUMOX_SCADA_PORT", "103", "0"},
          {"iec104", "LUMOX_SCADA_PORT", "110", "1"},
          {"iec104", "LUMOX_SCADA_PORT", "111", "1"},
          {"iec104", "LUMOX_SCADA_PORT", "120", "2"},
          {"iec104", "LUMOX_SCADA_PORT", "130", "2"},
          {"iec104", "LUMOX_SCADA_PORT", "200", "2320", 1e-3},
          {"iec104", "LUMOX_SCADA_PORT", "201", "232", 1e-3},
          {"iec104", "LUMOX_SCADA_PORT", "202", "10"},
          {"iec104", "LUMOX_SCADA_PORT", "210", "5.00015", 1e-4},
          {"iec104", "LUMOX_SCADA_PORT", "220", "12.5", 1e-4},
          {"iec104", "LUMOX_SCADA_PORT", "230", "1199.8718", 1e-3},
          {"iec104", "LUMOX_SCADA_PORT", "300", "123457"},
          {"modbus", "LUMOX_MODBUS_PORT", "10001", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30001", "5.00015", 1e-4}}},
        // The generator's own points: the toggle, the clock, the time to sunset and the ramp.
        {"event-generator", 2,
         {{"modbus", "LUMOX_SCADA_PORT", "10001", "between:0:1"},
          {"modbus", "LUMOX_SCADA_PORT", "30001", "utc-seconds-of-day", 5, "uint32"},
          {"modbus", "LUMOX_SCADA_PORT", "30003", "between:0:86400", 0, "uint32"},
          {"modbus", "LUMOX_SCADA_PORT", "30005", "between:0:600"}}},
        // The scripted balanced station: 100 on, 101 on (a double point's on is 1 in a register),
        // the trip 110 on, NVA 0x4000, SVA -1234 and the counter 123456.
        {"iec101-balanced", 2,
         {{"modbus", "LUMOX_MODBUS_PORT", "30001", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30003", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30005", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30007", "0.500015", 1e-5},
          {"modbus", "LUMOX_MODBUS_PORT", "30009", "-1234"},
          {"modbus", "LUMOX_MODBUS_PORT", "30011", "123456"}}},
        // The peer's breaker state comes back to it as IOA 1000, on the same line.
        {"iec101-balanced-dual", 2,
         {{"modbus", "LUMOX_MODBUS_PORT", "30001", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30003", "0.500015", 1e-5},
          {"log101", "LUMOX_RUN_DIR", "1000", "1", 0, "station.log"}}},
        // The controlled gateway's level (16384 of 0 .. 32767 on 0 .. 10 m) over the line; the
        // line communicates.
        {"iec101-balanced-pair", 2,
         {{"modbus", "LUMOX_MODBUS_PORT", "30001", "5.00015", 1e-4},
          {"modbus", "LUMOX_MODBUS_PORT", "10001", "0"},
          {"modbus", "LUMOX_MODBUS_PORT", "1", "0"}}},
        // The scripted outstation's values, as the README's table gives them.
        {"iec101-master", 2,
         {{"modbus", "LUMOX_MODBUS_PORT", "30001", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30003", "0.500015", 1e-5},
          {"modbus", "LUMOX_MODBUS_PORT", "30005", "-1234"},
          {"modbus", "LUMOX_MODBUS_PORT", "30007", "12.5"},
          {"modbus", "LUMOX_MODBUS_PORT", "30009", "-59"},
          {"modbus", "LUMOX_MODBUS_PORT", "30011", "123457"},
          {"modbus", "LUMOX_MODBUS_PORT", "30013", "-7.25"},
          {"modbus", "LUMOX_MODBUS_PORT", "30015", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30017", "1"}}},
        // The relay's current (0x7FF8 of full scale), power and trip counter; its trip and
        // earth-fault alarm, both on, to the control system.
        {"iec103-relay", 3,
         {{"modbus", "LUMOX_SCADA_PORT", "30001", "0.999786", 1e-5},
          {"modbus", "LUMOX_SCADA_PORT", "30003", "12.5"},
          {"modbus", "LUMOX_SCADA_PORT", "30005", "1234"},
          {"iec103", "LUMOX_RUN_DIR", "128/16", "2", 0, "scada-line"},
          {"iec103", "LUMOX_RUN_DIR", "128/17", "2", 0, "scada-line"}}},
        {"iec104-ioboard", 2, {},
         "its control centre's station has no objects of its own: it redirects to the I/O board"},
        {"iec104-master", 2,
         {{"modbus", "LUMOX_MODBUS_PORT", "30001", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30003", "0.500015", 1e-5},
          {"modbus", "LUMOX_MODBUS_PORT", "30005", "-1234"},
          {"modbus", "LUMOX_MODBUS_PORT", "30007", "12.5"},
          {"modbus", "LUMOX_MODBUS_PORT", "30009", "-59"},
          {"modbus", "LUMOX_MODBUS_PORT", "30011", "123457"},
          {"modbus", "LUMOX_MODBUS_PORT", "30013", "-7.25"},
          {"modbus", "LUMOX_MODBUS_PORT", "30015", "1"},
          {"modbus", "LUMOX_MODBUS_PORT", "30017", "1"}}},
        // The outstation's own objects, passed through.
        {"iec104-proxy", 2,
         {{"iec104", "LUMOX_SCADA_PORT", "100", "1"},
          {"iec104", "LUMOX_SCADA_PORT", "101", "2"},
          {"iec104", "LUMOX_SCADA_PORT", "110", "1"},
          {"iec104", "LUMOX_SCADA_PORT", "200", "0.5", 1e-4},
          {"iec104", "LUMOX_SCADA_PORT", "201", "-1234"},
          {"iec104", "LUMOX_SCADA_PORT", "202", "12.5"},
          {"iec104", "LUMOX_SCADA_PORT", "203", "-59"},
          {"iec104", "LUMOX_SCADA_PORT", "210", "-7.25"},
          {"iec104", "LUMOX_SCADA_PORT", "300", "123457"}}},
        {"iec104-road", 2,
         {{"iec104", "LUMOX_SCADA_PORT", "100", "0"},
          {"iec104", "LUMOX_SCADA_PORT", "200", "5.00015", 1e-4},
          {"iec104", "LUMOX_SCADA_PORT", "300", "1234"}}},
        // The simulated IED's active power.
        {"iec61850-sim", 3, {{"modbus", "LUMOX_SCADA_PORT", "30001", "1250.5"}}},
        {"iec61850-web", 2, {{"ws", "LUMOX_WEB_PORT", "AI_3_power", "1250.5", 1e-6, "dev_1_0"}}},
        // The meter unit's data sets go on counting: 1, 2, 4 ... and 1.337, 2.674 ...
        {"iec62056-meter", 2,
         {{"modbus", "LUMOX_SCADA_PORT", "30001", "power:2"},
          {"modbus", "LUMOX_SCADA_PORT", "30003", "multiple:1.337", 1e-3}}},
        {"lumox-outstation", 2, {{"modbus", "LUMOX_SCADA_PORT", "30001", "16384"}}},
        // Coil 1 reads the field device's pump coil (off) back.
        {"modbus-road", 2,
         {{"modbus", "LUMOX_SCADA_PORT", "30001", "5.00015", 1e-4},
          {"modbus", "LUMOX_SCADA_PORT", "10001", "0"},
          {"modbus", "LUMOX_SCADA_PORT", "1", "0"}}},
        // A digital input's variable serves 1 off, 2 on.
        {"opcua-control", 2, {{"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=10", "2"}}},
        {"opcua-road", 2,
         {{"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=10", "1"},
          {"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=11", "0"},
          {"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=12", "0"},
          {"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=13", "text:Street lighting, feeder 1"}}},
        // No master reads the door and the illuminance: the README names them as never valid.
        {"opcua-server", 1,
         {{"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=10", "0", 0, "", true},
          {"opcua", "LUMOX_OPCUA_PORT", "ns=1;i=11", "0", 0, "", true}}},
        // The primary's station, its field device's breaker off and the level.
        {"redundant-pair", 2,
         {{"iec104", "LUMOX_PRIMARY_SCADA_PORT", "100", "0"},
          {"iec104", "LUMOX_PRIMARY_SCADA_PORT", "200", "5.00015", 1e-4}}},
        // The first change of the toggle, the message the SMS daemon is to send.
        {"sms-events", 2,
         {{"file", "LUMOX_RUN_DIR", "sms", "text:Event: Test toggle = ON", 0,
           "sms-tmp/+3725550100/sms_cpp_output.txt"}}},
        {"web-road", 2, {{"ws", "LUMOX_WEB_PORT", "Tank \"T1\" level", "5.00015", 1e-4, "dev_1_0"}}},
        {"web-server", 1, {}, "the web interface alone: its setup has no objects"},
    };
    return examples;
}

// The examples that serve objects.
std::vector<Example> Serving() {
    std::vector<Example> serving;
    for (const Example& example : Examples()) {
        if (example.none.empty()) serving.push_back(example);
    }
    return serving;
}

class ExampleValuesTest : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleValuesTest, EveryServedObjectHoldsItsFieldDevicesValueValid) {
    const Example& example = GetParam();
    const bool readsOpcUa = std::any_of(example.served.begin(), example.served.end(),
                                        [](const Served& served) { return std::string(served.via) == "opcua"; });
    if (readsOpcUa && !lumox::test::uastack::NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    TempDir dir(TempDir::Keep::WhenFailed);
    const auto environment = lumox::test::ExampleEnvironment(example.name, dir / "unit");
    ExampleRun run(example.name, dir / "run.log", environment);
    ASSERT_TRUE(run.WaitForLog("Gateway initialized", example.upCount, std::chrono::seconds(120)))
        << TempDir::Read(dir / "run.log");

    nlohmann::json plain = nlohmann::json::array();
    std::map<std::string, nlohmann::json> opcua;  // url -> reads
    for (const Served& served : example.served) {
        ASSERT_TRUE(environment.count(served.port)) << served.port << " is no variable of the run.sh";
        const std::string port = environment.at(served.port);
        const bool inRun = std::string(served.port) == "LUMOX_RUN_DIR";
        if (std::string(served.via) == "opcua") {
            nlohmann::json read{{"node", served.at}, {"expect", served.expect}, {"within", served.within}};
            if (served.invalid) read["invalid"] = true;
            opcua["opc.tcp://127.0.0.1:" + port].push_back(read);
            continue;
        }
        nlohmann::json read{{"via", served.via},
                            {"port", inRun ? nlohmann::json(port) : nlohmann::json(std::stoi(port))},
                            {"at", served.at},
                            {"expect", served.expect},
                            {"within", served.within}};
        if (std::string(served.via) == "modbus" && *served.as) read["as"] = served.as;
        if (std::string(served.via) == "ws") read["device"] = served.as;
        if (inRun) read["device"] = (std::filesystem::path(port) / served.as).string();
        if (served.invalid) read["invalid"] = true;
        plain.push_back(read);
    }
    if (!plain.empty()) {
        int code = -1;
        const std::string out = Output(std::string(lumox::test::SystemPython()) + " " +
                                           Quote(SourcePath("tests/examples/served_values.py").string()) + " " +
                                        std::to_string(kSeconds) + " " + Quote(plain.dump()),
                                    &code);
        EXPECT_EQ(code, 0) << out;
    }
    for (const auto& [url, reads] : opcua) {
        const auto result = lumox::test::uastack::RunNode(SourcePath("tests/examples/opcua_values.js").string(),
                                                          {url, std::to_string(kSeconds), reads.dump()}, kSeconds + 30);
        EXPECT_NE(result.out.find("RESULT {\"ok\":true"), std::string::npos) << result.out;
    }
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    lumox::test::EndProcessesOf(dir.Path());
}

// The table holds every example of the tree.
TEST(ExampleValuesTable, NamesEveryExample) {
    std::set<std::string> inTable;
    for (const Example& example : Examples()) inTable.insert(example.name);
    EXPECT_EQ(inTable, lumox::test::ExamplesInTree());
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleValuesTest, ::testing::ValuesIn(Serving()), [](const auto& info) {
    return lumox::test::ExampleTestName(info.param.name);
});

}  // namespace
