#pragma once
// The stack's warnings and errors that repeat (the same refusal for each client of a flood, the
// same fault of a client that reconnects again and again) are logged once, then counted: the
// first line of a kind is written; later ones of that kind are only counted, and at most once a
// period one line gives the latest text with how many came since the last line. A line's kind
// is its text with every run of digits taken as one (channel numbers, addresses and counts
// differ between repeats). Lines below WARNING pass as they are.
#include "uastack/UaLog.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Gateway::OpcUaStack {

class LogRepeats {
public:
    static constexpr int64_t kPeriodMs = 60000;
    // Kinds told apart; lines of any later kind share one count.
    static constexpr size_t kMaxKinds = 64;

    // Writes through `target` (the configuration's record, which must outlive this).
    explicit LogRepeats(const UA_Logger* target, int64_t periodMs = kPeriodMs);
    LogRepeats(const LogRepeats&) = delete;
    LogRepeats& operator=(const LogRepeats&) = delete;

    // The record whose callback counts repeats and hands the rest to the target.
    const UA_Logger* Logger() const { return &self_; }
    // Writes the counts of kinds whose period has passed since their last line.
    void Flush(int64_t nowMs);
    // The kind of a line: its text with each run of digits replaced by one '#'.
    static std::string KindOf(const std::string& line);

private:
    struct Kind {
        UA_LogLevel level = UA_LOGLEVEL_WARNING;
        UA_LogCategory category = UA_LOGCATEGORY_SERVER;
        std::string lastText;
        uint64_t counted = 0;
        int64_t lastLineMs = 0;
    };
    static void Callback(void* context, UA_LogLevel level, UA_LogCategory category, const char* fmt, va_list args);
    void Line(UA_LogLevel level, UA_LogCategory category, const std::string& text, int64_t nowMs);
    void WriteCount(Kind& k, int64_t nowMs);

    const UA_Logger* target_;
    int64_t periodMs_;
    UA_Logger self_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
    Kind others_;
    bool othersUsed_ = false;
};

}  // namespace Gateway::OpcUaStack
