// lumox-app on examples/web-road: a Modbus master polls a pymodbus field device, and the web
// pages' websocket, reached through the public port by a python3-websockets client, reads the
// gateway, receives each new value as it is polled, operates the field device's coil and
// reboots the unit; tshark decodes the websocket traffic of the public port; headless chromium
// opens a page through the TLS proxy whose own websocket shows the live value.
#include "AppPeers.h"
#include "CurlFetch.h"

#include "support/ExampleRun.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <string>

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using webtest::Fetch;
using webtest::Fetched;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::WaitUntil;
using webtest::WebSocketHandshake;
using Json = nlohmann::json;

namespace {

// lumox-app on the example with its own ports, until the test ends.
class WebRoad {
public:
    explicit WebRoad(bool withUser, bool tls = false)
        : field(FreePortNumber()),
          port(FreePortNumber()),
          unit(dir / "unit"),
          tls_(tls),
          run_("web-road", dir / "run.log", Environment(withUser)) {}

    std::string Log() const { return TempDir::Read(dir / "run.log"); }
    std::string FieldLog() const { return TempDir::Read(unit / "field-device.log"); }
    std::string Actions() const { return TempDir::Read(unit / "var/system-actions.log"); }
    // The web port serves and the gateway is initialised (before, the filters buffer no event).
    bool Ready() const {
        return WaitUntil(
            [&] {
                const std::string log = Log();
                const std::string proxy = tls_ ? "TLS-terminating proxy listening on " : "Single-port proxy listening on ";
                return log.find(proxy + std::to_string(port)) != std::string::npos &&
                       log.find("'Configure CGateway Initialized Done'") != std::string::npos;
            },
            60000);
    }
    std::string Uri() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string Jar() const { return (dir / "jar").string(); }
    bool Stop(int* code) { return run_.Stop(code); }
    // An ERROR line that the test brings about.
    void AllowError(const std::string& text) { run_.AllowError(text); }

    // A step of ws_client.py that writes the holding register on the field device.
    Json WriteRegister(int value) const {
        return Json{{"run",
                     {lumox::test::SystemPython(), "-c",
                      "from pymodbus.client import ModbusTcpClient as C\n"
                      "c = C(\"127.0.0.1\", port=" + std::to_string(field) + ")\n"
                      "assert c.connect()\n"
                      "assert not c.write_register(0, " + std::to_string(value) + ", slave=1).isError()\n"
                      "c.close()"}}};
    }
    // A step that waits (at most 60 s) until the field device's log holds the text.
    Json AwaitFieldLog(const std::string& text) const {
        return Json{{"run",
                     {"timeout", "60", "sh", "-c",
                      "until grep -q \"" + text + "\" \"" + (unit / "field-device.log").string() +
                          "\"; do sleep 0.1; done"}}};
    }

    TempDir dir;
    const uint16_t field;
    const uint16_t port;
    const std::filesystem::path unit;

private:
    std::map<std::string, std::string> Environment(bool withUser) const {
        std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", unit.string()},
                                                       {"LUMOX_FIELD_PORT", std::to_string(field)},
                                                       {"LUMOX_WEB_PORT", std::to_string(port)},
                                                       {"LUMOX_WEB_TLS", tls_ ? "1" : "0"}};
        if (withUser) {
            environment["LUMOX_WEB_USER"] = "operator";
            environment["LUMOX_WEB_PASSWORD"] = kPassword;
        }
        return environment;
    }

    const bool tls_;
    ExampleRun run_;
};

// The steps as one argument of the shell; no step holds a single quote.
std::string Steps(const Json& steps) { return "--steps '" + steps.dump() + "'"; }

Json Fetch(const std::string& topic, Json more = Json::object()) {
    more["type"] = "fetch";
    more["topic"] = topic;
    return Json{{"send", more}};
}
Json Expect(Json members, int timeout = 30) { return Json{{"expect", std::move(members)}, {"timeout", timeout}}; }

Json Control(int value, bool activation = true, bool select = false) {
    return Json{{"send",
                 {{"type", "control"}, {"topic", ""}, {"vType", "DO"}, {"id", "DO_1_2"}, {"bActivation", activation},
                  {"bSelect", select}, {"t", "2026-12-16 12:00:00"}, {"v", value}}}};
}
const Json kReboot = {{"type", "oapi"}, {"topic", "system"}, {"id", "sys"}, {"command", "reboot"}};

}  // namespace

// The web user logs in with curl's digest authentication; the session's cookie opens the
// websocket, on which the page reads the gateway, follows the tank level as the field device
// changes it, starts the pump and reboots the unit.
TEST(WebRoad, ALoggedInPageFollowsTheFieldDeviceOperatesItAndReboots) {
    WebRoad road(true);
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string login = "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + road.Jar() + "'";
    ASSERT_EQ(Fetch(road.dir, road.port, "/", login).status, 200);
    // A session that never logged in, and a page of another site, are refused.
    const std::string anonymousJar = (road.dir / "anonymous").string();
    EXPECT_EQ(Fetch(road.dir, road.port, "/", "-c '" + anonymousJar + "'").status, 401);
    const Json anonymous = WebSocketHandshake(road.Uri(), "--cookie-jar '" + anonymousJar + "'");
    EXPECT_EQ(anonymous.value("code", 0), 403) << anonymous.dump();
    const Json foreign = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' --origin http://evil.example");
    EXPECT_EQ(foreign.value("code", 0), 403) << foreign.dump();

    webtest::LoopbackCapture capture(road.dir / "ws.pcap", road.port);
    ASSERT_TRUE(capture.Ready());
    const Json steps = Json::array({
        Json{{"send", {{"type", "ping"}}}},
        Expect({{"type", "pong"}}),
        Fetch("channels"),
        Expect({{"type", "data"}, {"topic", "channels"}}),
        Fetch("objects", {{"id", "dev_0_0"}}),
        Expect({{"type", "data"}, {"topic", "objects"}, {"id", "dev_0_0"}}),
        Fetch("svg"),
        Expect({{"type", "data"}, {"topic", "svg"}}),
        Fetch("this.channel"),
        Expect({{"type", "data"}, {"topic", "this.channel"}, {"id", "chan_1"}}),
        Fetch("spontaneous", {{"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}, {"bEnabled", "1"}}),
        road.WriteRegister(32767),
        Expect({{"topic", "event"}, {"id", "Tank \"T1\" level"}, {"v", "10"}}, 60),
        Control(2),  // on
        road.AwaitFieldLog("WRITE co 0 1"),
        // The answer to the control comes back into the web pump's buffer, and so to the page.
        Expect({{"topic", "event"}, {"id", "DO_1_2"}, {"v", "2"}}),
        Json{{"send", kReboot}},
        Expect(kReboot),
    });
    const Json page = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(steps));
    EXPECT_EQ(page.value("status", ""), "open") << page.dump();
    EXPECT_FALSE(page.contains("missed")) << page.dump() << road.Log();
    EXPECT_EQ(page.value("runs", Json::array()), Json::array({0, 0})) << page.dump();

    // The event is one line of JSON, every value a string, the id's quotes escaped.
    const std::regex event(
        R"re(\{"type":"data","topic":"event","seq":"[0-9]+","id":"Tank \\"T1\\" level","v":"10",("f":"[A-Za-z ]*",)?"t":"[0-9]+"\}\n)re");
    bool found = false;
    for (const auto& text : page.value("received", Json::array()))
        found = found || std::regex_match(text.get<std::string>(), event);
    EXPECT_TRUE(found) << page.dump();
    EXPECT_NE(road.FieldLog().find("WRITE co 0 1"), std::string::npos) << road.FieldLog();

    // The reboot is recorded and the program ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return road.Actions().find("reboot Restart Gateway") != std::string::npos; }, 30000))
        << road.Actions();
    EXPECT_TRUE(WaitUntil([&] { return road.Log().find("Daemon stopped") != std::string::npos; }, 60000)) << road.Log();
    EXPECT_NE(road.Log().find("System command reboot by user operator"), std::string::npos);
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));

    // tshark decodes every websocket frame of the public port, the compressed ones included.
    const std::string pcap = (road.dir / "ws.pcap").string();
    const std::string decode = "tshark -r '" + pcap + "' -d tcp.port==" + std::to_string(road.port) + ",http ";
    const std::string pushed = lumox::test::CommandOutput(
        decode + "-Y 'websocket.pmc == 1 && tcp.srcport == " + std::to_string(road.port) +
        "' -T fields -e websocket.payload.text 2>/dev/null");
    EXPECT_NE(pushed.find("{\"type\":\"pong\"}"), std::string::npos) << pushed;
    EXPECT_NE(pushed.find("\"topic\":\"event\""), std::string::npos) << pushed;
    for (const auto& line : lumox::test::TsharkFields(
             decode + "-Y websocket -T fields -e frame.number -e _ws.expert.severity -e _ws.malformed -E separator='|'",
             3)) {
        EXPECT_FALSE(lumox::test::ExpertError(line[1])) << line.back();
        EXPECT_TRUE(line[2].empty()) << line.back();
    }
}

// Without a web user the pages may look (the status page's system information) but not change:
// a control reaches no output and the reboot gets no access; nothing is recorded.
TEST(WebRoad, AReadOnlyWebCannotOperateOrReboot) {
    WebRoad road(false);
    ASSERT_TRUE(road.Ready()) << road.Log();
    ASSERT_EQ(Fetch(road.dir, road.port, "/", "-c '" + road.Jar() + "'").status, 200);
    const Json steps = Json::array({
        Fetch("system"),
        Expect({{"type", "data"}, {"topic", "system"}}),
        Control(2),
        Json{{"send", kReboot}},
        Expect({{"type", "oapi"}, {"topic", "nomatch"}, {"data", kReboot}}),
        Json{{"send", {{"type", "ping"}}}},
        Expect({{"type", "pong"}}),
    });
    const Json page = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(steps));
    EXPECT_EQ(page.value("status", ""), "open") << page.dump();
    EXPECT_FALSE(page.contains("missed")) << page.dump();
    EXPECT_NE(road.Log().find("oapi threw: no access"), std::string::npos) << road.Log();
    // The status page's "system" lists the loopback interface with its counters.
    for (const auto& text : page.value("received", Json::array())) {
        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (!message.is_object() || message.value("topic", "") != "system") continue;
        EXPECT_EQ(message["lo"].value("address", ""), "127.0.0.1") << message.dump();
        EXPECT_TRUE(message["lo"].contains("rxbytes")) << message.dump();
        EXPECT_EQ(message.value("wsconf-control-outputs", ""), "0") << message.dump();
    }
    // The field device is polled all along; a control would have been written by now.
    EXPECT_TRUE(WaitUntil([&] { return road.Log().find("Web control") != std::string::npos; }, 2000) == false);
    EXPECT_EQ(road.FieldLog().find("WRITE co"), std::string::npos) << road.FieldLog();
    EXPECT_EQ(road.Actions().find("reboot"), std::string::npos) << road.Actions();
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
    EXPECT_EQ(code, 0) << road.Log();
}

// The tank level's time is the time it last changed: while the field device's register stands
// still, fetch after fetch of the web objects (the master polls it several times between them)
// shows the same "t"; once the register changes, the fetches show the change's time, the time
// of the spontaneous event the page received, and keep it while the level stands still again.
TEST(WebRoad, TheLevelsTimeIsTheTimeOfItsLastChangeWhateverThePolls) {
    WebRoad road(false);
    ASSERT_TRUE(road.Ready()) << road.Log();
    ASSERT_EQ(Fetch(road.dir, road.port, "/", "-c '" + road.Jar() + "'").status, 200);
    const Json objects = Fetch("objects", {{"id", "dev_1_0"}});
    const Json answer = Expect({{"type", "data"}, {"topic", "objects"}, {"id", "dev_1_0"}});
    const Json quiet = Json{{"quiet", 1.2}};  // the master polls about every 250 ms
    const Json steps = Json::array({
        Json{{"quiet", 2}},  // the first polls have come
        objects, answer, quiet, objects, answer, quiet, objects, answer,
        Fetch("spontaneous", {{"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}, {"bEnabled", "1"}}),
        road.WriteRegister(32767),
        Expect({{"topic", "event"}, {"id", "Tank \"T1\" level"}}, 60),
        objects, answer, quiet, objects, answer, quiet, objects, answer,
    });
    const Json page = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(steps));
    ASSERT_EQ(page.value("status", ""), "open") << page.dump();
    ASSERT_FALSE(page.contains("missed")) << page.dump() << road.Log();
    // The level's value and time in each answer, in order, and the event's time.
    struct Shown {
        std::string v;
        std::string t;
    };
    std::vector<Shown> fetched;
    std::string eventTime;
    const std::string level = "Tank \"T1\" level";
    const std::function<void(const Json&)> find = [&](const Json& node) {
        if (node.is_object()) {
            if (node.value("id", "") == level && node.contains("value") && node["value"].is_object()) {
                fetched.push_back({node["value"].value("v", ""), node["value"].value("t", "")});
                return;
            }
            for (const auto& item : node.items()) find(item.value());
        } else if (node.is_array()) {
            for (const auto& item : node) find(item);
        }
    };
    for (const auto& text : page.value("received", Json::array())) {
        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (!message.is_object()) continue;
        if (message.value("topic", "") == "objects") find(message.value("data", Json()));
        if (message.value("topic", "") == "event" && message.value("id", "") == level && eventTime.empty())
            eventTime = message.value("t", "");
    }
    ASSERT_EQ(fetched.size(), 6u) << page.dump();
    for (const Shown& shown : fetched) EXPECT_FALSE(shown.t.empty()) << page.dump();
    for (const std::size_t i : {1u, 2u, 4u, 5u}) {
        EXPECT_EQ(fetched[i].v, fetched[i - 1].v) << "fetch " << i;
        EXPECT_EQ(fetched[i].t, fetched[i - 1].t) << "fetch " << i << ": the level did not change";
    }
    EXPECT_NE(fetched[3].v, fetched[2].v);
    EXPECT_NE(fetched[3].t, fetched[2].t) << "the level changed";
    EXPECT_EQ(fetched[3].t, eventTime) << page.dump();
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
    EXPECT_EQ(code, 0) << road.Log();
}

// The page's deactivation ("bActivation" false) of an execute and of a select of "on" never writes
// the field device's coil: the Modbus master holds no selection it could cancel and refuses it,
// and the refusal comes back to the page as the output's event. The activation of "off" after
// them is written.
TEST(WebRoad, APagesDeactivationNeverOperatesTheFieldDevice) {
    WebRoad road(true);
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string login = "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + road.Jar() + "'";
    ASSERT_EQ(Fetch(road.dir, road.port, "/", login).status, 200);
    const Json steps = Json::array({
        Fetch("spontaneous", {{"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}, {"bEnabled", "1"}}),
        // The refusals: negative answers without Activation.
        Control(2, false, false),
        Expect({{"topic", "event"}, {"id", "DO_1_2"}, {"v", "2"}, {"f", "Negative_Response GwTime Response "}}),
        Control(2, false, true),
        Expect({{"topic", "event"},
                {"id", "DO_1_2"},
                {"v", "2"},
                {"f", "Select_Command Negative_Response GwTime Response "}}),
        Control(1),
        road.AwaitFieldLog("WRITE co 0 0"),
        Expect({{"topic", "event"}, {"id", "DO_1_2"}, {"v", "1"}}),
    });
    const Json page = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(steps));
    EXPECT_EQ(page.value("status", ""), "open") << page.dump();
    EXPECT_FALSE(page.contains("missed")) << page.dump() << road.Log();
    EXPECT_EQ(page.value("runs", Json::array()), Json::array({0})) << page.dump();
    EXPECT_EQ(road.FieldLog().find("WRITE co 0 1"), std::string::npos) << road.FieldLog();
    EXPECT_EQ(road.FieldLog().find("WRITE co 0 0"), road.FieldLog().rfind("WRITE co")) << road.FieldLog();
    EXPECT_NE(road.Log().find("refused: deactivation"), std::string::npos) << road.Log();
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
    EXPECT_EQ(code, 0) << road.Log();
}

// A page of the web server, opened by headless chromium through the TLS proxy after the digest
// login: its own script opens the websocket to the page's origin with the session's cookie, asks
// for spontaneous events and writes each value into the page, where the new tank level appears
// once the field device changes it.
TEST(WebRoad, ABrowserPageShowsTheLevelTheFieldDeviceJustChanged) {
    if (lumox::test::CommandOutput("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
    WebRoad road(true, true);
    ASSERT_TRUE(road.Ready()) << road.Log();
    road.dir.Write("unit/www/live.html", R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Tank level</title></head>
<body><p id="live">connecting</p>
<script>
var live = document.getElementById("live");
var ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/");
ws.onopen = function () {
  ws.send(JSON.stringify({type: "fetch", topic: "spontaneous", id: "page", bEnabled: true}));
};
ws.onmessage = function (e) {
  var m = JSON.parse(e.data);
  if (m.topic === "spontaneous") live.textContent += " subscribed";
  if (m.topic === "event") live.textContent += " " + m.id + "=" + m.v;
};
ws.onclose = function (e) { live.textContent += " closed " + e.code; };
</script></body></html>
)html");
    const std::string write = road.WriteRegister(32767)["run"].dump();
    const std::string command = "timeout 150 " + std::string(lumox::test::SystemPython()) + " " +
                                lumox::test::SourcePath("tests/web/peers/chromium_page.py").string() +
                                " https://127.0.0.1:" + std::to_string(road.port) +
                                "/live.html --insecure --user operator --password '" + kPassword +
                                "' --element live --ready subscribed --timeout 120 --run '" + write +
                                "' --expect 'Tank \"T1\" level=10'";
    const std::string output = lumox::test::CommandOutput(command);
    const Json report = Json::parse(output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report.value("status", ""), "done") << output << road.Log();
    EXPECT_GE(report.value("auth", 0), 1) << output;
    EXPECT_EQ(report.value("runs", Json::array()), Json::array({0})) << output;
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
}

// The HTTP side on the same road: the web objects' events and latest values follow the field
// device, and a form control with the session's token starts the pump on the field device.
TEST(WebRoad, TheDocumentsFollowTheFieldDeviceAndAFormControlWritesItsCoil) {
    WebRoad road(true);
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string jar = "-c '" + road.Jar() + "' -b '" + road.Jar() + "'";
    ASSERT_EQ(Fetch(road.dir, road.port, "/", "--digest -u 'operator:" + std::string(kPassword) + "' " + jar).status, 200);
    lumox::test::CommandOutput(std::string(lumox::test::SystemPython()) + " -c '" +
                               "from pymodbus.client import ModbusTcpClient as C\n"
                               "c = C(\"127.0.0.1\", port=" + std::to_string(road.field) + ")\n"
                               "assert c.connect()\n"
                               "assert not c.write_register(0, 32767, slave=1).isError()\n"
                               "c.close()'");
    const std::string level =
        R"(<object type="AI" addressUp="1" isInvalid="false" isNotTopical="false" noTime="not defined">10</object>)";
    std::string events;
    EXPECT_TRUE(WaitUntil(
        [&] {
            events = Fetch(road.dir, road.port, "/vx3event.xml?gi=true&qh=3", jar).body;
            return events.find(level) != std::string::npos;
        },
        60000))
        << events;
    EXPECT_TRUE(std::regex_search(events, std::regex(R"(<queryHandle>3</queryHandle><timestamp>[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9:.]+ UTC</timestamp></vx3event>$)")))
        << events;
    const std::string last = Fetch(road.dir, road.port, "/lastvalues.xml", jar).body;
    EXPECT_TRUE(std::regex_search(
        last, std::regex(R"(<object type="AI" addressUp="1" isInvalid="false" isNotTopical="false" time="[0-9]{13}" comment="Tank level">10</object>)")))
        << last;

    std::smatch token;
    const std::string tokenXml = Fetch(road.dir, road.port, "/vx3token.xml", jar).body;
    ASSERT_TRUE(std::regex_search(tokenXml, token, std::regex("<vx3token>([0-9A-F]{8})<"))) << tokenXml;
    const Fetched control = Fetch(road.dir, road.port, "/",
                                  jar + " --data 'addressUp=2&value=2&action=operate&token=" + token[1].str() +
                                      "&type=DO&id=DO_1_2'");
    EXPECT_EQ(control.status, 200);
    EXPECT_TRUE(WaitUntil([&] { return road.FieldLog().find("WRITE co 0 1") != std::string::npos; }, 60000))
        << road.FieldLog();
    EXPECT_NE(road.Log().find("Web control of DO_1_2 (DO 2, bits 0x800) by user operator"), std::string::npos);
}

// Simulation mode on the running unit: switching it on stops the Modbus master's polls (tshark
// counts them), a simulated level reaches the master's object and the page, switching it off
// resumes the polls. A session recorded through the page is listed and downloaded with curl
// (bzcat reads it), fetched file by file while it records, uploaded only in simulation, loaded,
// replayed and run as a regression.
TEST(WebRoad, ASimulationStopsThePollsFeedsValuesInAndReplaysARecordedSession) {
    WebRoad road(true);
    // The simulation ends the master's connection: the master leaves polling, and again after each
    // try the simulation keeps from connecting.
    road.AllowError("Remove from polling. Stop Client connection attempts");
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string login = "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + road.Jar() + "' -b '" +
                              road.Jar() + "'";
    ASSERT_EQ(Fetch(road.dir, road.port, "/", login).status, 200);
    webtest::LoopbackCapture capture(road.dir / "mb.pcap", road.field);
    ASSERT_TRUE(capture.Ready());
    // Steps travel in single quotes: their commands quote with double quotes only.
    const std::string polls = "tshark -r \"" + (road.dir / "mb.pcap").string() + "\" -d tcp.port==" +
                              std::to_string(road.field) + ",mbtcp -Y \"mbtcp && tcp.dstport==" +
                              std::to_string(road.field) + "\" 2>/dev/null | wc -l";
    const auto count = [&](const std::string& name) {
        return Json{{"run", {"sh", "-c", polls + " > \"" + (road.dir / name).string() + "\""}}};
    };
    const auto simulation = [](bool on) {
        return Json::array({Json{{"send", {{"type", "config"}, {"topic", "simulation"}, {"v", on}}}},
                            Expect({{"topic", "simulation"}, {"result", on ? "true" : "false"}})});
    };
    Json steps = Json::array({Fetch("spontaneous", {{"id", "page"}, {"bEnabled", true}}),
                              Expect({{"topic", "spontaneous"}})});
    for (const Json& step : simulation(true)) steps.push_back(step);
    for (const Json& step :
         {Json{{"quiet", 2}}, count("polls-1"), Json{{"quiet", 3}}, count("polls-2"),
          Json{{"send",
                {{"type", "simulate"}, {"topic", "event"}, {"id", "Tank \"T1\" level"}, {"vType", "AI"},
                 {"t", "2026-12-16 12:00:00"}, {"v", 16383.5}}}},
          Expect({{"topic", "event"}, {"id", "Tank \"T1\" level"}, {"v", "5"}})})
        steps.push_back(step);
    for (const Json& step : simulation(false)) steps.push_back(step);
    // Polls come back once the master's connection is made again.
    steps.push_back(Json{{"run",
                          {"timeout", "60", "sh", "-c",
                           "b=$(cat \"" + (road.dir / "polls-2").string() + "\"); until [ $(" + polls +
                               ") -gt $b ]; do sleep 0.5; done"}}});
    steps.push_back(count("polls-3"));
    const Json page = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(steps));
    EXPECT_FALSE(page.contains("missed")) << page.dump() << road.Log();
    EXPECT_EQ(page.value("runs", Json::array()), Json::array({0, 0, 0, 0})) << page.dump();
    const int before = std::atoi(TempDir::Read(road.dir / "polls-1").c_str());
    EXPECT_GT(before, 0);
    EXPECT_EQ(TempDir::Read(road.dir / "polls-2"), TempDir::Read(road.dir / "polls-1")) << "no poll in simulation";
    EXPECT_GT(std::atoi(TempDir::Read(road.dir / "polls-3").c_str()), before) << "polling resumed";
    EXPECT_NE(road.Log().find("simulate id: Tank \"T1\" level lower level object id: AI_0_1"), std::string::npos);

    // A session recorded from the page; its snapshot file is fetched while it records.
    const std::filesystem::path root = road.unit / "var/sim_history";
    const std::string fetchWhileRecording =
        "cd \"" + root.string() + "\" && s=$(ls -d sess_* | head -1) && n=$(cd \"$s\" && ls -d snap_001_* | head -1) && " +
        "curl -s --digest -u \"operator:" + kPassword + "\" -o \"" + (road.dir / "values.json").string() +
        "\" -w %{http_code} \"http://127.0.0.1:" + std::to_string(road.port) +
        "/api/simhist/download?session=$s&snap=$n&file=values.json\" > \"" + (road.dir / "values.status").string() + "\"";
    const Json record = Json::array({
        Json{{"send", {{"type", "config"}, {"topic", "history_collect"}, {"v", true}, {"label", "road"}}}},
        Expect({{"topic", "history_collect"}, {"result", "started"}}),
        Json{{"send", {{"type", "config"}, {"topic", "save_snapshot"}, {"label", "peak"}}}},
        Expect({{"topic", "save_snapshot"}, {"result", "true"}}),
        Json{{"run", {"sh", "-c", fetchWhileRecording}}},
        Json{{"send", {{"type", "config"}, {"topic", "history_collect"}, {"v", false}}}},
        Expect({{"topic", "history_collect"}, {"result", "stopped"}}),
    });
    const Json recorded = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(record));
    EXPECT_FALSE(recorded.contains("missed")) << recorded.dump();
    EXPECT_EQ(TempDir::Read(road.dir / "values.status"), "200");
    EXPECT_NE(TempDir::Read(road.dir / "values.json").find("Tank \\\"T1\\\" level"), std::string::npos);
    std::string id;
    for (const auto& text : recorded.value("received", Json::array())) {
        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (message.is_object() && message.value("topic", "") == "history_collect" && message.contains("session_id"))
            id = message["session_id"];
    }
    ASSERT_EQ(id.size(), 32u) << recorded.dump();

    const Fetched listing = Fetch(road.dir, road.port, "/api/simhist/sessions", login);
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("\"session_id\":\"" + id + "\""), std::string::npos) << listing.body;
    const std::string download = (road.dir / "session.bz2").string();
    EXPECT_EQ(lumox::test::CommandOutput("curl -s --digest -u 'operator:" + std::string(kPassword) + "' -o '" +
                                         download + "' -w '%{http_code}' 'http://127.0.0.1:" +
                                         std::to_string(road.port) + "/api/simhist/sessions/" + id + "/archive'"),
              "200");
    const std::string text = lumox::test::CommandOutput("bzcat '" + download + "'");
    EXPECT_NE(text.find("\"schema\":\"simhist-archive/v1\""), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(Fetch(road.dir, road.port, "/api/simhist/download?session=..&snap=x&file=values.json", login).status, 403);
    // Uploads go on the logged-in session's cookie, as the page's form posts them.
    const std::string upload = "-b \"" + road.Jar() + "\" -F \"simhist.archive.bz2=@" + download + "\"";
    const int outside = Fetch(road.dir, road.port, "/api/simhist/upload", upload).status;
    EXPECT_TRUE(outside == 0 || outside == 100) << "outside a simulation no answer: " << outside;

    // In a simulation: the upload meets its own archive (409); the session replays and runs.
    Json replay = simulation(true);
    for (const Json& step :
         {Json{{"run", {"sh", "-c", "curl -s " + upload + " -w %{http_code} -o /dev/null http://127.0.0.1:" +
                                        std::to_string(road.port) + "/api/simhist/upload > \"" +
                                        (road.dir / "upload.status").string() + "\""}}},
          Json{{"send", {{"type", "simulate"}, {"topic", "history_load"}, {"session_id", id}}}},
          Expect({{"topic", "history_load_result"}}),
          Json{{"send", {{"type", "simulate"}, {"topic", "history_apply"}, {"index", "last"}}}},
          Expect({{"topic", "history_apply_result"}}),
          Json{{"send", {{"type", "simulate"}, {"topic", "simhist_run_regression"}, {"session_ids", {id}}, {"settle_ms", 100}}}},
          Expect({{"topic", "simhist_regression_done"}}, 60)})
        replay.push_back(step);
    for (const Json& step : simulation(false)) replay.push_back(step);
    const Json replayed = WebSocketHandshake(road.Uri(), "--cookie-jar '" + road.Jar() + "' " + Steps(replay));
    EXPECT_FALSE(replayed.contains("missed")) << replayed.dump() << road.Log();
    EXPECT_EQ(TempDir::Read(road.dir / "upload.status"), "409");
    for (const auto& message : replayed.value("received", Json::array())) {
        const Json m = Json::parse(message.get<std::string>(), nullptr, false);
        if (!m.is_object()) continue;
        if (m.value("topic", "") == "history_load_result") { EXPECT_EQ(m["data"].value("count", ""), "3") << m.dump(); }
        if (m.value("topic", "") == "history_apply_result") { EXPECT_EQ(m["data"].value("index", ""), "2") << m.dump(); }
        if (m.value("topic", "") == "simhist_regression_session_result") {
            EXPECT_EQ(m["data"].value("ok", ""), "true") << m.dump();
        }
    }
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
}
