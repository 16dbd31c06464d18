// The IEC 61850 client's text tools: references cut into their parts, bit texts, control
// models, status and AddCause names, and the text splitter other protocols use too.
#include "iec61850/ClientTexts.h"
#include "runtime/SplitString.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::LogCapture;

// Runs the client's text functions over tables of inputs and compares each result, the buffers or
// strings they write, and, where a function takes a logger, the lines it logs. The functions are
// called directly, with no client, provider or thread behind them. Failing and odd input sits in
// the same tables as good input, so a row also fixes what happens to an output argument when a
// text is refused. Log checks go through a capture on a logger name used by that test alone.
struct PathCase {
    const char* reference;
    int result;
    const char* ld;
    const char* ln;
    const char* fc;
    const char* rest;
    const char* error;  // the logged error, or null
};

// Three parts are the least that succeeds: with "LD1/LLN0$BR" the rest is simply empty. Everything
// behind the constraint stays in one piece with its dollar signs, so "TotW$mag$f" is not cut
// further. A refused reference gives 1 and leaves no part behind, not even the device and node
// that "LD1/XCBR1" does contain.
TEST(ClientTextsTest, SplitPathCutsDeviceNodeConstraintAndRest) {
    const PathCase cases[] = {
        {"LD1/XCBR1$ST$Pos$stVal", 0, "LD1", "XCBR1", "ST", "Pos$stVal", nullptr},
        {"LD1/MMXU1$MX$TotW$mag$f", 0, "LD1", "MMXU1", "MX", "TotW$mag$f", nullptr},
        {"LD1/LLN0$BR", 0, "LD1", "LLN0", "BR", "", nullptr},
        {"LD1/XCBR1", 1, "", "", "", "", "SplitPath LD1/XCBR1, no FC and so on"},
        {"XCBR1$ST$Pos", 1, "", "", "", "", "SplitPath XCBR1$ST$Pos, no LN"},
        {"", 1, "", "", "", "", "SplitPath , no LN"},
    };
    const auto logger = log4cxx::Logger::getLogger("test.iec61850.texts");
    for (const PathCase& c : cases) {
        // A new capture for each row, so that the count of one error, or the check for no line at
        // all, covers this reference only.
        LogCapture log("test.iec61850.texts");
        // Zeroed because the refused rows compare all four buffers with the empty string. The
        // constraint's buffer holds two letters and the terminator.
        char ld[kReferenceSize] = {}, ln[kReferenceSize] = {}, fc[3] = {}, rest[kReferenceSize] = {};
        EXPECT_EQ(SplitPath(c.reference, ld, ln, fc, rest, logger), c.result) << c.reference;
        EXPECT_STREQ(ld, c.ld) << c.reference;
        EXPECT_STREQ(ln, c.ln) << c.reference;
        EXPECT_STREQ(fc, c.fc) << c.reference;
        EXPECT_STREQ(rest, c.rest) << c.reference;
        if (c.error != nullptr) {
            EXPECT_EQ(log.CountExactly(c.error, "ERROR"), 1u) << c.reference;
        } else {
            EXPECT_TRUE(log.Lines().empty()) << c.reference;
        }
    }
}

TEST(ClientTextsTest, ALongReferenceIsCutToItsBuffer) {
    const std::string reference = "LD/LN$ST$" + std::string(1000, 'x');
    // Left unset on purpose of the success case: SplitPath itself has to terminate what it writes.
    // The ASSERT below keeps the buffers from being read if it fails.
    char ld[kReferenceSize], ln[kReferenceSize], fc[3], rest[kReferenceSize];
    ASSERT_EQ(SplitPath(reference.c_str(), ld, ln, fc, rest, log4cxx::Logger::getRootLogger()), 0);
    // The cut applies to the whole reference, not to the rest alone. Of the kReferenceSize - 1
    // characters that fit, "LD/LN$ST$" takes 9, and the remainder is what arrives in rest.
    EXPECT_EQ(std::string(rest).size(), kReferenceSize - 1 - 9);
}

// Goes one step further than SplitPath: the first piece after the constraint becomes the name and
// all later pieces together the attribute. A semicolon ends the attribute, so "stVal;x" gives
// "stVal" and the definition stays empty.
TEST(ClientTextsTest, CutReferenceKeepsTheDataObjectAndTheAttributeUpToASemicolon) {
    IEC61850_REFERENCE r;
    ASSERT_TRUE(CutReference("LD1/GGIO1$ST$Ind1$stVal;x", &r));
    EXPECT_STREQ(r.ld, "LD1");
    EXPECT_STREQ(r.ln, "GGIO1");
    EXPECT_STREQ(r.fc, "ST");
    EXPECT_STREQ(r.name, "Ind1");
    EXPECT_STREQ(r.attribute, "stVal");
    EXPECT_STREQ(r.definition, "");
    ASSERT_TRUE(CutReference("LD1/MMXU1$MX$TotW$mag$f", &r));
    EXPECT_STREQ(r.name, "TotW");
    EXPECT_STREQ(r.attribute, "mag$f");
    // The same structure is used again, still holding "mag$f" from the call before. A reference
    // without an attribute must therefore clear the field, not just leave it alone.
    ASSERT_TRUE(CutReference("LD1/GGIO1$ST$Ind1", &r));
    EXPECT_STREQ(r.attribute, "");
    // Both a constraint and a slash between device and node are required; each of these two
    // references lacks one of them.
    EXPECT_FALSE(CutReference("LD1/GGIO1", &r));
    EXPECT_FALSE(CutReference("GGIO1$ST$Ind1", &r));
}

// Codes without a name come out as "Errorcode" and the number, also when they lie between named
// ones, as -616 does between -615 and -617, or directly behind the last, as 18 does after 17. The
// quotation marks around the text of -801 belong to the text.
TEST(ClientTextsTest, StatusTexts) {
    const std::pair<int, const char*> cases[] = {
        {-100, "ERROR_SOCKET_IO"},
        {-603, "ERROR_PROVIDER_SOCKET"},
        {-604, "ERROR_PROVIDER_CONNECT"},
        {-607, "ERROR_READ_CONF"},
        {-608, "ERROR_ID"},
        {-609, "ERROR_USER_SOCKET"},
        {-613, "ERROR_INIT"},
        {-615, "ERROR_CLOSE_RELEASE"},
        {-616, "Errorcode -616"},
        {-617, "ERROR_CLOSE"},
        {-619, "ERROR_OPERATE"},
        {-627, "ERROR_ANSWER_TOO_LONG"},
        {-700, "Errorcode -700"},
        {-801, "\"Error is visible in return value\""},
        {0, "MMS_CLIENT_OK"},
        {12, "MMS_CLIENT_TIMED_OUT"},
        {17, "MMS_CLIENT_REJECTED"},
        {18, "Errorcode 18"},
        {100, "Errorcode 100"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusText(c.first), c.second) << c.first;
}

// For -800 and -801 the IED's own text decides, and the name in its parentheses is repeated at the
// end. If that text is empty or its parentheses are, as in "error, ()", the words come from the
// status instead and end with its number. Other statuses ignore the IED's text, as the -9999 row
// shows.
TEST(ClientTextsTest, FailuresInWordsAUserReads) {
    const struct {
        int status;
        const char* ied;
        const char* words;
    } cases[] = {
        {-800, "error, 10(object-non-existent)", "the IED has no such object (object-non-existent)"},
        {-800, "error, 3(object-access-denied)", "the IED denies access to it (object-access-denied)"},
        {-801, "error, 7(type-inconsistent)", "the value does not have the object's type (type-inconsistent)"},
        {-801, "error, 11(object-value-invalid)", "the IED refuses the value (object-value-invalid)"},
        {-800, "error, 99(unknown)", "the IED refused it (unknown)"},
        {-800, "", "the IED refused the read (status -800)"},
        {-800, "error, ()", "the IED refused the read (status -800)"},
        {-802, "", "the IED refused the write (status -802)"},
        {-5000, "", "the path names no functional constraint (status -5000)"},
        {12, "", "the IED did not answer in time (status 12)"},
        {8, "Error=MMS_CLIENT_ENCODING_FAILURE",
         "the provider cannot encode the request: a value to write is no value text it reads (status 8)"},
        {3, "", "no association with the IED (status 3)"},
        {-100, "", "no answer from the provider daemon (status -100)"},
        {-607, "", "no answer from the provider daemon (status -607)"},
        {-609, "", "the client has no association at the moment (status -609)"},
        {-3, "", "the provider daemon could not complete the request (status -3)"},
        {-1111, "", "the IED lists more names than the provider keeps (status -1111)"},
        {-1001, "", "the IED deleted nothing (status -1001)"},
        {16, "", "the IED refused the request (status 16)"},
        {-9999, "error, 10(object-non-existent)", "the request failed (status -9999)"},
    };
    for (const auto& c : cases) EXPECT_EQ(FailureWords(c.status, c.ied), c.words) << c.status << " " << c.ied;
}

// The cause arrives as text. A number past the table, a negative one, an empty text and letters
// all give "Unknown", the same name as the real cause 0, so a caller cannot tell these apart by
// the name.
TEST(ClientTextsTest, AddCauseNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "Unknown"},          {"1", "not-supported"},          {"10", "Blocked-by-interlocking"},
        {"16", "Time-limit-over"}, {"18", "Object-not-selected"},   {"19", "Unknown"},
        {"-1", "Unknown"},         {"", "Unknown"},                 {"abc", "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(AddCauseName(c.first), c.second) << c.first;
}

TEST(ClientTextsTest, ControlModels) {
    const std::pair<const char*, int> cases[] = {
        {"status-only", 0},
        {"direct-with-normal-security", 1},
        {"sbo-with-normal-security", 2},
        {"direct-with-enhanced-security", 3},
        {"sbo-with-enhanced-security", 4},
        {"Sbo-with-normal-security", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        // A copy in a string of its own, because ControlModelCode takes the text by reference and
        // overwrites it when it does not know the model. The comparison is case-sensitive:
        // "Sbo-with-normal-security" gives -1 and the replacement text.
        std::string text = c.first;
        EXPECT_EQ(ControlModelCode(text), c.second) << c.first;
        EXPECT_EQ(text, c.second < 0 ? std::string("missing-from-qnv-xml-configuration") : std::string(c.first));
    }
}

// Bit texts are read from the left. In a quality the first character means not topical and the
// second invalid; in a double point the first counts 2 and the second 1, so "10" is 2. Characters
// missing from these two count as 0, which makes "1" a double point of 2.
TEST(ClientTextsTest, QualityDoublePointAndTimeQualityBits) {
    struct Quality {
        const char* text;
        bool invalid, notTopical;
    };
    for (const Quality& q : {Quality{"0000000000000", false, false}, Quality{"0100000000000", true, false},
                             Quality{"1000000000000", false, true}, Quality{"11", true, true},
                             Quality{"1", false, true}, Quality{"", false, false}}) {
        // Both start as true so that a text with no bits set, even an empty one, passes only if
        // the function writes false.
        bool invalid = true, notTopical = true;
        QualityFromBits(q.text, &invalid, &notTopical);
        EXPECT_EQ(invalid, q.invalid) << q.text;
        EXPECT_EQ(notTopical, q.notTopical) << q.text;
    }
    for (const auto& d : {std::pair<const char*, int>{"00", 0}, {"01", 1}, {"10", 2}, {"11", 3}, {"1", 2}, {"", 0}}) {
        char value = 9;
        DoublePointFromBits(d.first, &value);
        EXPECT_EQ(value, d.second) << d.first;
    }
    LogCapture log("test.iec61850.tq");
    const auto logger = log4cxx::Logger::getLogger("test.iec61850.tq");
    // The second or the third bit makes the time invalid, the first alone does not. Unlike the
    // quality, a short text is not read bit by bit: "0100000" has its second bit set but only
    // seven characters, and gives false.
    for (const auto& t : {std::pair<const char*, bool>{"00000000", false}, {"01000000", true}, {"00100000", true},
                          {"10000000", false}, {"0100000", false}, {"", false}}) {
        // Starts as the opposite of the expected value, so the function has to write its result in
        // every row.
        bool invalid = !t.second;
        GetTimeQuality(t.first, &invalid, logger);
        EXPECT_EQ(invalid, t.second) << t.first;
    }
    EXPECT_EQ(log.CountExactly("Timequality buffer empty", "DEBUG"), 1u);
}

// A separator ends a piece, and only text after the last one makes a further piece. So "a/" gives
// one piece, "//" two empty ones and an empty text none.
TEST(ClientTextsTest, SplitStringKeepsInnerEmptyPiecesButNoTrailingOne) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a/b//c", {"a", "b", "", "c"}}, {"a/", {"a"}}, {"/a", {"", "a"}}, {"", {}}, {"abc", {"abc"}}, {"//", {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        SplitString(c.text, '/', parts);
        EXPECT_EQ(parts, c.parts) << c.text;
    }
    // Pieces are appended to what the vector already holds; a caller that uses one vector
    // repeatedly has to clear it.
    std::vector<std::string> kept = {"x"};
    SplitString("y,z", ',', kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ClientTextsTest, SplitReferenceRcbTextAndQuote) {
    std::vector<std::string> parts;
    EXPECT_TRUE(SplitReference("LD1/LLN0$BR$rcb01", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"LD1", "LLN0", "BR", "rcb01"}));
    // Needed are exactly one slash and something behind it. On refusal the caller's vector keeps
    // its old contents, so the return value has to be checked before the parts are used.
    for (const char* bad : {"LD1", "LD1/LLN0/x", "", "LD1/"}) {
        std::vector<std::string> unchanged = {"kept"};
        EXPECT_FALSE(SplitReference(bad, unchanged)) << bad;
        EXPECT_EQ(unchanged, std::vector<std::string>{"kept"}) << bad;
    }
    // The flag chooses the constraint: BR for a buffered block, RP for an unbuffered one.
    EXPECT_EQ(RcbText("LD1", "LLN0", "rcb01", true), "LD1/LLN0$BR$rcb01");
    EXPECT_EQ(RcbText("LD1", "LLN0", "urcb", false), "LD1/LLN0$RP$urcb");
    EXPECT_EQ(QuoteText("DS1"), "\"DS1");
}

}  // namespace
