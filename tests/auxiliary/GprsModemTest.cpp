// The GPRS modem channel: the chat script and the start script under temporary roots, the
// modem's GPIO lines on the board tests' fake board, and the CDMA chat file's factory rule.
#include <gtest/gtest.h>

#include "auxiliary/AuxiliaryChannels.h"
#include "auxiliary/GprsModem.h"
#include "board/FakeBoardRoot.h"
#include "board/HalBase.h"
#include "port/FakePort.h"
#include "port/PortSetup.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using lumox::test::LogCapture;
using lumox::test::TempDir;
namespace fs = std::filesystem;

// The pointer is open to the tests, and setting it to null stands for a unit without a hardware
// abstraction.
class HalGateway : public lumox::test::FakeGateway {
public:
    boost::shared_ptr<libcpp::Hardware::HalBase> GetHal() override { return hal; }
    boost::shared_ptr<libcpp::Hardware::HalBase> hal;
};

// A channel whose active port carries the port element of the setup.
class PortChannel : public lumox::test::FakeChannel {
public:
    PortChannel(lumox::test::FakeGateway& gateway, const XmlConfig::XMLNodeExt& channel)
        : FakeChannel(gateway, "gprs", channel),
          port_(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(channel.GetChild("Port")),
                                                          nullptr)) {}
    PortSharedPtr GetActivePort() override { return port_; }

private:
    PortSharedPtr port_;
};

class GprsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.gprs.cdma-chat.path", boost::any(fs::path(dir / "etc/ppp/peers/cdma_chat")));
        settings.Set("protocol.gprs.start-script.path", boost::any(fs::path(dir / "usr/local/bin/ppp/StartPPP")));
        // Only the directory is made. The start script is left out, so a test that needs it has to
        // call StartScript().
        fs::create_directories(dir / "etc/ppp/peers");
        board.DefineLine(20, 60, "_DIRECTION=out\n");
        board.DefineLine(21, 61, "", "1");
        // Fetched when the fake board and its two lines are in place.
        gateway.hal = libcpp::Hardware::HalBase::getHal();
    }
    // The modem was built with a pointer to the channel and goes before it. The two settings
    // outlive the fixture and name paths in a directory that is about to vanish, so they are
    // erased.
    void TearDown() override {
        modem.reset();
        channel.reset();
        Gateway::System::Settings::Instance().Erase("protocol.gprs.cdma-chat.path");
        Gateway::System::Settings::Instance().Erase("protocol.gprs.start-script.path");
    }

    // Builds the modem but does not configure it, so that a test can open its log first or expect
    // Configure() to throw. The reference is good until the next Make().
    Gateway::Protocol::GprsModemVxq& Make(const std::string& portMore, const std::string& protocolMore = "") {
        const std::string text = "<Channel id=\"chan_g\"><Port class=\"SerialPort\">" + portMore +
                                 "</Port><Device id=\"dev\"><Protocol id=\"gprs_1\" comment=\"modem\"><Type>GPRS "
                                 "Modem</Type>" +
                                 protocolMore + "</Protocol></Device></Channel>";
        setup = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Channel"));
        // Taken away before the channel it points to is replaced by the new one.
        modem.reset();
        channel = std::make_unique<PortChannel>(gateway, setup);
        modem = std::make_unique<Gateway::Protocol::GprsModemVxq>(channel.get(), nullptr, setup.GetChild("Device"));
        return *modem;
    }
    void StartScript() { dir.Write("usr/local/bin/ppp/StartPPP", "#!/bin/sh\n"); }
    // The chat script lies beside the CDMA file whose path is in the settings; no setting here
    // names it directly.
    std::string Chat() const { return TempDir::Read(dir / "etc/ppp/peers/sim1_chat"); }

    TempDir dir;
    lumox::test::FakeBoardRoot board;
    HalGateway gateway;
    XmlConfig::XMLNodeExt setup;
    std::unique_ptr<PortChannel> channel;
    std::unique_ptr<Gateway::Protocol::GprsModemVxq> modem;
};

}  // namespace

TEST_F(GprsFixture, TheChatScriptIsWrittenWithoutCarriageReturns) {
    StartScript();
    LogCapture log;
    // The script has to be in a CDATA section, as plain text in this element is not taken for one.
    auto& m = Make("<ConnectionCheckPeriod>45</ConnectionCheckPeriod><ChatFile><![CDATA[ABORT BUSY\r\n'' AT\r\nOK "
                   "ATDT*99#\r\n]]></ChatFile>");
    m.Configure(setup);
    EXPECT_TRUE(m.IsConfigured());
    EXPECT_EQ(m.GetConnectionCheckPeriod(), 45u);
    // Each of the three CR LF pairs becomes a single line feed, and the rest is unchanged.
    EXPECT_EQ(Chat(), "ABORT BUSY\n'' AT\nOK ATDT*99#\n");
    EXPECT_EQ(log.Count("Using chat from .bin"), 1u);
    EXPECT_EQ(log.Count("Initialization OK"), 1u);
    // A file left under this name would mean that the writing of the script did not come to its
    // end.
    EXPECT_FALSE(fs::exists(dir / "etc/ppp/peers/sim1_chat.new"));
}

TEST_F(GprsFixture, AChatScriptWithControlBytesIsRefusedAndTheOldOneKept) {
    StartScript();
    dir.Write("etc/ppp/peers/sim1_chat", "old\n");
    // The escape ends before the Z, which is no hexadecimal digit, so the script holds the byte 1
    // followed by a Z.
    auto& m = Make(std::string("<ChatFile><![CDATA[AT\x01Z\r\n]]></ChatFile>"));
    EXPECT_THROW(m.Configure(setup), std::runtime_error);
    EXPECT_FALSE(m.IsConfigured());
    // The script is checked before the file is touched, so a refused one costs nothing.
    EXPECT_EQ(Chat(), "old\n");
    // A NUL cannot travel in the XML text: the cleaning refuses it on its own.
    EXPECT_THROW(Gateway::Protocol::CleanChatScript(std::string("AT\0Z", 4)), std::runtime_error);
    // Tab and line feed are let through and the carriage return is dropped: six characters go in,
    // five come out.
    EXPECT_EQ(Gateway::Protocol::CleanChatScript("A\tB\r\nC"), "A\tB\nC");
}

TEST_F(GprsFixture, PlainTextInTheChatElementAndNoChatElementLeaveTheChatFiles) {
    StartScript();
    dir.Write("etc/ppp/peers/sim1_chat", "old\n");
    LogCapture log;
    Make("<ChatFile>AT plain</ChatFile>").Configure(setup);
    EXPECT_EQ(Chat(), "old\n");
    Make("").Configure(setup);
    EXPECT_EQ(Chat(), "old\n");
    // One line for two configurations, so only one of the two cases reports an empty chat file.
    EXPECT_EQ(log.Count("Chat file is empty, using sim1_chat or sim2_chat"), 1u);
}

TEST_F(GprsFixture, ConnectionCheckPeriodDefaults) {
    StartScript();
    // A zero, a text that is no number and a missing element all end at the same 20 seconds; none
    // of them stops the configuration.
    for (const char* text : {"<ConnectionCheckPeriod>0</ConnectionCheckPeriod>",
                             "<ConnectionCheckPeriod>soon</ConnectionCheckPeriod>", ""}) {
        LogCapture log;
        auto& m = Make(text);
        m.Configure(setup);
        EXPECT_EQ(m.GetConnectionCheckPeriod(), 20u) << text;
        EXPECT_EQ(log.Count("Connection check period: 20 seconds (default)"), 1u) << text;
    }
}

TEST_F(GprsFixture, AMissingStartScriptStopsConfiguration) {
    LogCapture log;
    auto& m = Make("<ChatFile><![CDATA[AT\n]]></ChatFile>");
    // Does not throw, unlike a refused chat script: the caller learns of it from IsConfigured()
    // and the log.
    m.Configure(setup);
    EXPECT_FALSE(m.IsConfigured());
    EXPECT_EQ(log.Count("GPRS initialization aborted, StartPPP script does not exist"), 1u);
    EXPECT_EQ(log.Count("Initialization OK"), 0u);
    // The chat script itself was good, but the start script is looked for before anything is
    // written.
    EXPECT_FALSE(fs::exists(dir / "etc/ppp/peers/sim1_chat"));
}

TEST_F(GprsFixture, WithoutAHardwareAbstractionNothingHappens) {
    StartScript();
    // The start script is there, so the missing hardware is the only thing that can stop the
    // configuration.
    gateway.hal.reset();
    auto& m = Make("<ChatFile><![CDATA[AT\n]]></ChatFile>");
    // Opened after Make(), so that lines logged while building do not count.
    LogCapture log;
    m.Configure(setup);
    EXPECT_FALSE(m.IsConfigured());
    // Only the mode lines of the edition class; the channel's part logs nothing.
    EXPECT_EQ(log.Count("Connection check period"), 0u);
    EXPECT_EQ(log.Count("GPIO"), 0u);
    EXPECT_EQ(log.Count("Initialization OK"), 0u);
    EXPECT_FALSE(fs::exists(dir / "etc/ppp/peers/sim1_chat"));
}

TEST_F(GprsFixture, TheModemLinesAreTakenByMode) {
    StartScript();
    // Without a Modem element the mode is 3G.
    auto& m3 = Make("");
    m3.Configure(setup);
    EXPECT_TRUE(m3.Is3G());
    ASSERT_TRUE(m3.GetStatusInput());
    ASSERT_TRUE(m3.GetSupplyOutput());
    EXPECT_EQ(m3.GetStatusInput(), gateway.hal->Create<libcpp::Hardware::DigitalInput>(21));
    EXPECT_EQ(m3.GetSupplyOutput(), gateway.hal->Create<libcpp::Hardware::DigitalOutput>(20));
    EXPECT_TRUE(m3.GetStatusInput()->IsAvailable());
    EXPECT_TRUE(m3.GetSupplyOutput()->IsAvailable());

    LogCapture log;
    // Destroys the first modem, so m3 must not be used from here on.
    auto& m2 = Make("", "<Modem>2G</Modem>");
    m2.Configure(setup);
    EXPECT_FALSE(m2.Is3G());
    EXPECT_TRUE(m2.GetStatusInput());
    // In 2G mode the status line is still taken, but the supply line is left alone.
    EXPECT_FALSE(m2.GetSupplyOutput());
    EXPECT_EQ(log.Count("Using 2G modem"), 1u);
}

TEST_F(GprsFixture, ACdmaChatFileLeavesTheChannelWithoutModem) {
    // The registration is shared by all factories, which is why it is undone at the end of the
    // test.
    Gateway::Protocol::RegisterAuxiliaryChannels();
    ProtocolFactory factory;
    CSetupProtocol record(CSetupProtocol::PROTOCOL_GPRS_MODEM, 1, true, 0);
    // Called for the channel and the parsed setup; the modem it builds is not the one under test.
    Make("");
    // The factory gives out a bare pointer that the caller has to delete.
    std::unique_ptr<CProtocol> made(factory.Create(channel.get(), &record, setup.GetChild("Device")));
    EXPECT_NE(dynamic_cast<Gateway::Protocol::GprsModemVxq*>(made.get()), nullptr);
    made.reset();
    // Empty, as it is the presence of the file that counts and not its content.
    dir.Write("etc/ppp/peers/cdma_chat", "");
    // A new factory, made when the file is there, so the result holds whether the file is looked
    // for on construction or in Create().
    ProtocolFactory later;
    EXPECT_EQ(later.Create(channel.get(), &record, setup.GetChild("Device")), nullptr);
    ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_GPRS_MODEM);
}
