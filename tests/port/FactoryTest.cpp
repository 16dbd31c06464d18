/*
 * Feeds port elements, taken from the example setup and from inline XML, to a Factory and checks
 * the concrete class, printed name, buffers and log messages that result. Each test gets a fresh
 * fixture, so positions in GetPorts() count only the ports created within that test. Unusable
 * hardware or an unknown class ends in a fake port, while a missing class attribute or an
 * unresolved interface throws. Later tests cover data masks, buffers shared by id and lookup by
 * name.
 */
#include "PortTestSupport.h"
#include "support/LogCapture.h"
#include "TcpTestSupport.h"

#include "port/Factory.h"
#include "port/FakePort.h"
#include "port/Manager.h"
#include "port/PosixSerialPort.h"
#include "port/VirtualPort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <pty.h>

#include <typeinfo>

using namespace porttest;
using lumox::test::LogCapture;

namespace {

// Walks the tree depth first in document order, which the expected lists rely on. A Port without a
// class attribute is searched like any other node, while a collected one is not searched further.
// The null check must precede building the std::string.
void CollectPorts(const XMLNode& node, std::vector<SetupNode>& out) {
    for (int i = 0; i < node.nChildNode(); ++i) {
        XMLNode child = node.getChildNode(i);
        if (child.getName() && std::string(child.getName()) == "Port" && child.getAttribute("class"))
            out.push_back(child);
        else
            CollectPorts(child, out);
    }
}

// The gaps matter: indexes 8 and 9 are absent so that looking them up fails, and entry 5 exists
// but has no portfinder.
const char* kHardware =
    "<Ports>"
    "<Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"/dev/null\"/>"
    "<Port index=\"3\" type=\"UsbHostSerialPort\" portfinder=\"DavoveSerialPortFinder\" name=\"/sys/none\"/>"
    "<Port index=\"4\" type=\"Other\" portfinder=\"fixed\" name=\"x\"/>"
    "<Port index=\"5\" type=\"SerialPort\"/>"
    "</Ports>";

// Members are built in declaration order, so factory has to stay last: its initialiser uses both
// sockets and interfaces.
struct FactoryFixture : ::testing::Test {
    SocketManagerImpl sockets;
    InterfaceList interfaces{Parse(kLoopbackInterfaces)};
    Factory factory{&sockets, Parse(kHardware), interfaces};
};

// The first cast that fits wins, so a class has to be tested before its own bases, or a derived
// port would be reported under the base's kind.
std::string Kind(const Port& port) {
    if (dynamic_cast<const FakePort*>(&port)) return "fake";
    if (dynamic_cast<const libcpp::Communication::LinuxGadgetSerialPort*>(&port)) return "gadget";
    if (dynamic_cast<const libcpp::Communication::PosixSerialPort*>(&port)) return "serial";
    if (dynamic_cast<const TcpIpPort*>(&port)) return "tcp";
    if (dynamic_cast<const VirtualPort*>(&port)) return "virtual";
    return "other";
}

}  // namespace

TEST_F(FactoryFixture, EveryPortOfTheExampleSetup) {
    LogCapture log("Gateway.Port.Factory");
    SetupNode setup = XMLNode::parseFile(lumox::test::SourcePath("examples/basic/setup.xml").c_str(), "Setup");
    ASSERT_FALSE(setup.isEmpty());
    std::vector<SetupNode> elements;
    CollectPorts(setup, elements);
    ASSERT_EQ(elements.size(), 6u);

    std::vector<std::string> kinds, printed;
    for (const auto& element : elements) {
        PortPtr port = factory.CreatePort(element, true);
        kinds.push_back(Kind(*port));
        std::ostringstream text;
        text << *port;
        printed.push_back(text.str());
        ASSERT_NE(port->GetIoBuffer(), nullptr);
    }
    // Serial port 2 has no hardware port in this hardware configuration.
    EXPECT_EQ(kinds, (std::vector<std::string>{"serial", "tcp", "tcp", "fake", "tcp", "tcp"}));
    EXPECT_EQ(printed, (std::vector<std::string>{"SerialPort 1", "127.0.0.1:1502", "127.0.0.1:2405", "Fake port",
                                                 "0.0.0.0:2404", "0.0.0.0:1503"}));
    EXPECT_EQ(log.Count("Create serial port failed: hardware port not found"), 1u);
    EXPECT_EQ(log.Count("A fake port with no setup will be created"), 1u);
    // Position 3 is the fake that replaced an undrivable serial port; it reads as not connected,
    // unlike the fake created with false below.
    EXPECT_FALSE(factory.GetPorts()[3]->IsConnected());
    EXPECT_EQ(factory.GetPorts().size(), 6u);

    // The same elements for a channel that drives no ports: TCP/IP ports become fake ports
    // that read as connected.
    PortPtr fake = factory.CreatePort(elements[1], false);
    EXPECT_EQ(Kind(*fake), "fake");
    EXPECT_TRUE(fake->IsConnected());
}

TEST_F(FactoryFixture, DecisionTable) {
    LogCapture log("Gateway.Port.Factory");
    // Row order counts: the checks after the loop address rows 6 and 8 by position, so a row
    // inserted above them shifts both.
    struct Case {
        const char* element;
        const char* kind;
    } cases[] = {
        {"<Port class=\"SerialPort\"><Name>1</Name></Port>", "serial"},
        {"<Port class=\"SerialPortSetup\"><Name>3</Name></Port>", "gadget"},
        {"<Port class=\"SerialPort\"><Name>4</Name></Port>", "virtual"},
        {"<Port class=\"SerialPort\"><Name>5</Name></Port>", "fake"},  // hardware port without finder
        {"<Port class=\"SerialPort\"><Name>9</Name></Port>", "fake"},
        {"<Port class=\"SerialPort\"></Port>", "fake"},
        {"<Port class=\"SerialPort\"><Name>1</Name><P n=\"hw-type\" v=\"Virtual\"/></Port>", "virtual"},
        {"<Port class=\"SerialPort\" n=\"hw-type\" v=\"Virtual\"><Name>1</Name></Port>", "virtual"},
        {"<Port class=\"VirtualPort\"><Ref>1</Ref></Port>", "virtual"},
        {"<Port class=\"TcpIpServerSetup\"><Interface>lo</Interface></Port>", "tcp"},
        {"<Port class=\"TcpIpClientSetup\"><Interface>lo</Interface></Port>", "tcp"},
        {"<Port class=\"Modem\"/>", "fake"},
    };
    for (const auto& c : cases) EXPECT_EQ(Kind(*factory.CreatePort(Parse(c.element), true)), c.kind) << c.element;
    EXPECT_EQ(log.Count("Unknown port type: Modem"), 1u);
    // A virtual port with a reference binds later; one marked by hw-type has its own buffers.
    EXPECT_NE(factory.GetPorts()[6]->GetIoBuffer(), nullptr);
    EXPECT_EQ(factory.GetPorts()[8]->GetIoBuffer(), nullptr);
    // There is no fallback here: a missing class attribute throws, whereas the unknown class Modem
    // is logged and yields a fake port.
    EXPECT_THROW(factory.CreatePort(Parse("<Port><Name>1</Name></Port>"), true), AttributeNotFound);
    EXPECT_THROW(factory.CreatePort(Parse("<Port class=\"TcpIpClient\"><Interface>eth7</Interface></Port>"), true),
                 std::runtime_error);
}

TEST_F(FactoryFixture, MasksAndNamedBuffers) {
    LogCapture log("Gateway.Port.Factory");
    PortPtr seven = factory.CreatePort(Parse("<Port class=\"Modem\"><DataMask>127</DataMask></Port>"), true);
    seven->Write(uint8_t(0xC1));
    // 127 is 0x7F, so 0xC1 loses its top bit and leaves the transmit ring as 0x41.
    EXPECT_EQ(seven->GetIoBuffer()->GetOut()->Pop(), 0x41u);
    PortPtr odd = factory.CreatePort(Parse("<Port class=\"Modem\"><DataMask>100</DataMask></Port>"), true);
    odd->Write(uint8_t(0xC1));
    // 100 is not a run of low one bits, so no mask is applied: 0xC1 & 100 would give 0x40, yet the
    // byte comes out whole.
    EXPECT_EQ(odd->GetIoBuffer()->GetOut()->Pop(), 0xC1u);
    EXPECT_EQ(log.Count("CreateBuffer: unsupported data bit count"), 2u);  // receive and transmit ring
    EXPECT_EQ(seven->GetIoBuffer()->GetIn()->Capacity(), 65535u);

    PortPtr a = factory.CreatePort(
        Parse("<Port class=\"Modem\"><Buffer id=\"f_shared_in\"/><Buffer id=\"f_out_a\"><DataMask>63</DataMask></Buffer>"
              "<IoBuffer in=\"f_shared_in\" out=\"f_out_a\"/></Port>"),
        true);
    // This element declares only f_out_b; f_shared_in is found because the previous port's element
    // created it, so the two creations cannot be swapped.
    PortPtr b = factory.CreatePort(
        Parse("<Port class=\"Modem\"><Buffer id=\"f_out_b\"/><IoBuffer in=\"f_shared_in\" out=\"f_out_b\"/></Port>"),
        true);
    EXPECT_EQ(a->GetIoBuffer()->GetIn(), b->GetIoBuffer()->GetIn());
    EXPECT_NE(a->GetIoBuffer()->GetOut(), b->GetIoBuffer()->GetOut());
    EXPECT_EQ(a->GetIoBuffer()->GetIn()->Capacity(), 131071u);
    a->Write(uint8_t(0xFF));
    EXPECT_EQ(a->GetIoBuffer()->GetOut()->Pop(), 0x3Fu);
    // An IoBuffer naming nothing known falls back to rings of the port's own.
    PortPtr c = factory.CreatePort(Parse("<Port class=\"Modem\"><IoBuffer in=\"f_none\" out=\"f_out_b\"/></Port>"), true);
    // f_out_b exists but f_none does not; a capacity of 65535 instead of the shared buffer's
    // 131071 shows that the receive ring is the port's own.
    EXPECT_EQ(c->GetIoBuffer()->GetIn()->Capacity(), 65535u);
}

TEST_F(FactoryFixture, FindPortByName) {
    PortPtr serial = factory.CreatePort(Parse("<Port class=\"SerialPort\"><Name> 1 </Name></Port>"), true);
    // Blanks around the name in the element do not count: " 1 " is found as "1".
    EXPECT_EQ(factory.FindPort("1"), serial.get());
    try {
        factory.FindPort("7");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "port not found");
    }
    EXPECT_THROW(factory.FindHardwarePort("8"), std::runtime_error);
}
