// The sidecar file: creation, writing through a temporary file, sequence numbers and oldIds,
// a file that does not parse, start-up compilation and injection, and the editor's records.
#include "webformula/WebFormulaSidecar.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using Gateway::CompiledFormula;
using Gateway::WebFormulaSidecar;
using XmlConfig::XMLNodeExt;
using nlohmann::json;
using namespace lumox::test;

namespace {

// What load() leaves on disk when it had to start from nothing, compared byte for byte. It carries
// no byte order mark; a file written by flush() does begin with one.
const char* const kEmpty =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WebFormulas version=\"2\" nextSeq=\"1\">\n</WebFormulas>\n";

// A small setup whose irregular entries the tests rely on: the largest oldId is 41, DI_1 has a
// filter chain without AddToBuffer, AI_2 has no chain at all, and AI_9 lives inside a channel with
// blanks around its id.
const char* const kSidecarSetup = R"(<Setup><Device id="RTU">
  <Objects>
    <Object type="AI" id="AI_1" oldId="41"><MxValue id="AI_1_value"/><Filter class="UpdateValue"><Filter class="AddToBuffer"><Target ref="AI_1_buf"/></Filter></Filter></Object>
    <Object type="AI" id="AI_2" oldId="7"><MxValue id="AI_2_value"/></Object>
    <Object type="DI" id="DI_1"><MxValue id="DI_1_value"/><Filter class="Change"/></Object>
  </Objects>
  <Channel id="chan_4">
    <Device><Protocol><Type isMaster="false">IEC104</Type></Protocol>
      <Objects>
        <Object type="AI" id=" AI_9 "><Filter class="AddToBuffer"/></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="chan_5"><Device><Protocol><Type isMaster="0">IEC104</Type></Protocol><Objects/></Device></Channel>
</Device></Setup>)";

// The members are initialised in the order they are declared, so document has to stay first and
// device before channels: each is taken out of the one above it.
struct SetupFixture {
    XMLNodeExt document{kSidecarSetup};
    XMLNodeExt device = document.GetChild("Device");
    std::vector<XMLNodeExt> channels{device.GetChild("Channel", 0), device.GetChild("Channel", 1)};
};

// extra is pasted in behind the closing brace of the expression, so it has to begin with a comma.
// A key given again in extra replaces the default, because the parser keeps the last of two equal
// keys: ,"ioaAddress":301 yields a spec at 301, not 300.
json SidecarSpec(const std::string& extra = "") {
    return json::parse(R"({"type":"AI","subType":"Float","ioaAddress":300,"targetChannels":["chan_4"],
        "expression":{"op":"add","args":[{"ref":"AI_1"},{"const":2}]})" + extra + "}");
}

// Each test gets a directory, a setup and a sidecar of its own. A test that wants particular
// stored formulas writes the file first and then calls Loaded(); Save() and Attribute() work on
// the instance that call created.
class SidecarTest : public ::testing::Test {
protected:
    std::filesystem::path Path() const { return dir / "formula-sidecar.xml"; }
    // Replaces the current instance by one read afresh from disk, which is how a test simulates a
    // restart. A reference returned by an earlier call dangles afterwards.
    WebFormulaSidecar& Loaded() {
        sidecar = std::make_unique<WebFormulaSidecar>(Path());
        EXPECT_TRUE(sidecar->load());
        return *sidecar;
    }
    // Dereferences sidecar, so Loaded() has to come first. Findings of the validation become test
    // failures, and the result is the number the formula was stored under, or -1 when it was
    // refused.
    int Save(const json& spec) {
        int seq = -1;
        auto findings = sidecar->saveFormula(spec, setup.device, setup.channels, 100, seq);
        for (const auto& finding : findings) ADD_FAILURE() << finding.message;
        return seq;
    }
    // The placeholder keeps a missing attribute apart from one that is present but empty.
    std::string Attribute(int seq, const char* name) const {
        const char* value = sidecar->findFormula(seq).getAttribute(name);
        return value != nullptr ? value : "<none>";
    }

    // Declared before sidecar and therefore destroyed after it, so the directory outlives the
    // object that works on a file inside it.
    TempDir dir;
    SetupFixture setup;
    std::unique_ptr<WebFormulaSidecar> sidecar;
};

TEST_F(SidecarTest, ANewFileHasThreeLinesAndAFlushWritesMarkAndDeclaration) {
    WebFormulaSidecar& s = Loaded();
    // Loading a path where no file exists is enough to create it; no flush is called here.
    EXPECT_EQ(TempDir::Read(Path()), kEmpty);
    EXPECT_EQ(s.nextSeq(), 1);
    EXPECT_EQ(s.listFormulas(), json::array());
    EXPECT_EQ(Save(SidecarSpec()), 1);
    const std::string written = TempDir::Read(Path());
    // rfind with position 0 can match at the very start alone, so this reads as "begins with". The
    // three escaped bytes are the UTF-8 byte order mark.
    EXPECT_EQ(written.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << written;
    EXPECT_NE(written.find("nextSeq=\"2\""), std::string::npos) << written;
    // The temporary file is renamed or removed by the time a save returns; one left behind would
    // mean the write had stopped halfway.
    EXPECT_FALSE(std::filesystem::exists(Path().string() + ".tmp"));

    // what was written loads again, also without the declaration
    WebFormulaSidecar again(Path());
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.nextSeq(), 2);
    EXPECT_EQ(again.listFormulas().size(), 1u);
    dir.Write("bare.xml", "<WebFormulas nextSeq=\"4\"><Formula seq=\"3\"/></WebFormulas>");
    WebFormulaSidecar bare(dir / "bare.xml");
    ASSERT_TRUE(bare.load());
    // Nothing was changed since loading, yet flush() still rewrites the file and adds the mark and
    // the declaration that the hand-written one lacked.
    ASSERT_TRUE(bare.flush());
    const std::string rewritten = TempDir::Read(dir / "bare.xml");
    EXPECT_EQ(rewritten.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << rewritten;
    EXPECT_FALSE(bare.findFormula(3).isEmpty());
}

TEST_F(SidecarTest, SequenceNumbersAreNeverHandedOutTwice) {
    struct Case {
        const char* nextSeq;
        int handedOut;
    };
    // Unusable values of nextSeq fall back to 1: zero, negative, no number, or no attribute. A
    // value with trailing letters counts by its leading digits, so "12abc" is 12.
    for (const Case& c : {Case{"0", 1}, Case{"-5", 1}, Case{"x", 1}, Case{"12abc", 12}, Case{nullptr, 1}}) {
        std::string root = c.nextSeq ? std::string("<WebFormulas nextSeq=\"") + c.nextSeq + "\"/>" : "<WebFormulas/>";
        dir.Write("formula-sidecar.xml", root);
        WebFormulaSidecar& s = Loaded();
        // Peeking does not use the number up: for "12abc" peekSeq() gives 12, allocateSeq() gives
        // the same 12, and after that nextSeq() is 13.
        EXPECT_EQ(s.peekSeq(), c.handedOut) << root;
        EXPECT_EQ(s.allocateSeq(), c.handedOut) << root;
        EXPECT_EQ(s.nextSeq(), c.handedOut + 1) << root;
    }

    // Removes the file the loop left behind, so that numbering begins again at 1.
    std::filesystem::remove(Path());
    Loaded();
    EXPECT_EQ(Save(SidecarSpec()), 1);
    EXPECT_EQ(Save(SidecarSpec(R"(,"ioaAddress":301)")), 2);
    EXPECT_TRUE(sidecar->removeFormula(2));
    // Removing a number that is no longer stored reports false, which lets a caller tell a real
    // deletion from a repeated one.
    EXPECT_FALSE(sidecar->removeFormula(2));
    EXPECT_EQ(Save(SidecarSpec(R"(,"ioaAddress":302)")), 3);  // deleting the highest does not lower nextSeq
    // a number the editor brings along is stored under exactly that number and not handed out again
    EXPECT_EQ(Save(SidecarSpec(R"(,"ioaAddress":303,"seq":9)")), 9);
    // Storing under 9 while nextSeq was 4 lifts it to 9 + 1. Without that, counting up from 4
    // would reach 9 later and collide with the stored formula.
    EXPECT_EQ(sidecar->nextSeq(), 10);
    EXPECT_EQ(Save(SidecarSpec(R"(,"ioaAddress":304)")), 10);
    // a lower one leaves nextSeq as it is
    EXPECT_EQ(Save(SidecarSpec(R"(,"ioaAddress":305,"seq":5)")), 5);
    // The save before it handed out 10, which made nextSeq 11; storing 5 is below that and must
    // not pull it back.
    EXPECT_EQ(sidecar->nextSeq(), 11);
}

TEST_F(SidecarTest, OldIdsFollowTheSetupAndTheStoredFormulas) {
    // The middle formula has no oldId on purpose, and both stored oldIds lie above the setup's
    // largest, 41.
    dir.Write("formula-sidecar.xml",
              "<WebFormulas nextSeq=\"4\"><Formula seq=\"1\" oldId=\"57\"/><Formula seq=\"2\"/>"
              "<Formula seq=\"3\" oldId=\"60\"/></WebFormulas>");
    Loaded();
    const int fresh = Save(SidecarSpec());
    EXPECT_EQ(fresh, 4);
    // One more than the largest oldId in use across setup and sidecar: max(41, 57, 60) + 1 = 61.
    EXPECT_EQ(Attribute(fresh, "oldId"), "61");
    // a replacement keeps seq and oldId and moves to the end; without oldId it gets 0
    EXPECT_EQ(Save(SidecarSpec(R"(,"seq":1,"ioaAddress":310)")), 1);
    EXPECT_EQ(Attribute(1, "oldId"), "57");
    EXPECT_EQ(Save(SidecarSpec(R"(,"seq":2,"ioaAddress":311)")), 2);
    EXPECT_EQ(Attribute(2, "oldId"), "0");
    json list = sidecar->listFormulas();
    ASSERT_EQ(list.size(), 4u);
    // The file held 1, 2, 3, 4 after the first save. Replacing 1 gives 2, 3, 4, 1 and replacing 2
    // then gives 3, 4, 1, 2, so the two replaced formulas sit at positions 2 and 3.
    EXPECT_EQ(list[2]["seq"], 1);
    EXPECT_EQ(list[3]["seq"], 2);

    // With no stored formulas left, the setup alone decides the next oldId.
    std::filesystem::remove(Path());
    Loaded();
    EXPECT_EQ(Attribute(Save(SidecarSpec()), "oldId"), "42");  // the setup's largest oldId is 41
}

TEST_F(SidecarTest, AttributesOfTheStoredFormula) {
    Loaded();
    const int seq = Save(SidecarSpec(R"(,"inputMin":2,"inputMax":4.5,"created":"2026-12-01",
                                 "targetChannels":["chan_4","chan_5"])"));
    // Numbers are stored as text with six decimals, whole ones included, so a comparison with "2"
    // would fail.
    EXPECT_EQ(Attribute(seq, "inputMin"), "2.000000");
    EXPECT_EQ(Attribute(seq, "inputMax"), "4.500000");
    // An option the spec does not mention leaves no attribute behind, not an empty or zero one.
    EXPECT_EQ(Attribute(seq, "deadband"), "<none>");
    EXPECT_EQ(Attribute(seq, "firstControl"), "<none>");
    EXPECT_EQ(Attribute(seq, "created"), "2026-12-01");
    // The JSON array becomes one comma-separated attribute; compileAll() and listFormulas() split
    // it again.
    EXPECT_EQ(Attribute(seq, "targetChannels"), "chan_4,chan_5");
    EXPECT_EQ(Attribute(seq, "ioaAddress"), "300");
    EXPECT_EQ(Attribute(seq, "subType"), "Float");

    // refused by validation: nothing changes
    const std::string before = TempDir::Read(Path());
    // Set to -1 beforehand to show that a refused save neither writes to the caller's sequence
    // variable nor uses a number up.
    int refused = -1;
    EXPECT_FALSE(sidecar->saveFormula(json::parse(R"({"type":"XX"})"), setup.device, setup.channels, 100, refused).empty());
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(TempDir::Read(Path()), before);
}

TEST_F(SidecarTest, AFailedFlushLeavesTheOldFileIntact) {
    Loaded();
    Save(SidecarSpec());
    const std::string before = TempDir::Read(Path());
    // A directory occupying the name of the temporary file makes opening it for writing fail,
    // without relying on file permissions, which a privileged user would bypass.
    std::filesystem::create_directory(Path().string() + ".tmp");
    LogCapture log("WebFormulaSidecar");
    // Raises nextSeq in memory from 2 to 3, so the state differs from the file. If the failed
    // flush had touched the real file after all, the comparison below would notice.
    sidecar->allocateSeq();
    EXPECT_FALSE(sidecar->flush());
    EXPECT_EQ(TempDir::Read(Path()), before);
    EXPECT_EQ(log.Count("Failed to write sidecar tmp file: " + Path().string() + ".tmp"), 1u);
}

TEST_F(SidecarTest, AFileThatDoesNotParseIsKeptAsBad) {
    // An empty file and one cut off in the middle of an attribute, as an interrupted write could
    // leave it. Each gets a directory of its own, so that exactly one kept copy can be expected.
    for (const char* content : {"", "<WebFormulas nextSeq=\"3\"><Formula seq=\"1\" id=\"AI_"}) {
        TempDir here;
        const auto path = here / "formula-sidecar.xml";
        here.Write("formula-sidecar.xml", content);
        LogCapture log("WebFormulaSidecar");
        WebFormulaSidecar s(path);
        // A damaged file does not fail the load: it is set aside and an empty one takes its place.
        // The new file starts at 1 again, even though the damaged one said nextSeq 3.
        EXPECT_TRUE(s.load());
        EXPECT_EQ(TempDir::Read(path), kEmpty);
        std::vector<std::filesystem::path> bad;
        // The part of the name after ".bad-" is not fixed, so the copy is found by its prefix.
        for (const auto& entry : std::filesystem::directory_iterator(here.Path()))
            if (entry.path().filename().string().rfind("formula-sidecar.xml.bad-", 0) == 0) bad.push_back(entry.path());
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(TempDir::Read(bad[0]), content);
        EXPECT_EQ(log.Count("Parse error in sidecar file: \"" + path.string() + "\"  recreating empty file"), 1u);
        EXPECT_EQ(log.Count("The unreadable sidecar file is kept as \"" + bad[0].string() + "\""), 1u);
    }
}

TEST_F(SidecarTest, CompileAllRebuildsTheRecordsAndSkipsWhatCannotBeBuilt) {
    // Formula 1 carries the odd spellings: an empty entry between two commas, an argument whose
    // value is just "_value", one with a buffer but no value, and a response buffer under a name
    // that gets replaced. Formulas 2 and 3 cannot be rebuilt, and 4 follows them to show that the
    // work goes on.
    dir.Write("formula-sidecar.xml", R"(<WebFormulas nextSeq="9">
  <Formula seq="1" id="AI_wf1" type="AI" subType="Float" oldId="50" ioaAddress="300" targetChannels="chan_4,,chan_5"
           controlObjectRef="AO_12">
    <MxValue id="AI_wf1_value"/>
    <Buffer id="AI_wf1_ctrl_response"/><Buffer id="other"/>
    <Expression><Operation>add</Operation><a value="AI_f7_value" buffer="AI_f7_t1_buf"/><b value="_value" buffer="x_buf"/>
      <c buffer="AI_wf1_t1_buf"/></Expression>
    <Filter class="Proxy"><Filter class="OutputController"><Buffer ref="AI_wf1_ctrl_response"/>
      <Response><Filter class="AddToBuffer"><Target ref="AI_wf1_ctrl_response"/></Filter></Response></Filter></Filter>
  </Formula>
  <Formula seq="2" id="DO_wf2" type="DO"><MxValue id="DO_wf2_value"/></Formula>
  <Formula seq="3" id="AI_wf3" type="AI"><Filter class="NoSuchFilter"/></Formula>
  <Formula seq="4" id="DI_wf4" type="DI" targetChannels="" controlObjectRef="DO_3"><Buffer id="DI_wf4_ctrl_response"/></Formula>
</WebFormulas>)");
    LogCapture log("WebFormulaSidecar");
    auto records = Loaded().compileAll();
    // Formulas 1 and 4 remain. A formula that fails costs one log line with its number and does
    // not stop the ones after it.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(log.Count("Failed to reconstruct sidecar formula seq=2: "), 1u);
    EXPECT_EQ(log.Count("Failed to reconstruct sidecar formula seq=3: "), 1u);

    const CompiledFormula& first = records[0];
    // "chan_4,,chan_5" names two channels; the empty entry between the commas makes no mirror.
    ASSERT_EQ(first.mirrors.size(), 2u);
    EXPECT_EQ(first.mirrors[1].channelId, "chan_5");
    // The mirror's id is built from the type, the channel's number and the sequence number: AI, 5
    // and wf1. Its value refers to the formula's own, so both show the same one.
    EXPECT_STREQ(first.mirrors[1].object.GetAttribute("id"), "AI_5_wf1");
    EXPECT_STREQ(first.mirrors[1].object.GetChild("MxValue").GetAttribute("ref"), "AI_wf1_value");
    // Three arguments give two patches: c names a buffer but no source value, so there is no
    // object to patch.
    ASSERT_EQ(first.sourcePatches.size(), 2u);
    // The source object is found by cutting "_value" off the argument's value: "AI_f7_value" gives
    // AI_f7. For b the cut would leave nothing, so the text stays whole.
    EXPECT_EQ(first.sourcePatches[0].sourceObjectId, "AI_f7");
    EXPECT_EQ(first.sourcePatches[0].inputBufferId, "AI_f7_t1_buf");
    EXPECT_EQ(first.sourcePatches[1].sourceObjectId, "_value");
    // the control response buffer under the compiler's name
    EXPECT_STREQ(first.formula.GetChild("Buffer", 0).GetAttribute("id"), "AI_wf1_AO_response1");
    // A buffer that does not follow the response naming is left alone.
    EXPECT_STREQ(first.formula.GetChild("Buffer", 1).GetAttribute("id"), "other");
    XMLNodeExt controller = WebFormulaSidecar::findFilterByClass(first.formula, "OutputController");
    // The references have to be renamed along with the buffer, both the controller's own and the
    // one nested in its Response. One that kept the old name would point at a buffer that no
    // longer exists.
    EXPECT_STREQ(controller.GetChild("Buffer").GetAttribute("ref"), "AI_wf1_AO_response1");
    EXPECT_STREQ(controller.GetChild("Response").GetChild("Filter").GetChild("Target").GetAttribute("ref"),
                 "AI_wf1_AO_response1");
    // An empty channel list is no error: the formula is compiled and simply has no mirror.
    EXPECT_TRUE(records[1].mirrors.empty());
    // The middle part of the new name follows the type of the controlled object: DO_3 gives
    // DO_response1, while AO_12 gave AO_response1 above.
    EXPECT_STREQ(records[1].formula.GetChild("Buffer").GetAttribute("id"), "DI_wf4_DO_response1");
}

// A sidecar written by hand or by an older version may hold formulas that read each other in a
// circle: they would never compute. The start leaves them out, and the formulas that read them,
// each with an ERROR line naming the cycle; the others are compiled as usual.
TEST_F(SidecarTest, FormulasInACycleAndTheirReadersAreLeftOutAtTheStart) {
    // Builds a formula with a single argument, so each call adds one edge to the graph: formula
    // seq reads the object named in reads.
    const auto formula = [](int seq, const std::string& reads) {
        return "<Formula seq=\"" + std::to_string(seq) + "\" id=\"AI_wf" + std::to_string(seq) +
               "\" type=\"AI\" subType=\"Float\" ioaAddress=\"" + std::to_string(300 + seq) +
               "\" targetChannels=\"chan_4\"><MxValue id=\"AI_wf" + std::to_string(seq) +
               "_value\"/><Expression><Operation>add</Operation><a value=\"" + reads + "_value\" buffer=\"AI_wf" +
               std::to_string(seq) + "_t1_buf\"/></Expression></Formula>";
    };
    // The edges: 1 reads 3, 3 reads 4 and 4 reads 1, which closes the circle. 5 reads 4, 6 reads 5
    // and 7 reads 6, a chain hanging off it. 2 reads a plain setup object and is the one that
    // survives.
    dir.Write("formula-sidecar.xml", "<WebFormulas nextSeq=\"8\">" + formula(1, "AI_wf3") + formula(2, "AI_1") +
                                         formula(3, "AI_wf4") + formula(4, "AI_wf1") + formula(5, "AI_wf4") +
                                         formula(6, "AI_wf5") + formula(7, "AI_wf6") + "</WebFormulas>");
    LogCapture log("WebFormulaSidecar");
    auto records = Loaded().compileAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].formula.GetAttribute("id"), "AI_wf2");
    // The path starts at the cycle's first formula in the file, follows who reads whom, and ends
    // by repeating that formula.
    EXPECT_EQ(log.Count("ERROR Web formula cycle AI_wf1 -> AI_wf3 -> AI_wf4 -> AI_wf1: these formulas are left out, "
                        "none of them could compute"),
              1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR Web formula AI_wf5 reads AI_wf4, which is left out: left out too"), 1u);
    // Being left out spreads along the chain: AI_wf6 has no direct link to the circle, and the
    // line names the formula it reads itself, not the cycle behind it.
    EXPECT_EQ(log.Count("ERROR Web formula AI_wf6 reads AI_wf5, which is left out: left out too"), 1u);
    EXPECT_EQ(log.Count("ERROR Web formula AI_wf7 reads AI_wf6, which is left out: left out too"), 1u);
    // One line for the cycle and one for each of its three readers; members of the cycle get no
    // line of their own.
    EXPECT_EQ(log.Count("ERROR"), 4u) << ::testing::PrintToString(log.Lines());

    // Two formulas reading each other, and one that reads itself.
    dir.Write("formula-sidecar.xml",
              "<WebFormulas>" + formula(1, "AI_wf2") + formula(2, "AI_wf1") + formula(3, "AI_wf3") + "</WebFormulas>");
    LogCapture again("WebFormulaSidecar");
    EXPECT_TRUE(Loaded().compileAll().empty());
    // Separate circles are reported separately, and a formula reading itself counts as a circle of
    // one.
    EXPECT_EQ(again.Count("ERROR Web formula cycle AI_wf1 -> AI_wf2 -> AI_wf1: "), 1u) << ::testing::PrintToString(again.Lines());
    EXPECT_EQ(again.Count("ERROR Web formula cycle AI_wf3 -> AI_wf3: "), 1u) << ::testing::PrintToString(again.Lines());
}

TEST_F(SidecarTest, InjectionPlacesFormulasMirrorsAndPatches) {
    // Put together by hand, without compileAll(), so that each patch meets a different case: a
    // source with an AddToBuffer filter, one inside a channel, one whose chain lacks that filter,
    // and one that exists nowhere.
    CompiledFormula record;
    record.formula = XMLNodeExt("<Formula id=\"AI_wf1\"/>");
    record.mirrors.push_back({"chan_4", XMLNodeExt("<Object id=\"AI_4_wf1\"/>")});
    record.mirrors.push_back({"chan_9", XMLNodeExt("<Object id=\"AI_9_wf1\"/>")});
    record.sourcePatches = {{"AI_1", "AI_wf1_AI_1_buf"}, {"AI_9", "AI_wf1_AI_9_buf"}, {"DI_1", "AI_wf1_DI_1_buf"},
                            {"AI_404", "x"}};
    CompiledFormula second;
    second.formula = XMLNodeExt("<Formula id=\"AI_wf2\"/>");
    // Its source is the mirror that the first record brings along, so it can be found only once
    // that mirror has been placed.
    second.sourcePatches = {{"AI_4_wf1", "AI_wf2_AI_4_wf1_buf"}};
    std::vector<CompiledFormula> records{record, second};
    XMLNodeExt formulaObjects("<Objects/>");
    LogCapture log("WebFormulaSidecar");
    // The result counts the formulas placed. The dropped mirror and the sources that could not be
    // patched do not lower it.
    EXPECT_EQ(WebFormulaSidecar::injectCompiledFormulas(records, setup.device, formulaObjects, setup.channels), 2);

    // The Formula elements arrive here as Object elements, next to each other in the order of the
    // records.
    ASSERT_EQ(formulaObjects.nChildNode("Object"), 2);
    EXPECT_STREQ(formulaObjects.GetChild("Object", 0).GetAttribute("id"), "AI_wf1");
    XMLNodeExt served = setup.channels[0].GetChild("Device").GetChild("Objects");
    ASSERT_EQ(served.nChildNode("Object"), 2);  // the mirror of an unknown channel is dropped
    EXPECT_STREQ(served.GetChild("Object", 1).GetAttribute("id"), "AI_4_wf1");
    XMLNodeExt objects = setup.device.GetChild("Objects");
    XMLNodeExt ai1 = WebFormulaSidecar::findFilterByClass(objects.GetChild("Object", 0), "AddToBuffer");
    // The new target is added behind the existing one, AI_1_buf at index 0, so the object's own
    // buffer keeps receiving its values.
    EXPECT_STREQ(ai1.GetChild("Target", 1).GetAttribute("ref"), "AI_wf1_AI_1_buf");
    // a channel object written with blanks around its id is found
    EXPECT_STREQ(served.GetChild("Object", 0).GetChild("Filter").GetChild("Target").GetAttribute("ref"), "AI_wf1_AI_9_buf");
    // DI_1's chain (Change) had no AddToBuffer filter: one ends it now
    XMLNodeExt di1 = objects.GetChild("Object", 2).GetChild("Filter").GetChild("Filter");
    EXPECT_STREQ(di1.GetAttribute("class"), "AddToBuffer");
    EXPECT_STREQ(di1.GetChild("Target").GetAttribute("ref"), "AI_wf1_DI_1_buf");
    EXPECT_EQ(log.Count("injectCompiledFormulas: source object 'DI_1' has no AddToBuffer filter; one for 'AI_wf1_DI_1_buf' "
                        "ends its filter chain"),
              1u);
    // An extended chain counts as patched, so the line for a source that cannot be fed must not
    // appear as well.
    EXPECT_EQ(log.Count("injectCompiledFormulas: source object 'DI_1' not found for AddToBuffer patch"), 0u);
    EXPECT_EQ(log.Count("injectCompiledFormulas: source object 'AI_404' not found for AddToBuffer patch"), 1u);
    // the second formula finds the first one's mirror, which has no filter chain to pass values on
    EXPECT_EQ(log.Count("injectCompiledFormulas: source object 'AI_4_wf1' not found for AddToBuffer patch"), 1u);
}

// Editing a formula moves it to the end of the sidecar: a formula before it that reads it still
// gets its values, because every formula is placed before any source is patched.
TEST(SidecarInjection, AFormulaReadsOneThatComesLaterInTheSidecar) {
    XMLNodeExt device("<Device><Objects><Object id=\"AI_1\"><Filter class=\"AddToBuffer\"/></Object></Objects></Device>");
    std::vector<XMLNodeExt> channels;
    // The reader goes first in the records and its source second, the order in which patching
    // record by record would look for AI_wf2 before it is there.
    CompiledFormula reader;
    reader.formula = XMLNodeExt("<Formula id=\"AI_wf1\"><Filter class=\"UpdateValue\"/></Formula>");
    reader.sourcePatches = {{"AI_wf2", "AI_wf1_AI_wf2_buf"}};
    CompiledFormula read;
    read.formula = XMLNodeExt(
        "<Formula id=\"AI_wf2\"><Filter class=\"UpdateValue\"><Filter class=\"AddToBuffer\"/></Filter></Formula>");
    read.sourcePatches = {{"AI_1", "AI_wf2_AI_1_buf"}};
    std::vector<CompiledFormula> records{reader, read};
    XMLNodeExt formulaObjects("<Objects/>");
    LogCapture log("WebFormulaSidecar");
    EXPECT_EQ(WebFormulaSidecar::injectCompiledFormulas(records, device, formulaObjects, channels), 2);
    EXPECT_EQ(log.Count("not found for AddToBuffer patch"), 0u);
    XMLNodeExt later = WebFormulaSidecar::findObjectById(formulaObjects, "AI_wf2");
    XMLNodeExt feeds = WebFormulaSidecar::findFilterByClass(later, "AddToBuffer");
    // The filter had no target before the injection, so exactly one shows that the patch arrived
    // once.
    ASSERT_EQ(feeds.nChildNode("Target"), 1);
    EXPECT_STREQ(feeds.GetChild("Target").GetAttribute("ref"), "AI_wf1_AI_wf2_buf");
}

// A source whose copies have no AddToBuffer filter gets one where its first copy's chain passes
// every event: below the last filter, or as one more branch of a Proxy.
TEST(SidecarInjection, ASourceWithoutAddToBufferGetsOneAtTheEndOfItsChain) {
    // deviceObject and channelObject may share the id DI_1: the same source then exists twice, and
    // the case shows which copy is patched.
    struct Case {
        const char* deviceObject;
        const char* channelObject;
        const char* expected;  // the source objects afterwards, device's then channel's
        bool warned;
    };
    const Case cases[] = {
        {R"(<Object id="DI_1"><Filter class="UpdateValue"><Target ref="DI_1_value"/></Filter></Object>)", "",
         R"(<Object id="DI_1"><Filter class="UpdateValue"><Target ref="DI_1_value"/><Filter class="AddToBuffer"><Target ref="F_buf"/></Filter></Filter></Object>)",
         false},
        // a filter passes on to its last Filter child
        {R"(<Object id="DI_1"><Filter class="Scale"><Filter class="Change"/><Filter class="UpdateValue"/></Filter></Object>)", "",
         R"(<Object id="DI_1"><Filter class="Scale"><Filter class="Change"/><Filter class="UpdateValue"><Filter class="AddToBuffer"><Target ref="F_buf"/></Filter></Filter></Filter></Object>)",
         false},
        {R"(<Object id="DI_1"><Filter class="Proxy"><Filter class="UpdateValue"/></Filter></Object>)", "",
         R"(<Object id="DI_1"><Filter class="Proxy"><Filter class="UpdateValue"/><Filter class="AddToBuffer"><Target ref="F_buf"/></Filter></Filter></Object>)",
         false},
        // the first copy with a chain; a copy with an AddToBuffer filter is preferred
        {R"(<Object id="DI_1"/>)", R"(<Object id="DI_1"><Filter class="Change"/></Object>)",
         R"(<Object id="DI_1"/><Object id="DI_1"><Filter class="Change"><Filter class="AddToBuffer"><Target ref="F_buf"/></Filter></Filter></Object>)",
         false},
        {R"(<Object id="DI_1"><Filter class="Change"/></Object>)", R"(<Object id="DI_1"><Filter class="AddToBuffer"/></Object>)",
         R"(<Object id="DI_1"><Filter class="Change"/></Object><Object id="DI_1"><Filter class="AddToBuffer"><Target ref="F_buf"/></Filter></Object>)",
         false},
        // without a chain the object passes nothing on
        {R"(<Object id="DI_1"><MxValue id="DI_1_value"/></Object>)", "", R"(<Object id="DI_1"><MxValue id="DI_1_value"/></Object>)",
         true},
    };
    for (const Case& c : cases) {
        XMLNodeExt device(("<Device><Objects>" + std::string(c.deviceObject) +
                           "</Objects><Channel id=\"chan_1\"><Device><Objects>" + c.channelObject +
                           "</Objects></Device></Channel></Device>").c_str());
        // Taken from the device tree itself, so the channel's copy of the object belongs to the
        // same setup and not to a second document.
        std::vector<XMLNodeExt> channels{device.GetChild("Channel")};
        CompiledFormula record;
        record.formula = XMLNodeExt("<Formula id=\"F\"/>");
        record.sourcePatches = {{"DI_1", "F_buf"}};
        std::vector<CompiledFormula> records{record};
        XMLNodeExt formulaObjects("<Objects/>");
        LogCapture log("WebFormulaSidecar");
        // The formula is placed and counted even when its source has no chain to extend; that case
        // differs by its log line alone.
        EXPECT_EQ(WebFormulaSidecar::injectCompiledFormulas(records, device, formulaObjects, channels), 1);
        std::string after;
        // Collects the objects unformatted, the device's before the channel's, to match the order
        // and the single line in which expected is written.
        for (XMLNodeExt objects : {device.GetChild("Objects"), channels[0].GetChild("Device").GetChild("Objects")})
            for (int i = 0; i < objects.nChildNode("Object"); ++i) after += objects.GetChild("Object", i).createXMLString(false);
        EXPECT_EQ(after, c.expected) << c.deviceObject << " | " << c.channelObject;
        EXPECT_EQ(log.Count("injectCompiledFormulas: source object 'DI_1' not found for AddToBuffer patch"), c.warned ? 1u : 0u)
            << c.deviceObject;
    }
}

TEST_F(SidecarTest, StoredFormulasListAsTheEditorsRecords) {
    Loaded();
    // The second "expression" replaces the default one. It is nested, so storing it and reading it
    // back has to rebuild a tree and not just a flat list of arguments.
    const json spec = SidecarSpec(R"(,"comment":"pump","inputMin":-5,"inputMax":10,"outputMin":0,"outputMax":100,
        "deadband":2.5,"delayMs":1500,"created":"now","expression":{"op":"add","args":[{"ref":"AI_1"},
        {"op":"mul","args":[{"ref":"AI_2"},{"const":2}]}]})");
    const int seq = Save(spec);
    json record = sidecar->listFormulas().at(0);
    EXPECT_EQ(record["seq"], seq);
    EXPECT_EQ(record["type"], "AI");
    EXPECT_EQ(record["ioaAddress"], 300);
    EXPECT_EQ(record["comment"], "pump");
    EXPECT_EQ(record["created"], "now");
    EXPECT_EQ(record["targetChannels"], json::array({"chan_4"}));
    // The key is present with null when nothing is controlled, so a reader of the record need not
    // test whether it exists.
    EXPECT_TRUE(record["controlOutput"].is_null());
    EXPECT_EQ(record["inputMin"], -5.0);
    EXPECT_EQ(record["outputMax"], 100.0);
    EXPECT_EQ(record["deadband"], 2.5);
    EXPECT_EQ(record["delayMs"], 1500);
    // The round trip gives back the same tree as sent, with the inner multiplication in its place
    // as the second argument.
    EXPECT_EQ(record["expression"], spec["expression"]);

    // records of hand-written elements: fallbacks, channel lists, control outputs, expressions
    XMLNodeExt f(R"(<Formula seq="8" targetChannels="" delayMs="1500.9" firstControl="1" controlObjectRef="DO_1"
        controlStatusRef="DI_1">
      <Filter class="Normalization"><Min>-5</Min><Max></Max><Filter class="Stable"><Time></Time></Filter></Filter>
      <TargetChannels><Channel id="ch_4"/><Channel/></TargetChannels>
      <Expression><Operation>not</Operation><a buffer="F_t1_buf"/><b buffer="nowhere"/><c constant="1.5"/>
        <Filter class="Ref"/></Expression>
      <Expression><Operation>lt</Operation><a buffer="F_t1_buf"/><Filter class="AddToBuffer"><Target ref="F_t1_buf"/></Filter></Expression>
    </Formula>)");
    // Arguments are followed through buffers. The first Expression reads F_t1_buf, which the
    // second one fills, so "lt" becomes its argument. The second reads that same buffer, which
    // would never end, so its own list stays empty. "nowhere" is filled by no expression and falls
    // out, leaving "lt" and the constant 1.5.
    record = WebFormulaSidecar::formulaToJson(f);
    // The attribute is empty, so the child elements are used instead. A Channel without an id
    // still takes a place in the list, as an empty string.
    EXPECT_EQ(record["targetChannels"], json::array({"ch_4", ""}));
    EXPECT_EQ(record["controlOutput"], "DO_1");
    EXPECT_EQ(record["inputMin"], -5.0);
    // An empty Max element counts as not set, so the key is missing instead of reading as 0.
    EXPECT_FALSE(record.contains("inputMax"));
    // The fraction is cut off, not rounded: 1500.9 becomes 1500.
    EXPECT_EQ(record["delayMs"], 1500);
    EXPECT_EQ(record["firstControl"], true);
    // the looping buffer is dropped, the unknown one too
    EXPECT_EQ(record["expression"], json::parse(R"({"op":"not","args":[{"op":"lt","args":[]},{"const":1.5}]})"));
    // An Expression element with nothing in it gives null, whereas a formula without the element
    // has no such key.
    EXPECT_TRUE(WebFormulaSidecar::formulaToJson(XMLNodeExt("<Formula><Expression/></Formula>"))["expression"].is_null());
    EXPECT_FALSE(WebFormulaSidecar::formulaToJson(XMLNodeExt("<Formula/>")).contains("expression"));
    // The object reference by itself is not enough to report a control output; the element above
    // carried more control attributes than this one.
    EXPECT_TRUE(WebFormulaSidecar::formulaToJson(XMLNodeExt("<Formula controlObjectRef=\"DO_1\"/>"))["controlOutput"].is_null());
}

}  // namespace
