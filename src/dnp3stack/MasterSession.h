#pragma once
// The application layer of a master and its tasks: start-up sequence, scans, commands, time
// synchronisation, reactions to internal indications, unsolicited responses. Runs on the stack
// thread; the IMaster calls post to it. Internal to the stack (brings asio).
#include "dnp3stack/AppCodec.h"
#include "dnp3stack/LinkLayer.h"
#include "dnp3stack/Master.h"
#include "dnp3stack/StackExecutor.h"

#include <boost/asio/steady_timer.hpp>
#include "runtime/RepeatedLog.h"
#include <log4cxx/logger.h>

#include <deque>
#include <memory>
#include <vector>

namespace Gateway::Dnp3Stack {

// What the session needs of its channel.
class ISessionLower {
public:
    virtual ~ISessionLower() = default;
    virtual void SendFragment(const std::vector<uint8_t>& fragment) = 0;
    virtual void CountBadFragment() = 0;
    virtual void CountIgnoredResponse() = 0;
    virtual void DetachMaster() = 0;
    // Opens the connection once the session can answer what the outstation sends on it
    // (idempotent; the channel then reconnects on its own).
    virtual void OpenLower() = 0;
};

class MasterSession : public IMaster, public std::enable_shared_from_this<MasterSession> {
public:
    MasterSession(std::shared_ptr<StackExecutor> executor, log4cxx::LoggerPtr logger,
                  std::shared_ptr<ISOEHandler> soe, std::shared_ptr<IMasterApplication> app,
                  const MasterParams& params, ISessionLower* lower);
    ~MasterSession() override;

    // IMaster
    std::shared_ptr<IMasterScan> AddClassScan(const ClassField& classes, TimeDuration period,
                                              const TaskConfig& config) override;
    void Enable() override;
    void Disable() override;
    void DirectOperate(CommandSet&& commands, const CommandCallbackT& callback, const TaskConfig& config) override;
    void Shutdown() override;

    // From the channel, on the stack thread.
    void OnLowerUp();
    void OnLowerDown();
    void OnFragment(const std::vector<uint8_t>& fragment);
    IMasterApplication& Application() { return *app_; }
    // Stops every timer and callback; on the stack thread. Does not detach from the channel.
    void StopOnStack();
    bool Stopped() const { return stopped_; }

    struct RecurringTask;
    void DemandOnStack(const std::shared_ptr<RecurringTask>& task);

private:
    struct CommandTask {
        TaskId id;
        CommandSet commands;
        CommandCallbackT callback;
        SteadyTime startDeadline;
    };
    enum class Step { AwaitResponse, AwaitTimeWriteResponse };
    struct Active {
        std::shared_ptr<RecurringTask> recurring;  // or
        std::shared_ptr<CommandTask> command;
        uint8_t expectedSeq = 0;
        bool receivedFirst = false;
        Step step = Step::AwaitResponse;
        SteadyTime sentAt{};
        MasterTaskType Type() const;
        TaskId Id() const;
    };

    void Arm(const std::shared_ptr<RecurringTask>& task);
    void ArmStartup();
    void ScheduleCheck();
    void CheckTasks();
    void StartRecurring(const std::shared_ptr<RecurringTask>& task);
    void StartCommand(const std::shared_ptr<CommandTask>& task);
    void SendRequest(std::vector<uint8_t> request);
    uint8_t NextSeq();
    void StartResponseTimer();
    void Complete(TaskCompletion result, const std::vector<CommandPointResult>* points = nullptr);
    void FailCommand(const CommandTask& task, TaskCompletion result);
    bool IsActive(const std::shared_ptr<RecurringTask>& task) const;

    // The measurements of a response into the handler: null, or why the fragment is dropped
    // (objects that do not parse, or a handler that threw).
    const char* Decode(const ResponseFragment& response);
    void OnSolicited(const ResponseFragment& response);
    void OnUnsolicited(const ResponseFragment& response);
    void HandleIIN(const IINField& iin);

    std::shared_ptr<StackExecutor> executor_;
    log4cxx::LoggerPtr logger_;
    // A peer that answers no request: told once, then counted until a task succeeds.
    Gw::RepeatedLog timeoutLog_;
    std::shared_ptr<ISOEHandler> soe_;
    std::shared_ptr<IMasterApplication> app_;
    MasterParams params_;
    ISessionLower* lower_;

    bool stopped_ = false;
    bool online_ = false;
    bool enabled_ = false;
    bool checkPosted_ = false;
    uint8_t solSeq_ = 0;
    int nextTaskId_ = 1;
    uint64_t handlerFailures_ = 0;

    std::shared_ptr<RecurringTask> clearRestart_, disableUnsol_, integrity_, timeSync_, enableUnsol_;
    std::vector<std::shared_ptr<RecurringTask>> tasks_;  // the five above, then the scans
    std::deque<std::shared_ptr<CommandTask>> commands_;
    std::optional<Active> active_;

    boost::asio::steady_timer responseTimer_;
    boost::asio::steady_timer scheduleTimer_;
};

}  // namespace Gateway::Dnp3Stack
