#pragma once
// How a link layer reaches its owner: the data layer, the protocol and the protocol's channel.
// Each data layer owns one LinkLayerToSystem over itself; the stack hands it to the link.
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

class CIecDataLayer;

namespace Gateway {

class LinkLayerToSystemInterface {
public:
    virtual ~LinkLayerToSystemInterface() = default;
    virtual CIecDataLayer* GetDataLayer() = 0;
    // Asks the protocol for its next cycle after that time (0: at once).
    virtual void RequestNextCycle(const boost::posix_time::time_duration& after) = 0;
    virtual bool IsCommunicationLost() = 0;
    // The ports of the protocol's channel.
    virtual uint32_t GetPortCount() = 0;
    virtual void OnPortDisconnected() = 0;
    // ASDUs waiting in the owner's relay queue of a common address (0: the default queue).
    virtual uint32_t GetDataQueueLength(uint32_t asduAddress) = 0;
    // Asks the protocol for its next cycle at that time (a serial link's time-out or delay).
    virtual void SetRequestedDelay(const boost::posix_time::ptime& until) = 0;
    // Hands the bytes of a frame to the protocol's packet log.
    virtual void LogToPcap(const uint8_t* data, uint32_t length) = 0;
    // A secondary link's class poll: the data layer offers an ASDU of that class (1 or 2) in
    // one of the next cycles, or throws a std::exception when it has none.
    virtual void RequestData(uint32_t dataClass) = 0;
    // The data layer holds data of that class.
    virtual bool IsData(uint32_t dataClass) = 0;
};

class LinkLayerToSystem : public LinkLayerToSystemInterface {
public:
    // The cycle of a link with nothing to do.
    static constexpr long kNextCycleMs = 20;

    explicit LinkLayerToSystem(CIecDataLayer& layer) : layer_(layer) {}
    CIecDataLayer* GetDataLayer() override { return &layer_; }
    // The next cycle comes after the time asked for, at most kNextCycleMs from now.
    void RequestNextCycle(const boost::posix_time::time_duration& after) override;
    bool IsCommunicationLost() override;
    uint32_t GetPortCount() override;
    void OnPortDisconnected() override;
    uint32_t GetDataQueueLength(uint32_t asduAddress) override;
    void SetRequestedDelay(const boost::posix_time::ptime& until) override;
    void LogToPcap(const uint8_t* data, uint32_t length) override;
    void RequestData(uint32_t dataClass) override;
    bool IsData(uint32_t dataClass) override;

private:
    CIecDataLayer& layer_;
};

}  // namespace Gateway
