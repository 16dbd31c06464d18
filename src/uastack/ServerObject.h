#pragma once
// The Server object of namespace 0 with live values: status and build information, capabilities
// and the limits the services enforce, diagnostics (collection disabled, the summary counted),
// redundancy (none).
namespace Gateway::OpcUaStack {

class Server;
class AddressSpace;

void RegisterServerObject(Server& server, AddressSpace& nodes);

}  // namespace Gateway::OpcUaStack
