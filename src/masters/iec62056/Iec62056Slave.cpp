#include "masters/iec62056/Iec62056Slave.h"

#include <mutex>

#include <log4cxx/logger.h>

#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"
#include "protocol/ProtocolChannel.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

bool StartsMessage(uint8_t byte) { return byte == Message::START || byte == Message::ACK; }

}  // namespace

Slave::Slave(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Common(channel, setup, node) {
    LOG4CXX_DEBUG(GetLogger(), "Slave()");
    state = AwaitingAnswer;
    commDelayTimer.StartMs(0);
    if (TakeGeneralConf("Iec62056 S ")) identification_ = "VX3Lin_" + std::to_string(GetRevisionNumber());
}

void Slave::SendMessage(const Message::MsgBase& message) {
    ClearInput();
    Write(message);
    responseTimer.Restart();
    state = AwaitingAnswer;
}

CProtocol::ProcessReturnValue Slave::Process() {
    ProcessReturnValue outcome = Nothing;
    if (InCommDelay(outcome)) {
        if (outcome == Nothing) RequestWaitEnd(false);
        return outcome;
    }
    try {
        WaitResponse();
        EndExchange(Success);
    } catch (const Message::Incomplete&) {
    } catch (const Message::Error&) {
        EndExchange(Success);
    }
    RequestWaitEnd(false);
    return Nothing;
}

void Slave::DropUnusable() {
    Gateway::Port::Buffer* in = InputBuffer();
    uint32_t count = 1;
    while (count < in->Size() && !StartsMessage(static_cast<uint8_t>(in->at(count)))) ++count;
    in->Consume(count);
    lastRxSize = in->Size();
}

void Slave::DropLine() {
    Gateway::Port::Buffer* in = InputBuffer();
    uint32_t count = 1;
    while (count < in->Size() && static_cast<uint8_t>(in->at(count - 1)) != Message::LF) ++count;
    in->Consume(count);
    lastRxSize = in->Size();
}

void Slave::WaitResponse() {
    Gateway::Port::Buffer* in = InputBuffer();
    if (in == nullptr) throw Message::Incomplete();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    // A message that is not for this device goes, and what follows it is looked at at once.
    for (;;) {
        if (in->IsEmpty()) throw Message::Incomplete();
        const uint8_t first = static_cast<uint8_t>(in->at(0));
        if (first == Message::NAK) {
            // Nothing to answer; the request that follows is answered.
            DropUnusable();
            return;
        }
        if (first == Message::START) {
            Message::Request::Check(*in);
            const uint32_t n = in->Size();
            std::string requested;
            for (uint32_t i = 2; i < n && i <= n - 4 && in->at(i) != Message::END; ++i)
                requested.push_back(static_cast<char>(in->at(i)));
            LOG4CXX_DEBUG(GetLogger(), "Request address: " << requested);
            if (!Message::AddressedTo(requested, address)) {
                // Another device on the line is read: neither this request nor its option
                // select is answered.
                requested_ = false;
                DropLine();
                continue;
            }
            Message::Identification answer;
            answer.manufacturer = "QZX";
            answer.baudRate = '0';
            answer.identification = identification_;
            SendMessage(answer);
            requested_ = true;
            return;
        }
        if (first == Message::ACK) {
            Message::OptionSelect::Check(*in);
            if (!requested_) {
                LOG4CXX_DEBUG(GetLogger(), "Option select without a request: not answered");
                DropLine();
                continue;
            }
            LOG4CXX_DEBUG(GetLogger(), "Ack");
            requested_ = false;
            Message::Data data;
            data.stream << "0.9.0(" << Message::FixedValue(valueA_, kDecimalsA) << ")\r\n";
            valueA_ *= 2;
            if (valueA_ > kMaxValueA) valueA_ = kStartValueA;
            data.stream << "0.8.0(" << Message::FixedValue(valueB_, kDecimalsB) << ")\r\n";
            valueB_ *= 2;
            if (valueB_ == 0) valueB_ = 1;
            SendMessage(data);
            return;
        }
        DropUnusable();
        throw Message::Error("Error");
    }
}

}  // namespace Gateway::Protocol::Iec62056
