/*
 * Finds the provider process by its exact command line, remembers it and later reports when it has
 * gone; it can also list and end other providers started with the same socket arguments. A
 * ProcessTable supplies a fresh snapshot for each question, and a process is recognised by pid and
 * arguments together. Find adds to the remembered list, Running removes from it. That list and the
 * check counter are guarded by the mutex, but Find does not lock it, so its caller must hold the
 * lock.
 */
#include "iec61850/ClientProviderControl.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>

namespace Gateway::Protocol::Iec61850 {

namespace {

// Reads the processes from a directory laid out like Linux /proc. Each List call walks it anew and
// keeps nothing between calls.
class ProcFileSystemTable : public ProcessTable {
public:
    explicit ProcFileSystemTable(std::filesystem::path root) : root_(std::move(root)) {}
    std::vector<ProcessEntry> List() const override {
        std::vector<ProcessEntry> entries;
        std::error_code ec;
        // The error_code forms do not throw on a directory error: an unreadable root gives an
        // empty list, and an error on the way ends the walk with the entries found so far.
        for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Process directories have purely numeric names, so entries such as "self" are passed
            // over. The cast matters because isdigit is undefined for negative char values.
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                continue;
            ProcessEntry entry;
            entry.pid = std::stol(name);
            if (!ReadCommandLine(it->path() / "cmdline", entry.argv)) continue;
            entry.parent = ReadParent(it->path() / "stat");
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    // The NUL-separated arguments; false for a process without one (kernel threads, zombies,
    // processes gone meanwhile: reading the file of a process that has just ended fails with
    // ESRCH, which the stream library throws).
    static bool ReadCommandLine(const std::filesystem::path& file, std::vector<std::string>& argv) {
        std::string text;
        try {
            std::ifstream in(file, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            return false;
        }
        if (text.empty()) return false;
        std::size_t start = 0;
        // Each NUL closes one argument: "a", NUL, NUL, "b", NUL gives "a", "" and "b". Empty
        // arguments are kept, and the closing NUL adds none, because start then equals the size.
        while (start < text.size()) {
            std::size_t end = text.find('\0', start);
            // The last argument may lack its NUL; it then runs to the end of the text.
            if (end == std::string::npos) end = text.size();
            argv.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return true;
    }
    // The fourth field of stat, after the command name in parentheses (which may hold blanks).
    static long ReadParent(const std::filesystem::path& file) {
        std::string text;
        try {
            std::ifstream in(file);
            std::getline(in, text);
        } catch (const std::exception&) {
            return 0;  // gone meanwhile
        }
        // Searches from the end because the name may itself hold a ')'. For "12 (a) b) S 7" the
        // rest is " S 7", which gives state "S" and parent 7.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        return parent;
    }

    std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<ProcessTable> SystemProcessTable(const std::filesystem::path& root) {
    return std::make_shared<ProcFileSystemTable>(root);
}

ProviderControl::ProviderControl(std::shared_ptr<ProcessTable> table, Launcher launcher, Ender ender)
    : table_(std::move(table)), launcher_(std::move(launcher)), ender_(std::move(ender)) {
    // A missing ender becomes one that does nothing, so End can call it without a test. The
    // launcher gets no such replacement.
    if (!ender_) ender_ = [](long) { return false; };
}

// The test for pid > 0 is essential: kill with 0 signals the caller's own process group and with
// -1 every process it may signal. True means the signal was sent, not that the process has ended.
bool ProviderControl::Interrupt(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGINT) == 0; }

ProviderControl& ProviderControl::Shared() {
    static ProviderControl control(
        SystemProcessTable(),
        [](const std::vector<std::string>& command) { return libcpp::RunCommand(command); }, &Interrupt);
    return control;
}

// Returns 0 when no process has exactly these arguments, and then remembers nothing.
long ProviderControl::Find(const std::vector<std::string>& commandLine) {
    std::vector<ProcessEntry> matches;
    for (ProcessEntry& entry : table_->List())
        if (entry.argv == commandLine) matches.push_back(std::move(entry));
    if (matches.empty()) return 0;
    std::set<long> pids;
    for (const ProcessEntry& entry : matches) pids.insert(entry.pid);
    // A forked child shows the same arguments as its parent. With pid 100 (parent 1) and pid 101
    // (parent 100), 100 is chosen because 1 is not among the matches. If no entry qualifies, the
    // first match is used.
    const auto daemon = std::find_if(matches.begin(), matches.end(),
                                     [&pids](const ProcessEntry& entry) { return pids.count(entry.parent) == 0; });
    const ProcessEntry& found = daemon != matches.end() ? *daemon : matches.front();
    // The arguments are kept with the pid so that Running can tell a reused pid from the old
    // process.
    pids_.push_back({found.pid, found.argv});
    return found.pid;
}

std::vector<ProcessEntry> ProviderControl::OthersOnSocket(const std::vector<std::string>& commandLine) const {
    // Arguments 2 and 3 are read below, so a shorter command line can have no rivals and gives an
    // empty list.
    if (commandLine.size() < 4) return {};
    const auto program = [](const std::string& path) { return std::filesystem::path(path).filename(); };
    std::vector<ProcessEntry> others;
    for (ProcessEntry& entry : table_->List()) {
        const std::vector<std::string>& argv = entry.argv;
        // A process with exactly our command line is not one of the others; Find deals with that
        // one.
        if (argv.size() < 4 || argv == commandLine) continue;
        // Only the file name of the program counts, so the same program started through another
        // path still matches.
        if (program(argv[0]) != program(commandLine[0]) || argv[1] != "-d" || argv[2] != commandLine[2] ||
            argv[3] != commandLine[3])
            continue;
        others.push_back(std::move(entry));
    }
    // The daemon, the one whose parent is none of them, first.
    std::set<long> pids;
    for (const ProcessEntry& entry : others) pids.insert(entry.pid);
    std::stable_partition(others.begin(), others.end(),
                          [&pids](const ProcessEntry& entry) { return pids.count(entry.parent) == 0; });
    return others;
}

// Signals each process once, then looks every 50 ms until all are gone. False means that time ran
// out or a stop was requested; the processes may then still be running.
bool ProviderControl::End(const std::vector<ProcessEntry>& processes, std::chrono::milliseconds wait,
                          const std::function<bool()>& stopRequested) const {
    for (const ProcessEntry& process : processes) ender_(process.pid);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::vector<ProcessEntry> now = table_->List();
        const bool anyLeft = std::any_of(processes.begin(), processes.end(), [&now](const ProcessEntry& process) {
            // A pid now used with other arguments belongs to a new process, so the old one counts
            // as ended.
            return std::any_of(now.begin(), now.end(), [&process](const ProcessEntry& entry) {
                return entry.pid == process.pid && entry.argv == process.argv;
            });
        });
        if (!anyLeft) return true;
        // Tested after the look at the table, so even a wait of 0 gets one look, and processes
        // that ended just in time still give true.
        if (std::chrono::steady_clock::now() >= end || stopRequested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool ProviderControl::Running(const std::function<bool()>& stopRequested, std::vector<long>* gone) {
    std::unique_lock<std::mutex> lock = TryLock();
    // If another thread holds the lock the answer is simply true, so the caller never waits here.
    if (!lock.owns_lock()) return true;
    // Only every checkInterval_-th call reads the process table. With an interval of 3, calls 1
    // and 2 return true at once and call 3 checks and restarts the count.
    if (++checkCount_ < checkInterval_) return true;
    checkCount_ = 0;
    if (pids_.empty()) return true;
    const std::vector<ProcessEntry> processes = table_->List();
    bool running = true;
    // A stop request ends the loop early; entries not yet looked at stay remembered for the next
    // check.
    for (auto it = pids_.begin(); it != pids_.end() && !stopRequested();) {
        const bool alive = std::any_of(processes.begin(), processes.end(), [&it](const ProcessEntry& entry) {
            return entry.pid == it->pid && entry.argv == it->argv;
        });
        if (alive) {
            ++it;
            continue;
        }
        if (gone != nullptr) gone->push_back(it->pid);
        // A lost process is forgotten at once, so its loss is reported a single time and the next
        // check no longer sees it.
        it = pids_.erase(it);
        running = false;
    }
    return running;
}

std::vector<long> ProviderControl::RememberedPids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long> pids;
    for (const Remembered& r : pids_) pids.push_back(r.pid);
    return pids;
}

void ProviderControl::SetCheckInterval(unsigned calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An interval of 0 is raised to 1, which means a check on every call. Clearing the counter
    // makes the new interval start in full.
    checkInterval_ = std::max(calls, 1u);
    checkCount_ = 0;
}

unsigned ProviderControl::CheckCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checkCount_;
}

}  // namespace Gateway::Protocol::Iec61850
