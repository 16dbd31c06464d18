#pragma once
// Helpers of the formula tests: a task runner, event buffers and value holders registered in
// the object locator, a recording end of chain, expression elements from XML text and a clock
// for the integrals that only the test moves.
#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "filter/FilterBase.h"
#include "formula/ExpressionBase.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "support/BufferDouble.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

using EventPtr = boost::shared_ptr<Gateway::Value::EventInterface>;

// The end of a chain under test: records what reaches it.
class Recorder : public Gateway::Filter::FilterBase {
public:
    Recorder() : FilterBase("recorder", "Recorder") {}
    void Call(const EventPtr& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    EventPtr Last() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.empty() ? EventPtr() : events.back();
    }
    std::vector<EventPtr> Events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    mutable std::mutex mutex;
    std::vector<EventPtr> events;
};

inline XmlConfig::XMLNodeExt Xml(const std::string& text) { return XmlConfig::XMLNodeExt(text.c_str()); }

inline boost::posix_time::ptime At(const std::string& text) { return boost::posix_time::time_from_string(text); }

inline EventPtr Analog(double value, const boost::posix_time::ptime& time = boost::posix_time::not_a_date_time,
                       uint32_t bits = 0) {
    return Gateway::Value::MakeAnalogEvent(value, bits, time);
}
inline EventPtr Digital(uint32_t state, const boost::posix_time::ptime& time = boost::posix_time::not_a_date_time,
                        uint32_t bits = 0) {
    return Gateway::Value::MakeDigitalInputEvent(state, bits, time);
}

// The integrals' clock (Integral::SetClock) in ms since 1970: a fixture sets it to kStart and
// the test moves it.
constexpr int64_t kStart = 1700000000000;
inline std::atomic<int64_t> clockMs{kStart};

// A task runner, a variable data directory and helpers that register buffers and values.
class FormulaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Gateway::ObjectLocator::Clear();
        Gateway::System::Settings::Instance().Set("var.lumox.path", boost::any(dir.Path().string()));
        runner = std::make_shared<Gw::TaskIo>(2);
    }
    void TearDown() override {
        runner->CancelAll();
        // nothing counted is left for the report at exit, which would go to the real directory
        Gateway::Filter::Expression::Statistics::Reset();
        Gateway::ObjectLocator::Clear();
        Gateway::System::Settings::Instance().Erase("var.lumox.path");
    }

    BufferDouble& AddBuffer(const std::string& id) {
        buffers.push_back(std::make_unique<BufferDouble>(id, 1000));
        BufferDouble* buffer = buffers.back().get();
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Database::DataEventBufferInterface>(id, buffer),
                                    id);
        return *buffer;
    }
    EventPtr* AddValue(const std::string& id, const EventPtr& value) { return values.InitialValue(id, value); }

    TempDir dir;
    std::shared_ptr<Gw::TaskIo> runner;
    std::vector<std::unique_ptr<BufferDouble>> buffers;
    LatestValuesDouble values;
};

}  // namespace lumox::test
