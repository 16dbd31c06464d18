/*
 * Holds the nodes of an OPC UA server and carries out the services on them: adding and deleting
 * nodes and references, reading, writing, browsing, resolving browse paths and calling methods.
 * The constructor loads namespace 0, on whose types the later checks rely. References hold the
 * address of their target node, and Link puts in both ends apart from the one Kept refuses. A new
 * node goes through AddNodeBegin, which checks and links it, and AddNodeFinish, which gives it its
 * type's mandatory children. Two caches, aggregates_ and mandatory_, are derived from references
 * and dropped when references that bear on them change.
 */
#include "uastack/AddressSpace.h"

#include "uastack/InternPool.h"
#include "uastack/Ns0.h"
#include "uastack/StatusCodes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <sstream>

namespace Gateway::OpcUaStack {

namespace {

NodeId N0(uint32_t id) { return NodeId(0, id); }

// "3,0" gives {3, 0}. Empty parts are skipped, so "3,,4" gives {3, 4}, and a part that does not
// begin with a number makes stoul throw.
std::vector<uint32_t> ParseDimensions(const char* text) {
    std::vector<uint32_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty()) out.push_back(static_cast<uint32_t>(std::stoul(part)));
    return out;
}

// OPC UA numbers its built-in numeric types without a gap from SByte, 2, to Double, 11, so one
// range test covers them.
bool IsNumeric(uint8_t b) { return b >= 2 && b <= 11; }

// Whether a node keeps its end of a reference. A type node would otherwise hold one reference
// per instance of the type: the inverse of HasTypeDefinition is not kept (browsing a type for
// its instances finds none, as in other servers), so that adding an instance costs the same
// however many there are already.
bool IsStandard(const NodeId& id, uint32_t numeric) {
    return id.namespaceIndex == 0 && id.kind == NodeId::Kind::Numeric && id.numeric == numeric;
}

// Of the two ends of one reference at most one is refused here. AddReference and DeleteReference
// count on that: when one end is not kept, they look at the other.
bool Kept(const NodeId& type, bool forward) { return forward || !IsStandard(type, Ids::HasTypeDefinition); }

}  // namespace

// One shared encoding. Its bytes lie right behind the struct in the same malloc block, which is
// why Bytes() starts at this + 1 and why the block must go back through free and not delete.
struct StoredValue::Entry {
    Entry* next;   // in the pool
    uint32_t hash;
    uint32_t size;
    size_t holders;
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
    std::string_view Key() const { return std::string_view(Bytes(), size); }
};

namespace {

// Made at first use and not destroyed at exit, so a StoredValue in some static object can still
// give up its entry while the program ends.
InternPool<StoredValue::Entry>& Values() {
    static auto* pool = new InternPool<StoredValue::Entry>;
    return *pool;
}

// Empty bytes give null, which StoredValue uses for having no value, so Hold and Release have to
// accept null. The length is checked before the entry is made because its size field has 32 bits.
StoredValue::Entry* Intern(std::string_view bytes) {
    if (bytes.empty()) return nullptr;
    if (bytes.size() > UINT32_MAX) throw std::length_error("value too long");
    return Values().Acquire(bytes, [](std::string_view key) {
        auto* e = static_cast<StoredValue::Entry*>(std::malloc(sizeof(StoredValue::Entry) + key.size()));
        if (!e) throw std::bad_alloc();
        e->size = static_cast<uint32_t>(key.size());
        std::memcpy(e->Bytes(), key.data(), key.size());
        return e;
    });
}

void Hold(StoredValue::Entry* e) {
    if (e) Values().Hold(e);
}

void Release(StoredValue::Entry* e) {
    if (e) Values().Release(e, [](StoredValue::Entry* gone) { std::free(gone); });
}

}  // namespace

StoredValue::StoredValue(const StoredValue& o) : p_(o.p_) { Hold(p_); }

// Equal pointers, self-assignment included, leave the holder count as it is. Otherwise both values
// share one entry afterwards and no bytes are copied.
StoredValue& StoredValue::operator=(const StoredValue& o) {
    if (p_ == o.p_) return *this;
    Hold(o.p_);
    Release(p_);
    p_ = o.p_;
    return *this;
}

StoredValue::~StoredValue() { Release(p_); }

// The view points into the shared entry without holding it, so it must not be used after this
// value has been set anew or destroyed, unless something else holds the entry.
std::string_view StoredValue::Encoded() const { return p_ ? p_->Key() : std::string_view(); }

size_t StoredValue::Copies() { return Values().Count(); }

// Decodes the bytes anew on each call, so a caller that needs several fields should keep the
// result. Without an entry it returns a default DataValue.
DataValue StoredValue::Get() const {
    DataValue v;
    if (!p_) return v;
    Decoder d(reinterpret_cast<const uint8_t*>(p_->Bytes()), p_->size);
    d.Get(v);
    return v;
}

// The new entry is taken before the old one is released. That way the bytes may be a view of this
// value's own encoding, and when Intern throws the old value is still in place.
void StoredValue::SetEncoded(std::string_view bytes) {
    Entry* e = Intern(bytes);
    Release(p_);
    p_ = e;
}

void StoredValue::Set(const DataValue& v) {
    thread_local ByteString encoded;   // kept: nodes by the thousand are given values one after another
    encoded.clear();
    Encoder e(encoded);
    e.Put(v);
    SetEncoded(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    // A buffer that has grown past 65536 bytes is swapped with an empty one and freed; smaller
    // ones stay with the thread for the next call.
    if (encoded.capacity() > 65536) ByteString().swap(encoded);   // not a large one for ever
}

// capacity_ is 0 while the references lie inside the list itself, so the old block is freed only
// when there was one. The copy has to come before heap_ is set, since Data() must still give the
// old place.
void RefList::Regrow(size_t capacity) {
    auto* block = static_cast<Reference*>(std::malloc(capacity * sizeof(Reference)));
    if (!block) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(block), Data(), size_ * sizeof(Reference));
    if (capacity_) std::free(heap_);
    heap_ = block;
    capacity_ = static_cast<uint32_t>(capacity);
}

// Grows to exactly n, unlike Append, which doubles. It does not shrink, and a request that fits
// the inline places allocates nothing.
void RefList::reserve(size_t n) {
    const size_t capacity = capacity_ ? capacity_ : kInline;
    if (n > capacity) Regrow(n);
}

// The capacity doubles until everything fits: with room for 4, 3 in use and 6 to add, 9 are
// needed, so it goes to 8 and then to 16. `from` must not point into this list, because Regrow may
// free the block it lies in.
void RefList::Append(const Reference* from, size_t n) {
    const size_t capacity = capacity_ ? capacity_ : kInline;
    if (size_ + n > capacity) {
        size_t grown = capacity * 2;
        while (grown < size_ + n) grown *= 2;
        Regrow(grown);
    }
    std::memcpy(static_cast<void*>(Data() + size_), from, n * sizeof(Reference));
    size_ += static_cast<uint32_t>(n);
}

AddressSpace::AddressSpace() { LoadNs0(); }

// The vector keeps the shared owner, so the bare pointer returned here stays usable while that
// entry is there and a node can hold it without counting. A source passed in twice is listed
// twice.
const ValueSource* AddressSpace::Keep(std::shared_ptr<const ValueSource> source) {
    keptSources_.push_back(std::move(source));
    return keptSources_.back().get();
}

const ValueHooks* AddressSpace::Keep(std::shared_ptr<const ValueHooks> hooks) {
    keptHooks_.push_back(std::move(hooks));
    return keptHooks_.back().get();
}

// Gives a reference type a small number that a Reference can hold in place of a whole NodeId;
// typeIds_ leads back from the number to the id. A new type gets the next free place, and the
// length check keeps the place within what a Reference can store.
uint32_t AddressSpace::TypePlace(const NodeId& type) {
    // The standard's reference types are looked up without hashing: every new node takes two.
    const bool standard = type.namespaceIndex == 0 && type.kind == NodeId::Kind::Numeric && type.numeric < kStandardTypes;
    // The table holds the place plus one, so that 0 can mean not looked up yet: place 0 is stored
    // as 1 and place 7 as 8.
    if (standard && standardTypePlaces_[type.numeric]) return standardTypePlaces_[type.numeric] - 1;
    auto found = typePlaces_.find(type);
    if (found == typePlaces_.end()) {
        if (typeIds_.size() >= Reference::kTypePlaces) throw std::length_error("too many reference types");
        found = typePlaces_.emplace(type, static_cast<uint32_t>(typeIds_.size())).first;
        typeIds_.push_back(type);
    }
    if (standard) standardTypePlaces_[type.numeric] = found->second + 1;
    return found->second;
}

// Tells whether a reference type is Aggregates or a subtype of it, remembered per place as -1 for
// unknown, 0 for no and 1 for yes. The walk up the type tree runs once per place until a
// HasSubtype reference changes and the list is cleared.
bool AddressSpace::Aggregates(uint32_t typePlace) const {
    if (typePlace < aggregates_.size() && aggregates_[typePlace] >= 0) return aggregates_[typePlace] != 0;
    const bool is = IsSubtype(typeIds_[typePlace], N0(Ids::Aggregates));
    // The places in between stay unknown: asking for place 5 while the list has 2 entries makes it
    // 6 long, with -1 for places 2 to 4.
    if (typePlace >= aggregates_.size()) aggregates_.resize(typePlace + 1, -1);
    aggregates_[typePlace] = is ? 1 : 0;
    return is;
}

// Link calls this for an end before adding the reference to it. The remembered children go when
// the node is a type, when its children were gathered before, or when the reference itself shapes
// types. A new instance below an ordinary folder meets none of these, so adding many of them keeps
// the cache.
void AddressSpace::ReferencesChanging(const Node& n, const NodeId& referenceType) {
    const bool subtype = IsStandard(referenceType, Ids::HasSubtype);
    if (subtype) aggregates_.clear();
    if (mandatory_.empty()) return;
    const bool typeNode = n.nodeClass == NodeClass::ObjectType || n.nodeClass == NodeClass::VariableType;
    if (typeNode || n.instantiated || subtype || IsStandard(referenceType, Ids::HasModellingRule))
        ForgetMandatoryChildren();
}

// The flags are taken back before the map is cleared, as the map is what tells which nodes carry
// them. A type in it may no longer have a node, hence the test.
void AddressSpace::ForgetMandatoryChildren() {
    for (const auto& [type, children] : mandatory_)
        if (Node* n = Find(type)) n->instantiated = false;
    mandatory_.clear();
}

// Collects the references from a type and its supertypes to children that have the modelling rule
// Mandatory. The walk starts at the type itself, so its own children come before inherited ones,
// and Instantiate, which takes the first of each browse name, lets a subtype override its
// supertype. The result lies in mandatory_ and is valid until the next ForgetMandatoryChildren.
const std::vector<Reference>& AddressSpace::MandatoryChildren(const NodeId& type) {
    if (const auto known = mandatory_.find(type); known != mandatory_.end()) return known->second;
    // Marks the node so that ReferencesChanging notices later changes to it. The node class would
    // not do, because Instantiate also passes in children of types, which are ordinary objects and
    // variables.
    if (Node* n = Find(type)) n->instantiated = true;
    std::vector<Reference> children;
    int depth = 0;
    // Stops at a type without a supertype, where `up` stays null, and after 32 levels in case the
    // subtype references run in a circle.
    for (NodeId t = type; !t.IsNull() && depth < 32; ++depth) {
        const Node* tn = Find(t);
        if (!tn) break;
        NodeId up;
        for (const auto& r : tn->references) {
            if (!r.Forward() && Is(r, Ids::HasSubtype)) up = TargetOf(r).id;
            if (!r.Forward() || !Aggregates(r.TypePlace())) continue;
            const Node* child = &TargetOf(r);
            if (!child) continue;
            for (const auto& cr : child->references)
                if (cr.Forward() && Is(cr, Ids::HasModellingRule) && TargetOf(cr).id == N0(Ids::ModellingRuleMandatory)) {
                    children.push_back(r);
                    break;
                }
        }
        t = up;
    }
    return mandatory_.emplace(type, std::move(children)).first->second;
}

// Both ends of the reference from `a` to `b`, without looking for an equal one.
void AddressSpace::Link(Node& a, const NodeId& type, Node& b, bool forward) {
    // The type is turned into its place once for both ends. For a forward HasTypeDefinition from
    // an instance to its type only the first push happens, so the type's list does not grow.
    const uint32_t key = TypePlace(type);
    if (Kept(type, forward)) {
        ReferencesChanging(a, type);
        a.references.push_back(Reference{&b, key, forward});
    }
    if (Kept(type, !forward)) {
        ReferencesChanging(b, type);
        b.references.push_back(Reference{&a, key, !forward});
    }
}

// Builds namespace 0 in two passes: all nodes first, then the references, because Link needs both
// ends to exist. The Find results are dereferenced untested, so the table of references must name
// ids that the table of nodes has.
void AddressSpace::LoadNs0() {
    for (const auto& n : Ns0Nodes()) {
        Node fresh;
        fresh.id = N0(n.id);
        Node& node = *nodes_.Insert(std::move(fresh));
        node.nodeClass = static_cast<NodeClass>(n.nodeClass);
        node.browseName = QualifiedName{0, n.browseName};
        node.displayName = LocalizedText{"", n.displayName};
        // The rarely used part is set only for a node that has something to put there; the array
        // dimensions below are treated the same way.
        if (*n.inverseName) node.rare.Set().inverseName = LocalizedText{"", n.inverseName};
        node.isAbstract = (n.flags & 1) != 0;
        node.symmetric = (n.flags & 2) != 0;
        node.eventNotifier = n.eventNotifier;
        if (node.nodeClass == NodeClass::Variable || node.nodeClass == NodeClass::VariableType) {
            // A data type of 0 in the table stands for none given, and the node then accepts
            // BaseDataType.
            node.dataType = N0(n.dataType ? n.dataType : Ids::BaseDataType);
            node.valueRank = n.valueRank;
            if (*n.arrayDimensions) node.rare.Set().arrayDimensions = ParseDimensions(n.arrayDimensions);
            node.accessLevel = node.userAccessLevel = n.accessLevel;
        }
    }
    for (const auto& r : Ns0References()) Link(*Find(N0(r.source)), N0(r.type), *Find(N0(r.target)), true);
}

Node* AddressSpace::Find(const NodeId& id) { return nodes_.Find(id); }

const Node* AddressSpace::Find(const NodeId& id) const { return nodes_.Find(id); }

// Looks up all nodes of a Read and asks the memory for what the read will touch, one kind of data
// per pass, so that the waits overlap instead of adding up. The result has one entry per id in the
// order of `ids`, null where the node does not exist.
FoundNodes AddressSpace::Prefetch(const std::vector<ReadValueId>& ids) const {
    FoundNodes found;
    found.table_ = &nodes_;
    // Taken before the lookups, so that a later comparison shows whether the table has changed and
    // the found pointers can no longer be relied on.
    found.changes_ = nodes_.Changes();
    found.nodes_.reserve(ids.size());
    // Each id's hash, taken once for the lookup's three passes.
    constexpr size_t kHeld = 256;
    uint32_t held[kHeld];
    std::vector<uint32_t> more;
    uint32_t* hashes = held;
    // Up to 256 ids use the array on the stack; from 257 on the hashes go into a vector.
    if (ids.size() > kHeld) {
        more.resize(ids.size());
        hashes = more.data();
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        hashes[i] = NodeTable::HashOf(ids[i].nodeId);
        nodes_.PrefetchSlot(hashes[i]);
    }
    // A read of a value touches the leading part of the record only.
    for (size_t i = 0; i < ids.size(); ++i) nodes_.PrefetchNode(hashes[i], kValueReadBytes);
    // A stored value is read from its kept encoding. A data source keeps what it reads in the
    // node's context, a record of a few hundred bytes: what the source says it reads, else its
    // first lines.
    constexpr size_t kContextLines = 6, kLine = 64;
    bool staged = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        const Node* n = nodes_.Find(ids[i].nodeId, hashes[i]);
        found.nodes_.push_back(n);
        if (!n) continue;
        if (!n->source) n->value.Prefetch();
        if (!n->context) continue;
        if (n->source && n->source->prefetch) {
            // Stage 0 belongs to the context itself. Later stages follow pointers inside it, so
            // they wait for the loop below, when the context has had time to arrive.
            n->source->prefetch(*n, 0);
            staged = true;
            continue;
        }
        // The source does not say what it reads, so the first 6 lines of 64 bytes, 384 bytes in
        // all, are asked for. A prefetch of an address past the record does not fault.
        const auto* context = static_cast<const char*>(n->context);
        for (size_t line = 0; line < kContextLines; ++line) __builtin_prefetch(context + line * kLine);
    }
    // What the contexts point at, a stage after another over all nodes (while the nodes found
    // stand: a prefetch must not change the address space, but one that did is not followed).
    for (unsigned stage = 1; staged && stage < kPrefetchStages && nodes_.Changes() == found.changes_; ++stage) {
        for (const Node* n : found.nodes_) {
            if (n && n->context && n->source && n->source->prefetch) n->source->prefetch(*n, stage);
        }
    }
    return found;
}

// One counter serves all namespaces, and ids already in use are passed over: with the counter at
// 1000 and node 1000 taken, the result is 1001 and the counter stands at 1002. The id is not
// reserved beyond that; the caller has to insert the node.
NodeId AddressSpace::FreshId(uint16_t ns) {
    for (;;) {
        NodeId id(ns, nextNumeric_++);
        if (Find(id)) continue;
        // The next fresh id's index slot, asked of the memory now: a model makes its nodes one
        // after another, and by the next one the slot is at hand.
        nodes_.PrefetchSlot(NodeId(ns, nextNumeric_));
        return id;
    }
}

// Follows the inverse HasSubtype references upwards. A type counts as its own subtype, and since
// that comparison comes before the lookup it holds even for an id without a node. The 64 steps end
// a walk that runs in a circle, which then counts as no.
bool AddressSpace::IsSubtype(const NodeId& type, const NodeId& super) const {
    NodeId current = type;
    for (int depth = 0; depth < 64; ++depth) {
        if (current == super) return true;
        const Node* n = Find(current);
        if (!n) return false;
        const Reference* up = nullptr;
        for (const auto& r : n->references)
            if (!r.Forward() && Is(r, Ids::HasSubtype)) up = &r;
        if (!up) return false;
        current = up->Target();
    }
    return false;
}

// Can be answered from the instance's side alone, since the type does not keep its end. A node
// without a type definition gives a null id.
NodeId AddressSpace::TypeDefinition(const Node& node) const {
    for (const auto& r : node.references)
        if (r.Forward() && Is(r, Ids::HasTypeDefinition)) return TargetOf(r).id;
    return NodeId();
}

// Walks up from a data type to the built-in type its values are encoded as. Duration, for example,
// is no built-in type itself, but its supertype Double is, so the result is 11. An enumeration
// gives Int32 and a structure ExtensionObject. 0 means that no single type can be named: the type
// is abstract, unknown or has no supertype.
uint8_t AddressSpace::BuiltinOf(const NodeId& dataType) const {
    NodeId current = dataType;
    for (int depth = 0; depth < 64; ++depth) {
        if (current.namespaceIndex == 0 && current.kind == NodeId::Kind::Numeric) {
            const uint32_t id = current.numeric;
            if (id >= 1 && id <= 21) return static_cast<uint8_t>(id);
            if (id == Ids::Structure) return static_cast<uint8_t>(BuiltinType::ExtensionObject);
            if (id == Ids::Enumeration) return static_cast<uint8_t>(BuiltinType::Int32);
            // These admit several built-in types; CheckValue tests Number, Integer and UInteger by
            // their own rules.
            if (id == Ids::BaseDataType || id == Ids::Number || id == Ids::Integer || id == Ids::UInteger) return 0;
            if (id == 23 || id == 25) return static_cast<uint8_t>(id);
        }
        const Node* n = Find(current);
        if (!n) return 0;
        NodeId up;
        for (const auto& r : n->references)
            if (!r.Forward() && Is(r, Ids::HasSubtype)) up = TargetOf(r).id;
        if (up.IsNull()) return 0;
        current = up;
    }
    return 0;
}

// Everything is checked before Link changes anything, so a refused call leaves both nodes as they
// were.
uint32_t AddressSpace::AddReference(const NodeId& source, const NodeId& type, const NodeId& target, bool forward) {
    Node* a = Find(source);
    Node* b = Find(target);
    if (!a || !b) return Status::BadNodeIdUnknown;
    const Node* t = Find(type);
    if (!t || t->nodeClass != NodeClass::ReferenceType) return Status::BadReferenceTypeIdInvalid;
    // Either end tells whether the reference exists: the one with fewer references to look at.
    const bool onA = Kept(type, forward) && (!Kept(type, !forward) || a->references.size() <= b->references.size());
    const auto holds = [this](const Node& n, const NodeId& t, const NodeId& other, bool fwd) {
        for (const auto& r : n.references)
            if (r.Forward() == fwd && TypeOf(r) == t && TargetOf(r).id == other) return true;
        return false;
    };
    if (onA ? holds(*a, type, target, forward) : holds(*b, type, source, !forward))
        return Status::BadDuplicateReferenceNotAllowed;
    Link(*a, type, *b, forward);
    return Status::Good;
}

// Does not go through Link and so drops both caches itself, before any reference is removed. It
// does so even when the reference turns out not to exist, which costs a new gathering but no wrong
// answer.
uint32_t AddressSpace::DeleteReference(const NodeId& source, const NodeId& type, const NodeId& target, bool forward) {
    if (type == N0(Ids::HasSubtype)) aggregates_.clear();
    ForgetMandatoryChildren();
    Node* a = Find(source);
    if (!a) return Status::BadNodeIdUnknown;
    auto drop = [this](Node* n, const NodeId& t, const NodeId& other, bool fwd) {
        const auto before = n->references.size();
        n->references.erase(std::remove_if(n->references.begin(), n->references.end(),
                                           [&](const Reference& r) { return TypeOf(r) == t && TargetOf(r).id == other && r.Forward() == fwd; }),
                            n->references.end());
        return before != n->references.size();
    };
    Node* b = Find(target);
    // The end that is kept decides whether the reference existed. For an inverse HasTypeDefinition
    // named from the type's side, that is the instance's end.
    const bool found = Kept(type, forward) ? drop(a, type, target, forward) : b && drop(b, type, source, !forward);
    if (!found) return Status::BadNotFound;
    if (b && Kept(type, forward)) drop(b, type, source, !forward);
    return Status::Good;
}

// For a variable that already carries a value, decodes it so that the other overload can check it.
// A caller that still has the DataValue at hand saves this step by calling that overload directly.
uint32_t AddressSpace::AddNodeBegin(Node node, const NodeId& parent, const NodeId& referenceType,
                                    const NodeId& typeDefinition, NodeId* outId) {
    const bool checked = node.nodeClass == NodeClass::Variable && node.value.HasValue();
    const DataValue value = checked ? node.value.Get() : DataValue{};
    return AddNodeBegin(std::move(node), checked ? &value : nullptr, parent, referenceType, typeDefinition, outId);
}

// Checks the node, inserts it and links it to its parent and type, but does not create the type's
// children. `value` serves the check alone and is not stored: node.value must already hold it. On
// a refusal nothing is inserted and outId stays untouched.
uint32_t AddressSpace::AddNodeBegin(Node node, const DataValue* value, const NodeId& parent, const NodeId& referenceType,
                                    const NodeId& typeDefinition, NodeId* outId) {
    // A new node's references are made here, to nodes that exist.
    node.references.clear();
    if (node.id.IsNull()) node.id = FreshId(node.browseName.namespaceIndex);   // free by construction
    else if (Find(node.id)) return Status::BadNodeIdExists;
    if (node.browseName.name.empty()) return Status::BadBrowseNameInvalid;
    Node* parentNode = nullptr;
    // A null parent is accepted and gives a node without a parent reference; the reference type is
    // not looked at then.
    if (!parent.IsNull()) {
        parentNode = Find(parent);
        if (!parentNode) return Status::BadParentNodeIdInvalid;
        const Node* rt = Find(referenceType);
        if (!rt || rt->nodeClass != NodeClass::ReferenceType) return Status::BadReferenceTypeIdInvalid;
    }
    const bool instance = node.nodeClass == NodeClass::Object || node.nodeClass == NodeClass::Variable;
    NodeId typeDef = typeDefinition;
    // An instance without a type gets the base type of its class, so that every object and
    // variable added here has a type definition.
    if (instance && typeDef.IsNull())
        typeDef = N0(node.nodeClass == NodeClass::Object ? Ids::BaseObjectType : Ids::BaseDataVariableType);
    Node* typeNode = nullptr;
    if (instance) {
        typeNode = Find(typeDef);
        const auto want = node.nodeClass == NodeClass::Object ? NodeClass::ObjectType : NodeClass::VariableType;
        if (!typeNode || typeNode->nodeClass != want) return Status::BadTypeDefinitionInvalid;
        // The check stands before the insertion, so a variable whose first value does not fit does
        // not appear at all.
        if (node.nodeClass == NodeClass::Variable && value && value->hasValue) {
            const uint32_t s = CheckValue(node, *value);
            if (s != Status::Good) return s;
        }
    }
    if (node.displayName.text.empty()) node.displayName.text = node.browseName.name;
    // Copied out because the node is moved into the table on the next line.
    const NodeId id = node.id;
    Node& added = *nodes_.Insert(std::move(node));
    // The node is new: no reference to it exists yet. Node addresses stay: the nodes found are.
    if (parentNode) Link(*parentNode, referenceType, added, true);
    if (instance) Link(added, N0(Ids::HasTypeDefinition), *typeNode, true);
    if (outId) *outId = id;
    return Status::Good;
}

// Adds a structure data type below Structure, with its definition, and the encoding object that
// belongs to it. The type has to come first, as the encoding object takes it as its parent. At
// least one field is required, and the fields' data types must exist already, so nested structures
// are added from the inside out.
uint32_t AddressSpace::AddStructureType(const NodeId& typeId, const QualifiedName& name, const NodeId& encodingId,
                                        const std::vector<StructureField>& fields) {
    if (fields.empty()) return Status::BadInvalidArgument;
    for (const auto& f : fields) {
        const Node* t = Find(f.dataType);
        if (!t || t->nodeClass != NodeClass::DataType) return Status::BadTypeDefinitionInvalid;
    }
    StructureDefinition def;
    def.defaultEncodingId = encodingId;
    def.baseDataType = N0(Ids::Structure);
    def.structureType = StructureType::Structure;
    def.fields = fields;
    Node type;
    type.id = typeId;
    type.nodeClass = NodeClass::DataType;
    type.browseName = name;
    type.rare.Set().dataTypeDefinition = EncodeToExtensionObject(def);
    uint32_t s = AddNodeBegin(std::move(type), N0(Ids::Structure), N0(Ids::HasSubtype), NodeId(), nullptr);
    if (s != Status::Good) return s;
    Node encoding;
    encoding.id = encodingId;
    encoding.nodeClass = NodeClass::Object;
    encoding.browseName = QualifiedName{0, "Default Binary"};
    s = AddNodeBegin(std::move(encoding), typeId, N0(Ids::HasEncoding), N0(Ids::DataTypeEncodingType), nullptr);
    if (s != Status::Good) {
        // Without its encoding object the type would be half made, so it is taken out again and
        // the call as a whole changes nothing.
        DeleteNode(typeId, true);
        return s;
    }
    return Status::Good;
}

// Gives an instance the mandatory children it lacks, and those children theirs in turn. Children
// are told apart by browse name, so one the instance already has is left as it is. Instantiate(x,
// T) on a node that is complete adds nothing, which allows several calls for one node.
void AddressSpace::Instantiate(const NodeId& instance, const NodeId& type) {
    // A copy: instantiating may change what is remembered.
    const std::vector<Reference> children = MandatoryChildren(type);
    if (children.empty()) return;
    // The browse names of the children the instance has, gathered once.
    std::vector<NodeName> present;
    if (const Node* in = Find(instance)) {
        for (const auto& ir : in->references) {
            if (!ir.Forward() || !Aggregates(ir.TypePlace())) continue;
            if (const Node* existing = &TargetOf(ir)) present.push_back(existing->browseName);
        }
    }
    for (const auto& r : children) {
        const Node* child = &TargetOf(r);
        if (!child) continue;
        if (std::find(present.begin(), present.end(), child->browseName) != present.end()) continue;
        // Recorded at once, so that a child of the same name inherited from a supertype, which
        // comes later in the list, is passed over.
        present.push_back(child->browseName);
        if (child->nodeClass == NodeClass::Method) {
            // Methods are shared with the type: reference the type's method node.
            AddReference(instance, TypeOf(r), child->id, true);
            continue;
        }
        // The copy takes over the value, the access levels and the other attributes of the type's
        // child. References and the mark of gathered children belong to the original and are
        // reset; AddNodeBegin makes new references.
        Node copy = *child;
        copy.id = FreshId(instance.namespaceIndex);
        copy.references.clear();
        copy.instantiated = false;
        const NodeId childType = TypeDefinition(*child);
        const NodeId childId = child->id;
        NodeId newId;
        if (AddNodeBegin(std::move(copy), instance, TypeOf(r), childType, &newId) == Status::Good) {
            // Two sources for the grandchildren: first the child's type definition, then the child
            // as it stands below the type, which may have more than its type asks for. The second
            // call skips the names the first one created.
            Instantiate(newId, childType);
            Instantiate(newId, childId);
        }
    }
}

// The second half of adding a node. Children that a caller adds between AddNodeBegin and this call
// are found by their browse names and not created a second time.
uint32_t AddressSpace::AddNodeFinish(const NodeId& id) {
    Node* n = Find(id);
    if (!n) return Status::BadNodeIdUnknown;
    if (n->nodeClass == NodeClass::Object || n->nodeClass == NodeClass::Variable) {
        const NodeId type = TypeDefinition(*n);
        if (!type.IsNull()) Instantiate(id, type);
    }
    return Status::Good;
}

// Both halves in one call, for nodes whose children all come from the type.
uint32_t AddressSpace::AddNode(Node node, const NodeId& parent, const NodeId& referenceType,
                               const NodeId& typeDefinition, NodeId* outId) {
    NodeId id;
    const uint32_t s = AddNodeBegin(std::move(node), parent, referenceType, typeDefinition, &id);
    if (s != Status::Good) return s;
    if (outId) *outId = id;
    return AddNodeFinish(id);
}

// Removes a node together with the children that have no other parent. Both caches go first, since
// mandatory_ holds references to node addresses that may be gone afterwards. Nodes of namespace 0
// are refused.
uint32_t AddressSpace::DeleteNode(const NodeId& id, bool deleteReferences) {
    aggregates_.clear();
    ForgetMandatoryChildren();
    Node* n = Find(id);
    if (!n) return Status::BadNodeIdUnknown;
    if (id.namespaceIndex == 0) return Status::BadUserAccessDenied;
    std::vector<NodeId> children;
    for (const auto& r : n->references) {
        if (!r.Forward() || !IsSubtype(TypeOf(r), N0(Ids::Aggregates))) continue;
        const Node* c = &TargetOf(r);
        if (!c || c->id.namespaceIndex == 0) continue;
        // Counts the child's aggregating parents. A method that Instantiate shared between a type
        // and an instance has two, so it stays when the instance goes; a child with this one
        // parent is deleted too.
        int parents = 0;
        for (const auto& cr : c->references)
            if (!cr.Forward() && IsSubtype(TypeOf(cr), N0(Ids::Aggregates))) ++parents;
        if (parents == 1) children.push_back(c->id);
    }
    // Every reference to the node goes with it, whatever `deleteReferences` says: a reference
    // holds the node it points at. The other ends are those of the node's own references, and
    // for a type also the instances' type definitions (whose inverse the type does not keep).
    const auto pointsAtIt = [n](const Reference& x) { return x.TargetNode() == n; };
    for (const auto& r : n->references) {
        Node* other = &TargetOf(r);
        // A reference from the node to itself is skipped, because erasing from its list would
        // disturb the loop running over it. It disappears with the node.
        if (other == n) continue;
        other->references.erase(std::remove_if(other->references.begin(), other->references.end(), pointsAtIt),
                                other->references.end());
    }
    if (n->nodeClass == NodeClass::ObjectType || n->nodeClass == NodeClass::VariableType) {
        // A type does not know its instances, so all nodes are gone through. Deleting a type
        // therefore costs time in proportion to the whole address space.
        nodes_.ForEach([&](Node& node) {
            node.references.erase(std::remove_if(node.references.begin(), node.references.end(), pointsAtIt),
                                  node.references.end());
        });
    }
    (void)deleteReferences;
    // From here on `n` is gone, so the children were noted by id and not by pointer. One that an
    // earlier deletion in the loop has already removed gives BadNodeIdUnknown, which is ignored.
    nodes_.Erase(id);
    for (const auto& c : children) DeleteNode(c, true);
    return Status::Good;
}

// Compares a value's number of dimensions with the node's value rank: -3 takes a scalar or one
// dimension, -2 anything, -1 a scalar, 0 any array, and a positive rank exactly that many
// dimensions. A 2 by 3 matrix has two dimensions and fits the ranks 2, 0 and -2.
bool AddressSpace::ValueRankFits(const Node& node, const Variant& v) const {
    if (v.IsEmpty()) return true;
    // An array that lists no dimensions counts as having one.
    const size_t dims = !v.isArray ? 0 : (v.dimensions.empty() ? 1 : v.dimensions.size());
    switch (node.valueRank) {
        case -3: return dims <= 1;
        case -2: return true;
        case -1: return dims == 0;
        case 0: return dims >= 1;
        default: return static_cast<int32_t>(dims) == node.valueRank;
    }
}

// Decides whether a value may stand in a variable, by data type and then by rank. An empty value
// fits everywhere. Nothing is converted: an Int32 for a Double variable is a mismatch.
uint32_t AddressSpace::CheckValue(const Node& node, const DataValue& value) const {
    const Variant& v = value.value;
    if (v.IsEmpty()) return Status::Good;
    const NodeId dataType = node.dataType;
    const uint8_t want = BuiltinOf(dataType);
    const uint8_t have = static_cast<uint8_t>(v.type);
    if (want != 0 && want != have) return Status::BadTypeMismatch;
    if (want == 0 && dataType.namespaceIndex == 0) {
        const uint32_t abstractId = dataType.numeric;
        if (abstractId == Ids::Number && !IsNumeric(have)) return Status::BadTypeMismatch;
        // Signed types have the even numbers 2 to 8 and unsigned ones the odd numbers 3 to 9, so a
        // UInt32, 7, is refused for Integer and accepted for UInteger.
        if (abstractId == Ids::Integer && !(have == 2 || have == 4 || have == 6 || have == 8)) return Status::BadTypeMismatch;
        if (abstractId == Ids::UInteger && !(have == 3 || have == 5 || have == 7 || have == 9)) return Status::BadTypeMismatch;
    }
    if (!ValueRankFits(node, v)) return Status::BadTypeMismatch;
    return Status::Good;
}

namespace {

bool WithSourceTimestamp(TimestampsToReturn timestamps) {
    return timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both;
}

bool WithServerTimestamp(TimestampsToReturn timestamps) {
    return timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both;
}

// Drops the timestamps the client did not ask for; a server timestamp it asked for is the time of
// the read when the value came without one.
void KeepAskedTimestamps(DataValue& v, TimestampsToReturn timestamps) {
    if (!WithSourceTimestamp(timestamps)) v.hasSourceTimestamp = v.hasSourcePicoseconds = false;
    if (!WithServerTimestamp(timestamps)) {
        v.hasServerTimestamp = v.hasServerPicoseconds = false;
    } else if (!v.hasServerTimestamp) {
        v.hasServerTimestamp = true;
        v.serverTimestamp = ReadTime();
    }
}

// Appends a stored value's encoding as Read gives it, without decoding it: always with a value
// (a null one when none is stored), the timestamps kept as KeepAskedTimestamps keeps them.
void PutStored(std::string_view stored, TimestampsToReturn timestamps, Encoder& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(stored.data());
    const uint8_t mask = stored.empty() ? 0 : p[0];
    // The fields after the value, each of a fixed size, in the order of the encoding.
    const size_t statusSize = (mask & 0x02) ? 4 : 0, sourceSize = (mask & 0x04) ? 8 : 0,
                 sourcePicoSize = (mask & 0x10) ? 2 : 0, serverSize = (mask & 0x08) ? 8 : 0,
                 serverPicoSize = (mask & 0x20) ? 2 : 0;
    // The tail is measured from the mask, so the end of the value follows without parsing it. A
    // Double with both timestamps takes 1 + 9 + 8 + 8 = 26 bytes; the tail is 16, the value ends
    // at 10, and bytes 1 to 9 are the variant.
    const size_t tail = statusSize + sourceSize + sourcePicoSize + serverSize + serverPicoSize;
    const size_t valueEnd = stored.size() - tail;
    const bool keepSource = WithSourceTimestamp(timestamps);
    const bool keepServer = WithServerTimestamp(timestamps);
    const bool stampServer = keepServer && !(mask & 0x08);
    // The value and the status bit do not depend on the timestamps asked for. The server bit is
    // set whenever that time is wanted, since a missing one is filled in: a stored mask 0x05 asked
    // for both times goes out as 0x0D.
    uint8_t kept = static_cast<uint8_t>(0x01 | (mask & 0x02));
    if (keepSource) kept |= mask & (0x04 | 0x10);
    if (keepServer) kept |= static_cast<uint8_t>((mask & 0x20) | 0x08);

    std::vector<uint8_t>& bytes = out.Bytes();
    bytes.reserve(bytes.size() + stored.size() + 1 + serverSize + 8);
    bytes.push_back(kept);
    if (mask & 0x01)
        bytes.insert(bytes.end(), p + 1, p + valueEnd);
    else
        bytes.push_back(0);   // a null variant
    // `field` moves over each group whether it is copied or not, so that a dropped source
    // timestamp does not shift the ones behind it.
    const uint8_t* field = p + valueEnd;
    bytes.insert(bytes.end(), field, field + statusSize);
    field += statusSize;
    if (keepSource) bytes.insert(bytes.end(), field, field + sourceSize + sourcePicoSize);
    field += sourceSize + sourcePicoSize;
    // Stands between the source and the server fields, where the encoding expects the server
    // timestamp. The copy that follows then has no stored server time to add.
    if (stampServer) out.Put(ReadTime());
    if (keepServer) bytes.insert(bytes.end(), field, field + serverSize + serverPicoSize);
}

// What a Read's data encoding asks for: none (or the binary one) is Good; the XML and JSON
// encodings are not served; any other name names no encoding, nor does one asked for another
// attribute than a value.
uint32_t DataEncodingStatus(const ReadValueId& rv) {
    const QualifiedName& e = rv.dataEncoding;
    if (e.namespaceIndex == 0 && e.name.empty()) return Status::Good;
    if (static_cast<AttributeId>(rv.attributeId) != AttributeId::Value) return Status::BadDataEncodingInvalid;
    if (e.namespaceIndex == 0 && e.name == "Default Binary") return Status::Good;
    if (e.namespaceIndex == 0 && (e.name == "Default XML" || e.name == "Default JSON"))
        return Status::BadDataEncodingUnsupported;
    return Status::BadDataEncodingInvalid;
}

// Ticks of the Read being served on this thread; 0 outside one.
thread_local int64_t readTicks = 0;

}  // namespace

// Inside a ReadTimeScope every call gives the same time, so all values of one Read carry one
// server timestamp.
DateTime ReadTime() { return readTicks != 0 ? DateTime{readTicks} : DateTime::Now(); }

ReadTimeScope::ReadTimeScope(DateTime now) { readTicks = now.ticks; }

// Sets 0 and not the earlier value, so scopes on one thread must not be nested: the end of an
// inner one would also end the outer one's time.
ReadTimeScope::~ReadTimeScope() { readTicks = 0; }

// Appends the bytes that Read's result would encode to, and avoids building a DataValue where it
// can. `node` is the node already found for rv.nodeId. A stored value is copied from its encoding,
// a source that can encode writes straight into `out`, and every other case, errors included, goes
// through Read.
void AddressSpace::ReadEncoded(const ReadValueId& rv, const Node* node, TimestampsToReturn timestamps, Encoder& out) {
    // The checks of Read's Value branch, in the same order, for a variable whose source encodes.
    const bool valueRead = static_cast<AttributeId>(rv.attributeId) == AttributeId::Value && rv.indexRange.empty() &&
                           timestamps >= TimestampsToReturn::Source && timestamps <= TimestampsToReturn::Neither &&
                           rv.dataEncoding.name.empty();
    const Node* n = valueRead ? node : nullptr;
    // A node with an onRead hook has to take the long way, since the hook must run and may change
    // the value first.
    if (n && n->nodeClass == NodeClass::Variable && (n->accessLevel & AccessLevel::CurrentRead) && !n->source &&
        !(n->hooks && n->hooks->onRead)) {
        PutStored(n->value.Encoded(), timestamps, out);
        return;
    }
    if (!n || n->nodeClass != NodeClass::Variable || !(n->accessLevel & AccessLevel::CurrentRead) || !n->source ||
        !n->source->encode) {
        out.Put(Read(rv, timestamps));
        return;
    }
    std::vector<uint8_t>& bytes = out.Bytes();
    const size_t start = bytes.size();
    out.Put(uint8_t{0});   // the mask, known once the value is in
    DataValue head;
    const uint32_t s = n->source->encode(*n, WithSourceTimestamp(timestamps), head, out);
    if (s != Status::Good) {
        // Cuts off whatever the source had already written before it failed, so the reader gets a
        // status alone and no half value.
        bytes.resize(start);
        head = DataValue{};
        head.hasStatus = true;
        head.status.code = s;
        out.Put(head);
        return;
    }
    // The source gave no value: the bytes behind the mask go, and the fields from `head` follow
    // the mask directly.
    if (!head.hasValue) bytes.resize(start + 1);
    KeepAskedTimestamps(head, timestamps);
    // Addressed by index, because the vector may have moved its bytes while the source was
    // writing.
    bytes[start] = Encoder::DataValueMask(head);
    out.PutDataValueTail(head);
}

// Returns one attribute of a node. Errors come back as a DataValue with a status and no value. An
// attribute that the node's class does not have leaves the switch by `break` and ends at
// BadAttributeIdInvalid.
DataValue AddressSpace::Read(const ReadValueId& rv, TimestampsToReturn timestamps) {
    DataValue out;
    auto status = [&](uint32_t code) {
        out = DataValue{};
        out.hasStatus = true;
        out.status.code = code;
        return out;
    };
    if (timestamps < TimestampsToReturn::Source || timestamps > TimestampsToReturn::Neither)
        return status(Status::BadTimestampsToReturnInvalid);
    Node* n = Find(rv.nodeId);
    if (!n) return status(Status::BadNodeIdUnknown);
    if (const uint32_t encoding = DataEncodingStatus(rv); encoding != Status::Good) return status(encoding);
    auto set = [&](Variant v) {
        out.hasValue = true;
        out.value = std::move(v);
        return out;
    };
    const bool isVariable = n->nodeClass == NodeClass::Variable || n->nodeClass == NodeClass::VariableType;
    const bool isType = n->nodeClass == NodeClass::ObjectType || n->nodeClass == NodeClass::VariableType ||
                        n->nodeClass == NodeClass::ReferenceType || n->nodeClass == NodeClass::DataType;
    if (!rv.indexRange.empty() && static_cast<AttributeId>(rv.attributeId) != AttributeId::Value)
        return status(Status::BadIndexRangeNoData);
    switch (static_cast<AttributeId>(rv.attributeId)) {
        case AttributeId::NodeId: return set(Variant::Of(n->id));
        case AttributeId::NodeClass: return set(Variant::Of(static_cast<int32_t>(n->nodeClass)));
        case AttributeId::BrowseName: return set(Variant::Of(n->browseName.Get()));
        case AttributeId::DisplayName: return set(Variant::Of(n->displayName.Get()));
        case AttributeId::Description: return set(Variant::Of(n->Description()));
        case AttributeId::WriteMask: return set(Variant::Of(n->rare.Get().writeMask));
        case AttributeId::UserWriteMask: return set(Variant::Of(n->rare.Get().userWriteMask));
        case AttributeId::IsAbstract:
            if (!isType) break;
            return set(Variant::Of(n->isAbstract));
        case AttributeId::Symmetric:
            if (n->nodeClass != NodeClass::ReferenceType) break;
            return set(Variant::Of(n->symmetric));
        case AttributeId::InverseName:
            if (n->nodeClass != NodeClass::ReferenceType) break;
            return set(Variant::Of(n->rare.Get().inverseName));
        case AttributeId::ContainsNoLoops:
            if (n->nodeClass != NodeClass::View) break;
            return set(Variant::Of(n->containsNoLoops));
        case AttributeId::EventNotifier:
            if (n->nodeClass != NodeClass::Object && n->nodeClass != NodeClass::View) break;
            return set(Variant::Of(n->eventNotifier));
        case AttributeId::Value: {
            if (!isVariable) break;
            // Applies to variables alone; the value of a variable type is read without looking at
            // the access level.
            if (n->nodeClass == NodeClass::Variable && !(n->accessLevel & AccessLevel::CurrentRead))
                return status(Status::BadNotReadable);
            if (!rv.indexRange.empty()) return status(Status::BadIndexRangeInvalid);
            if (n->source) {
                const uint32_t s = n->source->read(*n, WithSourceTimestamp(timestamps), out);
                if (s != Status::Good) return status(s);
            } else {
                if (n->hooks && n->hooks->onRead) {
                    n->hooks->onRead(n->id, n->value.Get());
                    // Looked up again because the hook may have deleted the node. The value is
                    // read after the hook, so one that it has just written is the one returned.
                    n = Find(rv.nodeId);
                    if (!n) return status(Status::BadNodeIdUnknown);
                }
                out = n->value.Get();
                // A variable without a stored value reads as a null value and not as no value,
                // which is what PutStored writes for it as well.
                out.hasValue = true;
            }
            KeepAskedTimestamps(out, timestamps);
            return out;
        }
        case AttributeId::DataType:
            if (!isVariable && n->nodeClass != NodeClass::VariableType) break;
            return set(Variant::Of(n->dataType.Get()));
        case AttributeId::ValueRank:
            if (!isVariable) break;
            return set(Variant::Of(n->valueRank));
        case AttributeId::ArrayDimensions:
            if (!isVariable) break;
            return set(Variant::ArrayOf(n->rare.Get().arrayDimensions));
        case AttributeId::AccessLevel:
            if (n->nodeClass != NodeClass::Variable) break;
            return set(Variant::Of(n->accessLevel));
        case AttributeId::UserAccessLevel:
            if (n->nodeClass != NodeClass::Variable) break;
            return set(Variant::Of(n->userAccessLevel));
        case AttributeId::MinimumSamplingInterval:
            if (n->nodeClass != NodeClass::Variable) break;
            return set(Variant::Of(n->rare.Get().minimumSamplingInterval));
        case AttributeId::Historizing:
            if (n->nodeClass != NodeClass::Variable) break;
            return set(Variant::Of(n->historizing));
        case AttributeId::Executable:
            if (n->nodeClass != NodeClass::Method) break;
            return set(Variant::Of(n->executable));
        case AttributeId::UserExecutable:
            if (n->nodeClass != NodeClass::Method) break;
            return set(Variant::Of(n->userExecutable));
        case AttributeId::DataTypeDefinition:
            if (n->nodeClass != NodeClass::DataType || !n->rare.Get().dataTypeDefinition) break;
            return set(Variant::Of(*n->rare.Get().dataTypeDefinition));
    }
    return status(Status::BadAttributeIdInvalid);
}

// Writes a value, or for the server itself a display name. `fromClient` turns on the access
// checks; the data type and rank are checked for both kinds of caller.
uint32_t AddressSpace::Write(const WriteValue& wv, bool fromClient) {
    Node* n = Find(wv.nodeId);
    if (!n) return Status::BadNodeIdUnknown;
    if (wv.attributeId != static_cast<uint32_t>(AttributeId::Value)) {
        // Separates numbers that name no attribute from attributes that exist but cannot be
        // written.
        if (wv.attributeId == 0 || wv.attributeId > static_cast<uint32_t>(AttributeId::DataTypeDefinition))
            return Status::BadAttributeIdInvalid;
        if (fromClient) return Status::BadNotWritable;
        if (wv.attributeId == static_cast<uint32_t>(AttributeId::DisplayName) && wv.value.value.type == BuiltinType::LocalizedText) {
            n->displayName = std::get<LocalizedText>(wv.value.value.values.front());
            return Status::Good;
        }
        return Status::BadNotWritable;
    }
    if (n->nodeClass != NodeClass::Variable && n->nodeClass != NodeClass::VariableType) return Status::BadAttributeIdInvalid;
    if (!wv.indexRange.empty()) return Status::BadWriteNotSupported;
    if (fromClient && n->nodeClass == NodeClass::Variable &&
        (!(n->accessLevel & AccessLevel::CurrentWrite) || !(n->userAccessLevel & AccessLevel::CurrentWrite)))
        return Status::BadNotWritable;
    if (!wv.value.hasValue) return Status::BadTypeMismatch;
    const uint32_t check = CheckValue(*n, wv.value);
    if (check != Status::Good) return check;
    DataValue v = wv.value;
    // Both timestamps are filled in before the value goes anywhere, so the source, the store and
    // the hook see the same ones. A value that comes without either gets the same time for both.
    if (!v.hasServerTimestamp) {
        v.hasServerTimestamp = true;
        v.serverTimestamp = DateTime::Now();
    }
    if (!v.hasSourceTimestamp) {
        v.hasSourceTimestamp = true;
        v.sourceTimestamp = v.serverTimestamp;
    }
    // With a source the value goes there and n->value is left alone, as Read asks the source too.
    // A source without a write function makes the variable read-only.
    if (n->source) {
        if (!n->source->write) return Status::BadNotWritable;
        const uint32_t s = n->source->write(n->id, v);
        if (s != Status::Good) return s;
    } else {
        n->value = v;
    }
    // Reached only when the value has been accepted, so a hook does not hear of refused writes.
    if (n->hooks && n->hooks->onWrite) n->hooks->onWrite(n->id, v);
    return Status::Good;
}

// The references of a node that pass the direction, type and class filters, in the order the node
// holds them. The pointers lead into the node's own list and are good until that list changes.
std::vector<std::pair<const Reference*, const Node*>> AddressSpace::Selected(const Node& node,
                                                                            const BrowseDescription& d) const {
    std::vector<std::pair<const Reference*, const Node*>> out;
    for (const auto& r : node.references) {
        if (d.browseDirection == BrowseDirection::Forward && !r.Forward()) continue;
        if (d.browseDirection == BrowseDirection::Inverse && r.Forward()) continue;
        if (!d.referenceTypeId.IsNull()) {
            if (d.includeSubtypes ? !IsSubtype(TypeOf(r), d.referenceTypeId) : TypeOf(r) != d.referenceTypeId) continue;
        }
        const Node* target = &TargetOf(r);
        if (!target) continue;
        // Node classes are single bits in OPC UA, so the mask can name several of them at once; 0
        // lets every class through.
        if (d.nodeClassMask != 0 && !(d.nodeClassMask & static_cast<uint32_t>(target->nodeClass))) continue;
        out.emplace_back(&r, target);
    }
    return out;
}

// Returns one page of a node's references. The selection is made anew on each call and `offset`
// counts within it, so a continued browse fits the page before only if the references have not
// changed in between.
BrowseResult AddressSpace::Browse(const BrowseDescription& d, uint32_t maxReferences, size_t offset, bool* more) const {
    BrowseResult result;
    if (more) *more = false;
    const Node* n = Find(d.nodeId);
    if (!n) {
        result.statusCode.code = Status::BadNodeIdUnknown;
        return result;
    }
    if (d.browseDirection < BrowseDirection::Forward || d.browseDirection > BrowseDirection::Both) {
        result.statusCode.code = Status::BadBrowseDirectionInvalid;
        return result;
    }
    if (!d.referenceTypeId.IsNull()) {
        const Node* rt = Find(d.referenceTypeId);
        if (!rt || rt->nodeClass != NodeClass::ReferenceType) {
            result.statusCode.code = Status::BadReferenceTypeIdInvalid;
            return result;
        }
    }
    const auto selected = Selected(*n, d);
    // An offset past the end gives an empty page. With 10 selected, offset 8 and at most 5, the
    // page runs from 8 to 10 and `more` is false; with offset 0 it runs to 5 and `more` is true.
    const size_t from = std::min(offset, selected.size());
    const size_t to = maxReferences == 0 ? selected.size() : std::min(selected.size(), from + maxReferences);
    if (more) *more = to < selected.size();
    result.references.reserve(to - from);
    // Each bit asks for one field. The target's node id is filled in whatever the mask says.
    const uint32_t mask = d.resultMask;
    for (size_t i = from; i < to; ++i) {
        const Reference& r = *selected[i].first;
        const Node* target = selected[i].second;
        ReferenceDescription rd;
        if (mask & 1) rd.referenceTypeId = TypeOf(r);
        if (mask & 2) rd.isForward = r.Forward();
        rd.nodeId.nodeId = target->id;
        if (mask & 4) rd.nodeClass = target->nodeClass;
        if (mask & 8) rd.browseName = target->browseName;
        if (mask & 16) rd.displayName = target->displayName;
        if ((mask & 32) && (target->nodeClass == NodeClass::Object || target->nodeClass == NodeClass::Variable))
            rd.typeDefinition.nodeId = TypeDefinition(*target);
        result.references.push_back(std::move(rd));
    }
    return result;
}

// Follows the path one element at a time, carrying along all nodes reached so far, since several
// targets may share a browse name. A single element without a match ends the search with
// BadNoMatch.
BrowsePathResult AddressSpace::Translate(const BrowsePath& path) const {
    BrowsePathResult result;
    if (!Find(path.startingNode)) {
        result.statusCode.code = Status::BadNodeIdUnknown;
        return result;
    }
    if (path.relativePath.elements.empty()) {
        result.statusCode.code = Status::BadNothingToDo;
        return result;
    }
    std::vector<NodeId> current{path.startingNode};
    for (const auto& el : path.relativePath.elements) {
        if (el.targetName.name.empty()) {
            result.statusCode.code = Status::BadBrowseNameInvalid;
            return result;
        }
        std::vector<NodeId> next;
        for (const auto& id : current) {
            const Node* n = Find(id);
            if (!n) continue;
            for (const auto& r : n->references) {
                // Equal here means the wrong direction: a forward reference when the element asks
                // for inverse ones, or the other way round.
                if (r.Forward() == el.isInverse) continue;
                if (!el.referenceTypeId.IsNull() &&
                    (el.includeSubtypes ? !IsSubtype(TypeOf(r), el.referenceTypeId) : TypeOf(r) != el.referenceTypeId))
                    continue;
                const Node* t = &TargetOf(r);
                // Two of the current nodes may lead to the same target, which is then listed once.
                if (t && t->browseName == el.targetName &&
                    std::find(next.begin(), next.end(), t->id) == next.end())
                    next.push_back(t->id);
            }
        }
        current = std::move(next);
        if (current.empty()) {
            result.statusCode.code = Status::BadNoMatch;
            return result;
        }
    }
    for (const auto& id : current) {
        BrowsePathTarget t;
        t.targetId.nodeId = id;
        // The value OPC UA uses for a path followed to its end, with no element left over.
        t.remainingPathIndex = 0xFFFFFFFFu;
        result.targets.push_back(t);
    }
    return result;
}

// Runs a method on an object: it checks that the two belong together and that the method may run,
// compares the arguments with those declared, and then calls the function. A refusal before the
// call sets a status and leaves the outputs empty.
CallMethodResult AddressSpace::Call(const CallMethodRequest& request) {
    CallMethodResult result;
    auto fail = [&](uint32_t s) {
        result.statusCode.code = s;
        return result;
    };
    const Node* object = Find(request.objectId);
    if (!object) return fail(Status::BadNodeIdUnknown);
    Node* method = Find(request.methodId);
    if (!method) return fail(Status::BadMethodInvalid);
    if (method->nodeClass != NodeClass::Method) return fail(Status::BadMethodInvalid);
    // The method must be a component of the object or of the object's type (or a supertype).
    bool belongs = false;
    // Looks from the method upwards, through its inverse HasComponent references. The parent may
    // be the object itself or a type that the object's type is or derives from, so a method
    // defined once on a base type can be called on instances of its subtypes.
    for (const auto& r : method->references) {
        if (r.Forward() || !IsSubtype(TypeOf(r), N0(Ids::HasComponent))) continue;
        if (TargetOf(r).id == object->id) belongs = true;
        const NodeId objectType = TypeDefinition(*object);
        if (!objectType.IsNull() && IsSubtype(objectType, TargetOf(r).id)) belongs = true;
    }
    if (!belongs) return fail(Status::BadMethodInvalid);
    if (!method->executable || !method->userExecutable) return fail(Status::BadNotExecutable);
    const MethodFunction& function = method->rare.Get().method;
    if (!function) return fail(Status::BadInternalError);

    // Reads the declared arguments from the method's property of that name. Without such a
    // property the list is empty, and entries that are no arguments or do not decode are left out.
    auto arguments = [&](const char* name) {
        std::vector<Argument> out;
        for (const auto& r : method->references) {
            if (!r.Forward() || !Is(r, Ids::HasProperty)) continue;
            const Node* p = &TargetOf(r);
            if (!p || p->browseName.name != name) continue;
            const DataValue stored = p->value.Get();
            if (stored.value.type != BuiltinType::ExtensionObject) continue;
            for (const auto& s : stored.value.values) {
                const auto& eo = std::get<ExtensionObject>(s);
                try {
                    out.push_back(DecodeAll<Argument>(eo.bytes));
                } catch (const DecodeError&) {
                }
            }
        }
        return out;
    };
    const auto inputs = arguments("InputArguments");
    if (request.inputArguments.size() < inputs.size()) return fail(Status::BadArgumentsMissing);
    if (request.inputArguments.size() > inputs.size()) return fail(Status::BadTooManyArguments);
    bool bad = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // A stand-alone node with the declared type and rank lets CheckValue serve for arguments
        // as it does for variables.
        Node probe;
        probe.dataType = inputs[i].dataType;
        probe.valueRank = inputs[i].valueRank;
        DataValue dv;
        dv.hasValue = true;
        dv.value = request.inputArguments[i];
        StatusCode s;
        // An empty argument is refused here, because CheckValue would let it through.
        s.code = request.inputArguments[i].IsEmpty() ? Status::BadTypeMismatch : CheckValue(probe, dv);
        if (s.code != Status::Good) bad = true;
        result.inputArgumentResults.push_back(s);
    }
    // The results per argument stay in the answer on this path, so the caller learns which one did
    // not fit; once all fit they are cleared.
    if (bad) return fail(Status::BadInvalidArgument);
    result.inputArgumentResults.clear();
    const auto outputs = arguments("OutputArguments");
    // Sized before the call, so the function finds one empty variant per declared output to fill
    // in.
    result.outputArguments.resize(outputs.size());
    result.statusCode.code = function(method->id, object->id, request.inputArguments, result.outputArguments);
    // A failed method keeps its outputs only when it gave every one (a refusal with its reply).
    if (result.statusCode.IsBad() &&
        std::any_of(result.outputArguments.begin(), result.outputArguments.end(), [](const Variant& v) { return v.IsEmpty(); }))
        result.outputArguments.clear();
    return result;
}

}  // namespace Gateway::OpcUaStack
