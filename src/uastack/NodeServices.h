#pragma once
// The address-space services (browse, paths, read, write, call, node registration) on the
// server's service seam.
namespace Gateway::OpcUaStack {

class Server;
class AddressSpace;

// Registers the services; browse continuation points belong to the session that got them.
void RegisterNodeServices(Server& server, AddressSpace& nodes);

}  // namespace Gateway::OpcUaStack
