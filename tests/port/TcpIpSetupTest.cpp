/*
 * Checks how interface, server and client setups are built by hand, written as XML, read back from
 * port elements, and turned into command lines. The reading tests go through an InterfaceList over
 * the kInterfaces text, which makes an interface when it is first asked for, so what a list holds
 * depends on the calls made before. The test of Up and Down sends its commands to a record file
 * through a process-wide setting, which it must erase again at its end.
 */
#include "support/LogCapture.h"
#include "PortTestSupport.h"

#include "port/TcpIpSetup.h"
#include "runtime/Settings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Gateway::Port;
using namespace Gateway::Port::Network;
using lumox::test::LogCapture;
using porttest::Parse;

namespace {

// Flattens the direct children to "name=text" in document order, so one comparison covers names,
// values and order. An element without text gives a null pointer, which must not reach
// std::string, hence the empty fallback.
std::vector<std::string> Children(const SetupNode& node) {
    std::vector<std::string> out;
    for (int i = 0; i < node.nChildNode(); ++i) {
        XMLNode child = node.getChildNode(i);
        out.push_back(std::string(child.getName()) + "=" + (child.getText() ? child.getText() : ""));
    }
    return out;
}

// eth0 is complete, and its Gateway is there to show that reading ignores it. eth1 lacks a Netmask
// and serves as the interface that fails to load.
const char* kInterfaces =
    "<Interfaces>"
    "<Interface name=\"eth0\"><IpAddress>192.168.1.5</IpAddress><Netmask>255.255.255.0</Netmask>"
    "<Gateway>192.168.1.1</Gateway></Interface>"
    "<Interface name=\"eth1\"><IpAddress>10.0.0.5</IpAddress></Interface>"
    "</Interfaces>";

}  // namespace

TEST(TcpIpSetupTest, NetmaskFromPrefixLength) {
    // A prefix of 25 sets three full bytes and one high bit, so the last byte is 128. The lengths
    // 0 and 32 are the ends of the range, and 40 is held at 32 bits.
    const std::pair<unsigned, const char*> cases[] = {
        {24, "255.255.255.0"}, {25, "255.255.255.128"}, {0, "0.0.0.0"}, {32, "255.255.255.255"},
        {8, "255.0.0.0"},      {1, "128.0.0.0"},        {40, "255.255.255.255"},
    };
    for (const auto& c : cases) EXPECT_EQ(InterfaceSetup::NetmaskOf(c.first).ToString(), c.second) << c.first;
}

TEST(TcpIpSetupTest, ServerAndClientWriteThemselvesAsXml) {
    // The setups below are given the address of this local, so it has to be declared before them
    // to outlive them.
    InterfaceSetup eth0("eth0", IpAddress("192.168.1.5"), 24, IpAddress(0, 0, 0, 0));
    TcpIpServerSetup server(&eth0, 2404, 1, IpAddress("192.168.1.0"));
    SetupNode node = SetupNode::CreateTopNode("Port");
    server.ToXml(node);
    EXPECT_STREQ(node.getAttribute("class"), "TcpIpServer");
    EXPECT_EQ(Children(node), (std::vector<std::string>{"PortNumber=2404", "ClientIpMask=192.168.1.0", "Interface=eth0"}));
    EXPECT_EQ(server.GetTypeId(), 6002u);
    std::ostringstream printed;
    server.Print(printed);
    EXPECT_EQ(printed.str(), "192.168.1.0:2404");

    TcpIpClientSetup client(&eth0, IpAddress("192.168.1.10"), 2404);
    // The node already has a class. ToXml has to replace the value "x", since a second attribute
    // of the same name would leave the first one to be found.
    SetupNode clientNode = Parse("<Port class=\"x\"/>");
    client.ToXml(clientNode);
    EXPECT_STREQ(clientNode.getAttribute("class"), "TcpIpClient");
    // The client writes its address under IpAddress where the server writes ClientIpMask. The
    // order of the children is part of the check.
    EXPECT_EQ(Children(clientNode), (std::vector<std::string>{"PortNumber=2404", "IpAddress=192.168.1.10", "Interface=eth0"}));
    std::ostringstream clientPrinted;
    client.Print(clientPrinted);
    EXPECT_EQ(clientPrinted.str(), "192.168.1.10:2404");
    EXPECT_EQ(client.GetTypeId(), 6003u);
}

TEST(TcpIpSetupTest, SetupsFromPortElementsShareTheirInterface) {
    InterfaceList list(Parse(kInterfaces));
    std::unique_ptr<TcpIpServerSetup> server(ReadTcpIpServerSetup(
        Parse("<Port class=\"TcpIpServer\"><PortNumber>2404</PortNumber><Interface>eth0</Interface></Port>"), list));
    // The blanks around 65535 show that the number is trimmed, and the value is the highest one
    // accepted.
    std::unique_ptr<TcpIpClientSetup> client(ReadTcpIpClientSetup(
        Parse("<Port class=\"TcpIpClient\"><IpAddress>10.1.1.1</IpAddress><PortNumber> 65535 </PortNumber>"
              "<Interface>eth0</Interface></Port>"),
        list));
    EXPECT_EQ(server->GetPortNumber(), 2404);
    EXPECT_EQ(server->GetClientIpMask().ToString(), "0.0.0.0");  // no mask: every client
    EXPECT_EQ(client->GetPortNumber(), 65535);
    EXPECT_EQ(client->GetIpAddress().ToString(), "10.1.1.1");
    // Both elements name eth0, so both setups must hold the same interface pointer. The list then
    // counts 1, although its XML describes two, because nobody has asked for eth1 yet.
    EXPECT_EQ(server->GetInterface(), client->GetInterface());
    EXPECT_EQ(list.Size(), 1u);
    EXPECT_EQ(server->GetInterface()->GetNetmask().ToString(), "255.255.255.0");
    // Interfaces made from the setup have no default gateway.
    EXPECT_EQ(server->GetInterface()->GetDefaultGateway().ToString(), "0.0.0.0");

    try {
        // Without a PortNumber the element is incomplete as well, yet the error expected is the
        // one about the unknown interface.
        ReadTcpIpServerSetup(Parse("<Port class=\"TcpIpServer\"><Interface>eth9</Interface></Port>"), list);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to find interface");
    }
    // The list was built from the same XML without an error; the incomplete element is only
    // noticed when eth1 is requested.
    EXPECT_THROW(list.GetInterface("eth1"), EmptyNodeException);  // no Netmask
    EXPECT_THROW(list.Find("eth9"), std::runtime_error);
    EXPECT_THROW(list.Add(nullptr), std::runtime_error);
}

TEST(TcpIpSetupTest, InterfaceWrittenAndReadBackHasNoGateway) {
    // Prefix 16 has to come back as 255.255.0.0. The gateway is set here but is lost on the way
    // through XML, while printing the original setup below still shows it.
    InterfaceSetup setup("eth2", IpAddress("172.16.0.2"), 16, IpAddress("172.16.0.1"));
    SetupNode interfaces = SetupNode::CreateTopNode("Interfaces");
    interfaces.addChild(setup.ToXml());
    InterfaceList list(interfaces);
    Interface& read = list.GetInterface("eth2");
    EXPECT_EQ(read.GetSetup().GetIpAddress().ToString(), "172.16.0.2");
    EXPECT_EQ(read.GetSetup().GetNetmask().ToString(), "255.255.0.0");
    EXPECT_EQ(read.GetSetup().GetDefaultGateway().ToString(), "0.0.0.0");
    std::ostringstream printed;
    setup.Print(printed);
    EXPECT_EQ(printed.str(),
              "InterfaceSetup:\nName: eth2\nIp address: 172.16.0.2\nSubnet mask: 255.255.0.0\nDefault gw: 172.16.0.1\n");
}

// Up and Down through the recording system actions: the exact command lines, and nothing at
// all for a name or an address that could carry anything else.
TEST(TcpIpSetupTest, UpAndDownRunTheToolsOnlyForCheckedValues) {
    lumox::test::TempDir dir;
    const auto record = dir / "actions.txt";
    // The settings object is shared by the whole process, so the value set here stays in force
    // until the Erase at the end of the test.
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("system.actions.record", std::filesystem::path(record));
    LogCapture log("Gateway.Port.Interface");

    struct Case {
        const char* name;
        const char* address;
        const char* gateway;
        bool runs;
        const char* lines;
    } cases[] = {
        {"eth0", "192.168.1.5", "0.0.0.0", true,
         "run ifconfig eth0 down\nrun ifconfig eth0 192.168.1.5 netmask 255.255.255.0\n"},
        {"eth0:1", "10.0.0.2", "10.0.0.1", true,
         "run ifconfig eth0:1 down\nrun ifconfig eth0:1 10.0.0.2 netmask 255.255.255.0\n"
         "run route add default gw 10.0.0.1\n"},
        {"eth0;reboot", "10.0.0.2", "0.0.0.0", false, ""},
        {"", "10.0.0.2", "0.0.0.0", false, ""},
        {"averyverylongname0", "10.0.0.2", "0.0.0.0", false, ""},
        {"eth0", "10.0.0.1;reboot", "0.0.0.0", false, ""},
        {"eth0", "10.0.0.2", "10.0.0.1 && reboot", false, ""},
        {"eth0", "300.1.1.1", "0.0.0.0", false, ""},
    };
    for (const auto& c : cases) {
        // Each case must see its own lines only. A refused case writes no file, and Read is then
        // expected to give an empty text.
        std::filesystem::remove(record);
        Interface interface(new InterfaceSetup(c.name, IpAddress(c.address), 24, IpAddress(c.gateway)));
        EXPECT_EQ(interface.Up(), c.runs) << c.name << " " << c.address;
        EXPECT_EQ(lumox::test::TempDir::Read(record), c.lines) << c.name << " " << c.address;
    }
    // Six cases have runs set to false, one message each. The count is taken before the Down
    // calls, whose refusal could add to it.
    EXPECT_EQ(log.Count("refused, nothing run"), 6u);

    std::filesystem::remove(record);
    Interface good(new InterfaceSetup("wlan0", IpAddress("10.0.0.2"), 24, IpAddress(0, 0, 0, 0)));
    EXPECT_TRUE(good.Down());
    // A blank in the name would split it into two arguments of the command, so Down refuses it and
    // the record keeps only the wlan0 line.
    Interface bad(new InterfaceSetup("wlan0 x", IpAddress("10.0.0.2"), 24, IpAddress(0, 0, 0, 0)));
    EXPECT_FALSE(bad.Down());
    EXPECT_EQ(lumox::test::TempDir::Read(record), "run ifconfig wlan0 down\n");
    settings.Erase("system.actions.record");
}

TEST(TcpIpSetupTest, ListPrintsEveryInterface) {
    InterfaceList list(Parse(kInterfaces));
    // Loads eth0 into the list, which would otherwise print nothing. eth1 is never requested and
    // so does not appear in the expected text.
    list.GetInterface("eth0");
    std::ostringstream printed;
    printed << list;
    EXPECT_EQ(printed.str(),
              "eth0InterfaceSetup:\nName: eth0\nIp address: 192.168.1.5\nSubnet mask: 255.255.255.0\n"
              "Default gw: 0.0.0.0\n\n\n");
}

TEST(TcpIpSetupTest, APortNumberOutsideOneTo65535ReadsAsZero) {
    // Covers numbers just outside the range, signs, trailing characters, an exponent and a value
    // too large for 32 bits. The whole text has to be digits: "12a" is not read as 12.
    for (const char* text : {"0", "65536", "70000", "-5", "abc", "", "12a", "4464x", "1e3", "+80", "99999999999"}) {
        EXPECT_EQ(ParseTcpPortNumber(text), 0) << text;
    }
    EXPECT_EQ(ParseTcpPortNumber(nullptr), 0);
    EXPECT_EQ(ParseTcpPortNumber("1"), 1);
    EXPECT_EQ(ParseTcpPortNumber("65535"), 65535);
    // Tabs and line ends around the digits are accepted, as they occur in indented XML.
    EXPECT_EQ(ParseTcpPortNumber("\t2404\n"), 2404);
    // Before, 70000 wrapped to 4464 and -5 to 65531.
    InterfaceList list(Parse(kInterfaces));
    // Reading the element does not throw for a bad number; the setup is made and carries port 0.
    std::unique_ptr<TcpIpClientSetup> client(ReadTcpIpClientSetup(
        Parse("<Port class=\"TcpIpClient\"><IpAddress>10.1.1.1</IpAddress><PortNumber>70000</PortNumber>"
              "<Interface>eth0</Interface></Port>"),
        list));
    EXPECT_EQ(client->GetPortNumber(), 0);
}
