// lumox-app on examples/iec61850-sim: two IEC 61850 clients of one provider daemon, which the
// first starts and the second finds, associations with the simulated IED, the structure
// readout, a refused association, a killed daemon started again, an outside-managed daemon,
// the program's end in order, and the road through the example's Modbus slave to a pymodbus
// control centre and back to the IED. Each test ends the daemons it caused, by process number.
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/ProcessState.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using lumox::test::StateOf;

namespace {

// Polls every 50 ms: the conditions read logs and the process table.
bool PollUntil(const std::function<bool()>& condition, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The processes whose command line contains the text: process number and arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> ProcessesWith(const std::string& text) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = TempDir::Read(it->path() / "cmdline");
        if (line.find(text) == std::string::npos) continue;
        std::vector<std::string> argv;
        std::istringstream parts(line);
        for (std::string arg; std::getline(parts, arg, '\0');) argv.push_back(arg);
        found.emplace_back(static_cast<pid_t>(std::stol(name)), argv);
    }
    return found;
}

std::vector<pid_t> ZombieChildrenOf(pid_t parent) {
    std::vector<pid_t> zombies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto state = StateOf(static_cast<pid_t>(std::stol(name)));
        if (state.second == parent && state.first == 'Z') zombies.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return zombies;
}

// examples/iec61850-sim/run.sh in a directory of the test; run.sh becomes lumox-app.
class ExampleRun {
public:
    // pauseMs: the daemon's pause after each connection it accepts and before it closes a
    // released one (empty: its own 5 s).
    ExampleRun(const TempDir& dir, uint16_t port, const std::string& extraOptions = "", const std::string& pauseMs = "")
        : run_(dir / "unit"), log_(dir / "run.log"), port_(port), scadaPort_(lumox::test::FreePortNumber()),
          pauseMs_(pauseMs) {
        std::filesystem::create_directories(run_ / "ied-state");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            freopen(log_.c_str(), "w", stdout);
            freopen(log_.c_str(), "a", stderr);
            setenv("LUMOX_RUN_DIR", run_.c_str(), 1);
            setenv("LUMOX_PROVIDER_PORT", std::to_string(port).c_str(), 1);
            setenv("LUMOX_SCADA_PORT", std::to_string(scadaPort_).c_str(), 1);
            setenv("LUMOX_LOG_LEVEL", "trace", 1);
            setenv("LUMOX_EXTRA_OPTIONS", extraOptions.c_str(), 1);
            if (!pauseMs.empty()) setenv("LUMOX_PROVIDER_PAUSE_MS", pauseMs.c_str(), 1);
            const std::string script = SourcePath("examples/iec61850-sim/run.sh").string();
            execl("/bin/bash", "bash", script.c_str(), LUMOX_BINARY_DIR, static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~ExampleRun() {
        Stop(SIGINT);
        // The daemons this run caused end with it (the program leaves them to the next start).
        for (const auto& daemon : Daemons()) ::kill(daemon.first, SIGKILL);
    }

    // Ends the program with the signal; its exit code, or -1 when it did not end in time.
    int Stop(int signal) {
        if (pid_ <= 0) return code_;
        ::kill(pid_, signal);
        int status = 0;
        if (!PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 40000)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            code_ = -1;
        } else {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        lumox::test::ExpectNoUnexpectedErrorLines(log_, allowed_);
        return code_;
    }

    // An ERROR line that the test brings about: the end of the run does not count it as a fault.
    void AllowError(const std::string& text) { allowed_.push_back(text); }
    pid_t Pid() const { return pid_; }
    uint16_t ScadaPort() const { return scadaPort_; }
    std::string Log() const { return TempDir::Read(log_); }
    std::size_t Count(const std::string& text) const {
        const std::string log = Log();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool WaitForLog(const std::string& text, std::size_t times = 1, int ms = 60000) const {
        return PollUntil([&] { return Count(text) >= times; }, ms);
    }
    std::string Actions() const { return TempDir::Read(run_ / "var/system-actions.log"); }
    std::filesystem::path RunDir() const { return run_; }
    std::string State() const { return (run_ / "ied-state").string(); }
    std::vector<std::pair<pid_t, std::vector<std::string>>> Daemons() const {
        return ProcessesWith("--sim-state=" + State());
    }
    // The daemon's own command line, as the clients start it.
    std::vector<std::string> DaemonLine() const {
        std::vector<std::string> line = {std::string(LUMOX_BINARY_DIR) + "/apps/mmsprovd/mmsprovd",
                                         "-d",
                                         "127.0.0.1",
                                         std::to_string(port_),
                                         "--ntp-invalid=" + (run_ / "var/ntp_invalid").string(),
                                         "--sim-model=" + SourcePath("examples/iec61850-sim/ied-model.json").string(),
                                         "--sim-state=" + State()};
        if (!pauseMs_.empty()) line.push_back("--pause-ms=" + pauseMs_);
        return line;
    }

private:
    std::filesystem::path run_;
    std::filesystem::path log_;
    uint16_t port_;
    uint16_t scadaPort_;
    std::string pauseMs_;
    pid_t pid_ = -1;
    int code_ = -1;
    std::vector<std::string> allowed_;
};

uint16_t ProviderPort() { return lumox::test::FreePortNumber(); }

// What the clients wrote to the simulated IED: "<name> <value>" lines in their order.
std::vector<std::string> SimWrites(const std::string& state) {
    const std::string command = std::string(SystemPython()) + " " + SourcePath("tests/mmsstack/sim_ied.py").string() +
                                " " + state + " writes";
    std::vector<std::string> writes;
    FILE* out = popen(command.c_str(), "r");
    char line[4096];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        std::istringstream fields(line);
        std::string origin, what, rest;
        fields >> origin >> what;
        std::getline(fields >> std::ws, rest);
        writes.push_back(rest);
    }
    if (out != nullptr) pclose(out);
    return writes;
}

TEST(ClientAppTest, TheExampleStartsFindsAssociatesReadsOutAndEndsInOrder) {
    TempDir dir;
    ExampleRun run(dir, ProviderPort());
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.1")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.2")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("=== IED Structure Readout COMPLETE for 127.0.0.1 ===")) << run.Log();

    EXPECT_EQ(run.Count("Starting IEC61850 provider mmsprovd: nice -n 10 "), 1u) << run.Log();
    EXPECT_EQ(run.Count("init provider with lib with version: 0.1"), 1u);
    EXPECT_EQ(run.Count("init provider done by other client with lib version: 0.1"), 1u);
    for (const char* line : {"LD[0]: FDR1", "Total Logical Devices: 1", "  FDR1/XCBR1", "  Total LNs in FDR1: 4",
                             "    DataSet: FDR1/LLN0$Events", "      Member: FDR1/XCBR1$ST$Pos",
                             "    BRCB: FDR1/LLN0$BR$brcbEvents", "      DatSet=\"FDR1/LLN0$Events\"",
                             "    URCB: FDR1/LLN0$RP$urcbMeas", "      RptID=\"meas\""})
        EXPECT_EQ(run.Count(std::string("ForceReadout - ") + line), 1u) << line;
    EXPECT_EQ(run.Count("ForceReadout -       RptEna=F"), 2u);
    EXPECT_EQ(run.Count("=== IED Structure Readout BEGIN for 127.0.0.2"), 0u);

    // One daemon with the command line the clients start, not a child of lumox-app; no zombie.
    const auto daemons = run.Daemons();
    ASSERT_EQ(daemons.size(), 3u) << "the daemon and one connection child per client";
    std::vector<pid_t> pids;
    for (const auto& daemon : daemons) pids.push_back(daemon.first);
    std::size_t listening = 0;
    for (const auto& daemon : daemons) {
        EXPECT_EQ(daemon.second, run.DaemonLine());
        const pid_t parent = StateOf(daemon.first).second;
        EXPECT_NE(parent, run.Pid());
        listening += std::find(pids.begin(), pids.end(), parent) == pids.end() ? 1 : 0;
    }
    EXPECT_EQ(listening, 1u);
    EXPECT_TRUE(ZombieChildrenOf(run.Pid()).empty());
    EXPECT_EQ(run.Actions(), "killall mmsprovd\n");

    // SIGTERM during Work: Exit releases both associations, every protocol is deleted, exit 0.
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
    EXPECT_EQ(run.Count("EXIT ok"), 2u) << run.Log();
    EXPECT_EQ(run.Count("RELEASE ok 127.0.0.1"), 1u);
    EXPECT_EQ(run.Count("RELEASE ok 127.0.0.2"), 1u);
    EXPECT_EQ(run.Count("left undeleted"), 0u);
    EXPECT_EQ(run.Count("Program end reached"), 1u);
}

TEST(ClientAppTest, TheFirstClientEnablesItsConfiguredBlocksTheSecondDiscoversThem) {
    TempDir dir;
    ExampleRun run(dir, ProviderPort());
    ASSERT_TRUE(run.WaitForLog("RcbEnable - report enable ok FDR1/LLN0$BR$brcbEvents")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("RcbEnable - report enable ok FDR1/LLN0$RP$urcbMeas")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("Enable 2 RCB's", 2)) << run.Log();
    // The gateway's GI at its start goes to each enabled block of the first client, one after
    // the other.
    ASSERT_TRUE(run.WaitForLog("Send GI, FDR1/LLN0.urcbMeas")) << run.Log();
    EXPECT_EQ(run.Count("Send GI, FDR1/LLN0.brcbEvents"), 1u);
    const std::vector<std::string> writes = SimWrites(run.State());
    const std::vector<std::string> expected = {
        "FDR1/LLN0$BR$brcbEvents$ResvTms 2",
        "FDR1/LLN0$BR$brcbEvents$DatSet \"FDR1/LLN0$Events\"",
        "FDR1/LLN0$BR$brcbEvents$OptFlds [0111111111]",
        "FDR1/LLN0$BR$brcbEvents$TrgOps [010111]",
        "FDR1/LLN0$BR$brcbEvents$IntgPd +60000",
        "FDR1/LLN0$BR$brcbEvents$PurgeBuf T",
        "FDR1/LLN0$BR$brcbEvents$RptEna T",
        "FDR1/LLN0$BR$brcbEvents$GI T",
        "FDR1/LLN0$RP$urcbMeas$Resv T",
        "FDR1/LLN0$RP$urcbMeas$DatSet \"FDR1/LLN0$Measurements\"",
        "FDR1/LLN0$RP$urcbMeas$RptEna T",
        "FDR1/LLN0$BR$brcbEvents$GI T",
        "FDR1/LLN0$RP$urcbMeas$GI T"};
    EXPECT_EQ(writes, expected);
    for (const char* line : {"DI id=2 index=0 path=FDR1/XCBR1$ST$Pos", "AI id=0 index=0 path=FDR1/MMXU1$MX$TotW",
                             "DO id=0 index=0 path=FDR1/XCBR1$CO$Pos ctlModel=sbo-with-normal-security",
                             "found report=FDR1/LLN0.brcbEvents,DATA-SET=\"FDR1/LLN0$Events\"",
                             "RCB path=FDR1/LLN0$RP$urcbMeas(ld=FDR1 ln=LLN0 rcb=urcbMeas) DataSet "
                             "Path=FDR1/LLN0$Measurements(ld=FDR1 ln=LLN0 dataSet=Measurements)",
                             "RcbEnable - ConfRev=1"})
        EXPECT_GE(run.Count(line), 1u) << line;
    EXPECT_EQ(run.Count("LD=FDR1 LN=LLN0 urcb=urcbMeas DataSet=\"FDR1/LLN0$Measurements\""), 1u) << "the second discovers";

    // At the end the first client switches its blocks off before it releases.
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
    EXPECT_EQ(run.Count("RcbDisable - RptEna=F ok FDR1/LLN0.brcbEvents"), 1u) << run.Log();
    EXPECT_EQ(run.Count("RcbDisable - RptEna=F ok FDR1/LLN0.urcbMeas"), 1u);
    const std::vector<std::string> after = SimWrites(run.State());
    ASSERT_EQ(after.size(), expected.size() + 2);
    EXPECT_EQ(after[expected.size()], "FDR1/LLN0$BR$brcbEvents$RptEna F");
    EXPECT_EQ(after[expected.size() + 1], "FDR1/LLN0$RP$urcbMeas$RptEna F");
}

// What the example's pymodbus control centre printed, with its exit code.
std::pair<int, std::string> ScadaClient(uint16_t port, const std::string& arguments) {
    const std::string command = std::string(SystemPython()) + " " +
                                SourcePath("tests/iec61850/scada_client.py").string() + " " + std::to_string(port) +
                                " " + arguments + " 2>&1";
    std::string output;
    FILE* out = popen(command.c_str(), "r");
    char line[4096];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) output += line;
    const int status = out != nullptr ? pclose(out) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void SetIedValue(const std::string& state, const std::string& name, const std::string& value) {
    const std::string command = std::string(SystemPython()) + " " + SourcePath("tests/mmsstack/sim_ied.py").string() +
                                " " + state + " set '" + name + "' " + value;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ClientAppTest, AReportedValueReachesTheModbusSlaveAndACoilWriteOperatesTheIed) {
    TempDir dir;
    ExampleRun run(dir, ProviderPort());
    ASSERT_TRUE(run.WaitForLog("RcbEnable - report enable ok FDR1/LLN0$RP$urcbMeas")) << run.Log();

    // The IED's active power, reported after the gateway's GI, in input registers 0-1.
    auto read = ScadaClient(run.ScadaPort(), "wait-float 1250.5 120");
    ASSERT_EQ(read.first, 0) << read.second << run.Log();

    // The IED reports a new value; the control centre reads it.
    SetIedValue(run.State(), "FDR1/MMXU1$MX$TotW$mag$f", "f987.25");
    read = ScadaClient(run.ScadaPort(), "wait-float 987.25 120");
    ASSERT_EQ(read.first, 0) << read.second << run.Log();

    // Coil 0 switched on: select, then operate of the breaker with "on"; the control centre
    // hears of it once the IED took it. Commands wait for the gateway to be initialized (every
    // channel, the second IED's too): before, they are refused.
    ASSERT_TRUE(run.WaitForLog("Gateway.SCADA - Gateway initialized")) << run.Log();
    const auto write = ScadaClient(run.ScadaPort(), "write-coil 0 on");
    EXPECT_EQ(write.second, "ok\n") << run.Log();
    const auto operated = [&] {
        for (const std::string& line : SimWrites(run.State()))
            if (line.rfind("FDR1/XCBR1$CO$Pos$Oper {T,", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(PollUntil(operated, 120000)) << run.Log();
    EXPECT_GE(run.Count("DO SBO return value: "), 1u);
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
}

TEST(ClientAppTest, ARefusedAssociationIsRetriedAfterItsRelease) {
    TempDir dir;
    const std::string state = (dir / "unit/ied-state").string();
    std::filesystem::create_directories(state);
    const std::string inject = std::string(SystemPython()) + " " + SourcePath("tests/mmsstack/sim_ied.py").string() +
                               " " + state + " timeout associate 1";
    ASSERT_EQ(std::system(inject.c_str()), 0);
    ExampleRun run(dir, ProviderPort());
    // Whichever client associates first is refused once.
    run.AllowError("with status MMS_CLIENT_TIMED_OUT");
    ASSERT_TRUE(run.WaitForLog("with status MMS_CLIENT_TIMED_OUT")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.1")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.2")) << run.Log();
    const std::string log = run.Log();
    const std::size_t failed = log.find("ASSOCIATE failed for ");
    ASSERT_NE(failed, std::string::npos);
    const std::size_t released = log.find("RELEASE ", failed);
    ASSERT_NE(released, std::string::npos);
    EXPECT_EQ(run.Count("ASSOCIATE failed for "), 1u);
    EXPECT_EQ(run.Count("Starting IEC61850 provider mmsprovd"), 1u);
    EXPECT_EQ(run.Stop(SIGINT), 0) << run.Log();
    EXPECT_TRUE(ZombieChildrenOf(::getpid()).empty());
}

TEST(ClientAppTest, AKilledDaemonIsStartedAgain) {
    TempDir dir;
    // The process check at every second release of the process instead of every fiftieth; the
    // daemon's pauses short.
    ExampleRun run(dir, ProviderPort(), "iec61850.provider.check-interval=2", "500");
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.1")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.2")) << run.Log();
    // Both at work: the model learnt, the first client's blocks enabled.
    ASSERT_TRUE(run.WaitForLog("Enable 2 RCB's", 2)) << run.Log();
    ASSERT_TRUE(run.WaitForLog("report enable ok", 2)) << run.Log();
    const auto first = run.Daemons();
    ASSERT_EQ(first.size(), 3u);
    // The daemon killed: the clients' lost association and failed requests, their associations
    // refused and their channels out of polling until the daemon runs again, and the report blocks
    // the old association still holds in the IED.
    for (const char* text : {"iec61850_test() with status ", "the provider connection failed with status ",
                             "GI enable error: ", "set RptEna=F ",
                             "ASSOCIATE failed for ", "Remove from polling. Stop Client connection attempts",
                             "report enabled => rcb used by other client"})
        run.AllowError(text);
    for (const auto& daemon : first) ::kill(daemon.first, SIGKILL);

    // Both clients notice the lost association, fail to associate until the process check (here
    // every second release of the process) finds the daemon gone, and one of them starts it again.
    const auto noticed = [&] {
        return run.Count("reset communication") + run.Count("the provider connection failed") >= 2;
    };
    ASSERT_TRUE(PollUntil(noticed, 60000)) << run.Log();
    ASSERT_TRUE(run.WaitForLog("Starting IEC61850 provider mmsprovd", 2, 300000)) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.1", 2)) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.2", 2)) << run.Log();
    EXPECT_GE(run.Count("has ended"), 1u);
    const auto second = run.Daemons();
    ASSERT_FALSE(second.empty());
    for (const auto& daemon : second)
        for (const auto& old : first) EXPECT_NE(daemon.first, old.first);
    EXPECT_TRUE(ZombieChildrenOf(run.Pid()).empty());
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
}

TEST(ClientAppTest, AnOutsideManagedDaemonIsNeitherKilledNorStarted) {
    TempDir dir;
    const uint16_t port = ProviderPort();
    std::filesystem::create_directories(dir / "unit/ied-state");
    // The outside supervisor's daemon.
    const std::string daemon = std::string(LUMOX_BINARY_DIR) + "/apps/mmsprovd/mmsprovd -d 127.0.0.1 " +
                               std::to_string(port) +
                               " --sim-model=" + SourcePath("examples/iec61850-sim/ied-model.json").string() +
                               " --sim-state=" + (dir / "unit/ied-state").string() + " > /dev/null";
    ASSERT_EQ(std::system(("cd " + dir.Path().string() + " && " + daemon).c_str()), 0);
    ExampleRun run(dir, port, "iec61850.external-provider=true");
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.1")) << run.Log();
    ASSERT_TRUE(run.WaitForLog("ASSOCIATE ok for 127.0.0.2")) << run.Log();
    EXPECT_EQ(run.Count("External provider mode - skipping provider check/start"), 2u);
    EXPECT_EQ(run.Count("Starting IEC61850 provider"), 0u);
    EXPECT_EQ(run.Count("Kill all IEC61850 providers"), 0u);
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
    EXPECT_EQ(run.Actions().find("killall"), std::string::npos) << run.Actions();
}

}  // namespace
