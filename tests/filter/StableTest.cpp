/*
 * Checks that a filter holds an event back for a set time and passes on the last one if no newer
 * event replaced it. Events enter through Call on the test thread, wait with the TaskIo, and reach
 * a Recorder behind the filter from another thread. The tests therefore poll the recorder with a
 * deadline, and sleep a little longer where an unwanted second release could still come. The
 * counts of delayed, replaced and released events come from the shared metrics registry, which the
 * fixture resets before each test.
 */
#include "filter/Change.h"
#include "filter/Stable.h"
#include "runtime/TaskIo.h"

#include "FilterTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Gateway::Filter;
using namespace lumox::test;
using Clock = std::chrono::steady_clock;

namespace {

class StableTest : public ::testing::Test {
protected:
    void SetUp() override { MetricsRegistry::Instance().Reset(); }

    // The fixture keeps a bare pointer to the recorder and never deletes it, so do not read end
    // once the filter is gone.
    std::unique_ptr<Stable> Make(const char* element, const std::string& id = "DI_s_filter") {
        end = new Recorder;
        end->onCall = [this](const EventPtr&) { released = Clock::now(); };
        auto filter = std::make_unique<Stable>(Xml(element), tasks, id);
        filter->AddNext(end);
        return filter;
    }

    // Waits (bounded) until the recorder holds that many events.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (end->Count() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last look, for an event that came during the final sleep.
        return end->Count() >= count;
    }

    std::shared_ptr<Gw::TaskIo> tasks = std::make_shared<Gw::TaskIo>(2);
    Recorder* end = nullptr;
    Clock::time_point released;
};

}  // namespace

TEST_F(StableTest, OneEventIsReleasedOnceAfterTheStabilityTime) {
    auto filter = Make("<Filter class='Stable'><Time>200</Time></Filter>");
    // Taken before Call, so the measured span cannot come out shorter than the real wait.
    const auto start = Clock::now();
    auto event = Digital(2);
    filter->Call(event);
    EXPECT_EQ(end->Count(), 0u);
    ASSERT_TRUE(WaitFor(1));
    EXPECT_GE(released - start, std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(end->Count(), 1u);
    EXPECT_EQ(end->events[0], event);
    EXPECT_EQ(MetricsRegistry::Get("input_stable_delayed_total"), 1u);
    EXPECT_EQ(MetricsRegistry::Get("input_stable_released_total"), 1u);
    EXPECT_EQ(Describe(*filter), "Filter: [DI_s_filter]\nStable\nmDelay: 00:00:00.200000\n");
}

// The pauses of 80 ms are shorter than the 200 ms wait, so each new event finds one still waiting.
// With the wait restarted by the last event, the release comes no sooner than 80 + 80 + 200 = 360
// ms. The counters must add up: 3 delayed = 2 overwritten + 1 released.
TEST_F(StableTest, ANewerEventReplacesTheWaitingOneAndRestartsTheWait) {
    auto filter = Make("<Filter class='Stable'><Time>200</Time></Filter>");
    const auto start = Clock::now();
    filter->Call(Digital(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    filter->Call(Digital(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto last = Digital(1, 0x2000);
    filter->Call(last);
    ASSERT_TRUE(WaitFor(1));
    EXPECT_GE(released - start, std::chrono::milliseconds(360));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(end->Count(), 1u);
    EXPECT_EQ(end->events[0], last);
    EXPECT_EQ(MetricsRegistry::Get("input_stable_overwritten_while_waiting_total"), 2u);
    EXPECT_EQ(MetricsRegistry::Get("input_stable_delayed_total"), 3u);
    EXPECT_EQ(MetricsRegistry::Get("input_stable_released_total"), 1u);
}

TEST_F(StableTest, WithoutTimeEachEventGoesOnShortlyAndUpdateStopsHere) {
    auto filter = Make("<Filter class='Stable'/>");
    EXPECT_EQ(filter->GetDelay(), boost::posix_time::time_duration(0, 0, 0));
    filter->Call(Digital(2));
    // Wait for the first event before sending the next, or the second could replace it.
    ASSERT_TRUE(WaitFor(1));
    filter->Call(Digital(1));
    ASSERT_TRUE(WaitFor(2));
    filter->Update();
    EXPECT_EQ(end->updates, 0);
}

TEST_F(StableTest, DestroyingTheFilterDropsTheWaitingEvent) {
    auto filter = Make("<Filter class='Stable'><Time>100</Time></Filter>");
    std::size_t count = 0;
    // Counts into a local, which can still be read after the filter is destroyed.
    end->onCall = [&count](const EventPtr&) { ++count; };
    filter->Call(Digital(2));
    filter.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(count, 0u);
}

TEST_F(StableTest, AStoppedReleaseIsSilentAndAFailingOneIsReported) {
    LogCapture log("Gateway.Filter.Stable.DI_t_filter");
    auto filter = Make("<Filter class='Stable'><Time>10</Time></Filter>", "DI_t_filter");
    int calls = 0;
    end->onCall = [&calls](const EventPtr&) {
        if (++calls == 1) {
            throw NoChange();
        }
        throw std::runtime_error("next filter not available");
    };
    filter->Call(Digital(2));
    ASSERT_TRUE(WaitFor(1));
    filter->Call(Digital(1));
    ASSERT_TRUE(WaitFor(2));
    // The recorder counts an event before the filter has dealt with the exception, so leave time
    // for the log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count("Filter::NoChange"), 0u);
    EXPECT_EQ(log.Count("ERROR Filter chain of 'DI_t_filter' failed: next filter not available"), 1u);
}
