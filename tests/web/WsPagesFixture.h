#pragma once
// The fixture of the websocket API tests in process: a web server on a gateway that answers its
// trees and records resets, sessions of its table, and pages (websocket clients) on its
// listener.
#include "WebFixture.h"
#include "WsTestClient.h"

#include "runtime/Metrics.h"
#include "support/LogCapture.h"
#include "web/WebServerServices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace webtest {

using Json = nlohmann::json;

// The gateway's trees and resets as the web API sees them.
class ApiGateway : public lumox::test::FakeGateway {
public:
    void Reset(Lumox::Reset::EResetMode mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        resets_.push_back(static_cast<int>(mode));
    }
    boost::property_tree::ptree GetChannelsTree() override {
        boost::property_tree::ptree tree;
        tree.put("chan_0.comment", "Field device");
        return tree;
    }
    boost::property_tree::ptree GetDeviceObjectsTree(const std::string& id) override {
        if (id != "dev_0_0") throw std::runtime_error("device not found");
        boost::property_tree::ptree tree;
        tree.put("AI_0_1.comment", "Tank level");
        return tree;
    }
    std::vector<int> Resets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return resets_;
    }

private:
    std::mutex mutex_;
    std::vector<int> resets_;
};

inline Json Parsed(const std::optional<std::string>& text) {
    if (!text) return Json("(no message)");
    try {
        return Json::parse(*text);
    } catch (const std::exception&) {
        return Json("(not JSON) " + *text);
    }
}

// What the answer to a request that is not served says; code 0 when the text is no such answer.
struct Refusal {
    std::string type;
    std::string topic;
    int code = 0;
    std::string message;
};
inline Refusal RefusalOf(const std::optional<std::string>& text) {
    const Json reply = Parsed(text);
    Refusal refusal;
    if (!reply.is_object() || reply.value("status", "") != "error" || !reply.contains("errors")) return refusal;
    const Json& errors = reply["errors"];
    if (!errors.is_array() || errors.size() != 1 || !errors[0].is_object()) return refusal;
    refusal.type = reply.value("type", "");
    refusal.topic = reply.value("topic", "");
    refusal.code = errors[0].value("code", 0);
    refusal.message = errors[0].value("message", "");
    if (refusal.message != reply.value("error", "")) refusal.code = 0;
    return refusal;
}

inline bool Logged(const lumox::test::LogCapture& log, const std::string& text, const std::string& level = {}) {
    for (const auto& line : log.Records())
        if (line.message.find(text) != std::string::npos && (level.empty() || line.level == level)) return true;
    return false;
}

class WsPagesFixture : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        lumox::test::InstallRecordingFactories(sinks, buffers);
    }
    void TearDown() override {
        WebFixture::TearDown();
        lumox::test::RemoveRecordingFactories();
    }

    std::unique_ptr<lumox::test::FakeGateway> NewGateway() override {
        auto made = std::make_unique<ApiGateway>();
        api = made.get();
        return made;
    }

    // A web server with the protocol's children and web objects, its services started and its
    // websocket listener on a port of its own.
    WebServer& Start(const std::string& children, const std::string& objects = "") {
        wsPort = FreePortNumber();
        WebServer& web =
            Make(WebDevice(children + "<Param n=\"WebSocketPort\" v=\"" + std::to_string(wsPort) + "\"/>", objects),
                 FreePortNumber());
        HaveSetupText();  // after Make: the web server it replaced took the text with it
        web.CoreConfigured();
        EXPECT_TRUE(web.IsWebSocketListening());
        MetricsRegistry::Instance().Reset();  // the pages open without a metrics batch
        return web;
    }

    // A session of the table, logged in or not, last used that long ago.
    std::string Session(bool loggedIn, boost::posix_time::time_duration age = boost::posix_time::seconds(0)) {
        char id[33];
        std::snprintf(id, sizeof id, "%032X", ++sessionSerial_);
        std::lock_guard<std::mutex> lock(server->RequestLock());
        const boost::posix_time::ptime now = protocol::UtcNow();
        Gateway::Web::SessionInfo* slot =
            server->Sessions().Allocate(id, "127.0.0.1", now, boost::posix_time::seconds(60), 0).slot;
        slot->state = loggedIn ? Gateway::Web::SessionInfo::Authenticated : Gateway::Web::SessionInfo::Fresh;
        slot->lastAccess = now - age;
        return id;
    }
    int OpenWebSocketsOf(const std::string& id) {
        std::lock_guard<std::mutex> lock(server->RequestLock());
        const Gateway::Web::SessionInfo* slot = server->Sessions().FindById(id);
        return slot == nullptr ? -1 : static_cast<int>(slot->openWebSockets);
    }

    std::unique_ptr<WsTestClient> Connect(const std::string& session, WsTestClient::Headers headers = {}) {
        if (!session.empty()) headers["Cookie"] = "theme=dark; SESSION_ID=" + session;
        return std::make_unique<WsTestClient>(wsPort, headers);
    }
    // A logged-in page.
    std::unique_ptr<WsTestClient> Page() {
        auto page = Connect(Session(true));
        EXPECT_TRUE(page->IsOpen());
        return page;
    }
    // Sends the message and gives the next one the page receives.
    static std::optional<std::string> Ask(WsTestClient& page, const std::string& text) {
        page.Send(text);
        return page.Next();
    }
    // Every message before this ping has been handled once its pong arrives.
    static void Settle(WsTestClient& page) {
        std::size_t from = page.Messages().size();  // not the pong of an earlier ping
        page.Send(R"({"type":"ping"})");
        EXPECT_TRUE(page.WaitFor([](const std::string& m) { return m == "{\"type\":\"pong\"}\n"; }, from));
    }
    Gateway::Web::WebObjectsAccess& Objects() { return *server->GetServices().objects; }

    ApiGateway* api = nullptr;
    uint16_t wsPort = 0;
    std::map<std::string, lumox::test::SinkFilter*> sinks;
    unsigned sessionSerial_ = 0;
};

}  // namespace webtest
