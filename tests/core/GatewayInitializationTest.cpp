// When the gateway becomes initialised: the check runs as soon as its task is made and as soon as
// a protocol reports itself initialised, and each period only for what tells nobody (a channel's
// initialisation time-out, formulas still without their first result); the first calculation
// runs once; and a protocol that reports itself initialised while the core shuts down, or after
// it has gone, reaches nothing of it.
#include "CoreFixture.h"
#include "RedundancyPeer.h"

#include "core/RedundancyState.h"
#include "formula/FormulaAccess.h"
#include "runtime/NamedFlags.h"
#include "support/FreePort.h"

#include <filesystem>
#include <optional>
#include <set>

using namespace lumox::test;

// Named: the sources of this program are compiled together.
namespace initialization_test {

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime Now() { return std::chrono::steady_clock::now(); }

std::string Text(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.Lines()) text += line + "\n";
    return text;
}

long long MsBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A master that reports itself initialised when the test says so (or, with `atStart`, once the
// core is configured, as a protocol whose device answered at once); it keeps when it last did.
class InitProtocol : public TestProtocol {
public:
    InitProtocol(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node, bool atStart)
        : TestProtocol(channel, setup, node), atStart_(atStart) {}
    void CoreConfigured() override {
        if (atStart_) Init();
    }
    void Init() {
        std::lock_guard<std::mutex> lock(mutex_);
        at_ = Now();
        setAsInitialized();
    }
    std::optional<SteadyTime> InitializedAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return at_;
    }

private:
    const bool atStart_;
    mutable std::mutex mutex_;
    std::optional<SteadyTime> at_;
};

// A protocol whose own thread reports it initialised again and again until released, also after
// its stop request (it is left undeleted by the shutdown, as one that hangs).
class RepeatingProtocol : public InitProtocol, public libcpp::Thread {
public:
    using InitProtocol::InitProtocol;
    ~RepeatingProtocol() override {
        release = true;
        Stop();
    }
    std::atomic<bool> release{false};
    std::atomic<long> notices{0};

protected:
    void main() override {
        while (!release.load()) {
            Init();
            ++notices;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// How the last protocol becomes initialised.
enum class Last { AtStart, After300Ms, Never, FormulasPending };
// The unit: a plain one, a primary that starts on its secondary's go (it took the service
// over), a secondary that takes over when its primary goes.
enum class Role { Plain, PrimaryAfterGo, SecondaryTakingOver };

const char* Name(Last last) {
    switch (last) {
    case Last::AtStart: return "all channels initialised at start";
    case Last::After300Ms: return "the last protocol initialised 300 ms after the check started";
    case Last::Never: return "a protocol never initialised (the channel's time-out)";
    case Last::FormulasPending: return "formulas without their first result at the first check";
    }
    return "";
}

const char* Name(Role role) {
    switch (role) {
    case Role::Plain: return "plain unit";
    case Role::PrimaryAfterGo: return "primary after its secondary's go";
    case Role::SecondaryTakingOver: return "secondary taking over";
    }
    return "";
}

// The channel's initialisation time-out of the case that never initialises its last protocol.
constexpr unsigned kTimeoutSeconds = 2;
// Far below the check's period (1 s): what "at once" may take on a loaded machine.
constexpr long long kPromptMs = 500;

// Two channels of one IEC 60870-5-104 master each (on a port of their own that no device
// reaches); with formulas a formula point over two
// gateway objects.
std::string InitDevice(const std::string& priSec, unsigned timeoutSeconds, bool formulas) {
    std::string device = R"(<Device id="GW">
  <Interfaces><Interface name="lo"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask><Gateway>0.0.0.0</Gateway></Interface></Interfaces>
)" + priSec;
    // Each master's communication state.
    device += R"(  <Objects>
    <Object type="DI" id="DI_0_comm" oldId="10" comment="Outstation 0 communication"><Address>0</Address>
      <MxValue id="DI_0_comm_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue><SubType>Single</SubType></Object>
    <Object type="DI" id="DI_1_comm" oldId="11" comment="Outstation 1 communication"><Address>1</Address>
      <MxValue id="DI_1_comm_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue><SubType>Single</SubType></Object>
)";
    if (formulas) {
        device += R"(
    <Object type="AI" id="AI_M_voltage" oldId="0" comment="Voltage L1"><Address>0</Address>
      <MxValue id="AI_M_voltage_value"><Value>230</Value></MxValue></Object>
    <Object type="AI" id="AI_M_current" oldId="1" comment="Current L1"><Address>1</Address>
      <MxValue id="AI_M_current_value"><Value>5</Value></MxValue></Object>
    <Formula type="AI" id="AI_F_apparent" oldId="2" comment="Apparent power L1">
      <MxValue id="AI_F_apparent_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
      <Buffer id="AI_F_apparent_AI_M_voltage_buf"><Depth>20</Depth></Buffer>
      <Buffer id="AI_F_apparent_AI_M_current_buf"><Depth>20</Depth></Buffer>
      <Expression type="AI">
        <Operation>mul</Operation>
        <a value="AI_M_voltage_value" buffer="AI_F_apparent_AI_M_voltage_buf"/>
        <b value="AI_M_current_value" buffer="AI_F_apparent_AI_M_current_buf"/>
        <Filter class="UpdateValue"><Target ref="AI_F_apparent_value"/></Filter>
      </Expression>
    </Formula>
)";
    }
    device += "  </Objects>\n";
    for (int c = 0; c < 2; ++c) {
        const std::string n = std::to_string(c);
        device += R"(  <Channel id="chan_)" + n + R"(" comment="Outstation )" + n + R"(">
    <InitializationTimeout unit="second">)" + std::to_string(timeoutSeconds) + R"(</InitializationTimeout>
    <Port class="TcpIpServer"><PortNumber>)" + std::to_string(FreePortNumber()) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
    <Device id="dev_)" + n + R"(_0"><Protocol id="m104_)" + n + R"(" comment="Outstation master )" + n + R"(">
      <Type isMaster="1" SubVersion="0">IEC104</Type>
      <Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>
      <TimeSync isEnabled="false"/><Status ref="DI_)" + n + R"(_comm"/></Protocol></Device>
  </Channel>
)";
    }
    // A unit of a redundant pair serves its control centre from the redundancy group's channel.
    if (!priSec.empty()) {
        device += R"(  <Channel id="chan_2" comment="Control centre">
    <Port class="TcpIpServer" priSecId="1"><PortNumber>)" + std::to_string(FreePortNumber()) + R"(</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask><Interface>lo</Interface></Port>
    <Device id="dev_2_0"><Protocol id="s104" comment="Control centre slave"><Type isMaster="0" SubVersion="0">IEC104</Type>
      <Address><LinkAddress>1</LinkAddress><LinkAddressLength>0</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>2</AsduAddressLength><ObjectAddressLength>3</ObjectAddressLength></Address>
      <TimeSync isEnabled="false"/></Protocol></Device>
  </Channel>
)";
    }
    return device + "</Device>";
}

class InitializationTest : public CoreFixture {
protected:
    void SetUp() override {
        extraArgs_ = {"--prisec.partner.address=127.0.0.1"};
        CoreFixture::SetUp();
    }
    void TearDown() override {
        CoreFixture::TearDown();
        peer_.reset();
    }

    std::filesystem::path Errors() const { return dir_.Path() / "var" / "errors"; }
    static bool Initialized() { return Gateway::System::NamedFlags::Get(kGatewayInitializedKey); }

    // The core on the channel classes with InitProtocols: those named in `late` wait for the
    // test, the others report themselves initialised once the core is configured.
    CGateway& MakeCore(const std::string& device, const std::set<std::string>& late) {
        protocols_.clear();
        CGateway& gateway = Make(device, false);
        gateway.SetProtocolMaker([this, late](ChannelIface* channel, CSetupProtocol* setup,
                                              const XmlConfig::XMLNodeExt& node) -> CProtocol* {
            const std::string key = node.GetChild("Protocol").GetAttribute("id");
            auto* made = late.count(key) != 0 && key == repeating_
                             ? new RepeatingProtocol(channel, setup, node, false)
                             : new InitProtocol(channel, setup, node, late.count(key) == 0);
            made->ProtocolIdString(key);
            protocols_.push_back(made);
            return made;
        });
        return gateway;
    }

    // The time at which the condition became true (polled every millisecond); none when it did
    // not within the limit.
    static std::optional<SteadyTime> When(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const SteadyTime end = Now() + limit;
        while (Now() < end) {
            if (condition()) return Now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (condition()) return Now();
        return std::nullopt;
    }

    void RunCase(Role role, Last last);
    void RunCases(Role role, int rounds);

    std::vector<InitProtocol*> protocols_;
    std::string repeating_;
    std::unique_ptr<ChildProcess> peer_;
};

// One start of the unit in that role, its last protocol initialised as the case says.
void InitializationTest::RunCase(Role role, Last last) {
    LogCapture gatewayLog("Gateway", log4cxx::Level::getInfo());
    LogCapture prisec("PRISEC", log4cxx::Level::getInfo());
    LogCapture snapshots("Snapshots.Db", log4cxx::Level::getInfo());

    std::string priSec;
    if (role == Role::PrimaryAfterGo) {
        const uint16_t link = FreePortNumber();
        peer_ = RedundancyPeerProcess({"server", std::to_string(link), "--go", "1"});
        ASSERT_TRUE(peer_->WaitForLine("LISTENING", 30000));
        priSec = R"(  <PriSec mode="pri" wsip="127.0.0.1" wsport=")" + std::to_string(link) +
                 R"("><InitialInterval>60000</InitialInterval></PriSec>
)";
    } else if (role == Role::SecondaryTakingOver) {
        priSec = R"(  <PriSec mode="sec" wsport=")" + std::to_string(FreePortNumber()) +
                 R"("><InitialInterval>60000</InitialInterval></PriSec>
)";
    }
    const unsigned timeout = last == Last::Never ? kTimeoutSeconds : 120;
    std::set<std::string> late;
    if (last == Last::After300Ms || last == Last::Never) late.insert("m104_1");
    CGateway& gateway = MakeCore(InitDevice(priSec, timeout, last == Last::FormulasPending), late);
    const SteadyTime configured = Now();
    gateway.Configure();
    ASSERT_EQ(protocols_.size(), priSec.empty() ? 2u : 3u) << Text(gatewayLog);
    InitProtocol* lastProtocol = protocols_[1];
    ASSERT_EQ(lastProtocol->GetProtocolIdString(), "m104_1");

    if (role == Role::Plain) {
        gateway.ConfigureChannels();
        gateway.ConfigureTasks();
    } else if (role == Role::PrimaryAfterGo) {
        ASSERT_TRUE(WaitFor([&] { return snapshots.Count("'Configure Gateway Tasks Done'") == 1; },
                            std::chrono::seconds(30)));
        EXPECT_EQ(prisec.Count("INFO PRI recv go from Sec"), 1u);
    } else {
        gateway.ConfigureChannels();
        gateway.ConfigureTasks();
        // Its primary went (the link sets the mode on a thread of its own).
        ASSERT_NE(gateway.GetPriSecState(), nullptr);
        std::thread link([&] { gateway.GetPriSecState()->SetMode(Gateway::PriSec::State::Mode2); });
        link.join();
        ASSERT_EQ(prisec.Count("INFO Mode 2"), 1u) << Text(prisec);
    }
    const SteadyTime checking = Now();
    // A unit that takes over polls its devices afresh: they report themselves initialised again.
    if (role == Role::SecondaryTakingOver) {
        for (InitProtocol* protocol : protocols_) {
            if (late.count(protocol->GetProtocolIdString()) == 0) protocol->Init();
        }
    }
    if (last == Last::After300Ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(Initialized());
        std::thread device([&] { lastProtocol->Init(); });
        device.join();
    }

    const std::chrono::milliseconds limit(last == Last::Never ? (kTimeoutSeconds + 10) * 1000 : 10000);
    const std::optional<SteadyTime> done = When([] { return Initialized(); }, limit);
    ASSERT_TRUE(done.has_value()) << gateway;
    // The flag comes first, then its files, then the line that tells it.
    EXPECT_TRUE(WaitFor([&] { return snapshots.Count("'Configure CGateway Initialized Done'") == 1; },
                        std::chrono::seconds(5)));
    EXPECT_TRUE(std::filesystem::exists(Errors() / "gateway_initialized"));
    EXPECT_FALSE(std::filesystem::exists(Errors() / "gateway_not_initialized"));

    SteadyTime event = checking;
    for (InitProtocol* protocol : protocols_) {
        const std::optional<SteadyTime> at = protocol->InitializedAt();
        if (at && *at > event) event = *at;
    }
    switch (last) {
    case Last::AtStart:
    case Last::After300Ms:
        EXPECT_LE(MsBetween(event, *done), kPromptMs);
        break;
    case Last::Never: {
        // The channel's time-out, found by the periodic check (its period, 1 s at most, and a
        // generous margin).
        const SteadyTime started = role == Role::SecondaryTakingOver ? checking : configured;
        EXPECT_GE(MsBetween(configured, *done), static_cast<long long>(kTimeoutSeconds) * 1000);
        EXPECT_LE(MsBetween(started, *done), static_cast<long long>(kTimeoutSeconds) * 1000 + 3000);
        EXPECT_GE(gatewayLog.Count("not every protocol has its first values: the gateway starts without waiting"), 1u);
        EXPECT_FALSE(lastProtocol->IsInitialized());
        break;
    }
    case Last::FormulasPending:
        // Formulas tell nobody: the periodic check finds their first results.
        EXPECT_LE(MsBetween(event, *done), 1000 + 2000);
        ASSERT_NE(gateway.GetFormulaAccess(), nullptr);
        EXPECT_TRUE(gateway.GetFormulaAccess()->IsInitialized());
        break;
    }
    EXPECT_EQ(gatewayLog.Count("INFO Gateway initialized"), gateway.GetChannels().size())
        << "once per channel";

    // A protocol that reports itself initialised again changes nothing.
    protocols_[0]->Init();
    gateway.cleanUp();
    EXPECT_EQ(snapshots.Count("'Configure CGateway Initialized Done'"), 1u);
    EXPECT_EQ(gatewayLog.CountExactly("FirstCalculation", "INFO"), 1u);
    peer_.reset();
}

void InitializationTest::RunCases(Role role, int rounds) {
    for (Last last : {Last::AtStart, Last::After300Ms, Last::Never, Last::FormulasPending}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(Name(role)) + ", " + Name(last) + ", round " + std::to_string(round));
            RunCase(role, last);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(InitializationTest, APlainUnitIsInitialisedAsSoonAsItsLastChannelIs) { RunCases(Role::Plain, 3); }

TEST_F(InitializationTest, APrimaryStartedByItsSecondarysGoIsInitialisedAsSoonAsItsLastChannelIs) {
    RunCases(Role::PrimaryAfterGo, 3);
}

TEST_F(InitializationTest, ASecondaryThatTakesOverIsInitialisedAsSoonAsItsLastChannelIs) {
    RunCases(Role::SecondaryTakingOver, 3);
}

// A protocol whose thread reports it initialised without pause while the core shuts down, and
// after the core is gone: once the clean-up has begun, no run of the check follows.
TEST_F(InitializationTest, NoCheckRunsOnceTheCleanUpHasBegun) {
    Gateway::System::Settings::Instance().Set("core.shutdown.protocol-wait-ms", 200u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // m104_0 never reports itself initialised within the channel's time-out of 120 s, so
        // the gateway stays uninitialised and every notice of m104_1 asks for a check.
        repeating_ = "m104_1";
        CGateway& gateway = MakeCore(InitDevice("", 120, false), {"m104_0", "m104_1"});
        gateway.Configure();
        gateway.ConfigureChannels();
        gateway.ConfigureTasks();
        auto* repeating = dynamic_cast<RepeatingProtocol*>(protocols_[1]);
        ASSERT_NE(repeating, nullptr);
        repeating->Start();
        // The runs of the check so far ("exec count: n abort count: ...").
        auto runs = [this] {
            const auto stats = tasks_->PrintStatistics();
            const auto it = stats.find("Check gateway initialization");
            if (it == stats.end()) return -1L;
            return std::stol(it->second.substr(it->second.find(':') + 1));
        };
        // The notices are answered by runs of the check while the core runs, many more than
        // its period would bring.
        const long early = runs();
        ASSERT_TRUE(WaitFor([&] { return repeating->notices.load() > 100; }, std::chrono::seconds(10)));
        EXPECT_TRUE(WaitFor([&] { return runs() > early + 5; }, std::chrono::seconds(5))) << runs();

        gateway.cleanUp();
        ASSERT_EQ(gateway.GetAbandonedProtocols().size(), 1u);
        const long atCleanUp = runs();
        gateway_.reset();
        const long before = repeating->notices.load();
        ASSERT_TRUE(WaitFor([&] { return repeating->notices.load() > before + 100; }, std::chrono::seconds(10)));
        EXPECT_EQ(runs(), atCleanUp);
        EXPECT_FALSE(Initialized());

        repeating->release = true;
        ASSERT_TRUE(WaitFor([&] { return !repeating->IsRunning(); }, std::chrono::seconds(2)));
        delete repeating;
        protocols_.clear();
        // The next core gets a runner of its own.
        tasks_->CancelAll();
        tasks_ = std::make_shared<Gw::TaskIo>(2);
    }
}

}  // namespace initialization_test
