// CPU time the IEC 61850 client's thread takes while it has nothing to do: disabled (Idle, one
// wake-up per second) and waiting out a 3 s retry timer (Init refusing its port). The thread
// sleeps until its timer expires or a stop is asked, so both stay near 0 %.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "iec61850/ClientDoubles.h"

namespace {

using namespace Gateway::Protocol::Iec61850;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void RunIdle(benchmark::State& state, bool disabled) {
    auto api = std::make_shared<lumox::test::FakeProviderApi>();
    lumox::test::FakeProviders providers;
    lumox::test::ClientSetupText setup;
    if (!disabled) setup.portNumber = "1023";
    lumox::test::ClientUnderTest client(setup, api, providers.control);
    if (disabled) {
        client->SetClientState(Idle);
        client->SetDisableProtocolStatus();
    }
    client->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = 3.0;
    double cpu = 0;
    uint64_t wakeUps = 0;
    for (auto _ : state) {
        const uint64_t wakeStart = client->WakeUps();
        const double cpuStart = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        cpu = ProcessCpuSeconds() - cpuStart;
        wakeUps = client->WakeUps() - wakeStart;
        state.SetIterationTime(seconds);
    }
    client->Stop();
    state.counters["cpu_percent"] = 100.0 * cpu / seconds;
    state.counters["wake_ups_per_s"] = static_cast<double>(wakeUps) / seconds;
}

void BM_ClientIdleDisabled(benchmark::State& state) { RunIdle(state, true); }
void BM_ClientWaitingForRetryTimer(benchmark::State& state) { RunIdle(state, false); }

BENCHMARK(BM_ClientIdleDisabled)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ClientWaitingForRetryTimer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
