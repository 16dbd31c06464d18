/*
 * Carries one digital or analog command at a time through select, execute and termination with the
 * target behind the next filter. Call stores the command and posts a step to the runner; a step,
 * run by CreateCommand, acts on the current state. The target's answers collect in the response
 * buffer, whose change signal posts the next step, while two timers cover retries and missing
 * answers. The outcome goes back through the response filter of the stored command. Configure has
 * to run before the first command, since it finds the buffer and connects the signal. One mutex
 * guards the state and the timers.
 */
#include "filter/OutputController.h"

#include "database/ControlResponse.h"
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/StringToFloat.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>

namespace Gateway::Filter {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

constexpr uint32_t kFirstControl = 0x1000000;
constexpr uint32_t kInvalid = 0x1;
constexpr uint32_t kNotTopical = 0x2;
constexpr uint32_t kSelectCommand = 0x40;
constexpr uint32_t kNegativeResponse = 0x80;
constexpr uint32_t kExecutionFinished = 0x100;
constexpr uint32_t kIgnoreInit = 0x400;
constexpr uint32_t kActivationFlag = 0x800;
constexpr uint32_t kSelectFlags = 0x840;
constexpr uint32_t kExecuteFlags = 0x800;

ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

const char* TextOf(const XmlConfig::XMLNodeExt& element) {
    const char* text = element.GetText();
    return (text != nullptr && *text != '\0') ? text : nullptr;
}

}  // namespace

// What the callbacks hold instead of the controller itself, so it can outlive it. self may be used
// only under the mutex and while closed is false. The mutex is recursive because a callback locks
// it and then calls Update, which locks it again.
struct OutputController::Shared {
    std::recursive_mutex mutex;
    bool closed = false;
    OutputController* self = nullptr;
};

struct OutputController::Timers {
    explicit Timers(boost::asio::io_context& io) : retry(io), deadline(io) {}
    boost::asio::deadline_timer retry;
    boost::asio::deadline_timer deadline;
    boost::signals2::connection bufferChange;
};

// Reads the settings once. A Count that is missing or 0 becomes one attempt, Retry is in seconds
// with 5 as default, and each of the three response waits starts at 90 s until SetResponseTimeouts
// changes it.
OutputController::OutputController(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> runner,
                                   const std::string& name)
    : FilterBase(name, "OutputController"),
      node(element),
      mRetryInterval(boost::posix_time::seconds(5)),
      mSelectTimeout(boost::posix_time::microseconds(90000000)),
      mExecuteTimeout(boost::posix_time::microseconds(90000000)),
      mTerminationTimeout(boost::posix_time::microseconds(90000000)),
      mAttemptTime(boost::posix_time::not_a_date_time),
      mResponseDeadline(boost::posix_time::not_a_date_time),
      mRunner(std::move(runner)),
      mShared(std::make_shared<Shared>()) {
    if (!mRunner) {
        throw std::invalid_argument("OutputController needs a task runner");
    }
    mShared->self = this;
    mTimers = std::make_unique<Timers>(mRunner->GetIoContext());
    XmlConfig::XMLNodeExt count = node.GetChild("Count");
    mMaxCount = count.isEmpty() ? 0 : Helper::StringToUnsigned(TextOf(count));
    if (mMaxCount == 0) {
        mMaxCount = 1;
    }
    XmlConfig::XMLNodeExt retry = node.GetChild("Retry");
    if (!retry.isEmpty()) {
        mRetryInterval = boost::posix_time::seconds(Helper::StringToUnsigned(TextOf(retry)));
    }
    XmlConfig::XMLNodeExt first = node.GetChild("FirstControl");
    if (!first.isEmpty()) {
        mIsFirstControlDisabled = !XmlConfig::IsTrue(TextOf(first));
    }
}

// Taking the lock waits for a callback that is running on another thread. Cancelling cannot recall
// a handler that is already queued, so closed is what keeps such a handler from reaching the
// destroyed controller.
OutputController::~OutputController() {
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    mShared->closed = true;
    mTimers->bufferChange.disconnect();
    boost::system::error_code ignored;
    mTimers->retry.cancel(ignored);
    mTimers->deadline.cancel(ignored);
}

OutputController::CommandState OutputController::GetState() const {
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    return mState;
}

void OutputController::SetResponseTimeouts(const time_duration& select, const time_duration& execute,
                                           const time_duration& termination) {
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    mSelectTimeout = select;
    mExecuteTimeout = execute;
    mTerminationTimeout = termination;
}

void OutputController::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    XmlConfig::XMLNodeExt buffer = node.GetChild("Buffer");
    const char* ref = buffer.isEmpty() ? nullptr : buffer.GetAttribute("ref");
    const std::string bufferId = ref != nullptr ? ref : "";
    // The id of the response filter is derived from the buffer's: ref "DO1" looks up
    // "DO_resp_DO1".
    const std::string responseId = "DO_resp_" + bufferId;
    LUMOX_FILTER_LOG(Trace, "ss_resp_id: " << responseId);
    mpResponseFilter = locator.GetChecked<FilterInterface>(responseId);
    mpResponseBuffer = locator.GetChecked<Database::DataEventBufferInterface>(bufferId);
    mState = CS_IDLE;
    mTimers->bufferChange.disconnect();
    // The signal belongs to the buffer, so the slot holds a weak reference: it must not keep
    // Shared alive after the controller is gone.
    std::weak_ptr<Shared> weak = mShared;
    mTimers->bufferChange = mpResponseBuffer->mChangeSignal.connect([weak] {
        if (auto shared = weak.lock()) {
            std::lock_guard<std::recursive_mutex> guard(shared->mutex);
            if (!shared->closed) {
                shared->self->Update();
            }
        }
    });
}

// Queues one step. The state is read when the step runs, not when it is posted, so a surplus step
// only does what the state at that moment asks for.
void OutputController::PostStep() {
    std::shared_ptr<Shared> shared = mShared;
    mRunner->Post([shared] {
        std::lock_guard<std::recursive_mutex> guard(shared->mutex);
        if (!shared->closed) {
            shared->self->Update(boost::system::error_code());
        }
    });
}

// The wake-up from the buffer's signal or the chain. It only queues the step, so the work does not
// run inside the caller, and then passes the update on.
void OutputController::Update() {
    {
        std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
        PostStep();
    }
    if (NextRef()) {
        Next()->Update();
    }
}

void OutputController::Update(const boost::system::error_code& code) {
    // A cancelled timer reports this code. Whoever cancelled it has already settled the state, so
    // no step may follow.
    if (code == boost::asio::error::operation_aborted) {
        LUMOX_FILTER_LOG(Warn, "Update() operation abort");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    CreateCommand(mState);
}

// Sorts an incoming event: deactivation, first control to be ignored, unusable state, or a new
// command that replaces the stored one. The bit for the first control is set on the caller's event
// itself and so travels into the select and execute made from it.
void OutputController::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    if (!event) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    LUMOX_COUNT("output_ctrl_commands_received_total");
    if ((static_cast<uint32_t>(event->GetBits()) & kActivationFlag) == 0) {
        Deactivate(event);
        return;
    }
    if (mIsFirstControlAfterProgramStart) {
        mIsFirstControlAfterProgramStart = false;
        event->GetBits() |= kFirstControl;
        if (!mIsFirstControlDisabled) {
            LUMOX_FILTER_LOG(Info, "EFC=true: " << *event);
        }
    }
    // Works once and then switches itself off. With no command stored the event is dropped; with a
    // stored 2, another 2 is dropped but a 1 goes through.
    if (mIsFirstControlDisabled) {
        mIsFirstControlDisabled = false;
        if (!mCommand || mCommand->GetDouble() == event->GetDouble()) {
            LUMOX_COUNT("output_ctrl_commands_ignored_first_control_total");
            LUMOX_FILTER_LOG(Info, "EFC=false, Ignoring first control: " << *event);
            return;
        }
    }
    LUMOX_FILTER_LOG(Trace, "Call() " << *event << " AsDbl = " << event->GetValue().GetUnsigned());
    const uint32_t bits = event->GetBits();
    const uint32_t value = event->GetValue().GetUnsigned();
    if ((bits & (kInvalid | kNotTopical)) != 0 || (value != 1 && value != 2)) {
        LUMOX_COUNT("output_ctrl_commands_ignored_invalid_total");
        LUMOX_FILTER_LOG(Info, "Ignoring event: " << *event);
        if ((bits & kNotTopical) != 0 && mCommand) {
            LUMOX_FILTER_LOG(Info, "Event Not Topical, next control will be disabled");
            mIsFirstControlDisabled = true;
        }
        return;
    }
    mCommand = event;
    mSelectHeld = false;
    LUMOX_COUNT("output_ctrl_commands_accepted_total");
    // The exchange under way is dropped and the new select goes out at once, within this call;
    // that step clears answers already received and replaces the old deadline.
    if (mState == CS_WAIT_RESPONSE) {
        LUMOX_COUNT("output_ctrl_inflight_cancelled_total");
        LUMOX_FILTER_LOG(Warn, "Previous CMD operation in progress. Cancel prev");
        boost::system::error_code ignored;
        mTimers->retry.cancel(ignored);
        mCount = 0;
        CreateCommand(CS_NEW_COMMAND);
        return;
    }
    // A retry still waiting is left to run: its step finds the new command's state and does
    // what a step does there (the select goes out once).
    mState = CS_NEW_COMMAND;
    mCount = 0;
    PostStep();
}

// Builds the event for the target from the sender's. Its answers are directed to mpResponseFilter,
// not to the sender. With sender bits 0x840, an execute gets (0x840 without 0x40) | 0x800 = 0x800.
// A value that is neither digital nor analog throws, which CreateCommand catches.
boost::shared_ptr<Value::EventInterface> OutputController::CreateOutputCommand(const Value::EventInterface& event,
                                                                              uint32_t flags) {
    const Value::McValue& value = event.GetValue();
    // Select or execute is the controller's own step: a command that arrived as a select does not
    // make its execute a select again (that answer would start another execute, without end).
    const uint32_t bits = (static_cast<uint32_t>(event.GetBits()) & ~kSelectCommand) | flags;
    boost::shared_ptr<Value::EventInterface> command;
    if (dynamic_cast<const Value::DigitalValueImpl*>(&value) != nullptr) {
        command = boost::make_shared<Value::DigitalControlEvent>(Value::DigitalValueImpl(value), bits, Now(),
                                                                 mpResponseFilter);
    } else if (dynamic_cast<const Value::AnalogValueImpl*>(&value) != nullptr) {
        command = boost::make_shared<Value::AnalogControlEvent>(Value::AnalogValueImpl(value), bits, Now(),
                                                                mpResponseFilter);
    } else {
        throw std::runtime_error("CreateOutputCommand unknown value type");
    }
    command->SetSource(event.GetSource());
    return command;
}

// Starts the wait for the next answer and ends the one before. Cancelling cannot recall a handler
// already queued, so each wait carries a number: if the select wait had 5 and the execute wait has
// 6, a late handler with 5 is ignored by OnDeadline.
void OutputController::ArmDeadline(const time_duration& limit) {
    mResponseDeadline = Now() + limit;
    const unsigned long long generation = ++mDeadlineGeneration;
    boost::system::error_code ignored;
    mTimers->deadline.cancel(ignored);
    mTimers->deadline.expires_at(mResponseDeadline, ignored);
    std::shared_ptr<Shared> shared = mShared;
    mTimers->deadline.async_wait([shared, generation](const boost::system::error_code& code) {
        if (code == boost::asio::error::operation_aborted) {
            return;
        }
        std::lock_guard<std::recursive_mutex> guard(shared->mutex);
        if (!shared->closed) {
            shared->self->OnDeadline(generation);
        }
    });
}

void OutputController::OnDeadline(unsigned long long generation) {
    if (generation != mDeadlineGeneration || mState != CS_WAIT_RESPONSE) {
        return;
    }
    LUMOX_COUNT("output_ctrl_timeouts_total");
    LUMOX_FILTER_LOG(Warn, "CS_WAIT_RESPONSE: command response wasnt't received fast enough");
    Abandon("no response in time");
}

void OutputController::Abandon(const char* reason) {
    boost::system::error_code ignored;
    mTimers->retry.cancel(ignored);
    // Back to idle before the answer goes out: a sender that gives a new command from inside its
    // response filter would otherwise have its new state overwritten.
    Finish();
    if (!mCommand) {
        return;
    }
    LUMOX_FILTER_LOG(Warn, "Command failed (" << reason << "): " << *mCommand);
    LUMOX_COUNT("output_ctrl_commands_failed_total");
    // NotTopical: the target gave no answer that completed the command. A select is refused with
    // a confirmation, any other command with a termination.
    AnswerSender(false, kNotTopical, !IsSendersSelect());
}

// Tells the two kinds of command apart. A sender's select (0x40 set) ends with the target's
// confirmation; the sender's later execute is a new command with a select of its own. Without the
// bit the controller goes on to execute by itself.
bool OutputController::IsSendersSelect() const {
    return mCommand && (static_cast<uint32_t>(mCommand->GetBits()) & kSelectCommand) != 0;
}

void OutputController::Deactivate(const boost::shared_ptr<Value::EventInterface>& event) {
    LUMOX_COUNT("output_ctrl_deactivations_total");
    // Only the sender's select, confirmed or still under way, can be cancelled; an execution
    // under way cannot. The target's own select is left to run out: nothing is sent to it.
    const bool pending = IsSendersSelect() && (mSelectHeld || mState != CS_IDLE);
    if (pending) {
        LUMOX_FILTER_LOG(Info, "Deactivation cancels the select: " << *event);
        boost::system::error_code ignored;
        mTimers->retry.cancel(ignored);
        Finish();
        mSelectHeld = false;
    } else {
        LUMOX_FILTER_LOG(Warn, "Deactivation without a pending select refused: " << *event);
    }
    if (!event->HasResponseFilter()) {
        return;
    }
    boost::shared_ptr<Value::EventInterface> answer(event->Clone());
    const uint32_t commandBits = event->GetBits();
    answer->GetBits() = commandBits | Database::ResponseBits(pending, false) | kIgnoreInit;
    answer->SetTime(Now());
    Database::CountControlResponse(commandBits, pending, false);
    try {
        answer->GetResponseFilter()->Call(answer);
    } catch (const NoChange&) {
    } catch (const std::exception& e) {
        LUMOX_FILTER_LOG(Warn, "Deactivation answer not delivered: " << e.what());
    }
}

// Ends the wait without an answer to anyone. Raising the number voids a deadline handler already
// queued. mCommand is kept for the first-control check, and a waiting retry is left to the caller
// to cancel.
void OutputController::Finish() {
    ++mDeadlineGeneration;
    boost::system::error_code ignored;
    mTimers->deadline.cancel(ignored);
    mState = CS_IDLE;
}

void OutputController::AnswerSender(bool positive, uint32_t extraBits, bool finished) {
    if (!mCommand || !mCommand->HasResponseFilter()) {
        return;
    }
    // Works on a copy so that the added response bits do not stay in mCommand, whose select bit
    // and value are still read later.
    boost::shared_ptr<Value::EventInterface> answer(mCommand->Clone());
    const uint32_t commandBits = mCommand->GetBits();
    answer->GetBits() = commandBits | Database::ResponseBits(positive, finished) | kIgnoreInit | extraBits;
    answer->SetTime(Now());
    Database::CountControlResponse(commandBits, positive, finished);
    try {
        StopWatch watch;
        answer->GetResponseFilter()->Call(answer);
    } catch (const NoChange&) {
    } catch (const std::exception& e) {
        LUMOX_FILTER_LOG(Warn, "Termination not delivered: " << e.what());
    }
}

// Counts the failed attempt and plans the next. With mMaxCount 3, the first two failures lead to a
// retry and the third to Abandon, so the target sees three selects at most.
void OutputController::ScheduleRetry() {
    ++mCount;
    if (mCount >= mMaxCount) {
        // No attempt is left: the sender hears at once, not a retry interval later, so that a
        // command ends when its target ended it.
        LUMOX_COUNT("output_ctrl_retries_exhausted_total");
        LUMOX_FILTER_LOG(Warn, "max count " << mMaxCount << " reached");
        Abandon("attempts used up");
        return;
    }
    LUMOX_COUNT("output_ctrl_retries_scheduled_total");
    mState = CS_RETRY;
    // Counted from the time the last select was sent, not from the refusal: sent at 10:00:00 with
    // 5 s, refused at 10:00:02, the retry is due at 10:00:05. A time already past makes the timer
    // fire at once.
    mAttemptTime = mAttemptTime + mRetryInterval;
    ++mDeadlineGeneration;
    boost::system::error_code ignored;
    mTimers->deadline.cancel(ignored);
    mTimers->retry.cancel(ignored);
    if (mAttemptTime.is_special()) {
        PostStep();
        return;
    }
    mTimers->retry.expires_at(mAttemptTime, ignored);
    std::shared_ptr<Shared> shared = mShared;
    mTimers->retry.async_wait([shared](const boost::system::error_code& code) {
        std::lock_guard<std::recursive_mutex> guard(shared->mutex);
        if (!shared->closed) {
            shared->self->Update(code);
        }
    });
}

// One step of the exchange, with the mutex held by the caller. The state to act on is passed in,
// because a replaced command and a due retry start from CS_NEW_COMMAND while mState still says
// otherwise.
void OutputController::CreateCommand(CommandState state) {
    switch (state) {
    case CS_NEW_COMMAND: {
        if (!mCommand) {
            LUMOX_FILTER_LOG(Error, "S_NEW_COMMAND: command invalid state (null)");
            return;
        }
        if (mCount >= mMaxCount) {
            LUMOX_COUNT("output_ctrl_retries_exhausted_total");
            LUMOX_FILTER_LOG(Warn, "CS_NEW_COMMAND: max count " << mMaxCount << " reached");
            Abandon("attempts used up");
            return;
        }
        boost::shared_ptr<Value::EventInterface> select;
        try {
            // Made first, so that a value type that cannot be sent throws before the deadline,
            // buffer and state are touched.
            select = CreateOutputCommand(*mCommand, kSelectFlags);
            LUMOX_FILTER_LOG(Debug, "CS_NEW_COMMAND: Control: " << *select);
            mAttemptTime = Now();
            ArmDeadline(mSelectTimeout);
            // Old answers go and the state is set before the select is sent: the target may answer
            // from inside the call, and clearing afterwards would lose that answer.
            if (mpResponseBuffer != nullptr) {
                std::lock_guard<std::mutex> bufferLock(mpResponseBuffer->GetMutex());
                mpResponseBuffer->Clear();
            }
            mState = CS_WAIT_RESPONSE;
        } catch (const std::exception& e) {
            LUMOX_FILTER_LOG(Warn, "CS_NEW_COMMAND ex2: " << e.what());
            return;
        }
        if (NextRef()) {
            LUMOX_COUNT("output_ctrl_select_sent_total");
            try {
                CallOrThrow(*Next(), select);
            } catch (const std::exception& e) {
                LUMOX_FILTER_LOG(Warn, "CS_NEW_COMMAND ex1: " << e.what());
            }
        }
        return;
    }
    case CS_WAIT_RESPONSE: {
        // A step can run after the limit but before the timer's handler. The answer then counts as
        // late, and Abandon voids the handler, so the sender is not told twice.
        if (!mResponseDeadline.is_special() && mResponseDeadline < Now()) {
            LUMOX_COUNT("output_ctrl_timeouts_total");
            LUMOX_FILTER_LOG(Warn, "CS_WAIT_RESPONSE: command response wasnt't received fast enough");
            Abandon("no response in time");
            return;
        }
        if (mpResponseBuffer == nullptr) {
            return;
        }
        std::string id;
        Database::DataEventBufferInterface::EntryPtr entry;
        {
            // One entry is taken per step, and the buffer's mutex is released before anything is
            // sent or answered, so that code reached from there can use the buffer.
            std::unique_lock<std::mutex> bufferLock(mpResponseBuffer->GetMutex());
            id = mpResponseBuffer->GetId();
            if (mpResponseBuffer->IsEmpty()) {
                bufferLock.unlock();
                LUMOX_FILTER_LOG(Warn, "[" << id << "] CS_WAIT_RESPONSE: Response buffer is empty");
                LUMOX_COUNT("output_ctrl_response_buffer_empty_total");
                return;
            }
            entry = mpResponseBuffer->PopFront();
        }
        if (!entry || !entry->GetEvent() || !mCommand) {
            return;
        }
        const Value::EventInterface& response = *entry->GetEvent();
        // An answer for another state, say 1 while the command is 2, is used up without effect and
        // the wait goes on.
        if (response.GetValue().Differs(mCommand->GetValue())) {
            LUMOX_FILTER_LOG(Warn, "[" << id << "] CS_WAIT_RESPONSE: Unexpected response");
            LUMOX_COUNT("output_ctrl_response_unexpected_total");
            return;
        }
        LUMOX_FILTER_LOG(Debug, "[" << id << "] CS_WAIT_RESPONSE: response: " << response);
        const uint32_t bits = response.GetBits();
        // Holds for the select and for the execute alike: a refused execute starts over with a new
        // select.
        if ((bits & kNegativeResponse) != 0) {
            LUMOX_COUNT("output_ctrl_response_negative_total");
            LUMOX_FILTER_LOG(Warn, "[" << id << "] CS_WAIT_RESPONSE: Got negative response.");
            ScheduleRetry();
            return;
        }
        LUMOX_COUNT("output_ctrl_response_positive_total");
        if ((bits & kSelectCommand) != 0 && IsSendersSelect()) {
            LUMOX_FILTER_LOG(Debug, "[" << id << "] CS_WAIT_RESPONSE: Got select response, select confirmed");
            Finish();
            // Set before the answer, so that a deactivation sent from inside it finds a select to
            // cancel.
            mSelectHeld = true;
            AnswerSender(true, 0, false);
        } else if ((bits & kSelectCommand) != 0) {
            boost::shared_ptr<Value::EventInterface> execute;
            try {
                execute = CreateOutputCommand(*mCommand, kExecuteFlags);
            } catch (const std::exception& e) {
                LUMOX_FILTER_LOG(Error, "[" << id << "] CS_WAIT_RESPONSE: " << e.what());
                ScheduleRetry();
                return;
            }
            LUMOX_FILTER_LOG(Debug, "[" << id << "] CS_WAIT_RESPONSE: Got select response. Control execute: "
                                           << *execute);
            // Renewed before sending, for an answer may come during the call. An execute that is
            // not taken ends through this deadline.
            ArmDeadline(mExecuteTimeout);
            mState = CS_WAIT_RESPONSE;
            if (NextRef()) {
                LUMOX_COUNT("output_ctrl_execute_sent_total");
                try {
                    CallOrThrow(*Next(), execute);
                } catch (const std::exception& e) {
                    LUMOX_FILTER_LOG(Debug, "[" << id << "] execute not taken: " << e.what());
                }
            }
        } else if ((bits & kExecutionFinished) != 0) {
            LUMOX_COUNT("output_ctrl_commands_completed_total");
            LUMOX_FILTER_LOG(Trace, "[" << id << "] CS_WAIT_RESPONSE: Control successful");
            // The exchange is over: later buffer events or updates must not send it again, and
            // the command's sender hears that it was carried out.
            Finish();
            AnswerSender(true, 0, true);
        } else {
            // A positive answer that is neither select nor finish confirms the execute; the wait
            // for its end gets a fresh limit.
            ArmDeadline(mTerminationTimeout);
        }
        return;
    }
    case CS_RETRY:
        if (!mAttemptTime.is_special() && Now() < mAttemptTime) {
            // Too early (an answer or an update of the chain woke the controller): the retry
            // stays due at its time, and further wake-ups before then must not send it either.
            if (mTimers->retry.expires_at() == mAttemptTime) {
                return;
            }
            boost::system::error_code ignored;
            mTimers->retry.cancel(ignored);
            mTimers->retry.expires_at(mAttemptTime, ignored);
            std::shared_ptr<Shared> shared = mShared;
            mTimers->retry.async_wait([shared](const boost::system::error_code& code) {
                std::lock_guard<std::recursive_mutex> guard(shared->mutex);
                if (!shared->closed) {
                    shared->self->Update(code);
                }
            });
        } else {
            // Due now: begins again with a select. mCount is kept, so the limit covers the whole
            // command.
            CreateCommand(CS_NEW_COMMAND);
        }
        return;
    // Late answers are not taken out here; the next select clears them.
    case CS_IDLE:
    default:
        return;
    }
}

void OutputController::PrintOn(std::ostream& os) const {
    std::lock_guard<std::recursive_mutex> lock(mShared->mutex);
    FilterBase::PrintOn(os);
    os << "OutputController\n"
       << "mState: " << static_cast<int>(mState) << "\n"
       << "mpResponseFilter: " << (mpResponseFilter != nullptr ? 1 : 0) << "\n"
       << "mpResponseBuffer: " << (mpResponseBuffer != nullptr ? 1 : 0) << "\n"
       << "mCount: " << mCount << "\n"
       << "mMaxCount: " << mMaxCount << "\n"
       << "mIsFirstControlDisabled: " << (mIsFirstControlDisabled ? 1 : 0) << "\n"
       << "mIsFirstControlAfterProgramStart: " << (mIsFirstControlAfterProgramStart ? 1 : 0) << "\n";
}

}  // namespace Gateway::Filter
