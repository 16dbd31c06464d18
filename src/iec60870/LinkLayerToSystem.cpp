/*
 * Forwards a link layer's requests to the data layer it was built over, or through that layer to
 * the protocol and its channel. It keeps only the reference to the data layer and asks for the
 * protocol anew on every call, so the data layer must outlive it. Only RequestNextCycle and
 * GetPortCount add logic of their own.
 */
#include "iec60870/LinkLayerToSystem.h"

#include "iec60870/CIecDataLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"

namespace Gateway {

void LinkLayerToSystem::RequestNextCycle(const boost::posix_time::time_duration& after) {
    const boost::posix_time::time_duration longest = boost::posix_time::milliseconds(kNextCycleMs);
    // Special values such as not_a_date_time are sorted out first, as they cannot be compared
    // meaningfully. 5 ms stays 5 ms, 500 ms becomes 20 ms and -3 ms becomes 0.
    const boost::posix_time::time_duration wait =
        after.is_special() || after > longest ? longest : after.is_negative() ? boost::posix_time::milliseconds(0) : after;
    layer_.GetProtocol()->SetRequestedDelay(protocol::UtcNow() + wait);
}

bool LinkLayerToSystem::IsCommunicationLost() { return layer_.GetProtocol()->IsCommunicationLost(); }

uint32_t LinkLayerToSystem::GetPortCount() {
    ChannelIface* channel = layer_.GetProtocol()->GetChannel();
    // A protocol without a channel counts as having no ports.
    return channel != nullptr ? static_cast<uint32_t>(channel->GetPortCount()) : 0;
}

void LinkLayerToSystem::OnPortDisconnected() { layer_.GetProtocol()->OnPortDisconnected(); }

uint32_t LinkLayerToSystem::GetDataQueueLength(uint32_t asduAddress) { return layer_.GetDataQueueLength(asduAddress); }

void LinkLayerToSystem::SetRequestedDelay(const boost::posix_time::ptime& until) {
    layer_.GetProtocol()->SetRequestedDelay(until);
}

void LinkLayerToSystem::LogToPcap(const uint8_t* data, uint32_t length) {
    layer_.GetProtocol()->logToPcap(reinterpret_cast<const char*>(data), length);
}

void LinkLayerToSystem::RequestData(uint32_t dataClass) { layer_.RequestData(dataClass); }

bool LinkLayerToSystem::IsData(uint32_t dataClass) { return layer_.IsData(dataClass); }

}  // namespace Gateway
