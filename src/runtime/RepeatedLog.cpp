/*
 * Thins out repeated log lines by counting occurrences between written ones. RepeatedLog decides
 * under its mutex whether a line is due and resets the count, then builds and writes the text
 * after unlocking. RepeatedLines sorts lines by their digit-free text, hands each to the
 * RepeatedLog of its kind, and remembers the latest line for the closing message.
 */
#include "runtime/RepeatedLog.h"

#include <utility>

namespace Gw {

RepeatedLog::RepeatedLog(Clock::duration period, Now now) : period_(period), now_(std::move(now)) {
    // An empty function selects the steady clock; passing one lets the caller control time.
    if (!now_) now_ = [] { return Clock::now(); };
}

bool RepeatedLog::Log(const LoggerPtr& logger, const log4cxx::LevelPtr& level,
                      const std::function<std::string()>& text) {
    uint64_t times = 0;
    Clock::duration since{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = now_();
        if (active_ && now - lastLine_ < period_) {
            ++counted_;
            return false;
        }
        if (active_) {
            // The current occurrence is counted too. With a 60 s period and occurrences at 0, 10,
            // 20 and 70 s, two were counted, so the last one writes "(3 times in the last 70 s)".
            times = counted_ + 1;
            since = now - lastLine_;
        }
        active_ = true;
        counted_ = 0;
        lastLine_ = now;
    }
    // The count was already reset above, so with the level off the occurrences are dropped, the
    // text is not built, and the result is still true.
    if (logger && logger->isEnabledFor(level)) {
        std::string line = text();
        if (times != 0) {
            line += " (" + std::to_string(times) + " times in the last " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) + " s)";
        }
        logger->log(level, line, LOG4CXX_LOCATION);
    }
    return true;
}

uint64_t RepeatedLog::End(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& what) {
    uint64_t counted = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without an occurrence since the last End there is nothing to close, so calling End
        // repeatedly is harmless.
        if (!active_) return 0;
        counted = counted_;
        active_ = false;
        counted_ = 0;
    }
    if (counted != 0 && logger && logger->isEnabledFor(level)) {
        logger->log(level, what + ": " + std::to_string(counted) + " more times", LOG4CXX_LOCATION);
    }
    return counted;
}

bool RepeatedLog::Active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

uint64_t RepeatedLog::Counted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counted_;
}

// The clock function is copied into now_ before it is moved into others_. This relies on now_
// being declared ahead of others_ in the class.
RepeatedLines::RepeatedLines(RepeatedLog::Clock::duration period, RepeatedLog::Now now)
    : period_(period), now_(now), others_(period, std::move(now)) {}

std::string RepeatedLines::KindOf(const std::string& line) {
    std::string kind;
    kind.reserve(line.size());
    for (char c : line) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            // "took 12.50 s on port 8080" becomes "took #.# s on port #". A literal '#' directly
            // before digits absorbs them, so "#5" and "#" are one kind.
            kind += c;
        } else if (kind.empty() || kind.back() != '#') {
            kind += '#';
        }
    }
    return kind;
}

bool RepeatedLines::Log(const LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& line) {
    RepeatedLog* repeated = &others_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string kind = KindOf(line);
        auto found = kinds_.find(kind);
        // The limit bounds the map's growth. Once it is full, known kinds are still found and new
        // ones go to others_.
        if (found == kinds_.end() && kinds_.size() < kMaxKinds) {
            found = kinds_.emplace(std::move(kind), Kind{std::make_unique<RepeatedLog>(period_, now_), {}}).first;
        }
        if (found != kinds_.end()) {
            // The pointer stays valid after unlocking because entries are never removed from
            // kinds_, not even by EndAll.
            repeated = found->second.log.get();
            found->second.latest = line;
        } else {
            othersLatest_ = line;
        }
    }
    return repeated->Log(logger, level, line);
}

// Holds the map's mutex while End takes the inner one. Log releases the first before taking the
// second, so the two are never taken in the opposite order.
void RepeatedLines::EndAll(const LoggerPtr& logger, const log4cxx::LevelPtr& level) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : kinds_) entry.second.log->End(logger, level, entry.second.latest);
    others_.End(logger, level, othersLatest_);
}

}  // namespace Gw
