#pragma once
// Where the gateway core gets its channels and protocols from. The program binds these to the
// channel classes and the protocol factory; tests bind their own.
#include <functional>

namespace XmlConfig {
class XMLNodeExt;
}
class ChannelIface;
class CProtocol;
class CSetupChannel;
class CSetupProtocol;
class GatewayIface;

namespace Gateway::Core {

// The channel classes the core chooses between.
enum class ChannelKind { CChannel, Channel2, Channel3, Dali };

const char* ChannelKindName(ChannelKind kind);

// A new channel (owned by the caller) of that class for the setup channel (null on the XML
// path) and its channel node.
using ChannelMaker = std::function<ChannelIface*(ChannelKind kind, GatewayIface* gateway,
                                                 CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node)>;

// A new protocol on the channel (which it joins), or null when this build has no protocol of
// that type; the caller owns it.
using ProtocolMaker = std::function<CProtocol*(ChannelIface* channel, CSetupProtocol* setupProtocol,
                                               const XmlConfig::XMLNodeExt& setupNode)>;

}  // namespace Gateway::Core
