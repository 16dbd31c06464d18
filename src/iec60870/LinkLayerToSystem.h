#pragma once
// How a link layer reaches its owner: the data layer, the protocol and the protocol's channel.
// Each data layer owns one LinkLayerToSystem over itself; the stack hands it to the link.
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

class CIecDataLayer;

namespace Gateway {

class LinkLayerToSystemInterface {
public:
    virtual ~LinkLayerToSystemInterface() = default;
    virtual CIecDataLayer* GetDataLayer() = 0;
    // Asks the protocol for its next cycle soon.
    virtual void RequestNextCycle(const boost::posix_time::time_duration& after) = 0;
    virtual bool IsCommunicationLost() = 0;
    // The ports of the protocol's channel.
    virtual uint32_t GetPortCount() = 0;
    virtual void OnPortDisconnected() = 0;
    // ASDUs waiting in the owner's relay queue of a common address (0: the default queue).
    virtual uint32_t GetDataQueueLength(uint32_t asduAddress) = 0;
};

class LinkLayerToSystem : public LinkLayerToSystemInterface {
public:
    static constexpr long kNextCycleMs = 20;

    explicit LinkLayerToSystem(CIecDataLayer& layer) : layer_(layer) {}
    CIecDataLayer* GetDataLayer() override { return &layer_; }
    // The next cycle comes kNextCycleMs from now, whatever the link asks.
    void RequestNextCycle(const boost::posix_time::time_duration& after) override;
    bool IsCommunicationLost() override;
    uint32_t GetPortCount() override;
    void OnPortDisconnected() override;
    uint32_t GetDataQueueLength(uint32_t asduAddress) override;

private:
    CIecDataLayer& layer_;
};

}  // namespace Gateway
