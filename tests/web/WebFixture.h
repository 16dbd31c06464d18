#pragma once
// A web server on test doubles of the gateway and its channel: settings of a temporary unit,
// a channel whose port is a TCP server setup, buffers that are BufferDoubles, and an injected
// clock.
#include "protocol/ProtocolDoubles.h"

#include "LoopbackPeers.h"
#include "database/AccessFactories.h"
#include "port/FakePort.h"
#include "port/IpAddress.h"
#include "port/TcpIpSetup.h"
#include "protocol/Clock.h"
#include "runtime/ProgramOptions.h"
#include "runtime/Settings.h"
#include "support/TempDir.h"
#include "web/SetupText.h"
#include "web/WebServer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace webtest {

// The time the tests' clock stands at.
inline const boost::posix_time::ptime kNow(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
// The operator's login of the web servers these tests start.
inline const std::string kUser = "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret-Pw!]]></Password>";

// A channel whose active port is given by the test.
class ServerPortChannel : public lumox::test::FakeChannel {
public:
    using FakeChannel::FakeChannel;
    PortSharedPtr GetActivePort() override { return port; }
    PortSharedPtr port;
};

// A TCP server port of that number on the interface (none: every address).
inline std::shared_ptr<Gateway::Port::Port> TcpServerPort(uint16_t number,
                                                          Gateway::Port::Network::InterfaceSetup* interface = nullptr) {
    using namespace Gateway::Port;
    return std::make_shared<FakePort>(
        new Network::TcpIpServerSetup(interface, number, 0, Network::IpAddress("0.0.0.0")), nullptr);
}

// A public port number whose number + 10, the websocket server's port when the setup names
// none, is leased for this process as well.
inline uint16_t PublicPortWithItsWebSocketPort() {
    for (;;) {
        const uint16_t number = FreePortNumber();
        const auto ws = static_cast<uint16_t>(number + 10);
        if (lumox::test::freeport::Bindable(ws) && lumox::test::freeport::TakeLease(ws)) return number;
    }
}

// Threads of this process.
inline std::size_t ThreadCount() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The protocol node of a web server with the given children.
inline std::string WebDevice(const std::string& protocolChildren, const std::string& objects = "") {
    return "<Device id=\"dev_3_0\"><Protocol id=\"web_1\" comment=\"Web server\"><Type>WebServer</Type>" +
           protocolChildren + "</Protocol><Objects>" + objects + "</Objects></Device>";
}

class WebFixture : public ::testing::Test {
protected:
    void SetUp() override { Parse({}); }

    // (Re)reads the settings of the temporary unit plus extra "--key=value" arguments.
    void Parse(const std::vector<std::string>& extra) {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Clear();
        std::vector<std::string> args = {"lumox-app",
                                         "--conf-path=" + (dir_ / "none.conf").string(),
                                         "--conf.user.path=" + (dir_ / "none.user.conf").string(),
                                         "--var.lumox.path=" + (dir_ / "var").string(),
                                         "--etc.lumox.path=" + (dir_ / "etc").string(),
                                         "--ssl.server.keys.path=" + (dir_ / "keys").string(),
                                         "--ssl.server.cert.path=" + (dir_ / "certs").string(),
                                         "--timezone.default=UTC0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        std::ostringstream err;
        Gateway::System::ProgramOptionsIo io;
        io.err = &err;
        Gateway::System::ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), settings, io);
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        Gateway::Database::SetBufferFactory(
            [this](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
                auto buffer = std::make_unique<lumox::test::BufferDouble>(id, 100);
                buffers[id] = buffer.get();
                return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(std::move(buffer));
            });
    }

    void TearDown() override {
        server.reset();
        channel.reset();
        gateway.reset();
        protocol::SetClock({});
        Gateway::Web::ClearSetupText();
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }

    // Builds the web server for the device text on a channel whose port is a TCP server on
    // publicPort; registers its objects (when it has any) and configures it.
    WebServer& Make(const std::string& device, uint16_t publicPort, bool configure = true,
                    Gateway::Port::Network::InterfaceSetup* interface = nullptr) {
        server.reset();
        node = XmlConfig::XMLNodeExt(device.c_str());
        gateway = NewGateway();
        channel = std::make_unique<ServerPortChannel>(*gateway, "web", channelNode);
        channel->port = TcpServerPort(publicPort, interface);
        server = std::make_unique<WebServer>(channel.get(), nullptr, node);
        if (!node.GetChild("Objects").GetChild("Object").isEmpty()) server->Register();
        if (configure) server->Configure(node.GetChild("Protocol"));
        return *server;
    }

    // The gateway the next Make builds on.
    virtual std::unique_ptr<lumox::test::FakeGateway> NewGateway() { return std::make_unique<lumox::test::FakeGateway>(); }

    // Gives the process a setup text, without which CoreConfigured starts no network service.
    static void HaveSetupText() {
        Gateway::Web::TakeSetupTextOnce([] { return std::string("<Setup device=\"Gateway\"/>"); });
    }

    // Freezes the protocol clock at the given time.
    static void FreezeClock(const boost::posix_time::ptime& at) {
        protocol::SetClock([at] { return at; });
    }

    lumox::test::TempDir dir_;
    XmlConfig::XMLNodeExt node;
    XmlConfig::XMLNodeExt channelNode;  // the setup node of the web server's channel
    std::unique_ptr<lumox::test::FakeGateway> gateway;
    std::unique_ptr<ServerPortChannel> channel;
    std::unique_ptr<WebServer> server;
    std::map<std::string, lumox::test::BufferDouble*> buffers;
};

}  // namespace webtest
