// Two lumox-app units of examples/redundant-pair on loopback, each with a Modbus TCP master on a
// pymodbus field device of its own and a 104 controlled station in the redundancy group: the
// secondary takes over alone, hands its events to the primary that appears, stands by and takes
// over again when the primary is killed; a primary alone starts on its initial wait; a
// python3-websockets secondary receives the primary's latest values in chunks. Modbus polling is
// captured on lo and read by tshark; a listening 104 control centre reads the primary's buffers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/JsonOutput.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::FreePortNumber;
using lumox::test::LastJson;
using lumox::test::LoopbackCapture;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Polls every 50 ms: the conditions read logs and captures.
bool PollFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A pymodbus field device: breaker in coil 0, tank level in holding register 0.
std::unique_ptr<ChildProcess> FieldDevice(const TempDir& dir, const std::string& name, uint16_t port, int coil,
                                          int level) {
    const fs::path state = dir.Write(name + "-state.json", R"({"co": {"0": )" + std::to_string(coil) +
                                                               R"(}, "hr": {"0": )" + std::to_string(level) + "}}");
    auto device = std::make_unique<ChildProcess>(std::vector<std::string>{
        SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp", std::to_string(port),
        "--state", state.string()});
    EXPECT_TRUE(device->WaitForLine("READY", 60000)) << name;
    return device;
}

// Writes the breaker coil and the level register of a field device, as its process would change.
void ChangeField(uint16_t port, int coil, int level) {
    const std::string script = "from pymodbus.client import ModbusTcpClient\n"
                               "c = ModbusTcpClient('127.0.0.1', port=" + std::to_string(port) + ")\n"
                               "assert c.connect()\n"
                               "assert not c.write_register(0, " + std::to_string(level) + ", slave=1).isError()\n"
                               "assert not c.write_coil(0, " + (coil ? "True" : "False") + ", slave=1).isError()\n"
                               "c.close()\nprint('CHANGED')\n";
    const std::string output = CommandOutput("timeout 60 " + std::string(SystemPython()) + " -c \"" + script + "\"");
    EXPECT_NE(output.find("CHANGED"), std::string::npos) << output;
}

// One unit of the pair, run by the example's run.sh in a directory of its own.
struct Unit {
    Unit(const TempDir& dir, std::string role) : role(std::move(role)), log(dir / (this->role + ".log")), home(dir / this->role) {}

    void Start(uint16_t link, unsigned initialWaitMs, std::map<std::string, std::string> extra = {}) {
        // The key is this run's own: a unit another run left behind that dials a port this run
        // took since is refused, never taken for the partner.
        std::map<std::string, std::string> environment =
            lumox::test::PairUnitEnvironment(role, home, link, {field, scada, tx, rx}, initialWaitMs,
                                             "key of the pair under test in " + home.parent_path().string());
        environment["LUMOX_SNAPSHOTS"] = "false";
        environment["LUMOX_LOG_LEVEL"] = "debug";  // the objects' value lines
        for (auto& [name, value] : extra) environment[name] = value;
        run = std::make_unique<ExampleRun>("redundant-pair", log, environment);
    }
    std::string Text() const { return TempDir::Read(log); }
    std::size_t Count(const std::string& text) const { return lumox::test::CountIn(Text(), text); }
    bool Logged(const std::string& text, std::size_t times = 1) const {
        return PollFor([&] { return Count(text) >= times; });
    }
    // The lines of the log that hold the text.
    std::string Lines(const std::string& text) const {
        std::string found;
        const std::string all = Text();
        for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
            end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            if (all.substr(at, end - at).find(text) != std::string::npos) found += all.substr(at, end - at + 1);
        }
        return found;
    }
    // The number in the first line that matches the pattern's group.
    long Number(const std::string& pattern) const {
        std::smatch match;
        const std::string all = Text();
        return std::regex_search(all, match, std::regex(pattern)) ? std::stol(match[1]) : -1;
    }

    std::string role;
    fs::path log;
    fs::path home;
    uint16_t field = FreePortNumber();
    uint16_t scada = FreePortNumber();
    uint16_t tx = FreePortNumber();
    uint16_t rx = FreePortNumber();
    std::unique_ptr<ExampleRun> run;
};

// The times (seconds since 1970) of the Modbus TCP requests to a port in a capture, read by
// tshark; every frame must dissect cleanly.
std::vector<double> ModbusRequests(LoopbackCapture& capture, const TempDir& dir, const std::string& name, uint16_t port) {
    capture.Stop();
    const fs::path file = dir / (name + ".pcap");
    capture.Write(file);
    const std::string p = std::to_string(port);
    const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + p +
                                ",mbtcp -Y 'mbtcp' -T fields -E separator='|' -e frame.time_epoch -e tcp.dstport "
                                "-e modbus.func_code -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    std::vector<double> requests;
    for (const auto& f : lumox::test::TsharkFields(command, 5)) {
        EXPECT_TRUE(f[3].empty() && !lumox::test::ExpertError(f[4])) << f.back();
        if (f[1] == p) requests.push_back(std::stod(f[0]));
    }
    return requests;
}

// The status files a unit creates and removes in its errors directory, in order ("+name",
// "-name").
class StatusFileWatch {
public:
    explicit StatusFileWatch(const fs::path& directory) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
    }
    ~StatusFileWatch() { close(fd_); }
    const std::vector<std::string>& Changes() {
        alignas(inotify_event) char chunk[4096];
        ssize_t n;
        while ((n = read(fd_, chunk, sizeof chunk)) > 0) {
            for (char* at = chunk; at < chunk + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0)
                    changes_.push_back(((event->mask & (IN_CREATE | IN_MOVED_TO)) ? "+" : "-") + std::string(event->name));
                at += sizeof(inotify_event) + event->len;
            }
        }
        return changes_;
    }
    // Whether the changes hold these, in this order (others may come between).
    bool Saw(const std::vector<std::string>& wanted) {
        std::size_t next = 0;
        for (const auto& change : Changes())
            if (next < wanted.size() && change == wanted[next]) ++next;
        return next == wanted.size();
    }

private:
    int fd_ = -1;
    std::vector<std::string> changes_;
};

// What a control centre gets from a 104 port when it connects and sends STARTDT act: "CLOSED"
// (the unit ended the connection without a byte, or refused it), "ANSWER <hex>" or "OPEN" (no
// answer, still connected after 10 s).
std::string StandByAnswer(uint16_t port) {
    const std::string script =
        "import socket\n"
        "try:\n"
        "  s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=10)\n"
        "  s.sendall(bytes.fromhex('680407000000'))\n"
        "  data=s.recv(64)\n"
        "  print('ANSWER '+data.hex() if data else 'CLOSED')\n"
        "except (ConnectionRefusedError,ConnectionResetError,BrokenPipeError):\n"
        "  print('CLOSED')\n"
        "except socket.timeout:\n"
        "  print('OPEN')\n";
    std::string output = CommandOutput("timeout 60 " + std::string(SystemPython()) + " -c \"" + script + "\"");
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + " ";
    return all;
}

TEST(RedundancyPairAppTest, TheSecondaryTakesOverHandsOverToThePrimaryAndTakesOverWhenItIsKilled) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t link = FreePortNumber();
    Unit secondary(dir, "secondary");
    Unit primary(dir, "primary");

    // The secondary alone: its initial wait runs out, it takes over, polls and buffers the
    // breaker and the level as they change, with no control centre connected.
    auto secondaryField = FieldDevice(dir, "secondary-field", secondary.field, 0, 16384);
    auto secondaryPolls = std::make_unique<LoopbackCapture>(secondary.field);
    secondary.Start(link, 2000);
    // The control centre that connects to it while it stands by is refused without an error, and
    // the killed primary's link ends without one: a partner's end is what the pair is made for.
    // A take-over starts the field master with all its tries: the field device is never removed.
    ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2")) << secondary.Text();
    EXPECT_EQ(secondary.Count("Sec Mode 1"), 0u);
    ASSERT_TRUE(secondary.Logged("'Configure CGateway Initialized Done'")) << secondary.Text();
    ChangeField(secondary.field, 1, 8192);
    ASSERT_TRUE(secondary.Logged("[AI_1_1] 'Tank level' AI 200 event buffered: value: 2.5")) << secondary.Text();
    ASSERT_TRUE(secondary.Logged("[DI_1_0] 'Breaker' DI 100 event buffered: value: 2")) << secondary.Text();

    // The primary appears: the secondary hands its events over, says go and stops polling; the
    // primary applies them and starts its channels once.
    auto primaryField = FieldDevice(dir, "primary-field", primary.field, 0, 16384);
    LoopbackCapture primaryPolls(primary.field);
    primary.Start(link, 60000);
    ASSERT_TRUE(secondary.Logged(" events to sync")) << secondary.Text();
    const double handOver = Now();
    const long sent = secondary.Number("Sec Mode 1\\. Sent (\\d+) events to sync");
    EXPECT_GE(sent, 2) << secondary.Text();
    ASSERT_TRUE(primary.Logged("PRI buffer sync count: ")) << primary.Text();
    EXPECT_EQ(primary.Number("PRI buffer sync count: (\\d+),"), sent) << primary.Text();
    EXPECT_EQ(primary.Count("PRI buffer sync miss"), 0u) << primary.Text();
    ASSERT_TRUE(primary.Logged("'Configure Gateway Tasks Done'")) << primary.Text();
    EXPECT_EQ(primary.Count("'Configure Gateway Channels Done'"), 1u) << primary.Text();
    // The analog events are mirrored as the digital ones: the secondary keeps what it handed
    // over until the primary's station erases it. Besides the changed level, the buffer holds the
    // first polled level when the first poll came after the gateway had initialised (on a loaded
    // machine).
    ASSERT_TRUE(secondary.Logged("INFO  PRISEC - SEC erased ")) << secondary.Text();
    const long analog = secondary.Number("SEC sync ok: (\\d+) AI_1_0_1_buf");
    EXPECT_GE(analog, 1) << secondary.Text();
    EXPECT_LE(analog, 2) << secondary.Text();
    EXPECT_EQ(secondary.Number("INFO  PRISEC - SEC erased (\\d+) handed-over events the primary confirmed"), 0)
        << secondary.Text();

    // The handed-over events wait in the primary's buffers with their kinds and values (its own
    // field device says breaker off and 5 m): a control centre gets them spontaneously.
    const std::string events = CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                                             SourcePath("tests/core/peers/iec104_events.py").string() + " " +
                                             std::to_string(primary.scada) + " 60 100:1 200:2.5 2>&1");
    nlohmann::json received;
    ASSERT_NO_THROW(received = LastJson(events)) << events;
    EXPECT_FALSE(received.contains("error")) << events;
    bool breaker = false, level = false;
    for (const auto& item : received["items"]) {
        const int type = item[0], cause = item[1], ioa = item[2];
        if (ioa == 100 && item[3] == 1) breaker = cause == 3 && (type == 1 || type == 30);
        if (ioa == 200 && std::abs(item[3].get<double>() - 2.5) < 1e-3) level = cause == 3 && (type == 13 || type == 36);
    }
    EXPECT_TRUE(breaker) << events;
    EXPECT_TRUE(level) << events;

    // The secondary polls no more while the primary polls its own field device.
    ASSERT_TRUE(PollFor([&] { return primaryPolls.PayloadBytes() >= 400; })) << primary.Text();
    if (secondaryPolls->Ok() && lumox::test::HaveTshark()) {
        const std::vector<double> requests = ModbusRequests(*secondaryPolls, dir, "secondary-before", secondary.field);
        EXPECT_FALSE(requests.empty()) << "the secondary did not poll after taking over";
        for (double at : requests) EXPECT_LT(at, handOver + 1.0) << "a poll " << at - handOver << " s after the hand-over";
    }
    EXPECT_TRUE(primary.Logged("Gateway.Field device.db - [AI_0_1] 'Tank level' AI 40001 event received: value: 16384"))
        << primary.Text();

    // The standing-by secondary serves no control centre: a STARTDT to its 104 port gets no
    // answer, the connection ends at once.
    EXPECT_EQ(StandByAnswer(secondary.scada), "CLOSED") << secondary.Text();

    // The primary dies: the secondary takes over, polls again and reports itself not initialised
    // until its channels are.
    StatusFileWatch status(secondary.home / "var" / "errors");
    secondaryPolls = std::make_unique<LoopbackCapture>(secondary.field);
    // Until the kill every ping was answered in time.
    EXPECT_EQ(secondary.Count("> Pong timeout!"), 0u) << secondary.Text();
    primary.run->Kill();
    const double killed = Now();
    ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2", 2)) << secondary.Text();
    EXPECT_TRUE(PollFor([&] { return status.Saw({"+gateway_not_initialized", "+gateway_initialized"}); }))
        << Joined(status.Changes());
    EXPECT_TRUE(fs::exists(secondary.home / "var/errors/gateway_initialized"));
    EXPECT_FALSE(fs::exists(secondary.home / "var/errors/gateway_not_initialized"));
    ASSERT_TRUE(PollFor([&] { return secondaryPolls->PayloadBytes() >= 100; })) << secondary.Text();
    if (secondaryPolls->Ok() && lumox::test::HaveTshark()) {
        const std::vector<double> requests = ModbusRequests(*secondaryPolls, dir, "secondary-after", secondary.field);
        ASSERT_FALSE(requests.empty());
        EXPECT_GT(requests.back(), killed);
    }
    int code = -1;
    EXPECT_TRUE(secondary.run->Stop(&code));
    EXPECT_EQ(code, 0) << secondary.Text();
}

TEST(RedundancyPairAppTest, APrimaryAloneStartsOnItsInitialWaitAndALateGoOnlyWarns) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t link = FreePortNumber();
    Unit primary(dir, "primary");
    Unit secondary(dir, "secondary");
    auto primaryField = FieldDevice(dir, "primary-field", primary.field, 0, 16384);
    primary.Start(link, 1500);
    // No secondary yet: the link's connection attempts fail and the buffers' events find no link,
    // which writes no error.
    ASSERT_TRUE(primary.Logged("INFO  PRISEC - PRI initialWait timer expired")) << primary.Text();
    ASSERT_TRUE(primary.Logged("'Configure Gateway Tasks Done'")) << primary.Text();
    EXPECT_TRUE(primary.Logged("Gateway.Field device.db - [AI_0_1] 'Tank level' AI 40001 event received: value: 16384"))
        << primary.Text();

    // The secondary comes late: it stands by and says go, which the primary only warns about.
    auto secondaryField = FieldDevice(dir, "secondary-field", secondary.field, 0, 16384);
    secondary.Start(link, 60000);
    ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Sec Mode 1. Sent 0 events to sync")) << secondary.Text();
    ASSERT_TRUE(primary.Logged("WARN  PRISEC - Pri recv go from Sec after timer expired")) << primary.Text();
    EXPECT_EQ(primary.Count("'Configure Gateway Channels Done'"), 1u) << primary.Text();
    EXPECT_EQ(primary.Count("PRI recv go from Sec"), 0u) << primary.Text();
    EXPECT_EQ(secondary.Count("PRISEC - Mode 2"), 0u) << secondary.Text();
    int code = -1;
    EXPECT_TRUE(primary.run->Stop(&code));
    EXPECT_EQ(code, 0) << primary.Text();
    // Without its primary the secondary takes over.
    EXPECT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2")) << secondary.Text();
    EXPECT_TRUE(secondary.run->Stop(&code));
    EXPECT_EQ(code, 0) << secondary.Text();
}

// A secondary that held many events: the primary applies them all, confirms, and answers the
// secondary's pings (a pong later than 1 s would make the secondary take over).
TEST(RedundancyPairAppTest, APrimaryTakesAHandOverOfAHundredThousandEventsAndAnswersEveryPing) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t link = FreePortNumber();
    auto secondary = std::make_unique<ChildProcess>(std::vector<std::string>{
        SystemPython(), SourcePath("tests/core/peers/redundancy_peer.py").string(), "server", std::to_string(link),
        "--events", "AI_1_0_1_buf:100000", "--pings", "4"});
    ASSERT_TRUE(secondary->WaitForLine("LISTENING", 60000));
    Unit primary(dir, "primary");
    auto primaryField = FieldDevice(dir, "primary-field", primary.field, 0, 16384);
    primary.Start(link, 600000);
    ASSERT_TRUE(secondary->WaitForLine("SENT 100000", 120000)) << primary.Text();
    ASSERT_TRUE(primary.Logged("INFO  PRISEC - PRI buffer sync count: 100000, time: ")) << primary.Text();
    EXPECT_TRUE(secondary->WaitForLine(R"(MSG {"TYPE":"PRI_BUFFER_SYNC","count":100000})", 60000));
    EXPECT_TRUE(PollFor([&] { return secondary->HasLine("PONGS 4") || secondary->HasLine("PONG TIMEOUT"); }));
    EXPECT_TRUE(secondary->HasLine("PONGS 4")) << Joined(secondary->Lines()) << primary.Lines("PRISEC");
    EXPECT_EQ(primary.Count("'Configure Gateway Channels Done'"), 1u) << primary.Text();
    // Ended while its field device still answers.
    EXPECT_TRUE(primary.run->Stop());
}

TEST(RedundancyPairAppTest, ThePrimaryMirrorsEveryLatestValueToItsSecondaryInChunks) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t link = FreePortNumber();
    // 250 unit-level values beside the example's own: three chunks of 101.
    std::string objects;
    std::map<std::string, double> configured;
    for (int i = 0; i < 250; ++i) {
        const std::string id = "AI_G_" + std::to_string(1000 + i);
        objects += "      <Object type=\"AI\" id=\"" + id + "\" oldId=\"" + std::to_string(100 + i) +
                   "\" comment=\"Spare\"><Address>0</Address><MxValue id=\"" + id + "_value\"><Value>" +
                   std::to_string(i) + ".5</Value></MxValue><SubType>Float</SubType></Object>\n";
        configured[id + "_value"] = i + 0.5;
    }
    const fs::path objectsFile = dir.Write("objects.xml", objects);
    auto secondary = std::make_unique<ChildProcess>(std::vector<std::string>{
        SystemPython(), SourcePath("tests/core/peers/redundancy_peer.py").string(), "server", std::to_string(link)});
    ASSERT_TRUE(secondary->WaitForLine("LISTENING", 60000));
    Unit primary(dir, "primary");
    auto primaryField = FieldDevice(dir, "primary-field", primary.field, 0, 16384);
    primary.Start(link, 60000, {{"LUMOX_SNAPSHOTS", "true"}, {"LUMOX_OBJECTS_FILE", objectsFile.string()}});

    // The chunks of the first pass, up to the one with "more" false.
    std::vector<nlohmann::json> chunks;
    auto passDone = [&] {
        chunks.clear();
        for (const auto& line : secondary->Lines()) {
            if (line.rfind("MSG ", 0) != 0 || line.find("LATESTVALUES_SNAPSHOT") == std::string::npos) continue;
            chunks.push_back(nlohmann::json::parse(line.substr(4)));
            if (!chunks.back().at("more").get<bool>()) return true;
        }
        return false;
    };
    ASSERT_TRUE(PollFor(passDone)) << primary.Text();
    ASSERT_GE(chunks.size(), 3u);
    std::map<std::string, int> seen;
    std::vector<std::string> order;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const auto& data = chunks[c].at("data");
        ASSERT_TRUE(data.is_array());
        // Every chunk but the last holds 101 values; the next begins with its last one again.
        if (c + 1 < chunks.size()) {
            EXPECT_EQ(data.size(), 101u) << c;
            EXPECT_EQ(chunks[c + 1].at("data").at(0).at("id"), data.back().at("id")) << c;
        }
        for (const auto& element : data) {
            const std::string id = element.at("id");
            if (seen[id]++ == 0) order.push_back(id);
            EXPECT_EQ(element.at("TYPE"), "LATESTVALUE");
            auto value = configured.find(id);
            if (value != configured.end()) {
                EXPECT_DOUBLE_EQ(element.at("v").get<double>(), value->second) << id;
            }
        }
    }
    for (const auto& entry : configured) EXPECT_EQ(seen.count(entry.first), 1u) << entry.first << " never came";
    for (const char* id : {"AI_0_1_value", "DI_0_0_value", "DI_0_2_value"}) EXPECT_EQ(seen.count(id), 1u) << id;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The values at the chunk boundaries come twice, all others once.
    std::size_t twice = 0;
    for (const auto& entry : seen) {
        EXPECT_LE(entry.second, 2) << entry.first;
        if (entry.second == 2) ++twice;
    }
    EXPECT_EQ(twice, chunks.size() - 1);
    EXPECT_TRUE(primary.Logged("INFO  PRISEC - PRI recv go from Sec")) << primary.Text();
    // Ended while its field device still answers.
    EXPECT_TRUE(primary.run->Stop());
}

}  // namespace

namespace {

// The field devices of the kill cycles follow the wall clock: the level register holds the time
// in steps of kClockMs, the breaker coil the parity of the second (field_device.py --clock).
constexpr int kClockMs = 100;

// The feeder breaker (coil 00002, single point 101) changes on the secondary's field device alone,
// half a second after each change of the breaker: what the secondary buffers of it, no other unit
// reads.
constexpr int kFeederOffsetMs = 500;

std::unique_ptr<ChildProcess> ClockFieldDevice(const TempDir& dir, const std::string& name, uint16_t port,
                                               bool feeder = false) {
    const fs::path state = dir.Write(name + "-state.json", "{}");
    std::vector<std::string> command{SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(),
                                     "--tcp",        std::to_string(port),
                                     "--state",      state.string(),
                                     "--clock",      std::to_string(kClockMs)};
    if (feeder) {
        command.push_back("--clock-coil");
        command.push_back("1:" + std::to_string(kFeederOffsetMs));
    }
    auto device = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(device->WaitForLine("READY", 60000)) << name;
    return device;
}

// The two units of the pair, each with its clock-valued field device; with the feeder, the
// secondary's device changes the feeder breaker too.
struct ClockPair {
    explicit ClockPair(bool feeder = false) : feeder(feeder) {}
    bool feeder;
    TempDir dir{TempDir::Keep::WhenFailed};
    uint16_t link = FreePortNumber();
    Unit secondary{dir, "secondary"};
    Unit primary{dir, "primary"};
    std::unique_ptr<ChildProcess> secondaryField = ClockFieldDevice(dir, "secondary-field", secondary.field, feeder);
    std::unique_ptr<ChildProcess> primaryField = ClockFieldDevice(dir, "primary-field", primary.field);
};

// The feeder breaker's objects in both units' setups: polled by the field master, buffered and
// served by the 104 station as the breaker is.
std::map<std::string, std::string> FeederObjects(const TempDir& dir) {
    const fs::path field = dir.Write(
        "feeder-field.xml",
        R"(          <Object type="DI" id="DI_0_3" oldId="3" comment="Feeder breaker">
            <Address>2</Address>
            <MxValue id="DI_0_3_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
            <SubType>Single</SubType>
            <Filter class="UpdateValue"><Target ref="DI_0_3_value"/>
              <Filter class="Change"><Filter class="AddToBuffer"><Target ref="DI_1_0_2_buf"/></Filter></Filter>
            </Filter>
          </Object>
)");
    const fs::path station = dir.Write("feeder-station.xml", R"(          <Object type="DI" id="DI_1_2" oldId="2" comment="Feeder breaker">
            <Address>101</Address>
            <MxValue ref="DI_0_3_value"/>
            <SubType>Single</SubType>
            <Buffer id="DI_1_0_2_buf"><Depth>100</Depth></Buffer>
          </Object>
)");
    return {{"LUMOX_FIELD_OBJECTS_FILE", field.string()}, {"LUMOX_STATION_OBJECTS_FILE", station.string()}};
}

// When a level (metres, the register scaled to 0 .. 10 m) was the field's: the time nearest to
// `near` whose clock step the register held.
double LevelTime(double metres, double near) {
    const double step = std::round(metres * 32767.0 / 10.0);
    const double period = 32768.0 * kClockMs / 1000.0;
    double at = std::floor(near / period) * period + step * kClockMs / 1000.0;
    while (at > near + period / 2) at -= period;
    while (at < near - period / 2) at += period;
    return at;
}

// What the control centre of tests/core/peers/iec104_centre.py received.
struct Item {
    double at = 0;
    uint16_t port = 0;
    int type = 0;
    int cause = 0;
    int ioa = 0;
    double value = 0;
    int quality = 0;
    double tag = -1;
    int connection = 0;  // which of the centre's connections (counted from 1) brought it
    long frame = 0;      // the I-frame that carried it, counted from 1 on its connection
    std::string line;
};

std::vector<Item> Items(ChildProcess& centre) {
    std::vector<Item> items;
    int connection = 0;
    for (const auto& line : centre.Lines()) {
        if (line.rfind("CONNECTED ", 0) == 0) ++connection;
        if (line.rfind("ITEM ", 0) != 0) continue;
        std::istringstream in(line.substr(5));
        Item item;
        in >> item.at >> item.port >> item.type >> item.cause >> item.ioa >> item.value >> item.quality >> item.tag;
        item.line = line;
        item.connection = connection;
        if (!in) continue;
        in >> item.frame;
        items.push_back(item);
    }
    return items;
}

// Whether the item came in a frame the centre had not acknowledged when its connection ended.
bool UnacknowledgedAtClose(ChildProcess& centre, const Item& item) {
    int connection = 0;
    for (const auto& line : centre.Lines()) {
        if (line.rfind("CONNECTED ", 0) == 0) ++connection;
        if (connection != item.connection || line.rfind("LOST ", 0) != 0) continue;
        std::istringstream in(line.substr(5));
        double at = 0;
        uint16_t port = 0;
        long acknowledged = 0;
        return (in >> at >> port >> acknowledged) && item.frame > acknowledged;
    }
    return false;
}

constexpr int kBreakerIoa = 100;
constexpr int kFeederIoa = 101;
constexpr int kLevelIoa = 200;

// When the first level of good quality (not invalid, not topical, substituted or blocked)
// polled after the time came from the port; 0 when none came yet.
double FirstFreshLevel(ChildProcess& centre, uint16_t port, double after) {
    for (const Item& item : Items(centre)) {
        if (item.ioa == kLevelIoa && item.port == port && item.at > after && (item.quality & 0xF0) == 0 &&
            LevelTime(item.value, item.at) >= after - 0.05)
            return item.at;
    }
    return 0;
}

}  // namespace

// The primary is killed five times (SIGKILL) while a control centre is connected and restarted
// each time. The level follows the clock, so a value tells how old it is: the answers to the
// centre's interrogations after a kill that are of good quality were polled after it, the
// spontaneous levels never step back within a connection, and no spontaneous level or event
// with a time tag comes again but those the centre had not acknowledged when their connection
// ended, on a later connection (a replay of acknowledged frames the secondary sent before it
// stood by would come too), and after each kill a level polled after it reaches the centre.
TEST(RedundancyPairAppTest, AKilledPrimaryIsReplacedByFreshValuesOnlyFiveTimesInARow) {
    ClockPair pair;
    TempDir& dir = pair.dir;
    const uint16_t link = pair.link;
    Unit& secondary = pair.secondary;
    Unit& primary = pair.primary;
    const std::map<std::string, std::string> mirrored = {{"LUMOX_SNAPSHOTS", "true"}};
    secondary.Start(link, 60000, mirrored);
    // A field device that a loaded machine leaves unanswered for a while.
    for (const char* text : {"Request disconnect", "Remove from polling. Stop Client connection attempts"})
        secondary.run->AllowError(text);
    ASSERT_TRUE(secondary.Logged("listening on port")) << secondary.Text();

    const auto startPrimary = [&](int round) {
        primary.Start(link, 60000, mirrored);
        for (const char* text : {"Request disconnect", "Remove from polling. Stop Client connection attempts"})
            primary.run->AllowError(text);
        ASSERT_TRUE(secondary.Logged(" events to sync", static_cast<std::size_t>(round + 1))) << secondary.Text();
        ASSERT_TRUE(primary.Logged("'Configure CGateway Initialized Done'")) << primary.Text();
    };
    startPrimary(0);
    ChildProcess centre({SystemPython(), SourcePath("tests/core/peers/iec104_centre.py").string(),
                         std::to_string(primary.scada), std::to_string(secondary.scada)});
    double since = Now();
    ASSERT_TRUE(PollFor([&] { return FirstFreshLevel(centre, primary.scada, since) > 0; })) << primary.Text();

    std::vector<double> kills, firstFresh;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        // The primary serves a while, its partner mirroring it.
        since = Now();
        ASSERT_TRUE(PollFor([&] {
            const auto items = Items(centre);
            return std::count_if(items.begin(), items.end(), [&](const Item& i) {
                       return i.port == primary.scada && i.at > since && i.ioa == kBreakerIoa;
                   }) >= 2;
        })) << primary.Text();
        const double killed = Now();
        primary.run->Kill();
        kills.push_back(killed);
        ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2", static_cast<std::size_t>(round + 1))) << secondary.Text();
        ASSERT_TRUE(PollFor([&] { return FirstFreshLevel(centre, secondary.scada, killed) > 0; })) << secondary.Text();
        firstFresh.push_back(FirstFreshLevel(centre, secondary.scada, killed) - killed);
        if (firstFresh.back() > 2.0) {
            std::cout << "slow take-over " << round + 1 << ":\n"
                      << secondary.Lines("PRISEC") << secondary.Lines("nitializ") << secondary.Lines("Connect")
                      << std::endl;
        }
        fs::rename(primary.log, dir / ("primary-" + std::to_string(round) + ".log"));
        startPrimary(round + 1);
        since = Now();
        ASSERT_TRUE(PollFor([&] { return FirstFreshLevel(centre, primary.scada, since) > 0; })) << primary.Text();
    }
    kills.push_back(Now() + 1000);

    std::string report = "first fresh level after each kill (s):";
    for (double seconds : firstFresh) report += " " + std::to_string(seconds);
    std::cout << report << std::endl;
    RecordProperty("first_fresh_level_seconds", report);

    const std::vector<Item> items = Items(centre);
    std::map<std::tuple<int, double, double>, const Item*> timed;
    std::map<long, const Item*> spontaneous;
    const Item* lastSpontaneous = nullptr;
    std::size_t k = 0;
    for (const Item& item : items) {
        while (k + 1 < kills.size() && item.at > kills[k + 1]) ++k;
        const bool level = item.ioa == kLevelIoa && (item.quality & 0xF0) == 0;
        const double polled = LevelTime(item.value, item.at);
        // A current value the unit reports after a kill was polled after it.
        if (level && item.cause == 20 && k < kills.size() - 1 && item.at > kills[k]) {
            EXPECT_GE(polled, kills[k] - 0.5) << item.line << ": a level " << kills[k] - polled
                                              << " s older than kill " << k + 1;
        }
        // What the centre had not acknowledged when its connection ended comes again on a later
        // connection (the unit that serves next sends it); nothing comes twice on a connection or
        // again once acknowledged, and within a connection the level never steps back.
        const auto again = [&](const Item*& previous) {
            EXPECT_TRUE(previous->connection < item.connection && UnacknowledgedAtClose(centre, *previous))
                << "again: " << previous->line << " and " << item.line;
            previous = &item;
        };
        if (level && item.cause == 3) {
            auto [at, fresh] = spontaneous.emplace(std::lround(polled * 1000 / kClockMs), &item);
            if (!fresh) again(at->second);
            if (lastSpontaneous != nullptr && lastSpontaneous->connection == item.connection) {
                EXPECT_GE(polled, LevelTime(lastSpontaneous->value, lastSpontaneous->at) - 0.05)
                    << "a step back: " << lastSpontaneous->line << " then " << item.line;
            }
            lastSpontaneous = &item;
        }
        if (item.tag > 0) {
            auto [at, fresh] = timed.emplace(std::make_tuple(item.ioa, item.value, item.tag), &item);
            if (!fresh) again(at->second);
        }
    }
    centre.Signal(SIGTERM);
    EXPECT_TRUE(primary.run->Stop());
    EXPECT_TRUE(secondary.run->Stop());
}

// Every kind of buffered event is mirrored, and a secondary that restarts is brought up to date:
// the events the primary stored before are sent to it again, and once the primary is killed the
// secondary serves each of them once.
TEST(RedundancyPairAppTest, ARestartedSecondaryGetsEveryStoredEventAndServesThemOnce) {
    TempDir dir{TempDir::Keep::WhenFailed};
    const uint16_t link = FreePortNumber();
    Unit secondary(dir, "secondary");
    Unit primary(dir, "primary");
    auto secondaryField = FieldDevice(dir, "secondary-field", secondary.field, 0, 16384);
    auto primaryField = FieldDevice(dir, "primary-field", primary.field, 0, 16384);
    secondary.Start(link, 60000);
    ASSERT_TRUE(secondary.Logged("listening on port")) << secondary.Text();
    // The secondary's restart below is what the pair is made for: its primary logs no error
    // (the link's end, the redials, the events it cannot mirror meanwhile).
    primary.Start(link, 60000);
    ASSERT_TRUE(primary.Logged("'Configure CGateway Initialized Done'")) << primary.Text();
    ASSERT_TRUE(secondary.Logged("Sec Mode 1. Sent")) << secondary.Text();

    // No control centre is connected: the primary keeps its events, both kinds mirrored.
    ChangeField(primary.field, 1, 8192);
    ASSERT_TRUE(primary.Logged("[AI_1_1] 'Tank level' AI 200 event buffered: value: 2.5")) << primary.Text();
    ASSERT_TRUE(primary.Logged("[DI_1_0] 'Breaker' DI 100 event buffered: value: 2")) << primary.Text();

    // The secondary restarts: it knows nothing until the primary sends what it holds.
    secondary.run->Kill();
    fs::rename(secondary.log, dir / "secondary-0.log");
    secondary.Start(link, 60000);
    ASSERT_TRUE(secondary.Logged("Sec Mode 1. Sent")) << secondary.Text();
    ASSERT_TRUE(primary.Logged("INFO  PRISEC - PRI mirrored ")) << primary.Text();
    EXPECT_GE(primary.Number("PRI mirrored (\\d+) stored events to Sec"), 2) << primary.Text();

    // The primary dies: the secondary serves the events it was brought up to date with, once
    // (the centre waits for both, then listens 5 s more for any that come again).
    primary.run->Kill();
    ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2")) << secondary.Text();
    const std::string events = CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                                             SourcePath("tests/core/peers/iec104_events.py").string() + " " +
                                             std::to_string(secondary.scada) + " 90 --after 5 100:1 200:2.5 2>&1");
    nlohmann::json received;
    ASSERT_NO_THROW(received = LastJson(events)) << events;
    int breakerOn = 0, level = 0;
    for (const auto& item : received["items"]) {
        const int type = item[0], cause = item[1], ioa = item[2];
        if (cause != 3) continue;
        if (ioa == 100 && item[3] == 1 && (type == 1 || type == 30)) ++breakerOn;
        if (ioa == 200 && std::abs(item[3].get<double>() - 2.5) < 1e-3 && (type == 13 || type == 36)) ++level;
    }
    EXPECT_EQ(breakerOn, 1) << events;
    EXPECT_EQ(level, 1) << events;
    EXPECT_TRUE(secondary.run->Stop());
}

namespace {

// How the serving primary goes, and which switch a row measures: killed, terminated, its link to
// the partner cut silently, killed and restarted; the cut healed and the primary killed 0.5 to 3 s
// after the hand-over; the primary cut from both the link and the centre (the centre's connection
// ends, the primary's side of it stays open and silent); both units down and the primary started
// first, alone: killed together while the primary serves, the secondary killed while it serves in
// the killed primary's place, or both killed with the primary's field device unreachable when it
// starts again.
enum class Switch {
    Kill,
    Terminate,
    SilentCut,
    Restart,
    HealThenKill,
    CutFromLinkAndCentre,
    BothRestarted,
    SecondaryKilledWhileServing,
    FieldUnreachableAtStart
};
bool IsCut(Switch how) {
    return how == Switch::SilentCut || how == Switch::HealThenKill || how == Switch::CutFromLinkAndCentre;
}
// Both units are down a while and the primary starts first, alone.
bool BothDown(Switch how) {
    return how == Switch::BothRestarted || how == Switch::SecondaryKilledWhileServing ||
           how == Switch::FieldUnreachableAtStart;
}

constexpr int kRounds = 5;
constexpr double kFirstFreshLimit = 2.0;

struct SwitchRow {
    const char* name;
    Switch how;
    // How the centres acknowledge: lazily, after w I-frames, or t2 seconds after the first one.
    int w = 11;
    double t2 = 2.0;
    int rounds = kRounds;
    // Where in the second the serving unit goes: between two changes of the breaker (0.5), or
    // just after one (0.05), while the change may be on its way to the partner.
    double phase = 0.5;
    // The secondary's field device changes the feeder breaker too, which the primary never reads.
    bool feeder = false;
    // The first level polled after a switch comes within this time. A centre that acknowledges
    // on t2 alone has the new connection's window (k = 12 I-frames) filled by what the partner's
    // mirror held and the interrogation: the fresh level follows its first acknowledgement.
    double firstFreshLimit = kFirstFreshLimit;
};

std::ostream& operator<<(std::ostream& os, const SwitchRow& row) { return os << row.name; }

constexpr long kTagSlackMs = 3;

// Seconds since 1970 of an ISO time ("2026-12-19T17:10:01.123456") read as UTC.
double IsoSeconds(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    if (!in) return -1;
    double fraction = 0;
    if (in.peek() == '.') in >> fraction;
    return static_cast<double>(timegm(&parts)) + fraction;
}

// The level register's clock step a level of the centre (metres) holds.
long LevelStep(double metres) { return std::lround(metres * 32767.0 / 10.0); }

// Every level a unit's field master read, from the unit's logs: when it came (the event's time,
// the answer's arrival) and the register's clock step.
struct LevelRead {
    double at;
    long step;
};
std::vector<LevelRead> LevelReads(const std::vector<fs::path>& logs) {
    const std::regex line(R"(\[AI_0_1\] 'Tank level' AI 40001 event received: value: (\d+) flags: .* time: (\S+))");
    std::vector<LevelRead> reads;
    for (const auto& log : logs) {
        std::istringstream in(TempDir::Read(log));
        for (std::string text; std::getline(in, text);) {
            std::smatch match;
            if (!std::regex_search(text, match, line)) continue;
            const double at = IsoSeconds(match[2]);
            if (at > 0) reads.push_back({at, std::stol(match[1])});
        }
    }
    std::sort(reads.begin(), reads.end(), [](const LevelRead& a, const LevelRead& b) { return a.at < b.at; });
    return reads;
}

// The centre reads a frame the unit sent within this time, however loaded the machine: a level
// the unit had read a newer one than this long before the centre got it was overtaken when sent.
constexpr double kCentreReadsWithin = 1.0;

// Why a good level held what the unit serving it should not serve as good; empty when it did not.
// Good is only a level read since the serving unit became active (the reads of both units' logs:
// each reads a clock of its own, and a partner's newer reading may be taken), and one no newer
// reading of that unit had overtaken when it went (its own reads).
std::string HeldLevel(double metres, double at, double activeSince, const std::vector<LevelRead>& all,
                      const std::vector<LevelRead>& own) {
    const long step = LevelStep(metres);
    const double period = 32768.0 * kClockMs / 1000.0;
    bool read = false, readBefore = false;
    for (const LevelRead& r : all) {
        // The centre writes milliseconds: a reading of the same millisecond may seem later.
        if (r.step != step || std::abs(r.at - at) > period / 2 || r.at > at + 0.002) continue;
        (r.at >= activeSince ? read : readBefore) = true;
    }
    std::ostringstream why;
    why << std::fixed << std::setprecision(3);
    if (!read) {
        why << (readBefore ? "read only before its unit became active at " : "read by no unit since it became active at ")
            << activeSince;
        return why.str();
    }
    // The unit's last reading a while before the centre got the level.
    const LevelRead* last = nullptr;
    for (const LevelRead& r : own)
        if (r.at < at - kCentreReadsWithin) last = &r;
    if (last != nullptr && last->step != step && LevelTime(last->step * 10.0 / 32767.0, at) > LevelTime(metres, at)) {
        why << "overtaken by the unit's reading of " << last->at;
        return why.str();
    }
    return "";
}

// The breakers the centres get events of: the breaker, which both field devices change at each
// second, and the feeder breaker, which only the secondary's changes (ClockPair's feeder).
struct Breaker {
    int ioa;
    const char* name;  // the station object's name in the logs, as a pattern
};
const Breaker kBreaker{kBreakerIoa, R"(\[DI_1_0\] 'Breaker' DI 100)"};
const Breaker kFeeder{kFeederIoa, R"(\[DI_1_2\] 'Feeder breaker' DI 101)"};

// The breaker's events in a unit's logs, each with its time and its line: those it buffered from
// its own polling ("[DI_1_0] ... event buffered: value: V flags: F time: T"); what it took from its
// partner (mirrored or handed over) the partner's log names.
void ForEachBufferedBreakerEvent(const Breaker& breaker, const std::vector<fs::path>& logs,
                                 const std::function<void(double, const std::string&)>& take) {
    const std::regex line(std::string(breaker.name) + R"( event buffered: value: \d+ flags: .* time: (\S+))");
    for (const auto& log : logs) {
        std::istringstream in(TempDir::Read(log));
        for (std::string text; std::getline(in, text);) {
            std::smatch match;
            if (!std::regex_search(text, match, line)) continue;
            const double at = IsoSeconds(match[1]);
            if (at > 0) take(at, text);
        }
    }
}

// Their times, in milliseconds.
std::set<long> BufferedBreakerEvents(const Breaker& breaker, const std::vector<fs::path>& logs) {
    std::set<long> times;
    ForEachBufferedBreakerEvent(breaker, logs,
                                [&](double at, const std::string&) { times.insert(std::lround(at * 1000)); });
    return times;
}

// The lines of those within a few milliseconds of the time.
std::string BufferedBreakerLines(const Breaker& breaker, const std::vector<fs::path>& logs, long ms, long slackMs) {
    std::string lines;
    ForEachBufferedBreakerEvent(breaker, logs, [&](double at, const std::string& text) {
        if (std::labs(std::lround(at * 1000) - ms) <= slackMs) lines += "\n  " + text;
    });
    return lines;
}

// What the centres received, each connection numbered across the centres, with the number of
// I-frames acknowledged when it ended.
struct Received {
    std::vector<Item> items;
    std::map<int, long> acknowledged;  // connection -> I-frames acknowledged at its end
    std::map<int, long> frameOf;       // item index -> its I-frame number
    // connection -> when each acknowledgement went, with the I-frames it acknowledged
    std::map<int, std::vector<std::pair<double, long>>> acks;
};

Received Gather(const std::vector<ChildProcess*>& centres) {
    Received all;
    for (std::size_t c = 0; c < centres.size(); ++c) {
        int connection = 0;
        for (const auto& line : centres[c]->Lines()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            const int id = static_cast<int>(c) * 1000 + connection;
            if (word == "CONNECTED") {
                ++connection;
            } else if (word == "LOST" || word == "ACK") {
                double at = 0;
                int port = 0;
                long acked = 0;
                if (!(in >> at >> port >> acked)) continue;
                if (word == "LOST")
                    all.acknowledged[id] = acked;
                else
                    all.acks[id].emplace_back(at, acked);
            } else if (word == "ITEM") {
                Item item;
                long frame = 0;
                in >> item.at >> item.port >> item.type >> item.cause >> item.ioa >> item.value >> item.quality >>
                    item.tag >> frame;
                if (!in) continue;
                item.line = line;
                item.connection = id;
                all.frameOf[static_cast<long>(all.items.size())] = frame;
                all.items.push_back(item);
            }
        }
    }
    std::vector<std::size_t> order(all.items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return all.items[a].at < all.items[b].at; });
    Received sorted;
    sorted.acknowledged = all.acknowledged;
    sorted.acks = all.acks;
    for (std::size_t i : order) {
        sorted.frameOf[static_cast<long>(sorted.items.size())] = all.frameOf[static_cast<long>(i)];
        sorted.items.push_back(all.items[i]);
    }
    return sorted;
}

// Whether the item at the index came on a connection that ended before the centre acknowledged
// its frame.
bool Unacknowledged(const Received& received, std::size_t index) {
    const auto end = received.acknowledged.find(received.items[index].connection);
    return end != received.acknowledged.end() && received.frameOf.at(static_cast<long>(index)) > end->second;
}

// Whether the centre had not acknowledged the item's frame a second (the unit's report of the
// acknowledgement and the partner's erase on their way) before the time: a link cut silently then
// keeps the partner from learning of it.
bool UnacknowledgedAt(const Received& received, std::size_t index, double at) {
    const auto acks = received.acks.find(received.items[index].connection);
    long acknowledged = 0;
    if (acks != received.acks.end()) {
        for (const auto& [when, count] : acks->second)
            if (when <= at - 1.0) acknowledged = std::max(acknowledged, count);
    }
    return received.frameOf.at(static_cast<long>(index)) > acknowledged;
}

// When the centre lost its connection to the port after the time; 0 when it did not yet.
double LostAt(ChildProcess& centre, uint16_t port, double after) {
    for (const auto& line : centre.Lines()) {
        std::istringstream in(line);
        std::string word;
        double at = 0;
        int from = 0;
        if (in >> word >> at >> from && word == "LOST" && from == port && at > after) return at;
    }
    return 0;
}

// Whether every event of the breaker that a unit buffered between the times reached a centre.
bool EveryEventCame(const Breaker& breaker, const Received& received, const std::vector<fs::path>& logs, double from,
                    double to, const std::vector<std::pair<double, double>>& lost = {}) {
    std::set<long> came;
    for (const Item& item : received.items)
        if (item.ioa == breaker.ioa && item.cause == 3 && item.tag > 0) came.insert(std::lround(item.tag * 1000));
    for (long ms : BufferedBreakerEvents(breaker, logs)) {
        if (ms < std::lround(from * 1000) || ms > std::lround(to * 1000)) continue;
        bool mayBeLost = false;
        for (const auto& [down, up] : lost) mayBeLost = mayBeLost || (down - 3.0 < ms / 1000.0 && ms / 1000.0 < up);
        if (mayBeLost) continue;
        const auto match = came.lower_bound(ms - kTagSlackMs);
        if (match == came.end() || *match > ms + kTagSlackMs) return false;
    }
    return true;
}

// What a row's run was: the times of its events that are checked, and the cuts of the link.
struct Switches {
    double from = 0;  // events of this time on are checked
    double to = 0;    // up to this one
    bool silentCut = false;
    std::vector<double> cuts;        // when the link was cut
    std::vector<double> returns;     // when it came back
    std::vector<double> standDowns;  // when the secondary had handed over after it
    // While both units were down: what a unit had buffered and not sent before it was killed is
    // lost with its memory buffers (the one that could hold it was down too).
    std::vector<std::pair<double, double>> bothDown;
    bool Lost(double at) const {
        for (const auto& [from, to] : bothDown)
            if (from - 3.0 < at && at < to) return true;
        return false;
    }
    // The cut during which both units served at the time (from the cut until the secondary had
    // handed over); 0 when they did not.
    double ServedByBoth(double at) const {
        for (std::size_t i = 0; i < cuts.size(); ++i)
            if (cuts[i] < at && (i >= standDowns.size() || at < standDowns[i] + 0.5)) return cuts[i];
        return 0;
    }
};

struct BreakerCount {
    std::size_t events = 0;         // buffered by a unit, in the checked times
    std::size_t again = 0;          // came again: unacknowledged when its connection ended
    std::size_t againAfterCut = 0;  // came again from the other unit after a cut
    std::size_t readByBoth = 0;     // one change both units read while the link was cut
};

// Every event of the breaker that a unit's log says it buffered from its own polling reaches the
// centres (a change both units read while the link was cut: an event of
// each). Again on another connection only when the centre had not acknowledged it when its
// connection ended, or from the other unit while both served during a cut when the centre had
// not acknowledged it a second before that cut (neither unit could learn of the other's sending
// it; an acknowledgement's erase reaches the partner within a second while the link works).
// Nothing comes that no unit buffered.
BreakerCount CheckBreakerEvents(const Breaker& breaker, const Received& received, const std::vector<fs::path>& logs,
                                const Switches& switches) {
    BreakerCount count;
    std::map<long, std::vector<std::size_t>> arrivals;
    for (std::size_t i = 0; i < received.items.size(); ++i) {
        const Item& item = received.items[i];
        if (item.ioa == breaker.ioa && item.cause == 3 && item.tag > 0)
            arrivals[std::lround(item.tag * 1000)].push_back(i);
    }
    const std::set<long> buffered = BufferedBreakerEvents(breaker, logs);
    const std::set<long> bufferedBySecondary = BufferedBreakerEvents(breaker, {logs.front()});
    const std::set<long> bufferedByPrimary =
        BufferedBreakerEvents(breaker, std::vector<fs::path>(logs.begin() + 1, logs.end()));
    const auto holds = [](const std::set<long>& times, long ms) {
        const auto match = times.lower_bound(ms - kTagSlackMs);
        return match != times.end() && *match <= ms + kTagSlackMs;
    };
    const long from = std::lround(switches.from * 1000), to = std::lround(switches.to * 1000);
    for (long ms : buffered) {
        if (ms < from || ms > to) continue;
        ++count.events;
        // The log writes microseconds, the centre milliseconds of the time tag: a few apart.
        auto found = arrivals.lower_bound(ms - kTagSlackMs);
        if (found != arrivals.end() && found->first > ms + kTagSlackMs) found = arrivals.end();
        if (found == arrivals.end() && switches.Lost(ms / 1000.0)) {
            --count.events;
            continue;
        }
        if (found == arrivals.end()) {
            const auto near = arrivals.lower_bound(ms - 2000);
            std::string around;
            for (auto it = near; it != arrivals.end() && it->first < ms + 2000; ++it)
                around += "\n  " + received.items[it->second.front()].line;
            ADD_FAILURE() << "the event of " << std::fixed << ms / 1000.0 << " never came:"
                          << BufferedBreakerLines(breaker, logs, ms, kTagSlackMs) << "\naround it:" << around;
            continue;
        }
        const auto& at = found->second;
        // While the link is cut both units serve, each reading its own field device, and go on
        // doing so after the heal until the primary has dialled its partner again and the
        // secondary stood down: a change both read within the same millisecond is two events with
        // one time tag, each buffered by its unit and first sent on that unit's port.
        std::size_t readings = 1;
        if (switches.silentCut && at.size() >= 2 && switches.ServedByBoth(found->first / 1000.0) > 0 &&
            received.items[at[0]].port != received.items[at[1]].port && holds(bufferedByPrimary, found->first) &&
            holds(bufferedBySecondary, found->first)) {
            readings = 2;
            ++count.readByBoth;
        }
        // Each arrival beyond the readings comes again for a cause of its own: an earlier one on
        // another connection that ended before the centre acknowledged it, or, while both units
        // served during a cut, an earlier one from the other unit that the centre had not
        // acknowledged a second before the cut (each unit held the event and could not learn of
        // the other's sending it).
        std::vector<bool> used(at.size(), false);
        for (std::size_t k = readings; k < at.size(); ++k) {
            const Item& repeat = received.items[at[k]];
            const double cut = switches.ServedByBoth(repeat.at);
            bool justified = false;
            for (std::size_t p = 0; p < k && !justified; ++p) {
                const Item& first = received.items[at[p]];
                if (used[p] || first.connection == repeat.connection) continue;
                if (Unacknowledged(received, at[p])) {
                    justified = used[p] = true;
                    ++count.again;
                } else if (cut > 0 && repeat.port != first.port && UnacknowledgedAt(received, at[p], cut)) {
                    justified = used[p] = true;
                    ++count.againAfterCut;
                }
            }
            std::string all;
            for (std::size_t i : at) all += "\n  " + received.items[i].line;
            EXPECT_TRUE(justified) << "again:" << all << "\nbuffered:"
                                   << BufferedBreakerLines(breaker, logs, found->first, kTagSlackMs);
        }
    }
    for (const auto& [ms, at] : arrivals) {
        if (ms < from || ms > to) continue;
        EXPECT_TRUE(holds(buffered, ms)) << "no unit buffered " << received.items[at.front()].line;
    }
    return count;
}

class RedundancySwitch : public ::testing::TestWithParam<SwitchRow> {};

}  // namespace

// The serving unit goes five times in a row, each row its own way (killed, terminated, its link
// to the partner cut silently, or killed and restarted, the hand-over back measured), with the
// clock-valued field devices and a control centre that acknowledges lazily. After every switch
// the centre gets a level of good quality only when its unit read it since it became active and
// no newer reading of the unit had overtaken it (the units' logs tell when each level was read,
// whatever the machine's load delays), or when it had not acknowledged it when a connection
// ended, once; every breaker event either unit buffered reaches it once, or once more when it was
// unacknowledged at the close (while the link is cut both units read and serve: one change read
// by both is an event of each); and the first level polled after the switch comes within 2 s.
// The cut rows heal the link each round, with a feeder breaker that only the secondary reads (its
// changes half a second from the breaker's): each of its events reaches the centres too, none
// that the centre acknowledged comes again, and after the last heal every event either unit
// buffered arrives. The heal-then-kill rows kill the primary 0.5 to 3 s
// after it took the hand-over; the rows of a primary cut from link and centre end the centre's
// connection with the cut while the primary's side stays silent. The rows where both units go
// start the primary first, alone (killed together, the secondary killed while it served, the
// primary's field device unreachable at its start): no interrogation answers a value of the last
// run as good, and what a unit had buffered unsent when both were down may be lost with its
// memory buffers. Every way but the terminate has a row with a centre that acknowledges on t2 only
// too. No unit writes an ERROR line.
TEST_P(RedundancySwitch, FreshValuesAndEveryEventOnceAfterEachSwitch) {
    const SwitchRow row = GetParam();
    ClockPair pair(row.feeder);
    TempDir& dir = pair.dir;
    const uint16_t link = pair.link;
    Unit& secondary = pair.secondary;
    Unit& primary = pair.primary;
    // The silent cut: the primary dials its partner through a relay that can cut the link.
    std::unique_ptr<ChildProcess> relay;
    uint16_t dialled = link;
    if (IsCut(row.how)) {
        dialled = FreePortNumber();
        relay = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/core/peers/link_cut_proxy.py").string(), std::to_string(dialled),
            std::to_string(link)});
        ASSERT_TRUE(relay->WaitForLine("LISTENING", 60000));
    }
    // The primary cut from the centre too: the centre reaches the primary through a relay whose
    // cut ends the centre's connection and leaves the primary's side of it open and silent.
    std::unique_ptr<ChildProcess> centreRelay;
    uint16_t primaryPort = primary.scada;
    if (row.how == Switch::CutFromLinkAndCentre) {
        primaryPort = FreePortNumber();
        centreRelay = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/core/peers/link_cut_proxy.py").string(), "--close-clients",
            std::to_string(primaryPort), std::to_string(primary.scada)});
        ASSERT_TRUE(centreRelay->WaitForLine("LISTENING", 60000));
    }
    std::map<std::string, std::string> mirrored;
    if (row.feeder) mirrored = FeederObjects(dir);
    mirrored["LUMOX_SNAPSHOTS"] = "true";
    std::vector<const Breaker*> breakers{&kBreaker};
    if (row.feeder) breakers.push_back(&kFeeder);
    // Kills, stops, restarts and cuts of the link are what the pair is made for: no unit writes
    // an ERROR line in any of them (each run checks its logs at its end).
    secondary.Start(link, 60000, mirrored);
    ASSERT_TRUE(secondary.Logged("listening on port")) << secondary.Text();

    std::vector<fs::path> logs{secondary.log};
    std::size_t handOvers = 0;
    double handedBack = 0;  // when the secondary had handed over and stood by
    // When each port's unit became active, at the latest (a start, or the switch it took over at).
    std::vector<std::pair<double, uint16_t>> activations;
    const auto startPrimary = [&] {
        activations.emplace_back(Now(), primaryPort);
        primary.Start(dialled, 60000, mirrored);
        if (row.how == Switch::FieldUnreachableAtStart)
            for (const char* text : {"Request disconnect", "Remove from polling. Stop Client connection attempts"})
                primary.run->AllowError(text);
        // The centre's connection that the cut left silent ends at the primary on t1.
        if (row.how == Switch::CutFromLinkAndCentre) primary.run->AllowError("Request disconnect, receive message timeout");
        ++handOvers;
        ASSERT_TRUE(secondary.Logged(" events to sync", handOvers)) << secondary.Text();
        handedBack = Now();
        ASSERT_TRUE(primary.Logged("'Configure CGateway Initialized Done'")) << primary.Text();
    };
    startPrimary();
    ChildProcess centre({SystemPython(), SourcePath("tests/core/peers/iec104_centre.py").string(), "--w",
                         std::to_string(row.w), "--t2", std::to_string(row.t2), std::to_string(primaryPort),
                         std::to_string(secondary.scada)});
    // During a silent cut both units serve: a second centre follows the secondary alone.
    std::unique_ptr<ChildProcess> secondCentre;
    if (row.how == Switch::SilentCut || row.how == Switch::HealThenKill) {
        secondCentre = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/core/peers/iec104_centre.py").string(), "--w", std::to_string(row.w),
            "--t2", std::to_string(row.t2), std::to_string(secondary.scada)});
    }
    std::vector<ChildProcess*> centres{&centre};
    if (secondCentre) centres.push_back(secondCentre.get());
    const auto freshFrom = [&](uint16_t port, double after) {
        for (ChildProcess* c : centres)
            if (const double at = FirstFreshLevel(*c, port, after); at > 0) return at;
        return 0.0;
    };
    double since = Now();
    ASSERT_TRUE(PollFor([&] { return freshFrom(primaryPort, since) > 0; })) << primary.Text();
    const double begun = Now();

    std::vector<double> firstFresh;
    std::vector<double> cuts;     // when the link was cut
    std::vector<double> returns;  // when it came back
    std::vector<double> standDowns;  // when the secondary had handed over after it
    std::vector<std::pair<double, double>> bothDown;  // from both units' end to the primary's first fresh level
    // A unit's log of the run that ended, kept beside the others.
    int keptLogs = 0;
    const auto keepLog = [&](Unit& unit) {
        const fs::path kept = dir / (unit.role + "-kept-" + std::to_string(keptLogs++) + ".log");
        fs::rename(unit.log, kept);
        logs.push_back(kept);
    };
    for (int round = 0; round < row.rounds; ++round) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(round + 1));
        // The primary serves a while, its partner mirroring it; it goes at the row's phase of the
        // second (the breaker follows the second).
        since = Now();
        ASSERT_TRUE(PollFor([&] {
            const auto items = Items(centre);
            return std::count_if(items.begin(), items.end(), [&](const Item& i) {
                       return i.port == primaryPort && i.at > since && i.ioa == kBreakerIoa && i.cause == 3;
                   }) >= 2;
        })) << primary.Text();
        const double fraction = Now() - std::floor(Now());
        const double wait = std::fmod(1.0 + row.phase - fraction, 1.0);
        if (wait > 0.1 && wait < 0.9) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const double gone = Now();
        const std::size_t takeOvers = secondary.Count("INFO  PRISEC - Mode 2");
        if (BothDown(row.how)) {
            if (row.how == Switch::SecondaryKilledWhileServing) {
                // The primary goes; the secondary serves in its place a while, two changes of the
                // breaker, and is killed in turn.
                activations.emplace_back(Now(), secondary.scada);
                primary.run->Kill();
                ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2", takeOvers + 1)) << secondary.Text();
                since = Now();
                ASSERT_TRUE(PollFor([&] {
                    const auto items = Items(centre);
                    return std::count_if(items.begin(), items.end(), [&](const Item& i) {
                               return i.port == secondary.scada && i.at > since && i.ioa == kBreakerIoa && i.cause == 3;
                           }) >= 2;
                })) << secondary.Text();
                secondary.run->Kill();
            } else {
                secondary.run->Kill();
                primary.run->Kill();
            }
            const double down = Now();
            keepLog(primary);
            keepLog(secondary);
            if (row.how == Switch::FieldUnreachableAtStart) pair.primaryField.reset();
            // The primary starts first, alone: it serves when its initial wait runs out.
            activations.emplace_back(Now(), primaryPort);
            primary.Start(dialled, 5000, mirrored);
            if (row.how == Switch::FieldUnreachableAtStart) {
                for (const char* text : {"Request disconnect", "Remove from polling. Stop Client connection attempts"})
                    primary.run->AllowError(text);
                // The centre interrogates it a while before its field device answers again.
                ASSERT_TRUE(primary.Logged("'Configure CGateway Initialized Done'")) << primary.Text();
                ASSERT_TRUE(PollFor([&] {
                    const auto items = Items(centre);
                    return std::any_of(items.begin(), items.end(), [&](const Item& i) {
                        return i.port == primaryPort && i.at > down && i.ioa == kLevelIoa && i.cause == 20;
                    });
                })) << primary.Text();
                pair.primaryField = ClockFieldDevice(dir, "primary-field", primary.field);
            }
            ASSERT_TRUE(PollFor([&] { return freshFrom(primaryPort, down) > 0; })) << primary.Text();
            firstFresh.push_back(freshFrom(primaryPort, down) - down);
            bothDown.emplace_back(down, Now());
            // The secondary comes back and hands over to the serving primary.
            secondary.Start(link, 60000, mirrored);
            handOvers = 1;
            ASSERT_TRUE(secondary.Logged(" events to sync", handOvers)) << secondary.Text();
            handedBack = Now();
            continue;
        }
        activations.emplace_back(gone, secondary.scada);
        if (row.how == Switch::Terminate) {
            EXPECT_TRUE(primary.run->Terminate());
        } else if (IsCut(row.how)) {
            relay->Signal(SIGUSR1);
            if (centreRelay) centreRelay->Signal(SIGUSR1);
            cuts.push_back(gone);
        } else {
            primary.run->Kill();
        }
        ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2", takeOvers + 1)) << secondary.Text();
        const double tookOver = Now();
        // The switch: the secondary takes over during a silent cut (the primary serves on);
        // otherwise the primary's service ends, at once when it is killed, after the restart
        // delay of a reset when it is terminated.
        double measuredFrom = tookOver;
        if (!IsCut(row.how)) {
            ASSERT_TRUE(PollFor([&] { return LostAt(centre, primaryPort, gone) > 0; })) << primary.Text();
            measuredFrom = LostAt(centre, primaryPort, gone);
        }
        ASSERT_TRUE(PollFor([&] { return freshFrom(secondary.scada, measuredFrom) > 0; })) << secondary.Text();
        if (row.how != Switch::Restart) firstFresh.push_back(freshFrom(secondary.scada, measuredFrom) - measuredFrom);
        // The secondary serves a while, two changes of each breaker; then the primary comes back
        // (or its link does).
        since = Now();
        ASSERT_TRUE(PollFor([&] {
            const auto items = Gather(centres).items;
            for (const Breaker* breaker : breakers) {
                if (std::count_if(items.begin(), items.end(), [&](const Item& i) {
                        return i.port == secondary.scada && i.at > since && i.ioa == breaker->ioa && i.cause == 3;
                    }) < 2)
                    return false;
            }
            return true;
        })) << secondary.Text();
        const double back = Now();
        if (IsCut(row.how)) {
            relay->Signal(SIGUSR2);
            if (centreRelay) centreRelay->Signal(SIGUSR2);
            returns.push_back(back);
            ++handOvers;
            ASSERT_TRUE(secondary.Logged(" events to sync", handOvers)) << secondary.Text();
            handedBack = Now();
            standDowns.push_back(handedBack);
            if (row.how == Switch::HealThenKill) {
                // The primary is killed 0.5 to 3 s after it took the hand-over, while what the
                // secondary buffered in the last moment may still wait at the primary; the
                // secondary takes over, and the primary comes back.
                const double delay = 0.5 + 2.5 * round / std::max(1, row.rounds - 1);
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                const std::size_t before = secondary.Count("INFO  PRISEC - Mode 2");
                activations.emplace_back(Now(), secondary.scada);
                primary.run->Kill();
                ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2", before + 1)) << secondary.Text();
                since = Now();
                ASSERT_TRUE(PollFor([&] {
                    const auto items = Gather(centres).items;
                    return std::count_if(items.begin(), items.end(), [&](const Item& i) {
                               return i.port == secondary.scada && i.at > since && i.ioa == kBreakerIoa &&
                                      i.cause == 3;
                           }) >= 2;
                })) << secondary.Text();
                keepLog(primary);
                startPrimary();
            }
        } else {
            const fs::path kept = dir / ("primary-" + std::to_string(round) + ".log");
            fs::rename(primary.log, kept);
            logs.push_back(kept);
            startPrimary();
        }
        // The test sees the stand-by within its 50 ms look at the log.
        const double standBy = std::max(back, handedBack - 0.05);
        ASSERT_TRUE(PollFor([&] { return freshFrom(primaryPort, standBy) > 0; })) << primary.Text();
        if (row.how == Switch::Restart) firstFresh.push_back(freshFrom(primaryPort, standBy) - standBy);
    }
    // The last events reach the centre: it acknowledges within t2, and a station whose window was
    // full sends on then (a few windows after a long cut). Whatever comes again comes within a few
    // seconds more.
    const double ended = Now();
    logs.push_back(primary.log);
    EXPECT_TRUE(PollFor(
        [&] {
            const Received now = Gather(centres);
            for (const Breaker* breaker : breakers)
                if (!EveryEventCame(*breaker, now, logs, begun, ended - 1, bothDown)) return false;
            return true;
        },
        std::chrono::seconds(10 + std::lround(6 * row.t2))));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Received received = Gather(centres);
    // What the centres received stays beside the units' logs of a failed run.
    for (std::size_t c = 0; c < centres.size(); ++c) {
        std::string all;
        for (const auto& line : centres[c]->Lines()) all += line + "\n";
        dir.Write("centre-" + std::to_string(c) + ".log", all);
    }

    std::string report = std::string(row.name) + ": first fresh level after each switch (s):";
    for (double seconds : firstFresh) report += " " + std::to_string(seconds);
    std::cout << report << std::endl;
    RecordProperty("first_fresh_level_seconds", report);
    for (double seconds : firstFresh) EXPECT_LE(seconds, row.firstFreshLimit) << report;

    // No held level: a good one is a reading since its unit became active that no newer reading of
    // the unit overtook, or what the centre had before and had not acknowledged when that
    // connection ended, once.
    std::vector<fs::path> primaryLogs, secondaryLogs;
    for (const fs::path& log : logs)
        (log.filename().string().rfind("primary", 0) == 0 ? primaryLogs : secondaryLogs).push_back(log);
    const std::vector<LevelRead> allReads = LevelReads(logs), primaryReads = LevelReads(primaryLogs),
                                 secondaryReads = LevelReads(secondaryLogs);
    const auto activeSince = [&](uint16_t port, double at) {
        double since = 0;
        for (const auto& [when, which] : activations)
            if (which == port && when <= at) since = std::max(since, when);
        return since;
    };
    std::map<long, std::size_t> seenLevel;
    std::set<long> repeatedLevel;
    std::size_t checked = 0, resentWindow = 0;
    // A primary cut from the centre too kept the frames its silent connection never delivered,
    // and sends them on the centre's next connection after the heal: their untimed levels are
    // counted here, not asserted (what a station resends of its window on a new connection is
    // the resend's own rule).
    const auto fromKeptWindow = [&](const Item& item) {
        if (row.how != Switch::CutFromLinkAndCentre || item.port != primaryPort || item.cause != 3) return false;
        for (double healed : returns)
            if (item.at > healed && item.at < healed + 5.0) return true;
        return false;
    };
    for (std::size_t i = 0; i < received.items.size(); ++i) {
        const Item& item = received.items[i];
        if (item.ioa != kLevelIoa || item.at < begun) continue;
        const long step = std::lround(LevelTime(item.value, item.at) * 1000 / kClockMs);
        const bool good = (item.quality & 0xF0) == 0;
        auto [at, fresh] = seenLevel.emplace(step, i);
        if (!good) continue;
        ++checked;
        const std::string held = HeldLevel(item.value, item.at, activeSince(item.port, item.at), allReads,
                                           item.port == primaryPort ? primaryReads : secondaryReads);
        if (held.empty()) continue;
        // An interrogation's answer is no frame sent again: after a start before the field was read
        // it is the value of the last run, which is never good.
        const bool resendable = !BothDown(row.how) || item.cause != 20;
        const bool again = resendable && !fresh && received.items[at->second].connection != item.connection &&
                           Unacknowledged(received, at->second) && repeatedLevel.insert(step).second;
        if (!again && fromKeptWindow(item)) {
            ++resentWindow;
            continue;
        }
        EXPECT_TRUE(again) << "a good level " << held << ": " << item.line
                           << (fresh ? std::string(" (never sent before)") : " after " + received.items[at->second].line);
    }
    EXPECT_GT(checked, 0u);
    if (row.how == Switch::CutFromLinkAndCentre)
        std::cout << row.name << ": " << resentWindow << " held levels of the primary's kept window after a heal"
                  << std::endl;
    // No connection brings the same spontaneous level twice; the answer to an interrogation may
    // carry the level a spontaneous one brought (both tell the same reading), which is counted.
    std::set<std::pair<int, long>> spontaneousLevels, interrogatedLevels;
    std::size_t answeredToo = 0, notTopicalTwice = 0;
    for (const Item& item : received.items) {
        if (item.ioa != kLevelIoa || (item.cause != 3 && item.cause != 20)) continue;
        const long step = std::lround(LevelTime(item.value, item.at) * 1000 / kClockMs);
        auto& mine = item.cause == 3 ? spontaneousLevels : interrogatedLevels;
        auto& other = item.cause == 3 ? interrogatedLevels : spontaneousLevels;
        const bool first = mine.emplace(item.connection, step).second;
        // After a silent cut the secondary may bring a level its partner's mirror left twice,
        // marked not topical: counted, not asserted (the unacknowledged events' road).
        if (!first && IsCut(row.how) && (item.quality & 0xF0) != 0) {
            ++notTopicalTwice;
            continue;
        }
        EXPECT_TRUE(first) << "twice: " << item.line;
        if (other.count({item.connection, step}) != 0) ++answeredToo;
    }
    std::cout << row.name << ": " << answeredToo << " levels both interrogated and spontaneous, " << notTopicalTwice
              << " not topical ones twice" << std::endl;

    // Every event either unit buffered of either breaker reaches the centres once, or twice when
    // the first came on a connection that ended before the centre acknowledged it; nothing comes
    // that no unit buffered.
    Switches switches{begun, ended - 1, IsCut(row.how), cuts, returns, standDowns};
    switches.bothDown = bothDown;
    std::string counted = std::string(row.name) + ", " + std::to_string(row.rounds) + " rounds:";
    for (const Breaker* breaker : breakers) {
        SCOPED_TRACE("single point " + std::to_string(breaker->ioa));
        const BreakerCount count = CheckBreakerEvents(*breaker, received, logs, switches);
        EXPECT_GE(count.events, static_cast<std::size_t>(2 * row.rounds));
        counted += " " + std::to_string(breaker->ioa) + ": " + std::to_string(count.events) + " events, " +
                   std::to_string(count.again) + " again after a close, " + std::to_string(count.againAfterCut) +
                   " again after a cut, " + std::to_string(count.readByBoth) + " read by both units;";
    }
    std::cout << counted << std::endl;
    RecordProperty("breaker_events", counted);

    for (ChildProcess* c : centres) c->Signal(SIGTERM);
    EXPECT_TRUE(primary.run->Stop());
    EXPECT_TRUE(secondary.run->Stop());
}

INSTANTIATE_TEST_SUITE_P(RedundancyPairAppTest, RedundancySwitch,
                         ::testing::Values(SwitchRow{"Kill", Switch::Kill}, SwitchRow{"Terminate", Switch::Terminate},
                                           SwitchRow{"SilentCut", Switch::SilentCut, 11, 2.0, kRounds, 0.5, true},
                                           SwitchRow{"SilentCutJustAfterAChange", Switch::SilentCut, 11, 2.0, kRounds,
                                                     0.05, true},
                                           SwitchRow{"SilentCutCentreAcknowledgingOnT2", Switch::SilentCut, 100, 10.0,
                                                     3, 0.5, true, 12.0},
                                           SwitchRow{"SilentCutJustAfterAChangeCentreAcknowledgingOnT2",
                                                     Switch::SilentCut, 100, 10.0, 3, 0.05, true, 12.0},
                                           SwitchRow{"KillCentreAcknowledgingOnT2", Switch::Kill, 100, 10.0},
                                           SwitchRow{"Restart", Switch::Restart},
                                           SwitchRow{"RestartCentreAcknowledgingOnT2", Switch::Restart, 100, 10.0, 3,
                                                     0.5, false, 12.0},
                                           SwitchRow{"HealThenKill", Switch::HealThenKill, 11, 2.0, kRounds, 0.5, true},
                                           SwitchRow{"HealThenKillCentreAcknowledgingOnT2", Switch::HealThenKill, 100,
                                                     10.0, 3, 0.05, true, 12.0},
                                           SwitchRow{"CutFromLinkAndCentre", Switch::CutFromLinkAndCentre, 11, 2.0,
                                                     kRounds, 0.5, true, 5.0},
                                           SwitchRow{"CutFromLinkAndCentreCentreAcknowledgingOnT2",
                                                     Switch::CutFromLinkAndCentre, 100, 10.0, 3, 0.05, true, 12.0},
                                           SwitchRow{"BothRestartedPrimaryFirst", Switch::BothRestarted, 11, 2.0, 3,
                                                     0.5, false, 15.0},
                                           SwitchRow{"SecondaryKilledWhileServing",
                                                     Switch::SecondaryKilledWhileServing, 11, 2.0, 3, 0.5, false, 15.0},
                                           SwitchRow{"FieldUnreachableAtStart", Switch::FieldUnreachableAtStart, 11,
                                                     2.0, 3, 0.5, false, 40.0},
                                           SwitchRow{"BothRestartedPrimaryFirstCentreAcknowledgingOnT2",
                                                     Switch::BothRestarted, 100, 10.0, 3, 0.5, false, 15.0},
                                           SwitchRow{"SecondaryKilledWhileServingCentreAcknowledgingOnT2",
                                                     Switch::SecondaryKilledWhileServing, 100, 10.0, 3, 0.5, false,
                                                     15.0},
                                           SwitchRow{"FieldUnreachableAtStartCentreAcknowledgingOnT2",
                                                     Switch::FieldUnreachableAtStart, 100, 10.0, 3, 0.5, false, 40.0}),
                         [](const ::testing::TestParamInfo<SwitchRow>& info) { return std::string(info.param.name); });
