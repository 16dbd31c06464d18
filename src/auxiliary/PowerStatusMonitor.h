#pragma once
// Reads the power manager's status segment: whether the power manager is alive (its heartbeat
// changed within the last samples) and one of its status bytes. Opens the segment read-only,
// lazily, and again while it is missing or its heartbeat stands still.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/circular_buffer.hpp>

struct LumoxPowerStatus_struct;
struct LumoxPowerRequest_struct;

namespace Gateway::Protocol::EventGenerator {

// The setting naming the segment.
constexpr const char* kPowerSegmentSetting = "evgen.power-shm.name";
constexpr const char* kDefaultPowerSegment = "lumox-pwr-shm";

class PowerStatusMonitor {
public:
    // The segment named by the setting (its default without the setting).
    PowerStatusMonitor();
    explicit PowerStatusMonitor(std::string segmentName);
    ~PowerStatusMonitor();
    PowerStatusMonitor(const PowerStatusMonitor&) = delete;
    PowerStatusMonitor& operator=(const PowerStatusMonitor&) = delete;

    // Which status byte StatusOf reads: 0 missing power, 1 battery empty, 2 battery bad,
    // 3 battery testing.
    void SetStatusIndex(int32_t index) { statusIndex_ = index; }
    int32_t GetStatusIndex() const { return statusIndex_; }

    // Maps the segment read-only and finds both instances; any failure leaves it closed,
    // unreported. An earlier mapping is replaced.
    void Open();
    bool IsOpen() const { return status_ != nullptr && request_ != nullptr; }
    // Adds the heartbeat to the last 10 samples; whether the newest differs from the oldest.
    bool SampleHeartbeat();
    // A changing heartbeat; otherwise opens again and, when open, one more sample decides.
    bool IsAlive();
    // The status byte of the index (modulo 4).
    uint8_t StatusOf() const;

    const std::string& GetSegmentName() const { return name_; }

private:
    struct Mapping;

    int32_t statusIndex_ = 0;
    boost::circular_buffer<int32_t> heartbeats_;
    const volatile LumoxPowerStatus_struct* status_ = nullptr;
    const volatile LumoxPowerRequest_struct* request_ = nullptr;
    std::string name_;
    std::unique_ptr<Mapping> mapping_;
};

}  // namespace Gateway::Protocol::EventGenerator
