// The line's request/answer match on a clock the test moves: after a missed answer the next
// request waits until the line has been quiet for the silence, bytes arriving meanwhile are
// dropped and restart the wait, the longest wait ends it on a line that never goes quiet, and a
// wait belongs to the connection it began on.
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/LineQuiet.h"
#include "port/ThreadSafeBuffer.h"
#include "runtime/Timer.h"

namespace {

using Gateway::Port::LineQuiet;

class LineQuietTest : public ::testing::Test {
protected:
    void SetUp() override {
        libcpp::SetTimerClock([this] {
            timeval tv{};
            tv.tv_sec = 1700000000 + static_cast<time_t>(ms_ / 1000);
            tv.tv_usec = static_cast<suseconds_t>((ms_ % 1000) * 1000);
            return tv;
        });
    }
    void TearDown() override { libcpp::SetTimerClock({}); }
    void Advance(long ms) { ms_ += ms; }
    void Receive(const std::string& bytes) {
        for (char c : bytes) in.Push(static_cast<uint8_t>(c));
    }

    long ms_ = 0;
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::PortRingBuffer};
    LineQuiet quiet;
};

TEST_F(LineQuietTest, NothingMissedNothingWaits) {
    Receive("abc");
    EXPECT_TRUE(quiet.Settle(&in, 0));
    EXPECT_EQ(3u, in.Size());  // nothing of it is touched
    EXPECT_FALSE(quiet.IsWaiting());
    EXPECT_EQ(0u, quiet.RemainingMs());
}

// Each case: what happens after an answer missed with a silence of 500 ms (longest 2 s), and
// when the next request may go out.
TEST_F(LineQuietTest, TheNextRequestWaitsForTheQuietLine) {
    struct Event {
        long at;           // ms after the missed answer
        std::string bytes;  // arriving then
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        long ready;  // the first millisecond at which Settle is true
    };
    const Case cases[] = {
        {"a quiet line", {}, 501},
        {"a late answer 300 ms after", {{300, "late answer"}}, 801},
        {"two bursts", {{100, "ab"}, {450, "cd"}}, 951},
        {"a byte every 100 ms: the longest wait", {{100, "x"}, {200, "x"}, {300, "x"}, {400, "x"}, {500, "x"},
                                                      {600, "x"}, {700, "x"}, {800, "x"}, {900, "x"}, {1000, "x"},
                                                      {1100, "x"}, {1200, "x"}, {1300, "x"}, {1400, "x"}, {1500, "x"},
                                                      {1600, "x"}, {1700, "x"}, {1800, "x"}, {1900, "x"}},
         2001},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            in.Clear();
            const long start = ms_;
            quiet.AnswerMissed(7, 500, 2000);
            const uint64_t dropped = quiet.DroppedBytes();
            std::size_t sent = 0;
            long ready = -1;
            for (long t = 0; t <= 3000 && ready < 0; ++t) {
                for (const Event& e : c.events)
                    if (e.at == t) {
                        Receive(e.bytes);
                        sent += e.bytes.size();
                    }
                if (quiet.Settle(&in, 7)) ready = t;
                else EXPECT_GT(quiet.RemainingMs(), 0u);
                Advance(1);
            }
            EXPECT_EQ(c.ready, ready);
            EXPECT_TRUE(in.IsEmpty());
            EXPECT_EQ(dropped + sent, quiet.DroppedBytes());
            EXPECT_FALSE(quiet.IsWaiting());
            ms_ = start + 5000;
        }
    EXPECT_EQ(3u, quiet.WaitsCutShort());
}

// A wait is the connection's it began on: another connection of the line sends at once, and its
// bytes are its own.
TEST_F(LineQuietTest, AnotherConnectionStartsQuiet) {
    quiet.AnswerMissed(1, 500);
    Receive("new");
    EXPECT_TRUE(quiet.Settle(&in, 2));
    EXPECT_EQ(3u, in.Size());
    EXPECT_FALSE(quiet.IsWaiting());
}

// A second master that misses its answer during the wait extends it, never shortens it.
TEST_F(LineQuietTest, AWaitIsExtendedNeverShortened) {
    quiet.AnswerMissed(1, 1000);
    Advance(100);
    quiet.AnswerMissed(1, 300);
    Advance(600);
    EXPECT_FALSE(quiet.Settle(&in, 1));
    Advance(401);
    EXPECT_TRUE(quiet.Settle(&in, 1));
}

}  // namespace
