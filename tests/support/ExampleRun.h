#pragma once
// An example's run.sh (examples/<name>/run.sh <build dir>) in a process group of its own, its
// output in a log file, ended with SIGINT as Ctrl-C would end it. Once the run has ended its
// lumox-app logs hold no ERROR or FATAL line beyond those the test allows: a test fails otherwise.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lumox::test {

// Option lines (for an example's LUMOX_EXTRA_OPTIONS) that move a unit's periodic interrogation,
// by default at 5 minutes past every hour of the clock, to an hour after its start: a test that
// counts interrogations then counts the same whatever the time of day it runs at.
inline std::string NoHourlyInterrogation(const std::string& moreOptions = "") {
    std::string lines = "protocol.periodical-gi.use-interval=true\nprotocol.periodical-gi.offset=01:00:00";
    if (!moreOptions.empty()) lines += "\n" + moreOptions;
    return lines;
}

// The ERROR and FATAL lines of lumox-app in the log file (lines of the examples' log layout,
// "hh:mm:ss.mmm LEVEL logger - message") that contain none of the allowed texts.
std::vector<std::string> UnexpectedErrorLines(const std::filesystem::path& log,
                                              const std::vector<std::string>& allowed = {});
// A test failure that lists those lines, when there are any.
void ExpectNoUnexpectedErrorLines(const std::filesystem::path& log, const std::vector<std::string>& allowed = {});

// The WARN lines of lumox-app in the log file that contain none of the allowed texts.
std::vector<std::string> UnexpectedWarnLines(const std::filesystem::path& log, const std::vector<std::string>& allowed);
// The WARN lines that a healthy run of an example may write: the texts the README's
// troubleshooting section lists (its items "- `<text>` ...").
std::vector<std::string> HealthyRunWarnings();

// Ends (SIGTERM) the processes whose command line names a path below the directory: what a run
// there leaves behind on purpose, as the IEC 61850 examples' provider daemon, which outlives the
// unit for its supervisor to end.
void EndProcessesOf(const std::filesystem::path& dir);
// The processes whose command line names a path below the directory (zombies name none).
std::vector<pid_t> ProcessesOf(const std::filesystem::path& dir);

// How many times `what` stands in the text.
std::size_t CountIn(const std::string& text, const std::string& what);

// The examples of the tree: the folders of examples/ that hold a run.sh.
std::set<std::string> ExamplesInTree();
// The environment variables of the example's run.sh that choose its TCP ports.
std::set<std::string> ExamplePortVariables(const std::string& example);
// The environment of a run of the example on ports of the test's choosing: LUMOX_RUN_DIR, and a
// free port for each of its port variables.
std::map<std::string, std::string> ExampleEnvironment(const std::string& example, const std::filesystem::path& runDir);
// The same with ports at least 200 apart, so that a port a program derives from one of them (the
// web server's websocket port, its web port + 10) is told apart: the variable it derives from is
// the one just below it.
std::map<std::string, std::string> SpacedExampleEnvironment(const std::string& example,
                                                            const std::filesystem::path& runDir);
// The TCP ports on which the processes of a run listen: those of the process group and those whose
// command line names a path below the directory (a daemon that left the group). Ports of the
// system's ephemeral range (chosen by the system at bind) are left out.
std::set<uint16_t> ListeningPortsOf(pid_t group, const std::filesystem::path& dir);
// The example's name as a test's name: its '-' made '_'.
std::string ExampleTestName(std::string example);

// The ports of one unit of examples/redundant-pair: its field device's, its 104 station's and
// its partner's transmit and receive ports.
struct PairUnitPorts {
    uint16_t field = 0;
    uint16_t scada = 0;
    uint16_t tx = 0;
    uint16_t rx = 0;
};
// The environment of one unit of examples/redundant-pair ("primary" or "secondary") in its run
// directory, on the link port and its own ports, its field device run by the test.
std::map<std::string, std::string> PairUnitEnvironment(const std::string& role, const std::filesystem::path& runDir,
                                                       uint16_t link, const PairUnitPorts& ports,
                                                       unsigned initialWaitMs, const std::string& sharedKey);

class ExampleRun {
public:
    // Starts the example with the environment variables added (LUMOX_RUN_DIR among them).
    ExampleRun(const std::string& example, const std::filesystem::path& log,
               const std::map<std::string, std::string>& environment);
    // Ends the run as Stop does, and then what it left behind in its run directory.
    ~ExampleRun();
    ExampleRun(const ExampleRun&) = delete;
    ExampleRun& operator=(const ExampleRun&) = delete;

    // True once the run's log holds the text `count` times (within the limit).
    bool WaitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const;

    // True when the program ended within 30 s of Ctrl-C; its exit code in `code`
    // (-1 when a signal ended it). A program that does not end is killed.
    bool Stop(int* code = nullptr) { return EndWith(SIGINT, code); }
    // The same with SIGTERM, as a service manager ends a program.
    bool Terminate(int* code = nullptr) { return EndWith(SIGTERM, code); }
    // True when the program ended by itself within the time; its exit code in `code`.
    bool EndsWithin(std::chrono::milliseconds limit, int* code = nullptr);
    // Ends the example's process group at once with SIGKILL, as a power cut would.
    void Kill();

    // An ERROR or FATAL line that contains the text is what the test brings about: the end of the
    // run does not count it as a fault. Call before the run ends.
    void AllowError(const std::string& text) { allowed_.push_back(text); }
    // The process of the example's run.sh (-1 once it ended); a run.sh that becomes its program
    // (exec) is that program's process.
    pid_t Pid() const { return pid_; }
    // The lumox-app logs of the run: its log file and the logs of further units that run.sh
    // writes at the top of the run directory (<run dir>/*.log).
    std::vector<std::filesystem::path> UnitLogs() const;

private:
    bool EndWith(int signal, int* code);
    // Once the program has ended: a test failure for every line UnexpectedErrorLines gives.
    void CheckErrors();

    pid_t pid_ = -1;
    std::filesystem::path log_;
    std::filesystem::path runDir_;
    std::vector<std::string> allowed_;
    bool checked_ = false;
};

}  // namespace lumox::test
