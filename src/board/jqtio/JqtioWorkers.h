#pragma once
// The two workers of the local I/O protocol: the reader samples the board inputs and reports
// debounced changes, the writer applies commands to the board outputs. Each runs as a task of
// the task runner on its channel's strand.
#include "board/jqtio/JqtioObjects.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gateway {
class ErrTaskIo;
class Strand;
struct Liveness;
}  // namespace Gateway
namespace Gateway::System {
class Watchdog;
}
namespace Gw {
class TaskIo;
}

namespace Gateway::Protocol::jqtio {

class Controller;

template <class OBJECT>
class Worker {
public:
    // The worker's logger is the child `name` of the protocol's logger.
    Worker(Controller& protocol, const std::string& name);
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Enters phase 2: kicks the watchdog entry, sets ok and tells the protocol to poll again.
    virtual void Configure();
    // One pass; re-arms the task itself.
    virtual void Process() = 0;
    virtual void SetNotTopical(bool) {}
    virtual void ResetIoModule() {}
    void SetEnableProtocolStatus();

    // The task's handler: phase 1 configures, phase 2 runs a pass; never throws.
    void Work(const boost::system::error_code& error);

    // Makes the task (named after the worker's logger) whose runs enter Work on the strand.
    void CreateTask(Gw::TaskIo& tasks, Gateway::Strand& strand);
    // Lets the task run and runs it at once; before Start no pass runs.
    void Start();
    // Runs the task at once once started (nothing before, or without a task).
    void Trigger();
    // A trigger that outlives the worker safely (for signals of other objects).
    std::function<void()> MakeTrigger();
    // Cancels the task and waits for a running pass; no pass starts afterwards.
    void Stop();

    void Add(OBJECT* object) { objects_.push_back(object); }
    const std::vector<OBJECT*>& Objects() const { return objects_; }
    void SetWatchdog(const boost::shared_ptr<System::Watchdog>& watchdog) { watchdog_ = watchdog; }
    const boost::shared_ptr<System::Watchdog>& GetWatchdog() const { return watchdog_; }
    bool IsOk() const { return ok_; }
    int Phase() const { return phase_; }
    const LoggerPtr& GetLogger() const { return logger_; }
    // Passes run so far (tests wait for them).
    uint64_t Passes() const { return passes_; }

protected:
    void KickWatchdog();

    Controller& protocol_;
    ErrTaskIo* task_ = nullptr;
    std::vector<OBJECT*> objects_;
    LoggerPtr logger_;
    boost::shared_ptr<System::Watchdog> watchdog_;
    int phase_ = 1;
    std::atomic<bool> ok_{false};
    std::atomic<uint64_t> passes_{0};

private:
    std::shared_ptr<Liveness> liveness_;
    std::shared_ptr<std::atomic<bool>> started_;
};

class Reader : public Worker<JqtDi> {
public:
    explicit Reader(Controller& protocol);

    // readInterval := 11 ms per input object, within 50 ms to 500 ms.
    void Configure(const LoggerPtr& setupLogger);
    using Worker::Configure;
    void Process() override;
    void SetNotTopical(bool flag) override;
    void ResetIoModule() override;

    const boost::posix_time::time_duration& ReadInterval() const { return readInterval_; }
    static boost::posix_time::time_duration IntervalFor(std::size_t inputs);

private:
    boost::posix_time::time_duration readInterval_ = boost::posix_time::milliseconds(500);
};

class Writer : public Worker<JqtDo> {
public:
    explicit Writer(Controller& protocol);
    void Process() override;

    // The period of the writer's passes without commands.
    static constexpr long kIdlePassSeconds = 5;
};

extern template class Worker<JqtDi>;
extern template class Worker<JqtDo>;

}  // namespace Gateway::Protocol::jqtio
