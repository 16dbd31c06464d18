#pragma once
// The provider daemons of the process's IEC 61850 clients: finding a running mmsprovd by its
// command line in the process table, starting one, and noticing that a daemon a client found
// has gone. All clients of the process share one ProviderControl (one daemon per provider
// address and port) and take its lock only by trying, so no client waits for another.
#include <chrono>
#include <filesystem>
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

// The processes of this machine, from /proc/<pid>/cmdline and /proc/<pid>/stat (a test names
// another root).
std::shared_ptr<ProcessTable> SystemProcessTable(const std::filesystem::path& root = "/proc");

class ProviderControl {
public:
    // Runs a program given as an argument vector and waits for it (libcpp::RunCommand).
    using Launcher = std::function<libcpp::CommandResult(const std::vector<std::string>&)>;
    // Asks a process to end; false when it could not be asked.
    using Ender = std::function<bool(long pid)>;
    // Every kCheckInterval-th call of Running (over all clients) looks at the process table,
    // unless the setting "iec61850.provider.check-interval" says otherwise.
    static constexpr unsigned kCheckInterval = 50;

    // Without an ender no process is asked to end.
    ProviderControl(std::shared_ptr<ProcessTable> table, Launcher launcher, Ender ender = {});

    // The one of the process: the system's process table, libcpp::RunCommand, Interrupt.
    static ProviderControl& Shared();
    // Sends SIGINT, on which mmsprovd closes its listener and ends; false when it could not be sent.
    static bool Interrupt(long pid);

    // The lock, owned when it was free.
    std::unique_lock<std::mutex> TryLock() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }

    // Under the lock. Looks for a process with exactly this command line; the daemon itself
    // wins over its connection children (which show the same line). A found daemon's process
    // number is remembered; the process number, or 0 when none runs.
    long Find(const std::vector<std::string>& commandLine);
    // Under the lock. Runs the command and waits for its first process (the daemon detaches).
    libcpp::CommandResult Start(const std::vector<std::string>& command) const { return launcher_(command); }

    // Under the lock. The processes of a daemon that holds the socket of this command line
    // (mmsprovd in daemon mode on the same provider address and port) but runs with other
    // options or from another path: the daemon and its connection children, the daemon first.
    // Such a daemon keeps the new one from listening.
    std::vector<ProcessEntry> OthersOnSocket(const std::vector<std::string>& commandLine) const;
    // Under the lock. Asks each process to end and waits until none of them runs any more, up
    // to the time given or until stopRequested says so; true when all have ended.
    bool End(const std::vector<ProcessEntry>& processes, std::chrono::milliseconds wait,
             const std::function<bool()>& stopRequested) const;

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
    Ender ender_;
    std::mutex mutex_;
    std::vector<Remembered> pids_;
    unsigned checkCount_ = 0;
    unsigned checkInterval_ = kCheckInterval;
};

}  // namespace Gateway::Protocol::Iec61850
