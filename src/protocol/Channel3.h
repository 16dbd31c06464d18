#pragma once
// The Channel2 cycle over two or more redundant ports: when the protocol stops answering and
// is taken out of polling, the channel fails over to the next port (in a ring) and lets the
// new port settle for one second before the protocol is stepped again.
#include "protocol/Channel2.h"

class Channel3 : public Channel2 {
public:
    // The step after a failover, and how long a new port settles.
    static const boost::posix_time::time_duration kFailoverStep;  // 10 ms
    static const boost::posix_time::time_duration kSettleTime;    // 1 s

    Channel3(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ~Channel3() override;

    void ChannelMain(const boost::system::error_code& ec) override;

    // Moves to the next port and starts the settle time; logs "Redundant port failover: ...".
    void SwitchToNextPort();
    bool IsSwitching() const { return switching_; }

protected:
    boost::posix_time::time_duration OnTimeoutStreak(const boost::posix_time::time_duration& delay) override;
    bool ClosesRemovedPort() const override;

private:
    bool switching_ = false;
    boost::posix_time::ptime switchTime_;
};
