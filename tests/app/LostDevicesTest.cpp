// lumox-app with a master of every kind whose device does not answer (tests/app/lost-devices):
// Modbus TCP (a device that drops every connection, and one where nothing listens), Modbus RTU,
// DNP3 (dropping, and silent), Lumox, IEC 104, SPA-bus, IEC 62056-21, IEC 101 and IEC 103, each
// trying its device again every 2 s. The status input of each is served by a 104 station to a
// control centre that only listens (tests/iec60870/iec_centre.py). Over many tries each master
// shows its loss once: the centre gets one "lost" event per loss and nothing more, and the log
// has one "Device lost" line per loss, its tries counted and the count told when the device
// answers again (the first Modbus TCP device, made to answer and to drop again by the test).
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/WaitForMs.h"

using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kMasters = 11;

// Conditions here read logs and a peer's output: looked at every 50 ms.
bool Eventually(const std::function<bool()>& done, int ms) {
    return lumox::test::WaitFor(done, ms, std::chrono::milliseconds(50));
}

std::vector<uint8_t> Octets(const std::string& hex) {
    std::vector<uint8_t> octets;
    std::istringstream in(hex);
    for (std::string octet; in >> octet;) octets.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
    return octets;
}

// What the centre was told of each IOA, in order: the valid single-point states (M_SP_NA_1,
// M_SP_TB_1) of its spontaneous events, 'L' for on (no connection) and 'C' for off (connected),
// and the states interrogations answered, 'l' and 'c'. Cause of transmission two octets, IOA
// three.
struct Told {
    std::string all;
    // The spontaneous events alone.
    std::string Events() const {
        std::string events;
        for (char c : all)
            if (c == 'L' || c == 'C') events += c;
        return events;
    }
    // The state the centre holds ('-' none).
    char Holds() const { return all.empty() ? '-' : static_cast<char>(std::toupper(all.back())); }
};

std::map<uint32_t, Told> States(const std::vector<std::string>& lines) {
    std::map<uint32_t, Told> states;
    for (const std::string& line : lines) {
        if (line.rfind("RX ", 0) != 0) continue;
        const std::size_t hexAt = line.find(' ', 3);
        if (hexAt == std::string::npos) continue;
        const std::vector<uint8_t> a = Octets(line.substr(hexAt + 1));
        if (a.size() < 6 || (a[0] != 1 && a[0] != 30)) continue;
        const uint8_t cause = a[2] & 0x3F;
        const std::size_t size = a[0] == 1 ? 1 : 8;
        const std::size_t count = a[1] & 0x7F;
        const bool sequence = (a[1] & 0x80) != 0;
        std::size_t at = 6;
        uint32_t ioa = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!sequence || i == 0) {
                if (at + 3 > a.size()) break;
                ioa = a[at] | (uint32_t(a[at + 1]) << 8) | (uint32_t(a[at + 2]) << 16);
                at += 3;
            } else {
                ++ioa;
            }
            if (at + size > a.size()) break;
            const uint8_t siq = a[at];
            at += size;
            if ((siq & 0xC0) != 0) continue;  // not topical or invalid: no state of the device
            const bool on = (siq & 1) != 0;
            states[ioa].all += cause == 20 ? (on ? 'l' : 'c') : (on ? 'L' : 'C');
        }
    }
    return states;
}

// The log's lines whose message holds the text (and not the other), counted by logger
// ("hh:mm:ss.mmm LEVEL logger - message").
std::map<std::string, std::size_t> ByLogger(const std::string& log, const std::string& text,
                                            const std::string& without = "") {
    std::map<std::string, std::size_t> counts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.find(text, dash) == std::string::npos) continue;
        if (!without.empty() && line.find(without, dash) != std::string::npos) continue;
        // The logger's name may hold spaces (the protocol's comment): all between the level and
        // the dash.
        std::istringstream head(line.substr(0, dash));
        std::string time, level, logger;
        head >> time >> level;
        std::getline(head >> std::ws, logger);
        ++counts[logger];
    }
    return counts;
}

std::string Print(const std::map<std::string, std::size_t>& counts) {
    std::string out;
    for (const auto& [logger, n] : counts) out += " " + logger + "=" + std::to_string(n);
    return out;
}

TEST(LostDevices, EveryMasterShowsItsLossOnceOverManyTriesAndTellsItsTriesWhenTheDeviceAnswers) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t scada = lumox::test::FreePortNumber();
    const uint16_t modbus = lumox::test::FreePortNumber();
    const uint16_t refused = lumox::test::FreePortNumber();
    const uint16_t silent = lumox::test::FreePortNumber();
    const uint16_t drop[3] = {lumox::test::FreePortNumber(), lumox::test::FreePortNumber(),
                              lumox::test::FreePortNumber()};
    const fs::path unitLog = dir / "unit.log";
    const auto log = [&] { return TempDir::Read(unitLog); };

    ChildProcess devices({SystemPython(), SourcePath("tests/app/lost-devices/devices.py").string(), "--drop",
                          std::to_string(drop[0]), std::to_string(drop[1]), std::to_string(drop[2]), "--silent",
                          std::to_string(silent), "--modbus", std::to_string(modbus)});
    const auto printed = [&](const std::string& what) {
        std::size_t n = 0;
        for (const std::string& line : devices.Lines()) n += line == what;
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return printed("READY") == 1; }, 20000));

    ExampleRun unit("../tests/app/lost-devices", unitLog,
                    {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                     {"LUMOX_SCADA_PORT", std::to_string(scada)},
                     {"LUMOX_MODBUS_PORT", std::to_string(modbus)},
                     {"LUMOX_REFUSED_PORT", std::to_string(refused)},
                     {"LUMOX_SILENT_PORT", std::to_string(silent)},
                     {"LUMOX_DROP_PORTS", std::to_string(drop[0]) + " " + std::to_string(drop[1]) + " " +
                                              std::to_string(drop[2])}});
    // The control centre interrogates the station once its link is up, as a control centre
    // does (refused while the gateway is not initialised), and again 6 s later; then it only
    // listens. C_IC_NA_1, activation, QOI 20.
    const std::string step = R"({"asdu": "64 01 06 00 01 00 00 00 00 14", "expect": 2, "bound_ms": 10000})";
    const std::string plan = dir.Write("plan.json", R"({"cases": [{"name": "at once", "steps": [)" + step +
                                                         R"(]}, {"name": "later", "not_before_ms": 6000, "steps": [)" +
                                                         step + "]}]}")
                                 .string();
    ChildProcess centre({SystemPython(), SourcePath("tests/iec60870/iec_centre.py").string(), "--link", "104",
                         "--port", std::to_string(scada), "--plan", plan});
    const auto states = [&] { return States(centre.Lines()); };
    const auto print = [&] {
        std::string out = "\ncentre:";
        for (const auto& [ioa, told] : states()) out += " " + std::to_string(ioa) + "=" + told.all;
        for (const std::string& line : centre.Lines()) out += "\n" + line;
        return out;
    };
    const auto holds = [&](uint32_t ioa) {
        const auto s = states();
        const auto found = s.find(ioa);
        return found == s.end() ? '-' : found->second.Holds();
    };
    const auto events = [&](uint32_t ioa) {
        const auto s = states();
        const auto found = s.find(ioa);
        return found == s.end() ? std::string() : found->second.Events();
    };
    const auto everyLost = [&] {
        for (uint32_t ioa = 1; ioa <= kMasters; ++ioa)
            if (holds(ioa) != 'L') return false;
        return true;
    };
    // Each master's loss shows within its time-outs and the unit's initialisation (5 s), by the
    // interrogation's answer or by an event.
    ASSERT_TRUE(Eventually(everyLost, 60000)) << print() << log();

    // 30 s of tries, one every 2 s or so for each master: the loss was told by at most one
    // event, and once in the log.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::map<uint32_t, std::string> before;
    for (uint32_t ioa = 1; ioa <= kMasters; ++ioa) {
        before[ioa] = events(ioa);
        EXPECT_EQ(holds(ioa), 'L') << "IOA " << ioa << print();
        EXPECT_LE(before[ioa].size(), 1u) << "IOA " << ioa << print();
    }
    {
        const auto lost = ByLogger(log(), "Device lost: its status shows no connection");
        EXPECT_EQ(lost.size(), static_cast<std::size_t>(kMasters)) << Print(lost);
        for (const auto& [logger, n] : lost) EXPECT_EQ(n, 1u) << logger;
        // Each master's failed exchanges are told until its device is shown lost, not at each try.
        for (const auto& [logger, n] : ByLogger(log(), " - Timeout")) EXPECT_LE(n, 3u) << logger;
    }

    // The first Modbus TCP device answers: its status says so by one event, the loss's tries are
    // told, and it is connected.
    devices.Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return events(1) == before[1] + "C"; }, 20000)) << print() << log();
    // "Device lost: <n> more times", the count of the loss's tries since its line.
    const auto countTold = [&] {
        std::map<std::string, std::size_t> told;
        for (const auto& [logger, n] : ByLogger(log(), "Device lost: ", "its status"))
            if (n > 0) told[logger] = n;
        return told;
    };
    EXPECT_TRUE(Eventually([&] { return !countTold().empty(); }, 5000)) << log();
    const auto told = countTold();
    ASSERT_EQ(told.size(), 1u) << Print(told);
    const std::string master1 = told.begin()->first;
    EXPECT_EQ(told.at(master1), 1u) << log();
    EXPECT_EQ(ByLogger(log(), " - Connected")[master1], 1u) << log();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(events(1), before[1] + "C") << print();

    // It drops its connections again: lost once more, by one event, over many tries.
    devices.Signal(SIGUSR2);
    ASSERT_TRUE(Eventually([&] { return events(1) == before[1] + "CL"; }, 20000)) << print() << log();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_EQ(events(1), before[1] + "CL") << print();
    for (uint32_t ioa = 2; ioa <= kMasters; ++ioa) EXPECT_EQ(events(ioa), before[ioa]) << "IOA " << ioa << print();
    {
        // A loss that goes on is counted in a line a minute; the loss itself is told once.
        const auto lost = ByLogger(log(), "Device lost: its status shows no connection", " times in the last ");
        EXPECT_EQ(lost.size(), static_cast<std::size_t>(kMasters)) << Print(lost);
        for (const auto& [logger, n] : lost) EXPECT_EQ(n, logger == master1 ? 2u : 1u) << logger;
    }
    EXPECT_TRUE(unit.Stop()) << log();
}

}  // namespace
