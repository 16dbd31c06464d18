// The documents the web pages poll, through curl with digest authentication on the public port:
// log slices, the setup without passwords, the token, the websocket port, the web objects'
// values and the light sensor; every XML document parses with xmllint whatever the logs and
// comments hold.
#include "CurlFetch.h"
#include "WebFixture.h"

#include "database/Bitmask.h"
#include "database/Events.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"
#include "web/HttpExports.h"
#include "web/WebServerServices.h"

#include "database/HolderAccess.h"
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace webtest;
using lumox::test::CommandOutput;
using lumox::test::TempDir;
using Gateway::Value::Bitmask;

namespace {

// Each test that starts the server appends these to kUser as the children of the web device.
const std::string kSwitches = "<EnableLogging>1</EnableLogging><EnableEvents>1</EnableEvents><EnableConfig>1</EnableConfig>";
// The comments are chosen for the checks below: T1 holds the characters XML reserves, "Pump 1"
// also begins "Pump 12" so that a filter can match one or both, and D1 ends in two asterisks of
// which the last values show one. D2 never gets a value, and T2 has the address 8 that SetUp names
// for the sensor.
const std::string kObjects =
    R"(<Object type="AI" id="T1" comment="Pump 1 &quot;&lt;&amp;&apos; level"><Address>7</Address><MxValue id="T1_value"/></Object>)"
    R"(<Object type="AI" id="T2" comment="Pump 12 flow"><Address>8</Address><MxValue id="T2_value"/></Object>)"
    R"(<Object type="DI" id="D1" comment="a&lt;b &amp; c**"><Address>3</Address><MxValue id="D1_value"/></Object>)"
    R"(<Object type="DI" id="D2" comment="never set"><Address>4</Address><MxValue id="D2_value"/></Object>)";

class HttpExportsTest : public WebFixture {
protected:
    // Both log paths lead into the test's own directory, so the tests decide what console.log and
    // error.log hold.
    void SetUp() override {
        Parse({"--log.lumox.path=" + (work_ / "log").string(), "--log.var.path=" + (work_ / "varlog").string(),
               "--webserver.kvtn.cls.addr=8"});
        fs::create_directories(work_ / "log");
        fs::create_directories(work_ / "varlog");
    }
    // The setup text is handed over before CoreConfigured, and the daemon is expected to run once
    // that call returns. The port is picked first because Make needs it and the caller fetches
    // from it.
    uint16_t Start(const std::string& children, const std::string& objects = kObjects) {
        const uint16_t port = FreePortNumber();
        Make(WebDevice(children, objects), port);
        Gateway::Web::TakeSetupTextOnce([&] { return node.createXMLString(0); });
        server->CoreConfigured();
        EXPECT_TRUE(server->IsDaemonRunning());
        return port;
    }
    // Curl reads its cookies from the same jar it writes them to, so successive calls in a test
    // stay in one session; the token test depends on that.
    Fetched Get(uint16_t port, const std::string& path) {
        const std::string jar = (work_ / "jar").string();
        return Fetch(work_, port, path, "--digest -u 'operator:s3cret-Pw!' -c '" + jar + "' -b '" + jar + "'");
    }
    template <class Object>
    static void SetValue(Object& object, const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
        Gateway::Database::StoreHolder(object.GetValueHolder(), event);
    }
    // Stores values straight into the objects' holders, with no device behind them. The indexes
    // follow the order in kObjects: analog 0 is T1, analog 1 is T2, digital 0 is D1. D2 stays
    // unset on purpose, to show what an object without a value looks like.
    void FeedValues() {
        auto& objects = *server->GetServices().objects;
        const boost::posix_time::ptime at(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
        SetValue(*objects.GetAnalogInputs().at(0),
                 Gateway::Value::MakeAnalogEvent(12.5, Bitmask::Invalid | Bitmask::NotTopical, at));
        SetValue(*objects.GetAnalogInputs().at(1), Gateway::Value::MakeAnalogEvent(0.25, 0, at));
        // A default ptime is not a date, which the last values print as time "n/a".
        SetValue(*objects.GetDigitalInputs().at(0),
                 Gateway::Value::MakeDigitalInputEvent(1, 0, boost::posix_time::ptime()));
    }
    // Whether xmllint reads the text as well-formed XML.
    bool Parses(const std::string& text) {
        work_.Write("doc.xml", text);
        // Error output is merged into the text compared, so a warning from xmllint fails the check
        // even when its exit status is 0.
        return CommandOutput("xmllint --noout '" + (work_ / "doc.xml").string() + "' 2>&1; echo rc=$?") == "rc=0\n";
    }

    TempDir work_;
};

std::vector<std::string> Entries(const std::string& body) {
    std::vector<std::string> entries;
    // The lazy group stops at the first end of an entry; a greedy one would swallow everything
    // from the first entry to the last. The text comes back raw, so a CDATA section split inside
    // an entry would still show its inner markers.
    const std::regex entry("<entry><!\\[CDATA\\[(.*?)\\]\\]></entry>");
    for (std::sregex_iterator i(body.begin(), body.end(), entry), end; i != end; ++i) entries.push_back((*i)[1]);
    return entries;
}

std::string Handle(const std::string& body) {
    std::smatch m;
    // A missing handle gives "(none)", which equals no number, so the comparison in the test fails
    // and shows it.
    return std::regex_search(body, m, std::regex("<queryHandle>([0-9]+)</queryHandle>")) ? m[1].str() : "(none)";
}

TEST_F(HttpExportsTest, TheConsoleLogComesInSlicesAfterTheLineCountThePageSaw) {
    std::string ten;
    // The file has 20 lines, but the handle counts only the 10 long enough, so the expected handle
    // is 10.
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\nok\n";  // "ok" is too short to count
    work_.Write("log/console.log", ten);
    const uint16_t port = Start(kUser + kSwitches);
    struct Case {
        const char* query;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {"?qh=7", {"line 8", "line 9", "line 10"}},
        {"?qh=10", {}},
        {"?qh=0", {"line 10"}},
        {"?qh=", {"line 10"}},
    };
    for (const Case& c : cases) {
        const Fetched r = Get(port, std::string("/vx3log.xml") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(Entries(r.body), c.entries) << c.query << " " << r.body;
        EXPECT_EQ(Handle(r.body), "10") << c.query;
        EXPECT_NE(r.headers.find("Content-Type: text/xml"), std::string::npos);
        EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\"  encoding=\"ISO-8859-1\" ?><vx3log>", 0), 0u) << r.body;
    }
    work_.Write("log/console.log", "one\ntwo\nthree\nfour\n");  // rotated
    // A handle of 25 is more than the 4 lines the file now has, so the page's position means
    // nothing any more and the log is sent from its start.
    const Fetched rotated = Get(port, "/vx3log.xml?qh=25");
    EXPECT_EQ(Entries(rotated.body), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(Handle(rotated.body), "4");
    work_.Write("varlog/error.log", "an error\n");
    EXPECT_EQ(Entries(Get(port, "/vx3error.xml?qh=0").body), (std::vector<std::string>{"an error"}));
}

TEST_F(HttpExportsTest, EveryDocumentParsesWhateverTheLogsAndCommentsHold) {
    // The end mark of a CDATA section, control characters that XML 1.0 forbids even in CDATA, and
    // reserved characters that are harmless there.
    work_.Write("log/console.log", "a ]]> inside\nbell \x07 and \x1b escape\n\"<&' quoted\n");
    work_.Write("varlog/error.log", "err ]]]]> twice\n");
    const uint16_t port = Start(kUser + kSwitches);
    FeedValues();
    for (const char* path : {"/vx3log.xml?qh=0", "/vx3log.xml?qh=1", "/vx3error.xml?qh=0", "/vx3config.xml",
                             "/vx3token.xml", "/vx3event.xml?gi=true", "/vx3event.xml?gi=true&str=true",
                             "/lastvalues.xml"}) {
        const Fetched r = Get(port, path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_TRUE(Parses(r.body)) << path << ": " << r.body;
    }
    // Handle 1 skips the first line. Control characters arrive as question marks, while the
    // quotes, the less-than sign and the ampersand stay unescaped because CDATA carries them as
    // they are.
    EXPECT_EQ(Entries(Get(port, "/vx3log.xml?qh=1").body),
              (std::vector<std::string>{"bell ? and ? escape", "\"<&' quoted"}));
    const Fetched config = Get(port, "/vx3config.xml");
    // The password that Get logs in with must not show up in the setup, though its element
    // remains, empty.
    EXPECT_EQ(config.body.find("s3cret"), std::string::npos) << config.body;
    EXPECT_NE(config.body.find("<Password/>"), std::string::npos) << config.body;
    EXPECT_NE(config.body.find("<Type>WebServer</Type>"), std::string::npos) << config.body;

    const Fetched cls = Get(port, "/cls.json");
    EXPECT_NE(cls.headers.find("Content-Type: application/json"), std::string::npos) << cls.headers;
    work_.Write("cls.json", cls.body);
    EXPECT_EQ(CommandOutput("python3 -m json.tool '" + (work_ / "cls.json").string() + "' >/dev/null; echo $?"), "0\n");
    const auto json = nlohmann::json::parse(cls.body);
    EXPECT_EQ(json["status"], true) << cls.body;
    // T2 has the configured address 8 and the value 0.25, which the answer gives three times. The
    // comparison runs to the end of the body, so blanks and field order count too.
    EXPECT_EQ(cls.body.substr(cls.body.find("\"measurements\"")), "\"measurements\":[ 0.25, 0.25, 0.25], \"errorType\":null}");
}

TEST_F(HttpExportsTest, EventsListTheObjectsTheFilterKeepsAndLastValuesAllOfThem) {
    lumox::test::LogCapture log;
    const uint16_t port = Start(kUser + kSwitches);
    FeedValues();
    const std::string declaration = "<?xml version=\"1.0\"  encoding=\"ISO-8859-1\" ?>";
    // In this document even a value stored with a time has noTime "not defined"; the two status
    // bits of T1 show up as the two true attributes.
    const std::string t1 =
        R"(<object type="AI" addressUp="7" isInvalid="true" isNotTopical="true" noTime="not defined">12.5</object>)";
    const std::string t2 =
        R"(<object type="AI" addressUp="8" isInvalid="false" isNotTopical="false" noTime="not defined">0.25</object>)";
    // D2 was never set, yet it is listed with 0 and neither flag.
    const std::string d1 =
        R"(<object type="DI" addressUp="3" isInvalid="false" isNotTopical="false" noTime="not defined">1</object>)"
        R"(<object type="DI" addressUp="4" isInvalid="false" isNotTopical="false" noTime="not defined">0</object>)";
    // The timestamp differs from run to run, so only its presence is checked; what comes before
    // the handle is compared literally.
    const std::regex tail("<queryHandle>([0-9]+)</queryHandle><timestamp>[^<]+</timestamp></vx3event>$");
    struct Case {
        const char* query;
        std::string objects;
        // Without gi=true no object is listed and the handle is merely echoed, 0 if absent or not
        // a number. The filter is percent-decoded: "Pump 1" keeps T1 and T2, "Pump 12" only T2,
        // and the undecodable %zz filters nothing. Digital inputs come before analog ones.
        const char* handle;
    } cases[] = {
        {"", "", "0"},
        {"?qh=42", "", "42"},
        {"?gi=true&qh=5", d1 + t1 + t2, "5"},
        {"?gi=true&comment_filter=Pump%201", t1 + t2, "0"},
        {"?gi=true&comment_filter=Pump%2012", t2, "0"},
        {"?gi=true&comment_filter=%zz", d1 + t1 + t2, "0"},
        {"?qh=x1", "", "0"},
    };
    for (const Case& c : cases) {
        const Fetched r = Get(port, std::string("/vx3event.xml") + c.query);
        ASSERT_EQ(r.body.rfind(declaration + "<vx3event>" + c.objects + "<queryHandle>", 0), 0u) << c.query << r.body;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.body, m, tail)) << r.body;
        EXPECT_EQ(m[1].str(), c.handle) << c.query;
    }
    EXPECT_TRUE(log.Count("Failed to convert query handle to integer") >= 1);
    EXPECT_NE(Get(port, "/vx3event.xml?gi=true&str=true").body.find(">12.5</object>"), std::string::npos);

    const Fetched last = Get(port, "/lastvalues.xml");
    EXPECT_NE(last.body.find(
                  R"(<object type="DI" addressUp="3" isInvalid="false" isNotTopical="false" time="n/a" comment="a&lt;b &amp; c*">1</object>)"),
              std::string::npos)
        << last.body;
    // 1777888800000 is 4 May 2026, 10:00 UTC, in milliseconds: the time FeedValues stored, taken
    // as UTC.
    EXPECT_NE(last.body.find(R"(time="1777888800000" comment="Pump 1 &quot;&lt;&amp;&apos; level">12.5</object>)"),
              std::string::npos)
        << last.body;
    EXPECT_TRUE(std::regex_search(last.body, std::regex("<timestamp>[0-9]{13}</timestamp></lastvalues>$"))) << last.body;
}

TEST_F(HttpExportsTest, TokenPortAndSensorAnswers) {
    const uint16_t port = Start(kUser + kSwitches);
    const std::regex token("<vx3token>([0-9A-F]{8})<timestamp>");
    std::smatch first, second;
    // The bodies need names of their own, because the matches hold iterators into them and are
    // read further down.
    const std::string a = Get(port, "/vx3token.xml").body, b = Get(port, "/vx3token.xml").body;
    ASSERT_TRUE(std::regex_search(a, first, token)) << a;
    ASSERT_TRUE(std::regex_search(b, second, token)) << b;
    {
        // The slots are read under the server's request lock, and the block releases it before the
        // next request is sent.
        std::lock_guard<std::mutex> lock(server->RequestLock());
        bool found = false;
        for (const auto& s : server->Sessions().Slots()) found |= s.token == second[1].str();
        EXPECT_TRUE(found) << "the second token replaced the first in the session";
    }
    // The name is found anywhere in the path, so a directory before it or a suffix after it gets
    // the same answer.
    for (const char* path : {"/websocket.txt", "/x/websocket.txt", "/websocket.txt.old"}) {
        const Fetched r = Get(port, path);
        EXPECT_EQ(r.body, std::to_string(server->GetWebSocketPort())) << path;
        EXPECT_NE(r.headers.find("Content-Type: text/xml"), std::string::npos) << path;
    }
    // The address is changed while the server runs, and the next fetch already follows it: 9
    // belongs to no analog input and gives error type 2, while 0 gives type 1.
    Gateway::System::Settings::Instance().Set("webserver.kvtn.cls.addr", boost::any(std::string("9")));
    const Fetched notFound = Get(port, "/cls.json");  // no analog input has the address 9
    EXPECT_NE(notFound.body.find("\"status\": false"), std::string::npos) << notFound.body;
    EXPECT_NE(notFound.body.find("[ 0.00, 0.00, 0.00], \"errorType\":2}"), std::string::npos) << notFound.body;
    Gateway::System::Settings::Instance().Set("webserver.kvtn.cls.addr", boost::any(std::string("0")));
    const Fetched none = Get(port, "/cls.json");
    EXPECT_NE(none.body.find("[ 0.00, 0.00, 0.00], \"errorType\":1}"), std::string::npos) << none.body;
}

TEST(HttpExportPieces, SensorTextsAndEscapes) {
    EXPECT_EQ(Gateway::Web::XmlEscaped("a&b<c>d\"e'f\x01g\th"), "a&amp;b&lt;c&gt;d&quot;e&apos;f?g\th");
    std::string out;
    Gateway::Web::AppendCData(out, "x]]>y]]]>z");
    // Each end mark is cut between its brackets and the greater-than sign, with a new section
    // opened for the rest. In "y]]]>z" the first bracket is plain text, so five stand in a row:
    // that one, two of the data and two that close the section.
    EXPECT_EQ(out, "<![CDATA[x]]]]><![CDATA[>y]]]]]><![CDATA[>z]]>");
}

}  // namespace
