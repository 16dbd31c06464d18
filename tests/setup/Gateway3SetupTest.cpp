// The binary setup as the gateway core sees it: channels, protocols and port setups filled from
// the records, and the XML setup generated from them.
// Set LUMOX_UPDATE_GOLDEN=1 to rewrite the golden files after a reviewed change.
#include "Vx2TestSupport.h"
#include "port/PortSetup.h"
#include "port/TcpIpSetup.h"
#include "setup/Gateway3Setup.h"
#include "setup/Vx2PortSetup.h"
#include "support/Golden.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lumox::test::setup {
namespace {

using Gateway::Port::PortSetup;
using Gateway::Port::Network::TcpIpClientSetup;
using Gateway::Port::Network::TcpIpServerSetup;

void CompareWithGolden(const std::string& text, const std::string& name) {
    lumox::test::CompareWithGoldenFile(text, SourcePath("tests/setup/golden/" + name));
}

struct Loaded {
    TempDir dir;
    std::unique_ptr<Gateway3Setup> setup = std::make_unique<DavoveVx3Setup>();
    explicit Loaded(const std::string& scenario) {
        setup->ReadSetupFromBinaryFile(MakeFile(scenario, dir).c_str());
        setup->fillGatewaySetupStructures();
    }
};

TEST(Gateway3Setup, ChannelsProtocolsAndPortSetupsFromTheRecords) {
    LogCapture fill("fillGatewaySetupStructures");
    Loaded l("gateway");
    Gateway3Setup& s = *l.setup;
    // One channel per port record, then the internal channel.
    ASSERT_EQ(s.GetChannelCount(), 6u);
    EXPECT_EQ(s.GetChannel(5)->GetComment(), "internalChannel");
    EXPECT_EQ(s.GetChannel(0)->GetComment(), "line A");
    EXPECT_EQ(s.GetChannel(2)->GetComment(), "channel2");

    // Port 0: the master line with two protocols; the device without objects takes no number.
    CSetupChannel* line = s.GetChannel(0);
    ASSERT_EQ(line->GetProtocolCount(), 2u);
    CSetupProtocol* meter = line->GetProtocol(0);
    CSetupProtocol* second = line->GetProtocol(1);
    EXPECT_EQ(meter->GetType(), CSetupProtocol::PROTOCOL_IEC101_UB_MASTER);
    EXPECT_EQ(meter->GetUniqueProtocolId(), 0u);
    EXPECT_EQ(second->GetUniqueProtocolId(), 1u);
    EXPECT_EQ(meter->GetComment(), "meter line");
    EXPECT_EQ(second->GetComment(), "protocol2");
    // The status DI is the device's first object; its links start at the second one.
    auto* status = dynamic_cast<CSetupStatusDi*>(meter->GetConf(6));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->GetStatusDi(), s.GetObjects()->getObjectByInsertionIndex(0));
    auto* links = dynamic_cast<CSetupMasterObjects*>(meter->GetConf(1));
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(links->getAnalogInputCount(), 1u);
    EXPECT_EQ(links->getDigitalOutputCount(), 1u);
    EXPECT_EQ(links->getDigitalInputCount(), 1u);
    // Signal blocking: the insertion index of the object with that slave address.
    EXPECT_EQ(meter->GetSignalBlockingAddress(), 2);
    // An unknown blocking address blocks nothing and says so.
    EXPECT_EQ(second->GetSignalBlockingAddress(), -1);
    EXPECT_EQ(fill.Count("ERROR Signal blocking address 999 of device 2 names no object"), 1u);
    // The unknown-type record keeps its place: the CI after it is still linked as the CI.
    auto* secondLinks = dynamic_cast<CSetupMasterObjects*>(second->GetConf(1));
    ASSERT_NE(secondLinks, nullptr);
    EXPECT_EQ(secondLinks->getCounterInputCount(), 1u);
    EXPECT_EQ(secondLinks->getDigitalInputCount(), 0u);

    // Slave ports carry their slave protocol; the device on a slave port makes none.
    ASSERT_EQ(s.GetChannel(1)->GetProtocolCount(), 1u);
    EXPECT_EQ(s.GetChannel(1)->GetProtocol(0)->GetType(), CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE);
    EXPECT_EQ(s.GetChannel(2)->GetProtocol(0)->GetType(), CSetupProtocol::PROTOCOL_IEC104_SLAVE);
    ASSERT_EQ(s.GetChannel(4)->GetProtocolCount(), 1u);
    EXPECT_EQ(s.GetChannel(4)->GetProtocol(0)->GetType(), CSetupProtocol::PROTOCOL_MODBUS_MASTER);
    EXPECT_EQ(s.GetChannel(4)->GetProtocol(0)->GetUniqueProtocolId(), 0u);

    // Port setups: serial, TCP server on its own alias, TCP client on eth0 (communicationMode 5).
    ASSERT_EQ(s.GetPortSetupCount(), 5u);
    EXPECT_EQ(s.GetPortSetupOf(0)->GetTypeId(), 6001u);
    auto* server = dynamic_cast<TcpIpServerSetup*>(s.GetPortSetupOf(2));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetPortNumber(), 2404);
    EXPECT_EQ(server->GetInterface()->GetName(), "eth0:2");
    auto* client = dynamic_cast<TcpIpClientSetup*>(s.GetPortSetupOf(4));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetIpAddress().ToString(), "192.168.1.50");
    EXPECT_EQ(client->GetPortNumber(), 502);
    EXPECT_EQ(client->GetInterface()->GetName(), "eth0");
    EXPECT_EQ(s.Ports().getCommunicationMode(4), 3u);
    EXPECT_EQ(s.GetPortSetupOf(5), nullptr);

    // eth0 from the General record (10.10.0.5, 8 host bits), then the alias.
    ASSERT_EQ(s.GetInterfaces().size(), 2u);
    std::ostringstream eth0;
    s.GetInterfaces()[0]->Print(eth0);
    EXPECT_NE(eth0.str().find("10.10.0.5"), std::string::npos) << eth0.str();
    EXPECT_EQ(s.GetInterfaces()[0]->GetNetmask().ToString(), "255.255.255.0");
    EXPECT_EQ(s.GetInterfaces()[0]->GetDefaultGateway().ToString(), "192.168.0.1");
    EXPECT_EQ(s.GetInterfaces()[1]->GetNetmask().ToString(), "255.255.0.0");
}

TEST(Gateway3Setup, GeneratedXmlMatchesTheGoldenFile) {
    Loaded l("gateway");
    SetupNode& node = l.setup->GetNode();
    ASSERT_STREQ(node.getName(), "Setup");
    CompareWithGolden(node.createXMLString(1), "gateway-setup.xml");
    // Generated once: a second call gives the same tree.
    EXPECT_TRUE(l.setup->GetNode() == node);
    // The device node is a copy of the generated <Device>.
    EXPECT_STREQ(l.setup->GetSetupNode().getName(), "Device");
    EXPECT_FALSE(l.setup->GetSetupNode() == node.getChildNode("Device"));
    // Without a <QNV> the version is the General record's.
    EXPECT_EQ(l.setup->GetQnvVersion(), 2150u);
    // The port setups hold the generated <Port> elements.
    EXPECT_TRUE(l.setup->GetPortSetupOf(0)->GetNode() ==
                node.getChildNodeWithAttribute("Device", "id", "Gateway")
                    .getChildNodeWithAttribute("Channel", "id", "chan_0")
                    .getChildNode("Port"));
}

// Each protocol names the Device element generated for it, so that the core makes it there and
// not on the element its device number would point at.
TEST(Gateway3Setup, EachProtocolNamesTheDeviceElementGeneratedForIt) {
    Loaded l("gateway");
    SetupNode& node = l.setup->GetNode();
    const XMLNode channel =
        node.getChildNodeWithAttribute("Device", "id", "Gateway").getChildNodeWithAttribute("Channel", "id", "chan_0");
    CSetupChannel* line = l.setup->GetChannel(0);
    ASSERT_EQ(line->GetProtocolCount(), 2u);
    for (unsigned m = 0; m < 2; ++m) {
        const std::string id = line->GetProtocol(static_cast<int>(m))->GetDeviceElementId();
        EXPECT_EQ(id, "dev_0_" + std::to_string(m));
        const XMLNode device = channel.getChildNodeWithAttribute("Device", "id", id.c_str());
        EXPECT_STREQ(device.getChildNode("Protocol").getAttribute("id"), ("prot_0_" + std::to_string(m)).c_str());
    }
}

TEST(Gateway3Setup, GeneratedSerialPortKeepsEchoSuppression) {
    Loaded l("gateway");
    SetupNode port = l.setup->GetNode()
                         .getChildNode("Device")
                         .getChildNodeWithAttribute("Channel", "id", "chan_0")
                         .getChildNode("Port");
    ASSERT_FALSE(port.isEmpty());
    libcpp::Configuration::SerialPortConfTemplate read(port);
    EXPECT_TRUE(read.GetEchoSuppress());
    EXPECT_EQ(read.GetBaudrate(), 19200u);
    EXPECT_EQ(read.GetParity(), Gateway::Port::SerialPortSetup::ParityEven);
}

TEST(Gateway3Setup, RedundancyMemberPortJoinsTheGroupChannel) {
    Loaded l("gateway");
    SetupNode device = l.setup->GetNode().getChildNode("Device");
    XMLNode group = device.getChildNodeWithAttribute("Channel", "id", "chan_1");
    EXPECT_EQ(group.nChildNode("Port"), 2);
    EXPECT_TRUE(device.getChildNodeWithAttribute("Channel", "id", "chan_3").isEmpty());
    // The member's port element carries the member's own line and is the member's setup node.
    EXPECT_STREQ(group.getChildNode("Port", 1).getChildNode("Name").getText(), "4");
    EXPECT_TRUE(l.setup->GetPortSetupOf(3)->GetNode() == group.getChildNode("Port", 1));
}

TEST(Gateway3Setup, GroupHeadWrittenAfterItsMemberKeepsItsOwnPortFirst) {
    // The member (a master line) is written in the first pass, its slave head in the second.
    Loaded l("groupmaster");
    XMLNode group = l.setup->GetNode().getChildNode("Device").getChildNodeWithAttribute("Channel", "id", "chan_0");
    ASSERT_EQ(group.nChildNode("Port"), 2);
    EXPECT_STREQ(group.getChildNode("Port", 0).getChildNode("Name").getText(), "1");
    EXPECT_STREQ(group.getChildNode("Port", 1).getChildNode("Name").getText(), "2");
    EXPECT_TRUE(l.setup->GetPortSetupOf(0)->GetNode() == group.getChildNode("Port", 0));
    EXPECT_TRUE(l.setup->GetPortSetupOf(1)->GetNode() == group.getChildNode("Port", 1));
}

TEST(Gateway3Setup, TypeTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "IEC101UnBalanced"}, {1, "IEC101UnBalanced"}, {2, "IEC101Balanced"}, {3, "IEC103"}, {4, "IEC104"},
        {9, "IEC104"}, {5, "MODBUS"}, {6, "None"}, {12, "None"}, {13, "None"}, {310, "None"}, {401, "None"},
        {402, "None"}, {7, "SPA-bus"}, {8, "IEC61850"}, {10, "IEC62056-21"}, {11, "IEC62056-21"}, {14, "SMS"},
        {15, "ModBus"}, {37, "DALI"}, {200, "GwModule"}, {255, "Virtual"}, {300, "Vx3Rtc"}, {400, "Webserver"},
        {16, ""}, {34, ""}, {38, ""}, {100, ""}, {1000, ""}};
    for (const auto& [type, text] : cases) EXPECT_STREQ(Gateway3Setup::TypeText(type), text) << type;
}

TEST(Gateway3Setup, SetupTextMatchesTheGoldenFile) {
    Loaded l("gateway");
    CompareWithGolden(l.setup->GetSetupText(), "gateway-setup-text.txt");
}

TEST(Gateway3Setup, XmlSectionOfTheFileIsTheStartingPoint) {
    LogCapture node("Gateway.Setup.Node");
    Loaded l("gatewayxml");
    ASSERT_FALSE(l.setup->GetXmlSection().isEmpty());
    SetupNode& setup = l.setup->GetNode();
    EXPECT_EQ(node.Count("INFO XML Setup found in binary file. Device Id: unit7"), 1u);
    EXPECT_EQ(setup.nChildNode("Device"), 1);
    XMLNode device = setup.getChildNode("Device");
    // The tool's own chan_1 element is reused and keeps the tool's comment, once.
    XMLNode chan1 = device.getChildNodeWithAttribute("Channel", "id", "chan_1");
    EXPECT_STREQ(chan1.getAttribute("comment", 0), "from tool");
    EXPECT_EQ(chan1.getAttribute("comment", 1), nullptr);
    EXPECT_EQ(chan1.nChildNode("Port"), 2);
    EXPECT_EQ(l.setup->GetQnvVersion(), 2170u);
    // What is written out parses again.
    XMLResults results;
    XMLNode again = XMLNode::parseString(setup.createXMLString(0).c_str(), "Setup", &results);
    EXPECT_EQ(results.error, eXMLErrorNone) << results.message;
}

TEST(Gateway3Setup, XmlSectionKeptAsItIsWhenTheGenerateBitIsClear) {
    LogCapture node("Gateway.Setup.Node");
    Loaded l("gatewayxmlkept");
    SetupNode& setup = l.setup->GetNode();
    EXPECT_EQ(node.Count("INFO Bin Setup generate bit not set"), 1u);
    EXPECT_EQ(setup.createXMLString(0), "<Setup device=\"unit7\"><Other/><Device id=\"unit7\"/></Setup>");
    EXPECT_EQ(l.setup->GetQnvVersion(), 2150u);
}

TEST(Gateway3Setup, BrokenXmlSectionIsLoggedAndTheSetupGeneratedFromTheRecords) {
    LogCapture setupLog("Gateway.Setup");
    Loaded l("gatewayxmlbroken");
    EXPECT_EQ(setupLog.Count("ERROR Failed to parse XML setup: "), 1u);
    EXPECT_TRUE(l.setup->GetXmlSection().isEmpty());
    SetupNode& setup = l.setup->GetNode();
    EXPECT_STREQ(setup.getAttribute("device"), "Gateway");
    EXPECT_EQ(setup.getChildNode("Device").nChildNode("Channel"), 4);
}

TEST(Gateway3Setup, VersionTexts) {
    struct Case {
        const char* version;
        unsigned expected;
    } cases[] = {{"2.1.0.2170", 2170}, {"1.0", 0}, {"1.0.", 2150}, {"", 2150}, {"10", 2150}, {"6.1.x", 0}};
    for (const Case& c : cases) {
        Loaded l("gateway");
        l.setup->GetNode();
        SetupNode qnv = l.setup->GetSetupNode().AddChild("QNV");
        SetupNode version = qnv.AddChild("Version");
        if (*c.version) version.addText(c.version);
        EXPECT_EQ(l.setup->GetQnvVersion(), c.expected) << c.version;
    }
}

TEST(Gateway3Setup, DefaultWithoutPortsSkipsTheTcpIpRecordOfPort255) {
    LogCapture tcp("Binary_SetupTcpIpPorts");
    DavoveVx3Setup s;
    s.SetDefaultPortCount(0);
    s.ResetSetupToDefaults();
    s.fillGatewaySetupStructures();
    EXPECT_EQ(s.GetChannelCount(), 1u);  // the internal channel only
    EXPECT_EQ(s.GetPortSetupCount(), 0u);
    EXPECT_EQ(tcp.Count("WARN TCP/IP record 0 names port index 255"), 1u);
    EXPECT_STREQ(s.GetNode().getName(), "Setup");
}

TEST(Gateway3Setup, DefaultWithFourPortsEndsOnATcpServer) {
    DavoveVx3Setup s;
    s.SetDefaultPortCount(4);
    s.ResetSetupToDefaults();
    s.fillGatewaySetupStructures();
    ASSERT_EQ(s.GetPortSetupCount(), 4u);
    EXPECT_EQ(s.GetPortSetupOf(3)->GetTypeId(), 6002u);
    EXPECT_EQ(s.GetPortSetupOf(0)->GetTypeId(), 6001u);
}

TEST(Gateway3Setup, TcpIpModeWithoutItsRecordRaises) {
    TempDir dir;
    DavoveVx3Setup s;
    s.ReadSetupFromBinaryFile(MakeFile("plain", dir).c_str());
    try {
        s.fillGatewaySetupStructures();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "TCP/IP port index( 0 ) is missing in configuration file");
    }
}

TEST(Gateway3Setup, VirtualPortCarriesItsSerialSetup) {
    TempDir dir;
    DavoveVx3Setup s;
    s.AddVirtualPort(2);  // port number = physical port id + 1
    s.ReadSetupFromBinaryFile(MakeFile("gateway", dir).c_str());
    s.fillGatewaySetupStructures();
    auto* virtualPort = dynamic_cast<Gateway::Port::VirtualPortSetup*>(s.GetPortSetupOf(1));
    ASSERT_NE(virtualPort, nullptr);
    ASSERT_NE(virtualPort->GetSerialSetup(), nullptr);
    EXPECT_EQ(virtualPort->GetSerialSetup()->GetPortNumber(), 2u);
    EXPECT_EQ(s.GetPortSetupOf(0)->GetTypeId(), 6001u);
}

TEST(Gateway3Setup, RtcMasterProtocol) {
    DavoveVx3Setup s;
    std::unique_ptr<CSetupProtocol> rtc(s.CreateRtcMasterProtocol());
    EXPECT_EQ(rtc->GetType(), CSetupProtocol::PROTOCOL_VX3_RTC_MASTER);
    EXPECT_TRUE(rtc->IsMaster());
    EXPECT_EQ(rtc->GetComment(), "RtcMaster");
    auto* general = dynamic_cast<CSetupGeneralConf*>(rtc->GetConf(0));
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->GetPollingTimeoutMsec(), 500u);
}

}  // namespace
}  // namespace lumox::test::setup
