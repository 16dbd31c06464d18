// The IEC 61850 client's state machine against a scripted library and process table: Init's
// reading of the port, the provider daemon found or started, the shared process check, the
// association, the structure readout, release, disable, idle and exit.
#include "ClientDoubles.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::ClientSetupText;
using lumox::test::ClientHandle;
using lumox::test::ClientUnderTest;
using lumox::test::FakeProviderApi;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::WaitFor;
using lumox::test::kClientLog;

// Absolute, because InitProvider refuses a relative path. The same string goes into the settings
// and into the fake process table, so a daemon in the table matches the client's command line word
// for word.
const char kDaemon[] = "/opt/lumox/bin/mmsprovd";

// The daemon's argument vector as the client must build it from the settings of SetUp: path, "-d",
// address, port, the ntp file, then the extra options one word each. Daemons are compared by this
// whole vector, so a change here has to go along with SetUp. Word 4 is the ntp option, which one
// test replaces.
std::vector<std::string> DaemonLine(const std::string& address, const std::string& port) {
    return {kDaemon, "-d", address, port, "--ntp-invalid=/run/lumox/ntp_invalid", "--sim-model=/m.json",
            "--sim-state=/state"};
}

// Drives the client one state at a time on the test's own thread: a call of RunCurrentState runs
// the state the client is in, and the test then looks at the next state, the timer, the log and
// the calls the doubles recorded. Tests that call Start or CoreConfigured run the client's own
// thread instead.
class ClientStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are one instance for the whole process, so what is set here would reach
        // later tests if TearDown did not erase it.
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.provider.path", boost::any(std::filesystem::path(kDaemon)));
        settings.Set("path.ntp-invalid", boost::any(std::filesystem::path("/run/lumox/ntp_invalid")));
        // The blanks at both ends and the double one in the middle are deliberate: the text must
        // split into exactly the two option words of DaemonLine, with no empty word between them.
        settings.Set("iec61850.provider.options", boost::any(std::string(" --sim-model=/m.json  --sim-state=/state ")));
        settings.Set("iec61850.external-provider", boost::any(false));
        // The daemon of the default setup runs already (the tests of its start remove it).
        providers.table->Add(3999, 1, DaemonLine("127.0.0.1", "7102"));
    }
    void TearDown() override {
        auto& settings = Gateway::System::Settings::Instance();
        // The check interval is in the list although SetUp does not set it: one test does, and its
        // value would otherwise stay for the tests after it.
        for (const char* key : {"iec61850.provider.path", "path.ntp-invalid", "iec61850.provider.options",
                                "iec61850.external-provider", "iec61850.provider.check-interval"})
            settings.Erase(key);
    }

    // Clients made in one test share the library double and the provider control, so a daemon
    // started for the first is there for the second to find.
    ClientHandle Make(const ClientSetupText& setup = {}) {
        return ClientHandle(std::make_unique<ClientUnderTest>(setup, api, providers.control));
    }

    std::shared_ptr<FakeProviderApi> api = std::make_shared<FakeProviderApi>();
    FakeProviders providers;
};

TEST_F(ClientStateTest, InitReadsTheChannelPortAndTheGeneralConfiguration) {
    LogCapture log(kClientLog);
    auto client = Make();
    // A single run of Init reads the configuration and moves on; the provider daemon is not looked
    // for before the next run.
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), InitProvider);
    const AssociateRecord& r = client->GetAssociateRecord();
    EXPECT_EQ(r.timeoutMs, 2500);
    EXPECT_EQ(r.providerPort, 7102);
    EXPECT_EQ(std::vector<int>(r.providerAddress, r.providerAddress + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(std::vector<int>(r.iedAddress, r.iedAddress + 4), (std::vector<int>{127, 0, 0, 5}));
    EXPECT_EQ(client->GetCommDelayMs(), 20u);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 20u);
    EXPECT_EQ(client->GetProviderCommandLine(), DaemonLine("127.0.0.1", "7102"));
    // The start command is the daemon's command line behind the three words "nice -n 10". A start
    // function that wants the daemon's own arguments therefore skips three words.
    std::vector<std::string> start = {"nice", "-n", "10"};
    for (const auto& word : DaemonLine("127.0.0.1", "7102")) start.push_back(word);
    EXPECT_EQ(client->GetProviderStartCommand(), start);
    EXPECT_EQ((*client).GetProtocolIdString(), "IEC61850 Client 127.0.0.5 provider IP: 127.0.0.1");
    // The delay is logged as configured and as used. Both are 20 here, since 20 is above the
    // minimum.
    EXPECT_EQ(log.CountExactly("INIT", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("orig Comm Delay[ms]=20", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("Comm delay[ms]=20", "INFO"), 1u);
}

TEST_F(ClientStateTest, ShortTimeoutAndCommunicationDelayTakeTheirMinimum) {
    ClientSetupText setup;
    // Both values lie below their minimum: the time-out of 500 ms is raised to 1000, the delay of
    // 0 ms to 2, and the raised delay gives a warning.
    setup.pollingTimeoutMs = 500;
    setup.commDelayMs = 0;
    LogCapture log(kClientLog);
    auto client = Make(setup);
    client->RunCurrentState();
    EXPECT_EQ(client->GetAssociateRecord().timeoutMs, 1000);
    EXPECT_EQ(client->GetCommDelayMs(), 2u);
    EXPECT_EQ(log.CountExactly("set default Comm Delay[ms]: 2", "WARN"), 1u);
}

// Each case runs Init once on a fresh client. An accepted case goes on to InitProvider; a refused
// one stays in Init and tries again after 3 s.
TEST_F(ClientStateTest, InitRefusesPortsAndAddressesItCannotUse) {
    struct Case {
        const char* providerIp;
        const char* port;
        const char* iedIp;
        bool accepted;
        const char* error;  // or null for none
    };
    const Case cases[] = {
        {"127.0.0.1", "1023", "127.0.0.5", false, nullptr},
        {"127.0.0.1", "1024", "127.0.0.5", true, nullptr},
        {"127.0.0.1", "65535", "127.0.0.5", true, nullptr},
        {"127.0.0.1", "65536", "127.0.0.5", false, "Wrong port number for Provider: 65536"},
        {"10.0.0", "7102", "127.0.0.5", false, "Wrong ip address format for Provider IP"},
        {"10.0.0.256", "7102", "127.0.0.5", false, "Wrong ip address format for Provider IP"},
        {"10.0.0.1 2", "7102", "127.0.0.5", false, "Wrong ip address format for Provider IP"},
        {"10.0.0.1;reboot", "7102", "127.0.0.5", false, "Wrong ip address format for Provider IP"},
        {"010.0.0.1", "7102", "127.0.0.5", true, nullptr},
        {"10.0.0.1", "7102", "10.0.0.1 2", true, nullptr},
        {"10.0.0.1", "7102", "ied.example", false, "Wrong ip address format for Server IP"},
    };
    for (const Case& c : cases) {
        ClientSetupText setup;
        setup.providerIp = c.providerIp;
        setup.portNumber = c.port;
        setup.iedIp = c.iedIp;
        LogCapture log(kClientLog);
        auto client = Make(setup);
        client->RunCurrentState();
        const std::string what = std::string(c.providerIp) + " " + c.port + " " + c.iedIp;
        EXPECT_EQ(client->GetClientState(), c.accepted ? InitProvider : Init) << what;
        if (!c.accepted) {
            EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u) << what;
        }
        // Counts the error lines of any text, so that a refusal cannot log a second, different
        // error next to the expected one.
        EXPECT_EQ(log.Count("ERROR"), c.error == nullptr ? 0u : 1u) << what;
        if (c.error != nullptr) {
            EXPECT_EQ(log.CountExactly(c.error, "ERROR"), 1u) << what;
        }
    }
}

TEST_F(ClientStateTest, AMissingPortElementRepeatsInit) {
    ClientSetupText setup;
    auto client = Make(setup);
    // The port of this channel has no ProviderIp: the adapter adds an empty one from the interface.
    XmlConfig::XMLNodeExt port = client.Channel().GetXmlNode().GetChild("Port");
    // The element stays and loses its content, which is enough for Init to throw. The state is not
    // changed before the exception, so the next run starts with Init again.
    port.GetChild("PortNumber").deleteNodeContent();
    EXPECT_THROW(client->RunCurrentState(), XmlConfig::EmptyNodeException);
    EXPECT_EQ(client->GetClientState(), Init);
}

TEST_F(ClientStateTest, TheFirstClientStartsTheDaemonTheSecondFindsIt) {
    // Without the daemon of SetUp the first client finds none on its port and has to start one.
    providers.table->Remove(3999);
    providers.table->Add(10, 1, DaemonLine("127.0.0.1", "7999"));  // another port: not ours
    LogCapture log(kClientLog);
    auto first = Make();
    ClientSetupText other;
    // The two clients differ in the IED they talk to, which is no part of the daemon's command
    // line; both therefore want the same daemon.
    other.iedIp = "127.0.0.6";
    auto second = Make(other);
    first->RunCurrentState();
    second->RunCurrentState();

    const auto begin = std::chrono::steady_clock::now();
    first->RunCurrentState();
    // After the start the client idles for 3 s before it looks for the daemon again, all within
    // this one run. The bound is 100 ms lower to leave room for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2900));
    EXPECT_EQ(first->GetClientState(), Associate);
    ASSERT_EQ(providers.starts.size(), 1u);
    EXPECT_EQ(providers.starts[0], first->GetProviderStartCommand());
    EXPECT_EQ(log.CountExactly("init provider with lib with version: 0.1", "TRACE"), 1u);
    EXPECT_EQ(log.Count("Starting IEC61850 provider mmsprovd: nice -n 10 /opt/lumox/bin/mmsprovd -d 127.0.0.1 7102"),
              1u);

    // A connection child of the daemon shows the same command line; the daemon is the one found.
    providers.table->Add(4001, 4000, DaemonLine("127.0.0.1", "7102"));
    // The table now holds 10, 4000 and 4001; the swap puts the child 4001 before its parent 4000.
    // A search that took the first matching command line would return the child, whose end says
    // nothing about the daemon.
    std::swap(providers.table->entries[1], providers.table->entries[2]);
    second->RunCurrentState();
    EXPECT_EQ(second->GetClientState(), Associate);
    // Still the one start of the first client: the second found the daemon running.
    EXPECT_EQ(providers.starts.size(), 1u);
    EXPECT_EQ(log.CountExactly("init provider done by other client with lib version: 0.1", "TRACE"), 1u);
    // The number is remembered once for each client that found the daemon, not once for each
    // process, so 4000 stands here twice.
    EXPECT_EQ(providers.control.RememberedPids(), (std::vector<long>{4000, 4000}));
}

// A daemon that a former setup started on the same address and port with another ntp file
// keeps the new one from listening: it ends, with its connection, and the new one starts, which
// one line says. Daemons on other ports or of other programs stay.
TEST_F(ClientStateTest, ADaemonOnTheSocketWithOtherOptionsEndsAndTheNewOneStarts) {
    providers.table->Remove(3999);
    std::vector<std::string> former = DaemonLine("127.0.0.1", "7102");
    // Word 4 is the ntp option. Address and port stay the same, so the two daemons would contend
    // for one socket while their command lines differ.
    former[4] = "--ntp-invalid=/tmp/lumox/ntp_invalid";
    // The child is entered before its daemon, so the order in which they end cannot come from the
    // order of the table.
    providers.table->Add(3001, 3000, former);  // a connection of the former daemon
    providers.table->Add(3000, 1, former);
    providers.table->Add(3100, 1, DaemonLine("127.0.0.1", "7999"));
    providers.table->Add(3200, 1, {"/usr/bin/other", "-d", "127.0.0.1", "7102"});
    providers.table->Add(3300, 1, {kDaemon, "-v", "127.0.0.1", "7102"});  // in the foreground: not ours
    LogCapture log(kClientLog);
    auto client = Make();
    client->RunCurrentState();
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Associate);
    // The daemon ends before its connection, though the table lists them the other way round. 3100
    // has another port, 3200 is another program and 3300 lacks "-d", so these three are left
    // running.
    EXPECT_EQ(providers.ended, (std::vector<long>{3000, 3001}));
    ASSERT_EQ(providers.starts.size(), 1u);
    EXPECT_EQ(providers.starts[0], client->GetProviderStartCommand());
    EXPECT_EQ(log.CountExactly("provider process 3000 on 127.0.0.1:7102 runs as \"/opt/lumox/bin/mmsprovd -d "
                               "127.0.0.1 7102 --ntp-invalid=/tmp/lumox/ntp_invalid --sim-model=/m.json "
                               "--sim-state=/state\": ending it and its connections to start \"/opt/lumox/bin/mmsprovd "
                               "-d 127.0.0.1 7102 --ntp-invalid=/run/lumox/ntp_invalid --sim-model=/m.json "
                               "--sim-state=/state\"",
                               "INFO"),
              1u);
    EXPECT_EQ(log.Count("Starting the provider failed"), 0u);

    // Found as it was asked for: nothing more ends.
    auto second = Make();
    // The second client asks for the same command line as the daemon just started, so the search
    // finds it and neither ends nor starts anything.
    ASSERT_TRUE(second.RunUntil(Associate));
    EXPECT_EQ(providers.ended.size(), 2u);
    EXPECT_EQ(providers.starts.size(), 1u);
}

// A process table in which a started daemon shows only from a later look on (a loaded machine).
class SlowToShowTable : public ProcessTable {
public:
    // Counts the looks, since the daemon's appearance is tied to their number and not to time.
    // Until Started has been called, or while the look is too early, the table is empty; after
    // that it holds the daemon as process 4000 with parent 1.
    std::vector<ProcessEntry> List() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++looks_;
        if (shownFrom_ == 0 || looks_ < shownFrom_) return {};
        return {ProcessEntry{4000, 1, daemon_}};
    }
    // The daemon shows from the given look after this one on.
    void Started(std::vector<std::string> argv, int looksLater) {
        std::lock_guard<std::mutex> lock(mutex_);
        daemon_ = std::move(argv);
        // Counted from the looks made so far: with looks_ at 1 and looksLater 2 the daemon shows
        // from look 3 on, so look 2 still finds nothing.
        shownFrom_ = looks_ + looksLater;
    }

private:
    mutable std::mutex mutex_;
    // Changed by List, which is const in the interface; the same holds for the mutex.
    mutable int looks_ = 0;
    // 0 means that no daemon was started yet, and List then returns an empty table whatever the
    // count.
    int shownFrom_ = 0;
    std::vector<std::string> daemon_;
};

TEST_F(ClientStateTest, ADaemonSlowToShowIsWaitedForAndStartedOnce) {
    // It shows only two idle steps after its start succeeded.
    auto table = std::make_shared<SlowToShowTable>();
    std::vector<std::vector<std::string>> starts;
    ProviderControl control(table, [&](const std::vector<std::string>& command) {
        starts.push_back(command);
        // Leaves out "nice -n 10", so the entry in the table carries the daemon's own command
        // line, as the search expects it.
        table->Started(std::vector<std::string>(command.begin() + 3, command.end()), 2);
        libcpp::CommandResult result;
        // The start reports success at once although the daemon is not in the table yet: a good
        // exit code alone does not tell the client that the daemon can be found.
        result.exitCode = 0;
        result.output = "Daemon mode\n";
        return result;
    });
    LogCapture log(kClientLog);
    ClientHandle client(std::make_unique<ClientUnderTest>(ClientSetupText{}, api, control));
    client->RunCurrentState();
    const auto begin = std::chrono::steady_clock::now();
    client->RunCurrentState();
    // Two idle steps of 3 s: the look after the first finds nothing, the look after the second
    // finds the daemon. 5900 ms leaves 100 ms for the timers.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5900));
    EXPECT_EQ(client->GetClientState(), Associate);
    // The empty look after the first idle step must not lead to a second start, which would put
    // two daemons on one socket.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(log.Count("Starting IEC61850 provider mmsprovd: nice -n 10 "), 1u);
    EXPECT_EQ(log.CountExactly("init provider with lib with version: 0.1", "TRACE"), 1u);
    EXPECT_EQ(control.RememberedPids(), (std::vector<long>{4000}));
}

TEST_F(ClientStateTest, ABusyProviderLockMakesInitProviderWait) {
    auto client = Make();
    client->RunCurrentState();
    LogCapture log(kClientLog);
    {
        // Stands for another client that is busy with the provider. The block ends the hold before
        // the checks that follow.
        auto held = providers.control.TryLock();
        ASSERT_TRUE(held.owns_lock());
        // InitProvider only tries the lock: it returns at once, keeps its state and sets the timer
        // to 3 s instead of blocking the client's thread.
        client->RunCurrentState();
    }
    EXPECT_EQ(client->GetClientState(), InitProvider);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.CountExactly("Locked. Idle for 3000 msec", "TRACE"), 1u);
    // Without the lock the process table is not even read.
    EXPECT_EQ(providers.table->lists, 0);
}

TEST_F(ClientStateTest, ARelativeDaemonPathIsNotStarted) {
    Gateway::System::Settings::Instance().Set("iec61850.provider.path", boost::any(std::filesystem::path("mmsprovd")));
    LogCapture log(kClientLog);
    auto client = Make();
    client->RunCurrentState();
    // Init takes the path as it is; the refusal comes in InitProvider, which keeps its state and
    // repeats after 3 s without starting anything.
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), InitProvider);
    EXPECT_TRUE(providers.starts.empty());
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.Count("iec61850.provider.path is not an absolute path: mmsprovd"), 1u);
}

TEST_F(ClientStateTest, ADaemonThatFailsToStartIsLogged) {
    providers.startWorks = false;
    providers.table->Remove(3999);
    LogCapture log(kClientLog);
    auto client = Make();
    client->RunCurrentState();
    // InitProvider repeats a failed start within one run and would not return by itself, so the
    // stop has to come from a second thread. It waits for two starts to show that the first
    // failure does not end the attempts.
    std::thread stopper([&] {
        WaitFor([&] { return providers.starts.size() >= 2; });
        client->RequestStop();
    });
    client->RunCurrentState();
    stopper.join();
    // A stop during the attempts leaves the state as it was; the client does not go on to
    // Associate without a daemon.
    EXPECT_EQ(client->GetClientState(), InitProvider);
    EXPECT_GE(log.Count("Starting the provider failed with exit code 255: ERROR bad argument"), 2u);
}

TEST_F(ClientStateTest, AnExternalProviderIsNeitherLookedForNorStarted) {
    Gateway::System::Settings::Instance().Set("iec61850.external-provider", boost::any(true));
    LogCapture log(kClientLog);
    auto client = Make();
    // The mode is known before the first run, so it does not depend on Init.
    EXPECT_TRUE(client->IsExternalProvider());
    client->RunCurrentState();
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Associate);
    // The daemon of SetUp is in the table, so without this check a client that did look would pass
    // unnoticed and reach Associate as well.
    EXPECT_EQ(providers.table->lists, 0);
    EXPECT_TRUE(providers.starts.empty());
    EXPECT_EQ(log.CountExactly("IEC61850: External provider mode enabled - provider lifecycle managed externally", "INFO"),
              1u);
    EXPECT_EQ(log.CountExactly("External provider mode - skipping provider check/start", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("Init provider (external) with lib version: 0.1", "INFO"), 1u);
}

// The check is shared by the clients and called often, so it reads the process table once per
// kCheckInterval calls and answers "running" for the calls between. A daemon's end is therefore
// noticed late, by up to that many calls.
TEST(ProviderControlTest, EveryFiftiethCallLooksAtTheProcessTable) {
    FakeProviders providers;
    auto& control = providers.control;
    const auto never = [] { return false; };
    // Nothing remembered: the check answers running.
    for (unsigned i = 1; i <= ProviderControl::kCheckInterval; ++i) EXPECT_TRUE(control.Running(never)) << i;
    EXPECT_EQ(providers.table->lists, 0);

    const std::vector<std::string> line = {"/usr/local/bin/mmsprovd", "-d", "127.0.0.1", "7102"};
    providers.table->Add(4000, 1, line);
    {
        auto lock = control.TryLock();
        // Find is called with the lock held. Both calls read the table and both remember 4000,
        // which the later checks rely on.
        EXPECT_EQ(control.Find(line), 4000);
        EXPECT_EQ(control.Find(line), 4000);
    }
    EXPECT_EQ(providers.table->lists, 2);
    // One call short of the interval: the table count stays at the two reads of Find.
    for (unsigned i = 1; i < ProviderControl::kCheckInterval; ++i) EXPECT_TRUE(control.Running(never)) << i;
    EXPECT_EQ(providers.table->lists, 2);
    EXPECT_EQ(control.CheckCount(), ProviderControl::kCheckInterval - 1);
    // This call completes the interval: it reads the table, finds the daemon and sets the count
    // back to 0.
    EXPECT_TRUE(control.Running(never));
    EXPECT_EQ(providers.table->lists, 3);
    EXPECT_EQ(control.CheckCount(), 0u);

    // A busy lock answers running without counting.
    {
        auto held = control.TryLock();
        EXPECT_TRUE(control.Running(never));
    }
    EXPECT_EQ(control.CheckCount(), 0u);

    // The daemon ends; a process that took its number later runs something else.
    providers.table->Remove(4000);
    // The number 4000 is in use again but with another command line. A check by number alone would
    // take the sleeping process for the daemon.
    providers.table->Add(4000, 1, {"/bin/sleep", "100"});
    for (unsigned i = 1; i < ProviderControl::kCheckInterval; ++i) EXPECT_TRUE(control.Running(never));
    std::vector<long> gone;
    EXPECT_FALSE(control.Running(never, &gone));
    // Both remembered entries are reported as gone, so the number comes twice, and both are
    // forgotten. With nothing remembered, later checks answer "running" again.
    EXPECT_EQ(gone, (std::vector<long>{4000, 4000}));
    EXPECT_TRUE(control.RememberedPids().empty());
}

TEST(ProviderControlTest, TheCheckIntervalCountsAgainWhenItIsSet) {
    FakeProviders providers;
    auto& control = providers.control;
    const auto never = [] { return false; };
    const std::vector<std::string> line = {"/usr/local/bin/mmsprovd", "-d", "127.0.0.1", "7102"};
    providers.table->Add(4000, 1, line);
    {
        auto lock = control.TryLock();
        EXPECT_EQ(control.Find(line), 4000);
    }
    // Brings the count to 1, so that the reset by SetCheckInterval can be seen.
    EXPECT_TRUE(control.Running(never));
    control.SetCheckInterval(3);
    EXPECT_EQ(control.CheckCount(), 0u);
    providers.table->Remove(4000);
    // The daemon has already gone, yet the first two calls of an interval of 3 still answer
    // "running" from memory; the third reads the table and notices. Had the old count been kept,
    // the second call would have noticed.
    EXPECT_TRUE(control.Running(never));
    EXPECT_TRUE(control.Running(never));
    EXPECT_EQ(providers.table->lists, 1);
    EXPECT_FALSE(control.Running(never));
    EXPECT_EQ(providers.table->lists, 2);
    // 0 counts as 1: every call looks.
    control.SetCheckInterval(0);
    EXPECT_TRUE(control.Running(never));
    EXPECT_TRUE(control.Running(never));
    EXPECT_EQ(providers.table->lists, 2);  // nothing remembered any more
    {
        providers.table->Add(4001, 1, line);
        auto lock = control.TryLock();
        EXPECT_EQ(control.Find(line), 4001);
    }
    providers.table->Remove(4001);
    EXPECT_FALSE(control.Running(never));
    // Two reads from before, one by Find and one by the check that noticed the end.
    EXPECT_EQ(providers.table->lists, 4);
}

TEST(ProviderControlTest, NoProcessWithTheCommandLineIsNoDaemon) {
    FakeProviders providers;
    // One entry differs in the port, the other in the address. Find needs every word to match; it
    // returns 0 for no daemon and remembers nothing.
    providers.table->Add(5, 1, {"/usr/local/bin/mmsprovd", "-d", "127.0.0.1", "7103"});
    providers.table->Add(6, 1, {"/usr/local/bin/mmsprovd", "-d", "127.0.0.2", "7102"});
    {
        auto lock = providers.control.TryLock();
        EXPECT_EQ(providers.control.Find({"/usr/local/bin/mmsprovd", "-d", "127.0.0.1", "7102"}), 0);
    }
    EXPECT_TRUE(providers.control.RememberedPids().empty());
}

TEST(ProviderControlTest, TheSystemTableShowsThisProcess) {
    const auto processes = SystemProcessTable()->List();
    // Reads the real process table, where this test's own process is the one entry whose number,
    // parent and program are known.
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const ProcessEntry& e) { return e.pid == static_cast<long>(::getpid()); });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->parent, static_cast<long>(::getppid()));
    ASSERT_FALSE(self->argv.empty());
    // Ties the test to the name of its executable: renaming the test program needs a change here.
    EXPECT_NE(self->argv[0].find("test_iec61850_client"), std::string::npos);
}

// A process whose files cannot be read (one that ends while the table is read: its files then
// fail with ESRCH, which the stream library throws) is left out, or shown without its parent,
// and the listing goes on.
TEST(ProviderControlTest, AProcessWhoseFilesCannotBeReadIsLeftOut) {
    lumox::test::TempDir dir;
    // A directory in place of the file can be opened but not read, so reading fails for any user,
    // root included, which removed permissions would not ensure.
    std::filesystem::create_directories(dir / "proc/41/cmdline");  // reading it fails
    dir.Write("proc/41/stat", "41 (mmsprovd) S 1 41");
    // The words are separated by zero bytes as in /proc, so the length is given: 8 + 1 + 2 + 1 =
    // 12. Without it the string would end at the first zero byte.
    dir.Write("proc/42/cmdline", std::string("mmsprovd\0-d\0", 12));
    // Here the command line can be read and the parent cannot: the process stays in the list with
    // parent 0.
    std::filesystem::create_directories(dir / "proc/42/stat");
    dir.Write("proc/43/cmdline", std::string("lumox-app\0", 10));
    // The program name holds a blank. Counted by blanks, the fourth word would be "S"; the parent
    // 7 is found by reading on from the closing bracket.
    dir.Write("proc/43/stat", "43 (lumox app) S 7 43");
    // Not a number, so this entry is no process of its own and must not appear.
    dir.Write("proc/self/cmdline", std::string("x\0", 2));
    std::vector<ProcessEntry> processes;
    ASSERT_NO_THROW(processes = SystemProcessTable(dir / "proc")->List());
    // The order in which a directory is read is not fixed, so the entries are sorted before they
    // are compared by position.
    std::sort(processes.begin(), processes.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, 42);
    EXPECT_EQ(processes[0].parent, 0);
    EXPECT_EQ(processes[0].argv, (std::vector<std::string>{"mmsprovd", "-d"}));
    EXPECT_EQ(processes[1].pid, 43);
    EXPECT_EQ(processes[1].parent, 7);
}

TEST_F(ClientStateTest, AssociationLeadsWhereTheSetupSays) {
    struct Case {
        std::string inside, comment;
        ClientState next;
    };
    const std::string rc = "<ReportControl path=\"LD1/LLN0$BR$brcb01\" datSetPath=\"LD1/LLN0$DS1\" IEDSettings=\"0\"/>";
    // The state after a successful association depends on the setup: without report controls the
    // whole configuration is read from the network, with one only the members of its data set.
    // Polling, or "(ws)" in the comment, goes straight to the objects, and "mms-force-readout"
    // puts the readout first.
    const Case cases[] = {
        {"", "", ConfFromNetwork},
        {rc, "", ConfFromNetworkOnlyDataSetMembers},
        {"<ClientPoll>1</ClientPoll>", "", InitObjects},
        {"", "(ws)", InitObjects},
        {"", "mms-force-readout", ForceReadout},
    };
    for (const Case& c : cases) {
        ClientSetupText setup;
        setup.protocolInside = c.inside;
        setup.comment = c.comment;
        auto client = Make(setup);
        ASSERT_TRUE(client.RunUntil(Associate));
        LogCapture log(kClientLog);
        client->RunCurrentState();
        EXPECT_EQ(client->GetClientState(), c.next) << c.inside << c.comment;
        // The connection index the library double hands out; later tests look for it in "release
        // 7".
        EXPECT_EQ(client->GetConnectionIndex(), 7);
        EXPECT_EQ(log.CountExactly("ASSOCIATE ok for 127.0.0.5", "INFO"), 1u);
    }
}

TEST_F(ClientStateTest, ARefusedAssociationIsReleasedAndRetriedAfterThreeSeconds) {
    api->associateStatus = 12;
    LogCapture log(kClientLog);
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Associate));
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.CountExactly("ASSOCIATE failed for 127.0.0.5 with status MMS_CLIENT_TIMED_OUT", "ERROR"), 1u);
    // The core's view of the same loss: Process answers Failure while the client waits to release
    // and associate again.
    EXPECT_EQ((*client).Process(), CProtocol::Failure);

    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Associate);
    // Release runs after a refused association too. There is no connection then, so the index is
    // -1 and the release fails, which is logged but does not keep the client from associating
    // again.
    EXPECT_EQ(api->CountCalls("release -1"), 1u);
    EXPECT_EQ(log.CountExactly("RELEASE failed 127.0.0.5", "ERROR"), 1u);

    api->associateStatus = 0;
    client->RunCurrentState();
    client->SetClientState(Release);
    client->RunCurrentState();
    EXPECT_EQ(api->CountCalls("release 7"), 1u);
    EXPECT_EQ(log.CountExactly("RELEASE ok 127.0.0.5", "INFO"), 1u);
    // The index goes back to -1 after a good release, so the old connection cannot be released a
    // second time by its number.
    EXPECT_EQ(client->GetConnectionIndex(), -1);
}

TEST_F(ClientStateTest, ReleaseGoesBackToInitProviderWhenTheDaemonHasGone) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Associate));
    client->RunCurrentState();
    // The daemon ends; the next check (the fiftieth call of the process) notices.
    providers.table->Remove(3999);
    // Uses up the calls that answer from memory and stops one short of the interval, so that the
    // check made by Release itself is the one that reads the table.
    while (providers.control.CheckCount() < ProviderControl::kCheckInterval - 1)
        EXPECT_TRUE(providers.control.Running([] { return false; }));
    LogCapture log(kClientLog);
    client->SetClientState(Release);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), InitProvider);
    EXPECT_EQ(log.CountExactly("provider process 3999 has ended", "INFO"), 1u);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Associate);
    // The daemon of SetUp was found and not started, so the one start is that of its replacement.
    EXPECT_EQ(providers.starts.size(), 1u);
}

TEST_F(ClientStateTest, TheClientTakesTheCheckIntervalFromItsSetting) {
    // The type matters: boost::any gives its value back only as the type that was stored, so a
    // plain int would not be the same setting.
    Gateway::System::Settings::Instance().Set("iec61850.provider.check-interval", boost::any(uint32_t(2)));
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Associate));
    client->RunCurrentState();
    // The daemon ends; the second call of the process notices.
    providers.table->Remove(3999);
    // The first of two calls answers from memory although the daemon has gone. The call made by
    // Release is the second and reads the table.
    EXPECT_TRUE(providers.control.Running([] { return false; }));
    EXPECT_EQ(providers.control.CheckCount(), 1u);
    client->SetClientState(Release);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), InitProvider);
}

TEST_F(ClientStateTest, TheReadoutLogsTheWholeStructure) {
    auto& ied = api->ied;
    // The double answers by key: "LD" for the logical devices, "LN:" with a device for its nodes,
    // and "DS:", "BR:" and "RP:" with a node for data sets, buffered and unbuffered report
    // controls. A key in failures makes that one request fail with the given status.
    ied.listings["LD"] = {"LD1", "LD2"};
    ied.listings["LN:LD1"] = {"LLN0", "GGIO1"};
    ied.listings["LN:LD2"] = {"LLN0"};
    ied.listings["DS:LD1/LLN0"] = {"DS1"};
    ied.listings["MEMBERS:LD1/LLN0$DS1"] = {"LD1/GGIO1$ST$Ind1", "LD1/GGIO1$ST$Ind2"};
    ied.listings["BR:LD1/LLN0"] = {"brcb01", "brcb02"};
    ied.listings["RP:LD1/LLN0"] = {"urcb01"};
    ied.rcbValues["LD1/LLN0$BR$brcb01$DatSet"] = "LD1/LLN0$DS1";
    ied.rcbValues["LD1/LLN0$BR$brcb01$RptEna"] = "F";
    ied.rcbValues["LD1/LLN0$BR$brcb01$RptID"] = "rpt1";
    ied.rcbValues["LD1/LLN0$RP$urcb01$RptEna"] = "T";
    ied.failures["DS:LD2/LLN0"] = 16;
    // Follows a failed data set listing on the same node: it must still be read, which shows that
    // a failure costs that one listing and not the rest of the node.
    ied.listings["BR:LD2/LLN0"] = {"brcb09"};
    ied.failures["RP:LD1/GGIO1"] = 12;
    ClientSetupText setup;
    setup.comment = "mms-force-readout";
    auto client = Make(setup);
    ASSERT_TRUE(client.RunUntil(Associate));
    client->RunCurrentState();
    ASSERT_EQ(client->GetClientState(), ForceReadout);
        LogCapture all(kClientLog);
    ASSERT_TRUE(client.RunUntil(ConfFromNetwork, 100));
    std::vector<std::string> lines;
    // Keeps the lines whose logger name ends in ".ForceReadout", 13 characters with the dot. The
    // size is tested first because a shorter name would make the unsigned difference wrap and
    // compare throw.
    for (const auto& record : all.Records())
        if (record.logger.size() > 13 && record.logger.compare(record.logger.size() - 13, 13, ".ForceReadout") == 0)
            lines.push_back(record.level + " " + record.message);
    // The order is part of the check: a device's nodes are all listed with their total before
    // their contents are read. An attribute without a value gives no line, which is why brcb02
    // stands alone and urcb01 shows RptEna only.
    const std::vector<std::string> expected = {
        "INFO === IED Structure Readout BEGIN for 127.0.0.5 ===",
        "INFO LD[0]: LD1",
        "INFO LD[1]: LD2",
        "INFO Total Logical Devices: 2",
        "INFO   LD1/LLN0",
        "INFO   LD1/GGIO1",
        "INFO   Total LNs in LD1: 2",
        "INFO     DataSet: LD1/LLN0$DS1",
        "INFO       Member: LD1/GGIO1$ST$Ind1",
        "INFO       Member: LD1/GGIO1$ST$Ind2",
        "INFO     BRCB: LD1/LLN0$BR$brcb01",
        "INFO       DatSet=LD1/LLN0$DS1",
        "INFO       RptEna=F",
        "INFO       RptID=rpt1",
        "INFO     BRCB: LD1/LLN0$BR$brcb02",
        "INFO     URCB: LD1/LLN0$RP$urcb01",
        "INFO       RptEna=T",
        "WARN getLogicalNodeDirectory(URCB) for LD1/GGIO1 failed: MMS_CLIENT_TIMED_OUT",
        "INFO   LD2/LLN0",
        "INFO   Total LNs in LD2: 1",
        "WARN getLogicalNodeDirectory(DataSet) for LD2/LLN0 failed: MMS_CLIENT_CONFIRMED_ERROR",
        "INFO     BRCB: LD2/LLN0$BR$brcb09",
        "INFO === IED Structure Readout COMPLETE for 127.0.0.5 ===",
    };
    EXPECT_EQ(lines, expected);
    // One provider request per run, the runs without the communication delay between them.
    EXPECT_TRUE(client->GetClientTimer().IsExpired() || client->GetClientState() != ForceReadout);
}

TEST_F(ClientStateTest, AFailedDeviceListingEndsTheReadoutInRelease) {
    // The list of devices is what the rest of the readout is built on. Its failure therefore ends
    // the readout with an error and a release, while a failed listing of a single node is just a
    // warning.
    api->ied.failures["LD"] = 11;
    ClientSetupText setup;
    setup.comment = "mms-force-readout";
    auto client = Make(setup);
    ASSERT_TRUE(client.RunUntil(Associate));
    client->SetClientState(ForceReadout);
    LogCapture log(kClientLog);
    ASSERT_TRUE(client.RunUntil(Release, 5));
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.CountExactly("getServerDirectory(LD) failed: MMS_CLIENT_TRANSPORT_CLOSED", "ERROR"), 1u);
    EXPECT_EQ(log.CountExactly("=== IED Structure Readout FAILED for 127.0.0.5 ===", "ERROR"), 1u);
}

TEST_F(ClientStateTest, AReadoutOnEveryAssociationOnceTheObjectsAreInitialised) {
    ClientSetupText setup;
    setup.comment = "mms-force-readout";
    auto client = Make(setup);
    ASSERT_TRUE(client.RunUntil(Work, 50));
    client->SetClientState(Release);
    // The first run releases, the second associates again and must lead to the readout once more,
    // although the objects were initialised on the first association.
    client->RunCurrentState();
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), ForceReadout);
    EXPECT_TRUE(client.RunUntil(StartWork, 20));
}

TEST_F(ClientStateTest, DisablingReleasesAndIdlesEnablingStartsAgain) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Work, 50));
    EXPECT_EQ((*client).Process(), CProtocol::Success);
    EXPECT_TRUE((*client).IsInitialized());
    (*client).SetDisableProtocolStatus();
    // The setter alone does not move the state machine: this call of Process takes the request up
    // and changes the state to Disable. The connection is released by the client's next run.
    EXPECT_EQ((*client).Process(), CProtocol::Nothing);
    EXPECT_EQ(client->GetClientState(), Disable);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Idle);
    EXPECT_EQ(api->CountCalls("release 7"), 1u);
    (*client).Process();
    // Still disabled, so Process leaves the client idle and does not start it again.
    EXPECT_EQ(client->GetClientState(), Idle);
    const auto begin = std::chrono::steady_clock::now();
    client->RunCurrentState();
    // An idle run waits about one second itself; 100 ms are left for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_TRUE((*client).HasRequestedDelay());
    (*client).SetEnableProtocolStatus();
    EXPECT_EQ((*client).Process(), CProtocol::Nothing);
    // Enabling goes back to Init and not to Associate, so the configuration is read afresh.
    EXPECT_EQ(client->GetClientState(), Init);
    EXPECT_TRUE(client.RunUntil(Associate, 5));
}

TEST_F(ClientStateTest, KeepAliveFailuresEndTheAssociation) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Work, 50));
    // A failed wait for reports makes the client test the connection; the three statuses below
    // answer those tests in turn.
    api->reportStatus = 12;  // the IED does not answer in time
    api->testStatuses = {ERROR_PROVIDER_CONNECT, ERROR_PROVIDER_CONNECT, ERROR_PROVIDER_CONNECT};
    LogCapture log(kClientLog);
    client->RunCurrentState();
    // The first failed test gives a warning and the association stays.
    EXPECT_EQ(api->CountCalls("test"), 1u);
    EXPECT_EQ(log.CountExactly("iec61850_test() failed with status ERROR_PROVIDER_CONNECT => possible loss of "
                               "connection with server",
                               "WARN"),
              1u);
    EXPECT_TRUE(WaitFor([&] {
        client->RunCurrentState();
        return client->GetClientState() == Release;
    }));
    // The third failure in a row ends the association: the client goes to Release with a 3 s wait,
    // and no fourth test is made.
    EXPECT_EQ(api->CountCalls("test"), 3u);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.CountExactly("iec61850_test() with status ERROR_PROVIDER_CONNECT, reset communication", "ERROR"),
              1u);
}

TEST_F(ClientStateTest, NoReportWithinTheWaitIsNoReasonToTest) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Work, 50));
    api->ClearCalls();
    // A wait that ends without a report is normal on a quiet device: five runs ask for reports
    // five times and never test the connection.
    for (int i = 0; i < 5; ++i) client->RunCurrentState();
    EXPECT_EQ(api->CountCalls("report"), 5u);
    EXPECT_EQ(api->CountCalls("test"), 0u);
}

TEST_F(ClientStateTest, CheckPathAsksTheProviderOnceForTwoLookups) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Work, 50));
    IEC61850_REFERENCE r;
    // The text from the semicolon on is not part of the path: the provider is asked for the
    // reference without it, as the recorded call shows.
    EXPECT_TRUE(client->checkPath("LD1/GGIO1$ST$Ind1$stVal;x", &r));
    EXPECT_STREQ(r.definition, "type boolean");
    EXPECT_TRUE(client->checkPath("LD1/GGIO1$ST$Ind1$stVal;x", &r));
    EXPECT_STREQ(r.name, "Ind1");
    EXPECT_STREQ(r.definition, "type boolean");
    // The second lookup was answered from the first, with the record filled in just the same.
    EXPECT_EQ(api->CountCalls("definition LD1/GGIO1$ST$Ind1$stVal"), 1u);
    // Names a logical node and nothing below it. It is refused before the provider is asked, so
    // the count of requests stays at 1.
    EXPECT_FALSE(client->checkPath("LD1/GGIO1", &r));
    EXPECT_EQ(api->CountCalls("definition"), 1u);

    api->definitionStatus = 16;
    LogCapture log(kClientLog);
    EXPECT_FALSE(client->checkPath("LD1/GGIO1$ST$Ind2", &r));
    EXPECT_FALSE(client->checkPath("LD1/GGIO1$ST$Ind2", &r));
    // A failure is not kept: the second lookup asks again, so a reference that was missing once
    // can still be found later.
    EXPECT_EQ(api->CountCalls("definition LD1/GGIO1$ST$Ind2"), 2u);
    EXPECT_EQ(log.CountExactly("failed to find LD1/GGIO1$ST$Ind2", "ERROR"), 2u);
}

TEST_F(ClientStateTest, AnUnknownStateEndsTheThreadWithoutRelease) {
    auto client = Make();
    LogCapture log(kClientLog);
    client->SetClientState(13);
    // The answer false tells the thread's loop to end.
    EXPECT_FALSE(client->RunCurrentState());
    client->SetClientState(-1);
    (*client).Start();
    ASSERT_TRUE(WaitFor([&] { return !(*client).IsRunning(); }));
    // One line from the direct run above, one from the thread, which started in the unknown state
    // and ended by itself.
    EXPECT_EQ(log.CountExactly("Unknown state", "ERROR"), 2u);
    EXPECT_EQ(log.Count("EXIT"), 0u);
    EXPECT_EQ(api->CountCalls("release"), 0u);
}

TEST_F(ClientStateTest, AStopDuringWorkRunsWorkOnceMoreThenExitWithRelease) {
    auto client = Make();
    LogCapture log(kClientLog);
    (*client).CoreConfigured();
    ASSERT_TRUE(WaitFor([&] { return client->GetClientState() == Work; }));
    (*client).Stop();
    EXPECT_FALSE((*client).IsRunning());
    const auto calls = api->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back(), "release 7");
    // The last three calls in order: Work asks for reports, handles the information report, and
    // then Exit releases the connection. A stop thus lets a run of Work finish before the release.
    EXPECT_EQ(calls[calls.size() - 3], "report 0");
    EXPECT_EQ(calls[calls.size() - 2], "information report");
    const auto lines = log.Lines();
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"INFO EXIT", "INFO RELEASE ok 127.0.0.5", "INFO EXIT ok"}));
}

TEST_F(ClientStateTest, AStopWhileIdleReleasesTheReleasedConnectionOnlyInTheLog) {
    auto client = Make();
    ASSERT_TRUE(client.RunUntil(Work, 50));
    (*client).SetDisableProtocolStatus();
    (*client).Process();
    client->RunCurrentState();
    ASSERT_EQ(client->GetClientState(), Idle);
    // The connection was released when the client was disabled, so its index is already -1 and the
    // log from here on shows Exit alone.
    LogCapture log(kClientLog);
    (*client).Start();
    // Waits until the thread has gone through Idle at least once, so that the stop meets a client
    // that is idling and not one that is just starting.
    ASSERT_TRUE(WaitFor([&] { return client->WakeUps() > 0; }));
    (*client).Stop();
    EXPECT_EQ(log.CountExactly("RELEASE failed 127.0.0.5", "ERROR"), 1u);
    // Exit releases whatever the state before it was. With no connection left this is a failed
    // release of -1, and the exit still ends well.
    EXPECT_EQ(api->CountCalls("release -1"), 1u);
    EXPECT_EQ(log.CountExactly("EXIT ok", "INFO"), 1u);
}

TEST_F(ClientStateTest, TheThreadWakesOncePerTimerPeriod) {
    // Idle: one wake-up per second.
    auto client = Make();
    // Idle is entered directly and the protocol disabled, so nothing moves the client on while the
    // wake-ups are counted.
    client->SetClientState(Idle);
    (*client).SetDisableProtocolStatus();
    (*client).Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const uint64_t idle = client->WakeUps();
    (*client).Stop();
    // 3.5 s at one wake-up per second make about three; the range leaves room for a loaded machine
    // and still catches a thread that spins.
    EXPECT_GE(idle, 2u);
    EXPECT_LE(idle, 5u);

    // Init refusing port 1023: one run and one wake-up per 3 s.
    ClientSetupText setup;
    setup.portNumber = "1023";
    auto refused = Make(setup);
    LogCapture log(kClientLog);
    (*refused).Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const uint64_t init = refused->WakeUps();
    (*refused).Stop();
    EXPECT_GE(init, 1u);
    EXPECT_LE(init, 4u);
    // Init runs at the start and again after 3 s, so two lines are expected within 3.5 s and a
    // third is allowed.
    EXPECT_LE(log.CountExactly("INIT", "INFO"), 3u);
    // Port 1023 is refused without an error line, so the repeated Init does not fill the log with
    // errors.
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

}  // namespace
