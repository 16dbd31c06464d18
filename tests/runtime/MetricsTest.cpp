/*
 * Tests the process-wide metrics registry: change notifications, the upper limit of a value, and
 * counting from several threads. The registry is a singleton, so each test resets it first and
 * would otherwise see counts left by another.
 */
#include "runtime/Metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Metrics, EmitChangedFiresOnlyOnChange) {
    auto& reg = MetricsRegistry::Instance();
    reg.Reset();
    int batches = 0;
    std::vector<std::string> singles;
    auto c1 = reg.ConnectBatch([&](MetricsRegistry::Snapshot& s) {
        ++batches;
        EXPECT_EQ(1u, s.count("other_total"));  // the batch carries every counter
    });
    auto c2 = reg.ConnectSingle([&](const std::string& n, unsigned int) { singles.push_back(n); });
    MetricsRegistry::Increment("other_total");
    // Only other_total has changed and it is not in the list, so nothing fires.
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(0, batches);
    MetricsRegistry::Increment("control_commands_total");
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(1, batches);
    EXPECT_EQ(std::vector<std::string>{"control_commands_total"}, singles);
    // No increment since the last call, so the batch count stays at 1.
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(1, batches);
    // The callbacks refer to local variables and must not stay connected to the registry after the
    // test returns.
    c1.disconnect();
    c2.disconnect();
}

TEST(Metrics, SetSaturates) {
    MetricsRegistry::Instance().Reset();
    // A value of 33 bits reads back as the largest 32-bit one.
    MetricsRegistry::Set("big", 0x1FFFFFFFFull);
    EXPECT_EQ(0xFFFFFFFFu, MetricsRegistry::Get("big"));
}

// A counter kept by its counting place counts with the registry's own, from several threads at
// once, and after a Reset starts again from the new counter.
TEST(Metrics, AKeptCounterCountsFromEveryThreadAndFollowsAReset) {
    MetricsRegistry::Instance().Reset();
    // Static, so the threads' lambda can use it without a capture.
    static MetricCounter kept("kept_total");
    constexpr int kThreads = 4;
    constexpr int kEach = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) kept.Increment();
        });
    for (auto& thread : threads) thread.join();
    MetricsRegistry::Increment("kept_total");
    // 4 threads times 10000, plus the one by name: 40001, with no increment lost.
    EXPECT_EQ(static_cast<unsigned>(kThreads * kEach + 1), MetricsRegistry::Get("kept_total"));

    MetricsRegistry::Instance().Reset();
    EXPECT_EQ(0u, MetricsRegistry::Get("kept_total"));
    // The kept counter and the macro must both reach the counter made after the Reset, giving 2.
    kept.Increment();
    LUMOX_COUNT("kept_total");
    EXPECT_EQ(2u, MetricsRegistry::Get("kept_total"));
    EXPECT_EQ(1u, MetricsRegistry::TakeSnapshot().count("kept_total"));
}
