// node-opcua's client subscribes to the stack: keep-alives, changes of a variable the server
// writes, of a data-source variable and of a variable the client writes, disabled monitoring,
// refused items, deletion.
#include "NodePeer.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/AddressSpace.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using lumox::test::TempDir;
using namespace lumox::test::uastack;
using namespace Gateway::OpcUaStack;

namespace {

// Leaves value and source unset; the caller gives the node one or the other before adding it. The
// data type is a numeric id in namespace 0, where 6 is Int32 and 11 is Double.
Node Variable(const NodeId& id, const std::string& name, uint32_t dataType, bool writable) {
    Node n;
    n.nodeClass = NodeClass::Variable;
    n.id = id;
    n.browseName = QualifiedName{id.namespaceIndex, name};
    n.dataType = N0(dataType);
    n.valueRank = -1;
    n.accessLevel = n.userAccessLevel =
        writable ? AccessLevel::CurrentRead | AccessLevel::CurrentWrite : AccessLevel::CurrentRead;
    return n;
}

// Folder Test with: Written (the server writes 1, 2, 3 ... every 50 ms with a source timestamp),
// Counter (a data source counting its reads), Setpoint (written by clients).
void Populate(Server& server, uint16_t ns) {
    // The ASSERTs below leave only this function when they fail, so nodes after the failing one
    // are then absent while the server still starts.
    AddressSpace& a = server.Nodes();
    const NodeId test = NodeId::Text(ns, "Test");
    Node folder;
    folder.nodeClass = NodeClass::Object;
    folder.id = test;
    folder.browseName = QualifiedName{ns, "Test"};
    // The folder has to be added before the three variables, which name it as their parent.
    ASSERT_EQ(a.AddNode(folder, N0(Ids::ObjectsFolder), N0(Ids::Organizes), N0(Ids::FolderType), nullptr), Status::Good);
    Node written = Variable(NodeId::Text(ns, "Test.Written"), "Written", 6, false);
    // The starting 0 does not come from the timer, so it lacks the computed source timestamp; the
    // test checks timestamps only for values above 0.
    written.value = ValueOf(Variant::Of(int32_t{0}));
    ASSERT_EQ(a.AddNode(written, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    Node counter = Variable(NodeId::Text(ns, "Test.Counter"), "Counter", 6, false);
    // Shared ownership, because the lambda is called long after this function has returned.
    auto reads = std::make_shared<int32_t>(0);
    counter.source = a.Keep(std::make_shared<const ValueSource>(ValueSource{[reads](const Node&, bool, DataValue& out) {
        out.hasValue = true;
        // Incremented before it is returned, so the first read gives 1 and no two reads give the
        // same number.
        out.value = Variant::Of(++*reads);
        return Status::Good;
    }, nullptr}));
    ASSERT_EQ(a.AddNode(counter, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    Node setpoint = Variable(NodeId::Text(ns, "Test.Setpoint"), "Setpoint", 11, true);
    setpoint.value = ValueOf(Variant::Of(1.5));
    ASSERT_EQ(a.AddNode(setpoint, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);

    auto next = std::make_shared<int32_t>(0);
    uint64_t timer = 0;
    const NodeId target = written.id;
    // The callback holds the address space by reference and must not outlive the server. The
    // target id and the counter are held by value, as the locals here are gone when it first runs.
    server.AddRepeatedCallback(
        [&a, next, target] {
            WriteValue w;
            w.nodeId = target;
            w.attributeId = static_cast<uint32_t>(AttributeId::Value);
            w.value.hasValue = w.value.hasSourceTimestamp = true;
            w.value.value = Variant::Of(++*next);
            // The timestamp is derived from the value, so the receiver can verify it without
            // knowing when it was written: value 5 carries 1700000000005 ms since 1970, and 10000
            // ticks make a millisecond.
            w.value.sourceTimestamp.ticks = DateTime::kUnixEpoch + (1700000000000LL + *next) * 10000LL;
            // Written grants reading only, so this goes in with false as last argument, where
            // WriteText for writable nodes passes true.
            a.Write(w, false);
        },
        50, timer);
}

class SubscriptionPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns from it and keeps the test body from running.
        if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
        // Set in this process's environment, which a child process started afterwards inherits.
        setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    }
    TempDir home;
};

TEST_F(SubscriptionPeerTest, ClientReceivesChangesAndKeepAlives) {
    TestServer::Options o;
    o.pkiDirectory = home / "server-pki";
    // The nodes are made in namespace 2 before startup, while the script is told
    // server.Namespace(); the two must be the same index or the script finds none of them.
    o.beforeStartup = [](UA_Server* s) { Populate(ServerOf(s), 2); };
    TestServer server(o);
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    const auto r = RunNode("subscribe.js", {server.Url(), std::to_string(server.Namespace())}, 90);
    // The last RESULT line counts, whatever the script printed before. "RESULT " has 7 characters,
    // hence the offsets; without a closing newline the length becomes huge and substr stops at the
    // end of the output.
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
    ASSERT_FALSE(j.contains("error")) << j.dump(2);
    ASSERT_FALSE(j.contains("fatal")) << j.dump(2);

    // Keep-alive counts are held within the configured 100 to 10000.
    EXPECT_EQ(j["revised"]["publishingInterval"], 20);
    EXPECT_EQ(j["revised"]["maxKeepAliveCount"], 100);
    EXPECT_EQ(j["revised"]["lifetimeCount"], 1000);
    EXPECT_GE(j["keepAlives"].get<int>(), 2);
    EXPECT_GE(j["keepAliveMs"].get<int>(), 1500);   // the second one after 100 cycles

    // Values the server writes arrive in order, with their source timestamps.
    const auto& written = j["written"];
    ASSERT_GE(written.size(), 3u) << j.dump(2);
    // Only the order is demanded, not consecutive numbers: a value written between two samples may
    // be skipped.
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_GT(written[i]["value"].get<int>(), written[i - 1]["value"].get<int>());
        if (written[i]["value"].get<int>() > 0) {
            EXPECT_EQ(written[i]["source"].get<int64_t>(), 1700000000000LL + written[i]["value"].get<int64_t>());
        }
        EXPECT_EQ(written[i]["status"], "Good");
    }
    // The data source is sampled: each sample is a new value.
    const auto& source = j["source"];
    ASSERT_GE(source.size(), 3u) << j.dump(2);
    for (size_t i = 1; i < source.size(); ++i) EXPECT_GT(source[i].get<int>(), source[i - 1].get<int>());
    // Compares only the ends of the list: the value the server set first, then the one the client
    // wrote.
    EXPECT_EQ(j["setpoint"].front(), 1.5);
    EXPECT_EQ(j["setpoint"].back(), 42.5);
    EXPECT_EQ(j["valuesWhileDisabled"], 0);
    EXPECT_NE(j["unknownNode"].get<std::string>().find("BadNodeIdUnknown"), std::string::npos) << j.dump(2);
    EXPECT_TRUE(j["terminated"].get<bool>());
    EXPECT_EQ(j["afterDelete"], nlohmann::json::parse(R"(["BadSubscriptionIdInvalid"])"));
}

}  // namespace
