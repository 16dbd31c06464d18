// The object element reader.
#include "xmlconfig/XmlObject.h"

#include "support/WhatOf.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using XmlConfig::XmlObject;
using XmlConfig::XMLNodeExt;

using lumox::test::WhatOf;

TEST(XmlObject, KindsAndIdentity) {
    // The codes 0 to 6 belong to the seven known types, and 3 to 6 are outputs. Anything else,
    // also a known type in lower case, gets 999, which does not count as an output although it is
    // above 3.
    struct Case {
        const char* type;
        int code;
        bool output;
    } cases[] = {{"DI", 0, false},     {"AI", 1, false},      {"CN", 2, false},    {"DO", 3, true},
                 {"AO", 4, true},      {"DO_FN", 5, true},    {"DO_P139", 6, true}, {"CI", 999, false},
                 {"ST", 999, false},   {"di", 999, false}};
    for (const Case& c : cases) {
        XmlObject o(("<Object type=\"" + std::string(c.type) + "\"/>").c_str());
        EXPECT_EQ(c.code, o.GetTypeEnum()) << c.type;
        EXPECT_EQ(c.output, o.IsOutputObject()) << c.type;
    }
    // An object without attributes can be built; the complaint comes when a getter needs the
    // missing part. Type, id, comment and buffer are required in this sense.
    XmlObject bare("<Object/>");
    EXPECT_EQ("Attribute not found for attr type", WhatOf<XmlConfig::AttributeNotFound>([&] { bare.GetType(); }));
    EXPECT_EQ("Attribute not found for attr id", WhatOf<XmlConfig::AttributeNotFound>([&] { bare.GetId(); }));
    EXPECT_EQ("Attribute not found for attr comment",
              WhatOf<XmlConfig::AttributeNotFound>([&] { bare.GetComment(); }));
    EXPECT_EQ("Empty node for Buffer", WhatOf<XmlConfig::EmptyNodeException>([&] { bare.GetBufferId(); }));
    // The old id is optional and read leniently: absent gives 0, -1 wraps around to the largest
    // 32-bit value, and 12abc gives 12.
    EXPECT_EQ(0u, bare.GetOldId());
    EXPECT_EQ(4294967295u, XmlObject("<Object oldId=\"-1\"/>").GetOldId());
    EXPECT_EQ(12u, XmlObject("<Object oldId=\"12abc\"/>").GetOldId());
    // Element and attribute names are found in any case, here buffer for Buffer and ID for id.
    EXPECT_EQ("B7", XmlObject("<Object><buffer ID=\"B7\"/></Object>").GetBufferId());
}

TEST(XmlObject, AddressFields) {
    // Each text is read by both pairs of address getters, because they differ in when they turn to
    // fnCode and infoNr and in what they return when there is no address.
    struct Case {
        const char* xml;
        // The index attribute counts from 1 and the getter from 0, so 5 gives 4. An index of 0 or
        // none at all stays 0 and does not wrap below zero.
        uint32_t index;
        uint32_t address;          // GetAddress<uint32_t>
        const char* addressText;   // GetAddress<std::string>
        // An address without text is put together as infoNr times 256 plus fnCode: 4 * 256 + 3 =
        // 1027. This reading also does so when the text is 0, where GetAddress keeps the 0.
        uint32_t parsed;           // ParseAddressElement
        const char* parsedText;    // ParseAddressElementText
    } cases[] = {
        {"<Object id=\"a\"><Address index=\"1\">12</Address></Object>", 0, 12, "12", 12, "12"},
        {"<Object id=\"a\"><Address index=\"5\"> 12 </Address></Object>", 4, 12, "12", 12, "12"},
        {"<Object id=\"a\"><Address index=\"0\" fnCode=\"3\" infoNr=\"4\"></Address></Object>", 0, 1027, "1027", 1027,
         "1027"},
        {"<Object id=\"a\"><Address fnCode=\"3\" infoNr=\"4\">0</Address></Object>", 0, 0, "0", 1027, "1027"},
        {"<Object id=\"a\"><Address>0x10</Address></Object>", 0, 0, "0x10", 0, "0x10"},
        {"<Formula id=\"f\"/>", 0, 0, "", 0, "0"},
        {"<Object id=\" DI_JQTIO \"/>", 0, 0, "", 0, "0"},
    };
    // In the 0x10 row the number ends before the x and gives 0, while the text getters keep the
    // text whole. The last two rows have no Address element and still read without an exception: a
    // Formula, and an Object with the id DI_JQTIO, with blanks around it.
    for (const Case& c : cases) {
        XmlObject o(c.xml);
        EXPECT_EQ(c.index, o.GetIndex()) << c.xml;
        EXPECT_EQ(c.address, o.GetAddress<uint32_t>()) << c.xml;
        EXPECT_EQ(c.addressText, o.GetAddress<std::string>()) << c.xml;
        EXPECT_EQ(c.parsed, o.ParseAddressElement()) << c.xml;
        EXPECT_EQ(c.parsedText, o.ParseAddressElementText()) << c.xml;
    }
    // An ordinary Object has no such exemption: each of these getters throws when the Address
    // element is missing.
    XmlObject noAddress("<Object id=\"x\" type=\"DI\"/>");
    for (auto f : std::vector<std::function<void()>>{[&] { noAddress.GetIndex(); },
                                                     [&] { noAddress.GetOnEvent(); },
                                                     [&] { noAddress.GetDataType(); },
                                                     [&] { noAddress.GetAddress<uint32_t>(); },
                                                     [&] { noAddress.GetAddress<std::string>(); }}) {
        EXPECT_EQ("Empty node for Address", WhatOf<XmlConfig::EmptyNodeException>(f));
    }
    XmlObject textOnly("<Object id=\"x\"><Address>abc</Address></Object>");
    // The message names infoNr and not abc: a text that is no number sends the getter on to the
    // two attributes, and there the conversion fails. The string form below returns the text as it
    // stands.
    EXPECT_EQ("infoNr: type conversion failed",
              WhatOf<XmlConfig::ConversionError>([&] { textOnly.GetAddress<uint32_t>(); }));
    EXPECT_EQ("abc", textOnly.GetAddress<std::string>());
    // With an Address present, a missing attribute is a conversion error under the attribute's
    // name; EmptyNodeException is kept for the missing element.
    EXPECT_EQ("dataType: type conversion failed", WhatOf<XmlConfig::ConversionError>([&] { textOnly.GetDataType(); }));
    EXPECT_EQ("fnCode: type conversion failed", WhatOf<XmlConfig::ConversionError>([&] { textOnly.GetFnCode(); }));
    XmlObject events("<Object id=\"x\"><Address onEvent=\"7\" offEvent=\"8\" medEvent=\"9\" errorEvent=\"10\" "
                     "channelNumber=\"3\" dataType=\" I-DB \">1</Address></Object>");
    EXPECT_EQ(7u, events.GetOnEvent());
    EXPECT_EQ(8u, events.GetOffEvent());
    EXPECT_EQ(9u, events.GetMedEvent());
    EXPECT_EQ(10u, events.GetErrorEvent());
    EXPECT_EQ(3u, events.GetChannel());
    EXPECT_EQ("I-DB", events.GetDataType());
    // The special id is exempt here as well: no Address, an empty data type and no exception.
    EXPECT_EQ("", XmlObject("<Object id=\"DI_JQTIO\"/>").GetDataType());
}

TEST(XmlObject, SubTypesAndFlags) {
    XmlObject di("<Object type=\"DI\"/>");
    // Without a SubType element the two getters answer differently: GetSubType with "any",
    // GetSubTypeText with "missing".
    EXPECT_EQ("any", di.GetSubType());
    EXPECT_EQ("missing", di.GetSubTypeText());
    XmlObject dbl("<Object type=\"DO\"><SubType exec=\" Select \" time=\"CP56\">Double</SubType></Object>");
    // GetSubType does not pass on every text: Double on this DO reads as "any", whereas Scaled on
    // an AI further down comes back as it is. Code that needs the written word has to use
    // GetSubTypeText.
    EXPECT_EQ("any", dbl.GetSubType());
    EXPECT_EQ("Double", dbl.GetSubTypeText());
    EXPECT_TRUE(dbl.IsSelect());
    // The blanks around the exec value are dropped. Without the attribute the string getter says
    // "any", and the time parameter has "no" as its default.
    EXPECT_EQ("Select", dbl.IsSelectString());
    EXPECT_EQ("CP56", dbl.GetTimeParam());
    EXPECT_EQ("any", di.IsSelectString());
    EXPECT_EQ("no", di.GetTimeParam());
    EXPECT_FALSE(di.IsSelect());
    XmlObject noText("<Object type=\"AI\"><SubType/></Object>");
    // An element without text is not the same as no element: the text is empty here and not
    // "missing".
    EXPECT_EQ("", noText.GetSubTypeText());
    EXPECT_EQ("any", noText.GetSubType());
    EXPECT_TRUE(XmlObject("<Object type=\"AI\"><SubType>Float</SubType></Object>").IsFloat());
    EXPECT_EQ("Scaled", XmlObject("<Object type=\"AI\"><SubType>Scaled</SubType></Object>").GetSubType());

    // The texts have to match exactly. An unknown one, such as the lower-case last row, gives 0
    // just like "No additional definition", and both Inherited forms give 255.
    struct Pulse {
        const char* text;
        unsigned value;
    } pulses[] = {{"No additional definition", 0}, {"Short-pulse duration", 1}, {"Long-pulse duration", 2},
                  {"Persistent output", 3},        {"Inherited", 255},           {"Inherited-default", 255},
                  {"persistent output", 0}};
    for (const Pulse& p : pulses) {
        XmlObject o(("<Object type=\"DO\"><SubType pulse=\"" + std::string(p.text) + "\"/></Object>").c_str());
        EXPECT_EQ(p.value, o.GetPulseType()) << p.text;
    }

    XmlObject gi("<Object type=\"DO_FN\"><SubType param=\"3\">GI</SubType></Object>");
    EXPECT_TRUE(gi.IsGiDoFn());
    // For GI the parameter is shifted by 20, so 3 becomes 23. The result is kept to eight bits:
    // 250 + 20 = 270 wraps to 14. Reset is not shifted but wraps too, 260 to 4.
    EXPECT_EQ(23u, gi.GetDoFnParam());
    EXPECT_EQ(14u, XmlObject("<Object type=\"DO_FN\"><SubType param=\"250\">GI</SubType></Object>").GetDoFnParam());
    EXPECT_EQ(4u, XmlObject("<Object type=\"DO_FN\"><SubType param=\"260\">Reset</SubType></Object>").GetDoFnParam());
    EXPECT_TRUE(XmlObject("<Object type=\"DO_FN\"><SubType>Reset</SubType></Object>").IsResetDoFn());

    // Being GI is the default, and just the exact words "true" and "1" in GIOff switch it off.
    // True with a capital, an empty element and no element leave it on.
    struct Flag {
        const char* child;
        bool isGi;
    } flags[] = {{"<GIOff>true</GIOff>", false}, {"<GIOff>1</GIOff>", false}, {"<GIOff>True</GIOff>", true},
                 {"<GIOff/>", true},             {"", true}};
    for (const Flag& f : flags) {
        XmlObject o(("<Object>" + std::string(f.child) + "</Object>").c_str());
        EXPECT_EQ(f.isGi, o.IsGi()) << f.child;
    }
    // The three elements starting with No are switches for turning off, so a true value makes the
    // getter return false. IFR works the other way round and is false when absent, as the last
    // check shows.
    XmlObject all("<Object><NoFlags>1</NoFlags><NoCsvLog>true</NoCsvLog><NoMainLog>1</NoMainLog><IFR>1</IFR></Object>");
    EXPECT_FALSE(all.IsFlags());
    EXPECT_FALSE(all.IsCsvLog());
    EXPECT_FALSE(all.IsMainLog());
    EXPECT_TRUE(all.IsIfr());
    EXPECT_FALSE(di.IsIfr());
}

TEST(XmlObject, FilterChain) {
    XmlObject absolute(
        "<Object><Filter class=\"Deadband\"><Type>Absolute</Type><Threshold db1=\"2\" db2=\"3\">0.5</Threshold>"
        "<Critical min=\"-4\" max=\"9.5\"/></Filter></Object>");
    // With the type Absolute the deadband is the text of Threshold, and the second one is 0
    // whatever db1 and db2 say.
    EXPECT_FLOAT_EQ(0.5f, absolute.GetInputDeadband());
    EXPECT_FLOAT_EQ(0.0f, absolute.GetInputDeadband2());
    EXPECT_FLOAT_EQ(-4.0f, absolute.GetCriticalMin());
    EXPECT_FLOAT_EQ(9.5f, absolute.GetCriticalMax());
    XmlObject legacy("<Object><Filter class=\"Deadband\"><Type>Legacy</Type><Threshold db1=\"2\" db2=\"3\">0.5</Threshold>"
                     "</Filter></Object>");
    // With the type Legacy the same element is read from db1 and db2, and its text of 0.5 is not
    // used.
    EXPECT_FLOAT_EQ(2.0f, legacy.GetInputDeadband());
    EXPECT_FLOAT_EQ(3.0f, legacy.GetInputDeadband2());

    // The chain runs by nesting: Normalization holds Scale, which holds Fallback. The scale
    // getters take the input range from Normalization and the output range from Scale.
    XmlObject chain("<Object><Filter class=\"Normalization\"><Min>-1</Min><Max>1</Max>"
                    "<Filter class=\"Scale\"><Min>0</Min><Max>abc</Max><Filter class=\" Fallback \"/></Filter>"
                    "</Filter><Filter class=\"Inversion\"/></Object>");
    EXPECT_FLOAT_EQ(-1.0f, chain.GetInputScaleMin());
    EXPECT_FLOAT_EQ(1.0f, chain.GetInputScaleMax());
    EXPECT_FLOAT_EQ(0.0f, chain.GetOutputScaleMin());
    // The Max of Scale is abc, which reads as 0 and raises no exception.
    EXPECT_FLOAT_EQ(0.0f, chain.GetOutputScaleMax());
    EXPECT_TRUE(chain.IsScaling());
    // Blanks around the class are ignored, but case counts, as the check with the lower-case
    // fallback shows.
    EXPECT_TRUE(chain.IsFallback());
    EXPECT_FALSE(chain.IsInversion());  // a sibling of the first filter is not in the chain
    EXPECT_FALSE(XmlObject("<Object><Filter class=\"fallback\"/></Object>").IsFallback());
    EXPECT_FLOAT_EQ(0.0f, XmlObject("<Object/>").GetInputDeadband());
    EXPECT_STREQ("Scale", chain.GetFilter("Scale").GetAttribute("class"));
    // GetFilter throws for a class that is not in the chain, whereas the value getters answer 0,
    // as the deadband of a bare Object does above. The message names the element Filter, not the
    // class asked for.
    EXPECT_EQ("Empty node for Filter",
              WhatOf<XmlConfig::EmptyNodeException>([&] { chain.GetFilter("Deadband"); }));
    EXPECT_EQ("Empty node for Filter",
              WhatOf<XmlConfig::EmptyNodeException>([&] { XmlObject("<Object/>").GetFilter("Scale"); }));
}

TEST(XmlObject, RemoveFilterKeepsTheRestOfTheChain) {
    XmlObject o("<Object id=\"o\"><Filter class=\"A\"><Filter class=\"B\"><X/><Filter class=\"C\"/></Filter></Filter></Object>");
    // C moves up into the place of B. The X element belonged to B and goes with it; just the
    // nested filter is kept.
    o.RemoveFilter(o.GetFilter("B"));
    EXPECT_EQ("<Object id=\"o\"><Filter class=\"A\"><Filter class=\"C\"/></Filter></Object>",
              o.GetNode().createXMLString(0));
    // Removing the first filter works the same way one level up: C now hangs directly below the
    // Object.
    o.RemoveFilter(o.GetFilter("A"));
    EXPECT_EQ("<Object id=\"o\"><Filter class=\"C\"/></Object>", o.GetNode().createXMLString(0));
    o.RemoveFilter(XMLNodeExt("<Filter class=\"Z\"/>"));  // not in the chain: nothing changes
    EXPECT_EQ("<Object id=\"o\"><Filter class=\"C\"/></Object>", o.GetNode().createXMLString(0));
    o.RemoveFilter(o.GetFilter("C"));
    EXPECT_EQ("<Object id=\"o\"/>", o.GetNode().createXMLString(0));
    // With no chain left the call throws, unlike the removal of a foreign filter from an existing
    // chain, which is quietly ignored.
    EXPECT_EQ("Empty node for Filter", WhatOf<XmlConfig::EmptyNodeException>([&] { o.RemoveFilter(XMLNodeExt("<Filter/>")); }));
}

TEST(XmlObject, MakeDefault) {
    // Without the argument the result is a bare element, on which the getters for type, id and
    // comment throw.
    EXPECT_EQ("<Object/>", XmlObject::MakeDefault().createXMLString(0));
    // The whole text is compared, so the order of attributes and children is fixed as well. The
    // first Target refers to the id of the MxValue element, and the chain ends with AddToBuffer, a
    // filter that keeps the event.
    EXPECT_EQ("<Object type=\"DI\" id=\"DI_0_1\" oldId=\"1\" comment=\"DI1\"><Address>1</Address>"
              "<MxValue id=\"DI_0_1_value\"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask>"
              "</MxValue><SubType>Single</SubType><Filter class=\"UpdateValue\"><Target ref=\"DI_0_1_value\"/>"
              "<Filter class=\"Change\"><Filter class=\"AddToBuffer\"><Target ref=\"DI_1_0_1_buf\"/></Filter></Filter>"
              "</Filter></Object>",
              XmlObject::MakeDefault(true).createXMLString(0));
}

TEST(XmlObject, DumpSwallowsMissingDataTypeAndFallsBackForAddress) {
    XmlObject o("<Object type=\"DI\" id=\"d\" comment=\"c\"><Address fnCode=\"1\" infoNr=\"2\"/></Object>");
    std::ostringstream os;
    os << o;
    const std::string dump = os.str();
    // The label is written before the getter runs, so a missing data type leaves it without value
    // or line end and the address follows on the same line. The address is 2 * 256 + 1 = 513.
    EXPECT_NE(std::string::npos, dump.find("GetDataType :GetAddress uint32_t: 513\n")) << dump;
    EXPECT_NE(std::string::npos, dump.find("\nOldId :0\n")) << dump;

    XmlObject text("<Object type=\"DI\" id=\"d\" comment=\"c\"><Address dataType=\"x\">abc</Address></Object>");
    std::ostringstream os2;
    os2 << text;
    // The text abc gives no number and there is no infoNr to fall back on, so the dump prints the
    // address as a string under another label.
    EXPECT_NE(std::string::npos, os2.str().find("GetDataType :x\nGetAddress string: abc\nGetSubType :any\n"))
        << os2.str();
    XmlObject noAddress("<Object type=\"DI\" id=\"d\" comment=\"c\"/>");
    std::ostringstream os3;
    // A missing Address element is not swallowed. The exception leaves the operator, and what was
    // written up to the label of the index stays in the stream. The two -1 values are those of an
    // object built straight from text.
    EXPECT_THROW(os3 << noAddress, XmlConfig::EmptyNodeException);
    EXPECT_EQ("Protocol index: -1\nProtocol type index: -1\nIndex: ", os3.str());
}

// The setup model reads an object's filters from one walk of its chain: it finds the same first
// filter of each class as the getters that walk the chain per value, also with a class twice,
// blanks around a class, a class in another case and a filter outside the chain.
TEST(XmlObject, OneWalkOfTheFilterChainReadsAsTheGetters) {
    const char* objects[] = {
        "<Object/>",
        "<Object><Filter class=\"UpdateValue\"><Filter class=\"AddToBuffer\"/></Filter></Object>",
        "<Object><Filter class=\"Deadband\"><Type>Absolute</Type><Threshold db1=\"2\" db2=\"3\">0.5</Threshold>"
        "<Critical min=\"-4\" max=\"9.5\"/></Filter></Object>",
        "<Object><Filter class=\"Deadband\"><Type>Legacy</Type><Threshold db1=\"2\" db2=\"3\">0.5</Threshold>"
        "<Filter class=\"Deadband\"><Type>Absolute</Type><Threshold>7</Threshold></Filter></Filter></Object>",
        "<Object><Filter class=\"Normalization\"><Min>-1</Min><Max>1</Max>"
        "<Filter class=\" Scale \"><Min>0</Min><Max>abc</Max><Filter class=\"Scale\"><Min>5</Min><Max>6</Max>"
        "</Filter></Filter></Filter><Filter class=\"Deadband\"><Threshold>1</Threshold></Filter></Object>",
        "<Object><Filter class=\"scale\"><Min>2</Min><Max>3</Max><Filter class=\"\tNormalization\n\">"
        "<Min>8</Min><Max>9</Max></Filter></Filter></Object>",
    };
    for (const char* text : objects) {
        XmlObject o(text);
        // The result holds one node per class and an empty one where the chain lacks it; the
        // static readers have to turn that into the same default as the getters do.
        const XmlObject::SetupFilters filters = o.FindSetupFilters();
        // Both sides are read from the same object, so this pins their agreement; the numbers
        // themselves are pinned in the FilterChain test.
        EXPECT_FLOAT_EQ(o.GetInputScaleMin(), XmlObject::ScaleMinOf(filters.normalization)) << text;
        EXPECT_FLOAT_EQ(o.GetInputScaleMax(), XmlObject::ScaleMaxOf(filters.normalization)) << text;
        EXPECT_FLOAT_EQ(o.GetOutputScaleMin(), XmlObject::ScaleMinOf(filters.scale)) << text;
        EXPECT_FLOAT_EQ(o.GetOutputScaleMax(), XmlObject::ScaleMaxOf(filters.scale)) << text;
        EXPECT_FLOAT_EQ(o.GetInputDeadband(), XmlObject::InputDeadbandOf(filters.deadband)) << text;
        EXPECT_FLOAT_EQ(o.GetInputDeadband2(), XmlObject::InputDeadband2Of(filters.deadband)) << text;
        EXPECT_FLOAT_EQ(o.GetCriticalMin(), XmlObject::CriticalMinOf(filters.deadband)) << text;
        EXPECT_FLOAT_EQ(o.GetCriticalMax(), XmlObject::CriticalMaxOf(filters.deadband)) << text;
    }
    // The second Scale of the chain is not the one read.
    XmlObject twice(objects[4]);
    // The outer Scale has a Min of 0 and the one nested in it 5, so a 5 here would mean that the
    // walk had let the later filter replace the first.
    EXPECT_FLOAT_EQ(0.0f, XmlObject::ScaleMinOf(twice.FindSetupFilters().scale));
}
