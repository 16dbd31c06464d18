#pragma once
// The peer of a stack under test on its line: the link of the opposite role (an unbalanced 101
// or 103 secondary, a balanced 101 station, a 104 controlled station), driven as its data layer
// would drive it, with nothing of its own to send; and the cycles of both with the bytes passed
// between them.
#include <functional>
#include <memory>
#include <vector>

#include "Ft12Side.h"
#include "LinkPair.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"
#include "iec60870/CIecStack.h"

namespace lumox::test {

enum class PeerKind { Unbalanced, Balanced, Device103, Controlled104 };

// The peer's side of the line: the link of the role opposite the stack's, driven as its data
// layer would drive it, with nothing of its own to send.
class LinePeer {
public:
    LinePeer(PeerKind kind, uint32_t linkAddress, uint32_t addressLength) {
        switch (kind) {
            case PeerKind::Unbalanced:
                unbalanced_ = std::make_unique<Ft12Side<CIec101UBLinkLayerSlave>>(addressLength, linkAddress, addressLength, 0);
                unbalanced_->system.classData = false;
                break;
            case PeerKind::Balanced:
                balanced_ = std::make_unique<Ft12Side<CIec101BalancedLinkLayer>>(addressLength, linkAddress, addressLength,
                                                                                  kT1Ms, 30, 3, false);
                break;
            case PeerKind::Device103:
                device_ = std::make_unique<Ft12Side<CIec103LinkLayerServer>>(addressLength, linkAddress, addressLength, 0);
                device_->system.classData = false;
                break;
            case PeerKind::Controlled104: {
                LinkSettings settings;
                settings.testFrames = false;
                link104_ = std::make_unique<LinkSide>(settings);
                break;
            }
        }
    }

    CPortBuffer& Buffer() {
        if (unbalanced_) return unbalanced_->Buffer();
        if (balanced_) return balanced_->Buffer();
        if (device_) return device_->Buffer();
        return link104_->Buffer(0);
    }
    void Cycle() {
        if (unbalanced_) unbalanced_->Cycle();
        if (balanced_) balanced_->Cycle();
        if (device_) device_->Cycle();
        if (link104_) link104_->Cycle();
    }
    // The connection of a TCP link; a serial line has none.
    void SetConnected(bool on) {
        if (link104_) link104_->ports[0]->SetConnected(on);
    }
    // The ASDUs the peer's data layer got, in order.
    const std::vector<std::vector<uint8_t>>& Received() const {
        if (unbalanced_) return unbalanced_->received;
        if (balanced_) return balanced_->received;
        if (device_) return device_->received;
        return link104_->received;
    }

private:
    std::unique_ptr<Ft12Side<CIec101UBLinkLayerSlave>> unbalanced_;
    std::unique_ptr<Ft12Side<CIec101BalancedLinkLayer>> balanced_;
    std::unique_ptr<Ft12Side<CIec103LinkLayerServer>> device_;
    std::unique_ptr<LinkSide> link104_;
};

// What the stack sent in one cycle that the line loses.
using LostBytes = std::function<bool(const uint8_t* bytes, uint32_t length)>;

// One cycle of the stack and one of the peer: what the stack sent reaches the peer, and what the
// peer sent waits in toStack for the stack's next cycle; while the line is down both are lost,
// and what `lost` picks of the stack's. portConnected: the stack's port state (a TCP connection
// ends with the line, a serial port stays open). Whether the line was quiet (neither side sent
// anything).
inline bool LineCycle(CIecStack& stack, LinePeer& peer, std::vector<uint8_t>& toStack, bool lineUp = true,
                      bool portConnected = true, const LostBytes& lost = {}) {
    uint8_t tx[4096];
    uint32_t length = 0;
    peer.SetConnected(lineUp);
    iec_process(&stack, toStack.empty() ? nullptr : toStack.data(), static_cast<uint32_t>(toStack.size()), tx, &length,
                sizeof tx, 0, portConnected ? 1 : 0);
    toStack.clear();
    if (lineUp && !(lost && length != 0 && lost(tx, length))) peer.Buffer().AppendRx(tx, length);
    peer.Cycle();
    std::vector<uint8_t> back(peer.Buffer().GetTxCount());
    peer.Buffer().TakeTx(back.data(), static_cast<uint32_t>(back.size()));
    const bool quiet = length == 0 && back.empty();
    if (lineUp) toStack = std::move(back);
    return quiet;
}

// Cycles the stack and the peer until the stack's link has communicated for 20 cycles (the
// exchanges of the start are over) and the line is quiet, at most `cycles` times; whether it got
// there.
inline bool BringUpTheLine(CIecStack& stack, LinePeer& peer, int cycles = 200) {
    std::vector<uint8_t> toStack;
    int up = 0;
    bool quiet = false;
    for (int i = 0; i < cycles && (up < 20 || !quiet); ++i) {
        quiet = LineCycle(stack, peer, toStack);
        up = stack.GetLinkLayer().IsCommunicationOk() ? up + 1 : 0;
    }
    return up >= 20 && quiet;
}

}  // namespace lumox::test
