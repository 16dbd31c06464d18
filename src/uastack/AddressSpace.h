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
// along), and the reference type, a pointer to the address space's one copy of the type's id,
// with the direction in its lowest bit. 16 bytes: a large address space holds a few types but
// hundreds of thousands of references.
class Reference {
public:
    Reference(Node* target, const NodeId* type, bool forward)
        : target_(target), type_(reinterpret_cast<uintptr_t>(type) | (forward ? 1u : 0u)) {}
    Node* TargetNode() const { return target_; }
    inline const NodeId& Target() const;
    const NodeId* TypeKey() const { return reinterpret_cast<const NodeId*>(type_ & ~uintptr_t{1}); }
    const NodeId& Type() const { return *TypeKey(); }
    bool Forward() const { return (type_ & 1u) != 0; }

private:
    Node* target_;
    uintptr_t type_;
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
// holds thousands of them, most of a few bytes, read seldom. Assigning a DataValue stores it.
class StoredValue {
public:
    StoredValue() = default;
    StoredValue(const DataValue& v) { Set(v); }   // NOLINT: a node is given its value by assignment
    StoredValue& operator=(const DataValue& v) {
        Set(v);
        return *this;
    }
    bool HasValue() const { return !bytes_.empty(); }
    // The value's binary encoding (a DataValue as the wire has it); empty: no value.
    std::string_view Encoded() const { return bytes_.view(); }
    DataValue Get() const;
    void Set(const DataValue& v);
    bool operator==(const StoredValue& o) const { return bytes_ == o.bytes_; }

private:
    IdText bytes_;   // the encoding, behind one pointer; empty: no value
};

// A node. An address space holds the nodes by the hundred thousand, mostly variables: what only
// some nodes have is in `rare`, and the callbacks are records that nodes doing the same share.
struct Node {
    NodeId id;
    NodeClass nodeClass = NodeClass::Unspecified;
    uint8_t eventNotifier = 0;                 // Object, View
    uint8_t accessLevel = AccessLevel::CurrentRead, userAccessLevel = AccessLevel::CurrentRead;
    bool historizing = false;
    bool isAbstract = false, symmetric = false, containsNoLoops = false;   // types, views
    bool executable = false, userExecutable = false;   // Method
    bool instantiated = false;   // the address space remembers what instantiating it makes
    int32_t valueRank = -2;
    NodeName browseName;
    NodeLabel displayName;
    RefList references;
    void* context = nullptr;
    StoredValue value;                         // Variable, VariableType
    NodeId dataType{0, Ids::BaseDataType};

    // Records that nodes doing the same share, kept by the address space (Keep) or by whoever
    // made them for as long as the node lives.
    const ValueSource* source = nullptr;   // Variable: null when the value is stored
    const ValueHooks* hooks = nullptr;
    Sparse<RareAttributes> rare;

    const LocalizedText& Description() const { return rare.Get().description; }
    // An empty description takes no room.
    void SetDescription(LocalizedText d) {
        if (d == LocalizedText{} && Description() == d) return;
        rare.Set().description = std::move(d);
    }
};

inline const NodeId& Reference::Target() const { return target_->id; }


// Where a browse goes on from: what it asked, the references a page holds, those given so far.
struct BrowsePlace {
    BrowseDescription description;
    uint32_t maxReferences = 0;
    size_t offset = 0;
};

class AddressSpace {
public:
    AddressSpace();

    Node* Find(const NodeId& id);
    const Node* Find(const NodeId& id) const;
    size_t Size() const { return nodes_.Size(); }
    // Brings the index slots, the nodes and the node contexts of a request's operations into the
    // cache, all at once, before they are read one by one (only a hint: nothing changes).
    void Prefetch(const std::vector<ReadValueId>& ids) const;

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
    DataValue Read(const ReadValueId& id, TimestampsToReturn timestamps);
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
    // The one copy of a reference type's id the references point at.
    const NodeId* TypeKey(const NodeId& type);
    void Link(Node& a, const NodeId& type, Node& b, bool forward);
    // Whether the reference type (one of TypeKey's) aggregates; remembered until the type
    // hierarchy changes.
    bool Aggregates(const NodeId* referenceType) const;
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
    std::unordered_set<NodeId, NodeIdHash> referenceTypes_;   // element addresses stay
    mutable std::unordered_map<const NodeId*, bool> aggregates_;   // by TypeKey
    std::unordered_map<NodeId, std::vector<Reference>, NodeIdHash> mandatory_;   // by the type asked for
    static constexpr uint32_t kStandardTypeKeys = 256;
    std::array<const NodeId*, kStandardTypeKeys> standardTypeKeys_{};
    uint32_t nextNumeric_ = 1000000;
};

}  // namespace Gateway::OpcUaStack
