// The DNP3 master built from an XML setup against the DNP3 stack tests' outstation simulator,
// over loopback TCP and a pseudo-terminal: values with their times, the general interrogation,
// direct operates as tshark's DNP3 dissector reads them with their answers, a stopped and
// restarted outstation, and the protocol destroyed amid unsolicited responses.
#include "Dnp3Fixture.h"

#include <termios.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/LogCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

namespace {

using namespace lumox::test;
using dnp3test::Bytes;
using dnp3test::OutstationSim;
using Gateway::Protocol::Dnp3::Dnp3Master;
using boost::posix_time::time_from_string;

constexpr uint32_t kNotTopical = 0x2;
constexpr uint32_t kGwTime = 0x200;
constexpr uint32_t kTimeInv = 0x1000;
// 2001-09-09 01:46:40 UTC in DNP3's 48 bits.
const Bytes kTime = {0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Class 0: binary inputs 0 (on) and 1 (off, ONLINE clear), analog input 0 (42), counter 0 (7).
const Bytes kStatic = {1, 2, 0x00, 0, 1, 0x81, 0x00, 30, 1, 0x00, 0, 0, 0x01, 42, 0, 0, 0,
                       20, 1, 0x00, 0, 0, 0x01, 7, 0, 0, 0};
// Events with the outstation's time: binary input 5 on, analog input 1 (16), counter 1 (99).
const Bytes kEvents = Join({{2, 2, 0x17, 1, 5, 0x81}, kTime, {32, 3, 0x17, 1, 1, 0x01, 16, 0, 0, 0}, kTime,
                            {22, 5, 0x17, 1, 1, 0x01, 99, 0, 0, 0}, kTime});

// DI_0 .. DI_2, AI_3, AI_4, CN_5, CN_6, DO_7, AO_8, DO_9 (an Address that is no point index).
const std::vector<Dnp3Obj> kObjects = {{"DI", "0"}, {"DI", "1"}, {"DI", "5"}, {"AI", "0"}, {"AI", "1"},
                                       {"CN", "0"}, {"CN", "1"}, {"DO", "3"}, {"AO", "1"}, {"DO", "70000"}};

class Dnp3Peer : public Dnp3Fixture {
public:
    void StartOutstation(uint16_t port = 0) {
        sim = OutstationSim::Tcp(1024, 1, port);
        sim->SetStaticObjects(kStatic);
        sim->QueueEvents(kEvents);
    }
    // Built against the simulator, until the outstation's values are in, the first general
    // interrogation is over and the scans have run once (the start-up integrity poll, then the
    // integrity scan and the three class scans).
    void Connect(const std::string& protocolMore = "<PollingTimeout>1000</PollingTimeout>") {
        Make(kObjects, TcpPort(sim->Port()), protocolMore);
        ASSERT_TRUE(Pump([&] {
            return lastResult == CProtocol::Success && master->IsInitialized() &&
                   !master->IsRefreshAllValuesRequested() && !Values("CN_6").empty() && sim->CountRequests(1) >= 5;
        })) << "result " << lastResult;
    }
    // Reads of class 0 the outstation received.
    int IntegrityReads(OutstationSim& s) {
        int n = 0;
        for (const auto& r : s.Requests()) {
            if (r.function != 1) continue;
            for (size_t i = 0; i + 2 < r.objects.size(); i += 3)
                if (r.objects[i] == 60 && r.objects[i + 1] == 1) ++n;
        }
        return n;
    }
    bool Answered(const std::string& id, size_t n) {
        return Pump([&] { return Responses(id).size() >= n; });
    }

    // Polls the condition for up to ten seconds, without playing the channel.
    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The runs of the gateway channel's cycle so far.
    unsigned long Steps() const {
        const std::string text = cycle->GetTask()->Statistics();
        return std::stoul(text.substr(text.find("exec count: ") + 12));
    }

    std::unique_ptr<OutstationSim> sim;
};

// A start with 1 000 points against an outstation that sends its null unsolicited response
// (confirm requested) the moment the connection is up, and answers nothing before that response
// is confirmed or its confirm time (5 s) has passed: the master confirms it at once, so the
// start-up poll is answered without a time-out, and neither the status nor an input ever shows
// the outstation lost.
TEST_F(Dnp3Peer, AStartWith1000PointsConfirmsTheFirstUnsolicitedResponseAtOnce) {
    constexpr int kPoints = 1000;
    for (int round = 0; round < 3; ++round) {
        // The last round's master goes before its outstation: nothing of it is logged here.
        master.reset();
        sim = OutstationSim::Tcp(1024, 1);
        sim->SetIIN(0x80, 0x00);  // restarted
        // Class 0: binary inputs 0 to 999, all on.
        Bytes statics = {1, 2, 0x01, 0, 0, uint8_t((kPoints - 1) & 0xFF), uint8_t((kPoints - 1) >> 8)};
        statics.insert(statics.end(), kPoints, 0x81);
        sim->SetStaticObjects(statics);
        sim->SetStartupUnsolicited(std::chrono::seconds(5));
        LogCapture log("test", log4cxx::Level::getInfo());
        std::vector<Dnp3Obj> objects;
        for (int i = 0; i < kPoints; ++i) objects.push_back({"DI", std::to_string(i)});
        Make(objects, TcpPort(sim->Port()), "<PollingTimeout>1000</PollingTimeout>");
        ASSERT_TRUE(Pump([&] {
            return master->IsInitialized() && !master->IsRefreshAllValuesRequested() &&
                   !Values("DI_" + std::to_string(kPoints - 1)).empty();
        })) << round;
        EXPECT_EQ(1, sim->CountConfirms(true)) << round;
        EXPECT_EQ(1, sim->Connections()) << round;
        EXPECT_EQ(0u, log.Count("response timeout")) << round;
        EXPECT_EQ(0u, log.Count("Set Not Topical")) << round;
        const std::vector<double> status = Values("DI_status");
        EXPECT_EQ(0, std::count(status.begin(), status.end(), 2.0)) << round << ": never shown as lost";
        EXPECT_EQ(1u, StatusDi()) << round;
        for (int i = 0; i < kPoints; i += 111) {
            const std::string id = "DI_" + std::to_string(i);
            for (const auto& event : sinks.at(id + "_filter")->Events())
                EXPECT_EQ(0u, event->GetBits().Word() & kNotTopical) << round << " " << id;
            EXPECT_EQ(2, Values(id).back()) << round << " " << id;
        }
    }
}

// An interrogation asked before the outstation ever answered ends with its failed poll without
// values: neither "Startup Integrity Poll Success" nor "Protocol initialized" is reported until
// a poll has succeeded.
TEST_F(Dnp3Peer, AnInterrogationWhosePollTimesOutReportsNoSuccess) {
    StartOutstation();
    sim->SetMute(true);
    LogCapture log("test", log4cxx::Level::getInfo());
    Make(kObjects, TcpPort(sim->Port()), "<PollingTimeout>300</PollingTimeout>");
    master->RefreshAllValues();
    ASSERT_TRUE(Pump([&] { return log.Count("RefreshAllValues failed") >= 1; }));
    ASSERT_TRUE(Pump([&] { return !master->IsRefreshAllValuesRequested(); }));
    EXPECT_FALSE(master->IsInitialized());
    EXPECT_EQ(0u, log.Count("Startup Integrity Poll Success"));
    EXPECT_EQ(0u, log.Count("Protocol initialized"));
    EXPECT_EQ(0u, log.Count("RefreshAllValuesDone"));
    EXPECT_NE(1u, StatusDi());
    sim->SetMute(false);
    ASSERT_TRUE(Pump([&] { return master->IsInitialized(); }, std::chrono::seconds(20)));
    EXPECT_EQ(1u, log.Count("Startup Integrity Poll Success"));
    EXPECT_EQ(1u, log.Count("Protocol initialized"));
    EXPECT_EQ(1u, StatusDi());
}

// A command that runs while an interrogation waits for its poll does not end it: only an
// integrity read does, and one that times out ends it without success.
TEST_F(Dnp3Peer, OnlyAnIntegrityReadEndsAnInterrogation) {
    StartOutstation();
    Connect();
    sim->MuteFunction(1);  // reads go unanswered, commands are answered
    LogCapture log("test", log4cxx::Level::getInfo());
    master->RefreshAllValues();
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 2));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_7"));
    EXPECT_TRUE(master->IsRefreshAllValuesRequested()) << "the command did not end the interrogation";
    ASSERT_TRUE(Pump([&] { return !master->IsRefreshAllValuesRequested(); }));
    EXPECT_EQ(1u, log.Count("RefreshAllValues failed"));
    EXPECT_EQ(0u, log.Count("RefreshAllValuesDone"));
}

TEST_F(Dnp3Peer, ValuesArriveWithTheOutstationsTimesOrTheGatewaysTime) {
    StartOutstation();
    const auto before = Now();
    Connect();
    EXPECT_EQ(1u, StatusDi()) << "connected";
    EXPECT_TRUE(master->IsConnected());

    // Events: the outstation's time, no flags.
    EXPECT_EQ(2, Values("DI_2").front());
    EXPECT_EQ(time_from_string("2001-09-09 01:46:40"), Times("DI_2").front());
    EXPECT_EQ(16, Values("AI_4").front());
    EXPECT_EQ(time_from_string("2001-09-09 01:46:40"), Times("AI_4").front());
    EXPECT_EQ(99, Values("CN_6").front());
    EXPECT_EQ(0u, LastBits("CN_6"));

    // Static values: the gateway's time with GwTime; a point without ONLINE is invalid.
    EXPECT_EQ(2, Values("DI_0").front());
    EXPECT_EQ(kGwTime, LastBits("DI_0"));
    EXPECT_GE(Times("DI_0").front(), before);
    EXPECT_EQ(1, Values("DI_1").front());
    EXPECT_EQ(kGwTime | 0x3u, LastBits("DI_1"));
    EXPECT_EQ(42, Values("AI_3").front());
    EXPECT_EQ(7, Values("CN_5").front());
    // Start-up: the integrity poll, then unsolicited responses enabled.
    EXPECT_GE(IntegrityReads(*sim), 1);
    EXPECT_TRUE(sim->WaitFor([&] { return sim->CountRequests(20) >= 1; }));
}

// An event time no time stamp holds (the 48 bits reach the year 10889) is an invalid time: the
// value goes on with the gateway's time, TimeInv and its own quality; the line of the point is
// written and the stack's thread goes on.
TEST_F(Dnp3Peer, AnEventTimeAfterTheYear9999IsAnInvalidTime) {
    StartOutstation();
    LogCapture log("test.dnp");
    Connect();
    const auto before = Now();
    sim->SendUnsolicited({2, 2, 0x17, 1, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(Pump([&] { return LastBits("DI_0") & kTimeInv; })) << LastBits("DI_0");
    EXPECT_EQ(kTimeInv, LastBits("DI_0"));
    EXPECT_EQ(1, Values("DI_0").back()) << "off";
    EXPECT_GE(Times("DI_0").back(), before);
    EXPECT_EQ(1u, log.Count("[0] : 0 : invalid time 281474976710655 ms"));
    EXPECT_EQ(1u, log.Count("WARN binary input 0 has a time after the year 9999"));
    // Offline as well: the point's quality goes with the invalid time.
    sim->SendUnsolicited({2, 2, 0x17, 1, 0, 0x00, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0xFF});
    ASSERT_TRUE(Pump([&] { return LastBits("DI_0") == (kTimeInv | 0x3u); })) << LastBits("DI_0");
    // The last time a time stamp holds is a time.
    sim->SendUnsolicited({2, 2, 0x17, 1, 0, 0x01, 0xFF, 0xDB, 0x1F, 0xD2, 0x77, 0xE6});
    ASSERT_TRUE(Pump([&] { return LastBits("DI_0") == 0u; })) << LastBits("DI_0");
    EXPECT_EQ(time_from_string("9999-12-31 23:59:59.999"), Times("DI_0").back());
    EXPECT_TRUE(master->IsConnected());
}

// Counters are unsigned 32 bits on the wire and in the gateway: 4 000 000 000 stays that number
// in the object's value, its text and the value the event buffers keep.
TEST_F(Dnp3Peer, ACounterAbove2To31KeepsItsValue) {
    StartOutstation();
    Connect();
    sim->SendUnsolicited({22, 1, 0x17, 1, 0, 0x01, 0x00, 0x28, 0x6B, 0xEE});
    ASSERT_TRUE(Pump([&] { return !Values("CN_5").empty() && Values("CN_5").back() == 4e9; }))
        << Values("CN_5").back();
    const auto event = sinks.at("CN_5_filter")->Events().back();
    EXPECT_EQ("4000000000", event->GetValue().Format());
    EXPECT_DOUBLE_EQ(4e9, event->GetDoublePoint());
    EXPECT_EQ(4000000000u, static_cast<uint32_t>(event->GetInt()));
}

// An outstation without unsolicited responses, that asks for the time but takes no time write:
// each refused task fails once and is not asked again; the link stays good and commands go out.
TEST_F(Dnp3Peer, ATaskTheOutstationDoesNotSupportFailsOnceAndIsNoLoss) {
    StartOutstation();
    sim->SetIIN(0x10, 0x00);  // need time
    sim->RefuseFunction(20);  // enable unsolicited
    sim->RefuseFunction(2);   // write (the time)
    LogCapture log("test.dnp");
    Connect("<PollingTimeout>1000</PollingTimeout><TimeSync isEnabled=\"1\"/>"
            "<Periods><Class1>1</Class1><Class2>1</Class2><Class3>1</Class3></Periods>");
    ASSERT_TRUE(Pump([&] { return sim->CountRequests(2) >= 1 && sim->CountRequests(20) >= 1; }));
    // Past the master's retry period (5 s): about 20 class scans at three a second.
    const int reads = sim->CountRequests(1);
    ASSERT_TRUE(Pump([&] { return sim->CountRequests(1) >= reads + 20; }, std::chrono::seconds(20)));
    EXPECT_EQ(1, sim->CountRequests(20));
    EXPECT_EQ(1, sim->CountRequests(2));
    EXPECT_EQ(1, sim->CountRequests(23)) << "one delay measurement before the refused time write";
    const std::vector<double> status = Values("DI_status");
    EXPECT_EQ(0, std::count(status.begin(), status.end(), 2.0)) << "never shown as lost";
    EXPECT_TRUE(master->IsConnected());
    EXPECT_EQ(0u, log.Count("Not OK. Set Not Topical"));
    EXPECT_EQ(0u, LastBits("AI_3") & kNotTopical);
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 2));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_7"));
}

TEST_F(Dnp3Peer, AGeneralInterrogationDemandsTheIntegrityScanAndEndsAtTheNextCompletion) {
    StartOutstation();
    Connect();
    const int reads = IntegrityReads(*sim);
    const size_t values = Values("AI_3").size();
    LogCapture log("test.dnp");
    master->RefreshAllValues();
    ASSERT_TRUE(Pump([&] { return !master->IsRefreshAllValuesRequested(); }));
    EXPECT_LE(reads + 1, IntegrityReads(*sim));
    EXPECT_LE(values + 1, Values("AI_3").size());
    EXPECT_EQ(1u, log.CountExactly("OnTaskComplete. RefreshAllValuesDone", "INFO"));
}

TEST_F(Dnp3Peer, AnExecuteLeavesAsALatchCrobAndIsConfirmedAndTerminated) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    StartOutstation();
    Connect();
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 2));
    Execute("DO_7", 1);
    ASSERT_TRUE(Answered("DO_7", 4));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK"}), Responses("DO_7"));
    EXPECT_EQ(0u, Waiting("DO_7"));
    EXPECT_EQ(0u, master->PendingCommandCount());

    TempDir dir;
    WriteTcpCapture(dir / "operate.pcap", sim->Frames(), 20000);
    const std::string command = "HOME='" + dir.Path().string() + "' tshark -n -r '" + (dir / "operate.pcap").string() +
                                "' -Y 'dnp3.al.func == 5' -T fields -E separator='|' -e dnp3.al.obj "
                                "-e dnp3.al.index -e dnp3.ctl.op -e dnp3.al.count 2>/dev/null";
    std::vector<std::string> operates;
    for (const auto& f : TsharkFields(command, 4)) operates.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3]);
    // Group 12 variation 1, point 3, operation Latch On (3) then Latch Off (4), count 1.
    EXPECT_EQ((std::vector<std::string>{"0x0c01 3 3 1", "0x0c01 3 4 1"}), operates);
}

TEST_F(Dnp3Peer, ASelectIsConfirmedWithoutAMessage) {
    StartOutstation();
    Connect();
    DigitalCommandAt("DO_7", 2, true, Now());
    ASSERT_TRUE(Answered("DO_7", 1));
    EXPECT_EQ(std::vector<std::string>{"select OK"}, Responses("DO_7"));
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 3));
    EXPECT_EQ(1, sim->CountRequests(5));
    EXPECT_EQ(0, sim->CountRequests(3));
}

// A deactivation, of a select or of an execute, never reaches the outstation (no selection is
// held here that it could cancel): it is refused; the execute after it is the only operate.
TEST_F(Dnp3Peer, ADeactivationNeverOperatesTheOutstation) {
    StartOutstation();
    Connect();
    DigitalCommandAt("DO_7", 2, true, Now(), false);
    ASSERT_TRUE(Answered("DO_7", 1));
    DigitalCommandAt("DO_7", 2, false, Now(), false);
    ASSERT_TRUE(Answered("DO_7", 2));
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK"}), Responses("DO_7"));
    EXPECT_EQ(0, sim->CountRequests(5));
    Execute("DO_7", 1);
    ASSERT_TRUE(Answered("DO_7", 4));
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK", "exec OK", "exec done OK"}), Responses("DO_7"));
    EXPECT_EQ(1, sim->CountRequests(5));
    EXPECT_EQ(0u, Waiting("DO_7"));
}

TEST_F(Dnp3Peer, CommandsThatCannotGoOutAreAnsweredNegativelyAtOnce) {
    StartOutstation();
    Connect();
    // A refused block (status 4, not supported).
    sim->SetCommandStatus(4);
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 2));
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec done NACK"}), Responses("DO_7"));
    // An analog output and an output without point index: nothing is sent.
    const int operates = sim->CountRequests(5);
    AnalogCommandAt("AO_8", 5.0, false, false, Now());
    Execute("DO_9", 2);
    ASSERT_TRUE(Answered("AO_8", 2));
    ASSERT_TRUE(Answered("DO_9", 2));
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec done NACK"}), Responses("AO_8"));
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec done NACK"}), Responses("DO_9"));
    EXPECT_EQ(operates, sim->CountRequests(5));
    EXPECT_EQ(0u, Waiting("AO_8"));
}

TEST_F(Dnp3Peer, TwoCommandsOfOneOutputAreEachSentAndAnswered) {
    StartOutstation();
    Connect();
    Execute("DO_7", 2);
    Execute("DO_7", 1);
    ASSERT_TRUE(Answered("DO_7", 4));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK"}), Responses("DO_7"));
    EXPECT_EQ(2, sim->CountRequests(5));
}

TEST_F(Dnp3Peer, AStoppedOutstationIsShownAndARestartedOneIsPolledAgain) {
    const uint16_t port = FreePortNumber();
    StartOutstation(port);
    Connect();
    sim.reset();
    // The closed connection: no connection, the inputs not topical, Process failing.
    ASSERT_TRUE(Pump([&] {
        return StatusDi() == 2 && (LastBits("AI_3") & kNotTopical) && (LastBits("DI_2") & kNotTopical) &&
               lastResult == CProtocol::Failure;
    })) << "status " << StatusDi() << " AI_3 " << LastBits("AI_3") << " DI_2 " << LastBits("DI_2") << " result "
        << lastResult;
    EXPECT_FALSE(master->IsConnected());

    // A command while the link is down is refused; so is one that waits through the restart
    // without a channel cycle (the framework may not call Process for a while).
    Execute("DO_7", 2);
    ASSERT_TRUE(Answered("DO_7", 2));
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec done NACK"}), Responses("DO_7"));
    Execute("DO_7", 1);
    const size_t before = Values("CN_6").size();
    StartOutstation(port);
    ASSERT_TRUE(sim->WaitFor([&] { return master->GetLinkState() == Dnp3Master::kLinkUp; },
                             std::chrono::seconds(30)));
    EXPECT_EQ(4u, Responses("DO_7").size());
    EXPECT_EQ(0u, Waiting("DO_7"));

    ASSERT_TRUE(Pump([&] { return StatusDi() == 1 && lastResult == CProtocol::Success && Values("CN_6").size() > before; },
                     std::chrono::seconds(20)))
        << "status " << StatusDi() << " result " << lastResult << " counter values " << Values("CN_6").size() << "/"
        << before << " requests " << sim->Requests().size() << " link " << int(master->GetLinkState());
    EXPECT_GE(IntegrityReads(*sim), 1);
    EXPECT_EQ(0, sim->CountRequests(5)) << "no stale command after the restart";
}

// The channel counts the failed steps of a lost outstation; the step after the last one it
// allows removes the device from polling. When the stack has reconnected and the outstation
// answered in between, the count starts again and nothing is removed; without the reconnect the
// removal follows.
TEST_F(Dnp3Peer, AReconnectBeforeTheTimeOutCountRunsOutEndsTheCount) {
    const uint16_t port = FreePortNumber();
    StartOutstation(port);
    Connect();
    LogCapture log("test.dnp");
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "reconnected in time" : "still lost");
        sim.reset();
        ASSERT_TRUE(Pump([&] { return lastResult == CProtocol::Failure; }));
        // The channel's steps over the outage, as it takes them when Process fails.
        const uint32_t limit = master->GetStatus().GetTimeoutRemoveCount();
        for (uint32_t n = 0; n < limit; ++n) master->SetTryWaitProtocolStatus();
        ASSERT_EQ(limit, master->GetStatus().GetTimeoutCounter());
        if (reconnect) {
            StartOutstation(port);
            ASSERT_TRUE(WaitUntil([&] { return master->IsConnected(); }));
        }
        master->UpdateProtocolStatus(true);
        EXPECT_EQ(reconnect ? 0u : 1u, log.Count("Device lost: "));
        if (reconnect) {
            EXPECT_EQ(0u, master->GetStatus().GetTimeoutCounter());
            EXPECT_NE(ProtocolStatus::Removed, master->GetStatus().GetState());
            EXPECT_EQ(1u, StatusDi());
            ASSERT_TRUE(Pump([&] { return lastResult == CProtocol::Success; }));
            master->SetClearTimeoutAndOkProtocolStatus();
            EXPECT_EQ(ProtocolStatus::Ok, master->GetStatus().GetState());
            EXPECT_EQ(0u, LastBits("AI_3") & kNotTopical);
        }
    }
}

TEST_F(Dnp3Peer, SerialChannelOnThePortOfTheHardwareConfiguration) {
    sim = OutstationSim::Pty();
    sim->SetStaticObjects(kStatic);
    sim->QueueEvents(kEvents);
    hardwarePorts = "<Ports><Port index=\"3\" type=\"SerialPort\" name=\"" + sim->SlavePath() + "\"/></Ports>";
    Make(kObjects,
         "<Port class=\"SerialPort\"><Name>3</Name><Baudrate>19200</Baudrate><DataBits>8</DataBits>"
         "<StopBits>2</StopBits><Parity>even</Parity></Port>");
    ASSERT_TRUE(Pump([&] { return !Values("CN_6").empty() && lastResult == CProtocol::Success; }));
    termios t{};
    ASSERT_TRUE(sim->SlaveTermios(t));
    EXPECT_EQ(B19200, cfgetospeed(&t));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    // (A pseudo-terminal keeps no parity setting: it is always 8 bits without parity.)

    LogCapture log("test.dnp");
    Make(kObjects, "<Port class=\"SerialPort\"><Name>9</Name></Port>");
    EXPECT_EQ(1u, log.CountExactly("Port XML, hardware port not found", "ERROR"));
    EXPECT_TRUE(master->IsPortError());
}

TEST_F(Dnp3Peer, DestroyedAmidUnsolicitedResponses) {
    StartOutstation();
    Connect();
    sim->SetFlood(true);
    // The channel's thread goes on sending commands while the stack's thread delivers values
    // and answers; the protocol goes while both are busy.
    for (int round = 0; round < 20; ++round) {
        Execute("DO_7", round % 2 ? 1 : 2);
        const size_t seen = Values("DI_0").size();
        ASSERT_TRUE(Pump([&] { return Values("DI_0").size() > seen + 5; }));
    }
    const int connections = sim->Connections();
    master.reset();
    sinks.clear();
    buffers.clear();
    // The stack's channel went with the protocol: no reconnection follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(connections, sim->Connections());
}

// Connected and idle, the master asks its channel for the longest step; a new command, an event
// of the core and what the stack's thread reports (here the outstation's going) wake it before.
TEST_F(Dnp3Peer, ConnectedAndIdleItSleepsUntilACommandTheCoreOrTheStackWakesIt) {
    channelKind = ChannelKind::Counting;
    StartOutstation();
    Connect();
    auto& counting = static_cast<CountingChannel&>(*channel);
    (void)master->TakeRequestedDelay();
    ASSERT_EQ(CProtocol::Success, master->Process());
    ASSERT_TRUE(master->HasRequestedDelay());
    const auto sleep = master->TakeRequestedDelay() - Now();
    EXPECT_GT(sleep, boost::posix_time::milliseconds(500));
    EXPECT_LE(sleep, boost::posix_time::seconds(1));

    // A command wakes the channel as it is queued; the step that sends it asks for no sleep.
    int wakes = counting.triggers;
    Execute("DO_7", 2);
    EXPECT_LT(wakes, counting.triggers);
    EXPECT_EQ(CProtocol::Success, master->Process());
    EXPECT_FALSE(master->HasRequestedDelay());
    ASSERT_TRUE(Answered("DO_7", 2));

    wakes = counting.triggers;
    master->RefreshAllValues();
    EXPECT_LT(wakes, counting.triggers);
    ASSERT_TRUE(Pump([&] { return !master->IsRefreshAllValuesRequested(); }));

    wakes = counting.triggers;
    sim.reset();
    ASSERT_TRUE(WaitUntil([&] { return counting.triggers > wakes; })) << "the link's loss wakes the channel";
    EXPECT_FALSE(master->IsConnected());
}

// On the gateway's channel, the connected master steps about once a second, not every
// millisecond; a command is still sent and answered. At the end the channel goes first, as in
// the gateway, while the stack's thread and a command's push still wake it.
TEST_F(Dnp3Peer, OnTheGatewaysChannelTheConnectedMasterStepsOnlyWhenWoken) {
    channelKind = ChannelKind::Cycle;
    StartOutstation();
    Make(kObjects, TcpPort(sim->Port()), "<PollingTimeout>1000</PollingTimeout>");
    cycle->Start();
    ASSERT_TRUE(WaitUntil([&] {
        return master->IsConnected() && StatusDi() == 1 && !Values("CN_6").empty() && sim->CountRequests(1) >= 5;
    })) << "status " << StatusDi() << " requests " << sim->Requests().size();

    const unsigned long before = Steps();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const unsigned long steps = Steps() - before;
    RecordProperty("steps_in_2s_connected_idle", static_cast<int>(steps));
    // Every millisecond would be 2000 steps.
    EXPECT_LT(steps, 20u) << "steps in 2 s while connected and idle";

    Execute("DO_7", 2);
    ASSERT_TRUE(WaitUntil([&] { return Responses("DO_7").size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_7"));
    EXPECT_EQ(1, sim->CountRequests(5));

    // Commands keep coming while the outstation goes and the channel is destroyed.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (int i = 0; !stop; ++i) {
            Execute("DO_9", i % 2 ? 1 : 2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    sim.reset();
    cycle.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    pusher.join();
    master.reset();
    sinks.clear();
    buffers.clear();
}

}  // namespace

namespace {

// A start on the gateway's channel against a listening outstation, many rounds: the status is
// never written "no connection" before the first connection had its time, no time-out is told
// before it, the channel waits its initialisation time-out (5 s) and is initialised by the values,
// and the channel's state changes are told on the master's own logger, which names its device.
TEST_F(Dnp3Peer, AStartShowsNoLossAndNoTimeOutBeforeItsTime) {
    channelKind = ChannelKind::Cycle;
    for (int points : {10, 1000}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(points) + " points, round " + std::to_string(round));
            cycle.reset();
            master.reset();
            sim = OutstationSim::Tcp(1024, 1);
            Bytes statics = {1, 2, 0x01, 0, 0, uint8_t((points - 1) & 0xFF), uint8_t((points - 1) >> 8)};
            statics.insert(statics.end(), points, 0x81);
            sim->SetStaticObjects(statics);
            LogCapture stack("test", log4cxx::Level::getInfo());
            LogCapture log("Gateway.dnp", log4cxx::Level::getInfo());
            std::vector<Dnp3Obj> objects;
            for (int i = 0; i < points; ++i) objects.push_back({"DI", std::to_string(i)});
            Make(objects, "<InitializationTimeout>5</InitializationTimeout>" + TcpPort(sim->Port()),
                 "<PollingTimeout>1000</PollingTimeout>");
            cycle->ResetInitialization();
            cycle->Start();
            bool early = false;  // the channel told its time-out before its time
            ASSERT_TRUE(WaitUntil([&] {
                if (!cycle->isChannelInitialized()) return false;
                early = early || log.Count("Channel initialization timeout!") > 0;
                return master->IsConnected() && StatusDi() == 1 &&
                       !Values("DI_" + std::to_string(points - 1)).empty();
            }));
            EXPECT_FALSE(early);
            const std::vector<double> status = Values("DI_status");
            EXPECT_EQ(0, std::count(status.begin(), status.end(), 2.0)) << "never shown as lost";
            EXPECT_EQ(0u, log.Count("WARN Timeout"));
            EXPECT_EQ(0u, stack.Count("WARN Timeout"));
            EXPECT_EQ(0u, log.Count("ERROR Timeout"));
            EXPECT_EQ(0u, log.Count("Device lost"));
            std::size_t changes = 0;
            for (const LogLine& line : log.Records()) {
                if (line.message.find("channel state change") == std::string::npos) continue;
                ++changes;
                EXPECT_EQ(master->GetLogger()->getName(), line.logger) << line.message;
            }
            EXPECT_GE(changes, 1u) << testing::PrintToString(log.Lines());
            cycle.reset();
        }
    }
}

}  // namespace
