#pragma once
// The IEC 62056-21 slave (protocol type 11): answers like a meter. A request for its own
// address or for the general (empty) one gets the identification "/QZX0" + its identification
// text; the option select that follows gets a data message of two data sets it generates
// itself ("0.9.0" and "0.8.0"), whose values double at every readout. Requests for other
// devices on the line, and an option select that follows no request of its own, go unanswered.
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
    double GetValueA() const { return valueA_; }
    // The decimals of the two data sets' values.
    static constexpr unsigned kDecimalsA = 3;
    static constexpr unsigned kDecimalsB = 0;
    // Value A starts here and doubles; past kMaxValueA it starts here again, as a register that
    // wraps, so that its text stays within a data set's value.
    static constexpr double kStartValueA = 1.337;
    static constexpr double kMaxValueA = 1e12;
    uint32_t GetValueB() const { return valueB_; }

private:
    // Drops the first byte and what follows up to the next byte that can start a message.
    void DropUnusable();
    // Drops a message that gets no answer, up to and including its LF.
    void DropLine();

    std::string identification_;
    // Held as a double, so that every decimal written is the value's own.
    double valueA_ = kStartValueA;
    uint32_t valueB_ = 1;
    // The identification went out for a request of ours: the option select that follows is ours.
    bool requested_ = false;
};

}  // namespace Gateway::Protocol::Iec62056
