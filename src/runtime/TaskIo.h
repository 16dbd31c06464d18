#pragma once
// The task runner: a pool of worker threads running one event loop, and the named tasks on it.
// The event loop itself (boost::asio::io_context) is only declared here; include
// <boost/asio/io_context.hpp> where GetIoContext is used.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace Gw {
class TaskIo;
}

namespace Gateway {

// One named task. Its handler runs on a worker of the runner, never twice at the same time,
// when its deadline passes (with a success code), when it is triggered (success), or when a
// pending wait is cancelled or replaced (boost::asio::error::operation_aborted).
class TaskIoBase {
public:
    virtual ~TaskIoBase();
    TaskIoBase(const TaskIoBase&) = delete;
    TaskIoBase& operator=(const TaskIoBase&) = delete;

    const std::string& GetName() const { return name_; }

    // Arms the task to run after the delay (zero or negative: at once); a pending wait is
    // replaced. Arms nothing while the task is cancelled.
    void StartIn(const boost::posix_time::time_duration& delay);
    // As StartIn, unless the task is armed to run sooner already: that wait stays, and the run
    // it brings comes early for the later time (which the handler asks for again).
    void StartWithin(const boost::posix_time::time_duration& delay);
    // Arms the task to run at that UTC time.
    void StartAt(const boost::posix_time::ptime& utc);
    // Arms the task one period after its previous deadline (drift-free periodic runs); after
    // now when it was never armed.
    void StartAfterLast(const boost::posix_time::time_duration& period);
    // Posts one run at once and returns 0; returns 1 and does nothing while cancelled.
    unsigned Trigger();
    // Flags the task cancelled and cancels its pending wait; returns 0.
    unsigned Cancel();
    // Cancel, then waits until a running handler of the task has returned (not when called
    // from the handler itself).
    void CancelAndWait();
    // Clears the cancelled flag so that the task can be armed and triggered again (not after
    // the runner's CancelAll).
    void Resume();
    bool IsCancelled() const;
    // The UTC time of the current or last deadline (not_a_date_time when never armed).
    boost::posix_time::ptime GetDeadline() const;

    // "exec count: n abort count: n is cancelled: b er1: n er2: n"
    std::string Statistics() const;

protected:
    TaskIoBase(Gw::TaskIo& runner, const std::string& name);
    // Calls the handler of the concrete task.
    virtual void Invoke(const boost::system::error_code& ec) = 0;

private:
    friend class Gw::TaskIo;
    struct Impl;
    void ArmAt(std::chrono::steady_clock::time_point deadline);  // under the task's mutex
    void Execute(const boost::system::error_code& ec, unsigned long long generation, bool fromTimer);
    void Close();

    std::string name_;
    std::unique_ptr<Impl> impl_;
};

// A one-shot task: its handler runs each time the task fires.
class ErrTaskIo : public TaskIoBase {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    ErrTaskIo(Gw::TaskIo& runner, const std::string& name, Handler handler);

protected:
    void Invoke(const boost::system::error_code& ec) override;

private:
    Handler handler_;
};

// A periodic task: with auto restart it re-arms itself one period after each run.
class PeriodicErrTask : public TaskIoBase {
public:
    using Body = std::function<void()>;
    using Handler = std::function<void(PeriodicErrTask*, const boost::system::error_code&)>;
    PeriodicErrTask(Gw::TaskIo& runner, const std::string& name, Handler handler,
                    const boost::posix_time::time_duration& period, bool autoRestart);

    boost::posix_time::time_duration GetPeriod() const;
    void SetPeriod(const boost::posix_time::time_duration& period);

protected:
    void Invoke(const boost::system::error_code& ec) override;

private:
    Handler handler_;
    mutable std::mutex periodMutex_;
    boost::posix_time::time_duration period_;
    bool autoRestart_;
};

}  // namespace Gateway

namespace Gw {

// The runner's worker threads.
class WorkerGroup {
public:
    virtual ~WorkerGroup() = default;
    // Waits until every worker has left the event loop.
    virtual void join_all() = 0;
    virtual std::size_t size() const = 0;
};

class TaskIo {
public:
    // Starts that many worker threads (at least one) at once.
    explicit TaskIo(unsigned threadCount);
    // Stops the event loop, joins the workers and cancels every task.
    ~TaskIo();
    TaskIo(const TaskIo&) = delete;
    TaskIo& operator=(const TaskIo&) = delete;

    // A one-shot task, not armed; owned by the runner.
    Gateway::ErrTaskIo* AddErrTask(const std::string& name, Gateway::ErrTaskIo::Handler handler);
    // A periodic task running the body; with startNow first armed to run after the delay; with
    // autoRestart re-armed one period after each run. A cancelled wait does not run the body.
    Gateway::PeriodicErrTask* AddAutoTask(const std::string& name, Gateway::PeriodicErrTask::Body body,
                                          const boost::posix_time::time_duration& delay,
                                          const boost::posix_time::time_duration& period, bool startNow,
                                          bool autoRestart);
    // As AddAutoTask, but the handler receives the task and the error code of the wait
    // (also when the wait was cancelled).
    Gateway::PeriodicErrTask* AddTask(const std::string& name, Gateway::PeriodicErrTask::Handler handler,
                                      const boost::posix_time::time_duration& delay,
                                      const boost::posix_time::time_duration& period, bool startNow,
                                      bool autoRestart);

    // Cancels every task, newest first, waiting for running handlers; final: no task can be
    // resumed afterwards. The tasks stay (with their statistics) until the runner ends.
    void CancelAll();

    boost::asio::io_context& GetIoContext();
    WorkerGroup& GetWorkerGroup();
    // Stops the event loop: the workers leave it.
    void Stop();
    // Runs the function once on a worker.
    void Post(std::function<void()> fn);

    // A worker that would block outside the event loop (a server waiting for its own sockets)
    // asks first: granted while another worker is left to the loop for its queued work and
    // timers, or when the caller is no worker of this runner; false: do not block, give the
    // worker back to the loop instead. A grant is returned with ReleaseWorker.
    bool HoldWorker();
    void ReleaseWorker();

    // Task name to "exec count: n abort count: n is cancelled: b er1: n er2: n"; a name used
    // twice gets " #2", " #3" ...
    std::map<std::string, std::string> PrintStatistics() const;

    struct Impl;

private:
    friend class Gateway::TaskIoBase;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Gw
