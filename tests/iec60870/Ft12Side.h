#pragma once
// One FT1.2 serial link (balanced, unbalanced primary or secondary, 103 server) driven as its
// data layer drives it, over a TestPort whose line the test opens and closes, with a system
// interface that records what the link asks of its owner (wake-ups, packet log, class polls).
// Two sides are wired back to back by moving what one sent into the other's receive ring.
#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec60870/CPortBuffer.h"
#include "iec60870/Ft12LinkLayer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "protocol/ChannelDoubles.h"
#include "support/Hex.h"

namespace lumox::test {

// What the link asks of its owner.
class RecordingLinkSystem : public Gateway::LinkLayerToSystemInterface {
public:
    CIecDataLayer* GetDataLayer() override { return nullptr; }
    void RequestNextCycle(const boost::posix_time::time_duration&) override { ++nextCycles; }
    bool IsCommunicationLost() override { return false; }
    uint32_t GetPortCount() override { return 1; }
    void OnPortDisconnected() override { ++portsLost; }
    uint32_t GetDataQueueLength(uint32_t) override { return 0; }
    void SetRequestedDelay(const boost::posix_time::ptime& until) override { wakeUps.push_back(until); }
    void LogToPcap(const uint8_t* data, uint32_t length) override { pcap.push_back(HexOf(data, length)); }
    // A class poll: the side offers the front of its queue, or there is nothing (throws) when
    // classData is false.
    void RequestData(uint32_t dataClass) override {
        polls.push_back(dataClass);
        if (!classData) throw std::runtime_error("no data of class " + std::to_string(dataClass));
    }
    bool IsData(uint32_t dataClass) override { return dataClass == 1 && class1Data; }

    bool classData = true;
    bool class1Data = false;
    int nextCycles = 0;
    int portsLost = 0;
    std::vector<boost::posix_time::ptime> wakeUps;
    std::vector<std::string> pcap;
    std::vector<uint32_t> polls;
};

// The frames of a stream of FT1.2 bytes, each as hex text.
inline std::vector<std::string> SplitFt12(const std::vector<uint8_t>& bytes, uint32_t addressLength) {
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = 1;
        if (bytes[at] == 0x10) length = 4 + addressLength;
        if (bytes[at] == 0x68 && at + 1 < bytes.size()) length = bytes[at + 1] + 6u;
        const std::size_t end = std::min(bytes.size(), at + length);
        frames.push_back(HexOf(bytes.data() + at, end - at));
        at = end;
    }
    return frames;
}

// The acknowledgement timeout (T1) the tests give their links.
constexpr uint32_t kT1Ms = 1000;

template <class Link>
class Ft12Side {
public:
    template <class... Args>
    explicit Ft12Side(uint32_t addressLength, Args&&... args)
        : link(std::forward<Args>(args)...), addressLength_(addressLength), port(std::make_shared<TestPort>("COM1")) {
        link.SetSystemInterface(&system);
        Buffer().SetPort(port, false);
        Buffer().SetConnected(true);
    }

    CPortBuffer& Buffer() { return *link.GetPortBuffer(0); }

    // One cycle of the data layer: the offer, main, the result; an offered ASDU the link took
    // (it is busy now) leaves the queue; a delivered ASDU is confirmed (processed unless
    // refuseNext) as the data layer would.
    int Cycle(int32_t resetRequest = 0) {
        uint8_t rcv[255] = {};
        uint32_t length = 0;
        const bool offer = !queue.empty() && !link.IsBusy();
        const std::vector<uint8_t>* front = offer ? &queue.front() : nullptr;
        const int result = link.main(resetRequest, rcv, &length, receiveSize, front ? front->data() : nullptr,
                                     front ? static_cast<uint32_t>(front->size()) : 0, false);
        if (result == CIecLinkLayer::LINK_DATA_RECEIVED) {
            received.emplace_back(rcv, rcv + length);
            link.ReceivedDataProcessed(!refuseNext);
            refuseNext = false;
        }
        if (front != nullptr && link.IsBusy()) queue.pop_front();
        results.push_back(result);
        return result;
    }

    void Offer(std::vector<uint8_t> bytes) { queue.push_back(std::move(bytes)); }
    void Inject(const std::string& hex) {
        const auto bytes = HexBytes(hex);
        Buffer().AppendRx(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // What the link has sent since the last call, frame by frame.
    std::vector<std::string> TakeFrames() {
        std::vector<uint8_t> bytes(Buffer().GetTxCount());
        Buffer().TakeTx(bytes.data(), static_cast<uint32_t>(bytes.size()));
        auto frames = SplitFt12(bytes, addressLength_);
        sent.insert(sent.end(), frames.begin(), frames.end());
        return frames;
    }

    Link link;
    RecordingLinkSystem system;
    uint32_t addressLength_;
    std::shared_ptr<TestPort> port;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<std::vector<uint8_t>> received;
    std::vector<int> results;
    std::vector<std::string> sent;
    uint32_t receiveSize = 255;
    bool refuseNext = false;
};

// Moves what from has sent into to's receive ring; the frames moved.
template <class A, class B>
std::vector<std::string> Pass(Ft12Side<A>& from, Ft12Side<B>& to, bool cut = false) {
    auto frames = from.TakeFrames();
    if (!cut) {
        for (const auto& frame : frames) to.Inject(frame);
    }
    return frames;
}

}  // namespace lumox::test
