// Task runner dispatch rate and the cost of log calls that the level filters out.
#include "runtime/TaskIo.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <thread>

namespace {

// Triggers of one task: every run goes through the task's strand.
void BM_TaskIoTriggerDispatch(benchmark::State& state) {
    Gw::TaskIo io(static_cast<unsigned>(state.range(0)));
    std::atomic<long> runs{0};
    auto* task = io.AddErrTask("bench", [&](const boost::system::error_code&) { ++runs; });
    const long batch = 1000;
    // Grows by a batch in each iteration, as runs is not set back: the third iteration waits for
    // 3000.
    long expected = 0;
    for (auto _ : state) {
        // Counts on one run for each Trigger. If triggers were merged, runs would stay below
        // expected and the wait would not end.
        for (long i = 0; i < batch; ++i) task->Trigger();
        expected += batch;
        while (runs.load() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(expected);
}
BENCHMARK(BM_TaskIoTriggerDispatch)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Posts of independent handlers to the pool.
void BM_TaskIoPostDispatch(benchmark::State& state) {
    Gw::TaskIo io(static_cast<unsigned>(state.range(0)));
    std::atomic<long> runs{0};
    const long batch = 1000;
    long expected = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) io.Post([&] { ++runs; });
        expected += batch;
        while (runs.load() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(expected);
}
BENCHMARK(BM_TaskIoPostDispatch)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Many tasks with short timers, each re-armed from its handler.
void BM_TaskIoTimerDispatch(benchmark::State& state) {
    Gw::TaskIo io(2);
    std::atomic<long> runs{0};
    for (auto _ : state) {
        // Captured by value below, because the handlers are kept by their tasks while this
        // variable ends with the iteration.
        const long target = runs.load() + 1000;
        for (int i = 0; i < 10; ++i) {
            io.AddTask("timer", [&, target](Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
                // A run that reports an error is neither counted nor re-armed.
                if (ec) return;
                // The run that reaches the target does not re-arm its timer. The other nine tasks
                // may each have one more run due, so a target of 1000 can end at up to 1009.
                if (++runs < target) task->StartIn(boost::posix_time::microseconds(0));
            }, boost::posix_time::microseconds(0), boost::posix_time::microseconds(0), true, false);
        }
        while (runs.load() < target) std::this_thread::yield();
    }
    // Takes the real count, as the late runs make it more than 1000 for each iteration.
    state.SetItemsProcessed(runs.load());
}
BENCHMARK(BM_TaskIoTimerDispatch)->UseRealTime();

void BM_FilteredOutLogCall(benchmark::State& state) {
    auto logger = log4cxx::Logger::getLogger("Bench.Filtered");
    logger->setLevel(log4cxx::Level::getWarn());
    int i = 0;
    for (auto _ : state) {
        // The macro tests the level first, so at Warn the message is not put together: the loop
        // measures that test alone.
        LOG4CXX_DEBUG(logger, "value " << i << " of " << 42);
        ++i;
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_FilteredOutLogCall);

void BM_FilteredOutLogCallInherited(benchmark::State& state) {
    log4cxx::Logger::getLogger("Bench.Parent")->setLevel(log4cxx::Level::getWarn());
    // Has no level of its own and takes Warn from Bench.Parent, its nearest ancestor with one.
    auto logger = log4cxx::Logger::getLogger("Bench.Parent.Child.Grandchild");
    int i = 0;
    for (auto _ : state) {
        LOG4CXX_DEBUG(logger, "value " << i);
        ++i;
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_FilteredOutLogCallInherited);

}  // namespace
