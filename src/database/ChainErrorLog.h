#pragma once
// Reporting of failures that leave a filter chain. A filter that stops an event (Filter::Stop,
// or the exception Filter::NoChange) ends the event's road normally, which is never reported;
// any other exception means the chain is broken (a missing link, a wrong id, a storage failure) and is
// written as one ERROR line naming the object id and the text. Lines are rate-limited per id
// and in total, so that a chain failing for every value does not flood the log; the next line
// that gets through tells how many were held back.
#include "database/FilterInterface.h"
#include "runtime/Logging.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Gateway::Filter {

// How many lines the chain error log writes.
struct ChainErrorLimits {
    unsigned perIdPerWindow = 5;     // lines about one id within a window
    unsigned totalPerWindow = 50;    // lines about all ids within a window
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
};

class ChainErrorLog {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    using Limits = ChainErrorLimits;

    explicit ChainErrorLog(Limits limits = Limits(), Now now = Now()) : limits_(limits), now_(std::move(now)) {
        if (!now_) {
            now_ = [] { return Clock::now(); };
        }
    }

    // The log shared by every input object and every catch site without one of its own.
    static ChainErrorLog& Shared() {
        static ChainErrorLog log;
        return log;
    }

    // Writes "Filter chain of '<id>' failed: <text>" at ERROR on the logger unless the limits
    // are reached; returns whether the line was written.
    bool Report(const LoggerPtr& logger, const std::string& id, const std::string& text) {
        uint64_t held = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point now = now_();
            if (now - totalStart_ >= limits_.window || now < totalStart_) {
                totalStart_ = now;
                totalLines_ = 0;
            }
            PerId& entry = Entry(id, now);
            if (entry.lines >= limits_.perIdPerWindow || totalLines_ >= limits_.totalPerWindow) {
                ++entry.held;
                return false;
            }
            ++entry.lines;
            ++totalLines_;
            held = entry.held;
            entry.held = 0;
        }
        if (logger) {
            std::string line = "Filter chain of '" + id + "' failed: " + text;
            if (held != 0) {
                line += " (" + std::to_string(held) + " similar lines held back)";
            }
            LOG4CXX_ERROR(logger, line);
        }
        return true;
    }

private:
    struct PerId {
        Clock::time_point start;
        unsigned lines = 0;
        uint64_t held = 0;
    };

    PerId& Entry(const std::string& id, Clock::time_point now) {
        if (perId_.size() > 4096) {
            // Forget ids whose window has ended and that have nothing held back.
            for (auto it = perId_.begin(); it != perId_.end();) {
                if (now - it->second.start >= limits_.window && it->second.held == 0) {
                    it = perId_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        auto [it, added] = perId_.try_emplace(id);
        PerId& entry = it->second;
        if (added || now - entry.start >= limits_.window || now < entry.start) {
            entry.start = now;
            entry.lines = 0;
        }
        return entry;
    }

    Limits limits_;
    Now now_;
    std::mutex mutex_;
    Clock::time_point totalStart_{};
    unsigned totalLines_ = 0;
    std::map<std::string, PerId> perId_;
};

// Runs the call into a chain. A stop ends it silently and goes no further out; any other
// std::exception is handed to report with its text. Returns true when the call returned
// normally with the event not stopped.
template <class F, class Report>
bool RunChain(F&& call, Report&& report) {
    StopWatch watch;
    try {
        std::forward<F>(call)();
        return !watch.Stopped();
    } catch (const NoChange&) {
        return false;
    } catch (const std::exception& e) {
        report(e.what());
        return false;
    }
}

// RunChain reporting a failure through the log with the id.
template <class F>
bool CallChain(F&& call, const LoggerPtr& logger, const std::string& id,
               ChainErrorLog& log = ChainErrorLog::Shared()) {
    return RunChain(std::forward<F>(call), [&](const char* text) { log.Report(logger, id, text); });
}

// The same for a chain of an object (anything with GetLogger and GetId): both are asked only
// when the chain fails, not per value.
template <class F, class Object>
bool CallObjectChain(F&& call, const Object& object, ChainErrorLog& log = ChainErrorLog::Shared()) {
    return RunChain(std::forward<F>(call),
                    [&](const char* text) { log.Report(object.GetLogger(), object.GetId(), text); });
}

}  // namespace Gateway::Filter
