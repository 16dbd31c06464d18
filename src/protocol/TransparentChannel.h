#pragma once
// A channel without protocols that bridges its ports: every byte received on one connected
// port is sent, unchanged, to each of its other connected ports (at most 255 bytes per source
// port every 10 ms). It lives beside the other channels because it is one: the port library
// below knows nothing of channels.
#include "protocol/ProtocolChannel.h"

class TransparentChannel : public ProtocolChannel {
public:
    static constexpr uint32_t kBlockSize = 255;
    static const boost::posix_time::time_duration kPeriod;  // 10 ms

    TransparentChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ~TransparentChannel() override;

    void ChannelMain(const boost::system::error_code& ec) override;
    // One copying pass over the ports in the order they were added.
    void channelMain();
};
