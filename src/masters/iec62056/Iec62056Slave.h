#pragma once
// The IEC 62056-21 slave (protocol type 11): answers like a meter. A request gets the
// identification "/QZX0" + its identification text, an option select a data message of two
// data sets it generates itself ("0.9.0" and "0.8.0"), whose values double at every readout.
// It serves none of the gateway's objects and never changes the port's speed.
#include <cstdint>
#include <string>

#include "masters/iec62056/Iec62056Common.h"

namespace Gateway::Protocol::Iec62056 {

class Slave : public Common {
public:
    Slave(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);

    ProcessReturnValue Process() override;
    // Examines the receive buffer and answers; raises Message::Incomplete or Message::Error.
    void WaitResponse();
    void SendMessage(const Message::MsgBase& message);

    const std::string& GetIdentification() const { return identification_; }
    float GetValueA() const { return valueA_; }
    uint32_t GetValueB() const { return valueB_; }

private:
    // Drops the first byte and what follows up to the next byte that can start a message.
    void DropUnusable();

    std::string identification_;
    float valueA_ = 1.337f;
    uint32_t valueB_ = 1;
};

}  // namespace Gateway::Protocol::Iec62056
