// lumox-app on examples/web-server: curl and a python3-websockets client through the public
// port, plain and TLS; the program ends in order on Ctrl-C.
#include "LoopbackPeers.h"

#include "support/ExampleRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using webtest::FreePortNumber;
using webtest::WaitUntil;

namespace {


nlohmann::json WebSocketHandshake(const std::string& uri) {
    const std::string output = lumox::test::CommandOutput("timeout 60 " + std::string(SystemPython()) + " " +
                                          SourcePath("tests/web/peers/ws_client.py").string() + " " + uri +
                                          " --insecure");
    try {
        return nlohmann::json::parse(output);
    } catch (const std::exception&) {
        return nlohmann::json{{"status", "no report"}, {"output", output}};
    }
}

struct Variant {
    bool tls;
    const char* scheme;
    const char* wsScheme;
};

class WebAppTest : public ::testing::TestWithParam<Variant> {};

}  // namespace

TEST_P(WebAppTest, ServesThePlaceholderAndWebSocketsThroughThePublicPort) {
    const Variant v = GetParam();
    TempDir dir;
    const uint16_t port = FreePortNumber();
    ExampleRun run("web-server", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_WEB_PORT", std::to_string(port)},
                    {"LUMOX_WEB_TLS", v.tls ? "1" : "0"}});
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    const std::string proxyLine = v.tls ? "TLS-terminating proxy listening on " : "Single-port proxy listening on ";
    ASSERT_TRUE(WaitUntil([&] { return log().find(proxyLine + std::to_string(port)) != std::string::npos; }, 60000))
        << log();

    const std::string url = std::string(v.scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    const std::string page = lumox::test::CommandOutput("curl -sS -k --max-time 30 -i " + url);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
    EXPECT_NE(page.find("The web server is running."), std::string::npos) << page;

    const nlohmann::json ws = WebSocketHandshake(std::string(v.wsScheme) + "://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(ws.value("status", ""), "open") << ws.dump();
    EXPECT_TRUE(ws.value("deflate", false)) << ws.dump();

    const std::string text = log();
    EXPECT_NE(text.find("HTTP backend bound to 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy routing: publicPort=" + std::to_string(port)), std::string::npos) << text;
    EXPECT_NE(text.find("Set ws port to " + std::to_string(port + 10)), std::string::npos) << text;
    EXPECT_NE(text.find("the web interface is read-only"), std::string::npos) << text;

    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << log();
    EXPECT_NE(log().find("Daemon stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebAppTest,
                         ::testing::Values(Variant{false, "http", "ws"}, Variant{true, "https", "wss"}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return info.param.tls ? std::string("Tls") : std::string("Plain");
                         });
