/*
 * Checks that a pattern matches only a text as a whole, and what a match or a failure leaves in
 * the caller's vector of groups. One test runs a table through both forms of Matches, which have
 * to agree; the other compares the groups of single matches.
 */
#include "runtime/TextPattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using libcpp::TextPattern;

struct WholeCase {
    const char* expression;
    const char* text;
    bool matches;
};

// The whole text must match: a match of a part is no match.
TEST(TextPattern, MatchesOnlyTheWholeText) {
    // The near misses each break one detail: a space outside the character class, an empty text
    // against a minimum of one, a trailing x, capitals against a-f, seven fraction digits where
    // six are the limit.
    const WholeCase cases[] = {
        {R"([A-Za-z0-9_.-]{1,64})", "ping_1", true},
        {R"([A-Za-z0-9_.-]{1,64})", "ping 1", false},
        {R"([A-Za-z0-9_.-]{1,64})", "", false},
        {R"(\+?[0-9]{1,32})", "+37255512345", true},
        {R"(\+?[0-9]{1,32})", "37255512345x", false},
        {"^[0-9a-f][0-9a-f]-[0-9a-f][0-9a-f]+$", "28-0316a2795fff", true},
        {"^[0-9a-f][0-9a-f]-[0-9a-f][0-9a-f]+$", "28-0316A2795FFF", false},
        {R"(\s*-?\d+:\d{1,2}:\d{1,2}(\.\d{1,6})?\s*)", " 25:00:01.5 ", true},
        {R"(\s*-?\d+:\d{1,2}:\d{1,2}(\.\d{1,6})?\s*)", "1:2:3.1234567", false},
    };
    for (const WholeCase& c : cases) {
        const TextPattern pattern(c.expression);
        EXPECT_EQ(pattern.Matches(c.text), c.matches) << c.expression << " on \"" << c.text << "\"";
        // Starts filled, so that a failed match has to clear it; an empty vector would hide that
        // it was left alone.
        std::vector<std::string> groups{"left over"};
        EXPECT_EQ(pattern.Matches(c.text, groups), c.matches) << c.expression << " on \"" << c.text << "\"";
        EXPECT_EQ(groups.empty(), !c.matches) << c.expression << " on \"" << c.text << "\"";
    }
}

// The whole match first, then every group; a group that took no part is empty.
TEST(TextPattern, GivesTheGroupsOfAMatch) {
    const TextPattern url(R"((https?)://([^:/]*):?([0-9]*)?([^ ]*))");
    std::vector<std::string> groups;
    ASSERT_TRUE(url.Matches("https://prices.example:8443/day?x=1", groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"https://prices.example:8443/day?x=1", "https", "prices.example",
                                                "8443", "/day?x=1"}));

    const TextPattern fraction(R"(-?\d+:\d+:\d+(\.\d+)?)");
    ASSERT_TRUE(fraction.Matches("1:02:03", groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"1:02:03", ""}));

    const TextPattern nodeId("ns=(\\d+);i=(\\d+)");
    const char text[] = "ns=2;i=85 and more";
    // The view ends after the 9 characters ns=2;i=85; reading on to the terminator would take in
    // the rest and fail.
    ASSERT_TRUE(nodeId.Matches(std::string_view(text, 9), groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"ns=2;i=85", "2", "85"}));
    EXPECT_FALSE(nodeId.Matches(text, groups));
    EXPECT_TRUE(groups.empty());
}

}  // namespace
