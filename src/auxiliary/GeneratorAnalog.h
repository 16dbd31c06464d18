#pragma once
// The analog point of the event generator: climbs by 1.0 each period, jumps to random values
// or holds its value.
#include "auxiliary/GeneratorObject.h"
#include "database/InputObject.h"

namespace Gateway::Protocol::EventGenerator {

class Analog : public Database::AnalogInputObject, public GeneratorObject {
public:
    Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links);
    ~Analog() override;

    void StartTask(Gw::TaskIo& tasks) override;
    void GenerateEvent() override;
    void SetPeriod(const boost::posix_time::time_duration& period) override { StorePeriod(period); }

    // A random value between about -1 and 1.
    static float RandomValue();
};

}  // namespace Gateway::Protocol::EventGenerator
