#pragma once
// The schedule of setpoints a control centre sends in the bit-coded VHPready form: two telegram
// words per entry arrive through two event buffers (IOA1: start minute and length, a delete or
// "clear all"; IOA2: setpoint and the CRC of its IOA1 word). Every minute and on every telegram
// the active entry's setpoint goes to the next filter and a validity input tells whether one is
// active. The schedule is kept in an XML file so that it survives a restart.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class PeriodicErrTask;
}
namespace Gateway::Database {
class DataEventBufferInterface;
}

namespace Gateway::Filter {

class VhpReady : public FilterBase {
public:
    // One schedule entry.
    struct vhpData {
        vhpData();
        // The overlap of this (stored) entry with a new or deleting one; shortens or moves this
        // entry where the new range covers part of it. 0: unchanged or shortened, 1: must be
        // split, -1: to be erased, -2: not in scope.
        int CalcTimeOverlap(const vhpData& other);

        uint32_t ioa1 = 0;
        uint32_t ioa2 = 0;
        uint16_t crcCalc = 0;
        uint16_t crcRecv = 0;
        uint32_t startTime = 0;
        uint32_t duration = 0;
        float value = 0;
        bool valid = false;
        int32_t year = 0;
        LoggerPtr logger;
    };

    // The wall clock, UTC; tests give their own.
    using Clock = std::function<boost::posix_time::ptime()>;

    VhpReady(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> runner);
    ~VhpReady() override;

    void Configure(ObjectLocator& locator) override;
    // Events given to the filter itself are ignored: it reads its two buffers.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void Update() override;
    void PrintOn(std::ostream& os) const override;

    // The periodic body: finds the validity filter, and recalculates when the minute changed.
    void PeriodicUpdate(ObjectLocator& locator);
    // Takes the waiting telegrams, updates and stores the schedule, applies the active entry.
    void Recalculate();

    void SetClock(Clock clock);
    bool IsFailed() const;
    const std::filesystem::path& GetSchedulePath() const { return mSchedulePath; }
    // A copy of the schedule, keyed by the IOA1 word as received.
    std::map<uint32_t, vhpData> GetSchedule() const;

private:
    struct Shared;

    // All below run under the filter's mutex.
    void RecalculateLocked();
    void Reschedule(const vhpData& entry);
    bool IsActive(const vhpData& entry);
    vhpData GetActiveEntry();
    int GetCurrentYear() const;
    uint32_t GetMinuteOfYear() const;
    vhpData DecodeIoa1(uint32_t word) const;
    void LoadSchedule();
    void StoreSchedule();
    void WriteEmptySchedule() const;

    std::shared_ptr<Gw::TaskIo> mRunner;
    std::string type_;
    std::string ioa1BufRef_;
    std::string ioa2BufRef_;
    std::string diFilterRef_;
    bool fail_ = false;
    Database::DataEventBufferInterface* mIoa1Buffer = nullptr;
    Database::DataEventBufferInterface* mIoa2Buffer = nullptr;
    FilterInterface* mValidFilter = nullptr;
    uint32_t mLastMinute = 0;
    PeriodicErrTask* mTask = nullptr;
    uint32_t vhpId_ = 0;
    std::map<uint32_t, vhpData> mSchedule;
    std::filesystem::path mSchedulePath;
    Clock mClock;
    // The mutex and the "closed" mark shared with the buffers' change signals and the periodic
    // task, so that neither reaches a destroyed filter.
    std::shared_ptr<Shared> mShared;
};

std::ostream& operator<<(std::ostream& os, const VhpReady::vhpData& entry);

}  // namespace Gateway::Filter
