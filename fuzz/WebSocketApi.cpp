// The websocket API as a page reaches it: each line of the input is one message of a page,
// handed to the web server where its websocket's message handler hands it
// (WebServer::HandleMessage): read as JSON within the bounds of every text from outside, then
// dispatched by "type" and "topic" to the families of the API (live data and controls of the web
// objects, the protocol API, formulas, system information, chat, log streaming, packet capture,
// simulation, history and regression runs). The web server runs on test doubles of the gateway
// and its channel, with a web user and a web object of every type, in a scratch directory and
// without network: answers go to a page that has gone (the answer to a request that is not
// served is made from each line as well). The first byte chooses: bit 0 binary frames, bit 1 a
// page whose session may change things.
#include "FuzzSupport.h"

#include "protocol/ProtocolDoubles.h"

#include "port/FakePort.h"
#include "port/IpAddress.h"
#include "port/TcpIpSetup.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "web/SimulationState.h"
#include "web/WebServer.h"
#include "web/WsApi.h"
#include "web/WsRequest.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class WebChannel : public lumox::test::FakeChannel {
public:
    using FakeChannel::FakeChannel;
    PortSharedPtr GetActivePort() override { return port; }
    PortSharedPtr port = std::make_shared<Gateway::Port::FakePort>(
        new Gateway::Port::Network::TcpIpServerSetup(nullptr, 18080, 0, Gateway::Port::Network::IpAddress("0.0.0.0")),
        nullptr);
};

std::string Object(const char* type, const char* id, int address) {
    return std::string("<Object type=\"") + type + "\" id=\"" + id + "\" comment=\"" + id + "\"><Address>" +
           std::to_string(address) + "</Address><MxValue id=\"" + id + "_value\"/><Buffer id=\"" + id +
           "_buf\"><Depth>10</Depth></Buffer></Object>";
}

const std::string kDevice =
    "<Device id=\"dev_1_0\"><Protocol id=\"web_1\" comment=\"Web server\"><Type>WebServer</Type>"
    "<EnableLogging>1</EnableLogging><EnableEvents>1</EnableEvents><EnableSms>1</EnableSms>"
    "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret-Pw!]]></Password></Protocol><Objects>" +
    Object("AI", "AI_1_1", 1) + Object("DI", "DI_1_2", 2) + Object("CN", "CN_1_3", 3) + Object("DO", "DO_1_4", 4) +
    Object("AO", "AO_1_5", 5) + "</Objects></Device>";

struct Unit {
    Unit() : scratch("web-socket-api") {
        const std::filesystem::path& dir = scratch.Fresh();
        auto& settings = Gateway::System::Settings::Instance();
        const std::vector<std::string> args = {"lumox-app",
                                               "--conf-path=" + (dir / "none.conf").string(),
                                               "--conf.user.path=" + (dir / "none.user.conf").string(),
                                               "--var.lumox.path=" + (dir / "var").string(),
                                               "--etc.lumox.path=" + (dir / "etc").string(),
                                               "--www.path=" + (dir / "www").string(),
                                               "--webserver.upload.path=" + (dir / "upload").string(),
                                               "--path.sim.history=" + (dir / "history").string(),
                                               "--timezone.default=UTC0"};
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream ignored;
        Gateway::System::ProgramOptionsIo io;
        io.err = &ignored;
        io.out = &ignored;
        Gateway::System::ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), settings, io);
        lumox::test::InstallDiscardingFactories(10);
        node = XmlConfig::XMLNodeExt(kDevice.c_str());
        channel = std::make_unique<WebChannel>(gateway, "web", XmlConfig::XMLNodeExt());
        server = std::make_unique<WebServer>(channel.get(), nullptr, node);
        server->Register();
        server->SetObjectList(&gateway.objects);
        server->Configure(node.GetChild("Protocol"));
    }

    // What one input may have started ends with it.
    void Settle() {
        bool collecting = false;
        {
            std::lock_guard<std::mutex> lock(server->Simulation().recorderLock);
            collecting = server->Simulation().collecting;
        }
        if (collecting) {
            Gateway::WsPeer operatorPage;
            operatorPage.mayChange = true;
            server->HandleMessage({}, nullptr, operatorPage, R"({"type":"config","topic":"history_collect","v":false})",
                                  false);
        }
        if (server->IsSimulationActive()) server->EndSimulation(false);
        Gateway::Web::EndCapture(*server);
    }

    lumox::fuzz::ScratchDir scratch;
    lumox::test::FakeGateway gateway;
    XmlConfig::XMLNodeExt node;
    std::unique_ptr<WebChannel> channel;
    std::unique_ptr<WebServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    static Unit unit;
    Gateway::WsPeer peer;
    peer.user = "operator";
    peer.mayChange = (choice & 2) != 0;
    peer.open = true;
    const std::string text = lumox::fuzz::Text(data, size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string message = text.substr(at, end - at);
        unit.server->HandleMessage({}, nullptr, peer, message, (choice & 1) != 0);
        // The answer to a request that is not served carries the page's type and topic as they
        // came; it is written whatever bytes they hold.
        if (Gateway::Web::RefusalLine(message, message, Gateway::Web::WsRefusal::Failed, message).empty())
            __builtin_trap();
        at = end + 1;
    }
    unit.Settle();
    return 0;
}
