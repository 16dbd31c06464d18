// Warnings that repeat are written once, then counted in one line a period; lines below WARNING
// pass as they are. And a flood of clients that connect and go (at every step of the handshake,
// or with a broken message) leaves a handful of warning lines in the server's log, not one per
// connection.
#include "ClientMessages.h"
#include "RawClient.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/LogRepeats.h"
#include "uastack/TcpMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace Gateway::OpcUaStack;
using namespace lumox::test::uastack;
using lumox::test::TempDir;

namespace {

struct Written {
    UA_LogLevel level;
    std::string text;
};

void Keep(void* context, UA_LogLevel level, UA_LogCategory, const char* fmt, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    static_cast<std::vector<Written>*>(context)->push_back({level, buffer});
}

int64_t SteadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST(LogRepeats, ALineOfAKindIsWrittenOnceThenCounted) {
    constexpr int64_t kPeriod = 60000;
    struct Case {
        const char* what;
        UA_LogLevel level;
        std::vector<std::string> lines;   // logged in a row
        size_t writtenAtOnce;             // lines written while they came
        size_t countLines;                // lines written by the flush a period later
        std::string countLine;            // the last of them, when there is one
    };
    const Case cases[] = {
        {"infos pass", UA_LOGLEVEL_INFO, {"channel 1 closed", "channel 2 closed", "channel 2 closed"}, 3, 0, ""},
        {"one warning", UA_LOGLEVEL_WARNING, {"channel 1: bad chunk"}, 1, 0, ""},
        {"a warning repeated with other numbers", UA_LOGLEVEL_WARNING,
         {"channel 1: bad chunk of 12 bytes", "channel 2: bad chunk of 13 bytes", "channel 30: bad chunk of 7 bytes"}, 1,
         1, "channel 30: bad chunk of 7 bytes (2 times in the last 60 s)"},
        {"two kinds", UA_LOGLEVEL_ERROR, {"a 1", "b 1", "a 2", "b 2", "b 3"}, 2, 2, "b 3 (2 times in the last 60 s)"},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
            std::vector<Written> written;
            const UA_Logger target{&Keep, &written, nullptr};
            LogRepeats repeats(&target, kPeriod);
            for (const auto& line : k.lines) StackLog(repeats.Logger(), k.level, UA_LOGCATEGORY_SERVER, "%s", line.c_str());
            ASSERT_EQ(written.size(), k.writtenAtOnce);
            EXPECT_EQ(written.front().text, k.lines.front());
            EXPECT_EQ(written.front().level, k.level);
            repeats.Flush(SteadyNowMs() + kPeriod);
            EXPECT_EQ(written.size(), k.writtenAtOnce + k.countLines);
            if (k.countLines > 0) {
                EXPECT_EQ(written.back().text, k.countLine);
                EXPECT_EQ(written.back().level, k.level);
            }
            // Counted lines are told once: a second flush writes nothing more.
            repeats.Flush(SteadyNowMs() + 2 * kPeriod);
            EXPECT_EQ(written.size(), k.writtenAtOnce + k.countLines);
        }
    }
}

TEST(LogRepeats, KindsBeyondTheBoundShareOneCount) {
    std::vector<Written> written;
    const UA_Logger target{&Keep, &written, nullptr};
    LogRepeats repeats(&target);
    // Kinds differ in their words, not their numbers.
    auto kind = [](size_t i) {
        std::string word;
        for (size_t n = i + 1; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        return "warning " + word;
    };
    for (int pass = 0; pass < 3; ++pass)
        for (size_t i = 0; i < LogRepeats::kMaxKinds + 50; ++i)
            StackLog(repeats.Logger(), UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SERVER, "%s", kind(i).c_str());
    // One line per kind told apart and one for the rest, whatever came.
    EXPECT_EQ(written.size(), LogRepeats::kMaxKinds + 1);
    repeats.Flush(SteadyNowMs() + LogRepeats::kPeriodMs);
    EXPECT_EQ(written.size(), 2 * (LogRepeats::kMaxKinds + 1));
}

// Clients that connect and go, many rounds of each way: the server's log holds a few warnings.
TEST(LogRepeats, AFloodOfClientsThatGoWritesAFewWarnings) {
    TempDir dir;
    TestServer::Options o;
    o.pkiDirectory = dir / "pki";
    TestServer server(o);
    struct Case {
        const char* what;
        int step;   // 0: goes at once, 1: after its Hello, 2: after opening its channel, 3: a broken message
    };
    const Case cases[] = {{"at once", 0}, {"after its Hello", 1}, {"after opening", 2}, {"with a broken message", 3}};
    constexpr int kRounds = 300;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < kRounds; ++i) {
            RawClient c(server.Port());
            if (k.step == 1) c.Send(HelloBytes(server.Url()));
            if (k.step == 2) ASSERT_TRUE(c.Connect(server.Url()));
            if (k.step == 3) {
                ASSERT_TRUE(c.Connect(server.Url()));
                c.Send({'M', 'S', 'G', 'F', 12, 0, 0, 0, 1, 2, 3, 4});
            }
        }
    }
    // The last client's end has reached the log.
    RawClient last(server.Port());
    ASSERT_TRUE(last.Connect(server.Url()));
    size_t warnings = 0, all = 0;
    for (const auto& line : server.Log()) {
        ++all;
        if (line[0] >= '3') ++warnings;
    }
    EXPECT_GT(all, static_cast<size_t>(kRounds));
    EXPECT_LE(warnings, 10u) << testing::PrintToString(server.Log());
}

}  // namespace
