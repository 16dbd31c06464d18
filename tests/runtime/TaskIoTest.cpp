#include "runtime/TaskIo.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using boost::posix_time::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until the predicate holds, at most a few seconds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TaskIo, PeriodicTaskRunsAfterTheDelayThenEveryPeriodNeverEarly) {
    Gw::TaskIo io(2);
    std::mutex m;
    std::vector<Clock::time_point> runs;
    const auto created = Clock::now();
    io.AddAutoTask("periodic", [&] {
        std::lock_guard<std::mutex> lock(m);
        runs.push_back(Clock::now());
    }, milliseconds(30), milliseconds(20), true, true);
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> l(m); return runs.size() >= 5; }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(runs[0] - created, std::chrono::milliseconds(30));
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], std::chrono::milliseconds(20));
}

TEST(TaskIo, NotStartedTaskWaitsToBeArmed) {
    Gw::TaskIo io(1);
    std::atomic<int> count{0};
    auto* task = io.AddAutoTask("idle", [&] { ++count; }, milliseconds(0), milliseconds(5), false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, count);
    task->StartIn(milliseconds(0));
    ASSERT_TRUE(WaitFor([&] { return count == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1, count);  // no auto restart
}

TEST(TaskIo, RetryingTaskRearmsFromItsLastDeadlineUntilItSucceeds) {
    Gw::TaskIo io(2);
    std::atomic<int> attempts{0};
    std::vector<boost::posix_time::ptime> deadlines;
    io.AddTask("retry", [&](Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
        if (ec) return;
        deadlines.push_back(task->GetDeadline());
        if (++attempts < 4) task->StartAfterLast(task->GetPeriod());
    }, milliseconds(5), milliseconds(15), true, false);
    ASSERT_TRUE(WaitFor([&] { return attempts == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(4, attempts);
    for (size_t i = 1; i < deadlines.size(); ++i) {
        auto step = (deadlines[i] - deadlines[i - 1]).total_microseconds();
        EXPECT_NEAR(15000, step, 2000);  // drift-free: previous deadline plus the period
    }
}

TEST(TaskIo, ReplacedWaitEndsAbortedOnceThenTheNewDeadlineRuns) {
    Gw::TaskIo io(1);
    std::mutex m;
    std::vector<boost::system::error_code> codes;
    auto* task = io.AddErrTask("err", [&](const boost::system::error_code& ec) {
        std::lock_guard<std::mutex> lock(m);
        codes.push_back(ec);
    });
    task->StartIn(milliseconds(500));
    task->StartIn(milliseconds(10));
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> l(m); return codes.size() == 2; }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(boost::asio::error::operation_aborted, codes[0]);
    EXPECT_FALSE(codes[1]);
}

// An arming that is due already (no delay, a negative one) runs the task at once, replacing
// what was pending: a later wait ends aborted, a run due already that has not begun ends
// aborted (StartWithin keeps it), and the task runs with success once. Many rounds, one and two
// workers, armed from a worker as a channel re-arms itself and from another thread.
TEST(TaskIo, AnArmingDueAlreadyReplacesWhatWasPendingAndRunsOnce) {
    struct Outcome {
        int aborted, succeeded;
        bool operator==(const Outcome& o) const { return aborted == o.aborted && succeeded == o.succeeded; }
    };
    struct Case {
        const char* name;
        int pendingMs;   // armed before: -1 nothing, 0 a run due already, else a wait that long
        long dueUs;      // the arming: this delay (0 or negative)
        bool within;     // StartWithin instead of StartIn
        // What may come: a run due already may have begun before the arming that replaces it.
        std::vector<Outcome> allowed;
    };
    const Case cases[] = {
        {"nothing pending", -1, 0, false, {{0, 1}}},
        {"nothing pending, negative delay", -1, -5000, false, {{0, 1}}},
        {"a later wait pending", 500, 0, false, {{1, 1}}},
        {"a later wait pending, within", 500, 0, true, {{1, 1}}},
        {"a run due already pending", 0, 0, false, {{1, 1}, {0, 2}}},
        {"a run due already pending, within", 0, 0, true, {{0, 1}, {0, 2}}},
    };
    for (const unsigned threads : {1u, 2u}) {
        Gw::TaskIo io(threads);
        std::mutex m;
        Outcome seen{0, 0};
        auto* task = io.AddErrTask("due", [&](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> lock(m);
            ++(ec == boost::asio::error::operation_aborted ? seen.aborted : seen.succeeded);
        });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " workers");
            size_t fewest = SIZE_MAX;
            for (const Outcome& o : c.allowed) fewest = std::min(fewest, static_cast<size_t>(o.aborted + o.succeeded));
            for (int round = 0; round < 50; ++round) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    seen = {0, 0};
                }
                auto arm = [&] {
                    if (c.pendingMs >= 0) task->StartIn(milliseconds(c.pendingMs));
                    const auto delay = boost::posix_time::microseconds(c.dueUs);
                    if (c.within) task->StartWithin(delay);
                    else task->StartIn(delay);
                };
                if (round % 2 == 0) arm();
                else io.Post(arm);
                ASSERT_TRUE(WaitFor([&] {
                    std::lock_guard<std::mutex> l(m);
                    return seen.succeeded >= 1 && static_cast<size_t>(seen.aborted + seen.succeeded) >= fewest;
                }));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));   // what else was to come
                std::lock_guard<std::mutex> lock(m);
                EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), seen), c.allowed.end())
                    << seen.aborted << " aborted, " << seen.succeeded << " succeeded";
            }
        }
        task->CancelAndWait();
    }
}

// StartWithin keeps a wait that ends sooner (no aborted run) and replaces one that ends later;
// a trigger's run leaves the wait armed, and once a wait has run the next one is armed afresh.
TEST(TaskIo, StartWithinKeepsASoonerWaitAndReplacesALaterOne) {
    Gw::TaskIo io(1);
    std::mutex m;
    std::vector<std::pair<boost::system::error_code, Clock::time_point>> runs;
    auto* task = io.AddErrTask("err", [&](const boost::system::error_code& ec) {
        std::lock_guard<std::mutex> lock(m);
        runs.emplace_back(ec, Clock::now());
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return runs.size();
    };
    const auto start = Clock::now();
    task->StartIn(milliseconds(100));
    task->StartWithin(milliseconds(5000));  // later: the 100 ms wait stays
    task->Trigger();                        // a run of its own; the wait stays armed
    ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
    task->StartWithin(milliseconds(5000));  // still later than the wait
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(count(), 2u);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(runs[0].first);
        EXPECT_FALSE(runs[1].first);
        EXPECT_GE(runs[1].second - start, std::chrono::milliseconds(100));
        EXPECT_LT(runs[1].second - start, std::chrono::milliseconds(5000));
    }
    // The wait ran: the next StartWithin arms, and a sooner one replaces it (aborted once).
    task->StartWithin(milliseconds(5000));
    task->StartWithin(milliseconds(10));
    ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(boost::asio::error::operation_aborted, runs[2].first);
    EXPECT_FALSE(runs[3].first);
    EXPECT_LT(runs[3].second - start, std::chrono::milliseconds(5000));
}

TEST(TaskIo, CancelStopsCleanlyAndResumeAllowsRunsAgain) {
    Gw::TaskIo io(2);
    std::atomic<int> count{0};
    std::atomic<int> aborted{0};
    auto* task = io.AddTask("cycle", [&](Gateway::PeriodicErrTask*, const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
            ++aborted;
        else
            ++count;
    }, milliseconds(0), milliseconds(5), true, true);
    ASSERT_TRUE(WaitFor([&] { return count >= 3; }));
    EXPECT_EQ(0u, task->Cancel());
    task->CancelAndWait();
    const int stopped = count;
    EXPECT_TRUE(task->IsCancelled());
    EXPECT_EQ(1u, task->Trigger());
    task->StartIn(milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(stopped, count);
    EXPECT_GE(aborted, 1);

    task->Resume();
    EXPECT_FALSE(task->IsCancelled());
    EXPECT_EQ(0u, task->Trigger());  // runs and, with auto restart, keeps running
    ASSERT_TRUE(WaitFor([&] { return count >= stopped + 3; }));
}

TEST(TaskIo, CancelAndWaitWaitsForTheRunningHandler) {
    Gw::TaskIo io(2);
    std::atomic<bool> entered{false}, finished{false};
    auto* task = io.AddErrTask("slow", [&](const boost::system::error_code& ec) {
        if (ec) return;
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    task->Trigger();
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    task->CancelAndWait();
    EXPECT_TRUE(finished);
}

TEST(TaskIo, HandlerNeverRunsTwiceAtOnceAndFailuresAreCounted) {
    Gw::TaskIo io(4);
    std::atomic<int> inside{0}, overlap{0}, runs{0};
    auto* task = io.AddErrTask("serial", [&](const boost::system::error_code&) {
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        if (++runs % 2 == 0) throw std::runtime_error("odd failure");
    });
    for (int i = 0; i < 50; ++i) task->Trigger();
    ASSERT_TRUE(WaitFor([&] { return runs == 50; }));
    EXPECT_EQ(0, overlap);
    task->CancelAndWait();
    EXPECT_EQ("exec count: 50 abort count: 0 is cancelled: 1 er1: 25 er2: 0", io.PrintStatistics().at("serial"));
    // the runner keeps running after failures
    std::atomic<bool> posted{false};
    io.Post([&] { posted = true; });
    EXPECT_TRUE(WaitFor([&] { return posted.load(); }));
}

TEST(TaskIo, CancelAllIsFinalAndKeepsStatistics) {
    Gw::TaskIo io(2);
    std::atomic<int> count{0};
    auto* a = io.AddAutoTask("a", [&] { ++count; }, milliseconds(0), milliseconds(5), true, true);
    io.AddAutoTask("a", [&] { ++count; }, milliseconds(0), milliseconds(5), true, true);
    ASSERT_TRUE(WaitFor([&] { return count >= 4; }));
    io.CancelAll();
    a->Resume();
    EXPECT_EQ(1u, a->Trigger());
    auto stats = io.PrintStatistics();
    ASSERT_EQ(2u, stats.size());
    EXPECT_NE(std::string::npos, stats.at("a #2").find("is cancelled: 1"));
}

// The deadline reads as the wall clock time that the wait was armed for; never armed, as
// not_a_date_time.
TEST(TaskIo, TheDeadlineReadsAsTheWallClockTimeOfTheWait) {
    Gw::TaskIo io(1);
    auto* task = io.AddErrTask("later", [](const boost::system::error_code&) {});
    EXPECT_TRUE(task->GetDeadline().is_not_a_date_time());
    const auto before = boost::posix_time::microsec_clock::universal_time();
    task->StartIn(boost::posix_time::seconds(600));
    const auto after = boost::posix_time::microsec_clock::universal_time();
    const auto deadline = task->GetDeadline();
    EXPECT_GE(deadline, before + boost::posix_time::seconds(600) - milliseconds(1));
    EXPECT_LE(deadline, after + boost::posix_time::seconds(600) + milliseconds(1));
    task->StartAfterLast(boost::posix_time::seconds(60));
    EXPECT_NEAR((task->GetDeadline() - deadline).total_milliseconds(), 60000, 1);
    task->CancelAndWait();
}

// While one task's run lasts, the other worker runs the other tasks at their times.
TEST(TaskIo, ALongRunDoesNotHoldUpTheOtherTasks) {
    Gw::TaskIo io(2);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    auto* slow = io.AddErrTask("slow", [&](const boost::system::error_code& ec) {
        if (ec) return;
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    slow->Trigger();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }
    std::atomic<int> runs{0};
    io.AddAutoTask("periodic", [&] { ++runs; }, milliseconds(0), milliseconds(5), true, true);
    EXPECT_TRUE(WaitFor([&] { return runs >= 3; }));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    slow->CancelAndWait();
}

// Every worker at once asks to leave the loop (as a server that would wait for its sockets):
// all but one may, so that one is always left for the runner's queued work and timers; once
// they are back, they may again. A thread that is no worker of the runner holds none of it.
TEST(TaskIo, AWorkerMayLeaveTheLoopOnlyWhileAnotherIsLeftToIt) {
    for (const unsigned threads : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        Gw::TaskIo io(threads);
        std::mutex m;
        std::condition_variable cv;
        for (int round = 0; round < 20; ++round) {
            unsigned arrived = 0, granted = 0, done = 0;
            for (unsigned i = 0; i < threads; ++i) {
                io.Post([&] {
                    const bool held = io.HoldWorker();
                    std::unique_lock<std::mutex> lock(m);
                    ++arrived;
                    if (held) ++granted;
                    cv.notify_all();
                    // All of them on workers at the same time: each waits for the others.
                    cv.wait(lock, [&] { return arrived == threads; });
                    if (held) io.ReleaseWorker();
                    ++done;
                    cv.notify_all();
                });
            }
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == threads; }));
            EXPECT_EQ(granted, threads - 1);
        }
        ASSERT_TRUE(io.HoldWorker());   // the test's own thread
        io.ReleaseWorker();
    }
}

TEST(TaskIo, WorkersLeaveWhenTheLoopStops) {
    auto io = std::make_shared<Gw::TaskIo>(3);
    EXPECT_EQ(3u, io->GetWorkerGroup().size());
    std::atomic<bool> ran{false};
    boost::asio::post(io->GetIoContext(), [&] { ran = true; });
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    io->AddAutoTask("pending", [] {}, milliseconds(10000), milliseconds(10000), true, true);
    std::thread stopper([&] { io->GetIoContext().stop(); });
    io->GetWorkerGroup().join_all();
    stopper.join();
    io.reset();  // destructor with a pending task and no workers
}

}  // namespace
