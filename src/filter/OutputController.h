#pragma once
// Turns a control command into a select-before-operate exchange: a select, after its positive
// confirmation an execute, then the termination. Answers come back through a response buffer;
// negative answers are retried. The command's sender hears the outcome through the command's
// own response filter: a positive termination once the target terminated it, a negative one
// marked NotTopical when the controller gives up (attempts or time used up). A command that
// comes as a select (the sender's own select before operate) goes only as far as the target's
// select, and its sender hears the select's confirmation; its execute then operates. A
// deactivation never operates: it only cancels such a select.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>

namespace Gw {
class TaskIo;
}
namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter {

class OutputController : public FilterBase {
public:
    enum CommandState { CS_IDLE = 1, CS_WAIT_RESPONSE = 2, CS_NEW_COMMAND = 3, CS_RETRY = 4 };

    OutputController(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> runner,
                     const std::string& name);
    ~OutputController() override;

    void Configure(ObjectLocator& locator) override;
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;

    // The handler of posted steps and of the retry timer.
    void Update(const boost::system::error_code& code);

    CommandState GetState() const;
    // The limits for the select, execute and termination answers (90 s each unless changed).
    void SetResponseTimeouts(const boost::posix_time::time_duration& select,
                             const boost::posix_time::time_duration& execute,
                             const boost::posix_time::time_duration& termination);

private:
    struct Shared;
    struct Timers;

    void CreateCommand(CommandState state);
    boost::shared_ptr<Value::EventInterface> CreateOutputCommand(const Value::EventInterface& event, uint32_t flags);
    void ScheduleRetry();
    void ArmDeadline(const boost::posix_time::time_duration& limit);
    void OnDeadline(unsigned long long generation);
    // Goes idle and answers the accepted command negatively, marked NotTopical.
    void Abandon(const char* reason);
    // Hands the answer to the accepted command (positive or negative, a termination when
    // finished, else a confirmation; with the extra bits) to the command's own response filter.
    void AnswerSender(bool positive, uint32_t extraBits, bool finished);
    // A command without the Activation bit: it never operates the output. It cancels the
    // sender's select this controller holds or runs, and its sender hears a positive answer
    // (without Activation); with no select to cancel, a negative one.
    void Deactivate(const boost::shared_ptr<Value::EventInterface>& event);
    // Ends the exchange: no deadline left, idle.
    void Finish();
    // The accepted command is the sender's own select: its exchange ends with the target's
    // select, and only the sender's execute that follows operates the output.
    bool IsSendersSelect() const;
    void PostStep();

    XmlConfig::XMLNodeExt node;
    uint32_t mCount = 0;
    uint32_t mMaxCount = 1;
    bool mIsFirstControlDisabled = false;
    bool mIsFirstControlAfterProgramStart = true;
    boost::posix_time::time_duration mRetryInterval;
    boost::posix_time::time_duration mSelectTimeout;
    boost::posix_time::time_duration mExecuteTimeout;
    boost::posix_time::time_duration mTerminationTimeout;
    boost::posix_time::ptime mAttemptTime;
    boost::posix_time::ptime mResponseDeadline;
    boost::shared_ptr<Value::EventInterface> mCommand;
    Database::DataEventBufferInterface* mpResponseBuffer = nullptr;
    FilterInterface* mpResponseFilter = nullptr;
    CommandState mState = CS_IDLE;
    // The sender's select was confirmed and no other command came since.
    bool mSelectHeld = false;
    unsigned long long mDeadlineGeneration = 0;
    std::shared_ptr<Gw::TaskIo> mRunner;
    // The mutex and the "closed" mark shared with posted steps, timer handlers and the buffer's
    // change signal, so that none of them reaches a destroyed controller.
    std::shared_ptr<Shared> mShared;
    std::unique_ptr<Timers> mTimers;
};

}  // namespace Gateway::Filter
