// The setup reader: the walk over a whole setup and its edits of the tree.
#include "xmlconfig/XmlGateway.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using XmlConfig::XmlGateway;
using XmlConfig::XMLNodeExt;

namespace {

// Captures what is written to std::cout while it lives.
class CoutCapture {
public:
    // Swaps the buffer of std::cout and keeps the previous one. An instance must be created before
    // the code whose output it is to catch.
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // The old buffer goes back before buffer_ is destroyed; otherwise std::cout would keep a
    // pointer to a dead buffer after the test.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string Text() const { return buffer_.str(); }

private:
    // Must stay declared before old_: members are initialised in declaration order, and the
    // initialiser of old_ already uses this stream.
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Derives id and address from the old id: Object("DI", 5) has id DI_5, oldId 5 and address 6. The
// extra text lands inside the start tag, so it must begin with a space.
std::string Object(const char* type, unsigned oldId, const char* extra = "") {
    return "<Object type=\"" + std::string(type) + "\" id=\"" + type + "_" + std::to_string(oldId) + "\" oldId=\"" +
           std::to_string(oldId) + "\" comment=\"c\"" + extra + "><Address>" + std::to_string(oldId + 1) +
           "</Address></Object>";
}

// Builds a channel with one device. The protocol argument is the whole Type element, and every
// protocol gets the id "p". With port false there is no Port element, which decides whether some
// channels are kept.
std::string Channel(const char* id, const char* protocol, const std::string& objects, bool port = true) {
    return "<Channel id=\"" + std::string(id) + "\" comment=\"" + id + " comment\">" + (port ? "<Port/>" : "") +
           "<Device><Protocol id=\"p\">" + protocol + "</Protocol><Objects>" + objects + "</Objects></Device></Channel>";
}

}  // namespace

TEST(XmlGateway, EmptyDeviceNode) {
    // The braces matter: with XMLNodeExt() in parentheses this line would declare a function
    // instead of an object.
    XmlGateway g(XMLNodeExt{});
    EXPECT_EQ(0u, g.GetChannelCount());
    EXPECT_EQ(0u, g.GetGlobalObjectCount());
    EXPECT_EQ(0u, g.GetQnvVersion());
    EXPECT_EQ("Version string empty", g.GetQnvVersionStatus());
    EXPECT_THROW(g.GetChannelId(0), std::out_of_range);
}

TEST(XmlGateway, VersionTexts) {
    // The number is the part after the last dot, so 6.1.0.2180 gives 2180, also with spaces around
    // it. The status reports a missing dot or an empty last part. For "6.1.x" the number is 0
    // while the status still says "no error", so the status alone does not prove that a number was
    // read.
    struct Case {
        const char* version;
        unsigned number;
        const char* status;
    } cases[] = {
        {"6.1.0.2180", 2180, "no error"},
        {" 6.1.0.2180 ", 2180, "no error"},
        {"2180", 0, "No . in string: 2180"},
        {"6.1.", 0, "Invalid version string in XML: 6.1."},
        {"6.1.x", 0, "no error"},
    };
    for (const Case& c : cases) {
        XmlGateway g(("<Device><QNV><Version>" + std::string(c.version) + "</Version></QNV></Device>").c_str());
        EXPECT_EQ(c.number, g.GetQnvVersion()) << c.version;
        EXPECT_EQ(c.status, g.GetQnvVersionStatus()) << c.version;
    }
}

TEST(XmlGateway, GlobalObjectsWithoutChannels) {
    XmlGateway g(("<Device><Objects>" + Object("DI", 5) + Object("DI", 2) + Object("AI", 3) + Object("DI", 9) +
                  "<Formula type=\"AI\" id=\"f\" oldId=\"7\"/><Object type=\"CI\" id=\"x\" oldId=\"8\"/>"
                  "<Object type=\"di\" id=\"y\" oldId=\"10\"/></Objects></Device>")
                     .c_str());
    // The four built objects plus "x" and "y" make six; the Formula has its own count.
    EXPECT_EQ(6u, g.GetGlobalObjectCount());
    EXPECT_EQ(1u, g.GetFormulaObjectCount());
    // Type texts are case-sensitive, so "y" with type "di" is not a DI. The AI count of 2 is AI_3
    // plus the Formula, which is typed AI.
    EXPECT_EQ(3u, g.GetDiObjectCount());
    EXPECT_EQ(2u, g.GetAiObjectCount());
    EXPECT_EQ(0u, g.GetCiObjectCount());
    // Indexes follow ascending old ids and not document order: the DI objects stand as 5, 2, 9 but
    // are numbered 2, 5, 9.
    EXPECT_EQ((std::map<uint32_t, uint32_t>{{2, 0}, {5, 1}, {9, 2}}), g.indexByDiTypeMap_);
    EXPECT_EQ((std::map<uint32_t, uint32_t>{{3, 0}, {7, 1}}), g.indexByAiTypeMap_);
    // Six objects and the Formula. Global objects all go to the master side, so the slave map
    // stays empty.
    EXPECT_EQ(7u, g.oldIdToMasterObjectMap_.size());
    EXPECT_TRUE(g.oldIdToSlaveObjectMap_.empty());
    // Here the index exists only in the maps; no typeIndex attribute is written to the global
    // objects.
    EXPECT_EQ(nullptr, g.GetGlobalObjects()[0].getAttribute("typeIndex"));
}

TEST(XmlGateway, OldIdsTypeIndexesAndSides) {
    // Old ids 7 and 4 occur on both sides, and 7 has a different type on each. "n1" has no oldId
    // and is filed under 0; "m" has -1, which becomes 4294967295 as an unsigned 32-bit number.
    const std::string text =
        "<Device>" +
        Channel("chan_0", "<Type isMaster=\"1\">IEC104</Type>",
                Object("DI", 7) + Object("DI", 4) + Object("AI", 2, " typeIndex=\"42\"") +
                    "<Object type=\"DI\" id=\"n1\" comment=\"c\"><Address>1</Address></Object>" +
                    "<Object type=\"AO\" id=\"m\" oldId=\"-1\" comment=\"c\"><Address>1</Address></Object>") +
        Channel("chan_1", "<Type>IEC104</Type>", Object("AI", 7) + Object("DI", 4)) + "</Device>";
    XmlGateway g(text.c_str());
    // One type is kept for each old id, and the later channel wins: 7 is DI in chan_0 but ends as
    // AI from chan_1.
    EXPECT_EQ("AI", g.oldIdToTypeMap_.at(7));
    EXPECT_EQ("DI", g.oldIdToTypeMap_.at(0));
    EXPECT_EQ("AO", g.oldIdToTypeMap_.at(4294967295u));
    EXPECT_EQ((std::map<uint32_t, uint32_t>{{0, 0}, {4, 1}, {7, 0}}), g.indexByDiTypeMap_);  // 7 added afterwards
    // Only old ids 0 and 4 end with type DI, so the count is 2 although the map above has three
    // entries.
    EXPECT_EQ(2u, g.GetDiObjectCount());
    EXPECT_EQ((std::map<uint32_t, uint32_t>{{2, 0}, {7, 1}}), g.indexByAiTypeMap_);

    const XmlConfig::XmlObjects& masterObjects = g.GetChannel(0).GetObjects(0);
    EXPECT_STREQ("0", masterObjects.GetObjectById("DI_7").GetNode().GetAttribute("typeIndex"));
    EXPECT_STREQ("1", masterObjects.GetObjectById("DI_4").GetNode().GetAttribute("typeIndex"));
    // An existing typeIndex is left as it is: AI_2 keeps 42 although the map gives it 0.
    EXPECT_STREQ("42", masterObjects.GetObjectById("AI_2").GetNode().GetAttribute("typeIndex"));
    EXPECT_STREQ("1", g.GetChannel(1).GetObjects(0).GetObjectById("AI_7").GetNode().GetAttribute("typeIndex"));

    // Master and slave objects have separate maps, so old id 7 leads to DI_7 on one side and AI_7
    // on the other.
    EXPECT_EQ("DI_7", XmlConfig::XmlObject(g.oldIdToMasterObjectMap_.at(7)).GetId());
    EXPECT_EQ("AI_7", XmlConfig::XmlObject(g.oldIdToSlaveObjectMap_.at(7)).GetId());
    EXPECT_EQ("n1", XmlConfig::XmlObject(g.oldIdToMasterObjectMap_.at(0)).GetId());
}

TEST(XmlGateway, ChannelsThatCannotRunAreDropped) {
    // Both captures must exist before the gateway is built, since the channels are dropped in its
    // constructor.
    CoutCapture out;
    lumox::test::LogCapture log("Gateway.Setup.Xml");
    // chan_0 has no Port and chan_1 has no device, so both are dropped. chan_2 also lacks a Port
    // but is kept because its protocol is SMS. chan_3 is complete.
    const std::string text =
        "<Device>" + Channel("chan_0", "<Type>IEC104</Type>", "", false) +
        "<Channel id=\"chan_1\" comment=\"no devices\"><Port/></Channel>" +
        Channel("chan_2", "<Type>SMS</Type>", "", false) +
        Channel("chan_3", "<Type isMaster=\"1\">IEC104</Type>", Object("DI", 1)) + "</Device>";
    XmlGateway g(text.c_str());
    // Reported on the setup logger, not on standard output.
    EXPECT_EQ("", out.Text());
    EXPECT_EQ(1u, log.Count("empty channel: chan_0.chan_0 comment"));
    EXPECT_EQ(1u, log.Count("empty channel: chan_1.no devices"));
    EXPECT_EQ(2u, log.Count("empty channel: "));
    ASSERT_EQ(2u, g.GetChannelCount());
    // The remaining channels close up, so an index counts kept channels: chan_2 is now 0 and
    // chan_3 is 1.
    EXPECT_EQ("chan_2", g.GetChannelId(0));
    EXPECT_EQ("chan_3", g.GetChannelId(1));
    EXPECT_EQ(1u, g.GetObjectCount(1, 0));
    EXPECT_EQ(1u, g.GetPortCount(1));
    // The kept slave protocol without comment takes the channel's; the master is left alone.
    EXPECT_STREQ("chan_2 comment", g.GetChannel(0).GetProtocol(0).GetAttribute("comment"));
    EXPECT_EQ(nullptr, g.GetChannel(1).GetProtocol(0).getAttribute("comment"));
    EXPECT_THROW(g.GetChannelId(g.GetChannelCount()), std::out_of_range);
}

TEST(XmlGateway, SlaveProtocolWithCommentKeepsIt) {
    CoutCapture out;
    // The empty comment attribute is the point here: it counts as present, so the channel's "chan"
    // is not copied over it.
    XmlGateway g(("<Device><Channel id=\"c\" comment=\"chan\"><Port/><Device><Protocol comment=\"\"><Type>IEC104</Type>"
                  "</Protocol></Device></Channel></Device>"));
    EXPECT_STREQ("", g.GetChannel(0).GetProtocol(0).GetAttribute("comment"));
}

TEST(XmlGateway, ProviderAddressOfIec61850Channels) {
    // The address of the Interface named in Port is added to the Port as ProviderIp. "eth1"
    // matches "ETH1", so case does not matter here; "eth9" matches nothing.
    const char* text =
        "<Device><Interfaces><Interface name=\"ETH1\"><IpAddress> 10.0.0.5 </IpAddress></Interface></Interfaces>"
        "<Channel id=\"c0\"><Port><Interface>eth1</Interface><ProviderIp>1.2.3.4</ProviderIp></Port>"
        "<Device><Protocol><Type isMaster=\"1\">61850 v</Type></Protocol></Device></Channel>"
        "<Channel id=\"c1\"><Port><Interface>eth9</Interface></Port>"
        "<Device><Protocol><Type isMaster=\"1\">61850 v</Type></Protocol></Device></Channel></Device>";
    XmlGateway g(text);
    XMLNodeExt port0 = g.GetChannel(0).GetChild("Port");
    // The address is appended and the existing ProviderIp stays in front of it, so the added one
    // is at index 1, with the spaces around it removed.
    EXPECT_EQ(2, port0.nChildNode("ProviderIp"));
    EXPECT_STREQ("10.0.0.5", port0.GetChild("ProviderIp", 1).GetText());
    XMLNodeExt port1 = g.GetChannel(1).GetChild("Port");
    // Without a matching interface a ProviderIp element is still added, with empty text.
    EXPECT_FALSE(port1.GetChild("ProviderIp").isEmpty());
    EXPECT_STREQ("", port1.GetChild("ProviderIp").GetText());
}

TEST(XmlGateway, Lookups) {
    CoutCapture out;
    const std::string text =
        "<Device>" +
        Channel("chan_0", "<Type isMaster=\"1\">ModBus TCP</Type>",
                "<Object type=\"DI\" id=\"a\" comment=\"Pump run\"><Address>1</Address><Buffer id=\"B1\"/></Object>") +
        Channel("chan_1", "<Type>IEC104</Type>",
                "<Object type=\"DI\" id=\"b\" comment=\"Pump alarm\"><Address>1</Address><Buffer id=\"B2\"/></Object>") +
        "</Device>";
    XmlGateway g(text.c_str());
    // Part of the type text is enough, "ModBus" for "ModBus TCP" and "104" for "IEC104", but the
    // role must fit as well.
    EXPECT_EQ("chan_0", g.GetChannelByProtocolType("ModBus", true).GetId());
    EXPECT_EQ("chan_1", g.GetChannelByProtocolType("104", false).GetId());
    // The comment is matched in part too: the full one is "chan_1 comment".
    EXPECT_EQ("chan_1", g.GetChannelByComment("chan_1").GetId());
    // Both protocols have the id "p", and the first channel wins.
    EXPECT_EQ("chan_0", g.GetChannelByProtocolId("p").GetId());
    EXPECT_EQ("b", g.GetObjectByBufferId("B2").GetId());
    EXPECT_EQ(2u, g.FindObjectsByCommentPart("Pump").size());
    try {
        // A ModBus channel exists, but only as master, so asking for the slave role finds nothing,
        // and the message names the type that was searched.
        g.GetChannelByProtocolType("ModBus", false);
        FAIL();
    } catch (const XmlConfig::MissingFromXml& e) {
        EXPECT_STREQ("Xml configuration insufficient for elem ModBus", e.what());
    }
    // No match is an exception and not an empty list, so callers need not check for an empty
    // result.
    EXPECT_THROW(g.FindObjectsByCommentPart("Valve"), XmlConfig::MissingFromXml);
    EXPECT_THROW(g.GetObjectByBufferId("B9"), XmlConfig::MissingFromXml);
}

TEST(XmlGateway, ReaderErrorsPassOut) {
    // A device without a Protocol is not dropped like a channel without devices; the exception
    // leaves the constructor and no gateway is made.
    EXPECT_THROW(XmlGateway("<Device><Channel><Device/></Channel></Device>"), XmlConfig::EmptyNodeException);
    // A kept channel whose first protocol has no <Type>.
    EXPECT_THROW(XmlGateway("<Device><Channel><Port/><Device><Protocol/></Device></Channel></Device>"),
                 XmlConfig::EmptyNodeException);
}

TEST(XmlGateway, PlaceholderObject) {
    XmlConfig::XmlObject p(XmlGateway::MakePlaceholderObject(12));
    // The old id is used for oldId, id and comment alike. The whole text is compared, so the order
    // of attributes and children counts as well.
    EXPECT_EQ("<Object type=\"DI\" id=\"PLACEHOLDER_12\" oldId=\"12\" comment=\"PLACEHOLDER_12\"><Address>0</Address>"
              "<SubType>Single</SubType></Object>",
              p.GetNode().createXMLString(0));
    // The new object belongs to no tree yet; attaching it is left to the caller.
    EXPECT_TRUE(p.GetNode().getParentNode().isEmpty());
    EXPECT_EQ(0u, p.GetAddress<uint32_t>());
    EXPECT_EQ(12u, p.GetOldId());
}

// Every device's objects take the side of that device's own protocol, also where devices of
// both sides follow each other in one channel and in consecutive channels.
TEST(XmlGateway, SidesFollowEachDevicesProtocol) {
    auto device = [](const char* type, const std::string& objects) {
        return "<Device><Protocol id=\"p\">" + std::string(type) + "</Protocol><Objects>" + objects +
               "</Objects></Device>";
    };
    // The two types differ only in isMaster, so nothing else can decide the side.
    const char* master = "<Type isMaster=\"1\">ModBus TCP</Type>";
    const char* slave = "<Type>ModBus TCP</Type>";
    // In document order the sides are slave, master, master, slave in c0, then slave in c1 and
    // master in c2. If the side were carried over from the device before, objects 2, 4 and 6 would
    // be filed wrongly; if the first device of a channel decided, 2 and 3 would be.
    const std::string text =
        "<Device><Channel id=\"c0\"><Port/>" + device(slave, Object("AI", 1)) + device(master, Object("AI", 2)) +
        device(master, Object("AI", 3)) + device(slave, Object("AI", 4)) + "</Channel><Channel id=\"c1\"><Port/>" +
        device(slave, Object("AI", 5)) + "</Channel><Channel id=\"c2\"><Port/>" + device(master, Object("AI", 6)) +
        "</Channel></Device>";
    XmlGateway g(text.c_str());
    const struct {
        uint32_t oldId;
        bool master;
    } expected[] = {{1, false}, {2, true}, {3, true}, {4, false}, {5, false}, {6, true}};
    for (const auto& e : expected) {
        // Together the two checks require each old id to be in exactly one map, so an object filed
        // on both sides fails as well.
        EXPECT_EQ(e.master, g.oldIdToMasterObjectMap_.count(e.oldId) == 1) << e.oldId;
        EXPECT_EQ(!e.master, g.oldIdToSlaveObjectMap_.count(e.oldId) == 1) << e.oldId;
    }
}
