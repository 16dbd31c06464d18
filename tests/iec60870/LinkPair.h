#pragma once
// Two IEC 60870-5-104 links wired back to back through their port buffers, each driven as its
// data layer drives it: it offers the front of its queue while the link is not busy, and drops
// it on result 3, 4 or 6 once the link is not busy. Connection i of one side is wired to
// connection i of the other; every port is a TestPort whose line the test opens and closes.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/CPortBuffer.h"
#include "protocol/ChannelDoubles.h"
#include "support/Hex.h"

namespace lumox::test {

// The U-frames as they travel.
namespace uframe {
inline const std::string kStartAct = "68 04 07 00 00 00";
inline const std::string kStartCon = "68 04 0B 00 00 00";
inline const std::string kStopAct = "68 04 13 00 00 00";
inline const std::string kStopCon = "68 04 23 00 00 00";
inline const std::string kTestAct = "68 04 43 00 00 00";
inline const std::string kTestCon = "68 04 83 00 00 00";
}  // namespace uframe

struct LinkSettings {
    bool controlling = false;
    std::size_t ports = 1;
    uint32_t k = 12;
    uint32_t w = 8;
    bool testFrames = true;
    uint32_t t1Ms = 15000;
    uint32_t t2Ms = 10000;
    uint32_t t3Ms = 20000;
    uint32_t receiveSize = 249;
};

class LinkSide {
public:
    struct Asdu {
        std::vector<uint8_t> bytes;
        bool bufferable = true;
    };

    explicit LinkSide(const LinkSettings& s)
        : settings(s),
          link(s.t1Ms, s.t2Ms, s.t3Ms, s.controlling, s.k, s.w, s.testFrames) {
        for (std::size_t i = 0; i < s.ports; ++i) {
            ports.push_back(std::make_shared<TestPort>("P" + std::to_string(i)));
            Buffer(i).SetPort(ports.back(), true);
            Buffer(i).SetConnected(true);
        }
        sent.resize(s.ports);
    }

    CPortBuffer& Buffer(std::size_t i) { return *link.GetPortBuffer(i); }

    // One cycle of the data layer: the ports' states, the offer, main, the result.
    int Cycle() {
        for (std::size_t i = 0; i < ports.size(); ++i) Buffer(i).SetConnected(ports[i]->IsConnected());
        uint8_t rcv[255] = {};
        uint32_t length = 0;
        const bool offer = !queue.empty() && !link.IsBusy();
        const Asdu* front = offer ? &queue.front() : nullptr;
        const int result = link.main(0, rcv, &length, settings.receiveSize, front ? front->bytes.data() : nullptr,
                                     front ? static_cast<uint32_t>(front->bytes.size()) : 0,
                                     front ? front->bufferable : false);
        if (result == CIecLinkLayer::LINK_DATA_RECEIVED) received.emplace_back(rcv, rcv + length);
        if ((result == 3 || result == 4 || result == 6) && !queue.empty() && !link.IsBusy()) queue.pop_front();
        results.push_back(result);
        return result;
    }

    void Offer(std::vector<uint8_t> bytes, bool bufferable = true) { queue.push_back({std::move(bytes), bufferable}); }
    // Bytes as the peer would have sent them on connection i.
    void Inject(std::size_t i, const std::string& hex) {
        const auto bytes = HexBytes(hex);
        Buffer(i).AppendRx(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // What connection i has sent since the last call, frame by frame.
    std::vector<std::string> TakeFrames(std::size_t i) {
        std::vector<uint8_t> bytes(Buffer(i).GetTxCount());
        Buffer(i).TakeTx(bytes.data(), static_cast<uint32_t>(bytes.size()));
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t length = at + 1 < bytes.size() ? bytes[at + 1] + 2u : bytes.size() - at;
            const std::size_t end = std::min(bytes.size(), at + length);
            frames.push_back(HexOf(bytes.data() + at, end - at));
            sent[i].push_back(frames.back());
            at = end;
        }
        return frames;
    }

    LinkSettings settings;
    CIec104LinkLayer link;
    std::vector<std::shared_ptr<TestPort>> ports;
    std::deque<Asdu> queue;
    std::vector<std::vector<uint8_t>> received;
    std::vector<int> results;
    std::vector<std::vector<std::string>> sent;
};

// Moves what each connection of from has sent into the same connection of to (unless cut).
inline void Deliver(LinkSide& from, LinkSide& to, bool cut = false) {
    for (std::size_t i = 0; i < from.ports.size(); ++i) {
        for (const std::string& frame : from.TakeFrames(i)) {
            if (cut || i >= to.ports.size()) continue;
            const auto bytes = HexBytes(frame);
            to.Buffer(i).AppendRx(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
    }
}

// An ASDU of the given length whose octets count from first.
inline std::vector<uint8_t> TestAsdu(uint8_t first, std::size_t length = 10) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

}  // namespace lumox::test
