#pragma once
// Software watchdogs: supervised threads kick their entry within its time-out; a supervision
// pass (WatchdogThread::main, run once per call by a periodic task) checks every entry and,
// while all are alive, refreshes the virtual watchdog file that the system watchdog watches.
#include "runtime/Timer.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace Gateway::System {

class Watchdog {
public:
    Watchdog(uint32_t timeoutMs, const std::string& comment);
    // Restarts the entry's time-out.
    void Kick();
    bool IsExpired() const;
    uint32_t GetTimeoutMs() const { return timeoutMs_; }
    const std::string& GetComment() const { return comment_; }

private:
    uint32_t timeoutMs_;
    std::string comment_;
    libcpp::Timer timer_;
};

}  // namespace Gateway::System

namespace libcpp {

class WatchdogThread {
public:
    // The virtual watchdog file ("watchdog.vpath").
    explicit WatchdogThread(const std::filesystem::path& virtualPath);

    // A new supervised entry; logs "Create Wathcdog for "<comment>", timeout: <ms>ms". The
    // entry is supervised while its owner holds it.
    boost::shared_ptr<Gateway::System::Watchdog> Create(uint32_t timeoutMs, const std::string& comment);
    // Restarts every entry (after the clock was set).
    void KickAll();
    // One supervision pass: true when every entry was kicked within its time-out, in which
    // case the virtual watchdog file is refreshed; an entry found expired is logged once per
    // expiry.
    bool main();

    // Comments of the entries that are expired now.
    std::vector<std::string> ExpiredEntries() const;
    const std::filesystem::path& GetPath() const { return path_; }

private:
    // Writes the text as the whole content of the virtual watchdog file; false when that failed.
    bool Refresh(const std::string& text) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    struct Entry {
        boost::weak_ptr<Gateway::System::Watchdog> watchdog;
        bool reported = false;
    };
    std::vector<Entry> entries_;
};

}  // namespace libcpp
