#include "runtime/JsonText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using libcpp::JsonText;
using libcpp::JsonTextReplacingInvalid;
using libcpp::ParseJson;

// The texts are those of dump() and parse() themselves: stored states written before are read alike.
TEST(JsonText, WritesAndReadsTheLibrarysTexts) {
    const nlohmann::json value = {{"TYPE", "PRI_BUFFER_SYNC"}, {"count", 3}, {"v", 0.1}, {"l", {1, 2}}};
    EXPECT_EQ(JsonText(value), R"({"TYPE":"PRI_BUFFER_SYNC","count":3,"l":[1,2],"v":0.1})");
    EXPECT_EQ(JsonText(value), value.dump());
    EXPECT_EQ(ParseJson(JsonText(value)), value);
    EXPECT_EQ(JsonText(nlohmann::json("a\"b")), R"("a\"b")");
}

TEST(JsonText, InvalidUtf8ThrowsOrIsReplaced) {
    const nlohmann::json value = {{"s", std::string("a\xff")}};
    EXPECT_THROW(JsonText(value), nlohmann::json::type_error);
    EXPECT_EQ(JsonTextReplacingInvalid(value), "{\"s\":\"a\xef\xbf\xbd\"}");
}

TEST(JsonText, ParseErrorsKeepTheLibrarysMessage) {
    // The message parse() itself gives for the text.
    const auto message = [](const std::string& text) -> std::string {
        try {
            const nlohmann::json value = nlohmann::json::parse(text);
            return "parsed " + value.dump();
        } catch (const nlohmann::json::parse_error& e) {
            return e.what();
        }
    };
    for (const char* text : {"", "{", "[1,]", "1 2", "{\"a\":1} x"}) {
        try {
            const nlohmann::json value = ParseJson(text);
            ADD_FAILURE() << "parsed \"" << text << "\" as " << value.dump();
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_EQ(e.what(), message(text)) << text;
        }
    }
}

// Every JSON text read from outside is held to a size and a nesting depth before any parser sees
// it; past either the reader gets JsonBoundsError and the text is not parsed.
TEST(JsonText, TextsPastTheirBoundsAreRefusedBeforeTheyAreParsed) {
    using libcpp::CheckJsonBounds;
    using libcpp::JsonBounds;
    using libcpp::JsonBoundsError;
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(ParseJson(nested(1000)).size(), 1u);
    try {
        ParseJson(nested(40000));
        ADD_FAILURE() << "parsed";
    } catch (const JsonBoundsError& e) {
        EXPECT_STREQ(e.what(), "JSON text nested deeper than 1000 levels");
    }
    EXPECT_THROW(ParseJson(R"({"a":)" + nested(1000) + "}"), JsonBoundsError);
    // Brackets in strings, escaped quotes included, do not nest.
    EXPECT_NO_THROW(CheckJsonBounds(R"(["\"[[[", "{{{\\"])", JsonBounds{100, 1}));
    EXPECT_THROW(CheckJsonBounds("[[1]]", JsonBounds{100, 1}), JsonBoundsError);
    // Closing brackets too many are left to the parser.
    EXPECT_NO_THROW(CheckJsonBounds("]]][", JsonBounds{100, 1}));
    EXPECT_THROW(ParseJson("]]][", JsonBounds{100, 1}), nlohmann::json::parse_error);
    try {
        CheckJsonBounds(std::string(101, ' '), JsonBounds{100, 1});
        ADD_FAILURE() << "passed";
    } catch (const JsonBoundsError& e) {
        EXPECT_STREQ(e.what(), "JSON text of 101 bytes is longer than 100");
    }
    EXPECT_NO_THROW(CheckJsonBounds(std::string(100, ' '), JsonBounds{100, 1}));
}

// A text read in pieces is held to the same bounds: a string or an escape that goes on into the
// next piece is still a string.
TEST(JsonText, TheBoundsHoldOverATextReadInPieces) {
    libcpp::JsonBoundsScanner pieces(libcpp::JsonBounds{20, 2});
    EXPECT_NO_THROW(pieces.Feed(R"([["a\)"));
    EXPECT_NO_THROW(pieces.Feed(R"("[[[", ")"));
    EXPECT_THROW(pieces.Feed(R"("[]]])"), libcpp::JsonBoundsError);
    libcpp::JsonBoundsScanner bytes(libcpp::JsonBounds{8, 10});
    EXPECT_NO_THROW(bytes.Feed("[1,2,"));
    EXPECT_THROW(bytes.Feed("3,4]"), libcpp::JsonBoundsError);
}

}  // namespace
