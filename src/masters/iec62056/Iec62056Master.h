#pragma once
// The IEC 62056-21 master (protocol type 10): reads a meter in mode C (request, identification,
// option select, data message) or, without mode C, listens to a meter that sends by itself, and
// turns every configured data set into an analog or counter value. One Process call is one step.
#include <memory>

#include "masters/iec62056/Iec62056Common.h"
#include "runtime/RepeatedLog.h"

namespace Gateway::Protocol {
class ObjectReads;
}

namespace Gateway::Protocol::Iec62056 {

class Master : public Common {
public:
    // The meter answered with NAK: the readout ended without values.
    class Refused : public std::exception {};

    Master(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Master() override;

    // Address, MCC and Mode of the Protocol element, after the common settings.
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // 1 or -1 once, when the communication delay after an exchange ends; 0 otherwise.
    ProcessReturnValue Process() override;
    // Examines the receive buffer: returns when the exchange is over; raises Common::Timeout,
    // Refused (the meter answered NAK), Message::Incomplete or Message::Error otherwise.
    void WaitResponse();
    void SendMessage(const Message::MsgBase& message);
    void SendRequest();

private:
    // The baud rate character proposed in the option select: that of the port's speed, or the
    // meter's for a speed without one.
    char OptionBaudRate(char proposedByMeter);
    // Passive listening: the bytes from '/' through the data message.
    void ListenedMessage(Gateway::Port::Buffer& in);
    void TakeData(const Gateway::Port::Buffer& in);
    // The readout's configured data sets: each one missing or unreadable is a failed read of its
    // object. The outcome of the exchange: it failed when neither this readout nor the one before
    // brought a value (as for a silent meter).
    ProcessReturnValue AccountReadout();

    // Passive listening: how far the search for '!' has looked.
    uint32_t endSearched_ = 0;
    std::unique_ptr<Gateway::Protocol::ObjectReads> reads_;
    bool valueThisReadout_ = false;
    bool valueLastReadout_ = true;  // a new meter is presumed to answer
    // Answers that are no message: one line of each kind, then counted.
    Gw::RepeatedLines garbage_;
};

}  // namespace Gateway::Protocol::Iec62056
