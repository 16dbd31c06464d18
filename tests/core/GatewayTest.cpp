// The gateway core on small setups: construction, accessors, time validity, protocol lookup,
// general interrogation forwarding, time synchronisation and the retranslation gate.
#include "CoreFixture.h"

#include "board/dali/DaliMaster.h"
#include "board/w1/W1Bus.h"
#include "board/w1/W1SensorObject.h"
#include "core/PwrManIface.h"
#include "core/ResetInterface.h"
#include "protocol/Clock.h"
#include "runtime/Timer.h"
#include "setup/SetupProtocol.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>

using namespace lumox::test;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

namespace {

// Two masters (one forwards interrogations) and one controlled station, all over virtual
// ports, and one gateway object.
const char* kSmallSetup = R"(<Device id="GW">
  <Timezone>CET-1CEST,M3.5.0,M10.5.0/3</Timezone>
  <Objects>
    <Object type="DI" id="DI_1_comm" comment="Relay communication"><Address>1</Address></Object>
    <Object type="DI" id="DI_2_comm" comment="Outstation communication"><Address>2</Address></Object>
  </Objects>
  <Channel id="chan_0" comment="Relay">
    <Port class="VirtualPort"><Name>v0</Name></Port>
    <Device id="dev_0_2">
      <Protocol id="m103" comment="Relay master">
        <Type isMaster="1" SubVersion="0">IEC103</Type>
        <Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>1</AsduAddressLength><ObjectAddressLength>2</ObjectAddressLength></Address>
        <TimeSync isEnabled="false"/>
        <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
        <TimeoutRemoveCount>5</TimeoutRemoveCount>
        <GeneralInterrogationForwarding>true</GeneralInterrogationForwarding>
        <RemoteReset>true</RemoteReset>
        <Status ref="DI_1_comm"/>
      </Protocol>
    </Device>
  </Channel>
  <Channel id="chan_1" comment="Outstation">
    <Port class="VirtualPort"><Name>v1</Name></Port>
    <Device id="dev_1_3">
      <Protocol id="m104" comment="Outstation master">
        <Type isMaster="1" SubVersion="0">IEC104</Type>
        <Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>1</AsduAddressLength><ObjectAddressLength>2</ObjectAddressLength></Address>
        <TimeSync isEnabled="false"/>
        <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
        <TimeoutRemoveCount>5</TimeoutRemoveCount>
        <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
        <RemoteLogRead>1</RemoteLogRead>
        <Status ref="DI_2_comm"/>
      </Protocol>
    </Device>
  </Channel>
  <Channel id="chan_2" comment="Control centre">
    <Port class="VirtualPort"><Name>v2</Name></Port>
    <Device id="dev_2_0">
      <Protocol id="s104" comment="Control centre slave">
        <Type isMaster="0" SubVersion="0">IEC104</Type>
        <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
        <Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>1</AsduAddressLength><ObjectAddressLength>2</ObjectAddressLength></Address>
        <TimeSync isEnabled="false"/>
        <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
        <TimeoutRemoveCount>5</TimeoutRemoveCount>
      </Protocol>
    </Device>
  </Channel>
</Device>)";

// Stands in for the reset component and resets nothing. It keeps each requested mode as its
// number, in call order, so a test can compare the whole list and also see that nothing extra
// arrived.
class RecordingReset : public Lumox::Reset::ResetInterface {
public:
    void Reset(Lumox::Reset::EResetMode mode) override { modes.push_back(static_cast<int>(mode)); }
    Lumox::Reset::EResetMode GetResetMode() override { return Lumox::Reset::RESET_NONE; }
    void ClearSetupOnBoot() override { ++clears; }
    std::vector<int> modes;
    int clears = 0;
};

// Keeps the callbacks handed to it and runs them inside SendIoBoardPowerOff, in the order they
// were connected. A test therefore sees their effect as soon as that call returns.
class RecordingPowerManager : public Lumox::PwrMan::PwrManIface {
public:
    void ConnectPowerOff(boost::function<void(const ptime&)> callback) override { callbacks.push_back(callback); }
    void SendIoBoardPowerOff(const ptime& wakeUp) override {
        for (auto& callback : callbacks) callback(wakeUp);
    }
    void SchedulePowerOff(const boost::posix_time::time_duration&) override {}
    std::vector<boost::function<void(const ptime&)>> callbacks;
};

class GatewayTest : public CoreFixture {
protected:
    // Builds the small setup and configures it at once. Tests that look at the state before
    // Configure call Make themselves.
    CGateway& Configured() {
        CGateway& gateway = Make(kSmallSetup);
        gateway.Configure();
        return gateway;
    }
};

TEST_F(GatewayTest, ConstructionSetsTheNotInitialisedStateAndRegistersTheEventLoop) {
    // The capture has to exist before Make, because the lines counted below are written while the
    // gateway is being constructed.
    LogCapture log("Gateway");
    CGateway& gateway = Make(kSmallSetup);
    const auto errors = dir_.Path() / "var" / "errors";
    EXPECT_TRUE(std::filesystem::exists(errors / "gateway_not_initialized"));
    EXPECT_FALSE(std::filesystem::exists(errors / "gateway_initialized"));
    EXPECT_FALSE(Gateway::System::ValueStore::GetBool("isGatewayInitialized"));
    EXPECT_TRUE(Gateway::ObjectLocator::Contains("io-service"));
    EXPECT_EQ(log.Count("Watchdog: enabled"), 1u);
    EXPECT_EQ(log.Count("GW ctor end"), 1u);
    // Before Configure the time does not yet count as invalid. After it, without a GPS status
    // task, it does, as the configuration test below expects.
    EXPECT_FALSE(gateway.IsTimeInvalid());
    // Access throws until Configure has run; afterwards it returns a pointer that is not null.
    EXPECT_THROW(gateway.Access(), std::runtime_error);
    EXPECT_EQ(gateway.GetWatchdogIntervalMs(), 0u);
    // The setup names CET, but its Timezone element takes effect only in Configure. Until then the
    // zone is UTC.
    EXPECT_EQ(gateway.GetTimeZone()->std_zone_abbrev(), "UTC");
}

TEST_F(GatewayTest, NoWatchdogOptionDisablesTheWatchdogTask) {
    // The test framework has already run SetUp when the body starts. The fixture is taken down and
    // set up again so that the new option is in place before SetUp runs.
    TearDown();
    extraArgs_ = {"--no-watchdog"};
    SetUp();
    LogCapture log("Gateway");
    Make(kSmallSetup);
    EXPECT_EQ(log.Count("Watchdog: disabled"), 1u);
    const auto stats = tasks_->PrintStatistics();
    // The log line alone would not prove that the task is absent, so the runner's statistics,
    // looked up by task name, are checked as well.
    EXPECT_EQ(stats.count("Watchdog thread task"), 0u);
}

TEST_F(GatewayTest, ConfigureBuildsChannelsProtocolsAndGroupLists) {
    LogCapture setupLog("Gateway.GatewaySetup");
    CGateway& gateway = Configured();
    ASSERT_EQ(gateway.GetChannels().size(), 3u);
    ASSERT_EQ(gateway.GetProtocols().size(), 3u);
    // The last number of a protocol id is one above the number in the name of its Status object:
    // DI_1_comm gives prot_0_2 and DI_2_comm gives prot_1_3. The slave has no Status element and
    // gets 0, hence prot_2_0.
    EXPECT_EQ(gateway.GetProtocols()[0]->GetId(), "prot_0_2");
    EXPECT_EQ(gateway.FindProtocol("prot_1_3"), gateway.GetProtocols()[1]);
    EXPECT_EQ(gateway.FindProtocol("prot_2_0"), gateway.GetProtocols()[2]);
    // The lookup takes whole ids only. Both a shortened id and one with a digit too many throw;
    // neither falls back to prot_1_3.
    EXPECT_THROW(gateway.FindProtocol("prot_1_"), std::runtime_error);
    EXPECT_THROW(gateway.FindProtocol("prot_1_33"), std::runtime_error);
    // Also registered under the node's id.
    EXPECT_EQ(Gateway::ObjectLocator::GetAs<CProtocol>("dev_1_3"), gateway.GetProtocols()[1]);
    // All three protocols are of the IEC 60870 family, but only two of them are masters, and two
    // is the number expected here.
    EXPECT_EQ(gateway.GetIec60870Clients().size(), 2u);
    EXPECT_EQ(gateway.GetPortMap().size(), 3u);
    // The port map is not keyed by device number: the device numbers of this setup are 2, 3 and 0,
    // yet 1 is a key.
    EXPECT_EQ(gateway.GetPortMap().count(1), 1u);
    EXPECT_EQ(gateway.GetPortMap().count(3), 1u);
    // The log shows the zone as parsed, not as written: the setup's CET-1CEST comes out with a
    // two-digit hour.
    EXPECT_EQ(setupLog.Count("Setup Local timezone: CET-01CEST"), 1u);
    EXPECT_EQ(gateway.GetTimeZone()->std_zone_abbrev(), "CET");
    EXPECT_NE(gateway.Access(), nullptr);
    EXPECT_NE(gateway.GetFormulaAccess(), nullptr);
    EXPECT_EQ(gateway.GetPythonAccess(), nullptr);
    // No GPS status task: the clock counts as unsynchronised.
    EXPECT_TRUE(gateway.IsTimeInvalid());
    EXPECT_FALSE(gateway.IsPriSecPrimary());
    EXPECT_FALSE(gateway.IsPriSecSecondary());
    std::ostringstream dump;
    dump << gateway;
    EXPECT_NE(dump.str().find("Is GI in progress: 0"), std::string::npos);
    EXPECT_NE(dump.str().find("DeviceNr: "), std::string::npos);
}

// Two devices on one SPA-bus line, named as the examples name them: Device dev_0_0 with the
// status object DI_0_comm and Device dev_0_1 with DI_1_comm (device numbers 1 and 2).
std::string TwoOnOneLine(const std::string& second, const std::string& secondAddress) {
    // Builds one Device element. The protocol name serves as both id and comment, and the Status
    // reference is what ties the device to its number. The values go into the XML unescaped, so
    // they must not contain markup characters.
    auto device = [](const std::string& id, const std::string& protocol, const std::string& address,
                     const std::string& status) {
        return "<Device id=\"" + id + "\"><Protocol id=\"" + protocol + "\" comment=\"" + protocol +
               "\"><Type isMaster=\"1\" SubVersion=\"9\">Spabus Standard</Type><Address><LinkAddress>" + address +
               "</LinkAddress></Address><PollingTimeout>500</PollingTimeout><CommunicationDelay>10"
               "</CommunicationDelay><TimeSync isEnabled=\"false\"/><TimeoutRemoveTime unit=\"second\">20"
               "</TimeoutRemoveTime><TimeoutRemoveCount>5</TimeoutRemoveCount><Status ref=\"" + status +
               "\"/></Protocol></Device>";
    };
    return "<Device id=\"GW\"><Objects><Object type=\"DI\" id=\"DI_0_comm\" comment=\"Relay\"><Address>1</Address></Object>"
           "<Object type=\"DI\" id=\"DI_1_comm\" comment=\"Second\"><Address>2</Address></Object></Objects>"
           "<Channel id=\"chan_0\" comment=\"SPA line\"><Port class=\"VirtualPort\"><Name>v0</Name></Port>" +
           device("dev_0_0", "relay", "1", "DI_0_comm") + device("dev_0_1", second, secondAddress, "DI_1_comm") +
           "</Channel></Device>";
}

// Each protocol is made on the Device element its setup protocol was read from.
TEST_F(GatewayTest, EachDeviceOfALineGoesToItsOwnProtocol) {
    // Both cases expect the same assignment, so neither the name nor the link address of the
    // second device may influence which element a protocol gets.
    for (const auto& [second, address] : std::vector<std::pair<std::string, std::string>>{
             {"timesender", "255"}, {"relay2", "2"}}) {
        SCOPED_TRACE(second);
        LogCapture log;
        CGateway& gateway = Make(TwoOnOneLine(second, address));
        gateway.Configure();
        ASSERT_EQ(gateway.GetProtocols().size(), 2u);
        EXPECT_EQ(gateway.GetProtocols()[0]->GetProtocolIdString(), "relay");
        // Element names and device numbers are one apart here: dev_0_0 has number 1 and dev_0_1
        // has number 2. Choosing elements by number would give the first protocol the element
        // dev_0_1, which is the mix-up this test guards against.
        EXPECT_EQ(gateway.GetProtocols()[0]->GetId(), "prot_0_1");
        EXPECT_EQ(gateway.GetProtocols()[1]->GetProtocolIdString(), second);
        EXPECT_EQ(gateway.GetProtocols()[1]->GetId(), "prot_0_2");
        EXPECT_EQ(Gateway::ObjectLocator::GetAs<CProtocol>("dev_0_0"), gateway.GetProtocols()[0]);
        // Captured lines carry their level in front of the message, so this counts errors of this
        // channel only. On failure all captured lines are printed.
        EXPECT_EQ(log.Count("ERROR Channel chan_0"), 0u) << ::testing::PrintToString(log.Lines());
        // The next case on a core and a runner of its own, with nothing registered.
        gateway_.reset();
        // The order matters: the gateway goes first, then the runner its tasks belong to, and the
        // locator is emptied last. The next case registers dev_0_0 and dev_0_1 again and must not
        // find the old entries.
        tasks_->CancelAll();
        tasks_ = std::make_shared<Gw::TaskIo>(2);
        Gateway::ObjectLocator::Clear();
    }
}

// Where only the device numbers choose the elements, a Device that two protocols would take, and
// one that none takes, are errors at start that name them.
TEST_F(GatewayTest, WhereDeviceNumbersChooseTheElementsAClashIsAnError) {
    // Has to be set before Make, since it changes how the setup reaches the gateway built there.
    withoutDeviceElements_ = true;
    LogCapture log;
    CGateway& gateway = Make(TwoOnOneLine("timesender", "255"));
    gateway.Configure();
    // Device number 1 finds dev_0_1; number 2 finds no dev_0_2 and falls back to the second
    // Device, which is taken.
    ASSERT_EQ(gateway.GetProtocols().size(), 1u);
    // The protocol that comes first in the setup keeps the contested element and the later one is
    // left out. Configure still returns normally, and the gateway runs with the one protocol that
    // remains.
    EXPECT_EQ(log.Count("ERROR Channel chan_0: Device dev_0_1 matches protocol prot_0_1 (relay) and protocol "
                        "prot_0_2 (timesender); prot_0_2 (timesender) is not created"),
              1u);
    // Both protocols ended up at dev_0_1, the first by its number and the second by the fallback,
    // so nothing asked for dev_0_0.
    EXPECT_EQ(log.Count("ERROR Channel chan_0: Device dev_0_0 matches no protocol of the setup"), 1u);
}

TEST_F(GatewayTest, ConnectedMasterProtocolByDeviceNumber) {
    CGateway& gateway = Configured();
    // Number 0 is answered with a null pointer, while a number that no device has, such as 77, is
    // an exception. Callers have to handle both.
    EXPECT_EQ(gateway.GetConnectedMasterProtocol(0), nullptr);
    EXPECT_THROW(
        {
            try {
                gateway.GetConnectedMasterProtocol(77);
            } catch (const std::runtime_error& e) {
                // The text is checked inside and the exception thrown on, so that the surrounding
                // EXPECT_THROW can still check its type.
                EXPECT_STREQ(e.what(), "device doesn't exist");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(GatewayTest, TimeValidityFollowsClearAndSet) {
    LogCapture log("Gateway");
    CGateway& gateway = Make(kSmallSetup);
    // Clearing a flag that is not set logs nothing; the line is written only when the state really
    // changes, as the second clear shows.
    gateway.ClearTimeInvalid();
    EXPECT_EQ(log.Count("Clear time invalid"), 0u);
    gateway.SetTimeInvalid();
    EXPECT_TRUE(gateway.IsTimeInvalid());
    gateway.ClearTimeInvalid();
    EXPECT_EQ(log.Count("Clear time invalid"), 1u);
    EXPECT_FALSE(gateway.IsTimeInvalid());
    // Sixty seconds without a clear: invalid even with the flag clear.
    libcpp::SetTimerClock([] {
        timeval now{};
        gettimeofday(&now, nullptr);
        now.tv_sec += 61;
        return now;
    });
    // A plain EXPECT, so that a failure here does not leave the test before the clock is put back.
    // Otherwise later tests would run with the shifted clock.
    EXPECT_TRUE(gateway.IsTimeInvalid());
    libcpp::SetTimerClock({});
}

TEST_F(GatewayTest, ResetGoesToTheResetComponentOrWarns) {
    LogCapture log("Gateway");
    CGateway& gateway = Make(kSmallSetup);
    // Without a component the request is dropped with a warning and is not kept for later: the
    // list checked at the end holds only the restart made after the component was set.
    gateway.Reset(Lumox::Reset::RESET_REBOOT);
    EXPECT_EQ(log.Count("Reset component unset"), 1u);
    gateway.ClearSetupAndReboot();  // nothing without a component
    RecordingReset reset;
    // The gateway gets a plain pointer to an object on the stack, so the component remains the
    // test's own and must not be deleted by the gateway.
    gateway.SetResetComponent(&reset);
    gateway.Reset(Lumox::Reset::RESET_APP_RESTART);
    gateway.ClearSetupOnBoot();
    EXPECT_EQ(reset.modes, std::vector<int>({1}));
    EXPECT_EQ(reset.clears, 1);
}

TEST_F(GatewayTest, GeneralInterrogationReachesForwardingInitialisedMastersOncePerTimeout) {
    LogCapture log("Gateway");
    CGateway& gateway = Configured();
    CProtocol* relay = gateway.GetProtocols()[0];
    CProtocol* outstation = gateway.GetProtocols()[1];
    CProtocol* centre = gateway.GetProtocols()[2];
    // Both masters are made initialised, so the forwarding setting is the only thing left that can
    // explain why one is asked and the other is not.
    relay->setAsInitialized();
    outstation->setAsInitialized();

    gateway.RefreshAllValues(centre);
    EXPECT_TRUE(relay->IsRefreshAllValuesRequested());
    EXPECT_FALSE(outstation->IsRefreshAllValuesRequested());  // not set up for forwarding
    EXPECT_TRUE(gateway.IsGiInProgress());
    // The relay has answered, but the interrogation still counts as in progress. The counter
    // request that follows is therefore ignored, which shows that both kinds of request share one
    // lock.
    relay->RefreshAllValuesDone();

    gateway.RefreshCounterValues(centre);
    EXPECT_FALSE(relay->IsRefreshCounterValuesRequested());
    EXPECT_EQ(log.Count("- ignored, GI already in progress"), 1u);

    // The requester itself gets nothing back.
    Make(kSmallSetup).Configure();
    // A new gateway has no interrogation running, so the lock cannot be the reason for the missing
    // request below. The relay master is initialised and set up for forwarding, which leaves only
    // the rule that a requester is skipped.
    CGateway& second = *gateway_;
    CProtocol* master = second.GetProtocols()[0];
    master->setAsInitialized();
    second.RefreshAllValues(master);
    EXPECT_FALSE(master->IsRefreshAllValuesRequested());
}

TEST_F(GatewayTest, TimeSyncSetsTheClockThroughTheSystemActionsAndForwards) {
    LogCapture log("Gateway");
    CGateway& gateway = Configured();
    // A time from the last second of 2012 is refused by an exception. The counts of one further
    // down also show that the refused call wrote no success line and reached no channel.
    EXPECT_THROW(gateway.TimeSync(time_from_string("2012-12-31 23:59:59"), {}, nullptr, "test", false),
                 std::runtime_error);
    // The correction is added to the time: 10:00:00 minus 1.5 seconds is 09:59:58.5 UTC, which is
    // 1714557598.5 in Unix time. The configured CET zone plays no part in it.
    gateway.TimeSync(time_from_string("2024-05-01 10:00:00.000"), boost::posix_time::milliseconds(-1500),
                     gateway.GetProtocols()[2], "Control centre", false);
    const std::string actions = TempDir::Read(dir_ / "actions.log");
    EXPECT_NE(actions.find("set-system-clock 1714557598.500000"), std::string::npos) << actions;
    EXPECT_NE(actions.find("sync-hardware-clock"), std::string::npos);
    // Configure left the time invalid; a successful synchronisation clears that.
    EXPECT_FALSE(gateway.IsTimeInvalid());
    EXPECT_EQ(log.Count("Syncronized time from: "), 1u);
    for (ChannelIface* channel : gateway.GetChannels()) {
        auto* plain = dynamic_cast<Gateway::Core::PlainChannel*>(channel);
        ASSERT_NE(plain, nullptr);
        // Every channel is reached, including chan_2, whose protocol is the source of this time.
        EXPECT_EQ(plain->triggered.load(), 1);
        EXPECT_EQ(plain->timesyncsForwarded.load(), 1);
    }
    // With the last argument true the time is not passed on, so the forward counters stay at 1
    // instead of going to 2.
    gateway.TimeSync(time_from_string("2024-05-01 10:00:00.000"), {}, nullptr, "again", true);
    for (ChannelIface* channel : gateway.GetChannels()) {
        EXPECT_EQ(dynamic_cast<Gateway::Core::PlainChannel*>(channel)->timesyncsForwarded.load(), 1);
    }
}

// A unit that records its system actions does not move its clock: the software timers that run
// go on as they were, whatever time the synchronisation carried (20 s ahead of the clock, or a
// day behind it).
TEST_F(GatewayTest, ARecordedClockSynchronisationLeavesTheRunningTimersAsTheyWere) {
    CGateway& gateway = Configured();
    const boost::posix_time::time_duration offsets[] = {boost::posix_time::seconds(20), boost::posix_time::hours(-24)};
    for (const boost::posix_time::time_duration& offset : offsets) {
        SCOPED_TRACE(boost::posix_time::to_simple_string(offset));
        // The timer must be running before the synchronisation. If the clock really moved, 20
        // seconds ahead would expire these 5 seconds at once, and a day back would leave more than
        // 86,000 seconds to go.
        libcpp::Timer timer(5000);
        gateway.TimeSync(boost::posix_time::microsec_clock::universal_time() + offset, {}, nullptr, "Control centre",
                         true);
        EXPECT_FALSE(timer.IsExpired());
        // The upper bound allows one millisecond of rounding, and the lower one leaves a second
        // for a slow machine.
        EXPECT_LE(timer.RemainingMs(), 5001u);
        EXPECT_GE(timer.RemainingMs(), 4000u);
    }
    // Makes sure the synchronisations did reach the system actions; otherwise untouched timers
    // would prove nothing.
    EXPECT_NE(TempDir::Read(dir_ / "actions.log").find("set-system-clock "), std::string::npos);
}

TEST_F(GatewayTest, RetranslatedResetNeedsRemoteResetOfItsSource) {
    LogCapture log("Gateway.retranslation");
    CGateway& gateway = Configured();
    RecordingReset reset;
    gateway.SetResetComponent(&reset);
    CProtocol* allowed = gateway.GetProtocols()[0];     // RemoteReset true
    CProtocol* notAllowed = gateway.GetProtocols()[2];  // neither element

    // Sends one record through the gate: it is addressed to the gateway and processed in the same
    // call, so the effect can be checked right after. The source is set before Put because the
    // decision depends on it.
    auto send = [&](CProtocol* source, Retranslation2::Data* record) {
        record->SetSource(source);
        gateway.GetRetranslation().Put(&gateway, record);
        gateway.ProcessRetranslation();
    };
    send(notAllowed, new Retranslation2::ResetCommand(1));
    EXPECT_TRUE(reset.modes.empty());
    EXPECT_EQ(log.Count("Refused Reset command: 1 from prot_2_0"), 1u);
    send(allowed, new Retranslation2::ResetCommand(1));
    EXPECT_EQ(reset.modes, std::vector<int>({1}));
    send(allowed, new Retranslation2::ResetCommand(55));  // no such mode
    EXPECT_EQ(reset.modes, std::vector<int>({1}));
    // A peer restarts the program or clears the buffers; it never clears the setup, reboots or
    // powers the unit off.
    for (uint32_t mode : {3u, 100u, 101u, 202u}) send(allowed, new Retranslation2::ResetCommand(mode));
    EXPECT_EQ(reset.modes, std::vector<int>({1}));
    send(allowed, new Retranslation2::ResetCommand(2));
    EXPECT_EQ(reset.modes, std::vector<int>({1, 2}));
    // A record whose source is no protocol of this core is refused too.
    send(nullptr, new Retranslation2::ResetCommand(1));
    EXPECT_EQ(reset.modes, std::vector<int>({1, 2}));
}

TEST_F(GatewayTest, ErrorLogIsReadInPiecesOnlyWithRemoteLogRead) {
    LogCapture log("Gateway");
    dir_.Write("var/log/error.log", "first line\nsecond\n");  // 20 bytes with CR LF
    CGateway& gateway = Configured();
    CProtocol* reader = gateway.GetProtocols()[1];   // RemoteLogRead 1
    CProtocol* refused = gateway.GetProtocols()[0];  // not enabled
    auto& store = gateway.GetRetranslation();

    // Asks for count bytes from offset index and has the gateway answer at once. The answer is
    // stored under the protocol that asked.
    auto request = [&](CProtocol* source, uint32_t index, uint32_t count) {
        auto* record = new Retranslation2::ReadSetup<9>(index, count);
        record->SetSource(source);
        store.Put(&gateway, record);
        gateway.ProcessRetranslation();
    };
    request(refused, 0, 8);
    // A source without permission gets no record at all, not even an empty one.
    EXPECT_FALSE(store.HasRecords(refused));

    auto answer = [&]() {
        auto record = store.Take(reader);
        // EXPECT and not ASSERT, because the lambda returns a value and the fatal form only
        // compiles where nothing is returned.
        EXPECT_TRUE(record);
        auto& data = dynamic_cast<Retranslation2::SetupDataTemplate<10>&>(*record);
        EXPECT_EQ(data.GetSource(), &gateway);
        return std::string(data.Bytes().begin(), data.Bytes().end());
    };
    request(reader, 0, 8);
    // Offsets count the converted text, in which the first line takes 12 bytes: 0 to 7 are "first
    // li", and 8 to 15 run across the line end to "seco".
    EXPECT_EQ(answer(), "first li");
    request(reader, 8, 8);
    EXPECT_EQ(answer(), "ne\r\nseco");
    request(reader, 16, 7);  // the last 4 bytes: even, nothing added
    EXPECT_EQ(answer(), "nd\r\n");
    request(reader, 20, 8);  // the copy was dropped at its end
    EXPECT_EQ(answer(), "");
    // An odd piece is padded with a blank.
    request(reader, 0, 3);
    EXPECT_EQ(answer(), "fir ");
    // One line only: the earlier request for 7 bytes was odd too, but it delivered 4, so what
    // counts is the size of the piece and not of the request.
    EXPECT_EQ(log.Count("Uneven number of bytes: 3"), 1u);
}

TEST_F(GatewayTest, RetranslationRecordsNobodyTakesAreDroppedAfterTheirMaximumAge) {
    LogCapture log("Gateway.retranslation");
    ptime now = time_from_string("2024-05-01 10:00:00");
    // The clock reads the local variable by reference, so adding to it moves the store's time.
    // That is also why the clock must be put back before the test ends and the variable is gone.
    protocol::SetClock([&now]() { return now; });
    CGateway& gateway = Configured();
    auto& store = gateway.GetRetranslation();
    CProtocol* board = gateway.GetProtocols()[0];
    store.SetMaxAge(boost::posix_time::seconds(60));
    store.Put(board, new Retranslation2::ReadSetup<2>(0, 128));
    now += boost::posix_time::seconds(30);
    store.Put(board, new Retranslation2::ReadSetup<3>(4, 128));
    // At 30 seconds neither record has reached the limit of 60, so processing keeps both.
    gateway.ProcessRetranslation();
    EXPECT_EQ(store.Size(board), 2u);
    // Now the first record is 61 seconds old and the second 31, so only the first is past its
    // maximum age.
    now += boost::posix_time::seconds(31);
    // The older one is neither handed out nor kept.
    auto taken = store.Take(board);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->GetType(), 3u);
    store.Put(board, new Retranslation2::ReadSetup<2>(8, 128));
    gateway.ProcessRetranslation();
    // The second record was taken and the first dropped, so the one left is the record just put
    // in.
    EXPECT_EQ(store.Size(board), 1u);
    EXPECT_EQ(log.Count("Dropped Read setup type: 2 index: 0 count: 128 for " + board->GetId()), 1u);
    protocol::SetClock({});
}

TEST_F(GatewayTest, PowerEventSubscribersReachThePowerManagerOnceItIsSet) {
    CGateway& gateway = Make(kSmallSetup);
    int calls = 0;
    gateway.ConnectPowerEvent([&calls](const ptime&) { ++calls; });  // no manager yet: dropped
    RecordingPowerManager manager;
    gateway.SetPowerManager(&manager);
    gateway.AddPowerManagerCallback([&calls](const ptime&) { ++calls; });
    // Both subscribers raise the same counter, so a result of 2 would mean that the early one had
    // been kept and connected after all.
    manager.SendIoBoardPowerOff(time_from_string("2030-01-01 00:00:00"));
    EXPECT_EQ(calls, 1);
}

// A "Temperature" element of the setup becomes a 1-Wire sensor object on the bus under
// "path.sys.bus.w1", and its steps read the device on the bus strand.
TEST_F(GatewayTest, TemperatureElementBecomesASensorObjectOnTheBus) {
    const std::string id = "28-0000075c6b3e";
    // One folder per device, named by its id, with the reading in a file inside, is how the Linux
    // 1-Wire driver presents its sensors. The files are in place before Configure creates the bus.
    std::filesystem::create_directories(dir_ / "w1" / id);
    // The driver's two-line text: the first ends in YES when the checksum is right, the second
    // gives the temperature in thousandths of a degree, so 21500 is 21.5 degrees Celsius.
    std::ofstream(dir_ / "w1" / id / "w1_slave") << "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n"
                                                      "72 01 4b 46 7f ff 0e 10 57 t=21500\n";
    CGateway& gateway = Make(R"(<Device id="GW"><Objects>
      <Temperature id="boiler" comment="boiler"><Address>28-0000075c6b3e</Address><Interval>00:00:01</Interval></Temperature>
    </Objects></Device>)");
    gateway.Configure();
    ASSERT_NE(gateway.GetW1Bus(), nullptr);
    EXPECT_EQ(gateway.GetW1Bus()->GetPath(), dir_ / "w1");
    ASSERT_EQ(gateway.GetW1Sensors().size(), 1u);
    Gateway::Protocol::w1::Sensor::SensorObjectBase* sensor = gateway.GetW1Sensors()[0].get();
    EXPECT_EQ(sensor->GetCap(), Gateway::Protocol::w1::Temperature);
    // Two ids are in play: the sensor carries the device address from the Address element, while
    // the node keeps the id of the setup element.
    EXPECT_EQ(sensor->GetSensor()->GetId(), id);
    EXPECT_EQ(sensor->GetNode().GetId(), "boiler");
    // The reading happens on another thread, so the test waits for the first one. The interval is
    // a second; the 30 seconds are only a limit for slow machines.
    EXPECT_TRUE(WaitFor([&] { return sensor->GetSensor()->ReadCount() > 0; }, std::chrono::seconds(30)));
}

// A channel whose protocol type is "DALI" is a DALI channel of the bus its Port names.
TEST_F(GatewayTest, DaliChannelIsADaliChannelOfItsBus) {
    CGateway& gateway = Make(R"(<Device id="GW">
      <Channel id="chan_0" comment="DALI bus 1"><Port><BusNr>1</BusNr></Port>
        <Device id="dev_0"><Protocol id="lamps" comment="lamps"><Type>DALI</Type><Address type="group">2</Address></Protocol></Device>
      </Channel></Device>)", false);
    gateway.Configure();
    ASSERT_EQ(gateway.GetChannels().size(), 1u);
    // The Port element names no class here, so the channel class can only follow from the protocol
    // type. The cast gives null for a channel of another class, which the next check reports.
    auto* channel = dynamic_cast<Gateway::Protocol::Dali::DaliChannel*>(gateway.GetChannels()[0]);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetBusNumber(), 1u);
}

}  // namespace
