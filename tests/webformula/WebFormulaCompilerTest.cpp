/*
 * Checks how WebFormulaCompiler turns a formula spec in JSON into XML nodes, by comparing the
 * serialized result with literal text. Some tests call compileExpression alone, which appends
 * buffers and Expression elements to a node handed in and records which source objects must feed
 * them. Others call compile, which takes a spec, a sequence number and an oldId and returns the
 * whole Formula, its mirror objects per target channel and the source patches. Each test builds
 * its own compiler and spec, so no state passes between them and their order does not matter.
 */
#include "webformula/WebFormulaCompiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Gateway::CompiledFormula;
using Gateway::WebFormulaCompiler;
using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// Serializes without line breaks or indentation, so the expected strings can be written as one run
// of text. Attribute and element order count in these comparisons.
std::string Xml(const XMLNodeExt& node) { return node.createXMLString(0); }

// A valid spec for X + Y * 2 that tests extend or break. The extra text is spliced in before the
// closing brace, so it has to begin with a comma, as in ,"deadband":0.
json Spec(const char* extra = "") {
    std::string text = R"({"type":"AI","subType":"Float","ioaAddress":200,"targetChannels":["CH_104_1"],
        "expression":{"op":"add","args":[{"ref":"X"},{"op":"mul","args":[{"ref":"Y"},{"const":2}]}]})";
    text += extra;
    text += "}";
    return json::parse(text);
}

// Only the expression part of a compiled formula: the children between NoMainLog and the chain.
std::string ExpressionPart(const json& expression) {
    // Node, patch list and counter are fresh on each call, so temporary buffers start at F_t1_buf
    // and equal expressions give equal text.
    XMLNodeExt formula("<Formula/>");
    std::vector<CompiledFormula::SourcePatch> patches;
    int counter = 0;
    WebFormulaCompiler().compileExpression(expression, "F", "F_filter", formula, patches, counter, true, "");
    return Xml(formula);
}

// The inner product is compiled before the sum that reads it: its result buffer F_t1_buf comes
// first, then the mul Expression writing into that buffer, then the add Expression taking it as
// its second argument. The outermost Expression ends in a Ref to F_filter instead of a buffer,
// which hands the result to the filter chain.
TEST(WebFormulaCompiler, WorkedExampleGivesBuffersExpressionsAndPatches) {
    XMLNodeExt formula("<Formula/>");
    std::vector<CompiledFormula::SourcePatch> patches;
    int counter = 0;
    WebFormulaCompiler().compileExpression(Spec()["expression"], "F", "F_filter", formula, patches, counter, true, "");
    EXPECT_EQ(Xml(formula),
              "<Formula><Buffer id=\"F_t1_buf\"/>"
              "<Expression type=\"AI\"><Operation>mul</Operation><a value=\"Y_value\" buffer=\"F_Y_buf\"/>"
              "<b><MxValue><Value>2</Value></MxValue></b>"
              "<Filter class=\"AddToBuffer\"><Target ref=\"F_t1_buf\"/></Filter></Expression>"
              "<Buffer id=\"F_Y_buf\"><Depth>20</Depth></Buffer>"
              "<Expression><Operation>add</Operation><a value=\"X_value\" buffer=\"F_X_buf\"/><a buffer=\"F_t1_buf\"/>"
              "<Filter ref=\"F_filter\" class=\"Ref\"/></Expression>"
              "<Buffer id=\"F_X_buf\"><Depth>20</Depth></Buffer></Formula>");
    // Each patch pairs a source object with the input buffer it must feed. Y precedes X although X
    // is the first argument, because the nested mul is compiled before the buffers of the outer
    // add are recorded.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].sourceObjectId, "Y");
    EXPECT_EQ(patches[0].inputBufferId, "F_Y_buf");
    EXPECT_EQ(patches[1].sourceObjectId, "X");
    EXPECT_EQ(patches[1].inputBufferId, "F_X_buf");
    // One intermediate result was needed, so the counter moved from 0 to 1; the outermost
    // operation takes no number.
    EXPECT_EQ(counter, 1);
}

TEST(WebFormulaCompiler, ExpressionEdgeCases) {
    // A bare reference or constant has no operation to compute, so nothing is appended to the
    // formula.
    EXPECT_EQ(ExpressionPart(json::parse(R"({"ref":"X"})")), "<Formula/>");
    EXPECT_EQ(ExpressionPart(json::parse(R"({"const":1})")), "<Formula/>");

    // Each occurrence of a reference gets a buffer of its own, and a running suffix from the
    // second one on keeps the ids unique: F_R_buf, F_R_1_buf, F_R_2_buf.
    std::string twice = ExpressionPart(json::parse(R"({"op":"add","args":[{"ref":"R"},{"ref":"R"},{"ref":"R"}]})"));
    EXPECT_NE(twice.find("<Buffer id=\"F_R_buf\">"), std::string::npos);
    EXPECT_NE(twice.find("<Buffer id=\"F_R_1_buf\">"), std::string::npos);
    EXPECT_NE(twice.find("<Buffer id=\"F_R_2_buf\">"), std::string::npos);

    // An operation takes its number before its arguments are compiled, so mul is t1, sub is t2 and
    // the div inside sub is t3. The sub Expression then reads F_t3_buf and writes F_t2_buf.
    std::string nested = ExpressionPart(json::parse(
        R"({"op":"add","args":[{"op":"mul","args":[{"const":1},{"const":2}]},{"op":"sub","args":[{"const":1},{"op":"div","args":[{"const":1},{"const":2}]}]}]})"));
    // The distance of 200 characters ties the target to the mul Expression; a target further along
    // would belong to another operation.
    EXPECT_LT(nested.find("<Target ref=\"F_t1_buf\"/>"), nested.find("<Operation>mul</Operation>") + 200);
    EXPECT_NE(nested.find("<Operation>div</Operation><a><MxValue><Value>1</Value></MxValue></a><b>"), std::string::npos);
    EXPECT_NE(nested.find("<Filter class=\"AddToBuffer\"><Target ref=\"F_t3_buf\"/></Filter></Expression>"), std::string::npos);
    EXPECT_NE(nested.find("<Operation>sub</Operation><a><MxValue><Value>1</Value></MxValue></a><a buffer=\"F_t3_buf\"/>"
                          "<Filter class=\"AddToBuffer\"><Target ref=\"F_t2_buf\"/>"),
              std::string::npos);
    // temporary buffers have no depth
    EXPECT_NE(nested.find("<Buffer id=\"F_t1_buf\"/>"), std::string::npos);

    // Constants are written in short floating-point form, so 1000000 becomes 1e+06, and a boolean
    // true becomes 1.
    std::string args = ExpressionPart(json::parse(
        R"({"op":"if","args":[{"const":0.1},{"const":1000000},{"const":true}]})"));
    EXPECT_EQ(args, "<Formula><Expression><Operation>if</Operation>"
                    "<a><MxValue><Value>0.1</Value></MxValue></a><b><MxValue><Value>1e+06</Value></MxValue></b>"
                    "<c><MxValue><Value>1</Value></MxValue></c><Filter ref=\"F_filter\" class=\"Ref\"/></Expression></Formula>");

    // Argument elements are named a to h and then start again at a: the constant 7 at index 7 is
    // in h, and the constant 8 at index 8 is in a second a. Their position has to tell them apart.
    json ten = json::parse(R"({"op":"mul","args":[]})");
    for (int i = 0; i < 10; ++i) ten["args"].push_back({{"const", i}});
    std::string tenth = ExpressionPart(ten);
    EXPECT_NE(tenth.find("<h><MxValue><Value>7</Value></MxValue></h><a><MxValue><Value>8</Value>"), std::string::npos);
}

// Some names in a spec differ from the operation written to the XML: bwand becomes bitwand, while
// bitwxor passes through unchanged.
TEST(WebFormulaCompiler, EditorNamesCompileToEngineNames) {
    EXPECT_NE(ExpressionPart(json::parse(R"({"op":"bwand","args":[{"const":1},{"const":3}]})")).find("<Operation>bitwand</Operation>"),
              std::string::npos);
    EXPECT_NE(ExpressionPart(json::parse(R"({"op":"bitwxor","args":[{"const":1},{"const":3}]})")).find("<Operation>bitwxor</Operation>"),
              std::string::npos);
    // min has no operation of its own in the output and is rewritten as if(A < 3, A, 3). A is used
    // twice, once in the comparison and once as the chosen branch, and so needs two buffers,
    // F_A_buf and F_A_1_buf.
    EXPECT_EQ(ExpressionPart(json::parse(R"({"op":"min","args":[{"ref":"A"},{"const":3}]})")),
              "<Formula><Buffer id=\"F_t1_buf\"/>"
              "<Expression type=\"DI\"><Operation>lt</Operation><a value=\"A_value\" buffer=\"F_A_buf\"/><b><MxValue><Value>3</Value></MxValue></b>"
              "<Filter class=\"AddToBuffer\"><Target ref=\"F_t1_buf\"/></Filter></Expression>"
              "<Buffer id=\"F_A_buf\"><Depth>20</Depth></Buffer>"
              "<Expression><Operation>if</Operation><a buffer=\"F_t1_buf\"/><b value=\"A_value\" buffer=\"F_A_1_buf\"/>"
              "<c><MxValue><Value>3</Value></MxValue></c><Filter ref=\"F_filter\" class=\"Ref\"/></Expression>"
              "<Buffer id=\"F_A_1_buf\"><Depth>20</Depth></Buffer></Formula>");
    // For max the branches are in the opposite order to the arguments: with 1 and 3, b holds 3 and
    // c holds 1.
    std::string max = ExpressionPart(json::parse(R"({"op":"max","args":[{"const":1},{"const":3}]})"));
    EXPECT_NE(max.find("<Operation>if</Operation><a buffer=\"F_t1_buf\"/><b><MxValue><Value>3</Value></MxValue></b>"
                       "<c><MxValue><Value>1</Value></MxValue></c>"),
              std::string::npos);
}

// Sequence number 3 and oldId 41 give the id DI_wf3, and the short channel names 1 and 2 give the
// mirrors DI_1_wf3 and DI_2_wf3. The mirrors refer to the formula's DI_wf3_value instead of having
// a value of their own, repeat its oldId, and each has a buffer that the end of the filter chain
// writes to.
TEST(WebFormulaCompiler, MinimalFormulaAndMirrors) {
    json spec = Spec();
    spec["type"] = "DI";
    spec["subType"] = "Single";
    spec["expression"] = {{"ref", "X"}};
    spec["targetChannels"] = {"A_1", "B_2"};
    CompiledFormula c = WebFormulaCompiler().compile(spec, 3, 41);
    EXPECT_EQ(Xml(c.formula),
              "<Formula type=\"DI\" id=\"DI_wf3\" oldId=\"41\" comment=\"\"><KVTN>0</KVTN><MxValue id=\"DI_wf3_value\"/>"
              "<NoCsvLog>true</NoCsvLog><NoMainLog>true</NoMainLog>"
              "<Filter class=\"UpdateValue\" id=\"DI_wf3_filter\"><Target ref=\"DI_wf3_value\"/>"
              "<Filter class=\"Change\"><Filter class=\"AddToBuffer\"><Target ref=\"DI_1_wf3_buf\"/><Target ref=\"DI_2_wf3_buf\"/>"
              "</Filter></Filter></Filter></Formula>");
    ASSERT_EQ(c.mirrors.size(), 2u);
    EXPECT_EQ(c.mirrors[0].channelId, "A_1");
    EXPECT_EQ(Xml(c.mirrors[1].object),
              "<Object type=\"DI\" id=\"DI_2_wf3\" oldId=\"41\" comment=\"\"><Address>200</Address>"
              "<Buffer id=\"DI_2_wf3_buf\"><Depth>5</Depth></Buffer><NoCsvLog>true</NoCsvLog><NoMainLog>true</NoMainLog>"
              "<MxValue ref=\"DI_wf3_value\"/><SubType>Single</SubType></Object>");
    // A bare reference yields no input buffer, hence no patch either.
    EXPECT_TRUE(c.sourcePatches.empty());
}

// With all options set, the filters nest in a fixed order: scaling, storing the value, change
// detection, deadband, delay, then output. Proxy has two children, so a value goes both to the
// OutputController and to the mirror's buffer. The status reference becomes an Assert on
// AI_7_value that encloses the write to AO_5_buf.
TEST(WebFormulaCompiler, FullFilterChainWithStatusControl) {
    json spec = Spec(R"(,"comment":"pump","inputMin":0,"inputMax":10,"outputMin":-5,"outputMax":5,"deadband":5,"delayMs":1500.5,
        "firstControl":true,"controlOutput":{"objectRef":"AO_5","statusRef":"AI_7"})");
    CompiledFormula c = WebFormulaCompiler().compile(spec, 7, 9);
    // The comparison runs from the first filter to the end of the formula, so it also covers the
    // response buffer declared after the chain, which the OutputController refers to by id.
    std::string xml = Xml(c.formula);
    auto chain = xml.substr(xml.find("<Filter class=\"Normalization\""));
    EXPECT_EQ(chain,
              "<Filter class=\"Normalization\" id=\"AI_wf7_filter\"><Min>0.000000</Min><Max>10.000000</Max><To>0...1</To>"
              "<Filter class=\"Scale\"><Min>-5.000000</Min><Max>5.000000</Max>"
              "<Filter class=\"UpdateValue\"><Target ref=\"AI_wf7_value\"/><Filter class=\"Change\">"
              "<Filter class=\"Deadband\"><Type>Legacy</Type><Scale min=\"0\" max=\"100\"/><Threshold db1=\"5.000000\" db2=\"0\"/>"
              "<Filter class=\"Stable\"><Time unit=\"milliSecond\">1501</Time>"
              "<Filter class=\"Proxy\"><Filter class=\"OutputController\"><Count>1</Count><Retry unit=\"second\">5</Retry>"
              "<FirstControl>true</FirstControl><Buffer ref=\"AI_wf7_AO_response1\"/>"
              "<Response><Filter class=\"AddToBuffer\"><Target ref=\"AI_wf7_AO_response1\"/></Filter></Response>"
              "<Filter class=\"Assert\"><Ref>AI_7_value</Ref><Filter class=\"AddToBuffer\"><Target ref=\"AO_5_buf\"/></Filter></Filter>"
              "</Filter><Filter class=\"AddToBuffer\"><Target ref=\"AI_1_wf7_buf\"/></Filter></Filter>"
              "</Filter></Filter></Filter></Filter></Filter></Filter>"
              "<Buffer id=\"AI_wf7_AO_response1\"><Depth>10</Depth></Buffer></Formula>");
    EXPECT_EQ(c.mirrors[0].object.GetAttribute("comment"), std::string("pump"));
}

TEST(WebFormulaCompiler, FilterRefControlAndOptionEdges) {
    // The delay is rounded to whole milliseconds: 1500.4 gives 1500 here, and 1500.5 gives 1501 in
    // the full chain.
    json spec = Spec(R"(,"inputMin":0,"inputMax":0,"deadband":0,"delayMs":1500.4,"controlOutput":{"objectRef":"DO_3","statusRef":"DI_1","filterRef":"F_x"})");
    std::string xml = Xml(WebFormulaCompiler().compile(spec, 7, 1).formula);
    // An input range of zero width and a deadband of 0 leave their filters out of the chain.
    EXPECT_EQ(xml.find("Normalization"), std::string::npos);
    EXPECT_EQ(xml.find("Deadband"), std::string::npos);
    // The id that the outermost Expression refers to sits on whichever filter comes first. Without
    // Normalization that is UpdateValue, and losing the id would leave the Ref without a target.
    EXPECT_NE(xml.find("<Filter class=\"UpdateValue\" id=\"AI_wf7_filter\">"), std::string::npos);
    EXPECT_NE(xml.find("<Time unit=\"milliSecond\">1500</Time>"), std::string::npos);
    EXPECT_NE(xml.find("<FirstControl>false</FirstControl><Buffer ref=\"AI_wf7_DO_response1\"/>"), std::string::npos);
    // A filterRef takes the place of the direct buffer write, and the Assert is absent even though
    // a statusRef is given.
    EXPECT_NE(xml.find("</Response><Filter class=\"Ref\" ref=\"F_x\"/></Filter>"), std::string::npos);
    EXPECT_EQ(xml.find("Assert"), std::string::npos);
    // The response buffer is named AO for a reference such as AO_5. A bare AO and the lower-case
    // ao_5 get the DO name, just as DO_3 does.
    for (const char* ref : {"AO", "ao_5", "DO_3"}) {
        json s = Spec();
        s["controlOutput"] = {{"objectRef", ref}, {"filterRef", "F"}};
        EXPECT_NE(Xml(WebFormulaCompiler().compile(s, 7, 1).formula).find("AI_wf7_DO_response1"), std::string::npos) << ref;
    }
}

TEST(WebFormulaCompiler, NamesAndFailures) {
    // The short name is the part after the last underscore; with no underscore, or nothing after
    // it, the whole name is kept.
    EXPECT_EQ(WebFormulaCompiler::channelShortName("CH_104_1"), "1");
    EXPECT_EQ(WebFormulaCompiler::channelShortName("Chan"), "Chan");
    EXPECT_EQ(WebFormulaCompiler::channelShortName("Chan_"), "Chan_");

    // The highest number sits on a Formula, between an Object with 5 and a channel's nested Object
    // with 7, and the Object b has none. The result 12 shows that formulas count and that a
    // missing oldId does no harm; a device without objects gives 0.
    XMLNodeExt setup(R"(<Device><Objects><Object id="a" oldId="5"/><Formula id="f" oldId="12"/><Object id="b"/></Objects>
        <Channel id="c"><Device><Objects><Object oldId="7"/></Objects></Device></Channel></Device>)");
    std::vector<XMLNodeExt> channels{setup.GetChild("Channel")};
    EXPECT_EQ(WebFormulaCompiler::highestOldId(setup, channels), 12);
    EXPECT_EQ(WebFormulaCompiler::highestOldId(XMLNodeExt("<Device/>"), {}), 0);

    // Values of the wrong JSON type surface as the JSON library's type_error, here a string
    // constant and a number among the channel names.
    json strConst = Spec();
    strConst["expression"] = json::parse(R"({"op":"sqr","args":[{"const":"x"}]})");
    EXPECT_THROW(WebFormulaCompiler().compile(strConst, 1, 1), nlohmann::json::type_error);
    json mixed = Spec();
    mixed["targetChannels"] = json::parse(R"(["A",5])");
    EXPECT_THROW(WebFormulaCompiler().compile(mixed, 1, 1), nlohmann::json::type_error);
    // The kind of exception is left open for a missing member; what counts is that no half-built
    // formula is returned.
    for (const char* member : {"type", "subType", "ioaAddress", "expression"}) {
        json missing = Spec();
        missing.erase(member);
        EXPECT_ANY_THROW(WebFormulaCompiler().compile(missing, 1, 1)) << member;
    }
    json noArgs = Spec();
    noArgs["expression"] = {{"op", "add"}};
    EXPECT_ANY_THROW(WebFormulaCompiler().compile(noArgs, 1, 1));

    // An ioaAddress beyond int is refused before it is converted; a fraction is cut off.
    for (const char* address : {"1e300", "-1e300", "2147483648", "-2147483649", "2147483648.0", "18446744073709551615"}) {
        json far = Spec();
        // The literals reach the different number kinds of the JSON library: floating point,
        // signed and unsigned. 2147483648 and -2147483649 lie one step outside a 32-bit int, and
        // 18446744073709551615 would turn into -1 if it were narrowed unchecked.
        far["ioaAddress"] = json::parse(address);
        far["targetChannels"] = {"A_1"};
        EXPECT_THROW(WebFormulaCompiler().compile(far, 1, 1), std::invalid_argument) << address;
    }
    json fraction = Spec();
    fraction["ioaAddress"] = 600.7;
    fraction["targetChannels"] = {"A_1"};
    EXPECT_NE(Xml(WebFormulaCompiler().compile(fraction, 1, 1).mirrors.at(0).object).find("<Address>600</Address>"),
              std::string::npos);
}

}  // namespace

namespace {

// The engine computes each Expression in the type its element names: the outermost in the
// formula's type, an inner truth as a digital state, other inner results as analog values.
// An outermost running integral names the formula's value, from which it continues.
TEST(WebFormulaCompiler, ExpressionsNameTheTypeTheEngineComputesIn) {
    json spec = Spec();
    spec["type"] = "CN";
    // One expression covers the three cases: the inner gt is typed DI, the inner mul AI, and the
    // outermost if takes CN from the formula.
    spec["expression"] = json::parse(R"({"op":"if","args":[{"op":"gt","args":[{"ref":"X"},{"const":1}]},
                                         {"op":"mul","args":[{"ref":"X"},{"const":2}]},{"const":0}]})");
    std::string xml = Xml(WebFormulaCompiler().compile(spec, 4, 1).formula);
    EXPECT_NE(xml.find("<Expression type=\"DI\"><Operation>gt</Operation>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Expression type=\"AI\"><Operation>mul</Operation>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Expression type=\"CN\"><Operation>if</Operation>"), std::string::npos) << xml;
    // The formula always has its own CN_wf4_value element, so the search includes the following
    // argument tag to detect one placed inside an Expression. An if does not continue from its
    // last value and must not have it.
    EXPECT_EQ(xml.find("<MxValue id=\"CN_wf4_value\"/><a"), std::string::npos) << xml;

    spec["expression"] = json::parse(R"({"op":"integral_zrb","args":[{"ref":"X"}]})");
    xml = Xml(WebFormulaCompiler().compile(spec, 5, 1).formula);
    EXPECT_NE(xml.find("<Expression type=\"CN\"><Operation>integral_zrb</Operation><MxValue id=\"CN_wf5_value\"/>"),
              std::string::npos)
        << xml;
}

}  // namespace
