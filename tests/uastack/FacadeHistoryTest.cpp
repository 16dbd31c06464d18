// The history database over the default gathering, reading registered nodes through a backend
// of index operations as the OPC UA protocol's backend offers them.
#include "NodePeer.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/History.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>

#include <cstdlib>
#include <cstring>

using namespace Gateway::OpcUaStack;
using lumox::test::uastack::AnalogValue;
using lumox::test::uastack::kAnalogType;

namespace {

// 25 values, indexes 1 to 25, one second apart; value i at index i.
constexpr size_t kCount = 25;
// DateTime ticks are 100 ns long, so 10000000 of them make one second. TimeOf(1) is therefore one
// second after kBase, not kBase itself.
constexpr int64_t kBase = DateTime::kUnixEpoch + 1700000000LL * 10000000LL;
int64_t TimeOf(size_t i) { return kBase + static_cast<int64_t>(i) * 10000000LL; }

// Reaches the callbacks as the backend's context pointer. CleanUp still writes to it while the
// server is being deleted, so a log has to outlive the server that uses it.
struct BackendLog {
    int cleanUps = 0;
    bool lastReverse = false;
    const UA_DataType* structure = nullptr;   // values as this structure instead of Int32
};


// Indexes start at 1 so that an index and the value stored there are the same number.
size_t First(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return 1; }
size_t Last(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return kCount; }
// SIZE_MAX is the "no such index" mark, and Match returns the same number when nothing fits.
size_t End(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return SIZE_MAX; }
// Both ends are included: 5 to 8 gives 8 - 5 + 1 = 4 values.
size_t Size(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*, size_t a, size_t b) { return b - a + 1; }

// The scan direction makes the first hit the nearest one: upwards finds the earliest value not
// before t, downwards the latest not after it. For t half a second before TimeOf(1), the first
// strategy gives 1 and the second SIZE_MAX. Strategies other than these two also give SIZE_MAX.
size_t Match(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*, const UA_DateTime t, const MatchStrategy m) {
    if (m == MATCH_EQUAL_OR_AFTER) {
        for (size_t i = 1; i <= kCount; ++i)
            if (TimeOf(i) >= t) return i;
    } else if (m == MATCH_EQUAL_OR_BEFORE) {
        // The index is unsigned, so the loop has to end at 1; a test for i >= 0 would never fail.
        for (size_t i = kCount; i >= 1; --i)
            if (TimeOf(i) <= t) return i;
    }
    return SIZE_MAX;
}

// Fills one page of at most valueSize values. The continuation point is a 4-byte count of the
// values already delivered since start, so the backend keeps no state between pages. Reading 1 to
// 25 in tens uses skips of 0, 10 and 20 and provides 10, 10 and 5 values.
UA_StatusCode Copy(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId*, size_t start, size_t end,
                   UA_Boolean reverse, size_t valueSize, UA_NumericRange, UA_Boolean, const UA_ByteString* in,
                   UA_ByteString* out, size_t* provided, UA_DataValue* values) {
    auto* log = static_cast<BackendLog*>(context);
    // The direction is only recorded for the tests; the copy loop below counts upwards either way.
    log->lastReverse = reverse;
    uint32_t skip = 0;
    // A missing or empty continuation point means the first page. One of any other length than 4
    // cannot be ours and is refused.
    if (in && in->length == 4) std::memcpy(&skip, in->data, 4);
    else if (in && in->length != 0) return Status::BadContinuationPointInvalid;
    size_t i = 0;
    for (size_t index = start + skip; index <= end && i < valueSize; ++index, ++i) {
        UA_Int32 v = static_cast<UA_Int32>(index);
        // Both fields are derived from the index, so a reader can check each record by itself:
        // index 3 gives flags 768 and value 1.5.
        const AnalogValue a{static_cast<UA_UInt32>(index) << 8, index * 0.5};
        // The variant gets its own copy, since v and a are gone after this round of the loop.
        if (log->structure) UA_Variant_setScalarCopy(&values[i].value, &a, log->structure);
        else UA_Variant_setScalarCopy(&values[i].value, &v, &UA_TYPES[5]);
        values[i].hasValue = values[i].hasSourceTimestamp = true;
        values[i].sourceTimestamp = TimeOf(index);
    }
    *provided = i;
    // The right side is what was left before this page. On the second page of 1 to 25 that is 26 -
    // 1 - 10 = 15, more than the 10 copied, so a token of 20 follows. On the third, 5 equals 5 and
    // out stays untouched, which ends the read.
    if (i < end + 1 - start - skip) {
        const uint32_t next = skip + static_cast<uint32_t>(i);
        // The token is heap memory because it goes to the caller and must outlive this call.
        out->data = static_cast<UA_Byte*>(std::malloc(4));
        std::memcpy(out->data, &next, 4);
        out->length = 4;
    }
    return UA_STATUSCODE_GOOD;
}

void CleanUp(UA_HistoryDataBackend* b) { ++static_cast<BackendLog*>(b->context)->cleanUps; }

// Value initialisation leaves the operations not set here null. Copies of the result share one log
// through the context pointer.
UA_HistoryDataBackend Backend(BackendLog& log) {
    UA_HistoryDataBackend b{};
    b.context = &log;
    b.deleteMembers = &CleanUp;
    b.firstIndex = &First;
    b.lastIndex = &Last;
    b.getEnd = &End;
    b.getResultSize = &Size;
    b.getDateTimeMatch = &Match;
    b.copyDataValues = &Copy;
    return b;
}

// Sets up a server whose history database reads two nodes through one shared backend, then fetches
// the reader that the tests call directly, without a client. Deleting the server in the destructor
// body comes before the members go, so log is still there for CleanUp.
struct FacadeHistoryTest : ::testing::Test {
    FacadeHistoryTest() {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof(config));
        UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
        gathering = UA_HistoryDataGathering_Default(2);
        // The database has to be in the configuration before the server is made from it. The
        // fixture keeps its own gathering value to register nodes with afterwards.
        config.historyDatabase = UA_HistoryDatabase_default(gathering);
        server = UA_Server_newWithConfig(&config);

        UA_HistorizingNodeIdSettings s{};
        s.historizingBackend = Backend(log);
        // This page size splits the 25 values into three pages.
        s.maxHistoryDataResponseSize = 10;
        s.historizingUpdateStrategy = UA_HISTORIZINGUPDATESTRATEGY_USER;
        for (UA_UInt32 id : {1001u, 1002u}) {
            const UA_NodeId node = UA_NODEID_NUMERIC(1, id);
            EXPECT_EQ(gathering.registerNodeId(server, gathering.context, &node, s), UA_STATUSCODE_GOOD);
        }
        EXPECT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
        // Taken from the running server's configuration, not from the local config it was created
        // with.
        UA_HistoryDatabase& db = UA_Server_getConfig(server)->historyDatabase;
        reader = static_cast<HistoryBackend*>(db.reader(&db, server));
    }
    ~FacadeHistoryTest() override {
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }

    // The query is taken by value, so a test can change one field of its own copy and read again.
    std::vector<int32_t> ReadAll(HistoryQuery q, int& pages) {
        std::vector<int32_t> got;
        pages = 0;
        bool more = true;
        // The page limit ends the loop even if the reader keeps reporting more.
        while (more && pages < 10) {
            std::vector<DataValue> page;
            EXPECT_EQ(reader->ReadRaw(q, page, more), Status::Good);
            ++pages;
            // Both at and std::get throw on a missing value or another type, so such an entry
            // fails the test.
            for (const auto& v : page) got.push_back(std::get<int32_t>(v.value.values.at(0)));
        }
        return got;
    }

    BackendLog log;
    UA_HistoryDataGathering gathering{};
    UA_Server* server = nullptr;
    HistoryBackend* reader = nullptr;
};

TEST_F(FacadeHistoryTest, RegisteredNodesAreReadInPagesThroughTheirBackend) {
    ASSERT_NE(reader, nullptr);
    HistoryQuery q;
    q.node = NodeId(1, 1001);
    // Half a second outside the first and last value, so the bounds match no timestamp exactly and
    // all 25 values lie inside.
    q.start.ticks = TimeOf(1) - 5000000;
    q.end.ticks = TimeOf(kCount) + 5000000;
    int pages = 0;
    std::vector<int32_t> expected;
    for (int32_t i = 1; i <= 25; ++i) expected.push_back(i);
    EXPECT_EQ(ReadAll(q, pages), expected);
    EXPECT_EQ(pages, 3);
    EXPECT_FALSE(log.lastReverse);

    // A range inside: values 5 to 8; the client's own limit is kept.
    q.start.ticks = TimeOf(5);
    q.end.ticks = TimeOf(8);
    EXPECT_EQ(ReadAll(q, pages), (std::vector<int32_t>{5, 6, 7, 8}));
    // Three is below the server's page size of 10, so the four values come as 3 and 1.
    q.max = 3;
    EXPECT_EQ(ReadAll(q, pages), (std::vector<int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(pages, 2);
    // Start after end asks the backend for reverse order.
    q.max = 0;
    std::swap(q.start, q.end);
    ReadAll(q, pages);
    EXPECT_TRUE(log.lastReverse);
    // Nothing in the range, or no end given and a start after the last value: no values.
    q.start.ticks = TimeOf(kCount) + 1;
    q.end.ticks = 0;
    EXPECT_TRUE(ReadAll(q, pages).empty());
}

TEST_F(FacadeHistoryTest, UnregisteredNodesHaveNoHistoryAndBackendsAreCleanedUpOnce) {
    HistoryQuery q;
    q.node = NodeId(1, 999);
    q.start.ticks = TimeOf(1);
    std::vector<DataValue> out;
    bool more = false;
    EXPECT_EQ(reader->ReadRaw(q, out, more), Status::BadHistoryOperationUnsupported);
    // Shut down here instead of in the destructor, so that the clean-up count can still be
    // checked.
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    // Keeps the fixture's destructor from deleting the same server a second time.
    server = nullptr;
    // Two nodes were registered with copies of this backend, yet its clean-up may run only once.
    EXPECT_EQ(log.cleanUps, 1);
}

// node-opcua reads the history of a structure variable through the C records, page by page,
// and decodes the structures by itself.
TEST(FacadeHistoryPeerTest, ClientReadsStructureHistoryThroughTheBackend) {
    if (!lumox::test::uastack::NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    lumox::test::TempDir home;
    setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    BackendLog log;
    // Makes Copy deliver AnalogValue records instead of Int32 values.
    log.structure = &kAnalogType;
    UA_HistoryDataGathering gathering = UA_HistoryDataGathering_Default(1);
    lumox::test::uastack::TestServer::Options o;
    o.pkiDirectory = home / "server-pki";
    o.configure = [&](UA_ServerConfig* c) { c->historyDatabase = UA_HistoryDatabase_default(gathering); };
    // The data type node comes first because the variable names it as its type, and the variable
    // exists before its id is registered for history.
    o.beforeStartup = [&](UA_Server* s) {
        UA_DataTypeAttributes da = UA_DataTypeAttributes_default;
        ASSERT_EQ(UA_Server_addDataTypeNode(s, UA_NODEID_NUMERIC(2, 90000), UA_NODEID_NUMERIC(0, 22),
                                            UA_NODEID_NUMERIC(0, 45), UA_QUALIFIEDNAME(2, "ValtorAnalog"), da, nullptr,
                                            nullptr),
                  UA_STATUSCODE_GOOD);
        UA_VariableAttributes va = UA_VariableAttributes_default;
        va.dataType = UA_NODEID_NUMERIC(2, 90000);
        va.valueRank = -1;
        // A client may read history only where the access level has the history bit, so plain read
        // access would not do.
        va.accessLevel = va.userAccessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_HISTORYREAD;
        va.historizing = true;
        const AnalogValue now{7, 230.5};
        UA_Variant_setScalarCopy(&va.value, &now, &kAnalogType);
        const UA_NodeId id = UA_NODEID_NUMERIC(1, 1001);
        ASSERT_EQ(UA_Server_addVariableNode(s, id, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 35),
                                            UA_QUALIFIEDNAME(2, "Voltage"), UA_NODEID_NUMERIC(0, 63), va, nullptr, nullptr),
                  UA_STATUSCODE_GOOD);
        UA_Variant_clear(&va.value);
        UA_HistorizingNodeIdSettings settings{};
        settings.historizingBackend = Backend(log);
        settings.maxHistoryDataResponseSize = 10;
        ASSERT_EQ(gathering.registerNodeId(s, gathering.context, &id, settings), UA_STATUSCODE_GOOD);
    };
    lumox::test::uastack::TestServer server(o);
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    const auto r = lumox::test::uastack::RunNode("history.js", {server.Url(), "ns=1;i=1001"}, 90);
    // The last marker counts, so earlier output of the script does no harm. The 7 below is the
    // length of "RESULT "; the JSON runs from there to the end of that line.
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
    ASSERT_FALSE(j.contains("error")) << j.dump(2);
    ASSERT_FALSE(j.contains("fatal")) << j.dump(2);
    ASSERT_FALSE(j.contains("status")) << j.dump(2);
    EXPECT_EQ(j["pages"], 3);
    ASSERT_EQ(j["values"].size(), kCount) << j.dump(2);
    for (size_t i = 0; i < kCount; ++i) {
        const auto& v = j["values"][i];
        // Entry 0 is backend index 1: flags 256, value 0.5 and source time 1700000001000, in Unix
        // milliseconds here instead of ticks.
        EXPECT_EQ(v["flags"], (i + 1) << 8);
        EXPECT_EQ(v["value"], (i + 1) * 0.5);
        EXPECT_EQ(v["source"], 1700000000000LL + static_cast<int64_t>(i + 1) * 1000);
    }
    // These come from the value the variable was created with, not from the history backend.
    EXPECT_EQ(j["current"]["flags"], 7);
    EXPECT_EQ(j["current"]["value"], 230.5);
}

}  // namespace
