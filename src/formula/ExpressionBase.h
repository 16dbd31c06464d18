#pragma once
// The expression filters of formula objects and their operands.
//
// An expression is a filter (Gateway::Filter::FilterBase) that computes a result event from its
// arguments and passes it down its own chain through Call, which converts the result to the
// expression's result type, marks the first result with FFCalc, gives digital results a time
// and takes it from analog and counter results.
//
// Lifecycle: construction (by the expression creator of the filter factory); Configure once
// (arguments resolved through the object locator); FirstCalculation once; Enable; then Update
// each time the update task runs, which happens when an argument's event buffer reports a new
// event. A formula whose setup names an object that does not exist is disabled at Configure (one
// ERROR line naming the id): it never calculates and the owning access does not wait for it.
//
// Locking: an expression takes events from its argument buffers only while it holds their
// mutexes, each distinct buffer once and always in one global order (BufferLocks), and it holds
// no buffer mutex while it calls the filters that follow it. Its own tasks (update, periodic
// recalculation) run one at a time under the expression's run mutex.
#include "filter/FilterBase.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class ErrTaskIo;
class TaskIoBase;
}  // namespace Gateway
namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter::Expression {

using EventSharedPtrType = boost::shared_ptr<Value::EventInterface>;

// The text, or an empty one for a null pointer.
std::string Text(const char* text);
// The quality bits that a result's sub type adds: "Normalized", or "Float" and "Step Position".
uint32_t SubTypeFlags(const std::string& subType);

// One operand of an expression: a value holder of the object locator (its start value), an
// event buffer (whose events, oldest first, drive recalculation), a constant of the setup
// (<MxValue>), or a combination.
class Argument {
public:
    Argument(const XmlConfig::XMLNodeExt& element, Object::ObjectTypes resultType, const std::string& objectId,
             const std::string& address, const std::string& comment, const LoggerPtr& expressionLogger,
             Database::DataEventBufferInterface* buffer, uint32_t index);
    Argument(const Argument&) = default;
    Argument& operator=(const Argument&) = default;

    // The start value: a copy of the event in the value holder named by "value" (set to 0 when
    // zero is true), or else the <MxValue> constant; without either the value stays as it is.
    void InitializeValue(ObjectLocator& locator, bool zero);
    // Makes the event the current value (shared, not copied).
    void CalcValue(const EventSharedPtrType& event);
    // Moves the oldest buffered event, if any, into the current value. The caller holds the
    // buffer's mutex.
    void TakeFromBuffer();
    // The oldest buffered event, or empty. The caller holds the buffer's mutex.
    EventSharedPtrType PeekOldest() const;
    // " buffer-size: n [ event] ..." for TRACE lines; "" without a buffer. Caller holds the mutex.
    std::string BufferToString() const;

    bool IsBuffer() const { return buffer_ != nullptr; }
    Database::DataEventBufferInterface* GetBuffer() const { return buffer_; }
    bool IsConstant() const { return constant_; }
    const LoggerPtr& GetLogger() const { return logger_; }
    bool HasValue() const { return static_cast<bool>(value_); }
    const EventSharedPtrType& GetValue() const { return value_; }
    const std::string& GetLogIdentification() const { return logIdentification_; }
    const XmlConfig::XMLNodeExt& GetElement() const { return element_; }
    uint32_t GetIndex() const { return index_; }
    // The "value" attribute (empty when absent).
    std::string GetValueId() const;

private:
    void UseConstant();

    XmlConfig::XMLNodeExt element_;
    Database::DataEventBufferInterface* buffer_;
    uint32_t index_;
    EventSharedPtrType value_;
    std::string logIdentification_;
    bool constant_ = false;
    LoggerPtr logger_;
};

// Locks the mutexes of the given buffers, each distinct one once, in one order that every
// expression uses (ascending address), so that expressions sharing buffers in any order cannot
// deadlock. Null buffers are skipped.
class BufferLocks {
public:
    explicit BufferLocks(const std::vector<Database::DataEventBufferInterface*>& buffers);
    ~BufferLocks();
    BufferLocks(const BufferLocks&) = delete;
    BufferLocks& operator=(const BufferLocks&) = delete;
    void Unlock();

private:
    std::vector<std::mutex*> mutexes_;
    bool locked_ = false;
};

// The arguments an expression owns, as plain pointers in their order.
inline std::vector<Argument*> ArgumentPointers(const std::deque<std::unique_ptr<Argument>>& owned) {
    std::vector<Argument*> list;
    for (const auto& argument : owned) {
        list.push_back(argument.get());
    }
    return list;
}

class Base : public FilterBase {
public:
    Base(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
         std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
         uint32_t index);
    ~Base() override;

    // Counts the evaluation, converts the result to the result type, applies the rules of the
    // first result and of time stamps and passes it to the next filter. Errors of the
    // following filters are logged at DEBUG and go no further.
    void Call(const EventSharedPtrType& event) override;
    void PrintOn(std::ostream& os) const override;

    virtual void FirstCalculation(ObjectLocator& locator) = 0;
    // The kind's display name with a trailing blank ("One ", "Two ", ...).
    virtual std::string ToText() const = 0;

    void Initialize();
    // Sets the enabled flag and triggers the update task once (nothing when disabled).
    void Enable();
    bool IsEnabled() const { return enabled_.load(); }
    bool IsInitialized() const { return initialized_.load(); }
    // Takes the expression out of service for good: logs ERROR with the reason once; it then
    // neither calculates nor counts for the initialisation of its owner.
    void Disable(const std::string& reason);
    bool IsDisabled() const { return disabled_.load(); }

    // An argument from its element; a "buffer" id that is not registered throws
    // Gateway::IdNotFound. The update task is triggered by every event stored in the buffer.
    std::unique_ptr<Argument> CreateArgument(const XmlConfig::XMLNodeExt& argumentNode, ObjectLocator& locator,
                                             uint32_t index, Object::ObjectTypes resultType);

    // The kind name of the element's <Operation> text ("Many", "Two", "One", "TwoIf", or "").
    static std::string ExpressionKindOf(const XmlConfig::XMLNodeExt& element);
    // The class attribute of an operation text ("ExpressionMany", "ExpressionTwo",
    // "ExpressionOne", "ExpressionTwoIf", or "" outside the table).
    static std::string ExpressionClassOf(const std::string& operation);
    // The element's first <Operation> text ("" without one).
    static std::string OperationOf(const XmlConfig::XMLNodeExt& element);

    const XmlConfig::XMLNodeExt& GetElement() const { return element_; }
    const std::shared_ptr<Gw::TaskIo>& GetTaskRunner() const { return taskRunner_; }
    Object::ObjectTypes GetResultType() const { return mResultType; }
    const LoggerPtr& GetExpressionLogger() const { return logger_; }
    const std::string& GetLogIdentification() const { return LogIdentification; }
    const std::string& GetObjectId() const { return objectId_; }
    const std::string& GetAddress() const { return address_; }
    const std::string& GetComment() const { return comment_; }
    uint32_t GetIndex() const { return index_; }
    FilterInterface* GetObjectFilter() const { return objectFilter_; }
    bool IsIgnoreInit() const { return ignoreInit; }
    bool IsFirstCalculationPending() const { return firstCalculation_.load(); }

    // The order of calculation over every expression of the process (formulas, web formulas,
    // Python calculations, nested expressions): an expression whose results reach an argument
    // buffer of another one is calculated first. From then on an expression whose update finds
    // an earlier one of the order that leads to it, directly or through a chain of others, still
    // at work on a change (its argument buffers not empty, or a run of it not ended) leaves its
    // events in its buffers until that one has ended: the results of one change are read
    // together, and a formula that reads an input and another formula of the same input (however
    // many formulas lie between) sends no value made of the new input and the old formula. Every
    // routing filter of the process puts each event into the argument buffers in that order.
    // Called once all chains are configured and before the channels start; returns the number
    // of expressions that have an earlier one. Cycles are cut where the order meets them.
    static std::size_t OrderCalculations();
    // The expressions this one waits for (its direct predecessors in that order).
    const std::vector<Base*>& GetPredecessors() const { return predecessors_; }
    // Whether the expression is at work on a change: events in an argument buffer or a run.
    bool IsPending();

    // Cancels the update and recalculation tasks and waits for a running handler; the
    // expression calculates no more. Subclasses call it first in their destructors so that no
    // handler runs on a half-destroyed object; the owning access calls it before it destroys
    // what the expressions use.
    void StopTasks();

protected:
    // Runs the function under the expression's run mutex (task handlers only).
    void RunExclusive(const std::function<void()>& body);
    // Sets ignoreInit when the first <Filter> child is "AddToBuffer" into a formula buffer.
    void ApplyIgnoreInitRule();
    // Creates the periodic recalculation task (the body runs under the run mutex).
    void CreateRecalculationTask(const std::string& name, std::function<void()> body,
                                 const boost::posix_time::time_duration& delay,
                                 const boost::posix_time::time_duration& period);
    void ClearFirstCalculation() { firstCalculation_.store(false); }
    // Runs a Configure body; an id that names no registered object disables the expression
    // (one ERROR line naming the id) instead of failing the configuration of the whole gateway.
    void ConfigureGuarded(const std::function<void()>& body);

    // The procedures that Two, Many, ManyIf and the Python expression share.
    using Calculator = std::function<EventSharedPtrType(const boost::posix_time::ptime& time, bool gwTime)>;
    // Whether every argument has a value; when not, the class logs why and answers false.
    using Readiness = std::function<bool()>;
    // Start values, at most one event from each buffer, one calculation at the current time
    // without GwTime; a result goes to Call. Returns whether the calculation ran.
    bool FirstCalculateArguments(ObjectLocator& locator, const std::vector<Argument*>& arguments,
                                 const Readiness& ready, const Calculator& calculate,
                                 EventSharedPtrType* resultOut = nullptr);
    // The drain: pass after pass the earliest buffered events are taken (events of equal time
    // together) and, when every argument has a value, a result is calculated at the chosen
    // event's time; the last result goes to Call (a pass that gives none leaves the one before
    // it). Buffer mutexes are held only while events
    // are taken. An exception ends the passes with ERROR errorText.
    void DrainArguments(const std::vector<Argument*>& arguments, const Readiness& ready, const Calculator& calculate,
                        const char* errorText);
    // The current UTC time with microseconds.
    static boost::posix_time::ptime Now();

    Object::ObjectTypes mResultType = Object::Unknown;
    bool zeroOnInit = false;
    bool ignoreInit = false;
    std::string LogIdentification;

private:
    std::shared_ptr<Gw::TaskIo> taskRunner_;
    XmlConfig::XMLNodeExt element_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> disabled_{false};
    std::atomic<bool> firstCalculation_{true};
    ErrTaskIo* updateTask_ = nullptr;
    TaskIoBase* recalculationTask_ = nullptr;
    std::string objectId_;
    std::string address_;
    std::string comment_;
    LoggerPtr logger_;
    FilterInterface* objectFilter_;
    uint32_t index_;
    std::mutex runMutex_;
    std::vector<boost::signals2::scoped_connection> connections_;
    // The buffers of the arguments made by CreateArgument, in their order.
    std::vector<Database::DataEventBufferInterface*> argumentBuffers_;
    // The order of calculation (OrderCalculations): the expressions to wait for, and those
    // that wait for this one; and all that come before this one through them (in the order of
    // calculation) and all that come after it.
    std::vector<Base*> predecessors_;
    std::vector<Base*> successors_;
    std::vector<Base*> earlier_;
    std::vector<Base*> later_;
    std::atomic<int> running_{0};
    std::atomic<bool> deferred_{false};
    // The expression's place in the order of making.
    const uint64_t made_;

    // The update task's run: Update, unless an expression earlier in the order that leads to
    // this one is at work (then it is run again when that one's run ends).
    void RunUpdate();
};

// The process-wide count of expression evaluations and its periodic report (a line on the
// logger "Gateway.Filter.Expression" every 60 seconds, appended to "expressions_per_hr" and
// written to "expressions_per_hr_int" under the variable data directory).
namespace Statistics {
uint64_t Count();
// One report: nothing when nothing was counted; final labels it "Final", else "Hourly".
void Report(bool final);
// Sets the count to 0 and the start to now (tests).
void Reset();
// Stops the periodic report and writes the final one (once; later calls do nothing). The
// program's end calls it while its logging still works.
void Stop();
}  // namespace Statistics

}  // namespace Gateway::Filter::Expression
