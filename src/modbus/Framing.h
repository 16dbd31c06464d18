#pragma once
// Modbus framing: turns a PDU (function code and data) into an RTU frame (unit address, PDU,
// CRC-16) or a Modbus TCP frame (MBAP header, PDU) on the way out, and finds, checks and cuts
// complete frames in the port's receive buffer on the way in.
//
// Each Modbus protocol object owns one framing object and is its FramingPeer. WaitResponse
// holds the receive buffer's recursive mutex (the one under which the port I/O thread appends
// bytes) for the whole examination, including the call of the peer's Process.
#include <atomic>
#include <cstdint>

#include <log4cxx/logger.h>

namespace Gateway::Port {
class Buffer;
class Port;
}  // namespace Gateway::Port

namespace Gateway::Protocol::Modbus {

// What a framing object needs of the protocol that owns it.
class FramingPeer {
public:
    virtual ~FramingPeer() = default;
    // The port frames are written to (the channel's active port); null when there is none.
    virtual Gateway::Port::Port* GetFramingPort() = 0;
    // The receive buffer of that port; null when there is none.
    virtual Gateway::Port::Buffer* GetFramingReceiveBuffer() = 0;
    // One complete, checked PDU; the buffer is a view valid only during the call. An exception
    // leaves the frame in the receive buffer and reaches the caller of WaitResponse.
    virtual void Process(const Gateway::Port::Buffer& pdu) = 0;
    // True while complete answers are to be thrown away (the master after a response time-out).
    virtual bool IsIdle() const { return false; }
    virtual const log4cxx::LoggerPtr& GetFramingLogger() const = 0;
};

// The request an answer belongs to: the connection it came on (Port::GetConnectionSerial) and,
// for Modbus TCP, its transaction identifier.
struct RequestOrigin {
    uint64_t connection = 0;
    uint16_t transaction = 0;
};

class ApplicationDataUnit {
public:
    virtual ~ApplicationDataUnit() = default;
    // Frames one PDU and writes it to the peer's port (nothing when there is no port).
    virtual void Send(const Gateway::Port::Buffer& pdu) = 0;
    // The request WaitResponse delivered last.
    virtual RequestOrigin CurrentOrigin() const { return {}; }
    // Answers the request of that origin: on its connection only, so an answer that comes after
    // the client connected again is dropped, never sent on the new connection.
    virtual void SendTo(const Gateway::Port::Buffer& pdu, const RequestOrigin&) { Send(pdu); }
    // Looks for one complete frame in the receive buffer and hands its PDU to the peer.
    // False when a PDU was delivered; true while the caller must keep waiting. The slave's
    // TCP framing reports malformed input with the exceptions of ModbusExceptions.h instead.
    virtual bool WaitResponse() = 0;
};

// Length of a master's RTU answer frame from its function code and third byte: 1 to 4 carry a
// byte count (count + 5), 5, 6, 15 and 16 are 8 bytes, everything else (exceptions too) 5.
uint32_t ExpectedRtuResponseLength(uint8_t functionCode, uint8_t byteCount);
// Length of a slave's RTU request frame: 1 to 6 are 8 bytes, 15 and 16 carry a byte count at
// offset 6 (count + 9), anything else is taken as 10.
uint32_t ExpectedRtuRequestLength(uint8_t functionCode, uint8_t byteCount);

class RtuMaster : public ApplicationDataUnit {
public:
    RtuMaster(FramingPeer& protocol, uint8_t unitAddress) : protocol_(protocol), unit_(unitAddress) {}
    void Send(const Gateway::Port::Buffer& pdu) override;
    // Drops bytes until one that is the unit address, then waits for the whole answer. A frame
    // with more bytes behind it is logged and removed without delivery; while the peer is idle a
    // complete frame is removed without delivery; a CRC error drops one byte and searches on.
    bool WaitResponse() override;
    uint8_t GetUnitAddress() const { return unit_; }

private:
    FramingPeer& protocol_;
    uint8_t unit_;
    // Frames that failed (checksum, length) since the last good one: the first is logged.
    uint64_t badFrames_ = 0;
};

class TcpMaster : public ApplicationDataUnit {
public:
    TcpMaster(FramingPeer& protocol, uint8_t unitIdentifier) : protocol_(protocol), unit_(unitIdentifier) {}
    // The first request carries transaction identifier 0; the counter wraps at 65536.
    void Send(const Gateway::Port::Buffer& pdu) override;
    // Accepts only the transaction identifier of the last request and protocol identifier 0;
    // anything else (also a length that cannot hold a unit identifier and a function code, or
    // more than a Modbus TCP frame can carry) loses one byte. A complete frame of another unit
    // identifier is no answer to the request: it is dropped whole (logged once, then counted).
    bool WaitResponse() override;
    uint16_t GetTransactionCounter() const { return counter_; }
    void SetTransactionCounter(uint16_t counter) { counter_ = counter; }

private:
    FramingPeer& protocol_;
    uint16_t counter_ = 0;
    uint8_t unit_;
    // Answers of another unit identifier since the last one of ours.
    uint64_t otherUnitAnswers_ = 0;
};

class RtuSlave : public ApplicationDataUnit {
public:
    RtuSlave(FramingPeer& protocol, uint8_t unitAddress) : protocol_(protocol), unit_(unitAddress) {}
    void Send(const Gateway::Port::Buffer& pdu) override;
    // One pass: a wrong first byte loses one byte; a CRC error loses the whole expected frame.
    bool WaitResponse() override;

private:
    FramingPeer& protocol_;
    uint8_t unit_;
    // Requests that failed their checksum since the last good one: the first is logged.
    uint64_t badFrames_ = 0;
};

class TcpSlave : public ApplicationDataUnit {
public:
    TcpSlave(FramingPeer& protocol, uint8_t unitIdentifier) : protocol_(protocol), unit_(unitIdentifier) {}
    // Answers the last request, with its transaction identifier, on its connection.
    void Send(const Gateway::Port::Buffer& pdu) override;
    RequestOrigin CurrentOrigin() const override;
    void SendTo(const Gateway::Port::Buffer& pdu, const RequestOrigin& origin) override;
    // One pass over the first frame; throws PacketIncomplete, InvalidUnitIdentifier or
    // InvalidProtocolIdentifier (Exception namespace). The caller drops one byte after the last
    // two. Bytes after a complete frame stay for the next pass.
    bool WaitResponse() override;
    uint16_t GetTransactionIdentifier() const { return transaction_; }

private:
    FramingPeer& protocol_;
    // Written by the receive cycle, read when an answer leaves from a command's thread.
    std::atomic<uint16_t> transaction_{0};
    std::atomic<uint64_t> connection_{0};
    uint8_t unit_;
};

}  // namespace Gateway::Protocol::Modbus
