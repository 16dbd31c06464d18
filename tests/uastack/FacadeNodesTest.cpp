// The C-style address-space calls as the OPC UA protocol makes them.
#include "TestNodes.h"

#include "uastack/Server.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Drives a server through the C-style calls from one end to the other: nodes are added, read,
// written, called, browsed and deleted, and each result is checked. The first fixture works with
// built-in types and lets free functions act as data source, method and write callback; those
// report back through file-level counters and the node context. The second registers a custom
// structure type when the server is created and follows its values from the C layout to the
// encoded form clients get. Order matters throughout, since types must exist before the nodes that
// use them and parents before their children. Values returned by the calls belong to the test,
// which clears them.
struct FacadeNodesTest : ::testing::Test {
    FacadeNodesTest() {
        server = lumox::test::uastack::MinimalServer();
        ns = UA_Server_addNamespace(server, "urn:lumox:facade");
    }
    ~FacadeNodesTest() override { UA_Server_delete(server); }
    UA_Server* server = nullptr;
    UA_UInt16 ns = 0;
};

// The callback is a plain function without access to the fixture, so the count lives here. It is
// not reset, and the test relies on its first read being number 1.
int readCalls = 0;

// Adds the read count to the int behind the node context, so the result shows both that the
// callback ran and that the right context arrived. hasValue must be set for the value to count as
// present.
UA_StatusCode ReadCounter(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* nodeContext, UA_Boolean, const void*,
                          UA_DataValue* value) {
    UA_Int32 v = ++readCalls + *static_cast<int*>(nodeContext);
    UA_Variant_setScalarCopy(&value->value, &v, &UA_TYPES[5]);
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

// The argument counts are checked before the arrays are touched. The casts rely on the arguments
// being declared as Int32 when the method is added.
UA_StatusCode Sum(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*, size_t inputSize,
                  const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    if (inputSize != 2 || outputSize != 1) return UA_STATUSCODE_BADINTERNALERROR;
    UA_Int32 s = *static_cast<UA_Int32*>(input[0].data) + *static_cast<UA_Int32*>(input[1].data);
    return UA_Variant_setScalarCopy(output, &s, &UA_TYPES[5]);
}

int writesSeen = 0;

// Counts a write only if the value and the exact source timestamp reach the callback, so a lost or
// replaced timestamp shows up as a missing count.
void OnWrite(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const void*, const UA_DataValue* data) {
    if (data->hasValue && data->hasSourceTimestamp && data->sourceTimestamp == 133000000000000000LL) ++writesSeen;
}

TEST_F(FacadeNodesTest, NodesAreAddedReadWrittenAndCalled) {
    UA_ObjectAttributes oa = UA_ObjectAttributes_default;
    oa.displayName = UA_LOCALIZEDTEXT("", "Feeder");
    const UA_NodeId feeder = UA_NODEID_NUMERIC(ns, 50000);
    ASSERT_EQ(UA_Server_addNode_begin(server, UA_NODECLASS_OBJECT, feeder, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 35),
                                      UA_QUALIFIEDNAME(ns, "Feeder"), UA_NODEID_NUMERIC(0, 61), &oa, nullptr, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_Server_addNode_finish(server, feeder), UA_STATUSCODE_GOOD);
    // The same id again: a duplicate must be refused, not replace the existing node.
    EXPECT_NE(UA_Server_addNode_begin(server, UA_NODECLASS_OBJECT, feeder, UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 35),
                                      UA_QUALIFIEDNAME(ns, "Feeder"), UA_NODEID_NUMERIC(0, 61), &oa, nullptr, nullptr, nullptr),
              UA_STATUSCODE_GOOD);

    // The node keeps only the address and ReadCounter follows it on each read, so the int must
    // outlive this scope's ordinary variables; static storage sees to that.
    static int offset = 100;
    UA_VariableAttributes va = UA_VariableAttributes_default;
    va.dataType = UA_NODEID_NUMERIC(0, 6);
    va.valueRank = -1;
    // Only a read function is given; the write side stays null.
    UA_DataSource ds{ReadCounter, nullptr};
    const UA_NodeId counter = UA_NODEID_STRING(ns, "Feeder.Counter");
    ASSERT_EQ(UA_Server_addDataSourceVariableNode(server, counter, feeder, UA_NODEID_NUMERIC(0, 47),
                                                  UA_QUALIFIEDNAME(ns, "Counter"), UA_NODEID_NUMERIC(0, 63), va, ds, &offset,
                                                  nullptr),
              UA_STATUSCODE_GOOD);
    UA_Variant v;
    std::memset(&v, 0, sizeof(v));
    ASSERT_EQ(UA_Server_readValue(server, counter, &v), UA_STATUSCODE_GOOD);
    // First read: count 1 plus offset 100.
    EXPECT_EQ(*static_cast<UA_Int32*>(v.data), 101);
    UA_Variant_clear(&v);

    // A property with a fresh id, then its value written as a DataValue with timestamps.
    va.dataType = UA_NODEID_NUMERIC(0, 12);
    va.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    UA_NodeId arg1{};
    // Identifier 0 asks the server to choose the id, which comes back in arg1. The callback and
    // the writes below need it.
    ASSERT_EQ(UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(0, 0), feeder, UA_NODEID_NUMERIC(0, 46),
                                        UA_QUALIFIEDNAME(1, "Arg1"), UA_NODEID_NUMERIC(0, 68), va, nullptr, &arg1),
              UA_STATUSCODE_GOOD);
    UA_DataValue dv;
    std::memset(&dv, 0, sizeof(dv));
    UA_String text = UA_String_fromChars("on");
    UA_Variant_setScalarCopy(&dv.value, &text, &UA_TYPES[11]);
    // The variant holds its own copy by now, so the original string can go at once.
    UA_String_clear(&text);
    // A timestamp counts only with its flag set, and OnWrite looks at the source flag.
    dv.hasValue = dv.hasSourceTimestamp = dv.hasServerTimestamp = true;
    dv.sourceTimestamp = dv.serverTimestamp = 133000000000000000LL;
    // Installed before the write, or the write would pass unseen. The null member leaves reads
    // without a callback.
    ASSERT_EQ(UA_Server_setVariableNode_valueCallback(server, arg1, UA_ValueCallback{nullptr, OnWrite}), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_Server_writeDataValue(server, arg1, dv), UA_STATUSCODE_GOOD);
    EXPECT_EQ(writesSeen, 1);
    UA_DataValue_clear(&dv);
    // An Int32 offered to a variable declared as a string type must be turned down because of its
    // type.
    UA_Int32 wrong = 3;
    UA_Variant_setScalarCopy(&v, &wrong, &UA_TYPES[5]);
    EXPECT_EQ(UA_Server_writeValue(server, arg1, v), UA_STATUSCODE_BADTYPEMISMATCH);
    UA_Variant_clear(&v);

    UA_NodeId found{};
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(server, feeder, UA_NODEID_NUMERIC(0, 46), true,
                                                    UA_QUALIFIEDNAME(1, "Arg1"), &found),
              UA_STATUSCODE_GOOD);
    // Following the browse name from the parent has to lead to the same id that the server handed
    // out.
    EXPECT_EQ(found.identifier.numeric, arg1.identifier.numeric);
    UA_QualifiedName name{};
    ASSERT_EQ(UA_Server_readBrowseName(server, counter, &name), UA_STATUSCODE_GOOD);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.name.data), name.name.length), "Counter");
    UA_String_clear(&name.name);

    UA_MethodAttributes ma = UA_MethodAttributes_default;
    UA_Argument args[2];
    // Zeroing leaves the names, descriptions and array dimensions not set below validly empty.
    std::memset(args, 0, sizeof(args));
    for (auto& a : args) {
        a.dataType = UA_NODEID_NUMERIC(0, 6);
        a.valueRank = -1;
    }
    const UA_NodeId sum = UA_NODEID_NUMERIC(ns, 50001);
    ASSERT_EQ(UA_Server_addNode_begin(server, UA_NODECLASS_METHOD, sum, feeder, UA_NODEID_NUMERIC(0, 47),
                                      UA_QUALIFIEDNAME(ns, "Sum"), UA_NODEID_NUMERIC(0, 0), &ma, nullptr, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    // One array serves twice: both entries describe the inputs, and its first entry also describes
    // the single output. This call also attaches the callback, which the begin step does not take.
    ASSERT_EQ(UA_Server_addMethodNode_finish(server, sum, Sum, 2, args, 1, args), UA_STATUSCODE_GOOD);
    UA_Variant in[2];
    std::memset(in, 0, sizeof(in));
    UA_Int32 a = 2, b = 40;
    UA_Variant_setScalarCopy(&in[0], &a, &UA_TYPES[5]);
    UA_Variant_setScalarCopy(&in[1], &b, &UA_TYPES[5]);
    size_t outSize = 0;
    UA_Variant* out = nullptr;
    ASSERT_EQ(UA_Server_call(server, feeder, sum, 2, in, &outSize, &out), UA_STATUSCODE_GOOD);
    ASSERT_EQ(outSize, 1u);
    EXPECT_EQ(*static_cast<UA_Int32*>(out[0].data), 42);
    // The result array and the contents of its element are separate allocations, so the element is
    // cleared before the array is freed.
    UA_Variant_clear(&out[0]);
    free(out);
    // The method declares two inputs, so a call with one must fail.
    EXPECT_NE(UA_Server_call(server, feeder, sum, 1, in, &outSize, &out), UA_STATUSCODE_GOOD);
    for (auto& x : in) UA_Variant_clear(&x);

    // Only the parent is deleted here; the next check shows that the counter below it went too.
    EXPECT_EQ(UA_Server_deleteNode(server, feeder, true), UA_STATUSCODE_GOOD);
    EXPECT_EQ(UA_Server_readBrowseName(server, counter, &name), UA_STATUSCODE_BADNODEIDUNKNOWN);
}

}  // namespace

namespace {

using lumox::test::uastack::AnalogValue;
using lumox::test::uastack::kAnalogType;

// Namespaces 0 and 1 exist on every server, so the one added by the fixture gets index 2. The
// tests rely on that number.
UA_NodeId Ns2(UA_UInt32 id) { return UA_NODEID_NUMERIC(2, id); }
// A list of one type with no further list behind it. It has static storage and so outlives the
// servers that are given its address.
const UA_DataTypeArray kCustom = {nullptr, 1, &kAnalogType};

// The custom types are passed in at creation, so the server knows the structure's layout before a
// test adds nodes or values of that type.
struct CustomTypesTest : ::testing::Test {
    CustomTypesTest() {
        server = lumox::test::uastack::MinimalServer(&kCustom);
        UA_Server_addNamespace(server, "urn:lumox:facade");
    }
    ~CustomTypesTest() override { UA_Server_delete(server); }
    UA_Server* server = nullptr;
};

TEST_F(CustomTypesTest, StructureTypesVariableTypesAndValuesGoThroughTheCCalls) {
    UA_DataTypeAttributes da = UA_DataTypeAttributes_default;
    da.displayName = UA_LOCALIZEDTEXT("en-US", "ValueAnalog");
    ASSERT_EQ(UA_Server_addDataTypeNode(server, Ns2(90000), UA_NODEID_NUMERIC(0, 22), UA_NODEID_NUMERIC(0, 45),
                                        UA_QUALIFIEDNAME(2, "ValueAnalog"), da, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    // The data type carries its definition and encoding node, as a client needs them.
    auto& nodes = Gateway::OpcUaStack::ServerOf(server).Nodes();
    const auto* type = nodes.Find(Gateway::OpcUaStack::NodeId(2, 90000));
    ASSERT_NE(type, nullptr);
    // The call above passed no definition, so the server had to supply it.
    EXPECT_TRUE(type->rare.Get().dataTypeDefinition.has_value());
    EXPECT_EQ(type->displayName.text, "ValueAnalog");
    // This encoding node was not added by the test either. Its id turns up again as the type id of
    // the encoded value at the end.
    ASSERT_NE(nodes.Find(Gateway::OpcUaStack::NodeId(2, 1)), nullptr);

    const AnalogValue zero{0, 0.0};
    UA_VariableTypeAttributes vta = UA_VariableTypeAttributes_default;
    vta.dataType = Ns2(90000);
    vta.valueRank = -1;
    // The variable type carries a default value of the structure type, so custom values are tried
    // on type nodes as well as on variables.
    ASSERT_EQ(UA_Variant_setScalarCopy(&vta.value, &zero, &kAnalogType), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_Server_addVariableTypeNode(server, Ns2(100004), UA_NODEID_NUMERIC(0, 63), UA_NODEID_NUMERIC(0, 45),
                                            UA_QUALIFIEDNAME(2, "AnalogVariableType"), UA_NODEID_NUMERIC(0, 0), vta,
                                            nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    UA_Variant_clear(&vta.value);

    UA_ObjectTypeAttributes ota = UA_ObjectTypeAttributes_default;
    ASSERT_EQ(UA_Server_addObjectTypeNode(server, Ns2(100002), UA_NODEID_NUMERIC(0, 58), UA_NODEID_NUMERIC(0, 45),
                                          UA_QUALIFIEDNAME(2, "FeederType"), ota, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    UA_VariableAttributes pa = UA_VariableAttributes_default;
    UA_UInt16 idx = 0;
    UA_Variant_setScalarCopy(&pa.value, &idx, &UA_TYPES[4]);
    pa.dataType = UA_NODEID_NUMERIC(0, 5);
    pa.valueRank = -1;
    UA_NodeId prop{};
    // Identifier 0 within namespace 2: the server picks a free id there and returns it in prop.
    ASSERT_EQ(UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(2, 0), Ns2(100002), UA_NODEID_NUMERIC(0, 46),
                                        UA_QUALIFIEDNAME(2, "FeederIdx"), UA_NODEID_NUMERIC(0, 68), pa, nullptr, &prop),
              UA_STATUSCODE_GOOD);
    UA_Variant_clear(&pa.value);
    // This reference is what marks the property as mandatory. It has to be in place before the
    // object is created, because that is when the type's mandatory children are carried over to
    // the instance.
    ASSERT_EQ(UA_Server_addReference(server, prop, UA_NODEID_NUMERIC(0, 37), UA_NODEID_NUMERIC(0, 78), true),
              UA_STATUSCODE_GOOD);
    UA_NodeId_clear(&prop);

    // An instance of the object type gets the mandatory property.
    UA_ObjectAttributes oa = UA_ObjectAttributes_default;
    ASSERT_EQ(UA_Server_addObjectNode(server, UA_NODEID_NUMERIC(1, 7), UA_NODEID_NUMERIC(0, 85), UA_NODEID_NUMERIC(0, 35),
                                      UA_QUALIFIEDNAME(2, "Feeder7"), Ns2(100002), oa, nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    UA_NodeId child{};
    // The test never adds this child itself, so finding it shows that creating the object made it.
    EXPECT_EQ(UA_Server_translateBrowsePathToNodeId(server, UA_NODEID_NUMERIC(1, 7), UA_NODEID_NUMERIC(0, 46), true,
                                                    UA_QUALIFIEDNAME(2, "FeederIdx"), &child),
              UA_STATUSCODE_GOOD);
    UA_NodeId_clear(&child);

    // A variable of the variable type holds structure values, written and read in their C layout.
    UA_VariableAttributes va = UA_VariableAttributes_default;
    va.dataType = Ns2(90000);
    va.valueRank = -1;
    // No write access is granted, yet the write from the server side below is expected to succeed.
    va.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_HISTORYREAD;
    const AnalogValue first{3, 1.25};
    UA_Variant_setScalarCopy(&va.value, &first, &kAnalogType);
    ASSERT_EQ(UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 1001), UA_NODEID_NUMERIC(1, 7),
                                        UA_NODEID_NUMERIC(0, 47), UA_QUALIFIEDNAME(2, "Voltage"), Ns2(100004), va,
                                        nullptr, nullptr),
              UA_STATUSCODE_GOOD);
    UA_Variant_clear(&va.value);
    // Differs from the initial value in both fields, so a read that still gave the old value would
    // fail.
    const AnalogValue second{0x40, -7.5};
    UA_Variant v;
    ASSERT_EQ(UA_Variant_setScalarCopy(&v, &second, &kAnalogType), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_Server_writeValue(server, UA_NODEID_NUMERIC(1, 1001), v), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&v);
    UA_Variant out;
    ASSERT_EQ(UA_Server_readValue(server, UA_NODEID_NUMERIC(1, 1001), &out), UA_STATUSCODE_GOOD);
    // Compares addresses: the value must come back with the very descriptor that was registered,
    // which is also what makes the cast below valid.
    ASSERT_EQ(out.type, &kAnalogType);
    // Length 0 together with a data pointer means a scalar, not an empty array.
    EXPECT_EQ(out.arrayLength, 0u);
    const auto* got = static_cast<const AnalogValue*>(out.data);
    EXPECT_EQ(got->flags, 0x40u);
    EXPECT_EQ(got->value, -7.5);
    UA_Variant_clear(&out);

    // Clients see an ExtensionObject in the structure's encoding.
    Gateway::OpcUaStack::ReadValueId r;
    r.nodeId = Gateway::OpcUaStack::NodeId(1, 1001);
    // Attribute 13 is the Value attribute.
    r.attributeId = 13;
    const auto dv = nodes.Read(r, Gateway::OpcUaStack::TimestampsToReturn::Neither);
    ASSERT_EQ(dv.value.type, Gateway::OpcUaStack::BuiltinType::ExtensionObject);
    const auto& e = std::get<Gateway::OpcUaStack::ExtensionObject>(dv.value.values.at(0));
    // The type id names the encoding node, not the data type node 90000.
    EXPECT_EQ(e.typeId, Gateway::OpcUaStack::NodeId(2, 1));
    // Twelve bytes without padding: 0x40 as a 32-bit number, then -7.5 as a double, which is
    // 0xC01E000000000000, both with the low byte first.
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1e, 0xc0}));
}

}  // namespace
