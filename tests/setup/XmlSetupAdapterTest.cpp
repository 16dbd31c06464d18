// The XML setup presented through the setup interface.
// Set LUMOX_UPDATE_GOLDEN=1 to rewrite the golden file after a reviewed change.
#include "setup/XmlSetupAdapter.h"

#include "port/SerialPortFinder.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

using XmlConfig::XmlGatewayToSetupIface;
using XmlConfig::XMLNodeExt;

namespace {

// Prints a setup using only calls on the interface and the objects it returns. The text is
// compared with the golden file, so adding, removing or reordering a field here means rewriting
// that file.
std::string Describe(SetupIface& setup) {
    std::ostringstream os;
    os << "channels: " << setup.GetChannelCount() << "\n";
    CSetupObjects* objects = setup.GetObjects();
    os << "global objects: " << objects->getObjectCount() << " (DI " << objects->getDigitalInputCount() << ", AI "
       << objects->getAnalogInputCount() << ", CI " << objects->getCounterInputCount() << ", DO "
       << objects->getDigitalOutputCount() << ", AO " << objects->getAnalogOutputCount() << ")\n";
    // Objects are listed by insertion index, so a change in the order in which the adapter adds
    // them shows up in the golden file.
    for (unsigned i = 0; i < objects->getObjectCount(); ++i) {
        CSetupObjectBase* o = objects->getObjectByInsertionIndex(static_cast<int>(i));
        os << "  object " << i << ": kind " << o->getType() << " id " << o->getSetupObjectId() << " channel "
           << o->channelNumber << " dataType " << o->GetDataType() << "\n";
    }
    for (unsigned c = 0; c < setup.GetChannelCount(); ++c) {
        CSetupChannel* ch = setup.GetChannel(c);
        os << "channel " << c << " id " << setup.GetChannelId(c) << " '" << setup.GetChannelComment(c)
           << "' remove " << ch->GetTimeoutRemoveCount() << "/" << ch->GetTimeoutRemoveTime() << " init "
           << ch->GetInitializationTimeout() << "\n";
        for (unsigned p = 0; p < ch->GetProtocolCount(); ++p) {
            CSetupProtocol* pr = ch->GetProtocol(static_cast<int>(p));
            os << " protocol " << p << " " << ProtocolTypeName(pr->GetType()) << " (" << pr->GetType() << ") device "
               << pr->GetDeviceNr() << " unique " << pr->GetUniqueProtocolId() << "\n";
        }
    }
    os << "\n" << setup.GetSetupText();
    return os.str();
}

XMLNodeExt Device(const std::string& text) {
    XMLResults results;
    XMLNodeExt root = XMLNode::parseString(text.c_str(), "Setup", &results);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a node. A parse error is therefore reported while the test goes on
    // with whatever node results.
    EXPECT_EQ(eXMLErrorNone, results.error) << results.message;
    return root.GetChild("Device");
}

TEST(XmlSetupAdapter, ExampleSetupThroughTheInterface) {
    XMLResults results;
    XMLNodeExt setup = XMLNode::parseFile(lumox::test::SourcePath("examples/basic/setup.xml").c_str(), "Setup", &results);
    ASSERT_EQ(eXMLErrorNone, results.error) << results.message;
    XmlGatewayToSetupIface adapter(setup.GetChild("Device"));
    std::string printed = Describe(adapter);
    lumox::test::CompareWithGoldenFile(printed, lumox::test::SourcePath("tests/setup/golden/basic-setup-model.txt"));

    // Building a second setup in one process gives the same ids.
    XmlGatewayToSetupIface again(setup.GetChild("Device"));
    // Fails if building a setup leaves something behind in the process, such as a counter that
    // goes on from the first one.
    EXPECT_EQ(printed, Describe(again));
    // Repeated calls must hand out the same channel object, not build a new one each time.
    EXPECT_EQ(adapter.GetChannel(0), adapter.GetChannel(0));
    // The channel count is the first index past the end, and both calls must throw for it rather
    // than return null or 0.
    EXPECT_THROW(adapter.GetChannel(adapter.GetChannelCount()), std::out_of_range);
    EXPECT_THROW(adapter.GetChannelId(adapter.GetChannelCount()), std::out_of_range);
    // Returns true even for a path that does not exist, so the result says nothing about a file
    // having been read.
    EXPECT_TRUE(adapter.ReadSetupFromBinaryFile("/nonexistent"));
}

// The master channel defines objects with the old ids 0, 2, 4 and 5, where 2 has an unknown type
// and 1 and 3 are absent. The slave channel names 5 and 4 again, under other ids and addresses,
// and so refers to the same two objects.
const char* kGapsAndSharedObjects = R"(<Setup><Device id="d">
  <Channel id="chan_3" comment="master">
    <Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>1</PortNumber></Port>
    <Device id="dev">
      <Protocol id="mb_x_12"><Type isMaster="1">ModBus TCP</Type><Address>1</Address><TimeSync isEnabled="false"/><Status ref="DI_7_s"/></Protocol>
      <Objects>
        <Object type="DI" id="DI_7_s" oldId="0"><Address>0</Address></Object>
        <Object type="DI" id="DI_a" oldId="5"><Address>3</Address><Filter class="Inversion"/></Object>
        <Object type="XX" id="XX_u" oldId="2"><Address>4</Address></Object>
        <Object type="CN" id="CN_c" oldId="4"><Address>5</Address>
          <Filter class="Deadband"><Type>Absolute</Type><Threshold>0.5</Threshold></Filter></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="chan_7" comment="slave">
    <Port class="TcpIpServer"><IpAddress>127.0.0.1</IpAddress><PortNumber>2</PortNumber></Port>
    <Device id="dev2">
      <Protocol id="s104"><Type isMaster="0">IEC104</Type><Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address><TimeSync isEnabled="false"/></Protocol>
      <Objects>
        <Object type="DI" id="DI_a_s" oldId="5"><Address>100</Address><SubType>Double</SubType></Object>
        <Object type="CN" id="CN_c_s" oldId="4"><Address>101</Address></Object>
      </Objects>
    </Device>
    <Device id="dev3">
      <Protocol id="ua"><Type isMaster="0">OPC UA</Type><Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address><TimeSync isEnabled="false"/></Protocol>
      <Objects/>
    </Device>
  </Channel>
</Device></Setup>)";

TEST(XmlSetupAdapter, GapsUnknownTypesAndSharedObjectsKeepPositions) {
    XmlGatewayToSetupIface adapter(Device(kGapsAndSharedObjects));
    CSetupObjects* objects = adapter.GetObjects();
    ASSERT_EQ(6u, objects->getObjectCount());  // oldIds 0..5: gaps 1 and 3 filled, unknown 2 replaced
    // A gap is filled with a placeholder so that each real object keeps its old id as its
    // position. Without it, old id 5 would not be found at insertion index 5 below.
    EXPECT_EQ("PLACEFILLER", adapter.GetGateway().oldIdToTypeMap_.at(1));
    // The dynamic cast also checks the kind: an object of another class at this position gives
    // null and stops the test.
    auto* shared = dynamic_cast<CSetupObjectDigitalInput*>(objects->getObjectByInsertionIndex(5));
    ASSERT_NE(nullptr, shared);
    EXPECT_TRUE(shared->isInvert());  // from the master's element
    EXPECT_TRUE(shared->isDouble());  // from the slave's element
    auto* counter = dynamic_cast<CSetupObjectCounterInput*>(objects->getObjectByInsertionIndex(4));
    ASSERT_NE(nullptr, counter);
    // The threshold 0.5 of the XML is stored as 50, a factor of 100.
    EXPECT_FLOAT_EQ(50.0f, counter->getDeadband());

    CSetupProtocol* master = adapter.GetChannel(0)->GetProtocol(0);
    // The unique id is the number at the end of the protocol's id, here mb_x_12.
    EXPECT_EQ(12u, master->GetUniqueProtocolId());
    EXPECT_EQ(8, master->GetDeviceNr());  // the status object DI_7_s names device 8
    // The channel id comes from chan_3, not from the channel's position, which is 0.
    EXPECT_EQ(3u, adapter.GetChannelId(0));
    // Slot 1 holds the links of the master side and slot 2 those of the slave side. The cast is
    // not checked at run time, so the slot number and the class must be kept in step.
    auto* links = static_cast<CSetupMasterObjects*>(master->GetConf(1));
    ASSERT_NE(nullptr, links);
    // Only DI_7_s and DI_a count. The object of unknown type keeps its place in the object list
    // but gets no digital input link.
    ASSERT_EQ(2u, links->getDigitalInputCount());
    EXPECT_EQ(shared, links->getDigitalInput(1).object);  // the link after the unknown object is still right
    EXPECT_EQ(counter, links->getCounterInput(0).object);

    CSetupChannel* slaveChannel = adapter.GetChannel(1);
    CSetupProtocol* slave = slaveChannel->GetProtocol(0);
    // This protocol has no Status element, so nothing names a device and the number is 0.
    EXPECT_EQ(0, slave->GetDeviceNr());
    // The id s104 ends in digits but has no underscore before them, so it gives 0, not 104.
    EXPECT_EQ(0u, slave->GetUniqueProtocolId());
    auto* slaveLinks = static_cast<CSetupSlaveObjects*>(slave->GetConf(2));
    ASSERT_NE(nullptr, slaveLinks);
    // The slave's link is found by its own address, 100, while the object behind it is the one the
    // master reads at address 3.
    EXPECT_EQ(shared, slaveLinks->getDigitalInputByAddress(100)->object);
    EXPECT_EQ(2, slaveLinks->getDigitalInput(0)->subType);
    CSetupProtocol* ua = slaveChannel->GetProtocol(1);
    ASSERT_NE(nullptr, ua);
    // OPC UA has its settings in slot 0 and no slave links in slot 2, so code that handles slave
    // protocols must expect null there.
    EXPECT_EQ(34, ua->GetType());
    EXPECT_NE(nullptr, ua->GetConf(0));
    EXPECT_EQ(nullptr, ua->GetConf(2));
}

TEST(XmlSetupAdapter, TwoPortsKeepOnlyTheFirstProtocol) {
    // One channel with two ports and two devices, each with a protocol of its own. The devices
    // differ only in their ids.
    const char* text = R"(<Setup><Device id="d">
      <Channel id="chan_0">
        <Port class="TcpIpClient"><IpAddress>127.0.0.1</IpAddress><PortNumber>1</PortNumber></Port>
        <Port class="TcpIpClient"><IpAddress>127.0.0.2</IpAddress><PortNumber>1</PortNumber></Port>
        <Device id="a"><Protocol id="p_1"><Type isMaster="0">IEC104</Type><Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address><TimeSync isEnabled="false"/></Protocol><Objects/></Device>
        <Device id="b"><Protocol id="p_2"><Type isMaster="0">IEC104</Type><Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address><TimeSync isEnabled="false"/></Protocol><Objects/></Device>
      </Channel></Device></Setup>)";
    XmlGatewayToSetupIface adapter(Device(text));
    // The count is checked on the channel and on the adapter, which must agree that the second
    // protocol is dropped.
    EXPECT_EQ(1u, adapter.GetChannel(0)->GetProtocolCount());
    EXPECT_EQ(1u, adapter.GetProtocolCount(0));
}

TEST(XmlSetupAdapter, PortSettingsFromTheHardwareConfiguration) {
    XmlGatewayToSetupIface adapter(Device(kGapsAndSharedObjects));
    // A correction that was never set reads as 0, and negative values are kept.
    EXPECT_EQ(0, adapter.GetTimeSyncCorrectionMs(4));
    adapter.SetTimeSyncCorrectionMs(4, -20);
    EXPECT_EQ(-20, adapter.GetTimeSyncCorrectionMs(4));
    auto* first = new Gateway::Port::FixedSerialPortFinder("/dev/ttyS0");
    adapter.SetPortFinder(0, first);
    // The first finder set for a channel stays: this second call must not replace it. The test
    // hands over both pointers and deletes neither.
    adapter.SetPortFinder(0, new Gateway::Port::FixedSerialPortFinder("/dev/ttyS5"));
    EXPECT_EQ(first, adapter.GetPortFinder(0));
    EXPECT_FALSE(adapter.IsSystemChannelEnabled());
    adapter.SetSystemChannelEnabled(true);
    EXPECT_TRUE(adapter.IsSystemChannelEnabled());
    // Enabling the system channel only changes the flag; the adapter still has no channel object
    // to return, so callers must check for null.
    EXPECT_EQ(nullptr, adapter.GetSystemChannel());
}

// The objects of a protocol, each either on the master side (read from the peer, commanded there)
// or served to the peer. A balanced 101 protocol takes an object's own isMaster; any other
// protocol keeps its objects on its side and warns about the attribute.
TEST(XmlSetupAdapter, ABalancedProtocolGetsTheLinksOfBothSides) {
    // In the first row a master protocol marks 1000 and 600 with 0, which moves them to the slave
    // side. The second row reaches the same split from a slave protocol by marking 100 and 500
    // with 1. Without marks all four follow the protocol. In the last row the marks change nothing
    // and are warned about.
    const struct {
        const char* type;
        const char* protocolMaster;
        const char* servedMark;  // the attribute of the objects 1000 and 600
        const char* readMark;    // the attribute of the objects 100 and 500
        std::vector<unsigned> masterAddresses;  // DI, then DO
        std::vector<unsigned> slaveAddresses;
        bool warned;
    } cases[] = {
        {"IEC101B", "1", R"(isMaster="0")", "", {100, 500}, {1000, 600}, false},
        {"IEC101B", "0", "", R"(isMaster="1")", {100, 500}, {1000, 600}, false},
        {"IEC101B", "1", "", "", {100, 1000, 500, 600}, {}, false},
        {"IEC101B", "0", "", "", {}, {100, 1000, 500, 600}, false},
        {"IEC104", "0", "", R"(isMaster="1")", {}, {100, 1000, 500, 600}, true},
    };
    for (const auto& c : cases) {
        // The text is glued together from raw strings, and it has to start with a std::string
        // because two character pointers cannot be added. The marks become attributes of the
        // Object elements, and an empty mark leaves the attribute out.
        const std::string text = std::string(R"(<Setup><Device id="d"><Channel id="chan_0" comment="line">
          <Port class="SerialPort"><Name>1</Name></Port>
          <Device id="dev"><Protocol id="b_1"><Type isMaster=")") + c.protocolMaster + R"(">)" + c.type +
                                 R"(</Type><Address><LinkAddress>1</LinkAddress><AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>2</ObjectAddressLength></Address>
            <TimeSync isEnabled="false"/><Status ref="DI_0_comm"/></Protocol>
          <Objects>
            <Object type="DI" id="DI_read" oldId="1" )" + c.readMark + R"(><Address>100</Address></Object>
            <Object type="DI" id="DI_served" oldId="2" )" + c.servedMark + R"(><Address>1000</Address></Object>
            <Object type="DO" id="DO_read" oldId="3" )" + c.readMark + R"(><Address>500</Address></Object>
            <Object type="DO" id="DO_served" oldId="4" )" + c.servedMark + R"(><Address>600</Address></Object>
          </Objects></Device></Channel></Device></Setup>)";
        // Created before the adapter, because the links are sorted to their sides, and the
        // warnings written, while the adapter is being built.
        lumox::test::LogCapture log("Gateway.Setup.Xml");
        XmlGatewayToSetupIface adapter(Device(text));
        CSetupProtocol* protocol = adapter.GetChannel(0)->GetProtocol(0);
        ASSERT_NE(nullptr, protocol);
        const std::string label = std::string(c.type) + " isMaster " + c.protocolMaster + " " + c.servedMark + c.readMark;
        std::vector<unsigned> master, slave;
        // A slot may be null when the protocol has no links on that side. The vector then stays
        // empty, which the expected lists treat the same as a list without entries.
        if (auto* links = static_cast<CSetupMasterObjects*>(protocol->GetConf(1))) {
            // Digital inputs go in before digital outputs, the order in which the table lists the
            // addresses.
            for (unsigned i = 0; i < links->getDigitalInputCount(); ++i) master.push_back(links->getDigitalInput(i).address);
            for (unsigned i = 0; i < links->getDigitalOutputCount(); ++i) master.push_back(links->getDigitalOutput(i).address);
        }
        if (auto* links = static_cast<CSetupSlaveObjects*>(protocol->GetConf(2))) {
            for (unsigned i = 0; i < links->getDigitalInputCount(); ++i) slave.push_back(links->getDigitalInput(i)->address);
            for (unsigned i = 0; i < links->getDigitalOutputCount(); ++i) slave.push_back(links->getDigitalOutput(i)->address);
        }
        EXPECT_EQ(c.masterAddresses, master) << label;
        EXPECT_EQ(c.slaveAddresses, slave) << label;
        // The list of the protocol's own side is always there, the other only with objects on it.
        EXPECT_EQ(protocol->IsMaster() || !master.empty(), protocol->GetConf(1) != nullptr) << label;
        EXPECT_EQ(!protocol->IsMaster() || !slave.empty(), protocol->GetConf(2) != nullptr) << label;
        // A served object is a slave-side element of its old id.
        EXPECT_EQ(std::count(slave.begin(), slave.end(), 1000u) == 1,
                  adapter.GetGateway().oldIdToSlaveObjectMap_.count(2) == 1) << label;
        // Two warnings, one for each marked object: the digital input at 100 and the digital
        // output at 500.
        EXPECT_EQ(c.warned ? 2u : 0u, log.Count("isMaster is read only in a balanced IEC 60870-5-101 protocol")) << label;
        // The printed setup names the links of both sides.
        const std::string printed = adapter.GetSetupText();
        // The first and last positions of the heading differ only if it is printed at least twice,
        // once for each side. With links on one side alone, both searches must find the same
        // place.
        EXPECT_EQ(!master.empty() && !slave.empty(), printed.find("DI: ") != printed.rfind("DI: ")) << label;
    }
}

TEST(IdNumber, Rule) {
    // The number is what follows the last underscore, or the whole id if it has none, so a_b_12
    // gives 12.
    EXPECT_EQ(3u, IdNumber("chan_3"));
    EXPECT_EQ(7u, IdNumber("7"));
    // An id without a usable number gives 0, so the result cannot be told apart from that of an id
    // that ends in _0.
    EXPECT_EQ(0u, IdNumber("chan_x"));
    EXPECT_EQ(12u, IdNumber("a_b_12"));
    EXPECT_EQ(0u, IdNumber("chan_"));
}

}  // namespace

// A slave links as AI the object the master defines as DI: the link is skipped with one WARN
// line, and printing the setup reads only objects of the kinds their links name.
TEST(XmlSetupAdapter, LinkOfAnotherKindIsSkippedWithOneWarning) {
    std::ifstream in(lumox::test::SourcePath("fuzz/regressions/setup_xml/type-confused-link.xml"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The mismatch is reported during construction, so the capture must be in place before the
    // adapter is built.
    lumox::test::LogCapture log("Gateway.Setup.Xml");
    XmlGatewayToSetupIface adapter(Device(text));
    // Stops the test here if a channel is absent, since channels 0 and 1 are dereferenced below.
    ASSERT_EQ(2u, adapter.GetChannelCount());
    const std::string printed = adapter.GetSetupText();
    EXPECT_EQ(std::string::npos, printed.find("getSubType")) << printed;
    auto* slave = static_cast<CSetupSlaveObjects*>(adapter.GetChannel(1)->GetProtocol(0)->GetConf(2));
    // The slave's list itself must exist even though its link was skipped.
    ASSERT_NE(nullptr, slave);
    EXPECT_EQ(0u, slave->getAnalogInputCount());
    // The link is dropped, not turned into a digital input to suit the object it names.
    EXPECT_EQ(0u, slave->getDigitalInputCount());
    auto* master = static_cast<CSetupMasterObjects*>(adapter.GetChannel(0)->GetProtocol(0)->GetConf(1));
    ASSERT_NE(nullptr, master);
    // The master's own link to the same object is not affected by the slave's wrong one.
    EXPECT_EQ(1u, master->getDigitalInputCount());
    ASSERT_EQ(1u, log.Count("link AI_0_s (oldId 0) is ANALOG_INPUT but names an object of kind DIGITAL_INPUT"));
    // Counts by the channel prefix alone, so any further message about this channel, whatever its
    // text, would fail the test.
    EXPECT_EQ(1u, log.Count("Channel chan_2: "));
}
