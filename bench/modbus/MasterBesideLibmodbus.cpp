// The gateway's Modbus TCP master beside a libmodbus client loop against the same libmodbus
// server (one client at a time, ten holding registers): polls per second of the master (the
// server's answers) and of the loop (modbus_read_registers as fast as answered), and the CPU
// per poll of each - the master's is the whole process but the server's thread (channel task,
// socket threads, logging), the loop's is its own thread. Rounds interleaved, the log at WARN
// (0) or INFO (1) writing to a file as in the program. Goals: the master at least 0.25 of the
// loop's rate and at most 0.1 ms of CPU per poll of ten registers.
#include "FileLog.h"
#include "MasterRig.h"

#include "support/FreePort.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

double ClockSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A libmodbus server of ten holding registers that serves one client after the other, counting
// its answers, until it is destroyed.
class SequentialLibmodbusServer {
public:
    SequentialLibmodbusServer() : number(lumox::test::FreePortNumber()) {
        mapping_ = modbus_mapping_new(0, 0, modbusbench::MasterRig::kRegisters, 0);
        for (int i = 0; i < modbusbench::MasterRig::kRegisters; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(i);
        context_ = modbus_new_tcp("127.0.0.1", number);
        listener_ = modbus_tcp_listen(context_, 1);
        if (listener_ < 0) throw std::runtime_error("libmodbus listen failed");
        thread_ = std::thread([this] { Serve(); });
        clockid_t clock{};
        ::pthread_getcpuclockid(thread_.native_handle(), &clock);
        clock_ = clock;
    }
    ~SequentialLibmodbusServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        modbus_free(context_);
        modbus_mapping_free(mapping_);
    }
    uint64_t Answers() const { return answers_.load(); }
    // CPU seconds of the server's thread so far.
    double CpuSeconds() const { return ClockSeconds(clock_); }

    uint16_t number;

private:
    void Serve() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (modbus_tcp_accept(context_, &listener_) < 0) continue;
            const int client = modbus_get_socket(context_);
            for (;;) {
                pollfd c{client, POLLIN, 0};
                if (stop_) break;
                if (::poll(&c, 1, 100) == 0) continue;
                const int n = modbus_receive(context_, query);
                if (n < 0) break;
                if (n > 0 && modbus_reply(context_, query, n, mapping_) > 0) ++answers_;
            }
            modbus_close(context_);
        }
    }

    modbus_mapping_t* mapping_;
    modbus_t* context_;
    int listener_ = -1;
    std::thread thread_;
    clockid_t clock_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
};

struct Round {
    double pollsPerSecond = 0;
    double cpuUsPerPoll = 0;
};

constexpr double kRoundSeconds = 2.0;

// The gateway's master against the server for a round, after its first second of polling.
Round MasterRound(SequentialLibmodbusServer& server) {
    modbusbench::MasterRig rig(server.number);
    if (!rig.Start()) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t answers = server.Answers();
    const double serverCpu = server.CpuSeconds();
    const double processCpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double polls = static_cast<double>(server.Answers() - answers);
    const double cpu = (ProcessCpuSeconds() - processCpu) - (server.CpuSeconds() - serverCpu);
    if (polls == 0) return {};
    return {polls / elapsed, cpu * 1e6 / polls};
}

// A libmodbus client reading the ten registers as fast as it is answered for a round.
Round LibmodbusRound(const SequentialLibmodbusServer& server) {
    Round round;
    std::thread client([&] {
        modbus_t* context = modbus_new_tcp("127.0.0.1", server.number);
        modbus_set_response_timeout(context, 2, 0);
        modbus_set_slave(context, 1);
        if (modbus_connect(context) != 0) {
            modbus_free(context);
            return;
        }
        uint16_t registers[modbusbench::MasterRig::kRegisters];
        int64_t done = 0;
        const double cpu = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(kRoundSeconds);
        while (std::chrono::steady_clock::now() < end)
            if (modbus_read_registers(context, 0, modbusbench::MasterRig::kRegisters, registers) ==
                modbusbench::MasterRig::kRegisters)
                ++done;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done > 0) {
            round.pollsPerSecond = static_cast<double>(done) / elapsed;
            round.cpuUsPerPoll = (ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / static_cast<double>(done);
        }
        modbus_close(context);
        modbus_free(context);
    });
    client.join();
    return round;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_MasterBesideLibmodbus(benchmark::State& state) {
    modbusbench::FileLog log(state.range(0) == 0 ? log4cxx::Level::getWarn() : log4cxx::Level::getInfo(), "master");
    SequentialLibmodbusServer server;
    std::vector<double> masterRates, masterCpu, loopRates, loopCpu, ratios;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const Round master = MasterRound(server);
            const Round loop = LibmodbusRound(server);
            if (master.pollsPerSecond == 0 || loop.pollsPerSecond == 0) {
                state.SkipWithError("a round had no answers");
                return;
            }
            masterRates.push_back(master.pollsPerSecond);
            masterCpu.push_back(master.cpuUsPerPoll);
            loopRates.push_back(loop.pollsPerSecond);
            loopCpu.push_back(loop.cpuUsPerPoll);
            ratios.push_back(master.pollsPerSecond / loop.pollsPerSecond);
        }
        state.SetIterationTime(1.0);
    }
    state.counters["master_polls_per_s"] = Median(masterRates);
    state.counters["master_cpu_us_per_poll"] = Median(masterCpu);
    state.counters["libmodbus_polls_per_s"] = Median(loopRates);
    state.counters["libmodbus_cpu_us_per_poll"] = Median(loopCpu);
    state.counters["ratio"] = Median(ratios);
    state.counters["log_bytes"] = static_cast<double>(log.Bytes());
    state.SetLabel(state.range(0) == 0 ? "WARN" : "INFO");
}
// Argument: the log level (0 WARN, 1 INFO).
BENCHMARK(BM_MasterBesideLibmodbus)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

}  // namespace
