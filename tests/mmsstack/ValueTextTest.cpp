// The value texts both ways, against BER written by hand from the Data choice's context tags, and
// tshark's MMS dissector reading the same bytes.
#include "Hex.h"
#include "MmsDissector.h"

#include "mmsstack/MmsTypes.h"
#include "mmsstack/ValueText.h"

#include "support/TcpCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Gateway::MmsStack;
using mmstest::Hex;
using mmstest::ToHex;

namespace {

// 2024-01-31 13:05:59.250 UTC.
std::chrono::system_clock::time_point FixedNow() {
    // Handed to the encoder as its clock, so that texts such as (unow) give fixed octets. The
    // seconds 1706706359 are 65 ba 45 b7, and 250 ms is a quarter of 2^24, hence the fraction 40
    // 00 00.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1706706359250LL));
}

// The choice is the tag number without its class and form bits: 83 gives 3, a2 gives 2 and 91
// gives 17. A row with -1 is not sent to tshark.
struct TextRow {
    const char* text;  // value text as written by the decoder
    const char* ber;   // Data token
    int choice;        // the Data choice tshark must see
};

// Rows that read and write the same way.
const std::vector<TextRow> kBothWays = {
    {"T", "83 01 ff", 3},
    {"F", "83 01 00", 3},
    {"[101]", "84 02 05 a0", 4},
    {"[]", "84 01 00", 4},
    {"[0110000000001]", "84 03 03 60 08", 4},
    {"-12", "85 01 f4", 5},
    {"256", "85 02 01 00", 5},
    {"-129", "85 02 ff 7f", 5},
    {"+5", "86 01 05", 6},
    {"+255", "86 02 00 ff", 6},
    {"+4294967295", "86 05 00 ff ff ff ff", 6},
    {"f1.5e+00", "87 05 08 3f c0 00 00", 7},
    // a float with the digits it has: the shortest text that reads back as the same float
    {"f2.1012532e+07", "87 05 08 4b a0 50 1a", 7},
    {"f1e-01", "87 05 08 3d cc cc cd", 7},
    {"'a10f'", "89 02 a1 0f", 9},
    {"''", "89 00", 9},
    {"\"ab\"", "8a 02 'ab'", 10},
    {"#20240131130559Z#", "8b 0f '20240131130559Z'", 11},
    {"!12", "8d 01 0c", 13},
    {"`hi`", "90 02 'hi'", 16},
    {"(u01/31/2024_13:05:59.250,[10001010])", "91 08 65 ba 45 b7 40 00 00 8a", 17},
    {"(u01/01/1970_00:00:00.000,[00000000])", "91 08 00 00 00 00 00 00 00 00", 17},
    {"{T,+5,f1.5e+00,\"ab\"}", "a2 11 83 01 ff 86 01 05 87 05 08 3f c0 00 00 8a 02 'ab'", 2},
    {"{}", "a2 00", 2},
    {"{T,{+5,[10]}}", "a2 0c 83 01 ff a2 07 86 01 05 84 02 06 80", 2},
};

// Rows that only read: their texts cannot be written, or are written another way.
const std::vector<TextRow> kReadOnly = {
    {"<1,2>", "a1 06 85 01 01 85 01 02", 1},
    {"<>", "a1 00", 1},
    {"f1.5e+00", "87 09 0b 3f f8 00 00 00 00 00 00", 7},
    {"f2.101253128e+07", "87 09 0b 41 74 0a 03 34 7a e1 48", 7},
    {"(01/31/2024_13:05:59.250)", "8c 06 02 cf 97 d2 39 30", 12},
    {"(01/01/1984_13:05:59.250)", "8c 04 02 cf 97 d2", 12},
    {"(date/time error)", "8c 04 05 26 5c 00", 12},
    {"OBIDerr", "8f 03 2b 06 01", 15},
    {"REALerr", "a8 00", -1},
    {"unknown tag: 142\n", "8e 01 00", 14},
    {"STerr", "8a 01 00", 10},
    {"GTerr", "8b 02 '1' 00", 11},
    {"BTerr", "8c 03 01 02 03", -1},
    {"BCDerr", "8d 01 ff", 13},
    {"MSerr", "90 01 00", 16},
    {"UTCBTerr", "91 07 65 ba 45 b7 40 00 00", -1},
};

// Malformed tokens: each becomes its error text and nothing is read beyond it.
const TextRow kMalformed[] = {
    {"BERerr", "85 05 01", -1},
    {"BERerr", "", -1},
    {"{BERerr}", "a2 03 83 09 ff", -1},
    {"{T,BERerr}", "a2 05 83 01 ff 85 05", -1},
    {"INTerr", "85 00", -1},
    {"INTerr", "85 09 01 02 03 04 05 06 07 08 09", -1},
    {"UNSerr", "86 00", -1},
    {"BOOLerr", "83 00", -1},
    {"BITSerr", "84 01 03", -1},
    {"BITSerr", "84 02 08 00", -1},
    {"FLOATerr", "87 03 08 00 00", -1},
    {"BERerr", "a2 84 ff ff ff ff", -1},
    {"BERerr", "9f 81 01 00", -1},
};

TEST(ValueText, DecodesEveryRowOfTheGrammar) {
    for (const auto* table : {&kBothWays, &kReadOnly}) {
        for (const TextRow& row : *table) {
            // Starts at -1 so that a write would show: no row in these tables carries an access
            // error, and the decoder must leave the code alone.
            int accessError = -1;
            EXPECT_EQ(row.text, DecodeValueText(Hex(row.ber), 4096, &accessError)) << row.ber;
            EXPECT_EQ(-1, accessError);
        }
    }
}

// An error text takes the place of the token that failed, and what was decoded before it stays. In
// a2 05 83 01 ff 85 05 the boolean is read, then 85 05 promises five octets that are not there,
// which gives {T,BERerr}. Values are checked as well: 84 02 08 00 claims 8 unused bits where at
// most 7 can be, and nine octets are too many for an integer.
TEST(ValueText, MalformedTokensBecomeTheirErrorTexts) {
    for (const TextRow& row : kMalformed) {
        // Copy into a buffer of exactly the token's size so a read beyond it is caught by ASan.
        const auto ber = Hex(row.ber);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[ber.size() + 1]);
        // An empty vector may return a null data pointer, which must not be passed to memcpy even
        // for zero bytes.
        if (!ber.empty()) std::memcpy(exact.get(), ber.data(), ber.size());
        EXPECT_EQ(row.text, DecodeValueText(ByteView(exact.get(), ber.size()))) << row.ber;
    }
}

// Integers take the fewest octets that keep the sign: 256 is 01 00 and -129 is ff 7f. +255 needs a
// leading zero, 00 ff, or it would read as negative. A bit string starts with its count of unused
// bits, so [101] becomes 05 a0: five unused bits after 1010 0000.
TEST(ValueText, EncodesEveryWritableRow) {
    for (const TextRow& row : kBothWays) {
        BerWriter w;
        const size_t n = EncodeValueText(w, row.text);
        EXPECT_EQ(ToHex(Hex(row.ber)), ToHex(w.ToBytes())) << row.text;
        // The return value is the number of octets added, which equals the writer's size only
        // because the writer started empty.
        EXPECT_EQ(w.Size(), n);
    }
}

TEST(ValueText, EncodesOtherAcceptedForms) {
    // Several rows fix lenient reading. The first letter settles a boolean, so Fxyz is false. An
    // odd last hex digit is dropped, so 'A1b' is one octet. Values separated by commas outside
    // braces become tokens side by side, one leading comma is skipped, and a newline ends the
    // text. TODAY gives the current time of day, not midnight. Quality bits fill from the left, so
    // [1] is 80.
    const std::pair<const char*, const char*> rows[] = {
        {"TRUE", "83 01 ff"},
        {"Fxyz", "83 01 00"},
        {" 12", "85 01 0c"},
        {"128", "85 02 00 80"},
        {"-9223372036854775808", "85 08 80 00 00 00 00 00 00 00"},
        {"'A1b'", "89 01 a1"},
        {"'0fFF'", "89 02 0f ff"},
        {"f-2", "87 05 08 c0 00 00 00"},
        {"f1e3", "87 05 08 44 7a 00 00"},
        {"1,2", "85 01 01 85 01 02"},
        {",7", "85 01 07"},
        {"7\nrest", "85 01 07"},
        {"\"a,b\"", "8a 03 'a,b'"},
        {"{\"a}\",1}", ""},  // braces are counted without regard to quotes
        {"u(01/31/2024_13:05:59.250,[10001010])", "91 08 65 ba 45 b7 40 00 00 8a"},
        {"(U1706706359.25)", "91 08 65 ba 45 b7 40 00 00 00"},
        {"( u01/31/2024)", "91 08 65 b9 8d 80 00 00 00 00"},
        {"(u01/31/2024_13:05,[1])", "91 08 65 ba 45 7c 00 00 00 80"},
        {"(unow)", "91 08 65 ba 45 b7 40 00 00 00"},
        {"(uTODAY,[00100000])", "91 08 65 ba 45 b7 40 00 00 20"},
        {"t", "91 08 65 ba 45 b7 40 00 00 00"},
    };
    for (const auto& [text, ber] : rows) {
        BerWriter w;
        // The return value is not checked here because one row expects a refusal. Its empty ber
        // then has to match a writer with nothing in it.
        EncodeValueText(w, text, &FixedNow);
        EXPECT_EQ(ToHex(Hex(ber)), ToHex(w.ToBytes())) << text;
    }
}

TEST(ValueText, RefusesWhatCannotBeWritten) {
    // Covers arrays, which can be read but not written, and empty elements, unclosed brackets and
    // missing digits. Ranges are covered too: February 30, hour 24, a year before 1970, nine
    // quality bits where eight fit, and a number beyond 64 bits.
    const char* refused[] = {
        "<1,2>", "A1", "Abc", "", "1,,2", "1,", "{T", "{T,}", "{,}", "{ }", "[102]", "[1", "12a", "-", "+",
        "+-1", "+1a", "fabc", "f", "f0x10", "'zz'", "'a", "\"ab", "#2024", "`x", "!", "!-1", "(u13/01/2024)",
        "(u02/30/2024)", "(u01/31/2024_24:00)", "(u01/31/1969)", "(u01/31/2024,[102])", "(u01/31/2024,[000000000])",
        "(u01/31/2024", "(uyesterday)", "(01/31/2024_13:05:59.250)x", "u01", "99999999999999999999",
    };
    for (const char* text : refused) {
        BerWriter w;
        // Some refused texts begin with a good value, such as 1,,2 or {T,}. Whatever was encoded
        // before the fault was found must be gone again, leaving just this octet.
        w.PutByte(0x42);  // what was there before stays
        EXPECT_EQ(0u, EncodeValueText(w, text, &FixedNow)) << text;
        EXPECT_EQ("42", ToHex(w.ToBytes())) << text;
    }
}

TEST(ValueText, BitAndOctetStringLimits) {
    BerWriter w;
    // The limit is 4096 octets of content in both forms: 32768 bits, or 8192 hex digits. The octet
    // string is tested at 8194 digits and not 8193, since an odd last digit is dropped and 4097
    // octets take 8194 digits.
    EXPECT_GT(EncodeValueText(w, "[" + std::string(32768, '1') + "]"), 0u);
    EXPECT_EQ(0u, EncodeValueText(w, "[" + std::string(32769, '1') + "]"));
    EXPECT_GT(EncodeValueText(w, "'" + std::string(8192, 'a') + "'"), 0u);
    EXPECT_EQ(0u, EncodeValueText(w, "'" + std::string(8194, 'a') + "'"));
}

TEST(ValueText, StructureReadsBackWithItsFloatInExponentForm) {
    BerWriter w;
    ASSERT_GT(EncodeValueText(w, "{T,+5,f1.5,\"ab\"}"), 0u);
    // The decoder writes floats with an exponent, so f1.5 comes back as f1.5e+00 and a text need
    // not return letter for letter.
    EXPECT_EQ("{T,+5,f1.5e+00,\"ab\"}", DecodeValueText(w.View()));
}

TEST(ValueText, AccessErrorIsHandedBackNotWritten) {
    // The buffer starts with text in it, because decoding appends. The x must survive, which shows
    // that an access error adds nothing to the output.
    char out[16] = "x";
    int code = -1;
    // Tag 80 carries an access error instead of a value. The call still succeeds and hands the
    // code back: 0a is 10.
    EXPECT_TRUE(DecodeValueText(Hex("80 01 0a"), out, sizeof out, &code));
    EXPECT_EQ(10, code);
    EXPECT_STREQ("x", out);
    EXPECT_EQ("error, 10(object-non-existent)", AccessErrorText(code));
    EXPECT_EQ("error, 3(object-access-denied)", AccessErrorText(3));
    // Codes without a name, including the -1 used here for no error, still give a text with the
    // number in it.
    EXPECT_EQ("error, 12(unknown)", AccessErrorText(12));
    EXPECT_EQ("error, -1(unknown)", AccessErrorText(-1));
}

// The capacity counts the terminator, and a text that would fill the buffer exactly is treated as
// cut. With 8 bytes the longest unmarked result is therefore 6 characters: 123456 stays, while
// 1234567 becomes 123456 and the mark.
TEST(BoundedAppend, CutsWithTheMarkAndNeverOverflows) {
    struct Case {
        const char* before;
        const char* text;
        size_t capacity;
        const char* after;
    };
    const Case cases[] = {
        {"", "123456", 8, "123456"},
        {"", "1234567", 8, "123456\xAF"},  // exact fill, terminator included
        {"", "123456789", 8, "123456\xAF"},
        {"12", "34", 8, "1234"},
        {"123456", "7", 8, "123456\xAF"},
        {"12345", "6", 8, "123456"},
        {"1234567", "8", 8, "1234567"},     // no byte left: nothing is appended
        {"", "a", 1, ""},
        {"", "a", 2, "\xAF"},
    };
    for (const auto& c : cases) {
        char buffer[16];
        // Fills the buffer with a known pattern, so that the loop at the end can tell whether a
        // byte at or beyond the capacity was touched.
        std::memset(buffer, 0x55, sizeof buffer);
        std::strcpy(buffer, c.before);
        BoundedAppend(buffer, c.text, c.capacity);
        EXPECT_STREQ(c.after, buffer) << c.before << "+" << c.text;
        for (size_t i = c.capacity; i < sizeof buffer; ++i) EXPECT_EQ(0x55, uint8_t(buffer[i]));
    }
}

TEST(BoundedAppend, DecodedTextThatFillsItsBufferExactlyEndsInTheMark) {
    char out[8] = "";
    DecodeValueText(Hex("8a 05 'abcde'"), out, sizeof out, nullptr);  // "abcde" quoted is 7 characters
    EXPECT_STREQ("\"abcde\xAF", out);
    // One byte more than the exact fill: 7 characters and the terminator leave one byte spare, so
    // the text is complete and gets no mark.
    char roomy[9] = "";
    DecodeValueText(Hex("8a 05 'abcde'"), roomy, sizeof roomy, nullptr);
    EXPECT_STREQ("\"abcde\"", roomy);
    char list[8] = "";
    // The whole text {T,F,T,F} would need 9 characters. Six fit before the mark, and the parts
    // that follow, including the closing brace, find no room and are left out.
    DecodeValueText(Hex("a2 0c 83 01 ff 83 01 00 83 01 ff 83 01 00"), list, sizeof list, nullptr);
    EXPECT_STREQ("{T,F,T\xAF", list);
}

TEST(UtcTimeText, FormatsMillisecondsRoundedAndQualityBits) {
    UtcTime t;
    t.seconds = 1706706359;
    // The fraction counts steps of 1/2^24 second, so this is 0.99999994 s. It rounds to 1000 ms,
    // which has to carry through seconds and minutes: 13:05:59 becomes 13:06:00.000.
    t.fraction = 0xFFFFFF;  // rounds up into the next second
    t.quality = 0x20;
    EXPECT_EQ("(u01/31/2024_13:06:00.000,[00100000])", FormatUtcTime(t));
    // The cast truncates, so the stored fraction lies slightly below 0.678 and rounding to
    // milliseconds brings 678 back.
    t.fraction = uint32_t(0.678 * 16777216);
    t.quality = 0x8A;
    EXPECT_EQ("(u01/31/2024_13:05:59.678,[10001010])", FormatUtcTime(t));
    UtcTime back;
    const std::string text = FormatUtcTime(t);
    ASSERT_TRUE(ParseUtcTime(text.data(), text.size(), nullptr, back));
    // Compares the texts and not the fractions: the text keeps only milliseconds, so the parsed
    // fraction may differ from the original in its low bits.
    EXPECT_EQ(FormatUtcTime(t), FormatUtcTime(back));
    EXPECT_EQ("01/01/1984_00:00:00.000", FormatBinaryTime(0, 0));
}

TEST(ObjectNames, TextFormsBothWays) {
    EXPECT_EQ("LLN0", ObjectName::Vmd("LLN0").Text());
    EXPECT_EQ("LD1/LLN0$DS1", ObjectName::Domain("LD1", "LLN0$DS1").Text());
    EXPECT_EQ("@DS1", ObjectName::Association("DS1").Text());
    ObjectName n;
    ASSERT_TRUE(ObjectName::Parse("LD1/LLN0$DS1", n));
    EXPECT_EQ(ObjectName::Domain("LD1", "LLN0$DS1"), n);
    ASSERT_TRUE(ObjectName::Parse("@DS1", n));
    EXPECT_EQ(ObjectName::Association("DS1"), n);
    // The refusals are an empty name, an association mark with no name, an empty domain and an
    // empty item after the slash.
    for (const char* bad : {"", "@", "/x", "LD1/"}) EXPECT_FALSE(ObjectName::Parse(bad, n)) << bad;
}

TEST(ValueTextDissector, TsharkReadsEveryRowAsTheSameDataChoice) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    lumox::test::TempDir dir;
    std::vector<mmstest::Bytes> pdus;
    std::vector<const TextRow*> rows;
    for (const auto* table : {&kBothWays, &kReadOnly}) {
        for (const TextRow& row : *table) {
            // Leaves out rows marked -1, for which no tshark result is expected.
            if (row.choice < 0) continue;
            pdus.push_back(mmstest::ReadResponse({Hex(row.ber)}));
            rows.push_back(&row);
        }
    }
    // And what the encoder writes, as a write request's data would carry it.
    for (const TextRow& row : kBothWays) {
        BerWriter w;
        EncodeValueText(w, row.text);
        pdus.push_back(mmstest::ReadResponse({w.ToBytes()}));
        // The row is listed a second time, so later loops check both the handwritten octets and
        // the encoder's octets against the same expectation.
        rows.push_back(&row);
    }
    // The access error goes last and has no entry in rows. Loops over rows therefore never reach
    // it, and it is read through back() instead.
    pdus.push_back(mmstest::ReadResponse({Hex("80 01 0a")}));
    // The order of these names fixes the field indexes used below: 0 is success, 1 failure, 2 the
    // visible string and 3 the integer.
    const auto dissected = mmstest::Dissect(dir, pdus, {"mms.success", "mms.failure", "mms.data.visible-string", "mms.integer"});
    ASSERT_EQ(pdus.size(), dissected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(dissected[i].malformed) << rows[i]->ber;
        // Its module takes generalized-time for a NULL and shows no choice for it.
        if (rows[i]->choice == 11) continue;
        const std::string& choices = dissected[i].fields[0];
        // A structure lists its own choice first and then those of its members, separated by
        // commas, so only the part before the first comma is compared. Without a comma, find
        // returns npos and substr keeps the whole text.
        EXPECT_EQ(std::to_string(rows[i]->choice), choices.substr(0, choices.find(','))) << rows[i]->ber;
    }
    EXPECT_EQ("10", dissected.back().fields[1]);
    // Values seen by the dissector.
    for (size_t i = 0; i < rows.size(); ++i) {
        // Wrapped in std::string to compare characters, as comparing two char pointers would
        // compare addresses.
        if (std::string(rows[i]->text) == "\"ab\"") {
            EXPECT_EQ("ab", dissected[i].fields[2]);
        }
        if (std::string(rows[i]->text) == "-12") {
            EXPECT_EQ("-12", dissected[i].fields[3]);
        }
    }
}

}  // namespace
