#pragma once
// The link layer of a master: sends user data unconfirmed, answers the outstation's primary
// frames as a secondary station, filters addresses, and runs the keep-alive. Driven by frames
// in, lower-layer up/down and timer ticks; no I/O and no clock of its own.
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/Types.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace Gateway::Dnp3Stack {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the link layer needs around it.
class ILinkLayerUser {
public:
    virtual ~ILinkLayerUser() = default;
    virtual void SendBytes(std::vector<uint8_t> bytes) = 0;       // to the physical channel
    virtual void OnUserData(const std::vector<uint8_t>& segment) = 0;  // to the transport function
    virtual void OnKeepAliveInitiated() = 0;
    virtual void OnKeepAliveFailure() = 0;
    virtual void OnKeepAliveSuccess() = 0;
};

struct LinkLayerStats {
    uint64_t wrongAddress = 0;      // frames for another station or from an unexpected one
    uint64_t wrongDirection = 0;    // frames that claim to come from a master
    uint64_t unexpected = 0;        // functions a master does not expect or secondary data while unreset
    uint64_t repeatedFrames = 0;    // confirmed data with the old frame count bit, acknowledged again
};

class LinkLayer {
public:
    LinkLayer(const LinkConfig& config, ILinkLayerUser& user);

    void OnLowerUp(SteadyTime now);
    void OnLowerDown();
    bool IsOnline() const { return online_; }

    void OnFrame(const LinkFrame& frame, SteadyTime now);
    // One transport segment as unconfirmed user data.
    void Send(const std::vector<uint8_t>& segment);
    // Runs the keep-alive; call at NextDeadline() (or later).
    void OnTimer(SteadyTime now);
    std::optional<SteadyTime> NextDeadline() const;

    const LinkLayerStats& Stats() const { return stats_; }

private:
    // The keep-alive as two states: waiting for silence to pass, or waiting for the status answer.
    enum class KeepAlive { Idle, AwaitingStatus };

    void SendSecondary(LinkFunction function);
    void SendPrimary(LinkFunction function, const std::vector<uint8_t>& user);

    LinkConfig config_;
    ILinkLayerUser& user_;
    bool online_ = false;
    bool secondaryReset_ = false;
    bool expectedFcb_ = true;
    KeepAlive keepAlive_ = KeepAlive::Idle;
    SteadyTime lastReceive_{};
    SteadyTime statusDeadline_{};
    LinkLayerStats stats_;
};

}  // namespace Gateway::Dnp3Stack
