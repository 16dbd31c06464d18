// A Read response takes a data source's value encoded straight from its C memory: for every kind
// of value, status and timestamp a source gives, and for the reads that do not reach a source,
// the bytes are those of the data value a read gives.
#include "TestNodes.h"

#include "uastack/Server.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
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

    // A variable with the stored Int32 value 17.
    void AddStored(UA_UInt32 id, const char* name) {
        UA_VariableAttributes va = UA_VariableAttributes_default;
        const UA_Int32 stored = 17;
        UA_Variant_setScalarCopy(&va.value, &stored, &UA_TYPES[5]);
        EXPECT_EQ(UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, id), UA_NODEID_NUMERIC(0, 85),
                                            UA_NODEID_NUMERIC(0, 47), UA_QUALIFIEDNAME(1, name),
                                            UA_NODEID_NUMERIC(0, 63), va, nullptr, nullptr),
                  UA_STATUSCODE_GOOD);
        UA_Variant_clear(&va.value);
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

    // Every attribute, timestamp choice and index range of each node, three rounds.
    void ExpectEveryRead(const std::vector<UA_NodeId>& ids) {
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
    AddStored(2200, "stored");
    ids.push_back(UA_NODEID_NUMERIC(1, 2200));
    ids.push_back(UA_NODEID_NUMERIC(0, 85));      // an object: no Value attribute
    ids.push_back(UA_NODEID_NUMERIC(1, 99999));   // no such node

    ExpectEveryRead(ids);
    // What a source published from its own memory is still its own.
    EXPECT_EQ(given[1].analog.flags, 0x41u);
    EXPECT_EQ(given[1].analog.value, 12.75);
}

// A stored value goes into the response as it is kept, encoded: for every kind of value, status,
// timestamp and picoseconds it may hold, the bytes are those of the data value a read gives.
TEST_F(EncodedReadTest, AStoredValueGoesOutAsAReadGivesIt) {
    Stack::ExtensionObject body;
    body.typeId = Stack::NodeId(1, 3001);
    body.body = Stack::ExtensionObject::Body::Binary;
    body.bytes = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    Stack::Variant matrix = Stack::Variant::ArrayOf(std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    matrix.dimensions = {2, 3};
    auto stamped = [](Stack::Variant v, bool status, bool source, bool server, bool sourcePico, bool serverPico) {
        Stack::DataValue d = Stack::ValueOf(std::move(v));
        d.hasStatus = status;
        d.status.code = 0x80320000u;   // BadNoCommunication
        d.hasSourceTimestamp = source;
        d.sourceTimestamp.ticks = kSource;
        d.hasServerTimestamp = server;
        d.serverTimestamp.ticks = kServer;
        d.hasSourcePicoseconds = sourcePico;
        d.sourcePicoseconds = 7;
        d.hasServerPicoseconds = serverPico;
        d.serverPicoseconds = 9;
        return d;
    };
    Stack::DataValue statusOnly = stamped(Stack::Variant(), true, true, false, false, false);
    statusOnly.hasValue = false;
    const std::vector<Stack::DataValue> stored = {
        stamped(Stack::Variant::Of(int32_t{17}), false, false, false, false, false),
        stamped(Stack::Variant::Of(std::string("Feeder 7")), true, false, false, false, false),
        stamped(Stack::Variant::Of(body), false, true, true, true, true),
        stamped(Stack::Variant::Of(1.0 / 3), false, true, false, true, false),
        stamped(Stack::Variant::Of(uint32_t{5}), false, false, true, false, true),
        stamped(Stack::Variant::Of(false), true, false, false, true, true),   // picoseconds without their times
        stamped(matrix, false, true, true, false, false),
        stamped(Stack::Variant::Of(Stack::LocalizedText{"en-US", "Open"}), true, true, true, true, true),
        stamped(Stack::Variant(), false, false, true, false, false),   // a null value
        statusOnly,
        Stack::DataValue{},   // nothing: no mask bit at all
    };
    auto& nodes = Stack::ServerOf(server).Nodes();
    std::vector<UA_NodeId> ids;
    UA_VariableAttributes va = UA_VariableAttributes_default;
    for (size_t i = 0; i <= stored.size(); ++i) {
        const UA_NodeId id = UA_NODEID_NUMERIC(1, static_cast<UA_UInt32>(2300 + i));
        const std::string name = "kept" + std::to_string(i);
        ASSERT_EQ(UA_Server_addVariableNode(server, id, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 47),
                                            UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
                                            UA_NODEID_NUMERIC(0, 63), va, nullptr, nullptr),
                  UA_STATUSCODE_GOOD);
        Stack::Node* n = nodes.Find(Stack::NodeId(1, id.identifier.numeric));
        ASSERT_NE(n, nullptr);
        if (i < stored.size())
            n->value = stored[i];
        else
            n->value = Stack::StoredValue();   // no value kept at all
        ids.push_back(id);
    }
    ExpectEveryRead(ids);
}

// Within one Read request every value the server stamps carries the request's time, and a data
// source asking for the time of the read gets it; outside a request, the time is the clock's.
UA_StatusCode GiveReadTime(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, UA_Boolean, const void*,
                           UA_DataValue* value) {
    const UA_Int64 t = UA_DateTime_readTime();
    UA_Variant_setScalarCopy(&value->value, &t, &UA_TYPES[7]);
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

TEST_F(EncodedReadTest, OneRequestStampsOneTime) {
    Given fromSource{"sourceOnly", UA_STATUSCODE_GOOD, Given::Double, true, false};
    const UA_NodeId sourced = AddSource(2400, fromSource);
    AddStored(2401, "storedNoTime");
    UA_VariableAttributes ta = UA_VariableAttributes_default;
    ta.displayName = UA_LOCALIZEDTEXT("en-US", "readTime");
    ASSERT_EQ(UA_Server_addDataSourceVariableNode(server, UA_NODEID_NUMERIC(1, 2402), UA_NODEID_NUMERIC(0, 85),
                                                  UA_NODEID_NUMERIC(0, 47), UA_QUALIFIEDNAME(1, "readTime"),
                                                  UA_NODEID_NUMERIC(0, 63), ta, UA_DataSource{GiveReadTime, nullptr},
                                                  nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    auto& nodes = Stack::ServerOf(server).Nodes();
    // A value kept without a server timestamp: a read stamps one.
    Stack::Node* kept = nodes.Find(Stack::NodeId(1, 2401));
    ASSERT_NE(kept, nullptr);
    kept->value = Stack::ValueOf(Stack::Variant::Of(int32_t{17}));
    auto read = [&](UA_UInt32 id, bool encoded) {
        Stack::ReadValueId rv;
        rv.nodeId = Stack::NodeId(1, id);
        rv.attributeId = 13;
        if (!encoded) return nodes.Read(rv, Stack::TimestampsToReturn::Both);
        std::vector<uint8_t> bytes;
        Stack::Encoder out(bytes);
        nodes.ReadEncoded(rv, Stack::TimestampsToReturn::Both, out);
        return Stack::DecodeAll<Stack::DataValue>(bytes);
    };
    ASSERT_EQ(sourced.identifier.numeric, 2400u);
    for (int round = 0; round < 3; ++round) {
        // A request time an hour back, so that it cannot be mistaken for the clock's now.
        const Stack::DateTime requestTime{Stack::DateTime::Now().ticks - 3600 * 10000000LL + round};
        {
            const Stack::ReadTimeScope scope(requestTime);
            for (const bool encoded : {true, false}) {
                for (const UA_UInt32 id : {2400u, 2401u, 2402u}) {
                    SCOPED_TRACE("node " + std::to_string(id) + (encoded ? " encoded" : " read") + " round " +
                                 std::to_string(round));
                    const Stack::DataValue v = read(id, encoded);
                    ASSERT_TRUE(v.hasServerTimestamp);
                    EXPECT_EQ(v.serverTimestamp.ticks, requestTime.ticks);
                    if (id == 2402u) {
                        ASSERT_TRUE(v.hasValue);
                        EXPECT_EQ(std::get<int64_t>(v.value.values.at(0)), requestTime.ticks);
                    }
                }
            }
        }
        // Outside the request: the clock's time again.
        const int64_t before = Stack::DateTime::Now().ticks;
        for (const UA_UInt32 id : {2400u, 2401u, 2402u}) {
            const Stack::DataValue v = read(id, true);
            ASSERT_TRUE(v.hasServerTimestamp);
            EXPECT_GE(v.serverTimestamp.ticks, before);
            if (id == 2402u) {
                EXPECT_GE(std::get<int64_t>(v.value.values.at(0)), before);
            }
        }
    }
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

// Structures of every fixed-size member type, with padding, their arrays, structures the general
// way (a text member), more types than one source keeps ways for, values that are not structures,
// and a failing source: each Read response carries the bytes of the data value a read gives, at
// the first read of a type and at every later one, for every timestamp choice.
struct AllFixed {
    UA_Boolean b;
    UA_Int16 i16;
    UA_SByte sb;
    UA_Int64 i64;
    UA_Byte by;
    UA_UInt16 u16;
    UA_Int32 i32;
    UA_UInt32 u32;
    UA_UInt64 u64;
    UA_Float f;
    UA_Double d;
    UA_DateTime dt;
    UA_StatusCode sc;
};
constexpr UA_Byte Gap(size_t offset, size_t previousEnd) { return static_cast<UA_Byte>(offset - previousEnd); }
#define LUMOX_MEMBER(field, index, previous)                                                          \
    UA_DataTypeMember {                                                                              \
        #field, &UA_TYPES[index], Gap(offsetof(AllFixed, field), previous), false, false              \
    }
#define LUMOX_END(field) (offsetof(AllFixed, field) + sizeof(AllFixed::field))
UA_DataTypeMember kAllFixedMembers[] = {
    LUMOX_MEMBER(b, 0, 0),
    LUMOX_MEMBER(i16, 3, LUMOX_END(b)),
    LUMOX_MEMBER(sb, 1, LUMOX_END(i16)),
    LUMOX_MEMBER(i64, 7, LUMOX_END(sb)),
    LUMOX_MEMBER(by, 2, LUMOX_END(i64)),
    LUMOX_MEMBER(u16, 4, LUMOX_END(by)),
    LUMOX_MEMBER(i32, 5, LUMOX_END(u16)),
    LUMOX_MEMBER(u32, 6, LUMOX_END(i32)),
    LUMOX_MEMBER(u64, 8, LUMOX_END(u32)),
    LUMOX_MEMBER(f, 9, LUMOX_END(u64)),
    LUMOX_MEMBER(d, 10, LUMOX_END(f)),
    LUMOX_MEMBER(dt, 12, LUMOX_END(d)),
    LUMOX_MEMBER(sc, 18, LUMOX_END(dt)),
};
#undef LUMOX_MEMBER
#undef LUMOX_END

struct WithText {
    UA_UInt32 flags;
    UA_String text;
};
UA_DataTypeMember kWithTextMembers[] = {{"flags", &UA_TYPES[6], 0, false, false},
                                        {"text", &UA_TYPES[11], offsetof(WithText, text) - sizeof(UA_UInt32), false, false}};

struct Digital {
    UA_UInt32 flags;
    UA_Byte value;
};
UA_DataTypeMember kDigitalMembers[] = {{"flags", &UA_TYPES[6], 0, false, false}, {"value", &UA_TYPES[2], 0, false, false}};

char kDigitalEncoding[] = "Digital.Binary";

UA_DataType Structure(const char* name, UA_NodeId encoding, UA_UInt16 size, UA_Byte members, UA_DataTypeMember* m) {
    return UA_DataType{name, {2, UA_NODEIDTYPE_NUMERIC, {91000}}, encoding, size, 0, UA_DATATYPEKIND_STRUCTURE, 22,
                       true, false, members, m};
}

// What a node's source gives: `count` elements of `type` at `data` (a scalar when not an array).
struct Shaped {
    const UA_DataType* type = nullptr;
    void* data = nullptr;
    size_t count = 1;
    bool array = false;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    bool badStatus = false;
};

UA_StatusCode GiveShaped(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                         const void*, UA_DataValue* value) {
    const auto* g = static_cast<const Shaped*>(context);
    if (g->status != UA_STATUSCODE_GOOD) return g->status;
    value->value.type = g->type;
    value->value.data = g->data;
    value->value.arrayLength = g->array ? g->count : 0;
    value->value.storageType = UA_VARIANT_DATA_NODELETE;
    value->hasValue = true;
    value->hasStatus = g->badStatus;
    value->status = 0x80320000u;   // BadNoCommunication
    value->hasSourceTimestamp = true;
    value->sourceTimestamp = kSource;
    value->hasServerTimestamp = true;
    value->serverTimestamp = kServer;
    return UA_STATUSCODE_GOOD;
}

TEST_F(EncodedReadTest, StructuresGoOutAsAReadGivesThem) {
    UA_NodeId digitalEncoding{};
    digitalEncoding.namespaceIndex = 2;
    digitalEncoding.identifierType = UA_NODEIDTYPE_STRING;
    digitalEncoding.identifier.string = UA_String{std::strlen(kDigitalEncoding), reinterpret_cast<UA_Byte*>(kDigitalEncoding)};
    // Ten structures of all fixed-size members (each its own type, as a source of many types has:
    // more than it keeps ways for), one with a text, one with a string encoding id, one with an
    // encoding id of namespace 0.
    std::vector<UA_DataType> types;
    for (UA_UInt32 i = 0; i < 10; ++i)
        types.push_back(Structure("AllFixed", UA_NODEID_NUMERIC(2, 5000 + i), sizeof(AllFixed), 13, kAllFixedMembers));
    types.push_back(Structure("WithText", UA_NODEID_NUMERIC(2, 6000), sizeof(WithText), 2, kWithTextMembers));
    types.push_back(Structure("Digital", digitalEncoding, sizeof(Digital), 2, kDigitalMembers));
    types.push_back(Structure("DigitalNs0", UA_NODEID_NUMERIC(0, 200), sizeof(Digital), 2, kDigitalMembers));

    std::vector<AllFixed> fixed(4);
    char text[] = "Feeder 7";
    WithText withText[2] = {{5, UA_String{std::strlen(text), reinterpret_cast<UA_Byte*>(text)}}, {6, UA_String{0, nullptr}}};
    Digital digital[3] = {{0x80000001u, 1}, {0, 0}, {0xFFFFFFFFu, 0xFF}};
    UA_Double number = -0.0;
    UA_Boolean flag = true;

    std::vector<Shaped> shaped;
    for (size_t i = 0; i < 10; ++i) shaped.push_back(Shaped{&types[i], &fixed[i % 4], 1, false});
    shaped.push_back(Shaped{&types[0], fixed.data(), 4, true});               // an array
    shaped.push_back(Shaped{&types[1], nullptr, 0, true});                    // an empty array
    shaped.push_back(Shaped{&types[10], &withText[0], 1, false});
    shaped.push_back(Shaped{&types[10], withText, 2, true});
    shaped.push_back(Shaped{&types[11], &digital[0], 1, false});
    shaped.push_back(Shaped{&types[11], digital, 3, true});
    shaped.push_back(Shaped{&types[12], &digital[2], 1, false});
    shaped.push_back(Shaped{&types[12], &digital[1], 1, false, UA_STATUSCODE_GOOD, true});   // with a bad status
    shaped.push_back(Shaped{&UA_TYPES[10], &number, 1, false});               // not structures
    shaped.push_back(Shaped{&UA_TYPES[0], &flag, 1, false});
    shaped.push_back(Shaped{&types[0], &fixed[0], 1, false, UA_STATUSCODE_BADINTERNALERROR});   // failing
    std::vector<UA_NodeId> ids;
    for (size_t i = 0; i < shaped.size(); ++i) {
        UA_VariableAttributes va = UA_VariableAttributes_default;
        const UA_NodeId node = UA_NODEID_NUMERIC(1, static_cast<UA_UInt32>(3000 + i));
        ASSERT_EQ(UA_Server_addDataSourceVariableNode(server, node, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 47),
                                                      UA_QUALIFIEDNAME(1, "shaped"), UA_NODEID_NUMERIC(0, 63), va,
                                                      UA_DataSource{GiveShaped, nullptr}, &shaped[i], nullptr),
                  UA_STATUSCODE_GOOD);
        ids.push_back(node);
    }
    using Stack::TimestampsToReturn;
    for (int round = 0; round < 4; ++round) {
        // Values that change between rounds, through every member's range.
        for (size_t k = 0; k < fixed.size(); ++k) {
            const auto r = static_cast<int64_t>(round * 4 + k);
            AllFixed& v = fixed[k];
            std::memset(&v, 0xA5, sizeof v);   // the padding between members must not go out
            v.b = r % 2 == 1;
            v.i16 = static_cast<UA_Int16>(-32768 + r * 4099);
            v.sb = static_cast<UA_SByte>(-128 + r * 17);
            v.i64 = INT64_MIN + r * 0x0123456789ABCDLL;
            v.by = static_cast<UA_Byte>(255 - r * 13);
            v.u16 = static_cast<UA_UInt16>(0xFFFF - r * 777);
            v.i32 = static_cast<UA_Int32>(-2147483647 + r * 99991);
            v.u32 = 0xFEDCBA98u - static_cast<UA_UInt32>(r);
            v.u64 = 0xFFFFFFFFFFFFFFFFull - static_cast<UA_UInt64>(r) * 0x1111111111ull;
            v.f = r % 3 == 0 ? -0.0f : (r % 3 == 1 ? 1e38f : std::nanf(""));
            v.d = r % 3 == 0 ? 1.0 / 3 : (r % 3 == 1 ? -1e308 : std::numeric_limits<double>::infinity());
            v.dt = kSource + r;
            v.sc = 0x80320000u + static_cast<UA_UInt32>(r);
        }
        digital[1].value = static_cast<UA_Byte>(round);
        for (size_t i = 0; i < ids.size(); ++i) {
            for (const auto ts : {TimestampsToReturn::Source, TimestampsToReturn::Server, TimestampsToReturn::Both,
                                  TimestampsToReturn::Neither}) {
                SCOPED_TRACE("node " + std::to_string(i) + " timestamps " + std::to_string(static_cast<int>(ts)) +
                             " round " + std::to_string(round));
                Stack::ReadValueId rv;
                rv.nodeId = Stack::NodeId(1, ids[i].identifier.numeric);
                rv.attributeId = 13;
                Expect(rv, ts);
            }
        }
    }
    // What was published from the test's memory is still there, untouched.
    EXPECT_EQ(digital[2].flags, 0xFFFFFFFFu);
    EXPECT_EQ(withText[0].text.length, std::strlen(text));
}

}  // namespace
