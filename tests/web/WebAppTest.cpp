// lumox-app on examples/web-server: curl and a python3-websockets client through the public
// port, plain and TLS, with and without a web user; the program ends in order on Ctrl-C.
#include "AppPeers.h"
#include "CurlFetch.h"

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using webtest::CookieIds;
using webtest::Fetch;
using webtest::Fetched;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::LoopbackCapture;
using webtest::PacketsIn;
using webtest::WebSocketHandshake;
using webtest::WaitUntil;

namespace {


struct Variant {
    bool tls;
    const char* scheme;
    const char* wsScheme;
};

class WebAppTest : public ::testing::TestWithParam<Variant> {};

// Waits until the run's log says its proxy listens on the port.
::testing::AssertionResult ProxyListens(const std::filesystem::path& log, uint16_t port, bool tls = false) {
    const std::string line = std::string(tls ? "TLS-terminating" : "Single-port") + " proxy listening on " +
                             std::to_string(port);
    if (WaitUntil([&] { return TempDir::Read(log).find(line) != std::string::npos; }, 60000)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"" << line << "\" in\n" << TempDir::Read(log);
}

// The web-server example's variables for a run in the unit directory with the tests' web user.
std::map<std::string, std::string> WithWebUser(const std::filesystem::path& unit, uint16_t port) {
    return {{"LUMOX_RUN_DIR", unit.string()},
            {"LUMOX_WEB_PORT", std::to_string(port)},
            {"LUMOX_WEB_USER", "operator"},
            {"LUMOX_WEB_PASSWORD", kPassword}};
}

// lumox-app of the run directory (its --conf-path), 0 when it does not run.
pid_t AppOf(const std::filesystem::path& unit) {
    const std::string wanted = "--conf-path=" + (unit / "etc/lumox-gw.conf").string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream line(TempDir::Read(it->path() / "cmdline"));
        for (std::string arg; std::getline(line, arg, '\0');)
            if (arg == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The resident memory of the process in KiB (0 when it is gone).
long RssKb(pid_t pid) {
    std::istringstream status(TempDir::Read("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A page's websocket on a connection of its own from the address, offering permessage-deflate
// as a browser does; its answer's status (101: open), the connection kept.
int OpenPage(std::vector<std::unique_ptr<webtest::Client>>& pages, uint16_t port, const std::string& source,
             const std::string& session) {
    pages.push_back(std::make_unique<webtest::Client>(port, source));
    webtest::Client& page = *pages.back();
    if (!page.ok()) return 0;
    page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
              "Cookie: SESSION_ID=" + session + "\r\n\r\n");
    const webtest::Received answer =
        webtest::ReadUntil(page.fd(), 20000, [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    return answer.bytes.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.bytes.c_str() + 9) : 0;
}

}  // namespace

TEST_P(WebAppTest, ServesTheWebPagesAndWebSocketsThroughThePublicPort) {
    const Variant v = GetParam();
    TempDir dir;
    const uint16_t port = FreePortNumber();
    ExampleRun run("web-server", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_WEB_PORT", std::to_string(port)},
                    {"LUMOX_WEB_TLS", v.tls ? "1" : "0"}});
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    ASSERT_TRUE(ProxyListens(dir / "run.log", port, v.tls));

    const std::string url = std::string(v.scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    const std::string jar = (dir / "jar").string();
    const std::string page = lumox::test::CommandOutput("curl -sS -k --max-time 30 -i -c '" + jar + "' " + url);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
    EXPECT_NE(page.find("<h1>LUMOX-GW</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("Set-Cookie: SESSION_ID="), std::string::npos) << page;
    EXPECT_NE(page.find(v.tls ? "; SameSite=Strict; Secure\r\n" : "; SameSite=Strict\r\n"), std::string::npos) << page;

    const std::string info = lumox::test::CommandOutput("curl -sS -k --max-time 30 " + url + "info.html");
    EXPECT_NE(info.find("<h1>System information</h1>"), std::string::npos) << info;

    // Without a web user every session counts as logged in: the session's cookie opens the
    // websocket; no cookie, or a page of another origin, does not.
    const std::string wsUri = std::string(v.wsScheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    const nlohmann::json ws = WebSocketHandshake(
        wsUri, "--cookie-jar '" + jar + "' --steps '[{\"send\":{\"type\":\"ping\"}},{\"expect\":{\"type\":\"pong\"}}]'");
    EXPECT_EQ(ws.value("status", ""), "open") << ws.dump();
    EXPECT_TRUE(ws.value("deflate", false)) << ws.dump();
    // Besides the counters sent on open (when there are any), the pong alone.
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& text : ws.value("received", nlohmann::json::array()))
        if (text.get<std::string>().rfind("{\"type\":\"metrics_batch\"", 0) != 0) answers.push_back(text);
    EXPECT_EQ(answers, nlohmann::json::array({"{\"type\":\"pong\"}\n"})) << ws.dump();
    const nlohmann::json anonymous = WebSocketHandshake(wsUri);
    EXPECT_EQ(anonymous.value("status", ""), "refused") << anonymous.dump();
    EXPECT_EQ(anonymous.value("code", 0), 403) << anonymous.dump();
    const nlohmann::json foreign = WebSocketHandshake(wsUri, "--cookie-jar '" + jar + "' --origin http://example.com");
    EXPECT_EQ(foreign.value("code", 0), 403) << foreign.dump();

    const std::string text = log();
    EXPECT_NE(text.find("HTTP backend bound to 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy routing: publicPort=" + std::to_string(port)), std::string::npos) << text;
    EXPECT_NE(text.find("Websocket port not set: the web port + 10, " + std::to_string(port + 10)), std::string::npos) << text;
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

// With a web user: digest logins through the public port on a linked web root, the capture of
// the exchange as tshark decodes it, files that lead out of the root, and a client blocked after
// four wrong passwords while loopback's packet filter rules stay untouched.
TEST(WebAppLogin, DigestSessionsFilesAndBlocking) {
    TempDir dir;
    const uint16_t port = FreePortNumber();
    const std::filesystem::path unit = dir / "unit";
    // The web root is a link; a link inside it leads out.
    std::filesystem::create_directories(dir / "site");
    std::filesystem::create_directories(unit);
    std::filesystem::create_symlink(dir / "site", unit / "www");
    dir.Write("secret/passwd", "OUTSIDE-SECRET");
    std::filesystem::create_symlink(dir / "secret/passwd", dir / "site/leak.html");

    ExampleRun run("web-server", dir / "run.log", WithWebUser(unit, port));
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    ASSERT_TRUE(ProxyListens(dir / "run.log", port));

    const std::string jar = (dir / "jar").string();
    const std::string login = "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + jar + "' -b '" + jar + "'";
    {
        LoopbackCapture capture(dir / "login.pcap", static_cast<uint16_t>(port));
        ASSERT_TRUE(capture.Ready());
        const Fetched index = Fetch(dir, port, "/", login);
        EXPECT_EQ(index.status, 200) << index.headers;
        EXPECT_NE(index.body.find("<h1>LUMOX-GW</h1>"), std::string::npos);
        const Fetched style = Fetch(dir, port, "/style.css", "-c '" + jar + "' -b '" + jar + "'");
        EXPECT_EQ(style.status, 200) << style.headers;
        EXPECT_NE(style.headers.find("Content-Type: text/css"), std::string::npos) << style.headers;
        const std::vector<std::string> loginIds = CookieIds(index.headers);
        ASSERT_FALSE(loginIds.empty()) << index.headers;
        EXPECT_EQ(CookieIds(style.headers), std::vector<std::string>{loginIds.back()}) << "one cookie session";

        const Fetched wrong = Fetch(dir, port, "/", "--digest -u 'operator:wrong'");
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(wrong.body,
                  "<html><head><title>Valtor LUMOX-GW - AUTHENTICATION NAK</title></head><body>Access denied</body></html>");
        std::smatch opaque;
        ASSERT_TRUE(std::regex_search(wrong.headers, opaque, std::regex("opaque=\"([0-9A-F]{32})\"")));
        const std::vector<std::string> wrongIds = CookieIds(wrong.headers);
        ASSERT_FALSE(wrongIds.empty());
        EXPECT_EQ(wrongIds.back(), opaque[1].str()) << "the opaque and the cookie carry one id";
        // The capture gets the packets in blocks: wait for the five answers (401, 200, 200, 401, 401).
        EXPECT_TRUE(WaitUntil([&] { return PacketsIn(dir / "login.pcap", port, "http.response") >= 5; }, 30000));
    }
    {
        const std::string fields = lumox::test::CommandOutput(
            "tshark -r '" + (dir / "login.pcap").string() + "' -d tcp.port==" + std::to_string(port) +
            ",http -Y http -T fields -e http.response.code -e http.authorization -e _ws.expert.severity -e "
            "_ws.malformed -E separator='|' 2>&1");
        EXPECT_NE(fields.find("401|"), std::string::npos) << fields;
        EXPECT_NE(fields.find("200|"), std::string::npos) << fields;
        EXPECT_NE(fields.find("|Digest username=\"operator\""), std::string::npos) << fields;
        for (const auto& line : lumox::test::TsharkFields(
                 "tshark -r '" + (dir / "login.pcap").string() + "' -d tcp.port==" + std::to_string(port) +
                     ",http -T fields -e frame.number -e _ws.expert.severity -e _ws.malformed -E separator='|'",
                 3)) {
            EXPECT_FALSE(lumox::test::ExpertError(line[1])) << line.back();
            EXPECT_TRUE(line[2].empty()) << line.back();
        }
    }

    const std::string cookie = "-b '" + jar + "'";
    for (const char* path : {"/../etc/passwd", "//etc/passwd", "/%2F..%2Fetc/passwd", "/leak.html"}) {
        const Fetched refused = Fetch(dir, port, path, cookie);
        EXPECT_EQ(refused.status, 500) << path;
        EXPECT_EQ(refused.body.find("root:"), std::string::npos) << path;
        EXPECT_EQ(refused.body.find("OUTSIDE-SECRET"), std::string::npos) << path;
        EXPECT_NE(refused.body.find("Failed to load page from Lumox-GW!"), std::string::npos) << path;
    }

    // Requests without credentials never count; the fourth wrong password blocks 127.0.0.2.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(dir, port, "/", "--interface 127.0.0.2").status, 401);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Fetch(dir, port, "/", "--interface 127.0.0.2 --digest -u 'operator:wrong'").status, 401) << i;
    const std::string refused = lumox::test::CommandOutput(
        "curl -sS --max-time 20 --interface 127.0.0.2 http://127.0.0.1:" + std::to_string(port) + "/ 2>&1; echo \" exit $?\"");
    EXPECT_EQ(refused.find("HTTP/"), std::string::npos) << refused;
    EXPECT_NE(refused.find(" exit 5"), std::string::npos) << refused;  // 52 (empty reply) or 56 (reset)
    EXPECT_EQ(Fetch(dir, port, "/style.css", cookie).status, 200) << "127.0.0.1 is still served";
    EXPECT_NE(log().find("Authenication failed more that 3 times, block 127.0.0.2"), std::string::npos);
    const std::string actions = TempDir::Read(unit / "var/system-actions.log");
    EXPECT_EQ(actions.find("iptables"), std::string::npos) << actions;

    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << log();
}

// The example's pages as a browser shows them: headless chromium logs in with the digest
// challenge and loads the index and the system information page; nothing the browser's console
// would show as an error comes up, the favicon it asks for of its own accord included.
TEST(WebAppBrowser, TheExamplePagesLoadWithoutAConsoleError) {
    if (lumox::test::CommandOutput("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    const uint16_t port = FreePortNumber();
    ExampleRun run("web-server", dir / "run.log", WithWebUser(dir / "unit", port));
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    ASSERT_TRUE(ProxyListens(dir / "run.log", port));
    const std::string site = "http://127.0.0.1:" + std::to_string(port);
    const std::string output = lumox::test::CommandOutput(
        "timeout 150 " + std::string(SystemPython()) + " " + SourcePath("tests/web/peers/chromium_page.py").string() +
        " " + site + "/ " + site + "/info.html --user operator --password '" + kPassword +
        "' --errors --await favicon.ico --timeout 120");
    const nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report.value("status", ""), "done") << output << log();
    EXPECT_GE(report.value("auth", 0), 1) << output;
    EXPECT_EQ(report.value("errors", nlohmann::json()), nlohmann::json::array()) << output;
    const nlohmann::json answered = report.value("answered", nlohmann::json::object());
    for (const char* page : {"/", "/info.html", "/style.css", "/favicon.ico"})
        EXPECT_EQ(answered.value(site + page, 0), 200) << page << ": " << output;
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << log();
}

// Pages of a web without a user, which anyone may open: what each costs beside its messages is
// small (the resident memory grows by a bounded amount with 150 pages open) and goes back when
// they close; one page past "webserver.websocket.max-anonymous" is answered with 503. Pages that
// go without a closing handshake, 300 of them, leave no line of the websocket library outside
// the log, and the log tells their end once, then counts.
TEST(WebAppPages, ManyPagesCostLittleTheirMemoryComesBackAndTheirEndsAreLoggedOnce) {
    TempDir dir;
    const uint16_t port = FreePortNumber();
    const std::filesystem::path unit = dir / "unit";
    ExampleRun run("web-server", dir / "run.log",
                   {{"LUMOX_RUN_DIR", unit.string()},
                    {"LUMOX_WEB_PORT", std::to_string(port)},
                    {"LUMOX_EXTRA_OPTIONS", "webserver.websocket.max-anonymous=150"}});
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    ASSERT_TRUE(ProxyListens(dir / "run.log", port));
    const pid_t app = AppOf(unit);
    ASSERT_GT(app, 0);
    const Fetched first = Fetch(dir, port, "/", "");
    const std::vector<std::string> ids = CookieIds(first.headers);
    ASSERT_FALSE(ids.empty()) << first.headers;
    // The pages come from several addresses: the proxy holds each to its own limit.
    const auto source = [](int i) { return "127.0.0." + std::to_string(2 + i % 8); };
    std::vector<std::unique_ptr<webtest::Client>> warm;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(OpenPage(warm, port, source(i), ids.back()), 101);
    warm.clear();
    ASSERT_TRUE(WaitUntil([&] { return log().find("websocket connection closed") != std::string::npos; }, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a Process of the web server gave memory back
    const long before = RssKb(app);

    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<webtest::Client>> pages;
        for (int i = 0; i < 150; ++i) ASSERT_EQ(OpenPage(pages, port, source(i), ids.back()), 101) << i;
        std::vector<std::unique_ptr<webtest::Client>> more;
        EXPECT_EQ(OpenPage(more, port, source(0), ids.back()), 503) << "past the limit";
        const long open = RssKb(app);
        // Each page's compression state, buffers and the proxy's relay: well under 100 KiB.
        EXPECT_LT(open - before, 150 * 100) << "KiB with 150 pages open: " << open << " (before " << before << ")";
        pages.clear();
        more.clear();
        // They all close without a closing handshake; a Process of the web server then gives
        // their memory back.
        ASSERT_TRUE(WaitUntil([&] { return RssKb(app) - before < 4096; }, 30000))
            << "KiB after the pages closed: " << RssKb(app) << " (before " << before << ", open " << open << ")";
    }

    const std::string text = log();
    // Not one line of the library's own output ("[2026-05-04 10:00:00] [error] ...").
    const std::regex raw("(^|\n)\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\] \\[");
    EXPECT_FALSE(std::regex_search(text, raw)) << text.substr(0, 4000);
    std::size_t ends = 0;
    for (std::size_t at = text.find("handle_read_frame"); at != std::string::npos; at = text.find("handle_read_frame", at + 1))
        ++ends;
    EXPECT_LE(ends, 2u) << "once, then counted";
    for (const char* line : {"new websocket connection", "websocket connection closed"}) {
        std::size_t lines = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
        EXPECT_GE(lines, 1u) << line;
        EXPECT_LE(lines, 3u) << line << ": once, then counted";
    }
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 3000) << "no line per page beyond the web server's own";

    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << log();
}
