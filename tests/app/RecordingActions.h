/*
 * Each override turns its call into one line of text and hands it to Record, which appends it
 * under the mutex and returns 0, so the machine itself is left alone. Tests read the lines back,
 * in call order, through Lines().
 */
#pragma once
// A system-actions stand-in that records each reboot and power-off together with whether the
// no-restart flag already existed at that moment.
#include "runtime/SystemActions.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace lumox::test {

class FlagCheckingActions : public libcpp::SystemActions {
public:
    explicit FlagCheckingActions(std::filesystem::path varDir) : varDir_(std::move(varDir)) {}

    // Record returns 0, which would convert to false, so the comma operator drops it and yields
    // true.
    bool SetSystemClock(const timeval&) override { return Record("set-system-clock"), true; }
    int SyncHardwareClock() override { return Record("sync-hardware-clock"); }
    int SetHardwareClock(const timeval&) override { return Record("set-hardware-clock"); }
    // Flags() looks at the disk while the argument is built, before the line is stored: with both
    // files present, reason "Clear Setup" becomes "reboot Clear Setup [no-restart] [clear-setup]".
    int Reboot(const std::string& reason) override { return Record("reboot " + reason + Flags()); }
    int Poweroff(const std::string& reason) override { return Record("poweroff " + reason + Flags()); }
    int KillAll(const std::string& name) override { return Record("killall " + name); }
    libcpp::CommandResult RunNetworkTool(const std::vector<std::string>&) override {
        Record("run");
        return {0, {}};
    }

    // Copies under the lock, so a test may read while a worker thread records.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::string Flags() const {
        std::string text;
        if (std::filesystem::exists(varDir_ / "no-restart-lumoxgw")) text += " [no-restart]";
        if (std::filesystem::exists(varDir_ / "clear_setup_on_boot")) text += " [clear-setup]";
        return text;
    }
    int Record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        return 0;
    }

    std::filesystem::path varDir_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace lumox::test
