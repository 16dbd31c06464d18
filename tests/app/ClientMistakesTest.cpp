// lumox-app serving a 104 controlled station, a Modbus TCP slave, an OPC UA server, the web
// server and the web interface of its IEC 61850 client (tests/app/client-mistakes; the client
// reads the simulated IED of examples/iec61850-web through mmsprovd), and a client of each that
// gets its requests wrong: a scripted control centre (iec_centre.py), a Modbus client
// (modbus_client.py), node-opcua and a python3-websockets page. One table of mistakes: each is made twenty times; the client gets
// the protocol's negative answer every time; the log tells it as a WARN that names the client and
// the request, never as an ERROR, and where the same mistake again is counted, the line comes
// once, and the repeat a minute later tells how many there were.
#include "../opcua/UserEntry.h"
#include "../uastack/NodePeer.h"

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace client_mistakes {

enum class Client { ControlCentre, Modbus, OpcUa, Page };

struct Mistake {
    const char* name;
    Client client;
    // What the client sends: the ASDU (104) or the PDU (Modbus) in hex, the message (web), the
    // request's name (OPC UA: "valve", "write").
    std::string request;
    // The negative answer: the ASDU or PDU in hex, the refusal's code (web), the status (OPC UA).
    std::string answer;
    // The one WARN line that tells the mistake (a regular expression of the whole line).
    std::string line;
    // How the same mistake again is told: each writes its line (kEach); only counted (kCounted:
    // at DEBUG); counted, and a minute on the line again with the count (kCountLine).
    enum Repeats { kEach, kCounted, kCountLine } repeats;
};

constexpr int kTimes = 20;
// The repeat of a counted mistake comes this long after the first: past the minute in which
// repeats are only counted. (The OPC UA stack writes its counts a minute on by itself: its
// repeat comes at once.)
constexpr int kRepeatAfterMs = 62000;
// The count the line again tells: the repeats since the line.
const std::string kCount = R"( \(20 times in the last \d+ s\))";

const std::string kTime = R"(\d\d:\d\d:\d\d\.\d\d\d )";
const std::string kCentre = R"(from the control centre \(connection from 127\.0\.0\.1:\d+\))";
const std::string kModbusClient = R"(from the client \(connection from 127\.0\.0\.1:\d+\))";

const std::vector<Mistake>& Mistakes() {
    static const std::vector<Mistake> mistakes = {
        // The 104 station (common address 1 of two octets, object addresses of three octets).
        {"104: an execute without its select", Client::ControlCentre, "2d010600010091010001", "2d014700010091010001",
         "WARN  Gateway\\.Control centre - Refused C_SC_NA_1 execute of IOA 401 \\(cause 6\\) " + kCentre +
             ": an execute without its select: the object operates only after a select",
         Mistake::kCountLine},
        {"104: a command to an unknown IOA", Client::ControlCentre, "2d0106000100e7030001", "2d0147000100e7030001",
         "WARN  Gateway\\.Control centre - Refused C_SC_NA_1 execute of IOA 999 \\(cause 6\\) " + kCentre +
             ": no command object has this address",
         Mistake::kCountLine},
        {"104: a command of cause 3", Client::ControlCentre, "2d010300010090010001", "2d014700010090010001",
         "WARN  Gateway\\.Control centre - Refused C_SC_NA_1 execute of IOA 400 \\(cause 3\\) " + kCentre +
             ": its cause of transmission is neither activation nor deactivation",
         Mistake::kCountLine},
        {"104: an unknown type id", Client::ControlCentre, "73010600010000000001", "73014700010000000001",
         "WARN  Gateway\\.Control centre - Refused type 115 of IOA 0 \\(cause 6\\) " + kCentre + ": this station takes no ASDU of this type",
         Mistake::kCountLine},
        {"104: a redirection to a board that does not exist", Client::ControlCentre, "8001060001000000004d00000000",
         "8001070001000000000000000000",
         "WARN  Gateway\\.Control centre - Redirection request for device 77 " + kCentre +
             " refused \\(answered 0\\): device doesn't exist",
         Mistake::kCountLine},
        // The Modbus slave (unit 1; it serves coil 00001 only).
        {"Modbus: an unsupported function", Client::Modbus, "07", "8701",
         "WARN  Gateway\\.Modbus client - Request for unsupported function: 7 addr: 0 count: 0 " + kModbusClient +
             "; answered with exception 1 \\(illegal function\\)",
         Mistake::kCountLine},
        {"Modbus: a write of a coil it does not serve", Client::Modbus, "050063ff00", "8502",
         "WARN  Gateway\\.Modbus client - Request for invalid address: 99 fn: 5 count: 65280 " + kModbusClient +
             "; answered with exception 2 \\(illegal data address\\)",
         Mistake::kCountLine},
        {"Modbus: a read of more registers than a request holds", Client::Modbus, "030000007e", "8303",
         "WARN  Gateway\\.Modbus client - Request for invalid number of bytes: 126 fn: 3 addr: 0 " + kModbusClient +
             "; answered with exception 3 \\(illegal data value\\)",
         Mistake::kCountLine},
        {"Modbus: a coil write that is neither on nor off", Client::Modbus, "0500001234", "8503",
         "WARN  Gateway\\.Modbus client - Control operation with invalid value: 4660 fn: 5 addr: 0 " + kModbusClient +
             "; answered with exception 3 \\(illegal data value\\)",
         Mistake::kCountLine},
        // The OPC UA server: the valve's method (its field device refuses every write) and a
        // read-only variable.
        {"OPC UA: a call of the valve its device refuses", Client::OpcUa, "valve", "BadInvalidState",
         "WARN  Gateway\\.Field device - Modbus M 1: the device answered FN\\(5\\) write single coil at 5 \\(offset 4\\) "
         "with exception 2 \\(Bad output address!\\); the command of DO_0_valve is answered negatively; the same answer "
         "again is counted",
         Mistake::kCounted},
        {"OPC UA: a write of a read-only variable", Client::OpcUa, "write", "BadNotWritable",
         "WARN  Gateway\\.OpcUa\\.OPC UA server - server refused the write of ns=1;i=10 of the client at 127\\.0\\.0\\.1 "
         "\\(session ns=1;i=\\d+, user operator\\): BadNotWritable",
         Mistake::kCountLine},
        {"OPC UA: a call of the valve with a command byte that is neither 1 nor 2", Client::OpcUa, "byte",
         "BadInvalidArgument",
         "WARN  Gateway\\.OpcUa\\.OPC UA server - server refused the call of ns=1;i=22 on ns=1;i=2 with \\(3\\) of the "
         "client at 127\\.0\\.0\\.1 \\(session ns=1;i=\\d+, user operator\\): BadInvalidArgument",
         Mistake::kCountLine},
        // The web server's websocket API, with a logged-in session.
        {"web: an unknown device", Client::Page, R"({"type":"fetch","topic":"objects","id":"dev_9_9"})", "6",
         "WARN  Gateway\\.Web interface - Refused \"fetch\" \"objects\" from the page of 127\\.0\\.0\\.1: no device "
         "\"dev_9_9\"",
         Mistake::kCountLine},
        {"web: an unknown topic", Client::Page, R"({"type":"fetch","topic":"weather"})", "4",
         "WARN  Gateway\\.Web interface - Refused \"fetch\" \"weather\" from the page of 127\\.0\\.0\\.1: no request "
         "\"fetch\" with topic \"weather\"",
         Mistake::kCountLine},
        {"web: a log level that is none", Client::Page, R"({"type":"fetch","topic":"log.capture.level","level":"loud"})",
         "5",
         "WARN  Gateway\\.Web interface - Refused \"fetch\" \"log\\.capture\\.level\" from the page of 127\\.0\\.0\\.1: "
         "\"level\" must be one of fatal, error, warn, info, debug, trace, all, off: \"loud\"",
         Mistake::kCountLine},
        // The IEC 61850 client's web interface, asked by the page for a path the IED does not have:
        // the page is answered in the words of the line.
        {"IEC 61850: an unknown path", Client::Page,
         R"({"type":"fetch","topic":"protocol","id":"dev_5_0","ptopic":"get_data_values",)"
         R"("data":{"path":"LD1/NOPE1$MX$TotW$mag$f"}})",
         "the IED has no such object (object-non-existent)",
         "WARN  Gateway\\.Bay controller\\.IEC61850_WS - Web get_data_values \"LD1/NOPE1\\$MX\\$TotW\\$mag\\$f\" by user "
         "operator failed: the IED has no such object \\(object-non-existent\\)",
         Mistake::kCountLine},
    };
    return mistakes;
}

std::vector<const Mistake*> Of(Client client) {
    std::vector<const Mistake*> rows;
    for (const Mistake& m : Mistakes())
        if (m.client == client) rows.push_back(&m);
    return rows;
}

// The members of the answer to a page's request: the protocol's answer to one that goes to a
// protocol ("ptopic"), else the web server's refusal.
Json Expected(const Json& request) {
    if (request.contains("ptopic")) return {{"type", request["type"]}, {"ptopic", request["ptopic"]}};
    return {{"type", request["type"]}, {"topic", request["topic"]}, {"status", "error"}};
}

// A port number whose neighbour ten above is free as well (the web server's websocket server).
uint16_t WebPortNumber() {
    for (;;) {
        const uint16_t port = lumox::test::FreePortNumber();
        if (port + 10 < 32768 && lumox::test::freeport::Bindable(static_cast<uint16_t>(port + 10)) &&
            lumox::test::freeport::TakeLease(static_cast<uint16_t>(port + 10)))
            return port;
    }
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What a client got for each of its mistakes, in order.
using Answers = std::map<const Mistake*, std::vector<std::string>>;

// The lines of a peer that prints "CASE <t> <name>" before each case, and the answers of the
// case as lines with the tag.
Answers AnswersByCase(const std::vector<std::string>& lines, const std::string& tag,
                      const std::vector<const Mistake*>& rows) {
    Answers answers;
    const Mistake* current = nullptr;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string word;
        double time = 0;
        in >> word >> time;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (word == "CASE") {
            current = nullptr;
            for (const Mistake* m : rows)
                if (rest == m->name) current = m;
        } else if (word == tag && current != nullptr) {
            // In hex digits of one case; an end of initialisation is no answer.
            std::string hex;
            for (char c : rest)
                if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
            if (tag == "RX" && hex.rfind("46", 0) == 0) continue;
            answers[current].push_back(hex);
        }
    }
    return answers;
}

// The provider daemons a run of the unit started: the program leaves them to its next start;
// they end with the test.
class Daemons {
public:
    explicit Daemons(const fs::path& unit) : argument_("--ntp-invalid=" + (unit / "var/ntp_invalid").string()) {}
    ~Daemons() {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::istringstream line(TempDir::Read(it->path() / "cmdline"));
            for (std::string arg; std::getline(line, arg, '\0');)
                if (arg == argument_) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        }
    }
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;

private:
    std::string argument_;
};

class ClientMistakesTest : public ::testing::Test {
protected:
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t fieldPort = lumox::test::FreePortNumber();
    const uint16_t scadaPort = lumox::test::FreePortNumber();
    const uint16_t modbusPort = lumox::test::FreePortNumber();
    const uint16_t opcuaPort = lumox::test::FreePortNumber();
    const uint16_t webPort = WebPortNumber();
    const uint16_t providerPort = lumox::test::FreePortNumber();
};

TEST_F(ClientMistakesTest, EachClientsMistakeIsOneWarnThatNamesTheClientAndTheRequest) {
    if (!lumox::test::uastack::NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    const char* kPassword = "Seven Seas";
    const Daemons daemons(dir / "unit");
    ExampleRun unit("../tests/app/client-mistakes", dir / "unit.log",
                    {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                     {"LUMOX_FIELD_PORT", std::to_string(fieldPort)},
                     {"LUMOX_SCADA_PORT", std::to_string(scadaPort)},
                     {"LUMOX_MODBUS_PORT", std::to_string(modbusPort)},
                     {"LUMOX_OPCUA_PORT", std::to_string(opcuaPort)},
                     {"LUMOX_WEB_PORT", std::to_string(webPort)},
                     {"LUMOX_PROVIDER_PORT", std::to_string(providerPort)},
                     {"LUMOX_OPCUA_USERS", lumox::test::opcua::UserEntry("operator", kPassword)},
                     {"LUMOX_WEB_USER", "operator"},
                     {"LUMOX_WEB_PASSWORD", kPassword}});
    // Every protocol is initialised, the IEC 61850 client once it has read the IED.
    const auto initialised = [&] {
        return fs::exists(dir / "unit/var/errors/gateway_initialized") &&
               TempDir::Read(dir / "unit.log").find("Gateway.Bay controller - Protocol initialized") != std::string::npos;
    };
    for (int i = 0; i < 600 && !initialised(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(initialised()) << TempDir::Read(dir / "unit.log");
    const std::size_t logBefore = TempDir::Read(dir / "unit.log").size();

    // The page's session: a digest login.
    const fs::path jar = dir / "cookies";
    const std::string login = lumox::test::CommandOutput(
        "curl -s --max-time 30 -o /dev/null -w '%{http_code}' --digest -u " + Quoted(std::string("operator:") + kPassword) +
        " -c " + Quoted(jar.string()) + " -b " + Quoted(jar.string()) + " http://127.0.0.1:" + std::to_string(webPort) +
        "/");
    ASSERT_EQ(login, "200") << TempDir::Read(dir / "unit.log");

    // The control centre: every mistake twenty times, each answered before the next, and a
    // counted one once more after the minute.
    Json centrePlan{{"cases", Json::array()}};
    for (int round = 0; round < 2; ++round) {
        for (const Mistake* m : Of(Client::ControlCentre)) {
            if (round == 1 && m->repeats == Mistake::kEach) continue;
            Json steps = Json::array();
            for (int i = 0; i < (round == 0 ? kTimes : 1); ++i)
                steps.push_back({{"asdu", m->request}, {"expect", 1}, {"bound_ms", 3000}});
            Json c{{"name", m->name}, {"steps", steps}};
            // (Its cases of the first round take a few seconds: each repeat comes past its minute.)
            if (round == 1) c["not_before_ms"] = kRepeatAfterMs + 5000;
            centrePlan["cases"].push_back(c);
        }
    }
    ChildProcess centre({SystemPython(), SourcePath("tests/iec60870/iec_centre.py").string(), "--link", "104", "--port",
                         std::to_string(scadaPort), "--plan", dir.Write("centre-plan.json", centrePlan.dump()).string()});
    // The Modbus client: twenty times each, and once more after the minute.
    Json modbusPlan{{"cases", Json::array()}};
    for (int round = 0; round < 2; ++round) {
        for (const Mistake* m : Of(Client::Modbus)) {
            Json c{{"name", m->name}, {"pdu", m->request}, {"times", round == 0 ? kTimes : 1}};
            if (round == 1) c["not_before_ms"] = kRepeatAfterMs;
            modbusPlan["cases"].push_back(c);
        }
    }
    ChildProcess modbus({SystemPython(), SourcePath("tests/app/client-mistakes/modbus_client.py").string(), "--port",
                         std::to_string(modbusPort), "--plan", dir.Write("modbus-plan.json", modbusPlan.dump()).string()});
    // The page: twenty times each, and once more after the minute; each answered before the next.
    auto page = std::async(std::launch::async, [&] {
        Json steps = Json::array();
        for (int round = 0; round < 2; ++round) {
            if (round == 1) steps.push_back({{"run", {"/bin/sleep", std::to_string(kRepeatAfterMs / 1000)}}});
            for (const Mistake* m : Of(Client::Page)) {
                if (round == 1 && m->repeats == Mistake::kEach) continue;
                const Json request = Json::parse(m->request);
                for (int i = 0; i < (round == 0 ? kTimes : 1); ++i) {
                    steps.push_back({{"send", request}});
                    steps.push_back({{"expect", Expected(request)}, {"timeout", 20}});
                }
            }
        }
        const std::string report = lumox::test::CommandOutput(
            "timeout 200 " + std::string(SystemPython()) + " " + SourcePath("tests/web/peers/ws_client.py").string() +
            " ws://127.0.0.1:" + std::to_string(webPort) + "/ --cookie-jar " + Quoted(jar.string()) + " --steps " +
            Quoted(steps.dump()));
        return Json::parse(report, nullptr, false);
    });
    // The OPC UA client: twenty times each, and once more.
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcuaPort);
    const std::string script = SourcePath("tests/app/client-mistakes/opcua_client.js").string();
    const auto opcua = [&](int times) {
        const auto r = lumox::test::uastack::RunNode(script, {url, "operator", kPassword, std::to_string(times)}, 120);
        const auto at = r.out.rfind("RESULT ");
        if (at == std::string::npos) return Json{{"fatal", r.out}};
        return Json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
    };
    const Json opcuaFirst = opcua(kTimes);
    const Json opcuaAgain = opcua(1);

    const auto done = [](ChildProcess& peer) {
        for (const std::string& line : peer.Lines())
            if (line.rfind("DONE ", 0) == 0) return true;
        return false;
    };
    for (int i = 0; i < 1200 && !(done(centre) && done(modbus)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto [name, peer] : {std::pair<const char*, ChildProcess*>{"centre.log", &centre}, {"modbus.log", &modbus}}) {
        std::string text;
        for (const std::string& line : peer->Lines()) text += line + "\n";
        dir.Write(name, text);
    }
    ASSERT_TRUE(done(centre)) << ::testing::PrintToString(centre.Lines());
    ASSERT_TRUE(done(modbus)) << ::testing::PrintToString(modbus.Lines());
    const Json pageReport = page.get();
    dir.Write("page.json", pageReport.dump(1));
    dir.Write("opcua.json", Json::array({opcuaFirst, opcuaAgain}).dump(1));
    ASSERT_TRUE(pageReport.is_object() && pageReport.value("status", "") == "open" && !pageReport.contains("missed"))
        << pageReport.dump();
    ASSERT_TRUE(opcuaFirst.is_object() && !opcuaFirst.contains("error") && !opcuaFirst.contains("fatal"))
        << opcuaFirst.dump();
    ASSERT_TRUE(opcuaAgain.is_object() && !opcuaAgain.contains("error") && !opcuaAgain.contains("fatal"))
        << opcuaAgain.dump();

    // What each client got.
    Answers answers = AnswersByCase(centre.Lines(), "RX", Of(Client::ControlCentre));
    for (const auto& [row, got] : AnswersByCase(modbus.Lines(), "ANSWER", Of(Client::Modbus))) answers[row] = got;
    for (const Mistake* m : Of(Client::OpcUa)) {
        for (const Json* report : {&opcuaFirst, &opcuaAgain})
            for (const Json& status : (*report)[m->request]) answers[m].push_back(status.get<std::string>());
    }
    for (const Json& text : pageReport["received"]) {
        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (!message.is_object()) continue;
        for (const Mistake* m : Of(Client::Page)) {
            const Json request = Json::parse(m->request);
            const Json expected = Expected(request);
            bool answer = true;
            for (const auto& [key, value] : expected.items()) answer = answer && message.value(key, Json()) == value;
            if (!answer) continue;
            // A protocol's answer holds its text; the web server's refusal, its code.
            if (request.contains("ptopic")) {
                answers[m].push_back(message.value("data", Json::object()).value("0", ""));
            } else {
                answers[m].push_back(std::to_string(message["errors"][0].value("code", 0)));
            }
        }
    }

    // The log after the unit was initialised, once every count is in.
    std::vector<std::string> lines;
    const auto counts = [&](const Mistake& m) {
        const std::regex count(kTime + m.line + kCount);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, count); });
    };
    const auto everyCount = [&] {
        lines.clear();
        std::istringstream in(TempDir::Read(dir / "unit.log").substr(logBefore));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (const Mistake& m : Mistakes())
            if (m.repeats == Mistake::kCountLine && counts(m) == 0) return false;
        return true;
    };
    for (int i = 0; i < 900 && !everyCount(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Mistake& m : Mistakes()) {
        SCOPED_TRACE(m.name);
        const std::size_t times = kTimes + (m.repeats == Mistake::kEach ? 0 : 1);
        EXPECT_EQ(answers[&m], std::vector<std::string>(times, m.answer));
        const std::regex once(kTime + m.line);
        const auto written =
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, once); });
        EXPECT_EQ(written, m.repeats == Mistake::kEach ? kTimes : 1) << m.line;
        EXPECT_EQ(counts(m), m.repeats == Mistake::kCountLine ? 1 : 0) << m.line;
    }
    // No other WARN and no ERROR line.
    for (const std::string& line : lines) {
        if (line.size() < 19 || (line.compare(13, 5, "WARN ") != 0 && line.compare(13, 5, "ERROR") != 0)) continue;
        bool told = false;
        for (const Mistake& m : Mistakes()) {
            told = told || std::regex_match(line, std::regex(kTime + m.line)) ||
                   std::regex_match(line, std::regex(kTime + m.line + kCount));
        }
        EXPECT_TRUE(told) << line;
    }
    int code = 0;
    EXPECT_TRUE(unit.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace client_mistakes
