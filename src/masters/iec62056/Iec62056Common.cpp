/*
 * Carries an exchange through its last steps and gives access to the port's buffers. EndExchange
 * keeps the outcome and starts the communication delay; InCommDelay holds that outcome back until
 * the delay has run, then hands it out and makes the state ReadyToSend. RequestWaitEnd changes no
 * state and only chooses how long the channel may sleep.
 */
#include "masters/iec62056/Iec62056Common.h"

#include <mutex>

#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol::Iec62056 {

// The base class is built before access, so access can already ask this protocol for its object
// links.
Common::Common(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node), access(this) {}

Gateway::Port::Buffer* Common::InputBuffer() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    return io ? io->GetIn() : nullptr;
}

Gateway::Port::Buffer* Common::OutputBuffer() {
    Gateway::Port::IoBuffer* io = GetPortBuffer();
    return io ? io->GetOut() : nullptr;
}

void Common::ClearInput() {
    if (Gateway::Port::Buffer* in = InputBuffer()) {
        std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
        in->Clear();
    }
    // Reset even without a port, so that the next bytes count as new against an empty buffer.
    lastRxSize = 0;
}

void Common::Write(const Message::MsgBase& message) {
    Gateway::Port::Buffer* out = OutputBuffer();
    if (out == nullptr) return;
    std::lock_guard<Gateway::Port::BufferMutex> lock(out->GetMutex());
    message.Serialize(*out);
}

bool Common::InCommDelay(ProcessReturnValue& outcome) {
    if (state != CommDelay) return false;
    outcome = Nothing;
    if (commDelayTimer.IsExpired()) {
        state = ReadyToSend;
        // Handed out once per exchange: the state has left CommDelay, so the next call returns
        // false.
        outcome = result;
    }
    return true;
}

bool Common::TakeGeneralConf(const std::string& idPrefix) {
    const CSetupGeneralConf* conf = GetGeneralConf();
    if (conf == nullptr) return false;
    address = std::to_string(conf->GetLinkAddress());
    ProtocolIdString(idPrefix + std::to_string(conf->GetLinkAddress()));
    commDelayTimer.StartMs(conf->GetCommDelayMsec());
    responseTimer.StartMs(conf->GetPollingTimeoutMsec());
    return true;
}

void Common::RequestWaitEnd(bool answerTimed) {
    if (HasRequestedDelay()) return;
    if (state == CommDelay) {
        RequestStepAfter(commDelayTimer);
    } else if (!answerTimed) {
        RequestDelay(boost::posix_time::seconds(1));
    } else if (state == AwaitingAnswer) {
        RequestStepAfter(responseTimer);
    }
}

void Common::EndExchange(ProcessReturnValue outcome) {
    result = outcome;
    commDelayTimer.Restart();
    state = CommDelay;
}

}  // namespace Gateway::Protocol::Iec62056
