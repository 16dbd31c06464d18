// A Read response takes a data source's value encoded straight from its C memory: for every kind
// of value, status and timestamp a source gives, and for the reads that do not reach a source,
// the bytes are those of the data value a read gives.
#include "TestNodes.h"

#include "uastack/Server.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace Stack = Gateway::OpcUaStack;
using lumox::test::uastack::AnalogValue;
using lumox::test::uastack::kAnalogType;

const UA_DataTypeArray kCustom = {nullptr, 1, &kAnalogType};
constexpr UA_DateTime kSource = 134000000000000000LL, kServer = 134000000012340000LL;

// What a node's data source gives; the node's context.
struct Given {
    const char* name;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    enum Kind { None, Analog, AnalogOwn, Double, UInt32, Text, Int32Array, Guid } kind = None;
    bool source = false, server = false, picoseconds = false, badStatus = false;
    AnalogValue analog{0, 0.0};   // what AnalogOwn publishes without a copy
};

UA_StatusCode GiveValue(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean, const void*,
                        UA_DataValue* value) {
    auto* g = static_cast<Given*>(context);
    if (g->status != UA_STATUSCODE_GOOD) return g->status;
    value->hasValue = g->kind != Given::None;
    switch (g->kind) {
        case Given::None: break;
        case Given::Analog: {
            const AnalogValue a{4, -2.5};
            UA_Variant_setScalarCopy(&value->value, &a, &kAnalogType);
            break;
        }
        case Given::AnalogOwn:
            UA_Variant_setScalar(&value->value, &g->analog, &kAnalogType);
            value->value.storageType = UA_VARIANT_DATA_NODELETE;
            break;
        case Given::Double: {
            const UA_Double d = 1.0 / 3;
            UA_Variant_setScalarCopy(&value->value, &d, &UA_TYPES[10]);
            break;
        }
        case Given::UInt32: {
            const UA_UInt32 u = 0xA5A50001u;
            UA_Variant_setScalarCopy(&value->value, &u, &UA_TYPES[6]);
            break;
        }
        case Given::Text: {
            static char text[] = "Feeder 7";
            const UA_String s{std::strlen(text), reinterpret_cast<UA_Byte*>(text)};
            UA_Variant_setScalarCopy(&value->value, &s, &UA_TYPES[11]);
            break;
        }
        case Given::Int32Array: {
            const UA_Int32 a[3] = {1, -2, 3};
            UA_Variant_setArrayCopy(&value->value, a, 3, &UA_TYPES[5]);
            break;
        }
        case Given::Guid:
            // A type the stack does not convert.
            value->value.type = &UA_TYPES[13];
            value->value.data = std::calloc(1, 16);
            break;
    }
    if (g->badStatus) {
        value->hasStatus = true;
        value->status = 0x80320000u;   // BadNoCommunication
    }
    value->hasSourceTimestamp = g->source;
    value->sourceTimestamp = kSource;
    value->hasServerTimestamp = g->server;
    value->serverTimestamp = kServer;
    value->hasSourcePicoseconds = value->hasServerPicoseconds = g->picoseconds;
    value->sourcePicoseconds = 7;
    value->serverPicoseconds = 9;
    return UA_STATUSCODE_GOOD;
}

struct EncodedReadTest : ::testing::Test {
    EncodedReadTest() {
        server = lumox::test::uastack::MinimalServer(&kCustom);
        UA_Server_addNamespace(server, "urn:lumox:encoded");
    }
    ~EncodedReadTest() override { UA_Server_delete(server); }

    // A variable whose value comes from `g`; `accessLevel` 0 makes it unreadable.
    UA_NodeId AddSource(UA_UInt32 id, Given& g, UA_Byte accessLevel = UA_ACCESSLEVELMASK_READ) {
        UA_VariableAttributes va = UA_VariableAttributes_default;
        va.displayName = UA_LOCALIZEDTEXT("en-US", g.name);
        va.accessLevel = va.userAccessLevel = accessLevel;
        const UA_NodeId node = UA_NODEID_NUMERIC(1, id);
        EXPECT_EQ(UA_Server_addDataSourceVariableNode(server, node, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 47),
                                                      UA_QUALIFIEDNAME(1, g.name), UA_NODEID_NUMERIC(0, 63), va,
                                                      UA_DataSource{GiveValue, nullptr}, &g, nullptr),
                  UA_STATUSCODE_GOOD);
        return node;
    }

    // The response bytes of one read, and the bytes of the data value Read gives; a server
    // timestamp the stack stamps itself (the time of each read) is set alike in both first.
    void Expect(const Stack::ReadValueId& rv, Stack::TimestampsToReturn ts) {
        auto& nodes = Stack::ServerOf(server).Nodes();
        std::vector<uint8_t> encoded{0xEE};   // what is in the response before
        Stack::Encoder out(encoded);
        nodes.ReadEncoded(rv, ts, out);
        const Stack::DataValue read = nodes.Read(rv, ts);
        ASSERT_EQ(encoded.front(), 0xEE);
        Stack::DataValue fromResponse =
            Stack::DecodeAll<Stack::DataValue>(std::vector<uint8_t>(encoded.begin() + 1, encoded.end()));
        ASSERT_EQ(fromResponse.hasServerTimestamp, read.hasServerTimestamp);
        if (read.hasServerTimestamp && read.serverTimestamp.ticks != kServer) {
            EXPECT_LT(std::llabs(fromResponse.serverTimestamp.ticks - read.serverTimestamp.ticks), 10 * 10000000LL);
            fromResponse.serverTimestamp = read.serverTimestamp;
        } else {
            EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + 1, encoded.end()), Stack::EncodeToBytes(read));
        }
        EXPECT_EQ(Stack::EncodeToBytes(fromResponse), Stack::EncodeToBytes(read));
    }

    UA_Server* server = nullptr;
};

TEST_F(EncodedReadTest, AResponseCarriesWhatAReadGives) {
    std::vector<Given> given = {
        {"structure", UA_STATUSCODE_GOOD, Given::Analog, true, true},
        {"ownStructure", UA_STATUSCODE_GOOD, Given::AnalogOwn, true, true, false, false, {0x41, 12.75}},
        {"double", UA_STATUSCODE_GOOD, Given::Double, true, false},
        {"uint32", UA_STATUSCODE_GOOD, Given::UInt32, false, true, true},
        {"text", UA_STATUSCODE_GOOD, Given::Text, false, false},
        {"array", UA_STATUSCODE_GOOD, Given::Int32Array, true, true},
        {"badStatus", UA_STATUSCODE_GOOD, Given::Double, true, true, false, true},
        {"noValue", UA_STATUSCODE_GOOD, Given::None, false, false},
        {"noValueBad", UA_STATUSCODE_GOOD, Given::None, true, true, false, true},
        {"failing", 0x80020000u /* BadInternalError */, Given::Double, true, true},
        {"unconvertible", UA_STATUSCODE_GOOD, Given::Guid, true, true},
    };
    std::vector<UA_NodeId> ids;
    for (size_t i = 0; i < given.size(); ++i) ids.push_back(AddSource(static_cast<UA_UInt32>(2000 + i), given[i]));
    Given denied{"denied", UA_STATUSCODE_GOOD, Given::Double, true, true};
    ids.push_back(AddSource(2100, denied, 0));

    // A variable with a stored value and an object: the reads that reach no data source.
    UA_VariableAttributes va = UA_VariableAttributes_default;
    const UA_Int32 stored = 17;
    UA_Variant_setScalarCopy(&va.value, &stored, &UA_TYPES[5]);
    ASSERT_EQ(UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 2200), UA_NODEID_NUMERIC(0, 85),
                                        UA_NODEID_NUMERIC(0, 47), UA_QUALIFIEDNAME(1, "stored"),
                                        UA_NODEID_NUMERIC(0, 63), va, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    UA_Variant_clear(&va.value);
    ids.push_back(UA_NODEID_NUMERIC(1, 2200));
    ids.push_back(UA_NODEID_NUMERIC(0, 85));      // an object: no Value attribute
    ids.push_back(UA_NODEID_NUMERIC(1, 99999));   // no such node

    using Stack::TimestampsToReturn;
    for (int round = 0; round < 3; ++round) {
        for (const UA_NodeId& id : ids) {
            for (const uint32_t attribute : {13u, 4u, 14u, 17u, 99u}) {
                for (const auto ts : {TimestampsToReturn::Source, TimestampsToReturn::Server, TimestampsToReturn::Both,
                                      TimestampsToReturn::Neither, static_cast<TimestampsToReturn>(7)}) {
                    for (const char* range : {"", "1"}) {
                        SCOPED_TRACE(std::to_string(id.identifier.numeric) + " attribute " + std::to_string(attribute) +
                                     " timestamps " + std::to_string(static_cast<int>(ts)) + " range '" + range + "'");
                        Stack::ReadValueId rv;
                        rv.nodeId = Stack::NodeId(id.namespaceIndex, id.identifier.numeric);
                        rv.attributeId = attribute;
                        rv.indexRange = range;
                        Expect(rv, ts);
                    }
                }
            }
        }
    }
    // What a source published from its own memory is still its own.
    EXPECT_EQ(given[1].analog.flags, 0x41u);
    EXPECT_EQ(given[1].analog.value, 12.75);
}

TEST_F(EncodedReadTest, AVariantLeavesMemoryItDoesNotOwn) {
    AnalogValue own{3, 4.5};
    UA_Variant v;
    UA_Variant_setScalar(&v, &own, &kAnalogType);
    EXPECT_EQ(v.storageType, UA_VARIANT_DATA);
    v.storageType = UA_VARIANT_DATA_NODELETE;
    UA_Variant_clear(&v);
    EXPECT_EQ(v.type, nullptr);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(own.flags, 3u);
    EXPECT_EQ(own.value, 4.5);
    // Without the flag the variant owns what it was given.
    auto* heap = static_cast<AnalogValue*>(std::malloc(sizeof(AnalogValue)));
    *heap = own;
    UA_Variant_setScalar(&v, heap, &kAnalogType);
    UA_Variant_clear(&v);
    EXPECT_EQ(v.data, nullptr);
}

}  // namespace
