#pragma once
// 1-Wire sensor objects: analog inputs of the object database whose value is one quantity of
// one device on the bus. Each is configured by one element of the setup named after its
// quantity, binds itself to a device (a fixed id, "internal" or "auto-detect"), reads it on its
// own schedule on the bus strand, checks each value against limits and a largest change per
// second, and re-sends its last value flagged not topical after repeated failures.
//
//   <Temperature id="boiler" comment="boiler"><Address>28-0000075c6b3e</Address>
//     <Min>-20</Min><Max>110</Max><ChangeRate>0.5</ChangeRate><FailCount>3</FailCount>
//     <Interval>00:00:30</Interval><Filter .../><Buffer id="boiler_buf"/></Temperature>
//
// The Interval is a duration text whose first field is hours: "30" means thirty hours.
#include "board/w1/W1Bus.h"
#include "database/InputObject.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Gateway {
class ErrTaskIo;
struct Liveness;
}  // namespace Gateway
namespace Gw {
class TaskIo;
}

namespace Gateway::Protocol::w1::Sensor {

class SensorNodeBase : public Database::AnalogInputObject {
public:
    SensorNodeBase(const XmlConfig::XMLNodeExt& element, const LoggerPtr& setupLogger,
                   boost::shared_ptr<Value::EventInterface>* valueHolder, Filter::FilterInterface* chainHead,
                   Database::DataEventBufferInterface* buffer, const LoggerPtr& dbLogger,
                   const LoggerPtr& eventsLogger, std::string accessName, boost::local_time::time_zone_ptr timeZone);

    // The limits from the defaults, then each from its element where it reads.
    void ConfigureSettings(const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger, capDefault defaults);

    bool IsAutoDetect() const { return autoDetect_; }
    bool IsInternal() const { return useInternal_; }
    // The text of "Address": a device id, "auto-detect", "internal" or "".
    const std::string& GetSensorAddress() const { return address_; }
    float GetMin() const { return min_; }
    float GetMax() const { return max_; }
    float GetChangeRate() const { return changeRate_; }
    uint32_t GetFailCount() const { return failCount_; }
    const boost::posix_time::time_duration& GetInterval() const { return interval_; }

    // Clamps the value into min..max (Overflow when clamped; with min above max: min).
    void Clamp(float& value, bool& overflow) const;
    // Whether the change exceeds changeRate per second of elapsed time (whole milliseconds).
    bool IsChangeTooBig(const boost::posix_time::time_duration& elapsed, float value, float last) const;

private:
    std::string address_;
    bool autoDetect_ = false;
    bool useInternal_ = false;
    float min_ = 0.0f;
    float max_ = 1.0f;
    float changeRate_ = 1.0f;
    uint32_t failCount_ = 10;
    boost::posix_time::time_duration interval_ = boost::posix_time::seconds(30);
};

class SensorObjectBase {
public:
    // Binds the device, reads the settings (defaults of the bound device) and arms the first
    // step 1 s later. Without a task runner no step runs by itself (Read drives it).
    SensorObjectBase(W1Bus* bus, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
                     boost::shared_ptr<Value::EventInterface>* valueHolder, Filter::FilterInterface* chainHead,
                     Database::DataEventBufferInterface* buffer, const LoggerPtr& dbLogger,
                     const LoggerPtr& eventsLogger, std::string accessName, boost::local_time::time_zone_ptr timeZone,
                     SensorCap cap, std::shared_ptr<Gw::TaskIo> taskIo);
    ~SensorObjectBase();
    SensorObjectBase(const SensorObjectBase&) = delete;
    SensorObjectBase& operator=(const SensorObjectBase&) = delete;

    // One read step (on the bus strand); re-arms the task with the delay it chooses.
    void Read(const boost::system::error_code& error);
    // Records and emits one event.
    void GenerateEvent(float value, const boost::posix_time::ptime& time, bool invalid, bool notTopical,
                       bool overflow);

    SensorCap GetCap() const { return cap_; }
    SensorNodeBase& GetNode() { return node_; }
    const boost::shared_ptr<SensorBase>& GetSensor() const { return sensor_; }
    // The delay the last step chose for the next one.
    const boost::posix_time::time_duration& GetLastDelay() const { return lastDelay_; }
    uint32_t GetFailures() const { return failures_; }

private:
    // "n/a" without attempts, else events x 100 / attempts.
    std::string Quality() const;
    void ApplyNotTopicalRule();
    void Rearm(const boost::posix_time::time_duration& delay);
    // The unavailable-device branch; returns the delay of the next step.
    boost::posix_time::time_duration Unavailable(bool& secondCheckStarted);

    SensorCap cap_;
    W1Bus* bus_;
    SensorNodeBase node_;
    ErrTaskIo* task_ = nullptr;
    boost::posix_time::ptime lastTime_;
    uint32_t failures_ = 0;
    uint32_t attempts_ = 0;
    uint32_t events_ = 0;
    float lastValue_ = 0.0f;
    bool invalid_ = true;
    bool notTopical_ = true;
    bool overflow_ = false;
    LoggerPtr logger_;
    LoggerPtr setupLogger_;
    boost::shared_ptr<SensorBase> sensor_;
    boost::posix_time::time_duration lastDelay_;
    std::shared_ptr<Liveness> liveness_;
};

template <SensorCap C>
class SensorObjectTemplate : public SensorObjectBase {
public:
    SensorObjectTemplate(W1Bus* bus, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
                         boost::shared_ptr<Value::EventInterface>* valueHolder, Filter::FilterInterface* chainHead,
                         Database::DataEventBufferInterface* buffer, const LoggerPtr& dbLogger,
                         const LoggerPtr& eventsLogger, std::string accessName,
                         boost::local_time::time_zone_ptr timeZone, std::shared_ptr<Gw::TaskIo> taskIo)
        : SensorObjectBase(bus, element, logger, valueHolder, chainHead, buffer, dbLogger, eventsLogger,
                           std::move(accessName), std::move(timeZone), C, std::move(taskIo)) {}
};

// The quantity of a setup element name ("Temperature", "Humidity", "Light", "Sens1WVoltage",
// "Sens1WCurrent"); 0 for any other.
uint32_t CapOfElementName(const std::string& name);

// Makes the sensor object of the quantity (SensorObjectTemplate<cap>); null for another cap.
boost::shared_ptr<SensorObjectBase> MakeSensorObject(
    uint32_t cap, W1Bus* bus, const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger,
    boost::shared_ptr<Value::EventInterface>* valueHolder, Filter::FilterInterface* chainHead,
    Database::DataEventBufferInterface* buffer, const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger,
    const std::string& accessName, const boost::local_time::time_zone_ptr& timeZone,
    const std::shared_ptr<Gw::TaskIo>& taskIo);

}  // namespace Gateway::Protocol::w1::Sensor
