#include "auxiliary/GeneratorAnalog.h"

#include <cstdlib>
#include <sstream>

#include <log4cxx/logger.h>

#include "database/Events.h"
#include "protocol/Clock.h"
#include "runtime/TaskIo.h"

namespace Gateway::Protocol::EventGenerator {

namespace {
constexpr uint32_t kInvalid = 0x1;
constexpr uint32_t kNotTopical = 0x2;
constexpr uint32_t kNormalized = 0x20;
}  // namespace

Analog::Analog(const Database::ObjectSetup& setup, const Database::ObjectLinks& links)
    : Database::AnalogInputObject(setup, links) {
    StoreProfile(GP_LINEAR);
    InitLogger(*this);
    std::ostringstream dump;
    Dump(dump);
    LOG4CXX_TRACE(GetSetupLogger(), "Random Analog Object Constructor. " << GetComment() << " - " << dump.str());
    StorePeriod(PeriodFromSetting());
}

Analog::~Analog() { StopTask(); }

void Analog::StartTask(Gw::TaskIo& tasks) { StartOneShotTask(tasks, TaskName(*this)); }

float Analog::RandomValue() {
    return static_cast<float>((static_cast<double>(std::rand()) - 1073741823.0) / 1073741824.0);
}

void Analog::GenerateEvent() {
    Run(*this, [this] {
        const boost::shared_ptr<Value::EventInterface> current = GetValue();
        if (!current) return;
        const uint32_t bits = current->GetBits().Word();
        float value = 0.0f;
        const bool neverSet = current->GetDouble() == 0.0 && (bits & (kInvalid | kNotTopical)) == (kInvalid | kNotTopical);
        if (neverSet) {
            value = RandomValue();
        } else {
            const float x = static_cast<float>(current->GetDouble());
            switch (GetProfile()) {
                case GP_LINEAR: value = x + 1.0f; break;
                case GP_RANDOM: value = RandomValue(); break;
                default: value = x; break;
            }
        }
        Emit(*this,
             boost::make_shared<Value::AnalogEvent>(Value::AnalogValueImpl(value), kNormalized, protocol::UtcNow()),
             debugLevel_);
    });
}

}  // namespace Gateway::Protocol::EventGenerator
