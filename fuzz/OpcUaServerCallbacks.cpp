// What an OPC UA client hands the server's callbacks: the first byte chooses a method of the
// model (the rule methods, the buffering control, the cabinet's reset, an output's method) or a
// property to write, the rest is decoded as the stack's binary decoder reads a Call request's
// input arguments (an array of Variants) or a Write request's DataValue, and goes through the
// stack's call or write service to the callback, as a logged-in client's request does. The
// server (a cabinet, a feeder, a digital and an analog output, an illuminance input) is built
// once per process on the gateway doubles; after each input the rules are removed again.
#include "FuzzSupport.h"
#include "OpcUaFuzzServer.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "opcua/NodeIds.h"
#include "opcua/OpcUaServer.h"
#include "opcua/TypeTables.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "runtime/ValueStore.h"
#include "uastack/AddressSpace.h"
#include "uastack/Binary.h"
#include "uastack/Server.h"
#include "uastack/UaNodes.h"

namespace {

namespace Stack = Gateway::OpcUaStack;
namespace Ids = Gateway::Protocol::OpcUa::NodeIds;

// A gateway that takes the reset the cabinet's method asks for without acting.
class ServerGateway : public lumox::test::FakeGateway {
public:
    void Reset(Lumox::Reset::EResetMode) override {}
};

using lumox::fuzz::ObjectXml;

struct Target {
    Stack::NodeId object;  // a call's object; none for a write
    Stack::NodeId node;    // the method, or the property written
};

struct Server {
    Server() : dir("opcua-server") {
        const std::filesystem::path& root = dir.Fresh();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.opc-ua.path", boost::any(root));
        settings.Set("protocol.opc-ua.pki.path", boost::any(root / "pki"));
        settings.Set("protocol.opc-ua.users", boost::any(std::string()));
        settings.Set("date-time-zone-spec.path", boost::any(std::filesystem::path(LUMOX_ZONE_TABLE)));
        lumox::test::InstallDiscardingFactories(10);
        const std::string feeder = "<InUse>1</InUse><FeederIdx>1</FeederIdx>";
        const std::string objects =
            ObjectXml("ST", "ST_cabinet", 1, "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Cabinet</BrowseName>") +
            ObjectXml("ST", "ST_feeder_1", 2, feeder + "<BrowseName>Feeder1</BrowseName>") +
            ObjectXml("DO", "DO_lamp", 20, feeder + "<BrowseName>DO_lamp</BrowseName><FeederCtx>DO_FxC</FeederCtx>",
                      "<Filter class=\"Sink\"/>") +
            ObjectXml("AO", "AO_dim", 21, feeder + "<BrowseName>AO_dim</BrowseName>", "<Filter class=\"Sink\"/>") +
            ObjectXml("AI", "AI_lux", 30, feeder + "<BrowseName>Lux</BrowseName><Periodic>1</Periodic>");
        node = XmlConfig::XMLNodeExt(lumox::fuzz::ServerChannelXml(objects).c_str());
        channel = std::make_unique<lumox::test::FakeChannel>(gateway, "opcua", node);
        server = std::make_unique<Gateway::Protocol::OpcUa::OpcUaServer>(channel.get(), nullptr, node);
        server->Register();
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);

        const Stack::NodeId rules(Ids::kNamespace, Ids::Rules);
        for (uint32_t method : {Ids::RemoveAll, Ids::RuleRemove, Ids::LuxControl, Ids::TimeControl})
            targets.push_back({rules, Stack::NodeId(Ids::kNamespace, method)});
        targets.push_back({Stack::NodeId(Ids::kNamespace, Ids::BufferingObject),
                           Stack::NodeId(Ids::kNamespace, Ids::BufferingCtrl)});
        targets.push_back({Stack::NodeId(1, 1), Stack::NodeId(Ids::kNamespace, Ids::Reset)});
        targets.push_back({Stack::NodeId(1, 2), Stack::NodeId(1, 20)});
        targets.push_back({Stack::NodeId(1, 2), Stack::NodeId(1, 21)});
        // The properties of each node, found as a client finds them.
        const std::pair<uint32_t, const Gateway::Protocol::OpcUa::PropertyTypes*> owners[] = {
            {1, &Gateway::Protocol::OpcUa::CabinetPropertyTypes()},
            {2, &Gateway::Protocol::OpcUa::FeederPropertyTypes()},
            {20, &Gateway::Protocol::OpcUa::OutputPropertyTypes()},
            {21, &Gateway::Protocol::OpcUa::OutputPropertyTypes()},
            {30, &Gateway::Protocol::OpcUa::VariablePropertyTypes()}};
        for (const auto& owner : owners) {
            for (const auto& property : *owner.second) {
                UA_NodeId id = UA_NODEID_NUMERIC(0, 0);
                if (UA_Server_translateBrowsePathToNodeId(server->GetServer(), UA_NODEID_NUMERIC(1, owner.first),
                                                          UA_NODEID_NUMERIC(0, 46), false,
                                                          UA_QUALIFIEDNAME(1, const_cast<char*>(property.first.c_str())),
                                                          &id) == UA_STATUSCODE_GOOD &&
                    id.identifierType == UA_NODEIDTYPE_NUMERIC) {
                    targets.push_back({Stack::NodeId(), Stack::NodeId(id.namespaceIndex, id.identifier.numeric)});
                }
            }
        }
    }

    lumox::fuzz::ScratchDir dir;
    XmlConfig::XMLNodeExt node;
    ServerGateway gateway;
    std::unique_ptr<lumox::test::FakeChannel> channel;
    std::unique_ptr<Gateway::Protocol::OpcUa::OpcUaServer> server;
    std::vector<Target> targets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Server server;
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 65536 || !server.server->IsConfigured()) return 0;
    const Target& target = server.targets[choice % server.targets.size()];
    Stack::AddressSpace& nodes = Stack::ServerOf(server.server->GetServer()).Nodes();
    try {
        Stack::Decoder decoder(data, size);
        if (target.object == Stack::NodeId()) {
            Stack::WriteValue write;
            write.nodeId = target.node;
            write.attributeId = static_cast<uint32_t>(Stack::AttributeId::Value);
            decoder.Get(write.value);
            nodes.Write(write, true);
        } else {
            Stack::CallMethodRequest request;
            request.objectId = target.object;
            request.methodId = target.node;
            decoder.GetArray(request.inputArguments);
            nodes.Call(request);
        }
    } catch (const Stack::DecodeError&) {
        // The stack answers the request with its decoding error: no callback runs.
    }
    // The rules an input added go again, so that every input meets the same server.
    Stack::CallMethodRequest removeAll;
    removeAll.objectId = Stack::NodeId(Ids::kNamespace, Ids::Rules);
    removeAll.methodId = Stack::NodeId(Ids::kNamespace, Ids::RemoveAll);
    nodes.Call(removeAll);
    return 0;
}
