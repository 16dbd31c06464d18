// The protocol factory: the type table, registered constructors, variants and the rules of
// the GPRS modem and the DALI registry.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ChannelDoubles.h"
#include "ProtocolDoubles.h"
#include "protocol/CProtocolIec.h"
#include "protocol/ProtocolFactory.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "xmlconfig/XmlExceptions.h"

using lumox::test::FakeChannel;
using lumox::test::FakeGateway;
using lumox::test::LogCapture;
using P = CSetupProtocol;

namespace {

// A protocol made by a test constructor: it remembers who made it and with what.
class MadeProtocol : public Channel2Protocol {
public:
    // Copies what the tests look at out of the arguments while the call runs. The node name is
    // read only when the node isn't empty.
    MadeProtocol(const ProtocolFactory::Arguments& a, std::string maker)
        : Channel2Protocol(a.channel, a.setupProtocol, a.node),
          maker(std::move(maker)),
          gotSetup(a.setupProtocol != nullptr),
          setupNodeName(a.setupNode.isEmpty() ? "" : a.setupNode.getName()) {}
    ProcessReturnValue Process() override { return Nothing; }
    std::string maker;
    // False for types whose constructor the factory calls without the setup protocol; the case
    // table below lists which.
    bool gotSetup;
    std::string setupNodeName;
};

// The lambda keeps its own copy of name, because the registry holds it long after this call has
// returned. The explicit return type turns the new object into the CProtocol pointer that a
// constructor has to return; whoever calls Create then owns it.
ProtocolFactory::Constructor Maker(const std::string& name) {
    return [name](const ProtocolFactory::Arguments& a) -> CProtocol* { return new MadeProtocol(a, name); };
}

// Every code of the table with a class other than the IEC adapter.
const P::EProtocol kRegistered[] = {
    P::PROTOCOL_MODBUS_MASTER, P::PROTOCOL_LUMOX_MASTER,   P::PROTOCOL_SPABUS_MASTER, P::PROTOCOL_IEC61850_CLIENT,
    P::PROTOCOL_IEC62056_MASTER, P::PROTOCOL_IEC62056_SLAVE, P::PROTOCOL_GPRS_MODEM,  P::PROTOCOL_EVENT_GENERATOR,
    P::PROTOCOL_SMS,            P::PROTOCOL_MODBUS_SLAVE,   P::PROTOCOL_ICMP,         P::PROTOCOL_OPC_UA,
    P::PROTOCOL_DALI,           P::PROTOCOL_JQTIO,          P::PROTOCOL_DNP3_MASTER,  P::PROTOCOL_WEBSERVER,
};

// The registry of constructors is static, so what one test registers would be seen by the next.
// SetUp fills it and TearDown empties it again, while the factory object itself belongs to each
// test.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each constructor is labelled with the name of its type, so a made object tells which
        // entry was used.
        for (P::EProtocol type : kRegistered) ProtocolFactory::Register(type, Maker(ProtocolTypeName(type)));
        // Nothing exists at this path yet, so the modem can be built until a test writes the file.
        factory.SetCdmaChatPath((dir / "cdma_chat").string());
    }
    void TearDown() override {
        // The protocols go first, while the channel, the setups and the registry they were made
        // with still exist.
        made.clear();
        for (P::EProtocol type : kRegistered) ProtocolFactory::Unregister(type);
        // The locator is shared by the whole process; names left in it would reach the next test.
        Gateway::ObjectLocator::Clear();
    }

    // Builds one protocol through the factory. The fixture owns both the setup and the result, so
    // the returned pointer is only for looking at. A null result is passed on and not stored.
    CProtocol* Create(P::EProtocol type, unsigned subVersion = 0, bool master = true) {
        setups.push_back(std::make_unique<CSetupProtocol>(type, 1, master, subVersion));
        CProtocol* p = factory.Create(&channel, setups.back().get(), device);
        if (p != nullptr) made.emplace_back(p);
        return p;
    }

    lumox::test::TempDir dir;
    FakeGateway gateway;
    SetupNode device = XmlConfig::XMLNodeExt("<Device><Protocol><Type>x</Type></Protocol></Device>");
    // Built from the gateway, so it must be declared after it. The name "ch1" comes back in the
    // factory's log text and in the logger "test.ch1".
    FakeChannel channel{gateway, "ch1", XmlConfig::XMLNodeExt("<Channel/>")};
    ProtocolFactory factory;
    std::vector<std::unique_ptr<CSetupProtocol>> setups;
    // Declared last so that it is destroyed first, before the setups, the factory and the channel.
    std::vector<std::unique_ptr<CProtocol>> made;
};

TEST_F(FactoryTest, EveryListedCodeBuildsWhatTheTableSays) {
    LogCapture log("Gateway.ProtocolFactory");
    struct Case {
        int code;
        const char* outcome;  // "iec", "made", "invalid", "silent"
        // Checked only for "made" rows, against gotSetup of the object.
        bool setupPassed;
    };
    const Case cases[] = {
        {0, "iec", true},      {1, "iec", true},      {2, "iec", true},      {3, "iec", true},
        {4, "iec", true},      {5, "made", true},     {6, "made", false},    {7, "made", true},
        {8, "made", true},     {9, "iec", true},      {10, "made", true},    {11, "made", true},
        {12, "made", false},   {13, "made", true},    {14, "made", true},    {15, "made", false},
        {16, "made", false},   {34, "made", false},   {37, "made", false},   {39, "made", false},
        {40, "made", false},   {200, "invalid", false}, {255, "invalid", false}, {300, "invalid", false},
        {310, "invalid", false}, {400, "made", true},  {401, "silent", false}, {402, "silent", false},
        {1000, "iec", true},
    };
    // Ties the rows to the production list: a code added there without a row here fails this line.
    ASSERT_EQ(protocol::ListedProtocolTypes().size(), std::size(cases));
    for (const Case& c : cases) {
        const auto type = static_cast<P::EProtocol>(c.code);
        // The count is taken before Create, so the check at the end of the loop sees only what
        // this code added to the log.
        const std::size_t invalidBefore = log.Count("Invalid protocol type: ");
        CProtocol* p = Create(type);
        const std::string outcome = c.outcome;
        if (outcome == "iec") {
            EXPECT_NE(dynamic_cast<CProtocolIec*>(p), nullptr) << c.code;
        } else if (outcome == "made") {
            auto* m = dynamic_cast<MadeProtocol*>(p);
            // Must stop the test on null, as the next lines use the object.
            ASSERT_NE(m, nullptr) << c.code;
            EXPECT_EQ(m->maker, ProtocolTypeName(type)) << c.code;
            EXPECT_EQ(m->gotSetup, c.setupPassed) << c.code;
            EXPECT_EQ(m->setupNodeName, "Device") << c.code;
        } else {
            EXPECT_EQ(p, nullptr) << c.code;
            // "invalid" and "silent" both return null and differ only in the log: one message with
            // the number, or none.
            EXPECT_EQ(log.Count("Invalid protocol type: " + std::to_string(c.code)), outcome == "invalid" ? 1u : 0u)
                << c.code;
        }
        if (outcome != "invalid") { EXPECT_EQ(log.Count("Invalid protocol type: "), invalidBefore) << c.code; }
    }
}

TEST_F(FactoryTest, UnknownCodesAreInvalidAndNamesFollowTheTable) {
    LogCapture log("Gateway.ProtocolFactory");
    // 17 isn't a listed code, and it gets the same message as listed codes such as 200.
    EXPECT_EQ(Create(static_cast<P::EProtocol>(17)), nullptr);
    EXPECT_EQ(log.Count("Invalid protocol type: 17"), 1u);
    EXPECT_EQ(ProtocolTypeName(P::PROTOCOL_VX3_RTC_MASTER), "PROTOCOL_VX3_RTC_MASTER");
    EXPECT_EQ(ProtocolTypeName(P::PROTOCOL_TRANSPARENT), "PROTOCOL_TRANSPARENT");
    // These codes are listed, and codes 39 and 40 can be built, yet the table has no name for
    // them.
    for (int code : {39, 40, 1000}) EXPECT_EQ(ProtocolTypeName(static_cast<P::EProtocol>(code)), "") << code;
}

TEST_F(FactoryTest, ChannelClassesOfTheTable) {
    using C = protocol::ProtocolTypeInfo::Channel;
    // The info comes straight from the table by code; no factory, setup or registered constructor
    // takes part.
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_IEC104_MASTER).channel, C::CChannel);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_TRANSPARENT).channel, C::CChannel);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_IEC61850_CLIENT).channel, C::CChannel);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_MODBUS_MASTER).channel, C::Channel3WithRedundantPorts);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_DALI).channel, C::DaliChannel);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_NONE).channel, C::Channel2);
    EXPECT_EQ(protocol::GetProtocolTypeInfo(P::PROTOCOL_DNP3_MASTER).channel, C::Channel2);
}

TEST_F(FactoryTest, ModbusSubVersionsChooseTheirClasses) {
    // A variant is tied to a type and a sub-version. Create looks for that pair first and falls
    // back to the plain constructor, so 13 and 14 get their own classes while 15 and 0 get
    // "ModbusMaster".
    ProtocolFactory::RegisterVariant(P::PROTOCOL_MODBUS_MASTER, 13, Maker("ModbusMasterVip"));
    ProtocolFactory::RegisterVariant(P::PROTOCOL_MODBUS_MASTER, 14, Maker("ModbusMasterIki"));
    // Replaces the constructor from SetUp, whose label would be the type name and not
    // "ModbusMaster".
    ProtocolFactory::Register(P::PROTOCOL_MODBUS_MASTER, Maker("ModbusMaster"));
    const std::map<unsigned, std::string> expected = {
        {13, "ModbusMasterVip"}, {14, "ModbusMasterIki"}, {15, "ModbusMaster"}, {0, "ModbusMaster"}};
    for (const auto& [sub, name] : expected) {
        auto* m = dynamic_cast<MadeProtocol*>(Create(P::PROTOCOL_MODBUS_MASTER, sub));
        ASSERT_NE(m, nullptr) << sub;
        EXPECT_EQ(m->maker, name) << sub;
    }
}

TEST_F(FactoryTest, ATypeNotInThisBuildIsLoggedOnceAndSkipped) {
    LogCapture log("Gateway.ProtocolFactory");
    // The type stays in the table and only its constructor goes, which is a different case from an
    // unknown code.
    ProtocolFactory::Unregister(P::PROTOCOL_DNP3_MASTER);
    EXPECT_FALSE(ProtocolFactory::IsRegistered(P::PROTOCOL_DNP3_MASTER));
    EXPECT_EQ(Create(P::PROTOCOL_DNP3_MASTER), nullptr);
    EXPECT_EQ(Create(P::PROTOCOL_DNP3_MASTER), nullptr);
    // Two attempts, one message. The text names the channel, so the log shows where the setup
    // asked for the type.
    EXPECT_EQ(log.Count("is not in this build; channel 'ch1'"), 1u);
    EXPECT_EQ(log.Count("Invalid protocol type"), 0u);
    // The rest of the setup still runs.
    EXPECT_NE(Create(P::PROTOCOL_MODBUS_SLAVE), nullptr);
}

TEST_F(FactoryTest, GprsModemIsNotMadeWhenTheCdmaChatFileExists) {
    // This message goes to the channel's logger, not to the factory's.
    LogCapture log("test.ch1");
    EXPECT_NE(Create(P::PROTOCOL_GPRS_MODEM), nullptr);
    // An empty file is enough, as only its existence counts. The modem was built a moment before
    // with the same path, so the check is made at each Create.
    dir.Write("cdma_chat", "");
    EXPECT_EQ(Create(P::PROTOCOL_GPRS_MODEM), nullptr);
    EXPECT_EQ(log.Count("CDMA chat file found"), 1u);
}

TEST_F(FactoryTest, DaliRegistryExistsFromTheFirstDaliMasterUntilTheFactoryEnds) {
    // A factory of its own is needed because the fixture's one outlives the test body, and the
    // registry must be seen to end with its factory.
    auto own = std::make_unique<ProtocolFactory>();
    // The fixture's factory already exists here, so making a factory doesn't create the registry;
    // the first DALI master does.
    EXPECT_EQ(protocol::GetDaliRegistry(), nullptr);
    setups.push_back(std::make_unique<CSetupProtocol>(P::PROTOCOL_DALI, 1, true, 0));
    made.emplace_back(own->Create(&channel, setups.back().get(), device));
    ASSERT_NE(protocol::GetDaliRegistry(), nullptr);
    EXPECT_TRUE(protocol::GetDaliRegistry()->empty());
    // The protocol in made is still alive at this point, so the registry follows the factory and
    // not the masters.
    own.reset();
    EXPECT_EQ(protocol::GetDaliRegistry(), nullptr);
}

TEST_F(FactoryTest, TypeFromTheNodeWithoutASetupProtocol) {
    // With a constructor in place, the null below can't come from a missing registration. NONE
    // isn't in kRegistered, so TearDown won't remove it and the test has to do so itself.
    ProtocolFactory::Register(P::PROTOCOL_NONE, Maker("none"));  // 402 stays silent all the same
    const SetupNode other = XmlConfig::XMLNodeExt("<Other/>");
    // Without a setup protocol the node decides: an element named Other gives NONE, while a
    // Channel element or a Device without a Protocol throws.
    EXPECT_EQ(ProtocolFactory::TypeOf(nullptr, other), P::PROTOCOL_NONE);
    EXPECT_EQ(factory.Create(&channel, nullptr, other), nullptr);
    ProtocolFactory::Unregister(P::PROTOCOL_NONE);

    const SetupNode noProtocol = XmlConfig::XMLNodeExt("<Device/>");
    EXPECT_THROW(factory.Create(&channel, nullptr, noProtocol), XmlConfig::EmptyNodeException);
    const SetupNode noDevice = XmlConfig::XMLNodeExt("<Channel/>");
    EXPECT_THROW(factory.Create(&channel, nullptr, noDevice), XmlConfig::EmptyNodeException);
}

TEST_F(FactoryTest, AConstructorErrorLeavesCreate) {
    // Takes the place of the SetUp constructor and is removed with the other types in TearDown.
    // Create has to let the exception through and not turn it into a null result.
    ProtocolFactory::Register(P::PROTOCOL_ICMP, [](const ProtocolFactory::Arguments&) -> CProtocol* {
        throw std::runtime_error("no pinger");
    });
    EXPECT_THROW(Create(P::PROTOCOL_ICMP), std::runtime_error);
}

}  // namespace
