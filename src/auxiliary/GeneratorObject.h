#pragma once
// What every data point of the event generator shares: its period and profile, its own logger,
// its task on the gateway's task runner and the way a generated value enters its chain.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/level.h>

#include "auxiliary/GeneratorProfile.h"
#include "database/DbObject.h"
#include "database/FilterInterface.h"
#include "runtime/Logging.h"

namespace Gw {
class TaskIo;
}
namespace Gateway {
class TaskIoBase;
}

namespace Gateway::Protocol::EventGenerator {

class GeneratorObject {
public:
    virtual ~GeneratorObject() = default;

    // Creates the object's task on the runner and arms it.
    virtual void StartTask(Gw::TaskIo& tasks) = 0;
    // One generation step: a new value into the object's chain, or nothing.
    virtual void GenerateEvent() = 0;
    // Takes a new period by the rule of the object's kind.
    virtual void SetPeriod(const boost::posix_time::time_duration& period) = 0;

    // One run at once; the task then re-arms itself with its period.
    void TriggerTask();
    // Cancels the task and waits until a run in progress has ended.
    void StopTask();

    boost::posix_time::time_duration GetPeriod() const {
        return boost::posix_time::microseconds(periodUs_.load());
    }
    int32_t GetProfile() const { return profile_.load(); }
    Gateway::TaskIoBase* GetTask() const { return task_; }
    const LoggerPtr& GetOwnLogger() const { return ownLogger_; }

protected:
    void StorePeriod(const boost::posix_time::time_duration& period) { periodUs_ = period.total_microseconds(); }
    void StoreProfile(int32_t profile) { profile_ = profile; }
    // The own logger: a child of the object's database logger named by its id, and "_" and
    // its comment when it has one.
    void InitLogger(const Database::DbObject& object);
    // The task's name: the comment and " EvGen".
    static std::string TaskName(const Database::DbObject& object);

    // A one-shot task that runs OnTimer, armed with the period.
    void StartOneShotTask(Gw::TaskIo& tasks, const std::string& name);
    // The one-shot task's handler: a generation step, then re-armed with the period of the
    // moment unless RearmsAfterRun says otherwise. A cancelled or replaced wait does nothing.
    void OnTimer(const boost::system::error_code& ec);
    virtual bool RearmsAfterRun() const { return true; }

    // Runs a generation step of the object. An object without value holder has no value to
    // generate ("no value"); an exception ends the step and is reported, rate-limited.
    static void Run(const Database::DbObject& object, const std::function<void()>& step);

    // Logs the event as generated at the level and hands it to the head of the chain.
    static void Emit(const Database::DbObject& object, const boost::shared_ptr<Value::EventInterface>& event,
                     const log4cxx::LevelPtr& level) {
        object.Log(level, "event", event.get(), "generated");
        if (Filter::FilterInterface* chain = object.GetFilter()) chain->Call(event);
    }

    LoggerPtr ownLogger_;
    log4cxx::LevelPtr debugLevel_ = log4cxx::Level::getDebug();
    Gateway::TaskIoBase* task_ = nullptr;

private:
    std::atomic<int64_t> periodUs_{0};
    std::atomic<int32_t> profile_{GP_LINEAR};
};

}  // namespace Gateway::Protocol::EventGenerator
