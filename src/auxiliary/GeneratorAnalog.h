#pragma once
// The analog point of the event generator: climbs by 1.0 each period, jumps to random values,
// holds its value, or fetches a price from a web service (the price profile, 20).
#include <atomic>
#include <thread>

#include "auxiliary/GeneratorObject.h"
#include "auxiliary/PriceSource.h"
#include "database/InputObject.h"

namespace Gateway::Protocol::EventGenerator {

class Analog : public Database::AnalogInputObject, public GeneratorObject {
public:
    Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
    ~Analog() override;

    void StartTask(Gw::TaskIo& tasks) override;
    // For the price profile: starts a fetch unless one still runs (that period is skipped);
    // the fetch publishes and re-arms the task when it ends.
    void GenerateEvent() override;
    // Every profile takes it; the price profile not below its minimum.
    void SetPeriod(const boost::posix_time::time_duration& period) override;
    // "mode" switches the profile to "random", "linear", "linear-random" or
    // "seconds-since-day-begin", only for a session that may change things; other topics go to
    // the object's buffer.
    bool DoWebApi(const WebRequestPtr& request) override;

    // A random value between about -1 and 1.
    static float RandomValue();
    const PriceSource& GetPriceSource() const { return source_; }
    // Whether a fetch is running.
    bool IsFetching() const { return fetching_.load(); }

private:
    bool RearmsAfterRun() const override { return GetProfile() != GP_API_JSON_ANALOG_1; }
    void StartFetch();
    // One fetch: publishes the price on success, the failure event on failure, never both,
    // then re-arms the task.
    void FetchPrice();
    boost::posix_time::time_duration MinimumPricePeriod() const;

    PriceSource source_;
    bool sendAuthorization_ = false;
    std::thread fetch_;
    std::atomic<bool> fetching_{false};
};

}  // namespace Gateway::Protocol::EventGenerator
