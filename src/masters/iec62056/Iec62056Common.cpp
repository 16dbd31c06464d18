#include "masters/iec62056/Iec62056Common.h"

#include <mutex>

#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"

namespace Gateway::Protocol::Iec62056 {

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
    lastRxSize = 0;
}

void Common::Write(const Message::MsgBase& message) {
    Gateway::Port::Buffer* out = OutputBuffer();
    if (out == nullptr) return;
    std::lock_guard<Gateway::Port::BufferMutex> lock(out->GetMutex());
    message.Serialize(*out);
}

void Common::EndExchange(ProcessReturnValue outcome) {
    result = outcome;
    commDelayTimer.Restart();
    state = CommDelay;
}

}  // namespace Gateway::Protocol::Iec62056
