/*
 * Implements one interface twice: once with system calls and tools, once by appending a line of
 * text per call to a file. GetSystemActions reads the setting at each call and hands out a shared
 * object for it, so a changed setting counts from the next call on, while holders of an earlier
 * object keep that one. Recorders are kept per path, so callers that name the same path share one
 * lock.
 */
#include "runtime/SystemActions.h"

#include "runtime/Settings.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace libcpp {

namespace {

// The microseconds are padded to six digits: 5 s and 42 us give 5.000042, not 5.42.
std::string TimeText(const timeval& time) {
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(time.tv_sec),
                  static_cast<long>(time.tv_usec));
    return text;
}

// Tool arguments go through RunCommand as separate words, which no shell splits. Reboot and
// Poweroff use SysCall and therefore return a wait status, not an exit code.
class RealSystemActions : public SystemActions {
public:
    bool SetSystemClock(const timeval& time) override { return ::settimeofday(&time, nullptr) == 0; }
    int SyncHardwareClock() override { return RunCommand({"hwclock", "-w", "-u"}).exitCode; }
    // Only whole seconds are passed on: 12.900000 becomes @12.
    int SetHardwareClock(const timeval& time) override {
        return RunCommand({"hwclock", "--set", "-u", "--date=@" + std::to_string(time.tv_sec)}).exitCode;
    }
    int Reboot(const std::string&) override { return SysCall("reboot"); }
    int Poweroff(const std::string&) override { return SysCall("poweroff"); }
    int KillAll(const std::string& processName) override { return RunCommand({"killall", processName}).exitCode; }
    CommandResult RunNetworkTool(const std::vector<std::string>& argv) override { return RunCommand(argv); }
};

// Tells whether a recorded word needs quotes to keep its borders visible: eth0 stays bare, an
// empty word or one with a space is quoted.
bool NeedsQuotes(const std::string& word) {
    if (word.empty()) return true;
    // isalnum is undefined for negative values, hence the unsigned char.
    for (unsigned char c : word)
        if (!(std::isalnum(c) || std::string("._/:=@+-,%").find(static_cast<char>(c)) != std::string::npos))
            return true;
    return false;
}

class RecordingSystemActions : public SystemActions {
public:
    explicit RecordingSystemActions(std::filesystem::path file) : file_(std::move(file)) {}

    // The comma drops Record's 0, which would convert to false, and reports success.
    bool SetSystemClock(const timeval& time) override { return Record("set-system-clock " + TimeText(time)), true; }
    int SyncHardwareClock() override { return Record("sync-hardware-clock"); }
    int SetHardwareClock(const timeval& time) override { return Record("set-hardware-clock " + TimeText(time)); }
    int Reboot(const std::string& reason) override { return Record("reboot " + reason); }
    int Poweroff(const std::string& reason) override { return Record("poweroff " + reason); }
    int KillAll(const std::string& processName) override { return Record("killall " + processName); }
    CommandResult RunNetworkTool(const std::vector<std::string>& argv) override {
        std::string line = "run";
        for (const auto& word : argv) line += " " + (NeedsQuotes(word) ? ShellQuote(word) : word);
        Record(line);
        return CommandResult{0, {}};
    }

private:
    // Returns 0 so that the overrides can pass it on as their success code. The lock keeps lines
    // from several threads whole, and closing the file each time hands the line over before the
    // call returns.
    int Record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream out(file_, std::ios::app);
        out << line << "\n";
        return 0;
    }

    std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SystemActions> MakeRealSystemActions() {
    return std::make_shared<RealSystemActions>();
}

std::shared_ptr<SystemActions> MakeRecordingSystemActions(const std::filesystem::path& file) {
    return std::make_shared<RecordingSystemActions>(file);
}

std::shared_ptr<SystemActions> GetSystemActions() {
    // Never destroyed: an object that ends after the statics (at exit) may still act.
    static auto* mutexHeld = new std::mutex();
    static auto* realHeld = new std::shared_ptr<SystemActions>();
    static auto* recordersHeld = new std::map<std::filesystem::path, std::shared_ptr<SystemActions>>();
    std::mutex& mutex = *mutexHeld;
    std::shared_ptr<SystemActions>& real = *realHeld;
    auto& recorders = *recordersHeld;

    std::filesystem::path record;
    auto& settings = Gateway::System::Settings::Instance();
    // Read before the local lock is taken, so that lock is never held during a call into Settings.
    if (settings.HasValue("system.actions.record")) record = settings.GetString("system.actions.record");

    std::lock_guard<std::mutex> lock(mutex);
    if (record.empty()) {
        if (!real) real = MakeRealSystemActions();
        return real;
    }
    // operator[] adds a null pointer for a new path, which the next line fills.
    auto& recorder = recorders[record];
    if (!recorder) recorder = MakeRecordingSystemActions(record);
    return recorder;
}

}  // namespace libcpp
