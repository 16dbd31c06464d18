// An interrogation burst of 10,000 records through the event queue, and 10,000 objects into an
// object table with their first lookups, beside plain deque and vector appends (the limit) and
// beside the ways that re-walk the queue from its front and re-sort the table on every add.
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>

#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "protocol/ByteImage.h"

namespace {

constexpr int kBurst = 10000;

// The records of an answered interrogation: one value record per object.
std::vector<CEventQueue::CEvent> Burst(int count) {
    std::vector<CEventQueue::CEvent> events;
    events.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> bytes(12, 0);
        protocol::PutLe32(bytes.data() + 4, static_cast<uint32_t>(i));
        bytes[8] = 0x42;
        events.emplace_back(6000, std::move(bytes));
    }
    return events;
}

void BM_QueuePushBurst(benchmark::State& state) {
    const auto burst = Burst(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CEventQueue queue;
        for (const auto& event : burst) queue.Push(event);
        // A more urgent record arrives at the end of the burst and goes to the front.
        queue.Push(CEventQueue::CEvent(5000, std::vector<uint8_t>(4, 0)));
        benchmark::DoNotOptimize(queue.Size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueuePushBurst)->Arg(kBurst)->Unit(benchmark::kMicrosecond);

// Priority insertion by a walk from the front with a map lookup per queued record.
void BM_QueuePushBurstFrontWalk(benchmark::State& state) {
    const auto burst = Burst(static_cast<int>(state.range(0)));
    std::map<uint32_t, uint8_t> priorities;
    for (uint32_t code : {50u, 5000u, 61u, 60u, 51u, 101u, 500u, 501u, 1100u, 1000u, 1101u, 1001u, 10000u, 1102u,
                          6000u, 1002u, 10001u, 6001u, 10002u, 6002u, 300u, 200u, 102u, 103u, 600u, 601u, 602u})
        priorities[code] = CEventQueue::Priority(code);
    auto priority = [&](int32_t code) {
        const auto it = priorities.find(static_cast<uint32_t>(code));
        return it == priorities.end() ? 255 : it->second;
    };
    for (auto _ : state) {
        std::deque<CEventQueue::CEvent> queue;
        auto push = [&](const CEventQueue::CEvent& event) {
            const int p = priority(event.GetCode());
            auto at = std::find_if(queue.begin(), queue.end(),
                                   [&](const CEventQueue::CEvent& q) { return priority(q.GetCode()) > p; });
            queue.insert(at, event);
        };
        for (const auto& event : burst) push(event);
        push(CEventQueue::CEvent(5000, std::vector<uint8_t>(4, 0)));
        benchmark::DoNotOptimize(queue.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueuePushBurstFrontWalk)->Arg(kBurst)->Unit(benchmark::kMillisecond);

void BM_DequeAppend(benchmark::State& state) {
    const auto burst = Burst(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::deque<CEventQueue::CEvent> queue;
        for (const auto& event : burst) queue.push_back(event);
        benchmark::DoNotOptimize(queue.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DequeAppend)->Arg(kBurst)->Unit(benchmark::kMicrosecond);

void BM_VectorAppend(benchmark::State& state) {
    const auto burst = Burst(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<CEventQueue::CEvent> queue;
        for (const auto& event : burst) queue.push_back(event);
        benchmark::DoNotOptimize(queue.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorAppend)->Arg(kBurst)->Unit(benchmark::kMicrosecond);

// Ids and addresses in no order, as a setup lists its objects.
uint32_t Scrambled(uint32_t i) { return (i * 7919u) % 100003u; }

void BM_ConfigureObjects(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        CConfigurationTable<SDiConf> table;
        for (uint32_t i = 0; i < n; ++i) table.addObject(Scrambled(i), Scrambled(i + 1), SDiConf{});
        // The first received value and the first event look their object up.
        benchmark::DoNotOptimize(table.searchObjectByAddress(Scrambled(n / 2)));
        benchmark::DoNotOptimize(table.searchObjectById(Scrambled(n / 3)));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigureObjects)->Arg(kBurst)->Unit(benchmark::kMicrosecond);

// Both indexes sorted again after every add.
void BM_ConfigureObjectsSortEachAdd(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::pair<uint32_t, uint32_t>> byId;
        std::vector<std::pair<uint32_t, uint32_t>> byAddress;
        for (uint32_t i = 0; i < n; ++i) {
            byId.emplace_back(Scrambled(i), i);
            std::sort(byId.begin(), byId.end());
            byAddress.emplace_back(Scrambled(i + 1), i);
            std::sort(byAddress.begin(), byAddress.end());
        }
        benchmark::DoNotOptimize(byId.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigureObjectsSortEachAdd)->Arg(kBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VectorAppendObjects(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::vector<CConfigurationTable<SDiConf>::SData> objects;
        for (uint32_t i = 0; i < n; ++i) objects.push_back({Scrambled(i), Scrambled(i + 1), SDiConf{}});
        benchmark::DoNotOptimize(objects.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorAppendObjects)->Arg(kBurst)->Unit(benchmark::kMicrosecond);

}  // namespace
