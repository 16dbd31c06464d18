// One DALI bus master against the fake co-processor, with its real pauses: the refresh period
// of the cyclic queries (one full rotation) and the latency of a command from the moment it is
// queued to its reported completion (I2C write, then the co-processor's status), for 16, 64 and
// 192 queries on the bus. A DALI protocol adds its cycle on top (100 ms, and 10 ms per further
// protocol of the channel) before it takes a command from its buffer and again before it sends
// the termination.
#include "../../tests/board/FakeDaliCoprocessor.h"

#include "board/dali/DaliBusMaster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using namespace Gateway::Protocol::Dali;
using Clock = std::chrono::steady_clock;

void WaitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void QueryRefreshAndCommandLatency(benchmark::State& state) {
    const int queries = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto device = std::make_unique<lumox::test::FakeDaliCoprocessor>("/dev/i2c-fake", 8);
        for (int q = 0; q < queries; ++q) device->answers[lumox::test::FakeDaliCoprocessor::Key(0x0B, q)] = 0x80;
        MSP430DaliMaster master(std::move(device), 0, std::make_unique<SteadyDaliClock>());
        for (int q = 0; q < queries; ++q) master.Query(0x42 | 0x0B00 | (uint32_t(q) << 16));
        WaitUntil([&] { return master.Steps() >= 2; });

        const uint64_t start = master.Steps();
        const Clock::time_point begin = Clock::now();
        WaitUntil([&] { return master.Steps() >= start + static_cast<uint64_t>(queries); });
        const double rotation = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();

        double latency = 0;
        constexpr int kCommands = 5;
        for (int c = 0; c < kCommands; ++c) {
            const Clock::time_point sent = Clock::now();
            DaliObjPtr command = master.Send(0x10 | 0x0B00 | (uint32_t(c) << 16));
            WaitUntil([&] { return command->IsDone() || command->IsFailed(); });
            latency += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        }
        state.counters["query_refresh_ms"] = rotation;
        state.counters["command_latency_ms"] = latency / kCommands;
    }
}
BENCHMARK(QueryRefreshAndCommandLatency)->Arg(16)->Arg(64)->Arg(192)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
