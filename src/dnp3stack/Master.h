#pragma once
// The handles a user of the stack holds: channel, master, scan. Every call may be made from any
// thread; the work is posted to the manager's thread.
#include "dnp3stack/Listeners.h"
#include "dnp3stack/SOEHandler.h"
#include "dnp3stack/Types.h"

#include <memory>
#include <string>

namespace Gateway::Dnp3Stack {

class IMasterScan {
public:
    virtual ~IMasterScan() = default;
    // Makes the scan due now; idempotent while it waits to run, and ignored while it runs.
    virtual void Demand() = 0;
    // The id its runs report in OnTaskStart and OnTaskComplete.
    virtual TaskId Id() const = 0;
};

class IMaster {
public:
    virtual ~IMaster() = default;
    // A recurring read of the classes; first run once the master is online, then every period
    // counted from the end of the previous run.
    virtual std::shared_ptr<IMasterScan> AddClassScan(const ClassField& classes, TimeDuration period,
                                                      const TaskConfig& config = TaskConfig::Default()) = 0;
    // Opens the channel (the first time) and starts the start-up sequence whenever it is open.
    virtual void Enable() = 0;
    virtual void Disable() = 0;
    // Direct operate of the blocks; callback runs once, with a result for every block.
    virtual void DirectOperate(CommandSet&& commands, const CommandCallbackT& callback,
                               const TaskConfig& config = TaskConfig::Default()) = 0;
    // Returns when none of this master's callbacks can run again.
    virtual void Shutdown() = 0;
};

struct ChannelStatistics {
    uint64_t bytesRx = 0, bytesTx = 0;
    uint64_t linkFramesRx = 0, linkHeaderCrcErrors = 0, linkBodyCrcErrors = 0, linkBadLength = 0;
    uint64_t linkWrongAddress = 0, linkUnexpected = 0;
    uint64_t linkDiscardedBytes = 0;  // bytes skipped while looking for a frame start
    uint64_t transportDropped = 0;
    uint64_t appBadFragments = 0;  // fragments that are not responses or whose objects do not parse
    uint64_t appIgnoredResponses = 0;  // responses nobody waited for
    uint64_t opens = 0, openFailures = 0, closes = 0;
};

class IChannel {
public:
    virtual ~IChannel() = default;
    // One master per channel; a second call throws Dnp3Error.
    virtual std::shared_ptr<IMaster> AddMaster(const std::string& id, std::shared_ptr<ISOEHandler> soeHandler,
                                               std::shared_ptr<IMasterApplication> application,
                                               const MasterStackConfig& config) = 0;
    virtual ChannelStatistics GetStatistics() = 0;
    // Closes the connection; returns when none of this channel's callbacks (nor its master's)
    // can run again.
    virtual void Shutdown() = 0;
};

}  // namespace Gateway::Dnp3Stack
