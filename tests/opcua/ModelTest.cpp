// The model on test doubles: the type nodes with their properties and methods, the cabinet and
// feeders built from the structural objects, the method builder and the child lookup, and the
// cabinet's "Reset".
#include "ServerFixture.h"

#include "opcua/Contexts.h"
#include "opcua/MethodNodes.h"
#include "opcua/NodeIds.h"
#include "opcua/Properties.h"
#include "opcua/ServerContext.h"
#include "opcua/Sunset.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::LogCapture;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::ObjectXml;
using lumox::test::opcua::Ns1;
using lumox::test::opcua::Ns2;
using lumox::test::opcua::ServerFixture;

namespace {

// Numeric ids only: any other identifier kind compares unequal, even to itself. The kinds are
// checked before the numbers because identifier is a union, and its numeric member means something
// only for a numeric id.
bool Same(const UA_NodeId& a, const UA_NodeId& b) {
    return a.namespaceIndex == b.namespaceIndex && a.identifierType == UA_NODEIDTYPE_NUMERIC &&
           b.identifierType == UA_NODEIDTYPE_NUMERIC && a.identifier.numeric == b.identifier.numeric;
}

// The feeder index decides what the server builds from the object: 0 gives a cabinet, 1 and 2 give
// feeders. FeederCtx and Position are fixed, and the tests that expect "ST_Fx" and 3 rely on them.
std::string Structural(const std::string& id, uint32_t nodeId, int feeder, const std::string& name) {
    return ObjectXml("ST", id, nodeId,
                     "<InUse>1</InUse><FeederIdx>" + std::to_string(feeder) + "</FeederIdx><BrowseName>" + name +
                         "</BrowseName><FeederCtx>ST_Fx</FeederCtx><Position>3</Position>");
}

// Settings are process-wide, while the server belongs to one test. Whatever a test wants the setup
// to see, a setting or a layout file, has to be in place before f.Make. The helpers below Ua()
// work only after that call, because they go through f.server.
class ModelTest : public ::testing::Test {
protected:
    // Erases the keys that only some tests set as well, so a start count or device id cannot leak
    // into a test that expects the fallback. It also runs when an ASSERT ends a test early.
    ~ModelTest() override {
        auto& settings = Gateway::System::Settings::Instance();
        for (const char* key : {"device-id", "total-start-count-value", "latitude", "longitude"}) settings.Erase(key);
    }
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("latitude", boost::any(59.41178));
        settings.Set("longitude", boost::any(24.684477));
    }
    UA_Server* Ua() { return f.server->GetServer(); }

    // The child reached by `reference` with the browse name, or ns=0;i=0.
    UA_NodeId Child(const UA_NodeId& start, uint32_t reference, UA_UInt16 ns, const char* name) {
        // The lookup reports Good for a missing child too and then leaves the out value alone.
        // Starting from the null id is what lets callers tell "not there" from "found".
        UA_NodeId out = UA_NODEID_NUMERIC(0, 0);
        EXPECT_EQ(FindChildByBrowseName(Ua(), out, reference, ns, name, start), UA_STATUSCODE_GOOD);
        return out;
    }
    // T must be the exact C type of the property: the bytes are copied without a look at the
    // variant's type, so a wider T would read past the value. A property without data gives T{}
    // after the status check.
    template <class T>
    T Scalar(const UA_NodeId& node, const char* property) {
        UA_Variant value{};
        T out{};
        EXPECT_EQ(ServerDetail::GetPropertyValueVariant(Ua(), property, &node, &value, nullptr), UA_STATUSCODE_GOOD)
            << property;
        if (value.data != nullptr) std::memcpy(&out, value.data, sizeof(T));
        UA_Variant_clear(&value);
        return out;
    }
    // A property that is missing or cannot be read comes back as an empty string without failing
    // the test, so compare only with non-empty text.
    std::string Text(const UA_NodeId& node, const char* property) {
        std::string out;
        UA_Variant value{};
        if (ServerDetail::GetPropertyValueVariant(Ua(), property, &node, &value, nullptr) == UA_STATUSCODE_GOOD &&
            value.data != nullptr) {
            const auto* s = static_cast<const UA_String*>(value.data);
            // A UA_String carries its length and has no terminating zero, so the length has to be
            // passed. The copy is made before the variant is cleared, which frees the bytes.
            out.assign(reinterpret_cast<const char*>(s->data), s->length);
        }
        UA_Variant_clear(&value);
        return out;
    }

    ServerFixture f;
    // Picked once per test, so a test that calls Make twice starts its second server on the same
    // port.
    uint16_t port = lumox::test::FreePortNumber();
};

TEST_F(ModelTest, TypesCarryTheirPropertiesAndMethods) {
    f.Make(ChannelXml(port, "<ControllerId>C-1</ControllerId>"));
    ASSERT_TRUE(f.server->IsConfigured());
    struct Case {
        uint32_t type;
        const char* property;
    };
    // 46 is the HasProperty reference and the properties are named in namespace 1. Found means
    // "not the null id", since the ids of the property nodes are not fixed here.
    for (const Case& c : {Case{NodeIds::JqtVariableType, "AlarmValidTime"}, Case{NodeIds::JqtVariableType, "Flags"},
                          Case{NodeIds::CabinetType, "ControllerId"}, Case{NodeIds::CabinetType, "Pos"},
                          Case{NodeIds::FeederType, "FeederIdx"}})
        EXPECT_FALSE(Same(Child(Ns2(c.type), 46, 1, c.property), UA_NODEID_NUMERIC(0, 0))) << c.property;
    EXPECT_TRUE(Same(Child(Ns2(NodeIds::CabinetType), 47, 2, "Reset"), Ns2(NodeIds::Reset)));
    // 47 is HasComponent, and the methods are named in namespace 2, unlike the properties. Type
    // and object must lead to the same method id: the object refers to the type's method node and
    // has no copy of its own.
    for (const auto& [id, name] : {std::pair<uint32_t, const char*>{NodeIds::LuxControl, "LuxControl"},
                                   {NodeIds::TimeControl, "TimeControl"}, {NodeIds::RuleRemove, "RuleRemove"},
                                   {NodeIds::RemoveAll, "RemoveAll"}}) {
        EXPECT_TRUE(Same(Child(Ns2(NodeIds::RulesType), 47, 2, name), Ns2(id))) << name;
        // The Rules object offers the methods of its type.
        EXPECT_TRUE(Same(Child(Ns2(NodeIds::Rules), 47, 2, name), Ns2(id))) << name;
    }
}

TEST_F(ModelTest, CabinetAndFeedersFromTheStructuralObjects) {
    // Must come before Make, which reads the count while it builds the cabinet's properties.
    Gateway::System::Settings::Instance().Set("total-start-count-value", 12u);
    // Opened before Make as well, because the lines counted below are logged during the setup.
    LogCapture log("test.opcua");
    // The cabinet stands between the two feeders on purpose: a feeder listed before its cabinet
    // must be built too.
    f.Make(ChannelXml(port, "<ControllerId>CTRL-7</ControllerId>",
                      Structural("ST_feeder_1", 2, 1, "Feeder1") + Structural("ST_cabinet", 1, 0, "Cabinet") +
                          Structural("ST_feeder_2", 3, 2, "Feeder2")));
    ASSERT_TRUE(f.server->IsConfigured()) << testing::PrintToString(log.Lines());
    const UA_NodeId kvtn = Ns2(NodeIds::KvtnFolder);
    EXPECT_TRUE(Same(Child(kvtn, 35, 1, "Cabinet"), Ns1(1)));
    EXPECT_TRUE(Same(Child(kvtn, 35, 1, "Feeder1"), Ns1(2)));
    EXPECT_TRUE(Same(Child(kvtn, 35, 1, "Feeder2"), Ns1(3)));
    // Has to match the logged text letter for letter.
    EXPECT_EQ(log.Count("Strcutural ids count: 3"), 1u);
    EXPECT_EQ(log.Count("TX in setup: 1 feeder idx: 0 node id: ns=1;i=1 parent node id: ns=2;i=50000"), 1u);

    // The cabinet: its common properties from the setup, the controller's from the settings.
    EXPECT_EQ(Text(Ns1(1), "Type"), "ST");
    EXPECT_EQ(Text(Ns1(1), "FeederCtx"), "ST_Fx");
    // The setup's Position element appears as the property "Pos", an Int16.
    EXPECT_EQ(Scalar<UA_Int16>(Ns1(1), "Pos"), 3);
    EXPECT_EQ(Text(Ns1(1), "ControllerId"), "CTRL-7");
    EXPECT_EQ(Text(Ns1(1), "Version"), "7.0.4");
    EXPECT_EQ(Text(Ns1(1), "RulesTimezone"), "Europe/Tallinn");
    EXPECT_DOUBLE_EQ(Scalar<double>(Ns1(1), "Latitude"), 59.41178);
    EXPECT_DOUBLE_EQ(Scalar<double>(Ns1(1), "Longitude"), 24.684477);
    EXPECT_EQ(Scalar<UA_UInt32>(Ns1(1), "AppStartCount"), 12u);
    EXPECT_EQ(Scalar<UA_UInt32>(Ns1(1), "PeriodicDataIntervalSeconds"), 600u);
    // The property counts seconds and the periodic context milliseconds: 600 * 1000 = 600000.
    EXPECT_EQ(f.server->GetPeriodicContext()->GetIntervalMs(), 600000u);
    EXPECT_EQ(f.server->GetControllerId(), "CTRL-7");
    EXPECT_TRUE(Same(f.server->GetServerContext()->GetNodeId(), Ns1(1)));
    // The contexts are keyed by the numeric part of the node id, here 1 for ns=1;i=1.
    EXPECT_EQ(f.server->GetServerContext()->GetNodeContexts().count(1), 1u);
    // Every cabinet offers "Reset"; a feeder does not.
    EXPECT_TRUE(Same(Child(Ns1(1), 47, 2, "Reset"), Ns2(NodeIds::Reset)));
    EXPECT_TRUE(Same(Child(Ns1(2), 47, 2, "Reset"), UA_NODEID_NUMERIC(0, 0)));
    EXPECT_EQ(Scalar<UA_UInt16>(Ns1(3), "FeederIdx"), 2);
    // The log shows six significant digits, so 59.41178 appears as 59.4118 and 24.684477 as
    // 24.6845, while the properties above keep the full values.
    EXPECT_EQ(log.Count("lat: 59.4118 lon: 24.6845 controllerId: CTRL-7 timezone: Europe/Tallinn version: 7.0.4 "
                        "appStartCount: 12"),
              1u)
        << testing::PrintToString(log.Lines());
}

TEST_F(ModelTest, LayoutValuesOfTheCabinetAndTheStartCountFallback) {
    // The layout file is merged during Make, so it is written first. The cabinet's entry has the
    // id "Cabinet", not the "ST_cabinet" of its structural object.
    f.dir.Write("objects-opcua_1.xml",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Protocol id=\"opcua_1\">\n<Objects>\n"
                "<Object id=\"Cabinet\"><OPCUA><NodeID>1</NodeID><Attributes><Latitude>0</Latitude>"
                "<Longitude>25.5</Longitude><PeriodicDataIntervalSeconds>0</PeriodicDataIntervalSeconds>"
                "<RulesTimezone>Europe/Riga</RulesTimezone></Attributes></OPCUA></Object>\n</Objects>\n</Protocol>\n");
    f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>", Structural("ST_cabinet", 1, 0, "Cabinet")));
    ASSERT_TRUE(f.server->IsConfigured());
    EXPECT_DOUBLE_EQ(Scalar<double>(Ns1(1), "Latitude"), 59.41178);   // 0 keeps the setting
    // A value other than 0 replaces the setting, here 24.684477.
    EXPECT_DOUBLE_EQ(Scalar<double>(Ns1(1), "Longitude"), 25.5);
    // A stored period of 0 is passed over in the same way, and 600 stays.
    EXPECT_EQ(Scalar<UA_UInt32>(Ns1(1), "PeriodicDataIntervalSeconds"), 600u);
    EXPECT_EQ(Text(Ns1(1), "RulesTimezone"), "Europe/Riga");
    // No "total-start-count-value" is set in this test, so the property shows the fallback.
    EXPECT_EQ(Scalar<UA_UInt32>(Ns1(1), "AppStartCount"), 77777777u);
    // sunMutex guards the sunset pointer, which can be replaced while the server runs. The
    // calculator must use the merged longitude, not the one from the settings.
    std::lock_guard<std::mutex> lock(f.server->GetServerContext()->sun.sunMutex);
    EXPECT_DOUBLE_EQ(f.server->GetServerContext()->sun.sunset->GetLongitude(), 25.5);
}

TEST_F(ModelTest, TwoCabinetsTheLaterWins) {
    // Both objects have feeder index 0, so both become cabinets. The server context keeps a single
    // node id and ends with 4, the later one, yet each cabinet gets its "Reset".
    f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>",
                      Structural("ST_a", 1, 0, "CabinetA") + Structural("ST_b", 4, 0, "CabinetB")));
    ASSERT_TRUE(f.server->IsConfigured());
    EXPECT_TRUE(Same(f.server->GetServerContext()->GetNodeId(), Ns1(4)));
    EXPECT_TRUE(Same(Child(Ns1(1), 47, 2, "Reset"), Ns2(NodeIds::Reset)));
    EXPECT_TRUE(Same(Child(Ns1(4), 47, 2, "Reset"), Ns2(NodeIds::Reset)));
}

TEST_F(ModelTest, ControllerIdFromTheDeviceIdOrNone) {
    // boost::any keeps the exact type it is given, so the text is wrapped as a std::string; a bare
    // literal would not be stored as one.
    Gateway::System::Settings::Instance().Set("device-id", boost::any(std::string("DEV-42")));
    f.Make(ChannelXml(port, "", Structural("ST_cabinet", 1, 0, "Cabinet")));
    ASSERT_TRUE(f.server->IsConfigured());
    EXPECT_EQ(Text(Ns1(1), "ControllerId"), "DEV-42");

    // With an empty channel setup and no device id, neither source of the controller id is left
    // for the second Make.
    Gateway::System::Settings::Instance().Erase("device-id");
    // Opened after the first Make, so the counts below belong to the failing setup alone.
    LogCapture log("test.opcua");
    // The order matters: Feeder1 comes before the cabinet that fails and Feeder2 after it, which
    // shows where the building stops.
    f.Make(ChannelXml(port, "",
                      Structural("ST_feeder_1", 2, 1, "Feeder1") + Structural("ST_cabinet", 1, 0, "Cabinet") +
                          Structural("ST_feeder_2", 3, 2, "Feeder2")));
    // The setup fails, but the server object remains, so the half-built tree can still be browsed
    // below.
    EXPECT_FALSE(f.server->IsConfigured());
    EXPECT_EQ(log.Count("INFO Controller Id Not Available"), 1u);
    EXPECT_EQ(log.Count("Add Cabinets and Feeders ERROR: BadInternalError"), 1u);
    // Stays the null id and serves as the "not found" value in the comparisons.
    UA_NodeId out = UA_NODEID_NUMERIC(0, 0);
    EXPECT_TRUE(Same(Child(Ns2(NodeIds::KvtnFolder), 35, 1, "Feeder1"), Ns1(2)));
    // The cabinet stays unfinished (no "Reset"); the feeder after it is not built.
    EXPECT_TRUE(Same(Child(Ns1(1), 47, 2, "Reset"), out));
    EXPECT_TRUE(Same(Child(Ns2(NodeIds::KvtnFolder), 35, 1, "Feeder2"), out));
}

TEST_F(ModelTest, ResetAsksTheGatewayForARebootAndAnswersTrue) {
    LogCapture log("Gateway.Protocol.OpcUa.Callback");
    f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>", Structural("ST_cabinet", 1, 0, "Cabinet")));
    ASSERT_TRUE(f.server->IsConfigured());
    size_t outputSize = 0;
    UA_Variant* output = nullptr;
    // The method is called on the cabinet instance, but its id is the one shared node in namespace
    // 2.
    EXPECT_EQ(UA_Server_call(Ua(), Ns1(1), Ns2(NodeIds::Reset), 0, nullptr, &outputSize, &output), UA_STATUSCODE_GOOD);
    ASSERT_EQ(outputSize, 1u);
    EXPECT_TRUE(*static_cast<const UA_Boolean*>(output[0].data));
    // The caller owns the results: each variant is cleared first, then the array itself is freed.
    for (size_t i = 0; i < outputSize; ++i) UA_Variant_clear(&output[i]);
    free(output);
    // Comparing the whole list also rules out a second reboot request from the one call.
    EXPECT_EQ(f.gateway->resets, std::vector<int>{100});
    // The expected text stops after "i=" because the session's number is not fixed by the test.
    EXPECT_EQ(log.Count("INFO Reset called id: ns=2;i=70000 session: ns=0;i="), 1u) << testing::PrintToString(log.Lines());
}

TEST_F(ModelTest, MethodBuilderAndChildLookup) {
    f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>"));
    UA_MethodAttributes attributes = UA_MethodAttributes_default;
    // UA_LOCALIZEDTEXT only points at the literals and copies nothing, so these attributes must
    // not be cleared.
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", "Again");
    // An id that exists already: the begin fails and so does the whole.
    EXPECT_NE(AddMethodNodeOfKind(Ua(), 2, Ns2(NodeIds::Reset), Ns2(NodeIds::CabinetType), attributes, "Reset",
                                  MethodKind::Reset, nullptr),
              UA_STATUSCODE_GOOD);
    // Id 900 is free, so the same builder succeeds. The RuleRemove kind takes arguments, which the
    // next lookup relies on.
    EXPECT_EQ(AddMethodNodeOfKind(Ua(), 2, Ns2(900), Ns2(NodeIds::BufferingObject), attributes, "Again",
                                  MethodKind::RuleRemove, nullptr),
              UA_STATUSCODE_GOOD);
    UA_NodeId input = UA_NODEID_NUMERIC(0, 0);
    // Good alone proves nothing, as a miss is Good too, so the id is checked for a value other
    // than 0 afterwards. InputArguments is a standard name and therefore in namespace 0.
    ASSERT_EQ(FindChildByBrowseName(Ua(), input, 46, 0, "InputArguments", Ns2(900)), UA_STATUSCODE_GOOD);
    EXPECT_NE(input.identifier.numeric, 0u);
    // No target: Good, and the out value is what the caller put there.
    UA_NodeId out = UA_NODEID_NUMERIC(3, 33);
    EXPECT_EQ(FindChildByBrowseName(Ua(), out, 47, 2, "Nothing", Ns2(NodeIds::CabinetType)), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(Same(out, UA_NODEID_NUMERIC(3, 33)));
}

}  // namespace
