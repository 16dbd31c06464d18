// The SMS protocol against the SMS daemon stand-in (peers/sms_daemon.py) over its exchange
// files in a temporary directory.
#include <gtest/gtest.h>

#include <fstream>

#include "GeneratorFixture.h"
#include "auxiliary/Sms.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

namespace pt = boost::posix_time;
namespace fs = std::filesystem;
using lumox::test::ChildProcess;
using lumox::test::LogCapture;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

struct SmsObj {
    std::string type;
    std::string comment;
    std::string address;  // "" for none
    std::string value;    // the MxValue's Value
};

class SmsFixture : public lumox::test::GeneratorFixture {
protected:
    void SetUp() override {
        GeneratorFixture::SetUp();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("sms.local.path", boost::any(dir.Path() / "local"));
        settings.Set("sms.temp.path", boost::any(dir.Path() / "tmp"));
        fs::create_directories(dir / "inbox");
    }
    void TearDown() override {
        StopDaemon();
        sms.reset();
        GeneratorFixture::TearDown();
    }

    Gateway::Protocol::Sms::Sms& MakeSms(const std::vector<SmsObj>& objects, const std::string& protocolMore,
                                          const std::string& number = "+3725550100") {
        std::string xml;
        int n = 0;
        for (const SmsObj& o : objects) {
            const std::string id = o.type + "_" + std::to_string(n++);
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\" comment=\"" + o.comment + "\">";
            if (!o.address.empty()) xml += "<Address>" + o.address + "</Address>";
            xml += "<MxValue id=\"" + id + "_value\"><Value>" + o.value + "</Value></MxValue>";
            xml += "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        const std::string text = "<Setup><Channel id=\"chan_s\" comment=\"sms\"><Device id=\"dev\"><Protocol id=\"sms_1\" "
                                 "comment=\"sms\"><Type>SMS</Type><Address>" +
                                 number + "</Address>" + protocolMore + "</Protocol><Objects>" + xml +
                                 "</Objects></Device></Channel></Setup>";
        sms.reset();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        gateway = std::make_unique<lumox::test::FakeGateway>();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = std::make_unique<lumox::test::FakeChannel>(*gateway, "chan_s", channelNode);
        sms = std::make_unique<Gateway::Protocol::Sms::Sms>(channel.get(), nullptr, channelNode.GetChild("Device"));
        sms->Register();
        sms->ConfigureProtocolNode();
        return *sms;
    }
    fs::path Exchange() const { return dir / "tmp/+3725550100"; }
    void StartDaemon() {
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/auxiliary/peers/sms_daemon.py").string(), Exchange().string(),
            (dir / "inbox").string(), (dir / "daemon.log").string()});
    }
    void StopDaemon() {
        if (!daemon) return;
        dir.Write("inbox/STOP", "");
        daemon.reset();
    }
    // A message reaches the inbox whole: written under a name the stand-in skips, then renamed
    // (it would otherwise deliver a file it found before its text was written, as an empty
    // message). Names sort in the order of arrival.
    void Incoming(const std::string& message, const std::string& ctrl = "") {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.txt", ++messages);
        fs::rename(dir.Write(std::string("inbox/.") + name, message + "\n" + ctrl), dir / "inbox" / name);
    }
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        std::istringstream in(TempDir::Read(dir / "daemon.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SENT ", 0) == 0) sent.push_back(line.substr(5));
        }
        return sent;
    }
    bool WaitSent(std::size_t n) {
        return WaitFor([&] { return Sent().size() >= n; }, std::chrono::seconds(30));
    }
    void Push(Gateway::Database::DbObject& object, const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
        object.GetBuffer()->Push(event);
    }
    Gateway::Database::DbObject& Object(const std::string& id) {
        for (auto* o : sms->Access()->GetObjects()) {
            if (o->GetId() == id) return *o;
        }
        throw std::runtime_error("no object " + id);
    }

    std::unique_ptr<Gateway::Protocol::Sms::Sms> sms;
    std::unique_ptr<ChildProcess> daemon;
    int messages = 0;
};

pt::ptime At(const char* text) { return pt::time_from_string(text); }

}  // namespace

TEST_F(SmsFixture, EventsGoOneBySentStampDigitalBeforeAnalogBeforeCountersTakingTurns) {
    LogCapture log;
    auto& s = MakeSms({{"DI", "Door contact long name", "", "1"},
                       {"DI", "Pump", "", "1"},
                       {"AI", "Level", "", "0"},
                       {"CN", "Energy", "", "0"}},
                      "<SmsPerDay>20</SmsPerDay>");
    ASSERT_TRUE(s.IsInitialized());
    EXPECT_TRUE(fs::exists(Exchange() / "stamp_sent"));
    // The daemon busy while the events arrive, so that all wait in their buffers.
    fs::remove(Exchange() / "stamp_sent");
    const pt::ptime t = At("2024-06-21 12:00:00");
    Push(Object("CN_3"), Gateway::Value::MakeCounterEvent(1234, 0, t));
    Push(Object("AI_2"), Gateway::Value::MakeAnalogEvent(12.5, 0x20, t));
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(2, 0, t));
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(1, 0x2, At("2024-06-21 12:00:01.250000")));
    Push(Object("DI_1"), Gateway::Value::MakeDigitalInputEvent(2, 0, t));
    dir.Write("tmp/+3725550100/stamp_sent", "");
    StartDaemon();
    ASSERT_TRUE(WaitSent(5)) << TempDir::Read(dir / "daemon.log");
    const std::vector<std::string> sent = Sent();
    EXPECT_EQ(sent[0], "Event: Door contact lo = ON (2024-Jun-21 12:00:00)");
    EXPECT_EQ(sent[1], "Event: Pump = ON (2024-Jun-21 12:00:00)");
    EXPECT_EQ(sent[2], "Event: Door contact lo = OFF (2024-Jun-21 12:00:01.250000 | NotTopical )");
    EXPECT_EQ(sent[3], "Event: Level = 12.5 (2024-Jun-21 12:00:00 | Normalized )");
    EXPECT_EQ(sent[4], "Event: Energy = 1234 (2024-Jun-21 12:00:00)");
    // Confirmed events leave their buffers.
    ASSERT_TRUE(WaitFor([&] { return Object("CN_3").GetBuffer()->GetQueueSize() == 0; }));
    EXPECT_EQ(Object("DI_0").GetBuffer()->GetQueueSize(), 0u);
    EXPECT_EQ(s.GetSmsCount(), 5u);
    // Each event is queued only after the sent stamp is gone: a daemon that sends at once
    // creates its next sent stamp afterwards, and no event waits for one that was removed.
    std::vector<std::string> stamps;
    for (const std::string& m : log.Messages())
        if (m == "SMS: stamp_sent removed" || m == "SMS: stamp_queue created") stamps.push_back(m);
    ASSERT_EQ(stamps.size(), 10u);
    for (std::size_t i = 0; i < stamps.size(); i += 2) {
        EXPECT_EQ(stamps[i], "SMS: stamp_sent removed") << i;
        EXPECT_EQ(stamps[i + 1], "SMS: stamp_queue created") << i;
    }
}

// The daemon reports an event sent and hands over a message in the same moment: the sent event
// is confirmed before the message is taken, so the reply does not make it go again.
TEST_F(SmsFixture, AMessageArrivingWithTheSentStampDoesNotSendTheEventAgain) {
    MakeSms({{"DI", "Door", "", "1"}, {"DI", "Pump", "", "1"}, {"DO", "Valve", "5", "1"}}, "<SmsPerDay>50</SmsPerDay>");
    const fs::path exchange = Exchange();
    auto output = [&] { return TempDir::Read(exchange / "sms_cpp_output.txt"); };
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(exchange / "stamp_sent") && output().rfind("Event: Door", 0) == 0; }));
    fs::remove(exchange / "stamp_queue");
    // The daemon sent it; a control message came in meanwhile. Its files first, the stamp last.
    dir.Write("tmp/+3725550100/received_sms.txt", "CTRL\n");
    dir.Write("tmp/+3725550100/ctrl_cmd.txt", "5 ON");
    dir.Write("tmp/+3725550100/stamp_received", "");
    dir.Write("tmp/+3725550100/stamp_sent", "");
    ASSERT_TRUE(WaitFor([&] { return output() == "Control Failed: Not Allowed in QNV"; }));
    EXPECT_EQ(Object("DI_0").GetBuffer()->GetQueueSize(), 0u);  // confirmed as sent
    // The reply goes out; the next event is the pump's, not the door's again.
    fs::remove(exchange / "stamp_queue");
    fs::remove(exchange / "ctrl_cmd.txt");
    Push(Object("DI_1"), Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    dir.Write("tmp/+3725550100/stamp_sent", "");
    ASSERT_TRUE(WaitFor([&] { return output().rfind("Event: ", 0) == 0; }));
    EXPECT_EQ(output().rfind("Event: Pump = ON (", 0), 0u) << output();
}

TEST_F(SmsFixture, GeneralInterrogationIsAnsweredAfterItsDeadline) {
    MakeSms({{"DI", "Door", "", "2"}, {"AI", "Level", "", "3.5"}, {"CN", "Energy", "", "77"}},
            "<SmsPerDay>20</SmsPerDay>");
    StartDaemon();
    Incoming("GI");
    ASSERT_TRUE(WaitFor([&] { return TempDir::Read(dir / "daemon.log").find("RECEIVED GI") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Sent().empty());
    SetNow(Now() + pt::seconds(61));
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent()[0],
              "Event: Door, signal=2, \\\\nEvent: Level, signal=3.5, \\\\nEvent: Energy, signal=77, \\\\n");
    // Events flow again afterwards.
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(1, 0, Now()));
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(Sent()[1].rfind("Event: Door = OFF (", 0), 0u);
}

TEST_F(SmsFixture, ControlCommandsAreAnsweredOnce) {
    MakeSms({{"DO", "Pump", "5", "1"}, {"AO", "Setpoint", "0x7", "0"}, {"AO", "Twin", "5", "0"}},
            "<SmsPerDay>50</SmsPerDay><AllowCommands>1</AllowCommands>");
    StartDaemon();
    struct Case {
        const char* params;
        const char* reply;
    } cases[] = {
        {"5 ON", "Control Successful"},
        {"5 1", "Control Successful"},
        {"5 3", "Wrong input value: 3"},
        {"5 1x", "Wrong input value: 1x"},
        {"7 12.5", "Control Successful"},
        {"7 -3", "Wrong input value: -3"},
        {"7 1e5", "Wrong input value: 1e5"},
        {"7 999999999999999999999999999999999999999999", "Wrong input value: 999999999999999999999999999999999999999999"},
        {"99 ON", "Control Error: Such address does not exist"},
        {"x ON", "Control Failed: Invalid address value"},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        Incoming("CTRL", c.params);
        ASSERT_TRUE(WaitSent(++n)) << c.params;
        EXPECT_EQ(Sent()[n - 1], c.reply) << c.params;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Sent().size(), n);  // each once
    const auto pump = Sink("DO_0").Events();
    ASSERT_EQ(pump.size(), 2u);  // the address 5 of the DO wins over the AO's
    EXPECT_EQ(pump[0]->GetUnsigned(), 2u);
    EXPECT_EQ(pump[1]->GetUnsigned(), 1u);
    const auto setpoint = Sink("AO_1").Events();
    ASSERT_EQ(setpoint.size(), 1u);
    EXPECT_DOUBLE_EQ(setpoint[0]->GetDouble(), 12.5);
    EXPECT_TRUE(Sink("AO_2").Events().empty());
}

TEST_F(SmsFixture, CommandsNotAllowedAndRebootGiveTheirAnswerAndEventsKeepFlowing) {
    MakeSms({{"DI", "Door", "", "1"}, {"DO", "Pump", "5", "1"}}, "<SmsPerDay>50</SmsPerDay>");
    StartDaemon();
    Incoming("CTRL", "5 ON");
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent()[0], "Control Failed: Not Allowed in QNV");
    Incoming("REBOOT");
    Incoming("hello");
    ASSERT_TRUE(WaitFor([&] { return TempDir::Read(dir / "daemon.log").find("RECEIVED hello") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(dir / "local/stamp_reboot.txt"));
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(Sent()[1].rfind("Event: Door = ON (", 0), 0u);
    EXPECT_TRUE(Sink("DO_1").Events().empty());
}

TEST_F(SmsFixture, PermittedRebootOnlyLeavesItsStamp) {
    MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>50</SmsPerDay><AllowReboot>true</AllowReboot>");
    StartDaemon();
    Incoming("REBOOT");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "local/stamp_reboot.txt"); }));
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent()[0].rfind("Event: Door = ON (", 0), 0u);
}

TEST_F(SmsFixture, TheDailyLimitAndItsClearing) {
    auto& s = MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>2</SmsPerDay>");
    StartDaemon();
    Incoming("one");
    Incoming("two");
    Incoming("three");
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent()[0], "MAXSMS");
    EXPECT_EQ(s.GetSmsCount(), 2u);
    // At the limit events are dropped, not queued.
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    ASSERT_TRUE(WaitFor([&] { return Object("DI_0").GetBuffer()->GetQueueSize() == 0; }));
    Incoming("CSC");
    ASSERT_TRUE(WaitFor([&] { return TempDir::Read(dir / "local/+3725550100/sms_counter").rfind("0\n", 0) == 0; }));
    Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(1, 0, Now()));
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(Sent()[1].rfind("Event: Door = OFF (", 0), 0u);
    EXPECT_EQ(Sent().size(), 2u);  // "CSC" was not answered
}

TEST_F(SmsFixture, TheCounterStartsANewDayAtTheLocalDateChange) {
    auto& s = MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>5</SmsPerDay>");
    const std::string first = TempDir::Read(dir / "local/+3725550100/sms_counter");
    EXPECT_EQ(first.rfind("0\n", 0), 0u) << first;
    s.IncrementSmsCounter();
    s.IncrementSmsCounter();
    // A restart on the same day keeps the count.
    MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>5</SmsPerDay>");
    EXPECT_EQ(sms->GetSmsCount(), 2u);
    LogCapture log;
    SetNow(Now() + pt::hours(24));
    EXPECT_EQ(sms->GetSmsCount(), 0u);
    EXPECT_EQ(log.Count("SMS counter file error: File too old or ivalid date"), 1u);
    dir.Write("local/+3725550100/sms_counter", "abc\n2024-Jun-21 12:00:00\n");
    MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>5</SmsPerDay>");
    EXPECT_EQ(sms->GetSmsCount(), 0u);
    // A time that is not as the counter writes it starts a new count; the date parser never
    // sees it (its year conversion overflowed on "32031").
    dir.Write("local/+3725550100/sms_counter", "2\n32031-Mar-9 00:00:00\n");
    MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>5</SmsPerDay>");
    EXPECT_EQ(sms->GetSmsCount(), 0u);
}

TEST_F(SmsFixture, ABadNumberOrAMissingLimitAtConfiguration) {
    LogCapture log;
    auto& bad = MakeSms({{"DI", "Door", "", "1"}}, "<SmsPerDay>5</SmsPerDay>", "../x");
    EXPECT_FALSE(bad.IsInitialized() && fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "tmp/../x"));
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_EQ(log.Count("Phone number is not valid"), 1u);
    auto& good = MakeSms({{"DI", "Door", "", "1"}}, "");
    EXPECT_EQ(good.GetSmsPerDay(), 50u);
    EXPECT_EQ(log.Count("SmsPerDay missing"), 1u);
    EXPECT_TRUE(Gateway::Protocol::Sms::IsValidPhoneNumber("+3725550100"));
    EXPECT_TRUE(Gateway::Protocol::Sms::IsValidPhoneNumber("5550100"));
    for (const char* n : {"", "+", "../x", "12 34", "+37/2"}) EXPECT_FALSE(Gateway::Protocol::Sms::IsValidPhoneNumber(n)) << n;
}

// A daemon slower than the events: the full buffer loses its oldest events, told at WARN the
// first time and then counted, and once the buffers have room again the total is told.
TEST_F(SmsFixture, EventsLostToAFullBufferAreWarnedOnceThenCounted) {
    LogCapture log;
    auto& s = MakeSms({{"DI", "Pump", "", "1"}}, "<SmsPerDay>2</SmsPerDay>");
    ASSERT_TRUE(s.IsInitialized());
    fs::remove(Exchange() / "stamp_sent");  // the daemon is busy
    const pt::ptime t = At("2024-06-21 12:00:00");
    // The buffer holds 100 events: 130 lose 30, then 20 more lose 20.
    for (int i = 0; i < 130; ++i) {
        Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(i % 2 == 0 ? 2 : 1, 0, t + pt::seconds(i)));
    }
    // The first drop the protocol sees is warned (how many it finds at once depends on when its
    // thread looks), every later one only counted.
    const std::string warned = "SMS +3725550100: the SMS daemon sends slower than the events come: buffer DI_0_buf full";
    ASSERT_TRUE(WaitFor([&] { return log.Count(warned) == 1; })) << ::testing::PrintToString(log.Messages());
    for (int i = 130; i < 150; ++i) {
        Push(Object("DI_0"), Gateway::Value::MakeDigitalInputEvent(i % 2 == 0 ? 2 : 1, 0, t + pt::seconds(i)));
    }
    ASSERT_TRUE(WaitFor([&] { return Object("DI_0").GetBuffer()->GetOverflowCount() == 50u; }));
    // The daemon sends two, the daily limit clears the buffers: they have room again.
    dir.Write("tmp/+3725550100/stamp_sent", "");
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return log.Count("the buffers have room again; 50 events were dropped while they were full") == 1; },
                        std::chrono::seconds(30)))
        << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(log.Count(warned), 1u) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(log.Count("ERROR"), 0u);
}
