// The core of a unit of a redundant pair against a python3-websockets partner: the secondary
// stands by, says go and takes over; the primary waits for the go or for its initial wait.
#include "CoreFixture.h"

#include "core/RedundancyServer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

#include <filesystem>

using namespace lumox::test;

namespace {

std::unique_ptr<ChildProcess> Peer(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {SystemPython(), SourcePath("tests/core/peers/redundancy_peer.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(argv);
}

bool PeerSaid(ChildProcess& peer, const std::string& line, int ms = 30000) { return peer.WaitForLine(line, ms); }

// A unit with one controlled-station channel in the redundancy group.
std::string PairDevice(const std::string& mode, const std::string& link, unsigned initialMs, uint16_t slavePort) {
    return R"(<Device id="GW">
  <PriSec mode=")" + mode + "\" " + link + "><InitialInterval>" + std::to_string(initialMs) + R"(</InitialInterval></PriSec>
  <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask><Gateway>0.0.0.0</Gateway></Interface></Interfaces>
  <Channel id="chan_0" comment="Control centre">
    <Port class="TcpIpServer" priSecId="1"><PortNumber>)" + std::to_string(slavePort) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
    <Device id="dev_0_0"><Protocol id="iec104s" comment="Control centre slave"><Type isMaster="0" SubVersion="0">IEC104</Type>
      <Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress>
        <AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>
      <TimeSync isEnabled="false"/></Protocol></Device>
  </Channel>
</Device>)";
}

class RedundancyCoreTest : public CoreFixture {
protected:
    void SetUp() override {
        extraArgs_ = {"--prisec.partner.address=127.0.0.1"};
        CoreFixture::SetUp();
    }
    std::filesystem::path Errors() const { return dir_.Path() / "var" / "errors"; }
};

TEST_F(RedundancyCoreTest, TheSecondaryStandsBySaysGoAndTakesOverWhenThePrimaryGoes) {
    LogCapture prisec("PRISEC");
    const uint16_t link = FreePortNumber();
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(link) + "\"", 60000, FreePortNumber()));
    gateway.Configure();
    gateway.ConfigureChannels();
    gateway.ConfigureTasks();
    ASSERT_NE(gateway.GetPriSecServer(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_initialized"));

    auto primary = Peer({"client", "ws://127.0.0.1:" + std::to_string(link), "--hold", "2"});
    ASSERT_TRUE(PeerSaid(*primary, "OPEN"));
    EXPECT_TRUE(PeerSaid(*primary, R"(MSG {"TYPE": "SEC_ACTION_GO"})"));
    EXPECT_EQ(prisec.Count("INFO Sec Mode 1. Begin"), 1u);
    EXPECT_EQ(prisec.Count("INFO Sec Mode 1. Sent 0 events to sync"), 1u);
    auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels().at(0));
    ASSERT_NE(channel, nullptr);
    channel->initialized = false;
    // The primary goes: the secondary takes over, polls again and reports itself not initialised
    // until its channels are initialised again.
    ASSERT_TRUE(PeerSaid(*primary, "HELD"));
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO Mode 2") == 1; }, std::chrono::seconds(20)));
    EXPECT_GE(channel->triggered.load(), 1);
    EXPECT_FALSE(Gateway::System::ValueStore::GetBool("isGatewayInitialized"));
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_not_initialized"));
    EXPECT_FALSE(std::filesystem::exists(Errors() / "gateway_initialized"));
    channel->initialized = true;
    EXPECT_TRUE(WaitFor([&] { return Gateway::System::ValueStore::GetBool("isGatewayInitialized"); },
                        std::chrono::seconds(20)));
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_initialized"));
    EXPECT_FALSE(std::filesystem::exists(Errors() / "gateway_not_initialized"));
}

TEST_F(RedundancyCoreTest, ASecondaryAloneTakesOverAfterItsInitialWait) {
    LogCapture prisec("PRISEC");
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(FreePortNumber()) + "\"", 200, FreePortNumber()));
    gateway.Configure();
    gateway.ConfigureChannels();
    gateway.ConfigureTasks();
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO Mode 2") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(prisec.Count("Sec Mode 1"), 0u);
}

TEST_F(RedundancyCoreTest, ASecondaryWithoutPartnerAddressServesNoLink) {
    LogCapture prisec("PRISEC");
    Gateway::System::Settings::Instance().Set("prisec.partner.address", boost::any(std::string()));
    CGateway& gateway = Make(PairDevice("sec", "wsport=\"" + std::to_string(FreePortNumber()) + "\"", 200, FreePortNumber()));
    gateway.Configure();
    EXPECT_EQ(prisec.Count("FATAL SEC setup error: prisec.partner.address is not set"), 1u);
    EXPECT_EQ(gateway.GetPriSecServer(), nullptr);
}

TEST_F(RedundancyCoreTest, ThePrimaryStartsItsChannelsOnTheGoAndOnlyWarnsOnAnother) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    const uint16_t link = FreePortNumber();
    auto secondary = Peer({"server", std::to_string(link), "--go", "2"});
    ASSERT_TRUE(PeerSaid(*secondary, "LISTENING"));
    CGateway& gateway = Make(PairDevice("pri", "wsip=\"127.0.0.1\" wsport=\"" + std::to_string(link) + "\"", 60000,
                                        FreePortNumber()));
    gateway.Configure();
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("INFO PRI buffer sync count: 0, time: ") == 1; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(prisec.Count("INFO PRI recv go from Sec"), 1u);
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitFor([&] { return prisec.Count("WARN Pri recv more than one go from Sec") == 1; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(snapshots.Count("'Configure Gateway Channels Done'"), 1u);
    auto* channel = dynamic_cast<Gateway::Core::PlainChannel*>(gateway.GetChannels().at(0));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->started.load(), 1);
}

TEST_F(RedundancyCoreTest, APrimaryAloneStartsItsChannelsWhenItsWaitRunsOut) {
    LogCapture prisec("PRISEC");
    LogCapture snapshots("Snapshots.Db");
    CGateway& gateway = Make(PairDevice("pri", "wsip=\"127.0.0.1\" wsport=\"" + std::to_string(FreePortNumber()) + "\"",
                                        300, FreePortNumber()));
    gateway.Configure();
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(prisec.Count("INFO PRI initialWait timer expired"), 1u);
    EXPECT_EQ(snapshots.Count("'Configure Gateway Channels Done'"), 1u);
    EXPECT_EQ(prisec.Count("PRI recv go"), 0u);
}

}  // namespace
