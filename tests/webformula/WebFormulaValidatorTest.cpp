/*
 * Runs the formula validator on JSON formula specs and compares its findings with expected ones.
 * Most checks are rows of one table: a row patches a valid base spec, the result is validated
 * against a small XML setup, its channels and an optional sidecar of stored formulas, and the
 * findings must match in number, order and content. Separate tests cover object lookup, address
 * use, reference collection, nesting depth and lenient number parsing. Each test builds its own
 * fixture, so the channel that the table test adds does not reach the others.
 */
#include "webformula/WebFormulaValidator.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using Gateway::FromString;
using Gateway::WebFormulaError;
using Gateway::WebFormulaValidator;
using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// Address 100 is taken by a plain object, while address 300 belongs to the output of formula 7:
// the cases let sequence 7 keep 300, even after a type change, but report it for sequence 8. The
// master flags are spelled differently on purpose of the channel cases: "true" in a Type element
// and " 1 " on Protocol itself are expected to count as master, "True" on CH_104_2 is not. AI_wf7
// is not declared among the objects, so a new formula that refers to it gets a not-found finding.
const char* const kValidatorSetup = R"(<Setup><Device id="RTU">
  <Objects>
    <Object type="AI" id="AI_1" oldId="5"/>
    <Object type="AI" id="AI_2" oldId="12"/>
    <Object type="DO" id="DO_1"/>
    <Object type="DI" id="DI_1"/>
    <Formula type="AI" id="AI_f1"/>
  </Objects>
  <Channel id="CH_104_1">
    <Device><Protocol><Type isMaster="false"/></Protocol>
      <Objects>
        <Object type="AI" id="AI_1_1"><Address>100</Address><MxValue ref="AI_1_value"/></Object>
        <Object type="AI" id="AI_1_wf7"><Address>300</Address><MxValue ref="AI_wf7_value"/></Object>
      </Objects>
    </Device>
  </Channel>
  <Channel id="CH_104_2"><Device><Protocol><Type isMaster="True"/></Protocol><Objects/></Device></Channel>
  <Channel id="CH_101_M"><Device><Protocol><Type isMaster="true"/></Protocol><Objects/></Device></Channel>
  <Channel id="CH_MB_M"><Device><Protocol isMaster=" 1 "/></Device></Channel>
</Device></Setup>)";

// Members are initialised in the order they are declared, so setup must stay above device, which
// is read from it.
struct Fixture {
    XMLNodeExt setup{kValidatorSetup};
    XMLNodeExt device = setup.GetChild("Device");
    std::vector<XMLNodeExt> channels;
    Fixture() {
        // Keeps the channels in document order, so channels[0] is CH_104_1; the address checks
        // further down rely on that position.
        for (int i = 0, n = device.nChildNode("Channel"); i < n; ++i) channels.push_back(device.GetChild("Channel", i));
    }
};

// This spec must validate without findings, as the "valid" row checks; otherwise every patched row
// would report something its patch did not cause. Address 200 is free in CH_104_1, where only 100
// and 300 are in use.
json Base() {
    return json::parse(R"({"type":"AI","subType":"Float","ioaAddress":200,"targetChannels":["CH_104_1"],
                           "expression":{"op":"add","args":[{"ref":"AI_1"},{"const":2}]}})");
}

// An expected finding. An empty ref and an ioa of 0 are compared like other values, so a row also
// states that the validator left these details unset.
struct Finding {
    int code;
    std::string message;
    std::string ref;
    int ioa;
};

// Rows are brace-initialised in member order, so new members belong at the end with a default, or
// the existing rows would shift. A sequence of -1 stands for a new formula; other values name the
// stored formula being edited, whose own entry must not count as a conflict.
struct Case {
    const char* name;
    json patch;           // merged into Base() (null members are removed); a non-object replaces it
    int sequence;
    std::vector<Finding> expected;
    // Only a pointer is held, so the text must outlive the table. The rows therefore take c_str()
    // from strings at namespace scope, not from temporaries.
    const char* sidecar = "";
    // With 0 no limit applies: the "stored formulas, new" row has three formulas stored and
    // expects no finding about the maximum.
    int maxFormulas = 0;
};

// Replaces whole top-level members and does not merge deeper. A patch of {"expression": {"ref":
// "AI_wf7"}} therefore drops the base's op and args completely, and an empty object leaves the
// base as it is.
json Apply(const json& patch) {
    if (!patch.is_object()) return patch;
    json spec = Base();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // Only this marker string erases a member. A null is stored as null, which the
        // "firstControl without output" row uses to pass a controlOutput that is present but null.
        if (it.value().is_string() && it.value() == "<remove>")
            spec.erase(it.key());
        else
            spec[it.key()] = it.value();
    }
    return spec;
}

// CH_104_3 is not part of the setup text; the table test adds it before validating, so these ids
// work only there.
const char* const kTwoChannels = R"(["CH_104_1","CH_104_3"])";

// Addresses start at 1000, so a count of 100 fills 1000 to 1099 and stays clear of the base spec's
// 200. Rows using it can then only fail on the number of formulas, not on an address clash.
std::string StoredFormulas(int count) {
    std::string text = "<WebFormulas>";
    for (int i = 0; i < count; ++i) text += "<Formula seq=\"" + std::to_string(i) + "\" ioaAddress=\"" + std::to_string(1000 + i) + "\"/>";
    return text + "</WebFormulas>";
}

class ValidateTable : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTable, ReportsEveryFinding) {
    Fixture f;
    // a second server channel for the channel-list cases
    XMLNodeExt extra("<Channel id=\"CH_104_3\"><Device><Protocol><Type isMaster=\"false\"/></Protocol><Objects/></Device></Channel>");
    // The channel goes into the list only, not under the device. Rows that target it expect no
    // not-found finding, so target channels have to be looked up in the list that is passed in.
    f.channels.push_back(extra);
    const Case& c = GetParam();
    // A row without a sidecar hands over a null pointer instead of empty text, giving a node with
    // no stored formulas.
    XMLNodeExt sidecar(c.sidecar[0] ? c.sidecar : nullptr);
    auto findings = WebFormulaValidator().validate(Apply(c.patch), f.device, f.channels, sidecar, c.sequence, c.maxFormulas);
    // This has to be an ASSERT: the loop below indexes the expected list by the number of actual
    // findings and would read past its end if there were more of them. The message checks for an
    // empty result before it touches the first finding.
    ASSERT_EQ(findings.size(), c.expected.size()) << c.name << ": first " << (findings.empty() ? "" : findings[0].message);
    // Findings are compared by position, so the table also fixes the order in which the validator
    // reports. Reordering its checks breaks rows such as "ranges", where the bad delayMs comes
    // before the inputMin finding.
    for (std::size_t i = 0; i < findings.size(); ++i) {
        EXPECT_EQ(findings[i].code, c.expected[i].code) << c.name << " #" << i;
        EXPECT_EQ(findings[i].message, c.expected[i].message) << c.name << " #" << i;
        EXPECT_EQ(findings[i].ref, c.expected[i].ref) << c.name << " #" << i;
        EXPECT_EQ(findings[i].ioaAddress, c.expected[i].ioa) << c.name << " #" << i;
    }
}

// Formulas 3 and 4 hold the same address and channels in the two storage forms, a comma-separated
// attribute and child elements, and both must be understood. A new formula at 200 clashes with
// both in two channels, giving 2 x 2 = 4 findings; editing formula 3 skips its own entry and
// leaves 2. Formula 5 sits at 201 and must not appear.
const std::string kSeqSidecar = R"(<WebFormulas>
  <Formula seq="3" ioaAddress="200" targetChannels="CH_104_1,CH_104_3"/>
  <Formula seq="4" ioaAddress="200"><TargetChannels><Channel id="CH_104_1"/><Channel id="CH_104_3"/></TargetChannels></Formula>
  <Formula seq="5" ioaAddress="201" targetChannels="CH_104_1"/>
</WebFormulas>)";
// Exactly as many formulas as the maximum used with it: one more is refused, while an edit of
// formula 4 passes because it adds none.
const std::string kHundred = StoredFormulas(100);

// Several rows also pin down where checking stops or goes on. "unknown type" has a bad subType too
// but expects only the type finding, whereas "n-ary arity" reports the wrong argument count and
// still visits the argument to report AI_9. In "constants are numbers or booleans" the text and
// the null are refused and true is taken, hence two findings for three constants. The address rows
// sit on the limits: 0 and 16777216 are the first values outside 1..16777215.
INSTANTIATE_TEST_SUITE_P(
    Findings, ValidateTable,
    ::testing::Values(
        Case{"valid", json::object(), -1, {}},
        Case{"not an object", json::array(), -1, {{9, "Missing or invalid 'type' field", "", 0}}},
        Case{"unknown type", {{"type", "XX"}, {"subType", 5}}, -1, {{9, "Invalid type: XX", "", 0}}},
        Case{"subType missing", {{"subType", "<remove>"}}, -1, {{8, "Missing or invalid 'subType' field", "", 0}}},
        Case{"subType for type", {{"type", "DI"}, {"expression", {{"ref", "AI_1"}}}}, -1,
             {{8, "Invalid subType 'Float' for type DI", "", 0}}},
        Case{"float address", {{"ioaAddress", 12.0}}, -1, {{7, "Missing or invalid 'ioaAddress' field", "", 0}}},
        Case{"address 0", {{"ioaAddress", 0}}, -1, {{7, "IOA address out of range (1..16777215)", "", 0}}},
        Case{"address too big", {{"ioaAddress", 16777216}}, -1,
             {{7, "IOA address out of range (1..16777215)", "", 16777216}}},
        Case{"address in channel", {{"ioaAddress", 100}}, -1,
             {{3, "IOA 100 already in use in channel CH_104_1", "CH_104_1", 100}}},
        Case{"own mirror ignored on edit", {{"ioaAddress", 300}}, 7, {}},
        Case{"own mirror after a type change", {{"ioaAddress", 300}, {"type", "CN"}}, 7, {}},
        Case{"another formula's mirror", {{"ioaAddress", 300}}, 8,
             {{3, "IOA 300 already in use in channel CH_104_1", "CH_104_1", 300}}},
        Case{"channel list", {{"targetChannels", json::parse(R"(["A",5,"B"])")}}, -1,
             {{4, "Channel 'A' not found", "A", 0},
              {10, "'targetChannels' must hold channel ids (strings)", "targetChannels", 0},
              {4, "Channel 'B' not found", "B", 0}}},
        Case{"a number among the channels", {{"targetChannels", json::parse(R"(["CH_104_1",5])")}}, -1,
             {{10, "'targetChannels' must hold channel ids (strings)", "targetChannels", 0}}},
        Case{"empty channels", {{"targetChannels", json::array()}}, -1, {{4, "Missing or empty 'targetChannels'", "", 0}}},
        Case{"master channels", {{"targetChannels", json::parse(R"(["CH_104_2","CH_101_M","CH_MB_M"])")}}, -1,
             {{5, "Channel 'CH_101_M' is a master channel, not a server", "CH_101_M", 0},
              {5, "Channel 'CH_MB_M' is a master channel, not a server", "CH_MB_M", 0}}},
        Case{"stored formulas", {{"targetChannels", json::parse(kTwoChannels)}}, 3,
             {{3, "IOA 200 already used by sidecar formula seq=4 in channel CH_104_1", "CH_104_1", 200},
              {3, "IOA 200 already used by sidecar formula seq=4 in channel CH_104_3", "CH_104_3", 200}},
             kSeqSidecar.c_str()},
        Case{"stored formulas, new", {{"targetChannels", json::parse(kTwoChannels)}}, -1,
             {{3, "IOA 200 already used by sidecar formula seq=3 in channel CH_104_1", "CH_104_1", 200},
              {3, "IOA 200 already used by sidecar formula seq=3 in channel CH_104_3", "CH_104_3", 200},
              {3, "IOA 200 already used by sidecar formula seq=4 in channel CH_104_1", "CH_104_1", 200},
              {3, "IOA 200 already used by sidecar formula seq=4 in channel CH_104_3", "CH_104_3", 200}},
             kSeqSidecar.c_str()},
        Case{"expression missing", {{"expression", "<remove>"}}, -1, {{10, "Missing or invalid 'expression' field", "", 0}}},
        // Its own output exists: only the self-reference is reported.
        Case{"self reference", {{"expression", {{"ref", "AI_wf7"}}}}, 7,
             {{6, "Formula references its own output AI_wf7", "AI_wf7", 0}}},
        Case{"self reference deep in the expression", {{"expression", json::parse(R"({"op":"add","args":[{"ref":"AI_1"},{"op":"sqr","args":[{"ref":"AI_wf7"}]}]})")}}, 7,
             {{6, "Formula references its own output AI_wf7", "AI_wf7", 0}}},
        Case{"self reference, new", {{"expression", {{"ref", "AI_wf7"}}}}, -1, {{1, "Object AI_wf7 not found", "AI_wf7", 0}}},
        Case{"not in analog formula", {{"expression", json::parse(R"({"op":"add","args":[{"ref":"AI_1"},{"op":"not","args":[{"const":1}]}]})")}}, -1,
             {{2, "Operation 'not' produces DI but formula type is AI", "", 0}}},
        Case{"lt and if fit every type", {{"type", "DI"}, {"subType", "Single"},
             {"expression", json::parse(R"({"op":"if","args":[{"op":"lt","args":[{"ref":"AI_1"},{"const":1}]},{"const":1},{"const":0}]})")}}, -1, {}},
        Case{"analog op in digital formula", {{"type", "DI"}, {"subType", "Double"}}, -1,
             {{2, "Operation 'add' produces AI but formula type is DI", "", 0}}},
        Case{"logical operations take digital states", {{"type", "DI"}, {"subType", "Single"},
             {"expression", json::parse(R"({"op":"not","args":[{"ref":"AI_1"}]})")}}, -1,
             {{2, "Operation 'not' takes DI arguments but AI_1 is AI", "AI_1", 0}}},
        Case{"an analog operation under a logical one", {{"type", "DI"}, {"subType", "Single"},
             {"expression", json::parse(R"({"op":"and","args":[{"ref":"DI_1"},{"op":"add","args":[{"ref":"AI_1"},{"const":1}]}]})")}}, -1,
             {{2, "Operation 'and' takes DI arguments but 'add' produces AI", "", 0},
              {2, "Operation 'add' produces AI but formula type is DI", "", 0}}},
        Case{"logical operations over states and comparisons", {{"type", "DI"}, {"subType", "Single"},
             {"expression", json::parse(R"({"op":"or","args":[{"op":"not","args":[{"ref":"DI_1"}]},{"op":"lt","args":[{"ref":"AI_1"},{"const":5}]}]})")}}, -1, {}},
        Case{"outputs are not computed", {{"type", "DO"}, {"subType", "Single"}}, -1,
             {{9, "Type DO is not computed by the formula engine (AI, DI and CN are)", "type", 0}}},
        Case{"analog outputs neither", {{"type", "AO"}}, -1,
             {{9, "Type AO is not computed by the formula engine (AI, DI and CN are)", "type", 0}}},
        Case{"n-ary arity, constant still visited", {{"expression", json::parse(R"({"op":"add","args":[{"ref":"AI_9"}]})")}}, -1,
             {{10, "N-ary operation 'add' requires at least 2 arguments", "", 0}, {1, "Object AI_9 not found", "AI_9", 0}}},
        Case{"arities", {{"expression", json::parse(R"({"op":"add","args":[{"op":"sqrt","args":[]},{"op":"if","args":[{"const":1}]},{"op":"mul","args":[{"const":1}]}]})")}}, -1,
             {{10, "Unary operation 'sqrt' requires exactly 1 argument", "", 0},
              {10, "Operation 'if' requires 2 or 3 arguments", "", 0},
              {10, "Binary operation 'mul' requires exactly 2 arguments", "", 0}}},
        Case{"unknown op", {{"expression", json::parse(R"({"op":"median","args":[1]})")}}, -1, {{10, "Unknown operation: median", "", 0}}},
        Case{"catalogue names", {{"expression", json::parse(R"({"op":"add","args":[{"op":"min","args":[{"const":1},{"const":2}]},{"op":"bitwand","args":[{"const":1},{"const":2}]},{"op":"bwxor","args":[{"const":1},{"const":2}]},{"op":"integral_zrb","args":[{"ref":"AI_f1"}]}]})")}}, -1, {}},
        Case{"args missing", {{"expression", {{"op", "add"}}}}, -1, {{10, "Operation 'add' missing 'args' array", "", 0}}},
        Case{"op missing", {{"expression", {{"args", json::array()}}}}, -1, {{10, "Expression node missing 'op' field", "", 0}}},
        Case{"non-string ref is an operation", {{"expression", json::parse(R"({"ref":5,"op":"sqr","args":[{"const":3}]})")}}, -1, {}},
        Case{"constants are numbers or booleans", {{"expression", json::parse(R"({"op":"add","args":[{"const":"x"},{"const":true},{"const":null}]})")}}, -1,
             {{10, "Expression constant must be a number or a boolean", "const", 0},
              {10, "Expression constant must be a number or a boolean", "const", 0}}},
        Case{"texts", {{"comment", 5}, {"created", json::array()}}, -1,
             {{10, "'comment' must be a string", "comment", 0}, {10, "'created' must be a string", "created", 0}}},
        Case{"node not an object", {{"expression", json::parse(R"({"op":"sqr","args":[3]})")}}, -1, {{10, "Expression must be a JSON object", "", 0}}},
        Case{"ranges", {{"inputMin", 4}, {"inputMax", 4}, {"outputMin", 5}, {"outputMax", 1}, {"deadband", -1}, {"delayMs", "x"}}, -1,
             {{10, "'delayMs' must be a number", "delayMs", 0},
              {10, "'inputMin' must be less than 'inputMax'", "inputMin", 0},
              {10, "'outputMin' must be less than 'outputMax'", "outputMin", 0},
              {10, "'deadband' must be >= 0", "deadband", 0}}},
        Case{"single bound and zeros", {{"inputMin", 4}, {"deadband", 0}, {"delayMs", 0}}, -1, {}},
        Case{"negative delay", {{"delayMs", -0.5}}, -1, {{10, "'delayMs' must be >= 0", "delayMs", 0}}},
        Case{"firstControl without output", {{"firstControl", false}, {"controlOutput", nullptr}}, -1,
             {{11, "'firstControl' is only allowed when 'controlOutput' is set", "firstControl", 0}}},
        Case{"firstControl not boolean", {{"firstControl", 1}}, -1, {{10, "'firstControl' must be a boolean", "firstControl", 0}}},
        Case{"control output ok", {{"controlOutput", {{"objectRef", "DO_1"}, {"filterRef", "F_x"}}}, {"firstControl", true}}, -1, {}},
        Case{"control output empty", {{"controlOutput", {{"objectRef", ""}, {"statusRef", ""}}}}, -1,
             {{11, "controlOutput.objectRef is required", "", 0}, {11, "controlOutput requires statusRef or filterRef", "", 0}}},
        Case{"control output unknown", {{"controlOutput", {{"objectRef", "DO_9"}, {"statusRef", "DI_9"}}}}, -1,
             {{11, "controlOutput.objectRef 'DO_9' not found", "DO_9", 0}, {11, "controlOutput.statusRef 'DI_9' not found", "DI_9", 0}}},
        Case{"control output not an object", {{"controlOutput", 3}}, -1, {{11, "'controlOutput' must be an object", "", 0}}},
        Case{"too many", json::object(), -1, {{12, "Maximum of 100 formulas exceeded", "", 0}}, kHundred.c_str(), 100},
        Case{"edit within the maximum", json::object(), 4, {}, kHundred.c_str(), 100}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and needs
        // each to be unique, so "address 0" becomes address_0. Two row names that differ only in
        // punctuation would collide.
        std::string name = info.param.name;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (auto& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The lookup must find a Formula element (AI_f1) as well as an object that exists only inside a
// channel (AI_1_1), and must respect case, so "ai_1" does not match AI_1.
TEST(WebFormulaValidator, ObjectLookupAndAddressesAreExact) {
    Fixture f;
    WebFormulaValidator v;
    EXPECT_TRUE(v.objectExists("AI_f1", f.device, f.channels));
    EXPECT_TRUE(v.objectExists("AI_1_1", f.device, f.channels));
    EXPECT_FALSE(v.objectExists("ai_1", f.device, f.channels));
    EXPECT_TRUE(v.ioaUsedInChannel(100, f.channels[0]));
    EXPECT_FALSE(v.ioaUsedInChannel(101, f.channels[0]));
    std::vector<std::string> refs;
    // A node with a ref is a leaf: X, in the args beside the ref A, is not collected. The others
    // come out from left to right, through nested operations.
    WebFormulaValidator::collectRefs(json::parse(R"({"op":"add","args":[{"ref":"A","args":[{"ref":"X"}]},{"op":"mul","args":[{"ref":"B"},{"const":1}]}]})"), refs);
    EXPECT_EQ(refs, (std::vector<std::string>{"A", "B"}));
}

TEST(WebFormulaValidator, RefusesExpressionsNestedTooDeeply) {
    Fixture f;
    // A chain of one-argument operations, and one of two-argument ones (a deeper operation and a
    // constant at every level): one finding each.
    for (const char* op : {"sqr", "add"}) {
        json spec = Base();
        json node = {{"ref", "AI_1"}};
        // Builds the tree from the inside out in a loop, each pass wrapping the previous node in
        // one more operation, so making the input needs no recursion.
        for (int i = 0; i < 100000; ++i) {
            // Moving the node keeps each pass cheap. A copy would walk the whole tree built so
            // far, and recursively, which at this depth could exhaust the stack.
            json args = json::array({std::move(node)});
            if (std::string(op) == "add") args.push_back({{"const", 1}});
            // nlohmann::json turns this list into an object because each element is a pair that
            // starts with a string.
            node = {{"op", op}, {"args", std::move(args)}};
        }
        spec["expression"] = std::move(node);
        auto findings = WebFormulaValidator().validate(spec, f.device, f.channels, XMLNodeExt(), 1, 0);
        // A single finding shows that the validator gives up on the tree once, instead of
        // reporting again for each level or branch beyond the limit.
        ASSERT_EQ(findings.size(), 1u) << op;
        EXPECT_EQ(findings[0].code, 10);
        EXPECT_EQ(findings[0].message, "Expression nested deeper than 256 levels");
    }
    // 256 levels are taken.
    json spec = Base();
    json node = {{"ref", "AI_1"}};
    // Starting at 1 is deliberate: 255 operations wrapped around the innermost ref make 256
    // levels, the deepest tree still accepted. One more pass would exceed the limit.
    for (int i = 1; i < 256; ++i) node = {{"op", "add"}, {"args", json::array({std::move(node), {{"const", 1}}})}};
    spec["expression"] = std::move(node);
    EXPECT_TRUE(WebFormulaValidator().validate(spec, f.device, f.channels, XMLNodeExt(), 1, 0).empty());
}

// Parsing does not throw: null and text without a leading number give 0, leading blanks are
// skipped, and reading stops at the first character that does not fit, so "12abc" gives 12. A
// caller cannot tell a real 0 from unreadable text.
TEST(WebFormulaValidator, FromStringReadsLeniently) {
    EXPECT_EQ(FromString<int>(nullptr), 0);
    EXPECT_EQ(FromString<int>("42"), 42);
    EXPECT_EQ(FromString<int>("  42"), 42);
    EXPECT_EQ(FromString<int>("-7"), -7);
    EXPECT_EQ(FromString<int>("12abc"), 12);
    EXPECT_EQ(FromString<int>("abc"), 0);
    // A number too large for int gives 0 and is not clamped to the largest int.
    EXPECT_EQ(FromString<int>("99999999999"), 0);
}

}  // namespace
