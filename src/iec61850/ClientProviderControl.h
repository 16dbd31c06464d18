#pragma once
// The provider daemons of the process's IEC 61850 clients: finding a running mmsprovd by its
// command line in the process table, starting one, and noticing that a daemon a client found
// has gone. All clients of the process share one ProviderControl (one daemon per provider
// address and port) and take its lock only by trying, so no client waits for another.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/SysCall.h"

namespace Gateway::Protocol::Iec61850 {

// One process as the process table shows it.
struct ProcessEntry {
    long pid = 0;
    long parent = 0;
    std::vector<std::string> argv;  // the command line, one element per argument
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual std::vector<ProcessEntry> List() const = 0;
};

// The processes of this machine, from /proc/<pid>/cmdline and /proc/<pid>/stat.
std::shared_ptr<ProcessTable> SystemProcessTable();

class ProviderControl {
public:
    // Runs a program given as an argument vector and waits for it (libcpp::RunCommand).
    using Launcher = std::function<libcpp::CommandResult(const std::vector<std::string>&)>;
    // Every kCheckInterval-th call of Running (over all clients) looks at the process table,
    // unless the setting "iec61850.provider.check-interval" says otherwise.
    static constexpr unsigned kCheckInterval = 50;

    ProviderControl(std::shared_ptr<ProcessTable> table, Launcher launcher);

    // The one of the process: the system's process table, libcpp::RunCommand.
    static ProviderControl& Shared();

    // The lock, owned when it was free.
    std::unique_lock<std::mutex> TryLock() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }

    // Under the lock. Looks for a process with exactly this command line; the daemon itself
    // wins over its connection children (which show the same line). A found daemon's process
    // number is remembered; the process number, or 0 when none runs.
    long Find(const std::vector<std::string>& commandLine);
    // Under the lock. Runs the command and waits for its first process (the daemon detaches).
    libcpp::CommandResult Start(const std::vector<std::string>& command) const { return launcher_(command); }

    // Takes the lock itself: false only when a remembered daemon has gone (it is forgotten
    // then). A busy lock, the calls between two checks and an empty memory answer true. The
    // stop function ends the check early.
    bool Running(const std::function<bool()>& stopRequested, std::vector<long>* gone = nullptr);

    // Every how many calls of Running look at the process table (0 counts as 1); the count
    // so far starts again.
    void SetCheckInterval(unsigned calls);

    // What is remembered (tests).
    std::vector<long> RememberedPids();
    unsigned CheckCount();

private:
    struct Remembered {
        long pid;
        std::vector<std::string> argv;
    };

    std::shared_ptr<ProcessTable> table_;
    Launcher launcher_;
    std::mutex mutex_;
    std::vector<Remembered> pids_;
    unsigned checkCount_ = 0;
    unsigned checkInterval_ = kCheckInterval;
};

}  // namespace Gateway::Protocol::Iec61850
