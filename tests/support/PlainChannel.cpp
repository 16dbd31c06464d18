/*
 * Derives a channel's name, id and logger from its XML node and setup channel, then keeps the
 * ports and protocols it is given in the order they were added. MakePlainChannel wraps the
 * constructor and turns the channel kind into the name that ToJson reports as "class".
 */
#include "support/PlainChannel.h"

#include "port/Port.h"
#include "protocol/GatewayIface.h"
#include "runtime/JsonText.h"
#include "runtime/Logging.h"
#include "setup/SetupProtocol.h"

#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Gateway::Core {

// The setup channel may be null, but the gateway may not: the strand and the logger are both taken
// from it.
PlainChannel::PlainChannel(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node,
                           const std::string& kindName)
    : gateway_(gateway), setupChannel_(setupChannel), node_(node), kindName_(kindName),
      strand_(gateway->GetIoContext()) {
    name_ = node.GetAttribute("comment");
    if (name_.empty() && setupChannel != nullptr) name_ = setupChannel->GetComment();
    // A negative index leaves the id at 0, the same id that group 0 gets.
    if (setupChannel != nullptr && setupChannel->redundancyGroupIndex >= 0) {
        id_ = static_cast<uint32_t>(setupChannel->redundancyGroupIndex);
    }
    // The first non-empty text wins: "logger", then "id", then the fixed word "channel".
    std::string suffix = node.GetAttribute("logger");
    if (suffix.empty()) suffix = node.GetAttribute("id");
    if (suffix.empty()) suffix = "channel";
    logger_ = GetChildLogger(gateway->GetLogger(), suffix);
    loggerName_ = logger_->getName();
}

void PlainChannel::AddPort(PortSharedPtr port) { ports_.push_back(std::move(port)); }

void PlainChannel::AddProtocol(CProtocol* protocol) { protocols_.push_back(protocol); }

// The first port added stays the active one, as no code here switches between ports.
ChannelIface::PortSharedPtr PlainChannel::GetActivePort() {
    if (ports_.empty()) throw std::runtime_error("channel has no ports");
    return ports_.front();
}

// An index past the end throws std::out_of_range.
ChannelIface::PortSharedPtr PlainChannel::GetPort(std::size_t index) { return ports_.at(index); }

nlohmann::json PlainChannel::ToJson() const {
    return nlohmann::json{{"name", name_}, {"class", kindName_}, {"ports", ports_.size()},
                          {"protocols", protocols_.size()}};
}

std::string PlainChannel::ToJsonString() const { return libcpp::JsonText(ToJson()); }

// The channel comes from new as a raw pointer, and nothing here keeps or deletes it.
ChannelIface* MakePlainChannel(ChannelKind kind, GatewayIface* gateway, CSetupChannel* setupChannel,
                               const XmlConfig::XMLNodeExt& node) {
    return new PlainChannel(gateway, setupChannel, node, ChannelKindName(kind));
}

}  // namespace Gateway::Core
