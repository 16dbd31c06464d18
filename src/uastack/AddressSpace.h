#pragma once
// The address space: nodes with their attributes and references, namespace 0's minimum, node
// creation in two phases with the instantiation of a type's mandatory children, and the
// attribute, browse, path and method operations the services and the server-side calls share.
#include "uastack/NodeNames.h"
#include "uastack/NodeTable.h"
#include "uastack/Structures.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Gateway::OpcUaStack {

namespace Ids {
constexpr uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33, HasChild = 34,
                   Organizes = 35, HasModellingRule = 37, HasEncoding = 38, HasTypeDefinition = 40,
                   Aggregates = 44, HasSubtype = 45, HasProperty = 46, HasComponent = 47;
constexpr uint32_t BaseDataType = 24, Number = 26, Integer = 27, UInteger = 28, Enumeration = 29, Structure = 22;
constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseDataVariableType = 63, PropertyType = 68,
                   DataTypeEncodingType = 76, ModellingRuleMandatory = 78;
constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, DataTypesFolder = 90;
constexpr uint32_t Server = 2253, NamespaceArray = 2255, ServerStatus = 2256, CurrentTime = 2258, State = 2259;
}  // namespace Ids

enum class AttributeId : uint32_t {
    NodeId = 1, NodeClass, BrowseName, DisplayName, Description, WriteMask, UserWriteMask, IsAbstract,
    Symmetric, InverseName, ContainsNoLoops, EventNotifier, Value, DataType, ValueRank, ArrayDimensions,
    AccessLevel, UserAccessLevel, MinimumSamplingInterval, Historizing, Executable, UserExecutable,
    DataTypeDefinition
};

namespace AccessLevel {
constexpr uint8_t CurrentRead = 1, CurrentWrite = 2, HistoryRead = 4, HistoryWrite = 8;
}

struct Node;

// One end of a reference: the node at the other end (a node going takes every reference to it
// along), and the reference type, by its place in the address space's list of the types
// references have, with the direction. 8 bytes: a large address space holds a few types but
// hundreds of thousands of references. The node's address takes the low 48 bits (the node table
// keeps its nodes below that, as every 64-bit machine's user space is), the type's place and the
// direction the 16 above.
class Reference {
public:
    static constexpr uint32_t kTypePlaces = 1u << 15;
    static constexpr uint64_t kAddressBits = (uint64_t{1} << 48) - 1;

    Reference(Node* target, uint32_t typePlace, bool forward)
        : bits_(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)) | (static_cast<uint64_t>(typePlace) << 49) |
                (forward ? uint64_t{1} << 48 : 0)) {}
    Node* TargetNode() const { return reinterpret_cast<Node*>(static_cast<uintptr_t>(bits_ & kAddressBits)); }
    inline const NodeId& Target() const;
    uint32_t TypePlace() const { return static_cast<uint32_t>(bits_ >> 49); }
    bool Forward() const { return ((bits_ >> 48) & 1u) != 0; }

private:
    uint64_t bits_;
};

// A node's references: up to two in the record itself (most nodes of a large address space are
// properties with a parent and a type), more in a block of their own.
class RefList {
public:
    RefList() = default;
    RefList(const RefList& o) { Append(o.begin(), o.size()); }
    RefList(RefList&& o) noexcept { Take(o); }
    RefList& operator=(const RefList& o) {
        if (this != &o) {
            clear();
            Append(o.begin(), o.size());
        }
        return *this;
    }
    RefList& operator=(RefList&& o) noexcept {
        if (this != &o) {
            Free();
            Take(o);
        }
        return *this;
    }
    ~RefList() { Free(); }

    Reference* begin() { return Data(); }
    Reference* end() { return Data() + size_; }
    const Reference* begin() const { return Data(); }
    const Reference* end() const { return Data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(const Reference& r) { Append(&r, 1); }
    void clear() { size_ = 0; }
    // Room for `n` references in all (a node about to get them takes one block of that size).
    void reserve(size_t n);
    // Removes [first, last), as a vector's erase does after remove_if.
    void erase(Reference* first, Reference* last) {
        Reference* e = end();
        const size_t tail = static_cast<size_t>(e - last);
        std::memmove(static_cast<void*>(first), last, tail * sizeof(Reference));
        size_ -= static_cast<uint32_t>(last - first);
    }

private:
    static constexpr uint32_t kInline = 2;
    Reference* Data() { return capacity_ ? heap_ : reinterpret_cast<Reference*>(inline_); }
    const Reference* Data() const { return capacity_ ? heap_ : reinterpret_cast<const Reference*>(inline_); }
    void Append(const Reference* from, size_t n);
    void Regrow(size_t capacity);
    void Free() {
        if (capacity_) std::free(heap_);
        capacity_ = 0;
        size_ = 0;
    }
    void Take(RefList& o) {
        std::memcpy(static_cast<void*>(this), &o, sizeof(RefList));
        o.capacity_ = 0;
        o.size_ = 0;
    }

    union {
        Reference* heap_;
        alignas(Reference) unsigned char inline_[kInline * sizeof(Reference)];
    };
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;   // 0: the references are in inline_
};

// Reads a variable's value on demand; `withSourceTimestamp` asks for the source timestamp.
using DataSourceRead = std::function<uint32_t(const Node& node, bool withSourceTimestamp, DataValue& out)>;
// Reads a variable's value on demand straight into a Read response: the data value's flags,
// status and timestamps go to `head` (its value stays empty) and, while head.hasValue, the
// value's Variant encoding to `out`; what it gives is what a DataSourceRead would give, encoded.
using DataSourceEncode = std::function<uint32_t(const Node& node, bool withSourceTimestamp, DataValue& head, Encoder& out)>;
// Asks the memory for what the data source's read touches of the node, without waiting for it:
// a Read of many nodes calls it for all of them with stage 0, then for all with stage 1, up to
// kPrefetchStages - 1, so that what the node's context points at can be asked for once the
// context is in the cache. It must not change the address space.
using DataSourcePrefetch = std::function<void(const Node& node, unsigned stage)>;
constexpr unsigned kPrefetchStages = 3;
// Writes a value into the data source; null: the variable is read-only to clients.
using DataSourceWrite = std::function<uint32_t(const NodeId& id, const DataValue& value)>;
// Called before a value is read from the node and after a value was written to it.
using ValueHook = std::function<void(const NodeId& id, const DataValue& value)>;
// A method: object it is called on, inputs, outputs to fill.
using MethodFunction = std::function<uint32_t(const NodeId& methodId, const NodeId& objectId,
                                              const std::vector<Variant>& in, std::vector<Variant>& out)>;

// What reads a variable's value instead of the stored one, and writes it.
struct ValueSource {
    DataSourceRead read;
    DataSourceWrite write;
    DataSourceEncode encode = nullptr;   // null: a Read response takes what `read` gives
    DataSourcePrefetch prefetch = nullptr;   // null: the first lines of the node's context are asked for
};

struct ValueHooks {
    ValueHook onRead, onWrite;
};

// The attributes few nodes have, apart from the node record.
struct RareAttributes {
    uint32_t writeMask = 0, userWriteMask = 0;
    double minimumSamplingInterval = 0;           // Variable
    LocalizedText description;
    std::vector<uint32_t> arrayDimensions;        // Variable, VariableType
    LocalizedText inverseName;                    // ReferenceType
    std::optional<ExtensionObject> dataTypeDefinition;   // DataType
    MethodFunction method;                        // Method
};

// A record held on the heap only once it is set (otherwise it reads as a default one); a copy
// copies the record.
template <class T>
class Sparse {
public:
    Sparse() = default;
    Sparse(const Sparse& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Sparse(Sparse&&) noexcept = default;
    Sparse& operator=(const Sparse& o) {
        p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Sparse& operator=(Sparse&&) noexcept = default;
    const T& Get() const {
        static const T none{};
        return p_ ? *p_ : none;
    }
    T& Set() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }

private:
    std::unique_ptr<T> p_;
};

// A node's own value (Variable, VariableType), kept in its binary encoding: an address space
// holds thousands of them, most of a few bytes, read seldom, and most equal to many others (every
// input has the same properties, most with the same values). Equal encodings are one copy the
// process keeps, counted by its holders: a value never changes in place, assigning another one
// makes the node hold that one's copy, so no other node's value changes with it.
class StoredValue {
public:
    StoredValue() = default;
    StoredValue(const DataValue& v) { Set(v); }   // NOLINT: a node is given its value by assignment
    StoredValue(const StoredValue& o);
    StoredValue(StoredValue&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    StoredValue& operator=(const StoredValue& o);
    StoredValue& operator=(StoredValue&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    StoredValue& operator=(const DataValue& v) {
        Set(v);
        return *this;
    }
    ~StoredValue();

    bool HasValue() const { return p_ != nullptr; }
    // Asks the memory for the kept encoding (its record's first two lines), ahead of a read.
    void Prefetch() const {
        if (!p_) return;
        __builtin_prefetch(p_);
        __builtin_prefetch(reinterpret_cast<const char*>(p_) + 64);
    }
    // The value's binary encoding (a DataValue as the wire has it); empty: no value.
    std::string_view Encoded() const;
    DataValue Get() const;
    void Set(const DataValue& v);
    // Takes the copy of this encoding (empty: no value).
    void SetEncoded(std::string_view bytes);
    // One copy per encoding: equal values are the same copy.
    bool operator==(const StoredValue& o) const { return p_ == o.p_; }
    bool operator!=(const StoredValue& o) const { return p_ != o.p_; }
    // Whether the two hold the same copy (for tests of the sharing).
    bool Shares(const StoredValue& o) const { return p_ != nullptr && p_ == o.p_; }
    // The number of distinct encodings the process keeps.
    static size_t Copies();

    struct Entry;

private:
    Entry* p_ = nullptr;   // null: no value
};

// A node id in 8 bytes: a numeric one in place (the data types of nearly all nodes are), any
// other behind a pointer of its own.
class CompactNodeId {
public:
    CompactNodeId() = default;
    CompactNodeId(const NodeId& id) { Assign(id); }   // NOLINT: node ids become compact ones
    CompactNodeId(const CompactNodeId& o) { Assign(o.Get()); }
    CompactNodeId(CompactNodeId&& o) noexcept : bits_(o.bits_) { o.bits_ = kNumeric; }
    CompactNodeId& operator=(const CompactNodeId& o) {
        if (this != &o) *this = o.Get();
        return *this;
    }
    CompactNodeId& operator=(CompactNodeId&& o) noexcept {
        std::swap(bits_, o.bits_);
        return *this;
    }
    CompactNodeId& operator=(const NodeId& id) {
        CompactNodeId fresh(id);
        std::swap(bits_, fresh.bits_);
        return *this;
    }
    ~CompactNodeId() {
        if (!(bits_ & kNumeric)) delete reinterpret_cast<NodeId*>(static_cast<uintptr_t>(bits_));
    }
    NodeId Get() const {
        if (!(bits_ & kNumeric)) return *reinterpret_cast<const NodeId*>(static_cast<uintptr_t>(bits_));
        return NodeId(static_cast<uint16_t>(bits_ >> 16), static_cast<uint32_t>(bits_ >> 32));
    }
    operator NodeId() const { return Get(); }   // NOLINT
    bool operator==(const NodeId& o) const { return Get() == o; }
    bool operator!=(const NodeId& o) const { return !(Get() == o); }

private:
    static constexpr uint64_t kNumeric = 1;   // else the bits are the pointer
    void Assign(const NodeId& id) {
        if (id.kind == NodeId::Kind::Numeric)
            bits_ = kNumeric | (static_cast<uint64_t>(id.namespaceIndex) << 16) | (static_cast<uint64_t>(id.numeric) << 32);
        else
            bits_ = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(new NodeId(id)));
    }
    uint64_t bits_ = kNumeric;   // ns=0;i=0
};

// A node. An address space holds the nodes by the hundred thousand, mostly variables: what only
// some nodes have is in `rare`, the callbacks are records that nodes doing the same share, and
// the record itself is kept small (136 bytes on a 64-bit machine). What a read of a value
// touches comes first (kValueReadBytes): a Read of many values asks the memory for that part of
// each record only.
struct Node {
    Node()
        : historizing(false), isAbstract(false), symmetric(false), containsNoLoops(false), executable(false),
          userExecutable(false), instantiated(false) {}

    NodeId id;
    NodeClass nodeClass = NodeClass::Unspecified;
    uint8_t eventNotifier = 0;                 // Object, View
    uint8_t accessLevel = AccessLevel::CurrentRead, userAccessLevel = AccessLevel::CurrentRead;
    bool historizing : 1;
    bool isAbstract : 1, symmetric : 1, containsNoLoops : 1;   // types, views
    bool executable : 1, userExecutable : 1;   // Method
    bool instantiated : 1;   // the address space remembers what instantiating it makes
    void* context = nullptr;
    StoredValue value;                         // Variable, VariableType

    // Records that nodes doing the same share, kept by the address space (Keep) or by whoever
    // made them for as long as the node lives.
    const ValueSource* source = nullptr;   // Variable: null when the value is stored
    const ValueHooks* hooks = nullptr;

    int32_t valueRank = -2;
    NodeName browseName;
    NodeLabel displayName;
    RefList references;
    CompactNodeId dataType{NodeId(0, Ids::BaseDataType)};
    Sparse<RareAttributes> rare;

    const LocalizedText& Description() const { return rare.Get().description; }
    // An empty description takes no room.
    void SetDescription(LocalizedText d) {
        if (d == LocalizedText{} && Description() == d) return;
        rare.Set().description = std::move(d);
    }
};

inline const NodeId& Reference::Target() const { return TargetNode()->id; }

// The leading part of a node record that a read of its value touches: id, class, access level,
// context, stored value, source and hooks.
constexpr size_t kValueReadBytes = offsetof(Node, hooks) + sizeof(Node::hooks);

// Where a browse goes on from: what it asked, the references a page holds, those given so far.
struct BrowsePlace {
    BrowseDescription description;
    uint32_t maxReferences = 0;
    size_t offset = 0;
};

// The nodes of a request's operations, looked up once, ahead of the operations. A data source or
// a value hook called by one operation may add or delete nodes: once the address space took in or
// erased any node, each node is looked up again.
class FoundNodes {
public:
    // The node of the `i`th operation, whose node id is `id` (null: none).
    const Node* At(size_t i, const NodeId& id) const {
        return table_->Changes() == changes_ ? nodes_[i] : table_->Find(id);
    }

private:
    friend class AddressSpace;
    const NodeTable* table_ = nullptr;
    uint64_t changes_ = 0;
    std::vector<const Node*> nodes_;
};

// The time of the Read request this thread serves (taken from the clock once per request), so
// that its values carry one server timestamp without a clock read each; outside a Read, the
// clock's now.
DateTime ReadTime();

// Makes `now` the time of the Read served while it lives (requests do not nest).
class ReadTimeScope {
public:
    explicit ReadTimeScope(DateTime now);
    ~ReadTimeScope();
    ReadTimeScope(const ReadTimeScope&) = delete;
    ReadTimeScope& operator=(const ReadTimeScope&) = delete;
};

class AddressSpace {
public:
    AddressSpace();

    Node* Find(const NodeId& id);
    const Node* Find(const NodeId& id) const;
    size_t Size() const { return nodes_.Size(); }
    // Finds the nodes of a request's operations and brings their index slots, records and
    // contexts into the cache, all at once, before they are read one by one (nothing changes).
    FoundNodes Prefetch(const std::vector<ReadValueId>& ids) const;

    // First phase: adds the node (a null id gets a fresh numeric one in the browse name's namespace),
    // its reference from the parent and its type definition. `outId` receives the id.
    uint32_t AddNodeBegin(Node node, const NodeId& parent, const NodeId& referenceType, const NodeId& typeDefinition,
                          NodeId* outId);
    // The same for a node whose stored value the caller gives as well (checked without decoding it).
    uint32_t AddNodeBegin(Node node, const DataValue* value, const NodeId& parent, const NodeId& referenceType,
                          const NodeId& typeDefinition, NodeId* outId);
    // Second phase: instantiates the mandatory children of the type definition (and its supertypes)
    // that the node does not have yet.
    uint32_t AddNodeFinish(const NodeId& id);
    uint32_t AddNode(Node node, const NodeId& parent, const NodeId& referenceType, const NodeId& typeDefinition,
                     NodeId* outId);
    // A structure data type below Structure with its DataTypeDefinition and its "Default Binary"
    // encoding object `encodingId`, so that clients can decode its values by themselves.
    uint32_t AddStructureType(const NodeId& typeId, const QualifiedName& name, const NodeId& encodingId,
                              const std::vector<StructureField>& fields);
    uint32_t AddReference(const NodeId& source, const NodeId& type, const NodeId& target, bool forward);
    uint32_t DeleteReference(const NodeId& source, const NodeId& type, const NodeId& target, bool forward);
    // Deletes the node and what it aggregates (children that no other node aggregates), and
    // every reference pointing at it (with or without `deleteReferences`).
    uint32_t DeleteNode(const NodeId& id, bool deleteReferences);

    bool IsSubtype(const NodeId& type, const NodeId& super) const;
    NodeId TypeDefinition(const Node& node) const;
    // The built-in type a data type is encoded as (0 for abstract types that take any).
    uint8_t BuiltinOf(const NodeId& dataType) const;

    // A numeric id not used yet in namespace `ns`.
    NodeId NewId(uint16_t ns) { return FreshId(ns); }
    // Keeps a node's data source or value hooks for as long as the address space lives.
    const ValueSource* Keep(std::shared_ptr<const ValueSource> source);
    const ValueHooks* Keep(std::shared_ptr<const ValueHooks> hooks);

    // Services' operations, usable server-side.
    // A server timestamp stamped by a read is ReadTime(): the request's time within a Read.
    DataValue Read(const ReadValueId& id, TimestampsToReturn timestamps);
    // Appends what Read gives, encoded, to a response; a data source that encodes its own value
    // writes it in without a DataValue in between.
    void ReadEncoded(const ReadValueId& id, TimestampsToReturn timestamps, Encoder& out) {
        ReadEncoded(id, Find(id.nodeId), timestamps, out);
    }
    // The same with the node of the id as it is now (null: none), found beforehand.
    void ReadEncoded(const ReadValueId& id, const Node* node, TimestampsToReturn timestamps, Encoder& out);
    uint32_t Write(const WriteValue& value, bool fromClient);
    // The references the description selects from the `offset`th on, at most `maxReferences`
    // (0: all); `more` tells whether others follow (the caller keeps the place to go on from).
    BrowseResult Browse(const BrowseDescription& d, uint32_t maxReferences = 0, size_t offset = 0,
                        bool* more = nullptr) const;
    BrowsePathResult Translate(const BrowsePath& path) const;
    CallMethodResult Call(const CallMethodRequest& request);

private:
    uint32_t CheckValue(const Node& node, const DataValue& value) const;
    bool ValueRankFits(const Node& node, const Variant& v) const;
    void LoadNs0();
    // The references of the node the description selects, each with its target.
    std::vector<std::pair<const Reference*, const Node*>> Selected(const Node& node, const BrowseDescription& d) const;
    NodeId FreshId(uint16_t ns);
    // The place of a reference type's id in the list the references point into.
    uint32_t TypePlace(const NodeId& type);
    // The two ends of a reference as its source sees it.
    static Node& TargetOf(const Reference& r) { return *r.TargetNode(); }
    const NodeId& TypeOf(const Reference& r) const { return typeIds_[r.TypePlace()]; }
    // Whether the reference's type is the standard's reference type `numeric` (namespace 0).
    bool Is(const Reference& r, uint32_t numeric) const {
        return numeric < kStandardTypes && standardTypePlaces_[numeric] == r.TypePlace() + 1;
    }
    void Link(Node& a, const NodeId& type, Node& b, bool forward);
    // Whether the reference type (one of TypePlace's) aggregates; remembered until the type
    // hierarchy changes.
    bool Aggregates(uint32_t typePlace) const;
    // The children that instantiating `type` makes: the forward aggregating references of the
    // type and its supertypes to children with the modelling rule Mandatory, subtype first;
    // remembered until a reference of a type, of a node asked for, or a modelling rule changes.
    const std::vector<Reference>& MandatoryChildren(const NodeId& type);
    // Forgets what MandatoryChildren remembers when a reference of `n` changes.
    void ReferencesChanging(const Node& n, const NodeId& referenceType);
    void ForgetMandatoryChildren();
    void Instantiate(const NodeId& instance, const NodeId& type);

    NodeTable nodes_;   // node addresses stay
    std::vector<std::shared_ptr<const ValueSource>> keptSources_;
    std::vector<std::shared_ptr<const ValueHooks>> keptHooks_;
    std::deque<NodeId> typeIds_;   // by place; element addresses stay
    std::unordered_map<NodeId, uint32_t, NodeIdHash> typePlaces_;
    mutable std::vector<int8_t> aggregates_;   // by type place: 1 yes, 0 no, -1 or missing: not known yet
    std::unordered_map<NodeId, std::vector<Reference>, NodeIdHash> mandatory_;   // by the type asked for
    static constexpr uint32_t kStandardTypes = 256;
    std::array<uint32_t, kStandardTypes> standardTypePlaces_{};   // place + 1; 0: none yet
    uint32_t nextNumeric_ = 1000000;
};

}  // namespace Gateway::OpcUaStack
