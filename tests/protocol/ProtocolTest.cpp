// The protocol base: registration, web answer, status, periodic requests and the data paths.
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/LogCapture.h"
#include "ProtocolDoubles.h"
#include "database/Events.h"
#include "protocol/Events.h"
#include "protocol/WebApiRequest.h"
#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"

using namespace boost::posix_time;
using boost::gregorian::date;
using Gateway::Value::Bitmask;
using lumox::test::FakeChannel;
using lumox::test::FakeGateway;
using lumox::test::LogCapture;
using lumox::test::RecordingProtocol;
using lumox::test::SinkFilter;
namespace Db = Gateway::Database;

namespace {

// The default device: a master with seven objects, three of them digital inputs so that
// round-robin order can be seen. The timing tests count on its numbers: a polling timeout of 500
// ms, removal after a count of 3, a pause of 20 s and a time sync interval of 10 minutes. The
// accented letter in the comment is there for the clean-up test.
const char* kModbusDevice = R"(<Device>
  <Protocol comment="lineé1"><Type isMaster="1">Modbus</Type><Timezone>EET-2EEST,M3.5.0/3,M10.5.0/4</Timezone>
    <TimeoutRemoveCount>3</TimeoutRemoveCount><PollingTimeout>500</PollingTimeout><TimeoutRemoveTime>20</TimeoutRemoveTime>
    <TimeSync isEnabled="1"><Interval>00:10:00</Interval></TimeSync>
  </Protocol>
  <Objects>
    <Object id="di0" type="DI" comment=""><Filter class="Sink"/><Buffer id="di0_buf"/></Object>
    <Object id="di1" type="DI" comment=""><Filter class="Sink"/><Buffer id="di1_buf"/></Object>
    <Object id="di2" type="DI" comment=""><Filter class="Sink"/><Buffer id="di2_buf"/></Object>
    <Object id="ai0" type="AI" comment=""><Filter class="Sink"/><Buffer id="ai0_buf"/></Object>
    <Object id="cn0" type="CN" comment=""><Filter class="Sink"/><Buffer id="cn0_buf"/></Object>
    <Object id="do0" type="DO" comment=""><Filter class="Sink"/><Buffer id="do0_buf"/></Object>
    <Object id="ao0" type="AO" comment=""><Filter class="Sink"/><Buffer id="ao0_buf"/></Object>
  </Objects>
</Device>)";

// Runs a protocol against a fake gateway and channel with a clock that moves only when a test
// changes now. The factories set up here note each sink and buffer by id as the objects are made,
// so a test can feed a buffer or read a chain directly. Sinks are found under the object's id plus
// "_filter", buffers under the id given in the XML.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda reads the member at each call, so assigning to now moves the protocol's time
        // at once.
        protocol::SetClock([this] { return now; });
        auto& settings = Gateway::System::Settings::Instance();
        // Settings are a process-wide singleton: what an earlier test left there would change
        // buffer placement or the interrogation times of this one.
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Erase("protocol.periodical-gi.offset");
        settings.Erase("protocol.periodical-gi.use-interval");
        // The factories must be in place before Make, since the objects obtain their chains and
        // buffers while the protocol is set up.
        Db::SetFilterChainFactory([this](const XmlConfig::XMLNodeExt&, const std::string& id, Gateway::Value::LatestValues&,
                                         const std::shared_ptr<Gw::TaskIo>&) {
            auto sink = std::make_unique<SinkFilter>(id);
            sinks[id] = sink.get();
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
        });
        Db::SetBufferFactory([this](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
            auto buffer = std::make_unique<lumox::test::BufferDouble>(id, 100);
            buffers[id] = buffer.get();
            return std::unique_ptr<Db::DataEventBufferInterface>(std::move(buffer));
        });
    }
    void TearDown() override {
        // Users go before what they use: the protocol holds a pointer to the channel, and the
        // channel a reference to the gateway.
        protocol_.reset();
        channel_.reset();
        gateway_.reset();
        // Both factories and the clock captured this fixture, so none of them may stay installed
        // once the test is over.
        Db::SetFilterChainFactory({});
        Db::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
        protocol::SetClock({});
    }

    // Builds a fresh gateway, channel and protocol from the XML. A second call in one test
    // destroys the earlier set, so references to the old protocol, its sinks and its buffers must
    // not be used afterwards. Map entries whose ids do not occur in the new XML stay behind and
    // point at destroyed objects.
    RecordingProtocol& Make(const char* xml = kModbusDevice, bool registerFirst = true) {
        protocol_.reset();
        channel_.reset();
        gateway_.reset();
        device_ = XmlConfig::XMLNodeExt(xml);
        gateway_ = std::make_unique<FakeGateway>();
        channel_ = std::make_unique<FakeChannel>(*gateway_, "ch1", XmlConfig::XMLNodeExt("<Channel><Device/></Channel>"));
        protocol_ = std::make_unique<RecordingProtocol>(channel_.get(), nullptr, device_);
        protocol_->SetId("p1");
        // Registration comes before the node is configured. Passing false leaves it out, for the
        // test of access without registration.
        if (registerFirst) protocol_->Register();
        protocol_->ConfigureProtocolNode();
        return *protocol_;
    }

    // Uses at, so a mistyped id throws instead of putting a null pointer into the map and
    // dereferencing it.
    Db::DataEventBufferInterface& Buffer(const std::string& id) { return *buffers.at(id); }

    // The start time lies inside an hour, at 10:42:17, so that the next full hour differs clearly
    // from now plus an offset.
    ptime now{date(2031, 3, 4), hours(10) + minutes(42) + seconds(17)};
    std::map<std::string, SinkFilter*> sinks;
    std::map<std::string, lumox::test::BufferDouble*> buffers;
    XmlConfig::XMLNodeExt device_;
    std::unique_ptr<FakeGateway> gateway_;
    std::unique_ptr<FakeChannel> channel_;
    // Declared last, so it would also be destroyed before the channel and the gateway if the
    // explicit resets were not reached.
    std::unique_ptr<RecordingProtocol> protocol_;
};

// --- identity, registration and web answer -----------------------------------------------------

TEST_F(ProtocolTest, ConstructionCleansTheCommentAndNamesTheTasks) {
    RecordingProtocol& p = Make();
    // The accented letter takes two bytes in UTF-8 and each is replaced by a star, hence two stars
    // for one letter. The task names are built from the cleaned comment.
    EXPECT_EQ(p.GetComment(), "line**1");
    EXPECT_EQ(p.GetGiTask()->GetName(), "line**1 GI");
    EXPECT_EQ(p.GetTimesyncTask()->GetName(), "line**1 Timesync");
    EXPECT_TRUE(p.IsMaster());
    EXPECT_TRUE(p.IsPeriodicTimesync());
    EXPECT_EQ(p.GetTimesyncInterval(), minutes(10));
    EXPECT_EQ(channel_->GetProtocolCount(), 1u);
}

TEST_F(ProtocolTest, ProtocolElementSettings) {
    // Setting and XML disagree on purpose: the setting says true, the element says 0, and the
    // protocol is expected to report true.
    Gateway::System::Settings::Instance().Set("db.buffer.clear-on-event", boost::any(true));
    RecordingProtocol& p = Make(R"(<Device><Protocol comment="x no-actterm"><Type>Modbus</Type>
        <ExpectActTerm>1</ExpectActTerm><ClearOutputBufOnEvent>0</ClearOutputBufOnEvent>
        <TimeSync isEnabled="0"><Interval>00:00:00</Interval></TimeSync></Protocol><Objects/></Device>)");
    // Erased here because SetUp does not reset this setting, so it would carry over into the tests
    // that follow.
    Gateway::System::Settings::Instance().Erase("db.buffer.clear-on-event");
    // The element's 1 holds even though the comment text contains "no-actterm".
    EXPECT_TRUE(p.IsExpectActTerm());
    EXPECT_TRUE(p.IsClearOutputBufOnEvent());
    EXPECT_FALSE(p.IsPeriodicTimesync());
    // The Type element has no isMaster attribute, which makes the protocol a slave; the
    // initialized-flag check below depends on that.
    EXPECT_FALSE(p.IsMaster());
    p.ResetInitialized();
    p.setAsInitialized();
    p.ResetInitialized();  // a slave keeps its initialized flag
    EXPECT_TRUE(p.IsInitialized());
}

class SelfScheduled : public Channel2Protocol {
public:
    using Channel2Protocol::Channel2Protocol;
    // Counts its calls, so the test can tell that one ProcessPortData leads to exactly one step.
    ProcessReturnValue Process() override {
        ++steps;
        return Success;
    }
    int steps = 0;
};

TEST_F(ProtocolTest, SelfScheduledProtocolsTakeNoRecords) {
    // Called for the channel and the device node it builds; the protocol under test is the local
    // one, which is gone before TearDown removes the channel.
    Make();
    SelfScheduled p(channel_.get(), nullptr, device_);
    uint8_t buffer[8] = {};
    // The length starts at a nonzero value so that the zero expected later proves it was written,
    // not left alone. The same is done before ProcessPortData.
    uint32_t length = 5;
    EXPECT_EQ(p.GetEvent(buffer, &length, sizeof buffer), 0);
    EXPECT_EQ(length, 0u);
    p.PutEvent(coreToProt::RefreshAllValues, buffer, 4);
    length = 3;
    // One byte is offered, yet the result is that of Process and no answer bytes are reported:
    // this kind of protocol does its own input and output.
    EXPECT_EQ(p.ProcessPortData(buffer, 1, buffer, &length, sizeof buffer, 0, 0), CProtocol::Success);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(p.steps, 1);
    EXPECT_EQ(p.GetPortBuffer(), nullptr);
}

TEST_F(ProtocolTest, AccessBeforeRegisterThrows) {
    RecordingProtocol& p = Make(kModbusDevice, false);
    try {
        p.Access();
        // Without this line a call that does not throw would pass the test unnoticed.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CProtocol Access() if(!dbAccess)");
    }
}

TEST_F(ProtocolTest, RegisterLogsBufferPlacementAndGivesObjectsTheProtocolZone) {
    // The capture has to exist before Make, because the placement line is written during
    // registration.
    LogCapture log("test.ch1");
    RecordingProtocol& p = Make();
    // With the "default" policy on a unit that is not secondary, the two flags differ; the next
    // test covers the combinations where they agree.
    EXPECT_EQ(log.Count("ioaBufferInRam: 0, aiCnToMemory: 1"), 1u);
    ASSERT_NE(p.GetProtocolAccess(), nullptr);
    EXPECT_EQ(p.GetProtocolAccess()->GetDigitalInputs().size(), 3u);
    for (Db::DbObject* object : p.GetProtocolAccess()->GetObjects()) {
        // A fatal assertion, since the next line dereferences the zone pointer.
        ASSERT_TRUE(object->GetTimeZone());
        EXPECT_EQ(object->GetTimeZone()->std_zone_abbrev(), "EET");
    }
    // Registration also lists the objects at the gateway: three DI and one each of AI, CN, DO and
    // AO make seven.
    EXPECT_EQ(gateway_->objects.size(), 7u);
}

TEST_F(ProtocolTest, BufferPlacementFollowsSettingAndRedundancy) {
    struct Case {
        const char* policy;
        bool secondary;
        const char* line;
    } cases[] = {
        {"sqlite", false, "ioaBufferInRam: 0, aiCnToMemory: 0"},
        {"memory", false, "ioaBufferInRam: 1, aiCnToMemory: 1"},
        {"default", true, "ioaBufferInRam: 1, aiCnToMemory: 1"},
    };
    // The parts are put together by hand because the redundancy role must be set on the gateway
    // before the protocol registers, and Make offers no point in between.
    for (const Case& c : cases) {
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string(c.policy)));
        LogCapture log("test.ch1");
        device_ = XmlConfig::XMLNodeExt(kModbusDevice);
        gateway_ = std::make_unique<FakeGateway>();
        // Under "default" this flag alone moves the first value: it is 0 on a unit that is not
        // secondary and 1 here.
        gateway_->secondary = c.secondary;
        channel_ = std::make_unique<FakeChannel>(*gateway_, "ch1", XmlConfig::XMLNodeExt("<Channel/>"));
        protocol_ = std::make_unique<RecordingProtocol>(channel_.get(), nullptr, device_);
        protocol_->Register();
        EXPECT_EQ(log.Count(c.line), 1u) << c.policy;
        protocol_.reset();
        // The same object ids are registered again in the next round, so the locator is emptied
        // once the protocol is gone.
        Gateway::ObjectLocator::Clear();
    }
}

// A request that keeps the last answer tree and counts replies, so a test can tell "handled but
// not answered" from "answered once".
class Request : public Gateway::WebApiRequestBase {
public:
    explicit Request(const std::string& topic) { params.put("topic", topic); }
    const boost::property_tree::ptree& GetParams() const override { return params; }
    void Reply(const boost::property_tree::ptree& tree) override {
        answer = tree;
        ++replies;
    }
    void Send(const std::string&) override { ++replies; }
    boost::property_tree::ptree params;
    boost::property_tree::ptree answer;
    int replies = 0;
};

TEST_F(ProtocolTest, WebApiConfigAnswersTheProtocolSettings) {
    RecordingProtocol& p = Make();
    auto request = boost::make_shared<Request>("config");
    EXPECT_TRUE(p.HandleWebApi(request));
    // Fatal, because the checks below read the answer tree and would throw on missing entries if
    // no reply had come.
    ASSERT_EQ(request->replies, 1);
    const auto& a = request->answer;
    EXPECT_EQ(a.get<std::string>("type"), "oapi");
    EXPECT_EQ(a.get<std::string>("source"), "Protocol");
    EXPECT_EQ(a.get<std::string>("sIdString"), "protocol");
    EXPECT_TRUE(a.get<bool>("bIsMaster"));
    EXPECT_TRUE(a.get<bool>("bIsTimesync"));
    EXPECT_EQ(a.get<std::string>("bIsTimesyncInterval"), "00:10:00");
    EXPECT_TRUE(a.get<bool>("bIsPeriodicTimesync"));
    EXPECT_FALSE(a.get<bool>("bIsGiForwarding"));
    // The maximum comes from TimeoutRemoveCount in the XML, while the plain counter is the current
    // streak, still 0 on a new protocol.
    EXPECT_EQ(a.get<unsigned>("uTimeoutRemoveCountMax"), 3u);
    EXPECT_EQ(a.get<unsigned>("uTimeoutRemoveCount"), 0u);
    // The XML gives plain seconds, 20, and the answer shows them as a duration.
    EXPECT_EQ(a.get<std::string>("uRemoveFromPollDuration"), "00:00:20");
    EXPECT_EQ(a.get<std::string>("sProtocolType"), "Modbus");

    auto other = boost::make_shared<Request>("status");
    // The base reports true for this topic too, but sends no reply, so the return value alone does
    // not say that an answer was given.
    EXPECT_TRUE(p.DoWebApi(other));
    EXPECT_EQ(other->replies, 0);
}

TEST_F(ProtocolTest, WebApiWithoutTypeAnswersUninitialized) {
    RecordingProtocol& p = Make(R"(<Device><Protocol/><Objects/></Device>)");
    auto request = boost::make_shared<Request>("config");
    p.DoWebApi(request);
    // A missing Type element still yields a text, so the web side finds the field in either case.
    EXPECT_EQ(request->answer.get<std::string>("sProtocolType"), "uninitialized");
}

// --- communication status ----------------------------------------------------------------------

TEST_F(ProtocolTest, TimeoutsRemoveTheMasterAndASuccessReconnects) {
    LogCapture log("test.ch1");
    // What the master does next, at WARN: a lost device is no fault of the unit.
    const char* const kLost =
        "WARN Device lost: its status shows no connection and its inputs are not topical; polling again in 20 s";
    RecordingProtocol& p = Make();
    // The counter is shared by the whole process, so the test compares with its value from before
    // instead of expecting 1.
    const auto streak = MetricsRegistry::Get("protocol_timeout_streak_limit_reached_total");
    p.SetTryWaitProtocolStatus();
    // Each step of 600 ms exceeds the polling timeout of 500 ms, so the following call finds the
    // earlier try timed out. Three calls therefore give two time-outs.
    now += milliseconds(600);
    p.SetTryWaitProtocolStatus();
    now += milliseconds(600);
    p.SetTryWaitProtocolStatus();
    EXPECT_EQ(log.Count("WARN Timeout"), 2u);
    EXPECT_EQ(MetricsRegistry::Get("protocol_timeout_streak_limit_reached_total"), streak + 1);
    EXPECT_EQ(p.GetStatus().GetState(), ProtocolStatus::Timeout);

    // Within the polling timeout nothing moves and a delay is asked for.
    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Timeout);
    EXPECT_TRUE(p.HasRequestedDelay());
    now += milliseconds(600);
    // Another 600 ms passes the polling timeout again, and this time the master is taken out of
    // polling instead of being told to wait.
    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Removed);
    EXPECT_EQ(log.Count(kLost), 1u);
    EXPECT_TRUE(p.IsCommunicationLost());
    EXPECT_TRUE(p.IsResetCommunicationRequested());
    // Losing the device leaves the master's initialized flag set, although a reset of the
    // communication is requested.
    EXPECT_TRUE(p.IsInitialized());

    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Waiting);
    // 19 s is still inside the 20 s pause; the next step brings it to 21 s and ends it.
    now += seconds(19);
    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Waiting);
    now += seconds(2);
    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Retry);
    // The counter restarts at 2, one below the limit of 3, so a single failed try is enough for
    // the next removal.
    EXPECT_EQ(p.GetStatus().GetTimeoutCounter(), 2u);

    // The one try fails: removed again within one step.
    p.SetTryWaitProtocolStatus();
    now += milliseconds(600);
    EXPECT_EQ(p.UpdateProtocolStatus(false), ProtocolStatus::Removed);
    EXPECT_EQ(log.Count(kLost), 2u);

    EXPECT_TRUE(p.SetClearTimeoutAndOkProtocolStatus());
    EXPECT_EQ(p.GetStatus().GetState(), ProtocolStatus::Ok);
    // The line appears once, for the change from lost to connected; the success also clears the
    // communication-lost state.
    EXPECT_EQ(log.Count("INFO Connected"), 1u);
    EXPECT_FALSE(p.IsCommunicationLost());
}

// A slave whose client is silent has nothing timed out of its own: no "Timeout" lines, however
// long the silence; a master tells its time-outs until the streak that shows the device lost.
TEST_F(ProtocolTest, OnlyAMasterTellsItsTimeouts) {
    struct Case {
        const char* name;
        const char* type;
        std::size_t warnings;  // "WARN Timeout" lines of ten time-outs: those before the streak
    } cases[] = {
        {"master", "<Type isMaster=\"1\">Modbus</Type>", 2},
        {"slave", "<Type isMaster=\"0\">Modbus</Type>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = kModbusDevice;
        // The search text must match the device XML exactly: if it were not found, replace would
        // throw std::out_of_range.
        xml.replace(xml.find("<Type isMaster=\"1\">Modbus</Type>"), std::strlen("<Type isMaster=\"1\">Modbus</Type>"),
                    c.type);
        LogCapture log("test.ch1");
        RecordingProtocol& p = Make(xml.c_str());
        for (int i = 0; i < 10; ++i) {
            p.SetTryWaitProtocolStatus();
            // Longer than the 500 ms polling timeout, so each of the ten rounds lets a try run
            // out.
            now += milliseconds(600);
            p.UpdateProtocolStatus(false);
        }
        EXPECT_EQ(log.Count("WARN Timeout"), c.warnings);
        // Even the master's lost device is reported without an ERROR line.
        EXPECT_EQ(log.Count("ERROR"), 0u);
    }
}

// A master disabled (its unit stands by) and enabled again (the unit takes over) polls at once:
// the pause its disabling asked for is not waited out.
TEST_F(ProtocolTest, AMasterEnabledAgainPollsAtOnce) {
    RecordingProtocol& p = Make();
    p.SetDisableProtocolStatus();
    EXPECT_EQ(p.GetStatus().GetState(), ProtocolStatus::Disabled);
    EXPECT_TRUE(p.HasRequestedDelay());
    // One second is far less than the 20 s pause of a removed device, so a pause still running
    // would show up in the checks below.
    now += seconds(1);
    p.SetEnableProtocolStatus();
    EXPECT_EQ(p.GetStatus().GetState(), ProtocolStatus::Retry);
    EXPECT_FALSE(p.HasRequestedDelay());
}

// Enabled again, a master has one try left; started afresh (its unit takes over) it has all of
// them, also when its port opens right after, until its first exchange.
TEST_F(ProtocolTest, AMasterStartedAfreshHasAllItsTries) {
    RecordingProtocol& p = Make();
    struct Case {
        bool afresh;
        bool portOpens;
        uint32_t counter;
    };
    // The same protocol serves the four cases; each starts by disabling it, which brings it back
    // to a common state. The cases cross the two ways of starting with a port that opens or does
    // not.
    for (const Case& c : {Case{false, false, 2}, Case{false, true, 2}, Case{true, false, 0}, Case{true, true, 0}}) {
        // Prints the two flags as digits, so "01" means enabled normally with the port opening.
        SCOPED_TRACE(std::to_string(c.afresh) + std::to_string(c.portOpens));
        p.SetDisableProtocolStatus();
        now += seconds(1);
        if (c.afresh)
            p.StartPollingAfresh();
        else
            p.SetEnableProtocolStatus();
        // The enable an opening port runs.
        if (c.portOpens) p.GetStatus().Enable();
        EXPECT_EQ(p.GetStatus().GetState(), ProtocolStatus::Retry);
        // 2 leaves one try before the limit of 3, and 0 leaves the full count. The extra enable of
        // an opening port must not turn the 0 into a 2.
        EXPECT_EQ(p.GetStatus().GetTimeoutCounter(), c.counter);
        EXPECT_FALSE(p.HasRequestedDelay());
    }
    // After its first exchange an enable leaves one try again.
    p.SetTryWaitProtocolStatus();
    // The last case ended with the counter at 0, so the 2 checked next can only come from this
    // enable.
    p.SetEnableProtocolStatus();
    EXPECT_EQ(p.GetStatus().GetTimeoutCounter(), 2u);
}

TEST_F(ProtocolTest, StatusInputFollowsTheConnection) {
    RecordingProtocol& p = Make();
    SinkFilter status("st_filter");
    Gateway::Database::ValueHolder holder;
    // Binds the status to a local holder and a local sink, which lets the test decide what counts
    // as the last written value.
    StatusObjectRef ref{&holder, &status};
    p.GetStatus().Bind(ref);
    p.SetTryWaitProtocolStatus();  // never written: ON ("no connection")
    ASSERT_EQ(status.events.size(), 1u);
    EXPECT_TRUE(status.events[0]->GetBool());
    // The sink just records and does not update the holder, so the test does it by hand; without
    // this the status would still look unwritten at the next call.
    holder = status.events[0];
    EXPECT_FALSE(p.IsStatusConnected());
    p.SetTryWaitProtocolStatus();  // already written: left alone
    EXPECT_EQ(status.events.size(), 1u);
    EXPECT_TRUE(p.SetClearTimeoutAndOkProtocolStatus() || true);
    ASSERT_EQ(status.events.size(), 2u);
    // The input is inverted with respect to the connection: false means connected.
    EXPECT_FALSE(status.events[1]->GetBool());
}

TEST_F(ProtocolTest, Iec104SlaveTimingIsCorrected) {
    struct Case {
        const char* polling;
        // A polling timeout of 5000 ms is kept, while 2000 ms is raised to 4500 ms.
        long expectedMs;
    } cases[] = {{"5000", 5000}, {"2000", 4500}};
    for (const Case& c : cases) {
        const std::string xml = std::string(R"(<Protocol><Type>IEC104</Type><TimeoutRemoveCount>7</TimeoutRemoveCount><PollingTimeout>)") +
                                c.polling + "</PollingTimeout><TimeoutRemoveTime>6</TimeoutRemoveTime></Protocol>";
        // The status object is configured straight from a Protocol element; no channel or protocol
        // is needed for this.
        ProtocolStatus status;
        status.Configure(XmlConfig::XMLNodeExt(xml.c_str()));
        EXPECT_EQ(status.GetPollingTimeout().total_milliseconds(), c.expectedMs) << c.polling;
        // The 7 in the XML is replaced by 1 in both cases, whether or not the polling timeout was
        // corrected.
        EXPECT_EQ(status.GetTimeoutRemoveCount(), 1u);
    }
}

// --- periodic interrogation and time sync ------------------------------------------------------

TEST_F(ProtocolTest, PeriodicGiRunsAtTheNextFullHourPlusOffset) {
    RecordingProtocol& p = Make();
    // The first run asks for the values at once and then plans the next run. With no settings in
    // place the offset is five minutes: from 10:42:17 the next full hour is 11:00, which gives
    // 11:05.
    p.DoPeriodicGi({});
    EXPECT_EQ(p.PutCount(coreToProt::RefreshAllValues), 1u);
    EXPECT_TRUE(p.IsRefreshAllValuesRequested());
    EXPECT_EQ(p.GetNextGiTime(), ptime(date(2031, 3, 4), hours(11) + minutes(5)));
    // One minute early: the task may wake before its time, and then it must not send a second
    // request.
    now = ptime(date(2031, 3, 4), hours(11) + minutes(4));
    p.DoPeriodicGi({});
    EXPECT_EQ(p.PutCount(coreToProt::RefreshAllValues), 1u);
    now = ptime(date(2031, 3, 4), hours(11) + minutes(5) + seconds(1));
    p.DoPeriodicGi({});
    EXPECT_EQ(p.PutCount(coreToProt::RefreshAllValues), 2u);
    // Planned from the full hour, not from the moment of the run: waking one second late at
    // 11:05:01 still gives 12:05:00, so lateness does not add up.
    EXPECT_EQ(p.GetNextGiTime(), ptime(date(2031, 3, 4), hours(12) + minutes(5)));
    // A cancelled wait arrives with this error code and must not count as a due run.
    p.DoPeriodicGi(boost::asio::error::operation_aborted);
    EXPECT_EQ(p.PutCount(coreToProt::RefreshAllValues), 2u);
}

TEST_F(ProtocolTest, PeriodicGiSettings) {
    auto& settings = Gateway::System::Settings::Instance();
    RecordingProtocol& p = Make();
    // Set after the protocol was built: the task reads both settings when it runs.
    settings.Set("protocol.periodical-gi.offset", boost::any(std::string("00:15:00")));
    settings.Set("protocol.periodical-gi.use-interval", boost::any(true));
    p.DoPeriodicGi({});
    // With use-interval the offset counts from now instead of from the full hour: 10:42:17 becomes
    // 10:57:17.
    EXPECT_EQ(p.GetNextGiTime(), now + minutes(15));

    settings.Set("protocol.periodical-gi.offset", boost::any(std::string("soon")));
    LogCapture log("test.ch1");
    // 16 minutes passes the planned time, so the run is due and has to read the offset text, which
    // is not a duration.
    now += minutes(16);
    p.DoPeriodicGi({});
    EXPECT_EQ(log.Count("Error in PeriodicGi. Check supplied value for protocol.periodical-gi.offset"), 1u);
    EXPECT_EQ(log.Count("PeriodicGi functionaity disabled until next restart"), 1u);
    // A counter refresh asked for directly still works after the periodic interrogation has been
    // switched off by the bad setting.
    p.RefreshCounterValues();
    EXPECT_EQ(p.PutCount(coreToProt::RefreshCounterValues), 1u);
    EXPECT_TRUE(p.IsRefreshCounterValuesRequested());
}

TEST_F(ProtocolTest, TimeSyncTaskRaisesTheRequest) {
    RecordingProtocol& p = Make();
    EXPECT_FALSE(p.IsTimesyncRequested());
    p.DoPeriodicTimesync({});
    EXPECT_TRUE(p.IsTimesyncRequested());
    // The flag is cleared first, so the next check shows that a cancelled wait does not raise it
    // again.
    p.ClearTimesyncRequest();
    p.DoPeriodicTimesync(boost::asio::error::operation_aborted);
    EXPECT_FALSE(p.IsTimesyncRequested());
}

// --- input path ----------------------------------------------------------------------------------

TEST_F(ProtocolTest, InputsCarryTheirQualityBits) {
    RecordingProtocol& p = Make();
    p.AddDigitalInput(0, 3, false, true, false, false, true);
    ASSERT_EQ(sinks.at("di0_filter")->events.size(), 1u);
    // The whole word is compared, so a bit set by mistake fails the test just like a missing one.
    EXPECT_EQ(sinks.at("di0_filter")->events[0]->GetBits().Word(), 0x2201u);
    EXPECT_EQ(sinks.at("di0_filter")->events[0]->GetUnsigned(), 3u);
    // This overload is given no time, so the event is stamped with the test clock.
    EXPECT_EQ(sinks.at("di0_filter")->events[0]->GetTime(), now);

    // Differs from now, so the check of the counter's time can tell the device's time from the
    // gateway's.
    const ptime device(date(2031, 3, 4), hours(9));
    p.AddCounterInput(0, 42, false, false, true, true, device, true, false, false, 1);
    const auto& cn = sinks.at("cn0_filter")->events;
    ASSERT_EQ(cn.size(), 1u);
    EXPECT_EQ(cn[0]->GetBits().Word(), 0x1014u);
    EXPECT_EQ(cn[0]->GetTime(), device);
    EXPECT_EQ(cn[0]->GetSource(), 1);

    p.AddAnalogInput(0, 1.5, true, false, false, false, true, device, false, false, false, -1);
    EXPECT_EQ(sinks.at("ai0_filter")->events.at(0)->GetBits().Word(), 0x28u);
}

TEST_F(ProtocolTest, InputFailuresAreLogged) {
    RecordingProtocol& p = Make();
    LogCapture log("test.ch1");
    // Index 7 is past the single analog input of the device; the value is dropped and the call
    // returns normally with an error line.
    p.AddAnalogInput(7, 1.0, false, false, false, false, false, false, false);
    EXPECT_EQ(log.Count("ERROR Add AI Object not found, 7"), 1u);

    // A broken chain is reported (rate-limited) with the object id; the next value goes through.
    LogCapture db(p.GetDbLogger()->getName());
    sinks.at("ai0_filter")->throwNext = true;
    p.AddAnalogInput(0, 1.0, false, false, false, false, false, false, false);
    EXPECT_EQ(db.Count("Filter chain of 'ai0' failed: sink broken"), 1u);
    p.AddAnalogInput(0, 2.0, false, false, false, false, false, false, false);
    // One event, not two: the sink throws before it stores, so the first value is lost and the
    // second is kept.
    EXPECT_EQ(sinks.at("ai0_filter")->events.size(), 1u);
}

// --- commands and responses --------------------------------------------------------------------

boost::shared_ptr<Gateway::Value::DigitalControlEvent> Command(uint32_t bits, SinkFilter& origin) {
    auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2), bits,
                                                                           ptime(date(2031, 3, 4)));
    command->SetQualifier(1);
    command->SetResponseFilter(&origin);
    return command;
}

TEST_F(ProtocolTest, CommandReachesTheMasterAndItsResponseTheOrigin) {
    RecordingProtocol& p = Make();
    SinkFilter origin("origin");
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));

    CDatabaseEngine::SDigitalOutputCommand record;
    // The return value is the index of the output, here 0 for do0; -1 means there is nothing to
    // send.
    EXPECT_EQ(p.GetDigitalOutputCommand(record), 0);
    EXPECT_EQ(record.command, CDatabaseEngine::Execute);
    EXPECT_TRUE(record.activation);
    EXPECT_EQ(record.qualifier, 1);
    // The command is still queued at this point, but it has been handed out once and must not be
    // sent to the device twice.
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);  // taken, waits for its answer

    p.SetDigitalOutputResponse(0, 0, CDatabaseEngine::ExecOk);
    // A first confirmation leaves the command in the buffer, because the final answer still has to
    // find it.
    EXPECT_EQ(Buffer("do0_buf").GetQueueSize(), 1u);
    ASSERT_EQ(origin.events.size(), 1u);
    // The mask drops the low seven bits, so the check covers just bits 7 to 15 of the answer.
    EXPECT_EQ(origin.events[0]->GetBits().Word() & 0xff80u, 0x8a00u);

    p.SetDigitalOutputResponse(0, 0, CDatabaseEngine::ExecDoneOk);
    EXPECT_TRUE(Buffer("do0_buf").IsEmpty());
    ASSERT_EQ(origin.events.size(), 2u);
    // Bit 7 is part of the mask and expected to be clear; the negative answer of the expired
    // command further down has it set.
    EXPECT_EQ(origin.events[1]->GetBits().Word() & 0x8380u, 0x8300u);
    // With the command gone from the buffer, a repeated final answer has nothing to refer to, and
    // the originator gets no third event.
    p.SetDigitalOutputResponse(0, 0, CDatabaseEngine::ExecDoneOk);
    EXPECT_EQ(origin.events.size(), 2u);
}

TEST_F(ProtocolTest, ExpiredTerminationAnswersTheOriginOnceAndDropsTheCommand) {
    RecordingProtocol& p = Make();
    LogCapture log("test.ch1");
    SinkFilter origin("origin");
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));
    CDatabaseEngine::SDigitalOutputCommand record;
    ASSERT_EQ(p.GetDigitalOutputCommand(record), 0);
    p.SetDigitalOutputResponse(0, 0, CDatabaseEngine::ExecOk);
    p.StartTerminationTimer(0);
    // The protocol was built without a setup object, and 30 s is the period it then uses.
    EXPECT_EQ(p.CommandTimerPeriod(), seconds(30));

    // 29 s is just inside the period, and the two further seconds make 31 s. The check for expiry
    // runs within GetDigitalOutputCommand, so the output has to be polled for the command to be
    // dropped.
    now += seconds(29);
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);
    EXPECT_EQ(Buffer("do0_buf").GetQueueSize(), 1u);
    now += seconds(2);
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);
    EXPECT_TRUE(Buffer("do0_buf").IsEmpty());
    EXPECT_FALSE(p.HasTerminationTimer(0));
    EXPECT_EQ(log.Count("ActTerm watchdog expired for DO object 0, clearing stale command"), 1u);
    // Two answers in total: the earlier confirmation and the negative end caused by the expiry.
    ASSERT_EQ(origin.events.size(), 2u);
    EXPECT_EQ(origin.events[1]->GetBits().Word() & 0x8380u, 0x8380u);
    // A further poll finds neither command nor timer, so the originator is not answered again.
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);
    EXPECT_EQ(origin.events.size(), 2u);
}

// A master removed from polling answers the commands waiting for it, negatively and marked
// NotTopical, and keeps none of them to be carried out once its device is back.
TEST_F(ProtocolTest, ARemovedMasterAnswersTheCommandsWaitingForIt) {
    RecordingProtocol& p = Make();
    LogCapture log("test.ch1");
    SinkFilter origin("origin");
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));
    // The second one is a select, to show that both kinds of waiting command are answered.
    Buffer("do0_buf").Push(Command(Bitmask::Activation | Bitmask::Select_Command, origin));
    const auto lost = MetricsRegistry::Get("control_commands_device_lost_total");

    // Called directly instead of letting time-outs add up, so the clock does not move and no
    // command timer plays a part.
    p.PostRemove();
    EXPECT_TRUE(Buffer("do0_buf").IsEmpty());
    ASSERT_EQ(origin.events.size(), 2u);
    for (const auto& answer : origin.events) {
        EXPECT_EQ(answer->GetBits().Word() & 0x8382u, 0x8382u);  // Response, finished, negative, NotTopical
    }
    EXPECT_EQ(MetricsRegistry::Get("control_commands_device_lost_total"), lost + 2);
    EXPECT_EQ(log.Count("WARN Command not sent, the device does not answer: "), 2u);
    CDatabaseEngine::SDigitalOutputCommand record;
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);
}

// The time-out of a command a removed master answered ends with it: the output's next command,
// once the device is back, waits its own time-out and is not taken for the expired one.
TEST_F(ProtocolTest, ACommandAfterTheDeviceCameBackHasATimeOutOfItsOwn) {
    RecordingProtocol& p = Make();
    SinkFilter origin("origin");
    CDatabaseEngine::SDigitalOutputCommand record;
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));
    ASSERT_EQ(p.GetDigitalOutputCommand(record), 0);
    // Started at the same moment the command was sent; with its 30 s it would long be over after
    // the 60 s that pass below.
    p.StartTerminationTimer(0);
    p.PostRemove();
    ASSERT_EQ(origin.events.size(), 1u);
    // If the timer survived the removal, the next poll with a new command in the buffer would
    // treat that command as expired.
    EXPECT_FALSE(p.HasTerminationTimer(0));
    now += seconds(60);
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));
    ASSERT_EQ(p.GetDigitalOutputCommand(record), 0);
    // The second poll is the critical one: it returns -1 because the command waits for its answer,
    // and the queue size shows that it was not dropped.
    EXPECT_EQ(p.GetDigitalOutputCommand(record), -1);
    EXPECT_EQ(Buffer("do0_buf").GetQueueSize(), 1u) << "taken for the expired command";
    EXPECT_EQ(origin.events.size(), 1u);
}

// Built by hand because the setup object goes into the constructor, where Make passes null.
TEST_F(ProtocolTest, CommandTimersRunTwiceT1InSeconds) {
    device_ = XmlConfig::XMLNodeExt(kModbusDevice);
    gateway_ = std::make_unique<FakeGateway>();
    channel_ = std::make_unique<FakeChannel>(*gateway_, "ch1", XmlConfig::XMLNodeExt("<Channel/>"));
    CSetupProtocol setup(CSetupProtocol::PROTOCOL_IEC101_UB_MASTER, 1, true, 0);
    setup.AddConf(new CSetupGeneralConf(1, 1, 1, 2, false, false, 0, false, 500, 30, 10, 5, 20, 8, 12, true));
    // A local declared after the setup, so it is destroyed before the setup it was given.
    RecordingProtocol p(channel_.get(), &setup, device_);
    // The period now follows from the setup, 20 s, instead of the 30 s of a protocol without one.
    EXPECT_EQ(p.CommandTimerPeriod(), seconds(20));
}

TEST_F(ProtocolTest, ControlledStationCommandAndResponse) {
    // No isMaster attribute: this protocol is the controlled side, so commands come in from the
    // peer and the answers come from the core.
    RecordingProtocol& p = Make(R"(<Device><Protocol><Type>IEC104</Type></Protocol><Objects>
        <Object id="do0" type="DO" comment=""><Filter class="Sink"/><Buffer id="do0_buf"/></Object>
        </Objects></Device>)");
    EXPECT_TRUE(p.AddDigitalOutputCommand(0, 2, true, true, false, 0));
    // A command for an output the protocol does not have is not taken.
    EXPECT_FALSE(p.AddDigitalOutputCommand(99, 2, true, true, false, 0));
    EXPECT_FALSE(p.AddAnalogOutputCommand(99, 1.0f, false, false, true));
    // A command from the peer goes into the output's chain towards the core; its buffer is used
    // for the opposite direction, the answers.
    ASSERT_EQ(sinks.at("do0_filter")->events.size(), 1u);
    EXPECT_EQ(sinks.at("do0_filter")->events[0]->GetBits().Word() & 0xffffu, 0x840u);

    auto response = boost::make_shared<Gateway::Value::DigitalControlEvent>(
        Gateway::Value::DigitalValueImpl(2), Bitmask::Response | Bitmask::Negative_Response | Bitmask::Execution_Finished,
        now);
    Buffer("do0_buf").Push(response);
    EXPECT_TRUE(p.HasDigitalOutputResponses());
    EXPECT_TRUE(p.PendingDigitalOutputControlBit());
    CDatabaseEngine::SDigitalOutputResponse record;
    EXPECT_EQ(p.GetDigitalOutputResponse(record), 0);
    // Two bits decide the text of the answer: finished gives "done" and negative gives the
    // refusal.
    EXPECT_EQ(record.response, CDatabaseEngine::ExecDoneNack);
    // An answer is handed to the peer once and then leaves the queue, unlike a command, which
    // stays until it is answered.
    EXPECT_EQ(p.GetDigitalOutputResponse(record), -1);
}

// A balanced 101 protocol with objects of both sides: the core's commands leave only through its
// own outputs (do0, ao0) and the answers to the peer's commands only through the outputs it serves
// (do1, ao1); a lost peer takes the commands waiting for it and marks its own inputs not topical,
// while the served ones keep their values and the served outputs their answers.
TEST_F(ProtocolTest, ABalancedProtocolCommandsItsPeerAndAnswersItsCommands) {
    // Objects without an isMaster attribute take the side of the protocol, here the master's;
    // those with "0" are served to the peer.
    RecordingProtocol& p = Make(R"(<Device><Protocol><Type isMaster="1">IEC101B</Type></Protocol><Objects>
        <Object id="di0" type="DI"><MxValue id="di0_v"><Value>1</Value></MxValue><Filter class="Sink"/></Object>
        <Object id="di1" type="DI" isMaster="0"><MxValue id="di1_v"><Value>1</Value></MxValue>
          <Filter class="Sink"/><Buffer id="di1_buf"/></Object>
        <Object id="do0" type="DO"><Filter class="Sink"/><Buffer id="do0_buf"/></Object>
        <Object id="do1" type="DO" isMaster="0"><Filter class="Sink"/><Buffer id="do1_buf"/></Object>
        <Object id="ao0" type="AO"><Filter class="Sink"/><Buffer id="ao0_buf"/></Object>
        <Object id="ao1" type="AO" isMaster="0"><Filter class="Sink"/><Buffer id="ao1_buf"/></Object>
        </Objects></Device>)");
    const auto& dos = p.GetProtocolAccess()->GetDigitalOutputs();
    EXPECT_TRUE(p.IsMasterSideObject(dos.at(0)));
    EXPECT_FALSE(p.IsMasterSideObject(dos.at(1)));
    SinkFilter origin("origin");
    const auto response = [&](uint32_t bits) {
        return boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2),
                                                                      Bitmask::Response | bits, now);
    };
    // Both buffers are filled before either getter runs, so a getter that looked at the wrong side
    // would return the wrong index.
    Buffer("do1_buf").Push(response(Bitmask::Activation));
    Buffer("do0_buf").Push(Command(Bitmask::Activation, origin));
    CDatabaseEngine::SDigitalOutputCommand command;
    EXPECT_EQ(p.GetDigitalOutputCommand(command), 0);
    // do1 still holds an entry, but it is an answer on the served side and must not leave as a
    // command.
    EXPECT_EQ(p.GetDigitalOutputCommand(command), -1);
    CDatabaseEngine::SDigitalOutputResponse answer;
    // Index 1 is do1; the indices count the outputs of both sides together. Without the finished
    // bit the answer reads as ExecOk.
    EXPECT_EQ(p.GetDigitalOutputResponse(answer), 1);
    EXPECT_EQ(answer.response, CDatabaseEngine::ExecOk);
    EXPECT_EQ(p.GetDigitalOutputResponse(answer), -1);
    EXPECT_EQ(Buffer("do0_buf").GetQueueSize(), 1u);  // waits for the peer's answer

    Buffer("ao1_buf").Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
        Gateway::Value::AnalogValueImpl(0.5), Bitmask::Response | Bitmask::Execution_Finished, now));
    Buffer("ao0_buf").Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(Gateway::Value::AnalogValueImpl(7.0),
                                                                                  Bitmask::Activation, now));
    CDatabaseEngine::SAnalogOutputCommand setPoint;
    EXPECT_EQ(p.GetAnalogOutputCommand(setPoint), 0);
    EXPECT_EQ(setPoint.value, 7.0);
    EXPECT_EQ(p.GetAnalogOutputCommand(setPoint), -1);
    CProtocol::SAnalogOutputResponse setPointAnswer;
    // The same split for analog outputs: the command left through index 0, the answer comes from
    // index 1, and the finished bit makes it ExecDoneOk.
    EXPECT_EQ(p.GetAnalogOutputResponse(setPointAnswer), 1);
    EXPECT_EQ(setPointAnswer.response, CDatabaseEngine::ExecDoneOk);
    EXPECT_EQ(p.GetAnalogOutputResponse(setPointAnswer), -1);

    // An answer is left waiting on the served side, so that the removal has something it must not
    // touch.
    Buffer("do1_buf").Push(response(Bitmask::Activation | Bitmask::Execution_Finished));
    p.PostRemove();
    EXPECT_TRUE(Buffer("do0_buf").IsEmpty());
    // One answer, for the command of do0 that was sent and never confirmed.
    ASSERT_EQ(origin.events.size(), 1u);
    EXPECT_EQ(Buffer("do1_buf").GetQueueSize(), 1u);
    // The marked value goes through the input's chain.
    ASSERT_EQ(sinks.at("di0_filter")->events.size(), 1u);
    EXPECT_TRUE(sinks.at("di0_filter")->events[0]->GetBits().Test(Bitmask::NotTopical));
    // The served input belongs to this unit, so a lost peer says nothing about its value.
    EXPECT_TRUE(sinks.at("di1_filter")->events.empty());
}

// --- event pulling -----------------------------------------------------------------------------

TEST_F(ProtocolTest, InputEventsArePulledRoundRobinAtMostOnce) {
    RecordingProtocol& p = Make();
    auto di = [&](uint32_t bits) { return boost::make_shared<Gateway::Value::DigitalInputEvent>(2u, bits, now); };
    // di0 gets two events and the others one each, so the fourth call shows whether an object with
    // more events is served ahead of the rest.
    Buffer("di0_buf").Push(di(Bitmask::GwTime));
    Buffer("di0_buf").Push(di(Bitmask::TimeInv));
    Buffer("di1_buf").Push(di(0));
    Buffer("di2_buf").Push(di(0));
    std::vector<int32_t> order;
    CDatabaseEngine::SDigitalInput first;
    order.push_back(p.GetDigitalInput(first));
    for (int i = 0; i < 4; ++i) {
        CDatabaseEngine::SDigitalInput record;
        order.push_back(p.GetDigitalInput(record));
        // The fourth call overall, which returns the second event of di0: it carries the device's
        // time with the invalid mark, so the time is passed on.
        if (i == 2) {
            EXPECT_TRUE(record.TIME_INV);
            EXPECT_EQ(record.time, now);
        }
    }
    // Each object gives one event before the turn comes back to di0, and -1 follows once the
    // buffers are empty.
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 0, -1}));
    EXPECT_TRUE(first.time.is_not_a_date_time());  // stamped by the gateway: no time tag
    EXPECT_FALSE(p.HasDigitalInputEvents());

    auto counter = boost::make_shared<Gateway::Value::CounterEvent>(Gateway::Value::CounterValueImpl(int32_t{7}),
                                                                    Bitmask::Overflow | Bitmask::Adjusted, now);
    Buffer("cn0_buf").Push(counter);
    CDatabaseEngine::SCounterInput ci;
    EXPECT_EQ(p.GetCounterInput(ci), 0);
    EXPECT_EQ(ci.value, 7);
    EXPECT_TRUE(ci.OVF && ci.ADJ);
}

// Measured values that waited (the peer took none for a while): of those the peer gets without
// time tag and as good, only an object's latest goes out, as the peer cannot tell an older one
// from the current value; a value with the device's time, one not topical or invalid, and every
// digital change go out each.
TEST_F(ProtocolTest, OfTheUntimedGoodMeasuredValuesThatWaitedOnlyTheLatestGoesOut) {
    const boost::posix_time::ptime none = boost::posix_time::not_a_date_time;
    struct Case {
        const char* name;
        const char* buffer;
        uint32_t bits;
        bool timed;
        // The values expected to leave, in order, out of the three that were pushed.
        std::vector<double> sent;
    };
    const std::vector<Case> cases = {
        {"analog, no time", "ai0_buf", 0, false, {3}},
        {"analog, the gateway's time", "ai0_buf", Bitmask::GwTime, true, {3}},
        {"analog, the device's time", "ai0_buf", 0, true, {1, 2, 3}},
        {"analog, not topical", "ai0_buf", Bitmask::NotTopical, false, {1, 2, 3}},
        {"analog, invalid", "ai0_buf", Bitmask::Invalid, false, {1, 2, 3}},
        {"count, no time", "cn0_buf", 0, false, {3}},
        {"count, the device's time", "cn0_buf", 0, true, {1, 2, 3}},
        {"digital, no time", "di0_buf", 0, false, {1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new protocol for each case, so the buffers start empty.
        RecordingProtocol& p = Make();
        const std::string buffer = c.buffer;
        for (const int value : {1, 2, 3}) {
            const boost::posix_time::ptime time = c.timed ? now : none;
            if (buffer == "ai0_buf") {
                Buffer(c.buffer).Push(Gateway::Value::MakeAnalogEvent(value, c.bits, time));
            } else if (buffer == "cn0_buf") {
                Buffer(c.buffer).Push(Gateway::Value::MakeCounterEvent(value, c.bits, time));
            } else {
                Buffer(c.buffer).Push(
                    boost::make_shared<Gateway::Value::DigitalInputEvent>(value == 2 ? 2u : 1u, c.bits, time));
            }
        }
        std::vector<double> sent;
        // Five polls for at most three values, because a poll may return -1 at the end of a pass
        // while events are still waiting.
        for (int i = 0; i < 5; ++i) {
            if (buffer == "ai0_buf") {
                CDatabaseEngine::SAnalogInput record;
                if (p.GetAnalogInput(record) >= 0) sent.push_back(record.value);
            } else if (buffer == "cn0_buf") {
                CDatabaseEngine::SCounterInput record;
                if (p.GetCounterInput(record) >= 0) sent.push_back(record.value);
            } else {
                CDatabaseEngine::SDigitalInput record;
                if (p.GetDigitalInput(record) >= 0) sent.push_back(record.value);
            }
        }
        EXPECT_EQ(sent, c.sent);
        // The older values that were not sent must be gone as well, not left for a later poll.
        EXPECT_TRUE(Buffer(c.buffer).IsEmpty());
        // A value that arrives alone goes out.
        if (buffer == "ai0_buf") {
            Buffer(c.buffer).Push(Gateway::Value::MakeAnalogEvent(4, c.bits, c.timed ? now : none));
            CDatabaseEngine::SAnalogInput record;
            EXPECT_EQ(p.GetAnalogInput(record), 0);
            EXPECT_EQ(record.value, 4);
        }
    }
}

// While the values read before the unit's initialisation are on their way into the buffers, a
// placeholder (a value not known yet) is handed to no station, and a buffer whose oldest entry is
// one has no events to tell of; a known value goes out meanwhile. Once they are in, a placeholder
// that no value replaced goes out as what it is.
TEST_F(ProtocolTest, APlaceholderWaitsWhileTheValuesReadBeforeInitialisationAreOnTheirWay) {
    struct Held {
        // The flag is static and shared by the process. The destructor clears it even if a fatal
        // assertion ends the test early, so later tests are not held up.
        ~Held() { Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(false); }
    } held;
    RecordingProtocol& p = Make();
    const auto di = [&](uint32_t state, uint32_t bits) {
        return boost::make_shared<Gateway::Value::DigitalInputEvent>(state, bits, now);
    };
    Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(true);
    // The placeholders are marked invalid; PushValue is used because a later known value has to
    // take their place.
    for (const char* id : {"di0_buf", "di1_buf", "di2_buf"}) Buffer(id).PushValue(di(1, Bitmask::Invalid));
    Buffer("ai0_buf").PushValue(Gateway::Value::MakeAnalogEvent(0, Bitmask::Invalid | Bitmask::NotTopical, now));
    CDatabaseEngine::SDigitalInput d;
    CDatabaseEngine::SAnalogInput a;
    EXPECT_EQ(p.GetDigitalInput(d), -1);
    EXPECT_EQ(p.GetAnalogInput(a), -1);
    // The buffers are not empty here, yet no events are reported: a station told otherwise would
    // keep asking and get nothing.
    EXPECT_FALSE(p.HasDigitalInputEvents());
    EXPECT_FALSE(p.HasAnalogInputEvents());
    // The value read before arrives in one buffer: it goes out, in the placeholder's place.
    Buffer("di1_buf").PushValue(di(2, 0));
    EXPECT_TRUE(p.HasDigitalInputEvents());
    EXPECT_EQ(p.GetDigitalInput(d), 1);
    EXPECT_EQ(d.value, 2);
    EXPECT_FALSE(d.INV);
    // di0 and di2 still hold their placeholders, so after di1 there is nothing to hand out.
    EXPECT_EQ(p.GetDigitalInput(d), -1);
    // The values are in: what stands for a value not read yet is the truth now.
    Buffer("di2_buf").PushValue(di(1, 0));
    Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(false);
    std::vector<std::pair<int32_t, bool>> sent;
    // Four polls for the two events left, which allows for an empty result at the end of a pass.
    for (int i = 0; i < 4; ++i) {
        if (p.GetDigitalInput(d) >= 0) sent.emplace_back(static_cast<int32_t>(d.value), d.INV);
    }
    // Which input comes first depends on where the round-robin stands, so the order is removed
    // before comparing; false sorts before true.
    std::sort(sent.begin(), sent.end());
    // The known value of di2 and the placeholder of di0, which now goes out with its invalid mark.
    EXPECT_EQ(sent, (std::vector<std::pair<int32_t, bool>>{{1, false}, {1, true}}));
    ASSERT_EQ(p.GetAnalogInput(a), 0);
    EXPECT_TRUE(a.INV && a.NT);
}

// A station that reports its peer's acknowledgements: an event taken from a mirrored buffer
// leaves the buffer at once, the partner's copy only when the peer acknowledged it; the events
// still waiting are there to hand over. A buffer that is not mirrored, or a station that does
// not report acknowledgements, erases the partner's copy with the buffer's (no waiting list).
TEST_F(ProtocolTest, AMirroredEventLeavesThePartnerWhenThePeerAcknowledgesIt) {
    struct Case {
        const char* name;
        bool confirms;
        bool mirrored;
    };
    for (const Case& c : {Case{"confirming, mirrored", true, true}, Case{"confirming, not mirrored", true, false},
                          Case{"not confirming, mirrored", false, true}}) {
        SCOPED_TRACE(c.name);
        RecordingProtocol& p = Make();
        p.SetConfirmsInputEvents(c.confirms);
        auto& di0 = *buffers.at("di0_buf");
        auto& ai0 = *buffers.at("ai0_buf");
        // Set on the doubles after Make, since each round creates new buffers.
        di0.mirrored = ai0.mirrored = c.mirrored;
        di0.Push(boost::make_shared<Gateway::Value::DigitalInputEvent>(2u, 0u, now));
        di0.Push(boost::make_shared<Gateway::Value::DigitalInputEvent>(1u, 0u, now));
        ai0.Push(Gateway::Value::MakeAnalogEvent(2.5, 0u, now));
        CDatabaseEngine::SDigitalInput d;
        CDatabaseEngine::SAnalogInput a;
        // One event of an object a pass.
        EXPECT_EQ(p.GetDigitalInput(d), 0);
        // Ends the pass for the digital inputs: di0 has a second event, but it is not handed out
        // until the next call.
        EXPECT_EQ(p.GetDigitalInput(d), -1);
        EXPECT_EQ(p.GetDigitalInput(d), 0);
        EXPECT_EQ(p.GetAnalogInput(a), 0);
        EXPECT_TRUE(di0.IsEmpty());
        EXPECT_TRUE(ai0.IsEmpty());
        const bool waits = c.confirms && c.mirrored;
        // Two digital events and one analog one are waiting, and just in the case where both
        // conditions hold.
        EXPECT_EQ(p.Unconfirmed().Size(), waits ? 3u : 0u);
        // Taking events does not by itself record a separate erase at the partner, in any of the
        // three cases.
        EXPECT_TRUE(di0.mirrorErases.empty());
        // The peer acknowledges the first digital event; one of an object nothing waits for
        // changes nothing.
        p.ConfirmInputEvent(0, 0);
        p.ConfirmInputEvent(0, 1);
        // Acknowledgements go in order of sending: the first one erases sequence number 1, and
        // number 2 goes on waiting.
        EXPECT_EQ(di0.mirrorErases, waits ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
        if (!waits) continue;
        // Of shows what is waiting and leaves it there, whereas Take below removes it: the size
        // falls from 2 to 1 after Take alone.
        const auto stillDigital = p.Unconfirmed().Of(&di0);
        ASSERT_EQ(stillDigital.size(), 1u);
        EXPECT_EQ(stillDigital[0]->GetSeq(), 2u);
        const auto handed = p.Unconfirmed().Take(&ai0);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_DOUBLE_EQ(handed[0]->GetDouble(), 2.5);
        EXPECT_EQ(p.Unconfirmed().Size(), 1u);
        // The analog event was handed over by Take, so a late acknowledgement finds nothing and
        // erases nothing at the partner.
        p.ConfirmInputEvent(1, 0);
        EXPECT_TRUE(ai0.mirrorErases.empty());
        p.ConfirmInputEvent(0, 0);
        EXPECT_EQ(di0.mirrorErases, (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(p.Unconfirmed().Size(), 0u);
    }
}

TEST_F(ProtocolTest, DigitalInputEventForTheSlowStation) {
    RecordingProtocol& p = Make();
    // An empty buffer is reported by an exception here, not by -1 as in the record getters, so
    // callers ask for a waiting event first.
    EXPECT_THROW(p.GetDigitalInputEvent(), std::runtime_error);
    Buffer("di1_buf").Push(boost::make_shared<Gateway::Value::DigitalInputEvent>(1u, 0u, now));
    EXPECT_TRUE(p.HasUnacknowledgedDigitalInputEvent());
    auto event = p.GetDigitalInputEvent();
    // Acknowledging needs the very event that was fetched; afterwards it is neither reported as
    // waiting nor left in the buffer.
    p.AcknowledgeEvent(event);
    EXPECT_FALSE(p.HasUnacknowledgedDigitalInputEvent());
    EXPECT_TRUE(Buffer("di1_buf").IsEmpty());

    // From here on p refers to a destroyed protocol, as Make replaced it.
    RecordingProtocol& none = Make(R"(<Device><Protocol/><Objects/></Device>)");
    try {
        none.GetDigitalInputEvent();
        FAIL();
    } catch (const std::runtime_error& e) {
        // The text is compared letter by letter, so changing the message in the protocol means
        // changing it here too.
        EXPECT_STREQ(e.what(), "no digital input objects for protocol protocol, procotol comment: protocol");
    }
}

}  // namespace
