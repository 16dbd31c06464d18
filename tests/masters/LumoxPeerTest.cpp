// The Lumox master against an outstation simulator (a Python script written from the frame
// tables) over TCP loopback and over a pseudo-terminal pair, driven by the port layer's own
// threads and the real clock.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "HoldingFactories.h"
#include "LumoxFixture.h"
#include "masters/lumox/EventQueueController.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace Gateway::Protocol::Lumox;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::ChildProcess;
using lumox::test::SinkFilter;
using lumox::test::LumoxObj;
using lumox::test::PtyPair;
using lumox::test::TempDir;

namespace {

// A request as the simulator saw it.
struct Seen {
    long ms;
    int function;
    int data;
};

class LumoxPeerTest : public lumox::test::LumoxFixture {
protected:
    void SetUp() override {
        LumoxFixture::SetUp();
        lumox::test::SetTestClock({});
        commands = dir.Path() / "commands";
        std::ofstream(commands.string()).close();
        pollingTimeoutMs = 1500;
        commDelayMs = 20;
    }
    void TearDown() override {
        cycle.reset();
        master.reset();
        if (manager) manager->StopThreads();
        LumoxFixture::TearDown();
        port.reset();
        manager.reset();
    }

    std::vector<std::string> SimulatorArgs(std::vector<std::string> more) {
        std::vector<std::string> args = {lumox::test::SystemPython(),
                                         lumox::test::SourcePath("tests/masters/peers/lumox_outstation.py").string(),
                                         "--commands", commands.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Appends a command for the simulator; with a simulator given, waits until it is in force.
    void Command(const std::string& line, ChildProcess* simulator = nullptr) {
        {
            std::ofstream out(commands.string(), std::ios::app);
            out << line << "\n";
        }
        ++sent;
        if (simulator != nullptr) {
            ASSERT_TRUE(simulator->WaitForLine("CMD " + std::to_string(sent), 10000)) << line;
        }
    }

    void UsePort(const std::string& hardware, const std::string& element) {
        porttest::StartManagedPort(hardware, element, manager, port);
        // The master starts on an open line, so that its first request is not lost.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port->IsConnected() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A serial port at 38400 Bd on the gateway's end of the pseudo-terminal pair.
    void UseSerial(const PtyPair& pty) {
        UsePort("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"" + pty.gateway.string() +
                    "\"/></Ports>",
                "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>38400</Baudrate><DataBits>8</DataBits>"
                "<StopBits>1</StopBits></Port>");
    }

    // The channel's cycle as far as the master needs it. Stops when the condition holds or at
    // the deadline.
    bool Run(const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            results.push_back(master->Process());
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    std::vector<Seen> Requests(ChildProcess& simulator) {
        std::vector<Seen> seen;
        for (const std::string& line : simulator.Lines()) {
            if (line.rfind("REQ ", 0) != 0) continue;
            std::istringstream in(line.substr(4));
            Seen s{};
            in >> s.ms >> s.function >> s.data;
            seen.push_back(s);
        }
        return seen;
    }
    // True once the simulator saw a request with the function at or after `from`, and `more`
    // requests after it.
    bool SeenWithMore(ChildProcess& simulator, int function, std::size_t from, std::size_t more) {
        const std::vector<Seen> seen = Requests(simulator);
        const std::size_t at = Find(seen, function, from);
        return at < seen.size() && seen.size() > at + more;
    }
    std::size_t Find(const std::vector<Seen>& seen, int function, std::size_t from = 0) {
        for (std::size_t i = from; i < seen.size(); ++i)
            if (seen[i].function == function) return i;
        return seen.size();
    }
    // "REQ" or "ACK": what the simulator saw next after a request.
    std::string NextAfter(ChildProcess& simulator, const Seen& request) {
        const std::string line = "REQ " + std::to_string(request.ms) + " " + std::to_string(request.function) + " " +
                                 std::to_string(request.data);
        const auto& lines = simulator.Lines();
        auto at = std::find(lines.begin(), lines.end(), line);
        for (auto it = at == lines.end() ? at : at + 1; it != lines.end(); ++it) {
            if (it->rfind("REQ", 0) == 0) return "REQ";
            if (it->rfind("ACK", 0) == 0) return "ACK";
        }
        return "";
    }
    std::size_t Count(ChildProcess& simulator, const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : simulator.Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    TempDir dir;
    std::filesystem::path commands;
    int sent = 0;
    std::unique_ptr<Gateway::Port::Manager> manager;
    Gateway::Port::PortPtr port;
};

std::string EventTime(const ptime& t) {
    std::string text = boost::posix_time::to_iso_extended_string(t);
    return text.find('.') == std::string::npos ? text + ".000" : text.substr(0, text.find('.') + 4);
}

}  // namespace

TEST_F(LumoxPeerTest, TcpOutstationIsPolledWalkedAndCommanded) {
    const uint16_t number = porttest::FreePortNumber();
    const ptime r0 = time_from_string("2031-03-04 09:00:00.000");
    Command("event 5 " + EventTime(r0));
    Command("ai 0 1");
    Command("ai 1 77");
    Command("cn 0 123456");
    ChildProcess simulator(SimulatorArgs({"--tcp", std::to_string(number), "--subversion", "4"}));
    ASSERT_TRUE(simulator.WaitForLine("READY", 10000));
    UsePort("<Ports/>", "<Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>" +
                            std::to_string(number) + "</PortNumber><Interface>lo</Interface></Port>");
    std::vector<LumoxObj> objects;
    for (int n = 1; n <= 8; ++n) objects.push_back({"DI", std::to_string(n), ""});
    objects.push_back({"AI", "1", ""});
    objects.push_back({"AI", "2", ""});
    objects.push_back({"CN", "1", ""});
    objects.push_back({"DO", "2", ""});
    Make(objects, "");
    channel->SetPort(port);
    ASSERT_TRUE(Run([&] { return master->IsInitialized() && master->GetEventQueue().IsInitialized(); }, 15000));
    ASSERT_TRUE(Run([&] { return Requests(simulator).size() >= 6; }, 10000));
    std::vector<Seen> seen = Requests(simulator);
    std::vector<int> first;
    for (std::size_t i = 0; i < 6; ++i) first.push_back(seen[i].function);
    EXPECT_EQ((std::vector<int>{198, 0, 1, 144, 23, 198}), first);
    EXPECT_EQ(0, Values("AI_8").at(0));  // a raw 1 reads 0
    EXPECT_EQ(77, Values("AI_9").at(0));
    EXPECT_EQ(123456, Values("CN_10").at(0));
    EXPECT_EQ(1u, Values("DI_5").size());  // the stored record only became the reference

    // The walk applies R1, R2, R3 in this order, each with the outstation's time.
    const ptime t1 = time_from_string("2031-03-04 10:00:01.125");
    const ptime t2 = time_from_string("2031-03-04 10:00:02.250");
    const ptime t3 = time_from_string("2031-03-04 10:00:03.375");
    Command("event 0 " + EventTime(t1), &simulator);   // input 1 on
    Command("event 24 " + EventTime(t2), &simulator);  // input 1 off
    Command("event 0 " + EventTime(t3), &simulator);   // input 1 on
    ASSERT_TRUE(Run([&] { return Values("DI_0").size() >= 4; }, 10000));
    const auto times = Times("DI_0");
    EXPECT_EQ((std::vector<ptime>{t1, t2, t3}), std::vector<ptime>(times.end() - 3, times.end()));
    const auto values = Values("DI_0");
    EXPECT_EQ((std::vector<double>{2, 1, 2}), std::vector<double>(values.end() - 3, values.end()));

    // A command exchange: TC_COMMAND, echo, TC_CONFORMATION, then 2000 ms of pause.
    DigitalCommand("DO_11", 2);
    ASSERT_TRUE(Run([&] { return Responses("DO_11").size() == 2; }, 10000));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_11"));
    ASSERT_TRUE(Run([&] { return SeenWithMore(simulator, 47, 0, 1); }, 10000));
    seen = Requests(simulator);
    const std::size_t execute = Find(seen, 47);
    EXPECT_EQ(231, seen.at(execute - 1).function);
    EXPECT_EQ(0x83, seen.at(execute - 1).data);
    EXPECT_EQ(0x83, seen.at(execute).data);
    EXPECT_GE(seen.at(execute + 1).ms - seen.at(execute).ms, 2000);
    EXPECT_TRUE(simulator.HasLine("EXEC 131"));

    // A wrong echo: not acknowledged, answered negatively, 319 ms of pause, no execute.
    Command("echo wrong", &simulator);
    DigitalCommand("DO_11", 1);
    ASSERT_TRUE(Run([&] { return Responses("DO_11").size() == 3; }, 10000));
    EXPECT_EQ("exec NACK", Responses("DO_11").back());
    ASSERT_TRUE(Run([&] { return SeenWithMore(simulator, 231, execute + 1, 1); }, 10000));
    seen = Requests(simulator);
    const std::size_t wrong = Find(seen, 231, execute + 1);
    EXPECT_GE(seen.at(wrong + 1).ms - seen.at(wrong).ms, 319);
    EXPECT_NE(47, seen.at(wrong + 1).function);
    EXPECT_EQ("REQ", NextAfter(simulator, seen.at(wrong)));  // the echo was not acknowledged

    // A lost echo: a time-out (-1), a negative answer, no execute; the master starts over with
    // TS_INQUIRY.
    Command("echo none", &simulator);
    results.clear();
    DigitalCommand("DO_11", 2);
    ASSERT_TRUE(Run([&] { return Responses("DO_11").size() == 4; }, 15000));
    EXPECT_EQ("exec NACK", Responses("DO_11").back());
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), CProtocol::Failure));
    Command("echo right", &simulator);
    ASSERT_TRUE(Run([&] { return SeenWithMore(simulator, 231, wrong + 1, 3); }, 10000));
    const std::size_t lost = Find(Requests(simulator), 231, wrong + 1);
    seen = Requests(simulator);
    EXPECT_EQ(198, seen.at(lost + 1).function);
    EXPECT_EQ(seen.size(), Find(seen, 47, wrong));
    EXPECT_EQ(1u, Count(simulator, "EXEC"));
}

TEST_F(LumoxPeerTest, SerialOutstationWithTsInquiryInsteadOfEventsAndClockSetting) {
    PtyPair pty(dir.Path());
    Command("di 3 1");
    Command("ai 0 255");
    Command("ai 1 15");
    ChildProcess simulator(SimulatorArgs({"--serial", pty.device.string(), "--subversion", "6", "--address", "4"}));
    ASSERT_TRUE(simulator.WaitForLine("READY", 10000));
    ASSERT_TRUE(simulator.WaitForLine("CMD 3", 10000));
    UseSerial(pty);
    Make({{"DI", "3", ""}, {"AI", "1", ""}, {"CN", "1", ""}}, "SubVersion=\"22\"", "5", "<TimeSync IsEnabled=\"1\"/>");
    channel->SetPort(port);
    ASSERT_TRUE(Run([&] { return Requests(simulator).size() >= 6 && master->IsInitialized(); }, 15000));
    std::vector<Seen> seen = Requests(simulator);
    std::vector<int> first;
    for (std::size_t i = 0; i < 6; ++i) first.push_back(seen[i].function);
    EXPECT_EQ((std::vector<int>{198, 149, 23, 198, 149, 23}), first);
    EXPECT_EQ(2, Values("DI_0").at(0));
    EXPECT_EQ(32760, Values("AI_1").at(0));

    // The master's clock reads 13:45:58 when the setting is requested: the six frames wait for
    // the next minute, then follow one another.
    const ptime real = boost::posix_time::microsec_clock::universal_time();
    const auto offset = time_from_string("2031-07-09 13:45:58.000") - real;
    ::protocol::SetClock([offset] { return boost::posix_time::microsec_clock::universal_time() + offset; });
    const std::size_t before = Requests(simulator).size();
    master->RequestTimesync();
    ASSERT_TRUE(Run([&] { return SeenWithMore(simulator, 246, before, 0); }, 15000));
    seen = Requests(simulator);
    const std::size_t clock = Find(seen, 241, before);
    std::string trail;
    for (std::size_t i = before; i < seen.size(); ++i) trail += std::to_string(seen[i].function) + " ";
    ASSERT_LE(clock + 6, seen.size()) << trail;
    EXPECT_GT(clock, before + 3);  // polling went on during the two held-back seconds
    std::vector<int> functions, data;
    for (std::size_t i = clock; i < clock + 6; ++i) {
        functions.push_back(seen[i].function);
        data.push_back(seen[i].data);
    }
    EXPECT_EQ((std::vector<int>{241, 242, 243, 244, 245, 246}), functions);
    EXPECT_EQ((std::vector<int>{0x31, 0x07, 0x09, 0x13, 0x46}), std::vector<int>(data.begin(), data.begin() + 5));
    EXPECT_LT(data[5], 0x10);  // within the first seconds of the new minute
    ::protocol::SetClock({});
}

// On the gateway's channel over a pseudo-terminal, with the status input and the time-out the
// setup gives (3 time-outs, a polling time-out of 300 ms, 2 s out of polling):
// - 2 000 random bytes of line noise after every reply: the outstation is read on, its analog
//   input follows every change, and neither the status nor an input ever shows it lost;
// - the analog inquiry no longer answered while the digital one still is: the device is shown
//   failing, its status "no connection" and its inputs not topical;
// - answered again: shown connected, with fresh values.
TEST_F(LumoxPeerTest, OnTheGatewaysChannelNoiseIsReadThroughAndAFailingInquiryShowsTheDeviceFailing) {
    constexpr uint32_t kNotTopical = 0x2;
    lumox::test::InstallHoldingFactories(sinks, buffers);
    PtyPair pty(dir.Path());
    Command("ai 0 10");
    ChildProcess simulator(SimulatorArgs({"--serial", pty.device.string(), "--subversion", "6"}));
    ASSERT_TRUE(simulator.WaitForLine("READY", 10000));
    ASSERT_TRUE(simulator.WaitForLine("CMD 1", 10000));
    UseSerial(pty);
    cyclePort = port;
    pollingTimeoutMs = 300;
    Make({{"DI", "1", ""}, {"AI", "1", ""}}, "SubVersion=\"22\"", "1",
         "<TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>", true);
    cycle->Start();
    const auto status = [&] {
        const std::vector<double> values = Values("DI_status");
        return values.empty() ? 0u : static_cast<unsigned>(values.back());
    };
    const auto lastBits = [&](const std::string& id) {
        const auto events = sinks.at(id + "_filter")->Events();
        return events.empty() ? 0u : events.back()->GetBits().Word();
    };
    const auto waitFor = [](const std::function<bool()>& done, int ms) {
        return lumox::test::WaitFor(done, std::chrono::milliseconds(ms));
    };
    // A raw value v of a 13-bit input reads 8 v.
    const auto reads = [&](int raw) { return !Values("AI_1").empty() && Values("AI_1").back() == 8.0 * raw; };
    ASSERT_TRUE(waitFor([&] { return status() == 1 && reads(10); }, 10000)) << "status " << status();

    Command("noise 2000", &simulator);
    for (int raw = 11; raw <= 16; ++raw) {
        Command("ai 0 " + std::to_string(raw), &simulator);
        ASSERT_TRUE(waitFor([&] { return reads(raw); }, 5000)) << raw << ": " << Values("AI_1").back();
    }
    std::vector<double> statuses = Values("DI_status");
    EXPECT_EQ(0, std::count(statuses.begin(), statuses.end(), 2.0)) << "never shown as lost in the noise";
    for (const auto& event : sinks.at("AI_1_filter")->Events()) EXPECT_EQ(0u, event->GetBits().Word() & kNotTopical);
    EXPECT_GT(master->GetSkippedBytes(), 0u);

    Command("noise 0", &simulator);
    Command("mute 149", &simulator);
    ASSERT_TRUE(waitFor([&] { return status() == 2 && (lastBits("AI_1") & kNotTopical) != 0; }, 10000))
        << "status " << status() << " bits " << lastBits("AI_1");

    Command("ai 0 20", &simulator);
    Command("unmute 149", &simulator);
    ASSERT_TRUE(waitFor([&] { return status() == 1 && reads(20); }, 10000)) << "status " << status();
    EXPECT_EQ(0u, lastBits("AI_1") & kNotTopical);
}

// On the gateway's channel over a pseudo-terminal, with the example's time-outs (5 time-outs of
// 1 s, 5 s out of polling) and its clock setting (hourly: the one due at the start goes out
// first): the outstation goes silent for outages shorter than the time-out streak, of one removal
// and of several, and the clock setting falls due (the interval ends, or the centre forwards one)
// never, early in the outage, or near its end. Once the outstation answers again the clock is set
// once when a setting fell due in the outage, and not at all otherwise: no second setting follows
// the first, neither at the end of the removal time nor later.
TEST_F(LumoxPeerTest, AfterAnOutageOfAnyLengthTheClockIsSetOnceWhenItFellDue) {
    lumox::test::InstallHoldingFactories(sinks, buffers);
    PtyPair pty(dir.Path());
    ChildProcess simulator(SimulatorArgs({"--serial", pty.device.string(), "--subversion", "6"}));
    ASSERT_TRUE(simulator.WaitForLine("READY", 10000));
    UseSerial(pty);
    cyclePort = port;
    pollingTimeoutMs = 1000;
    commDelayMs = 200;
    Make({{"DI", "1", ""}, {"AI", "1", ""}}, "SubVersion=\"22\"", "1",
         "<TimeSync isEnabled=\"1\"><Interval>01:00:00</Interval></TimeSync>"
         "<TimeoutRemoveCount>5</TimeoutRemoveCount><TimeoutRemoveTime>5</TimeoutRemoveTime>",
         true);
    cycle->Start();
    const auto status = [&] {
        const std::vector<double> values = Values("DI_status");
        return values.empty() ? 0u : static_cast<unsigned>(values.back());
    };
    const auto settings = [&] { return Count(simulator, "CLOCK"); };
    const auto waitFor = [](const std::function<bool()>& done, int ms) {
        return lumox::test::WaitFor(done, std::chrono::milliseconds(ms));
    };
    // The setting due at the start.
    ASSERT_TRUE(waitFor([&] { return status() == 1 && settings() == 1; }, 15000)) << "status " << status();
    ASSERT_FALSE(master->IsTimesyncRequested());

    enum class Due { Never, Early, Late };
    struct Case {
        int outageMs;
        Due due;
    };
    const Case cases[] = {
        {3000, Due::Never}, {3000, Due::Late}, {9000, Due::Early}, {9000, Due::Late}, {16000, Due::Never}, {16000, Due::Early},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outageMs) + " ms, due " + std::to_string(static_cast<int>(c.due)));
        const std::size_t before = settings();
        const auto shownLost = [&] {
            const std::vector<double> values = Values("DI_status");
            return std::count(values.begin(), values.end(), 2.0);
        };
        const auto lostBefore = shownLost();
        const auto start = std::chrono::steady_clock::now();
        Command("quiet " + std::to_string(c.outageMs), &simulator);
        if (c.due != Due::Never) {
            // The moment within the outage is what the case is about; nothing is waited for.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(c.due == Due::Early ? 500 : c.outageMs - 700));
            master->RequestTimesync();
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(c.outageMs));
        const std::size_t expected = before + (c.due == Due::Never ? 0 : 1);
        // Back within the removal time and a poll; then the time in which a second setting would
        // follow (the removal time again and more) passes without one.
        ASSERT_TRUE(waitFor([&] { return status() == 1 && settings() >= expected && !master->IsTimesyncRequested(); },
                            15000))
            << "status " << status() << ", settings " << settings() - before;
        std::this_thread::sleep_for(std::chrono::seconds(8));
        EXPECT_EQ(settings(), expected);
        EXPECT_EQ(status(), 1u);
        // An outage longer than the time-out streak (5 s) showed the outstation lost.
        EXPECT_EQ(shownLost() > lostBefore, c.outageMs > 6000);
    }
}
