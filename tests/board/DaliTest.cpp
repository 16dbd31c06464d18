// DALI over the co-processor: frames, the bus master's worker against a fake co-processor on a
// fast clock, and DALI protocols on their channel built by the protocol factory.
#include "FakeDaliCoprocessor.h"

#include "board/dali/DaliMaster.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "xmlconfig/SetupNode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace lumox::test {
namespace {

using namespace Gateway::Protocol::Dali;
using std::chrono::milliseconds;

// The request word holds the control byte in its lowest byte, the address byte above it and the
// data byte on top. FrameRequest sets the lowest address bit, so 0x0A becomes 0x0B, and 145 is
// 0x91: together 0x910B42. For code 0x0307 the high byte 0x03 replaces the address passed in and
// 0x07 is the data.
TEST(DaliFrames, AddressControlAndDataBytes) {
    // Short address 5 (address byte 0x0A), DI code 145: the query request.
    EXPECT_EQ(0x910B42u, DaliAccess::FrameRequest(0x42, 0x0A, 145));
    // A code above 255 carries its own address byte.
    EXPECT_EQ(0x070310u, DaliAccess::FrameRequest(0x10, 0x0A, 0x0307));
    // AO code 16, value 7: GO TO SCENE 7; code 0, value 254: direct arc power.
    EXPECT_EQ(0x170B10u, DaliAccess::LevelRequest(0x10, 0x0A, 16, 7));
    // The address goes in as 0x0B and must come out as 0x0A: arc power needs the lowest address
    // bit clear, whatever the caller passed. The scene command above has it set, and its data byte
    // is 16 + 7 = 0x17.
    EXPECT_EQ(0xFE0A10u, DaliAccess::LevelRequest(0x10, 0x0B, 0, 254));
    // Priorities 1, 5 and 6 give (priority - 1) * 16 for both kinds, so 6 gives 0x50. Priority 0
    // takes the default of its kind, 0x10 for commands and 0x40 for queries. Priority 9 gives
    // 0x00, not the 0x80 of the formula.
    const struct {
        uint8_t priority;
        uint8_t command;
        uint8_t query;
    } cases[] = {{0, 0x10, 0x40}, {1, 0x00, 0x00}, {5, 0x40, 0x40}, {6, 0x50, 0x50}, {9, 0x00, 0x00}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.command, DaliAccess::ControlFor(c.priority, DaliAccess::kCommandControl)) << int(c.priority);
        EXPECT_EQ(c.query, DaliAccess::ControlFor(c.priority, DaliAccess::kQueryControl)) << int(c.priority);
    }
}

// A status is four bytes: state, echoed address, echoed data and answer. The object counts as done
// only when the echo matches its own frame, so 0x92 is ignored for a query that sent 0x91. Before
// the first status there is nothing to read, even with the first argument true.
TEST(DaliObj, DoneAndAnswers) {
    DaliObj query(0x910B42);
    bool yes = false;
    EXPECT_FALSE(query.ReadYesNo(true, yes));
    query.SetStatus({0x80, 0x0B, 0x92, 0xFF});  // echo of another frame: never done
    EXPECT_FALSE(query.IsDone());
    query.SetStatus({0x80, 0x0B, 0x91, 0xFF});
    EXPECT_TRUE(query.ReadYesNo(false, yes));
    EXPECT_TRUE(yes);
    EXPECT_FALSE(query.ReadYesNo(false, yes));  // unchanged
    // The echo matches, but this state says that no device answered. ReadByte must then refuse, or
    // the 0x00 in the answer byte would pass for a real value.
    query.SetStatus({0x30, 0x0B, 0x91, 0x00});
    EXPECT_TRUE(query.NoBackwardFrame());
    uint8_t value = 0;
    EXPECT_FALSE(query.ReadByte(true, value));
    DaliObj command(0x050B10);
    command.SetStatus({0x02, 0x0B, 0x05, 0x00});
    // TakeDone consumes the completion: it returns true and IsDone is false afterwards, so one
    // sent frame is reported as finished once.
    EXPECT_TRUE(command.TakeDone(true));
    EXPECT_FALSE(command.IsDone());
}

// Builds channels from XML and runs their protocols on the test thread, while the bus master's
// worker drives the fake co-processor. A test sets Prepare first, then calls Channel, pumps
// Process through Cycle and reads the outcome from the recorded values and responses. The device
// map and the list of sleeps are shared with the worker, each under its own mutex.
class DaliTest : public ::testing::Test, public ObjectRecorder {
protected:
    // The hooks must be in place before a channel is built, because the bus master takes its
    // co-processor and its clock from them.
    void SetUp() override {
        InstallRecordingFactories(sinks, buffers);
        Gateway::System::Settings::Instance().Set("db.buffer.policy", std::string("default"));
        SetDaliBusHooks({[this](const std::string& path, uint8_t address) {
                             auto device = std::make_unique<FakeDaliCoprocessor>(path, address);
                             Prepare(*device);
                             std::lock_guard<std::mutex> lock(devicesMutex);
                             // The map keeps a plain pointer and the returned unique_ptr carries
                             // the ownership, so an entry is valid only as long as the bus master
                             // keeps its device. Prepare has already run here, so a test that
                             // finds the entry sees a fully configured fake.
                             devices[address] = device.get();
                             return std::unique_ptr<I2cDevice>(std::move(device));
                         },
                         [this] { return std::make_unique<FastDaliClock>(sleeps, sleepsMutex); }});
        RegisterDali();
        factory = std::make_unique<ProtocolFactory>();
        gateway = std::make_unique<FakeGateway>();
    }
    // Users go before what they use: the protocols before their channels, both before the factory,
    // and the gateway after the channels that were given a pointer to it.
    void TearDown() override {
        protocols.clear();
        channels.clear();
        factory.reset();  // the registry with its bus masters
        gateway.reset();
        // The hooks capture this fixture, so they are replaced before it is destroyed, but only
        // after the bus masters that could call them are gone.
        SetDaliBusHooks({});
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

    // The co-processor as it is when the bus master opens it.
    std::function<void(FakeDaliCoprocessor&)> Prepare = [](FakeDaliCoprocessor&) {};

    // A DALI channel (its Port/BusNr text) with one device per entry: the Protocol's Address
    // element and the Objects' content.
    DaliChannel& Channel(const std::string& busNr, const std::vector<std::pair<std::string, std::string>>& devicesXml) {
        std::string text = "<Channel id=\"dali" + std::to_string(channels.size()) + "\" comment=\"dali\"><Port><BusNr>" +
                           busNr + "</BusNr></Port>";
        int n = 0;
        for (const auto& [address, objects] : devicesXml) {
            // The channel count keeps ids distinct when a test builds a second channel: the first
            // device is d0_0 in the first channel and d1_0 in the second.
            const std::string id = "d" + std::to_string(channels.size()) + "_" + std::to_string(n++);
            text += "<Device id=\"" + id + "\"><Protocol id=\"" + id + "_p\" comment=\"" + id +
                    "\"><Type>DALI</Type>" + address + "</Protocol><Objects>" + objects + "</Objects></Device>";
        }
        text += "</Channel>";
        nodes.emplace_back(XMLNode::parseString(text.c_str(), "Channel"));
        const XmlConfig::XMLNodeExt node = nodes.back();
        channels.push_back(std::make_unique<DaliChannel>(gateway.get(), nullptr, node));
        for (int d = 0; d < node.nChildNode("Device"); ++d) {
            CProtocol* made = factory->Create(channels.back().get(), nullptr, SetupNode(node.getChildNode("Device", d)));
            // Protocols of all channels share one vector in order of creation, so an index runs on
            // across channels and back() is the last device of the newest one.
            protocols.emplace_back(dynamic_cast<DaliMaster*>(made));
            protocols.back()->Register();
        }
        return *channels.back();
    }
    static std::string Obj(const std::string& type, const std::string& id, const std::string& address) {
        return "<Object type=\"" + type + "\" id=\"" + id + "\"><Address>" + address +
               "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }
    // Waits for the worker to open the co-processor, which happens some time after Channel
    // returns. If it never does, the expectation fails and at() throws instead of handing out a
    // bad reference.
    FakeDaliCoprocessor& Device(uint8_t address) {
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(devicesMutex);
            return devices.count(address) != 0;
        }));
        std::lock_guard<std::mutex> lock(devicesMutex);
        return *devices.at(address);
    }
    // Runs the protocol's cycles until the condition holds.
    bool Cycle(DaliMaster& protocol, const std::function<bool()>& done) {
        // Process runs before every check, so the condition sees the results of at least one
        // cycle. Answers found by the worker reach the recorder only through these calls.
        return WaitFor([&] {
            protocol.Process();
            return done();
        });
    }
    // Value 2 is on and 1 is off. The current time stamps the command as fresh, since one older
    // than the response time-out is refused.
    void Command(const std::string& id, uint8_t value) {
        DigitalCommandAt(id, value, false, boost::posix_time::microsec_clock::universal_time());
    }
    // Returns a copy taken under the lock, so a test can search it with iterators while the worker
    // goes on adding sleeps.
    std::vector<milliseconds> Sleeps() {
        std::lock_guard<std::mutex> lock(*sleepsMutex);
        return *sleeps;
    }

    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<ProtocolFactory> factory;
    std::vector<XmlConfig::XMLNodeExt> nodes;
    std::vector<std::unique_ptr<DaliChannel>> channels;
    std::vector<std::unique_ptr<DaliMaster>> protocols;
    std::mutex devicesMutex;
    std::map<uint8_t, FakeDaliCoprocessor*> devices;
    std::shared_ptr<std::vector<milliseconds>> sleeps = std::make_shared<std::vector<milliseconds>>();
    std::shared_ptr<std::mutex> sleepsMutex = std::make_shared<std::mutex>();
};

TEST_F(DaliTest, ProtocolAddressesAndBuses) {
    LogCapture log;
    Channel("0", {{"<Address type=\"short\">5</Address>", ""},
                  {"<Address type=\"group\">3</Address>", ""},
                  {"<Address type=\"broadcast\">77</Address>", ""},
                  {"<Address>5</Address>", ""},
                  {"<Address type=\"short\">300</Address>", ""}});
    // The address byte is the number shifted left by one: short 5 gives 0x0A, and group 3 gives
    // 0x06 plus the group bit 0x80, 0x86. Broadcast is 0xFE whatever its number, here 77. An
    // address without a type counts as none and gives 0x00.
    EXPECT_EQ(0x0A, protocols[0]->GetAddressByte());
    EXPECT_EQ(0x86, protocols[1]->GetAddressByte());
    EXPECT_EQ(0xFE, protocols[2]->GetAddressByte());
    EXPECT_EQ(0x00, protocols[3]->GetAddressByte());
    EXPECT_EQ(1u, log.Count("Using no address"));
    // 300 fits only when cut to 8 bits: out of range, the protocol is disabled.
    EXPECT_TRUE(protocols[4]->IsDisabled());
    EXPECT_EQ(1u, log.Count("Device address out of range (300)"));
    // Every protocol of the bus shares its master.
    EXPECT_EQ(protocols[0]->GetBusMaster(), protocols[1]->GetBusMaster());
    EXPECT_EQ(protocols[0]->GetBusMaster(), protocols[3]->GetBusMaster());

    // Bus 2: an inactive master that never talks to a co-processor.
    DaliChannel& disabled = Channel("2", {{"<Address type=\"short\">1</Address>", ""}});
    EXPECT_EQ(DaliChannel::kDisabledBus, disabled.GetBusNumber());
    EXPECT_EQ(1u, log.Count("Incorrect DALI bus number, will be disabled"));
    EXPECT_FALSE(protocols.back()->GetBusMaster()->IsAvailable());
    std::lock_guard<std::mutex> lock(devicesMutex);
    EXPECT_EQ(1u, devices.size());  // only bus 0's co-processor at 0x08
}

TEST_F(DaliTest, QueriesBecomeEventsAndAnUnansweredYesNoQueryReadsNo) {
    Prepare = [](FakeDaliCoprocessor& device) {
        // Code 145 is answered with 0xFF, which is YES, and code 160 with the level 66. Code 146
        // has no entry, so its query stays without a backward frame.
        device.answers[FakeDaliCoprocessor::Key(0x0B, 145)] = 0xFF;
        device.answers[FakeDaliCoprocessor::Key(0x0B, 160)] = 66;
    };
    Channel("0", {{"<Address type=\"short\">5</Address>",
                   Obj("DI", "DI_lamp", "145") + Obj("DI", "DI_mute", "146") + Obj("AI", "AI_level", "160")}});
    DaliMaster& protocol = *protocols[0];
    ASSERT_TRUE(Cycle(protocol, [&] {
        return !Values("DI_lamp").empty() && !Values("DI_mute").empty() && !Values("AI_level").empty();
    }));
    // On is reported as 2.0 and off as 1.0. A quality word of 0 means that no flag is set.
    EXPECT_EQ(2.0, Values("DI_lamp")[0]);
    EXPECT_EQ(0u, sinks.at("DI_lamp_filter")->Events()[0]->GetBits().Word());
    // No backward frame is the answer NO: off, and valid.
    EXPECT_EQ(1.0, Values("DI_mute")[0]);
    EXPECT_EQ(0u, sinks.at("DI_mute_filter")->Events()[0]->GetBits().Word());
    EXPECT_EQ(66.0, Values("AI_level")[0]);
    EXPECT_TRUE(protocol.GetBusMaster()->IsAvailable());
    // The query frame of the DI: control 0x42, address 5 with the S bit, data 145.
    const auto frames = Device(0x08).Frames();
    EXPECT_NE(frames.end(), std::find(frames.begin(), frames.end(), FakeDaliCoprocessor::Frame{0x42, 0x0B, 145}));
}

TEST_F(DaliTest, CommandsAreConfirmedAtOnceAndTerminatedOnceTheFrameWentOut) {
    Channel("0", {{"<Address type=\"short\">5</Address>",
                   Obj("DO", "DO_sw", "5/6") + Obj("DO", "DO_one", "5") + Obj("AO", "AO_level", "0")}});
    DaliMaster& protocol = *protocols[0];
    FakeDaliCoprocessor& device = Device(0x08);
    ASSERT_TRUE(WaitFor([&] { return protocol.GetBusMaster()->IsAvailable(); }));

    Command("DO_sw", 2);
    protocol.Process();
    // After one cycle the command is accepted but not yet finished. The second response comes from
    // a later cycle, once the worker has seen the frame go out.
    EXPECT_EQ(std::vector<std::string>{"exec OK"}, Responses("DO_sw"));
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 2; }));
    EXPECT_EQ("exec done OK", Responses("DO_sw")[1]);
    // Commands go to 0x0B, the address with its lowest bit set. The arc power level further down
    // goes to 0x0A.
    EXPECT_EQ(1u, device.CountFrames(0x0B, 5));
    Command("DO_sw", 1);  // off: the second number
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 4; }));
    EXPECT_EQ(1u, device.CountFrames(0x0B, 6));

    // Off on a single number would send nothing: refused.
    Command("DO_one", 1);
    protocol.Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_one"));

    // Levels are clamped to 0-254.
    AnalogCommandAt("AO_level", 300, false, false, boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("AO_level").size() == 2; }));
    EXPECT_EQ(1u, device.CountFrames(0x0A, 254));

    // Two commands in one cycle: one execution, two answers.
    Command("DO_sw", 2);
    Command("DO_sw", 2);
    // Four responses are already recorded for DO_sw, so three new ones make 7 and the comparison
    // starts at index 4. Frame 5 then counts 2: one from the first command and one from this pair.
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 7; }));
    const auto answers = Responses("DO_sw");
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec OK", "exec done OK"}),
              std::vector<std::string>(answers.begin() + 4, answers.end()));
    EXPECT_EQ(2u, device.CountFrames(0x0B, 5));
}

// {DO, AO} x {select, execute} without Activation: a deactivation never goes on the bus (no
// selection is held here that it could cancel); it is refused. The command after it goes out.
TEST_F(DaliTest, ADeactivationIsRefusedAndNeverSent) {
    Channel("0", {{"<Address type=\"short\">5</Address>", Obj("DO", "DO_sw", "5/6") + Obj("AO", "AO_level", "0")}});
    DaliMaster& protocol = *protocols[0];
    FakeDaliCoprocessor& device = Device(0x08);
    ASSERT_TRUE(WaitFor([&] { return protocol.GetBusMaster()->IsAvailable(); }));
    const auto now = [] { return boost::posix_time::microsec_clock::universal_time(); };
    for (const bool select : {true, false}) {
        DigitalCommandAt("DO_sw", 2, select, now(), false);
        // Each command gets a cycle of its own. Two for the same object in one cycle would draw a
        // refusal for that reason alone and prove nothing about deactivation.
        protocol.Process();
        AnalogCommandAt("AO_level", 100, false, select, now(), false);
        protocol.Process();
    }
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK"}), Responses("DO_sw"));
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK"}), Responses("AO_level"));
    Command("DO_sw", 1);
    // Two refusals plus the two answers to this command make 4. Waiting for it also gives a
    // wrongly queued earlier frame time to show up in the counts below.
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 4; }));
    EXPECT_EQ(0u, device.CountFrames(0x0B, 5));
    EXPECT_EQ(1u, device.CountFrames(0x0B, 6));
    EXPECT_EQ(0u, device.CountFrames(0x0A, 100));
}

// A command that cannot go on the bus now is answered negatively at once; none waits in the
// buffer for the bus to come back, and none older than the response time-out is sent.
TEST_F(DaliTest, CommandsThatCannotGoOutNowAreRefusedAtOnce) {
    // No co-processor on bus 0: the bus master never becomes available.
    Prepare = [](FakeDaliCoprocessor& device) { device.openError = ENODEV; };
    Channel("0", {{"<Address type=\"short\">5</Address>", Obj("DO", "DO_sw", "5/6") + Obj("AO", "AO_level", "0")}});
    DaliMaster& absent = *protocols.back();
    Command("DO_sw", 2);
    AnalogCommandAt("AO_level", 100, false, false, boost::posix_time::microsec_clock::universal_time());
    // One cycle without waiting is enough, because the refusal does not depend on the worker.
    absent.Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_sw"));
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("AO_level"));

    // Bus 2 does not exist.
    Channel("2", {{"<Address type=\"short\">1</Address>", Obj("DO", "DO_bus2", "5/6")}});
    Command("DO_bus2", 2);
    protocols.back()->Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_bus2"));
}

TEST_F(DaliTest, RefusedOutputsAndStaleCommandsAreAnsweredNegativelyAndNotSent) {
    // Without a protocol address a DO on code 5 is refused at registration.
    Channel("0", {{"", Obj("DO", "DO_refused", "5")}, {"<Address type=\"short\">5</Address>", Obj("DO", "DO_sw", "5/6")}});
    DaliMaster& unaddressed = *protocols[0];
    DaliMaster& protocol = *protocols[1];
    FakeDaliCoprocessor& device = Device(0x08);
    ASSERT_TRUE(WaitFor([&] { return protocol.GetBusMaster()->IsAvailable(); }));
    // The object was refused, yet a command to it must still be answered, so that its sender is
    // not left waiting.
    Command("DO_refused", 2);
    unaddressed.Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_refused"));

    // A command received a minute ago: its sender's time-out (30 s) has passed.
    DigitalCommandAt("DO_sw", 2, false, boost::posix_time::microsec_clock::universal_time() - boost::posix_time::minutes(1));
    protocol.Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_sw"));
    // A fresh one goes out.
    Command("DO_sw", 1);
    // One refusal and the two answers to the fresh command make 3. The stale command would have
    // sent code 5, which must not appear.
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 3; }));
    EXPECT_EQ(0u, device.CountFrames(0x0B, 5));
    EXPECT_EQ(1u, device.CountFrames(0x0B, 6));
}

TEST_F(DaliTest, ALostFrameOrAStatusTimeOutTerminatesNegatively) {
    Prepare = [](FakeDaliCoprocessor& device) {
        // Code 5 is lost once and code 6 never reports completion, so switching on tests the lost
        // frame and switching off the status time-out. Both are first accepted with "exec OK",
        // because the failure shows only after the command was handed over.
        device.loseOnce.insert(FakeDaliCoprocessor::Key(0x0B, 5));
        device.neverDone.insert(FakeDaliCoprocessor::Key(0x0B, 6));
    };
    Channel("0", {{"<Address type=\"short\">5</Address>", Obj("DO", "DO_sw", "5/6")}});
    DaliMaster& protocol = *protocols[0];
    ASSERT_TRUE(WaitFor([&] { return protocol.GetBusMaster()->IsAvailable(); }));
    Command("DO_sw", 2);
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done NACK"}), Responses("DO_sw"));
    Command("DO_sw", 1);
    ASSERT_TRUE(Cycle(protocol, [&] { return Responses("DO_sw").size() == 4; }));
    EXPECT_EQ("exec done NACK", Responses("DO_sw")[3]);
}

TEST_F(DaliTest, WithoutAddressLowCodesAreRefused) {
    LogCapture log;
    // 773 is 0x0305, so it brings its own address byte 0x03 with data 5 and works without a
    // protocol address. Code 5 alone has none to use.
    Channel("0", {{"", Obj("DI", "DI_low", "5") + Obj("DI", "DI_own", "773")}});
    DaliMaster& protocol = *protocols[0];
    EXPECT_EQ(1u, log.Count("Unable to get address"));
    EXPECT_EQ(1u, log.Count("Object DI_low: code 5 needs the protocol's DALI address, refused"));
    ASSERT_EQ(1u, protocol.GetDaliAccess()->GetDigitalInputs().size());
    FakeDaliCoprocessor& device = Device(0x08);
    // No Process call is needed here: the worker sends the queries by itself. Had DI_low been
    // kept, its frame would have used the empty address 0x00 with the lowest bit set, which is the
    // 0x01 counted below.
    ASSERT_TRUE(WaitFor([&] { return device.CountFrames(0x03, 0x05) > 0; }));
    EXPECT_EQ(0u, device.CountFrames(0x01, 5));
}

TEST_F(DaliTest, ADisabledProtocolSendsNothingAndRefusesCommands) {
    Channel("0", {{"<Address type=\"short\">300</Address>", Obj("DI", "DI_x", "145") + Obj("DO", "DO_x", "5")}});
    DaliMaster& protocol = *protocols[0];
    Command("DO_x", 2);
    protocol.Process();
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_x"));
    EXPECT_FALSE(protocol.GetBusMaster()->IsAvailable());
    // The bus master object exists, but with its one protocol disabled it never opened a
    // co-processor.
    std::lock_guard<std::mutex> lock(devicesMutex);
    EXPECT_TRUE(devices.empty());
}

TEST_F(DaliTest, ThirteenFailedStepsPauseFiveMinutes) {
    Prepare = [](FakeDaliCoprocessor& device) { device.failAllWrites = true; };
    LogCapture log;
    Channel("0", {{"<Address type=\"short\">5</Address>", Obj("DI", "DI_lamp", "145")}});
    ASSERT_TRUE(WaitFor([&] { return log.Count("Too many i2c errors on /dev/i2c-0 0x08") > 0; }));
    const auto record = Sleeps();
    const auto longPause = std::find(record.begin(), record.end(), milliseconds(300000));
    ASSERT_NE(record.end(), longPause);
    // The first twelve failures are each followed by 5 seconds and the thirteenth by 300000 ms,
    // five minutes. The clock records these times, so the test does not have to sit through them.
    EXPECT_EQ(12, std::count(record.begin(), longPause, milliseconds(5000)));
    EXPECT_FALSE(protocols[0]->GetBusMaster()->IsAvailable());
}

TEST_F(DaliTest, AnAbsentCoprocessorIsProbedEveryFiveMinutes) {
    Prepare = [](FakeDaliCoprocessor& device) { device.absentError = ENXIO; };
    LogCapture log;
    Channel("0", {{"<Address type=\"short\">5</Address>", Obj("DI", "DI_lamp", "145")}});
    DaliMaster& protocol = *protocols[0];
    // The second message proves that the probe is repeated. ENXIO is error number 6 on Linux,
    // hence "err 6".
    ASSERT_TRUE(WaitFor([&] { return log.Count("is not available, will retry in 5 minutes (err 6)") >= 2; }));
    // The very first pause is already the long one: an absent co-processor does not go through the
    // 5 second retries of a failing one.
    EXPECT_EQ(milliseconds(300000), Sleeps().at(0));
    EXPECT_FALSE(protocol.GetBusMaster()->IsAvailable());
    {
        FakeDaliCoprocessor& device = Device(0x08);
        // The worker uses this fake at the same time, so the field is changed under its mutex. The
        // block ends before the wait, which leaves the worker free to take the lock and find the
        // co-processor present.
        std::lock_guard<std::mutex> lock(device.mutex);
        device.absentError = 0;
    }
    ASSERT_TRUE(WaitFor([&] { return protocol.GetBusMaster()->IsAvailable(); }));
}

}  // namespace
}  // namespace lumox::test
