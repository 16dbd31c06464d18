/*
 * Copies received bytes between the ports of one channel in timed passes. ChannelMain runs a pass
 * and then asks for the next one.
 */
#include "protocol/TransparentChannel.h"

#include <boost/asio/error.hpp>

#include "port/Port.h"

const boost::posix_time::time_duration TransparentChannel::kPeriod = boost::posix_time::milliseconds(10);

TransparentChannel::TransparentChannel(GatewayIface* gateway, CSetupChannel* setupChannel,
                                       const XmlConfig::XMLNodeExt& node)
    : ProtocolChannel(gateway, setupChannel, node) {
    LOG4CXX_INFO(GetLogger(), "Transparent Channel ctor");
}

// Stops the cycle while the object is still whole; once the base destructor runs, the ChannelMain
// override is gone.
TransparentChannel::~TransparentChannel() { StopCycle(); }

void TransparentChannel::ChannelMain(const boost::system::error_code& ec) {
    // Returning before StartIn means that this run does not arm another.
    if (ec == boost::asio::error::operation_aborted || GetPortCount() == 0) return;
    channelMain();
    StartIn(kPeriod);
}

void TransparentChannel::channelMain() {
    uint8_t block[kBlockSize];
    const std::vector<PortSharedPtr>& ports = GetPorts();
    for (const PortSharedPtr& source : ports) {
        if (!source->IsConnected()) continue;
        Gateway::Port::Buffer* in = source->GetIoBuffer()->GetIn();
        uint32_t count = 0;
        {
            // The lock covers only the taking of bytes, not the writes below. What exceeds a block
            // waits: 600 bytes need three passes of 255, 255 and 90.
            std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
            while (count < kBlockSize && !in->IsEmpty()) block[count++] = static_cast<uint8_t>(in->Pop());
        }
        if (count == 0) continue;
        for (const PortSharedPtr& target : ports) {
            // The bytes have already left the source's buffer, so a port that is not connected now
            // will not get them later.
            if (target == source || !target->IsConnected()) continue;
            LOG4CXX_TRACE(GetLogger(), "send " << count << " bytes from " << *source << " to " << *target);
            target->Write(block, count);
        }
    }
}
