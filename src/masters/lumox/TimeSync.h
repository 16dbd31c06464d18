#pragma once
// Setting an outstation's clock: the six frames CMD_YRS to CMD_SEC with the gateway's UTC time
// in BCD, sent one after another as the outstation acknowledges them, and started only where
// they cannot straddle a minute boundary.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Gateway::Protocol::Lumox {

class LumoxMaster;

class TimeSync {
public:
    explicit TimeSync(LumoxMaster& master) : master_(master) {}

    // Sends the next clock frame when a setting is requested and allowed; true when a frame
    // went out (the master then waits for its acknowledge).
    bool SyncTime();
    // False, and the setting held back, at seconds 58 and 59 before the first frame.
    bool AllowTimeSync(const boost::posix_time::ptime& now);
    // The sixth frame was acknowledged: the request is taken.
    void TimeSyncDone();

    uint8_t GetStep() const { return mStep; }
    // A setting broken off: the next one starts with CMD_YRS.
    void ResetStep() { mStep = 0; }
    uint32_t GetSavedFunction() const { return mSavedFunction; }
    bool IsPostponed() const { return mPostponed; }

private:
    LumoxMaster& master_;
    uint8_t mStep = 0;
    bool mPostponed = false;
    uint32_t mSavedFunction = 0;
};

}  // namespace Gateway::Protocol::Lumox
