// Nodes' stored values: equal values are one copy, and what one node does with its value (a
// write of another value, of a longer one, its deletion) never reaches another node's value.
#include "TestNodes.h"

#include "uastack/AddressSpace.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Gateway::OpcUaStack;
using lumox::test::uastack::N0;

namespace {

// Ids and browse names in this file use the same index, so Find and Read reach a property through
// PropertyId alone.
constexpr uint16_t kNs = 2;
// Ticks are 100 ns steps, so 1700000000 seconds become 1.7e16 ticks on top of the Unix epoch's own
// offset. The LL suffixes keep the product in 64 bits.
constexpr int64_t kStampTicks = DateTime::kUnixEpoch + 1700000000LL * 10000000LL;

// Index 0 becomes numeric id 5000, index 23 becomes 5023. The id depends on nothing else, so a
// property made again after its deletion gets the very id it had before.
NodeId PropertyId(int i) { return NodeId(kNs, static_cast<uint32_t>(5000 + i)); }

// A value as a property gets it: a text with fixed time stamps (equal texts encode equal).
DataValue TextValue(const std::string& text) {
    // The stamps are part of the encoded value, and sharing goes by encoded bytes. With the
    // current time here, two equal texts could encode differently, and the sharing checks would
    // depend on how fast the test runs.
    DataValue v = ValueOf(Variant::Of(String{text}));
    v.hasSourceTimestamp = v.hasServerTimestamp = true;
    v.sourceTimestamp.ticks = v.serverTimestamp.ticks = kStampTicks;
    return v;
}

// Property `i` of the Objects folder, a writable text with the text `text`.
uint32_t AddProperty(AddressSpace& a, int i, const std::string& name, const std::string& text) {
    Node p;
    p.nodeClass = NodeClass::Variable;
    p.id = PropertyId(i);
    // The number makes the browse name unique among the siblings under the Objects folder, such as
    // Unit0 and Unit1.
    p.browseName = QualifiedName{kNs, name + std::to_string(i)};
    // Numeric id 12 in namespace 0 is the standard String type. The refused write further down
    // offers a Double against it and expects BadTypeMismatch.
    p.dataType = N0(12);
    p.valueRank = -1;
    p.accessLevel = p.userAccessLevel = AccessLevel::CurrentRead | AccessLevel::CurrentWrite;
    p.value = TextValue(text);
    return a.AddNode(std::move(p), N0(Ids::ObjectsFolder), N0(Ids::HasProperty), N0(Ids::PropertyType), nullptr);
}

// `count` such properties, each with the text `text`.
void AddProperties(AddressSpace& a, int count, const std::string& text) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // with fewer properties and is still reported as failed.
    for (int i = 0; i < count; ++i) ASSERT_EQ(AddProperty(a, i, "Unit", text), Status::Good);
}

// Reads through the Read service rather than from the node, so it sees what a client would.
// Failures come back as marker texts: an empty stored text gives "", while a missing value gives
// "<no text>", and the two cannot be confused in a comparison.
std::string TextOf(AddressSpace& a, const NodeId& id) {
    ReadValueId r;
    r.nodeId = id;
    r.attributeId = static_cast<uint32_t>(AttributeId::Value);
    const DataValue v = a.Read(r, TimestampsToReturn::Both);
    if (v.hasStatus && v.status.IsBad()) return "<bad " + std::to_string(v.status.code) + ">";
    // The type and the emptiness are checked first because front() needs an element and std::get
    // throws when the element is not a String.
    if (!v.hasValue || v.value.type != BuiltinType::String || v.value.values.empty()) return "<no text>";
    return std::get<String>(v.value.values.front());
}

// Returns the status instead of asserting it, so the same helper serves writes that must succeed
// and the one that must be refused.
uint32_t WriteText(AddressSpace& a, const NodeId& id, const DataValue& value) {
    WriteValue w;
    w.nodeId = id;
    w.attributeId = static_cast<uint32_t>(AttributeId::Value);
    w.value = value;
    return a.Write(w, true);
}

// The result of Find is dereferenced unchecked, so the node must exist. The reference points into
// the node and must not be kept across its deletion.
const StoredValue& Stored(AddressSpace& a, int i) { return a.Find(PropertyId(i))->value; }

// Four properties start on one shared copy, then only property 0 is changed. The checks on
// properties 1 to 3 would fail if a write altered the shared bytes in place, or if a deletion
// released a copy still in use.
TEST(StoredValueTest, OneNodesChangeLeavesTheEqualValuesOfOthersAsTheyWere) {
    // Declared ahead of the table because one case captures it by reference and also keeps its
    // c_str() as the expected text; both need it alive and unchanged.
    const std::string longer(300, 'k');
    struct Case {
        const char* what;
        // What happens to property 0; the others keep "kW".
        std::function<void(AddressSpace&)> change;
        const char* expected;   // property 0's text afterwards; null: the property is gone
    };
    const Case cases[] = {
        {"a write of another value",
         [](AddressSpace& a) { ASSERT_EQ(WriteText(a, PropertyId(0), TextValue("W")), Status::Good); }, "W"},
        {"a write of a longer value",
         [&](AddressSpace& a) { ASSERT_EQ(WriteText(a, PropertyId(0), TextValue(longer)), Status::Good); },
         longer.c_str()},
        {"a write of an empty text",
         [](AddressSpace& a) { ASSERT_EQ(WriteText(a, PropertyId(0), TextValue("")), Status::Good); }, ""},
        {"a write of the same value",
         [](AddressSpace& a) { ASSERT_EQ(WriteText(a, PropertyId(0), TextValue("kW")), Status::Good); }, "kW"},
        {"a write without time stamps",
         [](AddressSpace& a) { ASSERT_EQ(WriteText(a, PropertyId(0), ValueOf(Variant::Of(String{"kW"}))), Status::Good); },
         "kW"},
        {"a refused write (another type)",
         [](AddressSpace& a) { EXPECT_EQ(WriteText(a, PropertyId(0), ValueOf(Variant::Of(1.5))), Status::BadTypeMismatch); },
         "kW"},
        {"the node deleted", [](AddressSpace& a) { ASSERT_EQ(a.DeleteNode(PropertyId(0), true), Status::Good); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddressSpace a;
        AddProperties(a, 4, "kW");
        // Sharing has to be established before the change, otherwise the later checks would pass
        // trivially on four separate copies.
        for (int i = 1; i < 4; ++i) EXPECT_TRUE(Stored(a, 0).Shares(Stored(a, i)));
        c.change(a);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(TextOf(a, PropertyId(i)), "kW");
            // Property 1 is the reference here, not property 0, which may hold another value by
            // now or be gone.
            EXPECT_TRUE(Stored(a, 1).Shares(Stored(a, i)));
            EXPECT_EQ(Stored(a, i).Get().sourceTimestamp.ticks, kStampTicks);
        }
        // The deletion case has to leave the loop body here, since Stored(a, 0) below needs an
        // existing node.
        if (c.expected == nullptr) {
            EXPECT_EQ(a.Find(PropertyId(0)), nullptr);
            continue;
        }
        // The text alone cannot tell a rewritten copy from a shared one, so the line after it ties
        // sharing to encoded equality in both directions. Rewriting "kW" with the same stamps must
        // share again, and "W" must not.
        EXPECT_EQ(TextOf(a, PropertyId(0)), c.expected);
        // Equal to the byte (same text, same time stamps): the same copy again.
        EXPECT_EQ(Stored(a, 0).Shares(Stored(a, 1)), Stored(a, 0).Encoded() == Stored(a, 1).Encoded());
    }
}

TEST(StoredValueTest, ManyWritesAndDeletionsKeepEveryNodesOwnValue) {
    // Rounds of writes of a few texts (so that many nodes share each) and of deletions and new
    // nodes in the deleted ones' places; after each step every node reads what was last given to
    // it, and the process keeps one copy per distinct value.
    constexpr int kNodes = 24;
    // The empty text and the one of 100 characters are there to mix very different lengths among
    // the writes, so values both grow and shrink in place of one another.
    const std::vector<std::string> texts = {"kW", "W", "", "kWh", std::string(100, 'x'), "MW"};
    // The count covers the whole process, so copies held elsewhere are measured first and
    // subtracted later.
    const size_t before = StoredValue::Copies();
    {
        // The inner block ends the address space's life before the last check, which expects the
        // count back at its starting value.
        AddressSpace a;
        AddProperties(a, kNodes, "kW");
        std::map<int, std::string> expected;
        for (int i = 0; i < kNodes; ++i) expected[i] = "kW";
        // A fixed seed makes the sequence of nodes and texts the same in each run, so a failing
        // round named by the trace can be repeated.
        std::mt19937 random(109);
        for (int round = 0; round < 400; ++round) {
            const int i = static_cast<int>(random() % kNodes);
            const std::string& text = texts[random() % texts.size()];
            SCOPED_TRACE("round " + std::to_string(round) + ", node " + std::to_string(i));
            // A missing node takes precedence over the deletion rule: in round 10 a node already
            // deleted is made again, while an existing one is deleted.
            if (!expected.count(i)) {
                // Made again in the place of a deleted node.
                ASSERT_EQ(AddProperty(a, i, "Again", text), Status::Good);
                expected[i] = text;
            } else if (round % 7 == 3) {
                ASSERT_EQ(a.DeleteNode(PropertyId(i), true), Status::Good);
                expected.erase(i);
            } else {
                // The drawn text may equal the one the node already has, so rewriting an unchanged
                // value is exercised too.
                ASSERT_EQ(WriteText(a, PropertyId(i), TextValue(text)), Status::Good);
                expected[i] = text;
            }
            // Because the stamps are fixed, equal texts mean equal encodings, and the number of
            // distinct texts is the number of copies there should be. With 23 nodes at "kW" and
            // one at "W" that is 2.
            std::map<std::string, int> distinct;
            for (int k = 0; k < kNodes; ++k) {
                // Asked with count() first, because expected[k] would insert an empty text for a
                // deleted node and make it look alive from then on.
                if (!expected.count(k)) {
                    EXPECT_EQ(a.Find(PropertyId(k)), nullptr);
                    continue;
                }
                EXPECT_EQ(TextOf(a, PropertyId(k)), expected[k]) << "node " << k;
                ++distinct[expected[k]];
            }
            // Checked after each round, so both a copy left behind by its last user and a missed
            // sharing show up at the step that caused them.
            EXPECT_EQ(StoredValue::Copies() - before, distinct.size());
        }
    }
    EXPECT_EQ(StoredValue::Copies(), before);
}

// Here the values get their stamps from the server instead of the test, so the test bounds the
// number of distinct encodings rather than demanding a single one.
TEST(StoredValueTest, PropertiesMadeTogetherThroughTheCCallsShareTheirEqualValues) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
    UA_Server* server = UA_Server_newWithConfig(&config);
    const UA_UInt16 ns = UA_Server_addNamespace(server, "urn:lumox:stored");
    std::vector<UA_NodeId> ids;
    for (int i = 0; i < 50; ++i) {
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        // A named string, since its c_str() goes into the display name and the browse name and
        // must stay valid until the add call returns.
        const std::string name = "InUse" + std::to_string(i);
        attributes.displayName = UA_LOCALIZEDTEXT("en-US", name.c_str());
        attributes.dataType = UA_TYPES[0].typeId;
        attributes.valueRank = -1;
        attributes.accessLevel = attributes.userAccessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
        const UA_Boolean on = true;
        // Makes an allocated copy that the variant owns; the clear after addNode_begin releases it
        // in each round.
        UA_Variant_setScalarCopy(&attributes.value, &on, &UA_TYPES[0]);
        UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
        ASSERT_EQ(UA_Server_addNode_begin(server, UA_NODECLASS_VARIABLE, UA_NODEID_NUMERIC(ns, 100 + i),
                                          UA_NODEID_NUMERIC(0, Ids::ObjectsFolder), UA_NODEID_NUMERIC(0, Ids::HasProperty),
                                          UA_QUALIFIEDNAME(ns, name.c_str()), UA_NODEID_NUMERIC(0, Ids::PropertyType),
                                          &attributes, nullptr, nullptr, &added),
                  UA_STATUSCODE_GOOD);
        UA_Variant_clear(&attributes.value);
        ASSERT_EQ(UA_Server_addNode_finish(server, added), UA_STATUSCODE_GOOD);
        ids.push_back(added);
    }
    // Goes behind the C handle to the C++ nodes, as the C calls give no view of the stored copies.
    auto& nodes = ServerOf(server).Nodes();
    auto stored = [&](size_t i) -> const StoredValue& { return nodes.Find(NodeId(ns, 100 + static_cast<uint32_t>(i)))->value; };
    // Made within the same millisecond, they hold one copy; at most a few milliseconds apart.
    std::map<std::string, int> copies;
    // Keyed by the encoded bytes, so values that differ only in their time stamps count as
    // different.
    for (size_t i = 0; i < ids.size(); ++i) ++copies[std::string(stored(i).Encoded())];
    EXPECT_LE(copies.size(), 10u);

    const UA_Boolean off = false;
    UA_Variant value{};
    UA_Variant_setScalarCopy(&value, &off, &UA_TYPES[0]);
    // Only the first node changes to false; the loop below expects i != 0, so a write reaching a
    // shared copy would turn other nodes false as well.
    ASSERT_EQ(UA_Server_writeValue(server, ids[0], value), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&value);
    for (size_t i = 0; i < ids.size(); ++i) {
        UA_Variant read{};
        ASSERT_EQ(UA_Server_readValue(server, ids[i], &read), UA_STATUSCODE_GOOD);
        // The type is asserted before the cast, because data is an untyped pointer.
        ASSERT_EQ(read.type, &UA_TYPES[0]);
        EXPECT_EQ(*static_cast<UA_Boolean*>(read.data), i != 0) << "node " << i;
        UA_Variant_clear(&read);
    }
    UA_Server_delete(server);
}

}  // namespace
