// The history database over the default gathering, reading registered nodes through a backend
// of index operations as the OPC UA protocol's backend offers them.
#include "uastack/History.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace Gateway::OpcUaStack;

namespace {

// 25 values, indexes 1 to 25, one second apart; value i at index i.
constexpr size_t kCount = 25;
constexpr int64_t kBase = DateTime::kUnixEpoch + 1700000000LL * 10000000LL;
int64_t TimeOf(size_t i) { return kBase + static_cast<int64_t>(i) * 10000000LL; }

struct BackendLog {
    int cleanUps = 0;
    bool lastReverse = false;
};

size_t First(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return 1; }
size_t Last(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return kCount; }
size_t End(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return SIZE_MAX; }
size_t Size(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*, size_t a, size_t b) { return b - a + 1; }

size_t Match(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*, const UA_DateTime t, const MatchStrategy m) {
    if (m == MATCH_EQUAL_OR_AFTER) {
        for (size_t i = 1; i <= kCount; ++i)
            if (TimeOf(i) >= t) return i;
    } else if (m == MATCH_EQUAL_OR_BEFORE) {
        for (size_t i = kCount; i >= 1; --i)
            if (TimeOf(i) <= t) return i;
    }
    return SIZE_MAX;
}

UA_StatusCode Copy(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId*, size_t start, size_t end,
                   UA_Boolean reverse, size_t valueSize, UA_NumericRange, UA_Boolean, const UA_ByteString* in,
                   UA_ByteString* out, size_t* provided, UA_DataValue* values) {
    static_cast<BackendLog*>(context)->lastReverse = reverse;
    uint32_t skip = 0;
    if (in && in->length == 4) std::memcpy(&skip, in->data, 4);
    else if (in && in->length != 0) return Status::BadContinuationPointInvalid;
    size_t i = 0;
    for (size_t index = start + skip; index <= end && i < valueSize; ++index, ++i) {
        UA_Int32 v = static_cast<UA_Int32>(index);
        UA_Variant_setScalarCopy(&values[i].value, &v, &UA_TYPES[5]);
        values[i].hasValue = values[i].hasSourceTimestamp = true;
        values[i].sourceTimestamp = TimeOf(index);
    }
    *provided = i;
    if (i < end + 1 - start - skip) {
        const uint32_t next = skip + static_cast<uint32_t>(i);
        out->data = static_cast<UA_Byte*>(std::malloc(4));
        std::memcpy(out->data, &next, 4);
        out->length = 4;
    }
    return UA_STATUSCODE_GOOD;
}

void CleanUp(UA_HistoryDataBackend* b) { ++static_cast<BackendLog*>(b->context)->cleanUps; }

struct FacadeHistoryTest : ::testing::Test {
    FacadeHistoryTest() {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof(config));
        UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
        gathering = UA_HistoryDataGathering_Default(2);
        config.historyDatabase = UA_HistoryDatabase_default(gathering);
        server = UA_Server_newWithConfig(&config);

        UA_HistorizingNodeIdSettings s{};
        s.historizingBackend.context = &log;
        s.historizingBackend.deleteMembers = &CleanUp;
        s.historizingBackend.firstIndex = &First;
        s.historizingBackend.lastIndex = &Last;
        s.historizingBackend.getEnd = &End;
        s.historizingBackend.getResultSize = &Size;
        s.historizingBackend.getDateTimeMatch = &Match;
        s.historizingBackend.copyDataValues = &Copy;
        s.maxHistoryDataResponseSize = 10;
        s.historizingUpdateStrategy = UA_HISTORIZINGUPDATESTRATEGY_USER;
        for (UA_UInt32 id : {1001u, 1002u}) {
            const UA_NodeId node = UA_NODEID_NUMERIC(1, id);
            EXPECT_EQ(gathering.registerNodeId(server, gathering.context, &node, s), UA_STATUSCODE_GOOD);
        }
        EXPECT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
        UA_HistoryDatabase& db = UA_Server_getConfig(server)->historyDatabase;
        reader = static_cast<HistoryBackend*>(db.reader(&db, server));
    }
    ~FacadeHistoryTest() override {
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }

    std::vector<int32_t> ReadAll(HistoryQuery q, int& pages) {
        std::vector<int32_t> got;
        pages = 0;
        bool more = true;
        while (more && pages < 10) {
            std::vector<DataValue> page;
            EXPECT_EQ(reader->ReadRaw(q, page, more), Status::Good);
            ++pages;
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
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    server = nullptr;
    EXPECT_EQ(log.cleanUps, 1);
}

}  // namespace
