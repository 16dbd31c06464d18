#pragma once
// The polling channel of the IEC 60870-5 protocols, the IEC 61850 client and channels without
// protocol objects. Each run serves the current protocol: at most 300 received bytes of the
// active port go into the protocol's step, what it wants to send goes back to the port, and
// the protocol-to-core records it queued are dispatched to the protocol's input, command,
// acknowledgement, interrogation and time-synchronisation operations. Controlled stations
// get their polls answered with core-to-protocol records built from their objects' events.
#include <atomic>
#include <memory>
#include <vector>

#include "protocol/ProtocolChannel.h"

namespace protToCore {
struct SEventTimesync;
}

class CChannel : public ProtocolChannel {
public:
    // The most bytes handed to a protocol per step, and the transmit capacity announced to it.
    static constexpr uint32_t kDataSize = 300;
    // The largest protocol-to-core record accepted.
    static constexpr uint32_t kEventSize = 500;

    CChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ~CChannel() override;

    void ChannelMain(const boost::system::error_code& ec) override;
    // Then its protocols' buffers wake it when they take an event.
    void CoreConfigured() override;
    // Each input buffer of its controlled stations and each output buffer of its protocols wakes
    // the channel when it takes an event: an idle station sends the value, the answer to a
    // command or the command at once, not at its next cycle.
    void WakeOnBufferedEvents();

    // Reads and dispatches the protocol's pending records.
    void ProcessProtocolEvents(CProtocol* protocol);

protected:
    void procTimeSync(CProtocol* protocol, const uint8_t* record);
    void procAcknowledge(CProtocol* protocol, const uint8_t* record);
    void procDigitalOutputResponse(CProtocol* protocol, const uint8_t* record);
    void SendInputStatusToProtocol(CProtocol* protocol, const uint8_t* record);
    void SendEventsToProtocol(CProtocol* protocol, const uint8_t* record);
    void SendDigitalInputEvents(CProtocol* protocol, uint32_t count);
    void SendAnalogInputEvents(CProtocol* protocol, uint32_t count);
    void SendCounterInputEvents(CProtocol* protocol, uint32_t count);
    void SendOutputEventsToProtocol(CProtocol* protocol);

private:
    // A protocol removed from polling waits before it polls again; what its port received
    // meanwhile answers none of its requests and is discarded, so that nothing of the given-up
    // link is answered later. A peer that sends requests of its own has come back: its first one
    // ends the wait and is answered at once.
    void TakeWhatCameWhileWaiting(CProtocol& protocol, Gateway::Port::Port& port);
    void DispatchRecord(CProtocol* protocol, int32_t code, const uint8_t* record, uint32_t length);
    // A protocol's disconnect of a port closes the connection the port held when the run began:
    // once that one is closed, whatever the port holds now is a later connection and stays.
    void ClosePortConnection(uint32_t index);

    // Per port, its connection (Port::GetConnectionSerial) when the current run began.
    std::vector<uint64_t> connectionAtRunStart_;
    class PushWake;
    std::shared_ptr<PushWake> pushWake_;
    // The run handed input events to the protocol.
    bool eventsDelivered_ = false;
};
