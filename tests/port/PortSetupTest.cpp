/*
 * Checks that port setups are read from a Port element, printed as one line of text and written
 * back as XML. Fixtures go through Parse into a setup object, whose getters and printed line are
 * compared; the write tests start from setters and end in ToXml. One test reads its own output
 * back, so reader and writer have to agree. The last one collects the ports of the example setup
 * file and also turns their line settings into a termios record.
 */
#include "PortTestSupport.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "port/SerialTermios.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Gateway::Port;
using libcpp::Configuration::SerialPortConfTemplate;
using porttest::Parse;

namespace {

// Takes the base class, so the text comes from the setup's own type: "No setup" for one without a
// port, the full line settings for a serial one.
std::string Printed(const PortSetup& setup) {
    std::ostringstream os;
    os << setup;
    return os.str();
}
}  // namespace

TEST(SerialPortConfTemplateTest, ReadsThePortElement) {
    SetupNode node = Parse(
        "<Port class=\"SerialPort\"><Name>3</Name><Baudrate>19200</Baudrate><DataBits>7</DataBits>"
        "<Parity>even</Parity><StopBits>2</StopBits><FlowControl>hardware</FlowControl>"
        "<Echo suppress=\"true\"/></Port>");
    SerialPortConfTemplate setup(node);
    // The Name element carries the port number, so both getters give 3.
    EXPECT_EQ(3u, setup.GetPortNumber());
    EXPECT_EQ(3u, setup.GetName());
    EXPECT_EQ(19200u, setup.GetBaudrate());
    EXPECT_EQ(7, setup.GetDataBits());
    EXPECT_EQ(SerialPortSetup::ParityEven, setup.GetParity());
    EXPECT_EQ(2, setup.GetStopBits());
    EXPECT_EQ(SerialPortSetup::FlowHardware, setup.GetFlowControl());
    EXPECT_TRUE(setup.GetEchoSuppress());
    EXPECT_EQ(kSerialPortSetupId, setup.GetTypeId());
    EXPECT_EQ(node, setup.GetNode());
    // The settings are packed as data bits, parity letter and stop bits: 7, even and 2 become 7E2.
    EXPECT_EQ("Port number: 3, Serial port setup data: 19200 7E2 FC: Hardware Echo: Suppress", Printed(setup));
}

// Settings that are missing or cannot be understood do not raise; they come out as 0 or false.
TEST(SerialPortConfTemplateTest, LenientValues) {
    struct Case {
        const char* xml;
        uint32_t baud;
        int parity, flow;
        bool echo;
    };
    // Keywords are matched by case, so EVEN ends as 0 just like the unknown foo. Spaces around a
    // number do no harm: " 9600 " gives 9600. Echo needs a suppress attribute with an accepted
    // value; 1 is one, yes is not.
    const std::vector<Case> cases = {
        {"<Port><Baudrate>fast</Baudrate><Parity>foo</Parity></Port>", 0, 0, 0, false},
        {"<Port><Parity>odd</Parity><FlowControl>software</FlowControl><Echo/></Port>", 0, 1, 1, false},
        {"<Port><Parity>EVEN</Parity><FlowControl>xon</FlowControl><Echo suppress=\"yes\"/></Port>", 0, 0, 0, false},
        {"<Port><Baudrate> 9600 </Baudrate><Parity>none</Parity><Echo suppress=\"1\"/></Port>", 9600, 0, 0, true},
        {"<Port/>", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SerialPortConfTemplate setup(Parse(c.xml));
        EXPECT_EQ(c.baud, setup.GetBaudrate()) << c.xml;
        EXPECT_EQ(c.parity, setup.GetParity()) << c.xml;
        EXPECT_EQ(c.flow, setup.GetFlowControl()) << c.xml;
        EXPECT_EQ(c.echo, setup.GetEchoSuppress()) << c.xml;
        // No fixture here has a Name or DataBits element, so both stay 0 whatever else the case
        // sets.
        EXPECT_EQ(0u, setup.GetPortNumber()) << c.xml;
        EXPECT_EQ(0, setup.GetDataBits()) << c.xml;
    }
}

TEST(SerialPortConfTemplateTest, ToXmlReadsBackTheSameSettings) {
    // Parity, flow control and echo are left alone on purpose of the first half: their defaults
    // must print as N, None and Off.
    SerialPortConfTemplate setup;
    setup.SetPortNumber(1);
    setup.SetBaudrate(9600);
    setup.SetDataBits(8);
    setup.SetStopBits(1);
    EXPECT_EQ("Port number: 1, Serial port setup data: 9600 8N1 FC: None Echo: Off", Printed(setup));
    SetupNode port = SetupNode::CreateTopNode("Port");
    setup.ToXml(port);
    // The writer spells the element BaudRate while the fixtures above use Baudrate, so the reader
    // has to accept both. Echo suppression is written twice, as the SuppressEcho element and as
    // the suppress attribute of Echo.
    EXPECT_EQ(
        "<Port class=\"SerialPort\"><BaudRate>9600</BaudRate><DataBits>8</DataBits><StopBits>1</StopBits>"
        "<Name>1</Name><Parity>none</Parity><FlowControl>none</FlowControl><SuppressEcho>0</SuppressEcho>"
        "<Echo suppress=\"0\"/></Port>",
        port.createXMLString(0));

    // Values other than the defaults, because a setting lost on the way would read back as 0 or
    // false and show up below.
    setup.SetParity(1);
    setup.SetFlowControl(2);
    setup.SetEchoSuppress(true);
    // A fresh top node keeps the elements of the first write out of this one.
    SetupNode again = SetupNode::CreateTopNode("Port");
    setup.ToXml(again);
    SerialPortConfTemplate back(again);
    EXPECT_EQ(9600u, back.GetBaudrate());
    EXPECT_EQ(1u, back.GetPortNumber());
    EXPECT_EQ(1, back.GetParity());
    EXPECT_EQ(2, back.GetFlowControl());
    EXPECT_TRUE(back.GetEchoSuppress());
}

TEST(PortSetupTest, NoPortAndVirtualSetups) {
    NoPortSetup none;
    EXPECT_EQ(6000u, none.GetTypeId());
    EXPECT_EQ("No setup", Printed(none));
    SetupNode port = SetupNode::CreateTopNode("Port");
    none.ToXml(port);
    EXPECT_STREQ("NoPort", port.getAttribute("class"));

    // Read from XML, a virtual setup has no serial setup behind it, which is why it prints
    // nothing.
    VirtualPortSetup fromXml(Parse("<Port class=\"VirtualPort\"><Ref>2</Ref></Port>"));
    EXPECT_EQ(6004u, fromXml.GetTypeId());
    EXPECT_EQ(nullptr, fromXml.GetSerialSetup());
    EXPECT_EQ("", Printed(fromXml));

    auto* serial = new SerialPortConfTemplate;
    serial->SetPortNumber(4);
    serial->SetBaudrate(2400);
    serial->SetDataBits(8);
    serial->SetStopBits(1);
    // With a serial setup given, printing and ToXml are passed on to it; the written class is
    // therefore SerialPort and not VirtualPort.
    VirtualPortSetup binary(SetupNode(), serial);
    EXPECT_EQ("Port number: 4, Serial port setup data: 2400 8N1 FC: None Echo: Off", Printed(binary));
    SetupNode written = SetupNode::CreateTopNode("Port");
    binary.ToXml(written);
    EXPECT_STREQ("SerialPort", written.getAttribute("class"));
    EXPECT_STREQ("2400", written.getChildNode("BaudRate").getText());
}

namespace {
// Walks the tree depth first and appends the ports in document order. It does not descend into a
// Port element, so a port nested in another would not be collected.
void CollectPorts(const XMLNode& node, std::vector<SetupNode>& ports) {
    for (int i = 0; i < node.nChildNode(); ++i) {
        XMLNode child = node.getChildNode(i);
        const char* name = child.getName();
        // The null check has to come first, since building a std::string from a null pointer is
        // undefined.
        if (name && std::string(name) == "Port")
            ports.emplace_back(child);
        else
            CollectPorts(child, ports);
    }
}
}  // namespace

TEST(SerialPortConfTemplateTest, SerialPortsOfTheExampleSetup) {
    XMLResults results;
    XMLNode root = XMLNode::parseFile(lumox::test::SourcePath("examples/basic/setup.xml").c_str(), nullptr, &results);
    ASSERT_FALSE(root.isEmpty()) << results.message;
    std::vector<SetupNode> ports;
    CollectPorts(root, ports);
    std::vector<std::string> lines;
    for (const SetupNode& port : ports) {
        const char* cls = port.getAttribute("class");
        // Ports of another class, or without the attribute, are left out before the serial reader
        // sees them.
        if (!cls || std::string(cls) != "SerialPort") continue;
        SerialPortConfTemplate setup(port);
        lines.push_back(Printed(setup));
        struct termios record;
        // Only acceptance is checked: each line setting of the example must convert without an
        // exception, whatever the record then holds.
        EXPECT_NO_THROW(libcpp::Communication::BuildTermios(libcpp::Communication::LineSettingsOf(setup), record));
    }
    // Tied to the contents and the port order of examples/basic/setup.xml; a change of the serial
    // ports there has to be repeated here.
    EXPECT_EQ((std::vector<std::string>{
                  "Port number: 1, Serial port setup data: 9600 8E1 FC: None Echo: Off",
                  "Port number: 2, Serial port setup data: 19200 8E1 FC: None Echo: Suppress",
              }),
              lines);
}
