/*
 * Forks an example's run.sh into its own process group, sends its output to a log, ends it and
 * then scans the logs for unexpected ERROR and FATAL lines. A positive pid_ means a run not yet
 * reaped: the ending methods reap it, forget the group, set pid_ to -1 and only then check the
 * logs. The free functions around the class prepare a run's environment from the port variables
 * found in run.sh, and search /proc for the processes and listening ports of a run. Processes that
 * left the group are found by a run directory path in their command line.
 */
#include "support/ExampleRun.h"

#include "support/FreePort.h"
#include "support/ProcessGroups.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumox::test {

namespace {

// "hh:mm:ss.mmm LEVEL logger - message", the level padded to five characters: where the level
// ends, and whether it is ERROR or FATAL. (Read by hand: a line can be long.)
constexpr std::size_t kLevelEnd = 18;

// The line's level ("ERROR ", "WARN  ", ...), or "" for a line of another layout.
std::string LevelOf(const std::string& line) {
    // A pattern for the first 13 characters: a '0' stands for any digit, the other characters for
    // themselves.
    static const char kTime[] = "00:00:00.000 ";
    if (line.size() <= kLevelEnd + 1) return "";
    // sizeof counts the closing null, so i + 1 stops the loop at index 12, the space after the
    // time.
    for (std::size_t i = 0; i + 1 < sizeof kTime; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kTime[i] == '0' ? !digit : line[i] != kTime[i]) return "";
    }
    // The five padded characters and the space after them: "12:34:56.789 WARN  app - x" gives
    // "WARN  ". Callers must compare with all six characters.
    return line.substr(13, 6);
}

bool IsErrorLine(const std::string& line) {
    const std::string level = LevelOf(line);
    return level == "ERROR " || level == "FATAL ";
}

}  // namespace

// Reports with EXPECT, not ASSERT, so a failure is recorded and the caller goes on, to the next
// log for example.
void ExpectNoUnexpectedErrorLines(const std::filesystem::path& log, const std::vector<std::string>& allowed) {
    const auto lines = UnexpectedErrorLines(log, allowed);
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    if (!lines.empty()) {
        // The run directory goes with the test: what led to the first of them goes with the failure.
        constexpr std::size_t kContext = 40;
        // A sliding window: the 41st line pushes out the oldest, so at most the 40 lines nearest
        // to the error stay.
        std::vector<std::string> before;
        std::ifstream in(log);
        // Comparing by text finds the right place: an identical line further up would itself have
        // been unexpected, and so the first.
        for (std::string line; std::getline(in, line) && line != lines.front();) {
            before.push_back(line);
            if (before.size() > kContext) before.erase(before.begin());
        }
        text += "\nthe lines before the first:";
        for (const auto& line : before) text += "\n    " + line;
    }
    EXPECT_TRUE(lines.empty()) << log.string() << " has ERROR or FATAL lines of its own making:" << text;
}

// Texts match anywhere in the line, logger name included. An empty allowed text would match every
// line and so hide all errors. A log that cannot be opened gives no lines.
std::vector<std::string> UnexpectedErrorLines(const std::filesystem::path& log,
                                              const std::vector<std::string>& allowed) {
    std::vector<std::string> unexpected;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!IsErrorLine(line)) continue;
        bool allow = false;
        for (const std::string& text : allowed) allow = allow || line.find(text) != std::string::npos;
        if (!allow) unexpected.push_back(line);
    }
    return unexpected;
}

std::vector<std::string> UnexpectedWarnLines(const std::filesystem::path& log, const std::vector<std::string>& allowed) {
    std::vector<std::string> unexpected;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (LevelOf(line) != "WARN  ") continue;
        bool allow = false;
        for (const std::string& text : allowed) allow = allow || line.find(text) != std::string::npos;
        if (!allow) unexpected.push_back(line);
    }
    return unexpected;
}

// The README is the source of the list, so rewording an item there changes what tests using this
// list accept.
std::vector<std::string> HealthyRunWarnings() {
    std::vector<std::string> texts;
    std::istringstream in(TempDir::Read(SourcePath("README.md")));
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        // Each second-level heading switches the section on or off; "### " headings do not match
        // and leave it as it is.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Troubleshooting";
        if (!inSection || line.rfind("- `", 0) != 0) continue;
        const std::size_t end = line.find('`', 3);
        // In "- `link down` ..." the text starts at 3 and the closing backtick is at 12, which
        // gives 9 characters. An empty pair of backticks is dropped, since an empty text would
        // allow every line.
        if (end != std::string::npos && end > 3) texts.push_back(line.substr(3, end - 3));
    }
    return texts;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" stands twice in
// "aaa".
std::size_t CountIn(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::set<std::string> ExamplesInTree() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SourcePath("examples"))) {
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "run.sh")) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// Searches the script's plain text, so a name in a comment counts too, and the set folds repeated
// mentions into one. "${LUMOX_LINK_PORT:-2404}" gives LUMOX_LINK_PORT. The text must stay a named
// variable, because the regex iterators point into it.
std::set<std::string> ExamplePortVariables(const std::string& example) {
    const std::string text = TempDir::Read(SourcePath("examples/" + example + "/run.sh"));
    std::set<std::string> names;
    const std::regex variable("LUMOX_[A-Z_]*PORT[A-Z_]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable); it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

std::map<std::string, std::string> ExampleEnvironment(const std::string& example, const std::filesystem::path& runDir) {
    std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", runDir.string()}};
    for (const std::string& port : ExamplePortVariables(example)) {
        environment[port] = std::to_string(FreePortNumber());
    }
    return environment;
}

std::map<std::string, std::string> SpacedExampleEnvironment(const std::string& example,
                                                            const std::filesystem::path& runDir) {
    std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", runDir.string()}};
    std::vector<unsigned> taken;
    // Process id and clock together give test processes that run side by side different sequences
    // of candidates.
    std::minstd_rand random(static_cast<unsigned>(::getpid()) * 7919u +
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (const std::string& variable : ExamplePortVariables(example)) {
        for (int tries = 0;; ++tries) {
            if (tries > 20000) throw std::runtime_error("no free spaced port number");
            // Gives 20000 to 31999, below 32768, the usual start of the ephemeral range, whose
            // ports ListeningPortsOf leaves out.
            const unsigned candidate = 20000 + random() % 12000;
            bool apart = true;
            // Subtracts the smaller from the larger because unsigned numbers would wrap below
            // zero. With 20000 taken, 20150 is refused and 20200 passes.
            for (unsigned other : taken) apart = apart && (candidate > other ? candidate - other : other - candidate) >= 200;
            const auto number = static_cast<uint16_t>(candidate);
            // The lease comes last, so that a candidate refused for its distance or as not
            // bindable never takes one.
            if (!apart || !freeport::Bindable(number) || !freeport::TakeLease(number)) continue;
            taken.push_back(candidate);
            environment[variable] = std::to_string(candidate);
            break;
        }
    }
    return environment;
}

// Joins two views of /proc: the socket tables give inode and port but no process, and the
// descriptor links of a process give the inodes it holds.
std::set<uint16_t> ListeningPortsOf(pid_t group, const std::filesystem::path& dir) {
    // The listening sockets of the machine: their inode and port.
    std::map<std::string, uint16_t> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(TempDir::Read(table));
        std::string line;
        std::getline(in, line);  // the head
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            // State 0A is a listening socket in the kernel's table.
            if (state != "0A" || colon == std::string::npos) continue;
            // Address and port are in hexadecimal: "0100007F:0968" gives port 2408.
            listening[inode] = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    unsigned ephemeral = 32768;
    // Only the first number, the lower end of the range, is taken; an empty text leaves 32768 in
    // place.
    std::istringstream(TempDir::Read("/proc/sys/net/ipv4/ip_local_port_range")) >> ephemeral;
    // The closing slash keeps a directory "run1" from matching the paths of "run10".
    const std::string below = dir.string() + "/";
    std::set<uint16_t> ports;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The process group: the fifth field of stat, after the command's parenthesis.
        const std::string stat = TempDir::Read(it->path() / "stat");
        // The last parenthesis counts, because a command name may itself hold spaces and
        // parentheses. After "42 (a) b)" the fields " S 1 40" give the group 40.
        const std::size_t close = stat.rfind(')');
        long pgrp = -1;
        if (close != std::string::npos) {
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            long parent = 0;
            fields >> state >> parent >> pgrp;
        }
        // A stat without a group leaves pgrp at -1, and the command line alone then decides.
        if (pgrp != group && TempDir::Read(it->path() / "cmdline").find(below) == std::string::npos) continue;
        std::error_code fdError;
        // With an error code, a process that ends meanwhile or whose descriptors may not be read
        // is passed over instead of throwing.
        for (std::filesystem::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(fd->path(), linkError).string();
            if (linkError || target.rfind("socket:[", 0) != 0) continue;
            // Cuts the inode out of the link: "socket:[123]" has 12 characters, so 3 are taken
            // from position 8.
            const auto found = listening.find(target.substr(8, target.size() - 9));
            if (found != listening.end() && found->second < ephemeral) ports.insert(found->second);
        }
    }
    return ports;
}

// Works on its own copy of the name. GoogleTest takes only letters, digits and underscores in the
// names of parameterized tests.
std::string ExampleTestName(std::string example) {
    std::replace(example.begin(), example.end(), '-', '_');
    return example;
}

// Any role but "primary" gets the secondary's prefix, while LUMOX_UNIT carries the role as given.
std::map<std::string, std::string> PairUnitEnvironment(const std::string& role, const std::filesystem::path& runDir,
                                                       uint16_t link, const PairUnitPorts& ports,
                                                       unsigned initialWaitMs, const std::string& sharedKey) {
    // The role's own port variables, as the pair's run takes them.
    const std::string prefix = role == "primary" ? "LUMOX_PRIMARY_" : "LUMOX_SECONDARY_";
    return {{"LUMOX_UNIT", role},
            {"LUMOX_RUN_DIR", runDir.string()},
            {"LUMOX_LINK_PORT", std::to_string(link)},
            {prefix + "FIELD_PORT", std::to_string(ports.field)},
            {prefix + "SCADA_PORT", std::to_string(ports.scada)},
            {"LUMOX_TX_PORT", std::to_string(ports.tx)},
            {"LUMOX_RX_PORT", std::to_string(ports.rx)},
            {"LUMOX_INITIAL_WAIT", std::to_string(initialWaitMs)},
            {"LUMOX_FIELD_DEVICE", "external"},
            {"LUMOX_SHARED_KEY", sharedKey}};
}

// The result is a snapshot: a process in it may have ended by the time the caller uses its number.
std::vector<pid_t> ProcessesOf(const std::filesystem::path& dir) {
    const std::string below = dir.string() + "/";
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (TempDir::Read(it->path() / "cmdline").find(below) == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Sends the signal without waiting for the processes to end, and passes over those that are
// already gone.
void EndProcessesOf(const std::filesystem::path& dir) {
    for (pid_t pid : ProcessesOf(dir)) kill(pid, SIGTERM);
}

// Stop does nothing when the run has already ended. The check for an empty directory is vital: the
// search would otherwise be for "/" and end processes that have nothing to do with the test.
ExampleRun::~ExampleRun() {
    Stop();
    // What a test that failed early leaves of its run (a daemon the run started).
    if (!runDir_.empty()) EndProcessesOf(runDir_);
}

ExampleRun::ExampleRun(const std::string& example, const std::filesystem::path& log,
                       const std::map<std::string, std::string>& environment)
    : log_(log) {
    const auto runDir = environment.find("LUMOX_RUN_DIR");
    if (runDir != environment.end()) runDir_ = runDir->second;
    pid_ = fork();
    if (pid_ == 0) {
        // Child and parent both set the group, so it exists whichever runs first: before bash
        // starts anything, and before the parent signals -pid_.
        setpgid(0, 0);
        // This open empties the log, so it comes before stderr is opened to append to the same
        // file.
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        // The last argument replaces values that the test's own environment already holds.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const std::string script = SourcePath("examples/" + example + "/run.sh").string();
        execl("/bin/bash", "bash", script.c_str(), LUMOX_BINARY_DIR, static_cast<char*>(nullptr));
        // Reached only when bash could not be started; without it the child would go on as a
        // second copy of the test.
        _exit(127);
    }
    setpgid(pid_, pid_);
    KeepGroupWithTest(pid_);
}

// Reads the whole log anew at each try and is content with more than `count` hits.
bool ExampleRun::WaitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    return WaitFor([&] { return CountIn(TempDir::Read(log_), text) >= count; }, limit);
}

// False leaves the run going, so that it can still be stopped later. A run that had already ended
// gives true and leaves `code` untouched, as does a timeout.
bool ExampleRun::EndsWithin(std::chrono::milliseconds limit, int* code) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once waitpid has reaped the process, the system may give its number to another, so
            // the group and pid_ are dropped before anything else happens.
            ForgetGroup(pid_);
            pid_ = -1;
            if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            CheckErrors();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The negative number addresses the whole group. SIGKILL cannot be caught, so the wait that
// follows needs no time limit.
void ExampleRun::Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ForgetGroup(pid_);
    pid_ = -1;
    CheckErrors();
}

// Signals the whole group, as a terminal does on Ctrl-C, but waits for the group's leader only.
// The 1500 tries of 20 ms make the 30 s; after them the group is killed, `code` stays untouched
// and the result is false.
bool ExampleRun::EndWith(int signal, int* code) {
    if (pid_ <= 0) return true;
    kill(-pid_, signal);
    int status = 0;
    for (int i = 0; i < 1500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ForgetGroup(pid_);
            pid_ = -1;
            if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            CheckErrors();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    ForgetGroup(pid_);
    pid_ = -1;
    CheckErrors();
    return false;
}

std::vector<std::filesystem::path> ExampleRun::UnitLogs() const {
    std::vector<std::filesystem::path> logs{log_};
    std::error_code ec;
    if (runDir_.empty()) return logs;
    for (std::filesystem::directory_iterator it(runDir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".log" || !it->is_regular_file()) continue;
        // The run's own log may lie in the run directory and is already first in the list.
        // Comparing the files and not the spelling of their paths keeps its errors from being
        // reported twice.
        if (std::filesystem::equivalent(it->path(), log_, ec)) continue;
        logs.push_back(it->path());
    }
    return logs;
}

// The only place that reads allowed_, which is why a text added after the run's end has no effect.
// The flag keeps the logs from being reported a second time.
void ExampleRun::CheckErrors() {
    if (checked_) return;
    checked_ = true;
    for (const auto& log : UnitLogs()) ExpectNoUnexpectedErrorLines(log, allowed_);
}

}  // namespace lumox::test
