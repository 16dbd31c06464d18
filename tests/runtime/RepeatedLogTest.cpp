// A repeated condition is logged once, then counted: one line with the count per period, and
// the count not yet written when the condition ends.
#include "runtime/RepeatedLog.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using Clock = Gw::RepeatedLog::Clock;

TEST(RepeatedLog, TheFirstIsWrittenTheNextCountedAndToldOncePerPeriod) {
    lumox::test::LogCapture capture("RepeatedLogTest");
    Clock::time_point now{};
    Gw::RepeatedLog log(std::chrono::minutes(1), [&] { return now; });
    const auto error = log4cxx::Level::getError();
    int made = 0;
    auto text = [&] {
        ++made;
        return std::string("disk full");
    };
    EXPECT_TRUE(log.Log(capture.Logger(), error, text));
    for (int i = 0; i < 500; ++i) {  // 9 a second for about 55 s
        now += std::chrono::milliseconds(111);
        EXPECT_FALSE(log.Log(capture.Logger(), error, text));
    }
    EXPECT_EQ(log.Counted(), 500u);
    now += std::chrono::seconds(10);
    EXPECT_TRUE(log.Log(capture.Logger(), error, text));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(log.Log(capture.Logger(), error, text));
    EXPECT_FALSE(log.Log(capture.Logger(), error, text));
    EXPECT_EQ(log.End(capture.Logger(), error, "disk full"), 2u);
    EXPECT_FALSE(log.Active());
    // Over: the next occurrence is written in full again; an End without count writes nothing.
    EXPECT_TRUE(log.Log(capture.Logger(), error, text));
    EXPECT_EQ(log.End(capture.Logger(), error, "disk full"), 0u);

    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"ERROR disk full", "ERROR disk full (501 times in the last 65 s)",
                                                         "ERROR disk full: 2 more times", "ERROR disk full"}));
    EXPECT_EQ(made, 3);  // texts only for the lines written
}

// Lines of a library: each kind (digits aside) once, then counted; kinds beyond the limit share
// one count.
TEST(RepeatedLines, EachKindIsWrittenOnceThenCountedDigitsAside) {
    lumox::test::LogCapture capture("RepeatedLogTest");
    Clock::time_point now{};
    Gw::RepeatedLines lines(std::chrono::minutes(1), [&] { return now; });
    const auto warn = log4cxx::Level::getWarn();
    EXPECT_EQ(Gw::RepeatedLines::KindOf("fail; 127.0.0.1:40312 v13 403"), "fail; #.#.#.#:# v# #");
    for (int i = 0; i < 1000; ++i) {
        now += std::chrono::milliseconds(10);
        lines.Log(capture.Logger(), warn, "fail; 127.0.0.1:" + std::to_string(40000 + i) + " 403 rejected");
        lines.Log(capture.Logger(), warn, "error; Handshake ended with HTTP error: 403");
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN fail; 127.0.0.1:40000 403 rejected",
                                                         "WARN error; Handshake ended with HTTP error: 403"}));
    now += std::chrono::seconds(51);
    EXPECT_TRUE(lines.Log(capture.Logger(), warn, "error; Handshake ended with HTTP error: 403"));
    EXPECT_EQ(capture.Lines().back(), "WARN error; Handshake ended with HTTP error: 403 (1000 times in the last 60 s)");

    capture.Clear();
    for (std::size_t i = 0; i < Gw::RepeatedLines::kMaxKinds + 10; ++i) {
        lines.Log(capture.Logger(), warn, "kind " + std::string(i + 1, 'x'));
    }
    // Two kinds were known: 62 more are told apart, the rest share one line.
    EXPECT_EQ(capture.Lines().size(), Gw::RepeatedLines::kMaxKinds - 2 + 1);
}

// When the peer whose mistakes they were has gone, each kind tells the count not yet written
// with its latest line, and the next peer's first line of a kind is written in full.
TEST(RepeatedLines, EndAllTellsEachKindsCountAndStartsAfresh) {
    lumox::test::LogCapture capture("RepeatedLogTest");
    Clock::time_point now{};
    Gw::RepeatedLines lines(std::chrono::minutes(1), [&] { return now; });
    const auto warn = log4cxx::Level::getWarn();
    for (int i = 0; i < 5; ++i) {
        now += std::chrono::milliseconds(10);
        lines.Log(capture.Logger(), warn, "Refused IOA " + std::to_string(600 + i) + " from 127.0.0.1:40000");
    }
    lines.Log(capture.Logger(), warn, "Refused type 115 from 127.0.0.1:40000");
    lines.EndAll(capture.Logger(), warn);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN Refused IOA 600 from 127.0.0.1:40000",
                                                         "WARN Refused type 115 from 127.0.0.1:40000",
                                                         "WARN Refused IOA 604 from 127.0.0.1:40000: 4 more times"}));
    capture.Clear();
    lines.EndAll(capture.Logger(), warn);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(lines.Log(capture.Logger(), warn, "Refused IOA 601 from 127.0.0.1:40001"));
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN Refused IOA 601 from 127.0.0.1:40001"}));
}

}  // namespace
