#include "runtime/Metrics.h"

#include <gtest/gtest.h>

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
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(0, batches);
    MetricsRegistry::Increment("control_commands_total");
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(1, batches);
    EXPECT_EQ(std::vector<std::string>{"control_commands_total"}, singles);
    reg.EmitChanged({"control_commands_total"});
    EXPECT_EQ(1, batches);
    c1.disconnect();
    c2.disconnect();
}

TEST(Metrics, SetSaturates) {
    MetricsRegistry::Instance().Reset();
    MetricsRegistry::Set("big", 0x1FFFFFFFFull);
    EXPECT_EQ(0xFFFFFFFFu, MetricsRegistry::Get("big"));
}
