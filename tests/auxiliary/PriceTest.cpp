// The event generator's price client against stand-ins of the price service over HTTP and
// HTTPS (a test CA trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <boost/property_tree/json_parser.hpp>

#include "GeneratorFixture.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"

namespace pt = boost::posix_time;
namespace Gen = Gateway::Protocol::EventGenerator;
using lumox::test::ChildProcess;
using lumox::test::GenObj;
using lumox::test::GeneratorFixture;
using lumox::test::LogCapture;
using lumox::test::RequestDouble;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

constexpr const char* kKey = "s3cr3t-Price-Key";

// A price service stand-in; its port once it listens.
class PriceServer {
public:
    PriceServer(const TempDir& dir, const std::string& mode, const std::string& body, int status = 200,
                bool tls = false)
        : requests_(dir / ("requests-" + std::to_string(++count_))) {
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/auxiliary/peers/price_server.py").string(),
                                          "--mode", mode, "--body", body, "--status", std::to_string(status),
                                          "--requests", requests_.string()};
        if (tls) {
            argv.insert(argv.end(), {"--tls", (dir / "server.pem").string(), (dir / "server.key").string()});
        }
        child_ = std::make_unique<ChildProcess>(argv);
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            for (const std::string& line : child_->Lines()) {
                // A prefix test: for a line "PORT 40123" the text from position 5 gives 40123.
                // Other lines are passed over.
                if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
            }
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int Port() const { return port_; }
    std::string Requests() const { return TempDir::Read(requests_); }

private:
    // Numbers the request files, since one test may start several servers in the same directory
    // and each must be checked against its own requests.
    static inline int count_ = 0;
    std::filesystem::path requests_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

class PriceFixture : public GeneratorFixture {
protected:
    // The tests count on these values: 10 seconds is the floor that periods are raised to, and the
    // 30-second time limit lies well inside the 60 seconds FetchOnce waits. The uint32_t casts fix
    // the type that boost::any stores.
    void SetUp() override {
        GeneratorFixture::SetUp();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("evgen.price.timeout-sec", boost::any(uint32_t(30)));
        settings.Set("evgen.price.min-period-sec", boost::any(uint32_t(10)));
    }

    // A test CA and a certificate for "localhost" signed by it; the CA is the trust store.
    void MakeCertificates() {
        const std::string d = dir.Path().string();
        const std::string commands =
            "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=LumoxTestCA -keyout ca.key -out ca.pem && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
            "-keyout server.key -out server.csr && "
            "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
            "-out server.pem";
        ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
        // OpenSSL takes its default trust file from this variable, so it must be set before a
        // fetch loads the trust store. It holds for the whole process until TearDown.
        setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        GeneratorFixture::TearDown();
    }

    // One analog price point whose comment names the source.
    Gen::Analog& MakePrice(const std::string& comment, const std::string& more = "") {
        Make({{"AI", "", more, comment}});
        return AnalogAt(0);
    }
    // Starts one fetch and waits until it has published and ended.
    boost::shared_ptr<Gateway::Value::EventInterface> FetchOnce(Gen::Analog& analog) {
        // The count is taken before the trigger, so an event of an earlier fetch cannot end the
        // wait. Both conditions are needed, as the event may be out while the fetch is still
        // marked as running. A failed wait is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        const std::size_t before = Sink("AI_0").Count();
        analog.GenerateEvent();
        EXPECT_TRUE(WaitFor([&] { return Sink("AI_0").Count() > before && !analog.IsFetching(); },
                            std::chrono::seconds(60)));
        return Sink("AI_0").Last();
    }
    static std::string Url(const std::string& scheme, const std::string& host, int port, const std::string& path) {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
};

}  // namespace

// The word is cut out and the rest of the comment keeps its order. When it occurs twice both go
// and the last key wins: apikey:a x apikey:b leaves x and the key b. It must start a word, so
// myapikey:z stays and gives no key.
TEST(PriceSourceTest, TheKeyWordLeavesTheComment) {
    struct Case {
        const char* comment;
        const char* left;
        const char* key;
    } cases[] = {
        {"Price apikey:k1 period:10", "Price period:10", "k1"},
        {"apikey:k2 Price", "Price", "k2"},
        {"Price apikey:k3", "Price", "k3"},
        {"apikey:a x apikey:b", "x", "b"},
        {"Price myapikey:z", "Price myapikey:z", ""},
        {"Price", "Price", ""},
        {"apikey:", "", ""},
    };
    for (const Case& c : cases) {
        std::string key;
        EXPECT_EQ(Gen::TakeApiKeyWord(c.comment, key), c.left) << c.comment;
        EXPECT_EQ(key, c.key) << c.comment;
    }
    EXPECT_EQ(Gen::Base64("s3cr3t-Price-Key"), "czNjcjN0LVByaWNlLUtleQ==");
    EXPECT_EQ(Gen::Base64(""), "");
}

TEST(PriceSourceTest, AVeryLongCommentIsNotSearched) {
    // The key is still taken out of a comment of more than 100000 characters, while the search for
    // profile and url gives up on it, so the point does not become a price point despite its
    // words.
    const std::string comment = std::string(100000, 'a') + " Profile:PRICEDATA url:http://h/ apikey:k";
    std::string key;
    const std::string left = Gen::TakeApiKeyWord(comment, key);
    EXPECT_EQ(key, "k");
    const Gen::PriceSource source =
        Gen::ReadPriceSource(left, XmlConfig::XMLNodeExt(), key, log4cxx::Logger::getLogger("test.price"));
    EXPECT_FALSE(source.price);
}

TEST_F(PriceFixture, CommentWordsAndProfileElementNameTheSource) {
    // Of two url words the last one counts, so a.example never shows up in the result. The third
    // point names its profile through the element instead of the comment, and the fourth has
    // neither and falls back to the linear profile.
    Make({{"AI", "", "", "Price Profile:PRICEDATA url:http://a.example/x url:https://prices.example/day?area=ee period:60"},
          {"AI", "", "", "Profile:APIJSON1 url:http://b.example:8080 period:abc"},
          {"AI", "dwt-api-ai", "", ""},
          {"AI", "", "", "Plain ramp"}});
    const Gen::PriceSource& a = AnalogAt(0).GetPriceSource();
    EXPECT_EQ(AnalogAt(0).GetProfile(), Gen::GP_API_JSON_ANALOG_1);
    EXPECT_EQ(a.scheme, "https");
    EXPECT_EQ(a.host, "prices.example");
    EXPECT_EQ(a.port, "443");
    EXPECT_EQ(a.path, "/day?area=ee");
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(60));
    const Gen::PriceSource& b = AnalogAt(1).GetPriceSource();
    EXPECT_EQ(b.port, "8080");
    EXPECT_EQ(b.path, "");
    EXPECT_EQ(AnalogAt(1).GetPeriod(), pt::seconds(10));  // "abc": the minimum
    EXPECT_EQ(AnalogAt(2).GetProfile(), Gen::GP_API_JSON_ANALOG_1);
    EXPECT_EQ(AnalogAt(2).GetPriceSource().scheme, "");  // no url attribute
    EXPECT_EQ(AnalogAt(2).GetPeriod(), pt::seconds(10));
    EXPECT_EQ(AnalogAt(3).GetProfile(), Gen::GP_LINEAR);
    EXPECT_EQ(Gen::BuildPriceRequest(b, false),
              "GET  HTTP/1.0\r\nHost: b.example:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST_F(PriceFixture, PeriodsBelowTheMinimumAreRaised) {
    Make({{"AI", "dwt-api-ai", "", ""}});
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(10));
    // The floor is applied by the setter too, not just when the configuration is read: 2 seconds
    // become 10, while 30 are kept.
    AnalogAt(0).SetPeriod(pt::seconds(2));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(10));
    AnalogAt(0).SetPeriod(pt::seconds(30));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(30));
}

TEST_F(PriceFixture, RepliesOverHttp) {
    // A price has to be a number or a boolean, true being read as 1; the text "12", an empty data
    // array, text after the JSON and a status of 404 with a sound body all end in failure. The
    // largest float is about 3.4028e38, so 3.4e38 still passes while -1e39 and 1e300, both valid
    // doubles, do not.
    struct Case {
        const char* mode;
        const char* body;
        int status;
        bool ok;
        float price;
    } cases[] = {
        {"normal", R"({"data":[{"price":12.5}]})", 200, true, 12.5f},
        {"normal", R"({"data":[{"price":true}]})", 200, true, 1.0f},
        {"split", R"({"data":[{"price":-3.25,"unit":"EUR/MWh"}],"more":1})", 200, true, -3.25f},
        {"reset", R"({"data":[{"price":7}]})", 200, true, 7.0f},
        {"normal", R"({})", 200, false, 0},
        {"normal", R"({"data":[]})", 200, false, 0},
        {"normal", R"({"data":[{"price":"12"}]})", 200, false, 0},
        {"normal", R"({"data":[{"price":12.5}]} trailing)", 200, false, 0},
        {"normal", R"({"data":[{"price":12.5}]})", 404, false, 0},
        // Beyond what the value holds: the failure value, never infinity with good quality.
        {"normal", R"({"data":[{"price":1e300}]})", 200, false, 0},
        {"normal", R"({"data":[{"price":-1e39}]})", 200, false, 0},
        {"normal", R"({"data":[{"price":3.4e38}]})", 200, true, 3.4e38f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.body + " " + std::to_string(c.status));
        PriceServer server(dir, c.mode, c.body, c.status);
        ASSERT_NE(server.Port(), 0);
        LogCapture log;
        Gen::Analog& analog = MakePrice("Profile:PRICEDATA url:" + Url("http", "127.0.0.1", server.Port(), "/p") +
                                        " period:10");
        const auto event = FetchOnce(analog);
        ASSERT_TRUE(event);
        EXPECT_EQ(Sink("AI_0").Count(), 1u);  // the price or the failure, never both
        if (c.ok) {
            EXPECT_FLOAT_EQ(static_cast<float>(event->GetDouble()), c.price);
            EXPECT_EQ(event->GetBits().Word(), 0u);
        } else {
            // A failed fetch still publishes one event, with value 0 and the bits word 3, where a
            // good price has 0.
            EXPECT_EQ(event->GetDouble(), 0.0);
            EXPECT_EQ(event->GetBits().Word(), 3u);
            EXPECT_EQ(log.Count("HTTP server response Exception"), 1u);
        }
        if (c.status == 404) {
            EXPECT_EQ(log.Count("HTTP Server responded with status code 404"), 1u);
        }
        // Checked for the failing cases as well: it shows that the request did arrive and that the
        // failure comes from the reply.
        EXPECT_EQ(server.Requests().rfind("GET /p HTTP/1.0\r\n", 0), 0u) << server.Requests();
    }
}

TEST_F(PriceFixture, RepliesOverHttpsWithTheTestCa) {
    MakeCertificates();
    // The last case reaches the same kind of server with the same certificate, but under a name
    // the certificate does not carry, so the handshake has to fail and no price may come through.
    struct Case {
        const char* mode;
        const char* host;
        bool ok;
    } cases[] = {{"normal", "localhost", true}, {"truncate", "localhost", true}, {"split", "localhost", true},
                 {"normal", "127.0.0.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.host);
        PriceServer server(dir, c.mode, R"({"data":[{"price":42.125}]})", 200, true);
        ASSERT_NE(server.Port(), 0);
        LogCapture log;
        Gen::Analog& analog =
            MakePrice("Profile:PRICEDATA url:" + Url("https", c.host, server.Port(), "/tls") + " period:10");
        const auto event = FetchOnce(analog);
        ASSERT_TRUE(event);
        EXPECT_EQ(Sink("AI_0").Count(), 1u);
        if (c.ok) {
            EXPECT_FLOAT_EQ(static_cast<float>(event->GetDouble()), 42.125f);
            EXPECT_EQ(event->GetBits().Word(), 0u);
        } else {
            EXPECT_EQ(event->GetBits().Word(), 3u);
            EXPECT_EQ(log.Count("handshake"), 1u);
        }
    }
}

TEST_F(PriceFixture, AServiceThatNeverAnswersFailsWithinTheTimeLimit) {
    Gateway::System::Settings::Instance().Set("evgen.price.timeout-sec", boost::any(uint32_t(2)));
    PriceServer server(dir, "silent", "{}");
    ASSERT_NE(server.Port(), 0);
    LogCapture log;
    Gen::Analog& analog = MakePrice("Profile:PRICEDATA url:" + Url("http", "127.0.0.1", server.Port(), "/") + " period:10");
    const auto start = std::chrono::steady_clock::now();
    const auto event = FetchOnce(analog);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetBits().Word(), 3u);
    // At least 1.9 seconds shows that the limit of 2 ended the fetch and not an early error; less
    // than 10 shows that the limit set here was used and not the 30 of SetUp.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(log.Count("timed out"), 1u);
}

TEST_F(PriceFixture, AFetchNeverHoldsTheTaskRunner) {
    // The fetch has to outlast the measurement, which takes about a second: five triggers 200 ms
    // apart, with 20 probe runs 50 ms apart going on meanwhile.
    Gateway::System::Settings::Instance().Set("evgen.price.timeout-sec", boost::any(uint32_t(5)));
    PriceServer server(dir, "silent", "{}");
    ASSERT_NE(server.Port(), 0);
    LogCapture log;
    // As many price points as the runner has workers (the fake gateway's runner has one).
    MakePrice("Profile:PRICEDATA url:" + Url("http", "127.0.0.1", server.Port(), "/") + " period:10");
    generator->CoreConfigured();
    std::atomic<int> runs{0};
    std::atomic<int64_t> worstUs{0};
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The probe shares the runner's only worker with the price point. If a fetch occupied that
    // worker, the gap between two probe runs would grow to nearly the 5 seconds of the time limit,
    // far above the one second allowed below.
    Gateway::PeriodicErrTask* probe = gateway->tasks->AddAutoTask(
        "probe",
        [&, last] {
            const auto now = std::chrono::steady_clock::now();
            const int64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *last).count();
            *last = now;
            if (gap > worstUs) worstUs = gap;
            ++runs;
        },
        pt::milliseconds(50), pt::milliseconds(50), true, true);
    // Periods that find the fetch running are skipped.
    for (int i = 0; i < 5; ++i) {
        AnalogAt(0).TriggerTask();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(WaitFor([&] { return runs >= 20; }));
    // Stops the probe before its results are read; it refers to local variables of this test and
    // must not run once they are gone.
    probe->CancelAndWait();
    // Without this the gap check would prove nothing, since the fetch might have ended early.
    EXPECT_TRUE(AnalogAt(0).IsFetching());
    EXPECT_LT(worstUs.load(), 1000000) << "the probe waited behind a fetch";
    // Four and not five, because the first trigger may be the one that starts the fetch.
    EXPECT_GE(log.Count("price fetch still running: this period is skipped"), 4u);
    ASSERT_TRUE(WaitFor([&] { return Sink("AI_0").Count() >= 1; }));
    EXPECT_EQ(Sink("AI_0").Last()->GetBits().Word(), 3u);
}

TEST_F(PriceFixture, TheKeyStaysOutOfLogsNamesAndAnswers) {
    MakeCertificates();
    PriceServer tlsServer(dir, "normal", R"({"data":[{"price":1.5}]})", 200, true);
    PriceServer plainServer(dir, "normal", R"({"data":[{"price":2.5}]})");
    ASSERT_NE(tlsServer.Port(), 0);
    ASSERT_NE(plainServer.Port(), 0);
    LogCapture log;
    // Trace level lets detailed messages through, so a key that shows up only in them is found as
    // well.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getTrace());
    Make({{"AI", "", "", "Price apikey:" + std::string(kKey) + " Profile:PRICEDATA url:" +
                            Url("https", "localhost", tlsServer.Port(), "/k") + " period:10"},
          {"AI", "", "", "Plain Profile:PRICEDATA url:" + Url("http", "127.0.0.1", plainServer.Port(), "/k") +
                             " period:10 apikey:" + kKey},
          {"AI", "dwt-api-ai",
           "", "Element"}});
    generator->CoreConfigured();
    ASSERT_TRUE(WaitFor([&] { return Sink("AI_0").Count() >= 1 && Sink("AI_1").Count() >= 1 && !AnalogAt(0).IsFetching() && !AnalogAt(1).IsFetching(); }));
    EXPECT_FLOAT_EQ(static_cast<float>(Sink("AI_0").Last()->GetDouble()), 1.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(Sink("AI_1").Last()->GetDouble()), 2.5f);
    // Sent over TLS only.
    const std::string base64 = Gen::Base64(kKey);
    EXPECT_NE(tlsServer.Requests().find("Authorization: Basic " + base64), std::string::npos) << tlsServer.Requests();
    EXPECT_EQ(plainServer.Requests().find("Authorization"), std::string::npos) << plainServer.Requests();
    EXPECT_EQ(log.Count("the API key is not sent over http"), 1u);

    boost::property_tree::ptree tree;
    tree.put("topic", "mode");
    tree.put("data", "linear");
    const auto request = boost::make_shared<RequestDouble>(tree, true);
    AnalogAt(1).DoWebApi(request);
    std::ostringstream answers;
    for (const auto& reply : request->replies) boost::property_tree::write_json(answers, reply);
    std::ostringstream dump;
    AnalogAt(0).Dump(dump);
    for (const std::string& secret : {std::string(kKey), base64}) {
        for (const auto& line : log.Records()) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
            EXPECT_EQ(line.logger.find(secret), std::string::npos) << line.logger;
        }
        EXPECT_EQ(AnalogAt(0).GetComment().find(secret), std::string::npos);
        EXPECT_EQ(AnalogAt(1).GetComment().find(secret), std::string::npos);
        EXPECT_EQ(AnalogAt(0).GetOwnLogger()->getName().find(secret), std::string::npos);
        EXPECT_EQ(AnalogAt(0).GetTask()->GetName().find(secret), std::string::npos);
        EXPECT_EQ(dump.str().find(secret), std::string::npos);
        EXPECT_EQ(answers.str().find(secret), std::string::npos);
    }
    EXPECT_EQ(AnalogAt(0).GetComment().find("apikey"), std::string::npos);
    EXPECT_EQ(AnalogAt(0).GetComment().rfind("Price Profile:PRICEDATA", 0), 0u) << AnalogAt(0).GetComment();
}

TEST_F(PriceFixture, ModeSwitchesTheProfilesButNeverToThePrice) {
    Make({{"AI", "", "", "Profile:PRICEDATA url:http://127.0.0.1:1/ period:10"}});
    Gen::Analog& analog = AnalogAt(0);
    // Each step starts from the profile the one before left. Without permission, linear is refused
    // and the price profile stays; with it, APIJSON1 and dwt-api-ai leave random in place, though
    // the reply carries no error.
    struct Step {
        const char* data;
        bool mayChange;
        int32_t profile;
    } steps[] = {{"linear", false, Gen::GP_API_JSON_ANALOG_1}, {"random", true, Gen::GP_RANDOM},
                 {"APIJSON1", true, Gen::GP_RANDOM},           {"dwt-api-ai", true, Gen::GP_RANDOM},
                 {"linear-random", true, Gen::GP_LINEAR_RANDOM}, {"seconds-since-day-begin", true, Gen::GP_SECONDS_SINCE_DAY_BEGIN_LOCAL},
                 {"linear", true, Gen::GP_LINEAR}};
    for (const Step& s : steps) {
        boost::property_tree::ptree tree;
        tree.put("topic", "mode");
        tree.put("data", s.data);
        const auto request = boost::make_shared<RequestDouble>(tree, s.mayChange);
        // True means handled, even when the change is refused; the refusal is seen only in the
        // error field of the reply.
        EXPECT_TRUE(analog.DoWebApi(request));
        EXPECT_EQ(analog.GetProfile(), s.profile) << s.data;
        ASSERT_EQ(request->replies.size(), 1u);
        EXPECT_EQ(static_cast<bool>(request->replies[0].get_optional<std::string>("error")), !s.mayChange);
    }
    // Profile 3 and 5 hold the value.
    analog.GenerateEvent();
    analog.GenerateEvent();
    const auto events = Sink("AI_0").Events();
    // Two events, one for each GenerateEvent, mean that the mode changes published nothing; the
    // linear profile goes up by 1 from one event to the next.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FLOAT_EQ(static_cast<float>(events[1]->GetDouble()), static_cast<float>(events[0]->GetDouble()) + 1.0f);
}

TEST_F(PriceFixture, TheRequestOnTheWireAsTsharkReadsIt) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "no tshark";
    PriceServer server(dir, "normal", R"({"data":[{"price":3}]})");
    ASSERT_NE(server.Port(), 0);
    // The capture needs the server's port and has to run before the fetch, or the request would be
    // missed.
    lumox::test::LoopbackCapture capture(static_cast<uint16_t>(server.Port()));
    if (!capture.Ok()) GTEST_SKIP() << "cannot capture: " << capture.Error();
    Gen::Analog& analog = MakePrice("Profile:PRICEDATA url:" + Url("http", "127.0.0.1", server.Port(), "/day?x=1") +
                                    " period:10 apikey:" + kKey);
    const auto event = FetchOnce(analog);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetBits().Word(), 0u);
    // The packets may reach the capture later than the fetch ends, so stopping at once could lose
    // them.
    capture.WaitForPayload(80, std::chrono::seconds(5));
    capture.Stop();
    const auto pcap = dir / "price.pcap";
    capture.Write(pcap);
    // HOME points to the temporary directory so that no personal tshark settings change the
    // output, and -d makes tshark treat this arbitrary port as HTTP.
    const std::string fields = lumox::test::CommandOutput(
        "HOME='" + dir.Path().string() + "' tshark -n -r '" + pcap.string() + "' -d tcp.port==" +
        std::to_string(server.Port()) +
        ",http -Y http.request -T fields -E separator='|' -e http.request.method -e http.request.uri "
        "-e http.request.version -e http.host -e http.accept -e http.connection -e http.authorization 2>/dev/null");
    // One request: the GET line, Host with the port, Accept and Connection, no Authorization.
    const std::string expected = "GET|/day?x=1|HTTP/1.0|127.0.0.1:" + std::to_string(server.Port()) + "|*/*|close|\n";
    // The empty field before the line end is the authorization, absent although the comment
    // carries a key, because the scheme is http.
    EXPECT_NE(fields.find(expected), std::string::npos) << fields;
    // First and last match at the same place mean a single request.
    EXPECT_EQ(fields.find("GET|"), fields.rfind("GET|")) << fields;
}
