// Property write-back on test doubles: a client's write of a property takes effect where it
// must (sun position, periodical update, cached alarm values) and is kept in the layout file
// (UTF-8 with its byte order mark, written atomically), which the next start merges.
#include "ServerFixture.h"

#include "opcua/Contexts.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/Sunset.h"
#include "uastack/Server.h"
#include "xmlconfig/Convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::TempDir;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::kCabinet;
using lumox::test::opcua::kFeeder;
using lumox::test::opcua::ObjectXml;
using lumox::test::opcua::ServerFixture;
namespace Stack = Gateway::OpcUaStack;

namespace {

const std::string kLux = ObjectXml("AI", "AI_1", 12,
                                   "<InUse>1</InUse><FeederIdx>1</FeederIdx><BrowseName>Lux</BrowseName>"
                                   "<Position>3</Position><Periodic>1</Periodic>");

class PropertyWriteTest : public ::testing::Test {
protected:
    OpcUaServer& Make() {
        OpcUaServer& server =
            f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>", kCabinet + kFeeder + kLux));
        EXPECT_TRUE(server.IsConfigured());
        return server;
    }
    // A client's write of the node's property (the access hook is the service's, not asked here).
    uint32_t Write(uint32_t node, const char* property, const Stack::Variant& value) {
        UA_NodeId id = UA_NODEID_NUMERIC(0, 0);
        EXPECT_EQ(UA_Server_translateBrowsePathToNodeId(f.server->GetServer(), UA_NODEID_NUMERIC(1, node),
                                                        UA_NODEID_NUMERIC(0, 46), false, UA_QUALIFIEDNAME(1, property), &id),
                  UA_STATUSCODE_GOOD);
        Stack::WriteValue w;
        w.nodeId = Stack::NodeId(1, id.identifier.numeric);
        w.attributeId = static_cast<uint32_t>(Stack::AttributeId::Value);
        w.value.hasValue = true;
        w.value.value = value;
        return Stack::ServerOf(f.server->GetServer()).Nodes().Write(w, true);
    }
    std::string LayoutBytes() { return TempDir::Read(f.dir / "objects-opcua_1.xml"); }
    XmlConfig::XMLNodeExt Layout() {
        const std::string bytes = LayoutBytes();
        return XmlConfig::XMLNodeExt(XMLNode::parseString(bytes.c_str() + 3, nullptr, nullptr));
    }
    std::string Stored(const std::string& object, const char* attribute) {
        const XmlConfig::XMLNodeExt objects = Layout().GetChild("Protocol").GetChild("Objects");
        for (int i = 0; i < objects.nChildNode("Object"); ++i) {
            const XmlConfig::XMLNodeExt o(objects.getChildNode("Object", i));
            if (object == o.GetAttribute("id"))
                return XmlConfig::ToString(o.GetChild("OPCUA").GetChild("Attributes").GetChild(attribute).GetText());
        }
        return "<none>";
    }

    ServerFixture f;
    uint16_t port = lumox::test::FreePortNumber();
};

TEST_F(PropertyWriteTest, APositionIsKeptInTheLayoutFileWithItsByteOrderMarkAndServesAfterARestart) {
    Make();
    ASSERT_EQ(Write(12, "Pos", Stack::Variant::Of(int16_t{7})), Stack::Status::Good);
    const std::string bytes = LayoutBytes();
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    const XmlConfig::XMLNodeExt objects = Layout().GetChild("Protocol").GetChild("Objects");
    ASSERT_EQ(objects.nChildNode("Object"), 1);
    const XmlConfig::XMLNodeExt object(objects.getChildNode("Object", 0));
    EXPECT_STREQ(object.GetAttribute("id"), "AI_1");
    EXPECT_EQ(XmlConfig::ToString(object.GetChild("OPCUA").GetChild("NodeID").GetText()), "12");
    EXPECT_EQ(Stored("AI_1", "Position"), "7");
    // The same property again: one element with the later value.
    ASSERT_EQ(Write(12, "Pos", Stack::Variant::Of(int16_t{9})), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "Position"), "9");
    EXPECT_EQ(Layout().GetChild("Protocol").GetChild("Objects").getChildNode("Object", 0).getChildNode("OPCUA")
                  .getChildNode("Attributes").nChildNode("Position"),
              1);
    EXPECT_EQ(std::system(("xmllint --noout '" + (f.dir / "objects-opcua_1.xml").string() + "'").c_str()), 0);

    // After a restart the setup's Position 3 gives way to the stored 9.
    Make();
    UA_NodeId id = UA_NODEID_NUMERIC(0, 0);
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(f.server->GetServer(), UA_NODEID_NUMERIC(1, 12),
                                                    UA_NODEID_NUMERIC(0, 46), false, UA_QUALIFIEDNAME(1, "Pos"), &id),
              UA_STATUSCODE_GOOD);
    UA_Variant v{};
    ASSERT_EQ(UA_Server_readValue(f.server->GetServer(), id, &v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<int16_t*>(v.data), 9);
    UA_Variant_clear(&v);
}

TEST_F(PropertyWriteTest, StoredTextFormsAndImmediateEffects) {
    OpcUaServer& server = Make();
    // Booleans as "1"/"0"; Periodic moves the object in and out of the periodical update.
    ASSERT_TRUE(server.GetPeriodicContext()->Contains(12));
    ASSERT_EQ(Write(12, "Periodic", Stack::Variant::Of(false)), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "Periodic"), "0");
    EXPECT_FALSE(server.GetPeriodicContext()->Contains(12));
    ASSERT_EQ(Write(12, "Periodic", Stack::Variant::Of(true)), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "Periodic"), "1");
    EXPECT_TRUE(server.GetPeriodicContext()->Contains(12));
    // Doubles with the digits they have; the cached alarm value follows.
    ASSERT_EQ(Write(12, "AlarmLow", Stack::Variant::Of(12.5)), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "AlarmLow"), "12.5");
    EXPECT_DOUBLE_EQ(server.GetServerContext()->GetNodeContexts().at(12)->alarmLow, 12.5);
    ASSERT_EQ(Write(12, "AlarmHigh", Stack::Variant::Of(1000000.0)), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "AlarmHigh"), "1e+06");
    // The cabinet's position goes under "Cabinet" and replaces the sun calculator.
    ASSERT_EQ(Write(1, "Longitude", Stack::Variant::Of(25.25)), Stack::Status::Good);
    EXPECT_EQ(Stored("Cabinet", "Longitude"), "25.25");
    ASSERT_EQ(Write(1, "Latitude", Stack::Variant::Of(58.123456)), Stack::Status::Good);
    EXPECT_EQ(Stored("Cabinet", "Latitude"), "58.123456");
    {
        std::lock_guard<std::mutex> lock(server.GetServerContext()->sun.sunMutex);
        EXPECT_DOUBLE_EQ(server.GetServerContext()->sun.sunset->GetLatitude(), 58.123456);
        EXPECT_DOUBLE_EQ(server.GetServerContext()->sun.sunset->GetLongitude(), 25.25);
    }
    // A period of 0 is stored and changes nothing; another one takes effect.
    ASSERT_EQ(Write(1, "PeriodicDataIntervalSeconds", Stack::Variant::Of(uint32_t{0})), Stack::Status::Good);
    EXPECT_EQ(Stored("Cabinet", "PeriodicDataIntervalSeconds"), "0");
    EXPECT_EQ(server.GetPeriodicContext()->GetIntervalMs(), 600000u);
    ASSERT_EQ(Write(1, "PeriodicDataIntervalSeconds", Stack::Variant::Of(uint32_t{120})), Stack::Status::Good);
    EXPECT_EQ(server.GetPeriodicContext()->GetIntervalMs(), 120000u);
    // Unsigned integers as their number.
    ASSERT_EQ(Write(1, "AppStartCount", Stack::Variant::Of(uint32_t{12})), Stack::Status::Good);
    EXPECT_EQ(Stored("ST_cabinet", "AppStartCount"), "12");
    // Flags are not written by clients at all.
    EXPECT_NE(Write(12, "Flags", Stack::Variant::Of(uint32_t{1})), Stack::Status::Good);
    EXPECT_EQ(Stored("AI_1", "Flags"), "");
}

TEST(LayoutCrashTest, AWriterKilledAtRandomPointsLeavesALayoutFileThatParses) {
    TempDir dir;
    const std::string objects = "<Objects>" + kLux + "</Objects>";
    std::mt19937 random(20261216);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QnvOpcUaXmlParser parser(objects.c_str(), "opcua_1", dir.Path().string());
            for (int64_t i = 0;; ++i) {
                parser.WriteAttributeInt64("AI_1", "12", "Position", i);
                parser.WriteAttributeString("AI_" + std::to_string(i % 50), "12", "Unit", std::string(i % 300, 'x'));
            }
        }
        // The kill comes at a random point once the writer has written the file a first time
        // (a loaded machine may take a while to get the child that far).
        for (int waited = 0; !std::filesystem::exists(dir / "objects-opcua_1.xml") && waited < 30000; waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 180));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string bytes = TempDir::Read(dir / "objects-opcua_1.xml");
        ASSERT_GE(bytes.size(), 3u) << "round " << round;
        XMLResults results;
        const XmlConfig::XMLNodeExt document(XMLNode::parseString(
            bytes.substr(0, 3) == "\xEF\xBB\xBF" ? bytes.c_str() + 3 : bytes.c_str(), nullptr, &results));
        EXPECT_EQ(results.error, eXMLErrorNone) << "round " << round;
        EXPECT_FALSE(document.GetChild("Protocol").GetChild("Objects").isEmpty()) << "round " << round;
    }
}

}  // namespace
