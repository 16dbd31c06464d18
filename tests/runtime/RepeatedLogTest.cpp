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

// A fault that comes and goes (every third answer of a request an exception): one line, then
// counted across the good answers between its occurrences, one line with the count a minute;
// over once the request has been answered well without it for the quiet time, and then told
// in full when it comes again. Each request and address is a fault of its own.
TEST(IntermittentFaults, AFaultComingAndGoingIsWrittenOnceAndOverOnlyAfterItsQuietTime) {
    lumox::test::LogCapture capture("RepeatedLogTest");
    Clock::time_point now{};
    Gw::IntermittentFaults faults(std::chrono::minutes(1), std::chrono::minutes(1), [&] { return now; });
    const auto warn = log4cxx::Level::getWarn();
    const auto fault = [&](const std::string& key, const std::string& text) {
        return faults.Log(key, capture.Logger(), warn, [&] { return text; });
    };
    // 10 s of a read every 100 ms, every third answered with the exception, the others well.
    for (int i = 0; i < 100; ++i) {
        now += std::chrono::milliseconds(100);
        if (i % 3 == 2)
            fault("3:40001:4", "exception 4 at 40001");
        else
            faults.Good("3:40001:", capture.Logger(), warn);
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN exception 4 at 40001"}));
    // Another address, and another exception of the same request, are faults of their own.
    EXPECT_TRUE(fault("3:40011:4", "exception 4 at 40011"));
    EXPECT_TRUE(fault("3:40001:6", "exception 6 at 40001"));
    EXPECT_EQ(faults.Size(), 3u);
    // Still coming a minute after its line: one line with the count.
    for (int i = 0; i < 60; ++i) {
        now += std::chrono::seconds(1);
        faults.Good("3:40001:", capture.Logger(), warn);
        if (i % 3 == 0) fault("3:40001:4", "exception 4 at 40001");
    }
    EXPECT_EQ(capture.Count("WARN exception 4 at 40001 (50 times in the last 61 s)"), 1u);
    // Gone: good answers for less than the quiet time end nothing, after it the count is told.
    capture.Clear();
    now += std::chrono::seconds(30);
    faults.Good("3:40001:", capture.Logger(), warn);
    EXPECT_EQ(capture.Lines().size(), 0u);
    now += std::chrono::seconds(31);
    faults.Good("3:40001:", capture.Logger(), warn);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN exception 4 at 40001: 2 more times"}));
    // The other address's fault is not over by this request's good answers (the other exception
    // of this one, quiet for a minute, ended without a line: it had nothing counted).
    EXPECT_EQ(faults.Size(), 1u);
    capture.Clear();
    EXPECT_TRUE(fault("3:40001:4", "exception 4 at 40001"));
    EXPECT_TRUE(fault("3:40011:4", "exception 4 at 40011"));
    EXPECT_FALSE(fault("3:40011:4", "exception 4 at 40011"));
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN exception 4 at 40001",
                                                         "WARN exception 4 at 40011 (1 times in the last 121 s)"}));
}

// Faults beyond the limit make room from the one quiet the longest: its count is told, and the
// total stays bounded however many keys a device's answers bring.
TEST(IntermittentFaults, FaultsBeyondTheLimitEndTheOneQuietTheLongest) {
    lumox::test::LogCapture capture("RepeatedLogTest");
    Clock::time_point now{};
    Gw::IntermittentFaults faults(std::chrono::minutes(1), std::chrono::minutes(1), [&] { return now; });
    const auto warn = log4cxx::Level::getWarn();
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < Gw::IntermittentFaults::kMaxFaults; ++i) {
            now += std::chrono::milliseconds(10);
            faults.Log("3:" + std::to_string(i) + ":4", capture.Logger(), warn, [&] { return "fault " + std::to_string(i); });
        }
    EXPECT_EQ(capture.Count("WARN fault "), Gw::IntermittentFaults::kMaxFaults);
    capture.Clear();
    faults.Log("3:999:4", capture.Logger(), warn, [] { return std::string("fault 999"); });
    EXPECT_EQ(faults.Size(), Gw::IntermittentFaults::kMaxFaults);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN fault 0: 1 more times", "WARN fault 999"}));
}
