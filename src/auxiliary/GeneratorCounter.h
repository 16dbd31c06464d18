#pragma once
// The counter point of the event generator: counts up by one each period, or reports a time
// quantity (seconds since midnight UTC or local, to or from sunrise and sunset, minutes since
// the year began).
#include <memory>

#include "auxiliary/GeneratorObject.h"
#include "database/InputObject.h"

class Sunset;

namespace Gateway {
class PeriodicErrTask;
}

namespace Gateway::Protocol::EventGenerator {

class Counter : public Database::CounterInputObject, public GeneratorObject {
public:
    Counter(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
    ~Counter() override;

    // A task that re-arms itself a period after each run; the time profiles run at whole UTC
    // seconds.
    void StartTask(Gw::TaskIo& tasks) override;
    void GenerateEvent() override;
    // Kept for the time profiles; otherwise the task takes the new period too.
    void SetPeriod(const boost::posix_time::time_duration& period) override;

    // The value of a time profile at that moment; std::logic_error for the other profiles.
    int32_t TimeValue(const boost::posix_time::ptime& now);
    boost::posix_time::time_duration GetMinimumPeriod() const { return minimum_; }
    const Sunset& GetSunset() const { return *sunset_; }

private:
    // Arms the task a period from now; for the time profiles at the whole second it reaches.
    void Rearm(const boost::posix_time::time_duration& period);

    std::shared_ptr<Sunset> sunset_;
    boost::posix_time::time_duration minimum_;
    PeriodicErrTask* periodic_ = nullptr;
};

}  // namespace Gateway::Protocol::EventGenerator
