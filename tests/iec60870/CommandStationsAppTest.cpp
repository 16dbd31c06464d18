// lumox-app with three controlled stations serving the same commands and set-points (the 104
// station on loopback TCP, the unbalanced and the balanced 101 station each on a socat
// pseudo-terminal pair; tests/iec60870/command-stations), whose outputs end on a pymodbus field
// device. A scripted control centre per station (iec_centre.py, written from the standard and
// sharing nothing with the gateway's code) runs the same table against each: for the single,
// double and regulating-step command and the normalised, scaled and float set-point, a direct
// command on a direct object and on a select-only one, a select and execute, a select cancelled
// before its execute, a select of another object before the execute, and an execute after the
// select time-out. The table says what the field device is written and every answer's cause and
// P/N; each answer mirrors the command's own object and comes within a bound the test asserts.
// The bitstring command with time tag (C_BO_TA_1) has no S/E bit: it operates a direct object of
// the 104 station and is refused on a select-only one, also after a cancel; the 101 stations take
// no bitstring commands (no answer, nothing written).
#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

namespace command_stations {

using Octets = std::vector<uint8_t>;

struct Station {
    const char* name;
    const char* link;  // iec_centre.py's --link
    int number;        // the setup's station number
    bool tcp;
};

const Station kStations[] = {
    {"104", "104", 0, true},
    {"unbalanced 101", "101u", 1, false},
    {"balanced 101", "101b", 2, false},
};

struct Kind {
    const char* name;
    uint8_t type;
    bool setPoint;
    Octets element;  // an execute's; a select sets 0x80 of its last octet
};

// In the setup's order of kinds (kind k's objects have the addresses 1000 + 10 k + slot).
const Kind kKinds[] = {
    {"SC", 45, false, {0x01}},
    {"DC", 46, false, {0x02}},
    {"RC", 47, false, {0x02}},
    {"SE normalised", 48, true, {0x00, 0x40, 0x00}},
    {"SE scaled", 49, true, {0xD2, 0x04, 0x00}},
    {"SE float", 50, true, {0x00, 0x00, 0x48, 0x41, 0x00}},
    {"BO", 64, true, {0x78, 0x56, 0x34, 0x12}},  // its time tag follows (BoTimeTag)
};
constexpr int kBo = 6;
// The select-before-operate kinds: the ones with an S/E bit.
constexpr int kSelectKinds = 6;

// The bitstring commands' time tag (CP56Time2a, UTC: the 104 station's zone), taken once when the
// plan is made: its cases run first, well within the station's 30 s window.
Octets& BoTimeTag() {
    static Octets tag;
    return tag;
}

void TakeBoTimeTag() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const unsigned ms = static_cast<unsigned>(utc.tm_sec) * 1000u;
    BoTimeTag() = {static_cast<uint8_t>(ms & 0xFF),
                   static_cast<uint8_t>(ms >> 8),
                   static_cast<uint8_t>(utc.tm_min),
                   static_cast<uint8_t>(utc.tm_hour),
                   static_cast<uint8_t>(utc.tm_mday),
                   static_cast<uint8_t>(utc.tm_mon + 1),
                   static_cast<uint8_t>(utc.tm_year % 100)};
}

// The setup's objects of each kind: executed directly, select-only, select-only for the time-out,
// select-only beside another.
enum Slot { kDirect = 0, kSelect = 1, kLate = 2, kOther = 3 };

struct Step {
    Slot slot;
    bool select;
    uint8_t cot;
    std::vector<uint8_t> answers;  // the causes of the answers, in order (0x47: negative confirmation)
    bool otherValue = false;       // of another state or value than the kind's
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"direct on a direct object", {{kDirect, false, 6, {7, 10}}}},
    {"direct on a select-only object", {{kSelect, false, 6, {0x47}}}},
    {"select and execute", {{kSelect, true, 6, {7}}, {kSelect, false, 6, {7, 10}}}},
    {"select, cancel and execute", {{kSelect, true, 6, {7}}, {kSelect, true, 8, {9}}, {kSelect, false, 6, {0x47}}}},
    {"select of another object and execute", {{kOther, true, 6, {7}}, {kSelect, false, 6, {0x47}}}},
    // A refused execute ends the selection: the selected value's execute after it is refused too.
    {"select, execute of another value and execute",
     {{kSelect, true, 6, {7}}, {kSelect, false, 6, {0x47}, true}, {kSelect, false, 6, {0x47}}}},
};
// The execute after the select time-out: its select opens the plan, its execute ends it.
const Step kLateSelect{kLate, true, 6, {7}};
const Step kLateExecute{kLate, false, 6, {0x47}};
// The station's select time-out is 30 s.
constexpr int kLateExecuteMs = 33000;
// What each slot's output is written over the whole table: the direct command and the one
// select-and-execute.
const std::size_t kWritesOfSlot[] = {1, 1, 0, 0};

// An answer's bound after the centre's frame left: a confirmation comes as soon as the station
// accepted the command, a termination once the field device was written, each within the
// round trip of its line.
constexpr double kConfirmationBound = 1.0;
constexpr double kTerminationBound = 1.5;

uint32_t Ioa(int kind, Slot slot) { return 1000u + 10u * static_cast<uint32_t>(kind) + static_cast<uint32_t>(slot); }

// The command as the centre sends it: 104 with a cause of two octets and object addresses of
// three, 101 with a cause of one octet and object addresses of two; common address 1 of two.
Octets Command(const Station& station, int kind, const Step& step) {
    Octets asdu{kKinds[kind].type, 1, step.cot};
    if (station.tcp) asdu.push_back(0);
    asdu.push_back(1);
    asdu.push_back(0);
    const uint32_t ioa = Ioa(kind, step.slot);
    for (int i = 0; i < (station.tcp ? 3 : 2); ++i) asdu.push_back(static_cast<uint8_t>(ioa >> (8 * i)));
    asdu.insert(asdu.end(), kKinds[kind].element.begin(), kKinds[kind].element.end());
    // Another state (a single command's off, a double or step command's other one) or value.
    if (step.otherValue) {
        const uint8_t type = kKinds[kind].type;
        asdu[asdu.size() - kKinds[kind].element.size()] ^= type == 46 || type == 47 ? 0x03 : 0x01;
    }
    if (step.select) asdu.back() |= 0x80;
    if (kind == kBo) asdu.insert(asdu.end(), BoTimeTag().begin(), BoTimeTag().end());
    return asdu;
}

Octets WithCause(Octets asdu, uint8_t cot) {
    asdu[2] = cot;
    return asdu;
}

std::string Hex(const Octets& octets) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t o : octets) {
        text += kDigits[o >> 4];
        text += kDigits[o & 0x0F];
    }
    return text;
}

Octets Bytes(const std::string& hex) {
    Octets octets;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        octets.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return octets;
}

// A case of the plan and what it expects.
struct PlannedCase {
    std::string name;
    int kind;  // -1: the steps are of every kind (the time-out's select and execute)
    std::vector<std::pair<int, Step>> steps;
};

// The bitstring command's cases, with the 104 station's answers; a 101 station answers none.
struct BoScenario {
    const char* name;
    std::vector<Step> steps;
};

const BoScenario kBoScenarios[] = {
    {"direct on a direct object", {{kDirect, false, 6, {7, 10}}}},
    {"direct on a select-only object", {{kSelect, false, 6, {0x47}}}},
    {"cancel and execute on a select-only object", {{kSelect, false, 8, {0x49}}, {kSelect, false, 6, {0x47}}}},
};

// The plan of a station: the late selects, the bitstring cases, each select-before-operate kind's
// scenarios, the late executes.
std::vector<PlannedCase> Plan(const Station& station) {
    std::vector<PlannedCase> cases;
    PlannedCase selects{"late select", -1, {}};
    PlannedCase executes{"execute after the select time-out", -1, {}};
    for (int k = 0; k < kSelectKinds; ++k) {
        selects.steps.push_back({k, kLateSelect});
        executes.steps.push_back({k, kLateExecute});
    }
    cases.push_back(selects);
    for (const BoScenario& scenario : kBoScenarios) {
        PlannedCase c{std::string("BO: ") + scenario.name, kBo, {}};
        for (Step step : scenario.steps) {
            if (!station.tcp) step.answers.clear();
            c.steps.push_back({kBo, step});
        }
        cases.push_back(c);
    }
    for (int k = 0; k < kSelectKinds; ++k) {
        for (const Scenario& scenario : kScenarios) {
            PlannedCase c{std::string(kKinds[k].name) + ": " + scenario.name, k, {}};
            for (const Step& step : scenario.steps) c.steps.push_back({k, step});
            cases.push_back(c);
        }
    }
    cases.push_back(executes);
    return cases;
}

std::string PlanJson(const Station& station, const std::vector<PlannedCase>& cases) {
    std::ostringstream json;
    json << "{\"cases\": [";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (c != 0) json << ", ";
        json << "{\"name\": \"" << cases[c].name << "\"";
        if (c + 1 == cases.size()) json << ", \"not_before_ms\": " << kLateExecuteMs;
        json << ", \"steps\": [";
        for (std::size_t s = 0; s < cases[c].steps.size(); ++s) {
            const auto& [kind, step] = cases[c].steps[s];
            if (s != 0) json << ", ";
            json << "{\"asdu\": \"" << Hex(Command(station, kind, step)) << "\", \"expect\": " << step.answers.size()
                 << ", \"bound_ms\": 3000}";
        }
        json << "]}";
    }
    json << "]}";
    return json.str();
}

struct Line {
    std::string tag;
    double time = 0;
    std::string rest;
};

Line Parse(const std::string& text) {
    Line line;
    std::istringstream in(text);
    in >> line.tag >> line.time;
    std::getline(in, line.rest);
    if (!line.rest.empty() && line.rest[0] == ' ') line.rest.erase(0, 1);
    return line;
}

// A write the field device logged: "WRITE <t> <table> <address> <values...>".
struct Write {
    double time;
    std::string table;
    uint32_t address;
};

std::vector<Write> FieldWrites(const fs::path& log) {
    std::vector<Write> writes;
    std::istringstream in(TempDir::Read(log));
    for (std::string text; std::getline(in, text);) {
        if (text.rfind("WRITE ", 0) != 0) continue;
        std::istringstream fields(text.substr(6));
        Write w{};
        if (fields >> w.time >> w.table >> w.address) writes.push_back(w);
    }
    return writes;
}

// The field device's address of a served object, as make_setup.py gives it.
std::pair<std::string, uint32_t> FieldAddress(int station, int kind, Slot slot) {
    if (!kKinds[kind].setPoint)
        return {"co", static_cast<uint32_t>(100 * station + 10 * kind + static_cast<int>(slot))};
    return {"hr", static_cast<uint32_t>(100 * station + 50 + 16 * (kind - 3) + 4 * static_cast<int>(slot))};
}

class CommandStationsAppTest : public ::testing::Test {
protected:
    // Starts the unit of the stations with the variables added, and waits until every station
    // is initialised: the centres begin then (before, the core refuses every command).
    void StartUnit(std::map<std::string, std::string> environment = {}) {
        environment.insert({{"LUMOX_RUN_DIR", run.string()},
                            {"LUMOX_FIELD_PORT", std::to_string(fieldPort)},
                            {"LUMOX_SCADA_PORT", std::to_string(scadaPort)}});
        unit = std::make_unique<ExampleRun>("../tests/iec60870/command-stations", dir.Path() / "unit.log", environment);
        const auto initialised = [&] {
            const std::string log = TempDir::Read(dir / "unit.log");
            for (const Station& station : kStations)
                if (log.find(std::string("Control centre ") + station.link + " - Gateway initialized") ==
                    std::string::npos)
                    return false;
            return true;
        };
        for (int i = 0; i < 600 && !initialised(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(initialised()) << TempDir::Read(dir / "unit.log");
    }

    // A scripted centre for each station, in the order of kStations, running the plan written
    // for it ("<name>-<link>.json").
    void StartCentres(const std::string& name, const std::function<std::string(const Station&)>& plan) {
        const std::string centre = SourcePath("tests/iec60870/iec_centre.py").string();
        for (const Station& station : kStations) {
            const fs::path file = dir.Write(name + "-" + station.link + ".json", plan(station));
            std::vector<std::string> argv{SystemPython(), centre, "--link", station.link, "--plan", file.string()};
            if (station.tcp) {
                argv.insert(argv.end(), {"--port", std::to_string(scadaPort)});
            } else {
                const fs::path line = run / (station.number == 1 ? "unbalanced-line" : "balanced-line");
                for (int i = 0; i < 600 && !fs::exists(line); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ASSERT_TRUE(fs::exists(line)) << TempDir::Read(dir.Path() / "unit.log");
                argv.insert(argv.end(), {"--device", line.string(), "--address", "1", "--address-length", "1"});
            }
            centres.push_back(std::make_unique<ChildProcess>(argv));
        }
    }

    // Each centre ends its plan with "DONE <t>".
    static bool Done(ChildProcess& c) {
        for (const auto& l : c.Lines())
            if (l.rfind("DONE ", 0) == 0) return true;
        return false;
    }

    // Waits until every centre is done, at most the limit.
    void WaitForCentres(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end &&
               !std::all_of(centres.begin(), centres.end(), [](auto& c) { return Done(*c); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    TempDir dir{TempDir::Keep::WhenFailed};
    uint16_t fieldPort = lumox::test::FreePortNumber();
    uint16_t scadaPort = lumox::test::FreePortNumber();
    const fs::path run = dir.Path() / "run";
    std::unique_ptr<ExampleRun> unit;
    std::vector<std::unique_ptr<ChildProcess>> centres;
};

TEST_F(CommandStationsAppTest, EveryStationAdmitsAndAnswersCommandsByOneRule) {
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    TakeBoTimeTag();
    ASSERT_NO_FATAL_FAILURE(
        StartCentres("plan", [](const Station& station) { return PlanJson(station, Plan(station)); }));
    WaitForCentres(std::chrono::seconds(180));
    // The field device's last writes are in its log before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<Write> writes = FieldWrites(run / "field-device.log");

    for (std::size_t s = 0; s < std::size(kStations); ++s) {
        const Station& station = kStations[s];
        SCOPED_TRACE(station.name);
        ChildProcess& c = *centres[s];
        const std::vector<PlannedCase> cases = Plan(station);
        {
            std::string text;
            for (const std::string& l : c.Lines()) text += l + "\n";
            dir.Write(std::string("centre-") + station.link + ".log", text);
        }
        ASSERT_TRUE(Done(c)) << "the centre did not finish its plan";
        // The centre's lines cut into cases, and each case's lines into its steps: a TX and the
        // RX lines up to the next TX. An end of initialisation is no answer.
        std::vector<std::vector<Line>> caseLines;
        std::vector<std::pair<double, double>> windows;
        for (const std::string& text : c.Lines()) {
            const Line line = Parse(text);
            if (line.tag == "CASE") {
                caseLines.emplace_back();
                windows.emplace_back(line.time, line.time);
            } else if (line.tag == "END" && !windows.empty()) {
                windows.back().second = line.time;
            } else if ((line.tag == "TX" || line.tag == "RX") && !caseLines.empty()) {
                if (line.tag == "RX" && Bytes(line.rest).size() > 0 && Bytes(line.rest)[0] == 70) continue;
                caseLines.back().push_back(line);
            }
        }
        ASSERT_EQ(caseLines.size(), cases.size());
        double slowestConfirmation = 0;
        double slowestTermination = 0;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(cases[k].name);
            std::size_t at = 0;
            const std::vector<Line>& lines = caseLines[k];
            for (const auto& [kind, step] : cases[k].steps) {
                const Octets command = Command(station, kind, step);
                ASSERT_LT(at, lines.size());
                ASSERT_EQ(lines[at].tag, "TX");
                EXPECT_EQ(Bytes(lines[at].rest), command);
                const double sent = lines[at].time;
                ++at;
                std::vector<std::string> got;
                std::vector<std::string> expected;
                for (uint8_t cause : step.answers) expected.push_back(Hex(WithCause(command, cause)));
                for (; at < lines.size() && lines[at].tag == "RX"; ++at) {
                    got.push_back(Hex(Bytes(lines[at].rest)));
                    if (got.size() > step.answers.size()) continue;
                    const uint8_t cause = step.answers[got.size() - 1];
                    const double bound = cause == 10 ? kTerminationBound : kConfirmationBound;
                    double& slowest = cause == 10 ? slowestTermination : slowestConfirmation;
                    slowest = std::max(slowest, lines[at].time - sent);
                    EXPECT_LE(lines[at].time - sent, bound)
                        << "answer " << got.back() << " came " << lines[at].time - sent << " s after the command";
                }
                EXPECT_EQ(got, expected) << "to " << Hex(command);
            }
            EXPECT_EQ(at, lines.size()) << "lines after the case's steps";
        }
        std::cout << station.name << ": slowest confirmation " << slowestConfirmation << " s, termination "
                  << slowestTermination << " s\n";
        // The field device: each output written as often as the table operates it, the
        // select-and-execute within its own case.
        // The bitstring command: the 104 station's direct object once.
        for (int kind = 0; kind <= kBo; ++kind) {
            for (Slot slot : {kDirect, kSelect, kLate, kOther}) {
                const auto [table, address] = FieldAddress(station.number, kind, slot);
                std::vector<double> times;
                for (const Write& w : writes)
                    if (w.table == table && w.address == address) times.push_back(w.time);
                const std::size_t expected =
                    kind == kBo ? (station.tcp && slot == kDirect ? 1u : 0u) : kWritesOfSlot[slot];
                EXPECT_EQ(times.size(), expected)
                    << kKinds[kind].name << " slot " << slot << " (" << table << " " << address << ")";
                if (kind == kBo || slot != kSelect || times.size() != 1) continue;
                const std::size_t k =
                    1 + std::size(kBoScenarios) + static_cast<std::size_t>(kind) * std::size(kScenarios) + 2;
                EXPECT_GE(times[0], windows[k].first) << kKinds[kind].name;
                EXPECT_LE(times[0], windows[k].second) << kKinds[kind].name;
            }
        }
    }
    // The log: the 104 station names the address it is bound to; a refused command is one WARN
    // that names the centre (the 104 one by its connection) and the request, and the same mistake
    // again (of any command type or object) is counted, not written; no station counts an idle
    // line as a time-out.
    const std::string log = TempDir::Read(dir / "unit.log");
    EXPECT_NE(log.find("Listening for connections on 127.0.0.1:" + std::to_string(scadaPort) + "\n"), std::string::npos);
    std::size_t refusedDirect = 0;
    std::size_t refusedOther = 0;
    std::size_t timeouts = 0;
    bool centresUp = false;  // the centres started together: the 104 one connects first
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Control centre 104.port - Incoming connection from 127.0.0.1 established.") != std::string::npos)
            centresUp = true;
        if (centresUp && line.find("WARN  Gateway.Control centre") != std::string::npos &&
            line.find(" - Timeout") != std::string::npos)
            ++timeouts;
        if (centresUp && line.find("ForceLinkReset") != std::string::npos) ++timeouts;
        if (line.find("WARN  Gateway.Control centre 104 - Refused C_SC_NA_1 execute of IOA 1001 (cause 6) from the "
                      "control centre (connection from 127.0.0.1:") == std::string::npos)
            continue;
        if (line.find("its state differs from the selected one") != std::string::npos) {
            ++refusedOther;
            continue;
        }
        EXPECT_NE(line.find("an execute without its select"), std::string::npos) << line;
        ++refusedDirect;
    }
    // The execute on the select-only object alone, the first of its kind, is written; those after
    // the cancel, after the other's select and after the execute of another state are counted.
    // The execute of another state is a mistake of its own.
    EXPECT_EQ(refusedDirect, 1u);
    EXPECT_EQ(refusedOther, 1u);
    EXPECT_EQ(timeouts, 0u);
    int code = 0;
    EXPECT_TRUE(unit->Stop(&code));
    EXPECT_EQ(code, 0);
}

// Each centre restarts its link again and again, 1, 5 and 15 s apart, and sends a direct single
// command as soon as its own link is up again: each is confirmed within the round trip and
// terminated once the field device is written. The balanced centre takes the station's user
// data only once the station has reset the centre's link after the restart; no station's link
// is reset for want of a confirmation.
TEST_F(CommandStationsAppTest, TheFirstCommandAfterEachRestartOfTheCentresLinkIsConfirmedWithinTheRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    const int gaps[] = {1000, 1000, 1000, 5000, 5000, 15000, 1000, 5000, 15000, 1000};
    const Step execute{kDirect, false, 6, {7, 10}};
    ASSERT_NO_FATAL_FAILURE(StartCentres("restarts", [&](const Station& station) {
        std::ostringstream json;
        json << "{\"cases\": [";
        for (std::size_t r = 0; r < std::size(gaps); ++r) {
            json << (r != 0 ? ", " : "") << "{\"name\": \"restart " << r << "\", \"steps\": [{\"after_ms\": " << gaps[r]
                 << ", \"restart\": true, \"asdu\": \"" << Hex(Command(station, 0, execute))
                 << "\", \"expect\": 2, \"bound_ms\": 5000}]}";
        }
        json << "]}";
        return json.str();
    }));
    WaitForCentres(std::chrono::seconds(240));
    for (std::size_t s = 0; s < std::size(kStations); ++s) {
        const Station& station = kStations[s];
        SCOPED_TRACE(station.name);
        ChildProcess& c = *centres[s];
        std::string text;
        for (const std::string& l : c.Lines()) text += l + "\n";
        dir.Write(std::string("restarts-centre-") + station.link + ".log", text);
        ASSERT_TRUE(Done(c)) << "the centre did not finish its plan";
        const Octets command = Command(station, 0, execute);
        std::size_t restarts = 0;
        double sent = -1;
        double slowest = 0;
        std::vector<std::string> got;
        const auto check = [&] {
            if (sent < 0) return;
            EXPECT_EQ(got, (std::vector<std::string>{Hex(WithCause(command, 7)), Hex(WithCause(command, 10))}))
                << "after restart " << restarts;
        };
        for (const std::string& l : c.Lines()) {
            const Line line = Parse(l);
            if (line.tag == "RESTART") {
                check();
                ++restarts;
                sent = -1;
                got.clear();
            } else if (line.tag == "TX") {
                sent = line.time;
            } else if (line.tag == "RX" && sent >= 0) {
                const Octets asdu = Bytes(line.rest);
                if (!asdu.empty() && asdu[0] == 70) continue;
                got.push_back(Hex(asdu));
                if (asdu.size() > 2 && (asdu[2] & 0x3F) == 7) {
                    slowest = std::max(slowest, line.time - sent);
                    EXPECT_LE(line.time - sent, kConfirmationBound) << "after restart " << restarts;
                }
            }
        }
        check();
        EXPECT_EQ(restarts, std::size(gaps));
        std::cout << station.name << ": slowest confirmation after a restart " << slowest << " s\n";
    }
    // Once the centres are there (the 104 one connects first), no link is reset.
    const std::string log = TempDir::Read(dir / "unit.log");
    const std::size_t centresUp = log.find("Control centre 104.port - Incoming connection from 127.0.0.1 established.");
    ASSERT_NE(centresUp, std::string::npos);
    EXPECT_EQ(log.find("ForceLinkReset", centresUp), std::string::npos) << "a station's link was reset";
    int code = 0;
    EXPECT_TRUE(unit->Stop(&code));
    EXPECT_EQ(code, 0);
}

// The stations take their centres' clock synchronisations (the unit records the setting and does
// not move its clock); a time of 2010, which no clock is set to, is confirmed negatively. Each
// centre synchronises with a time some seconds ahead of the unit's
// clock, then sends set-points: each is confirmed within the round trip and terminated once the
// field device was written, as before the synchronisation; no timer of the unit (the field
// device's communication delay, a secondary's wait for its data) runs late by the difference.
TEST_F(CommandStationsAppTest, AClockSynchronisationAheadOfTheUnitsClockDelaysNoSetPoint) {
    ASSERT_NO_FATAL_FAILURE(StartUnit({{"LUMOX_STATION_TIMESYNC", "true"}}));
    // 20 s ahead of the clock now: still some seconds ahead when the centres send it.
    const std::time_t ahead = std::time(nullptr) + 20;
    std::tm utc{};
    gmtime_r(&ahead, &utc);
    const unsigned ms = static_cast<unsigned>(utc.tm_sec) * 1000u;
    const Octets time{static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(utc.tm_min),
                      static_cast<uint8_t>(utc.tm_hour), static_cast<uint8_t>(utc.tm_mday),
                      static_cast<uint8_t>(utc.tm_mon + 1), static_cast<uint8_t>(utc.tm_year % 100)};
    const Step execute{kDirect, false, 6, {7, 10}};
    constexpr int kSetPoints = 6;
    ASSERT_NO_FATAL_FAILURE(StartCentres("clock", [&](const Station& station) {
        Octets sync{103, 1, 6};
        if (station.tcp) sync.push_back(0);
        sync.insert(sync.end(), {1, 0, 0, 0});
        if (station.tcp) sync.push_back(0);
        sync.insert(sync.end(), time.begin(), time.end());
        // First a time of 2010, which no clock is set to: confirmed negatively.
        Octets old = sync;
        old.back() = 10;
        std::ostringstream json;
        json << "{\"cases\": [{\"name\": \"a clock of 2010\", \"steps\": [{\"asdu\": \"" << Hex(old)
             << "\", \"expect\": 1, \"bound_ms\": 5000}]}";
        json << ", {\"name\": \"clock\", \"steps\": [{\"asdu\": \"" << Hex(sync)
             << "\", \"expect\": 1, \"bound_ms\": 5000}]}";
        for (int n = 0; n < kSetPoints; ++n) {
            json << ", {\"name\": \"set-point " << n << "\", \"steps\": [{\"asdu\": \""
                 << Hex(Command(station, 3 + n % 3, execute)) << "\", \"expect\": 2, \"bound_ms\": 30000}]}";
        }
        json << "]}";
        return json.str();
    }));
    WaitForCentres(std::chrono::seconds(180));
    for (std::size_t s = 0; s < std::size(kStations); ++s) {
        const Station& station = kStations[s];
        SCOPED_TRACE(station.name);
        ChildProcess& c = *centres[s];
        ASSERT_TRUE(Done(c)) << "the centre did not finish its plan";
        int setPoints = 0;
        double sent = -1;
        std::size_t answers = 0;
        std::vector<uint8_t> clockAnswers;   // the causes of the clock synchronisations' answers
        for (const std::string& l : c.Lines()) {
            const Line line = Parse(l);
            if (line.tag == "RX") {
                const Octets asdu = Bytes(line.rest);
                if (asdu.size() >= 3 && asdu[0] == 103) clockAnswers.push_back(asdu[2]);
            }
            if (line.tag == "CASE") {
                if (sent >= 0 && line.rest.rfind("set-point", 0) == 0) {
                    EXPECT_EQ(answers, 2u);
                }
                answers = 0;
                sent = -1;
            } else if (line.tag == "TX") {
                const Octets asdu = Bytes(line.rest);
                if (!asdu.empty() && asdu[0] != 103) {
                    sent = line.time;
                    ++setPoints;
                }
            } else if (line.tag == "RX" && sent >= 0) {
                const Octets asdu = Bytes(line.rest);
                if (asdu.size() < 3 || asdu[0] == 70) continue;
                ++answers;
                const bool termination = (asdu[2] & 0x3F) == 10;
                EXPECT_LE(line.time - sent, termination ? kTerminationBound : kConfirmationBound)
                    << Hex(asdu) << " came " << line.time - sent << " s after the set-point";
            }
        }
        EXPECT_EQ(answers, 2u);
        EXPECT_EQ(setPoints, kSetPoints);
        // The clock of 2010 was not set and is confirmed negatively; the next one positively.
        EXPECT_EQ(clockAnswers, (std::vector<uint8_t>{0x47, 7}));
    }
    // Each station's synchronisation reached the unit's clock, ahead of it.
    const std::string log = TempDir::Read(dir / "unit.log");
    for (const Station& station : kStations)
        EXPECT_NE(log.find(std::string("source: Control centre ") + station.link + ")"), std::string::npos) << log;
    int code = 0;
    EXPECT_TRUE(unit->Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace command_stations
