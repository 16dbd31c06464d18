// The Modbus master's request/answer round trip on loopback TCP against a pymodbus field
// device: the master, its channel (the gateway's Channel2 on the task runner) and the socket
// manager run as in the gateway and poll ten holding registers; every request is timed from
// the moment the master queues it on its port until the first bytes of the answer arrive.
#include "protocol/ProtocolDoubles.h"

#include "modbus/ModbusMaster.h"
#include "port/Manager.h"
#include "protocol/Channel2.h"
#include "runtime/Settings.h"
#include "setup/XmlSetupAdapter.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class SetupGateway : public lumox::test::FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    SetupIface* setup = nullptr;
};

std::string Setup(uint16_t port) {
    std::string objects;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "AI_" + std::to_string(i);
        objects += "<Object type=\"AI\" id=\"" + id + "\" oldId=\"" + std::to_string(i) + "\" comment=\"r" +
                   std::to_string(i) + "\"><Address>" + std::to_string(40001 + i) + "</Address><SubType>Int16</SubType>"
                   "<MxValue id=\"" + id + "_value\"><Value>0</Value></MxValue></Object>";
    }
    return "<Setup><Device id=\"gw\"><Channel id=\"chan_0\" comment=\"field\"><Port class=\"TcpIpClient\">"
           "<IpAddress>127.0.0.1</IpAddress><PortNumber>" + std::to_string(port) + "</PortNumber><Interface>lo</Interface>"
           "</Port><Device id=\"dev_0\"><Protocol id=\"mb_1\" comment=\"field device\"><Type isMaster=\"1\" SubVersion=\"0\">"
           "ModBus TCP</Type><Address>1</Address><PollingTimeout unit=\"millisecond\">500</PollingTimeout>"
           "<CommunicationDelay unit=\"millisecond\">0</CommunicationDelay><Status ref=\"DI_99_status\"/>"
           "<TimeSync isEnabled=\"false\"/></Protocol>"
           "<Objects>" + objects + "</Objects></Device></Channel></Device></Setup>";
}

// Request-to-answer times of the master's port.
class RoundTrips {
public:
    void Queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) sent_ = Clock::now();
        pending_ = true;
    }
    void Received() {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_ || !counting_) {
            pending_ = false;
            return;
        }
        pending_ = false;
        times_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    }
    void Count(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        counting_ = on;
    }
    std::vector<double> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(times_);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    bool counting_ = false;
    Clock::time_point sent_;
    std::vector<double> times_;
};

constexpr double kMasterSeconds = 3.0;

void BM_MasterRoundTripAgainstPymodbus(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("db.buffer.policy", boost::any(std::string("default")));
    settings.Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
    settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
    lumox::test::TempDir dir;
    const std::string stateFile = dir.Write("state.json", R"({"hr": {"0": 1, "1": 2, "2": 3}})").string();
    const uint16_t number = lumox::test::FreePortNumber();
    lumox::test::ChildProcess device({lumox::test::SystemPython(),
                                      lumox::test::SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                                      std::to_string(number), "--state", stateFile});
    if (!device.WaitForLine("READY", 20000)) {
        state.SkipWithError("the pymodbus field device did not start");
        return;
    }
    {
        const XmlConfig::XMLNodeExt setupXml(XMLNode::parseString(Setup(number).c_str(), "Setup"));
        const XmlConfig::XMLNodeExt gatewayNode = setupXml.GetChild("Device");
        XmlConfig::XmlGatewayToSetupIface adapter(gatewayNode);
        SetupGateway gateway;
        gateway.setup = &adapter;
        Gateway::Port::Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
        manager.SetInterfaces(XMLNode::parseString(
            "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>"
            "</Interface></Interfaces>"));
        const XmlConfig::XMLNodeExt channelNode = gatewayNode.GetChild("Channel");
        auto channel = std::make_unique<Channel2>(&gateway, nullptr, channelNode);
        Gateway::Port::PortPtr port = manager.Create(channelNode.GetChild("Port"), true);
        channel->AddPort(port);
        RoundTrips trips;
        port->ConnectDataQueued([&trips] { trips.Queued(); });
        port->ConnectDataReceived([&trips] { trips.Received(); });
        auto master = std::make_unique<Gateway::Protocol::Modbus::ModbusMaster>(
            channel.get(), adapter.GetChannel(0)->GetProtocol(0), channelNode.GetChild("Device"));
        master->Register();
        gateway.database.FinalizeNodes();
        master->ConfigureProtocolNode();
        port->Configure();
        manager.StartThreads();
        channel->Start();
        // the first exchanges (connection, first poll) are not counted
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while (!port->IsConnected() && Clock::now() < ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        for (auto _ : state) {
            trips.Count(true);
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(kMasterSeconds));
            trips.Count(false);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            std::vector<double> all = trips.Take();
            std::sort(all.begin(), all.end());
            const auto at = [&](double share) {
                return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(share * all.size()))];
            };
            state.SetIterationTime(elapsed);
            state.SetItemsProcessed(static_cast<int64_t>(all.size()));
            state.counters["round_trips_per_second"] = static_cast<double>(all.size()) / elapsed;
            state.counters["median_us"] = at(0.5);
            state.counters["p99_us"] = at(0.99);
            if (all.empty()) state.SkipWithError("no request was answered");
        }
        channel.reset();  // the channel before its protocol
        manager.StopThreads();
        master.reset();
    }
    Gateway::ObjectLocator::Clear();
}
BENCHMARK(BM_MasterRoundTripAgainstPymodbus)->Iterations(1)->UseManualTime();

}  // namespace
