// Every master's log lines name the channel and the device they are about. Each protocol type
// is made by the protocol factory from a setup as the gateway core makes it (a channel with a
// comment and no "logger" attribute, a device whose protocol has a comment), on the gateway's
// channel of self-scheduled protocols over a line nobody answers, and runs until its channel has
// counted a time-out.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Iec62056Fixture.h"
#include "dnp3stack/DNP3Manager.h"
#include "masters/dnp3/Dnp3Master.h"
#include "masters/iec62056/Iec62056Registration.h"
#include "masters/lumox/LumoxRegistration.h"
#include "masters/spabus/SpaBusRegistration.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/XmlSetupAdapter.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using namespace lumox::test;

struct Case {
    std::string name;
    // The Protocol element's content after its comment, and the objects.
    std::string protocol;
    std::string objects;
    // The DNP3 master takes its transport from the Port element and is made from the channel's
    // node; the others read the line the channel gives them.
    bool dnp3;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

std::string Object(const std::string& type, const std::string& id, const std::string& address,
                   const std::string& more = "") {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" oldId=\"0\"><Address" + more + ">" + address +
           "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
}

class LogNamesTest : public ::testing::TestWithParam<Case>, public ObjectRecorder {
protected:
    void SetUp() override {
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        InstallRecordingFactories(sinks, buffers);
        Gateway::Protocol::Lumox::RegisterLumoxMaster();
        Gateway::Protocol::Iec62056::RegisterIec62056();
        Gateway::Protocol::SpaBus::RegisterSpaBusMaster();
        ProtocolFactory::Register(CSetupProtocol::PROTOCOL_DNP3_MASTER, [this](const ProtocolFactory::Arguments& a) {
            return new Gateway::Protocol::Dnp3::Dnp3Master(a.channel, nullptr, a.node, &manager);
        });
    }
    void TearDown() override {
        // The gateway's order: the channel goes before its protocol.
        cycle.reset();
        protocol.reset();
        manager.Shutdown();
        gateway.reset();
        adapter.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

    Gateway::Dnp3Stack::DNP3Manager manager{1, "Gateway.Dnp3"};
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> adapter;
    std::unique_ptr<Iec62056Gateway> gateway;
    LinePair line;
    std::unique_ptr<Channel2> cycle;
    std::unique_ptr<CProtocol> protocol;
};

TEST_P(LogNamesTest, EveryLineNamesItsChannelAndItsDevice) {
    const Case& c = GetParam();
    const std::string port =
        c.dnp3 ? "<Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>" +
                     std::to_string(lumox::test::FreePortNumber()) + "</PortNumber></Port>"
               : "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>9600</Baudrate></Port>";
    const std::string text = "<Setup><Device id=\"gw\"><Channel id=\"chan_7\" comment=\"Feeder 7\">" + port +
                             "<Device id=\"dev_7_0\"><Protocol id=\"p_7\" comment=\"Meter A\">" + c.protocol +
                             "<TimeSync isEnabled=\"false\"/>" +
                             "<PollingTimeout>200</PollingTimeout><CommunicationDelay>20</CommunicationDelay>"
                             "<TimeoutRemoveCount>2</TimeoutRemoveCount><Status ref=\"DI_99_status\"/>"
                             "</Protocol><Objects>" +
                             c.objects + "</Objects></Device></Channel></Device></Setup>";
    const XmlConfig::XMLNodeExt setup(XMLNode::parseString(text.c_str(), "Setup"));
    adapter = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setup.GetChild("Device"));
    gateway = std::make_unique<Iec62056Gateway>();
    gateway->setup = adapter.get();
    const XmlConfig::XMLNodeExt channelNode = setup.GetChild("Device").GetChild("Channel");

    LogCapture log("Gateway", log4cxx::Level::getDebug());
    cycle = std::make_unique<Channel2>(gateway.get(), nullptr, channelNode);
    if (!c.dnp3) cycle->AddPort(line.port);
    ProtocolFactory factory;
    CSetupProtocol* setupProtocol = adapter->GetChannel(0)->GetProtocol(0);
    protocol.reset(factory.Create(cycle.get(), setupProtocol,
                                  SetupNode(c.dnp3 ? channelNode : channelNode.GetChild("Device"))));
    ASSERT_NE(nullptr, protocol);
    protocol->SetId("p_7");
    protocol->Register();
    protocol->ConfigureProtocolNode();
    cycle->Start();
    // The channel counts the unanswered line as a time-out on the protocol's logger.
    ASSERT_TRUE(WaitFor([&] { return log.Count("WARN Timeout: no answer within ") >= 1; }, std::chrono::seconds(10)))
        << c.name << ::testing::PrintToString(log.Lines());
    // The DNP3 stack's channel has tried its connection.
    if (c.dnp3) {
        ASSERT_TRUE(WaitFor([&] { return log.Count("open of 127.0.0.1:") >= 1; }, std::chrono::seconds(10)));
    }
    cycle.reset();

    const std::string channelLogger = "Gateway.Feeder 7";
    const std::string deviceLogger = "Gateway.Feeder 7.Meter A";
    EXPECT_EQ(deviceLogger, protocol->GetLogger()->getName());
    std::set<std::string> loggers;
    std::size_t deviceLines = 0;
    std::size_t stackLines = 0;
    for (const LogLine& line : log.Records()) {
        loggers.insert(line.logger);
        EXPECT_NE('.', line.logger.back()) << line.logger << " - " << line.message;
        const bool ofDevice = line.logger.find("Feeder 7.Meter A") != std::string::npos;
        deviceLines += ofDevice ? 1 : 0;
        // Below the channel: the channel's own lines, its port's, or the device's.
        if (line.logger.rfind(channelLogger, 0) == 0) {
            const std::string below = line.logger.substr(channelLogger.size());
            EXPECT_TRUE(below.empty() || below.rfind(".port", 0) == 0 || line.logger.rfind(deviceLogger, 0) == 0)
                << line.logger << " - " << line.message;
        }
        // The DNP3 stack's lines name the device too.
        if (line.logger.rfind("Gateway.Dnp3.", 0) == 0) {
            EXPECT_TRUE(ofDevice) << line.logger << " - " << line.message;
            ++stackLines;
        }
    }
    std::string all;
    for (const std::string& logger : loggers) all += logger + "\n";
    EXPECT_GE(deviceLines, 3u) << all;
    if (c.dnp3) {
        EXPECT_GE(stackLines, 1u) << all;
    }
    bool timeoutOfDevice = false;
    for (const LogLine& line : log.Of(deviceLogger)) timeoutOfDevice = timeoutOfDevice || line.message.rfind("Timeout: ", 0) == 0;
    EXPECT_TRUE(timeoutOfDevice) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Masters, LogNamesTest,
    ::testing::Values(
        Case{"Dnp3", "<Type isMaster=\"1\">DNP3 v</Type><Address><Local>1</Local><Remote>1024</Remote></Address>",
             Object("DI", "DI_0", "0"), true},
        Case{"Lumox", "<Type isMaster=\"1\" SubVersion=\"6\">Lumox v</Type><Address>1</Address>",
             Object("DI", "DI_0", "1"), false},
        Case{"Iec62056Master", "<Type isMaster=\"1\">IEC 62056-21</Type><Address>1</Address><Mode>C</Mode>",
             Object("CN", "CN_0", "1.8.0"), false},
        Case{"SpaBus", "<Type isMaster=\"1\" SubVersion=\"9\">Spabus Standard</Type><Address><LinkAddress>1"
                       "</LinkAddress></Address>",
             Object("AI", "AI_0", "1", " channelNumber=\"1\" dataType=\"I\""), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
