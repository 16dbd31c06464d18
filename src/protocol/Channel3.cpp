/*
 * Adds failover between ports to the Channel2 cycle. A timeout streak reaches OnTimeoutStreak,
 * which moves the port index on and notes the time; ChannelMain then holds back the inherited
 * cycle until the settle time has passed. switching_ and switchTime_ carry that state from one run
 * to the next.
 */
#include "protocol/Channel3.h"

#include <boost/asio/error.hpp>

#include "port/Port.h"
#include "protocol/Clock.h"

using boost::posix_time::time_duration;

const time_duration Channel3::kFailoverStep = boost::posix_time::milliseconds(10);
const time_duration Channel3::kSettleTime = boost::posix_time::seconds(1);

Channel3::Channel3(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)
    : Channel2(gateway, setupChannel, node) {
    SetCurrentPortIndex(0);
}

Channel3::~Channel3() { StopCycle(); }

void Channel3::ChannelMain(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || GetProtocolCount() == 0) return;
    if (switching_) {
        // A run 10 ms after the switch finds 990 ms left and sleeps for exactly that, without
        // stepping the protocol.
        const time_duration elapsed = protocol::UtcNow() - switchTime_;
        if (elapsed < kSettleTime) {
            StartIn(kSettleTime - elapsed);
            return;
        }
        switching_ = false;
        LOG4CXX_DEBUG(GetLogger(), "Port switch delay completed, now using port " << GetCurrentPortIndex());
    }
    Channel2::ChannelMain(ec);
}

time_duration Channel3::OnTimeoutStreak(const time_duration& delay) {
    if (GetPortCount() < 2) {
        ForceDisconnect();
        return delay;
    }
    SwitchToNextPort();
    return kFailoverStep;
}

// With two or more ports a removed protocol leaves the port open; otherwise the Channel2 rule
// decides.
bool Channel3::ClosesRemovedPort() const { return GetPortCount() <= 1 && Channel2::ClosesRemovedPort(); }

void Channel3::SwitchToNextPort() {
    const std::size_t old = GetCurrentPortIndex();
    std::size_t next = old + 1;
    if (next >= GetPortCount()) next = 0;
    SetCurrentPortIndex(next);
    // Looking up or printing a port may throw; the failure is caught so that the settle time below
    // still starts.
    try {
        LOG4CXX_INFO(GetLogger(), "Redundant port failover: switching from port "
                                      << old << " (" << *GetPort(old) << ") to port " << next << " ("
                                      << *GetPort(next) << ") due to timeout");
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Port switch logging failed: " << e.what());
    }
    switching_ = true;
    switchTime_ = protocol::UtcNow();
}
