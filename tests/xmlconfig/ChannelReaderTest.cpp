// The channel reader.
#include "xmlconfig/XmlChannel.h"

#include <gtest/gtest.h>

#include <functional>

using XmlConfig::XmlChannel;

namespace {

// The untidy spacing is part of the test: the id is expected trimmed, and the double blank in the
// comment reduced to one. The first device has no Objects and the second no TimeoutRemoveCount, to
// exercise the defaults.
const char* kTwoDevices =
    "<Channel id=\" chan_3 \" comment=\"Relay  line\" logger=\"relay\">"
    "<PriorityChannel>true</PriorityChannel><InitializationTimeout unit=\"second\">20</InitializationTimeout>"
    "<Port class=\"SerialPort\"><BaudRate>  9600 baud</BaudRate><Parity> even </Parity><StopBits>1</StopBits>"
    "<DataBits>8</DataBits><Echo suppress=\"1\"/></Port>"
    "<Port class=\"TcpIpClient\"/>"
    "<Port class=\"SerialPort\"><Baudrate>x19200</Baudrate></Port>"
    "<Device><Protocol id=\"a\"><Type>IEC103</Type><TimeoutRemoveCount>3</TimeoutRemoveCount></Protocol></Device>"
    "<Device><Protocol id=\"b\"><Type>IEC103</Type></Protocol><Objects>"
    "<Object type=\"DI\" id=\"o1\" comment=\"Trip\"><Address>1</Address><Buffer id=\"B1\"/></Object>"
    "<Object type=\"DI\" id=\"o2\" comment=\"Trip 2\"><Address>2</Address><Buffer id=\"B2\"/></Object>"
    "</Objects></Device>"
    "</Channel>";

}  // namespace

TEST(XmlChannel, DevicesPortsAndSettings) {
    XmlChannel c(kTwoDevices);
    EXPECT_EQ("chan_3", c.GetId());
    EXPECT_EQ("Relay line", c.GetComment());
    EXPECT_EQ("relay", c.GetLoggerName());
    EXPECT_TRUE(c.IsPriorityChannel());
    EXPECT_EQ(20u, c.GetInitializationTimeout());
    EXPECT_EQ(2u, c.GetProtocolCount());
    EXPECT_EQ(2u, c.GetObjectContainerCount());
    // A device without Objects still gets an empty container, so protocols and containers share
    // the same index.
    EXPECT_EQ(0u, c.GetObjectCount(0));
    EXPECT_EQ(2u, c.GetObjectCount(1));
    EXPECT_EQ(3u, c.GetRemoveCount(0));
    // The second device sets no count, so this is the default.
    EXPECT_EQ(20u, c.GetRemoveCount(1));
    EXPECT_EQ(5u, c.GetRemoveTimeSec(1));
    EXPECT_EQ(3u, c.GetPortCount());
    // Leading blanks and the trailing unit are ignored.
    EXPECT_EQ(9600u, c.GetBaudRate(0));
    EXPECT_EQ("even", c.GetParity(0));
    EXPECT_EQ(1u, c.GetStopBits(0));
    EXPECT_EQ(8u, c.GetDataBits(0));
    EXPECT_TRUE(c.IsEchoSuppressed(0));
    EXPECT_EQ("TcpIpClient", c.GetPortClass(1));
    // Index -1 means the last port; the first would give 9600.
    EXPECT_EQ(0u, c.GetBaudRate(-1));  // the third port's text starts with a letter
    EXPECT_EQ("SerialPort", c.GetPortClass(-1));
    // A port index past the end gives zero, empty or false, whereas a device index past the end
    // throws, as checked below.
    EXPECT_EQ(0u, c.GetBaudRate(5));
    EXPECT_EQ("", c.GetPortClass(5));
    EXPECT_FALSE(c.IsEchoSuppressed(5));
    EXPECT_EQ(-1, c.GetRedundancyGroupIndex());
    EXPECT_FALSE(c.IsReplaceTime());
    EXPECT_THROW(c.GetProtocol(2), std::out_of_range);
    EXPECT_THROW(c.GetObjectCount(2), std::out_of_range);

    // Only the reported count shrinks: the second device stays loaded and reachable by its index.
    c.SetProtocolCount(1);
    EXPECT_EQ(1u, c.GetProtocolCount());
    EXPECT_EQ("b", c.GetProtocol(1).GetId());
    EXPECT_EQ(2u, c.GetObjects(1).GetObjectCount());
}

TEST(XmlChannel, Lookups) {
    XmlChannel c(kTwoDevices);
    // The part matches inside longer comments, so "Trip" also finds "Trip 2".
    EXPECT_EQ(2u, c.FindObjectsByCommentPart("Trip").size());
    EXPECT_TRUE(c.FindObjectsByCommentPart("nothing").empty());
    EXPECT_EQ("o2", c.GetObjectByComment("Trip 2").GetId());
    EXPECT_EQ("o1", c.GetObjectByBufferId("B1").GetId());
    EXPECT_EQ("o2", c.GetObjectById("o2").GetId());
    try {
        c.GetObjectById("o9");
        FAIL();
    } catch (const XmlConfig::MissingFromXml& e) {
        // The message names the id that was asked for.
        EXPECT_STREQ("Xml configuration insufficient for elem o9", e.what());
    }
}

// One device without a Protocol element fails the whole load, even after a good one; an empty
// Protocol element is enough to pass.
TEST(XmlChannel, DeviceWithoutProtocolEndsTheLoad) {
    EXPECT_THROW(XmlChannel("<Channel><Device><Protocol/></Device><Device/></Channel>"), XmlConfig::EmptyNodeException);
    try {
        XmlChannel("<Channel><Device/></Channel>");
    } catch (const XmlConfig::EmptyNodeException& e) {
        EXPECT_STREQ("Empty node for Protocol", e.what());
    }
    // Having no devices at all is valid and gives zero counts.
    XmlChannel none("<Channel/>");
    EXPECT_EQ(0u, none.GetProtocolCount());
    EXPECT_EQ(0u, none.GetObjectContainerCount());
}

// Object b has no Address and is left out, while its neighbours are kept.
TEST(XmlChannel, BadObjectNoLongerEmptiesItsDevice) {
    XmlChannel c(
        "<Channel><Port/><Device><Protocol><Type>ModBus</Type></Protocol><Objects>"
        "<Object type=\"DI\" id=\"a\" comment=\"a\"><Address>1</Address></Object>"
        "<Object type=\"DI\" id=\"b\" comment=\"b\"/>"
        "<Object type=\"DI\" id=\"c\" comment=\"c\"><Address>3</Address></Object>"
        "</Objects></Device></Channel>");
    // An ASSERT, since the lookup below needs the container to be filled.
    ASSERT_EQ(2u, c.GetObjectCount(0));
    // Object c comes after the rejected one, so finding it shows that loading went on.
    EXPECT_EQ(2, c.GetObjects(0).GetObjectById("c").GetProtocolIndex());
}
