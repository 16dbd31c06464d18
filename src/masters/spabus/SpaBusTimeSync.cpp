// The SPA-bus time sender (link address 255): broadcast writes of the local time to every relay
// of the line, in turns of full date-and-time writes and seconds-only writes.
#include <chrono>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "masters/spabus/SpaBusMaster.h"
#include "port/Port.h"
#include "protocol/ChannelIface.h"

namespace Gateway::Protocol::SpaBus {

bool SpaBusMasterProtocol::TimeSyncStep() {
    switch (mState) {
        case TIMESYNC_WAIT:
            if (!syncMode) {
                // A seconds-only write never goes out in the last ten seconds of a minute.
                if (shortSyncTimer.IsExpired() && LocalNow().time_of_day().seconds() < 50) {
                    shortSyncTimer.Restart();
                    mState = TIMESYNC_START;
                }
            } else if (longSyncTimer.IsExpired()) {
                longSyncTimer.Restart();
                longSyncNeeded = true;
                mState = TIMESYNC_START;
            }
            return mState == TIMESYNC_WAIT;
        case TIMESYNC_START:
            mState = TIMESYNC_DELAY;
            return false;
        case TIMESYNC_DELAY:
            mCommDelay.Restart();
            mDelayedLength = 1;  // something waits: built when the delay is over
            mState = TIMESYNC_SEND;
            return false;
        case TIMESYNC_SEND:
            return false;
        default:
            mState = TIMESYNC_WAIT;
            return true;
    }
}

void SpaBusMasterProtocol::TimeSyncSend() {
    mState = TIMESYNC_WAIT;
    // The time is taken as the frame goes out: a line that is down gets none, rather than one
    // that waits in the port and goes out late (the next one is due at its interval).
    ChannelIface* channel = GetChannel();
    const ChannelIface::PortSharedPtr port = channel != nullptr ? channel->GetActivePort() : nullptr;
    if (!port || !port->IsConnected()) {
        mDelayedLength = 0;
        LOG4CXX_DEBUG(GetLogger(), "SPA-Bus SYNC not sent: the line is down");
        return;
    }
    if (++syncCount >= 3) {
        syncCount = 0;
        syncMode = !syncMode;
    }
    char text[22];
    const boost::posix_time::ptime now = LocalNow();
    if (!longSyncNeeded) {
        longSyncTimer.Restart();
        FormatTime(false, now, text);
        BuildWriteMessage("900", nullptr, "T", text);
        LOG4CXX_INFO(GetLogger(), "SPA-Bus SYNC short @ " << text);
    } else {
        shortSyncTimer.Restart();
        longSyncNeeded = false;
        FormatTime(true, now, text);
        BuildWriteMessage("900", nullptr, "D", text);
        LOG4CXX_INFO(GetLogger(), "SPA-Bus SYNC long @ " << text);
    }
    unsigned length = 0;
    spabus_wait(nullptr, 0, mDelayedFrame, &length);
    mDelayedLength = length;
    SendFrame(reinterpret_cast<const char*>(mDelayedFrame), length);
    LOG4CXX_DEBUG(GetLogger(), "Timesync sent (" << mLastSent << "). Delaying next device execution for 50 ms");
    // The relays need the line quiet after a broadcast: the channel's next request waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace Gateway::Protocol::SpaBus
