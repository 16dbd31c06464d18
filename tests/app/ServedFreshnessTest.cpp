// lumox-app on the served unit (tests/app/served) with further 104 stations, each with the same
// objects: what a control centre gets when it comes, and when it comes back.
//
// Centres that never interrogate connect to stations of their own before the unit is
// initialised, right after it, 45 s and 3 min after it; the stations also send their analog
// inputs cyclically. The field device holds its values from before the initialisation and
// changes the level once, 20 s after it. No centre gets a value not known yet (the start
// placeholder, or a result made of it) once it holds a known value of the object, nor, once the
// value was known at the unit, before it; no time tag is older than the value it goes with, and a
// cyclic value carries the time it was sent at.
//
// A centre that leaves the last frames unacknowledged loses its connection after t1 and connects
// again, several times, while the level changes: the station sends the unacknowledged frames
// again on the new connection, and no measured value without time tag arrives good when the
// field's value was a newer one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/WaitForMs.h"

using lumox::test::ChildProcess;
using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

namespace {

double Wf3(double level) { return 2 * (level + 100) * (level + 100); }
double Wf4(double level) { return Wf3(level) - level; }
bool Near(double a, double b) { return std::fabs(a - b) < 1e-3 * std::max(1.0, std::fabs(b)); }

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// The monotonic clock the peers print (Python's time.monotonic), in seconds.
double SteadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Polls until the condition holds, at most that many milliseconds; the condition's last value.
// Conditions here read logs and a peer's output: looked at every 50 ms.
bool Eventually(const std::function<bool()>& done, int ms) {
    return lumox::test::WaitFor(done, ms, std::chrono::milliseconds(50));
}

// A CP56Time2a read as UTC (the served unit's stations have no time zone), in seconds.
double Cp56(const uint8_t* t) {
    std::tm tm{};
    tm.tm_year = 100 + (t[6] & 0x7F);
    tm.tm_mon = (t[5] & 0x0F) - 1;
    tm.tm_mday = t[4] & 0x1F;
    tm.tm_hour = t[3] & 0x1F;
    tm.tm_min = t[2] & 0x3F;
    const int ms = t[0] | (t[1] << 8);
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// One information object a centre got: the object's name, its value, whether it is valid (no IV
// and no NT), the cause of transmission, its time tag (wall seconds, 0 for none) and when it came.
struct Item {
    std::string name;
    double value;
    bool valid;
    int cause;
    double tag;
    double at;
};

std::string NameOfIoa(uint32_t ioa) {
    static const std::map<uint32_t, std::string> names = {{100, "steady"},  {101, "change"},   {200, "level"},
                                                          {201, "voltage"}, {202, "apparent"}, {203, "wf3"},
                                                          {204, "wf4"}};
    const auto found = names.find(ioa);
    return found == names.end() ? "" : found->second;
}

std::vector<uint8_t> Octets(const std::string& hex) {
    std::vector<uint8_t> octets;
    std::istringstream in(hex);
    for (std::string octet; in >> octet;) octets.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
    return octets;
}

// The monitor ASDUs an iec_centre.py printed ("RX <monotonic t> <hex>"; cause of two octets,
// common address of two, object addresses of three): single points (1, 30) and short floats
// (13, 36). offset: wall time less monotonic time.
std::vector<Item> CentreItems(const std::vector<std::string>& lines, double offset) {
    std::vector<Item> items;
    for (const std::string& line : lines) {
        if (line.rfind("RX ", 0) != 0) continue;
        const std::size_t hexAt = line.find(' ', 3);
        const double at = std::stod(line.substr(3, hexAt - 3)) + offset;
        const std::vector<uint8_t> a = Octets(line.substr(hexAt + 1));
        if (a.size() < 6) continue;
        const uint8_t type = a[0];
        const std::size_t count = a[1] & 0x7F;
        const bool sequence = (a[1] & 0x80) != 0;
        std::size_t size = type == 1 ? 1 : type == 30 ? 8 : type == 13 ? 5 : type == 36 ? 12 : 0;
        if (size == 0) continue;
        std::size_t p = 6;
        uint32_t ioa = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!sequence || i == 0) {
                if (p + 3 > a.size()) break;
                ioa = a[p] | (a[p + 1] << 8) | (a[p + 2] << 16);
                p += 3;
            } else {
                ++ioa;
            }
            if (p + size > a.size()) break;
            const uint8_t* e = &a[p];
            p += size;
            Item item{NameOfIoa(ioa), 0, false, a[2] & 0x3F, 0, at};
            if (type == 1 || type == 30) {
                item.value = e[0] & 1;
                item.valid = (e[0] & 0xC0) == 0;
                if (type == 30) item.tag = Cp56(e + 1);
            } else {
                float value;
                std::memcpy(&value, e, 4);
                item.value = value;
                item.valid = (e[4] & 0xC0) == 0;
                if (type == 36) item.tag = Cp56(e + 5);
            }
            if (!item.name.empty()) items.push_back(item);
        }
    }
    return items;
}

// The served unit and its field device.
class ServedFreshnessTest : public ::testing::Test {
protected:
    ServedFreshnessTest() {
        // The web server takes its port + 10 as well.
        do {
            web = lumox::test::FreePortNumber();
        } while (!lumox::test::freeport::Bindable(static_cast<uint16_t>(web + 10)));
    }

    std::map<std::string, std::string> Environment() const {
        return {{"LUMOX_RUN_DIR", Unit().string()},
                {"LUMOX_FIELD_PORT", std::to_string(field)},
                {"LUMOX_SCADA_PORT", std::to_string(lumox::test::FreePortNumber())},
                {"LUMOX_SCADA2_PORT", std::to_string(lumox::test::FreePortNumber())},
                {"LUMOX_MODBUS_PORT", std::to_string(lumox::test::FreePortNumber())},
                {"LUMOX_WEB_PORT", std::to_string(web)},
                {"LUMOX_OPCUA_PORT", std::to_string(lumox::test::FreePortNumber())},
                {"LUMOX_FIELD_STATE", R"({"co": {"0": 1, "1": 0}, "hr": {"0": 10, "1": 232, "2": 10}})"}};
    }
    fs::path Unit() const { return dir / "unit"; }
    std::string Log() const { return TempDir::Read(dir / "unit.log"); }
    bool Initialised(int ms) const {
        return Eventually([&] { return fs::exists(Unit() / "var/errors/gateway_initialized"); }, ms);
    }
    // Writes a holding register of the field device (zero-based address).
    void WriteLevel(double level) const {
        const std::string output = CommandOutput(
            "timeout 20 " + std::string(SystemPython()) + " -c 'from pymodbus.client import ModbusTcpClient as C\n"
            "c = C(\"127.0.0.1\", port=" + std::to_string(field) + ")\nassert c.connect()\nr = c.write_register(0, " +
            std::to_string(static_cast<int>(level)) + ", slave=1)\nc.close()\nassert not r.isError()' 2>&1");
        EXPECT_EQ(output, "") << level;
    }

    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t field = lumox::test::FreePortNumber();
    uint16_t web = 0;
};

// What the field device holds for each object, by the level it holds.
std::map<std::string, double> Truth(double level) {
    return {{"steady", 1},     {"change", 0},         {"level", level},       {"voltage", 232},
            {"apparent", 2320}, {"wf3", Wf3(level)}, {"wf4", Wf4(level)}};
}
// Where in the field's history a value of the object lies: 0 the level of the start, 1 the
// changed one, -1 for a value of neither.
int Position(const std::string& name, double value, double first, double second) {
    for (int i = 0; i < 2; ++i) {
        if (Near(Truth(i == 0 ? first : second).at(name), value)) return i;
    }
    return -1;
}

TEST_F(ServedFreshnessTest, ACentreConnectingAtAnyTimeGetsNoPlaceholderAfterAKnownValueAndNoOlderTime) {
    constexpr double kFirst = 10, kSecond = 20;
    struct Centre {
        const char* when = "";
        uint16_t port = 0;
        bool late = false;  // comes long after every value was known
        double connected = 0;
        std::unique_ptr<ChildProcess> process;
    };
    std::vector<Centre> centres(4);
    const char* const when[] = {"before initialisation", "right after initialisation", "45 s after initialisation",
                                "3 min after initialisation"};
    for (std::size_t i = 0; i < centres.size(); ++i) {
        centres[i].when = when[i];
        centres[i].port = lumox::test::FreePortNumber();
        centres[i].late = i >= 2;
    }
    std::string ports;
    for (const Centre& c : centres) ports += (ports.empty() ? "" : ",") + std::to_string(c.port);
    auto environment = Environment();
    environment["LUMOX_LATE_PORTS"] = ports;
    const double unitStart = WallNow();
    ExampleRun unit("../tests/app/served", dir / "unit.log", environment);
    const std::string listen = dir.Write("listen.json", R"({"cases": []})").string();
    const auto connect = [&](Centre& c) {
        c.connected = WallNow();
        c.process = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/iec60870/iec_centre.py").string(), "--link", "104", "--port",
            std::to_string(c.port), "--plan", listen});
    };
    // It connects as soon as the station listens, and waits there.
    connect(centres[0]);
    ASSERT_TRUE(Initialised(60000)) << Log();
    const auto initialised = std::chrono::steady_clock::now();
    connect(centres[1]);
    const double offset = WallNow() - SteadyNow();
    const auto heldBy = [&](Centre& c, const std::string& name, double value) {
        if (!c.process) return false;
        const std::vector<Item> items = CentreItems(c.process->Lines(), offset);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->name == name) return it->valid && Near(it->value, value);
        }
        return false;
    };
    // The level changes once every centre there holds the first one.
    std::this_thread::sleep_until(initialised + std::chrono::seconds(20));
    ASSERT_TRUE(Eventually([&] { return heldBy(centres[0], "wf4", Wf4(kFirst)) && heldBy(centres[1], "wf4", Wf4(kFirst)); },
                           10000))
        << Log();
    const double changed = WallNow();
    WriteLevel(kSecond);
    ASSERT_TRUE(Eventually([&] { return heldBy(centres[0], "wf4", Wf4(kSecond)); }, 10000)) << Log();
    std::this_thread::sleep_until(initialised + std::chrono::seconds(45));
    connect(centres[2]);
    std::this_thread::sleep_until(initialised + std::chrono::seconds(180));
    connect(centres[3]);
    // A few rounds of cyclic values.
    const auto holdsAll = [&](Centre& c) {
        for (const auto& [name, value] : Truth(kSecond)) {
            if (!heldBy(c, name, value)) return false;
        }
        return true;
    };
    EXPECT_TRUE(Eventually([&] { return holdsAll(centres[3]) && holdsAll(centres[2]); }, 15000));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    for (Centre& c : centres) {
        SCOPED_TRACE(std::string("centre connecting ") + c.when);
        const std::vector<Item> items = CentreItems(c.process->Lines(), offset);
        EXPECT_TRUE(holdsAll(c));
        std::size_t cyclic = 0;
        for (const auto& [name, truth] : Truth(kSecond)) {
            SCOPED_TRACE(name);
            bool known = false;
            int position = -1;
            std::ostringstream stream;
            for (const Item& item : items) {
                if (item.name == name)
                    stream << " " << item.value << (item.valid ? "" : "(not valid)") << "/" << item.cause;
            }
            for (const Item& item : items) {
                if (item.name != name) continue;
                // No value not known yet once the centre holds a known one; none at all at a
                // centre that comes when every value is long known.
                EXPECT_TRUE(item.valid || (!known && !c.late)) << stream.str();
                if (!item.valid) continue;
                known = true;
                const int now = Position(name, item.value, kFirst, kSecond);
                EXPECT_GE(now, 0) << "a value of no field state:" << stream.str();
                EXPECT_GE(now, position) << "an older value after a newer one:" << stream.str();
                if (c.late) {
                    EXPECT_TRUE(Near(item.value, truth)) << "a superseded value at a late centre:" << stream.str();
                }
                position = std::max(position, now);
                if (item.tag == 0) continue;
                // A time tag is never older than the value it goes with, nor later than its
                // sending; a cyclic value carries the time it was sent at.
                EXPECT_GE(item.tag, now == 1 ? changed - 0.5 : unitStart - 0.5)
                    << "time tag " << std::fixed << item.tag << " at " << item.at;
                EXPECT_LE(item.tag, item.at + 1.0) << std::fixed << item.tag << " at " << item.at;
                if (item.cause == 1) {
                    ++cyclic;
                    EXPECT_GE(item.tag, item.at - 2.0)
                        << "cyclic value time-tagged " << std::fixed << item.at - item.tag << " s before it came";
                    EXPECT_GE(item.tag, c.connected - 0.5) << "cyclic value time-tagged before the connection";
                }
            }
            EXPECT_TRUE(known) << "no known value at all";
        }
        EXPECT_GT(cyclic, 0u) << "the station sent no cyclic value";
    }
    EXPECT_TRUE(unit.Stop()) << Log();
}

// The reconnections of a centre that leaves its last frames unacknowledged ("CONNECTED", "LOST"
// and "ITEM <wall t> <port> <frame> <type> <cause> <IOA> <value> <quality> <tag>" lines of
// tests/core/peers/iec104_holding_centre.py).
struct Held {
    int connection;
    Item item;
};

std::vector<Held> HoldingItems(const std::vector<std::string>& lines, int& connections) {
    std::vector<Held> held;
    connections = 0;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "CONNECTED") ++connections;
        if (tag != "ITEM") continue;
        double at = 0, value = 0, time = 0;
        int port = 0, frame = 0, type = 0, cause = 0, quality = 0;
        uint32_t ioa = 0;
        if (!(in >> at >> port >> frame >> type >> cause >> ioa >> value >> quality >> time)) continue;
        const std::string name = NameOfIoa(ioa);
        if (name.empty()) continue;
        (void)port, (void)frame, (void)type;
        held.push_back({connections, {name, value, (quality & 0xC0) == 0, cause, time < 0 ? 0 : time, at}});
    }
    return held;
}

TEST_F(ServedFreshnessTest, ACentreReconnectingAfterT1GetsNoResentUntimedValueAsGood) {
    const uint16_t holding = lumox::test::FreePortNumber();
    auto environment = Environment();
    environment["LUMOX_HOLDING_PORT"] = std::to_string(holding);
    ExampleRun unit("../tests/app/served", dir / "unit.log", environment);
    // The station ends a connection whose frames stay unacknowledged for t1: its peer's behaviour,
    // a WARN and no ERROR.
    ASSERT_TRUE(Initialised(60000)) << Log();
    // The centre holds back the acknowledgement of its last 4 I-frames on each connection: the
    // station's t1 (15 s) ends the connection, and the centre connects again.
    ChildProcess centre({SystemPython(), SourcePath("tests/core/peers/iec104_holding_centre.py").string(), "4",
                         std::to_string(holding)});
    // The levels the field held, each from when it was written.
    std::vector<std::pair<double, double>> written = {{0.0, 10.0}};
    int connections = 0;
    const auto lastLevel = [&](int connection) {
        double level = -1;
        for (const Held& h : HoldingItems(centre.Lines(), connections)) {
            if (h.connection == connection && h.item.name == "wf4" && h.item.valid) level = h.item.value;
        }
        return level;
    };
    double level = 10;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round + 1));
        ASSERT_TRUE(Eventually(
            [&] {
                HoldingItems(centre.Lines(), connections);
                return connections == round + 1;
            },
            60000))
            << Log();
        // Its interrogation answered.
        ASSERT_TRUE(Eventually([&] { return Near(lastLevel(round + 1), Wf4(level)); }, 20000)) << Log();
        // Four changes, each once the centre got it: the last frames of the connection.
        for (int change = 0; change < 4; ++change) {
            level += 5;
            written.emplace_back(WallNow(), level);
            WriteLevel(level);
            ASSERT_TRUE(Eventually([&] { return Near(lastLevel(round + 1), Wf4(level)); }, 10000)) << Log();
        }
    }
    ASSERT_TRUE(Eventually(
        [&] {
            HoldingItems(centre.Lines(), connections);
            return connections == kRounds + 1;
        },
        60000))
        << Log();
    ASSERT_TRUE(Eventually([&] { return Near(lastLevel(kRounds + 1), Wf4(level)); }, 20000)) << Log();

    // The field's level when a value came: the last one written a poll period and more before.
    const auto fieldAt = [&](double at) {
        double held = written.front().second;
        for (const auto& [when, value] : written) {
            if (when <= at - 1.5) held = value;
        }
        return held;
    };
    std::size_t resentNotTopical = 0;
    for (const Held& h : HoldingItems(centre.Lines(), connections)) {
        const Item& item = h.item;
        if (item.name != "level" && item.name != "wf3" && item.name != "wf4") continue;
        // A value with a time tag says how old it is.
        if (item.tag != 0) continue;
        if (!item.valid) {
            if (h.connection > 1 && item.cause == 3) ++resentNotTopical;
            continue;
        }
        // The levels only rise: the one the value was made of.
        const double field = fieldAt(item.at);
        double of = -1;
        for (const auto& entry : written) {
            if (Near(Truth(entry.second).at(item.name), item.value)) of = entry.second;
        }
        EXPECT_GE(of, field) << "connection " << h.connection << ": " << item.name << " " << item.value
                             << " (cause " << item.cause << ") came good while the field held the level " << field;
    }
    EXPECT_GT(resentNotTopical, 0u) << "no value was sent again on a new connection";
    EXPECT_TRUE(unit.Stop()) << Log();
}

}  // namespace
