#pragma once
// The line of a Lumox master under test (a pair of buffers behind a port), a channel over it,
// and a scripted outstation that answers on that line. The outstation is written from the
// protocol's frame tables and shares no code with the master.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "port/FakePort.h"
#include "port/PortSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "protocol/ProtocolDoubles.h"

namespace lumox::test {

using Bytes = std::vector<uint8_t>;

// The two buffers of the channel's port.
class LinePair {
public:
    LinePair()
        : in(new Gateway::Port::PortRingBuffer), out(new Gateway::Port::PortRingBuffer), io(&in, &out),
          port(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &io)) {}
    void Receive(const Bytes& bytes) {
        for (uint8_t b : bytes) in.Push(b);
    }
    Bytes Sent() {
        Bytes bytes;
        while (!out.IsEmpty()) bytes.push_back(static_cast<uint8_t>(out.Pop()));
        return bytes;
    }

    libcpp::Communication::ThreadSafeBuffer in;
    libcpp::Communication::ThreadSafeBuffer out;
    Gateway::Port::IoBufferImpl io;
    std::shared_ptr<Gateway::Port::FakePort> port;
};

class LineChannel : public FakeChannel {
public:
    LineChannel(FakeGateway& gateway, const XmlConfig::XMLNodeExt& node, PortSharedPtr port)
        : FakeChannel(gateway, "lumox", node), port_(std::move(port)) {}
    PortSharedPtr GetActivePort() override { return port_; }
    void SetPort(PortSharedPtr port) { port_ = std::move(port); }

private:
    PortSharedPtr port_;
};

inline uint8_t Bcd(unsigned value) { return static_cast<uint8_t>((value / 10) * 16 + value % 10); }

// An outstation as the frame tables describe it: it acknowledges each request it accepts with
// 0x55 and answers inquiries, event inquiries, commands and clock frames.
class Outstation {
public:
    struct Request {
        boost::posix_time::ptime time;
        uint8_t function;
        uint8_t data;
    };
    struct Record {
        uint8_t code;
        boost::posix_time::ptime time;
        uint8_t relAddr;
    };
    enum class Echo { Right, WrongByte, WrongCode, None };

    uint8_t address = 0;
    int subVersion = 6;
    std::array<bool, 40> on{};          // digital input n + 1 is on
    std::array<uint8_t, 48> analog{};  // the data bytes of the analog replies
    std::array<uint32_t, 8> counters{};
    std::vector<Record> memory;        // oldest first
    Echo echo = Echo::Right;
    // Requests left unanswered from now on (neither acknowledged nor answered).
    int silent = 0;
    // Answers to the next requests: acknowledge only, without the reply.
    int ackOnly = 0;
    // The next acknowledge is this byte instead of 0x55.
    int wrongAck = -1;
    Bytes garbage;  // sent before the next reply
    // Line noise on every answer from now on: before the acknowledge, and after the reply.
    Bytes noiseBeforeAck;
    Bytes noiseAfterReply;
    // Requests of these function codes are never answered.
    std::vector<uint8_t> mute;

    std::vector<Request> requests;
    std::vector<boost::posix_time::ptime> acks;  // acknowledges of the master
    std::vector<uint8_t> executed;               // command bytes of TC_CONFORMATION

    // Takes the master's bytes; returns what goes back.
    Bytes Take(const Bytes& bytes, const boost::posix_time::ptime& now) {
        Bytes answer;
        for (uint8_t b : bytes) pending_.push_back(b);
        for (;;) {
            if (awaitingAck_ && !pending_.empty() && pending_.front() == 0x55) {
                pending_.pop_front();
                awaitingAck_ = false;
                acks.push_back(now);
                continue;
            }
            if (pending_.size() < 4) break;
            const uint8_t a = pending_[0], f = pending_[1], d = pending_[2], sum = pending_[3];
            if (static_cast<uint8_t>(a + f + d) != sum || a != address) {
                pending_.pop_front();
                continue;
            }
            pending_.erase(pending_.begin(), pending_.begin() + 4);
            awaitingAck_ = false;
            requests.push_back({now, f, d});
            Bytes more = Answer(f, d);
            answer.insert(answer.end(), more.begin(), more.end());
        }
        return answer;
    }

    // The function codes of the requests, in order.
    std::vector<int> Functions(std::size_t from = 0) const {
        std::vector<int> codes;
        for (std::size_t i = from; i < requests.size(); ++i) codes.push_back(requests[i].function);
        return codes;
    }
    // Adds a record to the event memory (the newest).
    void AddEvent(uint8_t code, const boost::posix_time::ptime& time) {
        memory.push_back({code, time, nextRel_});
        nextRel_ = static_cast<uint8_t>((nextRel_ + 1) % 200);
    }

private:
    Bytes Frame(uint8_t function, const Bytes& data) {
        Bytes frame;
        frame.reserve(data.size() + 3);
        frame.push_back(address);
        frame.push_back(function);
        for (uint8_t b : data) frame.push_back(b);
        unsigned sum = 0;
        for (uint8_t b : frame) sum += b;
        frame.push_back(static_cast<uint8_t>(sum));
        return frame;
    }
    Bytes EventRecord(int index) {
        // An empty place of the memory: code 255, at a relative address no record uses here.
        if (index < 0 || index >= static_cast<int>(memory.size())) return {255, 0, 0, 0, 0, 0, 0, 0, 0, 250};
        const Record& r = memory[static_cast<std::size_t>(index)];
        const auto day = r.time.date();
        const auto t = r.time.time_of_day();
        const unsigned ms = static_cast<unsigned>(t.fractional_seconds() / 1000);
        return {r.code,
                Bcd(day.year() % 100),
                Bcd(day.month()),
                Bcd(day.day()),
                Bcd(static_cast<unsigned>(t.hours())),
                Bcd(static_cast<unsigned>(t.minutes())),
                Bcd(static_cast<unsigned>(t.seconds())),
                Bcd(ms / 10),
                Bcd(ms % 10),
                r.relAddr};
    }
    Bytes Answer(uint8_t f, uint8_t d) {
        if (silent > 0) {
            --silent;
            return {};
        }
        if (std::find(mute.begin(), mute.end(), f) != mute.end()) return {};
        Bytes out = noiseBeforeAck;
        if (wrongAck >= 0) {
            out.push_back(static_cast<uint8_t>(wrongAck));
            wrongAck = -1;
            return out;
        }
        out.push_back(0x55);
        if (ackOnly > 0) {
            --ackOnly;
            return out;
        }
        Bytes reply;
        switch (f) {
            case 198: {
                Bytes bits(subVersion == 4 ? 4 : 5, 0);
                for (std::size_t n = 0; n < bits.size() * 8; ++n)
                    if (!on[n]) bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1 << (n % 8)));
                reply = Frame(f, bits);
                break;
            }
            case 144: reply = Frame(f, Bytes(analog.begin(), analog.begin() + 24)); break;
            case 149: reply = Frame(f, Bytes(analog.begin(), analog.end())); break;
            case 23: {
                Bytes data;
                for (uint32_t c : counters)
                    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(c >> (8 * k)));
                reply = Frame(f, data);
                break;
            }
            case 0:
                pointer_ = static_cast<int>(memory.size()) - 1;
                reply = Frame(f, EventRecord(pointer_));
                break;
            case 1:
                if (pointer_ >= 0) --pointer_;
                reply = Frame(f, EventRecord(pointer_));
                break;
            case 231:
                if (echo == Echo::None) break;
                if (echo == Echo::WrongByte) reply = Frame(f, {static_cast<uint8_t>(d ^ 0x80)});
                else if (echo == Echo::WrongCode) reply = Frame(47, {d});
                else reply = Frame(f, {d});
                break;
            case 47: executed.push_back(d); break;
            default: break;  // clock frames: the acknowledge alone
        }
        if (!reply.empty()) {
            out.insert(out.end(), garbage.begin(), garbage.end());
            garbage.clear();
            out.insert(out.end(), reply.begin(), reply.end());
            out.insert(out.end(), noiseAfterReply.begin(), noiseAfterReply.end());
            awaitingAck_ = true;
        }
        return out;
    }

    std::deque<uint8_t> pending_;
    bool awaitingAck_ = false;
    int pointer_ = -1;
    uint8_t nextRel_ = 0;
};

}  // namespace lumox::test
