// Simulation mode in process, through websocket pages and curl on the web server: switching it
// on and off (and what that does to the client protocols), its time-out, simulated values, the
// recording and replay of history sessions, patches, regression runs, and the history routes.
#include "CurlFetch.h"
#include "WsPagesFixture.h"

#include "database/InputObject.h"
#include "database/LatestValuesInterface.h"
#include "web/SimulationState.h"
#include "web/WebServerServices.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRegression.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace webtest;
using boost::posix_time::ptime;
using lumox::test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Latest values whose rows the test sets.
class RowsValues : public lumox::test::LatestValuesDouble {
public:
    // Gives a copy made under the lock, so a reader on another thread gets whole rows while the
    // test goes on changing them through Set.
    std::vector<DatabaseRow> DoSnapshot() override {
        std::lock_guard<std::mutex> lock(mutex);
        return rows;
    }
    // Changes the row in place when the id is known and appends it otherwise, so rows keep the
    // order of their first Set. The tests lean on that: StartSim sets AI_0_1_value first, and a
    // recorded snapshot is then read at entries[0]. A changed row keeps its old timestamp.
    void Set(const std::string& id, double value) {
        std::lock_guard<std::mutex> lock(mutex);
        for (DatabaseRow& row : rows)
            if (row.id == id) {
                row.value = value;
                return;
            }
        DatabaseRow row;
        row.id = id;
        row.value = value;
        row.timestamp = 1781600000000000;
        rows.push_back(row);
    }
    std::mutex mutex;
    std::vector<DatabaseRow> rows;
};

// A gateway whose client groups hold protocols: the Modbus group one that is on and one that
// was off before; what is switched on again is recorded.
class SimGateway : public ApiGateway {
public:
    // Gives client 0 only on the call that takes it from on to off. A second call in a row is
    // counted too but gets an empty list, which is how the gateway says that nothing more was
    // switched off.
    std::vector<CProtocol*> DisableModbusClients() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++disables;
        if (!modbusOff) {
            modbusOff = true;
            return {Client(0)};
        }
        return {};
    }
    // Every call is recorded, one with an empty list as well, so the size of Enabled() is the
    // number of calls. Only client 0 in the list makes the Modbus group count as on again.
    void EnableClients(const std::vector<CProtocol*>& protocols) override {
        std::lock_guard<std::mutex> lock(mutex);
        enabled.push_back(protocols);
        for (CProtocol* p : protocols)
            if (p == Client(0)) modbusOff = false;
    }
    Gateway::Database::Database* GetDatabase() override { return &db; }
    // Protocols stand here only as what the gateway hands back.
    CProtocol* Client(int i) { return reinterpret_cast<CProtocol*>(&clients[i]); }
    std::vector<std::vector<CProtocol*>> Enabled() {
        std::lock_guard<std::mutex> lock(mutex);
        return enabled;
    }

    // Declared before db, which is built from rows and outputs: members are initialised in the
    // order of their declaration and destroyed in reverse, so both exist for as long as db does.
    RowsValues rows;
    lumox::test::LatestValuesDouble outputs;
    Gateway::Database::Database db{&Gateway::ObjectLocator::Instance(), rows, outputs};
    // Only the addresses matter: two bytes give two distinct pointers to compare. Nothing in this
    // gateway reads through them, and a test must not either.
    char clients[2] = {};
    // True while client 0 is off. A test may set it by hand to play a client that was off before
    // the simulation began.
    bool modbusOff = false;
    // Counts the calls, not the clients switched off: two starts in a row give 2 although only the
    // first one found a client on.
    int disables = 0;
    std::vector<std::vector<CProtocol*>> enabled;
    std::mutex mutex;
};

// Web objects mirroring two values of a field device: "AI_0_1" is an object of the gateway,
// "AI_0_2" only a registered filter; "W3" mirrors nothing that exists.
const std::string kObjects =
    R"(<Object type="AI" id="W1" comment="Level"><Address>1</Address><MxValue ref="AI_0_1_value"/></Object>)"
    R"(<Object type="DI" id="W2" comment="Pump"><Address>2</Address><MxValue ref="DI_0_2_value"/></Object>)"
    R"(<Object type="AI" id="W3" comment="Nothing"><Address>3</Address><MxValue ref="AI_9_9_value"/></Object>)"
    R"(<Object type="DO" id="W4" comment="Valve"><Address>4</Address><MxValue ref="DO_0_4_value"/></Object>)";

// Each test calls StartSim for a server with the web objects and the gateway's values, opens
// pages, and sends requests through the static helpers. Request waits for an answer by topic,
// while Flush and FlushHistory are barriers for requests whose effect has to be checked without
// waiting for their own answer. Values simulated by a page end up in levelChain or pumpFilter,
// where the test reads them.
class SimulationTest : public WsPagesFixture {
protected:
    // Prepares the two ways a simulated value can go. AI_0_1 becomes a real input object that
    // feeds levelChain and also has its filter registered; DI_0_2 gets a registered filter and no
    // object, so a value for it can arrive only by the filter's name.
    void SetUp() override {
        WsPagesFixture::SetUp();
        Gateway::Database::ObjectSetup setup;
        setup.id = "AI_0_1";
        Gateway::Database::ObjectLinks links;
        links.chain = &levelChain;
        links.dbLogger = log4cxx::Logger::getLogger("sim.AI_0_1");
        level = std::make_unique<Gateway::Database::AnalogInputObject>(setup, links);
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Filter::FilterInterface>("AI_0_1_filter", &levelChain),
                                    "AI_0_1_filter");
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Filter::FilterInterface>("DI_0_2_filter", &pumpFilter),
                                    "DI_0_2_filter");
    }
    // The fixture's own tear-down comes first and level goes last, because the gateway's object
    // list holds a plain pointer to it. The empty clock keeps a test's own time from carrying over
    // into the next test.
    void TearDown() override {
        WsPagesFixture::TearDown();
        lumox::test::SetTestClock({});
        level.reset();
    }
    // The caller owns the gateway; sim and api only borrow it and are good for as long as the
    // caller keeps it. They are set here because this is the last place where the concrete type is
    // known.
    std::unique_ptr<lumox::test::FakeGateway> NewGateway() override {
        auto made = std::make_unique<SimGateway>();
        sim = made.get();
        api = made.get();
        return made;
    }
    // Start has to come first: sim is null until NewGateway has run. Of the web objects W1, W2 and
    // W4 get a value; W3 mirrors AI_9_9, which has neither a row nor an object, so it serves as
    // the object that leads nowhere.
    WebServer& StartSim() {
        WebServer& web = Start(kUser, kObjects);
        sim->GetGatewayObjects().push_back(level.get());
        web.SetObjectList(&sim->GetGatewayObjects());
        sim->rows.Set("AI_0_1_value", 12.5);
        sim->rows.Set("DI_0_2_value", 1);
        sim->rows.Set("DO_0_4_value", 1);
        return web;
    }
    // Asks the running server, so it can be used only after StartSim or Start.
    fs::path Root() const { return server->GetPaths().simHistoryRoot; }
    // The first message of the page with that topic from position `from` on; `from` moves past it.
    static Json Await(WsTestClient& page, const std::string& topic, std::size_t& from, int ms = 30000) {
        // Messages of other topics are passed over, and a message without a topic reads as "",
        // which matches none of the topics the tests wait for. As `from` moves on, a second call
        // with it finds the following message and not the same one again.
        return Parsed(page.WaitFor([&](const std::string& m) { return Parsed(m).value("topic", "") == topic; }, from, ms));
    }
    // Searches from the page's very first message, so it also finds one that came before the call,
    // and calling it again gives the same message. Use Request or Await where an older message of
    // that topic may exist.
    static Json Next(WsTestClient& page, const std::string& topic) {
        std::size_t from = 0;
        return Await(page, topic, from);
    }
    // Sends the request and gives the first message with that topic that came after it.
    static Json Request(WsTestClient& page, const std::string& text, const std::string& topic) {
        // The position is taken before sending. Taken afterwards, a quick answer could already lie
        // behind it and the wait would run out; taken as 0, an older answer with the same topic
        // would be mistaken for this one.
        std::size_t from = page.Messages().size();
        page.Send(text);
        return Await(page, topic, from);
    }
    // Every message sent before has been handled once the pong of this ping arrives.
    static void Flush(WsTestClient& page) {
        // Taken before the ping for the same reason as in Request: the pong of an earlier Flush
        // must not satisfy this one.
        std::size_t from = page.Messages().size();
        page.Send(R"({"type":"ping"})");
        EXPECT_TRUE(page.WaitFor([](const std::string& m) { return m == "{\"type\":\"pong\"}\n"; }, from, 30000));
    }
    // Every history request sent before (loads, replays, patches, the runs' starts and aborts)
    // has been handled once this one is answered: they are handled in the order they came, on a
    // thread of their own, and a ping's answer does not wait for them.
    static void FlushHistory(WsTestClient& page) {
        // The ping first makes sure the earlier messages have been taken in; the patch request
        // then queues behind them on the history thread. Its session "none" does not exist, so it
        // is refused and changes nothing on disk.
        Flush(page);
        EXPECT_EQ(Request(page, R"({"type":"simulate","topic":"simhist_batch_patch_apply","session_id":"none","patches":[]})",
                          "simhist_batch_patch_apply_result")["data"]
                      .value("error", ""),
                  "session not found");
    }
    // `members` is pasted straight after the topic, so it is either empty or starts with a comma,
    // as in ,"index":"1". The answer's topic is the request's with "_result" added, and only its
    // "data" is returned.
    static Json Simulate(WsTestClient& page, const std::string& topic, const std::string& members) {
        return Request(page, R"({"type":"simulate","topic":")" + topic + "\"" + members + "}", topic + "_result")["data"];
    }
    // Sends "v" as a JSON boolean; the text forms of "v" are tried separately where a test needs
    // them.
    static std::string Simulation(bool on) {
        return std::string(R"({"type":"config","topic":"simulation","v":)") + (on ? "true" : "false") + "}";
    }
    // The cookie jar is both written and read, so one login carries over to later fetches. The
    // upload test relies on that: it sends the jar alone, without a user name and password.
    Fetched Get(const std::string& path) {
        return Fetch(dir_, static_cast<uint16_t>(server->GetPublicPort()), path,
                     "--digest -u 'operator:s3cret-Pw!' -c '" + (dir_ / "jar").string() + "' -b '" +
                         (dir_ / "jar").string() + "'");
    }

    // Receives what level passes on and is also what the name AI_0_1_filter leads to. Declared
    // before level, which holds a pointer to it, so that level is destroyed first.
    lumox::test::SinkFilter levelChain{"AI_0_1_filter"};
    lumox::test::SinkFilter pumpFilter{"DI_0_2_filter"};
    std::unique_ptr<Gateway::Database::AnalogInputObject> level;
    // Borrowed from the server's side; null until NewGateway has run.
    SimGateway* sim = nullptr;
};

}  // namespace

// The page that switches gets a "result", while the other page gets "simulation_status" unasked
// and the same text when it fetches the state. The second half repeats the switch with a client
// that was already off.
TEST_F(SimulationTest, SwitchingOnTellsTheOtherPagesAndSwitchingOffEnablesOnlyWhatTheStartSwitchedOff) {
    StartSim();
    auto page = Page();
    auto other = Page();
    EXPECT_EQ(Ask(*page, Simulation(true)), "{\"type\":\"config\",\"topic\":\"simulation\",\"result\":\"true\"}\n");
    EXPECT_EQ(other->Next(), "{\"type\":\"config\",\"topic\":\"simulation_status\",\"data\":{\"value\":\"true\"}}\n");
    EXPECT_EQ(Ask(*other, R"({"type":"fetch","topic":"simulation_status"})"),
              "{\"type\":\"config\",\"topic\":\"simulation_status\",\"data\":{\"value\":\"true\"}}\n");
    // "v" as "1" starts again; nothing more is switched off.
    EXPECT_EQ(Ask(*page, R"({"type":"config","topic":"simulation","v":"1"})"),
              "{\"type\":\"config\",\"topic\":\"simulation\",\"result\":\"true\"}\n");
    // Both starts asked the gateway, but the second was given an empty list. That list must not
    // replace what the first start noted: the end still enables client 0, in a single call.
    EXPECT_EQ(sim->disables, 2);
    EXPECT_EQ(Ask(*page, Simulation(false)), "{\"type\":\"config\",\"topic\":\"simulation\",\"result\":\"false\"}\n");
    EXPECT_EQ(sim->Enabled(), (std::vector<std::vector<CProtocol*>>{{sim->Client(0)}}));
    EXPECT_FALSE(server->IsSimulationActive());

    // A Modbus client off before the simulation stays off after it.
    sim->modbusOff = true;
    // With the client already off the start is given an empty list, so the end has nothing to
    // switch on and makes no call: Enabled() stays at the one entry from the first round.
    Ask(*page, Simulation(true));
    Ask(*page, Simulation(false));
    EXPECT_EQ(sim->Enabled().size(), 1u);
    LogCapture log;
    page->Send(R"({"type":"config","topic":"simulation"})");
    // The log may be looked at only after the server has handled the request, which the pong
    // proves.
    Flush(*page);
    EXPECT_TRUE(Logged(log, "Refused \"config\" \"simulation\" from the page of 127.0.0.1: a field is missing: ", "WARN"));
}

TEST_F(SimulationTest, ASimulationLeftAloneForHalfAnHourEndsAndEveryPageIsReset) {
    // Time stands still at 9:00 until advance moves it, so the half hour is tested without
    // waiting.
    ptime now(boost::gregorian::date(2026, 12, 16), boost::posix_time::hours(9));
    std::mutex clock;
    // The clock reads `now` by reference, possibly on a thread of the server while the test moves
    // it, hence the mutex in both lambdas.
    lumox::test::SetTestClock([&] {
        std::lock_guard<std::mutex> lock(clock);
        return now;
    });
    const auto advance = [&](int minutes) {
        std::lock_guard<std::mutex> lock(clock);
        now += boost::posix_time::minutes(minutes);
    };
    StartSim();
    auto page = Page();
    auto other = Page();
    Ask(*page, Simulation(true));
    other->Next();
    // The time-out counts from the last simulate request and not from the start. After 29 + 29 =
    // 58 minutes the simulation is still on, as the request at minute 29 is only 29 minutes old; 2
    // more make it 31, and it ends.
    advance(29);
    page->Send(R"({"type":"simulate","topic":"unknown topic"})");  // keeps it alive, unanswered
    // Without this the clock could move on before the request is handled, and the request would
    // then count from the later time.
    Flush(*page);
    advance(29);
    server->Process();
    EXPECT_TRUE(server->IsSimulationActive());
    advance(2);
    server->Process();
    EXPECT_FALSE(server->IsSimulationActive());
    // Both pages are told, the one that started the simulation included, and the Modbus client is
    // switched on again just as after an end asked for by a page.
    for (auto* p : {page.get(), other.get()})
        EXPECT_EQ(Next(*p, "simulation_reset").dump(), R"({"topic":"simulation_reset","type":"config"})");
    EXPECT_EQ(sim->Enabled().size(), 1u);
    // Takes the clock out before `now` and `clock`, which it refers to, go out of scope.
    lumox::test::SetTestClock({});
}

// W1 goes through the gateway's object AI_0_1, W2 only through the filter DI_0_2_filter. Both
// arrive with value, time and flags unchanged; what names a wrong kind or a missing target reaches
// neither filter.
TEST_F(SimulationTest, ASimulatedValueReachesTheLowerLevelObjectOrElseItsFilterOnlyInSimulation) {
    StartSim();
    auto page = Page();
    const std::string level = R"({"type":"simulate","topic":"event","id":"W1","vType":"AI","t":"2026-12-16 10:00:00.250","v":12.75})";
    page->Send(level);
    // An empty filter proves something only once the event has been handled, and the pong tells
    // when that is.
    Flush(*page);
    EXPECT_TRUE(levelChain.Events().empty()) << "ignored outside a simulation";

    Ask(*page, Simulation(true));
    LogCapture log;
    // Four events, of which two are taken: the AI value for W1 and the DI value for W2. W1 sent as
    // a DO and W3, whose source does not exist, are refused.
    page->Send(level);
    page->Send(R"({"type":"simulate","topic":"event","id":"W2","vType":"DI","t":"2026-12-16 10:00:01","v":2,"f":3})");
    page->Send(R"({"type":"simulate","topic":"event","id":"W1","vType":"DO","t":"2026-12-16 10:00:01","v":1})");
    page->Send(R"({"type":"simulate","topic":"event","id":"W3","vType":"AI","t":"2026-12-16 10:00:01","v":1})");
    Flush(*page);
    const auto events = levelChain.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_DOUBLE_EQ(events[0]->GetDouble(), 12.75);
    // 10:00:00.250 is 10 * 3,600,000 + 250 = 36,000,250 milliseconds into the day, so the fraction
    // of the second has to survive.
    EXPECT_EQ(events[0]->GetTime(), ptime(boost::gregorian::date(2026, 12, 16), boost::posix_time::millisec(36000250)));
    const auto pump = pumpFilter.Events();
    ASSERT_EQ(pump.size(), 1u);
    // The DI value 2 comes through as a number and not as a mere on or off; the member "f" becomes
    // the word of the quality bits.
    EXPECT_EQ(pump[0]->GetUnsigned(), 2u);
    EXPECT_EQ(pump[0]->GetBits().Word(), 3u);
    EXPECT_TRUE(Logged(log, "simulate id: W1 lower level object id: AI_0_1", "INFO"));
    // The two lines show the order of the search for W3: first an object named AI_9_9, then a
    // filter of that name with "_filter" added. Only when both fail is the event refused.
    EXPECT_TRUE(Logged(log, "lower level object not found for: AI_9_9", "INFO"));
    EXPECT_TRUE(Logged(log, "lower level filter not found for: AI_9_9_filter", "INFO"));
    // The values taken are not answered; the others are refused: outside a simulation, a DO,
    // and W3, which mirrors nothing.
    using Gateway::Web::WsRefusal;
    std::vector<int> refused;
    // RefusalOf gives code 0 for a message that is no refusal, so pongs and the answer to the
    // switch drop out and the refusals stay in the order they came.
    for (const std::string& m : page->Messages())
        if (const int code = RefusalOf(m).code) refused.push_back(code);
    EXPECT_EQ(refused, (std::vector<int>{static_cast<int>(WsRefusal::NotActive), static_cast<int>(WsRefusal::BadField),
                                         static_cast<int>(WsRefusal::UnknownObject)}));
    // 2 pongs + 1 answer to the switch + 3 refusals = 6. An answer to either of the values taken
    // would make it 7.
    EXPECT_EQ(page->Messages().size(), 6u) << "the pongs, the switch and the three refusals";
}

// Every request that cannot be served gets its answer, with its type and topic, a code and the
// reason, as the formula editor answers, and the page goes on.
TEST_F(SimulationTest, EveryRequestThatCannotBeServedIsAnsweredWithItsTypeTopicAndCode) {
    StartSim();
    auto page = Page();
    Ask(*page, Simulation(true));
    using Gateway::Web::WsRefusal;
    // Both prefixes end in a comma and leave the object open; each case adds the remaining members
    // and the closing brace. The cases that need another vType or time spell the request out.
    const std::string event = R"({"type":"simulate","topic":"event","vType":"AI","t":"2026-12-16 10:00:00",)";
    const std::string control = R"({"type":"control","topic":"","bActivation":true,"bSelect":false,"t":"2026-12-16 10:00:00",)";
    struct Case {
        std::string request;
        const char* type;
        const char* topic;
        WsRefusal code;
    };
    // A request with a readable type gets its own type and topic back; text that is not JSON, or
    // has no type, is answered as "error". The last case is valid JSON with a type, but its 2000
    // nested arrays get it refused as too large, and it too is answered as "error".
    const std::vector<Case> cases = {
        {"not json", "error", "", WsRefusal::NotJson},
        {R"({"topic":"event","id":"W1"})", "error", "event", WsRefusal::NoType},
        {R"({"type":"unheard-of"})", "unheard-of", "", WsRefusal::UnknownRequest},
        {R"({"type":"simulate","topic":"unheard-of"})", "simulate", "unheard-of", WsRefusal::UnknownRequest},
        {event + R"("id":"W1","v":"abc"})", "simulate", "event", WsRefusal::BadField},
        {event + R"("id":"W1"})", "simulate", "event", WsRefusal::BadField},
        {event + R"("id":"NoSuchObject","v":1})", "simulate", "event", WsRefusal::UnknownObject},
        {event + R"("id":"W3","v":1})", "simulate", "event", WsRefusal::UnknownObject},
        {R"({"type":"simulate","topic":"event","vType":"XX","t":"2026-12-16 10:00:00","id":"W1","v":1})", "simulate",
         "event", WsRefusal::BadField},
        {R"({"type":"simulate","topic":"event","vType":"AI","t":"yesterday","id":"W1","v":1})", "simulate", "event",
         WsRefusal::BadField},
        {R"({"type":"config","topic":"simulation","v":"maybe"})", "config", "simulation", WsRefusal::BadField},
        {R"({"type":"fetch","topic":"objects"})", "fetch", "objects", WsRefusal::BadField},
        {R"({"type":"fetch","topic":"protocol","id":"nobody"})", "fetch", "protocol", WsRefusal::UnknownObject},
        {R"({"type":"fetch","topic":"spontaneous","id":"x","bEnabled":true})", "fetch", "spontaneous",
         WsRefusal::SwitchedOff},
        {R"({"type":"fetch","topic":"log.capture","state":"active","id":0})", "fetch", "log.capture",
         WsRefusal::SwitchedOff},
        {control + R"("vType":"DO","id":"NoSuchOutput","v":1})", "control", "", WsRefusal::UnknownObject},
        {control + R"("vType":"DO","id":"W4","v":"abc"})", "control", "", WsRefusal::BadField},
        {control + R"("vType":"DI","id":"W2","v":1})", "control", "", WsRefusal::BadField},
        {R"({"type":"chat","text":")" + std::string(WebServer::kMaxChatBytes, 'x') + "\"}", "chat", "",
         WsRefusal::TooLarge},
        {R"({"type":"ping","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}", "error", "",
         WsRefusal::TooLarge},
    };
    // The cases run three times on the same page, so a refusal that ended the connection or left
    // some state behind would show in the cases after it.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const std::optional<std::string> answer = Ask(*page, c.request);
            const Refusal refusal = RefusalOf(answer);
            // Cut to 120 characters because the chat text and the nested arrays would flood the
            // message of a failed check.
            const std::string shown = c.request.substr(0, 120) + " -> " + answer.value_or("(none)");
            EXPECT_EQ(refusal.code, static_cast<int>(c.code)) << shown;
            EXPECT_EQ(refusal.type, c.type) << shown;
            EXPECT_EQ(refusal.topic, c.topic) << shown;
            EXPECT_FALSE(refusal.message.empty()) << shown;
        }
    }
    // None of the refused events, in any of the rounds, got as far as a filter.
    EXPECT_TRUE(levelChain.Events().empty());
    EXPECT_TRUE(pumpFilter.Events().empty());
    // Outside a simulation, and for a page that may not change anything.
    Ask(*page, Simulation(false));
    // The same event that would be taken in a simulation, so the code can only come from the
    // simulation being off.
    EXPECT_EQ(RefusalOf(Ask(*page, event + R"("id":"W1","v":1})")).code, static_cast<int>(WsRefusal::NotActive));
    // A plain Start is enough here: the three requests are refused for lack of access, before
    // values or objects of the gateway matter.
    Start("", kObjects);
    auto reader = Page();
    for (const std::string& request : {Simulation(true), control + R"("vType":"DO","id":"W4","v":1})",
                                       std::string(R"({"type":"fetch","topic":"pcap_start","iface":"lo"})")}) {
        EXPECT_EQ(RefusalOf(Ask(*reader, request)).code, static_cast<int>(WsRefusal::NoAccess)) << request;
    }
    EXPECT_EQ(Ask(*reader, R"({"type":"ping"})"), "{\"type\":\"pong\"}\n");
}

// Follows one session through its whole life: recorded into a directory, packed at the stop,
// listed and downloaded, unpacked by the load, applied and patched in place, and packed again when
// the simulation ends. AI_0_1_value is 12.5, then 20, then 7 as the three snapshots are taken, so
// each can be told by its value.
TEST_F(SimulationTest, ARecordedSessionIsListedLoadedReplayedPatchedAndPackedBackAtTheEnd) {
    StartSim();
    auto page = Page();
    auto other = Page();
    const Json started = Request(*page, R"({"type":"config","topic":"history_collect","v":true,"label":"trip"})",
                                 "history_collect");
    EXPECT_EQ(started.value("result", ""), "started");
    const std::string id = started.value("session_id", "");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(Next(*other, "history_collect_status")["data"]["value"], "true");
    // Changed after the recording began and before the snapshot is asked for: the initial snapshot
    // keeps 12.5 and "peak" holds 20.
    sim->rows.Set("AI_0_1_value", 20.0);
    const Json saved = Request(*page, R"({"type":"config","topic":"save_snapshot","label":"peak"})", "save_snapshot");
    EXPECT_EQ(saved.value("result", ""), "true");
    const std::string snapDir = saved.value("snap_dir", "");
    EXPECT_EQ(snapDir.rfind("snap_001_", 0), 0u) << "a name, not a path: " << snapDir;

    // A snapshot's file while recording.
    const fs::path sessionDir = simhist::FindSessionDirectory(Root(), id);
    const std::string session = sessionDir.filename().string();
    const Fetched values = Get("/api/simhist/download?session=" + session + "&snap=" + snapDir + "&file=values.json");
    EXPECT_EQ(values.status, 200);
    EXPECT_EQ(Json::parse(values.body)["entries"][0]["value"], 20.0);
    // Each parameter in turn tries to leave the session's directory, with %2F as an encoded slash
    // in the last. These give 403, while a missing parameter or an unknown route gives 400.
    for (const std::string& bad : {"/api/simhist/download?session=..&snap=" + snapDir + "&file=values.json",
                                   "/api/simhist/download?session=" + session + "&snap=..&file=session.json",
                                   "/api/simhist/download?session=" + session + "&snap=" + snapDir + "&file=..%2Fx"})
        EXPECT_EQ(Get(bad).status, 403) << bad;
    EXPECT_EQ(Get("/api/simhist/download?session=x&snap=y").status, 400);
    EXPECT_EQ(Get("/api/simhist/other").status, 400);

    // Stopping takes a last snapshot of its own, so this value becomes the third one, replayed
    // further down as index 2.
    sim->rows.Set("AI_0_1_value", 7.0);
    EXPECT_EQ(Request(*page, R"({"type":"config","topic":"history_collect","v":false})", "history_collect")
                  .value("result", ""),
              "stopped");
    ASSERT_EQ(simhist::ListSessionArchives(Root()).size(), 1u);

    // The listing and the archive.
    const Fetched listing = Get("/api/simhist/sessions");
    EXPECT_EQ(listing.status, 200);
    const Json sessions = Json::parse(listing.body);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["session_id"], id);
    EXPECT_EQ(sessions[0]["is_complete"], true);
    // The one from the start, "peak", and the one from the stop.
    EXPECT_EQ(sessions[0]["snapshots"].size(), 3u);
    // The first eight characters of the id are enough to name the session.
    const Fetched archive = Get("/api/simhist/sessions/" + id.substr(0, 8) + "/archive");
    EXPECT_EQ(archive.status, 200);
    EXPECT_NE(archive.headers.find("attachment; filename=\"sess_"), std::string::npos);
    // The body is unpacked by the system's bzcat, independent of the program's own reader, and
    // must contain the full session id.
    dir_.Write("download.bz2", archive.body);
    EXPECT_NE(lumox::test::CommandOutput("bzcat '" + (dir_ / "download.bz2").string() + "'").find(id), std::string::npos);
    // Three ways to fail: an empty id is a bad request, one with ".." is forbidden, and a
    // well-formed one that no session has is not found.
    EXPECT_EQ(Get("/api/simhist/sessions//archive").status, 400);
    EXPECT_EQ(Get("/api/simhist/sessions/ab..cdefgh/archive").status, 403);
    EXPECT_EQ(Get("/api/simhist/sessions/00000000/archive").status, 404);

    // Replay needs a simulation; recording is refused in one.
    EXPECT_EQ(Request(*page, Simulation(true), "simulation").value("result", ""), "true");
    EXPECT_EQ(Request(*page, R"({"type":"config","topic":"history_collect","v":true})", "history_collect")
                  .value("error", ""),
              "cannot collect history while simulation mode is active");
    const Json loaded = Simulate(*page, "history_load", R"(,"session_id":")" + id + "\"");
    EXPECT_EQ(loaded.value("ok", ""), "true");
    EXPECT_EQ(loaded.value("session_label", ""), "trip");
    EXPECT_EQ(loaded.value("count", ""), "3");
    // -1 means that no snapshot has been applied yet, so the load by itself injects nothing.
    EXPECT_EQ(loaded.value("current_index", ""), "-1");
    ASSERT_EQ(loaded["snapshots"].size(), 3u);
    EXPECT_EQ(loaded["snapshots"][1]["label"], "peak");
    EXPECT_TRUE(simhist::ListSessionArchives(Root()).empty()) << "unpacked for the replay";

    const auto apply = [&](const std::string& index) {
        // An empty argument leaves the member "index" out altogether; anything else is sent as a
        // string, be it a number or a word such as "prev".
        return Simulate(*page, "history_apply", index.empty() ? "" : R"(,"index":")" + index + "\"");
    };
    Json applied = apply("");
    EXPECT_EQ(applied.value("index", ""), "0");
    EXPECT_EQ(applied.value("label", ""), "initial");
    EXPECT_EQ(applied.value("injected", ""), "2") << "W1 and W2; W4 is an output";
    EXPECT_EQ(applied.value("skipped", ""), "1");
    EXPECT_DOUBLE_EQ(levelChain.Events().back()->GetDouble(), 12.5);
    // From index 0 "prev" would lead to -1, and from 2 "next" would lead to 3; both are refused.
    // The refusal leaves the position alone: "x" afterwards still applies index 2.
    EXPECT_EQ(apply("prev").value("error", ""), "index out of range");
    EXPECT_EQ(apply("last").value("index", ""), "2");
    EXPECT_DOUBLE_EQ(levelChain.Events().back()->GetDouble(), 7.0);
    EXPECT_EQ(apply("next").value("error", ""), "index out of range");
    EXPECT_EQ(apply("x").value("index", ""), "2");
    EXPECT_EQ(apply("1").value("label", ""), "peak");
    EXPECT_EQ(apply("2x").value("index", ""), "1") << "a number or nothing: the current one";

    // Both patches change the flags on disk.
    const Json patched = Simulate(*page, "simhist_patch_apply",
                                  R"(,"session_id":")" + id + R"(","snapshot_index":1,"patches":[{"id":"W1","assert":true}])");
    // Index 1 is "peak", so only that snapshot's W1 gets the flag. The batch request below names
    // no snapshot and changes W2 in all three.
    EXPECT_EQ(patched.value("ok", ""), "true");
    EXPECT_EQ(patched.value("patched", ""), "1");
    EXPECT_EQ(Simulate(*page, "simhist_patch_apply", R"(,"session_id":")" + id + R"(","snapshot_index":9,"patches":[])")
                  .value("error", ""),
              "snapshot not found");
    EXPECT_EQ(Simulate(*page, "simhist_batch_patch_apply",
                       R"(,"session_id":")" + id + R"(","patches":[{"id":"W2","apply":false}])")
                  .value("snapshots_updated", ""),
              "3");
    const fs::path unpacked = simhist::FindSessionDirectory(Root(), id);
    const auto records = simhist::ListSnapshotRecords(unpacked);
    ASSERT_EQ(records.size(), 3u);
    const Json peak = Json::parse(lumox::test::TempDir::Read(unpacked / records[1].dirName / "values.json"));
    // "peak" is the snapshot that both requests touched: the batch patch of W2 must not have
    // undone the earlier flag of W1.
    for (const Json& entry : peak["entries"]) {
        if (entry["id"] == "W1") {
            EXPECT_EQ(entry["assert"], true);
        }
        if (entry["id"] == "W2") {
            EXPECT_EQ(entry["apply"], false);
        }
    }
    EXPECT_EQ(Simulate(*page, "simhist_batch_patch_apply", R"(,"session_id":"none","patches":[])").value("error", ""),
              "session not found");

    // The end of the simulation packs the session back, with its patches.
    Request(*page, Simulation(false), "simulation");
    // The unpacked directory is gone and one archive stands in its place. Finding the patch in its
    // text shows that the archive was written from the patched files and is not the one from the
    // recording.
    EXPECT_TRUE(simhist::FindSessionDirectory(Root(), id).empty());
    ASSERT_EQ(simhist::ListSessionArchives(Root()).size(), 1u);
    EXPECT_NE(simhist::ArchiveText(simhist::ReadArchive(simhist::ListSessionArchives(Root())[0])).find("\"assert\":true"),
              std::string::npos);
    EXPECT_EQ(apply("").value("error", ""), "simulation mode is not active");
}

// A run applies the snapshots of a session and compares the entries marked "assert" with the
// gateway's values. Runs and loads are handled on the history thread while the simulation is ended
// beside it, so most of the test is about stopping a run cleanly.
TEST_F(SimulationTest, ARegressionRunAfterALoadReportsAndEndsWhenTheSimulationEndsOrASessionLoads) {
    StartSim();
    auto page = Page();
    const std::string id =
        Request(*page, R"({"type":"config","topic":"history_collect","v":true})", "history_collect").value("session_id", "");
    // With the snapshots taken at the start and at the stop this makes three, the number the patch
    // and the checks count on.
    Request(*page, R"({"type":"config","topic":"save_snapshot"})", "save_snapshot");
    Request(*page, R"({"type":"config","topic":"history_collect","v":false})", "history_collect");
    EXPECT_EQ(Request(*page, R"({"type":"simulate","topic":"simhist_run_regression","settle_ms":0})",
                      "simhist_run_regression_result")["data"]
                  .value("error", ""),
              "simulation mode is not active");

    Request(*page, Simulation(true), "simulation");
    const std::string load = R"(,"session_id":")" + id + "\"";
    EXPECT_EQ(Simulate(*page, "history_load", load).value("ok", ""), "true");
    // W1's recorded value is checked in every snapshot: the gateway still holds it.
    EXPECT_EQ(Simulate(*page, "simhist_batch_patch_apply",
                       R"(,"session_id":")" + id + R"(","patches":[{"id":"W1","apply":false,"assert":true}])")
                  .value("snapshots_updated", ""),
              "3");
    // Both later messages can arrive right behind the "started" one, so the position is taken
    // before the request. Await moves it past the session's result, and the "done" that follows is
    // found from there.
    std::size_t from = page->Messages().size();
    EXPECT_EQ(Request(*page, R"({"type":"simulate","topic":"simhist_run_regression","session_ids":[")" + id +
                                 R"("],"settle_ms":0})",
                      "simhist_run_regression_started"),
              Json::parse(R"({"type":"simulate","topic":"simhist_run_regression_started","data":{"sessions":"1","settle_ms":"0","epsilon":"0.001"}})"));
    const Json session = Await(*page, "simhist_regression_session_result", from);
    // W1 is checked once in each of the three snapshots. It is not injected, and its row still
    // holds the recorded 12.5, so all three pass.
    EXPECT_EQ(session["data"].value("checks_total", ""), "3");
    EXPECT_EQ(session["data"].value("checks_passed", ""), "3");
    EXPECT_EQ(session["data"].value("pass", ""), "true");
    EXPECT_EQ(Await(*page, "simhist_regression_done", from)["data"].value("aborted", ""), "false");

    // A long run: a second start is refused; a load stops it.
    const std::string slow = R"({"type":"simulate","topic":"simhist_run_regression","session_ids":[")" + id +
                             "\",\"" + id + R"("],"settle_ms":60000})";
    // The slow run waits 60,000 ms to settle, twice as long as Await waits for a message. A "done"
    // that arrives in time therefore shows that the load stopped the run.
    from = page->Messages().size();
    Request(*page, slow, "simhist_run_regression_started");
    EXPECT_EQ(Request(*page, slow, "simhist_run_regression_result")["data"].value("error", ""),
              "regression already running");
    EXPECT_EQ(Simulate(*page, "history_load", load).value("ok", ""), "true");
    EXPECT_EQ(Await(*page, "simhist_regression_done", from)["data"].value("aborted", ""), "true");
    // Loads and ends of the simulation while runs go on: the loads and runs are handled beside
    // the simulation's ends, in any interleaving. No run goes on after an end, nor starts after
    // it; a session is packed back by an end, or by the load that follows.
    const auto archivedOnce = [&] {
        // Both halves are needed: one archive alone would not rule out an unpacked directory left
        // beside it.
        return simhist::ListSessionArchives(Root()).size() == 1u && simhist::FindSessionDirectory(Root(), id).empty();
    };
    // Nothing is awaited between the four requests of a round, so run, load and end overlap
    // differently each time. Even rounds queue a long run before the end, odd rounds a short one
    // that may be over by itself.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        page->Send(R"({"type":"simulate","topic":"simhist_run_regression","settle_ms":1})");
        page->Send(R"({"type":"simulate","topic":"history_load")" + load + "}");
        page->Send(round % 2 == 0 ? R"({"type":"simulate","topic":"simhist_run_regression","settle_ms":60000})"
                                  : R"({"type":"simulate","topic":"simhist_run_regression","settle_ms":1})");
        page->Send(Simulation(false));
        // The answer to the end does not say that the queued loads and runs have been dealt with.
        // The state may be judged only after the history thread has worked through them.
        FlushHistory(*page);
        EXPECT_FALSE(server->Simulation().running);
        EXPECT_FALSE(server->IsSimulationActive());
        // A load handled after the end keeps its session, unpacked, until the next load.
        if (!archivedOnce()) {
            // unpackedDir is shared with the history thread, so it is read under the simulation's
            // lock.
            std::lock_guard<std::mutex> lock(server->SimulationLock());
            EXPECT_EQ(server->Simulation().unpackedDir, simhist::FindSessionDirectory(Root(), id));
        }
        // Brings each round back to the same start, a simulation with the session unpacked. The
        // missing archive shows that a directory left over by the round was not kept a second time
        // as an archive.
        Request(*page, Simulation(true), "simulation");
        EXPECT_EQ(Simulate(*page, "history_load", load).value("ok", ""), "true");
        EXPECT_TRUE(simhist::ListSessionArchives(Root()).empty());
    }
    Request(*page, slow, "simhist_run_regression_started");
    // By the time the page has its answer the run is over and the session packed, so the two
    // checks below need no further wait.
    EXPECT_EQ(Request(*page, Simulation(false), "simulation").value("result", ""), "false");
    EXPECT_FALSE(server->Simulation().running);
    EXPECT_TRUE(archivedOnce());
    // Nothing is left behind for the worker: a run asked for after the end is refused.
    EXPECT_EQ(Request(*page, slow, "simhist_run_regression_result")["data"].value("error", ""),
              "simulation mode is not active");
    FlushHistory(*page);
    // Checked again behind the history thread: the refused run must not have unpacked the session
    // later on.
    EXPECT_TRUE(archivedOnce());
}

// The stored name is built from the archive's own content, its start time and session id, and not
// from the name of the uploaded file. That makes a second upload of a session a conflict and makes
// the start time something to be checked.
TEST_F(SimulationTest, AnUploadedArchiveIsStoredOnceUnderItsSessionsNameAndOnlyInSimulation) {
    StartSim();
    auto page = Page();
    // The script's arguments are the file to write, the session id and the start time. It writes a
    // compressed JSON document with no snapshots, which is enough for an upload.
    const std::string make = std::string(lumox::test::SystemPython()) + R"( -c "
import bz2, json, sys
doc = {'schema': 'simhist-archive/v1', 'session': {'session_id': sys.argv[2], 'started_utc': sys.argv[3]}, 'snapshots': []}
open(sys.argv[1], 'wb').write(bz2.compress(json.dumps(doc).encode()))
" )";
    lumox::test::CommandOutput(make + "'" + (dir_ / "good.bz2").string() + "' 0123456789ABCDEF 20261216T090000");
    // The start time would become part of a file name, so this one would point out of the history
    // directory; the upload is answered with 400.
    lumox::test::CommandOutput(make + "'" + (dir_ / "evil.bz2").string() + "' 0123456789ABCDEF ../../x");
    // On the session's cookie alone, as a page posts its form.
    const auto upload = [&](const std::string& file) {
        const int status = Fetch(dir_, static_cast<uint16_t>(server->GetPublicPort()), "/api/simhist/upload",
                                 "-b '" + (dir_ / "jar").string() + "' -F 'simhist.archive.bz2=@" +
                                     (dir_ / file).string() + "'")
                               .status;
        return status == 100 ? 0 : status;  // "100 Continue" and then closed: unanswered
    };
    ASSERT_EQ(Get("/api/simhist/sessions").status, 200);  // the logged-in session the uploads use
    EXPECT_EQ(upload("good.bz2"), 0) << "outside a simulation: no answer";
    Request(*page, Simulation(true), "simulation");
    EXPECT_EQ(upload("good.bz2"), 200);
    // "sess_", the start time and the first eight of the id's sixteen characters.
    EXPECT_TRUE(fs::exists(Root() / "sess_20261216T090000_01234567.bz2"));
    EXPECT_EQ(upload("good.bz2"), 409);
    EXPECT_EQ(upload("evil.bz2"), 400);
    // Lists the whole directory after one accepted and two refused uploads: neither refusal may
    // leave a file behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sess_20261216T090000_01234567.bz2"}) << "no temporary file stays";
    const Json loaded = Simulate(*page, "history_load", R"(,"session_id":"0123456789ABCDEF")");
    EXPECT_EQ(loaded.value("count", ""), "0");
    // For a session without snapshots the member is an empty string and not an empty array. The
    // default "x" makes the check fail if the member is missing.
    EXPECT_EQ(loaded.value("snapshots", "x"), "");
}
