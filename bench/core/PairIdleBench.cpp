// The idle CPU of a redundant pair: examples/redundant-pair's two lumox-app units on loopback,
// each with its pymodbus field device holding still values, the primary polling its device and
// serving an unconnected 104 station, the secondary standing by (nothing changes, no control
// centre connects). Over a window of 10 s after the pair has settled, each unit's CPU (the sum of
// its threads' run time in /proc/<pid>/task/*/schedstat, in per cent of one core) and its
// threads' voluntary wake-ups a second, beside a thread of this program that wakes every 10 ms
// and does nothing else (the floor a unit stepping at that pace cannot go below).
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace pairidle {

namespace fs = std::filesystem;
using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::FreePortNumber;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(10);
constexpr auto kWindow = std::chrono::seconds(10);

// What a process's threads used so far: run time (ns) and voluntary switches.
struct Usage {
    double cpuNs = 0;
    double wakeUps = 0;
};

Usage UsageOf(pid_t pid) {
    Usage usage;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream schedstat(it->path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) usage.cpuNs += ns;
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) usage.wakeUps += std::stod(line.substr(24));
        }
    }
    return usage;
}

// One unit of the pair, run by the example's run.sh, which becomes lumox-app itself.
struct Unit {
    Unit(const TempDir& dir, const std::string& role) : role(role), log(dir / (role + ".log")), home(dir / role) {
        const fs::path state = dir.Write(role + "-state.json", R"({"co": {"0": 0}, "hr": {"0": 16384}})");
        device = std::make_unique<ChildProcess>(std::vector<std::string>{
            SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp", std::to_string(ports.field),
            "--state", state.string()});
        device->WaitForLine("READY", 60000);
    }
    void Start(uint16_t link) {
        run = std::make_unique<ExampleRun>(
            "redundant-pair", log,
            lumox::test::PairUnitEnvironment(role, home, link, ports, 60000, "key of the idle pair"));
    }
    std::string role;
    fs::path log;
    fs::path home;
    lumox::test::PairUnitPorts ports{FreePortNumber(), FreePortNumber(), FreePortNumber(), FreePortNumber()};
    std::unique_ptr<ChildProcess> device;
    std::unique_ptr<ExampleRun> run;
};

// A thread that wakes every 10 ms and does nothing else.
class TenMsWakeUps {
public:
    TenMsWakeUps() : thread_([this] { Run(); }) {
        while (!ready_.load()) std::this_thread::yield();
    }
    ~TenMsWakeUps() {
        stop_.store(true);
        thread_.join();
    }
    double CpuSeconds() const {
        timespec at{};
        clock_gettime(clock_, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
    }

private:
    void Run() {
        pthread_getcpuclockid(pthread_self(), &clock_);
        ready_.store(true);
        auto next = Clock::now();
        while (!stop_.load()) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    clockid_t clock_{};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PairIdleCpu(benchmark::State& state) {
    TempDir dir;
    const uint16_t link = FreePortNumber();
    Unit secondary(dir, "secondary");
    Unit primary(dir, "primary");
    secondary.Start(link);
    if (!secondary.run->WaitForLog("listening on port", 1, std::chrono::seconds(60))) {
        state.SkipWithError("the secondary does not listen");
        return;
    }
    primary.Start(link);
    // Logs only grow: the two waits in turn are the wait for both.
    if (!primary.run->WaitForLog("'Configure CGateway Initialized Done'", 1, std::chrono::seconds(60)) ||
        !secondary.run->WaitForLog("events to sync", 1, std::chrono::seconds(60))) {
        state.SkipWithError("the pair does not settle");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    TenMsWakeUps floor;
    const pid_t units[] = {primary.run->Pid(), secondary.run->Pid()};
    double cpu[2] = {0, 0}, wakeUps[2] = {0, 0}, floorCpu = 0, wall = 0;
    for (auto _ : state) {
        Usage before[2] = {UsageOf(units[0]), UsageOf(units[1])};
        const double floorBefore = floor.CpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        for (int i = 0; i < 2; ++i) {
            const Usage after = UsageOf(units[i]);
            cpu[i] += (after.cpuNs - before[i].cpuNs) * 1e-9;
            wakeUps[i] += after.wakeUps - before[i].wakeUps;
        }
        floorCpu += floor.CpuSeconds() - floorBefore;
        wall += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["primary_cpu_%"] = 100.0 * cpu[0] / wall;
    state.counters["secondary_cpu_%"] = 100.0 * cpu[1] / wall;
    state.counters["primary_wakeups/s"] = wakeUps[0] / wall;
    state.counters["secondary_wakeups/s"] = wakeUps[1] / wall;
    state.counters["10ms_wakeup_cpu_%"] = 100.0 * floorCpu / wall;
    std::printf("idle pair over %.1f s: primary %.3f %% of a core, %.1f wake-ups/s; secondary %.3f %%, %.1f "
                "wake-ups/s; a thread waking every 10 ms %.3f %%\n",
                wall, 100.0 * cpu[0] / wall, wakeUps[0] / wall, 100.0 * cpu[1] / wall, wakeUps[1] / wall,
                100.0 * floorCpu / wall);
    primary.run->Stop();
    secondary.run->Stop();
}
BENCHMARK(BM_PairIdleCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace pairidle
