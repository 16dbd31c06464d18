/*
 * Runs the cyclic work of the local inputs and outputs as tasks that re-arm themselves. Work is
 * the entry of each run: in phase 1 it configures the worker and schedules the first pass,
 * afterwards it calls the Process of the reader or writer, which sets the time of the next run.
 * CreateTask has to come before Start and MakeTrigger, as both rely on the task pointer. Errors
 * are caught in Work and turned into a delayed retry, so a fault does not end the cycle of a
 * worker that has objects.
 */
#include "board/jqtio/JqtioWorkers.h"

#include "board/jqtio/JqtioController.h"
#include "protocol/StrandTask.h"
#include "runtime/Logging.h"
#include "runtime/TaskIo.h"
#include "runtime/Watchdog.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include <algorithm>

namespace Gateway::Protocol::jqtio {

namespace pt = boost::posix_time;

namespace {

// After a pass that failed, the next one waits this long, so that a lasting fault does not
// keep the strand busy.
const pt::time_duration kRetryAfterFailure = pt::seconds(1);
// After a failed configuration, a worker with objects tries again this much later.
const pt::time_duration kReconfigureDelay = pt::seconds(5);

}  // namespace

template <class OBJECT>
Worker<OBJECT>::Worker(Controller& protocol, const std::string& name)
    : protocol_(protocol),
      logger_(GetChildLogger(protocol.GetLogger(), name)),
      liveness_(std::make_shared<Liveness>()),
      started_(std::make_shared<std::atomic<bool>>(false)) {}

template <class OBJECT>
Worker<OBJECT>::~Worker() {
    Stop();
}

template <class OBJECT>
void Worker<OBJECT>::Stop() {
    *started_ = false;
    // started_ is already down at this point, so a later trigger does not wake the task again.
    // Killing the liveness afterwards disables the functions handed out by MakeTrigger.
    if (task_ != nullptr) task_->CancelAndWait();
    liveness_->Kill();
}

template <class OBJECT>
void Worker<OBJECT>::CreateTask(Gw::TaskIo& tasks, Gateway::Strand& strand) {
    task_ = AddStrandTask(tasks, logger_->getName(), strand, liveness_,
                          [this](const boost::system::error_code& ec) { Work(ec); });
}

template <class OBJECT>
void Worker<OBJECT>::Start() {
    *started_ = true;
    Trigger();
}

template <class OBJECT>
void Worker<OBJECT>::Trigger() {
    if (task_ != nullptr && *started_) task_->Trigger();
}

template <class OBJECT>
std::function<void()> Worker<OBJECT>::MakeTrigger() {
    // The function captures shared state instead of this, so it may be called after the worker is
    // gone: the entry then fails and nothing is touched. The task pointer is copied now, so a
    // trigger made before CreateTask stays without effect.
    const std::shared_ptr<Liveness> liveness = liveness_;
    const std::shared_ptr<std::atomic<bool>> started = started_;
    ErrTaskIo* task = task_;  // owned by the task runner, which outlives the protocols
    return [liveness, started, task] {
        Liveness::Entry entry(*liveness);
        if (entry && task != nullptr && *started) task->Trigger();
    };
}

template <class OBJECT>
void Worker<OBJECT>::KickWatchdog() {
    if (watchdog_) watchdog_->Kick();
}

template <class OBJECT>
void Worker<OBJECT>::SetEnableProtocolStatus() {
    protocol_.SetEnableProtocolStatus();
}

template <class OBJECT>
void Worker<OBJECT>::Configure() {
    LOG4CXX_DEBUG(logger_, "Configure()");
    try {
        KickWatchdog();
        phase_ = 2;
        ok_ = true;
        SetEnableProtocolStatus();
        LOG4CXX_DEBUG(logger_, "Configure() done");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, e.what());
        // Rethrown after the flag is cleared, because Work decides on the retry.
        ok_ = false;
        throw;
    }
}

template <class OBJECT>
void Worker<OBJECT>::Work(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || task_ == nullptr) return;
    if (phase_ == 1) {
        try {
            Configure();
            task_->StartIn(pt::time_duration(0, 0, 0));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "Work() CONF: " << e.what());
            // A worker without objects has nothing to serve and is not armed again after a failed
            // configuration.
            if (!objects_.empty()) {
                task_->StartIn(kReconfigureDelay);
                ResetIoModule();
            }
        }
        return;
    }
    try {
        Process();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, "Work() PRC: " << e.what());
        // Process may have thrown before it armed the task, so the next run is set here. The
        // reader then simply makes another pass, while the writer has gone back to phase 1 and
        // configures first.
        task_->StartIn(kRetryAfterFailure);
    }
    // Failed passes count too; configuration runs do not, as they return earlier.
    ++passes_;
}

// The member templates are defined in this source file and declared extern in the header, so a
// worker for another object type needs its own instantiation here.
template class Worker<JqtDi>;
template class Worker<JqtDo>;

// ---- reader ----

Reader::Reader(Controller& protocol) : Worker(protocol, "reader") {}

pt::time_duration Reader::IntervalFor(std::size_t inputs) {
    // 3 inputs give 33 and are raised to 50 ms, 20 give 220 ms, and 46 give 506, which is cut to
    // 500 ms.
    const long ms = std::clamp<long>(11L * static_cast<long>(inputs), 50L, 500L);
    return pt::milliseconds(ms);
}

void Reader::Configure(const LoggerPtr& setupLogger) {
    // Has to be called after the objects are added, since the interval comes from their count.
    // Work calls the overload without arguments, which leaves the interval alone.
    readInterval_ = IntervalFor(objects_.size());
    LOG4CXX_INFO(setupLogger, "Object count: " << objects_.size());
    LOG4CXX_INFO(setupLogger, "Read interval: " << pt::to_simple_string(readInterval_));
}

void Reader::Process() {
    KickWatchdog();
    // Both flags are read once, so all inputs of the pass are judged by the same request even if a
    // new one comes in meanwhile.
    const bool gi = protocol_.IsRefreshAllValuesRequested();
    const bool initialized = protocol_.IsInitialized();
    bool anyChanged = false;
    bool anyReported = false;
    for (JqtDi* input : objects_) {
        input->Sample();
        anyChanged = anyChanged || input->changed;
        if (!input->ShouldReport(gi, initialized)) continue;
        try {
            input->Report();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger_, "Report of " << input->GetId() << " failed: " << e.what());
        }
        anyReported = true;
    }
    // After a change the second sample follows almost at once, so a new state is confirmed within
    // about a millisecond instead of a full read interval.
    task_->StartAfterLast(anyChanged ? pt::milliseconds(1) : readInterval_);
    // A refresh stays requested until a pass reports something. An input still changing in that
    // pass is not lost: it is reported when it becomes stable.
    if (anyReported) {
        if (gi) protocol_.RefreshAllValuesDone();
        if (!initialized) protocol_.setAsInitialized();
    }
}

void Reader::SetNotTopical(bool flag) {
    LOG4CXX_DEBUG(logger_, "Set objects to not topical");
    for (JqtDi* input : objects_) input->SetNotTopical(flag);
}

void Reader::ResetIoModule() {
    LOG4CXX_WARN(logger_, "Reset IO module");
}

// ---- writer ----

Writer::Writer(Controller& protocol) : Worker(protocol, "writer") {}

void Writer::Process() {
    KickWatchdog();
    try {
        bool queued = false;
        for (JqtDo* output : objects_) {
            // Must precede Apply, which then finds the forced command in the emptied buffer and
            // executes it in the same pass.
            if (output->IsIfr()) output->ForceOn();
            const unsigned value = output->Apply();
            LOG4CXX_DEBUG(logger_, "write addr: " << output->GetAddress() << " pin: " << output->Pin()
                                                  << " val:" << value);
            output->AnswerPending(output->Driven());
            queued = queued || output->HasQueuedCommands();
        }
        // Commands that arrived during the pass are served at once instead of waiting for the idle
        // period.
        task_->StartIn(queued ? pt::time_duration(0, 0, 0) : pt::seconds(kIdlePassSeconds));
    } catch (...) {
        // Output faults are already caught in Drive, so what arrives here is another error; the
        // worker leaves the pass and configures itself anew.
        phase_ = 1;
        ok_ = false;
        throw;
    }
}

}  // namespace Gateway::Protocol::jqtio
