// lumox-app on tests/iec61850/control-outcomes: a Modbus TCP control centre (pymodbus) writes the
// coils of four controls of a simulated IED, one of each control model, through the IEC 61850
// client. One table, {direct, select before operate} x {normal, enhanced security} x {the IED
// takes the operate and carries it out; takes it and the operation fails (with enhanced security
// it ends the command with a negative termination); refuses it; does not answer it}: the control
// centre's answer and the coil's read-back are what the IED made of the command, and the IED's
// status shows whether it operated.
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace client_controls {

using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using Json = nlohmann::json;

struct Model {
    const char* name;
    int coil;             // counted from 0
    const char* control;  // the IED's control object
    bool enhanced;
};

const Model kModels[] = {
    {"direct, normal security", 0, "LD0/GGIO1$CO$SPCSO1", false},
    {"select before operate, normal security", 1, "LD0/GGIO1$CO$SPCSO2", false},
    {"direct, enhanced security", 2, "LD0/GGIO1$CO$SPCSO3", true},
    {"select before operate, enhanced security", 3, "LD0/GGIO1$CO$SPCSO4", true},
};

enum class Ied { CarriesOut, Fails, Refuses, Silent };

struct Outcome {
    const char* name;
    Ied ied;
    const char* fault;  // sim_ied.py's command before the control's reference, "" for none
    const char* more;   // its arguments after the reference
};

const Outcome kOutcomes[] = {
    {"the IED carries the operate out", Ied::CarriesOut, "", ""},
    {"the IED takes the operate and it fails", Ied::Fails, "fail", "16"},
    {"the IED refuses the command", Ied::Refuses, "refuse", "10"},
    {"the IED does not answer the operate", Ied::Silent, "silent", ""},
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Sim(const std::string& state, const std::string& args) {
    return lumox::test::CommandOutput(std::string(SystemPython()) + " " +
                                      SourcePath("tests/mmsstack/sim_ied.py").string() + " " + Quoted(state) + " " +
                                      args + " 2>&1");
}

// The steps of tests/examples/peers/modbus_readback.py on the slave; its results, else all it wrote.
Json ModbusSteps(uint16_t port, const Json& steps) {
    const std::string out = lumox::test::CommandOutput(
        "timeout 240 " + std::string(SystemPython()) + " " +
        SourcePath("tests/examples/peers/modbus_readback.py").string() + " " + std::to_string(port) + " " +
        Quoted(steps.dump()) + " 2>&1");
    try {
        return Json::parse(out.substr(out.rfind('[')));
    } catch (const std::exception&) {
        return Json(out);
    }
}

// The daemon the unit started outlives it: it ends with the test.
struct DaemonsOf {
    explicit DaemonsOf(std::filesystem::path dir) : dir(std::move(dir)) {}
    ~DaemonsOf() { lumox::test::EndProcessesOf(dir); }
    std::filesystem::path dir;
};

TEST(ClientControlTest, TheCentresAnswerAndTheReadBackAreWhatTheIedMadeOfTheCommand) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const DaemonsOf daemons(dir.Path());
    const uint16_t providerPort = lumox::test::FreePortNumber();
    const uint16_t scadaPort = lumox::test::FreePortNumber();
    const std::string state = (dir / "unit/ied-state").string();
    lumox::test::ExampleRun unit("../tests/iec61850/control-outcomes", dir / "unit.log",
                                 {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                  {"LUMOX_PROVIDER_PORT", std::to_string(providerPort)},
                                  {"LUMOX_SCADA_PORT", std::to_string(scadaPort)}});
    // What a command the IED does not carry out brings about: the client's error line of the
    // failed service, the slave's and the output controller's lines of a negative answer.
    for (const char* text : {"DO service status=", "DO select refused", "DO selectWithValue ", "Exec resp negative",
                             "Select resp negative", "max count 1 reached"})
        unit.AllowError(text);
    // Commands wait for the gateway to be initialized.
    ASSERT_TRUE(unit.WaitForLog("Gateway.SCADA - Gateway initialized", 1, std::chrono::seconds(120)))
        << TempDir::Read(dir / "unit.log");

    for (const Model& model : kModels) {
        for (const Outcome& outcome : kOutcomes) {
            SCOPED_TRACE(std::string(model.name) + ": " + outcome.name);
            const std::string control = model.control;
            const std::string status = "LD0/GGIO1$ST$" + control.substr(control.rfind('$') + 1) + "$stVal";
            const std::string before = Sim(state, "value " + Quoted(status));
            if (*outcome.fault != '\0')
                ASSERT_EQ(Sim(state, std::string(outcome.fault) + " " + Quoted(control) + " " + outcome.more), "");
            // The IED operates only what it carries out; with normal security an operate that fails
            // once taken is confirmed as taken: the IED says nothing more of it.
            const bool operated = outcome.ied == Ied::CarriesOut;
            const bool confirmed = operated || (outcome.ied == Ied::Fails && !model.enhanced);
            const Json results =
                ModbusSteps(scadaPort, Json::array({Json::array({"coil", model.coil, 1}),
                                                    Json::array({"read-coil", model.coil, confirmed ? 1 : 0})}));
            ASSERT_TRUE(results.is_array() && results.size() == 2) << results.dump() << TempDir::Read(dir / "unit.log");
            if (confirmed)
                EXPECT_EQ(results[0], "ok");
            else
                EXPECT_EQ(results[0].get<std::string>().rfind("exception ", 0), 0u) << results[0];
            EXPECT_EQ(results[1], confirmed ? 1 : 0);
            EXPECT_EQ(Sim(state, "value " + Quoted(status)), operated ? "T\n" : before);
            // Back to off: the IED carries it out; the read-back follows.
            if (!confirmed && !operated) continue;
            EXPECT_EQ(ModbusSteps(scadaPort, Json::array({Json::array({"coil", model.coil, 0}),
                                                          Json::array({"read-coil", model.coil, 0})})),
                      Json::array({"ok", 0}));
            EXPECT_EQ(Sim(state, "value " + Quoted(status)), "F\n");
        }
    }
    // The IED saw each command as the table says: what it refused, failed or left unanswered.
    const std::string writes = Sim(state, "writes");
    for (const Model& model : kModels) {
        SCOPED_TRACE(model.name);
        const std::string control = model.control;
        const bool selects = control.back() == '2' || control.back() == '4';
        EXPECT_NE(writes.find(" Oper-failed " + control + "$Oper "), std::string::npos) << writes;
        EXPECT_NE(writes.find(" Oper-unanswered " + control + "$Oper "), std::string::npos) << writes;
        const std::string refused = !selects ? " Oper-refused " + control + "$Oper "
                                    : model.enhanced ? " SBOw-refused " + control + "$SBOw "
                                                     : " select-refused " + control + "$SBO ";
        EXPECT_NE(writes.find(refused), std::string::npos) << writes;
    }
    int code = -1;
    EXPECT_TRUE(unit.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace client_controls
