#pragma once
// What the fuzz programs that run a real OPC UA server share: its channel's XML on a loopback
// port and the XML of one served object.
#include <cstdint>
#include <string>

#include "support/FreePort.h"

namespace lumox::fuzz {

// A port for the server's endpoint, below the ephemeral range and leased for the process.
inline uint16_t ServerPort() { return lumox::test::FreePortNumber(); }

// One object of the setup, served at node `nodeId` with the OPC UA attributes given.
inline std::string ObjectXml(const std::string& type, const std::string& id, uint32_t nodeId,
                             const std::string& attributes, const std::string& more = "") {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" comment=\"" + id + "\"><Address>" + std::to_string(nodeId) +
           "</Address>" + more + "<Buffer id=\"" + id + "_buf\"/><OPCUA><NodeID>" + std::to_string(nodeId) +
           "</NodeID><Attributes><Type>" + type + "</Type>" + attributes + "</Attributes></OPCUA></Object>";
}

// The OPC UA server's channel on a loopback port of its own, serving the objects' XML.
inline std::string ServerChannelXml(const std::string& objects) {
    return "<Channel id=\"chan_0\" comment=\"OPC UA server\"><Port class=\"TcpIpServer\"><IpAddress>127.0.0.1"
           "</IpAddress><PortNumber>" +
           std::to_string(ServerPort()) +
           "</PortNumber></Port><Device id=\"dev_0\"><Protocol id=\"opcua_1\" comment=\"OPC UA server\">"
           "<Type>OPC UA</Type><ControllerId>C</ControllerId></Protocol><Objects>" +
           objects + "</Objects></Device></Channel>";
}

}  // namespace lumox::fuzz
