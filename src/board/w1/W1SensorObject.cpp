/*
 * Turns one configured quantity of a 1-Wire device into database events. Construction reads the
 * address, binds a sensor from the bus, applies that sensor's defaults and the XML settings over
 * them, and arms a timer task. Read then checks availability, fetches a value, clamps it, tests
 * its rate of change and ends in GenerateEvent or a counted failure before it re-arms the task.
 * These steps share the failure count, the flags and the last value with its time, from which
 * ApplyNotTopicalRule re-sends a stale value.
 */
#include "board/w1/W1SensorObject.h"

#include "database/Events.h"
#include "database/NumberText.h"
#include "protocol/Clock.h"
#include "protocol/StrandTask.h"
#include "runtime/Logging.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Gateway::Protocol::w1::Sensor {

namespace pt = boost::posix_time;

namespace {

// Start value of lastTime_. The first reading then has decades of elapsed time, so even a change
// rate of 0.1 per second allows a jump of over 150 million from the initial lastValue_ of 0.
const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
const pt::time_duration kFirstStep = pt::seconds(1);
// Replaces the interval after a failed read. It is longer than the one second for which
// SensorBase::ReadValue reuses a reading, so the retry really reaches the device.
const pt::time_duration kRetryAfterFailedRead = pt::seconds(3);
const pt::time_duration kShortestUnavailableStep = pt::seconds(60);

std::string RequiredText(const XmlConfig::XMLNodeExt& element, const char* child) {
    return element.GetRequiredChild(child).GetRequiredText();
}

// Reads one setting from its child element; keeps the value on any error.
template <class T, class Show>
void ReadSetting(const XmlConfig::XMLNodeExt& element, const char* child, T& value, const LoggerPtr& logger,
                 const char* info, const char* warning, Show show) {
    // The assignment comes last in a chain that may throw, so on failure value still holds the
    // default and the warning prints what is in use.
    try {
        value = XmlConfig::Convert<T>(RequiredText(element, child).c_str());
        LOG4CXX_INFO(logger, info << show(value));
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger, warning << show(value) << ", " << e.what());
    }
}

}  // namespace

// ---- the database object ----

SensorNodeBase::SensorNodeBase(const XmlConfig::XMLNodeExt& element, const LoggerPtr& setupLogger,
                               boost::shared_ptr<Value::EventInterface>* valueHolder,
                               Filter::FilterInterface* chainHead, Database::DataEventBufferInterface* buffer,
                               const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger, std::string accessName,
                               boost::local_time::time_zone_ptr timeZone)
    : Database::AnalogInputObject(element, setupLogger, valueHolder, chainHead, buffer, dbLogger, eventsLogger,
                                  accessName, timeZone) {
    try {
        address_ = XmlConfig::Convert<std::string>(RequiredText(element, "Address").c_str());
        LOG4CXX_INFO(setupLogger, "Address: " << address_);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(setupLogger, "Failed to get address, using " << address_ << ", " << e.what());
        address_.clear();
    }
    autoDetect_ = address_ == "auto-detect";
    useInternal_ = address_ == "internal";
}

void SensorNodeBase::ConfigureSettings(const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
                                       capDefault defaults) {
    // The defaults go in first because ReadSetting leaves its target alone on an error. A bad Max
    // does not stop Min or Interval from being read.
    min_ = static_cast<float>(defaults.min);
    max_ = static_cast<float>(defaults.max);
    changeRate_ = static_cast<float>(defaults.changeRate);
    failCount_ = static_cast<uint32_t>(defaults.failCount);
    interval_ = pt::seconds(defaults.interval);
    const auto number = [](float v) { return v; };
    const auto count = [](uint32_t v) { return v; };
    const auto duration = [](const pt::time_duration& d) { return pt::to_simple_string(d); };
    ReadSetting(element, "Max", max_, logger, "Max value: ", "Failed to get max value, using ", number);
    ReadSetting(element, "Min", min_, logger, "Min value: ", "Failed to get min value, using ", number);
    ReadSetting(element, "FailCount", failCount_, logger, "Max fail count: ", "Failed to get max fail count, using ",
                count);
    ReadSetting(element, "ChangeRate", changeRate_, logger, "Value change rate: ",
                "Failed to get value change rate, using ", number);
    ReadSetting(element, "Interval", interval_, logger, "Measurement interval: ",
                "Failed to get Measurement interval, using ", duration);
}

void SensorNodeBase::Clamp(float& value, bool& overflow) const {
    // With Max 110 a value of 112.5 becomes 110. overflow is set here but not cleared, so the
    // caller starts it at false.
    if (max_ < value) {
        value = max_;
        overflow = true;
    }
    if (value < min_) {
        value = min_;
        overflow = true;
    }
}

bool SensorNodeBase::IsChangeTooBig(const pt::time_duration& elapsed, float value, float last) const {
    // The allowance grows with the time since the last accepted value: 30 s at 0.1 per second
    // gives 30000 * 0.1 / 1000 = 3, so a step of 3.5 is too big while one of 2.5 passes.
    const double wholeMs = static_cast<double>(elapsed.total_microseconds() / 1000);
    return std::fabs(value - last) > wholeMs * static_cast<double>(changeRate_) / 1000.0;
}

// ---- the sensor object ----

SensorObjectBase::SensorObjectBase(W1Bus* bus, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
                                   boost::shared_ptr<Value::EventInterface>* valueHolder,
                                   Filter::FilterInterface* chainHead, Database::DataEventBufferInterface* buffer,
                                   const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger, std::string accessName,
                                   boost::local_time::time_zone_ptr timeZone, SensorCap cap,
                                   std::shared_ptr<Gw::TaskIo> taskIo)
    : cap_(cap),
      bus_(bus),
      node_(element, GetChildLogger(logger, "setup"), valueHolder, chainHead, buffer, dbLogger, eventsLogger,
            std::move(accessName), std::move(timeZone)),
      lastTime_(kEpoch),
      logger_(logger),
      setupLogger_(GetChildLogger(logger, "setup")),
      liveness_(std::make_shared<Liveness>()) {
    // The handler uses this object, so the task is only registered here and started at the very
    // end, once sensor_ and the settings exist.
    if (taskIo) {
        task_ = AddStrandTask(*taskIo, logger_->getName(), bus_->GetStrand(), liveness_,
                              [this](const boost::system::error_code& ec) { Read(ec); });
    }
    try {
        if (node_.IsAutoDetect()) {
            sensor_ = bus_->DetectSensor(cap_);
        } else if (node_.IsInternal()) {
            sensor_ = bus_->GetInternalSensor();
        } else {
            sensor_ = bus_->GetSensor(node_.GetSensorAddress());
        }
    } catch (const std::exception& e) {
        // An unreadable bus directory: the steps keep looking for the device.
        LOG4CXX_ERROR(setupLogger_, e.what());
        // sensor_ is dereferenced just below and in Read, so an object has to be bound even when
        // the lookup threw.
        sensor_ = bus_->GetSensor("dummy");
    }
    if (sensor_->IsDummy())
        LOG4CXX_ERROR(setupLogger_, "Suitable sensor not found for '" << node_.GetSensorAddress() << "'");
    // Must follow the binding, because the defaults depend on the device: for a temperature,
    // SensorBase gives -55 to 125 and w1Family01EA gives -200 to 850.
    node_.ConfigureSettings(element, setupLogger_, sensor_->GetDefaults(cap_));
    lastDelay_ = kFirstStep;
    if (task_ != nullptr) task_->StartIn(kFirstStep);
}

SensorObjectBase::~SensorObjectBase() {
    // The task goes first: its handler uses this object, so it has to be stopped before the
    // liveness mark and the members go away.
    if (task_ != nullptr) task_->CancelAndWait();
    liveness_->Kill();
}

std::string SensorObjectBase::Quality() const {
    // attempts_ is 0 until a step gets past the availability check, and again after a newly
    // detected device. Otherwise 9 events in 12 attempts give 900 / 12 = "75%"; re-sent stale
    // values count as events too.
    if (attempts_ == 0) return "n/a";
    return std::to_string(static_cast<uint64_t>(events_) * 100 / attempts_) + "%";
}

void SensorObjectBase::ApplyNotTopicalRule() {
    // A FailCount of 0 behaves as 1: the rule never fires right after an accepted value.
    if (notTopical_ || failures_ < std::max<uint32_t>(node_.GetFailCount(), 1)) return;
    LOG4CXX_WARN(logger_, failures_ << " failed retries, set value to not topical");
    GenerateEvent(lastValue_, lastTime_, invalid_, true, overflow_);
}

void SensorObjectBase::Rearm(const pt::time_duration& delay) {
    lastDelay_ = delay;
    if (task_ != nullptr) task_->StartAfterLast(delay);
}

void SensorObjectBase::Read(const boost::system::error_code& error) {
    // A cancelled wait ends the chain; without this return the step would read the device and
    // re-arm the task.
    if (error == boost::asio::error::operation_aborted) return;
    const pt::time_duration interval = node_.GetInterval();
    // An absent device is polled less often: an Interval of 30 s becomes 60 s here, one of 5
    // minutes stays.
    const pt::time_duration unavailableDelay = std::max(interval, kShortestUnavailableStep);
    pt::time_duration delay = interval;
    // Tells the catch block how far the step got. It turns true once the device is known to be
    // absent, so an exception from detection waits the long delay, while one from IsAvailable or
    // the read waits the interval.
    bool afterAvailabilityCheck = false;
    try {
        if (!sensor_->IsAvailable()) {
            afterAvailabilityCheck = true;
            invalid_ = true;
            ++failures_;
            LOG4CXX_ERROR(logger_, "sensor unavailable, " << (node_.IsAutoDetect() ? "auto-detect" : "retry"));
            if (node_.IsAutoDetect()) {
                sensor_ = bus_->DetectSensor(cap_);
                // The new device is first read one interval later. The quality counters restart
                // for it, but failures_ is kept until a value is accepted, and the settings stay
                // those of construction.
                if (sensor_->IsAvailable()) {
                    LOG4CXX_WARN(logger_, "resetting quality counters, q=" << Quality());
                    attempts_ = 0;
                    events_ = 0;
                    ApplyNotTopicalRule();
                    Rearm(interval);
                    return;
                }
                LOG4CXX_ERROR(logger_, "Sensor is unavailable");
            }
            ApplyNotTopicalRule();
            Rearm(unavailableDelay);
            return;
        }
        ++attempts_;
        float value = 0.0f;
        if (!sensor_->TryGetValue(cap_, value)) {
            delay = kRetryAfterFailedRead;
            if (failures_ == 0) LOG4CXX_ERROR(logger_, "Reading failed");
            ++failures_;
            ApplyNotTopicalRule();
            Rearm(delay);
            return;
        }
        const pt::ptime now = ::protocol::UtcNow();
        bool overflow = false;
        node_.Clamp(value, overflow);
        if (node_.IsChangeTooBig(now - lastTime_, value, lastValue_)) {
            LOG4CXX_WARN(logger_, "Unexpectedly big change (>" << node_.GetChangeRate() << ")");
            // No event goes out, but the new value becomes the reference while lastTime_ stays. A
            // real jump is thus accepted on the next step if the reading holds: at 0.1 per second
            // and 30 s, 20 to 60 is held back and a following 60.1 passes.
            lastValue_ = value;
        } else {
            GenerateEvent(value, now, false, false, overflow);
            failures_ = 0;
        }
        ApplyNotTopicalRule();
        Rearm(interval);
    } catch (const std::exception& e) {
        if (failures_ == 0) LOG4CXX_ERROR(logger_, e.what());
        ++failures_;
        ApplyNotTopicalRule();
        Rearm(afterAvailabilityCheck ? unavailableDelay : delay);
    }
}

void SensorObjectBase::GenerateEvent(float value, const pt::ptime& time, bool invalid, bool notTopical,
                                     bool overflow) {
    ++events_;
    lastValue_ = value;
    invalid_ = invalid;
    notTopical_ = notTopical;
    overflow_ = overflow;
    lastTime_ = time;
    LOG4CXX_DEBUG(logger_, "value=" << Gateway::Value::NumberText(value) << ", q=" << Quality());
    const uint32_t bits = (invalid ? Value::Bitmask::Invalid : 0u) | (notTopical ? Value::Bitmask::NotTopical : 0u) |
                          (overflow ? Value::Bitmask::Overflow : 0u);
    // Exceptions stop here so that a failing consumer does not count as a failed read; otherwise
    // Read would catch them and raise failures_. The state above is already recorded by then.
    try {
        node_.CountReceivedEvent(bits);
        // A failing chain is logged, rate-limited, by the delivery.
        node_.Deliver(Value::MakeAnalogEvent(value, bits, time));
    } catch (const std::exception&) {
    }
}

uint32_t CapOfElementName(const std::string& name) {
    if (name == "Temperature") return Temperature;
    if (name == "Humidity") return Humidity;
    if (name == "Light") return Light;
    if (name == "Sens1WVoltage") return Sens1WVoltage;
    if (name == "Sens1WCurrent") return Sens1WCurrent;
    return 0;
}

boost::shared_ptr<SensorObjectBase> MakeSensorObject(
    uint32_t cap, W1Bus* bus, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
    boost::shared_ptr<Value::EventInterface>* valueHolder, Filter::FilterInterface* chainHead,
    Database::DataEventBufferInterface* buffer, const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger,
    const std::string& accessName, const boost::local_time::time_zone_ptr& timeZone,
    const std::shared_ptr<Gw::TaskIo>& taskIo) {
    // The quantity is a template argument, so the run-time value is mapped to a type case by case.
    // The 0 that CapOfElementName gives for an unknown name ends in the default branch.
    switch (cap) {
    case Temperature:
        return boost::make_shared<SensorObjectTemplate<Temperature>>(bus, element, logger, valueHolder, chainHead,
                                                                     buffer, dbLogger, eventsLogger, accessName,
                                                                     timeZone, taskIo);
    case Humidity:
        return boost::make_shared<SensorObjectTemplate<Humidity>>(bus, element, logger, valueHolder, chainHead, buffer,
                                                                  dbLogger, eventsLogger, accessName, timeZone, taskIo);
    case Light:
        return boost::make_shared<SensorObjectTemplate<Light>>(bus, element, logger, valueHolder, chainHead, buffer,
                                                               dbLogger, eventsLogger, accessName, timeZone, taskIo);
    case Sens1WVoltage:
        return boost::make_shared<SensorObjectTemplate<Sens1WVoltage>>(bus, element, logger, valueHolder, chainHead,
                                                                       buffer, dbLogger, eventsLogger, accessName,
                                                                       timeZone, taskIo);
    case Sens1WCurrent:
        return boost::make_shared<SensorObjectTemplate<Sens1WCurrent>>(bus, element, logger, valueHolder, chainHead,
                                                                       buffer, dbLogger, eventsLogger, accessName,
                                                                       timeZone, taskIo);
    default: return {};
    }
}

}  // namespace Gateway::Protocol::w1::Sensor
