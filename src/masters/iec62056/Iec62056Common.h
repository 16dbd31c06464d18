#pragma once
// What the IEC 62056-21 master and slave share: the step state, the timers, the data set map
// and the outcome of the last exchange. Both run inside their channel's Process calls and have
// no thread of their own.
#include <cstdint>
#include <exception>
#include <string>

#include "masters/iec62056/Iec62056DatabaseAccess.h"
#include "protocol/CProtocol.h"
#include "runtime/Timer.h"

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Iec62056 {

namespace Message {
class MsgBase;
}

class Common : public Channel2Protocol {
public:
    enum State { ReadyToSend, AwaitingAnswer, CommDelay };

    // The response timer ran out.
    class Timeout : public std::exception {};

    Common(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);

    State GetState() const { return state; }
    const std::string& GetAddress() const { return address; }
    char GetModeControl() const { return modeControl; }
    bool IsPassiveMode() const { return passiveMode; }
    const DatabaseAccess& GetAccess() const { return access; }
    uint32_t GetCommDelayMs() const { return commDelayTimer.GetPeriodMs(); }
    uint32_t GetResponseTimeoutMs() const { return responseTimer.GetPeriodMs(); }

protected:
    // The receive and transmit buffers of the channel's active port; null without one.
    Gateway::Port::Buffer* InputBuffer();
    Gateway::Port::Buffer* OutputBuffer();
    void ClearInput();
    // The serialized message into the active port's transmit buffer, under its lock.
    void Write(const Message::MsgBase& message);
    // The exchange is over: its outcome is returned once the communication delay has passed.
    void EndExchange(ProcessReturnValue outcome);
    // In CommDelay: true while the delay runs (outcome Nothing), or when it has just ended
    // (outcome the exchange's result, state ReadyToSend). False in the other states.
    bool InCommDelay(ProcessReturnValue& outcome);
    // While the exchange only waits (the communication delay; the rest of an answer until the
    // response time runs out when answerTimed, else for a second), the channel sleeps until that
    // wait ends; bytes from the line wake it earlier.
    void RequestWaitEnd(bool answerTimed);
    // From the general configuration: address (the link address), the protocol id string
    // (prefix + link address), the communication delay and the response time. False without one.
    bool TakeGeneralConf(const std::string& idPrefix);

    std::string address;
    State state = ReadyToSend;
    libcpp::Timer commDelayTimer{0};
    libcpp::Timer responseTimer;
    DatabaseAccess access;
    ProcessReturnValue result = Nothing;
    uint32_t lastRxSize = 0;
    char modeControl = '0';
    bool initializedSent = false;
    bool passiveMode = false;
};

}  // namespace Gateway::Protocol::Iec62056
