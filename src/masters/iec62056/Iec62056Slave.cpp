#include "masters/iec62056/Iec62056Slave.h"

#include <mutex>

#include <log4cxx/logger.h>

#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"
#include "protocol/ProtocolChannel.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

bool StartsMessage(uint8_t byte) { return byte == Message::START || byte == Message::ACK; }

// "/?", an address of up to 32 characters, "!", CR LF.
constexpr uint32_t kMaxRequestLength = 2 + 32 + 3;

// What the bytes from an ACK on are: an option select (ACK, its three characters, CR LF), the
// beginning of one, or none at all (a lone ACK, line noise, an ACK before a request).
enum class OptionSelectShape { Complete, Partial, None };

OptionSelectShape ShapeOfOptionSelect(const Gateway::Port::Buffer& in) {
    const uint32_t n = in.Size();
    for (uint32_t i = 1; i < 6; ++i) {
        if (i >= n) return OptionSelectShape::Partial;
        const auto c = static_cast<uint8_t>(in.at(i));
        const bool fits = i <= 3   ? c > 0x20 && c < 0x7F && c != Message::START && c != Message::END
                          : i == 4 ? c == Message::CR
                                   : c == Message::LF;
        if (!fits) return OptionSelectShape::None;
    }
    return OptionSelectShape::Complete;
}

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
            // A request is "/?", the address, "!", CR LF. It begins at the last "/?" of its line,
            // whatever stands before that on the line: noise, a request cut short.
            const uint32_t n = in->Size();
            uint32_t lf = 0;
            while (lf < n && in->at(lf) != Message::LF) ++lf;
            if (lf == n) {
                // No line end yet: only the bytes from the last "/" on can still begin a request,
                // and none longer than a request can be (a long line would fill the buffer and
                // leave no room for the request after it).
                uint32_t last = n - 1;
                while (last > 0 && in->at(last) != Message::START) --last;
                if (last == 0 && n > kMaxRequestLength) last = n;
                if (last > 0) {
                    in->Consume(last);
                    lastRxSize = in->Size();
                }
                throw Message::Incomplete();
            }
            uint32_t begin = lf;
            for (uint32_t i = 0; i + 1 < lf; ++i)
                if (in->at(i) == Message::START && in->at(i + 1) == '?') begin = i;
            if (begin == lf || lf - begin + 1 < 5) {
                LOG4CXX_DEBUG(GetLogger(), "A line without a request: not answered");
                requested_ = false;
                DropLine();
                continue;
            }
            if (begin > 0) {
                in->Consume(begin);
                lf -= begin;
            }
            std::string requested;
            for (uint32_t i = 2; i < lf && in->at(i) != Message::END && in->at(i) != Message::CR; ++i)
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
            const OptionSelectShape shape = ShapeOfOptionSelect(*in);
            if (shape == OptionSelectShape::Partial) throw Message::Incomplete();
            if (shape == OptionSelectShape::None) {
                // No option select: the ACK goes, and what follows it is looked at at once.
                DropUnusable();
                continue;
            }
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
        // Noise: dropped up to what can begin a message, which is looked at at once.
        DropUnusable();
    }
}

}  // namespace Gateway::Protocol::Iec62056
