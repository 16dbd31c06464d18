/*
 * Supervises entries that their users must kick in time and turns their state into one heartbeat
 * file. Create hands out an entry and keeps only a weak reference to it; each call of main drops
 * released entries, logs newly expired ones and, when none is expired, writes the current seconds
 * to the file. One mutex guards the list and its reported flags, and the file is written after
 * that mutex is released.
 */
#include "runtime/Watchdog.h"

#include <boost/make_shared.hpp>
#include <log4cxx/logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
log4cxx::LoggerPtr WatchdogLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Watchdog");
    return logger;
}
}  // namespace

namespace Gateway::System {

// A time-out of 0 gives the timer 1 ms, while GetTimeoutMs still returns the 0 that was asked for.
Watchdog::Watchdog(uint32_t timeoutMs, const std::string& comment)
    : timeoutMs_(timeoutMs), comment_(comment), timer_(timeoutMs == 0 ? 1 : timeoutMs) {}

void Watchdog::Kick() {
    timer_.Restart();
}

bool Watchdog::IsExpired() const {
    return timer_.IsExpired();
}

}  // namespace Gateway::System

namespace libcpp {

WatchdogThread::WatchdogThread(const std::filesystem::path& virtualPath) : path_(virtualPath) {}

boost::shared_ptr<Gateway::System::Watchdog> WatchdogThread::Create(uint32_t timeoutMs, const std::string& comment) {
    auto watchdog = boost::make_shared<Gateway::System::Watchdog>(timeoutMs, comment);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(Entry{watchdog, false});
    }
    LOG4CXX_INFO(WatchdogLogger(), "Create Wathcdog for \"" << comment << "\", timeout: " << timeoutMs << "ms");
    return watchdog;
}

void WatchdogThread::KickAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (auto w = entry.watchdog.lock()) w->Kick();
        // Clearing the flag lets a later expiry of the same entry be logged again.
        entry.reported = false;
    }
}

bool WatchdogThread::main() {
    bool alive = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // The shared_ptr keeps the entry alive through the checks below, even if its owner
            // lets go meanwhile.
            auto w = it->watchdog.lock();
            if (!w) {  // its owner is gone: no longer supervised
                it = entries_.erase(it);
                continue;
            }
            if (w->IsExpired()) {
                alive = false;
                if (!it->reported) {
                    LOG4CXX_ERROR(WatchdogLogger(), "Watchdog expired: \"" << w->GetComment() << "\", timeout: "
                                                                           << w->GetTimeoutMs() << "ms");
                    it->reported = true;
                }
            } else {
                it->reported = false;
            }
            ++it;
        }
    }
    // A single expired entry leaves the file as it was, so its time goes stale. A failed write is
    // only logged and does not change the result.
    if (alive && !path_.empty()) {
        if (!Refresh(std::to_string(TimerNow().tv_sec) + "\n"))
            LOG4CXX_WARN(WatchdogLogger(), "Cannot write watchdog file " << path_.string());
    }
    return alive;
}

// The text is written over the old one in place, and the file is cut only when the old text was
// longer: the file is not emptied and refilled each second (on some file systems, emptying a file
// frees its blocks and starts its write-back when it is closed).
bool WatchdogThread::Refresh(const std::string& text) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        // A short write goes on at offset done and an interrupted one is repeated; a return of 0
        // counts as failure, so the loop cannot spin.
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    struct stat st {};
    if (ok && ::fstat(fd, &st) == 0) {
        // An 11-byte old text under a 10-byte new one would keep its last byte.
        if (st.st_size > static_cast<off_t>(text.size())) ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    } else {
        ok = false;
    }
    // close stands first in the condition so that the descriptor is released even when writing
    // failed.
    return ::close(fd) == 0 && ok;
}

std::vector<std::string> WatchdogThread::ExpiredEntries() const {
    std::vector<std::string> expired;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_)
        if (auto w = entry.watchdog.lock(); w && w->IsExpired()) expired.push_back(w->GetComment());
    return expired;
}

}  // namespace libcpp
