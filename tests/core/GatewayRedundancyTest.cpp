// The core of a unit of a redundant pair against a python3-websockets partner: the secondary
// stands by, says go and takes over; the primary waits for the go or for its initial wait.
#include "CoreFixture.h"
#include "RedundancyPeer.h"

#include "core/RedundancyServer.h"
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"

#include <nlohmann/json.hpp>
#include "support/ChildProcess.h"
#include "support/FreePort.h"

#include <filesystem>

using namespace lumox::test;

namespace {

// The time is an upper limit for the partner process to print the line, generous because that
// process has to start first.
bool PeerSaid(ChildProcess& peer, const std::string& line, int ms = 30000) { return peer.WaitForLine(line, ms); }

// A unit with one controlled-station channel in the redundancy group.
std::string PairDevice(const std::string& mode, const std::string& link, unsigned initialMs, uint16_t slavePort,
                       const std::string& objects = "") {
    // The link text goes unchanged into the PriSec element, so the caller supplies whole
    // attributes with their quotes: wsport for a secondary, wsip and wsport for a primary. The
    // initial wait is in milliseconds. The slave port belongs to the station channel and has to
    // differ from the link port. Objects, if given, land inside the Device, behind its Protocol.
    return R"(<Device id="GW">
  <PriSec mode=")" + mode + "\" " + link + "><InitialInterval>" + std::to_string(initialMs) + R"(</InitialInterval></PriSec>
  <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask><Gateway>0.0.0.0</Gateway></Interface></Interfaces>
  <Channel id="chan_0" comment="Control centre">
    <Port class="TcpIpServer" priSecId="1"><PortNumber>)" + std::to_string(slavePort) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
    <Device id="dev_0_0"><Protocol id="iec104s" comment="Control centre slave"><Type isMaster="0" SubVersion="0">IEC104</Type>
      <Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress>
        <AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>
      <TimeSync isEnabled="false"/></Protocol>)" + objects + R"(</Device>
  </Channel>
</Device>)";
}

class RedundancyCoreTest : public CoreFixture {
protected:
    void SetUp() override {
        // The argument is filled in before the base SetUp runs, so that the partner address is
        // already there when the fixture starts up.
        extraArgs_ = {"--prisec.partner.address=127.0.0.1"};
        CoreFixture::SetUp();
    }
    // Folder of the marker files that show from outside whether the unit counts as initialised.
    std::filesystem::path Errors() const { return dir_.Path() / "var" / "errors"; }
};

TEST_F(RedundancyCoreTest, TheSecondaryStandsBySaysGoAndTakesOverWhenThePrimaryGoes) {
    LogCapture prisec("PRISEC");
    // The port is chosen up front because both sides need the number: the gateway to listen on it
    // and the partner to connect to it.
    const uint16_t link = FreePortNumber();
    // The initial wait of 60 seconds is longer than any single wait below, so the takeover should
    // come from the primary leaving and not from the timer.
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(link) + "\"", 60000, FreePortNumber()));
    gateway.Configure();
    // On a secondary the test calls the channel and task steps itself, in this order after
    // Configure. The primary tests below call Configure alone, and the gateway does the rest on
    // the go or when its wait runs out.
    gateway.ConfigureChannels();
    gateway.ConfigureTasks();
    ASSERT_NE(gateway.GetPriSecServer(), nullptr);
    // A unit standing by counts as initialised although its channel has not been asked yet.
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_initialized"));
    // A pair without a shared key is warned about once, at the start.
    EXPECT_EQ(prisec.Count("WARN no prisec.shared-key.path"), 1u);

    // The channel is not initialised once the secondary takes over (nothing asks it before).
    auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels().at(0));
    ASSERT_NE(channel, nullptr);
    channel->initialized = false;
    // The primary goes as soon as it has the go, however long that takes.
    const std::string go = R"({"TYPE": "SEC_ACTION_GO"})";
    auto primary =
        RedundancyPeerProcess({"client", "ws://127.0.0.1:" + std::to_string(link), "--until", go, "--hold", "60"});
    ASSERT_TRUE(PeerSaid(*primary, "OPEN"));
    EXPECT_TRUE(PeerSaid(*primary, "MSG " + go));
    EXPECT_EQ(prisec.Count("INFO Sec Mode 1. Begin"), 1u);
    // The secondary logs what it handed over after it sent the go.
    EXPECT_TRUE(WaitFor([&] { return prisec.Count("INFO Sec Mode 1. Sent 0 events to sync") == 1; },
                        std::chrono::seconds(20)));
    // The primary went: the secondary takes over, polls again and reports itself not initialised
    // until its channels are initialised again.
    ASSERT_TRUE(PeerSaid(*primary, "DONE"));
    // This log line marks the takeover. The checks that follow do not wait again, so they rely on
    // the polling, the flag and the files having changed by then.
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO Mode 2") == 1; }, std::chrono::seconds(20)));
    // Polling may already have run more than once, so the count has a lower bound and no exact
    // value.
    EXPECT_GE(channel->triggered.load(), 1);
    EXPECT_FALSE(Gateway::System::ValueStore::GetBool("isGatewayInitialized"));
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_not_initialized"));
    EXPECT_FALSE(std::filesystem::exists(Errors() / "gateway_initialized"));
    // The test does not call CheckInitialization from here on; the gateway's own check has to
    // notice that the channel is ready.
    channel->initialized = true;
    // The flag is set before its file is written: wait for both.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Gateway::System::ValueStore::GetBool("isGatewayInitialized") &&
                   std::filesystem::exists(Errors() / "gateway_initialized");
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_initialized"));
    EXPECT_FALSE(std::filesystem::exists(Errors() / "gateway_not_initialized"));
}

TEST_F(RedundancyCoreTest, HandedOverEventsKeepTheirKindAndStayUntilThePrimaryErasesThem) {
    LogCapture prisec("PRISEC");
    const uint16_t link = FreePortNumber();
    // The Buffer ids are the names used further on: the object locator finds the buffers by them,
    // and the handed-over messages carry them as "bid".
    const std::string objects = R"(<Objects>
      <Object type="DI" id="DI_S104_0" comment="Breaker"><Address>100</Address><SubType>Single</SubType><Buffer id="DI_104_0"><Depth>100</Depth></Buffer></Object>
      <Object type="AI" id="AI_S104_1" comment="Voltage"><Address>200</Address><SubType>Float</SubType><Buffer id="B104_1"><Depth>100</Depth></Buffer></Object>
    </Objects>)";
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(link) + "\"", 60000, FreePortNumber(), objects));
    gateway.Configure();
    gateway.ConfigureChannels();
    gateway.ConfigureTasks();
    using Gateway::Database::DataEventBufferInterface;
    // The buffers are made from the setup, so they can be looked up only after Configure.
    auto* di = Gateway::ObjectLocator::GetChecked<DataEventBufferInterface>("DI_104_0");
    auto* ai = Gateway::ObjectLocator::GetChecked<DataEventBufferInterface>("B104_1");
    // A fixed time lets the message's "t" be compared exactly, in epoch milliseconds.
    const auto time = Gateway::Value::FromEpochMilliseconds(1765900000000);
    // Both events are pushed before any partner connects, so they are waiting when the link opens,
    // and the log has to speak of 2 events.
    di->Push(Gateway::Value::MakeDigitalInputEvent(2, 0, time));
    ai->Push(Gateway::Value::MakeAnalogEvent(231.5, 0, time));

    // The primary confirms what it applied as soon as it is connected.
    auto primary = RedundancyPeerProcess({"client", "ws://127.0.0.1:" + std::to_string(link), "--send",
                         R"({"TYPE": "PRI_BUFFER_SYNC", "count": 2})", "--hold", "60"});
    // The text is compared with the space after the colon, exactly as the secondary sends it.
    EXPECT_TRUE(PeerSaid(*primary, R"(MSG {"TYPE": "SEC_ACTION_GO"})"));
    EXPECT_TRUE(WaitFor([&] { return prisec.Count("INFO Sec Mode 1. Sent 2 events to sync") == 1; },
                        std::chrono::seconds(20)));
    std::vector<nlohmann::json> events;
    for (const auto& line : primary->Lines()) {
        // The go message also starts with "MSG ", so the second condition picks out the buffer
        // events. Dropping those four characters leaves plain JSON for the parser.
        if (line.rfind("MSG ", 0) == 0 && line.find("BUFF_EVT") != std::string::npos) {
            events.push_back(nlohmann::json::parse(line.substr(4)));
        }
    }
    // The count is checked before the map is built, because two events with the same buffer id
    // would overwrite each other there.
    ASSERT_EQ(events.size(), 2u);
    // Sorting by buffer id keeps the test independent of the order in which the two buffers are
    // sent.
    std::map<std::string, nlohmann::json> byBuffer;
    for (const auto& e : events) byBuffer[e.at("bid")] = e;
    EXPECT_EQ(byBuffer["DI_104_0"].at("k"), "DI");
    EXPECT_EQ(byBuffer["DI_104_0"].at("v"), 2.0);
    EXPECT_EQ(byBuffer["B104_1"].at("k"), "AI");
    // 231.5 has an exact binary form, so it survives the way through JSON and can be compared
    // without a tolerance.
    EXPECT_EQ(byBuffer["B104_1"].at("v"), 231.5);
    EXPECT_EQ(byBuffer["B104_1"].at("t"), 1765900000000u);
    // Both buffers are mirrored by the primary (every input kind is): each keeps its event until
    // the primary's station erases it there.
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO SEC erased 0 handed-over events the primary confirmed") == 1; },
                        std::chrono::seconds(20)));
    // The queue is read under the buffer's own mutex because the gateway's threads are still
    // running. Although the partner confirmed a count of 2, nothing was erased, and each queue
    // still holds its one event.
    std::lock_guard<std::mutex> diLock(di->GetMutex());
    EXPECT_EQ(di->GetQueueSize(), 1u);
    std::lock_guard<std::mutex> aiLock(ai->GetMutex());
    EXPECT_EQ(ai->GetQueueSize(), 1u);
}

TEST_F(RedundancyCoreTest, ASecondaryAloneTakesOverAfterItsInitialWait) {
    LogCapture prisec("PRISEC");
    // No partner process is started, so nothing but the 200 ms initial wait can bring the unit to
    // Mode 2.
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(FreePortNumber()) + "\"", 200, FreePortNumber()));
    gateway.Configure();
    gateway.ConfigureChannels();
    gateway.ConfigureTasks();
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO Mode 2") == 1; }, std::chrono::seconds(20)));
    // Without a partner the unit goes straight to Mode 2; the hand-over stage must not appear in
    // the log at all.
    EXPECT_EQ(prisec.Count("Sec Mode 1"), 0u);
}

TEST_F(RedundancyCoreTest, ASecondaryWithoutPartnerAddressServesNoLink) {
    LogCapture prisec("PRISEC");
    // This replaces the address that SetUp passed in, and must happen before Configure reads it.
    // The value is wrapped as a std::string because boost::any gives it back only under the exact
    // type stored.
    Gateway::System::Settings::Instance().Set("prisec.partner.address", boost::any(std::string()));
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(FreePortNumber()) + "\"", 200, FreePortNumber()));
    gateway.Configure();
    EXPECT_EQ(prisec.Count("FATAL SEC setup error: prisec.partner.address is not set"), 1u);
    // Configure returns normally after the error but leaves no server, so callers of
    // GetPriSecServer must expect null.
    EXPECT_EQ(gateway.GetPriSecServer(), nullptr);
}

TEST_F(RedundancyCoreTest, ThePrimaryStartsItsChannelsOnTheGoAndOnlyWarnsOnAnother) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    const uint16_t link = FreePortNumber();
    // The secondary hands over an analog event, a message for a buffer the primary lacks and a
    // text that is no JSON, then says go twice.
    auto secondary = RedundancyPeerProcess({"server", std::to_string(link), "--go", "2", "--send",
                           R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"B104_1","eid":41,"f":0,"is_time":false,"k":"AI","v":231.5})",
                           "--send", R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"nowhere","eid":1,"f":0,"is_time":false,"v":true})",
                           "--send", "not json"});
    // The partner has to be listening before the gateway is configured, because here the primary
    // is the side that connects.
    ASSERT_TRUE(PeerSaid(*secondary, "LISTENING"));
    const std::string objects = R"(<Objects>
      <Object type="AI" id="AI_S104_1" comment="Voltage"><Address>200</Address><SubType>Float</SubType><Buffer id="B104_1"><Depth>100</Depth></Buffer></Object>
    </Objects>)";
    CGateway& gateway = Make(PairDevice("pri", "wsip=\"127.0.0.1\" wsport=\"" + std::to_string(link) + "\"", 60000,
                                        FreePortNumber(), objects));
    // Nothing but Configure is called here; the channels and tasks must start from inside the
    // gateway once the go arrives.
    gateway.Configure();
    // Of the three texts one is applied, one has no matching buffer and one does not parse. They
    // show up as a count of 1, one miss and one warning, and a bad text does not stop the ones
    // after it. The search text ends before the measured time.
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO PRI buffer sync count: 1, time: ") == 1; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(prisec.Count("INFO PRI buffer sync miss: "), 1u);
    EXPECT_EQ(prisec.Count("WARN PRI e: "), 1u);
    // The primary confirms the number of events it applied, 1, and not the number of texts it
    // received.
    EXPECT_TRUE(PeerSaid(*secondary, R"(MSG {"TYPE":"PRI_BUFFER_SYNC","count":1})"));
    {
        auto* buffer = Gateway::ObjectLocator::GetChecked<Gateway::Database::DataEventBufferInterface>("B104_1");
        // The lock ends with this block, so the buffer is free again before the test waits for the
        // gateway to start its channels and tasks.
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        // Front is read next, which needs an entry in the queue, hence the ASSERT.
        ASSERT_EQ(buffer->GetQueueSize(), 1u);
        // The event keeps the number the secondary gave it, the message's "eid" of 41, instead of
        // getting a new one.
        EXPECT_EQ(buffer->Front()->GetSeq(), 41u);
        EXPECT_EQ(buffer->Front()->GetEvent()->GetObjectType(), Gateway::Object::AI);
        EXPECT_EQ(buffer->Front()->GetEvent()->GetDoublePoint(), 231.5);
    }
    EXPECT_EQ(prisec.Count("INFO PRI recv go from Sec"), 1u);
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; }, std::chrono::seconds(20)));
    // The second go has to be seen before the counts below are read; otherwise a second start of
    // the channels could still be on its way and go unnoticed.
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("WARN Pri recv more than one go from Sec") == 1; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(snapshots.Count("'Configure Gateway Channels Done'"), 1u);
    auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels().at(0));
    ASSERT_NE(channel, nullptr);
    // Two go messages must still start the channel just once.
    EXPECT_EQ(channel->started.load(), 1);
}

// A secondary that keeps sending events and never says go: the primary's initial wait ends at
// its time all the same, and its channels start while the texts still come.
TEST_F(RedundancyCoreTest, APrimaryWhoseSecondaryKeepsSendingStartsWhenItsWaitRunsOut) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    const uint16_t link = FreePortNumber();
    // This partner says no go at all. The id in front of the colon names the buffer of the object
    // below, so the flood has a buffer to go to.
    auto secondary = RedundancyPeerProcess({"server", std::to_string(link), "--go", "0", "--flood", "B104_2:25"});
    ASSERT_TRUE(PeerSaid(*secondary, "LISTENING"));
    const std::string objects = R"(<Objects>
      <Object type="AI" id="AI_S104_2" comment="Voltage"><Address>200</Address><SubType>Float</SubType><Buffer id="B104_2"><Depth>100</Depth></Buffer></Object>
    </Objects>)";
    CGateway& gateway = Make(PairDevice("pri", "wsip=\"127.0.0.1\" wsport=\"" + std::to_string(link) + "\"", 2000,
                                        FreePortNumber(), objects));
    // The clock starts before Configure, so the measured time includes the 2 second wait. A steady
    // clock is not disturbed when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    gateway.Configure();
    // The flood must be running during the wait, or the test would show no more than the one with
    // a primary alone.
    ASSERT_TRUE(PeerSaid(*secondary, "FLOODING"));
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; }, std::chrono::seconds(20)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The limit leaves room for a slow machine beyond the 2 seconds, but is tighter than the 20
    // seconds allowed above, so a wait stretched by incoming texts fails here.
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(prisec.Count("INFO PRI initialWait timer expired"), 1u);
    // With no go in the log, the expired timer is what started the channels.
    EXPECT_EQ(prisec.Count("PRI recv go"), 0u);
    // Still sending.
    EXPECT_FALSE(secondary->WaitForLine("FLOODED", 100));
}

TEST_F(RedundancyCoreTest, APrimaryAloneStartsItsChannelsWhenItsWaitRunsOut) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    // Nobody listens on the link port, so the primary gets no connection and has to rely on its
    // 300 ms wait.
    CGateway& gateway = Make(PairDevice("pri", "wsip=\"127.0.0.1\" wsport=\"" + std::to_string(FreePortNumber()) + "\"",
                                        300, FreePortNumber()));
    gateway.Configure();
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(prisec.Count("INFO PRI initialWait timer expired"), 1u);
    // The timer path does the channel step too, and once only, just as the go does.
    EXPECT_EQ(snapshots.Count("'Configure Gateway Channels Done'"), 1u);
    EXPECT_EQ(prisec.Count("PRI recv go"), 0u);
}

}  // namespace
