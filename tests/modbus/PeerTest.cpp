// The master against a real Modbus device: pymodbus serving over TCP on loopback and over RTU
// on a pseudo-terminal pair, driven by the port layer's own threads.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "MasterFixture.h"
#include "PeerProcess.h"
#include "filter/FilterBase.h"
#include "port/Manager.h"
#include "protocol/Channel2.h"
#include "port/TcpIpPort.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "../port/TcpTestSupport.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::ChildProcess;
using lumox::test::LogCapture;
using lumox::test::Obj;
using lumox::test::PtyPair;
using lumox::test::TempDir;

namespace {

// The device's values: every analog encoding of the setup vocabulary, packed by Python.
const char* kState = R"({
  "co": {"16": 1, "17": 0, "18": 1},
  "di": {"0": 1, "1": 0, "2": 1, "4": 1},
  "ir": {"0": 42},
  "typed": [
    ["hr", 0, ">h", "AB", -2],
    ["hr", 1, ">H", "AB", 65000],
    ["hr", 10, ">f", "ABCD", 1.5],
    ["hr", 12, ">i", "CDAB", -70000],
    ["hr", 14, ">f", "ABCD", 2.5],
    ["hr", 16, ">f", "CDAB", 3.5],
    ["hr", 18, ">f", "DCBA", 4.5],
    ["hr", 20, ">f", "BACD", 5.5],
    ["hr", 22, ">i", "ABCD", 16777217],
    ["hr", 24, ">I", "ABCD", 4000000001],
    ["hr", 26, ">I", "CDAB", 3000000001],
    ["hr", 30, ">q", "ABCDEFGH", -5000000000],
    ["hr", 34, ">d", "ABCDEFGH", 6.25],
    ["hr", 38, ">d", "GHEFCDAB", 7.25],
    ["hr", 42, ">d", "ABCDEFGH", 8.25],
    ["hr", 46, ">d", "GHEFCDAB", 9.25]
  ]
})";

struct Expected {
    Obj object;
    double value;
};

const std::vector<Expected>& Analogs() {
    static const std::vector<Expected> analogs = {
        {{"AI", "40001", "Int16", "", ""}, -2},          {{"AI", "40002", "UINT16", "", ""}, 65000},
        {{"AI", "40011", "FP", "", ""}, 1.5},            {{"AI", "40013", "IT", "", ""}, -70000},
        {{"AI", "40015", "FP B", "", ""}, 2.5},          {{"AI", "40017", "FP BB", "", ""}, 3.5},
        {{"AI", "40019", "FP L", "", ""}, 4.5},          {{"AI", "40021", "FP LB", "", ""}, 5.5},
        {{"AI", "40023", "Int32", "", ""}, 16777217},    {{"AI", "40025", "UINT", "", ""}, 4000000001.0},
        {{"AI", "40027", "UINT W", "", ""}, 3000000001.0}, {{"AI", "40031", "Int64", "", ""}, -5000000000.0},
        {{"AI", "40035", "FP64 B", "", ""}, 6.25},       {{"AI", "40039", "FP64 BB", "", ""}, 7.25},
        {{"AI", "40043", "FP64 L", "", ""}, 8.25},       {{"AI", "40047", "FP64 LB", "", ""}, 9.25},
        {{"AI", "30001", "Int16", "", ""}, 42},
    };
    return analogs;
}

class PeerTest : public lumox::test::MasterFixture<> {
protected:
    void SetUp() override {
        MasterFixture::SetUp();
        lumox::test::SetTestClock({});
        state = dir.Write("state.json", kState);
    }
    void TearDown() override {
        master.reset();
        if (manager) manager->StopThreads();
        MasterFixture::TearDown();
        // the ports unregister from the manager's socket manager as they go
        activePort.reset();
        port.reset();
        manager.reset();
    }

    std::vector<std::string> DeviceArgs(std::vector<std::string> more) {
        std::vector<std::string> args = {lumox::test::SystemPython(),
                                         lumox::test::SourcePath("tests/modbus/peers/field_device.py").string(),
                                         "--state", state.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    void UsePort(const std::string& hardware, const std::string& element) {
        porttest::StartManagedPort(hardware, element, manager, port);
        activePort = port;
    }

    // The channel's cycle as far as the master needs it: Process again and again, and the
    // protocol status kept from its results. Stops when the condition holds or at the deadline.
    bool Run(const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const auto result = master->Process();
            results.push_back(result);
            if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
            if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    bool AllValuesArrived(const std::vector<Obj>& objects) {
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (Values(objects[i].type + "_" + std::to_string(i)).empty()) return false;
        return true;
    }

    TempDir dir;
    std::filesystem::path state;
    std::unique_ptr<Gateway::Port::Manager> manager;
    Gateway::Port::PortPtr port;
    std::vector<int> results;
};

std::vector<Obj> DeviceObjects() {
    std::vector<Obj> objects = {
        {"DI", "17", "", "", ""},    {"DI", "18", "", "", ""},    {"DI", "19", "", "", ""},
        {"DI", "10001", "", "", ""}, {"DI", "10002", "", "", ""}, {"DI", "10003", "", "", ""},
        {"DI", "10005", "", "", ""},
    };
    for (const auto& e : Analogs()) objects.push_back(e.object);
    objects.push_back({"DO", "17", "", "pump", ""});
    objects.push_back({"AO", "40101", "Float", "setpoint", ""});
    return objects;
}

void ExpectDeviceValues(PeerTest& t, const std::vector<Obj>& objects) {
    const double digital[] = {2, 1, 2, 2, 1, 2, 2};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(t.Values("DI_" + std::to_string(i)).at(0), digital[i]) << objects[i].address;
    for (std::size_t k = 0; k < Analogs().size(); ++k) {
        const std::size_t i = 7 + k;
        auto values = t.Values("AI_" + std::to_string(i));
        ASSERT_FALSE(values.empty()) << objects[i].subType;
        EXPECT_DOUBLE_EQ(values.back(), Analogs()[k].value) << objects[i].subType;
    }
}

}  // namespace

TEST_F(PeerTest, TcpDeviceIsPolledCommandedAndRecovers) {
    const uint16_t number = porttest::FreePortNumber();
    ChildProcess device(DeviceArgs({"--tcp", std::to_string(number), "--exception", "3:199:1", "--exception",
                                    "3:209:3", "--exception", "3:219:4"}));
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    UsePort("<Ports/>", "<Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>" +
                            std::to_string(number) + "</PortNumber><Interface>lo</Interface></Port>");
    std::vector<Obj> objects = DeviceObjects();
    objects.push_back({"AI", "40200", "Int16", "", ""});
    objects.push_back({"AI", "40210", "Int16", "", ""});
    objects.push_back({"AI", "40220", "Int16", "", ""});
    objects.push_back({"AI", "410001", "Int16", "", ""});  // the device has no such register
    LogCapture log("test.mb");
    auto& m = Make(objects, "subType=\"TCP\" rmObjectsOnMissingError=\"1\"");
    ASSERT_TRUE(Run([&] { return AllValuesArrived(std::vector<Obj>(objects.begin(), objects.end() - 6)); }, 10000));
    ExpectDeviceValues(*this, objects);

    // Every exception code is logged as such, once while it repeats; only code 2 removes the object.
    const auto told = [&](const std::string& text) {
        return log.Count("WARN Modbus M 1: the device answered FN(3) read holding registers at " + text);
    };
    ASSERT_TRUE(Run([&] { return told("410001") > 0; }, 5000));
    EXPECT_EQ(told("40200 (offset 199, count 1) with exception 1 (Function code not supported!)"), 1u);
    EXPECT_EQ(told("40210 (offset 209, count 1) with exception 3 (Wrong number of registers requested!)"), 1u);
    EXPECT_EQ(told("40220 (offset 219, count 1) with exception 4 (Failed to read registers!)"), 1u);
    EXPECT_EQ(told("410001 (offset 10000, count 1) with exception 2 (Wrong starting address!); no longer polled"), 1u);
    const uint16_t items = m.GetPollItemCount();
    const auto exceptions = MetricsRegistry::Get("modbus_master_app_exceptions_total");
    ASSERT_TRUE(Run([&] { return MetricsRegistry::Get("modbus_master_app_exceptions_total") > exceptions + 3; }, 5000));
    EXPECT_EQ(told("40200 (offset 199, count 1) with exception 1"), 1u);
    EXPECT_EQ(told("410001"), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
    EXPECT_EQ(m.GetPollItemCount(), items);

    // Commands end as writes on the device.
    DigitalCommand("DO_" + std::to_string(7 + Analogs().size()), 1);
    AnalogCommand("AO_" + std::to_string(8 + Analogs().size()), 12.5);
    ASSERT_TRUE(Run([&] { return device.HasLine("WRITE co 16 0") && device.HasLine("WRITE hr 100 16712 0"); }, 5000));
    ASSERT_TRUE(Run([&] { return Responses("DO_" + std::to_string(7 + Analogs().size())).size() == 2; }, 2000));
    EXPECT_EQ(Responses("DO_" + std::to_string(7 + Analogs().size())),
              (std::vector<std::string>{"exec OK", "exec done OK"}));
    ASSERT_TRUE(Run([&] { return Responses("AO_" + std::to_string(8 + Analogs().size())).size() == 2; }, 2000));

    // A device that stops answering: time-outs; once it answers again, polling goes on.
    device.Pause();
    results.clear();
    ASSERT_TRUE(Run([&] { return m.GetStatus().GetTimeoutCounter() >= 2; }, 5000));
    EXPECT_NE(std::find(results.begin(), results.end(), CProtocol::Failure), results.end());
    EXPECT_GE(log.Count("Timeout"), 1u);
    const std::size_t before = Values("DI_3").size();
    device.Resume();
    ASSERT_TRUE(Run([&] { return Values("DI_3").size() > before + 1 && m.GetStatus().GetTimeoutCounter() == 0; }, 5000));
    EXPECT_EQ(m.GetStatus().GetState(), ProtocolStatus::Ok);
}

TEST_F(PeerTest, RtuDeviceOnAPseudoTerminal) {
    PtyPair pty(dir.Path());
    ChildProcess device(DeviceArgs({"--rtu", pty.device.string()}));
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    UsePort("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"" + pty.gateway.string() +
                "\"/></Ports>",
            "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>38400</Baudrate><DataBits>8</DataBits>"
            "<StopBits>1</StopBits></Port>");
    std::vector<Obj> objects = DeviceObjects();
    auto& m = Make(objects, "subType=\"RTU\"");
    ASSERT_TRUE(m.IsRtu());
    ASSERT_TRUE(Run([&] { return AllValuesArrived(std::vector<Obj>(objects.begin(), objects.end() - 2)); }, 15000));
    ExpectDeviceValues(*this, objects);
    const std::string output = "DO_" + std::to_string(7 + Analogs().size());
    DigitalCommand(output, 1);
    ASSERT_TRUE(Run([&] { return device.HasLine("WRITE co 16 0") && Responses(output).size() == 2; }, 5000));
    EXPECT_EQ(Responses(output), (std::vector<std::string>{"exec OK", "exec done OK"}));
}

namespace {

// A chain end that the channel's thread feeds while the test thread counts.
class CountingSink : public Gateway::Filter::FilterBase {
public:
    explicit CountingSink(const std::string& id) : FilterBase(id, "Sink") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = event->GetDouble();
        ++count_;
    }
    std::pair<int, double> Read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {count_, last_};
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    double last_ = 0;
};

}  // namespace

// The framework's self-scheduled channel drives the master: received bytes wake the channel,
// so exchanges follow each other without waiting out the response time-out.
TEST_F(PeerTest, TheGatewaysChannelDrivesTheMaster) {
    const uint16_t number = porttest::FreePortNumber();
    ChildProcess device(DeviceArgs({"--tcp", std::to_string(number)}));
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    UsePort("<Ports/>", "<Port class=\"TcpIpClient\"><IpAddress>127.0.0.1</IpAddress><PortNumber>" +
                            std::to_string(number) + "</PortNumber><Interface>lo</Interface></Port>");
    std::map<std::string, CountingSink*> counters;
    Gateway::Database::SetFilterChainFactory([&](const XmlConfig::XMLNodeExt&, const std::string& id,
                                                 Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
        auto sink = std::make_unique<CountingSink>(id);
        counters[id] = sink.get();
        return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
    });
    makeChannel = [&](lumox::test::SetupGateway& gw, const XmlConfig::XMLNodeExt& node) {
        auto made = std::make_unique<Channel2>(&gw, adapter->GetChannel(0), node);
        made->AddPort(port);
        return std::unique_ptr<ChannelIface>(std::move(made));
    };
    // A long response time-out: only the wake-up on received bytes makes the polls quick.
    pollingTimeoutMs = 3000;
    Make({{"AI", "40015", "FP B", "", ""}, {"DI", "10001", "", "", ""}});
    channel->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && counters.at("AI_0_filter")->Read().first < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto analog = counters.at("AI_0_filter")->Read();
    EXPECT_GE(analog.first, 20);
    EXPECT_DOUBLE_EQ(analog.second, 2.5);
    EXPECT_GE(counters.at("DI_1_filter")->Read().first, 20);
    // The core's order: the channel goes before its protocols.
    channel.reset();
}
