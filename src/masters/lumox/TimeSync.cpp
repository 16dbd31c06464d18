/*
 * Walks an outstation's clock setting through its steps: a call of SyncTime reads the UTC time
 * anew, picks the function and value for mStep, sends one frame through the master and moves the
 * step on. AllowTimeSync can hold back step 0 alone, so a setting under way is not stopped by it.
 * TimeSyncDone ends the run by clearing the step and the master's request.
 */
#include "masters/lumox/TimeSync.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "masters/lumox/LumoxFrames.h"
#include "masters/lumox/LumoxMaster.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"

namespace Gateway::Protocol::Lumox {

bool TimeSync::AllowTimeSync(const boost::posix_time::ptime& now) {
    // Later steps pass at any second: a run begun at second 57 goes on through 58 and 59, while
    // one asking to start at 58 waits.
    if (mStep == 0 && now.time_of_day().seconds() > 57) {
        LOG4CXX_DEBUG(master_.GetLogger(), "Time Sync delayed. wait until next minute @ " << libcpp::StreamText(now));
        mPostponed = true;
        return false;
    }
    if (mPostponed) {
        LOG4CXX_DEBUG(master_.GetLogger(), "Start postponed Time Sync @ " << libcpp::StreamText(now));
        mStep = 0;
        mPostponed = false;
    }
    return true;
}

bool TimeSync::SyncTime() {
    if (!master_.IsTimesyncRequested()) return false;
    const boost::posix_time::ptime now = protocol::UtcNow();
    if (!AllowTimeSync(now)) return false;
    master_.SetCommDelay(0);
    const boost::gregorian::date day = now.date();
    const boost::posix_time::time_duration time = now.time_of_day();
    unsigned value = 0;
    switch (mStep) {
        case 0:
            // Taken before step 0 overwrites the current function, so that GetSavedFunction can
            // still tell what it was.
            mSavedFunction = master_.GetCurrentFunction();
            LOG4CXX_INFO(master_.GetLogger(), "Started syncing time");
            master_.SetCurrentFunction(CMD_YRS);
            value = day.year() % 100;
            break;
        case 1:
            master_.SetCurrentFunction(CMD_MONTH);
            value = day.month();
            break;
        case 2:
            master_.SetCurrentFunction(CMD_DAY);
            value = day.day();
            break;
        case 3:
            master_.SetCurrentFunction(CMD_HOUR);
            value = static_cast<unsigned>(time.hours());
            break;
        case 4:
            master_.SetCurrentFunction(CMD_MIN);
            value = static_cast<unsigned>(time.minutes());
            break;
        default:
            master_.SetCurrentFunction(CMD_SEC);
            value = static_cast<unsigned>(time.seconds());
            break;
    }
    master_.Send(ToBcd(value));
    if (mStep < 6) ++mStep;
    return true;
}

void TimeSync::TimeSyncDone() {
    LOG4CXX_INFO(master_.GetLogger(), "Last time sync frame sent");
    mStep = 0;
    master_.ClearTimesyncRequest();
}

}  // namespace Gateway::Protocol::Lumox
