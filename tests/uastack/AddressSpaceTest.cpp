// The address space alone and through node-opcua's client: browse, read, write, paths, calls,
// type instantiation and node deletion.
#include "NodePeer.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/AddressSpace.h"
#include "uastack/History.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <map>

using lumox::test::TempDir;
using namespace lumox::test::uastack;
using namespace Gateway::OpcUaStack;

namespace {

// Ticks are 100 ns long, so a second has 10,000,000 of them. This is Unix time 1700000000 s, which
// the client sees as 1700000000000 ms.
constexpr int64_t kStampTicks = DateTime::kUnixEpoch + 1700000000LL * 10000000LL;

// Puts the browse name in the namespace of the id; callers that pass a null id or need another
// namespace set it afterwards. Everything else stays at Node's defaults.
Node MakeNode(NodeClass c, const NodeId& id, const std::string& name) {
    Node n;
    n.nodeClass = c;
    n.id = id;
    n.browseName = QualifiedName{id.namespaceIndex, name};
    return n;
}

// Wraps the description of one scalar argument in its binary form. The typeId is the id of the
// binary encoding, not that of the Argument data type, because it tells a reader how to decode the
// bytes.
ExtensionObject ArgumentObject(const std::string& name, uint32_t dataType) {
    Argument a;
    a.name = name;
    a.dataType = N0(dataType);
    a.valueRank = -1;
    ExtensionObject e;
    e.typeId = N0(Argument::kBinaryEncodingId);
    e.body = ExtensionObject::Body::Binary;
    e.bytes = EncodeToBytes(a);
    return e;
}

// The test address space: folder Test with variables and a method, a type with a mandatory
// child and an instance of it.
void Populate(AddressSpace& a, uint16_t ns) {
    // Parents come before their children, since AddNode needs the parent to exist. A failing
    // ASSERT here only leaves Populate, not the test that called it.
    const NodeId test = NodeId::Text(ns, "Test");
    ASSERT_EQ(a.AddNode(MakeNode(NodeClass::Object, test, "Test"), N0(Ids::ObjectsFolder), N0(Ids::Organizes),
                        N0(Ids::FolderType), nullptr), Status::Good);
    Node setpoint = MakeNode(NodeClass::Variable, NodeId::Text(ns, "Test.Setpoint"), "Setpoint");
    setpoint.dataType = N0(11);
    setpoint.valueRank = -1;
    setpoint.accessLevel = setpoint.userAccessLevel = AccessLevel::CurrentRead | AccessLevel::CurrentWrite;
    setpoint.value = ValueOf(Variant::Of(1.5));
    ASSERT_EQ(a.AddNode(setpoint, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    Node counter = MakeNode(NodeClass::Variable, NodeId::Text(ns, "Test.Counter"), "Counter");
    counter.dataType = N0(6);
    counter.valueRank = -1;
    // Shared with the source's callback, which outlives this function. Every read of the value
    // raises it by one, so the peer test's expected 1 holds only while nothing else reads Counter
    // first.
    auto calls = std::make_shared<int32_t>(0);
    counter.source = a.Keep(std::make_shared<const ValueSource>(ValueSource{[calls](const Node&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::Of(++*calls);
        return Status::Good;
    }, nullptr}));
    ASSERT_EQ(a.AddNode(counter, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    Node stamped = MakeNode(NodeClass::Variable, NodeId::Text(ns, "Test.Stamped"), "Stamped");
    stamped.dataType = N0(11);
    stamped.valueRank = -1;
    ASSERT_EQ(a.AddNode(stamped, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    // Stamped gets no write access, and this write goes through because it is marked as the
    // server's own (false). It sets both timestamps, which later reads must return unchanged.
    WriteValue w;
    w.nodeId = stamped.id;
    w.attributeId = static_cast<uint32_t>(AttributeId::Value);
    w.value.hasValue = w.value.hasSourceTimestamp = w.value.hasServerTimestamp = true;
    w.value.value = Variant::Of(2.0);
    w.value.sourceTimestamp.ticks = w.value.serverTimestamp.ticks = kStampTicks;
    ASSERT_EQ(a.Write(w, false), Status::Good);

    Node method = MakeNode(NodeClass::Method, NodeId::Text(ns, "Test.Double"), "Double");
    method.executable = method.userExecutable = true;
    // Uses at() without checking or resizing: the callback counts on the arguments having been
    // checked against InputArguments, and on out already having its one element.
    method.rare.Set().method = [](const NodeId&, const NodeId&, const std::vector<Variant>& in, std::vector<Variant>& out) {
        out.at(0) = Variant::Of(std::get<int32_t>(in.at(0).values.at(0)) * 2);
        return Status::Good;
    };
    ASSERT_EQ(a.AddNode(method, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    // Both properties describe a single scalar of data type 6 (Int32), which is what the callback
    // reads and returns. Their names belong to namespace 0, unlike the method's own name, and the
    // null id leaves AddNode to choose one.
    for (const auto& [name, arg] : {std::pair<std::string, std::string>{"InputArguments", "in"}, {"OutputArguments", "out"}}) {
        Node p = MakeNode(NodeClass::Variable, NodeId(), name);
        p.browseName.namespaceIndex = 0;
        p.dataType = N0(296);
        p.valueRank = 1;
        Variant arguments = Variant::ArrayOf(std::vector<ExtensionObject>{ArgumentObject(arg, 6)});
        arguments.type = BuiltinType::ExtensionObject;
        p.value = ValueOf(arguments);
        NodeId id;
        ASSERT_EQ(a.AddNode(p, NodeId::Text(ns, "Test.Double"), N0(Ids::HasProperty), N0(Ids::PropertyType), &id),
                  Status::Good);
    }

    // The structure has two ids: 90000 is the data type, which a variable names as its dataType,
    // and 1 is its binary encoding, which a value carries as its typeId.
    std::vector<StructureField> fields(2);
    fields[0].name = "flags";
    fields[0].dataType = N0(7);
    fields[1].name = "value";
    fields[1].dataType = N0(11);
    for (auto& f : fields) f.valueRank = -1;
    ASSERT_EQ(a.AddStructureType(NodeId(ns, 90000), QualifiedName{ns, "FlagsValue"}, NodeId(ns, 1), fields), Status::Good);
    Node pair = MakeNode(NodeClass::Variable, NodeId::Text(ns, "Test.Pair"), "Pair");
    pair.dataType = NodeId(ns, 90000);
    pair.valueRank = -1;
    ExtensionObject body;
    body.typeId = NodeId(ns, 1);
    body.body = ExtensionObject::Body::Binary;
    // The fields are written in the order and widths declared above, a 4-byte unsigned integer and
    // then a double. Another order would decode to wrong values without an error here. The bytes
    // must be complete before the body goes into the variant.
    Encoder enc(body.bytes);
    enc.Put(uint32_t{5});
    enc.Put(2.25);
    pair.value = ValueOf(Variant::Of(body));
    ASSERT_EQ(a.AddNode(pair, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);

    Node logged = MakeNode(NodeClass::Variable, NodeId::Text(ns, "Test.Logged"), "Logged");
    logged.dataType = N0(6);
    logged.valueRank = -1;
    // HistoryRead is what sets this node apart from the others here. It gets no value of its own;
    // in the peer test the history comes from TestHistory.
    logged.accessLevel = logged.userAccessLevel = AccessLevel::CurrentRead | AccessLevel::HistoryRead;
    logged.historizing = true;
    ASSERT_EQ(a.AddNode(logged, test, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);

    const NodeId pumpType = NodeId::Text(ns, "PumpType");
    ASSERT_EQ(a.AddNode(MakeNode(NodeClass::ObjectType, pumpType, "PumpType"), N0(Ids::BaseObjectType), N0(Ids::HasSubtype),
                        NodeId(), nullptr), Status::Good);
    Node speed = MakeNode(NodeClass::Variable, NodeId::Text(ns, "PumpType.Speed"), "Speed");
    speed.dataType = N0(11);
    speed.valueRank = -1;
    ASSERT_EQ(a.AddNode(speed, pumpType, N0(Ids::HasComponent), NodeId(), nullptr), Status::Good);
    // Marks Speed as mandatory, which makes it a child that each new instance of the type
    // receives.
    ASSERT_EQ(a.AddReference(speed.id, N0(Ids::HasModellingRule), N0(Ids::ModellingRuleMandatory), true), Status::Good);
    // Added after Speed and its modelling rule, because the children are copied while the instance
    // is being added. Pump1 thereby gets a Speed node of its own.
    ASSERT_EQ(a.AddNode(MakeNode(NodeClass::Object, NodeId::Text(ns, "Pump1"), "Pump1"), test, N0(Ids::Organizes), pumpType,
                        nullptr), Status::Good);
}

// A path of one step along any kind of hierarchical reference. Including the subtypes lets the
// same helper find Speed, held by HasComponent, and Pump1, held by Organizes.
BrowsePath PathTo(const NodeId& start, const QualifiedName& name) {
    BrowsePath p;
    p.startingNode = start;
    RelativePathElement e;
    e.referenceTypeId = N0(Ids::HierarchicalReferences);
    e.includeSubtypes = true;
    e.targetName = name;
    p.relativePath.elements.push_back(e);
    return p;
}

// The node table against an ordered map, many rounds of adding and deleting nodes of every id
// form: every node is found at the place it was given, deleted ones are gone, the places of
// deleted nodes are taken again.
TEST(NodeTableTest, FindsWhatItHoldsThroughAddsAndDeletes) {
    struct Case {
        const char* what;
        // Must give a different id for each number below 3000, or the lookups of absent ids would
        // mean nothing. The opaque form, for example, turns 2999 into the bytes 183, 11 and 1.
        std::function<NodeId(uint32_t)> id;
    };
    const Case cases[] = {
        {"numeric in sequence", [](uint32_t i) { return NodeId(1, 1000000 + i); }},
        {"numeric far apart", [](uint32_t i) { return NodeId(static_cast<uint16_t>(i % 3), i * 7919u); }},
        {"strings", [](uint32_t i) { return NodeId::Text(2, "V" + std::to_string(i)); }},
        {"opaque", [](uint32_t i) { return NodeId::Opaque(1, ByteString{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1}); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        NodeTable table;
        std::map<NodeId, Node*> held;
        // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int round = 0; round < 20000; ++round) {
            // The low bits of this kind of generator repeat after few steps, so they are shifted
            // out before the number is chosen.
            const uint32_t i = (next() >> 8) % 3000;
            const NodeId id = k.id(i);
            // About two rounds in three add and the rest delete. With 20000 rounds over 3000 ids,
            // adding an id that is already held and deleting one that is absent both come up
            // often.
            if (next() % 3 != 0) {
                Node n;
                n.id = id;
                Node* place = table.Insert(std::move(n));
                // Insert returns null for an id it already holds. The map has to be asked before
                // it is updated on the next line, or it would agree with any outcome.
                EXPECT_EQ(place == nullptr, held.count(id) != 0);
                if (place) held[id] = place;
            } else {
                table.Erase(id);
                held.erase(id);
            }
        }
        EXPECT_EQ(table.Size(), held.size());
        for (const auto& [id, place] : held) {
            // Compares addresses, not just contents: a node must not move while others are added
            // and deleted.
            ASSERT_EQ(table.Find(id), place);
            EXPECT_EQ(place->id, id);
        }
        // Looks up the ids that are not held, so that an entry left behind by a deletion would
        // show.
        for (uint32_t i = 0; i < 3000; ++i) {
            if (!held.count(k.id(i))) {
                EXPECT_EQ(table.Find(k.id(i)), nullptr);
            }
        }
        size_t visited = 0;
        table.ForEach([&](Node&) { ++visited; });
        EXPECT_EQ(visited, held.size());
    }
}

// Big tables: the node records fill memory regions of their own one after another and the index
// grows past 2 MB (then in pages of its own). Around each region's end and past the index's
// threshold, every node keeps the place it was given while others come and go, and is found there.
TEST(NodeTableTest, BigTablesKeepTheirNodesInPlace) {
    // The first three sizes lie around 15360 and the fourth is one more than twice that; the last
    // one is there to make the index large.
    const uint32_t sizes[] = {15359, 15360, 15361, 30721, 200000};
    for (const uint32_t size : sizes) {
        SCOPED_TRACE(size);
        NodeTable table;
        std::vector<Node*> places(size, nullptr);
        auto idOf = [](uint32_t i) { return NodeId(2, 1000000 + i); };
        for (uint32_t i = 0; i < size; ++i) {
            Node n;
            n.id = idOf(i);
            // The rank serves as a mark of the record. Original nodes carry i and their
            // replacements -i - 1, so the two never coincide, not even for i = 0 (0 and -1).
            n.valueRank = static_cast<int32_t>(i);
            places[i] = table.Insert(std::move(n));
            ASSERT_NE(places[i], nullptr);
        }
        // Every third node goes, and new ones take their places.
        for (uint32_t i = 0; i < size; i += 3) {
            table.Erase(idOf(i));
            places[i] = nullptr;
        }
        // The replacements use ids from size upwards, which no original has. As many are added as
        // were deleted, so the table ends at its first size.
        for (uint32_t i = 0; i < size; i += 3) {
            Node n;
            n.id = idOf(size + i);
            n.valueRank = -static_cast<int32_t>(i) - 1;
            ASSERT_NE(table.Insert(std::move(n)), nullptr);
        }
        EXPECT_EQ(table.Size(), size);
        for (uint32_t i = 0; i < size; ++i) {
            const Node* found = table.Find(idOf(i));
            if (i % 3 == 0) {
                EXPECT_EQ(found, nullptr) << i;
                const Node* added = table.Find(idOf(size + i));
                ASSERT_NE(added, nullptr) << i;
                EXPECT_EQ(added->valueRank, -static_cast<int32_t>(i) - 1);
                continue;
            }
            // Nodes that were not deleted must still lie at the address Insert returned, although
            // their neighbours were replaced.
            ASSERT_EQ(found, places[i]) << i;
            EXPECT_EQ(found->id, idOf(i));
            EXPECT_EQ(found->valueRank, static_cast<int32_t>(i));
        }
    }
}

// Shared texts compare as texts, from any number of threads making and dropping them at once.
TEST(SharedTextTest, EqualTextsAreOneHandleAcrossThreads) {
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the main thread checks the total once after joining
    // them.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 20000; ++i) {
                // Seven texts shared by four threads, each shifted by its number: in step 0 they
                // use Name0 to Name3. The same few texts are thus made and dropped by several
                // threads over and over.
                const std::string text = "Name" + std::to_string((i + t) % 7);
                SharedText a(text);
                SharedText b = a;
                // Made from a separate string, so its equality with a has to come from the content
                // and not from copying the handle, as it does for b.
                const SharedText c{std::string(text)};
                if (!(a == c) || !(b == text) || a != text || a.size() != text.size()) ++wrong;
                if (SharedText("Other") == a) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(SharedText().empty());
    EXPECT_TRUE(SharedText(std::string()) == SharedText());
    EXPECT_EQ(SharedText("x").str(), "x");
    // A NodeName compares its namespace as well as its text, so the same text in namespace 1 is
    // another name.
    const NodeName name(QualifiedName{2, "Unit"});
    EXPECT_EQ(name.Get(), (QualifiedName{2, "Unit"}));
    EXPECT_TRUE(name == (QualifiedName{2, "Unit"}));
    EXPECT_FALSE(name == (QualifiedName{1, "Unit"}));
}

TEST(AddressSpaceTest, NamespaceZeroHasTheServerObjectAndTypeTrees) {
    AddressSpace a;
    BrowseDescription d;
    d.nodeId = N0(Ids::Server);
    d.browseDirection = BrowseDirection::Forward;
    // 63 sets all six bits of the mask, which asks for every field of a reference, among them the
    // browse name used below.
    d.resultMask = 63;
    const auto r = a.Browse(d, 0);
    std::set<std::string> names;
    for (const auto& ref : r.references) names.insert(ref.browseName.name);
    for (const char* n : {"NamespaceArray", "ServerStatus", "ServerCapabilities", "ServiceLevel"})
        EXPECT_TRUE(names.count(n)) << n;
    EXPECT_TRUE(a.IsSubtype(N0(Ids::HasProperty), N0(Ids::HierarchicalReferences)));
    EXPECT_TRUE(a.IsSubtype(N0(294), N0(Ids::BaseDataType)));
    // Neither 294 nor 290 is a builtin type itself; BuiltinOf has to follow the type tree up to
    // the builtin type that their values are encoded as.
    EXPECT_EQ(a.BuiltinOf(N0(294)), static_cast<uint8_t>(BuiltinType::DateTime));
    EXPECT_EQ(a.BuiltinOf(N0(290)), static_cast<uint8_t>(BuiltinType::Double));
}

TEST(AddressSpaceTest, InstancesGetMandatoryChildrenAndDeletionTakesThemAlong) {
    AddressSpace a;
    Populate(a, 2);
    const auto child = a.Translate(PathTo(NodeId::Text(2, "Pump1"), QualifiedName{2, "Speed"}));
    ASSERT_EQ(child.statusCode.code, Status::Good);
    ASSERT_EQ(child.targets.size(), 1u);
    const NodeId speed = child.targets[0].targetId.nodeId;
    // The instance has to get a node of its own; sharing the type's Speed would make all pumps
    // show one value.
    EXPECT_NE(speed, NodeId::Text(2, "PumpType.Speed"));
    const size_t before = a.Size();
    EXPECT_EQ(a.DeleteNode(NodeId::Text(2, "Pump1"), true), Status::Good);
    EXPECT_EQ(a.Find(speed), nullptr);
    // Two nodes go, Pump1 and its own Speed. The Speed of the type stays.
    EXPECT_EQ(a.Size(), before - 2);
    EXPECT_EQ(a.Translate(PathTo(NodeId::Text(2, "Test"), QualifiedName{2, "Pump1"})).statusCode.code, Status::BadNoMatch);
    EXPECT_EQ(a.DeleteNode(N0(Ids::Server), true), Status::BadUserAccessDenied);
}

// A deleted node takes every reference to it along, with or without deleteReferences, also
// the type definitions of its instances when it is a type; a node added after it in its place
// gets none of them.
TEST(AddressSpaceTest, DeletedNodesLeaveNoReferenceBehind) {
    struct Case {
        const char* what;
        const char* deleted;
        bool deleteReferences;
        const char* holder;   // a node that pointed at the deleted one
    };
    const Case cases[] = {
        {"a variable, with its references", "Test.Setpoint", true, "Test"},
        {"a variable, without", "Test.Setpoint", false, "Test"},
        {"a type with an instance", "PumpType", false, "Pump1"},
        {"an instance", "Pump1", true, "Test"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from a fresh address space, so that one deletion cannot hide what
        // another left behind.
        AddressSpace a;
        Populate(a, 2);
        const NodeId gone = NodeId::Text(2, k.deleted);
        ASSERT_EQ(a.DeleteNode(gone, k.deleteReferences), Status::Good);
        // Nodes added afterwards take the deleted node's place in memory.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(a.AddNode(MakeNode(NodeClass::Object, NodeId(2, static_cast<uint32_t>(500 + i)), "New"),
                                N0(Ids::ObjectsFolder), N0(Ids::Organizes), N0(Ids::FolderType), nullptr),
                      Status::Good);
        // ObjectsFolder is checked as well because the 20 new nodes hang there, and its references
        // to them have to be right.
        for (const NodeId& holder : {NodeId::Text(2, k.holder), N0(Ids::ObjectsFolder)}) {
            const Node* h = a.Find(holder);
            ASSERT_NE(h, nullptr);
            for (const auto& r : h->references) {
                EXPECT_NE(r.Target(), gone);
                // A reference knows its target both by id and by node pointer. If a deleted node's
                // record were taken again while an old reference still pointed at it, the two
                // would disagree here.
                EXPECT_EQ(a.Find(r.Target()), r.TargetNode());
            }
            BrowseDescription d;
            d.nodeId = holder;
            d.browseDirection = BrowseDirection::Both;
            d.resultMask = 63;
            for (const auto& ref : a.Browse(d).references) EXPECT_NE(ref.nodeId.nodeId, gone);
        }
    }
}

TEST(AddressSpaceTest, InstancesLeaveTheirTypeAsItWas) {
    AddressSpace a;
    Populate(a, 2);
    // Looks the type up again on each call and counts its references. If every instance were
    // entered at its type, the count would grow by 1000.
    const auto referencesOf = [&](uint32_t type) { return a.Find(N0(type))->references.size(); };
    const size_t properties = referencesOf(Ids::PropertyType), variables = referencesOf(Ids::BaseDataVariableType);
    for (int i = 0; i < 1000; ++i) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = NodeId::Text(2, "Many." + std::to_string(i));
        n.browseName = QualifiedName{2, "Many." + std::to_string(i)};
        // No type definition is given here; for a variable AddNode then uses BaseDataVariableType,
        // as checked below.
        ASSERT_EQ(a.AddNode(n, Objects(), N0(Ids::Organizes), NodeId(), nullptr), Status::Good);
        Node p;
        p.nodeClass = NodeClass::Variable;
        p.browseName = QualifiedName{2, "Unit"};
        ASSERT_EQ(a.AddNode(p, n.id, N0(Ids::HasProperty), N0(Ids::PropertyType), nullptr), Status::Good);
    }
    EXPECT_EQ(referencesOf(Ids::PropertyType), properties);
    EXPECT_EQ(referencesOf(Ids::BaseDataVariableType), variables);
    EXPECT_EQ(a.TypeDefinition(*a.Find(NodeId::Text(2, "Many.7"))), N0(Ids::BaseDataVariableType));
    // The reference from the instance to its type is there, and only once.
    EXPECT_EQ(a.AddReference(NodeId::Text(2, "Many.7"), N0(Ids::HasTypeDefinition), N0(Ids::BaseDataVariableType), true),
              Status::BadDuplicateReferenceNotAllowed);
}

TEST(AddressSpaceTest, WritesAreCheckedAndServerSideTimestampsKept) {
    AddressSpace a;
    Populate(a, 2);
    struct Case {
        const char* node;
        Variant value;
        // True in all rows here. The server's own write is the one Populate makes to Stamped, the
        // same node that refuses a client below.
        bool fromClient;
        uint32_t want;
    };
    const Case cases[] = {
        {"Test.Setpoint", Variant::Of(3.0), true, Status::Good},
        {"Test.Setpoint", Variant::Of(int32_t{3}), true, Status::BadTypeMismatch},
        {"Test.Setpoint", Variant::ArrayOf(std::vector<double>{1, 2}), true, Status::BadTypeMismatch},
        {"Test.Counter", Variant::Of(int32_t{3}), true, Status::BadNotWritable},
        {"Test.Stamped", Variant::Of(1.0), true, Status::BadNotWritable},
        {"Nothing", Variant::Of(1.0), true, Status::BadNodeIdUnknown},
    };
    for (const auto& c : cases) {
        WriteValue w;
        w.nodeId = NodeId::Text(2, c.node);
        w.attributeId = static_cast<uint32_t>(AttributeId::Value);
        w.value.hasValue = true;
        w.value.value = c.value;
        // The integer 3 is refused for a Double without being converted, and so is an array for a
        // scalar. Each row checks the status only, so the order of the rows does not matter.
        EXPECT_EQ(a.Write(w, c.fromClient), c.want) << c.node;
    }
    ReadValueId r;
    r.nodeId = NodeId::Text(2, "Test.Stamped");
    r.attributeId = static_cast<uint32_t>(AttributeId::Value);
    // The client's write to Stamped was refused above, so the value must still carry the two
    // timestamps from Populate.
    const DataValue v = a.Read(r, TimestampsToReturn::Both);
    EXPECT_TRUE(v.hasSourceTimestamp);
    EXPECT_EQ(v.sourceTimestamp.ticks, kStampTicks);
    EXPECT_EQ(v.serverTimestamp.ticks, kStampTicks);
    r.attributeId = 99;
    EXPECT_EQ(a.Read(r, TimestampsToReturn::Both).status.code, Status::BadAttributeIdInvalid);
}

// 25 stored values, one a second from kStampTicks on, valued 0 to 24.
class TestHistory : public HistoryBackend {
public:
    // Builds the whole list on each call, keeps what lies in the asked range and returns one page
    // of it. Both ends of the range are included, and an end of 0 leaves it open. With q.max 10
    // the offsets 0, 10 and 20 give 10, 10 and 5 values, and more is true, true and false.
    uint32_t ReadRaw(HistoryQuery& q, std::vector<DataValue>& out, bool& more) override {
        std::vector<DataValue> range;
        for (int32_t i = 0; i < 25; ++i) {
            DataValue v;
            v.hasValue = v.hasSourceTimestamp = true;
            v.value = Variant::Of(i);
            v.sourceTimestamp.ticks = kStampTicks + i * 10000000LL;
            if (v.sourceTimestamp.ticks >= q.start.ticks && (q.end.ticks == 0 || v.sourceTimestamp.ticks <= q.end.ticks))
                range.push_back(v);
        }
        // Limited to the size of the range, so that an offset past the end gives an empty page
        // instead of an invalid iterator.
        const size_t from = std::min(q.offset, range.size());
        const size_t to = std::min(range.size(), from + q.max);
        out.assign(range.begin() + static_cast<std::ptrdiff_t>(from), range.begin() + static_cast<std::ptrdiff_t>(to));
        more = to < range.size();
        return Status::Good;
    }
};

class AddressSpacePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so machines without the client
        // library report a skip and not a failure.
        if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
        // Set for the whole process, so that the client started by RunNode inherits it. home is a
        // member of the fixture and outlives that client.
        setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    }
    TempDir home;
};

TEST_F(AddressSpacePeerTest, ClientBrowsesReadsWritesAndCalls) {
    TestServer::Options o;
    o.pkiDirectory = home / "server-pki";
    // Runs before the server starts, so the nodes and the history are in place when the client
    // connects. The namespace 2 used here is also written into the expectations below.
    o.beforeStartup = [](UA_Server* s) {
        Populate(ServerOf(s).Nodes(), 2);
        ServerOf(s).SetHistoryBackend(std::make_shared<TestHistory>());
    };
    TestServer server(o);
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    const auto r = RunNode("nodes.js", {server.Url(), std::to_string(server.Namespace())}, 90);
    // Takes the last such line, as the client may print others before it. The 7 is the length of
    // "RESULT ", and the text is cut at the end of the line so that later output does not reach
    // the parser.
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
    ASSERT_FALSE(j.contains("error")) << j.dump(2);
    ASSERT_FALSE(j.contains("fatal")) << j.dump(2);
    EXPECT_GT(j["browsed"].get<int>(), 250);
    // At least one continuation shows that the references came in several parts and that the
    // client could fetch the rest.
    EXPECT_GT(j["continuations"].get<int>(), 0);
    EXPECT_TRUE(j["hasTestFolder"].get<bool>());
    EXPECT_EQ(j["namespaces"][0], "http://opcfoundation.org/UA/");
    EXPECT_EQ(j["namespaces"][2], "urn:lumox:test");
    EXPECT_EQ(j["setpoint"], 1.5);
    // The first read of Counter gives 1; a higher number would mean that something read it before
    // the client did.
    EXPECT_EQ(j["counter"], 1);
    EXPECT_EQ(j["stampedSource"], 1700000000000LL);
    EXPECT_EQ(j["browseName"], "Setpoint");
    EXPECT_EQ(j["missing"], "BadNodeIdUnknown");
    // One write that succeeds, one to a node without write access and one of the wrong type, in
    // this order. The first leaves the 42.5 checked next.
    EXPECT_EQ(j["writes"], nlohmann::json::parse(R"(["Good","BadNotWritable","BadTypeMismatch"])"));
    EXPECT_EQ(j["setpointAfter"], 42.5);
    EXPECT_EQ(j["translated"], "ns=2;s=Test.Setpoint");
    EXPECT_EQ(j["callGood"]["status"], "Good");
    // The method doubles its argument, so 42 comes from 21. The two calls after it fail on their
    // arguments, which the callback does not check.
    EXPECT_EQ(j["callGood"]["out"][0], 42);
    EXPECT_EQ(j["callBad"]["status"], "BadInvalidArgument");
    EXPECT_EQ(j["callBad"]["args"][0], "BadTypeMismatch");
    EXPECT_EQ(j["callMissing"], "BadArgumentsMissing");
    EXPECT_EQ(j["instance"], "Pump1");
    EXPECT_EQ(j["instanceChild"], "Good");
    // The values 0 to 24 in order: a page that was repeated or left out would show as a
    // difference, and the number of pages is checked separately.
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 25; ++i) expected.push_back(i);
    EXPECT_EQ(j["history"], expected);
    EXPECT_EQ(j["historyPages"], 3);
    EXPECT_EQ(j["historyDenied"], "BadUserAccessDenied");
    // The field names come from the description given to AddStructureType and the numbers from the
    // bytes encoded in Populate, so this checks that the two fit together.
    EXPECT_EQ(j["pair"]["flags"], 5);
    EXPECT_EQ(j["pair"]["value"], 2.25);
}

}  // namespace
