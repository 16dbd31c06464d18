// The IEC 62056-21 master on a real serial port against the meter of peers/iec62056_meter.py
// on the other end of a pseudo-terminal pair: mode C with the option select carrying the port's
// speed character, a direct data message, NAK, a slow answer, garbage, the raw range, a data set
// configured twice, and listening without a Mode; the slave read by the reader of
// peers/iec62056_reader.py, after a stray NAK.
#include "Iec62056Fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "database/Bitmask.h"
#include "port/Manager.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

namespace {

using namespace lumox::test;
using Gateway::Protocol::Iec62056::Master;
using Gateway::Protocol::Iec62056::Slave;

class Iec62056PeerTest : public Iec62056Fixture {
protected:
    void SetUp() override {
        Iec62056Fixture::SetUp();
        SetTestClock({});
        pollingTimeoutMs = 1500;
        commDelayMs = 50;
    }
    void TearDown() override {
        protocol.reset();
        if (manager) manager->StopThreads();
        Iec62056Fixture::TearDown();
        port.reset();
        manager.reset();
    }

    // The meter on one end of a new pseudo-terminal pair, the master's port (9600 Bd) on the
    // other; the master made from the objects and Protocol elements.
    void Start(const std::vector<std::string>& meterArgs, const std::vector<MeterObj>& objects,
               const std::string& protocolMore, const std::string& address = "1") {
        StartPeer("iec62056_meter.py", meterArgs);
        Make<Master>(objects, protocolMore, address);
        channel->SetPort(port);
    }
    // The peer script on one end of a new pseudo-terminal pair, a serial port (9600 Bd) on the
    // other.
    void StartPeer(const std::string& script, const std::vector<std::string>& peerArgs) {
        const auto lineDir = dir.Path() / ("line" + std::to_string(++lines));
        std::filesystem::create_directories(lineDir);
        pty = std::make_unique<PtyPair>(lineDir);
        std::vector<std::string> args = {SystemPython(), SourcePath("tests/masters/peers/" + script).string(),
                                         "--serial", pty->device.string()};
        args.insert(args.end(), peerArgs.begin(), peerArgs.end());
        meter = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(meter->WaitForLine("READY", 10000));
        porttest::StartManagedPort("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"" +
                                       pty->gateway.string() + "\"/></Ports>",
                                   "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>9600</Baudrate><DataBits>8</DataBits>"
                                   "<StopBits>1</StopBits></Port>",
                                   manager, port);
        ASSERT_TRUE(porttest::WaitUntil([&] { return port->IsConnected(); }, 10000));
    }
    // Runs the master (as its channel would, every millisecond) until a step returns something
    // other than 0; that result, or 0 at the deadline.
    int Outcome(int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const int r = protocol->Process();
            if (r != 0) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    bool Overflowed(const std::string& id) const {
        const auto events = sinks.at(id + "_filter")->Events();
        return !events.empty() && (events.back()->GetBits().Word() & Gateway::Value::Bitmask::Overflow) != 0;
    }
    std::size_t Seen(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& line : meter->Lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    TempDir dir;
    int lines = 0;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<ChildProcess> meter;
    std::unique_ptr<Gateway::Port::Manager> manager;
    Gateway::Port::PortPtr port;
};

TEST_F(Iec62056PeerTest, ModeCReadoutWithThePortsSpeedInTheOptionSelect) {
    Start({"--ident", "/ABC6XYZ", "--lines", "1.8.0(001234.5*kWh)", "0.9.0(1.25*V)"},
          {{"CN", "1.8.0"}, {"AI", "0.9.0"}}, "<Mode>C</Mode>", "00123");
    EXPECT_EQ(1, Outcome());
    EXPECT_TRUE(meter->WaitForLine("REQ 00123", 1000));
    EXPECT_TRUE(meter->WaitForLine("OPT 050", 1000));  // 9600 Bd, not the meter's 19200
    EXPECT_EQ(std::vector<double>{1234}, Values("CN_0"));
    EXPECT_EQ(std::vector<double>{1.25}, Values("AI_1"));
    EXPECT_TRUE(protocol->IsInitialized());
}

TEST_F(Iec62056PeerTest, DirectDataNakSlowAndGarbage) {
    struct Case {
        std::string answer;
        int outcome;
        std::vector<double> values;
    };
    for (const Case& c : std::vector<Case>{{"direct", 1, {42}}, {"nak", -1, {}}, {"slow", 1, {42}}, {"garbage", -1, {}}}) {
        sinks.clear();
        Start({"--answer", c.answer, "--lines", "1.8.0(42)"}, {{"CN", "1.8.0"}}, "<Mode>C</Mode>");
        EXPECT_EQ(c.outcome, Outcome(30000)) << c.answer;
        EXPECT_EQ(c.values, Values("CN_0")) << c.answer;
        // The next readout follows.
        EXPECT_TRUE(porttest::WaitUntil(
            [&] {
                protocol->Process();
                return Seen("REQ") >= 2;
            },
            20000))
            << c.answer;
        protocol.reset();
        manager->StopThreads();
        port.reset();
        manager.reset();
        meter.reset();
        pty.reset();
    }
}

TEST_F(Iec62056PeerTest, RawRangeAndADataSetConfiguredTwice) {
    Start({"--lines", "1.7.0(250*kW)", "2.7.0(250)", "0.9.0(3.5)"},
          {{"AI", "1.7.0", "<Filter class=\"Scale\"><Min>0</Min><Max>100</Max></Filter>"},
           {"AI", "2.7.0"},
           {"CN", "0.9.0"},
           {"AI", "0.9.0"}},
          "<Mode>C</Mode>");
    EXPECT_EQ(1, Outcome());
    EXPECT_EQ(std::vector<double>{100}, Values("AI_0"));
    EXPECT_TRUE(Overflowed("AI_0"));
    EXPECT_EQ(std::vector<double>{250}, Values("AI_1"));
    EXPECT_FALSE(Overflowed("AI_1"));
    EXPECT_TRUE(Values("CN_2").empty());
    EXPECT_EQ(std::vector<double>{3.5}, Values("AI_3"));
}

TEST_F(Iec62056PeerTest, WithoutAModeTheMasterListensAndNeverAsks) {
    Start({"--push", "0.3", "--lines", "1.8.0(77)"}, {{"CN", "1.8.0"}}, "");
    ASSERT_TRUE(porttest::WaitUntil(
        [&] {
            protocol->Process();
            return !Values("CN_0").empty();
        },
        20000));
    EXPECT_EQ(77, Values("CN_0").front());
    EXPECT_EQ(0u, Seen("REQ"));
}

TEST_F(Iec62056PeerTest, TheSlaveIsReadAfterAStrayNakItsValuesDoublingAndBWrapping) {
    commDelayMs = 5;
    StartPeer("iec62056_reader.py", {"--readouts", "33", "--stray"});
    Make<Slave>({}, "", "1", false);
    channel->SetPort(port);
    ASSERT_TRUE(porttest::WaitUntil(
        [&] {
            protocol->Process();
            return Seen("DONE") + Seen("SILENT") > 0;
        },
        120000));
    std::vector<std::string> data;
    for (const std::string& line : meter->Lines())
        if (line.rfind("DATA ", 0) == 0) data.push_back(line);
    ASSERT_EQ(33u, data.size()) << (meter->Lines().empty() ? "" : meter->Lines().back());
    EXPECT_EQ(33u, Seen("ID /QZX0VX3Lin_26223"));
    EXPECT_EQ("DATA 1 0.9.0(1.337)|0.8.0(1) ok", data[0]);
    EXPECT_EQ("DATA 5 0.9.0(21.392)|0.8.0(16) ok", data[4]);
    EXPECT_EQ("DATA 32 0.9.0(2871185637.376)|0.8.0(2147483648) ok", data[31]);
    EXPECT_EQ("DATA 33 0.9.0(5742371274.752)|0.8.0(1) ok", data[32]);
}

// A reader that sends a lone ACK, 300 random bytes or a 64 kB line before its requests (the long
// line and the request in one write) reads the slave every time, without a pause.
TEST_F(Iec62056PeerTest, TheSlaveAnswersEveryRequestAfterAnAckRandomBytesOrALongLine) {
    commDelayMs = 5;
    StartPeer("iec62056_reader.py", {"--readouts", "9", "--noise"});
    Make<Slave>({}, "", "1", false);
    channel->SetPort(port);
    ASSERT_TRUE(porttest::WaitUntil(
        [&] {
            protocol->Process();
            return Seen("DONE") + Seen("SILENT") > 0;
        },
        120000));
    EXPECT_EQ(0u, Seen("SILENT")) << meter->Lines().back();
    EXPECT_EQ(9u, Seen("ID /QZX0VX3Lin_26223"));
    EXPECT_EQ(9u, Seen("DATA "));
}

}  // namespace
