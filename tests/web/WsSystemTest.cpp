// The status page's messages on the websocket, in process: "system" with the unit's settings,
// its network interfaces (their link state from a sysfs root of the test) and the web server's
// switches; "rtu-time" on an injected clock; "chat" between pages; and the metrics batches.
#include "WsPagesFixture.h"

#include "protocol/Clock.h"
#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "web/WebSetup.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/formatters.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

using namespace webtest;
using boost::posix_time::ptime;
using lumox::test::LogCapture;

namespace {

// Asks a web server in process for what the status page shows and checks the answers as a browser
// would receive them. Options, settings and the clock are prepared before Start, then logged-in
// pages send their requests and read the replies. Replies whose field order matters are parsed as
// ordered_json, which keeps the order on the wire, where plain json would sort the names. The chat
// and metrics tests open several pages to see who receives what, and the last test calls the setup
// text function directly, without a server.
class WsSystemTest : public WsPagesFixture {
protected:
    // The next message of the page that is not a metrics batch.
    static nlohmann::ordered_json NextReply(WsTestClient& page) {
        // Ends with a reply or when Next() gives nothing. Text that is not JSON does not throw
        // here: parse returns a discarded value, which is no object and goes back to the caller.
        // The object check must come first, because value() throws on anything else.
        for (;;) {
            const std::optional<std::string> text = page.Next();
            if (!text) return "(no message)";
            auto message = nlohmann::ordered_json::parse(*text, nullptr, false);
            if (message.is_object() && message.value("type", "") == "metrics_batch") continue;
            return message;
        }
    }
};

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(WsSystemTest, SystemListsTheUnitItsInterfacesWithTheirLinkAndTheSwitches) {
    // Only the link state comes from this directory. The address and mask expected below are those
    // of the machine's real loopback interface.
    dir_.Write("sys/class/net/lo/carrier", "0\n");
    Parse({"--path.sys=" + (dir_ / "sys").string()});
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("software-version", std::string("6.1.0"));
    settings.Set("sys.bootcount", boost::any(uint32_t(17)));
    Start(kUser + "<ForbidOutputs>1</ForbidOutputs><ForbidFileTransfer>1</ForbidFileTransfer>"
                  "<EnableEvents>1</EnableEvents><EnableConfig>1</EnableConfig>");
    auto page = Page();
    page->Send(R"({"type":"fetch","topic":"system"})");
    const nlohmann::ordered_json reply = NextReply(*page);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const std::vector<std::string> keys = Keys(reply);
    ASSERT_GE(keys.size(), 6u) << reply.dump();
    // The order is part of the check: the unit's fields come first and the switches last, with the
    // interfaces listed by name between them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"type", "topic", "uptime", "software-version"}))
        << "no product: uptime follows the topic";
    EXPECT_EQ(reply.value("bootcount", ""), "17");
    ASSERT_TRUE(reply.contains("lo")) << reply.dump();
    const auto& lo = reply["lo"];
    EXPECT_EQ(lo.value("address", ""), "127.0.0.1") << lo.dump();
    EXPECT_EQ(lo.value("mask", ""), "255.0.0.0") << lo.dump();
    EXPECT_EQ(lo.value("link", ""), "Cable unplugged") << lo.dump();
    // The counts depend on the machine's traffic, so only their presence is checked.
    for (const char* counter : {"rxpackets", "txpackets", "rxbytes", "txbytes"})
        EXPECT_TRUE(lo.contains(counter)) << counter << " " << lo.dump();
    const std::vector<std::string> wsconf(keys.end() - 10, keys.end());
    EXPECT_EQ(wsconf, (std::vector<std::string>{"wsconf-control-outputs", "wsconf-file-transfer", "wsconf-logging",
                                                "wsconf-syslog", "wsconf-events", "wsconf-generate-info",
                                                "wsconf-configuration", "wsconf-custom-content",
                                                "wsconf-web-configuration", "wsconf-ssl"}));
    // The two Forbid options come out inverted: a value of 1 in the setup is reported as "0",
    // meaning not allowed. The Enable options keep their sense.
    EXPECT_EQ(reply.value("wsconf-control-outputs", ""), "0");
    EXPECT_EQ(reply.value("wsconf-file-transfer", ""), "0");
    EXPECT_EQ(reply.value("wsconf-events", ""), "1");
    EXPECT_EQ(reply.value("wsconf-configuration", ""), "1");
    EXPECT_EQ(reply.value("wsconf-web-configuration", ""), "1");
    EXPECT_EQ(reply.value("wsconf-ssl", ""), "0");
}

TEST_F(WsSystemTest, TheLinkStateComesFromTheCarrierFile) {
    struct Case {
        const char* carrier;  // null: no file
        const char* link;
    };
    // A missing file must give "DOWN" and not "Cable unplugged", which is kept for a carrier that
    // reads 0.
    for (const Case& c : {Case{"1\n", "OK"}, Case{"0\n", "Cable unplugged"}, Case{nullptr, "DOWN"}}) {
        // A new root for each case, so the case without a file cannot find the carrier of the case
        // before it.
        lumox::test::TempDir sys;
        if (c.carrier != nullptr) sys.Write("class/net/lo/carrier", c.carrier);
        Parse({"--path.sys=" + sys.Path().string()});
        Start("");
        auto page = Page();
        page->Send(R"({"type":"fetch","topic":"system"})");
        const nlohmann::ordered_json reply = NextReply(*page);
        EXPECT_EQ(reply["lo"].value("link", ""), c.link) << reply.dump();
    }
}

TEST_F(WsSystemTest, RtuTimeShowsThirtyHoursOfUptimeAsThirtyHours) {
    ptime now(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
    // The clock reads the local variable by reference, so moving it forward below is seen without
    // setting the clock again. It is set before Start so that the uptime counts from the injected
    // time.
    protocol::SetClock([&] { return now; });
    Start("");
    now += boost::posix_time::hours(30) + boost::posix_time::seconds(5);
    // Opened after the jump, so that its session is stamped with the new time and is not thirty
    // hours old.
    auto page = Page();
    page->Send(R"({"type":"fetch","topic":"rtu-time"})");
    const nlohmann::ordered_json reply = NextReply(*page);
    EXPECT_EQ(Keys(reply), (std::vector<std::string>{"type", "topic", "uptime", "time", "date"})) << reply.dump();
    // The hours run on past a day: 30 hours and 5 seconds must not become 06:00:05.
    EXPECT_EQ(reply.value("uptime", ""), "30:00:05");
    // The expected text goes through the machine's own time zone, so the test holds in any zone.
    // With the zone at UTC it is 16:00:05 on 5 May 2026.
    const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(now);
    EXPECT_EQ(reply.value("time", ""), boost::posix_time::to_simple_string(local.time_of_day()));
    EXPECT_EQ(reply.value("date", ""), boost::gregorian::to_simple_string(local.date()));
}

TEST_F(WsSystemTest, AChatReachesEveryOtherPageByteForByte) {
    Start("");
    auto sender = Page();
    auto first = Page();
    auto second = Page();
    // The space after the comma, the escaped quotes, the check mark and the unsorted names would
    // not all survive parsing and writing again, so equality shows the text is passed on as it
    // came.
    const std::string chat = R"({"type":"chat", "text":"Pump \"A\" starts ✓", "from":"op"})";
    sender->Send(chat);
    EXPECT_EQ(first->Next(), chat);
    EXPECT_EQ(second->Next(), chat);
    const std::string binary = R"({"type":"chat","n":1})";
    sender->Send(binary, WsTestClient::Frame::Binary);
    EXPECT_EQ(first->Next(), binary);
    Settle(*sender);
    // The one message is the pong that Settle waited for.
    EXPECT_EQ(sender->Messages().size(), 1u) << "the sender gets nothing back";

    LogCapture log;
    // The text alone is exactly kMaxChatBytes long. The 25 bytes of JSON around it take the
    // message over the limit, so the limit covers the whole message.
    const std::string tooLong = R"({"type":"chat","text":")" + std::string(WebServer::kMaxChatBytes, 'x') + "\"}";
    // The search starts after the messages already received, and a code other than 0 picks the
    // refusal out from anything else that arrives.
    std::size_t from = sender->Messages().size();
    sender->Send(tooLong);
    const Refusal refusal =
        RefusalOf(sender->WaitFor([](const std::string& m) { return RefusalOf(m).code != 0; }, from));
    EXPECT_EQ(refusal.code, static_cast<int>(Gateway::Web::WsRefusal::TooLarge));
    EXPECT_EQ(refusal.type, "chat");
    sender->Send(chat);
    EXPECT_EQ(first->Next(), chat) << "the long message is not relayed";
    EXPECT_EQ(log.Count("not relayed"), 1u);
}

// A page's chat is read only as fast as it may be relayed: what it sends beyond its allowance,
// or beyond that of all pages together (counted for each page a message goes to), waits in its
// own connection and then reaches every other page, in order and unchanged. Without a bound all
// of it goes at once.
TEST_F(WsSystemTest, AChatIsReadOnlyAsFastAsItMayBeRelayed) {
    struct Case {
        const char* name;
        unsigned pageKib;   // webserver.websocket.chat-kib-per-sec
        unsigned totalKib;  // webserver.websocket.chat-total-kib-per-sec
        double leastSeconds;  // until the last message can have been relayed
    };
    // Ten messages of 16 000 bytes, each counted with 256 bytes more, to two pages; an allowance
    // starts with a burst of one largest message (64 KiB and 256 bytes) at least, and the tenth
    // goes once nine messages' cost beyond the burst has come back.
    const double cost = 16000 + 256;
    // In messages: one page's burst of 65792 covers four at 16256 each, and the fifth has to wait.
    // Against the allowance of all pages a message costs 32512, once for each receiver, so only
    // two go at once.
    const double burst = 65536 + 256;
    // The least times come to about 2.46, 3.46, 4.91 and 0 seconds. In the third case the total
    // alone would hold the chats for only about 0.22 seconds, so the page's allowance decides.
    const Case cases[] = {
        {"a page's allowance", 32, 0, (9 * cost - burst) / (32 * 1024)},
        {"the allowance of all pages", 0, 64, (9 * 2 * cost - burst) / (64 * 1024)},
        {"both, the page's the smaller", 16, 1024, (9 * cost - burst) / (16 * 1024)},
        {"no bound", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parse({"--webserver.websocket.chat-kib-per-sec=" + std::to_string(c.pageKib),
               "--webserver.websocket.chat-total-kib-per-sec=" + std::to_string(c.totalKib)});
        Start("");
        auto sender = Page();
        auto first = Page();
        auto second = Page();
        Settle(*sender);
        std::vector<std::string> sent;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            const std::string head = R"({"type":"chat","n":)" + std::to_string(i) + R"(,"text":")";
            // The filling makes each message exactly 16000 bytes: the head is 29 bytes and the end
            // 2, which leaves 15969. Each message has its own letter, from a to j, so a swapped or
            // mixed one shows in the comparison.
            sent.push_back(head + std::string(16000 - head.size() - 2, static_cast<char>('a' + i)) + "\"}");
            sender->Send(sent.back());
        }
        for (auto* page : {first.get(), second.get()}) {
            for (const std::string& chat : sent) {
                // The explicit wait leaves room for the slowest case, where the last chat is held
                // back for almost five seconds.
                const std::optional<std::string> got = page->Next(30000);
                ASSERT_TRUE(got.has_value()) << chat.substr(0, 24);
                EXPECT_EQ(*got, chat);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only a lower bound, with 5 percent of slack for timing, so a slow machine cannot fail
        // the test. For the first case it is about 2.33 seconds.
        EXPECT_GE(seconds, c.leastSeconds * 0.95);
        // The pong comes after the sender's chats have been handled, so a refusal of one of them
        // would be among its messages by now.
        Settle(*sender);
        for (const std::string& message : sender->Messages())
            EXPECT_EQ(RefusalOf(message).code, 0) << "nothing is refused: " << message;
        std::printf("%s: ten chats in %.2f s (at least %.2f)\n", c.name, seconds, c.leastSeconds);
    }
}

TEST_F(WsSystemTest, MetricsArriveOnOpenInNameOrderAndAtEachEmissionThatChangedSomething) {
    auto& metrics = MetricsRegistry::Instance();
    Start("");
    auto quiet = Page();
    EXPECT_EQ(Ask(*quiet, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n") << "an empty registry sends nothing on open";

    // Set against the order of their names, so the sorted batch below cannot come from the order
    // of setting. Setting alone sends nothing: the quiet page gets its first batch only from an
    // emission.
    MetricsRegistry::Set("protocol_timeouts_total", 2);
    MetricsRegistry::Set("control_commands_total", 1);
    auto page = Page();
    const nlohmann::ordered_json first = nlohmann::ordered_json::parse(page->Next().value_or("null"));
    EXPECT_EQ(Keys(first), (std::vector<std::string>{"type", "timestamp", "server_start_timestamp", "metrics"}))
        << first.dump();
    EXPECT_EQ(first["metrics"].dump(), R"({"control_commands_total":"1","protocol_timeouts_total":"2"})");
    EXPECT_TRUE(std::regex_match(first.value("timestamp", ""), std::regex("[0-9]{8}T[0-9]{6}"))) << first.dump();
    EXPECT_TRUE(std::regex_match(first.value("server_start_timestamp", ""), std::regex("[0-9]{8}T[0-9]{6}")));

    const std::vector<std::string> listed = {"control_commands_total", "protocol_timeouts_total"};
    // The batch a page gets on opening does not count as an emission, so both values still pass as
    // changed although one page already has them.
    metrics.EmitChanged(listed);  // the first emission finds both changed
    for (auto* each : {quiet.get(), page.get()})
        EXPECT_EQ(Parsed(each->Next()).value("type", ""), "metrics_batch");
    metrics.EmitChanged(listed);  // nothing changed: nothing sent
    IncrementMetricCounter("control_commands_total");
    metrics.EmitChanged(listed);
    for (auto* each : {quiet.get(), page.get()}) {
        const nlohmann::json batch = Parsed(each->Next());
        // This also proves that the second emission sent nothing. A batch from it would have been
        // read here first, with the value still "1".
        EXPECT_EQ(batch["metrics"].value("control_commands_total", ""), "2") << batch.dump();
    }

    MetricsRegistry::Snapshot empty;
    server->BroadcastMetricsBatch(empty);
    // Without metrics the field is an empty string, not an empty object. The default "?" keeps a
    // missing field from passing as that.
    EXPECT_EQ(nlohmann::json::parse(page->Next().value_or("null")).value("metrics", "?"), "");
}

TEST_F(WsSystemTest, GrepRegexAnswersFromTheSetupFileOrWithItsError) {
    Parse({"--conf.xml.path=" + (dir_ / "etc/setup.xml").string()});
    Start("");
    auto page = Page();
    // The setup file does not exist yet. The answer still carries the type and the id asked for,
    // so the page can match the error to its request.
    const nlohmann::json missing = Parsed(Ask(*page, R"({"type":"grep_regex","id":"AI_0"})"));
    EXPECT_EQ(missing.value("type", ""), "grep_regex");
    EXPECT_EQ(missing.value("id", ""), "AI_0");
    EXPECT_EQ(missing.value("error", "").rfind("cannot open setup xml: ", 0), 0u) << missing.dump();

    // Written while the server runs and after a failed search, so the next search has to open the
    // file anew.
    dir_.Write("etc/setup.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><Setup device="Gateway"><Device id="Gateway"><Channel id="chan_0">)"
               R"(<Device id="dev_0_0"><Objects><Object type="AI" id="AI_0_1" comment="Tank level"><Address>40001</Address>)"
               R"(<MxValue id="AI_0_1_value"/></Object></Objects></Device></Channel></Device></Setup>)");
    // The search text occurs only in the object's comment, "Tank level", yet the answer must hold
    // the object's id.
    const nlohmann::json found = Parsed(Ask(*page, R"({"type":"grep_regex","id":"Tank"})"));
    EXPECT_FALSE(found.contains("error")) << found.dump();
    EXPECT_NE(found.value("regex", "").find("AI_0_1"), std::string::npos) << found.dump();
}

// Every example's setup begins with a comment before <Setup>: the search reads past it, as past
// the declaration, processing instructions and a document type.
TEST_F(WsSystemTest, GrepRegexReadsASetupWhoseElementFollowsCommentsAndInstructions) {
    const std::string example = lumox::test::TempDir::Read(lumox::test::SourcePath("examples/web-road/setup.xml"));
    // Guards the test's own premise: if the example lost its leading comment, the search below
    // would pass without showing anything.
    ASSERT_NE(example.find("<!--"), std::string::npos);
    ASSERT_LT(example.find("<!--"), example.find("<Setup"));
    // The extra instruction and document type go directly before the root element. What the
    // example has ahead of it stays in front, so an XML declaration there still follows the byte
    // order mark at once, the only thing XML lets precede it.
    dir_.Write("etc/setup.xml", "\xEF\xBB\xBF" + example.substr(0, example.find("<Setup")) +
                                    "<?editor saved?>\n<!DOCTYPE Setup>\n" + example.substr(example.find("<Setup")));
    Parse({"--conf.xml.path=" + (dir_ / "etc/setup.xml").string()});
    Start("");
    auto page = Page();
    const nlohmann::json found = Parsed(Ask(*page, R"({"type":"grep_regex","id":"Tank"})"));
    EXPECT_FALSE(found.contains("error")) << found.dump();
    // Relies on the example: it must keep an object AI_0_1 that a search for "Tank" finds.
    EXPECT_NE(found.value("regex", "").find("AI_0_1"), std::string::npos) << found.dump();
}

TEST(WebSetupText, TheRootElementFollowsWhatComesBeforeIt) {
    using Gateway::Web::RootElementOffset;
    EXPECT_EQ(RootElementOffset("<Setup/>"), 0u);
    EXPECT_EQ(RootElementOffset("<?xml version=\"1.0\"?>\n<Setup/>"), 22u);
    // The <b> inside the comment is not taken for an element. The comments take 14 and 10 bytes
    // and the blanks 3, which gives 27.
    EXPECT_EQ(RootElementOffset("<!-- a <b> -->\n <!-- c -->\t<Setup/>"), 27u);
    // The byte order mark counts in the offset: 3 bytes, then 7, 8 and 16 for the three
    // constructs, 34 in all.
    EXPECT_EQ(RootElementOffset("\xEF\xBB\xBF<?xml?><?pi x?><!DOCTYPE Setup><Setup/>"), 34u);
    // With no root element to find, the result is the length of the text, here 26 and below 2,
    // which is still a valid position for substr.
    EXPECT_EQ(RootElementOffset("<!-- never closed <Setup/>"), 26u);
    EXPECT_EQ(RootElementOffset("  "), 2u);
}

}  // namespace
