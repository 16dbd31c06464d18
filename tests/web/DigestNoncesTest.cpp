// The nonces of the digest challenges: each challenge's own, its counts used once, dropped when
// too old or when the table is full (the oldest first).
#include "web/DigestNonces.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using Gateway::Web::DigestNonces;
using namespace std::chrono_literals;

// The clock is read once and the same time point goes into each Issue, so nonces made from the
// time alone would collide. The set keeps one copy of equal strings, so 1000 entries at the end
// mean that no two nonces were the same.
TEST(DigestNonces, EveryChallengeGetsANonceOfItsOwn) {
    DigestNonces nonces(300s);
    std::set<std::string> given;
    const auto now = DigestNonces::Clock::now();
    for (int i = 0; i < 1000; ++i) {
        const std::string nonce = nonces.Issue(now);  // all at the same moment
        EXPECT_EQ(nonce.size(), 32u);
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
        given.insert(nonce);
    }
    EXPECT_EQ(given.size(), 1000u);
}

// Counts in the order they come: taken once each, out of order within 64 of the highest.
TEST(DigestNonces, EachCountOfANonceAdmitsOnce) {
    struct Case {
        const char* what;
        std::vector<uint64_t> counts;
        std::vector<bool> taken;
    };
    // With 100 as the highest count, 36 is exactly 64 back and still taken, its repeat is not, and
    // 35 is 65 back and refused. After 1 and 65 the used 1 is still remembered, while 2 is free.
    for (const Case& c : std::vector<Case>{
             {"in order", {1, 2, 3}, {true, true, true}},
             {"repeated", {1, 1, 2, 2}, {true, false, true, false}},
             {"out of order", {3, 1, 2, 1, 3}, {true, true, true, false, false}},
             {"a gap", {1, 10, 5, 10, 9, 2}, {true, true, true, false, true, true}},
             {"64 back", {100, 36, 37, 36, 35}, {true, true, true, false, false}},
             {"a jump of 64", {1, 65, 1, 2}, {true, true, false, true}},
             {"a jump past 64", {1, 200, 1, 199, 136}, {true, true, false, true, true}},
             {"without qop once", {0, 0}, {true, false}},
         }) {
        // A fresh table for each case, since a count used in one case would be refused in the
        // next.
        DigestNonces nonces(300s);
        const auto now = DigestNonces::Clock::now();
        const std::string nonce = nonces.Issue(now);
        for (std::size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(nonces.Use(nonce, c.counts[i], now), c.taken[i]) << c.what << ", count #" << i;
    }
}

TEST(DigestNonces, AnUnknownOldOrPushedOutNonceAdmitsNothing) {
    // Room for four nonces of 300 seconds each; times are passed in, so nothing has to wait.
    DigestNonces nonces(300s, 4);
    const auto start = DigestNonces::Clock::now();
    EXPECT_FALSE(nonces.Use("00000000000000000000000000000000", 1, start)) << "never given";
    const std::string old = nonces.Issue(start);
    // The limit is inclusive: at exactly 300 s the nonce still admits, one second later it does
    // not.
    EXPECT_TRUE(nonces.Known(old, start + 300s));
    EXPECT_TRUE(nonces.Use(old, 1, start + 300s));
    EXPECT_FALSE(nonces.Known(old, start + 301s)) << "too old";
    EXPECT_FALSE(nonces.Use(old, 2, start + 301s)) << "too old";
    // The lookups at 301 s removed the entry themselves, with no Issue in between.
    EXPECT_EQ(nonces.Size(), 0u) << "dropped once too old";

    std::vector<std::string> given;
    // Six nonces for four places push out given[0] and given[1]; 2 to 5 stay usable.
    for (int i = 0; i < 6; ++i) given.push_back(nonces.Issue(start + 400s));
    EXPECT_EQ(nonces.Size(), 4u);
    EXPECT_FALSE(nonces.Known(given[0], start + 400s)) << "the oldest made room";
    EXPECT_FALSE(nonces.Use(given[0], 1, start + 400s)) << "the oldest made room";
    EXPECT_FALSE(nonces.Use(given[1], 1, start + 400s));
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(nonces.Use(given[i], 1, start + 400s)) << i;
}
