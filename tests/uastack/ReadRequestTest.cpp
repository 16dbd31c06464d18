// A Read request looks its nodes up once, ahead of its operations. A data source or a value hook
// that adds or deletes nodes while the request is read (a deleted node's place is taken by the
// next node made) leaves every later operation reading the node its id names by then, as a Read
// of that node alone gives it.
#include "RawClient.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumox::test::uastack;
using lumox::test::TempDir;

namespace {
namespace read_request {

constexpr uint16_t kNs = 2;
// The request reads these in this order; the newcomer is not there when the request comes.
constexpr uint32_t kBefore = 6001, kChanger = 6002, kTarget = 6003, kNewcomer = 6004, kAfter = 6005;
constexpr uint32_t kOther = 6006;   // made by a change, not read

Node Variable(uint32_t id, const char* name) {
    Node n;
    n.nodeClass = NodeClass::Variable;
    n.id = NodeId(kNs, id);
    n.browseName = QualifiedName{kNs, name};
    n.dataType = NodeId(0, 6);   // Int32
    n.valueRank = -1;
    return n;
}

Node Stored(uint32_t id, const char* name, int32_t value) {
    Node n = Variable(id, name);
    n.value = ValueOf(Variant::Of(value));
    return n;
}

void Add(AddressSpace& nodes, Node n) {
    ASSERT_EQ(nodes.AddNode(std::move(n), Objects(), NodeId(0, Ids::Organizes), NodeId(0, Ids::BaseDataVariableType),
                            nullptr),
              Status::Good);
}

// What the changer does to the address space at its read.
struct Change {
    const char* what;
    bool deleteTarget = false;
    bool addOther = false;       // a node of another id, in the target's place when that was freed
    int32_t remakeTarget = 0;    // else 0: the target made again with this value
    bool addNewcomer = false;
};

struct ReadRequestTest : ::testing::Test {
    TestServer::Options Options() {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        o.beforeStartup = [this](UA_Server* s) {
            auto& nodes = ServerOf(s).Nodes();
            Add(nodes, Stored(kBefore, "Before", 1));
            Add(nodes, Stored(kAfter, "After", 2));
            auto apply = [this, s] {
                if (!armed) return;
                armed = false;
                auto& n = ServerOf(s).Nodes();
                if (change.deleteTarget) n.DeleteNode(NodeId(kNs, kTarget), true);
                if (change.addOther) Add(n, Stored(kOther, "Other", 99));
                if (change.remakeTarget != 0) Add(n, Stored(kTarget, "Target", change.remakeTarget));
                if (change.addNewcomer) Add(n, Stored(kNewcomer, "Newcomer", 5));
            };
            Node source = Variable(kChanger, "Changer");
            source.source = nodes.Keep(std::make_shared<const ValueSource>(
                ValueSource{[apply](const Node&, bool, DataValue& out) {
                                apply();
                                out = ValueOf(Variant::Of(int32_t{3}));
                                return Status::Good;
                            },
                            nullptr}));
            sourceChanger = source;
            Node hooked = Stored(kChanger, "Changer", 4);
            hooked.hooks = nodes.Keep(std::make_shared<const ValueHooks>(
                ValueHooks{[apply](const NodeId&, const DataValue&) { apply(); }, nullptr}));
            hookChanger = hooked;
        };
        return o;
    }

    // Puts the nodes as each request finds them: before, the changer of the kind, the target with
    // 7, after; no newcomer, no other.
    void Reset(UA_Server* s, bool withSource) {
        auto& nodes = ServerOf(s).Nodes();
        for (const uint32_t id : {kChanger, kTarget, kNewcomer, kOther}) nodes.DeleteNode(NodeId(kNs, id), true);
        Add(nodes, withSource ? sourceChanger : hookChanger);
        Add(nodes, Stored(kTarget, "Target", 7));
    }

    TempDir dir;
    Change change;
    bool armed = false;
    Node sourceChanger, hookChanger;
};

TEST_F(ReadRequestTest, NodesAddedOrDeletedDuringTheRequestAreReadAsTheyAreThen) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));
    struct Case {
        Change change;
        uint32_t targetStatus;   // Good: the value below
        int32_t target;
        uint32_t newcomerStatus;
    };
    const uint32_t good = Status::Good, unknown = Status::BadNodeIdUnknown;
    const std::vector<Case> cases = {
        {{"nothing changes"}, good, 7, unknown},
        {{"the target is deleted", true}, unknown, 0, unknown},
        {{"the target is deleted and another node takes its place", true, true}, unknown, 0, unknown},
        {{"the target is made again with another value", true, false, 8}, good, 8, unknown},
        {{"the newcomer is made", false, false, 0, true}, good, 7, good},
        {{"the target is deleted and the newcomer takes its place", true, false, 0, true}, unknown, 0, good},
    };
    const std::vector<uint32_t> asked = {kBefore, kChanger, kTarget, kNewcomer, kAfter};
    for (int round = 0; round < 3; ++round) {
        for (const bool withSource : {true, false}) {
            for (const Case& k : cases) {
                SCOPED_TRACE(std::string(k.change.what) + (withSource ? ", data source" : ", value hook") +
                             ", round " + std::to_string(round));
                server.WithServer([&](UA_Server* s) {
                    Reset(s, withSource);
                    change = k.change;
                    armed = true;
                });
                ReadRequest r;
                r.timestampsToReturn = TimestampsToReturn::Neither;
                for (const uint32_t id : asked) {
                    ReadValueId rv;
                    rv.nodeId = NodeId(kNs, id);
                    rv.attributeId = static_cast<uint32_t>(AttributeId::Value);
                    r.nodesToRead.push_back(rv);
                }
                const auto response = client.SessionCall(r);
                ASSERT_TRUE(response && response->encodingId == ReadResponse::kBinaryEncodingId);
                const auto results = DecodeAll<ReadResponse>(response->body).results;
                ASSERT_EQ(results.size(), asked.size());
                EXPECT_FALSE(armed);
                // Each result is what a Read of its node alone gives now (the changer done).
                server.WithServer([&](UA_Server* s) {
                    auto& nodes = ServerOf(s).Nodes();
                    for (size_t i = 0; i < asked.size(); ++i)
                        EXPECT_EQ(EncodeToBytes(results[i]),
                                  EncodeToBytes(nodes.Read(r.nodesToRead[i], TimestampsToReturn::Neither)))
                            << "node " << asked[i];
                });
                const DataValue& target = results[2];
                EXPECT_EQ(target.hasStatus ? target.status.code : good, k.targetStatus);
                if (k.targetStatus == good) {
                    EXPECT_EQ(target.value, Variant::Of(k.target));
                }
                EXPECT_EQ(results[3].hasStatus ? results[3].status.code : good, k.newcomerStatus);
                EXPECT_EQ(results[0].value, Variant::Of(int32_t{1}));
                EXPECT_EQ(results[4].value, Variant::Of(int32_t{2}));
            }
        }
    }
}

// The data encoding a Read asks for: none or the binary one reads the value; the XML and JSON
// encodings are not served (BadDataEncodingUnsupported); a name of no encoding, or one asked
// for an attribute that is not a value, is BadDataEncodingInvalid. The same for a value the
// server keeps, one a data source reads, and for a monitored item, which is refused.
TEST(DataEncoding, AReadGetsTheEncodingItAsksForOrItsStandardRefusal) {
    TempDir dir;
    TestServer::Options o;
    o.pkiDirectory = dir / "pki";
    TestServer server(o);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));
    const uint32_t good = Status::Good;
    struct Case {
        const char* what;
        QualifiedName encoding;
        AttributeId attribute;
        uint32_t status;
    };
    const Case cases[] = {
        {"none", {}, AttributeId::Value, good},
        {"the binary one", {0, "Default Binary"}, AttributeId::Value, good},
        {"XML", {0, "Default XML"}, AttributeId::Value, Status::BadDataEncodingUnsupported},
        {"JSON", {0, "Default JSON"}, AttributeId::Value, Status::BadDataEncodingUnsupported},
        {"a name of no encoding", {0, "Default Fancy"}, AttributeId::Value, Status::BadDataEncodingInvalid},
        {"the binary name in another namespace", {1, "Default Binary"}, AttributeId::Value,
         Status::BadDataEncodingInvalid},
        {"an encoding of a browse name", {0, "Default Binary"}, AttributeId::BrowseName, Status::BadDataEncodingInvalid},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const uint32_t node : {Ids::NamespaceArray, Ids::CurrentTime}) {
            ReadRequest r;
            ReadValueId rv;
            rv.nodeId = NodeId(0, node);
            rv.attributeId = static_cast<uint32_t>(k.attribute);
            rv.dataEncoding = k.encoding;
            r.nodesToRead = {rv};
            const auto response = client.SessionCall(r);
            ASSERT_TRUE(response && response->encodingId == ReadResponse::kBinaryEncodingId);
            const auto results = DecodeAll<ReadResponse>(response->body).results;
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].hasStatus ? results[0].status.code : good, k.status) << "node " << node;
            EXPECT_EQ(results[0].hasValue, k.status == good) << "node " << node;
        }
        CreateSubscriptionRequest s;
        s.publishingEnabled = true;
        const auto created = client.SessionCall(s);
        ASSERT_TRUE(created && created->encodingId == CreateSubscriptionResponse::kBinaryEncodingId);
        CreateMonitoredItemsRequest m;
        m.subscriptionId = DecodeAll<CreateSubscriptionResponse>(created->body).subscriptionId;
        MonitoredItemCreateRequest item;
        item.itemToMonitor.nodeId = NodeId(0, Ids::CurrentTime);
        item.itemToMonitor.attributeId = static_cast<uint32_t>(k.attribute);
        item.itemToMonitor.dataEncoding = k.encoding;
        item.requestedParameters.queueSize = 1;
        m.itemsToCreate = {item};
        const auto monitored = client.SessionCall(m);
        ASSERT_TRUE(monitored && monitored->encodingId == CreateMonitoredItemsResponse::kBinaryEncodingId);
        EXPECT_EQ(DecodeAll<CreateMonitoredItemsResponse>(monitored->body).results.at(0).statusCode.code, k.status);
    }
}

}  // namespace read_request
}  // namespace
