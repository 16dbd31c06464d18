// lumox-app with one Modbus field device whose values, and formulas over them, every served
// protocol serves at once (tests/app/served): the IEC 104 controlled station, a second one whose
// control centre never interrogates (it holds only what spontaneous events told it), the
// unbalanced and the balanced IEC 101 station (iec_centre.py as their control centres), the IEC
// 103 device (the
// 103 peer as its control system), the Modbus slave (a pymodbus reader), the web pages' live
// values (a python3-websockets page) and the OPC UA server (a node-opcua subscription). The
// field device holds a state and two measurands steady from before the gateway is initialised,
// and changes a state and the tank level after it. Besides the setup's formulas the unit
// calculates web formulas of the editor (saved to its sidecar as the page saves them: a diamond
// of four and one over a setup formula) and a Python point over a setup formula. For every client
// and every object the last value it holds is the field's (or the formula's right value) within a
// few poll periods, and no placeholder, wrong intermediate or older value reaches it after a
// newer one. And every export of the values (the last values and the interrogation documents, the
// page's fetch of the objects and its live events) shows a value of many digits as the very
// double the unit holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/JsonOutput.h"
#include "support/TempDir.h"
#include "support/WaitForMs.h"
#include "webformula/WebFormulaSidecar.h"

using lumox::test::ChildProcess;
using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

namespace {

// What the field device's tank level is, in order: before the gateway is initialised, then
// the changes. wf3 = 2 (level + 100)^2 and wf4 = wf3 - level follow it.
const double kLevels[] = {10, 20, 35, 50};
double Wf3(double level) { return 2 * (level + 100) * (level + 100); }
double Wf4(double level) { return Wf3(level) - level; }

// One value a client was told or read, in the order it came; an answer to an interrogation or
// a read tells the current value again, an event tells a change.
struct Held {
    double value;
    bool valid;
    bool again = false;
};
using Stream = std::vector<Held>;
// A client's values by the object's name (steady, change, level, voltage, apparent, wf3, wf4,
// webwf4, webwf5, py).
using Streams = std::map<std::string, Stream>;

// The objects, each a row of the table: which values are right for each, where in the field's
// history a value lies (for the objects that follow the level: its index in kLevels; -1 for no
// order), and the field's value at the end.
struct Object {
    const char* row;
    const char* name;
    std::function<bool(double)> right;
    std::function<int(double)> position;
    double last;
};

bool Near(double a, double b) { return std::fabs(a - b) < 1e-3; }

// Polls until the condition holds (every 20 ms: it reads every client's output), at most that
// many milliseconds; the condition's last value.
// Conditions here read logs and a peer's output: looked at every 20 ms.
bool Eventually(const std::function<bool()>& done, int ms) {
    return lumox::test::WaitFor(done, ms, std::chrono::milliseconds(20));
}

int LevelPosition(const std::function<double(double)>& of, double value) {
    for (int i = 0; i < 4; ++i) {
        if (Near(of(kLevels[i]), value)) return i;
    }
    return -1;
}

const std::vector<Object>& Objects() {
    const auto one = [](double right) { return [right](double v) { return Near(v, right); }; };
    const auto anyOrder = [](double) { return -1; };
    const auto level = [](double l) { return l; };
    const auto follows = [](double (*of)(double)) {
        return [of](double v) { return LevelPosition(of, v); };
    };
    const auto followsRight = [](double (*of)(double)) {
        return [of](double v) { return LevelPosition(of, v) >= 0; };
    };
    static const std::vector<Object> objects = {
        {"input steady from before initialisation", "steady", one(1), anyOrder, 1},
        {"input changing", "change", [](double v) { return Near(v, 0) || Near(v, 1); }, anyOrder, 1},
        {"input changing", "level", followsRight(+level), follows(+level), 50},
        {"input steady from before initialisation", "voltage", one(232), anyOrder, 232},
        {"formula over steady inputs", "apparent", one(2320), anyOrder, 2320},
        {"formula diamond", "wf3", followsRight(Wf3), follows(Wf3), Wf3(50)},
        {"formula diamond", "wf4", followsRight(Wf4), follows(Wf4), Wf4(50)},
        {"web formula diamond", "webwf4", followsRight(Wf4), follows(Wf4), Wf4(50)},
        {"web formula over a formula", "webwf5", followsRight(Wf4), follows(Wf4), Wf4(50)},
        {"Python calculation over a formula", "py", followsRight(Wf4), follows(Wf4), Wf4(50)},
    };
    return objects;
}

// The served protocols: how a client's output reads as streams, and whether the client is told
// of changes (events) or reads again and again (the Modbus slave).
struct Protocol {
    const char* name;
    bool events;
    std::vector<std::string> objects;
};

const std::vector<std::string> kAll = {"steady", "change", "level", "voltage", "apparent", "wf3", "wf4", "py"};
// The web formulas' mirrors are in the web server's channel.
const std::vector<std::string> kWeb = {"steady", "change", "level",  "voltage", "apparent",
                                       "wf3",    "wf4",    "webwf4", "webwf5",  "py"};
// The 103 device serves double points only: the two states, each as the double point that a
// formula over the state and its negation makes of it. The 104 centre without interrogation is
// never answered with the current values: the values steady from before the gateway was
// initialised reach it only as the events the station sends once it is.
const std::vector<Protocol> kProtocols = {
    {"104", true, kAll},          {"unbalanced 101", true, kAll}, {"balanced 101", true, kAll},
    {"103", true, {"steady", "change"}}, {"Modbus slave", false, kAll}, {"websocket", true, kWeb},
    {"OPC UA", true, kAll},       {"104 without interrogation", true, kAll},
};

std::vector<uint8_t> Octets(const std::string& hex) {
    std::vector<uint8_t> octets;
    std::istringstream in(hex);
    for (std::string octet; in >> octet;) octets.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
    return octets;
}

std::string NameOfIoa(uint32_t ioa) {
    static const std::map<uint32_t, std::string> names = {{100, "steady"},  {101, "change"},   {200, "level"},
                                                          {201, "voltage"}, {202, "apparent"}, {203, "wf3"},
                                                          {204, "wf4"},     {207, "py"}};
    const auto found = names.find(ioa);
    return found == names.end() ? "" : found->second;
}

// The monitor ASDUs an IEC 101/104 centre printed ("RX <t> <hex>"): single points (1, 30) and
// short floats (13, 36), with the cause of transmission and the object address of the lengths
// given; those of an interrogation (cause 20) tell the current value again.
Streams IecStreams(const std::vector<std::string>& lines, std::size_t causeLength, std::size_t ioaLength) {
    Streams streams;
    for (const std::string& line : lines) {
        if (line.rfind("RX ", 0) != 0) continue;
        const std::size_t hexAt = line.find(' ', 3);
        const std::vector<uint8_t> a = Octets(line.substr(hexAt + 1));
        if (a.size() < 2) continue;
        const uint8_t type = a[0];
        const std::size_t count = a[1] & 0x7F;
        const bool sequence = (a[1] & 0x80) != 0;
        const bool interrogated = (a[2] & 0x3F) == 20;
        std::size_t size = 0;
        if (type == 1) size = 1;
        if (type == 30) size = 8;
        if (type == 13) size = 5;
        if (type == 36) size = 12;
        if (size == 0) continue;
        std::size_t at = 2 + causeLength + 2;
        uint32_t ioa = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!sequence || i == 0) {
                ioa = 0;
                for (std::size_t k = 0; k < ioaLength && at + k < a.size(); ++k) ioa |= uint32_t(a[at + k]) << (8 * k);
                at += ioaLength;
            } else {
                ++ioa;
            }
            if (at + size > a.size()) break;
            const uint8_t* e = &a[at];
            at += size;
            Held held{};
            if (type == 1 || type == 30) {
                held = {double(e[0] & 1), (e[0] & 0xC0) == 0, interrogated};
            } else {
                float value;
                std::memcpy(&value, e, 4);
                held = {value, (e[4] & 0xC0) == 0, interrogated};
            }
            const std::string name = NameOfIoa(ioa);
            if (!name.empty()) streams[name].push_back(held);
        }
    }
    return streams;
}

// The time-tagged messages the 103 control system printed ("ASDU <hex>"): FUN 128 INF 16 and 17,
// a double point each (2 on, 1 off; 0 and 3 are no state of the field); those of an
// interrogation (cause 9) tell the current state again.
Streams Iec103Streams(const std::vector<std::string>& lines) {
    Streams streams;
    for (const std::string& line : lines) {
        if (line.rfind("ASDU ", 0) != 0) continue;
        const std::vector<uint8_t> a = Octets(line.substr(5));
        if (a.size() < 4 || a[0] != 1) continue;
        for (std::size_t i = 0, at = 4; i < (a[1] & 0x7Fu) && at + 8 <= a.size(); ++i, at += 8) {
            if (a[at] != 128 || (a[at + 1] != 16 && a[at + 1] != 17)) continue;
            const uint8_t dpi = a[at + 2] & 3;
            streams[a[at + 1] == 16 ? "steady" : "change"].push_back(
                {dpi == 2 ? 1.0 : 0.0, dpi == 1 || dpi == 2, a[2] == 9});
        }
    }
    return streams;
}

// The reads of the Modbus reader ("V <t> <address> <value>").
Streams ModbusStreams(const std::vector<std::string>& lines) {
    static const std::map<int, std::string> names = {{10001, "steady"},  {10002, "change"},   {30001, "level"},
                                                     {30003, "voltage"}, {30005, "apparent"}, {30007, "wf3"},
                                                     {30009, "wf4"},     {30011, "py"}};
    Streams streams;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string tag, t;
        int address = 0;
        double value = 0;
        if (!(in >> tag >> t >> address >> value) || tag != "V") continue;
        const auto found = names.find(address);
        if (found != names.end()) streams[found->second].push_back({value, true, true});
    }
    return streams;
}

// The notifications of the OPC UA subscription ("V <t> <node> <flags> <value>"); a state
// variable shows 2 for on and 1 for off.
Streams OpcUaStreams(const std::vector<std::string>& lines) {
    static const std::map<int, std::string> names = {{10, "steady"},  {11, "change"},   {20, "level"}, {21, "voltage"},
                                                     {22, "apparent"}, {23, "wf3"}, {24, "wf4"}, {25, "py"}};
    Streams streams;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string tag, t, flags, text;
        int node = 0;
        if (!(in >> tag >> t >> node >> flags >> text) || tag != "V") continue;
        const auto found = names.find(node);
        if (found == names.end()) continue;
        double value = std::strtod(text.c_str(), nullptr);
        if (node < 20) value = value == 2 ? 1 : value == 1 ? 0 : -1;
        const bool valid = flags != "undefined" && (std::stoul(flags) & 3u) == 0;
        streams[found->second].push_back({value, valid});
    }
    return streams;
}

// The web page's messages: the objects' values it fetched, then the live values (a state
// shows "2" for on and "1" for off; a flag text with "Invalid" or "NotTopical" is no valid value).
Streams WebStreams(const nlohmann::json& report) {
    Streams streams;
    const auto add = [&](const std::string& id, const nlohmann::json& v, const nlohmann::json& f, bool state,
                         bool again) {
        // the setup's objects, and the mirrors of the web formulas in the web server's channel
        static const std::map<std::string, std::string> mirrors = {{"AI_6_wf4", "webwf4"}, {"AI_6_wf5", "webwf5"}};
        const auto mirror = mirrors.find(id);
        if ((id.rfind("SWEB_", 0) != 0 && mirror == mirrors.end()) || !v.is_string()) return;
        double value = std::strtod(v.get<std::string>().c_str(), nullptr);
        if (state) value = value == 2 ? 1 : value == 1 ? 0 : -1;
        const std::string flags = f.is_string() ? f.get<std::string>() : "";
        const bool valid = flags.find("Invalid") == std::string::npos && flags.find("NotTopical") == std::string::npos;
        streams[mirror != mirrors.end() ? mirror->second : id.substr(5)].push_back({value, valid, again});
    };
    for (const auto& text : report.value("received", nlohmann::json::array())) {
        const auto message = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
        if (!message.is_object()) continue;
        const std::string topic = message.value("topic", "");
        if (topic == "objects") {
            for (const auto& item : message.value("data", nlohmann::json::array())) {
                const nlohmann::json value = item.value("value", nlohmann::json::object());
                add(item.value("id", ""), value.value("v", nlohmann::json()), value.value("f", nlohmann::json()),
                    item.value("type", "") == "DI", true);
            }
        } else if (topic == "event") {
            const std::string id = message.value("id", "");
            add(id, message.value("v", nlohmann::json()), message.value("f", nlohmann::json()),
                id == "SWEB_steady" || id == "SWEB_change", false);
        }
    }
    return streams;
}

// The level's value of many digits (AI_F_precise, served by the web server alone) once the
// level is 50, as the unit calculates it.
const double kPrecise = 50 * 420250.6256;

// The number a text begins with, and whether the text is just that number.
bool ReadsBackAs(const std::string& text, double value) {
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && read == value;
}

// The text of the first element of the document after the marker, up to the next '<'.
std::string TextAfter(const std::string& document, const std::string& marker) {
    const std::size_t at = document.find(marker);
    if (at == std::string::npos) return "(no " + marker + ")";
    const std::size_t start = document.find('>', at);
    const std::size_t end = document.find('<', start);
    return start == std::string::npos || end == std::string::npos ? "" : document.substr(start + 1, end - start - 1);
}

// The web formulas of the editor, saved to the unit's sidecar as the page saves them (checked
// and compiled over the unit's setup): wf1 = level + 100, wf2 = wf1², wf3 = 2·wf2 and
// wf4 = wf3 − level (each a formula over the one before, and wf4 over the level too), and
// wf5 = the setup's formula wf3 − level, each served on the web page (AI_6_wf1 .. AI_6_wf5).
void PlantWebFormulas(const std::string& setupText, const fs::path& sidecarPath) {
    XmlConfig::XMLNodeExt setup(setupText.c_str());
    XmlConfig::XMLNodeExt device = setup.GetChild("Setup").GetChild("Device");
    ASSERT_FALSE(device.isEmpty());
    std::vector<XmlConfig::XMLNodeExt> channels;
    for (int i = 0, n = device.nChildNode("Channel"); i < n; ++i) channels.push_back(device.GetChild("Channel", i));
    Gateway::WebFormulaSidecar sidecar(sidecarPath);
    ASSERT_TRUE(sidecar.load());
    // what the formula channel holds once the earlier ones are injected
    sidecar.searchAlso({XmlConfig::XMLNodeExt(
        "<Objects><Object id=\"AI_wf1\"/><Object id=\"AI_wf2\"/><Object id=\"AI_wf3\"/></Objects>")});
    const nlohmann::json served = {"chan_6"};
    const auto ref = [](const char* id) { return nlohmann::json{{"ref", id}}; };
    const auto constant = [](double value) { return nlohmann::json{{"const", value}}; };
    const auto op = [](const char* name, nlohmann::json a, nlohmann::json b) {
        return nlohmann::json{{"op", name}, {"args", {std::move(a), std::move(b)}}};
    };
    const struct {
        int address;
        nlohmann::json channels;
        nlohmann::json expression;
    } formulas[] = {
        {301, served, op("add", ref("AI_P_level"), constant(100))},
        {302, served, op("pow", ref("AI_wf1"), constant(2))},
        {303, served, op("mul", ref("AI_wf2"), constant(2))},
        {205, served, op("sub", ref("AI_wf3"), ref("AI_P_level"))},
        {206, served, op("sub", ref("AI_F_wf3"), ref("AI_P_level"))},
    };
    for (const auto& formula : formulas) {
        const nlohmann::json spec = {{"type", "AI"},          {"subType", "Float"},
                                     {"ioaAddress", formula.address}, {"targetChannels", formula.channels},
                                     {"comment", "web formula " + std::to_string(formula.address)},
                                     {"expression", formula.expression}};
        int seq = -1;
        for (const auto& finding : sidecar.saveFormula(spec, device, channels, 100, seq))
            ADD_FAILURE() << spec.dump() << ": " << finding.message;
    }
    ASSERT_TRUE(sidecar.flush());
}

std::string Print(const Stream& stream) {
    std::ostringstream out;
    for (const Held& held : stream) out << " " << held.value << (held.valid ? "" : "(invalid)");
    return out.str();
}

// Whether the client's last value of the object is the field's.
bool HoldsTheTruth(const Streams& streams, const Object& object) {
    const auto found = streams.find(object.name);
    return found != streams.end() && !found->second.empty() && found->second.back().valid &&
           Near(found->second.back().value, object.last);
}

// The rules for one client's values of one object: the last is the field's; from the first
// right value on every value is valid and right, and none is older than one before it (and an
// event tells each change once); before it a client told of changes got at most one value (the
// start placeholder, or a first result made of them).
void ExpectTruth(const Protocol& protocol, const Streams& streams, const Object& object) {
    SCOPED_TRACE(std::string(protocol.name) + " x " + object.row + " (" + object.name + ")");
    const auto found = streams.find(object.name);
    ASSERT_TRUE(found != streams.end() && !found->second.empty()) << "no value at all";
    const Stream& stream = found->second;
    EXPECT_TRUE(HoldsTheTruth(streams, object)) << "holds" << Print(stream);
    std::size_t first = 0;
    while (first < stream.size() && !(stream[first].valid && object.right(stream[first].value))) ++first;
    if (protocol.events) {
        EXPECT_LE(first, 1u) << "before the first right value:" << Print(stream);
    }
    int position = -1;
    for (std::size_t i = first; i < stream.size(); ++i) {
        EXPECT_TRUE(stream[i].valid && object.right(stream[i].value)) << "value " << i << " of" << Print(stream);
        // An event after an event tells a change: never the valid value the client holds.
        if (protocol.events && i > first && !stream[i].again && !stream[i - 1].again) {
            EXPECT_FALSE(Near(stream[i].value, stream[i - 1].value))
                << "value " << i << " told again:" << Print(stream);
        }
        const int now = object.position(stream[i].value);
        if (now < 0) continue;
        if (!stream[i].again) {
            EXPECT_GT(now, position) << "value " << i << " again or older:" << Print(stream);
        } else {
            EXPECT_GE(now, position) << "value " << i << " older:" << Print(stream);
        }
        position = std::max(position, now);
    }
}

// The unit, its field device and every client.
class ServedTruthTest : public ::testing::Test {
protected:
    ServedTruthTest() {
        // The web server takes its port + 10 as well.
        do {
            web = lumox::test::FreePortNumber();
        } while (!lumox::test::freeport::Bindable(static_cast<uint16_t>(web + 10)));
    }

    std::string Python() const { return SystemPython(); }
    fs::path Unit() const { return dir / "unit"; }
    std::string Log() const { return TempDir::Read(dir / "unit.log"); }

    // Writes a holding register or a coil of the field device (zero-based address).
    void Field(const std::string& call) const {
        const std::string output = CommandOutput(
            "timeout 20 " + Python() + " -c 'from pymodbus.client import ModbusTcpClient as C\n"
            "c = C(\"127.0.0.1\", port=" + std::to_string(field) + ")\nassert c.connect()\nr = c." + call +
            "\nc.close()\nassert not r.isError()' 2>&1");
        EXPECT_EQ(output, "") << call;
    }
    // Until the Modbus reader read the value at the address (poll with a deadline).
    bool ReaderSees(int address, double value) {
        return Eventually(
            [&] {
                const auto& lines = reader->Lines();
                for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                    std::istringstream in(*it);
                    std::string tag, t;
                    int at = 0;
                    double v = 0;
                    if ((in >> tag >> t >> at >> v) && tag == "V" && at == address) return Near(v, value);
                }
                return false;
            },
            20000);
    }

    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t field = lumox::test::FreePortNumber();
    const uint16_t scada = lumox::test::FreePortNumber();
    const uint16_t scada2 = lumox::test::FreePortNumber();
    const uint16_t modbus = lumox::test::FreePortNumber();
    const uint16_t opcua = lumox::test::FreePortNumber();
    uint16_t web = 0;
    std::unique_ptr<ChildProcess> reader;
};

TEST_F(ServedTruthTest, EveryClientHoldsTheFieldsValueAndNothingOlderAfterANewerOne) {
    // Without node-opcua (scripts/deps/uastack.sh) the OPC UA server has no client here.
    const bool node = fs::exists("/usr/bin/node") &&
                      fs::exists(SourcePath("tests/uastack/node/node_modules/node-opcua-client"));
    const auto taken = [node](const Protocol& protocol) { return node || std::string(protocol.name) != "OPC UA"; };
    if (!node) RecordProperty("skipped", "OPC UA: node-opcua not installed");
    // The editor's formulas, over the setup the unit starts with.
    fs::create_directories(Unit() / "etc");
    ASSERT_NO_FATAL_FAILURE(PlantWebFormulas(
        CommandOutput(Python() + " " + SourcePath("tests/app/served/make_setup.py").string() + " --field-port " +
                      std::to_string(field) + " --scada-port " + std::to_string(scada) + " --scada2-port " +
                      std::to_string(scada2) + " --modbus-port " + std::to_string(modbus) + " --web-port " +
                      std::to_string(web) + " --opcua-port " + std::to_string(opcua)),
        Unit() / "etc" / "formula-sidecar.xml"));
    ExampleRun unit("../tests/app/served", dir / "unit.log",
                    {{"LUMOX_RUN_DIR", Unit().string()},
                     {"LUMOX_FIELD_PORT", std::to_string(field)},
                     {"LUMOX_SCADA_PORT", std::to_string(scada)},
                     {"LUMOX_SCADA2_PORT", std::to_string(scada2)},
                     {"LUMOX_MODBUS_PORT", std::to_string(modbus)},
                     {"LUMOX_WEB_PORT", std::to_string(web)},
                     {"LUMOX_OPCUA_PORT", std::to_string(opcua)},
                     {"LUMOX_FIELD_STATE", R"({"co": {"0": 1, "1": 0}, "hr": {"0": 10, "1": 232, "2": 10}})"}});
    ASSERT_TRUE(Eventually(
        [&] {
            return fs::exists(Unit() / "unbalanced-line") && fs::exists(Unit() / "balanced-line") &&
                   fs::exists(Unit() / "line-103");
        },
        30000))
        << Log();

    // The clients that are there from the start: the control centres on their links (they
    // retry until the unit serves), the 103 control system (its script's commands go to an
    // address no output has) and the Modbus reader.
    // Each centre interrogates the station once its link is up, as a control centre does (the
    // station refuses while the gateway is not initialised), and again 4 s later (usually
    // answered with the values, before the field changes); then it only listens. C_IC_NA_1,
    // activation, QOI 20.
    const auto plan = [&](const std::string& name, const std::string& interrogation) {
        const std::string step = R"({"asdu": ")" + interrogation + R"(", "expect": 2, "bound_ms": 10000})";
        return dir.Write(name, R"({"cases": [{"name": "at once", "steps": [)" + step +
                                   R"(]}, {"name": "later", "not_before_ms": 4000, "steps": [)" + step + "]}]}")
            .string();
    };
    const std::string plan104 = plan("plan104.json", "64 01 06 00 01 00 00 00 00 14");
    const std::string plan101 = plan("plan101.json", "64 01 06 01 00 00 00 14");
    const std::string centre = SourcePath("tests/iec60870/iec_centre.py").string();
    ChildProcess c104({Python(), centre, "--link", "104", "--port", std::to_string(scada), "--plan", plan104});
    // The second 104 station's centre sends no command at all: it starts the data transfer and
    // only listens.
    const std::string listen = dir.Write("listen.json", R"({"cases": []})").string();
    ChildProcess c104b({Python(), centre, "--link", "104", "--port", std::to_string(scada2), "--plan", listen});
    ChildProcess c101u({Python(), centre, "--link", "101u", "--device", (Unit() / "unbalanced-line").string(),
                        "--address", "1", "--address-length", "1", "--plan", plan101});
    ChildProcess c101b({Python(), centre, "--link", "101b", "--device", (Unit() / "balanced-line").string(),
                        "--address", "1", "--address-length", "1", "--plan", plan101});
    ChildProcess c103({Python(), SourcePath("tests/iec60870/iec103_peer.py").string(), "--role", "master", "--device",
                       (Unit() / "line-103").string(), "--address", "1", "--common", "1", "--command", "128/99"});
    reader = std::make_unique<ChildProcess>(std::vector<std::string>{
        Python(), SourcePath("tests/app/served/modbus_reader.py").string(), std::to_string(modbus)});

    ASSERT_TRUE(Eventually([&] { return fs::exists(Unit() / "var/errors/gateway_initialized"); }, 60000))
        << Log();
    // The OPC UA subscription and the web page, once the unit is initialised.
    std::unique_ptr<ChildProcess> ua;
    if (node) {
        ua = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/env", "UASTACK_PEER_HOME=" + dir.Path().string(), "/usr/bin/node",
            SourcePath("tests/app/served/opcua_watch.js").string(), "opc.tcp://127.0.0.1:" + std::to_string(opcua),
            "10", "11", "20", "21", "22", "23", "24", "25"});
    }
    const std::string jar = (dir / "jar").string();
    CommandOutput("curl -s -o /dev/null -c '" + jar + "' http://127.0.0.1:" + std::to_string(web) + "/");
    const std::string subscribed = (dir / "subscribed").string();
    const nlohmann::json steps = nlohmann::json::array({
        {{"send", {{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}}},
        {{"expect", {{"topic", "spontaneous"}, {"bEnabled", "1"}}}, {"timeout", 30}},
        {{"send", {{"type", "fetch"}, {"topic", "objects"}, {"id", "dev_6_0"}}}},
        {{"expect", {{"topic", "objects"}, {"id", "dev_6_0"}}}, {"timeout", 30}},
        {{"run", {"touch", subscribed}}},
        {{"expect", {{"topic", "event"}, {"id", "SWEB_wf4"}, {"v", "44950"}}}, {"timeout", 120}},
        {{"quiet", 3}},
    });
    const std::string page = dir.Write("steps.json", steps.dump()).string();
    auto pageRun = std::async(std::launch::async, [&] {
        return CommandOutput("timeout 180 " + Python() + " " + SourcePath("tests/web/peers/ws_client.py").string() +
                             " ws://127.0.0.1:" + std::to_string(web) + "/ --cookie-jar '" + jar +
                             "' --steps \"$(cat '" + page + "')\"");
    });

    const auto ready = [](ChildProcess& c) {
        for (const std::string& line : c.Lines()) {
            if (line.rfind("READY", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(Eventually(
        [&] {
            return ready(c104) && ready(c104b) && ready(c101u) && ready(c101b) && ready(c103) &&
                   ready(*reader) && (!ua || ready(*ua)) && fs::exists(subscribed);
        },
        60000))
        << Log();
    // The steady values are read: nothing changes for a few poll periods.
    ASSERT_TRUE(ReaderSees(30009, Wf4(10))) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The changes, each once the reader has seen the one before.
    Field("write_register(0, 20, slave=1)");
    ASSERT_TRUE(ReaderSees(30009, Wf4(20))) << Log();
    Field("write_coil(1, True, slave=1)");
    ASSERT_TRUE(ReaderSees(10002, 1));
    Field("write_register(0, 35, slave=1)");
    ASSERT_TRUE(ReaderSees(30009, Wf4(35)));
    Field("write_coil(1, False, slave=1)");
    ASSERT_TRUE(ReaderSees(10002, 0));
    Field("write_coil(1, True, slave=1)");
    ASSERT_TRUE(ReaderSees(10002, 1));
    Field("write_register(0, 50, slave=1)");
    const auto changed = std::chrono::steady_clock::now();

    // Every client of a protocol as streams of values.
    const auto streamsOf = [&](const Protocol& protocol, const std::string& page = "") -> Streams {
        const std::string name = protocol.name;
        if (name == "104") return IecStreams(c104.Lines(), 2, 3);
        if (name == "104 without interrogation") return IecStreams(c104b.Lines(), 2, 3);
        if (name == "unbalanced 101") return IecStreams(c101u.Lines(), 1, 2);
        if (name == "balanced 101") return IecStreams(c101b.Lines(), 1, 2);
        if (name == "103") return Iec103Streams(c103.Lines());
        if (name == "Modbus slave") return ModbusStreams(reader->Lines());
        if (name == "OPC UA") return OpcUaStreams(ua->Lines());
        return WebStreams(nlohmann::json::parse(page.empty() ? "{}" : page, nullptr, false));
    };
    // Within a few poll periods (the field device's is 0.5 s) of the last change every client
    // holds the field's values; the page once its script is over.
    const auto everyoneHolds = [&] {
        for (const Protocol& protocol : kProtocols) {
            if (std::string(protocol.name) == "websocket" || !taken(protocol)) continue;
            const Streams streams = streamsOf(protocol);
            for (const Object& object : Objects()) {
                bool served = false;
                for (const std::string& name : protocol.objects) served = served || name == object.name;
                if (served && !HoldsTheTruth(streams, object)) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(Eventually(everyoneHolds, 5000));
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    RecordProperty("ms_until_every_client_holds_the_field", static_cast<int>(held.count()));
    const std::string pageOutput = pageRun.get();
    // A few poll periods more: nothing older comes after.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // What each centre received, beside the unit's log for a failure's reading.
    for (const auto& [file, centre] : {std::pair<const char*, ChildProcess*>{"centre-104.txt", &c104},
                                       {"centre-104b.txt", &c104b}, {"centre-101u.txt", &c101u},
                                       {"centre-101b.txt", &c101b}}) {
        std::string text;
        for (const std::string& line : centre->Lines()) text += line + "\n";
        dir.Write(file, text);
    }

    for (const Protocol& protocol : kProtocols) {
        if (!taken(protocol)) continue;
        const Streams streams = streamsOf(protocol, pageOutput);
        for (const Object& object : Objects()) {
            for (const std::string& name : protocol.objects) {
                if (name == object.name) ExpectTruth(protocol, streams, object);
            }
        }
    }

    // Every export shows the value of many digits as the very double the unit holds: the last
    // values, the interrogation document (its object at address 50), the page's fetch of the
    // objects and its live event, and the CSV logger's line in events.csv.
    const std::string base = "http://127.0.0.1:" + std::to_string(web);
    const std::string last = CommandOutput("curl -s -b '" + jar + "' " + base + "/lastvalues.xml");
    EXPECT_TRUE(ReadsBackAs(TextAfter(last, "addressUp=\"50\""), kPrecise)) << last;
    const std::string gi = CommandOutput("curl -s -b '" + jar + "' '" + base + "/vx3event.xml?gi=true'");
    EXPECT_TRUE(ReadsBackAs(TextAfter(gi, "addressUp=\"50\""), kPrecise)) << gi;
    const nlohmann::json fetch = nlohmann::json::array({
        {{"send", {{"type", "fetch"}, {"topic", "objects"}, {"id", "dev_6_0"}}}},
        {{"expect", {{"topic", "objects"}, {"id", "dev_6_0"}}}, {"timeout", 30}},
    });
    const std::string fetched = CommandOutput(
        "timeout 60 " + Python() + " " + SourcePath("tests/web/peers/ws_client.py").string() + " ws://127.0.0.1:" +
        std::to_string(web) + "/ --cookie-jar '" + jar + "' --steps '" + fetch.dump() + "'");
    std::string fetchedText = "(none)";
    const auto report = nlohmann::json::parse(fetched, nullptr, false);
    for (const auto& text : report.is_object() ? report.value("received", nlohmann::json::array()) : nlohmann::json::array()) {
        const auto message = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
        if (!message.is_object() || message.value("topic", "") != "objects") continue;
        for (const auto& item : message.value("data", nlohmann::json::array())) {
            if (item.value("id", "") == "SWEB_precise") fetchedText = item["value"].value("v", "(no v)");
        }
    }
    EXPECT_TRUE(ReadsBackAs(fetchedText, kPrecise)) << fetchedText << " of " << fetched;
    bool liveExact = false;
    for (const Held& held : WebStreams(nlohmann::json::parse(pageOutput, nullptr, false))["precise"]) {
        liveExact = liveExact || held.value == kPrecise;
    }
    EXPECT_TRUE(liveExact) << "the page's live event of the value";
    const std::string csv = CommandOutput("curl -s -b '" + jar + "' " + base + "/events.csv");
    const std::size_t lastLine = csv.rfind("event - ");
    const std::size_t valueAt = csv.find("value: ", lastLine == std::string::npos ? csv.size() : lastLine);
    const std::string csvValue =
        valueAt == std::string::npos ? "(none)" : csv.substr(valueAt + 7, csv.find(' ', valueAt + 7) - valueAt - 7);
    EXPECT_TRUE(ReadsBackAs(csvValue, kPrecise)) << csvValue << " of " << csv;

    EXPECT_TRUE(unit.Stop()) << Log();
    RecordProperty("page", pageOutput);
}

}  // namespace
