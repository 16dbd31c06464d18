// lumox-app on examples/iec61850-web: a page of the web server, a python3-websockets client
// logged in with curl's digest authentication, reaches the simulated IED through the IEC 61850
// client's association (mmsprovd in between): directories, values, report control blocks, a
// data set deleted, the association made again three times and released. With outputs
// forbidden, or without a web user, the writing topics reach nothing.
#include "../web/AppPeers.h"
#include "../web/CurlFetch.h"

#include "iec61850/ClientTexts.h"
#include "iec61850/ProviderClient.h"
#include "support/Descriptors.h"
#include "support/ExampleRun.h"
#include "support/LoopbackCapture.h"
#include "support/ProcessState.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"
#include "support/TestIed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::WaitUntil;
using webtest::WebSocketHandshake;
using Json = nlohmann::json;

namespace {

// The processes whose command line holds the argument.
std::vector<pid_t> ProcessesWithArgument(const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream line(TempDir::Read(it->path() / "cmdline"));
        for (std::string arg; std::getline(line, arg, '\0');) {
            if (arg != argument) continue;
            found.push_back(static_cast<pid_t>(std::stol(name)));
            break;
        }
    }
    return found;
}

struct Options {
    bool user = true;
    bool forbidOutputs = false;
    std::string iedAddress;  // an IED over ISO-on-TCP instead of the simulated one
    std::string iedState;    // its state directory
};

// lumox-app on the example with ports and a run directory of the test; the daemons it caused
// end with it.
class WebIed {
public:
    explicit WebIed(Options options)
        : provider(FreePortNumber()),
          port(FreePortNumber()),
          unit(dir / "unit"),
          state_(options.iedState.empty() ? (unit / "ied-state").string() : options.iedState),
          options_(options),
          log_(dir / "run.log"),
          run_(std::make_unique<lumox::test::ExampleRun>("iec61850-web", log_, Environment(options))) {}
    ~WebIed() {
        run_->Stop();
        for (pid_t pid : Daemons()) ::kill(pid, SIGKILL);
    }

    // Ends lumox-app (the daemon it started goes on) and runs the example again on the same run
    // directory and ports, the daemon's pause changed when one is given. The new run logs to a
    // file of its own.
    void Restart(const std::string& pauseMs = "") {
        run_->Stop();
        run_.reset();
        log_ = dir / ("run" + std::to_string(++restarts_) + ".log");
        std::map<std::string, std::string> environment = Environment(options_);
        if (!pauseMs.empty()) environment["LUMOX_PROVIDER_PAUSE_MS"] = pauseMs;
        run_ = std::make_unique<lumox::test::ExampleRun>("iec61850-web", log_, environment);
    }
    // lumox-app of the run, 0 when it does not run.
    pid_t App() const {
        const std::vector<pid_t> found = ProcessesWithArgument("--conf-path=" + (unit / "etc/lumox-gw.conf").string());
        return found.empty() ? 0 : found.front();
    }

    std::string Log() const { return TempDir::Read(log_); }
    // Whether the log holds the text after the last line that holds the mark.
    bool After(const std::string& mark, const std::string& text) const {
        const std::string log = Log();
        const std::size_t at = log.rfind(mark);
        return at != std::string::npos && log.find(text, at) != std::string::npos;
    }
    std::size_t Count(const std::string& text) const {
        const std::string log = Log();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // The web port serves and the client reports: its block is enabled and the gateway's GI sent.
    // An ERROR line of the client that the test's request brings about.
    void AllowError(const std::string& text) { run_->AllowError(text); }
    bool Ready() const {
        return WaitUntil(
            [&] {
                return Count("Single-port proxy listening on " + std::to_string(port)) > 0 &&
                       Count("RcbEnable - report enable ok LD1/LLN0$BR$brcb01") > 0 &&
                       Count("Send GI, LD1/LLN0.brcb01") > 0;
            },
            120000);
    }
    bool Login() {
        const std::string login = "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + Jar() + "'";
        return webtest::Fetch(dir, port, "/", login).status == 200;
    }
    bool Look() { return webtest::Fetch(dir, port, "/", "-c '" + Jar() + "'").status == 200; }
    std::string Jar() const { return (dir / "jar").string(); }
    std::string State() const { return state_; }
    std::vector<pid_t> Daemons() const {
        return ProcessesWithArgument("--ntp-invalid=" + (unit / "var/ntp_invalid").string());
    }
    // The daemon itself: the one of them whose parent is none of them (its connections' children
    // are its own; their process numbers may be lower once the numbers have wrapped). 0: none.
    pid_t Provider() const {
        const std::vector<pid_t> all = Daemons();
        for (const pid_t pid : all)
            if (std::find(all.begin(), all.end(), lumox::test::StateOf(pid).second) == all.end()) return pid;
        return 0;
    }
    // The page's steps run on one websocket connection; its report.
    Json Page(const Json& steps) const {
        return WebSocketHandshake("ws://127.0.0.1:" + std::to_string(port) + "/",
                                  "--cookie-jar '" + Jar() + "' --steps '" + steps.dump() + "'");
    }
    // A step of the page that runs sim_ied.py on the IED's state.
    Json Sim(const std::vector<std::string>& arguments) const {
        Json argv = {SystemPython(), SourcePath("tests/mmsstack/sim_ied.py").string(), State()};
        for (const std::string& a : arguments) argv.push_back(a);
        return Json{{"run", argv}};
    }
    // What clients wrote to the IED: "<name> <value>".
    std::vector<std::string> Writes() const {
        std::istringstream lines(lumox::test::CommandOutput(std::string(SystemPython()) + " " +
                                                            SourcePath("tests/mmsstack/sim_ied.py").string() + " " +
                                                            State() + " writes"));
        std::vector<std::string> writes;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string origin, what, rest;
            fields >> origin >> what;
            std::getline(fields >> std::ws, rest);
            writes.push_back(rest);
        }
        return writes;
    }

    TempDir dir;
    const uint16_t provider;
    const uint16_t port;
    const std::filesystem::path unit;

private:
    std::map<std::string, std::string> Environment(const Options& options) const {
        std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", unit.string()},
                                                       {"LUMOX_PROVIDER_PORT", std::to_string(provider)},
                                                       {"LUMOX_WEB_PORT", std::to_string(port)},
                                                       {"LUMOX_WEB_FORBID_OUTPUTS", options.forbidOutputs ? "1" : "0"},
                                                       {"LUMOX_LOG_LEVEL", "debug"},
                                                       // Releases end and associations follow
                                                       // without the daemon's 5 s pauses.
                                                       {"LUMOX_PROVIDER_PAUSE_MS", "500"}};
        if (!options.iedAddress.empty()) environment["LUMOX_IED_ADDRESS"] = options.iedAddress;
        if (options.user) {
            environment["LUMOX_WEB_USER"] = "operator";
            environment["LUMOX_WEB_PASSWORD"] = kPassword;
        }
        return environment;
    }

    const std::string state_;
    const Options options_;
    std::filesystem::path log_;
    int restarts_ = 0;
    std::unique_ptr<lumox::test::ExampleRun> run_;
};

// A request to the client's web interface and the wait for its answer, which carries the
// protocol's topic as "topic" and "ptopic".
Json Ask(Json steps, const std::string& ptopic, Json data = Json(), int timeout = 60) {
    Json message = {{"type", "fetch"}, {"topic", "protocol"}, {"id", "dev_0_0"}, {"ptopic", ptopic}};
    if (!data.is_null()) message["data"] = std::move(data);
    steps.push_back(Json{{"send", message}});
    steps.push_back(Json{{"expect", {{"type", "fetch"}, {"ptopic", ptopic}}}, {"timeout", timeout}});
    return steps;
}

// The answers of the client (messages of type "fetch"), in order.
std::vector<Json> Answers(const Json& page) {
    std::vector<Json> answers;
    for (const auto& text : page.value("received", Json::array())) {
        const Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (message.is_object() && message.value("type", "") == "fetch") answers.push_back(message);
    }
    return answers;
}

// The answer to a request that failed: what the failure means, as the log says it.
std::string Failed(int status, const std::string& iedText = "") {
    return Gateway::Protocol::Iec61850::FailureWords(status, iedText);
}

}  // namespace

TEST(ClientWebTest, APageBrowsesReadsWritesAndAssociatesTheIedThroughTheClient) {
    WebIed ied({});
    // The requests below that fail on purpose: a logical device where a node is asked for, the
    // refused block, the deleted data set, the lost association and a node that does not exist.
    for (const char* text : {"Invalid input: LD1 Expected LD/LN[$FC]", "Service call failed with status ",
                             "RCB path error", "DeleteDataSet: failed to delete DATA-SET(LD1/LLN0$DS2)",
                             "exception: No such node (data.path)"})
        ied.AllowError(text);
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    ASSERT_TRUE(ied.Login());

    const std::vector<std::string> before = ied.Writes();
    Json steps = Json::array();
    steps = Ask(steps, "get_server_directory");
    steps = Ask(steps, "get_logical_node_directory", {{"path", "LD1/LLN0"}});
    steps = Ask(steps, "get_logical_node_directory", {{"path", "LD1/LLN0$ST"}});
    steps = Ask(steps, "get_logical_node_directory", {{"path", "LD1"}});
    steps = Ask(steps, "get_data_values", {{"path", "LD1/MMXU1$MX$TotW"}});
    steps = Ask(steps, "get_data_values", {{"path", "LD1/MMXU1$MX$TotW$mag$f"}});
    steps = Ask(steps, "set_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}, {"val", " +2000 "}});
    steps = Ask(steps, "get_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}});
    steps.push_back(ied.Sim({"access-error", "LD1/LLN0$BR$brcb01$EntryID", "3"}));
    steps = Ask(steps, "set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "EntryID"}, {"val2", "0000000000000001"}});
    steps = Ask(steps, "delete_data_set", {{"path", "LD1/LLN0$DS2"}, {"val", "LD1/LLN0$BR"}});
    steps = Ask(steps, "delete_data_set", {{"path", "LD1/LLN0$DS2"}, {"val", "LD1/LLN0$BR$brcb02"}});
    steps = Ask(steps, "get_data_set_directory", {{"path", "LD1/LLN0$DS1"}});
    steps = Ask(steps, "get_data_set_directory", {{"path", "@Temp"}});
    const Json page = ied.Page(steps);
    ASSERT_EQ(page.value("status", ""), "open") << page.dump();
    ASSERT_FALSE(page.contains("missed")) << page.dump() << ied.Log();
    const std::vector<Json> answers = Answers(page);
    ASSERT_EQ(answers.size(), 13u) << page.dump();
    const auto data = [&](std::size_t i) { return answers.at(i).value("data", Json()); };

    EXPECT_EQ(data(0), (Json{{"0", "LD1"}, {"1", "LD2"}}));
    EXPECT_EQ(answers[0].value("topic", ""), "get_server_directory");
    std::set<std::string> all, status;
    const Json allData = data(1), statusData = data(2);
    for (const auto& [key, name] : allData.items()) all.insert(name.get<std::string>());
    for (const auto& [key, name] : statusData.items()) status.insert(name.get<std::string>());
    EXPECT_EQ(all, (std::set<std::string>{"Mod", "Beh", "NamPlt"})) << allData;
    EXPECT_EQ(status, (std::set<std::string>{"Mod", "Beh"})) << statusData;
    EXPECT_EQ(data(3), (Json{{"0", "Invalid input: LD1 Expected LD/LN[$FC]"}}));
    EXPECT_EQ(data(4).value("0", "").rfind("{{f1.2505e+03},[0000000000000],", 0), 0u) << data(4);
    EXPECT_EQ(data(5), (Json{{"0", "f1.2505e+03"}}));
    EXPECT_EQ(data(6), (Json{{"0", "Success"}}));
    EXPECT_EQ(data(7), (Json{{"0", "+2000"}}));
    EXPECT_EQ(data(8), (Json{{"0", "the IED denies access to it (object-access-denied)"}}));
    EXPECT_EQ(data(9), (Json{{"0", "RCB path error. Shpuld be LD/LN$FC$RCBName "}}));
    // The IED keeps the data sets of its own model.
    EXPECT_EQ(data(10), (Json{{"0", "DeleteDataSet: failed to delete DATA-SET(LD1/LLN0$DS2) status=Errorcode -1001"}}));
    EXPECT_EQ(data(11), (Json{{"0", "LD1/MMXU1$MX$TotW"}, {"1", "LD1/XCBR1$ST$Pos"}}));
    EXPECT_EQ(data(12).size(), 1u) << data(12);
    // A data set of the association that does not exist: the IED's service error, in words.
    EXPECT_EQ(data(12), (Json{{"0", "the IED refused the request (status 16)"}})) << data(12);

    // What the IED saw written by the page: the value, a GI in place of the refused entry id,
    // the data set's block let go.
    const std::vector<std::string> writes = ied.Writes();
    ASSERT_GE(writes.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(writes.begin() + before.size(), writes.end()),
              (std::vector<std::string>{"LD1/MMXU1$CF$TotW$db +2000", "LD1/LLN0$BR$brcb01$GI T",
                                        "LD1/LLN0$BR$brcb02$RptEna F", "LD1/LLN0$BR$brcb02$DatSet \"\""}));
    EXPECT_EQ(ied.Count("Web set_data_values \"LD1/MMXU1$CF$TotW$db\" by user operator"), 1u);
    EXPECT_EQ(ied.Count("DeleteDataSet:iec61850_setBrcbValues DatSet '' result: "), 1u);

    Json again = Json::array();
    for (int i = 0; i < 3; ++i) again = Ask(again, "associate");
    const Json associations = ied.Page(again);
    ASSERT_FALSE(associations.contains("missed")) << associations.dump() << ied.Log();
    const std::vector<Json> associated = Answers(associations);
    ASSERT_EQ(associated.size(), 3u) << associations.dump();
    for (const Json& answer : associated) EXPECT_EQ(answer.value("data", Json()), "OK") << ied.Log();

    // Each association took the place of the one before: one daemon child is left, and the
    // client's block reports again.
    EXPECT_EQ(ied.Count("associate OK"), 3u);
    EXPECT_TRUE(WaitUntil([&] { return ied.Daemons().size() == 2; }, 60000)) << ied.Daemons().size();
    ASSERT_TRUE(WaitUntil([&] { return ied.After("associate OK", "RcbEnable - report enable ok LD1/LLN0$BR$brcb01"); },
                          90000))
        << ied.Log();

    Json later = Json::array();
    later.push_back(Json{{"send", {{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}}});
    later.push_back(Json{{"expect", {{"type", "data"}, {"topic", "spontaneous"}}}});
    later.push_back(ied.Sim({"set", "LD1/MMXU1$MX$TotW$mag$f", "f777.25"}));
    later.push_back(Json{{"expect", {{"topic", "event"}, {"id", "AI_3_power"}, {"v", "777.25"}}}, {"timeout", 60}});
    later = Ask(later, "release");
    later = Ask(later, "get_server_directory");
    later.push_back(Json{{"send", {{"type", "fetch"}, {"topic", "protocol"}, {"id", "dev_0_0"}, {"ptopic", "get_data_values"}}}});
    later.push_back(Json{{"expect", {{"type", "fetch"}, {"ptopic", "get_data_values"}}}});
    later.push_back(Json{{"send", {{"type", "fetch"}, {"topic", "protocol"}, {"id", "dev_0_0"}, {"ptopic", "get_files"}, {"data", {{"path", "x"}}}}}});
    later.push_back(Json{{"expect", {{"type", "fetch"}, {"ptopic", "get_files"}}}});
    later.push_back(Json{{"quiet", 1}});
    const Json second = ied.Page(later);
    ASSERT_FALSE(second.contains("missed")) << second.dump() << ied.Log();
    const std::vector<Json> more = Answers(second);
    ASSERT_EQ(more.size(), 4u) << second.dump();
    EXPECT_EQ(more[0].value("data", Json()), "OK");
    EXPECT_EQ(more[1].value("data", Json()), (Json{{"0", Failed(ERROR_USER_SOCKET)}}));
    EXPECT_EQ(more[2], (Json{{"type", "fetch"}, {"topic", "get_data_values"}, {"id", "dev_0_0"},
                             {"ptopic", "get_data_values"}, {"data", "No such node (data.path)"}}));
    EXPECT_EQ(more[3].value("data", Json()), "unknown topic: get_files");
    // The client associates again by itself.
    EXPECT_TRUE(WaitUntil([&] { return ied.After("release OK", "RcbEnable - report enable ok LD1/LLN0$BR$brcb01"); },
                          90000));
}

// A provider that does not answer (its processes stopped, as a hung IED or a cut cable without a
// reset looks): while one page waits on it, another page's pings are answered within half a
// second and the log it follows keeps coming, round after round; once the provider goes on, the
// waiting page gets its answer.
TEST(ClientWebTest, WhileOnePageWaitsOnAProviderThatDoesNotAnswerTheOthersAreServed) {
    WebIed ied({});
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    ASSERT_TRUE(ied.Login());
    // Whatever the client asks of the stopped provider may fail once it goes on again.
    for (const char* text : {"Service call failed with status ", "failed", "Failed", "error", "Error", "lost"})
        ied.AllowError(text);
    struct Stopped {
        explicit Stopped(std::vector<pid_t> all) : pids(std::move(all)) {
            for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
        }
        ~Stopped() { Resume(); }
        void Resume() {
            for (const pid_t pid : pids) ::kill(pid, SIGCONT);
            pids.clear();
        }
        std::vector<pid_t> pids;
    } stopped(ied.Daemons());
    ASSERT_FALSE(stopped.pids.empty());

    std::atomic<bool> answered{false};
    Json waiting;
    std::thread first([&] {
        waiting = ied.Page(Ask(Json::array(), "get_data_values", {{"path", "LD1/MMXU1$MX$TotW$mag$f"}}, 240));
        answered = true;
    });
    // The client has the request (the web server logs its topic as it hands it over).
    EXPECT_TRUE(WaitUntil([&] { return ied.Count("topic: get_data_values") > 0; }, 30000)) << ied.Log();

    Json steps = Json::array();
    steps.push_back(Json{{"send", {{"type", "fetch"}, {"topic", "log.capture"}, {"state", "active"}, {"id", 0}}}});
    steps.push_back(Json{{"expect", {{"type", "data"}, {"topic", "log.capture"}}}, {"timeout", 5}});
    for (int round = 0; round < 25; ++round) {
        steps.push_back(Json{{"send", {{"type", "ping"}}}});
        steps.push_back(Json{{"expect", {{"type", "pong"}}}, {"timeout", 0.5}});
        // A request that the web server logs: the line reaches the page as a live log event. (Each
        // id is a mistake of its own kind, so none is only counted.)
        const std::string id = "nowhere-" + std::string(1, static_cast<char>('a' + round));
        steps.push_back(Json{{"send", {{"type", "fetch"}, {"topic", "objects"}, {"id", id}}}});
        steps.push_back(Json{{"expect",
                              {{"type", "log"},
                               {"m", "Refused \"fetch\" \"objects\" from the page of 127.0.0.1: no device \"" + id + "\""}}},
                             {"timeout", 2}});
        steps.push_back(Json{{"quiet", 0.1}});
    }
    const Json other = ied.Page(steps);
    EXPECT_EQ(other.value("status", ""), "open") << other.dump();
    EXPECT_FALSE(other.contains("missed")) << other.dump();
    EXPECT_FALSE(answered) << "the provider does not answer: " << waiting.dump();

    stopped.Resume();
    first.join();
    EXPECT_FALSE(waiting.contains("missed")) << waiting.dump() << ied.Log();
    const std::vector<Json> answers = Answers(waiting);
    ASSERT_EQ(answers.size(), 1u) << waiting.dump();
    EXPECT_TRUE(answers[0].value("data", Json()).contains("0")) << answers[0];
}

// The example started twice in a row, as a user would: the provider daemon holds none of
// lumox-app's sockets, and the example that ends stops the daemon it started, so the second run
// starts its own, its proxy takes the web port again and serves the page. lumox-app itself holds
// no descriptor that a program it runs would inherit. A third run with another daemon pause starts
// its own daemon as well. (How lumox-app takes over or ends a daemon that outlived it is the
// client's own test.)
TEST(ClientWebTest, TheExampleStartedTwiceInARowServesItsPageBothTimes) {
    WebIed ied({});
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    ASSERT_TRUE(ied.Login());
    const pid_t app = ied.App();
    ASSERT_GT(app, 0);
    // What lumox-app was handed by whoever started it (this test, its shell) is not its own.
    const std::vector<std::string> handedDown = lumox::test::InheritableDescriptors(::getpid());
    std::vector<std::string> own;
    for (const std::string& line : lumox::test::InheritableDescriptors(app))
        if (std::find(handedDown.begin(), handedDown.end(), line) == handedDown.end()) own.push_back(line);
    EXPECT_EQ(lumox::test::DescriptorLines(own), "");
    std::set<std::string> appSockets;
    for (const auto& [fd, target] : lumox::test::OpenDescriptors(app))
        if (target.rfind("socket:", 0) == 0) appSockets.insert(target);
    const std::vector<pid_t> daemons = ied.Daemons();
    const pid_t provider = ied.Provider();
    ASSERT_GT(provider, 0);
    for (const pid_t daemon : daemons)
        for (const auto& [fd, target] : lumox::test::OpenDescriptors(daemon))
            EXPECT_EQ(appSockets.count(target), 0u) << "mmsprovd " << daemon << " holds " << fd << " -> " << target;

    ied.Restart();
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    EXPECT_TRUE(ied.Login());
    EXPECT_EQ(ied.Count("Failed to start single-port proxy"), 0u) << ied.Log();
    EXPECT_GE(ied.Count("Starting IEC61850 provider mmsprovd"), 1u) << ied.Log();
    const std::vector<pid_t> second = ied.Daemons();
    EXPECT_EQ(std::find(second.begin(), second.end(), provider), second.end()) << "the first run's daemon is left";

    ied.Restart("400");
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    EXPECT_TRUE(ied.Login());
    EXPECT_GE(ied.Count("Starting IEC61850 provider mmsprovd"), 1u) << ied.Log();
    EXPECT_EQ(ied.Count("Starting the provider failed"), 0u) << ied.Log();
    for (const pid_t daemon : ied.Daemons()) EXPECT_NE(daemon, provider);
}

// Outputs forbidden by the web server, or no web user: the page reads, but nothing it asks to
// write or to associate reaches the IED.
TEST(ClientWebTest, WithoutTheRightToChangeThePageOnlyReads) {
    for (const Options& options : {Options{true, true, {}, {}}, Options{false, false, {}, {}}}) {
        WebIed ied(options);
        ASSERT_TRUE(ied.Ready()) << ied.Log();
        ASSERT_TRUE(options.user ? ied.Login() : ied.Look());
        const std::vector<std::string> before = ied.Writes();
        Json steps = Json::array();
        steps = Ask(steps, "set_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}, {"val", "+2000"}});
        steps = Ask(steps, "set_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "RptEna"}, {"val2", "F"}});
        steps = Ask(steps, "set_urcb_values", {{"path", "LD2/LLN0$RP$urcbTrips"}, {"val", "RptEna"}, {"val2", "T"}});
        steps = Ask(steps, "delete_data_set", {{"path", "LD1/LLN0$DS2"}, {"val", "LD1/LLN0$BR$brcb02"}});
        steps = Ask(steps, "associate");
        steps = Ask(steps, "release");
        steps = Ask(steps, "get_brcb_values", {{"path", "LD1/LLN0$BR$brcb01"}, {"val", "RptEna"}});
        steps = Ask(steps, "get_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}});
        const Json page = ied.Page(steps);
        ASSERT_FALSE(page.contains("missed")) << page.dump() << ied.Log();
        const std::vector<Json> answers = Answers(page);
        ASSERT_EQ(answers.size(), 8u) << page.dump();
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(answers[i].value("data", Json()), "no access: outputs are forbidden") << answers[i];
        EXPECT_EQ(answers[6].value("data", Json()), (Json{{"0", "T"}}));
        EXPECT_EQ(answers[7].value("data", Json()), (Json{{"0", "+1000"}}));
        EXPECT_EQ(ied.Writes(), before);
        EXPECT_EQ(ied.Count("refused for user " + std::string(options.user ? "operator" : "") + ": outputs are forbidden"), 6u)
            << ied.Log();
        EXPECT_EQ(ied.Count("associate OK"), 0u);
    }
}

// The daemon speaks MMS over ISO-on-TCP to the test IED: tshark reads every frame of the page's
// requests, among them the data set of the association asked for by "@" and no device.
TEST(ClientWebTest, OverIsoOnTcpTsharkReadsTheMmsOfThePagesRequests) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "no tshark";
    TempDir iedDir;
    lumox::test::TestIed testIed(SourcePath("examples/iec61850-web/ied-model.json").string(),
                                 (iedDir / "state").string(), iedDir / "ied");
    // From before the association on, which tells tshark the presentation context of MMS.
    lumox::test::LoopbackCapture capture(102, "host " + testIed.AddressText());
    if (!capture.Ok()) GTEST_SKIP() << "cannot capture: " << capture.Error();
    WebIed ied({true, false, testIed.AddressText(), (iedDir / "state").string()});
    // The data set directory of a data set that does not exist.
    ied.AllowError("Service call failed with status ");
    ASSERT_TRUE(ied.Ready()) << ied.Log();
    ASSERT_TRUE(ied.Login());
    Json steps = Json::array();
    steps = Ask(steps, "get_server_directory");
    steps = Ask(steps, "get_data_set_directory", {{"path", "@Temp"}});
    steps = Ask(steps, "set_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}, {"val", "+3000"}});
    steps = Ask(steps, "get_data_values", {{"path", "LD1/MMXU1$CF$TotW$db"}});
    const Json page = ied.Page(steps);
    ASSERT_FALSE(page.contains("missed")) << page.dump() << ied.Log();
    const std::vector<Json> answers = Answers(page);
    ASSERT_EQ(answers.size(), 4u) << page.dump();
    EXPECT_EQ(answers[0].value("data", Json()), (Json{{"0", "LD1"}, {"1", "LD2"}}));
    EXPECT_EQ(answers[1].value("data", Json()), (Json{{"0", "the IED refused the request (status 16)"}}));
    EXPECT_EQ(answers[2].value("data", Json()), (Json{{"0", "Success"}}));
    EXPECT_EQ(answers[3].value("data", Json()), (Json{{"0", "+3000"}}));

    // The frames of the answers were on the wire before the page had them; the capture may
    // still be taking them in.
    const std::filesystem::path pcap = ied.dir / "mms.pcap";
    const std::string tshark = "HOME='" + ied.dir.Path().string() + "' tshark -n -r '" + pcap.string() + "' -d tcp.port==102,tpkt";
    const std::vector<std::string> fields = {"getNameList", "getNamedVariableListAttributes", "aa-specific: Temp",
                                             "write (5)", "itemId: MMXU1$CF$TotW$db", "domainId: LD1"};
    std::string text;
    const bool complete = WaitUntil(
        [&] {
            capture.Write(pcap);
            text = lumox::test::CommandOutput(tshark + " -V 2>/dev/null");
            return std::all_of(fields.begin(), fields.end(),
                               [&](const std::string& f) { return text.find(f) != std::string::npos; });
        },
        30000);
    for (const std::string& field : fields) EXPECT_NE(text.find(field), std::string::npos) << field;
    EXPECT_TRUE(complete);
    const auto bad = lumox::test::TsharkFields(
        tshark + " -Y '_ws.malformed || _ws.expert.severity >= 0x00800000' -T fields -e frame.number 2>/dev/null", 1);
    EXPECT_TRUE(bad.empty()) << bad.size() << " frames malformed, the first " << bad.front().back();
}
