// The gateway core on the example setup with this library's stack creator installed: the IEC
// protocols of the setup get their stacks, with the timers and command addresses of the setup.
#include "core/CoreFixture.h"
#include "xmlconfig/XMLNodeExt.h"
#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecStack.h"
#include "iec60870/StackCreator.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ProtocolFactory.h"
#include "setup/SetupProtocol.h"
#include "storage/DatabaseContext.h"

using namespace lumox::test;

namespace {

// Fixture that renders the example device to XML and prepares the process-wide factories before a
// test builds its gateway. Modbus protocols come from the test factory, so the setup needs no real
// ones, while the IEC protocols get their stacks from the installed creator.
class ExampleStacksTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        std::filesystem::create_directories(dir_ / "var");
        context_ = Gw::DatabaseContext::FromSettings(Gateway::System::Settings::Instance());
        XmlConfig::XMLNodeExt device = BasicExampleDevice();
        for (auto type : {CSetupProtocol::PROTOCOL_MODBUS_MASTER, CSetupProtocol::PROTOCOL_MODBUS_SLAVE}) {
            // The lambda keeps this fixture's pointer, so the registration must not outlive the
            // fixture; TearDown unregisters both types.
            ProtocolFactory::Register(type, [this](const ProtocolFactory::Arguments& a) {
                return MakeTestProtocol(a.channel, a.setupProtocol, a.node);
            });
        }
        iec60870::InstallStackCreator();
        xml_ = device.createXMLString(0);
    }
    void TearDown() override {
        // The base is torn down first, while the creator, the factories and the database context
        // are still in place. The context goes last because the gateway was handed only its raw
        // pointer.
        CoreFixture::TearDown();
        // An empty creator replaces the installed one, so later tests in the same process don't
        // inherit it.
        protocol::iec::InstallStackCreator({});
        ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_MASTER);
        ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_SLAVE);
        context_.reset();
    }

    CProtocol* ByNodeId(CGateway& gateway, const std::string& id) {
        for (CProtocol* protocol : gateway.GetProtocols()) {
            if (id == protocol->GetProtocolXmlNode().GetAttribute("id")) return protocol;
        }
        return nullptr;
    }
    // Null stands both for an unknown id and for a protocol whose data layer is not a CIecStack.
    CIecStack* StackOf(CGateway& gateway, const std::string& id) {
        CProtocol* protocol = ByNodeId(gateway, id);
        return protocol != nullptr ? dynamic_cast<CIecStack*>(protocol->GetIecDataLayer()) : nullptr;
    }
    // The setup object id of the object with that oldId.
    int32_t SetupId(unsigned oldId) {
        // The oldId is used as an insertion index, which holds only while the setup numbers its
        // objects in the order they were added. It reads setup_, so call it once the gateway is
        // made.
        return static_cast<int32_t>(setup_->GetObjects()->getObjectByInsertionIndex(static_cast<int>(oldId))
                                        ->getSetupObjectId());
    }

    std::unique_ptr<Gw::DatabaseContext> context_;
    std::string xml_;
};

TEST_F(ExampleStacksTest, TheIecProtocolsGetStacksFromTheSetup) {
    // Capturing starts before the gateway exists, so that the timer lines counted below are
    // caught.
    LogCapture log("Gateway");
    CGateway& gateway = Make(xml_, false);
    // The context is set before Configure, which is the step that builds the stacks.
    gateway.SetDatabaseContext(context_.get());
    gateway.Configure();

    CIecStack* master = StackOf(gateway, "iec104m_3");
    CIecStack* slave = StackOf(gateway, "iec104s_5");
    CIecStack* relay = StackOf(gateway, "iec103m_4");
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(master->GetParams().block.linkKind, 21u);
    EXPECT_EQ(master->GetParams().block.dataLayerKind, 3u);
    EXPECT_EQ(slave->GetParams().block.linkKind, 20u);
    EXPECT_EQ(slave->GetParams().block.dataLayerKind, 4u);
    EXPECT_EQ(relay->GetParams().block.dataLayerKind, 2u);
    EXPECT_EQ(master->GetDataLayer().GetAsduAddress(), 7);
    EXPECT_EQ(IecDataLayerOf(ByNodeId(gateway, "iec104m_3")), &master->GetDataLayer());
    EXPECT_EQ(IecDataLayerOf(ByNodeId(gateway, "mb_meter_1")), nullptr);
    // Explicit timers t1 15, t2 10, t3 20 s, w 8, k 12 for each of the three.
    EXPECT_EQ(log.Count("INFO  t1: 15000 t2: 10000 t3: 20000 w: 8 k: 12"), 3u);

    // The objects reached their tables: the 104 master reads four, the 104 slave serves its own.
    EXPECT_EQ(master->GetMasterObjects().getObjectCount(), 4u);
    EXPECT_EQ(master->GetMasterObjects().DigitalInputs().searchObjectByAddress(101), 0);
    EXPECT_GT(slave->GetSlaveObjects().getObjectCount(), 0u);
    EXPECT_EQ(slave->GetMasterObjects().getObjectCount(), 0u);

    // Command addresses from each output's own setup: 5001; 160 + 256 x 19 for the relay's reset.
    using S = Gateway::MasterControlStateContainer;
    S& masterCommands = master->GetDataLayer().MasterCommandStates();
    // A state is set by setup object id but looked up by command address, so getting the same id
    // back shows that the address came from that output.
    ASSERT_EQ(masterCommands.SetState(true, S::SELECT, SetupId(17)), 1);
    EXPECT_EQ(masterCommands.CheckState(S::SELECT, 5001), SetupId(17));
    S& relayCommands = relay->GetDataLayer().MasterCommandStates();
    ASSERT_EQ(relayCommands.SetState(true, S::ACTIVATION, SetupId(21)), 1);
    EXPECT_EQ(relayCommands.CheckState(S::ACTIVATION, 5024), SetupId(21));
    // Only one state was set, yet two are counted: the count covers the known commands, not the
    // active ones.
    EXPECT_EQ(relayCommands.GetCommandCount(), 2u);

    // The stack pointers taken above are not used past this call, which empties the protocol list.
    gateway.cleanUp();
    EXPECT_TRUE(gateway.GetProtocols().empty());
}

}  // namespace
