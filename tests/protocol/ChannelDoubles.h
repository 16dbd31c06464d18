/*
 * Replaces both ends of a channel with objects that keep everything in memory, so a test can feed
 * bytes in and look at what the channel did. The port holds the bytes in two rings that the test
 * fills and empties in place of a line. The two protocols differ in who fetches the data: one
 * finds its port through the channel, the other is handed received bytes and a place for its
 * reply. What they record is guarded by a mutex and handed out as copies, so a test can look while
 * another thread runs the channel.
 */
#pragma once
// Test doubles of the channel tests: a port with its own rings, a self-scheduled protocol and
// a polling protocol that record what the channel gives them.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/Buffer.h"
#include "port/Port.h"
#include "port/ThreadSafeBuffer.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "support/WaitForMs.h"

namespace lumox::test {

// A port whose line is a flag: bytes are pushed into its receive ring by the test.
class TestPort : public Gateway::Port::Port {
public:
    explicit TestPort(std::string name, bool connected = true) : name_(std::move(name)), connected_(connected) {}

    // There is no setup to give, so code run over this port must not rely on one.
    Gateway::Port::PortSetup* GetSetup() override { return nullptr; }
    const Gateway::Port::PortSetup* GetSetup() const override { return nullptr; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &pair_; }
    bool IsConnected() override { return connected_; }
    // Counts the calls as well, because a clear of empty rings would leave no other trace.
    void ClearComBuffers() override {
        in_.Clear();
        out_.Clear();
        ++clears;
    }
    // Only notes the reason. The connected flag stays as it is, so a test that wants the line to
    // drop has to call SetConnected(false).
    void Close(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        closes.push_back(reason);
    }
    // No bytes move here; Receive and TakeSent do the work of the line.
    void ReadWrite() override {}
    void PrintOn(std::ostream& os) const override { os << name_; }

    void SetConnected(bool on) { connected_ = on; }
    // Appends bytes to the receive ring (as the line would).
    void Receive(const std::vector<uint8_t>& bytes) {
        // The ring is not locked across the loop, so a reader on another thread may see the first
        // part of the bytes before the rest.
        for (uint8_t b : bytes) in_.Push(b);
    }
    // Leaves the bytes in the ring, so a second call returns them again. The lock is held over the
    // whole loop to keep size and positions in step.
    std::vector<uint8_t> Sent() {
        std::lock_guard<Gateway::Port::BufferMutex> lock(out_.GetMutex());
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < out_.Size(); ++i) bytes.push_back(static_cast<uint8_t>(out_.at(i)));
        return bytes;
    }
    // What the protocol wrote, taken off the transmit ring (as the line would).
    std::vector<uint8_t> TakeSent() {
        std::lock_guard<Gateway::Port::BufferMutex> lock(out_.GetMutex());
        std::vector<uint8_t> bytes;
        while (!out_.IsEmpty()) bytes.push_back(static_cast<uint8_t>(out_.Pop()));
        return bytes;
    }
    uint32_t Pending() const { return in_.Size(); }
    std::vector<std::string> Closes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes;
    }

    std::atomic<int> clears{0};

private:
    std::string name_;
    std::atomic<bool> connected_;
    libcpp::Communication::ThreadSafeBuffer in_{new Gateway::Port::PortRingBuffer()};
    libcpp::Communication::ThreadSafeBuffer out_{new Gateway::Port::PortRingBuffer()};
    // Takes the addresses of the two rings, so it is declared after them and destroyed before
    // them.
    Gateway::Port::IoBufferImpl pair_{&in_, &out_};
    // Guards closes only; the rings have their own mutexes and the flag and counter are atomic.
    std::mutex mutex_;
    std::vector<std::string> closes;
};

// One step as a protocol saw it.
struct Step {
    // The time of recording, from which a test can work out the gap between two steps.
    std::chrono::steady_clock::time_point at;
    std::size_t port;
    bool connected;
    // Stays 0 for StepProtocol, which does not look at the received bytes.
    uint32_t rxLength;
};

// A self-scheduled protocol whose step result comes from a function of the test.
class StepProtocol : public Channel2Protocol {
public:
    using Result = std::function<ProcessReturnValue(StepProtocol&)>;
    StepProtocol(ChannelIface* channel, const XmlConfig::XMLNodeExt& node, Result result)
        : Channel2Protocol(channel, nullptr, node), result_(std::move(result)) {}

    ProcessReturnValue Process() override {
        ChannelIface* channel = GetChannel();
        bool connected = false;
        std::size_t index = 0;
        // If the channel has no active port to give and throws, the step is still recorded, as
        // port 0 and not connected. Index 0 alone therefore does not prove that the first port was
        // active.
        try {
            auto port = channel->GetActivePort();
            connected = port->IsConnected();
            for (std::size_t i = 0; i < channel->GetPortCount(); ++i)
                if (channel->GetPort(i) == port) index = i;
        } catch (const std::exception&) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back({std::chrono::steady_clock::now(), index, connected, 0});
        }
        // Called after the lock is released, because the test's function may itself call Steps or
        // StepCount, which take the same mutex and would otherwise deadlock.
        return result_(*this);
    }
    std::vector<Step> Steps() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    std::size_t StepCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps.size();
    }

    std::mutex mutex;
    std::vector<Step> steps;

private:
    Result result_;
};

// A polling protocol: records the bytes it is given, answers with a scripted transmit and
// hands out scripted protocol-to-core records.
class PollProtocol : public CProtocol {
public:
    PollProtocol(ChannelIface* channel, const XmlConfig::XMLNodeExt& node) : CProtocol(channel, nullptr, node) {}

    // Records leave in the order they were queued, each given out once. With none left, both the
    // code and the length are 0.
    int32_t GetEvent(uint8_t* buffer, uint32_t* length, uint32_t maxLength) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (records.empty()) {
            *length = 0;
            return 0;
        }
        auto record = records.front();
        records.pop_front();
        *length = static_cast<uint32_t>(record.second.size());
        std::copy(record.second.begin(), record.second.begin() + std::min<uint32_t>(*length, maxLength), buffer);
        return record.first;
    }
    void PutEvent(int32_t code, const uint8_t* data, uint32_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the bytes, as the caller's buffer need not outlive the call.
        puts.emplace_back(code, std::vector<uint8_t>(data, data + size));
    }
    ProcessReturnValue ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                   uint32_t txMax) override {
        // Treats data without port details as coming from port 0 with the line up, so both ways in
        // leave the same kind of step.
        return ProcessPortData(rx, rxLength, tx, txLength, txMax, 0, 1);
    }
    ProcessReturnValue ProcessPortData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                                       uint32_t txMax, std::size_t portIndex, int portState) override {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back({std::chrono::steady_clock::now(), portIndex, portState != 0, rxLength});
        received.insert(received.end(), rx, rx + rxLength);
        *txLength = 0;
        // The answer is sent once and then cleared, so the next call transmits nothing unless the
        // test sets a new one. It is cut to the room given: of 5 bytes with txMax 3, the first 3
        // go out.
        if (!answer.empty()) {
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(answer.size()), txMax);
            std::copy(answer.begin(), answer.begin() + n, tx);
            *txLength = n;
            answer.clear();
        }
        // The default duration is zero and requests nothing. A positive one is counted anew from
        // the current time on every call.
        if (requestDelay.total_microseconds() > 0) SetRequestedDelay(protocol::UtcNow() + requestDelay);
        return result;
    }
    std::vector<Step> Steps() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    void Queue(int32_t code, std::vector<uint8_t> image) {
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(code, std::move(image));
    }

    // Public because the fields below are too: a test that changes answer, result or requestDelay
    // while the channel is running must hold it.
    std::mutex mutex;
    std::vector<Step> steps;
    std::vector<uint8_t> received;
    std::vector<uint8_t> answer;
    std::deque<std::pair<int32_t, std::vector<uint8_t>>> records;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> puts;
    ProcessReturnValue result = Nothing;
    boost::posix_time::time_duration requestDelay;
};

}  // namespace lumox::test
