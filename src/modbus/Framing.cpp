#include "modbus/Framing.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "modbus/Crc16.h"
#include "modbus/ModbusExceptions.h"
#include "port/Buffer.h"
#include "port/Port.h"

namespace Gateway::Protocol::Modbus {

using Gateway::Port::Buffer;
using Gateway::Port::BufferMutex;
using Gateway::Port::BufferTemplate;
using Gateway::Port::ConcatBufferView;
using Gateway::Port::OffsetBuffer;

namespace {

// The largest Modbus TCP length field: unit identifier and a PDU of at most 253 bytes.
constexpr uint32_t kMaxTcpLength = 254;
constexpr uint32_t kMbapSize = 7;

// An RTU frame is written in one segment so that no gap can open inside it.
void SendRtu(FramingPeer& protocol, uint8_t unit, const Buffer& pdu, bool trace) {
    Crc16 crc;
    crc.Update(unit);
    crc.Update(pdu);
    BufferTemplate<2> trailer;
    trailer.PutUIntLE(crc.Value(), 2);
    if (trace) LOG4CXX_TRACE(protocol.GetFramingLogger(), "Modbus RtuMaster Send " << pdu);
    Gateway::Port::Port* port = protocol.GetFramingPort();
    if (port == nullptr) return;
    BufferTemplate<256> frame;
    frame.Push(unit);
    frame.Append(pdu);
    frame.Append(trailer);
    port->Write(frame);
}

void Header(BufferTemplate<kMbapSize>& header, uint16_t transaction, const Buffer& pdu, uint8_t unit) {
    header.PutUIntBE(transaction, 2);
    header.PutUIntBE(0, 2);
    header.PutUIntBE(static_cast<uint16_t>(pdu.Size() + 1), 2);
    header.Push(unit);
}

}  // namespace

uint32_t ExpectedRtuResponseLength(uint8_t functionCode, uint8_t byteCount) {
    switch (functionCode) {
    case 1:
    case 2:
    case 3:
    case 4: return static_cast<uint32_t>(byteCount) + 5;
    case 5:
    case 6:
    case 15:
    case 16: return 8;
    default: return 5;
    }
}

uint32_t ExpectedRtuRequestLength(uint8_t functionCode, uint8_t byteCount) {
    if (functionCode >= 1 && functionCode <= 6) return 8;
    if (functionCode == 15 || functionCode == 16) return static_cast<uint32_t>(byteCount) + 9;
    return 10;
}

// --- RTU master -------------------------------------------------------------------------------

void RtuMaster::Send(const Buffer& pdu) { SendRtu(protocol_, unit_, pdu, true); }

bool RtuMaster::WaitResponse() {
    Buffer* in = protocol_.GetFramingReceiveBuffer();
    if (in == nullptr) return true;
    std::lock_guard<BufferMutex> lock(in->GetMutex());
    const log4cxx::LoggerPtr& logger = protocol_.GetFramingLogger();
    while (!in->IsEmpty()) {
        if (in->at(0) != unit_) {
            in->Pop();
            continue;
        }
        const uint32_t size = in->Size();
        if (size < 5) return true;
        const uint32_t expected =
            ExpectedRtuResponseLength(static_cast<uint8_t>(in->at(1)), static_cast<uint8_t>(in->at(2)));
        if (size < expected) return true;
        if (size > expected) {
            // A line fault: told once, then counted until a frame is good.
            if (badFrames_++ == 0)
                LOG4CXX_WARN(logger, "message longer than expected. incoming message len: "
                                         << size << " expected: " << expected << "; further bad frames are counted");
            else
                LOG4CXX_DEBUG(logger, "message longer than expected (" << badFrames_ << " bad frames in a row)");
            in->Consume(expected);
            return true;
        }
        if (protocol_.IsIdle()) {
            LOG4CXX_INFO(logger, "idle connection, incoming message len: " << size << " expected: " << expected);
            in->Clear();
            return true;
        }
        Crc16 crc;
        crc.Update(*in, expected - 2);
        if (crc.Value() == in->GetUIntLE(expected - 2, 2)) {
            LOG4CXX_DEBUG(logger, "CRC - OK");
            badFrames_ = 0;
            OffsetBuffer pdu(in, 1, expected - 3);
            protocol_.Process(pdu);
            in->Consume(expected);
            return false;
        }
        // A line fault: told once, then counted until a frame is good.
        if (badFrames_++ == 0)
            LOG4CXX_WARN(logger, "CRC failed; further bad frames are counted until a good one");
        else
            LOG4CXX_DEBUG(logger, "CRC failed (" << badFrames_ << " bad frames in a row)");
        in->Pop();
    }
    return true;
}

// --- TCP master -------------------------------------------------------------------------------

void TcpMaster::Send(const Buffer& pdu) {
    BufferTemplate<kMbapSize> header;
    Header(header, counter_, pdu, unit_);
    counter_ = static_cast<uint16_t>(counter_ + 1);
    Gateway::Port::Port* port = protocol_.GetFramingPort();
    if (port == nullptr) return;
    ConcatBufferView frame(&header, &pdu);
    port->Write(frame);
}

bool TcpMaster::WaitResponse() {
    Buffer* in = protocol_.GetFramingReceiveBuffer();
    if (in == nullptr) return true;
    std::lock_guard<BufferMutex> lock(in->GetMutex());
    if (in->Size() < kMbapSize) return true;
    const uint32_t transaction = in->GetUIntBE(0, 2);
    const uint32_t protocolId = in->GetUIntBE(2, 2);
    const uint32_t length = in->GetUIntBE(4, 2);
    const uint16_t last = static_cast<uint16_t>(counter_ - 1);
    if (transaction != last || protocolId != 0 || length < 2 || length > kMaxTcpLength) {
        in->Pop();
        return true;
    }
    if (in->Size() < length + 6) return true;
    const uint8_t unit = static_cast<uint8_t>(in->at(6));
    if (unit != unit_) {
        // Not the request's answer (its values could be another device's): the request waits on.
        const log4cxx::LoggerPtr& logger = protocol_.GetFramingLogger();
        if (otherUnitAnswers_++ == 0)
            LOG4CXX_WARN(logger, "Answer of unit " << static_cast<int>(unit) << " to a request of unit "
                                                   << static_cast<int>(unit_)
                                                   << " dropped; further answers of other units are counted");
        else
            LOG4CXX_DEBUG(logger, "Answer of unit " << static_cast<int>(unit) << " dropped (" << otherUnitAnswers_
                                                    << " since the last of unit " << static_cast<int>(unit_) << ")");
        in->Consume(length + 6);
        return true;
    }
    otherUnitAnswers_ = 0;
    OffsetBuffer pdu(in, kMbapSize, length - 1);
    protocol_.Process(pdu);
    in->Consume(length + 6);
    return false;
}

// --- RTU slave --------------------------------------------------------------------------------

void RtuSlave::Send(const Buffer& pdu) { SendRtu(protocol_, unit_, pdu, false); }

bool RtuSlave::WaitResponse() {
    Buffer* in = protocol_.GetFramingReceiveBuffer();
    if (in == nullptr) return true;
    std::lock_guard<BufferMutex> lock(in->GetMutex());
    const log4cxx::LoggerPtr& logger = protocol_.GetFramingLogger();
    const uint32_t size = in->Size();
    if (size < 5) return true;
    if (in->at(0) != unit_) {
        in->Pop();
        return true;
    }
    const uint8_t functionCode = static_cast<uint8_t>(in->at(1));
    const uint8_t byteCount = size > 6 ? static_cast<uint8_t>(in->at(6)) : 0;
    if ((functionCode == 15 || functionCode == 16) && size <= 6) return true;
    const uint32_t expected = ExpectedRtuRequestLength(functionCode, byteCount);
    if (size < expected) return true;
    Crc16 crc;
    crc.Update(*in, expected - 2);
    const uint32_t received = in->GetUIntLE(expected - 2, 2);
    if (crc.Value() != received) {
        // The client's fault: told once, then counted until a request is good.
        if (badFrames_++ == 0)
            LOG4CXX_WARN(logger, "CRC failed. recv CRC: " << received << " calc CRC: " << crc.Value() << " msg len: "
                                                          << expected << "; further bad requests are counted");
        else
            LOG4CXX_DEBUG(logger, "CRC failed (" << badFrames_ << " bad requests in a row)");
        in->Consume(expected);
        return true;
    }
    badFrames_ = 0;
    LOG4CXX_DEBUG(logger, "CRC - OK");
    OffsetBuffer pdu(in, 1, expected - 3);
    protocol_.Process(pdu);
    in->Consume(expected);
    return false;
}

// --- TCP slave --------------------------------------------------------------------------------

void TcpSlave::Send(const Buffer& pdu) { SendTo(pdu, CurrentOrigin()); }

RequestOrigin TcpSlave::CurrentOrigin() const {
    RequestOrigin origin;
    origin.connection = connection_.load();
    origin.transaction = transaction_.load();
    return origin;
}

void TcpSlave::SendTo(const Buffer& pdu, const RequestOrigin& origin) {
    BufferTemplate<kMbapSize> header;
    Header(header, origin.transaction, pdu, unit_);
    LOG4CXX_TRACE(protocol_.GetFramingLogger(), "Send seq: " << origin.transaction << " len: " << pdu.Size() + 1);
    Gateway::Port::Port* port = protocol_.GetFramingPort();
    if (port == nullptr) return;
    ConcatBufferView frame(&header, &pdu);
    // The frame is small (an MBAP header and at most 253 bytes of PDU): copied whole, so that it
    // goes to its connection or not at all.
    uint8_t bytes[kMbapSize + 256];
    const uint32_t length = std::min<uint32_t>(frame.Size(), sizeof bytes);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(frame.at(i));
    bool written = true;
    try {
        written = port->WriteToConnection(origin.connection, bytes, length);
    } catch (const std::logic_error&) {
        port->Write(frame);  // a transmit buffer without a lock: no port that changes connections
    }
    if (!written)
        LOG4CXX_DEBUG(protocol_.GetFramingLogger(),
                      "Answer of seq " << origin.transaction << " dropped: the connection of its request is closed");
}

bool TcpSlave::WaitResponse() {
    Buffer* in = protocol_.GetFramingReceiveBuffer();
    if (in == nullptr) return true;
    std::lock_guard<BufferMutex> lock(in->GetMutex());
    if (in->Size() < kMbapSize) throw Exception::PacketIncomplete();
    transaction_ = static_cast<uint16_t>(in->GetUIntBE(0, 2));
    // The bytes under this lock are the port's current connection's: the port changes its
    // connection under the same lock.
    if (Gateway::Port::Port* port = protocol_.GetFramingPort()) connection_ = port->GetConnectionSerial();
    if (in->at(6) != unit_) throw Exception::InvalidUnitIdentifier();
    if (in->GetUIntBE(2, 2) != 0) throw Exception::InvalidProtocolIdentifier();
    const uint32_t length = in->GetUIntBE(4, 2);
    // A length without room for a unit identifier and a function code, or beyond the largest
    // frame, cannot start a frame: the caller drops one byte as for a wrong identifier.
    if (length < 2 || length > kMaxTcpLength) throw Exception::InvalidProtocolIdentifier();
    if (in->Size() < length + 6) throw Exception::PacketIncomplete();
    // The header's length ends the frame: bytes after it are a client's next request (a client
    // may send it before the answer came), left for the next pass, never a reason to drop one.
    LOG4CXX_TRACE(protocol_.GetFramingLogger(), "Received seq: " << transaction_ << " len: " << length);
    OffsetBuffer pdu(in, kMbapSize, length - 1);
    protocol_.Process(pdu);
    in->Consume(length + 6);
    return false;
}

}  // namespace Gateway::Protocol::Modbus
