// The web formula editor's API over a setup fixture and a sidecar file: the dispatch and its
// error replies, save, list, delete and validate with its preview, control outputs, and the
// catalogues of channels, control outputs, inputs and operations.
#include "webformula/WebFormulaApi.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>

using Gateway::WebFormulaApi;
using Gateway::WebFormulaSidecar;
using XmlConfig::XMLNodeExt;
using nlohmann::json;
using namespace lumox::test;

namespace {

// Each oddity here has a check that depends on it: the spaces around chan_1 and its "true", a
// protocol named by class or by a Type element, devices without a Protocol, an empty Ref filter,
// and two objects sharing AI_shared_value. The objects of chan_4 refer to values by MxValue ref,
// and that is where the input catalogue gets its addresses 501 and 502. Changing an object can
// therefore alter the expected lists and counts in several tests.
const char* const kApiSetup = R"(<Setup><Device id="RTU">
  <Objects>
    <Object type="AI" id="AI_1" oldId="3" comment="Flow"><MxValue id="AI_1_value"/><SubType>Float</SubType><Address>7</Address></Object>
    <Object type="DI" id="DI_1" oldId="4"><MxValue id="DI_1_value"/></Object>
    <Object type="DO" id="DO_9"><MxValue id="DO_9_value"/></Object>
    <Object type="AI" id="AI_dup"><MxValue id="AI_shared_value"/></Object>
  </Objects>
  <Channel id="  chan_1 " comment="Meter">
    <Device><Protocol class="Iec104" isMaster=" true "><Status ref="DI_1"/></Protocol>
      <Objects>
        <Object type="DO" id="DO_1" comment="Breaker"><SubType>Single</SubType><Address><IOA>11</IOA></Address></Object>
        <Object type="AO" id="AO_2"><Filter class="Ref" ref="AO_2_virtual"/><Address>12</Address></Object>
        <Object type="CN" id="CN_3"><MxValue id="CN_3_value"/><Address><IOA/>99</Address></Object>
        <Object type="AI" id="AI_dup2"><MxValue id="AI_shared_value"/></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="chan_2" comment="Control centre">
    <Device><Protocol><Type isMaster="false">IEC104</Type><Status ref="DI_1"/></Protocol>
      <Objects>
        <Object type="DO" id="DO_5"/>
        <Object type="DO" id="DO_6"><Filter class="Ref" ref=""/></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="chan_3"><Device><Objects><Object type="DO" id="DO_7"><Filter class="Ref" ref="R7"/></Object></Objects></Device></Channel>
  <Channel id="chan_4" comment="Web">
    <Device><Protocol><Type isMaster="0">WebServer</Type></Protocol>
      <Objects>
        <Object type="AI" id="AI_4_1"><Address>501</Address><MxValue ref="AI_1_value"/></Object>
        <Object type="DI" id="DI_4_wf3"><Address>502</Address><MxValue ref="DI_wf3_value"/></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="chan_5"/>
</Device></Setup>)";

// Each test gets a new fixture, so its sidecar starts without formulas and numbering begins at 1.
// Requests go through api.handle as the editor would send them, while the tests also look into the
// same sidecar object directly to see what was stored.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0, n = device.nChildNode("Channel"); i < n; ++i) channels.push_back(device.GetChild("Channel", i));
        // No sidecar file exists yet at this point, and load must still succeed. It runs before
        // init, which is given the sidecar's address.
        ASSERT_TRUE(sidecar.load());
        api.init(&sidecar, device, channels, 100, {formulaObjects});
    }
    // Takes raw text so that a test can send requests of any shape, even an array; the text must
    // still be valid JSON.
    json Ask(const std::string& text) { return api.handle(json::parse(text)); }
    json Save(const json& spec) { return api.handle({{"type", "formula"}, {"topic", "save"}, {"spec", spec}}); }
    json Validate(const json& spec) { return api.handle({{"type", "formula"}, {"topic", "validate"}, {"spec", spec}}); }
    // The extra text is pasted behind the last member, so it has to begin with a comma. It may
    // repeat a member: the parser keeps the last one, and Spec(R"(,"ioaAddress":701)") gives
    // address 701 instead of 600. Several tests replace the type, the channels or the expression
    // this way.
    static json Spec(const std::string& extra = "") {
        return json::parse(R"({"type":"AI","subType":"Float","ioaAddress":600,"targetChannels":["chan_4"],
            "expression":{"op":"mul","args":[{"ref":"AI_1"},{"const":2}]})" + extra + "}");
    }

    // The order of these members matters: the sidecar's path is built from dir, and device is
    // taken from document. The api is declared last and so is destroyed before the sidecar whose
    // address it was given.
    TempDir dir;
    XMLNodeExt document{kApiSetup};
    XMLNodeExt device = document.GetChild("Device");
    // This formula object belongs to no channel of the setup. It reaches the api only through the
    // list passed to init, and one test uses it as an input.
    XMLNodeExt formulaObjects{"<Objects><Object type=\"AI\" id=\"AI_F_apparent\"><MxValue id=\"AI_F_apparent_value\"/></Object></Objects>"};
    std::vector<XMLNodeExt> channels;
    WebFormulaSidecar sidecar{dir / "formula-sidecar.xml"};
    WebFormulaApi api;
};

TEST_F(ApiTest, DispatchRefusesWhatItCannotAnswer) {
    // One complete reply serves a topic that is absent, a number or null, and also a request that
    // is no object at all.
    const json missing = {{"type", "formula"}, {"topic", "unknown"}, {"status", "error"}, {"error", "missing or invalid 'topic' field"}};
    EXPECT_EQ(Ask(R"({"type":"formula"})"), missing);
    EXPECT_EQ(Ask(R"({"type":"formula","topic":3})"), missing);
    EXPECT_EQ(Ask(R"({"type":"formula","topic":null})"), missing);
    EXPECT_EQ(Ask("[1]"), missing);
    // Topics are compared exactly: neither a capital letter nor a trailing space is forgiven.
    // These requests leave out "type", and the topic is still looked at.
    EXPECT_EQ(Ask(R"({"topic":"List"})")["error"], "unknown topic 'List'");
    EXPECT_EQ(Ask(R"({"topic":"list "})")["error"], "unknown topic 'list '");
    EXPECT_EQ(Ask(R"({"topic":"save"})")["error"], "missing 'spec' field");
    EXPECT_EQ(Ask(R"({"topic":"validate"})")["error"], "missing 'spec' field");
    EXPECT_EQ(Ask(R"({"topic":"delete"})")["error"], "missing 'seq' field");
    // A number in quotes is not converted, although a fraction or a boolean is accepted in the
    // delete test below.
    EXPECT_EQ(Ask(R"({"topic":"delete","seq":"3"})")["error"], "'seq' must be a number");

    // A null spec counts as present. It passes the "missing 'spec'" check and is refused by the
    // checks of the spec itself, which fill the "errors" list as well as "error".
    json refused = Ask(R"({"topic":"save","spec":null})");
    EXPECT_EQ(refused["error"], "Missing or invalid 'type' field");
    ASSERT_EQ(refused["errors"].size(), 1u);
    EXPECT_EQ(refused["errors"][0], json({{"code", 9}, {"message", "Missing or invalid 'type' field"}}));
}

TEST_F(ApiTest, SaveListDeleteAndTheSecondDelete) {
    json validated = Validate(Spec());
    EXPECT_EQ(validated["valid"], true);
    EXPECT_EQ(validated["status"], "ok");
    EXPECT_EQ(validated["errors"], json::array());
    EXPECT_EQ(validated["preview"]["formulaId"], "AI_wf1");  // the number a save hands out
    // The mirror's id joins the channel's number and the formula's: chan_4 and AI_wf1 give
    // AI_4_wf1. The setup's DI_4_wf3 follows the same pattern.
    EXPECT_EQ(validated["preview"]["mirrors"], json::parse(R"([{"channelId":"chan_4","objectId":"AI_4_wf1"}])"));
    EXPECT_EQ(validated["preview"]["sourcePatches"],
              json::parse(R"([{"sourceObjectId":"AI_1","inputBufferId":"AI_wf1_AI_1_buf"}])"));
    // A validate must leave the counter alone, otherwise the id in its preview would not be the
    // one the next save gets.
    EXPECT_EQ(sidecar.nextSeq(), 1);  // nothing handed out

    json saved = Save(Spec(R"(,"comment":"double flow")"));
    EXPECT_EQ(saved, json::parse(R"({"type":"formula","topic":"save","status":"ok","seq":1,
        "message":"Formula saved. Apply & restart to activate.","needsRestart":true})"));
    json listed = Ask(R"({"topic":"list"})");
    EXPECT_EQ(listed["nextSeq"], 2);
    ASSERT_EQ(listed["formulas"].size(), 1u);
    EXPECT_EQ(listed["formulas"][0]["comment"], "double flow");
    EXPECT_EQ(listed["formulas"][0]["expression"], Spec()["expression"]);

    // the same address again in the same channel is refused, and nothing is stored
    json again = Save(Spec());
    EXPECT_EQ(again["status"], "error");
    // Code 3 stands for the address already taken in the target channel.
    EXPECT_EQ(again["errors"][0]["code"], 3);
    // A refused save repeats the first message in "error", for clients that show just one text.
    EXPECT_EQ(again["error"], again["errors"][0]["message"]);
    EXPECT_EQ(Ask(R"({"topic":"list"})")["formulas"].size(), 1u);
    json invalid = Validate(Spec());
    EXPECT_EQ(invalid["valid"], false);
    // Validate reports the same clash with more detail, the channel and the address, but without a
    // preview and without the single "error" field.
    EXPECT_EQ(invalid["errors"][0]["ref"], "chan_4");
    EXPECT_EQ(invalid["errors"][0]["ioaAddress"], 600);
    EXPECT_FALSE(invalid.contains("preview"));
    EXPECT_FALSE(invalid.contains("error"));

    // The number is cut to an integer, so 1.9 deletes formula 1.
    EXPECT_EQ(Ask(R"({"topic":"delete","seq":1.9})"),
              json::parse(R"({"type":"formula","topic":"delete","status":"ok",
                  "message":"Formula deleted. Apply & restart to deactivate.","needsRestart":true})"));
    // The formula is already gone, so a repeated delete is an error and not a silent success.
    EXPECT_EQ(Ask(R"({"topic":"delete","seq":1})")["error"], "formula with seq=1 not found");
    // A boolean is converted like a number; true becomes 1, as the message shows.
    EXPECT_EQ(Ask(R"({"topic":"delete","seq":true})")["error"], "formula with seq=1 not found");
}

// A "seq" no formula can have (beyond an int, negative, past the last number) is refused with an
// error that names it, in a delete, a save and a validate, before it is converted: 4294967297 is
// never cut to 1, and formula 1 stays. A number within the range goes on as before.
TEST_F(ApiTest, SequenceNumbersOutsideTheirRangeAreRefusedNamingTheField) {
    // Formula 1 is the witness: a number that wrapped to 1 would delete or overwrite it, and the
    // check after each round would see that.
    ASSERT_EQ(Save(Spec())["seq"], 1);
    // The number is kept as text because some of the values do not fit any integer type. It is
    // pasted into the request without quotes.
    struct Case {
        const char* topic;
        const char* seq;
        bool refused;
    };
    // The limit lies between 2147483646, which gets as far as the lookup and is merely not found,
    // and 2147483647, which is refused. Zero is also within the range although no formula has it.
    // 18446744073709551617 is 2^64 + 1 and would leave 1 if only its low bits were kept.
    const Case cases[] = {
        {"delete", "1e30", true},        {"delete", "-3e9", true},       {"delete", "4294967297", true},
        {"delete", "-1", true},          {"delete", "2147483647", true}, {"delete", "18446744073709551617", true},
        {"delete", "2147483646", false}, {"delete", "0", false},         {"save", "4294967297", true},
        {"save", "-5", true},            {"save", "9223372036854775807", true},
        {"validate", "4294967297", true}, {"validate", "-1", true},
    };
    // Later rounds meet whatever state the earlier ones left, so a refusal that changed the stored
    // formulas or the counter would show.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const std::string text = c.seq;
            json reply;
            if (std::string(c.topic) == "delete") {
                reply = Ask(R"({"topic":"delete","seq":)" + text + "}");
            } else {
                // A spec that carries "seq" asks to edit that formula instead of adding a new one.
                json spec = Spec(R"(,"seq":)" + text);
                reply = std::string(c.topic) == "save" ? Save(spec) : Validate(spec);
            }
            SCOPED_TRACE(std::string(c.topic) + " " + text + ": " + reply.dump());
            EXPECT_EQ(reply["status"], "error");
            // Some refusals come with an "errors" list and others with "error" alone, so the
            // message is taken from whichever is there.
            const std::string message = reply.value("errors", json::array()).empty()
                                            ? reply.value("error", std::string())
                                            : reply["errors"][0].value("message", std::string());
            if (c.refused) {
                // With start position 0, rfind can match only at the beginning, so this tests that
                // the message starts with the field's name.
                EXPECT_EQ(message.rfind("\"seq\" ", 0), 0u);
                EXPECT_NE(message.find("is outside 0 to 2147483646"), std::string::npos);
                EXPECT_EQ(reply["errors"][0]["code"], 10);
            } else {
                EXPECT_EQ(message, "formula with seq=" + text + " not found");
            }
        }
        const json listed = Ask(R"({"topic":"list"})");
        ASSERT_EQ(listed["formulas"].size(), 1u) << "formula 1 stays";
        EXPECT_EQ(listed["formulas"][0]["seq"], 1);
        EXPECT_EQ(listed["nextSeq"], 2);
    }
}

// What the checks let through used to stop the save half-way: no answer, and a sequence number
// used up. Each bad field now gets the check's error naming it, and nothing is stored; output
// formulas, which the formula engine never computes, are refused as the start-up would.
TEST_F(ApiTest, EveryBadSpecGetsTheErrorNamingItsFieldAndTakesNoNumber) {
    struct Case {
        const char* extra;
        int code;
        const char* error;
    };
    // Each extra replaces or adds one part of the valid spec from Spec(). The constant "2" is
    // refused because it is a string, even though it looks like a number, and a null comment is an
    // error while a missing one is fine.
    const Case cases[] = {
        {R"(,"targetChannels":["chan_4",5])", 10, "'targetChannels' must hold channel ids (strings)"},
        {R"(,"expression":{"op":"mul","args":[{"ref":"AI_1"},{"const":"2"}]})", 10,
         "Expression constant must be a number or a boolean"},
        {R"(,"created":7)", 10, "'created' must be a string"},
        {R"(,"comment":null)", 10, "'comment' must be a string"},
        {R"(,"type":"DO","subType":"Single","expression":{"op":"not","args":[{"ref":"DI_1"}]})", 9,
         "Type DO is not computed by the formula engine (AI, DI and CN are)"},
        {R"(,"type":"AO","expression":{"ref":"AI_1"})", 9,
         "Type AO is not computed by the formula engine (AI, DI and CN are)"},
    };
    for (const Case& c : cases) {
        const json spec = Spec(c.extra);
        // Validate and save have to agree on the message, so that the editor never shows a spec as
        // valid that the save then turns down.
        const json validated = Validate(spec);
        EXPECT_EQ(validated["valid"], false) << c.extra;
        EXPECT_EQ(validated["errors"][0]["code"], c.code) << c.extra;
        EXPECT_EQ(validated["errors"][0]["message"], c.error) << c.extra;
        const json saved = Save(spec);
        EXPECT_EQ(saved["status"], "error") << c.extra;
        EXPECT_EQ(saved["error"], c.error) << c.extra;
    }
    EXPECT_EQ(sidecar.nextSeq(), 1);
    EXPECT_EQ(Ask(R"({"topic":"list"})")["formulas"], json::array());
    // A valid save after all the refusals still gets number 1, which shows that none of them used
    // one up.
    EXPECT_EQ(Save(Spec())["seq"], 1);
}

TEST_F(ApiTest, FormulasOverFormulasAndControlOutputs) {
    // a setup formula and a web formula of the formula channel are inputs too
    EXPECT_EQ(Save(json::parse(R"({"type":"AI","subType":"Float","ioaAddress":601,"targetChannels":["chan_4"],
        "expression":{"op":"add","args":[{"ref":"AI_F_apparent"},{"ref":"AI_1"}]}})"))["status"], "ok");

    // An empty error means that the save must succeed, and then the stored attributes are
    // compared.
    struct Case {
        json controlOutput;
        std::string error;
        json stored;  // controlObjectRef, controlStatusRef, controlFilterRef
    };
    // DO_7 has a Ref filter, but its device has no Protocol, and it is refused. The last case
    // names a valid output inside an object, where a plain string is required.
    const Case cases[] = {
        {"DO_1", "", {"DO_1", "DI_1", ""}},  // status ref of its device
        {"AO_2", "", {"AO_2", "DI_1", ""}},  // both: the status ref wins
        {"DO_5", "", {"DO_5", "DI_1", ""}},  // a slave device's status ref counts here
        {"DO_7", "controlOutput 'DO_7' is not control-capable in current setup (missing Status ref mapping and Ref-filter mapping)", {}},
        {"", "controlOutput must not be empty", {}},
        {json::object({{"objectRef", "DO_1"}}), "controlOutput must be a string (objectRef) or null", {}},
    };
    int address = 700;
    for (const Case& c : cases) {
        // Accepted cases stay stored in chan_4, so each case needs an address of its own; a
        // repeated one would be refused with code 3 instead of reaching the control output check.
        json spec = Spec(R"(,"ioaAddress":)" + std::to_string(++address));
        spec["controlOutput"] = c.controlOutput;
        json reply = Save(spec);
        // This runs after the save, so for an accepted case the address is already taken by then.
        // The result is therefore compared only in the refused branch.
        json checked = Validate(spec);
        if (!c.error.empty()) {
            EXPECT_EQ(reply["error"], c.error) << c.controlOutput;
            EXPECT_EQ(reply["errors"], json::array({{{"code", 11}, {"message", c.error}}}));
            EXPECT_EQ(checked, json({{"type", "formula"}, {"topic", "validate"}, {"status", "error"}, {"valid", false},
                                     {"errors", json::array({{{"code", 11}, {"message", c.error}}})}}));
            continue;
        }
        ASSERT_EQ(reply["status"], "ok") << reply.dump();
        XMLNodeExt stored = sidecar.findFormula(reply["seq"].get<int>());
        EXPECT_STREQ(stored.GetAttribute("controlObjectRef"), c.stored[0].get<std::string>().c_str());
        EXPECT_STREQ(stored.GetAttribute("controlStatusRef"), c.stored[1].get<std::string>().c_str());
        // The attribute must be absent altogether, not just empty, even for AO_2, which has a Ref
        // filter.
        EXPECT_EQ(stored.getAttribute("controlFilterRef"), nullptr);
    }
    // Null means that no control output is wanted and is accepted, unlike the empty string above.
    json nullControl = Spec(R"(,"ioaAddress":800,"controlOutput":null)");
    EXPECT_EQ(Save(nullControl)["status"], "ok");
}

// Formulas saved since the start read each other at once (none of them is in the running setup
// yet); a formula that would read its own output through others is refused, its cycle named, by
// validate and by save alike, and nothing is stored. Cycles of two and of three formulas, closed
// by an edit of the first or of a later one.
TEST_F(ApiTest, ACycleThroughOtherFormulasIsRefusedWithItsNames) {
    struct Case {
        const char* name;
        int length;  // formulas chained: each reads the one saved before it
        int edited;  // the one of them (1 = the first) that the edit makes read the last one
        std::string cycle;
    };
    // An arrow leads from a formula to the one it reads, starting at the edited one. With three
    // formulas, 3 reads 2 and 2 reads 1; letting 1 read 3 gives 1, 3, 2, 1. When 2 is made to read
    // 3 instead, formula 1 is not part of the cycle and is not named.
    const Case cases[] = {
        {"two, closed by the first", 2, 1, "AI_wf1 -> AI_wf2 -> AI_wf1"},
        {"three, closed by the first", 3, 1, "AI_wf1 -> AI_wf3 -> AI_wf2 -> AI_wf1"},
        {"three, closed by the second", 3, 2, "AI_wf2 -> AI_wf3 -> AI_wf2"},
    };
    int address = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // a fresh sidecar: the ids below count from 1
        dir.Write("formula-sidecar.xml", "<WebFormulas version=\"2\" nextSeq=\"1\"/>");
        // Loading again replaces the formulas held in memory. The api needs no new init, since it
        // works on this same sidecar object.
        ASSERT_TRUE(sidecar.load());
        std::vector<json> specs;
        for (int i = 1; i <= c.length; ++i) {
            json spec = Spec(R"(,"ioaAddress":)" + std::to_string(++address));
            if (i == 1)
                spec["expression"] = json::parse(R"({"op":"add","args":[{"ref":"AI_1"},{"const":100}]})");
            else
                spec["expression"] = {{"op", "pow"}, {"args", {{{"ref", "AI_wf" + std::to_string(i - 1)}}, {{"const", 2}}}}};
            const json saved = Save(spec);
            ASSERT_EQ(saved["status"], "ok") << saved.dump();
            // The names AI_wf1, AI_wf2 and so on are built from the loop counter, so the numbers
            // handed out must match it.
            ASSERT_EQ(saved["seq"], i);
            // With its number added, the kept spec becomes an edit of the stored formula when it
            // is sent again.
            spec["seq"] = i;
            specs.push_back(spec);
        }
        json edit = specs[static_cast<std::size_t>(c.edited - 1)];
        // The doubled braces matter: {{"ref", x}} is an object with one member, while {"ref", x}
        // would become an array of two strings.
        edit["expression"] = {{"op", "add"}, {"args", {{{"ref", "AI_wf" + std::to_string(c.length)}}, {{"const", 1}}}}};
        const std::string ownId = "AI_wf" + std::to_string(c.edited);
        const std::string message = "Formula cycle " + c.cycle + ": the formula would read its own output";
        const json validated = Validate(edit);
        EXPECT_EQ(validated["valid"], false) << validated.dump();
        // Validate also names the edited formula in "ref"; the save reply below has only the code
        // and the message.
        EXPECT_EQ(validated["errors"], json::array({{{"code", 6}, {"message", message}, {"ref", ownId}}}));
        const json saved = Save(edit);
        EXPECT_EQ(saved["error"], message) << saved.dump();
        EXPECT_EQ(saved["errors"], json::array({{{"code", 6}, {"message", message}}}));
        const json listed = Ask(R"({"topic":"list"})");
        ASSERT_EQ(listed["formulas"].size(), static_cast<std::size_t>(c.length));
        // The refused edit must not have reached the store: the edited formula still has the
        // expression it was first saved with.
        for (const json& formula : listed["formulas"]) {
            if (formula["seq"] == c.edited) {
                EXPECT_EQ(formula["expression"], specs[c.edited - 1]["expression"]);
            }
        }
        // the same edit over a setup object is no cycle
        edit["expression"]["args"][0]["ref"] = "AI_1";
        // The spec still has its own number and address, so this also shows that an edit does not
        // clash with the address it already holds.
        EXPECT_EQ(Validate(edit)["valid"], true);
        EXPECT_EQ(Save(edit)["status"], "ok");
    }
}

TEST_F(ApiTest, EveryOfferedOperationIsAcceptedByValidation) {
    json operations = Ask(R"({"topic":"available-operations"})")["operations"];
    // The checks by position below depend on the order of the list as well as its length, so
    // adding an operation means revising both.
    ASSERT_EQ(operations.size(), 33u);
    EXPECT_EQ(operations[0], json::parse(R"({"name":"add","label":"+","arity":"n-ary","inputTypes":["AI","CN"],
        "outputType":"AI","category":"arithmetic","description":"Sum of arguments"})"));
    EXPECT_EQ(operations[20]["inputTypes"], json::parse(R"(["AI","DI","CN"])"));
    EXPECT_EQ(operations[16]["inputTypes"], json::parse(R"(["DI"])"));
    EXPECT_EQ(operations[32]["name"], "integral_zrb");
    for (const auto& operation : operations) {
        const std::string name = operation["name"];
        const bool digital = operation["outputType"] == "DI";
        const std::string arity = operation["arity"];
        // Every arity other than unary is tried with two arguments, including the n-ary ones.
        const int count = arity == "unary" ? 1 : 2;
        json args = json::array();
        // The first input type decides the argument: an operation that lists AI, DI and CN is
        // tried with AI_1, one that takes DI alone with DI_1.
        for (int i = 0; i < count; ++i) args.push_back({{"ref", operation["inputTypes"][0] == "DI" ? "DI_1" : "AI_1"}});
        // Address 900 can be used for every operation because validate stores nothing.
        json spec = {{"type", digital ? "DI" : "AI"}, {"subType", digital ? "Single" : "Float"}, {"ioaAddress", 900},
                     {"targetChannels", {"chan_4"}}, {"expression", {{"op", name}, {"args", args}}}};
        json reply = Validate(spec);
        EXPECT_EQ(reply["valid"], true) << name << ": " << reply.dump();
    }
}

TEST_F(ApiTest, Catalogues) {
    // The id of chan_1 is listed without its spaces, and " true " counts as true while "0" does
    // not. The protocol's name comes from the class attribute in chan_1 and from the Type text in
    // chan_2 and chan_4. Channels without a Protocol are listed with an empty name.
    EXPECT_EQ(Ask(R"({"topic":"available-channels"})")["channels"], json::parse(R"([
        {"id":"chan_1","comment":"Meter","isMaster":true,"protocol":"Iec104"},
        {"id":"chan_2","comment":"Control centre","isMaster":false,"protocol":"IEC104"},
        {"id":"chan_3","comment":"","isMaster":false,"protocol":""},
        {"id":"chan_4","comment":"Web","isMaster":false,"protocol":"WebServer"},
        {"id":"chan_5","comment":"","isMaster":false,"protocol":""}])"));

    json outputs = Ask(R"({"topic":"available-control-outputs"})")["outputs"];
    // DO_1 of a master with a status ref; AO_2 by its Ref filter; DO_5 (slave, no Ref filter),
    // DO_6 (empty ref) and DO_7 (no Protocol) are not listed
    ASSERT_EQ(outputs.size(), 2u) << outputs.dump();
    // The address is the text of the IOA element. The protocol is empty here, although the channel
    // catalogue gives Iec104 for the same channel.
    EXPECT_EQ(outputs[0], json::parse(R"({"id":"DO_1","type":"DO","channelId":"chan_1","channelComment":"Meter","protocol":"",
        "controlMode":"status-assert","comment":"Breaker","subType":"Single","ioaAddress":11})"));
    // The catalogue shows AO_2 by its filter, while saving a formula with it stores the status ref
    // of its device.
    EXPECT_EQ(outputs[1]["controlMode"], "virtual-ref");
    EXPECT_EQ(outputs[1]["controlRef"], "AO_2_virtual");

    json inputs = Ask(R"({"topic":"available-inputs"})")["inputs"];
    // The map is for lookup by id. The count is checked on the list itself, because an id listed
    // twice would vanish in the map.
    std::map<std::string, json> byId;
    for (const auto& input : inputs) byId[input["id"]] = input;
    ASSERT_EQ(inputs.size(), 5u) << inputs.dump();  // AI_1, DI_1, AI_dup, CN_3 and the formula DI_wf3
    // The address is 501, from the chan_4 object that refers to AI_1_value, and not the 7 in
    // AI_1's own Address.
    EXPECT_EQ(byId["AI_1"], json::parse(R"({"id":"AI_1","type":"AI","subType":"Float","ioaAddress":501,"comment":"Flow","origin":"gateway"})"));
    // No object of chan_4 refers to DI_1_value, so there is no address to report and it is 0.
    EXPECT_EQ(byId["DI_1"]["ioaAddress"], 0);
    EXPECT_EQ(byId["AI_dup"]["origin"], "gateway");
    // AI_dup2 has the same value id as AI_dup, and the one from the gateway's own objects is the
    // one listed. Looking it up with count avoids adding an empty element to the map.
    EXPECT_EQ(byId.count("AI_dup2"), 0u);
    // The 99 in its Address does not count either; like DI_1, it has no counterpart in chan_4.
    EXPECT_EQ(byId["CN_3"]["ioaAddress"], 0);
    EXPECT_EQ(byId["CN_3"]["origin"], "device");
    // The setup has no object called DI_wf3. It is known only from DI_4_wf3, which refers to
    // DI_wf3_value, hence the empty comment and subtype.
    EXPECT_EQ(byId["DI_wf3"], json::parse(R"({"id":"DI_wf3","type":"DI","subType":"","ioaAddress":502,"comment":"","origin":"formula"})"));
    // Control objects are not offered as inputs, even from the gateway's own list.
    EXPECT_EQ(byId.count("DO_9"), 0u);
}

}  // namespace
