#pragma once
// The devices on the board's 1-Wire bus: one object per device, which knows the quantities its
// family measures, reads the device through its sysfs files, checks and converts the answer
// and records which quantities the last read produced validly. Device objects never make
// events; the sensor objects ask them for values.
#include "board/w1/W1DeviceFiles.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace Gateway::Protocol::w1 {

// The quantities; capability and validity sets are masks of them.
enum SensorCap : uint32_t {
    Temperature = 1,     // degrees Celsius
    Humidity = 2,        // relative humidity, percent
    Light = 4,           // scaled mean of the current register
    Sens1WVoltage = 8,   // voltage register, raw counts (0.01 V)
    Sens1WCurrent = 16,  // current register, raw counts
};

// Default object settings of one quantity.
struct capDefault {
    double min;
    double max;
    double changeRate;  // units per second
    int32_t failCount;
    uint32_t interval;  // seconds
};

// Setting keys of the DS2438 light reading.
inline constexpr const char* kLightMultiplierKey = "sensors.light.multiplier";
inline constexpr const char* kLightWindowSizeKey = "sensors.light.window-size";
constexpr uint32_t kDefaultLightWindowSize = 19;

namespace Sensor {

// The 1-Wire CRC-8 (polynomial x^8 + x^5 + x^4 + 1, least significant bit first, initial 0).
uint8_t Crc8(const uint8_t* data, std::size_t length);

// The rolling mean of the last `size` samples (the plain mean until that many were taken).
class LightWindow {
public:
    explicit LightWindow(uint32_t size) : size_(size) {}
    void Add(int16_t sample);
    double Mean() const { return mean_; }
    uint32_t Size() const { return size_; }

private:
    uint32_t size_;
    std::deque<int16_t> samples_;  // at most size_ + 1
    double mean_ = 0.0;
};

class SensorBase {
public:
    SensorBase(std::string id, const std::filesystem::path& busPath, uint32_t capabilities,
               std::shared_ptr<DeviceFiles> files);
    virtual bool IsDummy() const { return false; }
    // Whether every bit of caps was produced validly by the last read.
    virtual bool IsValid(uint32_t caps) const { return (valid & caps) == caps; }
    virtual ~SensorBase();
    // Reads the device and updates the values and the valid set.
    virtual void ReadSensors() = 0;
    virtual float GetTemperature() const { return 0.0f; }
    virtual float GetHumidity() const { return 0.0f; }
    virtual float GetLight() const { return 0.0f; }
    virtual float GetVoltage() const { return 0.0f; }
    virtual float GetCurrent() const { return 0.0f; }
    virtual capDefault GetTemperatureDefaults() const;
    virtual capDefault GetHumidityDefaults() const;
    virtual capDefault GetLightDefaults() const;
    virtual capDefault GetVoltageDefaults() const;
    virtual capDefault GetCurrentDefaults() const;

    // False for a dummy and an empty path; else whether the path exists (a file-system error
    // other than "not found" is thrown).
    bool IsAvailable() const;
    // The value of the quantity; the device is read at most once a second (the protocol
    // framework's clock), a second quantity within that second comes from the same read.
    float ReadValue(SensorCap cap);
    // ReadValue, and whether the value is valid.
    bool TryGetValue(SensorCap cap, float& value);
    capDefault GetDefaults(SensorCap cap) const;

    const std::string& GetId() const { return id; }
    uint32_t GetCapabilities() const { return capabilities; }
    const std::filesystem::path& GetPath() const { return path; }
    // How many times the device was read (ReadSensors).
    uint64_t ReadCount() const { return readCount_; }

protected:
    DeviceFiles& Files() const { return *files_; }
    // Writes the bytes; logs "<label>: Failed" on failure.
    bool WriteBytes(RwFile& file, std::initializer_list<uint8_t> bytes, const char* label) const;
    // Reads a 9-byte answer and checks its CRC; logs with the label.
    bool ReadAnswer(RwFile& file, uint8_t (&answer)[9], const char* label) const;

    std::string id;
    uint32_t capabilities;
    std::filesystem::path path;
    boost::posix_time::ptime nextRead;
    uint32_t valid = 0;
    log4cxx::LoggerPtr logger;

private:
    std::shared_ptr<DeviceFiles> files_;
    std::atomic<uint64_t> readCount_{0};
};

// Stands for a name that is no known device: never available, never valid.
class w1Dummy : public SensorBase {
public:
    w1Dummy(std::string id, const std::filesystem::path& busPath, std::shared_ptr<DeviceFiles> files);
    bool IsDummy() const override { return true; }
    void ReadSensors() override { valid = 0; }
};

// A family-0x01 device with serial prefix "ea": a thermocouple interface answering scratchpads.
class w1Family01EA : public SensorBase {
public:
    w1Family01EA(std::string id, const std::filesystem::path& busPath, std::shared_ptr<DeviceFiles> files);
    void ReadSensors() override;
    float GetTemperature() const override { return temperature_; }
    capDefault GetTemperatureDefaults() const override;

private:
    float temperature_ = 0.0f;
};

// Families 0x22 and 0x28: thermometers read through the kernel driver's "w1_slave" text.
class w1Family22 : public SensorBase {
public:
    w1Family22(std::string id, const std::filesystem::path& busPath, std::shared_ptr<DeviceFiles> files);
    void ReadSensors() override;
    float GetTemperature() const override { return temperature_; }

    // The temperature of a "w1_slave" text; nothing when its verdict is not YES or it does not
    // parse.
    static std::optional<float> ParseSlaveText(const std::string& text);

private:
    float temperature_ = 0.0f;
};

// Family 0x26, the battery monitor: temperature, voltage, current, humidity (from the voltage
// input against the supply) and light (rolling mean of the current register).
class w1Family26 : public SensorBase {
public:
    // Reads "sensors.light.multiplier" and "sensors.light.window-size"; a window size of 0 is
    // refused with an ERROR line and the default used.
    w1Family26(std::string id, const std::filesystem::path& busPath, std::shared_ptr<DeviceFiles> files);
    void ReadSensors() override;
    float GetTemperature() const override { return temperature_; }
    float GetHumidity() const override { return humidity_; }
    float GetLight() const override { return light_; }
    float GetVoltage() const override { return voltage_; }
    float GetCurrent() const override { return current_; }

    float LightMultiplier() const { return lightMultiplier_; }
    uint32_t WindowSize() const { return windowSize_; }

private:
    void AddLightSample(int16_t current);

    float temperature_ = 0.0f;
    float humidity_ = 0.0f;
    float light_ = 0.0f;
    float voltage_ = 0.0f;
    float current_ = 0.0f;
    float lightMultiplier_ = 2.59724f;
    uint32_t windowSize_ = 2;
    std::unique_ptr<LightWindow> window_;  // made at the first read
};

}  // namespace Sensor
}  // namespace Gateway::Protocol::w1
