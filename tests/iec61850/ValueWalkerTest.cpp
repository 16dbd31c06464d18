// The value walker: a data object's value text split along its type description into one value
// and one type word per leaf, with arrays, texts that run out, unknown types and long names.
#include "ReportRecords.h"

#include "iec61850/ValueWalker.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Gateway::Protocol::Iec61850::BuildObjectValues;
using Gateway::Protocol::Iec61850::LeafTexts;
using lumox::test::Lines;
using lumox::test::LogCapture;

// Walk logs under this name and the captures below listen to it, so the two have to stay the same.
const char kWalkerLog[] = "test.iec61850.walker";

// A structure of the given component lines.
std::vector<std::string> Struct(const std::vector<std::string>& components) {
    // The result keeps one entry per line, so a structure can be nested in ArrayOf and Concat. Two
    // closing lines are needed: one for the component list and one for the structure.
    std::vector<std::string> lines = {"type struc {", "comps {"};
    lines.insert(lines.end(), components.begin(), components.end());
    lines.push_back("}");
    lines.push_back("}");
    return lines;
}

// The first line of the element goes on the same line as "elementType", and its other lines follow
// unchanged. This lets an element be a structure or another array: ArrayOf(2, ArrayOf(2, bool))
// has "elementType type < numElements: 2 <" as its second line.
std::vector<std::string> ArrayOf(int n, const std::vector<std::string>& element) {
    std::vector<std::string> lines = {"type < numElements: " + std::to_string(n) + " <"};
    lines.push_back("elementType " + element.front());
    lines.insert(lines.end(), element.begin() + 1, element.end());
    lines.push_back(">>");
    return lines;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

using Leaves = std::vector<std::pair<std::string, std::pair<std::string, std::string>>>;  // key, value, type

// Runs the walker once and pairs its two outputs by key. count and prefix matter for walking array
// elements directly; the other tests leave them at 0 and null.
Leaves Walk(const std::string& reference, const std::string& description, const std::string& value,
            unsigned count = 0, const char* prefix = nullptr) {
    LeafTexts values, types;
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(kWalkerLog);
    BuildObjectValues(reference.c_str(), description.c_str(), value.c_str(), count, prefix, &values, &types, logger);
    Leaves leaves;
    // The leaves come in the order of their keys, not of the description, so expected lists have
    // to be sorted by key. A value without a type would show as "?"; count is asked first so that
    // the lookup does not add an empty type.
    for (const auto& v : values) leaves.push_back({v.first, {v.second, types.count(v.first) ? types[v.first] : "?"}});
    return leaves;
}

struct Case {
    const char* what;
    std::string reference;
    std::string description;
    std::string value;
    // Sorted by key, as Walk returns it: in the first case q stands before stVal although the
    // description has them the other way round.
    Leaves expected;
};

TEST(ValueWalkerTest, TableOfDescriptionsAndValueTexts) {
    // Here the names end in a comma, while the first case has them without; the walker has to take
    // both forms.
    const std::string stq = Lines(Struct({"name stVal,", "type bool", "name q,", "type bitString 13"}));
    const std::vector<std::string> measured = Struct(
        {"name mag,", "type struc {", "comps {", "name f,", "type floating-point {", "format-width: 32,",
         "exponent-width: 8 }", "}", "}", "name q,", "type bitString 13", "name t,", "type utcTime"});
    // The delimiters of a value are not part of it: [10] gives 10, "a, b" gives a, b with its
    // comma kept, and f1.250500e+03 loses its f. Once the text has run out, the remaining scalar
    // leaves still get their keys, with "NAN by Provider" as value. An unknown type is different:
    // the walk stops there, because the end of its value is not known, and neither that leaf nor
    // those after it appear.
    const Case cases[] = {
        {"the worked example",
         "LD1/GGIO1$ST$Ind1",
         Lines({"type struc {", "comps {", "name stVal", "type bool", "name q", "type bitString 13", "}", "}"}),
         "{T,[0000000000000]}",
         {{"LD1/GGIO1$ST$Ind1$q", {"0000000000000", "bitString"}}, {"LD1/GGIO1$ST$Ind1$stVal", {"T", "bool"}}}},
        {"nested structure, float and time",
         "LD0/MMXU1$MX$TotW",
         Lines(measured),
         "{{f1.250500e+03},[0000000000000],(u12/01/2026_10:00:00.250,[00001010])}",
         {{"LD0/MMXU1$MX$TotW$mag$f", {"1.250500e+03", "floating-point"}},
          {"LD0/MMXU1$MX$TotW$q", {"0000000000000", "bitString"}},
          {"LD0/MMXU1$MX$TotW$t", {"u12/01/2026_10:00:00.250,[00001010]", "utcTime"}}}},
        {"integers, texts and octets",
         "LD0/LLN0$DC$X",
         Lines(Struct({"name a,", "type integer 8", "name b,", "type unsigned 32", "name c,", "type visibleString -255",
                       "name d,", "type octetString 8", "name e,", "type mmsString -64"})),
         "{-5,+7,\"a, b\",'00ff',`m`}",
         {{"LD0/LLN0$DC$X$a", {"-5", "integer"}},
          {"LD0/LLN0$DC$X$b", {"+7", "unsigned"}},
          {"LD0/LLN0$DC$X$c", {"a, b", "visibleString"}},
          {"LD0/LLN0$DC$X$d", {"00ff", "octetString"}},
          {"LD0/LLN0$DC$X$e", {"m", "mmsString"}}}},
        {"a leaf alone keeps the reference as its key",
         "LD0/XCBR1$ST$Pos$stVal",
         Lines({"type bitString 2"}),
         "[10]",
         {{"LD0/XCBR1$ST$Pos$stVal", {"10", "bitString"}}}},
        {"an array of three elements",
         "LD0/GGIO1$ST$Arr",
         Lines(Concat({{"type struc {", "comps {", "name v,"}, ArrayOf(3, {"type bool"}), {"name q,", "type bitString 2", "}", "}"}})),
         "{<T,F,T>,[01]}",
         {{"LD0/GGIO1$ST$Arr$q", {"01", "bitString"}},
          {"LD0/GGIO1$ST$Arr$v[0]", {"T", "bool"}},
          {"LD0/GGIO1$ST$Arr$v[1]", {"F", "bool"}},
          {"LD0/GGIO1$ST$Arr$v[2]", {"T", "bool"}}}},
        {"a one-element array",
         "LD0/GGIO1$ST$Arr",
         Lines(Concat({{"type struc {", "comps {", "name v,"}, ArrayOf(1, {"type integer 8"}), {"}", "}"}})),
         "{<4>}",
         {{"LD0/GGIO1$ST$Arr$v[0]", {"4", "integer"}}}},
        {"an array of no element yields nothing, the walk goes on",
         "LD0/GGIO1$ST$Arr",
         Lines(Concat({{"type struc {", "comps {", "name v,"}, ArrayOf(0, {"type bool"}), {"name q,", "type bitString 2", "}", "}"}})),
         "{<>,[11]}",
         {{"LD0/GGIO1$ST$Arr$q", {"11", "bitString"}}}},
        {"an array of structures",
         "LD0/GGIO1$ST$Arr",
         Lines(Concat({{"type struc {", "comps {", "name v,"},
                       ArrayOf(2, Struct({"name a,", "type bool", "name b,", "type integer 8"})),
                       {"}", "}"}})),
         "{<{T,1},{F,2}>}",
         {{"LD0/GGIO1$ST$Arr$v[0]$a", {"T", "bool"}},
          {"LD0/GGIO1$ST$Arr$v[0]$b", {"1", "integer"}},
          {"LD0/GGIO1$ST$Arr$v[1]$a", {"F", "bool"}},
          {"LD0/GGIO1$ST$Arr$v[1]$b", {"2", "integer"}}}},
        {"an array of arrays",
         "LD0/GGIO1$ST$M",
         Lines(Concat({{"type struc {", "comps {", "name m,"}, ArrayOf(2, ArrayOf(2, {"type bool"})),
                       {"name q,", "type bitString 2", "}", "}"}})),
         "{<<T,F>,<F,T>>,[10]}",
         {{"LD0/GGIO1$ST$M$m[0][0]", {"T", "bool"}},
          {"LD0/GGIO1$ST$M$m[0][1]", {"F", "bool"}},
          {"LD0/GGIO1$ST$M$m[1][0]", {"F", "bool"}},
          {"LD0/GGIO1$ST$M$m[1][1]", {"T", "bool"}},
          {"LD0/GGIO1$ST$M$q", {"10", "bitString"}}}},
        {"a text that runs out before the description",
         "LD0/MMXU1$MX$TotW",
         Lines(measured),
         "{{f5",
         {{"LD0/MMXU1$MX$TotW$mag$f", {"5", "floating-point"}},
          {"LD0/MMXU1$MX$TotW$q", {"NAN by Provider", "bitString"}},
          {"LD0/MMXU1$MX$TotW$t", {"NAN by Provider", "utcTime"}}}},
        {"a value missing its closing delimiter ends at the text's end",
         "LD0/LLN0$DC$N",
         Lines(Struct({"name vendor,", "type visibleString -255", "name swRev,", "type visibleString -255",
                       "name f,", "type floating-point {", "format-width: 32,", "exponent-width: 8 }"})),
         "{\"lumox, 1.0",
         {{"LD0/LLN0$DC$N$f", {"NAN by Provider", "floating-point"}},
          {"LD0/LLN0$DC$N$swRev", {"NAN by Provider", "visibleString"}},
          {"LD0/LLN0$DC$N$vendor", {"lumox, 1.0", "visibleString"}}}},
        {"a bit string without its ']' runs to the end",
         "LD0/XCBR1$ST$Pos",
         stq,
         "{T,[0000",
         {{"LD0/XCBR1$ST$Pos$q", {"0000", "bitString"}}, {"LD0/XCBR1$ST$Pos$stVal", {"T", "bool"}}}},
        {"an array without its '>' runs to the end",
         "LD0/GGIO1$ST$Arr",
         Lines(Concat({{"type struc {", "comps {", "name v,"}, ArrayOf(3, {"type bool"}), {"name q,", "type bitString 2", "}", "}"}})),
         "{<T,F",
         {{"LD0/GGIO1$ST$Arr$q", {"NAN by Provider", "bitString"}},
          {"LD0/GGIO1$ST$Arr$v[0]", {"T", "bool"}},
          {"LD0/GGIO1$ST$Arr$v[1]", {"F", "bool"}}}},
        {"an unknown type word ends the walk, what came before stays",
         "LD0/LLN0$ST$X",
         Lines(Struct({"name a,", "type bool", "name b,", "type real {", "base: 2,", "exponent: 1,", "mantissa: 3 }",
                       "name c,", "type bool"})),
         "{T,REALerr,F}",
         {{"LD0/LLN0$ST$X$a", {"T", "bool"}}}},
        {"a boolean of another text is empty",
         "LD0/LLN0$ST$X",
         stq,
         "{BOOLerr,[1]}",
         {{"LD0/LLN0$ST$X$q", {"1", "bitString"}}, {"LD0/LLN0$ST$X$stVal", {"", "bool"}}}},
    };
    // The text of the case is printed on failure, as the line number is the same for the whole
    // table.
    for (const Case& c : cases) {
        EXPECT_EQ(Walk(c.reference, c.description, c.value), c.expected) << c.what;
    }
}

TEST(ValueWalkerTest, EmptyInputsGiveNothing) {
    // Reference, description and value are each left empty in turn; one empty input is enough for
    // no leaf at all.
    EXPECT_TRUE(Walk("", "type bool\n", "T").empty());
    EXPECT_TRUE(Walk("LD0/LLN0$ST$X", "", "T").empty());
    EXPECT_TRUE(Walk("LD0/LLN0$ST$X", "type bool\n", "").empty());
}

TEST(ValueWalkerTest, ElementsWalkedDirectlyWithACountAndAPrefix) {
    // The elements are given without their enclosing '<' and '>'. With the reference "[]" the key
    // is the prefix followed by the index, so the three values get v[0], v[1] and v[2].
    const Leaves leaves = Walk("[]", "type bool\n", "T,F,T", 3, "LD0/GGIO1$ST$Arr$v");
    const Leaves expected = {{"LD0/GGIO1$ST$Arr$v[0]", {"T", "bool"}},
                             {"LD0/GGIO1$ST$Arr$v[1]", {"F", "bool"}},
                             {"LD0/GGIO1$ST$Arr$v[2]", {"T", "bool"}}};
    EXPECT_EQ(leaves, expected);
}

TEST(ValueWalkerTest, AnIedCountFarBeyondTheValuesStopsWithTheText) {
    // Four thousand million elements announced, three present: three leaves, at once.
    const std::string description =
        Lines(Concat({{"type struc {", "comps {", "name v,"}, ArrayOf(0, {"type bool"}), {"}", "}"}}));
    std::string big = description;
    // 14 is the length of "numElements: 0". The number is put in as text because ArrayOf takes an
    // int, which 4000000000 does not fit, while it does fit the 32 bits of an unsigned count.
    big.replace(big.find("numElements: 0"), 14, "numElements: 4000000000");
    const Leaves leaves = Walk("LD0/GGIO1$ST$Arr", big, "{<T,F,T>}");
    // The end of the value text has to stop the loop. If the announced count did, this test would
    // neither end in reasonable time nor give three leaves.
    EXPECT_EQ(leaves.size(), 3u);
    // Floating-point leaves without any value do not move on: one walk, not one per element.
    EXPECT_EQ(Walk("[]", "type floating-point {\n", "xyz", 4000000000u, "P").size(), 1u);
}

TEST(ValueWalkerTest, AKeyAlreadyPresentKeepsItsFirstValue) {
    // values holds the key beforehand while types is empty, so the two outputs can be seen to be
    // filled independently of each other.
    LeafTexts values = {{"LD0/XCBR1$ST$Pos$stVal", "first"}}, types;
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(kWalkerLog);
    BuildObjectValues("LD0/XCBR1$ST$Pos", Lines(Struct({"name stVal,", "type bool"})).c_str(), "{T}", 0, nullptr,
                      &values, &types, logger);
    // The walk inserts and does not overwrite: "first" stays although the text says T. The type
    // had no entry yet and is added, so after such a collision the type comes from the later walk.
    EXPECT_EQ(values["LD0/XCBR1$ST$Pos$stVal"], "first");
    EXPECT_EQ(types["LD0/XCBR1$ST$Pos$stVal"], "bool");
}

TEST(ValueWalkerTest, UnknownTypesAreLogged) {
    // The capture has to exist before the walk, as it sees what is logged during its lifetime.
    LogCapture log(kWalkerLog);
    Walk("LD0/LLN0$ST$X", Lines(Struct({"name a,", "type bool", "name b,", "type binaryTime-6"})), "{T,(x)}");
    // The word is logged as it stands in the description, and once, since the walk ends at the
    // unknown type.
    EXPECT_EQ(log.CountExactly("Invalid type:binaryTime-6", "ERROR"), 1u);
}

TEST(ValueWalkerTest, NamesLongerThan511CharactersAreCutAndLogged) {
    LogCapture log(kWalkerLog);
    // The 13 characters of "LD0/GGIO1$ST$" and 497 more make 510, one short of the limit.
    const std::string reference = "LD0/GGIO1$ST$" + std::string(497, 'x');  // 510 characters
    const Leaves leaves = Walk(reference, Lines(Struct({"name stVal,", "type bool", "name q,", "type bitString 2"})),
                               "{T,[00]}");
    // The '$' is character 511, so nothing of stVal or q is left and both keys become the same.
    // The value of stVal came first and is kept.
    ASSERT_EQ(leaves.size(), 1u) << "both components cut to the same 511 characters: the first stays";
    EXPECT_EQ(leaves[0].first, reference + "$");
    EXPECT_EQ(leaves[0].second.first, "T");
    // One line for each component cut, also for the one whose value was then dropped as a
    // duplicate.
    EXPECT_EQ(log.Count("name of more than 511 characters cut: "), 2u);

    // Array element keys: the prefix and index pass 510 characters.
    LogCapture keys(kWalkerLog);
    // With "[0]" the 505 characters become 508, and "$stVal" adds 6, which makes 514. The cut at
    // 511 leaves "$st" of the name. The expected log line carries the same numbers: 514 needed,
    // 511 available.
    const std::string prefix(505, 'p');
    const Leaves elements = Walk("[]", Lines({"type struc {", "comps {", "name stVal,", "type bool", "}", "}"}), "{T}", 1,
                                 prefix.c_str());
    // The element is kept under its shortened key and is not dropped.
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].first.size(), 511u);
    EXPECT_EQ(elements[0].first, (prefix + "[0]$stVal").substr(0, 511));
    EXPECT_EQ(keys.Count("directive output may be truncated writing up to 509 bytes into a region of size 508: rl: 514 "
                         "sza: 511"),
              1u);
}

// An array type on the description's last line, which has no newline, in the walk of several
// elements: the next element's walk meets the array's end without element lines (it threw
// std::out_of_range).
TEST(ValueWalkerTest, AnArrayOnALastLineWithoutNewlineEndsTheWalk) {
    for (unsigned count : {2u, 3u}) {
        // Lines is not used here because it would add the newline whose absence is being tested.
        // The check is that the walk returns without an exception; the leaves it gives are left
        // open.
        EXPECT_NO_THROW(Walk("[]", ">>\ntype <<numElements: 3", "<1,2>,x", count, "LD0/GGIO1$ST$Arr")) << count;
    }
}

TEST(ValueWalkerTest, TextsAreReadUpTo4095Characters) {
    // A description longer than its buffer: what lies past 4095 characters is never read.
    std::string description = Lines(Struct({"name a,", "type bool"}));
    // The last four characters are the two closing lines "}\n}\n", so the 5000 spaces go in just
    // before them and push them past character 4095.
    description.insert(description.size() - 4, std::string(5000, ' ') + "\n");
    // Component b follows after the spaces, beyond the part that is read. The value text does hold
    // an F for it, so a walker reading on would give a second leaf and fail the count below.
    description += "name b,\ntype bool\n";
    const Leaves leaves = Walk("LD0/LLN0$ST$X", description, "{T,F}");
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].first, "LD0/LLN0$ST$X$a");
}

}  // namespace
