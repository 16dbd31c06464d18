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

}  // namespace
