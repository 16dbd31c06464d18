// Binary records turned into setup objects, channels, protocols and links; serial port setups
// over port records.
#include "support/LogCapture.h"
#include "Vx2TestSupport.h"
#include "setup/Vx2PortSetup.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace lumox::test::setup {
namespace {

// A binary setup filled record by record in memory.
class ModelSetup : public PlainVx2Setup {
public:
    using CSetupBase::objects;
    using CSetupBase::slaveAddressIndex;

    // Two default ports let the tests create slave protocols for port 0 or 1 without reading a
    // file first.
    ModelSetup() { m_setupPorts.setDefaults(2); }

    // The record starts zeroed and just the named bytes are set, so whatever a test leaves out is
    // 0. Offsets index the record directly and must lie inside it.
    void AddObject(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        CVx2SetupObject::Record r{};
        for (auto [offset, value] : bytes) r[offset] = value;
        m_setupObjects.append(r);
    }
    // A slave address in bytes 8-10, a blocked DO address in 17-19.
    static std::pair<size_t, uint8_t> Slave(uint8_t a) { return {8, a}; }
    // Call this after the records are added, since they are converted here and the link functions
    // use the result. The previous set is deleted first, so object pointers taken from an earlier
    // build must not be used again.
    void Build() {
        delete objects;
        objects = configureObjects();
    }
    void SetAddressText(uint32_t i, const std::string& text) { m_objectAddressTexts[i] = text; }
    using CVx2Setup::configureMasterObjectLinks;
    using CVx2Setup::configureSlaveObjectLinks;
    using CVx2Setup::CreateMasterProtocol;
    using CVx2Setup::CreatePortChannel;
    using CVx2Setup::CreateSlaveProtocol;
};

// Byte 0 selects the kind: 0 digital input, 1 analog input, 2 counter, 100 digital output, 101
// analog output, while 3 also ends up as a digital input. Its top bit is not part of the type, so
// 0x80 still gives a digital input.
TEST(Vx2Model, ObjectsByRecordType) {
    ModelSetup s;
    s.AddObject({{0, 0x80}, {1, 0x11}, {2, 1}, {8, 10}, {14, 4}, {15, 5}, {34, 3}, {35, 1}});  // DI
    s.AddObject({{0, 1}, {3, 2}, {12, 0x64}, {8, 11}});                                         // AI, deadband 1.0
    s.AddObject({{0, 2}, {12, 7}});                                                             // CI
    s.AddObject({{0, 100}, {1, 1}, {8, 12}});                                                   // DO
    s.AddObject({{0, 101}, {3, 5}});                                                            // AO
    s.AddObject({{0, 3}});                                                                      // TX
    s.Build();
    CSetupObjects& o = *s.objects;
    ASSERT_EQ(o.getObjectCount(), 6u);
    auto* di = dynamic_cast<CSetupObjectDigitalInput*>(o.getObjectByInsertionIndex(0));
    ASSERT_NE(di, nullptr);
    EXPECT_TRUE(di->isInvert());
    EXPECT_TRUE(di->isDouble());
    EXPECT_TRUE(di->GetAuxFlag());
    EXPECT_EQ(di->getAlarmNumber(), 3);
    EXPECT_EQ(di->getOnEvent(), 4u);
    EXPECT_EQ(di->channelNumber, 3u + 256u);
    auto* ai = dynamic_cast<CSetupObjectAnalogInput*>(o.getObjectByInsertionIndex(1));
    ASSERT_NE(ai, nullptr);
    // An analog deadband is stored in hundredths, so 0x64, or 100, becomes 1.0. The counter
    // deadband below is taken as it stands, 7 giving 7.0.
    EXPECT_FLOAT_EQ(ai->getDeadband(), 1.0f);
    EXPECT_EQ(ai->getSubType(), 2);
    EXPECT_EQ(ai->GetDataType(), 2u);
    auto* ci = dynamic_cast<CSetupObjectCounterInput*>(o.getObjectByInsertionIndex(2));
    ASSERT_NE(ci, nullptr);
    EXPECT_FLOAT_EQ(ci->getDeadband(), 7.0f);
    EXPECT_EQ(o.getObjectByInsertionIndex(3)->getType(), CSetupObjectBase::DIGITAL_OUTPUT);
    auto* ao = dynamic_cast<CSetupObjectAnalogOutput*>(o.getObjectByInsertionIndex(4));
    ASSERT_NE(ao, nullptr);
    EXPECT_EQ(ao->getSubType(), 5);
    EXPECT_EQ(o.getObjectByInsertionIndex(5)->getType(), CSetupObjectBase::DIGITAL_INPUT);
    // Maps a slave address to its record index. Records 2, 4 and 5 have address 0 and get no
    // entry, which is why address 12 leads to index 3.
    EXPECT_EQ(s.slaveAddressIndex, (std::map<uint32_t, uint32_t>{{10, 0}, {11, 1}, {12, 3}}));
}

TEST(Vx2Model, DoBlockingOnlyFlagsAnEarlierDigitalOutput) {
    ModelSetup s;
    s.AddObject({{0, 100}, {8, 20}});             // DO at 20
    s.AddObject({{0, 1}, {8, 21}});               // AI at 21
    s.AddObject({{0, 0}, {8, 22}, {17, 20}});     // DI blocking the DO
    s.AddObject({{0, 0}, {8, 23}, {17, 21}});     // DI naming the AI: nothing is flagged
    s.AddObject({{0, 0}, {8, 24}, {17, 25}});     // DI naming a later DO: nothing is flagged
    s.AddObject({{0, 100}, {8, 25}});
    LogCapture log("Binary_configureObjects");
    s.Build();
    auto* first = dynamic_cast<CSetupObjectDigitalOutput*>(s.objects->getObjectByInsertionIndex(0));
    // The blocking address 20 is looked up among slave addresses, and the output found there
    // stores the id of the digital input that blocks it.
    EXPECT_TRUE(first->IsDoBlockingEnabled());
    EXPECT_EQ(first->IndexOfBlockingDi(), s.objects->getObjectByInsertionIndex(2)->getSetupObjectId());
    EXPECT_EQ(log.Count("which is not a digital output"), 1u);
    // Records are handled in order, so the output at address 25 was not yet known when the input
    // naming it was converted. To be blocked, an output must come before its input.
    EXPECT_FALSE(dynamic_cast<CSetupObjectDigitalOutput*>(s.objects->getObjectByInsertionIndex(5))->IsDoBlockingEnabled());
}

TEST(Vx2Model, UnknownTypeKeepsLaterLinksRight) {
    ModelSetup s;
    s.AddObject({{0, 0}, {8, 1}, {4, 11}});
    s.AddObject({{0, 7}, {8, 2}, {4, 12}});  // unknown type
    s.AddObject({{0, 1}, {8, 3}, {4, 13}});
    s.AddObject({{0, 100}, {8, 4}, {4, 14}, {3, 2}});
    LogCapture log("Binary_configureObjects");
    s.Build();
    EXPECT_EQ(log.Count("unknown object type 7"), 1u);
    // The unknown record still takes a place, so insertion index and record index stay equal. If
    // it were dropped, the records after it would be linked to their neighbour's object.
    ASSERT_EQ(s.objects->getObjectCount(), 4u);

    std::unique_ptr<CSetupProtocol> slave(s.CreateSlaveProtocol(0));
    // The slave links are returned and belong to the caller. The master links further down are
    // attached to the protocol instead and are fetched from it as conf type 1.
    std::unique_ptr<CSetupSlaveObjects> links(s.configureSlaveObjectLinks(slave.get(), 0));
    ASSERT_EQ(links->getAnalogInputCount(), 1u);
    EXPECT_EQ(links->getAnalogInput(0)->object, s.objects->getObjectByInsertionIndex(2));
    EXPECT_EQ(links->getAnalogInput(0)->address, 3u);
    ASSERT_EQ(links->getDigitalOutputCount(), 1u);
    EXPECT_EQ(links->getDigitalOutput(0)->address, 4u);
    EXPECT_TRUE(links->getDigitalOutput(0)->isSelectCommandEnabled);
    // The unknown record must not show up as a digital input link either, so the count stays at
    // the one real input.
    EXPECT_EQ(links->getDigitalInputCount(), 1u);

    std::unique_ptr<CSetupProtocol> master(new CSetupProtocol(CSetupProtocol::EProtocol(5), 1, true, 0));
    LogCapture errors("NErrorLogger");
    s.configureMasterObjectLinks(master.get(), 0, 4);
    auto* mlinks = dynamic_cast<CSetupMasterObjects*>(master->GetConf(1));
    ASSERT_NE(mlinks, nullptr);
    EXPECT_EQ(mlinks->getAnalogInput(0).address, 13u);
    EXPECT_EQ(mlinks->getDigitalOutput(0).address, 14u);
    EXPECT_EQ(errors.Count("Warning: CVx2Setup::configureMasterObjectLinks unknown object type"), 1u);
    // Names fall back to the master address.
    EXPECT_EQ(master->GetObjectComment(s.objects->getObjectByInsertionIndex(2)->getSetupObjectId(), 1).GetObjectName(),
              "13");
}

TEST(Vx2Model, ForbiddenPortGetsCommentButNoLink) {
    ModelSetup s;
    // The bit set in byte 33 forbids port 1. The object then gets no link there, but its name and
    // slave address are still recorded on the protocol.
    s.AddObject({{0, 0}, {8, 1}, {33, 0x80}});
    s.SetAddressText(0, "named");
    s.Build();
    std::unique_ptr<CSetupProtocol> slave(s.CreateSlaveProtocol(1));
    std::unique_ptr<CSetupSlaveObjects> links(s.configureSlaveObjectLinks(slave.get(), 1));
    EXPECT_EQ(links->getDigitalInputCount(), 0u);
    const ObjectComment& c = slave->GetObjectComment(s.objects->getObjectByInsertionIndex(0)->getSetupObjectId(), 0);
    EXPECT_EQ(c.GetObjectName(), "named");
    EXPECT_EQ(c.GetSlaveAddress(), "1");
    EXPECT_EQ(slave->GetComment(), "protocol1");
}

TEST(Vx2Model, ChannelsAndProtocolsFromGeneratedFile) {
    TempDir dir;
    ModelSetup s;
    // Drops the two default ports from the constructor, so that the port records come from the
    // file alone.
    s.Ports() = CVx2SetupPort();
    s.ReadSetupFromBinaryFile(MakeFile("full", dir).c_str());
    s.Build();
    std::unique_ptr<CSetupChannel> channel(s.CreatePortChannel(0));
    EXPECT_EQ(channel->GetTimeoutRemoveCount(), 5u);
    EXPECT_EQ(channel->GetTimeoutRemoveTime(), 20u);
    EXPECT_EQ(channel->GetInitializationTimeout(), 30u);
    EXPECT_EQ(channel->redundancyGroupIndex, 0);
    std::unique_ptr<CSetupChannel> third(s.CreatePortChannel(2));
    EXPECT_EQ(third->redundancyGroupIndex, -1);

    std::unique_ptr<CSetupProtocol> slave(s.CreateSlaveProtocol(0));
    EXPECT_EQ(slave->GetType(), 2);
    EXPECT_EQ(slave->GetComment(), "port A");
    auto* conf = dynamic_cast<CSetupGeneralConf*>(slave->GetConf(0));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->GetLinkAddress(), 3u);
    EXPECT_EQ(conf->GetAsduAddress(), 4u);
    EXPECT_EQ(conf->GetPollingTimeoutMsec(), 500u);

    std::unique_ptr<CSetupProtocol> master(s.CreateMasterProtocol(1, 0));
    EXPECT_EQ(master->GetType(), 5);
    EXPECT_EQ(master->GetDeviceNr(), 1);
    EXPECT_TRUE(master->IsMaster());
    EXPECT_TRUE(master->minuteTimeSyncEnabled);
    // Index 102 is beyond the three ports of the file and stands for an internal device. It gets
    // type 255, PROTOCOL_VIRTUAL_MASTER, with no polling timeout and with time sync reception
    // turned off.
    std::unique_ptr<CSetupProtocol> internal(s.CreateMasterProtocol(102, 1));
    EXPECT_EQ(internal->GetType(), 255);
    auto* iconf = dynamic_cast<CSetupGeneralConf*>(internal->GetConf(0));
    EXPECT_EQ(iconf->GetPollingTimeoutMsec(), 0u);
    EXPECT_TRUE(iconf->IsTimeSyncReceivingDisabled());

    // Building the links is also what puts the object comments on the protocol, so this has to run
    // before the lookups below.
    std::unique_ptr<CSetupSlaveObjects> links(s.configureSlaveObjectLinks(slave.get(), 0));
    EXPECT_EQ(slave->GetObjectComment(s.objects->getObjectByInsertionIndex(1)->getSetupObjectId(), 1).GetComment(),
              "ai <Serial");
    EXPECT_EQ(slave->GetObjectComment(s.objects->getObjectByInsertionIndex(0)->getSetupObjectId(), 0).GetObjectName(),
              "IN1");
}

TEST(Vx2PortSetup, RecordCodes) {
    CVx2SetupPort ports;
    ports.setDefaults(2);
    // The wrapper works on the port record through a pointer. Its setters change the record
    // itself, which is why results are checked through ports, and the record must outlive the
    // wrapper.
    SerialPortSetupBin setup(&ports.GetPortSetupStruct(0));
    EXPECT_EQ(setup.GetTypeId(), 6001u);
    EXPECT_EQ(setup.GetBaudrate(), 9600u);
    // Code 0 and code 16, one above the 15 used for 921600, both fall back to 9600.
    for (uint16_t code : {0, 16}) {
        Vx2::PutU16(&ports.GetPortSetupStruct(0).bytes[0], code);
        EXPECT_EQ(setup.GetBaudRate(), 9600u);
    }
    setup.SetBaudRate(921600);
    EXPECT_EQ(ports.getBaudrate(0), 15u);
    setup.SetBaudrate(14400);
    EXPECT_EQ(ports.getBaudrate(0), 6u);
    // The value set is not the one read back: a request for 1 is reported as 2.
    setup.SetFlowControl(1);
    EXPECT_EQ(setup.GetFlowControl(), 2);
    // Values the record cannot express are replaced, not refused: parity 3 is stored as 0, and 3
    // stop bits read back as 1.
    setup.SetParity(3);
    EXPECT_EQ(ports.getParity(0), 0u);
    setup.SetParity(2);
    EXPECT_EQ(setup.GetParity(), 2);
    EXPECT_EQ(setup.GetDataBits(), 8);
    setup.SetDataBits(9);
    EXPECT_EQ(ports.GetPortSetupStruct(0).dataBits(), 0u);
    setup.SetDataBits(7);
    EXPECT_EQ(setup.GetDataBits(), 7);
    setup.SetStopBits(3);
    EXPECT_EQ(setup.GetStopBits(), 1);
    setup.SetStopBits(2);
    EXPECT_EQ(setup.GetStopBits(), 2);
    // Port names count from 1, so record 0 is port 1 and the second record prints as port 2.
    EXPECT_EQ(setup.GetName(), 1u);

    SerialPortSetupBin plain(&ports.GetPortSetupStruct(1));
    Vx2::PutU16(&ports.GetPortSetupStruct(1).bytes[4], 0);
    std::ostringstream os;
    plain.Print(os);
    EXPECT_EQ(os.str(), "Port number: 2, Serial port setup data: 9600 8N1 FC: None Echo: Off");
}

TEST(Vx2PortSetup, EchoSuppressionSurvivesTheGeneratedPort) {
    CVx2SetupPort ports;
    ports.setDefaults(1);
    // Bit 0x02 of byte 20 is the echo suppression flag. It is set in the raw record, so the
    // getter, the XML node and the configuration read back from that node can be checked in turn.
    ports.GetPortSetupStruct(0).bytes[20] = 0x02;
    SerialPortSetupBin setup(&ports.GetPortSetupStruct(0));
    EXPECT_TRUE(setup.GetSuppressEcho());
    SetupNode port = SetupNode::CreateTopNode("Port");
    setup.ToXml(port);
    EXPECT_STREQ(port.getChildNode("SuppressEcho").getText(), "1");
    libcpp::Configuration::SerialPortConfTemplate back(port);
    EXPECT_TRUE(back.GetEchoSuppress());
    EXPECT_EQ(back.GetBaudrate(), 9600u);
}

}  // namespace
}  // namespace lumox::test::setup
