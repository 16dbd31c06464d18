/*
 * Runs named, timed tasks on threads that share one Boost.Asio event loop. Arming a task starts
 * its timer or posts to its strand; both ways lead to Execute, which decides under the task's
 * mutex whether the run is still current and calls Invoke with success or operation_aborted. The
 * strand keeps runs of one task from overlapping, while different tasks may run in parallel.
 * Queued handlers hold plain pointers to their tasks, so the runner owns the tasks and frees them
 * only after the loop has stopped.
 */
#include "runtime/TaskIo.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The runner whose worker the calling thread is (null: none).
thread_local const void* currentRunner = nullptr;

log4cxx::LoggerPtr TaskLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gw.TaskIo");
    return logger;
}

// A special duration (not a date time, infinity) counts as no delay; a negative one gives a time
// already past.
SteadyClock::time_point FromNow(const boost::posix_time::time_duration& d) {
    if (d.is_special()) return SteadyClock::now();
    return SteadyClock::now() + std::chrono::microseconds(d.total_microseconds());
}

// The wall clock time of a steady time, at the current offset between the two clocks.
boost::posix_time::ptime WallOf(SteadyClock::time_point t) {
    // A deadline 1.5 s ahead gives 1500000 us, one already past a negative count.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - SteadyClock::now()).count();
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(us);
}

}  // namespace

namespace Gw {

// The threads of a task runner.
class TaskIoWorkers : public WorkerGroup {
public:
    void Add(std::thread t) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::move(t));
    }
    // Moves the threads out under the lock and joins them without it, so Add and size are not
    // blocked meanwhile. A second caller finds nothing joinable and does not wait. The calling
    // thread is left out, since a thread cannot join itself.
    void join_all() override {
        std::vector<std::thread> mine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : threads_) {
                if (t.joinable() && t.get_id() != std::this_thread::get_id()) mine.push_back(std::move(t));
            }
        }
        for (auto& t : mine) t.join();
    }
    // Joined threads leave empty entries behind, so the number does not fall after join_all.
    std::size_t size() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    // For a worker that destroys the runner: destroying its own std::thread while joinable would
    // end the process.
    void DetachSelf() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : threads_)
            if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace Gw

struct Gw::TaskIo::Impl {
    // Declared first and so destroyed last: the work guard and the tasks' strands and timers refer
    // to it.
    asio::io_context io;
    unsigned threadCount = 1;
    std::atomic<unsigned> held{0};   // workers granted a wait outside the loop
    // Keeps run() from returning while nothing is queued; Stop gives it up.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    TaskIoWorkers workers;
    mutable std::mutex tasksMutex;
    std::vector<std::unique_ptr<Gateway::TaskIoBase>> tasks;
    bool closed = false;

    // Takes ownership and returns a plain pointer that is valid until the runner is destroyed. A
    // task added after CancelAll is closed before it is handed out, so arming it has no effect.
    template <class T>
    T* Keep(std::unique_ptr<T> task) {
        T* raw = task.get();
        std::lock_guard<std::mutex> lock(tasksMutex);
        if (closed) raw->Close();
        tasks.push_back(std::move(task));
        return raw;
    }
};

namespace Gateway {

// The mutex guards the fields from cancelled to runningThread and also the calls on the timer,
// because an Asio timer must not be used by several threads at once. The counters are atomic and
// are read without it.
struct TaskIoBase::Impl {
    explicit Impl(Gw::TaskIo::Impl& r) : runner(r), strand(asio::make_strand(r.io)), timer(r.io.get_executor()) {}

    Gw::TaskIo::Impl& runner;
    asio::strand<asio::io_context::executor_type> strand;
    // On the event loop's own executor type: a wait completes without a type-erased executor.
    asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, asio::io_context::executor_type> timer;

    mutable std::mutex mutex;
    // Blocks arming and turns queued runs into aborted ones until Resume clears it.
    bool cancelled = false;
    // Final: once set, Resume has no effect.
    bool closed = false;
    bool everArmed = false;
    bool waiting = false;  // the wait of the current generation has not completed
    SteadyClock::time_point deadline{};  // its wall clock time is worked out when asked for
    // Number of the latest arming; a completion carrying an older number has been replaced.
    unsigned long long generation = 0;

    std::condition_variable idle;
    int running = 0;
    // Lets CancelAndWait recognise a call from the task's own handler.
    std::thread::id runningThread;

    // er1 counts runs that ended in a std::exception, er2 those that threw anything else.
    std::atomic<unsigned long> execCount{0}, abortCount{0}, er1{0}, er2{0};
};

TaskIoBase::TaskIoBase(Gw::TaskIo& runner, const std::string& name)
    : name_(name), impl_(std::make_unique<Impl>(*runner.impl_)) {}

// Defined here because deleting Impl needs its complete type.
TaskIoBase::~TaskIoBase() = default;

// The caller must hold the mutex. A new arming replaces a pending one by raising the generation:
// after armings 4 and 5, the completion carrying 5 runs normally and the one carrying 4 arrives as
// aborted.
void TaskIoBase::ArmAt(SteadyClock::time_point deadline) {
    Impl& impl = *impl_;
    if (impl.cancelled || impl.closed) return;
    const bool pending = impl.waiting;
    const unsigned long long generation = ++impl.generation;
    impl.deadline = deadline;
    impl.everArmed = true;
    impl.waiting = true;
    if (!pending && deadline <= SteadyClock::now()) {
        // Due already, nothing to replace: the run goes straight to the task's strand. The timer
        // would take the event loop a clock change and a wake-up of its own for it (a task that
        // asks for its next run at once does so at every run). A pending wait is replaced
        // through the timer, so that its aborted run comes first, as for any other arming.
        asio::post(impl.strand, [this, generation] { Execute({}, generation, true); });
        return;
    }
    impl.timer.expires_at(deadline);  // a pending wait ends with operation_aborted
    impl.timer.async_wait(asio::bind_executor(
        impl.strand, [this, generation](const boost::system::error_code& ec) { Execute(ec, generation, true); }));
}

void TaskIoBase::StartIn(const boost::posix_time::time_duration& delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ArmAt(FromNow(delay));
}

// Can only bring a run forward: with a run due in 2 s, a delay of 5 s changes nothing and one of 1
// s replaces it. Check and arming share one lock, so no other arming gets in between.
void TaskIoBase::StartWithin(const boost::posix_time::time_duration& delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const SteadyClock::time_point deadline = FromNow(delay);
    if (impl_->waiting && impl_->deadline <= deadline) return;
    ArmAt(deadline);
}

void TaskIoBase::StartAt(const boost::posix_time::ptime& utc) {
    // A special time means now. This is settled before locking, because StartIn takes the same
    // non-recursive mutex.
    if (utc.is_special()) return StartIn(boost::posix_time::time_duration(0, 0, 0));
    // The wall clock is read only here; the wait itself follows the steady clock, so a later clock
    // change does not move the run.
    const auto delay = utc - boost::posix_time::microsec_clock::universal_time();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ArmAt(FromNow(delay));
}

void TaskIoBase::StartAfterLast(const boost::posix_time::time_duration& period) {
    const auto step = std::chrono::microseconds(period.is_special() ? 0 : period.total_microseconds());
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ArmAt((impl_->everArmed ? impl_->deadline : SteadyClock::now()) + step);
}


// Queues an extra run beside the timer: with fromTimer false the generation is not compared, and a
// pending wait keeps its deadline. Returns 1 when the task is cancelled or closed, else 0. Calls
// are not merged; two of them queue two runs.
unsigned TaskIoBase::Trigger() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->cancelled || impl_->closed) return 1;
    asio::post(impl_->strand, [this] { Execute({}, 0, false); });
    return 0;
}

// Does not wait: a handler already running goes on, and a pending wait still reaches the handler
// as operation_aborted while the loop runs.
unsigned TaskIoBase::Cancel() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cancelled = true;
    impl_->waiting = false;
    impl_->timer.cancel();
    return 0;
}

void TaskIoBase::CancelAndWait() {
    Cancel();
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Called from the task's own handler it returns at once, since that run cannot end before this
    // call does. Aborted runs may still follow after the return.
    impl_->idle.wait(lock, [this] {
        return impl_->running == 0 || impl_->runningThread == std::this_thread::get_id();
    });
}

void TaskIoBase::Close() {
    {
        // The lock ends before CancelAndWait, which takes the same mutex. Setting closed first
        // keeps a concurrent Resume from reviving the task.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;
    }
    CancelAndWait();
}

// Lifts the cancellation but arms nothing; the caller has to start the task again.
void TaskIoBase::Resume() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->closed) impl_->cancelled = false;
}

bool TaskIoBase::IsCancelled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cancelled;
}

// The latest armed deadline, even when it has passed or was cancelled.
boost::posix_time::ptime TaskIoBase::GetDeadline() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->everArmed) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    return WallOf(impl_->deadline);
}

// Must be called without the task's mutex, which IsCancelled takes. The counters are read one by
// one and may differ by a run in progress.
std::string TaskIoBase::Statistics() const {
    std::ostringstream s;
    s << "exec count: " << impl_->execCount << " abort count: " << impl_->abortCount
      << " is cancelled: " << IsCancelled() << " er1: " << impl_->er1 << " er2: " << impl_->er2;
    return s.str();
}

// Runs on the task's strand, for aborted waits too. With generation 7 pending, a completion
// carrying 6 is passed on as aborted and leaves waiting set, because the wait of 7 is still open.
void TaskIoBase::Execute(const boost::system::error_code& given, unsigned long long generation, bool fromTimer) {
    boost::system::error_code ec = given;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // A run that a cancel or a newer arming overtook counts as aborted.
        if (!ec && (impl_->cancelled || impl_->closed || (fromTimer && generation != impl_->generation)))
            ec = asio::error::operation_aborted;
        // Cleared before the handler runs, so that StartWithin called from it is not held back by
        // the run in progress.
        if (fromTimer && generation == impl_->generation) impl_->waiting = false;
        ++impl_->running;
        impl_->runningThread = std::this_thread::get_id();
    }
    if (ec == asio::error::operation_aborted)
        ++impl_->abortCount;
    else
        ++impl_->execCount;
    // The mutex is free here, so the handler may arm, cancel or query its own task. Exceptions
    // must stop here: otherwise running would not be counted down and CancelAndWait would wait
    // forever.
    try {
        Invoke(ec);
    } catch (const std::exception& e) {
        ++impl_->er1;
        LOG4CXX_ERROR(TaskLogger(), "Task " << name_ << " failed: " << e.what());
    } catch (...) {
        ++impl_->er2;
        LOG4CXX_ERROR(TaskLogger(), "Task " << name_ << " failed with an unknown exception");
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        --impl_->running;
        impl_->runningThread = std::thread::id();
    }
    impl_->idle.notify_all();
}

ErrTaskIo::ErrTaskIo(Gw::TaskIo& runner, const std::string& name, Handler handler)
    : TaskIoBase(runner, name), handler_(std::move(handler)) {}

// Aborted runs reach the handler as well; it has to look at ec.
void ErrTaskIo::Invoke(const boost::system::error_code& ec) {
    if (handler_) handler_(ec);
}

PeriodicErrTask::PeriodicErrTask(Gw::TaskIo& runner, const std::string& name, Handler handler,
                                 const boost::posix_time::time_duration& period, bool autoRestart)
    : TaskIoBase(runner, name), handler_(std::move(handler)), period_(period), autoRestart_(autoRestart) {}

boost::posix_time::time_duration PeriodicErrTask::GetPeriod() const {
    std::lock_guard<std::mutex> lock(periodMutex_);
    return period_;
}

// Counts from the next rearming; a wait already pending keeps its deadline.
void PeriodicErrTask::SetPeriod(const boost::posix_time::time_duration& period) {
    std::lock_guard<std::mutex> lock(periodMutex_);
    period_ = period;
}

void PeriodicErrTask::Invoke(const boost::system::error_code& ec) {
    // Rearming from a destructor keeps the task going when the handler throws. The period starts
    // after the handler: 2 s with a handler of 0.5 s puts the starts about 2.5 s apart. An aborted
    // run does not rearm, which ends the chain after a cancel. With autoRestart, this arming
    // replaces one made by the handler itself.
    struct Rearm {
        PeriodicErrTask* task;
        bool active;
        ~Rearm() {
            if (active) task->StartIn(task->GetPeriod());
        }
    } rearm{this, !ec && autoRestart_};
    if (handler_) handler_(this, ec);
}

}  // namespace Gateway

namespace Gw {

TaskIo::TaskIo(unsigned threadCount) : impl_(std::make_unique<Impl>()) {
    if (threadCount == 0) threadCount = 1;
    impl_->threadCount = threadCount;
    for (unsigned i = 0; i < threadCount; ++i) {
        impl_->workers.Add(std::thread([io = &impl_->io, runner = impl_.get()] {
            // Marks the thread as a worker of this runner for HoldWorker and ReleaseWorker.
            currentRunner = runner;
            // An exception from a handler leaves run(), which may be entered again without a
            // restart, so the worker survives. A normal return means the loop has ended.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(TaskLogger(), "Task runner handler failed: " << e.what());
                } catch (...) {
                    LOG4CXX_ERROR(TaskLogger(), "Task runner handler failed with an unknown exception");
                }
            }
        }));
    }
}

// The order matters: the loop stops so that the workers return, a worker running this detaches
// itself, and the others are joined before any task is freed. Runs still queued are dropped
// without a call. CancelAll comes before the lock because it takes tasksMutex itself.
TaskIo::~TaskIo() {
    Stop();
    impl_->workers.DetachSelf();
    impl_->workers.join_all();
    CancelAll();
    std::lock_guard<std::mutex> lock(impl_->tasksMutex);
    impl_->tasks.clear();
}

// Only registers the task; it first runs after a Start call or Trigger.
Gateway::ErrTaskIo* TaskIo::AddErrTask(const std::string& name, Gateway::ErrTaskIo::Handler handler) {
    LOG4CXX_INFO(TaskLogger(), "Add new err task: " << name);
    return impl_->Keep(std::make_unique<Gateway::ErrTaskIo>(*this, name, std::move(handler)));
}

Gateway::PeriodicErrTask* TaskIo::AddTask(const std::string& name, Gateway::PeriodicErrTask::Handler handler,
                                          const boost::posix_time::time_duration& delay,
                                          const boost::posix_time::time_duration& period, bool startNow,
                                          bool autoRestart) {
    auto* task = impl_->Keep(
        std::make_unique<Gateway::PeriodicErrTask>(*this, name, std::move(handler), period, autoRestart));
    // Without startNow the delay goes unused and the caller has to arm the task.
    if (startNow) task->StartIn(delay);
    return task;
}

Gateway::PeriodicErrTask* TaskIo::AddAutoTask(const std::string& name, Gateway::PeriodicErrTask::Body body,
                                              const boost::posix_time::time_duration& delay,
                                              const boost::posix_time::time_duration& period, bool startNow,
                                              bool autoRestart) {
    LOG4CXX_INFO(TaskLogger(), "Add new auto task: " << name);
    return AddTask(
        name,
        [body = std::move(body)](Gateway::PeriodicErrTask*, const boost::system::error_code& ec) {
            // The body has no error parameter, so aborted runs are filtered out here.
            if (!ec && body) body();
        },
        delay, period, startNow, autoRestart);
}

// Closes the tasks newest first, working on a copy of the pointers: Close may wait for a running
// handler, and that handler may need tasksMutex to add a task. The pointers stay valid because
// tasks are freed only in the destructor.
void TaskIo::CancelAll() {
    std::vector<Gateway::TaskIoBase*> tasks;
    {
        std::lock_guard<std::mutex> lock(impl_->tasksMutex);
        impl_->closed = true;
        for (auto it = impl_->tasks.rbegin(); it != impl_->tasks.rend(); ++it) tasks.push_back(it->get());
    }
    for (auto* task : tasks) task->Close();
}

boost::asio::io_context& TaskIo::GetIoContext() {
    return impl_->io;
}

WorkerGroup& TaskIo::GetWorkerGroup() {
    return impl_->workers;
}

// Returns without waiting for the workers; running handlers finish, queued ones stay unexecuted.
void TaskIo::Stop() {
    impl_->work.reset();
    impl_->io.stop();
}

// Uses no strand, so posted functions may overlap when there are several workers.
void TaskIo::Post(std::function<void()> fn) {
    asio::post(impl_->io, [fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(TaskLogger(), "Posted handler failed: " << e.what());
        } catch (...) {
            LOG4CXX_ERROR(TaskLogger(), "Posted handler failed with an unknown exception");
        }
    });
}

// Asks leave to block the calling worker and keeps at least one worker for the loop: of 4 threads,
// three are granted and the fourth is refused (3 + 1 >= 4); a single thread is refused at once.
// Other threads get true without being counted.
bool TaskIo::HoldWorker() {
    if (currentRunner != impl_.get()) return true;
    unsigned held = impl_->held.load(std::memory_order_relaxed);
    // A failed exchange reloads held, so the limit is checked again with the current number.
    do {
        if (held + 1 >= impl_->threadCount) return false;
    } while (!impl_->held.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    return true;
}

// Call once per granted HoldWorker, on a worker thread; after a refused one the unsigned count
// could wrap below zero.
void TaskIo::ReleaseWorker() {
    if (currentRunner == impl_.get()) impl_->held.fetch_sub(1, std::memory_order_acq_rel);
}

std::map<std::string, std::string> TaskIo::PrintStatistics() const {
    std::map<std::string, std::string> result;
    std::lock_guard<std::mutex> lock(impl_->tasksMutex);
    for (const auto& task : impl_->tasks) {
        std::string name = task->GetName();
        // Tasks may share a name: three called poll are listed as poll, poll #2 and poll #3.
        for (int n = 2; result.count(name); ++n) name = task->GetName() + " #" + std::to_string(n);
        result[name] = task->Statistics();
    }
    return result;
}

}  // namespace Gw
