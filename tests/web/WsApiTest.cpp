// The websocket API of the web server in process, through a websocket client on its loopback
// listener: who is admitted, the framework's handling of messages it cannot use, the live data
// topics and the push of web objects, controls of web outputs, the protocols' web API, web
// object buffers and the system commands.
#include "DeflateBomb.h"
#include "WsPagesFixture.h"

#include "database/Events.h"
#include "storage/MemoryBuffer.h"
#include "support/LogCapture.h"
#include "web/WebServerServices.h"
#include "web/WebSocketAppender.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>

using namespace webtest;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using lumox::test::LogCapture;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A protocol that keeps the web requests it is given, to answer them later.
class WaitingProtocol : public lumox::test::RecordingProtocol {
public:
    using RecordingProtocol::RecordingProtocol;
    bool DoWebApi(const WebRequestPtr& request) override {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        return true;
    }
    WebRequestPtr First() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.empty() ? WebRequestPtr() : requests.front();
    }
    std::mutex mutex;
    std::vector<WebRequestPtr> requests;
};

class WsApiTest : public WsPagesFixture {};

// --- admission ---------------------------------------------------------------------------------

TEST_F(WsApiTest, OnlyTheCookieOfALoggedInUnexpiredSessionFromItsOwnPageOpensAWebsocket) {
    Start(kUser);
    const std::string fresh = Session(false);
    const std::string idle = Session(true, seconds(61));
    const std::string good = Session(true);
    const std::string own = "http://127.0.0.1:" + std::to_string(wsPort);
    struct Case {
        const char* what;
        std::string session;
        WsTestClient::Headers headers;
        bool opens;
    };
    LogCapture log;
    for (const Case& c : std::vector<Case>{{"no cookie", "", {}, false},
                                           {"an unknown session", "0123456789ABCDEF0123456789ABCDEF", {}, false},
                                           {"a session that never logged in", fresh, {}, false},
                                           {"a session idle for 61 s", idle, {}, false},
                                           {"a page of another site", good, {{"Origin", "http://evil.example"}}, false},
                                           {"another port of the host", good, {{"Origin", "http://127.0.0.1:1"}}, false},
                                           {"an opaque origin", good, {{"Origin", "null"}}, false},
                                           {"its own page", good, {{"Origin", own}}, true},
                                           {"its own page, upper case", good, {{"Origin", "HTTP://127.0.0.1:" + std::to_string(wsPort)}}, true},
                                           {"no origin", good, {}, true}}) {
        auto page = Connect(c.session, c.headers);
        EXPECT_EQ(page->IsOpen(), c.opens) << c.what;
        if (!c.opens) {
            EXPECT_EQ(page->RefusedWith(), 403) << c.what;
        }
    }
    EXPECT_TRUE(Logged(log, "Websocket of 127.0.0.1 refused: no authenticated session", "INFO"));
    EXPECT_TRUE(Logged(log, "refused: its origin http://evil.example is not this host", "INFO"));
}

TEST_F(WsApiTest, AnOpenWebsocketKeepsItsSessionAliveUntilItCloses) {
    Start(kUser);
    const std::string id = Session(true);
    auto page = Connect(id);
    ASSERT_TRUE(page->IsOpen());
    EXPECT_EQ(OpenWebSocketsOf(id), 1);
    EXPECT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 1; }, 10000));
    const auto expireLater = [&] {
        std::lock_guard<std::mutex> lock(server->RequestLock());
        return server->Sessions().ExpireIdle(protocol::UtcNow() + boost::posix_time::minutes(10), seconds(60));
    };
    EXPECT_TRUE(expireLater().empty());
    page->Close();
    EXPECT_TRUE(WaitUntil([&] { return OpenWebSocketsOf(id) == 0; }, 10000));
    EXPECT_EQ(server->OpenConnectionCount(), 0u);
    EXPECT_EQ(expireLater(), std::vector<std::string>{id});
}

// --- framework ---------------------------------------------------------------------------------

// Every message is answered, or what it asks for is done: a text that cannot be used gets the
// answer with its type and topic (type "error" when it names none), a code and the reason, and
// the page goes on.
TEST_F(WsApiTest, MessagesThatCannotBeUsedAreLoggedAndAnswered) {
    Start("");
    auto page = Page();
    LogCapture log;
    struct Case {
        std::string text;
        const char* type;
        const char* topic;
        Gateway::Web::WsRefusal code;
    };
    using Gateway::Web::WsRefusal;
    for (const Case& c : std::vector<Case>{{"", "error", "", WsRefusal::NotJson},
                                           {R"({"topic":"channels"})", "error", "channels", WsRefusal::NoType},
                                           {"not json", "error", "", WsRefusal::NotJson},
                                           {R"({"type":"unheard-of","topic":"x"})", "unheard-of", "x", WsRefusal::UnknownRequest},
                                           {R"({"type":"fetch","topic":"unheard-of"})", "fetch", "unheard-of",
                                            WsRefusal::UnknownRequest}}) {
        const Refusal refusal = RefusalOf(Ask(*page, c.text));
        EXPECT_EQ(refusal.code, static_cast<int>(c.code)) << c.text;
        EXPECT_EQ(refusal.type, c.type) << c.text;
        EXPECT_EQ(refusal.topic, c.topic) << c.text;
        EXPECT_FALSE(refusal.message.empty()) << c.text;
    }
    page->Send(R"({"type":"ping"})", WsTestClient::Frame::Binary);
    EXPECT_EQ(page->Next(), "{\"type\":\"pong\"}\n");
    // Each a WARN that names the page and its request; none an ERROR.
    EXPECT_EQ(log.CountExactly("Refused a message from the page of 127.0.0.1: empty message", "WARN"), 1u);
    EXPECT_EQ(log.CountExactly("Refused a message of topic \"channels\" from the page of 127.0.0.1: the message names no \"type\"",
                               "WARN"),
              1u);
    EXPECT_EQ(log.CountExactly("Refused \"unheard-of\" \"x\" from the page of 127.0.0.1: no request \"unheard-of\" with "
                               "topic \"x\"",
                               "WARN"),
              1u);
    EXPECT_EQ(log.Count("WARN Refused "), 5u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(page->Messages().size(), 6u);
}

// Forty thousand nested arrays (80 KB) once overflowed the websocket thread's stack in the
// reader and ended the program. Past the bound of every JSON text read from outside the page
// gets the error answer, and its connection goes on.
TEST_F(WsApiTest, AMessageNestedTooDeeplyGetsTheErrorAnswerAndThePageGoesOn) {
    Start("");
    auto page = Page();
    LogCapture log;
    const std::string deep = std::string(40000, '[') + std::string(40000, ']');
    const Refusal refusal = RefusalOf(Ask(*page, deep));
    EXPECT_EQ(refusal.code, static_cast<int>(Gateway::Web::WsRefusal::TooLarge));
    EXPECT_EQ(refusal.type, "error");
    EXPECT_EQ(refusal.message, "JSON text nested deeper than 1000 levels");
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n");
    // As deep as the bound allows: read as ever.
    const std::string deepest = R"({"type":"ping","x":)" + std::string(999, '[') + std::string(999, ']') + "}";
    EXPECT_EQ(Ask(*page, deepest), "{\"type\":\"pong\"}\n");
    EXPECT_TRUE(Logged(log, "Message of 80000 bytes refused: JSON text nested deeper than 1000 levels", "INFO"));
}

// A compressed frame of 256 KB inflates to 41 MB, past the 32 000 000 bytes a message may have:
// the connection closes with 1009 as soon as the inflated message passes the limit, and other
// pages go on.
TEST_F(WsApiTest, ACompressedMessageThatInflatesPastTheLimitClosesItsConnectionWith1009) {
    Start("");
    DeflateSocket bomb(wsPort, "Cookie: SESSION_ID=" + Session(true) + "\r\n");
    ASSERT_TRUE(bomb.Open()) << bomb.Head();
    const std::string body = DeflateBomb(256 * 1024);
    ASSERT_GT(InflatedSize(body.size()), 32000000u);
    bomb.Send(CompressedTextFrame(body));
    EXPECT_EQ(bomb.CloseStatus(10000), 1009);
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n");
}

// A page that answers no ping is closed; one that answers stays, however quiet.
TEST_F(WsApiTest, APageThatAnswersNoPingIsClosed) {
    Parse({"--webserver.websocket.ping-interval-sec=1", "--webserver.websocket.pong-timeout-sec=1"});
    lumox::test::InstallRecordingFactories(sinks, buffers);
    Start("");
    auto page = Page();
    DeflateSocket deaf(wsPort, "Cookie: SESSION_ID=" + Session(true) + "\r\n");
    ASSERT_TRUE(deaf.Open()) << deaf.Head();
    LogCapture log;
    EXPECT_EQ(deaf.CloseStatus(15000), 1008);
    EXPECT_TRUE(Logged(log, "closed: no answer to its ping", "INFO"));
    EXPECT_TRUE(page->IsOpen());
    EXPECT_EQ(Ask(*page, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n");
}

// --- live data ---------------------------------------------------------------------------------

TEST_F(WsApiTest, TheFetchTopicsDescribeTheGatewayAndTheWebServer) {
    dir_.Write("svg/b.svg", "<svg/>");
    dir_.Write("svg/a.svg", "<svg/>");
    fs::create_directories(dir_ / "svg/sub");
    Parse({"--svg.screens.path=" + (dir_ / "svg").string()});
    channelNode = XmlConfig::XMLNodeExt("<Channel id=\"chan_3\" comment=\"Web interface\"/>");
    Start("");
    auto page = Page();
    LogCapture log;
    struct Case {
        const char* request;
        const char* reply;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"type":"fetch","topic":"channels"})",
              R"({"type":"data","topic":"channels","data":{"chan_0":{"comment":"Field device"}}})"},
             {R"({"type":"fetch","topic":"objects","id":"dev_0_0"})",
              R"({"type":"data","topic":"objects","id":"dev_0_0","data":{"AI_0_1":{"comment":"Tank level"}}})"},
             {R"({"type":"fetch","topic":"client_status_map"})", R"({"type":"data","topic":"client_status_map","data":""})"},
             {R"({"type":"fetch","topic":"this.channel"})", R"({"type":"data","topic":"this.channel","id":"chan_3"})"},
             {R"({"type":"fetch","topic":"this.device"})", R"({"type":"data","topic":"this.device","id":"dev_3_0"})"},
             {R"({"type":"fetch","topic":"svg"})",
              R"({"type":"data","topic":"svg","data":{"0":{"file":"a.svg"},"1":{"file":"b.svg"}}})"},
             {R"({"type":"ping"})", R"({"type":"pong"})"}}) {
        EXPECT_EQ(Ask(*page, c.request), std::string(c.reply) + "\n") << c.request;
    }
}

// Requests that a page gets wrong are answered with what was wrong, and change nothing; those it
// gets right are answered with what they did.
TEST_F(WsApiTest, EveryRequestIsAnsweredAndAMistakeWithItsCode) {
    Start(kUser);
    auto page = Page();
    using Gateway::Web::WsRefusal;
    struct Case {
        const char* request;
        const char* reply;  // the whole reply when it is served
        WsRefusal code;     // else the refusal's code
    };
    for (const Case& c : std::vector<Case>{
             {R"({"type":"fetch","topic":"log.capture.level","level":"debug"})",
              R"({"type":"data","topic":"log.capture.level","level":"DEBUG"})", {}},
             {R"({"type":"fetch","topic":"log.capture.level","level":"Warn"})",
              R"({"type":"data","topic":"log.capture.level","level":"WARN"})", {}},
             {R"({"type":"fetch","topic":"log.capture.level","level":"loud"})", nullptr, WsRefusal::BadField},
             {R"({"type":"fetch","topic":"log.capture.level"})", nullptr, WsRefusal::BadField},
             {R"({"type":"fetch","topic":"objects","id":"dev_0_0"})",
              R"({"type":"data","topic":"objects","id":"dev_0_0","data":{"AI_0_1":{"comment":"Tank level"}}})", {}},
             {R"({"type":"fetch","topic":"objects","id":"nowhere"})", nullptr, WsRefusal::UnknownObject},
             {R"({"type":"fetch","topic":"objects"})", nullptr, WsRefusal::BadField},
         }) {
        const std::optional<std::string> reply = Ask(*page, c.request);
        if (c.reply != nullptr) {
            EXPECT_EQ(reply, std::string(c.reply) + "\n") << c.request;
        } else {
            EXPECT_EQ(RefusalOf(reply).code, static_cast<int>(c.code)) << c.request << " -> " << reply.value_or("");
        }
    }
    // The refused level left the last one set.
    EXPECT_EQ(server->GetLogAppender()->getThreshold(), log4cxx::Level::getWarn());
}

TEST_F(WsApiTest, WithoutItsDirectoryTheSvgReplyHasNoData) {
    Parse({"--svg.screens.path=" + (dir_ / "none").string()});
    Start("");
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"fetch","topic":"svg"})"), "{\"type\":\"data\",\"topic\":\"svg\"}\n");
}

const std::string kWebObjects =
    R"(<Object type="AI" id="T1"><MxValue id="T1_value"/><Buffer id="T1_buf"/></Object>)"
    R"(<Object type="DI" id="Pump &quot;A&quot; \ on"><MxValue id="P_value"/><Buffer id="P_buf"/></Object>)"
    R"(<Object type="DO" id="DO1"><MxValue id="DO1_value"/><Buffer id="DO1_buf"/><Filter class="Sink"/></Object>)"
    R"(<Object type="AO" id="AO1"><MxValue id="AO1_value"/><Filter class="Sink"/></Object>)"
    R"(<Object type="TX" id="TX1"/>)";

TEST_F(WsApiTest, SpontaneousPushesEveryBufferedEventOfEveryWebObjectOnce) {
    Start("<EnableEvents>1</EnableEvents>", kWebObjects);
    EXPECT_EQ(Objects().GetDigitalInputs().size(), 2u) << "TX joins the digital inputs";
    EXPECT_EQ(gateway->objects.size(), 4u) << "but not the gateway's list";
    auto subscribed = Page();
    auto other = Page();
    EXPECT_EQ(Ask(*subscribed, R"({"type":"fetch","topic":"spontaneous","id":"x","bEnabled":true})"),
              "{\"type\":\"data\",\"topic\":\"spontaneous\",\"id\":\"x\",\"bEnabled\":\"1\"}\n");
    EXPECT_EQ(Ask(*subscribed, R"({"type":"fetch","topic":"spontaneous","id":"x","bEnabled":"1"})"),
              "{\"type\":\"data\",\"topic\":\"spontaneous\",\"id\":\"x\",\"bEnabled\":\"1\"}\n");
    EXPECT_EQ(Ask(*other, R"({"type":"fetch","topic":"spontaneous","id":"y","bEnabled":false})"),
              "{\"type\":\"data\",\"topic\":\"spontaneous\",\"id\":\"y\",\"bEnabled\":\"0\"}\n");

    const ptime at(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
    buffers.at("T1_buf")->Push(Gateway::Value::MakeAnalogEvent(21.5, 0, at));
    buffers.at("T1_buf")->Push(Gateway::Value::MakeAnalogEvent(22, Gateway::Value::Bitmask::Invalid, ptime()));
    buffers.at("P_buf")->Push(Gateway::Value::MakeDigitalInputEvent(2, 0, at));
    EXPECT_EQ(subscribed->Next(),
              R"({"type":"data","topic":"event","seq":"1","id":"T1","v":"21.5","t":"1777888800000"})"
              "\n");
    EXPECT_EQ(subscribed->Next(), R"({"type":"data","topic":"event","seq":"2","id":"T1","v":"22","f":"Invalid "})"
                                  "\n");
    const Json pump = Parsed(subscribed->Next());
    EXPECT_EQ(pump.value("id", ""), "Pump \"A\" \\ on") << pump.dump();
    EXPECT_EQ(pump.value("v", ""), "2");
    EXPECT_TRUE(subscribed->SilentFor(300)) << "each event once";
    EXPECT_TRUE(other->SilentFor(0)) << "bEnabled false subscribes nothing";
}

TEST_F(WsApiTest, APageThatClosedLeavesTheSubscribersAtTheNextEvent) {
    Start("<EnableEvents>1</EnableEvents>", kWebObjects);
    auto stays = Page();
    auto leaves = Page();
    for (auto* page : {stays.get(), leaves.get()})
        Ask(*page, R"({"type":"fetch","topic":"spontaneous","id":"x","bEnabled":true})");
    auto& level = *Objects().GetAnalogInputs().front();
    EXPECT_EQ(level.SubscriberCount(), 2u);
    leaves->Close();
    EXPECT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 1; }, 10000));
    EXPECT_EQ(level.SubscriberCount(), 2u) << "closing walks no list";
    buffers.at("T1_buf")->Push(Gateway::Value::MakeAnalogEvent(1, 0, ptime()));
    EXPECT_TRUE(stays->Next().has_value());
    EXPECT_EQ(level.SubscriberCount(), 1u);
}

TEST_F(WsApiTest, WithoutEventsSpontaneousIsRefusedAndSubscribesNothing) {
    Start("", kWebObjects);
    auto page = Page();
    const Refusal refusal = RefusalOf(Ask(*page, R"({"type":"fetch","topic":"spontaneous","id":"x","bEnabled":true})"));
    EXPECT_EQ(refusal.code, static_cast<int>(Gateway::Web::WsRefusal::SwitchedOff));
    EXPECT_EQ(refusal.topic, "spontaneous");
    Settle(*page);
    EXPECT_EQ(page->Messages().size(), 2u);
    EXPECT_EQ(Objects().GetAnalogInputs().front()->SubscriberCount(), 0u);
}

// --- controls ----------------------------------------------------------------------------------

std::string ControlMessage(const std::string& vType, const std::string& id, const std::string& v, bool activation,
                           bool select, const std::string& t) {
    return R"({"type":"control","topic":"","vType":")" + vType + R"(","id":")" + id +
           R"(","bActivation":)" + (activation ? "true" : "false") + R"(,"bSelect":)" + (select ? "true" : "false") +
           R"(,"t":")" + t + R"(","v":)" + v + "}";
}

TEST_F(WsApiTest, AControlOperatesTheWebOutputWithItsBitsAndLocalTime) {
    Start(kUser + "<Timezone>EET+2EEST,M3.5.0/3,M10.5.0/4</Timezone>", kWebObjects);
    auto page = Page();
    LogCapture log;
    page->Send(ControlMessage("DO", "DO1", "2", true, true, "2026-05-04 12:00:00.5"));
    page->Send(ControlMessage("AO", "AO1", "12.5", false, false, "2026-01-10 12:00:00"));
    page->Send(ControlMessage("DI", "DO1", "2", true, false, "2026-05-04 12:00:00"));
    page->Send(ControlMessage("DO", "AO1", "2", true, false, "2026-05-04 12:00:00"));
    page->Send(ControlMessage("DO", "DO1", "2", true, false, "2026-03-29 03:30:00"));
    Settle(*page);

    const auto& digital = sinks.at("DO1_filter")->events;
    ASSERT_EQ(digital.size(), 1u);
    EXPECT_EQ(digital[0]->GetValue().GetUnsigned(), 2u);
    EXPECT_EQ(digital[0]->GetBits().Word(), 0x840u);
    EXPECT_EQ(digital[0]->GetTime(),
              ptime(boost::gregorian::date(2026, 5, 4), boost::posix_time::time_duration(9, 0, 0) +
                                                            boost::posix_time::milliseconds(500)));
    const auto& analog = sinks.at("AO1_filter")->events;
    ASSERT_EQ(analog.size(), 1u);
    EXPECT_DOUBLE_EQ(analog[0]->GetValue().GetDouble(), 12.5);
    EXPECT_EQ(analog[0]->GetBits().Word(), 0u);
    EXPECT_EQ(analog[0]->GetTime(), ptime(boost::gregorian::date(2026, 1, 10), boost::posix_time::hours(10)));

    EXPECT_TRUE(Logged(log, "Output find threw Object not found", "WARN"));
    EXPECT_TRUE(Logged(log, "Web control of DO1 (DO 2, bits 0x840) by user operator", "INFO"));
    // The controls passed on are not answered; those that are not are refused: a DI, an AO
    // as DO, a local time the clock change skips.
    const std::vector<std::string> messages = page->Messages();
    ASSERT_EQ(messages.size(), 4u);
    using Gateway::Web::WsRefusal;
    const WsRefusal expected[] = {WsRefusal::BadField, WsRefusal::UnknownObject, WsRefusal::BadField};
    for (int i = 0; i < 3; ++i) {
        const Refusal refusal = RefusalOf(messages[i]);
        EXPECT_EQ(refusal.code, static_cast<int>(expected[i])) << messages[i];
        EXPECT_EQ(refusal.type, "control") << messages[i];
    }
}

TEST_F(WsApiTest, WithOutputsForbiddenOrNoUserAControlDoesNothingAndIsRefusedLoggingNothingAboveDebug) {
    using Gateway::Web::WsRefusal;
    for (const auto& [children, code] : std::vector<std::pair<std::string, WsRefusal>>{
             {kUser + "<ForbidOutputs>1</ForbidOutputs>", WsRefusal::SwitchedOff}, {std::string(), WsRefusal::NoAccess}}) {
        sinks.clear();
        Start(children, kWebObjects);
        auto page = Page();
        LogCapture log("test.web", log4cxx::Level::getInfo());
        const Refusal refusal = RefusalOf(Ask(*page, ControlMessage("DO", "DO1", "2", true, true, "2026-05-04 12:00:00")));
        EXPECT_EQ(refusal.code, static_cast<int>(code)) << children;
        EXPECT_EQ(refusal.type, "control") << children;
        EXPECT_TRUE(sinks.at("DO1_filter")->events.empty()) << children;
        // (The buffer clean-up thread of the new web server may still say that it started.)
        EXPECT_EQ(log.Count("control") + log.Count("DO1"), 0u) << ::testing::PrintToString(log.Lines());
    }
}

// --- protocols' web API ------------------------------------------------------------------------

TEST_F(WsApiTest, AProtocolAnswersLaterOnTheConnectionThatAskedReadingItsOwnTopic) {
    Start(kUser);
    WaitingProtocol protocol(channel.get(), nullptr, XmlConfig::XMLNodeExt("<Device id=\"dev_9\"><Protocol/></Device>"));
    Gateway::ObjectLocator::Add(new Gateway::TemplateId<CProtocol>("iec_1", &protocol), "iec_1");
    auto asking = Page();
    auto other = Page();
    asking->Send(R"({"type":"fetch","topic":"protocol","id":"iec_1","ptopic":"get_server_directory","data":{"path":"LD1"}})");
    ASSERT_TRUE(WaitUntil([&] { return protocol.First() != nullptr; }, 10000));
    const WebRequestPtr request = protocol.First();
    EXPECT_EQ(request->GetRequest().get<std::string>("topic"), "get_server_directory");
    EXPECT_EQ(request->RequestTree().get<std::string>("data.path"), "LD1");
    EXPECT_EQ(request->GetUser(), "operator");
    EXPECT_TRUE(request->MayChange());
    EXPECT_EQ(Ask(*asking, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n") << "the page is not kept waiting";

    boost::property_tree::ptree answer = request->GetRequest();
    answer.erase("data");
    answer.put("data", 42);
    std::thread([&] { request->SendAnswer(answer); }).join();
    const Json got = Parsed(asking->Next());
    EXPECT_EQ(got.value("topic", ""), "get_server_directory") << got.dump();
    EXPECT_EQ(got.value("data", ""), "42") << "every scalar a string";
    EXPECT_TRUE(other->SilentFor(200));

    asking->Close();
    LogCapture log;
    EXPECT_NO_THROW(request->Reply(answer));
    EXPECT_NO_THROW(request->Send("late"));
    EXPECT_EQ(log.Records().size(), 0u) << "a late answer is dropped without a word";
}

TEST_F(WsApiTest, TheProtocolsConfigTopicAnswersThroughTheBase) {
    Start("");
    lumox::test::RecordingProtocol protocol(
        channel.get(), nullptr, XmlConfig::XMLNodeExt("<Device id=\"dev_9\"><Protocol><Type>Modbus</Type></Protocol></Device>"));
    Gateway::ObjectLocator::Add(new Gateway::TemplateId<CProtocol>("mb_1", &protocol), "mb_1");
    Gateway::ObjectLocator::Add(new Gateway::TemplateId<int>("not_a_protocol", nullptr), "not_a_protocol");
    auto page = Page();
    const Json config = Parsed(Ask(*page, R"({"type":"fetch","topic":"protocol","id":"mb_1","ptopic":"config"})"));
    EXPECT_EQ(config.value("type", ""), "oapi") << config.dump();
    EXPECT_EQ(config.value("sProtocolType", ""), "Modbus") << config.dump();
    LogCapture log;
    page->Send(R"({"type":"fetch","topic":"protocol","id":"nowhere","ptopic":"config"})");
    page->Send(R"({"type":"fetch","topic":"protocol","id":"not_a_protocol","ptopic":"config"})");
    Settle(*page);
    EXPECT_EQ(log.CountExactly("Refused \"fetch\" \"protocol\" from the page of 127.0.0.1: IdNotFound 'nowhere'", "WARN"),
              1u);
    EXPECT_EQ(log.CountExactly(
                  "Refused \"fetch\" \"protocol\" from the page of 127.0.0.1: IdNotFound 'not_a_protocol'", "WARN"),
              1u);
}

// --- oapi --------------------------------------------------------------------------------------

std::string SystemCommand(const std::string& command) {
    return R"({"type":"oapi","topic":"system","id":"sys","command":")" + command + R"("})";
}

TEST_F(WsApiTest, SystemCommandsAskTheGatewayAndEchoTheRequest) {
    Parse({"--webserver.upload.path=" + (dir_ / "upload").string()});
    lumox::test::InstallRecordingFactories(sinks, buffers);
    dir_.Write("upload/firmware.new.web.7z.tmp", "firmware");
    Start(kUser);
    auto page = Page();
    LogCapture log;
    EXPECT_EQ(Ask(*page, SystemCommand("reset-2")), SystemCommand("reset-2") + "\n");
    EXPECT_EQ(Ask(*page, SystemCommand("reboot")), SystemCommand("reboot") + "\n");
    EXPECT_EQ(Ask(*page, SystemCommand("apply-file-conf")), SystemCommand("apply-file-conf") + "\n");
    EXPECT_TRUE(Logged(log, "apply-file-conf error: No such file or directory", "ERROR"));
    EXPECT_EQ(Ask(*page, SystemCommand("apply-file-fw")), SystemCommand("apply-file-fw") + "\n");
    EXPECT_EQ(lumox::test::TempDir::Read(dir_ / "upload/firmware.new.web.7z"), "firmware");
    EXPECT_FALSE(fs::exists(dir_ / "upload/firmware.new.web.7z.tmp"));
    EXPECT_EQ(api->Resets(), (std::vector<int>{2, 100, 100}));
    EXPECT_TRUE(Logged(log, "System command reboot by user operator", "INFO"));

    EXPECT_EQ(Ask(*page, SystemCommand("format")),
              R"({"type":"oapi","topic":"nomatch","data":{"type":"oapi","topic":"system","id":"sys","command":"format"}})"
              "\n");
    log.Clear();
    EXPECT_EQ(Ask(*page, R"({"type":"oapi","topic":"other","id":"x"})"),
              R"({"type":"oapi","topic":"nomatch","data":{"type":"oapi","topic":"other","id":"x"}})"
              "\n");
    EXPECT_EQ(log.Count("oapi threw"), 0u);
}

TEST_F(WsApiTest, WithOutputsForbiddenOrNoUserSystemCommandsHaveNoAccess) {
    for (const std::string& children : {kUser + "<ForbidOutputs>1</ForbidOutputs>", std::string()}) {
        Start(children);
        auto page = Page();
        LogCapture log;
        EXPECT_EQ(Ask(*page, SystemCommand("reboot")),
                  R"({"type":"oapi","topic":"nomatch","data":{"type":"oapi","topic":"system","id":"sys","command":"reboot"}})"
                  "\n")
            << children;
        EXPECT_TRUE(Logged(log, "oapi threw: no access", "WARN")) << children;
        EXPECT_TRUE(api->Resets().empty()) << children;
    }
}

TEST_F(WsApiTest, WithFileTransferForbiddenAnUploadIsNotAppliedButTheRequestIsEchoed) {
    Parse({"--webserver.upload.path=" + (dir_ / "upload").string()});
    lumox::test::InstallRecordingFactories(sinks, buffers);
    dir_.Write("upload/firmware.new.web.7z.tmp", "firmware");
    Start(kUser + "<ForbidFileTransfer>1</ForbidFileTransfer>");
    auto page = Page();
    EXPECT_EQ(Ask(*page, SystemCommand("apply-file-fw")), SystemCommand("apply-file-fw") + "\n");
    EXPECT_TRUE(fs::exists(dir_ / "upload/firmware.new.web.7z.tmp"));
    EXPECT_TRUE(api->Resets().empty());
}

TEST_F(WsApiTest, AWebObjectsBufferAnswersItsRequest) {
    Gateway::Database::SetBufferFactory([](const std::string&, const XmlConfig::XMLNodeExt& element, const std::string&,
                                           bool, bool) {
        return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(
            std::make_unique<Gateway::Database::MemoryBuffer>(element));
    });
    // The web server's buffer cleanup erases events older than its maximum age: the clock stands
    // a minute after the event, so the event stays for the request.
    const ptime at(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
    FreezeClock(at + boost::posix_time::minutes(1));
    Start("", kWebObjects);
    auto& level = *Objects().GetAnalogInputs().front();
    level.GetBuffer()->Push(Gateway::Value::MakeAnalogEvent(3.25, 0, at));
    auto page = Page();
    const Json dump = Parsed(Ask(*page, R"({"type":"oapi","topic":"object","id":"T1","name":"buffer"})"));
    EXPECT_EQ(dump.value("topic", ""), "object") << dump.dump();
    ASSERT_TRUE(dump.contains("data")) << dump.dump();
    EXPECT_EQ(dump["data"]["0"].value("v", ""), "3.25") << dump.dump();
    EXPECT_EQ(dump["data"]["0"].value("t", ""), "1777888800000") << dump.dump();

    LogCapture log;
    EXPECT_EQ(Parsed(Ask(*page, R"({"type":"oapi","topic":"object","id":"T1","name":"other"})")).value("topic", ""),
              "nomatch");
    EXPECT_EQ(Parsed(Ask(*page, R"({"type":"oapi","topic":"object","id":"AO1","name":"buffer"})")).value("topic", ""),
              "nomatch")
        << "an object without buffer";
    EXPECT_EQ(Parsed(Ask(*page, R"({"type":"oapi","topic":"object","id":"nowhere","name":"buffer"})")).value("topic", ""),
              "nomatch");
    EXPECT_EQ(log.CountExactly("oapi threw: Object not found", "WARN"), 1u);
}

// --- formula -----------------------------------------------------------------------------------

TEST_F(WsApiTest, FormulasGetAnErrorUntilTheEditorIsBoundAndChangesNeedAUser) {
    Start("");
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"formula","topic":"list"})"),
              R"({"type":"formula","topic":"list","status":"error","error":"formula API not initialised"})"
              "\n");
    EXPECT_EQ(Ask(*page, R"({"type":"formula"})"),
              R"({"type":"formula","topic":"","status":"error","error":"formula API not initialised"})"
              "\n");
    EXPECT_EQ(Ask(*page, R"({"type":"formula","topic":"save"})"),
              R"({"type":"formula","topic":"save","status":"error","error":"no access"})"
              "\n");
}

TEST_F(WsApiTest, ABoundFormulaEditorAnswersInItsOwnJson) {
    Start(kUser);
    server->GetServices().formulaApi = [](const nlohmann::json& message) {
        return nlohmann::json{{"type", "formula"}, {"topic", message.value("topic", "")}, {"n", 3}};
    };
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"formula","topic":"save"})"), R"({"n":3,"topic":"save","type":"formula"})");
}

// --- changing families -------------------------------------------------------------------------

TEST(WsAccess, FamiliesThatChangeSomethingAreKnownByTypeAndTopic) {
    using Gateway::Web::ChangesSomething;
    EXPECT_TRUE(ChangesSomething("control", ""));
    EXPECT_TRUE(ChangesSomething("oapi", "system"));
    EXPECT_FALSE(ChangesSomething("oapi", "object"));
    EXPECT_TRUE(ChangesSomething("config", "simulation"));
    EXPECT_TRUE(ChangesSomething("simulate", "event"));
    EXPECT_TRUE(ChangesSomething("formula", "save"));
    EXPECT_TRUE(ChangesSomething("formula", "delete"));
    EXPECT_FALSE(ChangesSomething("formula", "list"));
    EXPECT_TRUE(ChangesSomething("fetch", "log.capture.level"));
    EXPECT_TRUE(ChangesSomething("fetch", "pcap_start"));
    EXPECT_FALSE(ChangesSomething("fetch", "protocol")) << "each protocol checks MayChange itself";
    EXPECT_FALSE(ChangesSomething("fetch", "spontaneous"));
}

}  // namespace
