/*
 * Judges from shared memory whether the power manager runs and reads its status bytes. IsAlive
 * samples the heartbeat and maps the segment again when that shows no change; StatusOf and
 * SampleHeartbeat dereference status_ unchecked, so IsOpen must hold first.
 */
#include "auxiliary/PowerStatusMonitor.h"

#include <boost/interprocess/managed_shared_memory.hpp>

#include "auxiliary/PowerStatusShm.h"
#include "runtime/Settings.h"

namespace Gateway::Protocol::EventGenerator {

namespace ipc = boost::interprocess;

struct PowerStatusMonitor::Mapping {
    explicit Mapping(const std::string& name) : segment(ipc::open_read_only, name.c_str()) {}
    ipc::managed_shared_memory segment;
};

namespace {
std::string SegmentFromSetting() {
    const auto& settings = Gateway::System::Settings::Instance();
    try {
        if (settings.HasValue(kPowerSegmentSetting)) return settings.GetString(kPowerSegmentSetting);
    } catch (const std::exception&) {
    }
    return kDefaultPowerSegment;
}
}  // namespace

PowerStatusMonitor::PowerStatusMonitor() : PowerStatusMonitor(SegmentFromSetting()) {}

// The buffer starts with a 0. A heartbeat stuck at 57 therefore counts as changing for nine
// samples; the tenth pushes the 0 out and ends that.
PowerStatusMonitor::PowerStatusMonitor(std::string segmentName) : heartbeats_(10), name_(std::move(segmentName)) {
    heartbeats_.push_back(0);
}

PowerStatusMonitor::~PowerStatusMonitor() = default;

void PowerStatusMonitor::Open() {
    // The pointers lead into the mapped segment, so they are cleared before it is released.
    status_ = nullptr;
    request_ = nullptr;
    mapping_.reset();
    try {
        auto mapping = std::make_unique<Mapping>(name_);
        // A read-only mapping cannot take the segment's lock: look up without it.
        const auto status = mapping->segment.find_no_lock<LumoxPowerStatus_struct>(ipc::unique_instance);
        const auto request = mapping->segment.find_no_lock<LumoxPowerRequest_struct>(ipc::unique_instance);
        if (status.first == nullptr || request.first == nullptr) return;
        status_ = status.first;
        request_ = request.first;
        // Moving the owner leaves the segment in place, so both pointers stay valid.
        mapping_ = std::move(mapping);
    } catch (const std::exception&) {
        status_ = nullptr;
        request_ = nullptr;
    }
}

bool PowerStatusMonitor::SampleHeartbeat() {
    const int32_t heartbeat = status_->heartbeat;
    heartbeats_.push_back(heartbeat);
    return heartbeats_.back() != heartbeats_.front();
}

bool PowerStatusMonitor::IsAlive() {
    if (IsOpen() && SampleHeartbeat()) return true;
    Open();
    return IsOpen() && SampleHeartbeat();
}

uint8_t PowerStatusMonitor::StatusOf() const {
    // The remainder keeps the sign in C++, hence the second step: -1 gives 3, and 6 gives 2.
    const int index = ((statusIndex_ % 4) + 4) % 4;
    switch (index) {
        case 0: return status_->missingPower;
        case 1: return status_->batteryEmpty;
        case 2: return status_->batteryBad;
        default: return status_->batteryTesting;
    }
}

}  // namespace Gateway::Protocol::EventGenerator
