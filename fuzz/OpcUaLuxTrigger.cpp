// The trigger files of the OPC UA server's lux rules ("opcnight", "opcday", "opcnightlux",
// "opcdaylux" in the server's directory), which a lux rule with simulated sun times reads at its
// run: the number of minutes in the file's first line moves the present time from sunset or
// sunrise. The input: the first byte chooses the file (bits 0-1) and the illuminance (bits 2-7,
// 0-126 lux); the second and third are the rule's sunset and sunrise offsets in minutes
// (signed); the rest is the file's content. The server (a cabinet, a feeder, a digital output
// and an illuminance input) is built once per process on the gateway doubles, on a clock that
// stands at a January midday; each input adds the rule through the Rules object's method as a
// client does, writes the file, runs the rule as its repeated callback does, and removes the
// rule again, so that every input meets the same server.
#include "FuzzSupport.h"
#include "OpcUaFuzzServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "opcua/Contexts.h"
#include "opcua/NodeIds.h"
#include "opcua/OpcUaServer.h"
#include "opcua/RuleContexts.h"
#include "opcua/ServerContext.h"
#include "protocol/Clock.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "runtime/ValueStore.h"
#include "uastack/AddressSpace.h"
#include "uastack/Server.h"

namespace {

namespace Stack = Gateway::OpcUaStack;
namespace Ids = Gateway::Protocol::OpcUa::NodeIds;
namespace Detail = Gateway::Protocol::OpcUa::ServerDetail;

constexpr uint32_t kDo = 20;
constexpr uint32_t kLux = 30;
constexpr uint32_t kRule = 1;
const char* const kTriggers[] = {"opcnight", "opcday", "opcnightlux", "opcdaylux"};

using lumox::fuzz::ObjectXml;

struct Server {
    Server() : dir("opcua-lux") {
        // The rule methods write each of their steps to standard output as well: libFuzzer's
        // lines go to standard error.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            std::fflush(stdout);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        root = dir.Fresh();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.opc-ua.path", boost::any(root));
        settings.Set("protocol.opc-ua.pki.path", boost::any(root / "pki"));
        settings.Set("protocol.opc-ua.users", boost::any(std::string()));
        settings.Set("protocol.opc-ua.simulate.rule.lux", boost::any(true));
        settings.Set("date-time-zone-spec.path", boost::any(std::filesystem::path(LUMOX_ZONE_TABLE)));
        protocol::SetClock([] { return boost::posix_time::time_from_string("2026-01-15 11:00:00"); });
        lumox::test::InstallDiscardingFactories(10);
        const std::string feeder = "<InUse>1</InUse><FeederIdx>1</FeederIdx>";
        const std::string objects =
            ObjectXml("ST", "ST_cabinet", 1, "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Cabinet</BrowseName>") +
            ObjectXml("ST", "ST_feeder_1", 2, feeder + "<BrowseName>Feeder1</BrowseName>") +
            ObjectXml("DO", "DO_lamp", kDo, feeder + "<BrowseName>DO_lamp</BrowseName><FeederCtx>DO_FxC</FeederCtx>",
                      "<Filter class=\"Sink\"/>") +
            ObjectXml("AI", "AI_lux", kLux, feeder + "<BrowseName>Lux</BrowseName>");
        node = XmlConfig::XMLNodeExt(lumox::fuzz::ServerChannelXml(objects).c_str());
        channel = std::make_unique<lumox::test::FakeChannel>(gateway, "opcua", node);
        server = std::make_unique<Gateway::Protocol::OpcUa::OpcUaServer>(channel.get(), nullptr, node);
        server->Register();
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    }

    void Call(uint32_t method, std::vector<Stack::Variant> arguments) {
        Stack::CallMethodRequest request;
        request.objectId = Stack::NodeId(Ids::kNamespace, Ids::Rules);
        request.methodId = Stack::NodeId(Ids::kNamespace, method);
        request.inputArguments = std::move(arguments);
        Stack::ServerOf(server->GetServer()).Nodes().Call(request);
    }

    lumox::fuzz::ScratchDir dir;
    std::filesystem::path root;
    XmlConfig::XMLNodeExt node;
    lumox::test::FakeGateway gateway;
    std::unique_ptr<lumox::test::FakeChannel> channel;
    std::unique_ptr<Gateway::Protocol::OpcUa::OpcUaServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Server server;
    if (size < 3 || size > 4096 || !server.server->IsConfigured()) return 0;
    const uint8_t choice = data[0];
    const auto sunsetMinutes = static_cast<int8_t>(data[1]);
    const auto sunriseMinutes = static_cast<int8_t>(data[2]);
    data += 3;
    size -= 3;

    Detail::serverContext& context = *server.server->GetServerContext();
    Detail::nodeContext* lux = context.GetNodeContexts().at(kLux);
    lux->GetStoredValueRef() = static_cast<double>((choice >> 2) * 2);
    lux->GetValueFlagsRef() = 0;
    lux->SetFlags(0, 9);
    lux->SetHasValue(true);

    // Rule id, output, measurement, reserved, low and high lux, sunset and sunrise offsets (s),
    // no special days.
    const std::vector<int32_t> args = {static_cast<int32_t>(kRule), static_cast<int32_t>(kDo), static_cast<int32_t>(kLux),
                                       0, 20, 50, sunsetMinutes * 60, sunriseMinutes * 60, 0, 0, 0, 0, 0};
    server.Call(Ids::LuxControl, {Stack::Variant::ArrayOf(args)});
    const auto rule = std::dynamic_pointer_cast<Detail::luxCtrlCtx>(context.GetRuleContext(kRule));
    if (rule) {
        const std::filesystem::path file = server.root / kTriggers[choice & 3];
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            if (size) std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
        Gateway::Protocol::OpcUa::LuxControlThread_v611(server.server->GetServer(), rule.get());
    }
    server.Call(Ids::RemoveAll, {});
    std::error_code ignored;
    for (const char* name : kTriggers) std::filesystem::remove(server.root / name, ignored);
    return 0;
}
