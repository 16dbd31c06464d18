// Object sets: reading, lookups and the treatment of unreadable objects.
#include "xmlconfig/XmlObjects.h"

#include "support/LogCapture.h"
#include "support/WhatOf.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using XmlConfig::MissingFromXml;
using XmlConfig::XmlObjects;

using lumox::test::WhatOf;

// A set with no readable Object is a valid, empty set: a lone Formula does not count, a
// default-constructed set has none, and a start tag that is never closed gives zero objects
// instead of an exception.
TEST(XmlObjects, EmptySetAndIndexErrors) {
    XmlObjects empty("<Objects><Formula id=\"f\"/></Objects>");
    EXPECT_EQ(0u, empty.GetObjectCount());
    // Index 0 is already out of range here, and the message carries the index that was asked for.
    EXPECT_EQ("Xml configuration insufficient for elem object not found by index: 0",
              WhatOf<MissingFromXml>([&] { empty.GetObject(0); }));
    // On an empty set even the empty part throws, while a filled set returns all its objects for
    // it. The searched text ends the message, so with an empty part the message stops at the space
    // after "elem".
    EXPECT_EQ("Xml configuration insufficient for elem ", WhatOf<MissingFromXml>([&] { empty.FindObjectsByCommentPart(""); }));
    EXPECT_EQ(0u, XmlObjects().GetObjectCount());
    EXPECT_EQ(0u, XmlObjects("<Objects>").GetObjectCount());
}

TEST(XmlObjects, ListsMapsAndIndexes) {
    // Five elements count, at positions 0 to 4: the DI "a", "fn", the AI "a" and the two DI_JQTIO,
    // the last of them written with a lower-case tag. The ids "a" and "DI_JQTIO" each occur twice
    // on purpose, to show which element a lookup returns.
    XmlObjects set(
        "<Objects>"
        "<Object type=\"DI\" id=\"a\" comment=\"Pump 1 run\"><Address>1</Address><Buffer id=\"B1\"/></Object>"
        "<Formula type=\"AI\" id=\"f\"/>"
        "<Object type=\"DO_FN\" id=\"fn\" comment=\"Relay GI\"><Address fnCode=\"1\" infoNr=\"2\"/><Buffer id=\"B2\"/></Object>"
        "<Object type=\"AI\" id=\"a\" comment=\"Pump 1 flow\"><Address>tag.flow</Address><Buffer id=\"B3\"/></Object>"
        "<Object type=\"DI\" id=\"DI_JQTIO\" comment=\"local\"><Buffer id=\"B4\"/></Object>"
        "<object type=\"DI\" id=\"DI_JQTIO\" comment=\"local 2\"><Buffer id=\"B5\"/></object>"
        "</Objects>");
    ASSERT_EQ(5u, set.GetObjectCount());
    EXPECT_EQ(3u, set.GetDiObjects().size());
    EXPECT_EQ(1u, set.GetAiObjects().size());
    EXPECT_EQ(1u, set.GetOtherObjects().size());
    EXPECT_EQ(1, set.GetObject(1).GetProtocolIndex());  // the formula is not counted
    // The type index is set only on the entries of the per-type lists. The same element "fn" gives
    // -1 through GetObject and 0 through GetOtherObjects, so code that needs the type index must
    // go through the type lists.
    EXPECT_EQ(-1, set.GetObject(1).GetProtocolTypeIndex());
    EXPECT_EQ(0, set.GetOtherObjects()[0].GetProtocolTypeIndex());
    EXPECT_EQ(1, set.GetDiObject(1).GetProtocolTypeIndex());
    // The second DI is the first DI_JQTIO: index 1 among the DI objects, but position 3 among all
    // objects.
    EXPECT_EQ(3, set.GetDiObject(1).GetProtocolIndex());
    EXPECT_EQ("Pump 1 flow", set.GetObjectById("a").GetComment());  // the later one wins
    // An address with fnCode and infoNr is looked up as one number: infoNr 2 * 256 + fnCode 1 =
    // 513.
    EXPECT_EQ("Relay GI", set.GetObjectByAddress(513).GetComment());
    // Neither DI_JQTIO element has an Address, yet both are read and answer to address 0, where
    // the later one wins. A DI with another id and no Address is skipped, as the next test shows.
    EXPECT_EQ("local 2", set.GetObjectByAddress(0u).GetComment());
    // An address that is not a number is kept as text and found through the string overload.
    EXPECT_EQ("Pump 1 flow", set.GetObjectByAddress(std::string("tag.flow")).GetComment());
    EXPECT_EQ(0, set.GetObjectByComment("Pump 1 run").GetProtocolIndex());
    EXPECT_EQ("fn", set.GetObjectByBufferId("B2").GetId());
    EXPECT_EQ(2u, set.FindObjectsByCommentPart("Pump").size());
    // An empty part or prefix matches every object, so it returns the whole set and not an error.
    EXPECT_EQ(5u, set.FindObjectsByCommentPart("").size());
    EXPECT_EQ(2, set.CountObjectsByCommentPrefix("Pump 1"));
    EXPECT_EQ(5, set.CountObjectsByCommentPrefix(""));
    // Failed lookups by id, address and index say what kind of key was used; those by comment and
    // buffer id give only the searched text.
    EXPECT_EQ("Xml configuration insufficient for elem object not found by id: DI_7",
              WhatOf<MissingFromXml>([&] { set.GetObjectById("DI_7"); }));
    EXPECT_EQ("Xml configuration insufficient for elem object not found by address: 12",
              WhatOf<MissingFromXml>([&] { set.GetObjectByAddress(12u); }));
    EXPECT_EQ("Xml configuration insufficient for elem object not found by index: 5",
              WhatOf<MissingFromXml>([&] { set.GetObject(5); }));
    EXPECT_EQ("Xml configuration insufficient for elem nope", WhatOf<MissingFromXml>([&] { set.GetObjectByComment("nope"); }));
    EXPECT_EQ("Xml configuration insufficient for elem B9", WhatOf<MissingFromXml>([&] { set.GetObjectByBufferId("B9"); }));
    std::ostringstream os;
    os << set;
    const std::string dump = os.str();
    // The DI section comes first and opens with the object at position 0, so the dump must start
    // with exactly this text.
    EXPECT_EQ(0u, dump.find("DI:\nProtocol index: 0\nProtocol type index: 0\n")) << dump;
    // Sections without objects still print their label, hence CI, DO and AO directly after each
    // other. The entry under Other is "fn", at position 1 of the set and index 0 of its list.
    EXPECT_NE(std::string::npos, dump.find("CI:\nDO:\nAO:\nOther:\nProtocol index: 1\nProtocol type index: 0\n"));
}

TEST(XmlObjects, UnreadableObjectsAreSkippedAndLogged) {
    lumox::test::LogCapture log("Gateway.Setup", log4cxx::Level::getWarn());
    // Elements 0, 2 and 6 are readable; 1, 3, 4 and 5 each lack something different. The Protocol
    // element stands beside Objects because the warnings name its id, although the set is given
    // only the Objects node.
    XmlConfig::XMLNodeExt device(
        "<Device><Protocol id=\"mb_1\"/><Objects>"
        "<Object type=\"DI\" id=\"good0\" comment=\"g0\"><Address>1</Address></Object>"
        "<Object type=\"DI\" id=\"noAddress\" comment=\"x\"/>"
        "<Object type=\"AI\" id=\"good2\" comment=\"g2\"><Address>2</Address></Object>"
        "<Object type=\"AI\" comment=\"no id\"><Address>3</Address></Object>"
        "<Object id=\"noType\" comment=\"x\"><Address>4</Address></Object>"
        "<Object type=\"DI\" id=\"blank\" comment=\"x\"><Address> </Address></Object>"
        "<Object type=\"DI\" id=\"good6\" comment=\"g6\"><Address>6</Address></Object>"
        "</Objects></Device>");
    XmlObjects set(device.GetChild("Objects"));
    ASSERT_EQ(3u, set.GetObjectCount());
    // A skipped element still uses up its position, so good2 stays at 2 and good6 at 6. The type
    // index counts only objects that were read: good6 is DI number 1 although two unreadable DI
    // elements stand before it.
    struct Kept {
        const char* id;
        int position;
        int typeIndex;
    } kept[] = {{"good0", 0, 0}, {"good2", 2, 0}, {"good6", 6, 1}};
    for (unsigned i = 0; i < 3; ++i) {
        // GetObject counts the kept objects, not the positions in the xml: GetObject(2) is good6,
        // whose protocol index is 6.
        EXPECT_EQ(kept[i].id, set.GetObject(i).GetId());
        EXPECT_EQ(kept[i].position, set.GetObject(i).GetProtocolIndex());
        EXPECT_EQ(kept[i].position, set.GetObjectById(kept[i].id).GetProtocolIndex());
    }
    EXPECT_EQ(1, set.GetDiObject(1).GetProtocolTypeIndex());
    EXPECT_EQ(6, set.GetDiObject(1).GetProtocolIndex());
    EXPECT_EQ(2u, set.GetObjectByAddress(2u).GetAddress<uint32_t>());

    std::vector<std::string> lines = log.Lines();
    // One warning for each skipped element, in document order.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("WARN Object 1 (noAddress) of protocol mb_1 skipped: Empty node for Address", lines[0]);
    // Without an id attribute there is nothing to put in parentheses, so the position alone
    // identifies the element.
    EXPECT_EQ("WARN Object 3 of protocol mb_1 skipped: Attribute not found for attr id", lines[1]);
    EXPECT_EQ("WARN Object 4 (noType) of protocol mb_1 skipped: Attribute not found for attr type", lines[2]);
    // An Address holding only a space is present but does not convert, so the error differs from
    // the one for a missing Address.
    EXPECT_EQ("WARN Object 5 (blank) of protocol mb_1 skipped: infoNr: type conversion failed", lines[3]);
}
