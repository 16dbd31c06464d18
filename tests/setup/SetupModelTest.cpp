/*
 * Exercises the in-memory setup model through its public calls: typed objects, the master and
 * slave links to them, protocols with confs and comments, channels, and the base class that holds
 * the channels. Objects go into a CSetupObjects first, and the links then refer to the same
 * pointers. Object ids come from counters shared by the whole process, so the fixture resets them
 * before its tests. The tests also fix how failed lookups answer, which differs by class: link
 * getters throw, while protocol and conf lookups return null.
 */
#include "setup/SetupIface.h"

#include "port/SerialPortFinder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class ModelTest : public ::testing::Test {
protected:
    // The counters are static and outlive a test. Without the reset, expected ids such as 0 and 1
    // would depend on which tests ran earlier in the process.
    void SetUp() override { CSetupObjectBase::ResetAllIdCounters(); }
};

// Two numberings are at work. addObject returns a position shared by the kinds, here 0, 1, 2,
// while the id counts within one kind, so the second digital input has position 2 but id 1.
TEST_F(ModelTest, IdsCountPerKindAndInsertionIndexIsGlobal) {
    CSetupObjects objects;
    auto* di0 = new CSetupObjectDigitalInput(false, false, false, 0, 0, 0, 0, 0);
    auto* ai0 = new CSetupObjectAnalogInput(0, 0, 0, 0, 0, 0, 0, 0);
    auto* di1 = new CSetupObjectDigitalInput(false, false, false, 0, 0, 0, 0, 0);
    EXPECT_EQ(0u, objects.addObject(di0));
    EXPECT_EQ(1u, objects.addObject(ai0));
    EXPECT_EQ(2u, objects.addObject(di1));
    EXPECT_EQ(0u, di0->getSetupObjectId());
    EXPECT_EQ(0u, ai0->getSetupObjectId());
    EXPECT_EQ(1u, di1->getSetupObjectId());
    EXPECT_EQ(ai0, objects.getObjectByInsertionIndex(1));
    try {
        objects.getObjectByInsertionIndex(-1);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("CSetupObjects::getObjectByInsertionIndex()", e.what());
    }
    try {
        // Index 1 is past the end because just one analog input exists, even though three objects
        // are held.
        objects.getAnalogInput(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("CSetupObjects::getAnalogInput()", e.what());
    }
}

TEST_F(ModelTest, SecondSetupAfterResetGetsSameIds) {
    // SetUp runs once per test but this lambda runs twice, so it resets the counters itself.
    // Otherwise the second run would go on with 3, 4, 5 instead of giving 0, 1, 2 again.
    auto build = [] {
        CSetupObjectBase::ResetAllIdCounters();
        CSetupObjects objects;
        std::vector<unsigned> ids;
        for (int i = 0; i < 3; ++i) {
            auto* o = new CSetupObjectDigitalOutput(false);
            objects.addObject(o);
            ids.push_back(o->getSetupObjectId());
        }
        return ids;
    };
    EXPECT_EQ(build(), build());
}

TEST_F(ModelTest, IndexGettersThrowPastTheEnd) {
    CSetupObjects objects;
    auto* di = new CSetupObjectDigitalInput(false, false, false, 0, 0, 0, 0, 0);
    auto* ao = new CSetupObjectAnalogOutput(0, 0, 0);
    objects.addObject(di);
    objects.addObject(ao);
    // One container of each pair stays empty, to show that index 0 is already past the end when
    // nothing was added.
    CSetupMasterObjects master, emptyMaster;
    CSetupSlaveObjects slave, emptySlave;
    master.addDigitalInput(di, 1, 0, "1");
    master.addAnalogOutput(ao, 2, 0, 0, 1, 0, 1, false, 0, "2");
    slave.addDigitalInput(di, 1, 0);
    slave.addAnalogOutput(ao, 2, false, 0, 1);
    EXPECT_NO_THROW(master.getDigitalInput(0));
    EXPECT_THROW(master.getDigitalInput(1), std::out_of_range);
    EXPECT_THROW(master.getAnalogOutput(1), std::out_of_range);
    EXPECT_THROW(emptyMaster.getAnalogInput(0), std::out_of_range);
    EXPECT_THROW(emptyMaster.getCounterInput(0), std::out_of_range);
    EXPECT_THROW(emptyMaster.getDigitalOutput(0), std::out_of_range);
    EXPECT_NO_THROW(slave.getDigitalInput(0));
    EXPECT_THROW(slave.getDigitalInput(1), std::out_of_range);
    EXPECT_THROW(slave.getAnalogOutput(-1), std::out_of_range);
    EXPECT_THROW(emptySlave.getAnalogInput(0), std::out_of_range);
    EXPECT_THROW(emptySlave.getCounterInput(0), std::out_of_range);
    EXPECT_THROW(emptySlave.getDigitalOutput(0), std::out_of_range);

    CSetupOperands operands;
    EXPECT_THROW(operands.getOperandCode(0), std::out_of_range);
    operands.addOperand(7, new CSetupOperandSourceBase(9));
    EXPECT_EQ(7, operands.getOperandCode(0));
    EXPECT_EQ(9, operands.getOperandSource(0)->getValue());
    EXPECT_THROW(operands.getOperandSource(1), std::out_of_range);

    CSetupMainModule module(3);
    // Record kinds are indexed separately. Adding one record through AddRecord2 makes index 0
    // valid for GetRecord2, while GetRecordMixed(0) still throws.
    EXPECT_THROW(module.GetRecord7(0), std::out_of_range);
    module.AddRecord2(1, 2);
    EXPECT_EQ(2, module.GetRecord2(0).b);
    EXPECT_THROW(module.GetRecord2(1), std::out_of_range);
    EXPECT_THROW(module.GetRecordMixed(0), std::out_of_range);
}

TEST_F(ModelTest, LookupsFindTheFirstMatchOrThrow) {
    CSetupObjects objects;
    auto* a = new CSetupObjectAnalogOutput(0, 0, 0);
    auto* b = new CSetupObjectAnalogOutput(0, 0, 0);
    objects.addObject(a);
    objects.addObject(b);
    CSetupMasterObjects master;
    // Both links carry address 5 on purpose, so the address lookup has two candidates and must
    // return the one added first. The id lookup still reaches the second, whose id is 1.
    master.addAnalogOutput(a, 5, 0, 0, 1, 0, 1, false, 0, "");
    master.addAnalogOutput(b, 5, 0, 0, 1, 0, 1, false, 0, "");
    EXPECT_EQ(a, master.getAnalogOutputByAddress(5)->object);
    EXPECT_EQ(b, master.getAnalogOutputBySetupObjectId(1)->object);
    try {
        master.getDigitalInputBySetupObjectId(0);
        FAIL();
    } catch (const CSetupMasterObjects::ObjectNotFound& e) {
        EXPECT_STREQ("Object not found", e.what());
    }
    CSetupSlaveObjects slave;
    EXPECT_THROW(slave.getDigitalOutputByAddress(1), CSetupSlaveObjects::ObjectNotFound);
}

TEST_F(ModelTest, ProtocolConfsAndComments) {
    CSetupProtocol p(CSetupProtocol::PROTOCOL_MODBUS_MASTER, 1, true, 0);
    auto* g0 = new CSetupGeneralConf(1, 0, 0, 0, false, false, 0, false, 100, 0, 0, 0, 0, 0, 0, false);
    auto* g1 = new CSetupGeneralConf(2, 0, 0, 0, false, false, 0, false, 100, 0, 0, 0, 0, 0, 0, false);
    p.AddConf(g0);
    // A conf of another type sits between the two general ones. It shows that GetConf counts
    // within a type: position 1 of type 0 is g1, though it was added third. A missing position or
    // type gives null.
    p.AddConf(new CSetupMasterObjects);
    p.AddConf(g1);
    EXPECT_EQ(g0, p.GetConf(0));
    EXPECT_EQ(g1, p.GetConf(1u, 0));
    EXPECT_EQ(nullptr, p.GetConf(2u, 0));
    EXPECT_EQ(nullptr, p.GetConf(2));
    EXPECT_EQ(2u, p.CountConf(0));

    p.SetObjectComment(0, 0, ObjectComment("a", "1", "first"));
    // The pair of numbers is the same as in the call above, so "second" replaces "first". Changing
    // just the second number, as the next call does, makes a separate entry.
    p.SetObjectComment(0, 0, ObjectComment("b", "2", "second"));
    p.SetObjectComment(0, 1, ObjectComment("ai", "3", "analog"));
    EXPECT_EQ("second", p.GetObjectComment(0, 0).GetComment());
    EXPECT_EQ("analog", p.GetObjectComment(0, 1).GetComment());
    try {
        p.GetObjectComment(0, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ObjectComment not found", e.what());
    }
}

TEST_F(ModelTest, ProtocolOutputFollowsItsType) {
    auto general = [] { return new CSetupGeneralConf(3, 2, 7, 3, true, false, 10, false, 500, 0, 0, 0, 0, 0, 0, false); };
    CSetupProtocol icmp(CSetupProtocol::PROTOCOL_ICMP, 0, true, 0);
    icmp.AddConf(general());
    CSetupProtocol modbus(CSetupProtocol::PROTOCOL_MODBUS_MASTER, 0, true, 0);
    modbus.AddConf(general());
    modbus.SetComment("my_modbus_device");
    std::ostringstream a, b;
    a << icmp;
    // boolalpha is inserted after the protocol, so the "true" expected below comes from the
    // protocol's own output and not from this manipulator.
    b << modbus << std::boolalpha << 1;
    EXPECT_EQ(std::string::npos, a.str().find("GetLinkAddress"));
    EXPECT_NE(std::string::npos, a.str().find("GetPollingTimeoutMsec: 500\nGetCommDelayMsec: 10\n"));
    EXPECT_NE(std::string::npos, b.str().find("GetLinkAddress: 3\nIsTimeSyncForwarding: true\n"));
    EXPECT_EQ(std::string::npos, b.str().find("GetAsduAddress"));
    // Underscores are printed as spaces, but the stored comment keeps them, as the last check
    // shows.
    EXPECT_NE(std::string::npos, b.str().find("GetComment: my modbus device\n"));
    EXPECT_EQ("my_modbus_device", modbus.GetComment());
}

TEST_F(ModelTest, SlaveOutputShowsDoubleCommandFalseAndAoSubTypeTwice) {
    CSetupObjects objects;
    auto* d = new CSetupObjectDigitalOutput(true);
    auto* a = new CSetupObjectAnalogOutput(4, 0, 100);
    objects.addObject(d);
    objects.addObject(a);
    CSetupSlaveObjects slave;
    slave.addDigitalOutput(d, 10, 45, true);
    slave.addAnalogOutput(a, 11, false, 0, 10);
    std::ostringstream os;
    os << slave;
    EXPECT_NE(std::string::npos, os.str().find("isDoubleCommand: false"));
    // One fragment spans five lines, so their order is part of the expected format and a line
    // inserted between them breaks the match.
    EXPECT_NE(std::string::npos, os.str().find("address: 11\nsubType: 0\nrawMin: 0\nrawMax: 10\nsubType: 0\n"));
}

TEST_F(ModelTest, ChannelBasics) {
    CSetupChannel channel(1, 2, 3, false, -1, false);
    try {
        // A channel answers this from its protocols, so it throws while it has none. GetProtocol,
        // in contrast, returns null for an index it does not hold, negative ones included.
        channel.IsMaster();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("no cSetupProtocols", e.what());
    }
    EXPECT_EQ(nullptr, channel.GetProtocol(0));
    channel.AddProtocol(new CSetupProtocol(CSetupProtocol::PROTOCOL_IEC104_SLAVE, 0, false, 0));
    EXPECT_FALSE(channel.IsMaster());
    EXPECT_EQ(nullptr, channel.GetProtocol(-1));
}

TEST(ProtocolTypeName, EveryCode) {
    // The codes have gaps, and a code without a name must give an empty string instead of failing:
    // 38, 39, 40 and 100 do so, as do 17, 1000 and -1.
    const std::pair<int, const char*> table[] = {
        {0, "PROTOCOL_IEC101_UB_SLAVE"}, {1, "PROTOCOL_IEC101_UB_MASTER"}, {2, "PROTOCOL_IEC101_B"},
        {3, "PROTOCOL_IEC103_MASTER"},   {4, "PROTOCOL_IEC104_SLAVE"},     {5, "PROTOCOL_MODBUS_MASTER"},
        {6, "PROTOCOL_LUMOX_MASTER"},    {7, "PROTOCOL_SPABUS_MASTER"},    {8, "PROTOCOL_IEC61850_CLIENT"},
        {9, "PROTOCOL_IEC104_MASTER"},   {10, "PROTOCOL_IEC62056_MASTER"}, {11, "PROTOCOL_IEC62056_SLAVE"},
        {12, "PROTOCOL_GPRS_MODEM"},     {13, "PROTOCOL_EVENT_GENERATOR"}, {14, "PROTOCOL_SMS"},
        {15, "PROTOCOL_MODBUS_SLAVE"},   {16, "PROTOCOL_ICMP"},            {34, "PROTOCOL_OPC_UA"},
        {37, "PROTOCOL_DALI"},           {38, ""},                         {39, ""},
        {40, ""},                        {100, ""},                        {200, "PROTOCOL_GWMODULE"},
        {255, "PROTOCOL_VIRTUAL_MASTER"}, {300, "PROTOCOL_VX3_RTC_MASTER"}, {310, "PROTOCOL_PNXXA_MASTER"},
        {400, "PROTOCOL_WEBSERVER"},     {401, "PROTOCOL_TRANSPARENT"},    {402, "PROTOCOL_NONE"},
        {1000, ""},                      {17, ""},                          {-1, ""},
    };
    for (const auto& [code, name] : table)
        EXPECT_EQ(name, ProtocolTypeName(static_cast<CSetupProtocol::EProtocol>(code))) << code;
    EXPECT_EQ(26223, GetProgramBuildNumber());
}

// A minimal concrete setup for the interface's own behaviour.
class TestSetup : public CSetupBase {
public:
    bool ReadSetupFromBinaryFile(const char*) override { return true; }
    void fillGatewaySetupStructures() override {}
    void ResetSetupToDefaults() override {}
    bool IsChannelTimeSyncIgnored() override { return false; }
    unsigned GetGeneralModeBits() override { return 0; }
    CSetupChannel* GetSystemChannel() override { return nullptr; }
    unsigned GetQnvVersion() override { return 0; }
    SetupNode& GetSetupNode() override { throw std::logic_error("none"); }
    // Fills the inherited channel list directly, in place of the file reading that is stubbed out
    // above.
    void Add(CSetupChannel* c) { channels.push_back(c); }
};

TEST(SetupBase, SetupTextLeavesOutNoneAndFormulaChannelsAndGetChannelThrows) {
    TestSetup setup;
    EXPECT_THROW(setup.GetChannel(0), std::out_of_range);
    auto* empty = new CSetupChannel(0, 0, 0, false, -1, false);
    auto* none = new CSetupChannel(0, 0, 0, false, -1, false);
    none->AddProtocol(new CSetupProtocol(CSetupProtocol::PROTOCOL_NONE, 0, false, 0));
    setup.Add(empty);
    setup.Add(none);
    // Neither the channel without a protocol nor the one with PROTOCOL_NONE leaves text of its
    // own, so a single newline remains.
    EXPECT_EQ("\n", setup.GetSetupText());
    std::ostringstream all;
    // Print does not leave the NONE channel out, which proves that the channel was really added
    // before the check above.
    setup.Print(all);
    EXPECT_NE(std::string::npos, all.str().find("GetType: 402"));
    EXPECT_THROW(setup.GetChannel(2), std::out_of_range);
    EXPECT_EQ(0, setup.GetTimeSyncCorrectionMs(3));
}

TEST(SetupBase, PortFinderKeepsTheFirstAndRefusesNull) {
    TestSetup setup;
    auto* first = new Gateway::Port::FixedSerialPortFinder("/dev/ttyS1");
    setup.SetPortFinder(1, first);
    // Port 1 already has a finder, so this one must not replace it. The pointer handed out for a
    // port therefore stays the same after a repeated call.
    setup.SetPortFinder(1, new Gateway::Port::FixedSerialPortFinder("/dev/ttyS9"));
    EXPECT_EQ(first, setup.GetPortFinder(1));
    EXPECT_THROW(setup.SetPortFinder(2, nullptr), std::exception);
    // The factory returns a raw pointer that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<CSetupProtocol> rtc(setup.CreateRtcMasterProtocol());
    EXPECT_EQ(300, rtc->GetType());
    EXPECT_EQ("RtcMaster", rtc->GetComment());
    EXPECT_EQ(500u, static_cast<CSetupGeneralConf*>(rtc->GetConf(0))->GetPollingTimeoutMsec());
}

}  // namespace
