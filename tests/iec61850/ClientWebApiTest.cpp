// The IEC 61850 client's web interface against the scripted library: each topic's calls and
// answer, the refusals of writing topics, one answer for every request, and "associate" and
// "release" done by the client's own thread.
#include "ClientDoubles.h"

#include "iec61850/ClientWebApi.h"
#include "protocol/WebApiRequest.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::ClientHandle;
using lumox::test::ClientSetupText;
using lumox::test::ClientUnderTest;
using lumox::test::FakeProviderApi;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::WaitFor;
using lumox::test::kClientLog;
using Json = nlohmann::json;

// A page's request as the web server hands it over; keeps every answer.
class PageRequest : public Gateway::WebApiRequestBase {
public:
    // Sends page requests to a client's DoWebApi and compares the JSON answers, the log lines and
    // the exact list of calls that reach the scripted provider library. Most tests run no thread:
    // the fixture brings the client to Work, and each request is handed over and then executed by
    // a call to RunWebRequests on the test's own thread. The tests of association and of a hanging
    // provider start the real client thread with CoreConfigured, so answers arrive from there and
    // are collected under a mutex. The fixture's IED contents are copied into the library before
    // the client starts, and the call list is cleared after that.
    explicit PageRequest(const Json& message, bool mayChange = true, bool outputsForbidden = false)
        : mayChange_(mayChange), outputsForbidden_(outputsForbidden) {
        // The message passes through JSON text to become the property tree the client reads. Such
        // a tree keeps values as text, which is why the messages here use strings: only then does
        // an echoed request compare equal to the original.
        std::istringstream in(message.dump());
        boost::property_tree::read_json(in, tree_);
    }
    const boost::property_tree::ptree& GetParams() const override { return tree_; }
    // May run on the client's thread while the test waits in Answers. Answers are added, never
    // overwritten, so that a second reply to the same request shows up as a wrong count.
    void Reply(const boost::property_tree::ptree& answer) override {
        std::ostringstream out;
        boost::property_tree::write_json(out, answer, false);
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(Json::parse(out.str()));
        arrived_.notify_all();
    }
    void Send(const std::string& text) override { Reply(boost::property_tree::ptree(text)); }
    std::string GetUser() const override { return "operator"; }
    bool MayChange() const override { return mayChange_; }
    bool OutputsForbidden() const override { return outputsForbidden_; }

    // The answers so far, after waiting up to ms for the count.
    std::vector<Json> Answers(std::size_t count = 1, int ms = 30000) {
        // An answer already there is returned without waiting, and running out of time is no
        // failure: the caller gets a copy of whatever has arrived. With ms at 0 this is a plain
        // look at the present state; with a count above the expected one it gives a surplus answer
        // time to appear.
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return answers_.size() >= count; });
        return answers_;
    }
    // The one answer's "data".
    Json Data() {
        // With no answer, or more than one, the result is a text such as "answers: 0", which makes
        // the caller's comparison fail and shows the count in the message.
        const auto answers = Answers();
        return answers.size() == 1 ? answers[0].value("data", Json()) : Json("answers: " + std::to_string(answers.size()));
    }

private:
    boost::property_tree::ptree tree_;
    bool mayChange_;
    bool outputsForbidden_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Json> answers_;
};

// Null data leaves the "data" key out altogether, which is how a topic without parameters is
// asked. The other keys are there to be found unchanged in the answer.
Json Message(const std::string& topic, Json data = Json()) {
    Json message = {{"type", "fetch"}, {"topic", topic}, {"id", "iec_1"}};
    if (!data.is_null()) message["data"] = std::move(data);
    return message;
}

// Holds the IED's contents, the library and the provider processes for one test. A test may alter
// ied or put another library into api, but only before the client is made, because the client
// keeps the library it is given.
class ClientWebApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are shared by the whole process, so each key set here is erased again in
        // TearDown and does not reach other tests.
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.provider.path", boost::any(std::filesystem::path("/opt/lumox/bin/mmsprovd")));
        settings.Set("path.ntp-invalid", boost::any(std::filesystem::path("/run/lumox/ntp_invalid")));
        settings.Set("iec61850.provider.options", boost::any(std::string()));
        settings.Set("iec61850.external-provider", boost::any(false));
        // The command line repeats the provider path and the NTP file from the settings above; a
        // change to one belongs in both places.
        providers.table->Add(3999, 1, {"/opt/lumox/bin/mmsprovd", "-d", "127.0.0.1", "7102",
                                       "--ntp-invalid=/run/lumox/ntp_invalid"});
        // The keys are what the call list later shows after "list". A walk over the logical nodes
        // of LD1, for example, is recorded as "list LN:LD1".
        ied.listings["LD"] = {"LD1", "LD2"};
        ied.listings["LN:LD1"] = {"LLN0", "MMXU1"};
        ied.listings["DO:LD1/LLN0$ST"] = {"Mod", "Beh"};
        // "Mod" stands under ST and again under CF, so that a walk over all constraints meets a
        // duplicate it has to drop.
        ied.listings["DO:LD1/LLN0$CF"] = {"Mod"};
        ied.listings["DO:LD1/LLN0$DC"] = {"NamPlt"};
        // A data set that belongs to the association has neither device nor node, which leaves
        // only "/$" in front of its name in the key.
        ied.listings["MEMBERS:/$@Temp"] = {"LD1/MMXU1$MX$TotW"};
        api->values["LD1/MMXU1$MX$TotW"] = "{{f1250.5},[0000000000000],2026-12-16T10:00:00.000Z[00001010]}";
        api->values["LD1/MMXU1$MX$TotW$mag$f"] = "f1250.5";
        // The line breaks matter: the page is expected to get each of them as "<br/>".
        api->definitions["LD1/MMXU1$MX$TotW"] = "structure {\ncomponent mag\n}";
        ied.rcbValues["LD1/LLN0$BR$brcb01$RptEna"] = "F";
    }
    void TearDown() override {
        auto& settings = Gateway::System::Settings::Instance();
        for (const char* key : {"iec61850.provider.path", "path.ntp-invalid", "iec61850.provider.options",
                                "iec61850.external-provider"})
            settings.Erase(key);
    }

    // A client in Work (no thread): the web requests handed over run on the slot the
    // association took when the test runs them as the thread would.
    ClientHandle Working() {
        // This copies the contents. After it, a change to ied no longer has an effect, and a test
        // that wants a later failure sets it in api->ied.
        api->ied = ied;
        ClientHandle client(std::make_unique<ClientUnderTest>(ClientSetupText{}, api, providers.control));
        EXPECT_TRUE(client.RunUntil(Work, 50));
        // Comes before the calls are cleared, so that nothing the start or this first pass asks of
        // the library turns up in the lists a test compares.
        client->RunWebRequests();
        api->ClearCalls();
        return client;
    }

    // Hands one request over and then does the client thread's part at once, so the answer is
    // normally there on return. The result is what DoWebApi itself returned, taken before
    // RunWebRequests.
    boost::shared_ptr<PageRequest> Ask(ClientHandle& client, const Json& message, bool mayChange = true,
                                       bool forbidden = false, bool* result = nullptr) {
        auto request = boost::make_shared<PageRequest>(message, mayChange, forbidden);
        const bool returned = client->DoWebApi(request);
        if (result != nullptr) *result = returned;
        client->RunWebRequests();
        return request;
    }

    // The client shares ownership of the library with the fixture, so a test can read its calls
    // and script failures while the client is using it.
    lumox::test::FakeIed ied;
    std::shared_ptr<FakeProviderApi> api = std::make_shared<FakeProviderApi>();
    FakeProviders providers;
};

// Each reading topic: what the library is asked and what "data" holds.
TEST_F(ClientWebApiTest, ReadingTopicsAnswerTheirResultsUnderNumberedKeys) {
    // An empty list of calls means that they are not compared, not that none are expected. Only
    // the rows answered with "Invalid input" are checked for having reached nothing.
    struct Case {
        std::string topic;
        Json data;
        Json answer;
        std::vector<std::string> calls;
    };
    // The library gives one entry per call, so a list costs as many calls as it has entries, and
    // an empty one still costs one. For LD1/LLN0 that is two calls for ST, which holds "Mod" and
    // "Beh", and one for each other constraint. The second "Mod", from CF, is dropped without
    // using up a number, so "NamPlt" gets key 2. Paths are trimmed first: " LD1 " asks for LD1.
    const std::vector<Case> cases = {
        {"get_server_directory", nullptr, {{"0", "LD1"}, {"1", "LD2"}}, {"list LD", "list LD"}},
        {"get_logical_device_directory", {{"path", " LD1 "}}, {{"0", "LLN0"}, {"1", "MMXU1"}}, {"list LN:LD1", "list LN:LD1"}},
        // Without a functional constraint: the data objects of every constraint, each once.
        {"get_logical_node_directory",
         {{"path", "LD1/LLN0"}},
         {{"0", "Mod"}, {"1", "Beh"}, {"2", "NamPlt"}},
         {"list DO:LD1/LLN0$ST", "list DO:LD1/LLN0$ST", "list DO:LD1/LLN0$MX", "list DO:LD1/LLN0$CO",
          "list DO:LD1/LLN0$SP", "list DO:LD1/LLN0$SV", "list DO:LD1/LLN0$CF", "list DO:LD1/LLN0$DC",
          "list DO:LD1/LLN0$SG", "list DO:LD1/LLN0$SE", "list DO:LD1/LLN0$SR", "list DO:LD1/LLN0$OR",
          "list DO:LD1/LLN0$BL", "list DO:LD1/LLN0$EX"}},
        {"get_logical_node_directory", {{"path", "LD1/MMXU1"}}, {{"0", "End of data"}}, {}},
        {"get_logical_node_directory", {{"path", "LD1/LLN0$ST"}}, {{"0", "Mod"}, {"1", "Beh"}}, {}},
        {"get_logical_node_directory", {{"path", "LD1"}}, {{"0", "Invalid input: LD1 Expected LD/LN[$FC]"}}, {}},
        {"get_logical_node_directory", {{"path", "LD1/LLN0/X"}},
         {{"0", "Invalid input: LD1/LLN0/X Expected LD/LN[$FC]"}}, {}},
        {"get_data_values",
         {{"path", "LD1/MMXU1$MX$TotW"}},
         {{"0", "{{f1250.5},[0000000000000],2026-12-16T10:00:00.000Z[00001010]}"}},
         {"read LD1/MMXU1$MX$TotW"}},
        {"get_data_values", {{"path", "LD1/MMXU1$MX$TotW$mag$f"}}, {{"0", "f1250.5"}}, {"read LD1/MMXU1$MX$TotW$mag$f"}},
        {"get_data_values", {{"path", "LD1/MMXU1$MX"}},
         {{"0", "Invalid input: LD1/MMXU1$MX Expected LD/LN$FC$DATA$[ATTR[...]]"}}, {}},
        {"get_data_values", {{"path", "LD1/MMXU1$MX$Hz"}},
         {{"0", "the request failed (status 10)"}}, {"read LD1/MMXU1$MX$Hz"}},
        {"get_data_directory", {{"path", "LD1/MMXU1$MX$TotW"}}, {{"0", "structure {<br/>component mag<br/>}"}}, {}},
        {"get_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", " RptEna "}}, {{"0", "F"}},
         {"rcb LD1/LLN0$BR$brcb01$RptEna"}},
        {"get_urcb_values", {{"path", "LD1/LLN0$RP"}, {"val", "RptEna"}},
         {{"0", "Invalid input: LD1/LLN0$RP Expected LD/LN$FC$DATA"}}, {}},
        {"get_data_set_directory", {{"path", "@Temp"}}, {{"0", "LD1/MMXU1$MX$TotW"}}, {"list MEMBERS:/$@Temp"}},
        {"get_data_set_directory", {{"path", "LD1/LLN0"}},
         {{"0", "Invalid input: LD1/LLN0 Expected LD/LN$DS or @DS"}}, {}},
        {"test", nullptr, "OK", {"test"}},
    };
    for (const Case& c : cases) {
        // Each row gets its own client and a cleared call list, so neither calls nor remembered
        // failures carry over from the row before.
        auto client = Working();
        const Json message = Message(c.topic, c.data);
        auto request = Ask(client, message);
        const auto answers = request->Answers();
        ASSERT_EQ(answers.size(), 1u) << c.topic << " " << c.data.dump();
        // The answer is the request itself with only "data" exchanged; topic, type and id have to
        // come back as they were sent.
        Json expected = message;
        expected["data"] = c.answer;
        EXPECT_EQ(answers[0], expected) << c.data.dump();
        if (!c.calls.empty()) {
            EXPECT_EQ(api->Calls(), c.calls) << c.topic << " " << c.data.dump();
        }
        // A malformed path has to be caught before the library is asked.
        if (c.answer.is_object() && c.answer["0"].get<std::string>().rfind("Invalid input", 0) == 0) {
            EXPECT_TRUE(api->Calls().empty()) << c.topic;
        }
    }
}

TEST_F(ClientWebApiTest, AWalkEndsAtTheFirstFailingCallWithItsText) {
    class FailingSecond : public FakeProviderApi {
    public:
        // Fails on the second call without touching the entry or the flag for more. The first call
        // has delivered "LD1" and announced another entry, so the walk can end only because it
        // looks at the status.
        int GetServerDirectory(int index, int acsiClass, int* more, char* entry) override {
            if (++calls == 2) return ERROR_READ_CONF;
            return FakeProviderApi::GetServerDirectory(index, acsiClass, more, entry);
        }
        int calls = 0;
    };
    auto failing = std::make_shared<FailingSecond>();
    api = failing;
    auto client = Working();
    // The client's start may list devices too. Setting the count back makes the page's own second
    // call the failing one.
    failing->calls = 0;
    auto request = Ask(client, Message("get_server_directory"));
    // The entry found before the failure is kept, and the failure's words take the next number.
    EXPECT_EQ(request->Data(), (Json{{"0", "LD1"}, {"1", "no answer from the provider daemon (status -607)"}}));
    // Nothing is asked after the failing call, although the IED would still have had an entry.
    EXPECT_EQ(failing->calls, 2);
}

// A page's request that fails is answered in the words of its WARN, and the WARN is written once:
// the same request failing again is counted, table over the kinds of failure; another request
// is told in full.
TEST_F(ClientWebApiTest, AFailingRequestIsAnsweredInTheLogsWordsAndItsWarnComesOnceThenCounted) {
    // The words are what the page reads, the line is what the log holds: the same reason, but with
    // the topic, path and user in front. The arrange step scripts the failure, and has nothing to
    // do where the path alone is at fault.
    struct Case {
        const char* name;
        Json message;
        std::function<void()> arrange;
        std::string words;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a path the IED does not have", Message("get_data_values", {{"path", "LD1/NOPE1$MX$TotW$mag$f"}}),
         [&] { api->refusals["LD1/NOPE1$MX$TotW$mag$f"] = {-800, "error, 10(object-non-existent)"}; },
         "the IED has no such object (object-non-existent)",
         "Web get_data_values \"LD1/NOPE1$MX$TotW$mag$f\" by user operator failed: the IED has no such object "
         "(object-non-existent)"},
        {"a value the provider cannot encode", Message("set_data_values", {{"path", "LD1/GGIO1$CF$SPCSO1$ctlModel"}, {"val", "one"}}),
         [&] { api->Inject("write LD1/GGIO1$CF$SPCSO1$ctlModel=one", 8); },
         "the provider cannot encode the request: a value to write is no value text it reads (status 8)",
         "Web set_data_values \"LD1/GGIO1$CF$SPCSO1$ctlModel\" by user operator failed: the provider cannot encode "
         "the request: a value to write is no value text it reads (status 8)"},
        {"a path too short", Message("get_data_values", {{"path", "LD1/MMXU1$MX"}}), [] {},
         "Invalid input: LD1/MMXU1$MX Expected LD/LN$FC$DATA$[ATTR[...]]",
         "Web get_data_values \"LD1/MMXU1$MX\" by user operator: the path is too short, Expected "
         "LD/LN$FC$DATA$[ATTR[...]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Working();
        LogCapture log(kClientLog);
        for (int round = 0; round < 5; ++round) {
            // Scripted anew before each of the five requests, so that every one fails in the same
            // way whether or not the library has used up the failure before.
            c.arrange();
            EXPECT_EQ(Ask(client, c.message)->Data(), Json({{"0", c.words}}));
        }
        // The first count fixes the wording, the second shows that the four repetitions brought no
        // warning of another wording either. All five pages still got the full words.
        EXPECT_EQ(log.CountExactly(c.line, "WARN"), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Count("WARN"), 1u) << ::testing::PrintToString(log.Lines());
    }
    // Another failing request is told in full, once.
    auto client = Working();
    LogCapture log(kClientLog);
    // The third path repeats the first with another failure in between. Two lines for three
    // requests mean that the client remembers more than just its latest failure.
    for (const char* path : {"LD1/NOPE1$MX$A", "LD1/NOPE2$MX$A", "LD1/NOPE1$MX$A"}) {
        api->refusals[path] = {-800, "error, 10(object-non-existent)"};
        Ask(client, Message("get_data_values", {{"path", path}}))->Answers();
    }
    EXPECT_EQ(log.Count("failed: the IED has no such object (object-non-existent)"), 2u) << ::testing::PrintToString(log.Lines());
}

TEST_F(ClientWebApiTest, WritesAnswerSuccessOrTheFailureInWords) {
    auto client = Working();
    LogCapture log(kClientLog);
    // The value is trimmed before it is written: " 1 " reaches the library as "1".
    auto set = Ask(client, Message("set_data_values", {{"path", "LD1/GGIO1$CF$SPCSO1$ctlModel"}, {"val", " 1 "}}));
    EXPECT_EQ(set->Data(), Json({{"0", "Success"}}));
    EXPECT_EQ(api->Calls(), std::vector<std::string>{"write LD1/GGIO1$CF$SPCSO1$ctlModel=1"});
    EXPECT_EQ(log.CountExactly("Web set_data_values \"LD1/GGIO1$CF$SPCSO1$ctlModel\" by user operator", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("SetDataValues path: \"LD1/GGIO1$CF$SPCSO1$ctlModel\" value: 1", "INFO"), 1u);

    // Writing needs an attribute behind the data object, so these four parts are refused, while
    // get_data_values accepts a path of that length.
    auto four = Ask(client, Message("set_data_values", {{"path", "LD1/GGIO1$CF$SPCSO1"}, {"val", "1"}}));
    EXPECT_EQ(four->Data(), Json({{"0", "Invalid input: LD1/GGIO1$CF$SPCSO1 Expected LD/LN$FC$DATA$ATTR[...]"}}));

    // The buffered block's value goes untrimmed, the unbuffered one's trimmed.
    api->ClearCalls();
    auto brcb = Ask(client, Message("set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "IntgPd"}, {"val2", " 5000 "}}));
    auto urcb = Ask(client, Message("set_urcb_values", {{"path", "LD1/LLN0$RP$urcb01"}, {"val", "IntgPd"}, {"val2", " 5000 "}}));
    // A report control block write is answered with the value that was sent, not with "Success",
    // so the page sees whether the spaces were kept.
    EXPECT_EQ(brcb->Data(), Json({{"0", " 5000 "}}));
    EXPECT_EQ(urcb->Data(), Json({{"0", "5000"}}));
    EXPECT_EQ(api->Calls(), (std::vector<std::string>{"set LD1/LLN0$BR$brcb01$IntgPd= 5000 ", "set LD1/LLN0$RP$urcb01$IntgPd=5000"}));

    // An entry id the IED refuses: its failure, and a general interrogation asked instead.
    api->ClearCalls();
    // Failures are keyed by the recorded call without its value, so this one hits any entry id
    // written to the block.
    api->ied.failures["set LD1/LLN0$BR$brcb01$EntryID"] = 10;
    auto entry = Ask(client, Message("set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "EntryID"}, {"val2", "0000000000000001"}}));
    // The page is told of the refused entry id only. The general interrogation that follows it
    // shows up in the library's calls, not in the answer.
    EXPECT_EQ(entry->Data(), Json({{"0", "the request failed (status 10)"}}));
    EXPECT_EQ(api->Calls(), (std::vector<std::string>{"set LD1/LLN0$BR$brcb01$EntryID=0000000000000001",
                                                      "set LD1/LLN0$BR$brcb01$GI=T"}));
    // Now the interrogation fails as well. That goes to the log as an error with the status text.
    api->ied.failures["set LD1/LLN0$BR$brcb01$GI"] = 3;
    Ask(client, Message("set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "EntryID"}, {"val2", "1"}}))->Answers();
    EXPECT_EQ(log.CountExactly("GI failed with error: " + StatusText(3) + " value: T", "ERROR"), 1u);

    // A value the provider's buffer cannot hold reaches nothing.
    api->ClearCalls();
    // 4096 characters is the shortest length refused, one above the limit of 4095. The refusal is
    // a plain text in "data", without a numbered key, and the same limit holds for control block
    // values.
    auto longValue = Ask(client, Message("set_data_values", {{"path", "LD1/GGIO1$CF$SPCSO1$x"}, {"val", std::string(4096, '7')}}));
    EXPECT_EQ(longValue->Data(), "value of more than 4095 characters refused");
    auto longRcb = Ask(client, Message("set_urcb_values", {{"path", "LD1/LLN0$RP$urcb01"}, {"val", "RptID"}, {"val2", std::string(5000, 'r')}}));
    EXPECT_EQ(longRcb->Data(), "value of more than 4095 characters refused");
    EXPECT_TRUE(api->Calls().empty());
}

TEST_F(ClientWebApiTest, DeleteDataSetLetsTheBlockGoThenDeletes) {
    // Two members and, from the fixture, two devices: each of the two walks below therefore
    // appears as two calls.
    ied.listings["MEMBERS:LD1/LLN0$DS1"] = {"LD1/MMXU1$MX$TotW", "LD1/MMXU1$MX$Hz"};
    auto client = Working();
    LogCapture log(kClientLog);
    bool result = true;
    auto request = Ask(client, Message("delete_data_set", {{"path", "LD1/LLN0$DS1"}, {"val", "LD1/LLN0$BR$brcb01"}}),
                       true, false, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(request->Data(), Json({{"0", "OK"}}));
    // The order is the point. Reporting is switched off first, since an enabled control block does
    // not accept a new data set; then its DatSet is emptied, since a data set still referred to by
    // a block cannot be deleted; the deletion comes last.
    EXPECT_EQ(api->Calls(), (std::vector<std::string>{"list MEMBERS:LD1/LLN0$DS1", "list MEMBERS:LD1/LLN0$DS1",
                                                      "list LD", "list LD", "set LD1/LLN0$BR$brcb01$RptEna=F",
                                                      "set LD1/LLN0$BR$brcb01$DatSet=\"\"", "delete LD1/LLN0$DS1"}));
    EXPECT_EQ(log.CountExactly("DeleteDataSet path: \"LD1/LLN0$DS1\"", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("DeleteDataSet: delete DATA-SET(LD1/LLN0$DS1) ok", "INFO"), 1u);

    // An association's data set, the block unbuffered; the IED refuses the deletion.
    api->ClearCalls();
    // Makes only the last step fail. The calls below end with the deletion, so the block stays
    // disabled and without a data set: nothing is put back after a refusal.
    api->ied.failures["delete @Temp"] = 7;
    auto temp = Ask(client, Message("delete_data_set", {{"path", "@Temp"}, {"val", "LD1/LLN0$RP$urcb01"}}));
    EXPECT_EQ(temp->Data(), Json({{"0", "DeleteDataSet: failed to delete DATA-SET(@Temp) status=" + StatusText(7)}}));
    // The member list is asked with an empty device and node, "/$@Temp", but the deletion uses the
    // bare "@Temp". One member means one list call here.
    EXPECT_EQ(api->Calls(), (std::vector<std::string>{"list MEMBERS:/$@Temp", "list LD", "list LD",
                                                      "set LD1/LLN0$RP$urcb01$RptEna=F",
                                                      "set LD1/LLN0$RP$urcb01$DatSet=\"\"", "delete @Temp"}));

    // A block reference of three parts: its error, and false.
    api->ClearCalls();
    auto three = Ask(client, Message("delete_data_set", {{"path", "LD1/LLN0$DS1"}, {"val", "LD1/LLN0$BR"}}), true, false,
                     &result);
    // The caller learns of the bad block reference from the return value as well as from the
    // answer.
    EXPECT_FALSE(result);
    EXPECT_EQ(three->Data(), Json({{"0", "RCB path error. Shpuld be LD/LN$FC$RCBName "}}));
    auto shortSet = Ask(client, Message("delete_data_set", {{"path", "LD1/LLN0"}, {"val", "LD1/LLN0$BR$brcb01"}}));
    EXPECT_EQ(shortSet->Data(), Json({{"0", "Invalid input: LD1/LLN0 Expected LD/LN$DS or @DS"}}));
    // Both paths are checked before the first call, so a mistake in either cannot leave a block
    // switched off with the data set still there.
    EXPECT_TRUE(api->Calls().empty());
}

// Outputs forbidden by the web server, or a session that may not change anything: the writing
// and association topics are refused before the library, the reading ones answer.
TEST_F(ClientWebApiTest, WritingTopicsAreRefusedWithoutTheRightReadingOnesAnswer) {
    auto client = Working();
    const std::vector<Json> writing = {
        Message("set_data_values", {{"path", "LD1/GGIO1$CF$SPCSO1$ctlModel"}, {"val", "1"}}),
        Message("set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "RptEna"}, {"val2", "T"}}),
        Message("set_urcb_values", {{"path", "LD1/LLN0$RP$urcb01"}, {"val", "RptEna"}, {"val2", "T"}}),
        Message("delete_data_set", {{"path", "LD1/LLN0$DS1"}, {"val", "LD1/LLN0$BR$brcb01"}}),
        Message("associate"),
        Message("release"),
    };
    for (const bool forbidden : {true, false}) {
        LogCapture log(kClientLog);
        for (const Json& message : writing) {
            // The one flag fills both arguments, so each round trips exactly one of the two
            // refusals. When it is true the session may change things but outputs are forbidden;
            // when false outputs are allowed but the session has no right to change.
            auto request = Ask(client, message, forbidden, forbidden);
            EXPECT_EQ(request->Data(), forbidden ? "no access: outputs are forbidden" : "no access: no access for this session")
                << message.dump();
        }
        // One log line for each refused request, with the user's name.
        EXPECT_EQ(log.Count("refused for user operator"), writing.size());
        auto read = Ask(client, Message("get_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "RptEna"}}), forbidden,
                        forbidden);
        EXPECT_EQ(read->Data(), Json({{"0", "F"}}));
    }
    // Over both rounds only the two reads got through to the library.
    EXPECT_EQ(api->Calls(), (std::vector<std::string>{"rcb LD1/LLN0$BR$brcb01$RptEna", "rcb LD1/LLN0$BR$brcb01$RptEna"}));
    // Still the slot from the start: neither "associate" nor "release" had an effect.
    EXPECT_EQ(client->GetConnectionIndex(), 7);
}

// Requests the topics cannot serve get one answer each: the request with "data" as the error.
TEST_F(ClientWebApiTest, EveryRequestGetsOneAnswer) {
    auto client = Working();
    LogCapture log(kClientLog);
    // Built by hand, because Message always fills in a topic.
    const Json noTopic = {{"type", "fetch"}, {"data", {{"path", "LD1"}}}};
    const Json noData = Message("get_data_values");
    const Json noVal = Message("set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "RptEna"}});
    const Json unknown = Message("get_file", {{"path", "x"}});
    // "No such node" with the path in parentheses is Boost's own message for a missing key in a
    // property tree. It goes to the page as it is, so reading the parameters under other names, or
    // in another order, changes these answers.
    const std::vector<std::pair<Json, std::string>> cases = {
        {noTopic, "No such node (topic)"},
        {noData, "No such node (data.path)"},
        {noVal, "No such node (data.val2)"},
        {unknown, "unknown topic: get_file"},
    };
    for (const auto& [message, text] : cases) {
        auto request = Ask(client, message);
        // Asks for two answers and gives the second 200 ms to come, so a request answered by both
        // the topic and the error path is noticed.
        const auto answers = request->Answers(2, 200);
        ASSERT_EQ(answers.size(), 1u) << message.dump();
        Json expected = message;
        expected["data"] = text;
        EXPECT_EQ(answers[0], expected);
    }
    // The missing key is also logged as an error. Each of the four requests ends before the
    // library is called, as the next check shows.
    EXPECT_EQ(log.CountExactly("exception: No such node (data.path)", "ERROR"), 1u);
    EXPECT_TRUE(api->Calls().empty());
    // "config" is every protocol's.
    auto config = Ask(client, Message("config"));
    EXPECT_EQ(config->Answers().at(0).value("source", ""), "Protocol");
}

// "associate" and "release" run on the client's thread: the answer comes once it has released
// (its blocks off) and associated again, and no slot is left behind.
TEST_F(ClientWebApiTest, AssociateAndReleaseRunOnTheClientsThread) {
    api->ied = ied;
    // Made without Working, because here the client's own thread has to go through the start and
    // take the first slot.
    ClientHandle client(std::make_unique<ClientUnderTest>(ClientSetupText{}, api, providers.control));
    // Before the thread runs, nobody takes them.
    auto early = boost::make_shared<PageRequest>(Message("associate"));
    // Without a running thread the request would wait forever, so it is answered on the spot and
    // not put in the queue.
    client->DoWebApi(early);
    EXPECT_EQ(early->Data(), "the client does not run");

    LogCapture log(kClientLog);
    (*client).CoreConfigured();
    ASSERT_TRUE(WaitFor([&] { return client->GetClientState() == Work; }, std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) {
        // Sets the slot that the next association gets. The rounds go from 7 to 8, from 8 to 9 and
        // from 9 to 10, each releasing the slot of the one before.
        api->nextIndex = 8 + i;
        auto request = boost::make_shared<PageRequest>(Message("associate"));
        client->DoWebApi(request);
        // Data waits for the answer, which comes only after the new association. The index can
        // therefore be read right after it.
        EXPECT_EQ(request->Data(), "OK");
        EXPECT_EQ(client->GetConnectionIndex(), 8 + i);
    }
    const auto calls = api->Calls();
    // Each old slot is released exactly once. With the first association at the start, the three
    // requests bring the associations to four.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 7"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 8"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release 9"), 1);
    EXPECT_EQ(api->CountCalls("associate"), 4u);
    EXPECT_EQ(log.CountExactly("associate OK", "INFO"), 3u);

    // Released, the client's slot answers as not associated until it associates again.
    auto release = boost::make_shared<PageRequest>(Message("release"));
    client->DoWebApi(release);
    EXPECT_EQ(release->Data(), "OK");
    // Asked while the client has no slot: the page gets the failure in words at once and is not
    // kept until there is an association again.
    auto list = boost::make_shared<PageRequest>(Message("get_server_directory"));
    client->DoWebApi(list);
    EXPECT_EQ(list->Data(), Json({{"0", "the client has no association at the moment (status -609)"}}));
    // The client associates again by itself, with no further request. The test waits for this
    // because Stop must find a slot to release for the final count to come out at five.
    EXPECT_TRUE(WaitFor([&] { return client->GetConnectionIndex() >= 0 && client->GetClientState() == Work; },
                        std::chrono::seconds(30)));
    (*client).Stop();
    EXPECT_EQ(api->CountCalls("release"), 5u);  // 7, 8, 9, 10 and the one at the end
}

// A provider that does not answer a read (a hung IED, a cut cable) keeps only the pages that
// asked waiting: the web server's call returns at once, a request past those that may wait is
// refused at once, and every request is answered once the provider answers again.
TEST_F(ClientWebApiTest, AProviderThatDoesNotAnswerKeepsOnlyThePagesWaiting) {
    class Hanging : public FakeProviderApi {
    public:
        int GetDataValues(int index, const char* ld, const char* ln, const char* fc, const char* name,
                          const char* second, char* text) override {
            // Stops each read here until Answer is called. The count of reads that have arrived
            // lets the test know when the client's thread is really stuck.
            std::unique_lock<std::mutex> lock(hangMutex);
            ++hung;
            hangs.notify_all();
            hangs.wait(lock, [&] { return !hanging; });
            // Given up before the real work, so the lock guards only the two members used for
            // hanging and is not held during the library's own read.
            lock.unlock();
            return FakeProviderApi::GetDataValues(index, ld, ln, fc, name, second, text);
        }
        // Stays in force: reads that come later find the flag down and pass without stopping, so
        // one call sets the whole queue free.
        void Answer() {
            std::lock_guard<std::mutex> lock(hangMutex);
            hanging = false;
            hangs.notify_all();
        }
        std::mutex hangMutex;
        std::condition_variable hangs;
        bool hanging = true;
        int hung = 0;
    };
    auto hanging = std::make_shared<Hanging>();
    // SetUp filled the library that is being replaced, so its values are carried over. The IED's
    // contents follow two lines below.
    hanging->values = api->values;
    api = hanging;
    api->ied = ied;
    ClientHandle client(std::make_unique<ClientUnderTest>(ClientSetupText{}, api, providers.control));
    (*client).CoreConfigured();
    ASSERT_TRUE(WaitFor([&] { return client->GetClientState() == Work; }, std::chrono::seconds(30)));

    const Json read = Message("get_data_values", {{"path", "LD1/MMXU1$MX$TotW$mag$f"}});
    std::vector<boost::shared_ptr<PageRequest>> waiting;
    const auto start = std::chrono::steady_clock::now();
    // Runs one time more than the number that may wait, since the first request leaves the queue
    // for the provider and the others fill it.
    for (std::size_t i = 0; i <= Gateway::Protocol::Iec61850::Iec61850Client::kWebRequestsWaiting; ++i) {
        waiting.push_back(boost::make_shared<PageRequest>(read));
        client->DoWebApi(waiting.back());
        // Without this wait the first request could still be in the queue while the others arrive,
        // and the last of them would be refused as one too many.
        if (i == 0) {
            // The first is the client's thread's now, and hangs there.
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> lock(hanging->hangMutex);
                return hanging->hung == 1;
            }, std::chrono::seconds(10)));
        }
    }
    // Taken and waiting: one at the provider, the queue full behind it; the next is refused.
    auto refused = boost::make_shared<PageRequest>(read);
    client->DoWebApi(refused);
    // Covers the whole loop and the refused request, all handed over while the read hangs. A
    // DoWebApi that waited for the provider would not return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(refused->Data(), "the client is busy");
    // A look without waiting: none of the accepted requests may have been answered or dropped
    // while the provider is silent.
    for (auto& request : waiting) EXPECT_TRUE(request->Answers(1, 0).empty());

    // Has to come before Stop, because the client's thread cannot leave the read by itself. Each
    // waiting request then gets the real value, none an error for having waited.
    hanging->Answer();
    for (auto& request : waiting) EXPECT_EQ(request->Data(), Json({{"0", "f1250.5"}}));
    (*client).Stop();
}

TEST(ClientWebResults, ParseResultsWriteTheirTexts) {
    LogCapture log("test.web61850");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("test.web61850");
    boost::property_tree::ptree list;
    // Starts above zero to show that the keys continue from the caller's counter. Each call writes
    // one text and counts on by one, whatever its outcome, so three calls end at 6.
    unsigned counter = 3;
    char entry[] = "LLN0";
    parseResult2(0, "get_x", list, entry, 1, counter, logger);
    parseResult2(0, "get_x", list, "", 0, counter, logger);
    // The entry buffer still holds "LLN0", but with a failing status its contents are not listed;
    // the status alone gives the words.
    parseResult2(ERROR_USER_SOCKET, "get_x", list, entry, 0, counter, logger);
    EXPECT_EQ(counter, 6u);
    EXPECT_EQ(list.get<std::string>("3"), "LLN0");
    EXPECT_EQ(list.get<std::string>("4"), "End of data");
    EXPECT_EQ(list.get<std::string>("5"), "the client has no association at the moment (status -609)");
    EXPECT_EQ(log.CountExactly("get_x entry: LLN0; more: 1", "TRACE"), 1u);
    EXPECT_EQ(log.CountExactly("get_x: no data", "TRACE"), 1u);

    auto request = boost::make_shared<PageRequest>(Json{{"topic", "release"}, {"data", {{"path", "x"}}}});
    // A copy of the request, in which parseResult1 exchanges "data" for the result before it is
    // sent. The path for the log line is still to be had from the request itself.
    boost::property_tree::ptree answer = request->GetParams();
    parseResult1(ERROR_USER_SOCKET, "release", request, answer, logger);
    EXPECT_EQ(request->Data(), "the client has no association at the moment (status -609)");
    // What the IED or provider answered is a warning in words that names the request.
    EXPECT_EQ(log.CountExactly("Web release \"x\" by user operator failed: " +
                                   FailureWords(ERROR_USER_SOCKET, ""),
                               "WARN"),
              1u);
    // parseResult2 is given no request, so its warning can name the topic but neither path nor
    // user.
    EXPECT_EQ(log.CountExactly("get_x failed: " + FailureWords(ERROR_USER_SOCKET, "LLN0"), "WARN"), 1u);
    // A refusal by the IED or the provider is a warning and must not be logged as an error as
    // well.
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

}  // namespace
