// The gateway core on the example setup: channels, ports and protocols built with test
// protocols, the periodic tasks running, description trees, interrogation forwarding, and an
// ordered shutdown, also with a protocol thread that ignores its stop request.
#include "CoreFixture.h"
#include "PtreeJson.h"

#include "formula/FormulaAccess.h"
#include "protocol/ProtocolFactory.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "storage/DatabaseContext.h"

#include <boost/property_tree/json_parser.hpp>
#include <unistd.h>

#include <future>
#include <map>
#include <set>

using namespace lumox::test;

namespace {

class ExampleSetupTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        std::filesystem::create_directories(dir_ / "var");
        context_ = Gw::DatabaseContext::FromSettings(Gateway::System::Settings::Instance());
        XmlConfig::XMLNodeExt device = BasicExampleDevice();
        const int channels = device.nChildNode("Channel");
        for (int c = 0; c < channels; ++c) {
            XmlConfig::XMLNodeExt channelNode = device.getChildNode("Channel", c);
            // Protocols without a stack in this build never report themselves initialised.
            channelNode.GetChild("InitializationTimeout").SetText(1);
        }
        // Test protocols for the Modbus types, whose classes come later.
        for (auto type : {CSetupProtocol::PROTOCOL_MODBUS_MASTER, CSetupProtocol::PROTOCOL_MODBUS_SLAVE}) {
            ProtocolFactory::Register(type, [this](const ProtocolFactory::Arguments& a) {
                return MakeTestProtocol(a.channel, a.setupProtocol, a.node);
            });
        }
        xml_ = device.createXMLString(0);
    }
    void TearDown() override {
        CoreFixture::TearDown();
        ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_MASTER);
        ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_SLAVE);
        context_.reset();
    }

    // Builds and starts the core as the program does.
    CGateway& Start() {
        CGateway& gateway = Make(xml_, false);
        gateway.SetDatabaseContext(context_.get());
        gateway.Configure();
        gateway.ConfigureChannels();
        gateway.ConfigureTasks();
        return gateway;
    }

    CProtocol* ByNodeId(CGateway& gateway, const std::string& id) {
        for (CProtocol* protocol : gateway.GetProtocols()) {
            if (id == protocol->GetProtocolXmlNode().GetAttribute("id")) return protocol;
        }
        return nullptr;
    }

    std::unique_ptr<Gw::DatabaseContext> context_;
    std::string xml_;
};

TEST_F(ExampleSetupTest, BuildsRunsAndShutsDownInOrder) {
    LogCapture log("Gateway");
    CGateway& gateway = Start();

    ASSERT_EQ(gateway.GetChannels().size(), 6u);
    ASSERT_EQ(gateway.GetProtocols().size(), 6u);
    EXPECT_EQ(gateway.GetModbusClients().size(), 2u);
    EXPECT_EQ(gateway.GetIec60870Clients().size(), 2u);
    EXPECT_EQ(gateway.GetPortMap().size(), 6u);
    for (const char* id : {"mb_meter_1", "mb_plc_2", "iec104m_3", "iec103m_4", "iec104s_5", "mbs_6"}) {
        EXPECT_NE(ByNodeId(gateway, id), nullptr) << id;
    }
    // The masters' objects were registered through their Device elements.
    EXPECT_FALSE(ByNodeId(gateway, "mb_meter_1")->Access()->GetObjects().empty());
    EXPECT_EQ(gateway.Access()->GetName(), "All");

    // The periodic tasks bring the gateway to initialised: the flag first, then the status files.
    const auto errors = dir_.Path() / "var" / "errors";
    ASSERT_TRUE(WaitFor([] { return Gateway::System::ValueStore::GetBool("isGatewayInitialized"); },
                        std::chrono::seconds(5)));
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(errors / "gateway_initialized"); },
                        std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(errors / "gateway_not_initialized"));
    EXPECT_EQ(gateway.GetWatchdogIntervalMs(), 45000u);
    // The formula of the setup became a formula object of the formula access.
    ASSERT_EQ(gateway.GetFormulaAccess()->GetObjects().size(), 1u);
    EXPECT_EQ(gateway.GetFormulaAccess()->GetObjects()[0]->GetId(), "AI_F_apparent");
    for (ChannelIface* channel : gateway.GetChannels()) EXPECT_TRUE(channel->isChannelInitialized());
    const auto stats = tasks_->PrintStatistics();
    for (const char* task : {"Prcess retranslation", "Check gateway initialization", "Metrics emission",
                             "Watchdog thread task", "GI timeout"}) {
        EXPECT_EQ(stats.count(task), 1u) << task;
    }

    // A general interrogation of the control centre reaches the forwarding master.
    CProtocol* relay = ByNodeId(gateway, "iec103m_4");
    CProtocol* meter = ByNodeId(gateway, "mb_meter_1");
    relay->setAsInitialized();
    meter->setAsInitialized();
    relay->RefreshAllValuesDone();
    meter->RefreshAllValuesDone();
    gateway.RefreshAllValues(ByNodeId(gateway, "iec104s_5"));
    EXPECT_TRUE(relay->IsRefreshAllValuesRequested());
    EXPECT_FALSE(meter->IsRefreshAllValuesRequested());
    EXPECT_EQ(log.Count("General interrogation by: "), 1u);

    // The description trees.
    const std::string channels = Json(gateway.GetChannelsTree());
    EXPECT_NE(channels.find(R"("id":"chan_6","comment":"Gateway")"), std::string::npos) << channels;
    EXPECT_NE(channels.find(R"("comment":"Energy meter")"), std::string::npos) << channels;
    EXPECT_NE(channels.find(R"("id":"chan_8","comment":"1-Wire")"), std::string::npos) << channels;
    const std::string slaves = Json(gateway.GetSlaveProtocolsTree());
    EXPECT_NE(slaves.find(R"("protocol_id":"iec104s_5")"), std::string::npos) << slaves;
    EXPECT_NE(slaves.find(R"("port_class":"TcpIpServer")"), std::string::npos) << slaves;
    EXPECT_EQ(slaves.find("mb_meter_1"), std::string::npos) << slaves;
    const std::string masters = Json(gateway.GetMasterStatusTree());
    EXPECT_NE(Json(gateway.GetDeviceObjectsTree("Gateway")).find("DI_0_comm"), std::string::npos);
    EXPECT_THROW(gateway.GetDeviceObjectsTree("1-wire"), std::runtime_error);
    std::ostringstream dump;
    dump << gateway;
    EXPECT_NE(dump.str().find("Is gateway initialized: 1"), std::string::npos);

    // Ordered shutdown: nothing of the core runs afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    gateway.cleanUp();
    EXPECT_TRUE(gateway.GetChannels().empty());
    EXPECT_TRUE(gateway.GetProtocols().empty());
    EXPECT_TRUE(gateway.GetAbandonedProtocols().empty());
    EXPECT_TRUE(tasks_->GetIoContext().stopped());
    auto joined = std::async(std::launch::async, [this] { tasks_->GetWorkerGroup().join_all(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto lines = log.Lines();
    auto position = [&lines](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1L;
    };
    const long tasks = position("Signal process retraslation to cancel");
    const long services = position("Stop services and threads");
    const long ports = position("Stop Port IO and Socket Management");
    const long deleteChannels = position("Delete channels");
    const long deleteProtocols = position("Delete protocols");
    EXPECT_GE(tasks, 0);
    EXPECT_LT(tasks, services);
    EXPECT_LT(services, ports);
    EXPECT_LT(ports, deleteChannels);
    EXPECT_LT(deleteChannels, deleteProtocols);
}

// The example's channels have comments and no "logger" attribute: each channel's lines come
// from a logger named by its comment, and each protocol's from one that names its channel and
// its device (here each device bears its channel's name); no line comes from a logger with an
// empty last part ("Gateway.").
TEST_F(ExampleSetupTest, EveryChannelsAndProtocolsLinesNameThem) {
    LogCapture log("Gateway");
    CGateway& gateway = Start();
    ASSERT_TRUE(WaitFor([&] { return log.CountExactly("Gateway initialized", "INFO") >= 6; }, std::chrono::seconds(10)))
        << log.CountExactly("Gateway initialized", "INFO");
    std::map<std::string, std::string> byNode;
    for (CProtocol* protocol : gateway.GetProtocols())
        byNode[protocol->GetProtocolXmlNode().GetAttribute("id")] = protocol->GetLogger()->getName();
    EXPECT_EQ("Gateway.Energy meter", byNode["mb_meter_1"]);
    EXPECT_EQ("Gateway.Pump station PLC", byNode["mb_plc_2"]);
    EXPECT_EQ("Gateway.Substation outstation", byNode["iec104m_3"]);
    EXPECT_EQ("Gateway.Feeder protection relay", byNode["iec103m_4"]);
    EXPECT_EQ("Gateway.Control centre", byNode["iec104s_5"]);
    std::set<std::string> initialized;
    std::set<std::string> protocolInit;
    for (const LogLine& line : log.Records()) {
        EXPECT_NE('.', line.logger.back()) << line.logger << " - " << line.message;
        EXPECT_EQ(std::string::npos, line.logger.find("..")) << line.logger << " - " << line.message;
        if (line.message == "Gateway initialized") initialized.insert(line.logger);
        if (line.message.rfind("Protocol init: ", 0) == 0) protocolInit.insert(line.logger);
    }
    EXPECT_EQ(6u, initialized.size()) << "each channel on its own logger";
    for (const auto& [id, logger] : byNode) EXPECT_EQ(1u, protocolInit.count(logger)) << id;
    // The IEC 60870-5 stations' links log below their protocol.
    for (const char* id : {"iec104m_3", "iec103m_4", "iec104s_5"})
        EXPECT_TRUE(log.Of(byNode[id] + ".link").size() + log.Of(byNode[id]).size() > 0) << id;
    gateway.cleanUp();
}

TEST_F(ExampleSetupTest, AProtocolThreadThatIgnoresStopIsLeftUndeletedAfterTheBound) {
    threaded_["mbs_6"] = true;        // ignores its stop request
    threaded_["mb_meter_1"] = false;  // ends when asked
    Gateway::System::Settings::Instance().Set("core.shutdown.protocol-wait-ms", 2000u);
    LogCapture log("Gateway");
    CGateway& gateway = Start();
    auto* stuck = dynamic_cast<ThreadedProtocol*>(ByNodeId(gateway, "mbs_6"));
    auto* polite = dynamic_cast<ThreadedProtocol*>(ByNodeId(gateway, "mb_meter_1"));
    ASSERT_NE(stuck, nullptr);
    ASSERT_NE(polite, nullptr);
    stuck->Start();
    polite->Start();

    const auto begin = std::chrono::steady_clock::now();
    gateway.cleanUp();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::milliseconds(2000 + 3000));
    ASSERT_EQ(gateway.GetAbandonedProtocols().size(), 1u);
    EXPECT_EQ(gateway.GetAbandonedProtocols()[0], stuck);
    EXPECT_TRUE(stuck->IsRunning());
    EXPECT_TRUE(gateway.GetProtocols().empty());
    EXPECT_EQ(log.Count("Requesting protocol: mbs_6 thread to finish"), 1u);
    EXPECT_GE(log.Count("Waiting protocol: mbs_6 thread to finish"), 1u);
    EXPECT_EQ(log.Count("Protocol: mbs_6 thread still runs after 2000 ms; the protocol is left undeleted"), 1u);

    // The thread was not pulled from under the protocol; once it ends, it can go.
    stuck->release = true;
    ASSERT_TRUE(WaitFor([stuck] { return !stuck->IsRunning(); }, std::chrono::seconds(2)));
    delete stuck;
}

// A thread that finishes its last work after the stop request has ended before any protocol it
// might write into is deleted.
TEST_F(ExampleSetupTest, EveryProtocolThreadEndsBeforeAnyProtocolIsDeleted) {
    threaded_["mbs_6"] = false;
    threaded_["mb_meter_1"] = false;
    // The last protocol of the setup ends soon, the first one later: a core that deleted each
    // protocol as soon as its own thread ended would delete mbs_6 while mb_meter_1 still runs.
    lingering_["mbs_6"] = std::chrono::milliseconds(20);
    lingering_["mb_meter_1"] = std::chrono::milliseconds(600);
    CGateway& gateway = Start();
    dynamic_cast<ThreadedProtocol*>(ByNodeId(gateway, "mbs_6"))->Start();
    dynamic_cast<ThreadedProtocol*>(ByNodeId(gateway, "mb_meter_1"))->Start();
    gateway.cleanUp();
    std::lock_guard<std::mutex> lock(shutdownRecord_->mutex);
    const std::vector<std::string>& events = shutdownRecord_->events;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "ended mbs_6");
    EXPECT_EQ(events[1], "ended mb_meter_1");
    EXPECT_TRUE(gateway.GetAbandonedProtocols().empty());
}

TEST_F(ExampleSetupTest, NoLogLinesOnceTheApplicationStopsRunning) {
    LogCapture log("Gateway");
    Start();
    running_ = false;
    gateway_->cleanUp();
    for (const char* text : {"Signal all protocols to cancel tasks", "Stop services and threads",
                             "Stop Port IO and Socket Management", "Delete channels", "Delete protocols"}) {
        EXPECT_EQ(log.Count(text), 0u) << text;
    }
    EXPECT_TRUE(gateway_->GetProtocols().empty());
}

}  // namespace
