/*
 * Runs the master's request and response cycle, one task at a time: a recurring read, a
 * housekeeping request or a direct operate command. CheckTasks() picks the next task,
 * SendRequest() sends it and starts the response timer, OnFragment() routes the answer, and
 * Complete() ends the task and asks for another check. Public calls hand their work to the
 * executor's thread, so tasks_, commands_ and active_ need no lock. Callbacks may stop the
 * session, which clears active_; code therefore tests stopped_, and active_ where it is still
 * used, after calling out.
 */
#include "dnp3stack/MasterSession.h"

#include "dnp3stack/ObjectCodec.h"

#include <boost/asio/post.hpp>
#include <log4cxx/logger.h>

#include <algorithm>

namespace Gateway::Dnp3Stack {

// What a recurring task of the master asks of the outstation.
enum class RecurringKind { ClearRestart, DisableUnsol, Integrity, TimeSync, EnableUnsol, Scan };

namespace {

// Lower runs first.
int PriorityOf(RecurringKind kind) {
    switch (kind) {
        case RecurringKind::ClearRestart: return 0;
        case RecurringKind::DisableUnsol: return 1;
        case RecurringKind::Integrity: return 2;
        case RecurringKind::TimeSync: return 3;
        case RecurringKind::EnableUnsol: return 4;
        case RecurringKind::Scan: return 6;
    }
    return 6;
}
// Commands overtake due scans (6) but wait for due start-up and housekeeping tasks (0 to 4).
constexpr int kCommandPriority = 5;

// Owns its points, so it doesn't depend on the command task; whoever builds it sets the inherited
// summary before the callback sees it.
class CommandResult final : public ICommandTaskResult {
public:
    explicit CommandResult(std::vector<CommandPointResult> points) : points_(std::move(points)) {}
    size_t Count() const override { return points_.size(); }
    void Foreach(const std::function<void(const CommandPointResult&)>& fn) const override {
        for (const auto& p : points_) fn(p);
    }

private:
    std::vector<CommandPointResult> points_;
};

// Lists every block as not yet answered, in request order. OnSolicited() relies on that order when
// it compares the echo: headers with 2 and 1 items give header indexes 0, 0, 1.
std::vector<CommandPointResult> InitialPoints(const CommandSet& commands) {
    std::vector<CommandPointResult> points;
    uint32_t header = 0;
    for (const auto& h : commands.Headers()) {
        for (const auto& item : h) points.push_back(CommandPointResult{header, item.index, CommandPointState::INIT, CommandStatus::UNDEFINED});
        ++header;
    }
    return points;
}
}  // namespace

// State of one recurring task, shared by tasks_, the session's named pointers and scan handles.
// Once a scan is listed, its scheduling state changes on the stack thread only.
struct MasterSession::RecurringTask {
    RecurringKind kind;
    MasterTaskType type;
    TaskId id;
    ClassField classes;
    TimeDuration period;  // 0: runs once when armed
    // A task can run only while armed and once due has passed; disarming keeps it in the list for
    // a later Arm().
    bool armed = false;
    SteadyTime due{};
    // The wait after the next failure; Complete() doubles it up to the maximum and puts it back on
    // success.
    TimeDuration retry;
    bool refused = false;  // the outstation refused it: not run again until the channel reopens
};

// Holds the session weakly, so a handle kept by the user doesn't keep the session alive; Demand()
// on a session that is gone does nothing.
class MasterScanHandle final : public IMasterScan {
public:
    MasterScanHandle(std::weak_ptr<MasterSession> session, std::shared_ptr<MasterSession::RecurringTask> task,
                     std::shared_ptr<StackExecutor> executor)
        : session_(std::move(session)), task_(std::move(task)), executor_(std::move(executor)) {}
    void Demand() override {
        executor_->Post([session = session_, task = task_] {
            if (auto s = session.lock()) s->DemandOnStack(task);
        });
    }
    // Set before the handle is made, never changed after.
    TaskId Id() const override { return task_->id; }

private:
    std::weak_ptr<MasterSession> session_;
    std::shared_ptr<MasterSession::RecurringTask> task_;
    std::shared_ptr<StackExecutor> executor_;
};

MasterTaskType MasterSession::Active::Type() const { return recurring ? recurring->type : MasterTaskType::USER_TASK; }
// Exactly one of recurring and command is set while a task is active, so command is dereferenced
// without a test here.
TaskId MasterSession::Active::Id() const { return recurring ? recurring->id : command->id; }

MasterSession::MasterSession(std::shared_ptr<StackExecutor> executor, log4cxx::LoggerPtr logger,
                             std::shared_ptr<ISOEHandler> soe, std::shared_ptr<IMasterApplication> app,
                             const MasterParams& params, ISessionLower* lower)
    : executor_(std::move(executor)), logger_(std::move(logger)), soe_(std::move(soe)), app_(std::move(app)),
      params_(params), lower_(lower), responseTimer_(executor_->Context()), scheduleTimer_(executor_->Context()) {
    // Makes the built-in tasks unarmed and with an undefined id; ArmStartup(), HandleIIN() and
    // Complete() arm them. They exist even when the settings never use them, so the named pointers
    // can be used without null tests.
    auto make = [this](RecurringKind kind, MasterTaskType type, ClassField classes) {
        auto t = std::make_shared<RecurringTask>();
        t->kind = kind;
        t->type = type;
        t->id = TaskId::Undefined();
        t->classes = classes;
        t->retry = params_.taskRetryPeriod;
        tasks_.push_back(t);
        return t;
    };
    clearRestart_ = make(RecurringKind::ClearRestart, MasterTaskType::CLEAR_RESTART, ClassField::None());
    disableUnsol_ = make(RecurringKind::DisableUnsol, MasterTaskType::DISABLE_UNSOLICITED, ClassField::AllEventClasses());
    integrity_ = make(RecurringKind::Integrity, MasterTaskType::STARTUP_INTEGRITY_POLL, params_.startupIntegrityClassMask);
    timeSync_ = make(RecurringKind::TimeSync, MasterTaskType::NON_LAN_TIME_SYNC, ClassField::None());
    enableUnsol_ = make(RecurringKind::EnableUnsol, MasterTaskType::ENABLE_UNSOLICITED, params_.unsolClassMask);
}

MasterSession::~MasterSession() = default;

// ---- public calls: posted to the stack thread ----

std::shared_ptr<IMasterScan> MasterSession::AddClassScan(const ClassField& classes, TimeDuration period, const TaskConfig&) {
    auto task = std::make_shared<RecurringTask>();
    task->kind = RecurringKind::Scan;
    task->type = MasterTaskType::USER_TASK;
    task->classes = classes;
    // A period of zero or less would make the scan due again at once after every run, so it
    // becomes one second.
    task->period = period.GetMilliseconds() > 0 ? period : TimeDuration::Seconds(1);
    task->retry = params_.taskRetryPeriod;
    // Waits for the stack thread, because the handle's Id() reads the id without synchronising and
    // nextTaskId_ belongs to that thread. The lambda may capture locals by reference for the same
    // reason.
    executor_->RunSync([&] {
        task->id = TaskId::Defined(nextTaskId_++);
        tasks_.push_back(task);
        // Offline or disabled, the scan stays unarmed until ArmStartup() arms it.
        if (online_ && enabled_) {
            Arm(task);
            ScheduleCheck();
        }
    });
    return std::make_shared<MasterScanHandle>(weak_from_this(), task, executor_);
}

void MasterSession::Enable() {
    executor_->Post([self = shared_from_this()] {
        if (self->stopped_ || self->enabled_) return;
        // Set before OpenLower(), so that OnLowerUp() finds the session enabled and arms the
        // start-up tasks itself.
        self->enabled_ = true;
        // Only now does the channel connect: the first thing an outstation sends (an
        // unsolicited null response that waits for its confirm) meets a session that answers.
        if (self->lower_) self->lower_->OpenLower();
        if (self->stopped_) return;
        // The connection can already be up, for instance on enabling again after Disable(), when
        // no OnLowerUp() follows.
        if (self->online_) {
            self->ArmStartup();
            self->ScheduleCheck();
        }
    });
}

void MasterSession::Disable() {
    // Stops new recurring tasks only: the running task goes on to its end, queued commands still
    // start and the channel stays open.
    executor_->Post([self = shared_from_this()] { self->enabled_ = false; });
}

void MasterSession::DirectOperate(CommandSet&& commands, const CommandCallbackT& callback, const TaskConfig&) {
    auto task = std::make_shared<CommandTask>();
    task->commands = std::move(commands);
    task->callback = callback;
    executor_->Post([self = shared_from_this(), task] {
        if (self->stopped_) return;
        task->id = TaskId::Defined(self->nextTaskId_++);
        // An offline or disabled session fails the command at once instead of keeping it for a
        // later connection.
        if (!self->online_ || !self->enabled_) {
            self->FailCommand(*task, TaskCompletion::FAILURE_NO_COMMS);
            return;
        }
        // Commands get the same timeout and are queued in order, so the front of commands_ has the
        // earliest deadline; CheckTasks() counts on this.
        task->startDeadline = std::chrono::steady_clock::now() + self->params_.taskStartTimeout.ToChrono();
        self->commands_.push_back(task);
        self->ScheduleCheck();
    });
}

void MasterSession::Shutdown() {
    auto self = shared_from_this();
    executor_->RunSync([self] {
        if (self->stopped_) return;
        // Stopping comes before detaching, so stopped_ already turns away late timers and posted
        // work while the lower layer lets go. lower_ is cleared last, and its users test it for
        // null.
        self->StopOnStack();
        if (self->lower_) self->lower_->DetachMaster();
        self->lower_ = nullptr;
    });
}

void MasterSession::StopOnStack() {
    // active_ is reset here, possibly in the middle of a callback made by a running step, so such
    // a step must not use active_ again before testing it.
    stopped_ = true;
    online_ = false;
    active_.reset();
    commands_.clear();
    responseTimer_.cancel();
    scheduleTimer_.cancel();
}

void MasterSession::DemandOnStack(const std::shared_ptr<RecurringTask>& task) {
    if (stopped_) return;
    if (IsActive(task)) return;  // running now: that run answers the demand
    Arm(task);
    ScheduleCheck();
}

// ---- scheduling ----

void MasterSession::Arm(const std::shared_ptr<RecurringTask>& task) {
    // A refused task stays off however often the outstation repeats its indication; ArmStartup()
    // lifts this.
    if (task->refused) return;
    task->armed = true;
    // Due now also cuts short a retry wait that was running.
    task->due = std::chrono::steady_clock::now();
}

void MasterSession::ArmStartup() {
    // Starts from a fresh plan, dropping arms and back-offs left from before. Clear-restart and
    // time sync aren't armed here; they wait for HandleIIN() to see the indication.
    for (auto& t : tasks_) {
        t->retry = params_.taskRetryPeriod;
        t->armed = false;
        t->refused = false;
    }
    if (params_.disableUnsolOnStartup && params_.unsolClassMask.HasAnyClass()) Arm(disableUnsol_);
    if (params_.startupIntegrityClassMask.HasAnyClass()) Arm(integrity_);
    // Unsolicited responses that were disabled at start-up are enabled again once the integrity
    // poll has succeeded (see Complete); without an integrity poll at once.
    if (params_.unsolClassMask.HasAnyClass() &&
        (!params_.disableUnsolOnStartup || !params_.startupIntegrityClassMask.HasAnyClass()))
        Arm(enableUnsol_);
    // Scans become due together with the start-up tasks but have the lowest priority, so they run
    // after those that are due; a start-up task in its retry wait doesn't hold them back.
    for (auto& t : tasks_)
        if (t->kind == RecurringKind::Scan) Arm(t);
}

void MasterSession::ScheduleCheck() {
    // checkPosted_ merges several requests into one check. Posting instead of calling keeps
    // CheckTasks() from starting a task inside the callback or completion that asked for it.
    if (checkPosted_ || stopped_) return;
    checkPosted_ = true;
    boost::asio::post(executor_->Context(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->checkPosted_ = false;
            self->CheckTasks();
        }
    });
}

bool MasterSession::IsActive(const std::shared_ptr<RecurringTask>& task) const {
    return active_ && active_->recurring == task;
}

void MasterSession::CheckTasks() {
    if (stopped_ || !online_) return;
    auto now = std::chrono::steady_clock::now();
    // Commands that waited too long to start.
    while (!commands_.empty() && commands_.front()->startDeadline <= now && !active_) {
        auto task = commands_.front();
        commands_.pop_front();
        FailCommand(*task, TaskCompletion::FAILURE_START_TIMEOUT);
        if (stopped_) return;
    }
    // One request is outstanding at a time; Complete() schedules the check that starts the next.
    if (active_) return;
    std::shared_ptr<RecurringTask> best;
    if (enabled_) {
        for (auto& t : tasks_) {
            if (!t->armed || t->due > now) continue;
            // The lower priority number wins, then the earlier due time; a full tie keeps the one
            // added first.
            if (!best || PriorityOf(t->kind) < PriorityOf(best->kind) ||
                (PriorityOf(t->kind) == PriorityOf(best->kind) && t->due < best->due))
                best = t;
        }
    }
    if (!commands_.empty() && (!best || kCommandPriority < PriorityOf(best->kind))) {
        auto task = commands_.front();
        commands_.pop_front();
        StartCommand(task);
        return;
    }
    if (best) {
        StartRecurring(best);
        return;
    }
    // Nothing due: wake up for the next due task or command start deadline.
    std::optional<SteadyTime> next;
    if (enabled_)
        for (auto& t : tasks_)
            if (t->armed && (!next || t->due < *next)) next = t->due;
    for (auto& c : commands_)
        if (!next || c->startDeadline < *next) next = c->startDeadline;
    // At most one wake-up is wanted; the old one is replaced, since an earlier due time may have
    // come up.
    scheduleTimer_.cancel();
    if (next) {
        scheduleTimer_.expires_at(*next);
        scheduleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->CheckTasks();
        });
    }
}

uint8_t MasterSession::NextSeq() {
    uint8_t seq = solSeq_;
    // The sequence has 4 bits, so 15 is followed by 0.
    solSeq_ = uint8_t((solSeq_ + 1) & 0x0F);
    return seq;
}

void MasterSession::SendRequest(std::vector<uint8_t> request) {
    // Needs active_ set and a request that isn't empty; the low four bits of its first octet are
    // the sequence the answer must carry.
    active_->expectedSeq = request[0] & 0x0F;
    active_->receivedFirst = false;
    // The time sync measures its round trip from here.
    active_->sentAt = std::chrono::steady_clock::now();
    if (request.size() > params_.maxTxFragSize) {
        LOG4CXX_WARN(logger_, "request of " << request.size() << " bytes exceeds the fragment size " << params_.maxTxFragSize);
        // Ends like other failures: a recurring task waits for its retry time, a command reports
        // to its callback.
        Complete(TaskCompletion::FAILURE_MESSAGE_FORMAT_ERROR);
        return;
    }
    if (lower_) lower_->SendFragment(request);
    StartResponseTimer();
}

void MasterSession::StartResponseTimer() {
    responseTimer_.cancel();
    responseTimer_.expires_after(params_.responseTimeout.ToChrono());
    responseTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->active_) return;
        // Read before Complete(), which resets active_.
        const std::string task = MasterTaskTypeToString(self->active_->Type());
        self->timeoutLog_.Log(self->logger_, log4cxx::Level::getWarn(), [&] { return "response timeout in " + task; });
        self->Complete(TaskCompletion::FAILURE_RESPONSE_TIMEOUT);
    });
}

void MasterSession::StartRecurring(const std::shared_ptr<RecurringTask>& task) {
    // active_ is set before the callback, so a demand or indication arriving meanwhile sees the
    // task as running.
    active_ = Active{};
    active_->recurring = task;
    app_->OnTaskStart(task->type, task->id);
    if (stopped_ || !active_) return;
    uint8_t seq = NextSeq();
    switch (task->kind) {
        case RecurringKind::ClearRestart: SendRequest(BuildClearRestart(seq)); break;
        case RecurringKind::DisableUnsol: SendRequest(BuildDisableUnsolicited(seq, task->classes)); break;
        case RecurringKind::Integrity:
        case RecurringKind::Scan: SendRequest(BuildClassRead(seq, task->classes)); break;
        // Only the first half: OnSolicited() sends the time write as a second request of the same
        // task.
        case RecurringKind::TimeSync: SendRequest(BuildDelayMeasure(seq)); break;
        case RecurringKind::EnableUnsol: SendRequest(BuildEnableUnsolicited(seq, task->classes)); break;
    }
}

void MasterSession::StartCommand(const std::shared_ptr<CommandTask>& task) {
    active_ = Active{};
    active_->command = task;
    app_->OnTaskStart(MasterTaskType::USER_TASK, task->id);
    if (stopped_ || !active_) return;
    SendRequest(BuildDirectOperate(NextSeq(), task->commands));
}

void MasterSession::FailCommand(const CommandTask& task, TaskCompletion result) {
    // Used for commands that never started, so their points report INIT and UNDEFINED.
    CommandResult r(InitialPoints(task.commands));
    r.summary = result;
    if (task.callback) task.callback(r);
    if (stopped_) return;
    app_->OnTaskComplete(TaskInfo{MasterTaskType::USER_TASK, result, task.id});
}

void MasterSession::Complete(TaskCompletion result, const std::vector<CommandPointResult>* points) {
    if (!active_) return;
    // Copied and reset before calling out, so callbacks find the session idle; the copy keeps the
    // task alive until the end.
    Active done = *active_;
    active_.reset();
    responseTimer_.cancel();
    if (result == TaskCompletion::SUCCESS && timeoutLog_.Active())
        timeoutLog_.End(logger_, log4cxx::Level::getWarn(), "response timeout");
    auto now = std::chrono::steady_clock::now();
    if (done.recurring) {
        auto& t = *done.recurring;
        if (result == TaskCompletion::SUCCESS) {
            t.retry = params_.taskRetryPeriod;
            if (t.kind == RecurringKind::Scan) t.due = now + t.period.ToChrono();
            else t.armed = false;
            // The start-up sequence continues here: unsolicited events are let through again only
            // after the integrity poll has delivered the current state.
            if (t.kind == RecurringKind::Integrity && params_.disableUnsolOnStartup && params_.unsolClassMask.HasAnyClass() &&
                !enableUnsol_->armed)
                Arm(enableUnsol_);
        } else if (result == TaskCompletion::FAILURE_NO_COMMS) {
            t.due = now;  // runs again once back online
        } else if (result == TaskCompletion::FAILURE_REFUSED) {
            // Asking again gets the same answer (an outstation without unsolicited responses, one
            // that asks for the time but takes no time write).
            t.armed = false;
            t.refused = true;
        } else {
            // With a retry of 5 s and a maximum of 60 s, failures in a row wait 5, 10, 20, 40, 60
            // and then 60 s.
            t.due = now + t.retry.ToChrono();
            t.retry = TimeDuration::Milliseconds(
                std::min(t.retry.GetMilliseconds() * 2, params_.maxTaskRetryPeriod.GetMilliseconds()));
        }
    } else if (done.command) {
        // Without points from an echo, every block is reported as unanswered.
        CommandResult r(points ? *points : InitialPoints(done.command->commands));
        r.summary = result;
        if (done.command->callback) done.command->callback(r);
        if (stopped_) return;
    }
    app_->OnTaskComplete(TaskInfo{done.Type(), result, done.Id()});
    if (stopped_) return;
    ScheduleCheck();
}

// ---- lower layer ----

void MasterSession::OnLowerUp() {
    if (stopped_) return;
    online_ = true;
    solSeq_ = 0;
    app_->OnOpen();
    if (stopped_) return;
    app_->OnStateChange(LinkStatus::UNRESET);
    if (stopped_) return;
    if (enabled_) ArmStartup();
    ScheduleCheck();
}

void MasterSession::OnLowerDown() {
    if (stopped_ || !online_) return;
    // Cleared first, so the check that Complete() posts finds the session offline and starts
    // nothing. A repeated down returns above.
    online_ = false;
    scheduleTimer_.cancel();
    if (active_) Complete(TaskCompletion::FAILURE_NO_COMMS);
    // Queued commands fail here instead of waiting for the next connection, so they can't operate
    // an output much later than asked.
    while (!stopped_ && !commands_.empty()) {
        auto task = commands_.front();
        commands_.pop_front();
        FailCommand(*task, TaskCompletion::FAILURE_NO_COMMS);
    }
    if (stopped_) return;
    app_->OnClose();
    if (stopped_) return;
    app_->OnStateChange(LinkStatus::RESET);
}

void MasterSession::OnFragment(const std::vector<uint8_t>& fragment) {
    if (stopped_ || !online_) return;
    auto response = ParseResponse(fragment.data(), fragment.size());
    if (!response) {
        LOG4CXX_WARN(logger_, "dropped a fragment that is not a response (" << fragment.size() << " bytes)");
        if (lower_) lower_->CountBadFragment();
        return;
    }
    if (response->function == FunctionCode::UNSOLICITED_RESPONSE) OnUnsolicited(*response);
    else OnSolicited(*response);
}

void MasterSession::HandleIIN(const IINField& iin) {
    if (iin.IsSet(IINBit::DEVICE_RESTART) && !params_.ignoreRestartIIN) {
        // Not while clearing is running: its own answer may still show the bit, which
        // OnSolicited() judges.
        if (!IsActive(clearRestart_)) Arm(clearRestart_);
        // A poll that is already armed is left alone, so a restart indication doesn't shorten its
        // retry wait.
        if (params_.startupIntegrityClassMask.HasAnyClass() && !IsActive(integrity_) && !integrity_->armed) Arm(integrity_);
        // With disableUnsolOnStartup set, Complete() arms the enabling after the integrity poll
        // instead.
        if (!params_.disableUnsolOnStartup && params_.unsolClassMask.HasAnyClass() && !IsActive(enableUnsol_) &&
            !enableUnsol_->armed)
            Arm(enableUnsol_);
    }
    // Unlike after a restart, an overflow makes an already armed poll due at once, since events
    // were lost and the poll reads the state anew.
    if (iin.IsSet(IINBit::EVENT_BUFFER_OVERFLOW) && params_.integrityOnEventOverflowIIN &&
        params_.startupIntegrityClassMask.HasAnyClass() && !IsActive(integrity_))
        Arm(integrity_);
    if (iin.IsSet(IINBit::NEED_TIME) && params_.timeSyncMode == TimeSyncMode::NonLAN && !IsActive(timeSync_))
        Arm(timeSync_);
    app_->OnReceiveIIN(iin);
    if (!stopped_) ScheduleCheck();
}

// Returns null on success and otherwise a text for the log. Exceptions from the user's handler are
// caught here, so they don't unwind into the stack thread.
const char* MasterSession::Decode(const ResponseFragment& r) {
    try {
        const ParseResult result = DecodeMeasurements(r.objects, r.objectsLength, *soe_);
        return result == ParseResult::OK ? nullptr : ParseResultToString(result);
    } catch (const std::exception& e) {
        // The measurements before the failure are in; the fragment counts as not taken.
        if (handlerFailures_++ == 0)
            LOG4CXX_ERROR(logger_, "the measurement handler failed: " << e.what() << " (later failures are counted)");
        else
            LOG4CXX_DEBUG(logger_, "the measurement handler failed: " << e.what() << " (" << handlerFailures_
                                                                       << " failures)");
    } catch (...) {
        if (handlerFailures_++ == 0) LOG4CXX_ERROR(logger_, "the measurement handler failed (later failures are counted)");
    }
    return "the measurement handler failed";
}

void MasterSession::OnUnsolicited(const ResponseFragment& r) {
    const char* error = Decode(r);
    if (stopped_) return;
    // No confirm goes out for a fragment that could not be taken, so the outstation keeps its
    // events and may send them again.
    if (error != nullptr) {
        LOG4CXX_WARN(logger_, "dropped an unsolicited response: " << error);
        if (lower_) lower_->CountBadFragment();
        return;
    }
    // Confirmed only after Decode() has handed the measurements over, since the outstation may
    // drop the events once confirmed.
    if (r.control.con && lower_) lower_->SendFragment(BuildConfirm(r.control.seq, true));
    HandleIIN(r.iin);
}

void MasterSession::OnSolicited(const ResponseFragment& r) {
    // An answer that comes after its request timed out normally carries an older sequence and ends
    // here.
    if (!active_ || r.control.seq != active_->expectedSeq || r.control.uns) {
        LOG4CXX_DEBUG(logger_, "ignored a response with sequence " << int(r.control.seq));
        if (lower_) lower_->CountIgnoredResponse();
        return;
    }
    // The first fragment must have FIR set; otherwise the start of the answer was lost and the
    // rest can't stand for the whole.
    if (!active_->receivedFirst && !r.control.fir) {
        if (lower_) lower_->CountBadFragment();
        HandleIIN(r.iin);
        if (!stopped_) Complete(TaskCompletion::FAILURE_BAD_RESPONSE);
        return;
    }
    active_->receivedFirst = true;
    // The log line comes first because it reads active_, which HandleIIN() may clear through a
    // callback.
    auto fail = [&](const char* why) {
        LOG4CXX_WARN(logger_, "bad response in " << MasterTaskTypeToString(active_->Type()) << ": " << why);
        if (lower_) lower_->CountBadFragment();
        HandleIIN(r.iin);
        if (!stopped_) Complete(TaskCompletion::FAILURE_BAD_RESPONSE);
    };

    if (active_->command) {
        if (r.iin.HasRequestError() && r.objectsLength == 0) {
            // Refused as a whole: every block keeps its undefined status.
            LOG4CXX_WARN(logger_, "direct operate refused by the outstation: " << IINFieldToString(r.iin));
            HandleIIN(r.iin);
            if (stopped_ || !active_) return;
            Complete(TaskCompletion::FAILURE_REFUSED);
            return;
        }
        auto echo = ParseCommandEcho(r.objects, r.objectsLength);
        if (!echo) return fail("objects other than the command echo");
        auto points = InitialPoints(active_->command->commands);
        size_t next = 0;
        for (auto& p : points) {
            // Walks the echo in step with the request and stops at the first difference; points
            // from there on keep INIT and UNDEFINED. With three blocks and a wrong index in the
            // second echo, next ends at 1 and the answer counts as bad.
            if (next >= echo->size()) break;
            const auto& e = (*echo)[next];
            if (e.index != p.index || e.headerIndex != p.headerIndex) break;
            ++next;
            p.status = e.crob.status;
            p.state = e.crob.status == CommandStatus::SUCCESS ? CommandPointState::SUCCESS : CommandPointState::OPERATE_FAIL;
        }
        if (r.control.con && lower_) lower_->SendFragment(BuildConfirm(r.control.seq, false));
        HandleIIN(r.iin);
        if (stopped_) return;
        if (next != points.size() || echo->size() != points.size()) {
            LOG4CXX_WARN(logger_, "command echo does not match the request");
            if (lower_) lower_->CountBadFragment();
            Complete(TaskCompletion::FAILURE_BAD_RESPONSE, &points);
            return;
        }
        // Success here means the echo matched; a block the outstation rejected still shows
        // OPERATE_FAIL and its status in its point.
        Complete(TaskCompletion::SUCCESS, &points);
        return;
    }

    const RecurringKind kind = active_->recurring->kind;
    if (kind == RecurringKind::Integrity || kind == RecurringKind::Scan) {
        const char* error = Decode(r);
        if (stopped_ || !active_) return;
        if (error != nullptr) return fail(error);
        if (r.control.con && lower_) lower_->SendFragment(BuildConfirm(r.control.seq, false));
        HandleIIN(r.iin);
        if (stopped_ || !active_) return;
        if (r.control.fin) {
            // Each fragment of an answer uses up a number: a request with 3 answered by 3, 4 and 5
            // makes 6 next, where NextSeq() alone would give 4.
            solSeq_ = uint8_t((r.control.seq + 1) & 0x0F);
            Complete(TaskCompletion::SUCCESS);
        } else {
            // The next fragment must follow in sequence, and the timer starts anew, so the timeout
            // limits the gap between fragments and not the whole read.
            active_->expectedSeq = uint8_t((r.control.seq + 1) & 0x0F);
            StartResponseTimer();
        }
        return;
    }

    if (!r.control.fin) return fail("a multi-fragment answer to a request that expects none");
    if (r.iin.HasRequestError()) {
        HandleIIN(r.iin);
        if (stopped_ || !active_) return;
        LOG4CXX_WARN(logger_, MasterTaskTypeToString(active_->Type()) << " refused by the outstation: "
                                                                       << IINFieldToString(r.iin)
                                                                       << "; not asked again on this connection");
        Complete(TaskCompletion::FAILURE_REFUSED);
        return;
    }
    if (kind == RecurringKind::TimeSync && active_->step == Step::AwaitResponse) {
        auto delay = ParseDelay(r.objects, r.objectsLength);
        if (!delay) return fail("no delay measurement");
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - active_->sentAt).count();
        // Round trip less the outstation's own delay, halved: 120 ms elapsed with a delay of 20 ms
        // gives 50 ms. A reported delay longer than the measured time would make it negative,
        // hence the floor of 0.
        int64_t oneWay = (int64_t(elapsed) - int64_t(*delay)) / 2;
        if (oneWay < 0) oneWay = 0;
        HandleIIN(r.iin);
        if (stopped_ || !active_) return;
        // The step changes before sending, so the next answer skips this branch and is treated as
        // a null response.
        active_->step = Step::AwaitTimeWriteResponse;
        uint64_t now = app_->Now();
        if (stopped_) return;
        // The time is read last and moved on by the one-way delay, so it is about right when the
        // outstation receives it.
        SendRequest(BuildWriteAbsoluteTime(NextSeq(), now + uint64_t(oneWay)));
        return;
    }
    // Null responses: clear restart, enabling or disabling unsolicited, the time write.
    HandleIIN(r.iin);
    if (stopped_ || !active_) return;
    // The outstation answered the clearing but still reports a restart; failing keeps the task
    // armed for a retry, where success would disarm it.
    if (kind == RecurringKind::ClearRestart && r.iin.IsSet(IINBit::DEVICE_RESTART)) {
        LOG4CXX_WARN(logger_, "restart indication still set after clearing it");
        Complete(TaskCompletion::FAILURE_BAD_RESPONSE);
        return;
    }
    Complete(TaskCompletion::SUCCESS);
}

}  // namespace Gateway::Dnp3Stack
