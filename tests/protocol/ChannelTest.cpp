// The channels: the base's bookkeeping, the polling cycle with its record dispatch, the
// self-scheduled cycle, failover between redundant TCP ports and the transparent channel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "ChannelDoubles.h"
#include "runtime/Settings.h"
#include "runtime/Timer.h"
#include "database/Events.h"
#include "ProtocolDoubles.h"
#include "port/TcpTestSupport.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/Events.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/ReceiveAnswerer.h"
#include "protocol/Channel2.h"
#include "protocol/Channel3.h"
#include "protocol/TransparentChannel.h"
#include "support/LogCapture.h"

using namespace boost::posix_time;
using lumox::test::FakeGateway;
using lumox::test::LogCapture;
using lumox::test::PollProtocol;
using lumox::test::StepProtocol;
using lumox::test::TestPort;
using lumox::test::WaitFor;

namespace {

// The lines that tell the channel's initialization time passed (at the level, when one is given).
std::size_t InitTimeoutLines(const LogCapture& log, const std::string& level = {}) {
    std::size_t n = 0;
    for (const auto& line : log.Records()) {
        const bool timeout = line.message.find(": the initialization time of ") != std::string::npos;
        if (timeout && (level.empty() || line.level == level)) ++n;
    }
    return n;
}


const char* kChannelDevice = R"(<Device><Protocol><Type isMaster="0">Test</Type>
  <TimeoutRemoveCount>2</TimeoutRemoveCount><PollingTimeout>50</PollingTimeout>
  <TimeSync isEnabled="1"><Forwarding>1</Forwarding></TimeSync></Protocol></Device>)";

std::vector<uint8_t> Bytes(std::size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

std::string Printed(const Gateway::Port::Port& port) {
    std::ostringstream os;
    os << port;
    return os.str();
}

const boost::system::error_code kOk;

class ChannelTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The core's order: channels first, then their protocols.
        channel.reset();
        protocols.clear();
        Gateway::ObjectLocator::Clear();
    }

    template <class Channel>
    Channel& MakeChannel(const std::string& xml = R"(<Channel comment="c1" logger="chan"><Device/></Channel>)") {
        channelNode = XmlConfig::XMLNodeExt(xml.c_str());
        auto made = std::make_unique<Channel>(&gateway, nullptr, channelNode);
        Channel& ref = *made;
        channel = std::move(made);
        return ref;
    }
    // The test protocols come from the factory, as the core makes them: the polling one under
    // the local I/O type, the self-scheduled one under the pinger type (neither gets a setup
    // protocol).
    CProtocol& FromFactory(CSetupProtocol::EProtocol type, ProtocolFactory::Constructor constructor) {
        ProtocolFactory::Register(type, std::move(constructor));
        setups.push_back(std::make_unique<CSetupProtocol>(type, 1, false, 0));
        CProtocol* made = factory.Create(channel.get(), setups.back().get(), device);
        ProtocolFactory::Unregister(type);
        if (made == nullptr) throw std::logic_error("no test protocol");
        protocols.emplace_back(made);
        made->ConfigureProtocolNode();
        return *made;
    }
    PollProtocol& Poll() {
        return static_cast<PollProtocol&>(FromFactory(
            CSetupProtocol::PROTOCOL_JQTIO,
            [](const ProtocolFactory::Arguments& a) -> CProtocol* { return new PollProtocol(a.channel, a.node); }));
    }
    StepProtocol& Stepper(StepProtocol::Result result) {
        return static_cast<StepProtocol&>(
            FromFactory(CSetupProtocol::PROTOCOL_ICMP, [result](const ProtocolFactory::Arguments& a) -> CProtocol* {
                return new StepProtocol(a.channel, a.node, result);
            }));
    }
    std::shared_ptr<TestPort> Port(const std::string& name, bool connected = true) {
        auto port = std::make_shared<TestPort>(name, connected);
        channel->AddPort(port);
        return port;
    }

    FakeGateway gateway;
    XmlConfig::XMLNodeExt device{kChannelDevice};
    XmlConfig::XMLNodeExt channelNode;
    std::unique_ptr<ProtocolChannel> channel;
    std::vector<std::unique_ptr<CProtocol>> protocols;
    ProtocolFactory factory;
    std::vector<std::unique_ptr<CSetupProtocol>> setups;
};

// --- the base ------------------------------------------------------------------------------

TEST_F(ChannelTest, NameLoggerAndJson) {
    auto& ch = MakeChannel<Channel2>("<Channel comment=\"a\x7F" "b\xE4\"/>");
    EXPECT_EQ(ch.GetName(), "a*b*");
    EXPECT_EQ(ch.GetLoggerName(), "");
    EXPECT_EQ(ch.GetTask()->GetName(), "");
    EXPECT_EQ(ch.ToJsonString(), R"({"TYPE":"ProtocolChannel"})");
    EXPECT_NO_THROW(ch.FromJsonString(R"({"TYPE":"ProtocolChannel"})"));
    try {
        ch.FromJson(nlohmann::json{{"TYPE", 5}});
        FAIL() << "no error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
    try {
        ch.FromJson(nlohmann::json::array({1}));
        FAIL() << "no error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 305);
    }
    EXPECT_THROW(ch.FromJsonString("{"), nlohmann::json::parse_error);
    try {
        ch.GetActivePort();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "port doesn't exist.");
    }
}

TEST_F(ChannelTest, TimeSyncIsForwardedToTheOthersOnly) {
    auto& ch = MakeChannel<Channel2>(R"(<Channel><Device/><Device/><Device/></Channel>)");
    StepProtocol& source = Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    StepProtocol& other = Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    auto silentNode = XmlConfig::XMLNodeExt(R"(<Device><Protocol><Type>Test</Type></Protocol></Device>)");
    protocols.push_back(std::make_unique<StepProtocol>(channel.get(), silentNode,
                                                       [](StepProtocol&) { return CProtocol::Nothing; }));
    CProtocol& silent = *protocols.back();
    silent.ConfigureProtocolNode();
    ch.ForwardTimesync(&source);
    EXPECT_FALSE(source.IsTimesyncRequested());
    EXPECT_TRUE(other.IsTimesyncRequested());
    EXPECT_FALSE(silent.IsTimesyncRequested());
}

TEST_F(ChannelTest, InitializedWhenEveryProtocolIsOrTheTimerNeverRan) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<Channel2>();
    StepProtocol& a = Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    a.setAsInitialized();
    EXPECT_TRUE(ch.isChannelInitialized());
    EXPECT_EQ(InitTimeoutLines(log), 1u);
}

// The core asks at every check, and a protocol's notice brings more checks: the time-out is told
// once per initialisation, and again once a reset has begun the next.
TEST_F(ChannelTest, AnInitializationTimeoutIsToldOncePerInitialization) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<Channel2>();
    Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    for (int round = 1; round <= 3; ++round) {
        for (int check = 0; check < 20; ++check) EXPECT_TRUE(ch.isChannelInitialized());
        EXPECT_EQ(InitTimeoutLines(log, "INFO"), static_cast<std::size_t>(round));
        ch.ResetInitialization();
    }
}

// A channel made from its XML element alone (the core's way for some channel types) waits for
// its protocols as long as its InitializationTimeout element says; none means no wait, and a
// number beyond any use is cut to a week.
TEST_F(ChannelTest, AChannelOfAnXmlElementWaitsItsInitializationTimeout) {
    struct Case {
        const char* element;
        long waitSeconds;  // until the time-out
    } cases[] = {
        {"<InitializationTimeout>5</InitializationTimeout>", 5},
        {"<InitializationTimeout>60</InitializationTimeout>", 60},
        {"", 0},
        {"<InitializationTimeout>4000000000</InitializationTimeout>", 7 * 24 * 3600},
    };
    timeval now{100000, 0};
    libcpp::SetTimerClock([&] { return now; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        LogCapture log("Gateway.chan");
        auto& ch = MakeChannel<Channel2>(std::string(R"(<Channel comment="c1" logger="chan">)") + c.element +
                                         "<Device/></Channel>");
        Stepper([](StepProtocol&) { return CProtocol::Nothing; });
        ch.ResetInitialization();
        if (c.waitSeconds > 0) {
            EXPECT_FALSE(ch.isChannelInitialized());
            now.tv_sec += c.waitSeconds - 1;
            EXPECT_FALSE(ch.isChannelInitialized());
            EXPECT_EQ(InitTimeoutLines(log), 0u);
        }
        now.tv_sec += 2;
        EXPECT_TRUE(ch.isChannelInitialized());
        EXPECT_EQ(InitTimeoutLines(log, "INFO"), 1u);
        channel.reset();
        protocols.clear();
    }
    libcpp::SetTimerClock({});
}

TEST_F(ChannelTest, GatewayInitializationReachesEveryProtocolAsRecord50) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& a = Poll();
    PollProtocol& b = Poll();
    ch.sendGatewayInitializationToProtocols();
    for (PollProtocol* p : {&a, &b}) {
        ASSERT_EQ(p->puts.size(), 1u);
        EXPECT_EQ(p->puts[0].first, 50);
        EXPECT_EQ(p->puts[0].second.size(), 4u);
    }
}

// A slave that answers on the receiving thread while it is served answers nothing once its
// channel is cancelled (its unit stands by), as before it was ever served.
class AnsweringProtocol : public StepProtocol, public ReceiveAnswerer {
public:
    using StepProtocol::StepProtocol;
    bool AnswerReceived() override {
        ++answers;
        return true;
    }
    std::atomic<int> answers{0};
};

TEST_F(ChannelTest, ACancelledChannelAnswersNothingOnTheReceivingThread) {
    auto& ch = MakeChannel<Channel2>();
    auto& p = static_cast<AnsweringProtocol&>(
        FromFactory(CSetupProtocol::PROTOCOL_ICMP, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
            return new AnsweringProtocol(a.channel, a.node, [](StepProtocol& self) {
                self.SetRequestedDelay(protocol::UtcNow() + minutes(10));
                return CProtocol::Nothing;
            });
        }));
    auto port = Port("P0");
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() >= 1; }));
    port->FireDataReceived();
    ASSERT_EQ(p.answers.load(), 1);
    ch.CancelTask();
    port->FireDataReceived();
    EXPECT_EQ(p.answers.load(), 1);
}

// A unit that stands by cancels its channels while a cycle may be under way (a station taking
// its centre's acknowledgement): the wait returns once that cycle has ended, and no cycle begins
// after it, also one that was due.
TEST_F(ChannelTest, TheWaitOfACancelledChannelEndsWithTheCycleUnderWay) {
    auto& ch = MakeChannel<Channel2>();
    std::atomic<bool> triggered{false}, cancelled{false}, waited{false}, endedFirst{false};
    StepProtocol& p = Stepper([&](StepProtocol& self) {
        if (self.StepCount() == 1) {
            // A run becomes due while this one is under way.
            ch.TriggerTask();
            triggered = true;
            while (!cancelled.load()) std::this_thread::yield();
            // Under way a while after the cancel: the wait has not ended meanwhile.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!waited.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            endedFirst = !waited.load();
        }
        self.SetRequestedDelay(protocol::UtcNow() + minutes(10));
        return CProtocol::Nothing;
    });
    Port("P0");
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return triggered.load(); }));
    std::thread standDown([&] {
        ch.CancelTask();
        cancelled = true;
        ch.WaitUntilIdle();
        waited = true;
    });
    standDown.join();
    EXPECT_TRUE(endedFirst);
    EXPECT_EQ(p.StepCount(), 1u);
    // Resumed, the channel runs again.
    ch.ResumeTask();
    ch.TriggerTask();
    EXPECT_TRUE(WaitFor([&] { return p.StepCount() == 2; }));
}

TEST_F(ChannelTest, PortEventsWakeTheChannelAndStopWithIt) {
    auto& ch = MakeChannel<Channel2>();
    StepProtocol& p = Stepper([](StepProtocol& self) {
        self.SetRequestedDelay(protocol::UtcNow() + minutes(10));
        return CProtocol::Nothing;
    });
    auto port = Port("P0");
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() == 1; }));
    port->FireDataReceived();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() == 2; }));
    port->FireConnectionClosed();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() == 3; }));
    channel.reset();
    // A port that outlives its channel fires into nothing.
    port->FireDataReceived();
    port->FirePortOpened();
    EXPECT_EQ(p.StepCount(), 3u);
}

// --- the polling channel ---------------------------------------------------------------------

TEST_F(ChannelTest, PollingHandsWaitingBytesOverAsThreeHundredThenTheRest) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    auto port = Port("P0");
    ch.CancelTask();  // the test runs the cycle itself
    const std::vector<uint8_t> data = Bytes(450);
    port->Receive(data);
    ch.ChannelMain(kOk);
    ch.ChannelMain(kOk);
    const auto steps = p.Steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].rxLength, 300u);
    EXPECT_EQ(steps[1].rxLength, 150u);
    EXPECT_EQ(p.received, data);
    EXPECT_EQ(port->Pending(), 0u);
}

TEST_F(ChannelTest, PollingStepsAtTheRequestedRate) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    Port("P0");
    p.requestDelay = milliseconds(20);
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.Steps().size() >= 8; }));
    channel.reset();
    const auto steps = p.Steps();
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_GE(steps[i].at - steps[i - 1].at, std::chrono::milliseconds(19)) << i;
}

TEST_F(ChannelTest, PollingWritesTheAnswerOnlyToAConnectedPort) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    auto port = Port("P0");
    ch.CancelTask();
    p.answer = {1, 2, 3};
    ch.ChannelMain(kOk);
    EXPECT_EQ(port->Sent(), (std::vector<uint8_t>{1, 2, 3}));
    port->SetConnected(false);
    p.answer = {4};
    ch.ChannelMain(kOk);
    EXPECT_EQ(port->Sent().size(), 3u);
    EXPECT_EQ(log.Count("DEBUG Answer of 1 bytes dropped: its connection is closed"), 1u);
}

TEST_F(ChannelTest, PollingWithTwoProtocolsMovesOnAfterAnExchange) {
    auto& ch = MakeChannel<CChannel>(R"(<Channel logger="chan"><Device/><Device/></Channel>)");
    PollProtocol& a = Poll();
    PollProtocol& b = Poll();
    ch.CancelTask();
    a.result = CProtocol::Nothing;
    ch.ChannelMain(kOk);
    ch.ChannelMain(kOk);
    EXPECT_EQ(a.Steps().size(), 2u);  // A waits for its answer and stays current
    EXPECT_EQ(b.Steps().size(), 0u);
    a.result = CProtocol::Success;
    ch.ChannelMain(kOk);
    EXPECT_EQ(ch.GetCurrentProtocol(), &b);
    EXPECT_EQ(ch.GetLastDelay(), seconds(0));  // B runs at once
}

TEST_F(ChannelTest, RecordsOfTheWrongLengthAreSkipped) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    ch.CancelTask();
    p.Queue(6001, std::vector<uint8_t>(16, 0));
    p.Queue(5000, std::vector<uint8_t>(4, 0));
    ch.ChannelMain(kOk);
    EXPECT_TRUE(p.IsInitialized());
    EXPECT_EQ(log.Count("Add AI "), 0u);
    std::vector<uint8_t> analog(24, 0);
    protocol::PutLe32(analog.data() + 4, 7);
    p.Queue(6001, analog);
    ch.ChannelMain(kOk);
    EXPECT_EQ(log.Count("Add AI Object not found, 7"), 1u);
}

TEST_F(ChannelTest, ABadTimeTagCostsItsRecordOnly) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    ch.CancelTask();
    std::vector<uint8_t> tagged(32, 0);
    protocol::PutLe32(tagged.data() + 8, 3);
    tagged[20] = 0xE3;  // year 2019
    tagged[21] = 0x07;
    tagged[22] = 13;  // month 13
    tagged[23] = 1;
    p.Queue(10000, tagged);
    p.Queue(5000, {});
    ch.ChannelMain(kOk);
    EXPECT_EQ(log.Count("Protocol record 10000 dropped"), 1u);
    EXPECT_TRUE(p.IsInitialized());
}

TEST_F(ChannelTest, ExecuteConfirmationAwaitingTerminationStartsTheTimer) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Poll();
    ch.CancelTask();
    std::vector<uint8_t> response(12, 0);
    protocol::PutLe32(response.data() + 4, 3);
    response[8] = 0x01;  // exec OK, no termination yet
    p.Queue(501, response);
    ch.ChannelMain(kOk);
    EXPECT_TRUE(p.HasTerminationTimer(3));
    response[8] = 0x11;  // exec done OK
    p.Queue(501, response);
    ch.ChannelMain(kOk);
    EXPECT_FALSE(p.HasTerminationTimer(3));
}

TEST_F(ChannelTest, TimeSyncRecordNeedsTimeSyncEnabled) {
    struct SyncGateway : FakeGateway {
        void TimeSync(ptime time, const time_duration&, CProtocol*, const std::string& name, bool) override {
            synced.push_back(name + " " + to_simple_string(time));
        }
        std::vector<std::string> synced;
    };
    auto sync = std::make_unique<SyncGateway>();
    channelNode = XmlConfig::XMLNodeExt(R"(<Channel comment="c1"><Device/></Channel>)");
    {
        CChannel ch(sync.get(), nullptr, channelNode);
        ch.CancelTask();
        PollProtocol on(&ch, device);
        on.ConfigureProtocolNode();
        protToCore::SEventTimesync record;
        record.time = ptime(boost::gregorian::date(2030, 1, 2), hours(3));
        on.Queue(101, record.Encode());
        ch.ChannelMain(kOk);
        EXPECT_EQ(sync->synced, (std::vector<std::string>{"c1 2030-Jan-02 03:00:00"}));
    }
    {
        CChannel ch(sync.get(), nullptr, channelNode);
        ch.CancelTask();
        PollProtocol off(&ch, XmlConfig::XMLNodeExt("<Device><Protocol><Type>T</Type></Protocol></Device>"));
        off.ConfigureProtocolNode();
        protToCore::SEventTimesync record;
        record.time = ptime(boost::gregorian::date(2030, 1, 2), hours(3));
        off.Queue(101, record.Encode());
        ch.ChannelMain(kOk);
        EXPECT_EQ(sync->synced.size(), 1u);
    }
}

// --- the self-scheduled channels -------------------------------------------------------------

TEST_F(ChannelTest, SelfScheduledChannelWakesOnReceivedBytes) {
    LogCapture log("Gateway.chan");
    auto& ch = MakeChannel<Channel2>();
    StepProtocol& p = Stepper([](StepProtocol& self) {
        self.SetRequestedDelay(protocol::UtcNow() + minutes(5));
        return CProtocol::Nothing;
    });
    auto port = Port("P0");
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() == 1; }));
    // The warning follows the step, when the channel re-arms its task.
    EXPECT_TRUE(WaitFor([&] { return log.Count("idling for: ") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.StepCount(), 1u);
    port->Receive({0x55});
    port->FireDataReceived();
    EXPECT_TRUE(WaitFor([&] { return p.StepCount() == 2; }, 2000));
}

// A step that found nothing to do waits the default step while bytes can arrive on one of the
// channel's ports; while they are all closed nothing can, and an opening triggers the channel,
// so the cycle waits the longest step, unless the fixed steps are kept by setting.
TEST_F(ChannelTest, AnIdleStepOnAClosedPortWaitsTheLongestStep) {
    struct Case {
        bool polling;
        bool connected;
        bool fixedSteps;
        int ports;
        time_duration step;
    };
    const Case cases[] = {
        {true, true, false, 1, milliseconds(1)},  {true, false, false, 1, seconds(1)},
        {true, false, true, 1, milliseconds(1)},  {true, false, false, 2, seconds(1)},
        {true, true, false, 2, milliseconds(1)},  {false, false, false, 3, seconds(1)},
        {false, true, false, 3, milliseconds(1)}, {false, false, true, 2, milliseconds(1)},
        {false, true, false, 1, milliseconds(1)}, {false, false, false, 1, seconds(1)},
        {false, false, true, 1, milliseconds(1)}, {false, false, false, 0, milliseconds(1)},
    };
    auto& settings = Gateway::System::Settings::Instance();
    for (const Case& c : cases) {
        if (c.fixedSteps)
            settings.Set("protocol.channel.fixed-steps", boost::any(true));
        else
            settings.Erase("protocol.channel.fixed-steps");
        if (c.polling) {
            MakeChannel<CChannel>();
            Poll().result = CProtocol::Nothing;
        } else {
            MakeChannel<Channel2>();
            Stepper([](StepProtocol&) { return CProtocol::Nothing; });
        }
        for (int i = 0; i < c.ports; ++i) Port("P" + std::to_string(i), c.connected);
        channel->CancelTask();
        channel->ChannelMain(kOk);
        EXPECT_EQ(channel->GetLastDelay(), c.step)
            << "polling " << c.polling << " connected " << c.connected << " fixed " << c.fixedSteps << " ports " << c.ports;
        channel.reset();
        protocols.clear();
        Gateway::ObjectLocator::Clear();
    }
    settings.Erase("protocol.channel.fixed-steps");
}

// A self-scheduled protocol that asks for its next step at once gets it in the same run, up to
// the bound of a run; a step that asks for later, or for nothing, or fails, ends the run. With
// two protocols every result moves on as before.
TEST_F(ChannelTest, StepsDueAtOnceFollowInTheSameRun) {
    struct Case {
        const char* name;
        int protocols;
        std::vector<CProtocol::ProcessReturnValue> results;  // the steps' results, the last repeats
        bool dueAtOnce;                                      // each step asks for its next at once
        std::size_t steps;                                   // in one run
    };
    const CProtocol::ProcessReturnValue nothing = CProtocol::Nothing, success = CProtocol::Success,
                                        failure = CProtocol::Failure;
    const std::size_t bound = Channel2::kStepsPerRun + 1;
    const Case cases[] = {
        {"due, up to the bound", 1, {nothing}, true, bound},
        {"a success due at once goes on", 1, {success, nothing}, true, bound},
        {"a failure ends the run", 1, {nothing, failure, nothing}, true, 2},
        {"not due", 1, {nothing}, false, 1},
        {"two protocols: a success moves on", 2, {success}, true, 1},
    };
    for (const Case& c : cases) {
        MakeChannel<Channel2>(c.protocols == 1 ? R"(<Channel logger="chan"><Device/></Channel>)"
                                               : R"(<Channel logger="chan"><Device/><Device/></Channel>)");
        const Case* current = &c;
        StepProtocol& p = Stepper([current](StepProtocol& self) {
            const std::size_t n = self.StepCount() - 1;
            if (current->dueAtOnce) self.SetRequestedDelay(protocol::UtcNow() - milliseconds(1));
            return current->results[std::min(n, current->results.size() - 1)];
        });
        if (c.protocols == 2) Stepper([](StepProtocol&) { return CProtocol::Nothing; });
        Port("P0", true);
        channel->CancelTask();
        channel->ChannelMain(kOk);
        EXPECT_EQ(p.StepCount(), c.steps) << c.name;
        channel.reset();
        protocols.clear();
        Gateway::ObjectLocator::Clear();
    }
}

TEST_F(ChannelTest, SelfScheduledWithTwoProtocolsMovesOnAtOnce) {
    auto& ch = MakeChannel<Channel2>(R"(<Channel logger="chan"><Device/><Device/></Channel>)");
    Stepper([](StepProtocol&) { return CProtocol::Success; });
    StepProtocol& b = Stepper([](StepProtocol&) { return CProtocol::Nothing; });
    ch.CancelTask();
    ch.ChannelMain(kOk);
    EXPECT_EQ(ch.GetCurrentProtocol(), &b);
    EXPECT_EQ(ch.GetLastDelay(), seconds(0));
    ch.ChannelMain(boost::asio::error::operation_aborted);
    EXPECT_EQ(b.StepCount(), 0u);
}

// Two client ports to two local servers; the protocol answers while its port is connected.
TEST_F(ChannelTest, RedundantPortsFailOverAndBack) {
    using namespace porttest;
    LogCapture log("Gateway.red");
    SocketManagerImpl manager;
    const uint16_t n0 = FreePortNumber();
    const uint16_t n1 = FreePortNumber();
    int listen0 = ListenOn(n0);
    int listen1 = ListenOn(n1);
    ASSERT_GE(listen0, 0);
    ASSERT_GE(listen1, 0);
    TestBuffers b0;
    TestBuffers b1;
    auto p0 = std::make_shared<TcpIpPort>(&manager, Client(n0), &b0.pair);
    auto p1 = std::make_shared<TcpIpPort>(&manager, Client(n1), &b1.pair);
    manager.Start();

    auto& ch = MakeChannel<Channel3>(R"(<Channel comment="red" logger="red"><Device/></Channel>)");
    ch.AddPort(p0);
    ch.AddPort(p1);
    StepProtocol& p = Stepper([](StepProtocol& self) {
        const bool up = self.GetChannel()->GetActivePort()->IsConnected();
        self.SetRequestedDelay(protocol::UtcNow() + milliseconds(10));
        return up ? CProtocol::Success : CProtocol::Failure;
    });
    ch.RegisterTcpPorts();
    auto accept = [](int listener) {
        return Readable(listener, 3000) ? ::accept(listener, nullptr, nullptr) : -1;
    };
    int peer0 = accept(listen0);
    int peer1 = accept(listen1);
    ASSERT_GE(peer0, 0);
    ASSERT_GE(peer1, 0);
    ASSERT_TRUE(WaitUntil([&] { return p0->IsConnected() && p1->IsConnected(); }));
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.StepCount() > 3; }));

    // The first peer goes away.
    ::close(peer0);
    ::close(listen0);
    const std::string first = "Redundant port failover: switching from port 0 (" + Printed(*p0) + ") to port 1 (" +
                              Printed(*p1) + ") due to timeout";
    ASSERT_TRUE(WaitFor([&] { return log.Count(first) == 1; }, 5000)) << first;
    ASSERT_TRUE(WaitFor([&] {
        const auto steps = p.Steps();
        return std::any_of(steps.begin(), steps.end(), [](const lumox::test::Step& s) { return s.port == 1; });
    }, 5000));
    {
        const auto steps = p.Steps();
        const auto firstOn1 = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.port == 1; });
        ASSERT_NE(firstOn1, steps.begin());
        // The step that made the switch was the last one on port 0; the new port settles 1 s.
        EXPECT_FALSE((firstOn1 - 1)->connected);
        EXPECT_GE(firstOn1->at - (firstOn1 - 1)->at, std::chrono::milliseconds(990));
        EXPECT_TRUE(firstOn1->connected);
    }

    // The second goes away too: back to the first port.
    ::close(peer1);
    ::close(listen1);
    const std::string back = "Redundant port failover: switching from port 1 (" + Printed(*p1) + ") to port 0 (" +
                             Printed(*p0) + ") due to timeout";
    EXPECT_TRUE(WaitFor([&] { return log.Count(back) == 1; }, 5000)) << back;
    channel.reset();
    protocols.clear();
    manager.Stop();
}

// --- the transparent channel -----------------------------------------------------------------

TEST_F(ChannelTest, TransparentChannelForwardsToEveryOtherConnectedPort) {
    auto& ch = MakeChannel<TransparentChannel>();
    auto a = Port("A");
    auto b = Port("B");
    auto c = Port("C");
    auto d = Port("D", false);
    const std::vector<uint8_t> data = Bytes(300, 7);
    a->Receive(data);
    auto& transparent = static_cast<TransparentChannel&>(ch);
    transparent.channelMain();
    EXPECT_EQ(b->Sent(), std::vector<uint8_t>(data.begin(), data.begin() + 255));
    EXPECT_EQ(c->Sent().size(), 255u);
    transparent.channelMain();
    EXPECT_EQ(b->Sent(), data);
    EXPECT_EQ(c->Sent(), data);
    EXPECT_TRUE(a->Sent().empty());
    EXPECT_TRUE(d->Sent().empty());
}

TEST_F(ChannelTest, TransparentChannelDropsBytesWithoutAnotherConnectedPortAndStopsWhenCancelled) {
    auto& ch = MakeChannel<TransparentChannel>();
    auto a = Port("A");
    auto b = Port("B", false);
    a->Receive(Bytes(10));
    auto& transparent = static_cast<TransparentChannel&>(ch);
    transparent.channelMain();
    EXPECT_EQ(a->Pending(), 0u);
    b->SetConnected(true);
    transparent.channelMain();
    EXPECT_TRUE(b->Sent().empty());

    ch.CancelTask();
    ch.ChannelMain(boost::asio::error::operation_aborted);
    EXPECT_TRUE(ch.GetTask()->GetDeadline().is_not_a_date_time());
}

TEST_F(ChannelTest, TransparentChannelRunsOnItsTask) {
    MakeChannel<TransparentChannel>();
    auto a = Port("A");
    auto b = Port("B");
    a->Receive(Bytes(300));
    a->FireDataReceived();
    EXPECT_TRUE(WaitFor([&] { return b->Sent().size() == 300; }));
}

// A stack announces how many events it can take; it gets no more, and none for room 0.
// A controlled station's channel with di0 in a buffer: the core's factories as the gateway's.
class ChannelEventTest : public ChannelTest {
protected:
    void SetUp() override {
        namespace Db = Gateway::Database;
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        Db::SetFilterChainFactory([](const XmlConfig::XMLNodeExt&, const std::string& id,
                                     Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::make_unique<lumox::test::SinkFilter>(id));
        });
        Db::SetBufferFactory([](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
            return std::unique_ptr<Db::DataEventBufferInterface>(std::make_unique<lumox::test::BufferDouble>(id, 100));
        });
        device = XmlConfig::XMLNodeExt(R"(<Device><Protocol><Type isMaster="0">Test</Type></Protocol>
          <Objects><Object id="di0" type="DI" comment=""><Filter class="Sink"/><Buffer id="di0_buf"/></Object></Objects>
        </Device>)");
    }
    void TearDown() override {
        ChannelTest::TearDown();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
    }
    PollProtocol& Slave() {
        PollProtocol& p = Poll();
        p.SetId("slave");
        p.Register();
        return p;
    }
    static void Push(PollProtocol& p) {
        p.GetProtocolAccess()->GetDigitalInputs().at(0)->GetBuffer()->Push(
            boost::make_shared<Gateway::Value::DigitalInputEvent>(2u, 0u, protocol::UtcNow()));
    }
    // A poll for at most `count` digital input events, as a station asks for them.
    static void QueuePoll(PollProtocol& p, uint32_t count = 10) {
        std::vector<uint8_t> record(12, 0);
        protocol::PutLe32(record.data() + 8, count);
        p.Queue(300, record);
    }
};

// An event that comes into an idle controlled station's buffer wakes its channel: the station
// does not wait for its next cycle (here ten minutes away) to send it.
TEST_F(ChannelEventTest, AnEventWakesTheIdleStationsChannel) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Slave();
    p.requestDelay = minutes(10);
    Port("P0");
    ch.CoreConfigured();
    ch.Start();
    ASSERT_TRUE(WaitFor([&] { return p.Steps().size() == 1; }));
    for (std::size_t steps = 2; steps <= 4; ++steps) {
        Push(p);
        ASSERT_TRUE(WaitFor([&] { return p.Steps().size() >= steps; })) << steps;
    }
    channel.reset();
    Push(p);  // a buffer that outlives its channel wakes nothing
}

// The run that handed the station events it asked for is followed by the next one at once, in
// which the station sends them; a run that found none keeps the station's pace.
TEST_F(ChannelEventTest, EventsHandedToTheStationBringItsNextRunAtOnce) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Slave();
    p.requestDelay = milliseconds(20);
    Port("P0");
    ch.CancelTask();
    QueuePoll(p);
    ch.ChannelMain(kOk);
    EXPECT_GT(ch.GetLastDelay(), milliseconds(10)) << "nothing to hand over";
    Push(p);
    QueuePoll(p);
    ch.ChannelMain(kOk);
    EXPECT_EQ(ch.GetLastDelay(), milliseconds(0));
    QueuePoll(p);
    ch.ChannelMain(kOk);
    EXPECT_GT(ch.GetLastDelay(), milliseconds(10));
}

TEST_F(ChannelEventTest, PollForEventsPutsNoMoreThanTheAnnouncedRoom) {
    auto& ch = MakeChannel<CChannel>();
    PollProtocol& p = Slave();
    ch.CancelTask();
    auto* di = p.GetProtocolAccess()->GetDigitalInputs().at(0);
    for (uint32_t v : {1u, 2u, 1u})
        di->GetBuffer()->Push(boost::make_shared<Gateway::Value::DigitalInputEvent>(v, 0u, protocol::UtcNow()));

    auto poll = [&](uint32_t count) {
        QueuePoll(p, count);
        ch.ChannelMain(kOk);
        std::size_t n = 0;
        for (const auto& put : p.puts) n += put.first == 1100 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(poll(0), 0u);
    EXPECT_EQ(poll(2), 2u);
    EXPECT_EQ(poll(5), 3u);
}

}  // namespace
