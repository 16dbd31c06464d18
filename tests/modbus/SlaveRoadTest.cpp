// The whole road of a value inside the gateway, without the program around it: a pymodbus
// server is the field device, the Modbus master polls it on its channel, the setup's filters
// scale the value into the latest value of the slave's object, the slave serves it on its
// channel to a pymodbus client, and a coil that client writes goes back through the slave's
// output, the master's output buffer and the master to the field device, answered each time,
// also once the answers have filled the slave's output buffer.
#include "PeerProcess.h"
#include "protocol/ProtocolDoubles.h"

#include "filter/FilterFactory.h"
#include "modbus/ModbusMaster.h"
#include "modbus/ModbusSlave.h"
#include "port/Manager.h"
#include "port/TcpTestSupport.h"
#include "protocol/Channel2.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/ValueStore.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"
#include "storage/MemoryBuffer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

using lumox::test::ChildProcess;
using lumox::test::FakeGateway;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace Db = Gateway::Database;

namespace {

class SetupGateway : public FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    SetupIface* setup = nullptr;
};

// The setup of examples/modbus-road with the test's port numbers. Field channel: the master
// reads holding register 0 (an int16, 0 .. 32767 normalised and scaled to 0 .. 10) into its
// value "AI_0_1_value", which the slave serves in its input registers 0-1 (float), and writes
// coil 0. SCADA channel: the slave serves that value and a coil whose commands pass an output
// controller to the master's output.
std::string RoadSetup(uint16_t field, uint16_t scada) {
    std::string text = TempDir::Read(SourcePath("examples/modbus-road/setup.xml"));
    const auto replace = [&](const std::string& key, uint16_t port) {
        const std::size_t at = text.find(key);
        if (at != std::string::npos) text.replace(at, key.size(), std::to_string(port));
    };
    replace("@FIELD_PORT@", field);
    replace("@SCADA_PORT@", scada);
    return text;
}

class SlaveRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        settings.Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
        settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
        settings.Set("protocol.modbus.server.buffer.di", boost::any(false));
        settings.Set("protocol.modbus.server.buffer.ai", boost::any(false));
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        Db::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                     Gateway::Value::LatestValues& outputs, const std::shared_ptr<Gw::TaskIo>& tasks) {
            return Gateway::Filter::Helper::CreateFilters(element, tasks, id, &outputs);
        });
        Db::SetBufferFactory([](const std::string&, const XmlConfig::XMLNodeExt& element, const std::string&, bool, bool) {
            return std::unique_ptr<Db::DataEventBufferInterface>(std::make_unique<Db::MemoryBuffer>(element));
        });
    }
    void TearDown() override {
        Db::SetFilterChainFactory({});
        Db::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }
};

TEST_F(SlaveRoadTest, FieldValueReachesTheControlCentreAndACoilTheFieldDevice) {
    TempDir dir;
    const uint16_t fieldPort = porttest::FreePortNumber();
    const uint16_t scadaPort = porttest::FreePortNumber();
    const std::string state = dir.Write("state.json", R"({"hr": {"0": 16384}, "co": {"0": 0}})").string();
    ChildProcess device({SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                         std::to_string(fieldPort), "--state", state});
    ASSERT_TRUE(device.WaitForLine("READY", 10000));

    const XmlConfig::XMLNodeExt setupXml(XMLNode::parseString(RoadSetup(fieldPort, scadaPort).c_str(), "Setup"));
    const XmlConfig::XMLNodeExt gatewayNode = setupXml.GetChild("Device");
    XmlConfig::XmlGatewayToSetupIface adapter(gatewayNode);
    SetupGateway gateway;
    gateway.setup = &adapter;
    Gateway::Port::Manager manager(Gateway::ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(XMLNode::parseString(
        "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>"
        "</Interface></Interfaces>"));

    // As the gateway core builds them: channels with their ports, protocols, registration, the
    // chains configured over all objects, then configuration and start.
    const XmlConfig::XMLNodeExt fieldNode = gatewayNode.GetChild("Channel", 0);
    const XmlConfig::XMLNodeExt scadaNode = gatewayNode.GetChild("Channel", 1);
    auto fieldChannel = std::make_unique<Channel2>(&gateway, nullptr, fieldNode);
    auto scadaChannel = std::make_unique<Channel2>(&gateway, nullptr, scadaNode);
    Gateway::Port::PortPtr fieldPortObject = manager.Create(fieldNode.GetChild("Port"), true);
    Gateway::Port::PortPtr scadaPortObject = manager.Create(scadaNode.GetChild("Port"), true);
    fieldChannel->AddPort(fieldPortObject);
    scadaChannel->AddPort(scadaPortObject);
    auto master = std::make_unique<Gateway::Protocol::Modbus::ModbusMaster>(
        fieldChannel.get(), adapter.GetChannel(0)->GetProtocol(0), fieldNode.GetChild("Device"));
    auto slave = std::make_unique<Gateway::Protocol::Modbus::ModbusSlave>(scadaChannel.get(), nullptr,
                                                                          scadaNode.GetChild("Device"));
    master->Register();
    slave->Register();
    // The response chains of the output controllers, registered as the gateway core does.
    const XmlConfig::XMLNodeExt objects = scadaNode.GetChild("Device").GetChild("Objects");
    for (int i = 0; i < objects.nChildNode("Object"); ++i) {
        const XmlConfig::XMLNodeExt controller = XmlConfig::XMLNodeExt(objects.getChildNode("Object", i)).GetChild("Filter");
        if (std::string(controller.GetAttribute("class")) != "OutputController") continue;
        slave->GetSlaveAccess()->CreateFilters(controller.GetChild("Response").GetChild("Filter"),
                                               std::string("DO_resp_") + controller.GetChild("Buffer").GetAttribute("ref"),
                                               gateway.GetTaskIo());
    }
    gateway.database.FinalizeNodes();
    master->ConfigureProtocolNode();
    slave->ConfigureProtocolNode();
    fieldPortObject->Configure();
    scadaPortObject->Configure();
    manager.StartThreads();
    ASSERT_TRUE(porttest::WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    fieldChannel->Start();
    scadaChannel->Start();

    const std::string command = "timeout 60 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/modbus/peers/road_client.py").string() + " " +
                                std::to_string(scadaPort) + " " + std::to_string(fieldPort);
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    const bool coilWritten = device.WaitForLine("WRITE co 0 1", 5000);
    // The answers of the later writes pushed earlier ones out of the slave's output buffer.
    auto* answers = Gateway::ObjectLocator::GetChecked<Db::DataEventBufferInterface>("DO_1_2_buf");
    uint32_t overflows = 0;
    {
        std::lock_guard<std::mutex> lock(answers->GetMutex());
        overflows = answers->GetOverflowCount();
    }

    // The core's order: channels, then their protocols, then the ports' threads.
    fieldChannel.reset();
    scadaChannel.reset();
    master.reset();
    slave.reset();
    manager.StopThreads();

    nlohmann::json result;
    try {
        result = nlohmann::json::parse(output);
        RecordProperty("road", output);
    } catch (const std::exception&) {
        FAIL() << "client output: " << output;
    }
    ASSERT_TRUE(result["first"].is_number()) << output;
    EXPECT_NEAR(result["first"].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3) << output;
    ASSERT_TRUE(result["changed"].is_number()) << output;
    EXPECT_NEAR(result["changed"].get<double>(), 10.0, 1e-3) << output;
    // Two poll cycles of a master that polls without pause: well under a second on loopback.
    EXPECT_LT(result["seconds"].get<double>(), 2.0) << output;
    EXPECT_EQ(result["write_coil"], "ok") << output;
    EXPECT_EQ(result["field_coil"], 1) << output;
    EXPECT_TRUE(coilWritten);
    // More writes than the slave's output buffer holds: each one answered, the last (off) done.
    EXPECT_EQ(result["more_writes"], nlohmann::json(std::vector<std::string>(11, "ok"))) << output;
    EXPECT_EQ(result["field_coil_after"], 0) << output;
    EXPECT_GE(overflows, 2u);
}

}  // namespace
