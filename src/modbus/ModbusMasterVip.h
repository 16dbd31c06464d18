#pragma once
// The Modbus master for VIP410 power analysers: the device's own status inputs are read once
// directly and afterwards through the device's event table of the last 100 state changes with
// time stamps; the device clock is set from the gateway's time; analog values follow the
// device's own type table.
#include <cstdint>
#include <map>

#include "modbus/ModbusMaster.h"
#include "runtime/RepeatedLog.h"

namespace Gateway::Protocol::Modbus {

// Register area of the event counter and the event table.
constexpr uint32_t kVipEventArea = 0xE000;
constexpr uint32_t kVipEventAreaSize = 1202;
constexpr uint32_t kVipEventSlots = 100;

// True for a request start (address - 1) in the event area.
bool VipIsEventRegister(uint32_t start);
// True for the request start (address - 1) of one of the VIP410's own status inputs.
bool VipIsSpecificAddress(uint32_t start);

class ModbusMasterVip : public ModbusMaster {
public:
    ModbusMasterVip(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);

    ProcessReturnValue Process() override;
    void Process(const Gateway::Port::Buffer& pdu) override;

    uint32_t GetPendingEvents() const { return pendingEvents_; }
    uint32_t GetEventCounter() const { return eventCounter_; }
    std::size_t GetAwaitingCount() const { return awaiting_.size(); }
    std::size_t GetSpecificCount() const { return specificBySetupId_.size(); }
    void SetEventState(uint32_t counter, uint32_t ringIndex, uint32_t pending) {
        eventCounter_ = counter;
        eventRingIndex_ = ringIndex;
        pendingEvents_ = pending;
        eventCounterInitialized_ = true;
    }

protected:
    void SendNextMessage() override;
    void SendNextInputRequest() override;
    void SendInputRequest(uint32_t start, uint16_t count) override;
    void ProcessReadHoldingRegistersResponse(const Gateway::Port::Buffer& pdu) override;
    void ProcessReadBitsResponse(const Gateway::Port::Buffer& pdu) override;

    void vipProcessEventCheck(const Gateway::Port::Buffer& pdu);
    void vipRequestEvents();
    void vipPollNext();
    void vipSendTime();

private:
    uint32_t eventCounter_ = 0;
    uint32_t previousEventCounter_ = 0;
    uint32_t pendingEvents_ = 0;
    uint32_t eventRingIndex_ = 0;
    uint32_t eventsInRead_ = 0;
    // Event table slots whose time is no time: each is refused alone, logged once, then counted.
    Gw::RepeatedLog refusedSlots_;
    std::map<uint32_t, int> awaiting_;
    std::map<uint32_t, int> awaitingSaved_;
    std::map<uint32_t, uint32_t> specificBySetupId_;
    std::map<uint32_t, uint32_t> specificByAddress_;
    std::map<uint32_t, uint32_t>::iterator specificIterator_;
    bool eventCounterInitialized_ = false;
    bool giPending_ = false;
};

}  // namespace Gateway::Protocol::Modbus
