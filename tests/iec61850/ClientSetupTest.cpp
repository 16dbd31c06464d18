// What an IEC 61850 client reads of its setup: OSI addressing, modes, report controls, report
// settings, the IED check and copies of its output objects.
#include "iec61850/ClientSetup.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::LogCapture;

// Each test feeds a small in-memory device XML or a plain text to the setup reader and compares
// what comes out. ReadClientSetup gives its results by three routes: the returned ClientSetup, the
// AssociateRecord it fills in place, and the lines it logs. The tests check all three, with Device
// building the XML and Read making the call. ParseSelector and ParseApTitle are also called
// directly with tables of texts. A LogCapture on the shared logger name is created before the read
// whose lines it counts.
const char* const kLogger = "test.iec61850.setup";

// A device element with the given Protocol children and Objects.
XmlConfig::XMLNodeExt Device(const std::string& protocolInside, const std::string& protocolAttributes = "",
                             const std::string& objects = "") {
    // The pieces are joined without escaping, so callers must pass well-formed XML with its own
    // quotes. protocolAttributes lands inside the Protocol start tag, protocolInside after the
    // Type element, and objects in a sibling of Protocol.
    const std::string text = "<Device id=\"dev\"><Protocol id=\"iec\" " + protocolAttributes +
                             "><Type isMaster=\"1\">61850 v</Type>" + protocolInside + "</Protocol><Objects>" +
                             objects + "</Objects></Device>";
    return XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str()));
}

ClientSetup Read(const XmlConfig::XMLNodeExt& device, const std::string& comment = "",
                 AssociateRecord* record = nullptr) {
    // Stands in when the caller passes no record. It dies with this call, so a test that checks
    // addressing must pass its own.
    AssociateRecord own{};
    return ReadClientSetup(device, comment, record != nullptr ? *record : own, log4cxx::Logger::getLogger(kLogger));
}

TEST(ClientSetupTest, Selectors) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // Parsing takes pairs of hex digits in either case, skips spaces before a pair and stops at
    // the first thing that is no pair, keeping the bytes read so far. So "00 0g" gives one byte, a
    // newline ends "00 01\n02" after two, and the odd third digit of "000" is dropped.
    const Case cases[] = {
        {"00 01", {0x00, 0x01}},    {"0001", {0x00, 0x01}},  {"00 0g", {0x00}},          {"0", {}},
        {"", {}},                   {"  aB Cd", {0xAB, 0xCD}}, {"00 01\n02", {0x00, 0x01}}, {"000", {0x00}},
        {"g0", {}},                 {"00 00 00 01", {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        uint8_t out[PROVIDER_SELECTOR_SIZE] = {};
        const int n = ParseSelector(c.text, out, PROVIDER_SELECTOR_SIZE);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
    std::string many;
    // Makes 60 bytes of input, which must be at least as many as the buffer holds for the cap on
    // the result to be exercised.
    for (int i = 0; i < 60; ++i) many += "ab";
    uint8_t out[PROVIDER_SELECTOR_SIZE];
    EXPECT_EQ(ParseSelector(many.c_str(), out, PROVIDER_SELECTOR_SIZE), PROVIDER_SELECTOR_SIZE);
}

TEST(ClientSetupTest, ApTitles) {
    struct Case {
        const char* text;
        std::vector<int32_t> arcs;
    };
    // A small first arc is folded with the second as 40 * first + second, the BER form of an
    // object identifier: 1,3 becomes 43 and 1,0 becomes 40. A lone "1" has no partner and yields
    // nothing, while 40 and 30 stand as they are. Commas, spaces and tabs all separate. A
    // non-number, or one too large for int32_t, ends the list but keeps the earlier arcs. The long
    // case stops at nine arcs, so its 9 and 10 are lost.
    const Case cases[] = {
        {"1,3,9999,33", {43, 9999, 33}},
        {"40,5", {40, 5}},
        {"1", {}},
        {"", {}},
        {"1 3\t9999, 33", {43, 9999, 33}},
        {"1,3,x,5", {43}},
        {"30", {30}},
        {"1,0,1,2,3,4,5,6,7,8,9,10", {40, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"1,3,99999999999", {43}},
    };
    for (const Case& c : cases) {
        int32_t arcs[PROVIDER_AP_TITLE_ARCS] = {};
        const int n = ParseApTitle(c.text, arcs);
        EXPECT_EQ(std::vector<int32_t>(arcs, arcs + n), c.arcs) << c.text;
    }
}

// Varied on purpose: the lower-case "osi-ssel" must still match, and "12x" must be read as 12. The
// last element is searched for word for word by the six-parameter test, so change both together.
const char kOsi[] =
    "<P type=\"OSI-TSEL\">00 01</P><P type=\"osi-ssel\" supplied=\"true\">0001</P><P type=\"OSI-PSEL\">00 00 00 01</P>"
    "<P type=\"OSI-AP-Title\">1,3,9999,33</P><P type=\"OSI-AP-Invoke\">7</P><P type=\"OSI-AE-Qualifier\">12x</P>"
    "<P type=\"OSI-AE-Invoke\">3</P>";

TEST(ClientSetupTest, AllSevenOsiParametersAddressTheAssociation) {
    LogCapture log(kLogger);
    AssociateRecord record{};
    Read(Device(kOsi), "", &record);
    EXPECT_EQ(record.tSelectorLength, 2);
    EXPECT_EQ(record.tSelector[1], 1);
    EXPECT_EQ(record.sSelectorLength, 2);
    EXPECT_EQ(record.pSelectorLength, 4);
    EXPECT_EQ(record.pSelector[3], 1);
    ASSERT_EQ(record.apTitleArcCount, 3);
    EXPECT_EQ(record.apTitle[0], 43);
    EXPECT_EQ(record.apTitle[1], 9999);
    EXPECT_EQ(record.apTitle[2], 33);
    EXPECT_EQ(record.apInvocationId, 7);
    EXPECT_EQ(record.aeQualifier, 12);
    EXPECT_EQ(record.aeInvocationId, 3);
    // The log repeats the configured texts, not the parsed values, so 12x appears here although
    // the record holds 12.
    EXPECT_EQ(log.CountExactly("OSI-TSEL: 00 01 supplied from ICD: false OSI-SSEL: 0001 supplied from ICD: true "
                               "OSI-PSEL: 00 00 00 01 supplied from ICD: false OSI-AP-Title: 1,3,9999,33 supplied "
                               "from ICD: false OSI-AP-Invoke: 7 supplied from ICD: false OSI-AQ-Qualifier: 12x "
                               "supplied from ICD: false OSI-AE-Invoke: 3 supplied from ICD: false",
                               "INFO"),
              1u);
}

TEST(ClientSetupTest, SixOsiParametersChangeNothing) {
    LogCapture log(kLogger);
    std::string six = kOsi;
    // Empties the seventh element instead of removing it, showing that an element without text
    // counts as absent. If the searched text were not in kOsi, find would return npos and replace
    // would throw.
    six.replace(six.find("<P type=\"OSI-AE-Invoke\">3</P>"), std::string("<P type=\"OSI-AE-Invoke\">3</P>").size(),
                "<P type=\"OSI-AE-Invoke\"></P>");
    AssociateRecord record{};
    // A marker that kOsi cannot produce, as its transport selector has 2 bytes. Finding 9
    // afterwards proves the record was neither filled nor reset.
    record.tSelectorLength = 9;
    Read(Device(six), "", &record);
    EXPECT_EQ(record.tSelectorLength, 9);
    EXPECT_EQ(record.apTitleArcCount, 0);
    EXPECT_EQ(log.CountExactly("Could not read all OSI config values from XML", "INFO"), 1u);
}

TEST(ClientSetupTest, ReportControlsInBothOrders) {
    const std::string complete =
        "<ReportControl path=\"LD1/LLN0$BR$brcb01\" datSetPath=\"LD1/LLN0$DS1\" IEDSettings=\"false\" "
        "createDataSet=\"true\" dataChange=\"false\" integrityPeriod=\"5000ms\"/>";
    // Lacks IEDSettings, which both accepted entries in this test carry beside their two paths.
    const std::string incomplete = "<ReportControl path=\"LD1/LLN0$RP$urcb01\" datSetPath=\"LD1/LLN0$DS2\"/>";
    {
        LogCapture log(kLogger);
        const ClientSetup setup = Read(Device(complete + incomplete));
        // An ASSERT because the checks below index element 0, which is undefined on an empty
        // vector.
        ASSERT_EQ(setup.reportControls.size(), 1u);
        // The flag follows the last entry read: the incomplete one comes second here and leaves it
        // false, though the complete one was kept. The reversed order below leaves it true.
        EXPECT_FALSE(setup.rcbFromUser);
        EXPECT_EQ(log.CountExactly("RCB info from user", "INFO"), 1u);
        EXPECT_EQ(log.CountExactly("RCB info automatic(legacy), config error", "INFO"), 1u);
        EXPECT_EQ(log.Count("ERROR"), 1u);
        const ReportControlEntry& e = setup.reportControls[0];
        EXPECT_EQ(e.path, "LD1/LLN0$BR$brcb01");
        EXPECT_EQ(e.datSetPath, "LD1/LLN0$DS1");
        EXPECT_EQ(e.createDataSet, 1);
        EXPECT_EQ(e.dataChange, 0);
        // Triggers left out of the XML default to 1; only dataChange, set to "false", is 0.
        EXPECT_EQ(e.qualityChange, 1);
        EXPECT_EQ(e.dataUpdate, 1);
        EXPECT_EQ(e.generalInterrogation, 1);
        // The number is read up to the unit, so "5000ms" gives 5000.
        EXPECT_EQ(e.integrityPeriod, 5000u);
        // The inverse of IEDSettings: "false" there means the client writes the settings itself.
        EXPECT_TRUE(e.writeSettings);
        EXPECT_EQ(log.CountExactly("ReportControl 0: path=LD1/LLN0$BR$brcb01 datSetPath=LD1/LLN0$DS1 create=1 "
                                   "data-hange=0 quality-change=1 data-update=1 general-interrogation=1 "
                                   "integrity-period=5000",
                                   "INFO"),
                  1u);
    }
    const ClientSetup other = Read(Device(incomplete + complete));
    ASSERT_EQ(other.reportControls.size(), 1u);
    EXPECT_TRUE(other.rcbFromUser);

    const ClientSetup iedSettings = Read(Device(
        "<ReportControl path=\"a/b$BR$c\" datSetPath=\"a/b$d\" IEDSettings=\"1\" generalInterrogation=\"yes\"/>"));
    ASSERT_EQ(iedSettings.reportControls.size(), 1u);
    EXPECT_FALSE(iedSettings.reportControls[0].writeSettings);
    // "yes" is not accepted as true, so it turns off a trigger that would be 1 if omitted.
    // createDataSet, by contrast, is 0 when omitted, and a missing integrityPeriod gives 60000.
    EXPECT_EQ(iedSettings.reportControls[0].generalInterrogation, 0);
    EXPECT_EQ(iedSettings.reportControls[0].integrityPeriod, 60000u);
    EXPECT_EQ(iedSettings.reportControls[0].createDataSet, 0);

    LogCapture log(kLogger);
    const ClientSetup none = Read(Device(""));
    EXPECT_TRUE(none.reportControls.empty());
    EXPECT_FALSE(none.rcbFromUser);
    EXPECT_EQ(log.CountExactly("RCB info automatic(legacy)", "INFO"), 1u);
}

TEST(ClientSetupTest, ReportSettingsMarkTheAttributesTheClientMayWrite) {
    const ClientSetup none = Read(Device(""));
    // Without the size check the loop would pass on an empty map.
    ASSERT_EQ(none.rcbAttributeDynamic.size(), 7u);
    for (const auto& a : none.rcbAttributeDynamic) EXPECT_TRUE(a.second) << a.first;

    // An element that is present but bare flips the default: no ReportSettings makes all seven
    // attributes writable, an empty one makes none writable.
    const ClientSetup empty = Read(Device("<ReportSettings/>"));
    ASSERT_EQ(empty.rcbAttributeDynamic.size(), 7u);
    for (const auto& a : empty.rcbAttributeDynamic) EXPECT_FALSE(a.second) << a.first;

    LogCapture log(kLogger);
    // Only the exact spelling "Dyn" makes an attribute writable; "Conf" and the lower-case "dyn"
    // do not. Attributes left out are logged as Fix.
    const ClientSetup some = Read(Device("<ReportSettings rptID=\"Dyn\" trgOps=\"Dyn\" intgPd=\"Conf\" bufTime=\"dyn\"/>"));
    EXPECT_TRUE(some.rcbAttributeDynamic.at("rptID"));
    EXPECT_TRUE(some.rcbAttributeDynamic.at("trgOps"));
    EXPECT_FALSE(some.rcbAttributeDynamic.at("intgPd"));
    EXPECT_FALSE(some.rcbAttributeDynamic.at("bufTime"));
    EXPECT_FALSE(some.rcbAttributeDynamic.at("datSet"));
    EXPECT_EQ(log.CountExactly("ReportSettings rptID=Dyn trgOps=Dyn intgPd=Conf optFields=Fix cbName=Fix datSet=Fix "
                               "bufTime=dyn",
                               "INFO"),
              1u);
}

TEST(ClientSetupTest, ModesCommentWordsAndTheIedCheck) {
    struct Case {
        std::string inside, attributes, comment;
        bool polling, webServerOnly, checkIed, forceReadout;
    };
    // Shows which source wins. "(ws)" counts in the Protocol's comment attribute but not in the
    // separate comment text. A checkIed element overrides the word no-ied-check, and without
    // either the check is on. Forced readout can come from the comment word or from the
    // ReportSettings attribute.
    const Case cases[] = {
        {"", "", "", false, false, true, false},
        {"<ClientPoll>true</ClientPoll>", "comment=\"x (ws) y\"", "", true, true, true, false},
        {"<ClientPoll>yes</ClientPoll>", "", "(ws)", false, false, true, false},
        {"", "", "no-ied-check", false, false, false, false},
        {"<checkIed>true</checkIed>", "", "no-ied-check", false, false, true, false},
        {"<checkIed>0</checkIed>", "", "", false, false, false, false},
        {"", "", "a mms-force-readout b", false, false, true, true},
        {"<ReportSettings mmsForceReadout=\"1\"/>", "", "", false, false, true, true},
    };
    for (const Case& c : cases) {
        const ClientSetup setup = Read(Device(c.inside, c.attributes), c.comment);
        EXPECT_EQ(setup.pollingMode, c.polling) << c.inside << c.comment;
        EXPECT_EQ(setup.webServerOnlyMode, c.webServerOnly) << c.inside << c.comment;
        EXPECT_EQ(setup.checkIed, c.checkIed) << c.inside << c.comment;
        EXPECT_EQ(setup.forceReadout, c.forceReadout) << c.inside << c.comment;
    }
    // Created after the loop so that the counts cover only the read below.
    LogCapture log(kLogger);
    Read(Device("<ClientPoll>1</ClientPoll>"), "no-ied-check ovr-optflds");
    EXPECT_EQ(log.CountExactly("Polling mode: 1 WebServer only mode: 0", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("No IED check", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("ReportSettings: OverrideOptFlds=true", "INFO"), 1u);
}

TEST(ClientSetupTest, OutputObjectsAreCopiedAoFirstThenDo) {
    // The AO sits between the two DOs to show that each type gets its own list and keeps document
    // order. AI, a missing Type and the lower-case "ao" are left out, so the type match is
    // case-sensitive.
    const std::string objects =
        "<Object Type=\"DO\" id=\"do1\"><Address>LD1/CSWI1$CO$Pos</Address></Object>"
        "<Object Type=\"AI\" id=\"ai1\"/><Object Type=\"AO\" id=\"ao1\"/><Object id=\"none\"/>"
        "<Object Type=\"ao\" id=\"lower\"/><Object Type=\"DO\" id=\"do2\"/>";
    const ClientSetup setup = Read(Device("", "", objects));
    ASSERT_EQ(setup.aoObjectNodes.nChildNode("Object"), 1);
    EXPECT_STREQ(setup.aoObjectNodes.GetChild("Object", 0).GetAttribute("id"), "ao1");
    ASSERT_EQ(setup.doObjectNodes.nChildNode("Object"), 2);
    EXPECT_STREQ(setup.doObjectNodes.GetChild("Object", 0).GetAttribute("id"), "do1");
    // The copy takes child elements along, not just the attributes of the Object.
    EXPECT_STREQ(setup.doObjectNodes.GetChild("Object", 0).GetChild("Address").GetText(), "LD1/CSWI1$CO$Pos");
    EXPECT_STREQ(setup.doObjectNodes.GetChild("Object", 1).GetAttribute("id"), "do2");
}

}  // namespace
