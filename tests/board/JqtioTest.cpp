// The local I/O protocol on a fake board: inputs and outputs are lines of the fake sysfs GPIO
// tree, defined by GPIO definition files, and the protocol's reader and writer run on the task
// runner as they do in the program.
#include "FakeBoardRoot.h"

#include "board/GpioFs.h"
#include "board/jqtio/JqtioController.h"
#include "protocol/ProtocolDoubles.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Settings.h"
#include "runtime/Watchdog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace lumox::test {
namespace {

namespace fs = std::filesystem;
using Gateway::Protocol::jqtio::Controller;
using Gateway::Value::Bitmask;

// The gateway core as the protocol sees it, with the board's HAL and a watchdog thread.
class BoardGateway : public FakeGateway {
public:
    // Returns null until Make has filled the fields, which is why Make sets both before it builds
    // the controller.
    boost::shared_ptr<libcpp::Hardware::HalBase> GetHal() override { return hal; }
    boost::shared_ptr<libcpp::WatchdogThread> GetWatchdogThread() override { return watchdogs; }

    boost::shared_ptr<libcpp::Hardware::HalBase> hal;
    boost::shared_ptr<libcpp::WatchdogThread> watchdogs;
};

// One Object element of the setup. The text in more is pasted unescaped between the address and
// the filter, so it has to be well-formed XML.
struct IoObject {
    std::string type;     // "DI", "DO"
    unsigned address;
    std::string more;     // further child elements
};

// Holds one complete setup at a time. A test defines its lines with Input and Output, builds the
// controller with Make, starts the workers with Start, and then compares what the recording sinks
// and buffers collected. The reader and writer run on their own, so results are awaited with
// WaitFor and not read straight after an action.
class JqtioTest : public ::testing::Test, public ObjectRecorder {
protected:
    // The recording factories have to be in place before Make, because the filter and buffer of
    // each object are created while the setup is configured, and the tests look them up afterwards
    // in sinks and buffers.
    void SetUp() override {
        InstallRecordingFactories(sinks, buffers);
        Gateway::System::Settings::Instance().Set("db.buffer.policy", std::string("default"));
    }
    void TearDown() override {
        // The protocol holds a raw pointer to the channel, and the channel is built on a reference
        // to the gateway, so they go in the reverse order of their creation.
        protocol.reset();
        channel.reset();
        gateway.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

    // Object ids: type + "_" + address ("DI_3", "DO_2").
    static std::string Id(const IoObject& o) { return o.type + "_" + std::to_string(o.address); }

    // Builds a fresh setup from the objects and configures it without starting the workers. It can
    // be called repeatedly in one test, since it first takes the previous setup down. The text in
    // protocolMore lands inside the Protocol element, after its type.
    Controller& Make(const std::vector<IoObject>& objects, const std::string& protocolMore = "") {
        std::string xml;
        for (const IoObject& o : objects) {
            const std::string id = Id(o);
            // A DI at address 1 gets the id DI_1 and the buffer DI_1_buf; its sink is later looked
            // up as DI_1_filter. Tests depend on these names.
            xml += "<Object type=\"" + o.type + "\" id=\"" + id + "\"><Address>" + std::to_string(o.address) +
                   "</Address>" + o.more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        }
        const std::string text =
            "<Setup><Channel id=\"chan_io\" comment=\"io\"><Device id=\"io\"><Protocol id=\"io_p\" "
            "comment=\"local io\"><Type>JQTIO</Type>" +
            protocolMore + "</Protocol><Objects>" + xml + "</Objects></Device></Channel></Setup>";
        // The same order as in TearDown: the old controller must be gone before the channel and
        // gateway it points to are replaced.
        protocol.reset();
        channel.reset();
        gateway.reset();
        Gateway::ObjectLocator::Clear();
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        gateway = std::make_unique<BoardGateway>();
        // Tests that need board lines call Input and Output before Make, so the definition files
        // already exist when this HAL is created.
        gateway->hal.reset(new libcpp::Hardware::GpioFs::NewGpioFs());
        gateway->watchdogs = boost::make_shared<libcpp::WatchdogThread>(watchdogDir.Path() / "watchdog");
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Channel");
        channel = std::make_unique<FakeChannel>(*gateway, "io", channelNode);
        protocol = std::make_unique<Controller>(channel.get(), nullptr, channelNode.GetChild("Device"));
        // Registration and configuration end here on purpose: commands pushed between Make and
        // Start wait in the buffers for the first writer pass.
        protocol->Register();
        protocol->ConfigureProtocolNode();
        return *protocol;
    }

    // Sets the reader and writer going. Anything that must be ready for their first pass, such as
    // a queued command or a sink told to throw, has to be arranged before this call.
    void Start() { protocol->CoreConfigured(); }

    // An input line of logical index 300 + address, at its value.
    void Input(unsigned address, const std::string& value = "0") {
        // Address 1 becomes logical index 301 on pin 31, which is why tests change the line
        // through pin 31. Below address 30 the input pins stay under 60 and cannot meet the output
        // pins, which start there.
        root.DefineLine(300 + address, 30 + address, "", value);
    }
    // An output line of logical index 400 + address.
    void Output(unsigned address) { root.DefineLine(400 + address, 60 + address, "_DIRECTION=out\n", ""); }
    unsigned OutputPin(unsigned address) const { return 60 + address; }
    char LastValueByte(unsigned pin) const {
        const std::string v = root.Value(pin);
        // Trailing newlines are skipped, so a file holding "0", newline, "1", newline gives '1'.
        // An empty file, or one of newlines only, gives the null character, which equals neither
        // level.
        const auto end = v.find_last_not_of('\n');
        return end == std::string::npos ? '\0' : v[end];
    }

    // Gives one quality word per delivered event, in order of delivery, so entry n belongs to
    // entry n of Values for the same object.
    std::vector<uint32_t> Bits(const std::string& id) const {
        std::vector<uint32_t> bits;
        for (const auto& event : sinks.at(id + "_filter")->Events()) bits.push_back(event->GetBits().Word());
        return bits;
    }
    // Waits for that many more passes of the reader (or writer).
    bool ReaderPasses(uint64_t more) {
        // The target is counted from the present pass number, and a later number also satisfies
        // it, because the reader keeps running while the test waits. A false result means the wait
        // timed out.
        const uint64_t target = protocol->GetReader().Passes() + more;
        return WaitFor([&] { return protocol->GetReader().Passes() >= target; });
    }
    // Runs the writer once more, as a new command would.
    bool WriterPass() {
        // The count is taken before the trigger. Taken afterwards, it could already include the
        // triggered pass, and the wait would be for one that nobody asks for.
        const uint64_t target = protocol->GetWriter().Passes() + 1;
        protocol->GetWriter().Trigger();
        return WaitFor([&] { return protocol->GetWriter().Passes() >= target; });
    }

    // Members are destroyed in reverse order, so the fake tree and the watchdog directory,
    // declared first, outlive the gateway and controller that use them.
    FakeBoardRoot root;
    TempDir watchdogDir;
    XmlConfig::XMLNodeExt setupXml;
    std::unique_ptr<BoardGateway> gateway;
    std::unique_ptr<FakeChannel> channel;
    std::unique_ptr<Controller> protocol;
};

// The controller is configured but never started: the interval is already fixed by the number of
// DI objects, so 3 inputs give 50 ms and 10 give 110 ms. No lines are defined, as nothing is read.
TEST_F(JqtioTest, ReadIntervalFollowsTheNumberOfInputs) {
    const struct {
        unsigned inputs;
        long ms;
    } cases[] = {{3, 50}, {10, 110}, {50, 500}};
    for (const auto& c : cases) {
        std::vector<IoObject> objects;
        for (unsigned a = 1; a <= c.inputs; ++a) objects.push_back({"DI", a, ""});
        Make(objects);
        EXPECT_EQ(boost::posix_time::milliseconds(c.ms), protocol->GetReader().ReadInterval()) << c.inputs;
    }
}

TEST_F(JqtioTest, InputChangeIsReportedOnceWhenReadTwice) {
    Input(1);
    Make({{"DI", 1, ""}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 1; }));
    // A single input is reported in double-point terms: level 0 arrives as 1 (off) and level 1 as
    // 2 (on).
    EXPECT_EQ(std::vector<double>{1}, Values("DI_1"));
    // The reader marks itself initialised once its first pass has delivered its values.
    EXPECT_TRUE(WaitFor([&] { return protocol->IsInitialized(); }));

    root.SetValue(31, "1");
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 2; }));
    // Ten further passes read the same level again; the list must still hold two values, so an
    // unchanged input is not repeated.
    ASSERT_TRUE(ReaderPasses(10));
    EXPECT_EQ((std::vector<double>{1, 2}), Values("DI_1"));
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), Bits("DI_1"));
    EXPECT_EQ(CProtocol::Success, protocol->Process());
}

TEST_F(JqtioTest, RefreshReportsEveryStableInputOnce) {
    Input(1, "0");
    Input(2, "1");
    Input(3, "0");
    Make({{"DI", 1, ""}, {"DI", 2, ""}, {"DI", 3, ""}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 1 && Values("DI_2").size() == 1 &&
                                      Values("DI_3").size() == 1; }));
    // Requested only after each input has made its first report; otherwise the first values and
    // the refreshed ones could not be told apart by counting.
    protocol->RefreshAllValues();
    ASSERT_TRUE(WaitFor([&] { return !protocol->IsRefreshAllValuesRequested(); }));
    // The request flag is already cleared here, so these passes would show a second, unwanted
    // report. DI_2, whose line is at 1, must end with exactly {2, 2}.
    ASSERT_TRUE(ReaderPasses(5));
    EXPECT_EQ((std::vector<double>{1, 1}), Values("DI_1"));
    EXPECT_EQ((std::vector<double>{2, 2}), Values("DI_2"));
    EXPECT_EQ((std::vector<double>{1, 1}), Values("DI_3"));
}

// The state is twice the first line plus the second: 1 and 0 give 2, 0 and 1 give 1, 1 and 1 give
// 3.
TEST_F(JqtioTest, DoublePointStateIsFormedFromBothLines) {
    // Address a reads line 300 + a and line 301 + a.
    const struct {
        unsigned address;
        const char* first;
        const char* second;
        double state;
    } cases[] = {{1, "1", "0", 2}, {3, "0", "1", 1}, {5, "0", "0", 0}, {7, "1", "1", 3}};
    std::vector<IoObject> objects;
    for (const auto& c : cases) {
        Input(c.address, c.first);
        // Each object takes two neighbouring lines, so the addresses go up in twos: address 1 uses
        // 301 and 302, and address 3 begins at 303.
        Input(c.address + 1, c.second);
        objects.push_back({"DI", c.address, "<SubType>Double</SubType>"});
    }
    Make(objects);
    Start();
    for (const auto& c : cases) {
        const std::string id = "DI_" + std::to_string(c.address);
        ASSERT_TRUE(WaitFor([&] { return !Values(id).empty(); })) << id;
        EXPECT_EQ(std::vector<double>{c.state}, Values(id)) << id;
    }
}

TEST_F(JqtioTest, TwoFailedReadsGiveTheLastStateInvalidAndTwoGoodOnesTheValue) {
    Input(1, "1");
    Make({{"DI", 1, ""}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 1; }));
    root.Dir().Write("sys/class/gpio/gpio31/value", "");  // reads of an empty file fail
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 2; }));
    // The file stays empty during these passes. One invalid event is sent for the whole failure,
    // not one for each failed read.
    ASSERT_TRUE(ReaderPasses(5));
    EXPECT_EQ(2u, Values("DI_1").size());
    root.SetValue(31, "0");
    ASSERT_TRUE(WaitFor([&] { return Values("DI_1").size() == 3; }));
    ASSERT_TRUE(ReaderPasses(5));
    // The middle event repeats the last good state, 2, and only its Invalid bit tells it from a
    // real reading. The final 1 is the recovered line at level 0, with the bit cleared again.
    EXPECT_EQ((std::vector<double>{2, 2, 1}), Values("DI_1"));
    EXPECT_EQ((std::vector<uint32_t>{0, Bitmask::Invalid, 0}), Bits("DI_1"));
}

TEST_F(JqtioTest, ObjectsWithoutBoardLinesReadInvalidAndRefuseCommands) {
    // Indexes 320 and 405 have no definition: the HAL gives fake points.
    LogCapture log;
    Make({{"DI", 20, ""}, {"DO", 5, ""}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Values("DI_20").size() == 1; }));
    // With no line to read, the input is still reported once, as off (1) and flagged Invalid.
    EXPECT_EQ(std::vector<double>{1}, Values("DI_20"));
    EXPECT_EQ(std::vector<uint32_t>{Bitmask::Invalid}, Bits("DI_20"));
    DigitalCommandAt("DO_5", 2, false, boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_5").size() == 1; }));
    // Another pass after the answer would reveal a second NACK for the same command.
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_5"));
    // A fake point has no line: the writer names none.
    EXPECT_GE(log.Count("write addr: 5 pin: -1 val:"), 1u);
    // The shorter text also matches the lines with pin -1, so equal counts mean that no line for
    // address 5 named another pin.
    EXPECT_EQ(log.Count("write addr: 5 pin: "), log.Count("write addr: 5 pin: -1 val:"));
}

TEST_F(JqtioTest, ExecuteSwitchesTheOutputWithConfirmationAndTermination) {
    Output(2);
    Make({{"DO", 2, ""}});
    Start();
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ('0', LastValueByte(OutputPin(2)));  // no command yet: the output follows its value
    DigitalCommandAt("DO_2", 2, false, boost::posix_time::microsec_clock::universal_time());
    // One execute gives two answers: the confirmation, then the termination once the output has
    // been driven. The level is checked only after both have arrived.
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_2").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_2"));
    EXPECT_EQ('1', LastValueByte(OutputPin(2)));
    // A select answers without switching; the output stays latched on.
    DigitalCommandAt("DO_2", 1, true, boost::posix_time::microsec_clock::universal_time());
    // A select brings one answer, so the total goes from 2 to 3; the execute below adds two more
    // and makes it 5.
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_2").size() == 3; }));
    EXPECT_EQ("select OK", Responses("DO_2").back());
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ('1', LastValueByte(OutputPin(2)));
    // An execute of off switches it off.
    DigitalCommandAt("DO_2", 1, false, boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_2").size() == 5; }));
    EXPECT_EQ('0', LastValueByte(OutputPin(2)));
}

// Only 1 (off) and 2 (on) are values that can be carried out. The third case has a good value but
// lacks the Activation flag, so it shows that the flag is checked as well.
TEST_F(JqtioTest, CommandsThatAreNotCarriedOutAreAnsweredNegativelyOnce) {
    Output(1);
    Make({{"DO", 1, ""}});
    Start();
    ASSERT_TRUE(WriterPass());
    const auto now = boost::posix_time::microsec_clock::universal_time();
    struct Case {
        const char* what;
        std::function<void()> push;
    } cases[] = {
        {"value 0", [&] { DigitalCommandAt("DO_1", 0, false, now); }},
        {"value 3", [&] { DigitalCommandAt("DO_1", 3, false, now); }},
        {"no Activation",
         [&] {
             // Built by hand so that the flags can be 0. The response filter must be set here too,
             // or the answer would not reach the responses recorded for DO_1.
             auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
                 Gateway::Value::DigitalValueImpl(2), 0u, now);
             command->SetResponseFilter(&Origin("DO_1"));
             buffers.at("DO_1_buf")->Push(command);
         }},
    };
    // Goes up by one for each case, so a command answered twice would break the count of the next
    // case or the final check.
    std::size_t answers = 0;
    for (const Case& c : cases) {
        c.push();
        ++answers;
        ASSERT_TRUE(WaitFor([&] { return Responses("DO_1").size() == answers; })) << c.what;
        EXPECT_EQ("exec NACK", Responses("DO_1").back()) << c.what;
    }
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ(answers, Responses("DO_1").size());
    // Pin 61 is the output at address 1. None of the refused commands may have moved it from its
    // initial off.
    EXPECT_EQ('0', LastValueByte(61));
}

TEST_F(JqtioTest, TwoQueuedCommandsGetTwoAnswers) {
    Output(1);
    Make({{"DO", 1, ""}});
    // Both wait in the buffer before the writer's first pass.
    const auto now = boost::posix_time::microsec_clock::universal_time();
    DigitalCommandAt("DO_1", 1, false, now);
    DigitalCommandAt("DO_1", 2, false, now);
    // Starting only now puts both commands in front of the same first pass. The older one (off) is
    // refused and the newer one (on) is carried out, which makes three answers in all.
    Start();
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_1").size() == 3; }));
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec OK", "exec done OK"}), Responses("DO_1"));
    EXPECT_EQ('1', LastValueByte(61));
}

TEST_F(JqtioTest, UnwritableOutputAnswersNegativelyOnce) {
    Output(3);
    // A directory in place of the value file cannot be opened for writing, even by root.
    fs::remove(root.Gpio() / "gpio63" / "value");
    fs::create_directories(root.Gpio() / "gpio63" / "value");
    LogCapture log;
    Make({{"DO", 3, ""}});
    Start();
    DigitalCommandAt("DO_3", 2, false, boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_3").size() == 1; }));
    ASSERT_TRUE(WriterPass());
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_3"));
    // The writer has passed more than once by now, yet the failure is logged a single time.
    EXPECT_EQ(1u, log.Count("DO DO_3 cannot be driven"));
}

TEST_F(JqtioTest, IfrSwitchesTheOutputOnAndRefusesOtherCommands) {
    Output(4);
    Make({{"DO", 4, "<SubType>C_SC_NA_1</SubType><IFR>true</IFR>"}});
    Start();
    // No command has been sent yet: with IFR set, the writer drives the output on by itself.
    ASSERT_TRUE(WaitFor([&] { return LastValueByte(OutputPin(4)) == '1'; }));
    DigitalCommandAt("DO_4", 1, false, boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(WaitFor([&] { return Responses("DO_4").size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"exec NACK"}, Responses("DO_4"));
    ASSERT_TRUE(WriterPass());
    // The refused off command must leave the output on, also after one more pass.
    EXPECT_EQ('1', LastValueByte(OutputPin(4)));
}

TEST_F(JqtioTest, WorkersHaveWatchdogEntriesAndChainFailuresAreLogged) {
    Input(1);
    Output(1);
    LogCapture log;
    Make({{"DI", 1, ""}, {"DO", 1, ""}});
    // Armed before Start so that the first value delivered for DI_1 makes its filter chain throw.
    sinks.at("DI_1_filter")->throwNext = true;
    Start();
    // The spelling has to match the logged text letter for letter.
    EXPECT_EQ(1u, log.Count("Create Wathcdog for \"JQTIO reader\", timeout: 60000ms"));
    EXPECT_EQ(1u, log.Count("Create Wathcdog for \"JQTIO writer\", timeout: 60000ms"));
    ASSERT_TRUE(WaitFor([&] { return log.Count("Filter chain of 'DI_1' failed: sink broken") == 1; }));
    // The exception from the sink must not stop the reader: it still finishes its first pass, and
    // Process then reports success.
    ASSERT_TRUE(WaitFor([&] { return protocol->Process() == CProtocol::Success; }));
    EXPECT_TRUE(gateway->watchdogs->ExpiredEntries().empty());
}

// Registration is an explicit call. The test checks only that the factory knows the type
// afterwards and builds no controller.
TEST(JqtioRegistration, TypeThirtyNineMakesTheController) {
    Gateway::Protocol::jqtio::RegisterJqtio();
    EXPECT_TRUE(ProtocolFactory::IsRegistered(CSetupProtocol::PROTOCOL_JQTIO));
}

}  // namespace
}  // namespace lumox::test
