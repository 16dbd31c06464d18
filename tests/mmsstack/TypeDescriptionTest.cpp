// Type descriptions of get-data-definition from type specifications written by hand, and the
// encoder of type specifications against the same bytes.
#include "Hex.h"
#include "MmsDissector.h"

#include "mmsstack/TypeModel.h"
#include "mmsstack/ValueText.h"

#include "support/TcpCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Gateway::MmsStack;
using mmstest::Hex;
using mmstest::ToHex;

namespace {

// The buffer starts as zeros because AppendTypeDescription adds to the string already in it, so an
// empty string has to be there first. The text is then cut at its first zero byte, which drops the
// unused rest of the buffer.
std::string Describe(const Bytes& spec, size_t capacity = 4224) {
    std::string out(capacity, '\0');
    AppendTypeDescription(spec, out.data(), capacity);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// One specification and the text expected for it. An empty description marks a row that the table
// test passes over, and wellFormed decides whether the row is also given to tshark. In ber, quoted
// parts are literal characters between the hex octets.
struct DescriptionRow {
    const char* ber;
    const char* description;
    bool wellFormed;
};

// Other tests pick rows by index (5, 7, 10, 17, 18 and 19), so new rows belong at the end. Sizes
// are signed: c0 reads as -64 and ff 00 as -256, while 20 reads as 32.
const DescriptionRow kRows[] = {
    {"83 00", "type bool\n", true},
    {"84 01 0d", "type bitString 13\n", true},
    {"84 01 c0", "type bitString -64\n", true},
    {"85 01 20", "type integer 32\n", true},
    {"86 01 20", "type unsigned 32\n", true},
    {"a7 06 02 01 20 02 01 08", "type floating-point {\nformat-width: 32,\nexponent-width: 8 }\n", true},
    {"89 01 08", "type octetString 8\n", true},
    {"8a 01 c0", "type visibleString -64\n", true},
    {"8b 00", "type generalizedTime\n", true},
    {"8c 01 00", "type binaryTime-4\n", true},
    {"8c 01 ff", "type binaryTime-6\n", true},
    {"8d 01 08", "type bcd 8\n", true},
    {"8f 00", "type objectId\n", true},
    {"90 02 ff 00", "type mmsString -256\n", true},
    {"91 00", "type utcTime\n", true},
    {"a0 0b a1 09 1a 03 'LD1' 1a 02 'T1'", "type typeNameobjName LD1/T1\n", true},
    {"a0 04 80 02 'T1'", "type typeNameobjName T1\n", true},
    {"a1 07 81 01 03 a2 02 83 00", "type < numElements: 3 <\nelementType type bool\n>>\n", true},
    {"a2 0d a1 0b 30 09 80 05 'stVal' a1 00", "", false},
    {"a2 19 a1 17 30 0b 80 05 'stVal' a1 02 83 00 30 08 80 01 'q' a1 03 84 01 0d",
     "type struc {\ncomps {\nname stVal,\ntype bool\nname q,\ntype bitString 13\n}\n}\n", true},
    {"a2 08 a1 06 30 04 a1 02 83 00", "type struc {\ncomps {\ntype bool\n}\n}\n", true},
    {"a8 09 80 01 02 81 01 05 82 01 07", "type real {\nbase: 2,\nexponent: 5,\nmantissa: 7 }\n", true},
    // Malformed specifications end their description with a line naming the offending octet.
    {"a2 02 30 00", "BAD STRUCT: 30\n", false},
    {"a2 04 a1 02 31 00", "type struc {\ncomps {\nBAD STRUCT SEQUENCE: 31\n", false},
    {"a2 06 a1 04 30 02 82 00", "type struc {\ncomps {\nBAD STR COMP: 82\n", false},
    {"a1 03 83 01 00", "type < BAD ARRAY: 83 <\n", false},
    {"99 00", "?unk tag: 99?\n", false},
    {"a7 03 02 01 20", "?unk tag: a7?\n", false},
    {"85 05 01", "?unk tag: 85?\n", false},
};

TEST(TypeDescription, DescribesEveryKindOfType) {
    for (const DescriptionRow& row : kRows) {
        // Skips the row with the empty description, index 18, whose text is checked in the next
        // test.
        if (!*row.description) continue;
        EXPECT_EQ(row.description, Describe(Hex(row.ber))) << row.ber;
    }
}

TEST(TypeDescription, ComponentTypeThatRunsPastItsComponentIsMalformed) {
    // In row 18 the component of 9 octets holds the name (80 05 and five letters) and then a1 00,
    // a type wrapper with nothing in it. There is no type tag to read there, so the error line
    // shows 00. The text stops at that line, without the closing braces.
    EXPECT_EQ("type struc {\ncomps {\nname stVal,\n?unk tag: 00?\n", Describe(Hex(kRows[18].ber)));
}

TEST(TypeDescription, LongDescriptionIsCutWithTheMark) {
    // 100 components of 4 lines each would need far more than 256 bytes.
    TypeSpec s = TypeSpec::Leaf(TypeSpec::Kind::Structure);
    // The names run from c0 to c99, so the text keeps growing well past the small buffer used
    // below.
    for (int i = 0; i < 100; ++i) s.components.push_back({"c" + std::to_string(i), TypeSpec::Leaf(TypeSpec::Kind::Boolean)});
    BerWriter w;
    EncodeTypeSpec(w, s);
    const std::string d = Describe(w.ToBytes(), 256);
    // A capacity of 256 leaves 255 characters beside the terminator. The cut mark is the last of
    // these 255, not an addition to them.
    EXPECT_EQ(255u, d.size());
    EXPECT_EQ(kCutMark, d.back());
}

TEST(TypeSpecEncoder, WritesTheBytesOfTheTable) {
    using K = TypeSpec::Kind;
    // Builds the structure of row 19: a boolean named stVal, then a 13-bit string named q. The
    // order of push_back is the order in the encoded octets.
    TypeSpec pos = TypeSpec::Leaf(K::Structure);
    pos.components.push_back({"stVal", TypeSpec::Leaf(K::Boolean)});
    pos.components.push_back({"q", TypeSpec::Leaf(K::BitString, 13)});
    // Only the format width of 32 is given. Row 5 also carries an exponent width of 8 (02 01 08),
    // so the encoder has to supply that itself.
    TypeSpec flt = TypeSpec::Leaf(K::FloatingPoint, 32);
    TypeSpec arr = TypeSpec::Leaf(K::Array);
    // An array needs both its count, written as 81 01 03, and exactly one entry in element for the
    // type of its members.
    arr.elements = 3;
    arr.element.push_back(TypeSpec::Leaf(K::Boolean));
    // Each type is paired with the index of its row in kRows. The size given to Leaf is not always
    // the octet written: a binary time of 6 becomes ff, whereas a visible string of -64 becomes
    // c0.
    const std::pair<TypeSpec, int> cases[] = {
        {pos, 19}, {flt, 5}, {arr, 17}, {TypeSpec::Leaf(K::BinaryTime, 6), 10}, {TypeSpec::Leaf(K::VisibleString, -64), 7},
    };
    for (const auto& [type, row] : cases) {
        BerWriter w;
        EncodeTypeSpec(w, type);
        // Compares hex text instead of raw bytes so that a failure prints the octets.
        EXPECT_EQ(ToHex(Hex(kRows[row].ber)), ToHex(w.ToBytes())) << kRows[row].description;
    }
}

TEST(TypeSpecEncoder, DefaultValuesFitTheirTypes) {
    using K = TypeSpec::Kind;
    TypeSpec s = TypeSpec::Leaf(K::Structure);
    // The order of this list fixes the order of the first seven values in the expected text below.
    // Integer and unsigned get a width of 32, the other kinds a size of 0.
    for (K k : {K::Boolean, K::Integer, K::Unsigned, K::UtcTime, K::Bcd, K::GeneralizedTime, K::ObjId})
        s.components.push_back({KindName(k), TypeSpec::Leaf(k, k == K::Integer || k == K::Unsigned ? 32 : 0)});
    s.components.push_back({"q", TypeSpec::Leaf(K::BitString, 13)});
    s.components.push_back({"f", TypeSpec::Leaf(K::FloatingPoint, 32)});
    s.components.push_back({"o", TypeSpec::Leaf(K::OctetString, 8)});
    s.components.push_back({"v", TypeSpec::Leaf(K::VisibleString, -64)});
    s.components.push_back({"b", TypeSpec::Leaf(K::BinaryTime, 6)});
    BerWriter w;
    EncodeDefaultData(w, s);
    // The default data has to pass the same check that judges written values, so encoder and check
    // must agree on sizes: 13 bits for q and 8 octets for o, for instance.
    EXPECT_TRUE(DataFitsType(w.View(), s));
    // OBIDerr does not mean the default failed: the decoder gives that text for a well-formed
    // object identifier too. The 16 hex digits are the 8 octets of o. The visible string of size
    // -64 accepts an empty text, so a negative size does not demand that exact length.
    EXPECT_EQ("{F,0,+0,(u01/01/1970_00:00:00.000,[00000000]),!0,##,OBIDerr,[0000000000000],f0e+00,"
              "'0000000000000000',\"\",(01/01/1984_00:00:00.000)}",
              DecodeValueText(w.View()));
    // Entry i is tried against leaves[i]. The sign decides the kind: +5 is written as unsigned and
    // misses an integer, and 12 is written as integer and misses an unsigned. [101] has 3 bits
    // where 13 are wanted, and "abc" is longer than the 2 characters that -2 allows.
    const std::pair<const char*, bool> writes[] = {
        {"+5", false}, {"T", true}, {"[101]", false}, {"[0000000000000]", true}, {"\"abc\"", false}, {"12", false},
    };
    const TypeSpec leaves[] = {TypeSpec::Leaf(K::Integer, 8), TypeSpec::Leaf(K::Boolean), TypeSpec::Leaf(K::BitString, 13),
                               TypeSpec::Leaf(K::BitString, 13), TypeSpec::Leaf(K::VisibleString, -2),
                               TypeSpec::Leaf(K::Unsigned, 8)};
    // The bound has to match the length of both writes and leaves.
    for (size_t i = 0; i < 6; ++i) {
        BerWriter v;
        // Makes sure the text itself can be encoded, so that a false result below comes from the
        // type check and not from an empty token.
        ASSERT_GT(EncodeValueText(v, writes[i].first), 0u);
        EXPECT_EQ(writes[i].second, DataFitsType(v.View(), leaves[i])) << writes[i].first;
    }
}

TEST(TypeDescriptionDissector, TsharkReadsTheWellFormedSpecifications) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    lumox::test::TempDir dir;
    std::vector<mmstest::Bytes> pdus;
    std::vector<const DescriptionRow*> rows;
    for (const DescriptionRow& row : kRows) {
        // tshark's MMS module knows no real type and no type name inside a VMD.
        if (!row.wellFormed || Hex(row.ber)[0] == 0xA8) continue;
        // Each specification travels inside a complete response PDU, since tshark dissects whole
        // messages and not single types.
        pdus.push_back(mmstest::AccessAttributesResponse(Hex(row.ber)));
        // Grows in step with pdus, so that index i means the same specification in rows and in the
        // dissected results.
        rows.push_back(&row);
    }
    const auto dissected = mmstest::Dissect(dir, pdus, {"mms.typeSpecification"});
    // Stops here on a mismatch, because the loop below indexes dissected by positions in rows.
    ASSERT_EQ(pdus.size(), dissected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(dissected[i].malformed) << rows[i]->ber;
        // Its module has no floating-point, mMSString or utc-time type and shows nothing for them.
        const uint8_t tag = Hex(rows[i]->ber)[0];
        // For these three tags an empty field is accepted, but the frame still has to be free of
        // malformed marks.
        if (tag != 0xA7 && tag != 0x90 && tag != 0x91) {
            EXPECT_FALSE(dissected[i].fields[0].empty()) << rows[i]->ber;
        }
    }
}

}  // namespace
