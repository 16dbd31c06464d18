/*
 * Thins out repeated warnings and errors on their way to a target logger. Callback hands lines
 * below WARNING straight on and formats the others for Line, which finds the entry of the text's
 * kind and either writes the line or counts it. WriteCount turns a count into one summary line,
 * called from Line when a late repeat arrives and from Flush when none does. The mutex guards the
 * entries, since both paths change them.
 */
#include "uastack/LogRepeats.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

namespace Gateway::OpcUaStack {

namespace {
// Line's times come from this clock, so the time given to Flush must be steady-clock milliseconds
// too.
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Format(const char* fmt, va_list args) {
    if (!fmt) return {};
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0) return fmt;
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    va_list format;
    va_copy(format, args);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, format);
    va_end(format);
    return std::string(buffer.data(), static_cast<size_t>(length));
}
}  // namespace

// The record holds this object's address as its context, so it is usable only while the object
// lives.
LogRepeats::LogRepeats(const UA_Logger* target, int64_t periodMs)
    : target_(target), periodMs_(periodMs), self_{&LogRepeats::Callback, this, nullptr} {}

std::string LogRepeats::KindOf(const std::string& line) {
    std::string kind;
    kind.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(line[i]))) {
            // "channel 12 port 4840" becomes "channel # port #". A '#' already in the text absorbs
            // the digits after it, so "#12" gives "#".
            if (kind.empty() || kind.back() != '#') kind += '#';
            while (i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) ++i;
        } else {
            kind += line[i];
        }
    }
    return kind;
}

void LogRepeats::Callback(void* context, UA_LogLevel level, UA_LogCategory category, const char* fmt, va_list args) {
    auto* self = static_cast<LogRepeats*>(context);
    if (!self->target_ || !self->target_->log) return;
    if (level < UA_LOGLEVEL_WARNING) {
        self->target_->log(self->target_->context, level, category, fmt, args);
        return;
    }
    try {
        self->Line(level, category, Format(fmt, args), SteadyMs());
    } catch (...) {
        // No memory for the line: it is dropped, as the log bridge drops what it cannot write.
    }
}

void LogRepeats::Line(UA_LogLevel level, UA_LogCategory category, const std::string& text, int64_t nowMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string kind = KindOf(text);
    auto it = kinds_.find(kind);
    Kind* k = nullptr;
    bool first = false;
    if (it != kinds_.end()) {
        k = &it->second;
    } else if (kinds_.size() < kMaxKinds) {
        k = &kinds_[kind];
        first = true;
    } else {
        // Kinds are never removed, so once the map is full each new kind lands in this shared
        // entry, and just the first such line counts as new.
        k = &others_;
        first = !othersUsed_;
        othersUsed_ = true;
    }
    k->level = level;
    k->category = category;
    k->lastText = text;
    // With a period of 60000, a line at 0 is written and repeats at 10000 and 20000 are counted.
    // One at 61000 finds a count pending, raises it to 3 and writes "(3 times in the last 61 s)".
    if (first || (k->counted == 0 && nowMs - k->lastLineMs >= periodMs_)) {
        k->lastLineMs = nowMs;
        // The entry is not touched after this, so the target writes without holding up other
        // threads.
        lock.unlock();
        // Passing the text through "%s" keeps any percent signs in it from being read as
        // conversions.
        StackLog(target_, level, category, "%s", text.c_str());
        return;
    }
    ++k->counted;
    if (nowMs - k->lastLineMs >= periodMs_) WriteCount(*k, nowMs);
}

// The caller must hold the mutex, as the entry is reset and read here.
void LogRepeats::WriteCount(Kind& k, int64_t nowMs) {
    const uint64_t n = k.counted;
    // Adding 500 rounds to the nearest second: 60499 ms gives 60, 60500 gives 61.
    const int64_t seconds = (nowMs - k.lastLineMs + 500) / 1000;
    k.counted = 0;
    k.lastLineMs = nowMs;
    StackLog(target_, k.level, k.category, "%s (%llu times in the last %lld s)", k.lastText.c_str(),
             static_cast<unsigned long long>(n), static_cast<long long>(seconds));
}

void LogRepeats::Flush(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [kind, k] : kinds_)
        if (k.counted != 0 && nowMs - k.lastLineMs >= periodMs_) WriteCount(k, nowMs);
    if (others_.counted != 0 && nowMs - others_.lastLineMs >= periodMs_) WriteCount(others_, nowMs);
}

}  // namespace Gateway::OpcUaStack
