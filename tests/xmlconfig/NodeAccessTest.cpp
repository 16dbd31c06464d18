// Node handles, lookups, exceptions and conversions of the XML reader.
#include "xmlconfig/Convert.h"
#include "xmlconfig/SetupNode.h"
#include "xmlconfig/StringToFloat.h"
#include "xmlconfig/XMLNodeExt.h"

#include "support/TempDir.h"
#include "support/WhatOf.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>

using XmlConfig::XMLNodeExt;
using lumox::test::WhatOf;

namespace {

// The order of the children matters to the tests: Port is child 0, o1 is 1, Other 2, o2 3, o3 4
// and Type 5. The blanks around 9600 and the empty Type serve the checks on texts.
const char* kDevice =
    "<Device id=\"d\">"
    "<Port index=\"3\" class=\"SerialPort\"><Baudrate> 9600 </Baudrate></Port>"
    "<Object id=\"o1\"/><Other/><Object id=\"o2\"/><Object id=\"o3\"><A/></Object>"
    "<Type/>"
    "</Device>";

}  // namespace

TEST(XmlNodeLookup, NamesMatchWithoutCaseValuesExactly) {
    XMLNodeExt dev(kDevice);
    ASSERT_FALSE(dev.isEmpty());
    XMLNodeExt port = dev.GetChild("port");
    EXPECT_STREQ("Port", port.getName());
    // The attribute is written as index in the text. The blanks around the Baudrate text are gone
    // in the next check.
    EXPECT_STREQ("3", port.GetAttribute("INDEX"));
    EXPECT_STREQ("9600", port.GetChild("BAUDRATE").GetText());
    // The same value in another case is no match, while the attribute name in another case is.
    EXPECT_TRUE(dev.FindByAttribute("id", "O1", -1).isEmpty());
    EXPECT_FALSE(dev.FindByAttribute("ID", "o1", -1).isEmpty());
}

// The element names are single letters, so the k attribute tells which element was found. Q lies
// before D in the document but one level deeper, which lets the same search end differently by
// depth.
TEST(XmlNodeLookup, FindByAttributeTakesTheFirstInDocumentOrderWithinTheDepth) {
    XMLNodeExt channel("<C k=\"chan\" n=\"c\"><P n=\"x\" k=\"port\"><Q n=\"y\" k=\"deep\"/></P>"
                       "<D n=\"y\" k=\"dev\"><O n=\"x\" k=\"obj\"/><O n=\"z\" k=\"last\"/></D></C>");
    ASSERT_FALSE(channel.isEmpty());
    struct Case {
        const char* attr;
        const char* value;
        // 0 looks at the start element alone, 1 adds its children, and -1 searches without a
        // limit.
        int depth;
        const char* found;  // the k attribute of the element found; nullptr: none
    } cases[] = {{"n", "c", 0, "chan"}, {"n", "x", -1, "port"}, {"n", "y", -1, "deep"}, {"n", "y", 1, "dev"},
                 {"n", "y", 0, nullptr}, {"N", "z", -1, "last"}, {"n", "z", 1, nullptr}, {"n", "w", -1, nullptr}};
    // For n=y the unlimited search meets Q first and gives "deep"; at depth 1 Q is out of reach
    // and D gives "dev"; at depth 0 nothing matches. The element with n=z sits two levels down, so
    // depth 1 misses it.
    for (const Case& c : cases) {
        const XMLNodeExt found = channel.FindByAttribute(c.attr, c.value, c.depth);
        if (c.found == nullptr) {
            EXPECT_TRUE(found.isEmpty()) << c.attr << "=" << c.value << " depth " << c.depth;
        } else {
            EXPECT_STREQ(c.found, found.GetAttribute("k")) << c.attr << "=" << c.value << " depth " << c.depth;
        }
    }
}

TEST(XmlNodeLookup, ChildByNumberAndRunningIndex) {
    XMLNodeExt dev(kDevice);
    struct Case {
        // Counts among the children of that name, not among all children: 2 is the third Object.
        // -1 stands for the last one, and 3, one past the end, gives an empty node.
        int i;
        const char* id;
    } cases[] = {{0, "o1"}, {2, "o3"}, {-1, "o3"}, {3, nullptr}};
    for (const Case& c : cases) {
        XMLNodeExt o = dev.GetChild("Object", c.i);
        if (c.id == nullptr) {
            EXPECT_TRUE(o.isEmpty()) << c.i;
        } else {
            EXPECT_STREQ(c.id, o.GetAttribute("id")) << c.i;
        }
    }
    // Has to start at 0. Each successful call moves it to the position after the child it found,
    // counted among all children, and the next call searches on from there.
    int index = 0;
    std::string seen;
    for (XMLNodeExt o = dev.GetChild("Object", &index); !o.isEmpty(); o = dev.GetChild("Object", &index)) {
        seen += o.GetAttribute("id");
        seen += "@" + std::to_string(index) + " ";
    }
    // o1 is child 1, so the index stands at 2 after it; Other at 2 is skipped and o2 at 3 leaves
    // 4; o3 at 4 leaves 5.
    EXPECT_EQ("o1@2 o2@4 o3@5 ", seen);
    EXPECT_EQ(5, index);  // unchanged by the failed call
    // The count ignores case as well and covers the direct children of that name: o1, o2 and o3.
    EXPECT_EQ(3, dev.nChildNode("object"));
}

TEST(XmlNodeLookup, MissingThingsGiveEmptyResultsOrExactTexts) {
    XMLNodeExt dev(kDevice);
    XMLNodeExt empty;
    // Two families of calls stand side by side: GetAttribute and GetText turn a missing value into
    // an empty string, getAttribute and getText return a null pointer that the caller has to
    // check.
    EXPECT_STREQ("", dev.GetAttribute("nope"));
    EXPECT_EQ(nullptr, dev.getAttribute("nope"));
    EXPECT_STREQ("", dev.GetChild("Type").GetText());
    EXPECT_EQ(nullptr, dev.GetChild("Type").getText());
    // An empty node answers reads with empty results, so a chain of lookups needs a check at its
    // end and not after each step.
    EXPECT_STREQ("", empty.GetText());
    EXPECT_TRUE(empty.GetChild("x").isEmpty());
    EXPECT_TRUE(empty.FindByAttribute("id", "o1", -1).isEmpty());

    struct Case {
        const char* name;
        std::function<void()> f;
        // The exact text, since it is what a user sees of a broken setup. The text for an empty
        // node ends with a blank because there is no element name to add.
        std::string what;
    } cases[] = {
        {"required child", [&] { dev.GetRequiredChild("Nope"); }, "Empty node for Nope"},
        {"required child by number", [&] { dev.GetRequiredChild("Object", 3); }, "Empty node for Object"},
        {"required text", [&] { dev.GetChild("Type").GetRequiredText(); }, "No text in node for Type"},
        {"required text of empty node", [&] { empty.GetRequiredText(); }, "No text in node for "},
        {"required attribute", [&] { dev.GetRequiredAttribute("ref"); }, "Attribute not found for attr ref"},
        {"attribute as number, absent", [&] { dev.GetAttributeAs<unsigned>("unique"); },
         "unique: type conversion failed"},
        {"attribute as number, bad", [&] { dev.GetAttributeAs<unsigned>("id"); }, "d: type conversion failed"},
        {"free required child", [&] { XmlConfig::GetRequiredChild(dev, "Status"); }, "Empty node for Status"},
    };
    // An absent attribute read as a number is reported under the attribute's name, here unique. An
    // unreadable value is reported under the value itself: id holds d, so the message starts with
    // d.
    for (const Case& c : cases) EXPECT_EQ(c.what, WhatOf<std::runtime_error>(c.f)) << c.name;
    // The table above compares the texts by way of std::runtime_error; these lines pin the
    // concrete types, which callers need to tell the cases apart.
    EXPECT_THROW(dev.GetRequiredChild("Nope"), XmlConfig::EmptyNodeException);
    EXPECT_THROW(dev.GetRequiredAttribute("ref"), XmlConfig::AttributeNotFound);
    EXPECT_THROW(dev.GetChild("Type").GetRequiredText(), XmlConfig::EmptyTextException);
    EXPECT_THROW(dev.GetAttributeAs<unsigned>("id"), XmlConfig::ConversionError);
}

TEST(XmlNodeLookup, FindByAttributeDepth) {
    XMLNodeExt root("<R n=\"x\"><C><G n=\"g\"/></C><C n=\"X\"/></R>");
    // The start element takes part in the search and comes first, so depth 0 is enough to find it.
    EXPECT_EQ(root, root.FindByAttribute("n", "x", 0));
    EXPECT_TRUE(root.FindByAttribute("n", "g", 0).isEmpty());
    // G is a grandchild of the start element: depth 1 ends at the two C elements, and it takes the
    // unlimited search to reach it.
    EXPECT_TRUE(root.FindByAttribute("n", "g", 1).isEmpty());
    EXPECT_STREQ("G", root.FindByAttribute("n", "g", -1).getName());
    // The capital X differs from the x of the start element, so the search passes over that one
    // and finds the second C.
    EXPECT_STREQ("C", root.FindByAttribute("n", "X", 1).getName());
}

// SetupNode is the strict counterpart of XMLNodeExt: a lookup that finds nothing throws. The
// exception names without a namespace here are the global types, not those of XmlConfig used in
// the tests above.
TEST(SetupNodeLookup, StrictLookupsThrowGlobalExceptions) {
    SetupNode hw(XMLNodeExt("<Hardware device=\"d\"><Ports><Port n=\"a\"/></Ports></Hardware>"));
    EXPECT_STREQ("d", hw.GetAttribute("DEVICE"));
    EXPECT_EQ("Attribute not found", WhatOf<AttributeNotFound>([&] { hw.GetAttribute("ref"); }));
    // A default-constructed node throws the same exception as a missing attribute, where an empty
    // XMLNodeExt would return an empty string.
    EXPECT_EQ("Attribute not found", WhatOf<AttributeNotFound>([&] { SetupNode().GetAttribute("ref"); }));
    EXPECT_EQ("Empty node Type", WhatOf<EmptyNodeException>([&] { hw.GetRequiredChild("Type"); }));
    EXPECT_EQ("Empty node Type", WhatOf<EmptyNodeException>([&] { hw.GetRequiredChild("Type", 0); }));
    // A search without a match throws too, naming the attribute and the value; the same search on
    // XMLNodeExt returns an empty node.
    EXPECT_EQ("element not found with ATTR(n) VAL(hw-type)",
              WhatOf<std::runtime_error>([&] { hw.FindByAttribute("n", "hw-type", 1); }));
    SetupNode ports = hw.GetRequiredChild("ports");
    EXPECT_STREQ("Port", ports.FindByAttribute("n", "a", 1).getName());
    EXPECT_TRUE(StringToBool("true"));
    // The word has to match in case. Another spelling gives false and no exception, so a mistyped
    // value cannot be told from a false one.
    EXPECT_FALSE(StringToBool("True"));
    SetupNode top = SetupNode::CreateTopNode("Interfaces");
    // AddChild returns the new child, so the attribute lands on Interface and not on the top node.
    top.AddChild("Interface").addAttribute("name", "eth0");
    EXPECT_EQ("<Interfaces><Interface name=\"eth0\"/></Interfaces>", top.createXMLString(0));
}

// Three readings of the same text. IsTrue takes exactly "1" and "true" and calls the rest false.
// Convert<bool> knows the same two and "0" and "false", and throws for others. IsYes ignores case
// and surrounding blanks and takes yes, true, on and 1.
TEST(XmlConvert, TruthWords) {
    struct Case {
        const char* text;
        bool isTrue;
        const char* strict;  // result of Convert<bool>: "1", "0" or the exception text
        bool isYes;          // the words of a configuration-file switch
    } cases[] = {
        {"1", true, "1", true},
        {"true", true, "1", true},
        {"0", false, "0", false},
        {"false", false, "0", false},
        {"True", false, "BOOLEAN conversion invalid", true},
        {"yes", false, "BOOLEAN conversion invalid", true},
        {" 1", false, "BOOLEAN conversion invalid", true},
        {nullptr, false, "NULL string", false},
        {" YES\n", false, "BOOLEAN conversion invalid", true},
        {"On", false, "BOOLEAN conversion invalid", true},
        {"no", false, "BOOLEAN conversion invalid", false},
        {"off", false, "BOOLEAN conversion invalid", false},
        {"yes no", false, "BOOLEAN conversion invalid", false},
        {"yess", false, "BOOLEAN conversion invalid", false},
        {"", false, "BOOLEAN conversion invalid", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.isTrue, XmlConfig::IsTrue(c.text)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.isYes, XmlConfig::IsYes(c.text)) << (c.text ? c.text : "null");
        std::string strict;
        // Convert<bool> gives either a value or an exception; both are brought into one string so
        // that a single table column can hold the expected outcome. A null text ends here as well,
        // as a ConversionError.
        try {
            strict = XmlConfig::Convert<bool>(c.text) ? "1" : "0";
        } catch (const XmlConfig::ConversionError& e) {
            strict = e.what();
        }
        EXPECT_EQ(c.strict, strict) << (c.text ? c.text : "null");
    }
}

TEST(XmlConvert, NumbersAndWords) {
    // Conversion stops at the first character that does not fit, and what was read before it
    // counts. At least one usable character is needed, which is why "abc" throws.
    EXPECT_EQ(12u, XmlConfig::Convert<unsigned>("12abc"));
    EXPECT_EQ(250u, XmlConfig::Convert<unsigned>(" 250 "));
    EXPECT_EQ("abc: type conversion failed",
              WhatOf<XmlConfig::ConversionError>([] { XmlConfig::Convert<unsigned>("abc"); }));
    // 70000 is above 65535, the largest unsigned short; the value is refused and not cut down to
    // 16 bits.
    EXPECT_EQ("70000: type conversion failed",
              WhatOf<XmlConfig::ConversionError>([] { XmlConfig::Convert<unsigned short>("70000"); }));
    // Converting to a string can fail too: an empty or blank text holds no word and throws, where
    // ToString gives an empty string for blanks.
    EXPECT_EQ(": type conversion failed",
              WhatOf<XmlConfig::ConversionError>([] { XmlConfig::Convert<std::string>(""); }));
    EXPECT_EQ("   : type conversion failed",
              WhatOf<XmlConfig::ConversionError>([] { XmlConfig::Convert<std::string>("   "); }));
    // Blanks at the ends go and each run of blanks or tabs inside becomes a single blank.
    EXPECT_EQ("a b", XmlConfig::Convert<std::string>("  a \t  b  "));
    EXPECT_FLOAT_EQ(1.5f, XmlConfig::Convert<float>("1.5x"));
    // Null is a std::logic_error for numbers and strings, unlike Convert<bool>, which reports it
    // as a ConversionError.
    EXPECT_THROW(XmlConfig::Convert<unsigned>(nullptr), std::logic_error);
    EXPECT_THROW(XmlConfig::ToString(nullptr), std::logic_error);

    EXPECT_EQ("", XmlConfig::ToString("   "));
    EXPECT_EQ("a b", XmlConfig::ToString("\n a  b\t"));

    // ToUnsigned is the lenient reading: unreadable, missing and too large values give 0 without
    // an exception. A minus sign wraps around, so -1 becomes 4294967295, while 4294967296 no
    // longer fits into 32 bits and gives 0.
    struct U {
        const char* text;
        unsigned value;
    } unsignedCases[] = {{"abc", 0},     {nullptr, 0},        {" 42x", 42},          {"-1", 4294967295u},
                         {"+7", 7},      {"4294967296", 0},   {"", 0},               {"12abc", 12}};
    for (const U& c : unsignedCases) EXPECT_EQ(c.value, XmlConfig::ToUnsigned(c.text)) << (c.text ? c.text : "null");

    // The quotes at the two ends are removed independently, so one without its partner goes as
    // well. Null gives an empty string.
    struct Q {
        const char* text;
        const char* out;
    } quoteCases[] = {{"\"abc\"", "abc"}, {"\"", ""}, {"abc\"", "abc"}, {"\"abc", "abc"}, {"", ""}, {nullptr, ""}};
    for (const Q& c : quoteCases) EXPECT_EQ(c.out, XmlConfig::StripQuotes(c.text)) << (c.text ? c.text : "null");
}

TEST(XmlConvert, Durations) {
    using boost::posix_time::time_duration;
    EXPECT_EQ(boost::posix_time::minutes(10), XmlConfig::Convert<time_duration>("00:10:00"));
    // The sign covers the whole duration: minus one hour and thirty minutes is -90 minutes, not
    // -60 plus 30.
    EXPECT_EQ(boost::posix_time::minutes(-90), XmlConfig::ToDuration("-01:30:00"));
    EXPECT_THROW(XmlConfig::Convert<time_duration>(nullptr), std::logic_error);
}

TEST(XmlConvert, StringToFloat) {
    using Gateway::Filter::Helper::StringToFloat;
    // A unit after the number is ignored, as in 0.5mm. Null, empty and unreadable texts give 0, so
    // the result alone does not tell a bad value from a real zero.
    struct Case {
        const char* text;
        float value;
    } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {" 2.5", 2.5f}, {"0.5mm", 0.5f}, {"-3", -3}, {".25", 0.25f},
                 {"1e3", 1000}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(c.value, StringToFloat(c.text)) << (c.text ? c.text : "null");
    EXPECT_TRUE(IsNonPrintable(31));
    EXPECT_TRUE(IsNonPrintable(127));
    // 0 lies below 32 like the control characters but does not count as one here; 31 and 127 are
    // the neighbours of the printable ASCII range on either side.
    EXPECT_FALSE(IsNonPrintable(0));
    EXPECT_FALSE(IsNonPrintable('a'));
}

namespace {

// A value of tens of megabytes that cannot be converted does not travel whole into messages
// and log lines: it is cut at a few kilobytes and its length named.
TEST(XmlConvert, AHugeValueIsCutInItsErrorMessage) {
    const std::string huge(20 * 1024 * 1024, 'x');
    try {
        XmlConfig::Convert<unsigned int>(huge.c_str());
        FAIL() << "no exception";
    } catch (const XmlConfig::ConversionError& e) {
        const std::string what = e.what();
        EXPECT_LT(what.size(), 5000u);
        // rfind with start position 0 tries that one place, so this asks whether the message
        // begins with 4096 characters of the value and the cut mark.
        EXPECT_EQ(what.rfind(std::string(4096, 'x') + "... [", 0), 0u);
        // The length named is that of the full message and not of the value: 20971520 bytes plus
        // 24 for the ending make 20971544. The cut is thus made on the finished text.
        EXPECT_NE(what.find("[" + std::to_string(huge.size() + std::string(": type conversion failed").size()) +
                            " bytes]"),
                  std::string::npos)
            << what.substr(4090);
    }
    EXPECT_EQ(XmlConfig::ClipForMessage("short"), "short");
}

}  // namespace

namespace {

// The text a string stream gives the value.
template <class T>
std::string Streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Writes the value into an attribute and a text of a fresh node; both must read back as the
// stream writes the value.
template <class T>
void ExpectWrittenAsStreamed(const T& value, const char* what) {
    // Attribute a and the text exist already and have to be replaced, while b is created, so one
    // call of this helper covers both ways of writing.
    XMLNodeExt node("<N a=\"old\">old</N>");
    ASSERT_FALSE(node.isEmpty());
    // Each setter returns the node, which allows the chain.
    node.SetAttribute("a", value).SetAttribute("b", value).SetText(value);
    const std::string expected = Streamed(value);
    EXPECT_EQ(expected, node.GetAttribute("a")) << what;
    EXPECT_EQ(expected, node.GetAttribute("b")) << what;
    EXPECT_EQ(expected, node.GetText()) << what;
}

}  // namespace

TEST(XmlNodeWrite, ValuesReadBackAsAStreamWritesThem) {
    ExpectWrittenAsStreamed(0, "int 0");
    ExpectWrittenAsStreamed(-17, "negative int");
    ExpectWrittenAsStreamed(std::numeric_limits<int>::min(), "int min");
    ExpectWrittenAsStreamed(std::numeric_limits<int64_t>::min(), "int64 min");
    ExpectWrittenAsStreamed(std::numeric_limits<uint64_t>::max(), "uint64 max");
    ExpectWrittenAsStreamed(4294967295u, "uint32 max");
    ExpectWrittenAsStreamed(static_cast<short>(-3), "short");
    ExpectWrittenAsStreamed(static_cast<unsigned short>(65535), "unsigned short");
    ExpectWrittenAsStreamed(std::size_t{12345678}, "size_t");
    ExpectWrittenAsStreamed(true, "bool");
    ExpectWrittenAsStreamed('x', "char");
    // The one-byte integer types stream as characters: 65 comes out as A, not as digits. The two
    // calls keep the node writer in step with that.
    ExpectWrittenAsStreamed(static_cast<uint8_t>('A'), "uint8_t");
    ExpectWrittenAsStreamed(static_cast<int8_t>('B'), "int8_t");
    ExpectWrittenAsStreamed(1.5, "double");
    // A stream writes six significant digits by default, so 0.1f reads back as 0.1 without the
    // digits of its binary value, and the large double below takes the form 1e+20.
    ExpectWrittenAsStreamed(0.1f, "float");
    ExpectWrittenAsStreamed(1e20, "large double");
    // Both characters have a meaning in XML, yet the getters have to return them as they were set.
    ExpectWrittenAsStreamed(std::string("text & <more>"), "string");
    ExpectWrittenAsStreamed(std::string(), "empty string");
    // A literal is passed as an array of characters and the pointer below as a pointer, two
    // different template instances of the setters' argument.
    ExpectWrittenAsStreamed("1", "literal");
    const char* pointer = "pointer text";
    ExpectWrittenAsStreamed(pointer, "char pointer");
}
