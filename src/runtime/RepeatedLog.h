#pragma once
// A condition that repeats (a full disk at every synchronisation, a value refused before the
// gateway is initialised) is logged once, then counted: its first occurrence writes its line;
// the next ones are only counted, and at most once a period (a minute unless told otherwise) one
// line gives the latest text and how many came since the last line. When the condition is over,
// End tells the count not yet written, and the next occurrence is logged in full again.
#include "runtime/Logging.h"

#include <log4cxx/level.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Gw {

class RepeatedLog {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit RepeatedLog(Clock::duration period = std::chrono::minutes(1), Now now = Now());
    RepeatedLog(const RepeatedLog&) = delete;
    RepeatedLog& operator=(const RepeatedLog&) = delete;

    // One occurrence. The first writes the text; a later one is counted, or, a period or more
    // after the last line, writes "<text> (<n> times in the last <s> s)" with n counting it
    // too. The text is made only for a line that is written (and only when the level is on).
    // True when a line was due.
    bool Log(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::function<std::string()>& text);
    bool Log(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& text) {
        return Log(logger, level, [&text] { return text; });
    }
    // The condition is over: when occurrences were counted since the last line, writes
    // "<what>: <n> more times" (and returns n); the next occurrence is logged in full.
    uint64_t End(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& what);

    // Whether an occurrence was logged or counted since the last End.
    bool Active() const;
    // Occurrences counted since the last line.
    uint64_t Counted() const;

private:
    Clock::duration period_;
    Now now_;
    mutable std::mutex mutex_;
    bool active_ = false;
    uint64_t counted_ = 0;
    Clock::time_point lastLine_;
};

// Lines of many kinds that each may repeat (a library's log lines): each kind is logged once,
// then counted, as RepeatedLog does. A line's kind is its text with every run of digits taken
// as one (addresses, ports and counts differ between repeats of the same line). The first
// kMaxKinds kinds are told apart; lines of any later kind share one count.
class RepeatedLines {
public:
    static constexpr std::size_t kMaxKinds = 64;

    explicit RepeatedLines(RepeatedLog::Clock::duration period = std::chrono::minutes(1),
                           RepeatedLog::Now now = RepeatedLog::Now());
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // True when the line was written.
    bool Log(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& line);
    // Every condition is over (the client whose mistakes they were has gone): each kind with
    // lines counted since its last line writes "<its latest line>: <n> more times", and the next
    // line of any kind is written in full.
    void EndAll(const LoggerPtr& logger, const log4cxx::LevelPtr& level);

    // The kind of a line: its text with each run of digits replaced by one '#'.
    static std::string KindOf(const std::string& line);

private:
    RepeatedLog::Clock::duration period_;
    RepeatedLog::Now now_;
    std::mutex mutex_;
    struct Kind {
        std::unique_ptr<RepeatedLog> log;
        std::string latest;  // the kind's latest line
    };
    std::map<std::string, Kind> kinds_;
    RepeatedLog others_;
    std::string othersLatest_;
};

}  // namespace Gw
