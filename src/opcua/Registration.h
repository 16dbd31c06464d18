#pragma once
// Makes the OPC UA server known to the protocol factory (setup protocol type "OPC UA", 34);
// the program calls it once at start, before the setup is built.
namespace Gateway::Protocol::OpcUa {
void RegisterOpcUaServer();
}
