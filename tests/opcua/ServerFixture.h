#pragma once
// The OPC UA server protocol on test doubles of the gateway and its channel, with the settings
// pointing into a temporary directory; buffers are BufferDoubles, chains end in SinkFilters.
#include "protocol/ProtocolDoubles.h"

#include "opcua/OpcUaServer.h"
#include "runtime/Settings.h"
#include "runtime/ValueStore.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumox::test::opcua {

// The channel element of an OPC UA server: Port (host and port) and Device with its Protocol
// (extra children given) and Objects.
inline std::string ChannelXml(uint16_t port, const std::string& protocolExtra = "", const std::string& objects = "",
                              const std::string& host = "127.0.0.1") {
    return "<Channel id=\"chan_0\" comment=\"OPC UA server\"><Port class=\"TcpIpServer\"><IpAddress>" + host +
           "</IpAddress><PortNumber>" + std::to_string(port) +
           "</PortNumber></Port><Device id=\"dev_0\"><Protocol id=\"opcua_1\" comment=\"OPC UA server\">"
           "<Type>OPC UA</Type>" +
           protocolExtra + "</Protocol><Objects>" + objects + "</Objects></Device></Channel>";
}

// Numeric node ids in the server's namespaces 1 and 2.
inline UA_NodeId Ns1(uint32_t id) { return UA_NODEID_NUMERIC(1, id); }
inline UA_NodeId Ns2(uint32_t id) { return UA_NODEID_NUMERIC(2, id); }

// An object of the server's setup with its OPCUA element.
inline std::string ObjectXml(const std::string& type, const std::string& id, uint32_t nodeId,
                             const std::string& attributes = "<InUse>1</InUse>") {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" comment=\"" + id + "\"><Address>" + std::to_string(nodeId) +
           "</Address><Buffer id=\"" + id + "_buf\"/><OPCUA><NodeID>" + std::to_string(nodeId) +
           "</NodeID><Attributes><Type>" + type + "</Type>" + attributes + "</Attributes></OPCUA></Object>";
}

// The cabinet and its first feeder most setups of these tests hold.
inline const std::string kCabinet =
    ObjectXml("ST", "ST_cabinet", 1, "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Cabinet</BrowseName>");
inline const std::string kFeeder =
    ObjectXml("ST", "ST_feeder_1", 2, "<InUse>1</InUse><FeederIdx>1</FeederIdx><BrowseName>Feeder1</BrowseName>");

// An output of the server's setup: its chain ends in a sink that keeps what was sent.
inline std::string Output(const std::string& type, const std::string& id, uint32_t nodeId, const std::string& feederCtx,
                   bool select = false) {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" comment=\"" + id + "\"><Address>" + std::to_string(nodeId) +
           "</Address>" + (select ? "<SubType exec=\"Select\">Single</SubType>" : "") + "<Buffer id=\"" + id +
           "_buf\"/><Filter class=\"Sink\"/><OPCUA><NodeID>" + std::to_string(nodeId) +
           "</NodeID><Attributes><Type>" + type + "</Type><InUse>1</InUse><FeederIdx>1</FeederIdx><BrowseName>" + id +
           "</BrowseName>" + (feederCtx.empty() ? "" : "<FeederCtx>" + feederCtx + "</FeederCtx>") +
           "</Attributes></OPCUA></Object>";
}

// The gateway double that keeps the reset modes asked of it.
class ResetRecordingGateway : public FakeGateway {
public:
    void Reset(Lumox::Reset::EResetMode mode) override { resets.push_back(static_cast<int>(mode)); }
    std::vector<int> resets;
};

class ServerFixture {
public:
    ServerFixture() {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.opc-ua.path", boost::any(dir.Path()));
        settings.Set("protocol.opc-ua.pki.path", boost::any(dir / "pki"));
        settings.Set("protocol.opc-ua.users", boost::any(std::string()));
        Gateway::System::ValueStore::Set("isGatewayInitialized", false);
        Gateway::Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt&, const std::string& id,
                                                    Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::make_unique<SinkFilter>(id));
        });
        Gateway::Database::SetBufferFactory(
            [this](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
                auto buffer = std::make_unique<BufferDouble>(id, 100);
                buffers[id] = buffer.get();
                return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(std::move(buffer));
            });
    }
    ~ServerFixture() {
        server.reset();
        channel.reset();
        gateway.reset();
        Gateway::System::ValueStore::Set("isGatewayInitialized", false);
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }

    // Builds the server on the channel element; registers it unless told not to.
    Gateway::Protocol::OpcUa::OpcUaServer& Make(const std::string& channelXml, bool registerIt = true) {
        server.reset();
        channel.reset();
        node = XmlConfig::XMLNodeExt(channelXml.c_str());
        gateway = std::make_unique<ResetRecordingGateway>();
        channel = std::make_unique<FakeChannel>(*gateway, "opcua", node);
        server = std::make_unique<Gateway::Protocol::OpcUa::OpcUaServer>(channel.get(), nullptr, node);
        if (registerIt) server->Register();
        return *server;
    }

    // Calls Process until the stack has had `passes` iterations while the gateway is initialised.
    void Run(int passes) {
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        for (int i = 0; i < passes; ++i) server->Process();
    }

    BufferDouble& Buffer(const std::string& id) { return *buffers.at(id); }

    TempDir dir;
    XmlConfig::XMLNodeExt node;
    std::unique_ptr<ResetRecordingGateway> gateway;
    std::unique_ptr<FakeChannel> channel;
    std::unique_ptr<Gateway::Protocol::OpcUa::OpcUaServer> server;
    std::map<std::string, BufferDouble*> buffers;
};

}  // namespace lumox::test::opcua
