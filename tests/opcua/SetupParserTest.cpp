// The reader of the OPC UA part of the setup: attributes with their defaults, the layout file's
// values merged over the setup's, the layout file itself, and node identifiers from text.
#include "opcua/LayoutFile.h"
#include "opcua/NodeIdText.h"
#include "opcua/QnvOpcUaXmlParser.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::LogCapture;
using lumox::test::TempDir;

namespace {

// An "Object" with an OPCUA element: NodeID text and attribute elements.
std::string Object(const std::string& id, const std::string& nodeId, const std::string& attributes,
                   const std::string& comment = "") {
    // The comment attribute is written only when a comment is given, so an object built without
    // one lacks the attribute instead of carrying an empty one. The texts are pasted in as they
    // are: one holding "&" or "<" has to be escaped by the caller.
    return "<Object id=\"" + id + "\" type=\"AI\"" + (comment.empty() ? "" : " comment=\"" + comment + "\"") +
           "><OPCUA><NodeID>" + nodeId + "</NodeID><Attributes>" + attributes + "</Attributes></OPCUA></Object>";
}

std::string Objects(const std::string& children) { return "<Objects>" + children + "</Objects>"; }

// With no objects this gives exactly the text of the skeleton the parser writes for "opcua_1". The
// id is fixed, so it fits only parsers built through Parse, which pass the same name.
std::string Layout(const std::string& objects) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Protocol id=\"opcua_1\">\n<Objects>\n" + objects +
           "</Objects>\n</Protocol>\n";
}

class SetupParserTest : public ::testing::Test {
protected:
    // The parser takes its layout file from the temp directory while it is constructed and creates
    // the file when it is missing. A test that wants layout values must therefore write the file
    // before it calls this.
    QnvOpcUaXmlParser Parse(const std::string& objects) {
        return QnvOpcUaXmlParser(Objects(objects).c_str(), "opcua_1", dir.Path().string());
    }
    // The file name the parser makes from the layout name: "objects-", the name, ".xml".
    std::filesystem::path LayoutPath() const { return dir / "objects-opcua_1.xml"; }
    TempDir dir;
};

TEST_F(SetupParserTest, NumericAttributesReadAsAStreamReadsThem) {
    struct Case {
        const char* element;
        const char* text;
        // Has to hold 4000000000, which is above the 2147483647 of a signed 32-bit number, so the
        // table relies on a long of 64 bits.
        long expected;
    };
    // Reading stops at the first character that cannot belong to the number: "12abc" and "12.5"
    // both give 12. A number too large for the attribute's type gives 0, not the nearest limit:
    // 40000 is above the 32767 of a Position, and 5000000000 is above the 4294967295 of an
    // AlarmHigh.
    const Case cases[] = {
        {"Position", "-3", -3},  {"Position", "40000", 0}, {"Position", " 17", 17}, {"FeederIdx", "12abc", 12},
        {"FeederIdx", "abc", 0}, {"FeederIdx", "", 0},     {"AlarmLow", "12.5", 12}, {"AlarmHigh", "4000000000", 4000000000},
        {"AlarmHigh", "5000000000", 0}, {"FeedbackId", "77", 77},
    };
    for (const Case& c : cases) {
        const std::string xml = std::string("<") + c.element + ">" + c.text + "</" + c.element + ">";
        // A parser of its own for each case, all on the same directory: the first one leaves the
        // skeleton layout file there and the later ones read it, which adds no values.
        const QnvOpcUaXmlParser parser = Parse(Object("o", "5", xml));
        long got = 0;
        const std::string name = c.element;
        // Each element name needs its line here. Without one, got stays 0, and a case that expects
        // 0 would pass although no getter was called.
        if (name == "Position") got = parser.GetPosition(5);
        if (name == "FeederIdx") got = parser.GetFeederIdx(5);
        if (name == "AlarmLow") got = parser.GetAlarmLow(5);
        if (name == "AlarmHigh") got = parser.GetAlarmHigh(5);
        if (name == "FeedbackId") got = parser.GetFeedbackId(5);
        EXPECT_EQ(got, c.expected) << c.element << " \"" << c.text << "\"";
    }
}

TEST_F(SetupParserTest, EachNumberIsReadOnItsOwn) {
    // Objects 1..n, each number read after the others in turn: what one text leaves behind (a
    // failed read, the end of the text, a rest after the number) never changes the next.
    struct Case {
        const char* feederIdx;
        const char* position;
        const char* alarmLow;
        // The widths of the three results matter to the cases: 16 bits unsigned, 16 bits signed
        // and 32 bits unsigned decide which texts are still in range.
        uint16_t feeder;
        int16_t pos;
        uint32_t low;
    };
    // In an unsigned attribute "-1" wraps round to the largest value, 65535 or 4294967295, while
    // 65536 and 4294967296 are out of range and give 0. "0x10" stops at the "x" and gives 0,
    // "0012" is decimal 12 and not octal, and "1e3" gives 1 because an integer has no exponent.
    const Case cases[] = {
        {"abc", "5", "x", 0, 5, 0},          {"7", "", "12", 7, 0, 12},
        {"+8", "-32768", "1e3", 8, -32768, 1}, {"65536", "32767", "-1", 0, 32767, 4294967295u},
        {"  9 10", "-", " ", 9, 0, 0},      {"3", "0x10", "0012", 3, 0, 12},
        {"-1", "1.9", "4294967296", 65535, 1, 0}, {"", "7", "8", 0, 7, 8},
    };
    std::string objects;
    // Case i becomes the object with NodeID i + 1, because NodeID 0 is not served by the parser.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        objects += Object("o" + std::to_string(i + 1), std::to_string(i + 1),
                          std::string("<FeederIdx>") + cases[i].feederIdx + "</FeederIdx><Position>" +
                              cases[i].position + "</Position><AlarmLow>" + cases[i].alarmLow + "</AlarmLow>");
    const QnvOpcUaXmlParser parser = Parse(objects);
    // The middle round runs backwards, so that each text is also read after a different neighbour
    // than in the first and last round.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const uint32_t id = static_cast<uint32_t>(i + 1);
            // In the backward round case and id must still belong together: with 8 cases and i = 0
            // this picks case 7, and the next line gives id 8, the object built from case 7.
            const Case& c = cases[(round == 1) ? std::size(cases) - 1 - i : i];
            const uint32_t at = (round == 1) ? static_cast<uint32_t>(std::size(cases) - i) : id;
            EXPECT_EQ(parser.GetFeederIdx(at), c.feeder) << "FeederIdx \"" << c.feederIdx << "\"";
            EXPECT_EQ(parser.GetPosition(at), c.pos) << "Position \"" << c.position << "\"";
            EXPECT_EQ(parser.GetAlarmLow(at), c.low) << "AlarmLow \"" << c.alarmLow << "\"";
            // No object declares an AlarmHigh, so this must stay at the default whatever the three
            // reads before it met.
            EXPECT_EQ(parser.GetAlarmHigh(at), 0u);
        }
    }
}

TEST_F(SetupParserTest, TextsBooleansAndNamesWithTheirDefaults) {
    // Object 5 holds the awkward forms: a text in quotes, a text with only an opening quote, and
    // an empty DisplayName. Object 6 has the plain forms to compare with.
    const QnvOpcUaXmlParser parser =
        Parse(Object("o5", "5",
                     "<Type>DI</Type><OnText>\"Closed\"</OnText><OffText>Open</OffText><InUse>True</InUse>"
                     "<Periodic>true</Periodic><DisplayName></DisplayName><BrowseName>Door</BrowseName>"
                     "<Unit>\"kW</Unit><FeederCtx>DI_MAN</FeederCtx><AlarmValidTime>20</AlarmValidTime>",
                     "Cabinet door") +
              Object("o6", "6", "<InUse>1</InUse><DisplayName>Lux</DisplayName>"));
    EXPECT_EQ(parser.GetOnText(5), "Closed");
    EXPECT_EQ(parser.GetOffText(5), "Open");
    // The lone opening quote is dropped as well; quotes need not come in pairs.
    EXPECT_EQ(parser.GetUnit(5), "kW");
    EXPECT_FALSE(parser.IsInUse(5));   // only "1" and "true"
    EXPECT_TRUE(parser.IsPeriodic(5));
    EXPECT_TRUE(parser.IsInUse(6));
    // An empty DisplayName counts as not given, and the object's comment attribute takes its
    // place. Object 6 has a DisplayName and no comment.
    EXPECT_EQ(parser.GetDisplayName(5).text, "Cabinet door");
    EXPECT_EQ(parser.GetDisplayName(5).locale, "en-US");
    EXPECT_EQ(parser.GetDisplayName(6).text, "Lux");
    EXPECT_EQ(parser.GetBrowseName(5).name, "Door");
    EXPECT_EQ(parser.GetBrowseName(5).namespaceIndex, 1);
    // Property names map to their attributes; other names give "".
    EXPECT_EQ(parser.GetPropertyText(5, "OnTxt"), "Closed");
    EXPECT_EQ(parser.GetPropertyText(5, "OffTxt"), "Open");
    EXPECT_EQ(parser.GetPropertyText(5, "FeederCtx"), "DI_MAN");
    EXPECT_EQ(parser.GetPropertyText(5, "AlarmValidTime"), "20");
    EXPECT_EQ(parser.GetPropertyText(5, "Pos"), "");
    // An id no object has: every default.
    EXPECT_EQ(parser.GetType(99), "");
    EXPECT_EQ(parser.GetFeederIdx(99), 0);
    EXPECT_TRUE(parser.GetObjectNode(99).isEmpty());
    EXPECT_EQ(parser.GetDisplayName(99).text, "");
}

TEST_F(SetupParserTest, IdsByTypeInSetupOrderWithoutNodeIdZero) {
    // The NodeIDs are out of order on purpose, so that a list sorted by id would differ from one
    // in setup order. Object "b" has NodeID 0 and must appear in no list.
    const QnvOpcUaXmlParser parser = Parse(
        Object("a", "3", "<Type>AI</Type>") + Object("b", "0", "<Type>AI</Type>") + Object("c", "2", "<Type>DI</Type>") +
        Object("d", "1", "<Type>AI</Type>") + Object("e", "4", "<Type>TX</Type>") + Object("f", "7", "<Type>AO</Type>") +
        Object("g", "6", "<Type>DO</Type>") + Object("h", "9", "<Type>ST</Type>") + Object("i", "8", "<Type>CN</Type>"));
    EXPECT_EQ(parser.GetAiIds(), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(parser.GetStructuralIds(), (std::vector<uint32_t>{9}));
    // The input list is put together type by type, DI, AI, CN and then TX, and keeps setup order
    // only within a type: 2, then 3 and 1, then 8, then 4. The output list does the same with DO
    // before AO.
    EXPECT_EQ(parser.GetInputIds(), (std::vector<uint32_t>{2, 3, 1, 8, 4}));
    EXPECT_EQ(parser.GetOutputIds(), (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(parser.GetDoIds(), (std::vector<uint32_t>{6}));
    EXPECT_EQ(parser.GetCnIds(), (std::vector<uint32_t>{8}));
    EXPECT_TRUE(parser.GetLayoutIds("ai").empty());   // types are compared exactly
    // Types mixed, quoted and unknown: each list keeps setup order, an unknown type is in none.
    const QnvOpcUaXmlParser mixed = Parse(
        Object("a", "5", "<Type>TX</Type>") + Object("b", "4", "<Type>\"DI\"</Type>") + Object("c", "3", "<Type>XX</Type>") +
        Object("d", "2", "<Type>DI</Type>") + Object("e", "1", "<Type>AO</Type>") + Object("f", "6", "") +
        Object("g", "7", "<Type>DO</Type>") + Object("h", "8", "<Type>AI</Type>"));
    // Object "b" has its type in quotes and still counts as DI, since the quotes are taken off
    // before the comparison. That gives 4 and 2 for DI, 8 for AI and 5 for TX.
    EXPECT_EQ(mixed.GetInputIds(), (std::vector<uint32_t>{4, 2, 8, 5}));
    EXPECT_EQ(mixed.GetOutputIds(), (std::vector<uint32_t>{7, 1}));
    EXPECT_EQ(mixed.GetLayoutIds("XX"), (std::vector<uint32_t>{3}));
    // An object without a Type element is listed under the empty type.
    EXPECT_EQ(mixed.GetLayoutIds(""), (std::vector<uint32_t>{6}));
    EXPECT_TRUE(parser.GetObjectNode(0).isEmpty());
}

TEST_F(SetupParserTest, OfTwoObjectsWithOneNodeIdTheLaterAnswers) {
    const QnvOpcUaXmlParser parser = Parse(Object("first", "5", "<Type>AI</Type><Unit>W</Unit>") +
                                           Object("second", "5", "<Type>AI</Type><Unit>kW</Unit>"));
    // The list has one entry per object, so the shared id comes twice, while each lookup by id
    // resolves to the second object.
    EXPECT_EQ(parser.GetAiIds(), (std::vector<uint32_t>{5, 5}));
    EXPECT_EQ(parser.GetUnit(5), "kW");
    EXPECT_STREQ(parser.GetObjectNode(5).GetAttribute("id"), "second");
}

TEST_F(SetupParserTest, AMalformedNodeIdLeavesOnlyThatObjectOut) {
    // The errors are written while the parser is constructed, so the capture has to exist before
    // Parse is called.
    LogCapture log("Gateway.OpcUa.Setup");
    const QnvOpcUaXmlParser parser =
        Parse(Object("good", "5", "<Type>AI</Type>") + Object("letters", "abc", "<Type>AI</Type>") +
              Object("negative", "-4", "<Type>AI</Type>") + Object("empty", "", "<Type>AI</Type>") +
              "<Object id=\"bare\" type=\"AI\"/>" + Object("later", "6", "<Type>AI</Type>"));
    EXPECT_EQ(parser.GetAiIds(), (std::vector<uint32_t>{5, 6}));
    // The four bad objects are gone from the object tree too, not only from the id lists. An
    // object with no OPCUA element at all is treated like one with a malformed NodeID.
    EXPECT_EQ(parser.GetObjects().nChildNode("Object"), 2);
    for (const char* id : {"letters", "negative", "empty", "bare"})
        EXPECT_EQ(log.Count(std::string("ERROR OPC UA object ") + id + ": NodeID"), 1u) << id;
}

TEST_F(SetupParserTest, LayoutValuesReplaceOnlyWhatTheSetupDeclares) {
    // AI_3 has an unreadable NodeID and AI_4 repeats NodeID 5; neither may disturb the values of
    // the others. Among layout objects the first with a NodeID counts, whereas among setup objects
    // it is the last.
    dir.Write("objects-opcua_1.xml",
              Layout(Object("AI_1", "5", "<Unit>kW</Unit><Position>7</Position>") +
                     Object("AI_2", "6", "<Unit>kW</Unit>") + Object("AI_3", "x", "<Unit>MW</Unit>") +
                     Object("AI_4", "5", "<Unit>GW</Unit>") +
                     "<Object id=\"Cabinet\"><OPCUA><NodeID>1</NodeID><Attributes><Latitude>58.25</Latitude>"
                     "<PeriodicDataIntervalSeconds>30</PeriodicDataIntervalSeconds><RulesTimezone>Europe/Riga"
                     "</RulesTimezone><Longitude>east</Longitude></Attributes></OPCUA></Object>"));
    // The setup has no Cabinet object, so the cabinet values checked below can come only from the
    // layout file.
    const QnvOpcUaXmlParser parser = Parse(Object("AI_1", "5", "<Unit>W</Unit><Position>1</Position>") +
                                           Object("AI_2", "6", "<Type>AI</Type>"));
    EXPECT_EQ(parser.GetUnit(5), "kW");      // the first layout object with NodeID 5
    EXPECT_EQ(parser.GetPosition(5), 7);
    EXPECT_EQ(parser.GetUnit(6), "");        // the setup object has no "Unit"
    EXPECT_EQ(parser.GetCabinetDouble("Latitude"), 58.25);
    // "east" is not a number and gives 0.0, the same as an attribute that is absent.
    EXPECT_EQ(parser.GetCabinetDouble("Longitude"), 0.0);
    EXPECT_EQ(parser.GetCabinetDouble("Missing"), 0.0);
    EXPECT_EQ(parser.GetCabinetUInt32("PeriodicDataIntervalSeconds"), 30u);
    EXPECT_EQ(parser.GetCabinetText("RulesTimezone"), "Europe/Riga");
}

TEST_F(SetupParserTest, AMissingLayoutFileIsCreatedWithTheSkeleton) {
    // Constructing the parser is what writes the file; the parser also holds the skeleton as its
    // layout document, so callers find an Objects element even on a first start.
    const QnvOpcUaXmlParser parser = Parse(Object("o", "5", "<Type>AI</Type>"));
    EXPECT_EQ(TempDir::Read(LayoutPath()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Protocol id=\"opcua_1\">\n<Objects>\n</Objects>\n"
              "</Protocol>\n");
    EXPECT_FALSE(parser.GetLayoutDocument().GetChild("Protocol").GetChild("Objects").isEmpty());
    // The directory is made when it is missing.
    const QnvOpcUaXmlParser nested(Objects("").c_str(), "opcua_2", (dir / "a" / "b").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "objects-opcua_2.xml"));
}

TEST_F(SetupParserTest, AnUnparsableLayoutFileIsKeptAsideAndTheSetupValuesServe) {
    LogCapture log("Gateway.OpcUa.Setup");
    // Cut off inside an open Object element, so the file has a sound beginning but cannot be
    // parsed as a whole.
    const std::string broken = "<?xml version=\"1.0\"?>\n<Protocol id=\"opcua_1\"><Objects><Object id=\"AI_1\">";
    dir.Write("objects-opcua_1.xml", broken);
    const QnvOpcUaXmlParser parser = Parse(Object("AI_1", "5", "<Unit>W</Unit>"));
    EXPECT_EQ(parser.GetUnit(5), "W");
    // A fresh skeleton now stands at the usual path, and the broken text lives on only in the file
    // put aside.
    EXPECT_EQ(TempDir::Read(LayoutPath()), LayoutSkeleton("opcua_1"));
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename().string().rfind("objects-opcua_1.xml.bad-", 0) == 0) kept.push_back(entry.path());
    // Stops the test here when no file was kept, since the checks below use kept[0].
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(TempDir::Read(kept[0]), broken);
    // The suffix carries the time of the renaming, which the test cannot know. Only its length is
    // compared, with a sample time of 15 characters.
    EXPECT_EQ(kept[0].filename().string().size(), std::string("objects-opcua_1.xml.bad-20260101T000000").size());
    EXPECT_EQ(log.Count("ERROR Layout file"), 1u);
    // The log has to name the full path of the kept file, so that an operator can find the old
    // values.
    EXPECT_EQ(log.Count(kept[0].string()), 1u);
}

TEST_F(SetupParserTest, SkeletonQuotesTheLayoutName) {
    // Unescaped, the quote in the name would end the id attribute early, and "<" and "&" would
    // make the skeleton unparsable at the next start.
    EXPECT_NE(LayoutSkeleton("a\"<&b").find("<Protocol id=\"a&quot;&lt;&amp;b\">"), std::string::npos);
}

TEST_F(SetupParserTest, OnlyInUseObjectsAreCopied) {
    // "TRUE" does not count as in use because the comparison is exact, and "e", which has no OPCUA
    // part, is passed over without harm.
    const XmlConfig::XMLNodeExt setup(
        Objects(Object("a", "1", "<InUse>1</InUse>") + Object("b", "2", "<InUse>0</InUse>") +
                Object("c", "3", "<InUse>true</InUse>") + Object("d", "4", "<InUse>TRUE</InUse>") +
                "<Object id=\"e\"/>")
            .c_str());
    const XmlConfig::XMLNodeExt copy = GetInUseObjects(setup);
    ASSERT_EQ(copy.nChildNode("Object"), 2);
    EXPECT_STREQ(copy.GetChild("Object", 0).GetAttribute("id"), "a");
    EXPECT_STREQ(copy.GetChild("Object", 1).GetAttribute("id"), "c");
    // Copies: a change of the copy leaves the setup alone.
    copy.GetChild("Object", 0).updateAttribute("changed", nullptr, "id");
    EXPECT_STREQ(setup.GetChild("Object", 0).GetAttribute("id"), "a");
    // Of what the parser reads: the attributes (also those that XML escapes) and the OPC UA part.
    const XmlConfig::XMLNodeExt withMore(
        Objects("<Object type=\"AI\" id=\"x&amp;&quot;&lt;y\" comment=\"a&#10;b\"><Address>7</Address>"
                "<Buffer id=\"x_buf\"><Depth>10</Depth></Buffer><OPCUA><NodeID>9</NodeID><Attributes><InUse>1</InUse>"
                "<BrowseName>X</BrowseName></Attributes></OPCUA></Object>")
            .c_str());
    const XmlConfig::XMLNodeExt read = GetInUseObjects(withMore).GetChild("Object");
    EXPECT_STREQ(read.GetAttribute("id"), "x&\"<y");
    EXPECT_STREQ(read.GetAttribute("comment"), "a\nb");
    EXPECT_STREQ(read.GetAttribute("type"), "AI");
    EXPECT_STREQ(read.GetChild("OPCUA").GetChild("Attributes").GetChild("BrowseName").GetText(), "X");
    EXPECT_TRUE(read.GetChild("Buffer").isEmpty());
}

TEST(NodeIdText, FromAndToText) {
    struct Case {
        const char* text;
        uint16_t ns;
        uint32_t id;
    };
    // A namespace above 16 bits wraps round: 65537 - 65536 = 1. The text must match as a whole, so
    // a space before or after it, a missing number or a string identifier gives the null id,
    // namespace 0 and number 0.
    const Case cases[] = {
        {"ns=1;i=25", 1, 25}, {"i=7", 0, 7}, {"ns=2;i=50000", 2, 50000}, {"ns=65537;i=3", 1, 3},
        {"ns=1;s=abc", 0, 0}, {" i=7", 0, 0}, {"", 0, 0}, {"i=", 0, 0}, {"ns=1;i=25 ", 0, 0},
    };
    for (const Case& c : cases) {
        const UA_NodeId id = NodeIdFromText(c.text);
        // The failed cases are checked here as well: they come back as a numeric id, so reading
        // identifier.numeric below is valid for every row.
        EXPECT_EQ(id.identifierType, UA_NODEIDTYPE_NUMERIC) << c.text;
        EXPECT_EQ(id.namespaceIndex, c.ns) << c.text;
        EXPECT_EQ(id.identifier.numeric, c.id) << c.text;
    }
    EXPECT_EQ(NodeIdFromText(nullptr).identifier.numeric, 0u);
    EXPECT_EQ(NodeIdText(UA_NODEID_NUMERIC(1, 25)), "ns=1;i=25");
    // Namespace 0 is left out of the text, which matches the "i=7" form that the reading direction
    // accepts.
    EXPECT_EQ(NodeIdText(UA_NODEID_NUMERIC(0, 85)), "i=85");
    EXPECT_EQ(NodeIdText(UA_NODEID_STRING(2, "abc")), "ns=2;s=abc");
}

}  // namespace
