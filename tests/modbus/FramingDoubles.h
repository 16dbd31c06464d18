/*
 * Stands in for the serial or network line, so that a framing object can run in memory. Bytes that
 * a test pushes into one ring buffer are what the framing object receives; what it sends gathers
 * in the other until the test takes it. The peer lends the framing object the port and the receive
 * buffer and keeps a copy of every PDU handed to it. It holds the buffers by reference, so they
 * must be built before it and outlive it.
 */
#pragma once
// A framing peer over a port whose receive and transmit buffers the test fills and reads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/Framing.h"
#include "port/Buffer.h"
#include "port/FakePort.h"
#include "port/PortSetup.h"
#include "port/ThreadSafeBuffer.h"

namespace lumox::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const Gateway::Port::Buffer& buffer) {
    Bytes bytes;
    for (uint32_t i = 0; i < buffer.Size(); ++i) bytes.push_back(static_cast<uint8_t>(buffer.at(i)));
    return bytes;
}

// Bytes from a text of hexadecimal pairs, blanks ignored: "01 03 00".
inline Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        // A byte is made only from two digits, so blanks may fall anywhere, even inside a pair,
        // and a lone last digit adds nothing.
        if (digits.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

inline std::string HexText(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

class PortBuffers {
public:
    PortBuffers()
        : in(new Gateway::Port::PortRingBuffer), out(new Gateway::Port::PortRingBuffer), io(&in, &out),
          port(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &io)) {}

    void Receive(const Bytes& bytes) {
        for (uint8_t b : bytes) in.Push(b);
    }
    // Empties the transmit buffer, so each call returns only what was sent since the one before.
    Bytes Sent() {
        Bytes bytes = ToBytes(out);
        out.Clear();
        return bytes;
    }

    // Members are built in this order: io takes the addresses of both buffers and port the address
    // of io, so neither may move up.
    libcpp::Communication::ThreadSafeBuffer in;
    libcpp::Communication::ThreadSafeBuffer out;
    Gateway::Port::IoBufferImpl io;
    std::shared_ptr<Gateway::Port::FakePort> port;
};

class RecordingPeer : public Gateway::Protocol::Modbus::FramingPeer {
public:
    explicit RecordingPeer(PortBuffers& buffers, const std::string& logger = "test.modbus.framing")
        : buffers_(buffers), logger_(log4cxx::Logger::getLogger(logger)) {}
    Gateway::Port::Port* GetFramingPort() override { return buffers_.port.get(); }
    Gateway::Port::Buffer* GetFramingReceiveBuffer() override { return &buffers_.in; }
    void Process(const Gateway::Port::Buffer& pdu) override { pdus.push_back(ToBytes(pdu)); }
    bool IsIdle() const override { return idle; }
    const log4cxx::LoggerPtr& GetFramingLogger() const override { return logger_; }

    std::vector<Bytes> pdus;
    bool idle = false;

private:
    PortBuffers& buffers_;
    log4cxx::LoggerPtr logger_;
};

}  // namespace lumox::test
