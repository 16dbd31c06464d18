// The address-space functions of Ua.h over the AddressSpace class.
#include "uastack/FacadeValues.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

using namespace Gateway::OpcUaStack;

namespace {

// Maps the C address-space functions onto the server's node table and converts ids, names and
// values between C memory and the stack's own types. What goes out to C owns malloc memory that
// the matching clear function frees; what comes in is copied. A node is added in two steps, begin
// and finish, and its data source or method is attached in between. User callbacks are wrapped in
// lambdas that convert the arguments, make the call and free the C copies. Values read for the
// wire can skip the conversion and be encoded straight from C memory, with a prepared plan for
// simple structures.
std::string Text(const UA_String& s) { return s.length ? std::string(reinterpret_cast<const char*>(s.data), s.length) : std::string(); }

// Copies into malloc memory so that UA_String_clear can free it. Byte strings use it as well, so
// the content may hold zero bytes. Empty input and a failed allocation both give the null string.
UA_String CString(const std::string& s) {
    UA_String out{0, nullptr};
    if (s.empty()) return out;
    out.data = static_cast<UA_Byte*>(std::malloc(s.size()));
    if (!out.data) return out;
    std::memcpy(out.data, s.data(), s.size());
    out.length = s.size();
    return out;
}

// Copies whatever the id holds, so the C id stays the caller's. An identifier type other than the
// three handled here is read as numeric.
NodeId FromC(const UA_NodeId& id) {
    switch (id.identifierType) {
        case UA_NODEIDTYPE_STRING: return NodeId::Text(id.namespaceIndex, Text(id.identifier.string));
        case UA_NODEIDTYPE_BYTESTRING: {
            const auto& b = id.identifier.byteString;
            return NodeId::Opaque(id.namespaceIndex, ByteString(b.data, b.data + b.length));
        }
        case UA_NODEIDTYPE_GUID: {
            Guid g;
            g.data1 = id.identifier.guid.data1;
            g.data2 = id.identifier.guid.data2;
            g.data3 = id.identifier.guid.data3;
            std::memcpy(g.data4.data(), id.identifier.guid.data4, 8);
            return NodeId::FromGuid(id.namespaceIndex, g);
        }
        default: return NodeId(id.namespaceIndex, id.identifier.numeric);
    }
}

// String and byte-string ids get new malloc memory, so each result must go through UA_NodeId_clear
// or be handed to a caller who does that. Numeric and GUID ids own nothing.
UA_NodeId ToC(const NodeId& id) {
    UA_NodeId out{};
    out.namespaceIndex = id.namespaceIndex;
    switch (id.kind) {
        case NodeId::Kind::String:
            out.identifierType = UA_NODEIDTYPE_STRING;
            out.identifier.string = CString(id.text.str());
            break;
        case NodeId::Kind::Opaque:
            out.identifierType = UA_NODEIDTYPE_BYTESTRING;
            // The bytes of an opaque id are kept in the same text member as a string id; only the
            // kind tells them apart.
            out.identifier.byteString = CString(id.text.str());
            break;
        case NodeId::Kind::Guid: {
            out.identifierType = UA_NODEIDTYPE_GUID;
            const Guid guid = id.GuidValue();
            out.identifier.guid.data1 = guid.data1;
            out.identifier.guid.data2 = guid.data2;
            out.identifier.guid.data3 = guid.data3;
            std::memcpy(out.identifier.guid.data4, guid.data4.data(), 8);
            break;
        }
        default:
            out.identifierType = UA_NODEIDTYPE_NUMERIC;
            out.identifier.numeric = id.numeric;
    }
    return out;
}

LocalizedText FromC(const UA_LocalizedText& t) { return LocalizedText{Text(t.locale), Text(t.text)}; }
QualifiedName FromC(const UA_QualifiedName& q) { return QualifiedName{q.namespaceIndex, Text(q.name)}; }

// A node's names straight from C memory (no text copied on the way: most are in use already).
std::string_view View(const UA_String& s) {
    // The view borrows the C memory and must not outlive it. An empty string gives a default view,
    // so its data pointer is not used.
    return s.length ? std::string_view(reinterpret_cast<const char*>(s.data), s.length) : std::string_view();
}
NodeName NameOf(const UA_QualifiedName& q) {
    NodeName n;
    n.namespaceIndex = q.namespaceIndex;
    n.name = SharedText(View(q.name));
    return n;
}
NodeLabel LabelOf(const UA_LocalizedText& t) {
    NodeLabel l;
    l.locale = SharedText(View(t.locale));
    l.text = SharedText(View(t.text));
    return l;
}

// One element of a built-in type from C memory.
bool ElementFromC(uint8_t builtin, const void* p, Scalar& out) {
    // The pointer must lead to an element of exactly this type. For a type without a case the
    // result is false and the output is left as it was.
    switch (static_cast<BuiltinType>(builtin)) {
        case BuiltinType::Boolean: out = *static_cast<const bool*>(p); return true;
        case BuiltinType::SByte: out = *static_cast<const int8_t*>(p); return true;
        case BuiltinType::Byte: out = *static_cast<const uint8_t*>(p); return true;
        case BuiltinType::Int16: out = *static_cast<const int16_t*>(p); return true;
        case BuiltinType::UInt16: out = *static_cast<const uint16_t*>(p); return true;
        case BuiltinType::Int32: out = *static_cast<const int32_t*>(p); return true;
        case BuiltinType::UInt32: out = *static_cast<const uint32_t*>(p); return true;
        case BuiltinType::Int64: out = *static_cast<const int64_t*>(p); return true;
        case BuiltinType::UInt64: out = *static_cast<const uint64_t*>(p); return true;
        case BuiltinType::Float: out = *static_cast<const float*>(p); return true;
        case BuiltinType::Double: out = *static_cast<const double*>(p); return true;
        case BuiltinType::String: out = Text(*static_cast<const UA_String*>(p)); return true;
        case BuiltinType::DateTime: out = DateTime{*static_cast<const int64_t*>(p)}; return true;
        case BuiltinType::ByteString: {
            const auto* b = static_cast<const UA_ByteString*>(p);
            out = ByteString(b->data, b->data + b->length);
            return true;
        }
        case BuiltinType::NodeId: out = FromC(*static_cast<const UA_NodeId*>(p)); return true;
        case BuiltinType::StatusCode: out = StatusCode{*static_cast<const uint32_t*>(p)}; return true;
        case BuiltinType::QualifiedName: out = FromC(*static_cast<const UA_QualifiedName*>(p)); return true;
        case BuiltinType::LocalizedText: out = FromC(*static_cast<const UA_LocalizedText*>(p)); return true;
        default: return false;
    }
}

// The scalar must already hold the C++ type that belongs to the built-in id, since std::get throws
// otherwise. Strings, byte strings, ids and names get memory of their own, which ElementClear
// frees.
bool ElementToC(const Scalar& s, uint8_t builtin, void* p) {
    switch (static_cast<BuiltinType>(builtin)) {
        case BuiltinType::Boolean: *static_cast<bool*>(p) = std::get<bool>(s); return true;
        case BuiltinType::SByte: *static_cast<int8_t*>(p) = std::get<int8_t>(s); return true;
        case BuiltinType::Byte: *static_cast<uint8_t*>(p) = std::get<uint8_t>(s); return true;
        case BuiltinType::Int16: *static_cast<int16_t*>(p) = std::get<int16_t>(s); return true;
        case BuiltinType::UInt16: *static_cast<uint16_t*>(p) = std::get<uint16_t>(s); return true;
        case BuiltinType::Int32: *static_cast<int32_t*>(p) = std::get<int32_t>(s); return true;
        case BuiltinType::UInt32: *static_cast<uint32_t*>(p) = std::get<uint32_t>(s); return true;
        case BuiltinType::Int64: *static_cast<int64_t*>(p) = std::get<int64_t>(s); return true;
        case BuiltinType::UInt64: *static_cast<uint64_t*>(p) = std::get<uint64_t>(s); return true;
        case BuiltinType::Float: *static_cast<float*>(p) = std::get<float>(s); return true;
        case BuiltinType::Double: *static_cast<double*>(p) = std::get<double>(s); return true;
        case BuiltinType::String: *static_cast<UA_String*>(p) = CString(std::get<String>(s)); return true;
        case BuiltinType::DateTime: *static_cast<int64_t*>(p) = std::get<DateTime>(s).ticks; return true;
        case BuiltinType::ByteString: {
            const auto& b = std::get<ByteString>(s);
            *static_cast<UA_ByteString*>(p) = CString(std::string(b.begin(), b.end()));
            return true;
        }
        case BuiltinType::NodeId: *static_cast<UA_NodeId*>(p) = ToC(std::get<NodeId>(s)); return true;
        case BuiltinType::StatusCode: *static_cast<uint32_t*>(p) = std::get<StatusCode>(s).code; return true;
        case BuiltinType::QualifiedName: {
            const auto& q = std::get<QualifiedName>(s);
            *static_cast<UA_QualifiedName*>(p) = UA_QualifiedName{q.namespaceIndex, CString(q.name)};
            return true;
        }
        case BuiltinType::LocalizedText: {
            const auto& t = std::get<LocalizedText>(s);
            *static_cast<UA_LocalizedText*>(p) = UA_LocalizedText{CString(t.locale), CString(t.text)};
            return true;
        }
        default: return false;
    }
}

// Must cover each type for which ElementToC allocates; the remaining ones are plain bytes and need
// no work. The element itself is part of a larger block that the caller frees.
void ElementClear(uint8_t builtin, void* p) {
    switch (static_cast<BuiltinType>(builtin)) {
        case BuiltinType::String:
        case BuiltinType::ByteString: UA_String_clear(static_cast<UA_String*>(p)); break;
        case BuiltinType::NodeId: UA_NodeId_clear(static_cast<UA_NodeId*>(p)); break;
        case BuiltinType::QualifiedName: UA_String_clear(&static_cast<UA_QualifiedName*>(p)->name); break;
        case BuiltinType::LocalizedText:
            UA_String_clear(&static_cast<UA_LocalizedText*>(p)->locale);
            UA_String_clear(&static_cast<UA_LocalizedText*>(p)->text);
            break;
        default: break;
    }
}

bool BuiltinConvertible(const UA_DataType* t) {
    // Leaves out Guid (14), XmlElement (16) and ExpandedNodeId (18). What remains is the set that
    // ElementFromC and ElementToC have cases for, so a type added here needs a case in both, and
    // in ElementClear if it owns memory.
    return t && t->typeKind == UA_DATATYPEKIND_BUILTIN && t->builtinType >= 1 && t->builtinType <= 21 &&
           t->builtinType != 14 && t->builtinType != 16 && t->builtinType != 18;
}

// A structure of customDataTypes whose members are scalars of built-in types.
bool IsStructure(const UA_DataType* t) {
    // Accepts null, so callers can pass a type unchecked. One member that is an array, optional or
    // itself a structure rules out the whole type.
    if (!t || t->typeKind != UA_DATATYPEKIND_STRUCTURE || t->membersSize == 0 || !t->members) return false;
    for (size_t i = 0; i < t->membersSize; ++i) {
        const UA_DataTypeMember& m = t->members[i];
        if (m.isArray || m.isOptional || !BuiltinConvertible(m.memberType)) return false;
    }
    return true;
}


// Calls f with a value of the C++ type that a fixed-size built-in type's element has, both in C
// memory and on the wire (little-endian, of the same size); false, without a call, for the
// other types.
template <class F>
bool WithFixedType(uint8_t builtin, F&& f) {
    // The value passed to f carries no information, only its type. StatusCode shares the case of
    // UInt32 and DateTime that of Int64, because their memory and their encoding are the same.
    switch (static_cast<BuiltinType>(builtin)) {
        case BuiltinType::Boolean: f(bool{}); return true;
        case BuiltinType::SByte: f(int8_t{}); return true;
        case BuiltinType::Byte: f(uint8_t{}); return true;
        case BuiltinType::Int16: f(int16_t{}); return true;
        case BuiltinType::UInt16: f(uint16_t{}); return true;
        case BuiltinType::Int32: f(int32_t{}); return true;
        case BuiltinType::UInt32:
        case BuiltinType::StatusCode: f(uint32_t{}); return true;
        case BuiltinType::Int64:
        case BuiltinType::DateTime: f(int64_t{}); return true;
        case BuiltinType::UInt64: f(uint64_t{}); return true;
        case BuiltinType::Float: f(float{}); return true;
        case BuiltinType::Double: f(double{}); return true;
        default: return false;
    }
}

// Encodes one element of a fixed-size built-in type from C memory; false for the others.
bool PutFixedFromC(Encoder& e, uint8_t builtin, const void* p) {
    return WithFixedType(builtin, [&](auto v) {
        // Copying the bytes instead of casting the pointer assumes nothing about the alignment of
        // the member.
        std::memcpy(&v, p, sizeof v);
        e.Put(v);
    });
}

// One structure value in C memory as the ExtensionObject that carries it.
ExtensionObject StructFromC(const UA_DataType* t, const void* p) {
    ExtensionObject out;
    out.typeId = FromC(t->binaryEncodingId);
    out.body = ExtensionObject::Body::Binary;
    // The memory size is a first guess for the encoded size; the buffer still grows when strings
    // make the body longer.
    out.bytes.reserve(t->memSize);
    Encoder e(out.bytes);
    const auto* at = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < t->membersSize; ++i) {
        const UA_DataTypeMember& m = t->members[i];
        // Padding is what lies in front of a member: after a UInt16 at offset 0, a Double with
        // padding 6 is found at 2 + 6 = 8.
        at += m.padding;
        // Fixed-size members are written directly; strings, ids and names take the way through a
        // Scalar.
        if (!PutFixedFromC(e, m.memberType->builtinType, at)) {
            Scalar s;
            ElementFromC(m.memberType->builtinType, at, s);
            e.PutScalar(s);
        }
        at += m.memberType->memSize;
    }
    return out;
}

// A built-in type (of those convertible) whose C memory is its deep copy.
bool FixedSizeBuiltin(uint8_t builtin) {
    // The types listed keep part of their content in separate memory, so a byte copy would leave
    // two owners of it. Types that are not convertible fall into the default as well, so callers
    // check BuiltinConvertible first.
    switch (static_cast<BuiltinType>(builtin)) {
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::NodeId:
        case BuiltinType::QualifiedName:
        case BuiltinType::LocalizedText: return false;
        default: return true;
    }
}

// A structure whose members are all of fixed-size built-in types: its C memory is its deep copy.
bool FixedSizeStructure(const UA_DataType* t) {
    // Reads the member types without a check, so IsStructure must have accepted the type before.
    for (size_t i = 0; i < t->membersSize; ++i)
        if (!FixedSizeBuiltin(t->members[i].memberType->builtinType)) return false;
    return true;
}

// The wire size of a fixed-size built-in type (as PutFixedFromC writes it), 0 for the others.
size_t FixedWireSize(uint8_t builtin) {
    size_t size = 0;
    // For other types the lambda is not called and the size stays 0, which MakePlan takes as a
    // refusal.
    WithFixedType(builtin, [&size](auto v) { size = sizeof v; });
    return size;
}

// How one value of a type goes out, worked out once per type. For a structure whose members are
// all of fixed-size built-in types (the common case: a few numbers), everything before its
// members is the same for every value (the ExtensionObject's encoding id, its body's kind and
// length), and each member is copied from its place in C memory: no loop over the type's
// description, no length written afterwards.
struct TypePlan {
    struct Member {
        uint16_t offset;   // in the C memory of one value
        uint8_t size;      // on the wire, the same as in memory
    };
    // What the plan was made from: a type found otherwise than then gets a plan of its own.
    const UA_DataType* type = nullptr;
    UA_UInt16 memSize = 0;
    UA_Byte typeKind = 0;
    UA_Byte membersSize = 0;
    const UA_DataTypeMember* members = nullptr;
    bool planned = false;          // false: the type goes the general way
    std::vector<uint8_t> prefix;   // encoding id, body kind, body length
    std::vector<Member> layout;
    size_t bodySize = 0;

    bool Describes(const UA_DataType* t) const {
        // Compares the type's address and its main fields, so a different type later placed at the
        // same address does not get the old plan. The members array is compared by address only,
        // so its content must not change while a plan is in use.
        return t == type && t->memSize == memSize && t->typeKind == typeKind && t->membersSize == membersSize &&
               t->members == members;
    }
};

// A type that does not qualify still gets a plan, with planned left false. TypePlans stores that
// too, so the type is examined once and not at each value.
TypePlan MakePlan(const UA_DataType* t) {
    TypePlan plan;
    plan.type = t;
    plan.memSize = t->memSize;
    plan.typeKind = t->typeKind;
    plan.membersSize = t->membersSize;
    plan.members = t->members;
    if (!IsStructure(t)) return plan;
    size_t at = 0;
    for (size_t i = 0; i < t->membersSize; ++i) {
        const UA_DataTypeMember& m = t->members[i];
        at += m.padding;
        const size_t size = FixedWireSize(m.memberType->builtinType);
        // Gives up on a member that is not of fixed size, whose memory size differs from its wire
        // size, or that would reach past the end of the value. PutPlanned copies without checks
        // and relies on this.
        if (size == 0 || m.memberType->memSize != size || at + size > t->memSize) return plan;
        // A UInt32 followed by a Double with padding 4 gives offsets 0 and 8 and a body of 12
        // bytes, as padding is not sent.
        plan.layout.push_back(TypePlan::Member{static_cast<uint16_t>(at), static_cast<uint8_t>(size)});
        plan.bodySize += size;
        at += size;
    }
    // These bytes must match what the general way in PutVariantFromC writes in front of the
    // members. The length can be fixed in advance because each member has a fixed size.
    Encoder e(plan.prefix);
    e.Put(FromC(t->binaryEncodingId));
    e.Put(static_cast<uint8_t>(ExtensionObject::Body::Binary));
    e.Put(static_cast<int32_t>(plan.bodySize));
    plan.planned = true;
    return plan;
}

// The plans of the types one data source gives, made at the first value of each and kept while
// the source is (the types a server is given stay as they are while it runs). Looked up without
// a lock; a few types per source, beyond that the general way.
class TypePlans {
public:
    // The plan for `t`, or null (no room left: the general way).
    const TypePlan* Find(const UA_DataType* t) {
        // Slots are filled from the front and never emptied, so the first null one ends the
        // search. The acquire load pairs with the release store in Add: whoever sees the pointer
        // also sees the finished plan behind it.
        for (const auto& slot : slots_) {
            const TypePlan* p = slot.load(std::memory_order_acquire);
            if (!p) break;
            if (p->Describes(t)) return p;
        }
        // Once the slots are used up, an unknown type goes the general way without taking the
        // lock. The flag guards no other data, so relaxed order is enough.
        return full_.load(std::memory_order_relaxed) ? nullptr : Add(t);
    }

private:
    const TypePlan* Add(const UA_DataType* t) {
        // Another thread may have added the same type between the search in Find and this lock, so
        // the slots are gone through again before a plan is made.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& slot : slots_) {
            const TypePlan* p = slot.load(std::memory_order_relaxed);
            if (p && p->Describes(t)) return p;
            if (p) continue;
            // The plan is complete and owned before its address is published. The unique pointers
            // keep that address fixed when the vector grows.
            owned_.push_back(std::make_unique<TypePlan>(MakePlan(t)));
            slot.store(owned_.back().get(), std::memory_order_release);
            return owned_.back().get();
        }
        // Reached by the ninth distinct type; from then on Find stops coming here for unknown
        // types.
        full_.store(true, std::memory_order_relaxed);
        return nullptr;
    }

    static constexpr size_t kSlots = 8;
    std::array<std::atomic<const TypePlan*>, kSlots> slots_{};
    std::atomic<bool> full_{false};
    std::mutex mutex_;
    // Touched only under the mutex; readers reach the plans through the slots alone.
    std::vector<std::unique_ptr<TypePlan>> owned_;
};

// Appends one value of a planned structure from its C memory.
void PutPlanned(Encoder& e, const TypePlan& plan, const uint8_t* element) {
    // Room for the whole element is made in one step and then filled through the pointer. That
    // works out because the sizes in the layout add up to bodySize.
    uint8_t* p = e.Grow(plan.prefix.size() + plan.bodySize);
    std::memcpy(p, plan.prefix.data(), plan.prefix.size());
    p += plan.prefix.size();
    for (const TypePlan::Member& m : plan.layout) {
        const uint8_t* from = element + m.offset;
        // Numbers are moved as unsigned integers of their size, so a Float or Double goes out by
        // its bit pattern. StoreLe writes the low byte first, as the wire format asks.
        switch (m.size) {
            case 1: *p = *from; break;   // a Boolean's memory is its encoding too
            case 2: {
                uint16_t v;
                std::memcpy(&v, from, 2);
                Encoder::StoreLe(p, v, 2);
                break;
            }
            case 4: {
                uint32_t v;
                std::memcpy(&v, from, 4);
                Encoder::StoreLe(p, v, 4);
                break;
            }
            // FixedWireSize yields 1, 2, 4 or 8, so this is the case of 8 bytes.
            default: {
                uint64_t v;
                std::memcpy(&v, from, 8);
                Encoder::StoreLe(p, v, 8);
                break;
            }
        }
        p += m.size;
    }
}

// Steps through the members exactly as StructFromC does and frees what each owns. Members that are
// still zero cost nothing, so a partly filled value can be passed; the block itself is freed by
// the caller.
void StructClear(const UA_DataType* t, void* p) {
    auto* at = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < t->membersSize; ++i) {
        const UA_DataTypeMember& m = t->members[i];
        at += m.padding;
        ElementClear(m.memberType->builtinType, at);
        at += m.memberType->memSize;
    }
}

bool StructToC(const UA_DataType* t, const ExtensionObject& in, void* p) {
    // Only a binary body can be decoded member by member. The target must be zeroed beforehand: a
    // false result may leave some members filled, and the caller then runs StructClear over them.
    if (in.body != ExtensionObject::Body::Binary) return false;
    auto* at = static_cast<uint8_t*>(p);
    try {
        Decoder d(in.bytes);
        for (size_t i = 0; i < t->membersSize; ++i) {
            const UA_DataTypeMember& m = t->members[i];
            at += m.padding;
            Scalar s;
            d.GetScalar(static_cast<BuiltinType>(m.memberType->builtinType), s);
            ElementToC(s, m.memberType->builtinType, at);
            at += m.memberType->memSize;
        }
        // Bytes left over mean that the body was not of this type, although each member could be
        // read. A body that is too short ends in the catch below.
        return d.Remaining() == 0;
    } catch (const DecodeError&) {
        return false;
    }
}

// The structure of customDataTypes encoded with `encodingId`, or null.
const UA_DataType* CustomByEncoding(const UA_DataTypeArray* custom, const NodeId& encodingId) {
    // The arrays form a chain through next, and the first match wins. A type with a matching id
    // that IsStructure refuses is passed over.
    for (; custom; custom = custom->next)
        for (size_t i = 0; i < custom->typesSize; ++i)
            if (FromC(custom->types[i].binaryEncodingId) == encodingId && IsStructure(&custom->types[i]))
                return &custom->types[i];
    return nullptr;
}

// Like CustomByEncoding, but matched by the id of the data type itself, which is what a new
// DataType node carries; values carry the encoding id instead.
const UA_DataType* CustomByTypeId(const UA_DataTypeArray* custom, const NodeId& typeId) {
    for (; custom; custom = custom->next)
        for (size_t i = 0; i < custom->typesSize; ++i)
            if (FromC(custom->types[i].typeId) == typeId && IsStructure(&custom->types[i])) return &custom->types[i];
    return nullptr;
}

const UA_DataTypeArray* CustomTypes(UA_Server* server) { return ServerOf(server).Config().customDataTypes; }

uint32_t VariantFromC(const UA_Variant& v, Variant& out) {
    // Clears the result first, so a variant without a type comes out as the empty variant with a
    // good status.
    out = Variant();
    if (!v.type) return Status::Good;
    const bool structure = IsStructure(v.type);
    if (!structure && !BuiltinConvertible(v.type)) return Status::BadNotSupported;
    out.type = structure ? BuiltinType::ExtensionObject : static_cast<BuiltinType>(v.type->builtinType);
    // With length 0 the data pointer decides: a real address is a scalar, while null or the
    // address 1 stands for an empty array. Array dimensions also make it an array.
    const bool scalar = v.arrayLength == 0 && v.data != nullptr && v.arrayDimensionsSize == 0 &&
                        reinterpret_cast<uintptr_t>(v.data) > 1;
    out.isArray = !scalar;
    const size_t n = scalar ? 1 : v.arrayLength;
    for (size_t i = 0; i < n; ++i) {
        // The type's memory size is the distance between elements, so it must match the C layout
        // of the caller's array.
        const auto* element = static_cast<const uint8_t*>(v.data) + i * v.type->memSize;
        if (structure) {
            out.values.emplace_back(StructFromC(v.type, element));
            continue;
        }
        Scalar s;
        if (!ElementFromC(v.type->builtinType, element, s)) return Status::BadNotSupported;
        out.values.push_back(std::move(s));
    }
    return Status::Good;
}

// Structures of customDataTypes come out in their C layout; `custom` may be null.
uint32_t VariantToC(const Variant& v, UA_Variant& out, const UA_DataTypeArray* custom = nullptr) {
    // Zeroed before anything can fail, so the caller can clear the result after an error too.
    std::memset(&out, 0, sizeof(out));
    if (v.IsEmpty()) return Status::Good;
    const auto b = static_cast<uint8_t>(v.type);
    const UA_DataType* t = nullptr;
    if (v.type == BuiltinType::ExtensionObject && !v.values.empty()) {
        // All elements must be of one structure of customDataTypes.
        for (const auto& s : v.values) {
            const auto* e = std::get_if<ExtensionObject>(&s);
            const UA_DataType* c = e ? CustomByEncoding(custom, e->typeId) : nullptr;
            // Refuses an element that is no ExtensionObject, one whose encoding id is unknown, and
            // a mix of two structures, because a C array has one type and one stride.
            if (!c || (t && c != t)) return Status::BadNotSupported;
            t = c;
        }
    } else {
        // The range is checked before the table is indexed. An ExtensionObject array without
        // elements also lands here and is refused, as there is no element to tell its structure.
        if (b < 1 || b > 21 || !BuiltinConvertible(&UA_TYPES[b - 1])) return Status::BadNotSupported;
        t = &UA_TYPES[b - 1];
    }
    const size_t n = v.values.size();
    // Zeroed memory lets the clean-up below run over elements that are only partly filled.
    void* data = std::calloc(n ? n : 1, t->memSize);
    if (!data) return Status::BadOutOfMemory;
    for (size_t i = 0; i < n; ++i) {
        auto* element = static_cast<uint8_t*>(data) + i * t->memSize;
        if (t->typeKind == UA_DATATYPEKIND_STRUCTURE) {
            if (!StructToC(t, std::get<ExtensionObject>(v.values[i]), element)) {
                // Includes the failing element i, whose first members may already own strings. The
                // elements after it are untouched and need nothing.
                for (size_t k = 0; k <= i; ++k) StructClear(t, static_cast<uint8_t*>(data) + k * t->memSize);
                std::free(data);
                return Status::BadDecodingError;
            }
        } else {
            ElementToC(v.values[i], b, element);
        }
    }
    out.type = t;
    out.data = data;
    out.arrayLength = v.isArray ? n : 0;
    return Status::Good;
}

// A data value's flags, status and timestamps into `out`, whose value is left as it is.
void SetHeadFromC(const UA_DataValue& in, DataValue& out) {
    // Copies the flag that there is a value without copying the value: callers either convert it
    // next or encode it directly.
    out.hasValue = in.hasValue;
    out.hasStatus = in.hasStatus;
    out.status.code = in.status;
    out.hasSourceTimestamp = in.hasSourceTimestamp;
    out.sourceTimestamp.ticks = in.sourceTimestamp;
    out.hasServerTimestamp = in.hasServerTimestamp;
    out.serverTimestamp.ticks = in.serverTimestamp;
    out.hasSourcePicoseconds = in.hasSourcePicoseconds;
    out.sourcePicoseconds = in.sourcePicoseconds;
    out.hasServerPicoseconds = in.hasServerPicoseconds;
    out.serverPicoseconds = in.serverPicoseconds;
}

// A data value's flags, status and timestamps; its value stays empty.
void HeadFromC(const UA_DataValue& in, DataValue& out) {
    // Resets the target first, so nothing from an earlier use of it survives.
    out = DataValue{};
    SetHeadFromC(in, out);
}

uint32_t DataValueFromC(const UA_DataValue& in, DataValue& out) {
    HeadFromC(in, out);
    return in.hasValue ? VariantFromC(in.value, out.value) : Status::Good;
}

// One element of a built-in type from C memory, encoded.
bool PutElementFromC(Encoder& e, uint8_t builtin, const void* p) {
    if (PutFixedFromC(e, builtin, p)) return true;
    Scalar s;
    if (!ElementFromC(builtin, p, s)) return false;
    e.PutScalar(s);
    return true;
}

// The encoding of what VariantFromC makes of `v`, written without making it: a structure as the
// ExtensionObject of its binary encoding, fixed-size members straight from their C memory.
// With `plans`, a structure of fixed-size members goes out by its type's plan.
uint32_t PutVariantFromC(Encoder& e, const UA_Variant& v, TypePlans* plans = nullptr) {
    // An empty variant is a single zero byte on the wire.
    if (!v.type) {
        e.Put(uint8_t{0});
        return Status::Good;
    }
    const TypePlan* plan = plans ? plans->Find(v.type) : nullptr;
    // A stored plan that is not usable only records that the type must take the general way.
    if (plan && !plan->planned) plan = nullptr;
    // A usable plan is made only for types IsStructure accepted, so that check over all members is
    // skipped here.
    const bool structure = plan || IsStructure(v.type);
    if (!structure && !BuiltinConvertible(v.type)) return Status::BadNotSupported;
    // Must stay the same test as in VariantFromC, or the same C value would be a scalar on one way
    // and an array on the other.
    const bool scalar = v.arrayLength == 0 && v.data != nullptr && v.arrayDimensionsSize == 0 &&
                        reinterpret_cast<uintptr_t>(v.data) > 1;
    const auto builtin = structure ? static_cast<uint8_t>(BuiltinType::ExtensionObject) : v.type->builtinType;
    // The first byte holds the built-in id, with 0x80 added for an array, whose length then
    // follows as an Int32: a Double starts with 0x0B, an array of Doubles with 0x8B.
    e.Put(static_cast<uint8_t>(scalar ? builtin : builtin | 0x80));
    const size_t n = scalar ? 1 : v.arrayLength;
    if (!scalar) e.Put(static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const auto* element = static_cast<const uint8_t*>(v.data) + i * v.type->memSize;
        if (plan) {
            PutPlanned(e, *plan, element);
            continue;
        }
        if (!structure) {
            if (!PutElementFromC(e, v.type->builtinType, element)) return Status::BadNotSupported;
            continue;
        }
        // The id, body kind and length are repeated for each element, since each one is a complete
        // ExtensionObject.
        e.Put(FromC(v.type->binaryEncodingId));
        e.Put(static_cast<uint8_t>(ExtensionObject::Body::Binary));
        const size_t length = e.Size();
        e.Put(int32_t{0});   // the body's length, known once it is written
        const auto* at = element;
        for (size_t m = 0; m < v.type->membersSize; ++m) {
            const UA_DataTypeMember& member = v.type->members[m];
            at += member.padding;
            if (!PutElementFromC(e, member.memberType->builtinType, at)) return Status::BadNotSupported;
            at += member.memberType->memSize;
        }
        // The four bytes of the length field itself do not count: a field at position 20 with the
        // writer now at 36 gives a body of 12 bytes.
        e.PatchUInt32(length, static_cast<uint32_t>(e.Size() - length - 4));
    }
    return Status::Good;
}

uint32_t DataValueToC(const DataValue& in, UA_DataValue& out, const UA_DataTypeArray* custom) {
    // Zeroed first, so UA_DataValue_clear can run on the result whatever the status is. A
    // converted value owns new memory.
    std::memset(&out, 0, sizeof(out));
    out.hasValue = in.hasValue;
    out.hasStatus = in.hasStatus;
    out.status = in.status.code;
    out.hasSourceTimestamp = in.hasSourceTimestamp;
    out.sourceTimestamp = in.sourceTimestamp.ticks;
    out.hasServerTimestamp = in.hasServerTimestamp;
    out.serverTimestamp = in.serverTimestamp.ticks;
    return in.hasValue ? VariantToC(in.value, out.value, custom) : Status::Good;
}

std::vector<ExtensionObject> Arguments(size_t n, const UA_Argument* args) {
    // Makes the content of an InputArguments or OutputArguments property. No arguments give an
    // empty list, for which the caller adds no property node.
    std::vector<ExtensionObject> out;
    for (size_t i = 0; i < n; ++i) {
        Argument a;
        a.name = Text(args[i].name);
        a.dataType = FromC(args[i].dataType);
        a.valueRank = args[i].valueRank;
        a.arrayDimensions.assign(args[i].arrayDimensions, args[i].arrayDimensions + args[i].arrayDimensionsSize);
        a.description = FromC(args[i].description);
        out.push_back(EncodeToExtensionObject(a));
    }
    return out;
}

// The context of the node a shared callback is called for.
void* ContextOf(UA_Server* server, const NodeId& id) {
    // Looked up at each call, because one callback record serves many nodes. A node that is no
    // longer in the table gives a null context.
    const Node* n = ServerOf(server).Nodes().Find(id);
    return n ? n->context : nullptr;
}

DataSourceRead ReadOf(UA_Server* server, const UA_DataSource& ds) {
    // Without a C function the result is an empty callback instead of a lambda that would call
    // null.
    if (!ds.read) return nullptr;
    // The lambda keeps the bare function pointer, since the data source record belongs to the
    // caller and may be gone by the time of a read.
    auto read = ds.read;
    return [server, read](const Node& node, bool withSource, DataValue& out) {
        UA_NodeId cid = ToC(node.id);
        UA_NodeId session{};
        UA_DataValue v;
        std::memset(&v, 0, sizeof(v));
        uint32_t s = read(server, &session, nullptr, &cid, node.context, withSource, nullptr, &v);
        // The value is converted into a copy before the C value is cleared, so nothing in the
        // result refers to the callback's memory.
        if (s == Status::Good) s = DataValueFromC(v, out);
        // Frees what the callback put into the value, also after a failure. A callback that lends
        // memory of its own must therefore set UA_VARIANT_DATA_NODELETE on it.
        UA_DataValue_clear(&v);
        UA_NodeId_clear(&cid);
        return s;
    };
}

DataSourceEncode EncodeOf(UA_Server* server, const UA_DataSource& ds) {
    if (!ds.read) return nullptr;
    auto read = ds.read;
    // Held through a shared pointer because TypePlans, with its mutex and atomics, cannot be
    // copied, while copies of the lambda are to use the same plans.
    auto plans = std::make_shared<TypePlans>();
    // `head` comes empty: only its flags, status and timestamps are set.
    return [server, read, plans](const Node& node, bool withSource, DataValue& head, Encoder& out) {
        UA_NodeId cid = ToC(node.id);
        UA_NodeId session{};
        UA_DataValue v;
        std::memset(&v, 0, sizeof(v));
        uint32_t s = read(server, &session, nullptr, &cid, node.context, withSource, nullptr, &v);
        if (s == Status::Good) {
            // The status and time stamps go into the head for the caller to deal with, while the
            // value itself is written to the encoder at once and is not stored in the head.
            SetHeadFromC(v, head);
            if (v.hasValue) s = PutVariantFromC(out, v.value, plans.get());
        }
        UA_DataValue_clear(&v);
        UA_NodeId_clear(&cid);
        return s;
    };
}

DataSourcePrefetch PrefetchOf(const UA_DataSource& ds) {
    if (!ds.prefetch) return nullptr;
    auto prefetch = ds.prefetch;
    // Hands over the node's context directly; unlike a read, it builds no C id and no session for
    // the call.
    return [prefetch](const Node& node, unsigned stage) { prefetch(node.context, stage); };
}

DataSourceWrite WriteOf(UA_Server* server, const UA_DataSource& ds) {
    if (!ds.write) return nullptr;
    auto write = ds.write;
    return [server, write](const NodeId& id, const DataValue& value) {
        UA_NodeId cid = ToC(id);
        UA_NodeId session{};
        UA_DataValue v;
        // The server's custom types are passed along so that a structure reaches the callback in
        // its C layout; one that is not among them fails here and the callback is not called.
        uint32_t s = DataValueToC(value, v, CustomTypes(server));
        // The callback gets a temporary copy, freed right afterwards, so it must copy whatever it
        // wants to keep.
        if (s == Status::Good) s = write(server, &session, nullptr, &cid, ContextOf(server, id), nullptr, &v);
        UA_DataValue_clear(&v);
        UA_NodeId_clear(&cid);
        return s;
    };
}

using ValueHookC = void (*)(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const void*, const UA_DataValue*);

ValueHook HookOf(UA_Server* server, ValueHookC f) {
    if (!f) return nullptr;
    return [server, f](const NodeId& id, const DataValue& value) {
        UA_NodeId cid = ToC(id);
        UA_NodeId session{};
        UA_DataValue v;
        // A hook has no result to report an error with, so a value that has no C form just leaves
        // out the call.
        if (DataValueToC(value, v, CustomTypes(server)) == Status::Good)
            f(server, &session, nullptr, &cid, ContextOf(server, id), nullptr, &v);
        UA_DataValue_clear(&v);
        UA_NodeId_clear(&cid);
    };
}

// Deep copies of structures (IsStructure) into the variant: their C memory when their members
// are of fixed size, else through their encoding.
UA_StatusCode CopyStructures(UA_Variant* v, const void* array, size_t size, const UA_DataType* type) {
    // Overwrites the variant without freeing what it held, so the caller must clear an old value
    // first.
    std::memset(v, 0, sizeof(*v));
    void* data = std::calloc(size ? size : 1, type->memSize);
    if (!data) return UA_STATUSCODE_BADOUTOFMEMORY;
    // With members of fixed size one copy of the whole block is a deep copy, padding included.
    if (FixedSizeStructure(type)) {
        if (size) std::memcpy(data, array, size * type->memSize);
    } else {
        for (size_t i = 0; i < size; ++i) {
            // Encoding and decoding again gives each string member its own malloc memory, as
            // UA_Variant_clear will expect.
            const ExtensionObject e = StructFromC(type, static_cast<const uint8_t*>(array) + i * type->memSize);
            StructToC(type, e, static_cast<uint8_t*>(data) + i * type->memSize);
        }
    }
    v->type = type;
    v->data = data;
    v->arrayLength = size;
    return UA_STATUSCODE_GOOD;
}

// The time stamp of the value a variable is made with: the time to the millisecond, so that the
// equal values of the many nodes a model makes at once are equal to the byte, and their nodes
// share one copy of them.
DateTime MadeAt() {
    DateTime t = DateTime::Now();
    // A millisecond has 10,000 ticks of 100 ns: 123456789 becomes 123450000.
    t.ticks -= t.ticks % 10000;
    return t;
}

}  // namespace

namespace Gateway::OpcUaStack::Facade {
NodeId NodeIdFromC(const UA_NodeId& id) { return FromC(id); }
UA_NodeId NodeIdToC(const NodeId& id) { return ToC(id); }
// The leading colons pick the converter defined above; without them the function would call
// itself.
uint32_t DataValueFromC(const UA_DataValue& in, DataValue& out) { return ::DataValueFromC(in, out); }
}  // namespace Gateway::OpcUaStack::Facade

extern "C" {

const UA_ObjectAttributes UA_ObjectAttributes_default = {{{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, 0};
// The values go by position, so their order must follow the struct. Data type 24 of the OPC UA
// namespace is BaseDataType and rank -2 admits any shape, so a node made with the defaults can
// hold any value but is readable only.
const UA_VariableAttributes UA_VariableAttributes_default = {
    {{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, {nullptr, 0, nullptr, 0, nullptr, UA_VARIANT_DATA},
    {0, UA_NODEIDTYPE_NUMERIC, {24}}, -2, 0, nullptr, UA_ACCESSLEVELMASK_READ, UA_ACCESSLEVELMASK_READ, 0.0, false};
const UA_MethodAttributes UA_MethodAttributes_default = {{{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, true, true};
const UA_ObjectTypeAttributes UA_ObjectTypeAttributes_default = {{{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, false};
const UA_VariableTypeAttributes UA_VariableTypeAttributes_default = {
    {{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, {nullptr, 0, nullptr, 0, nullptr, UA_VARIANT_DATA},
    {0, UA_NODEIDTYPE_NUMERIC, {24}}, -2, 0, nullptr, false};
const UA_DataTypeAttributes UA_DataTypeAttributes_default = {{{0, nullptr}, {0, nullptr}}, {{0, nullptr}, {0, nullptr}}, false};

UA_StatusCode UA_Variant_setScalarCopy(UA_Variant* v, const void* p, const UA_DataType* type) {
    // The earlier content of the variant is overwritten and not freed. A null type passes this
    // line but is refused by the two type checks that follow.
    if (!v || !p) return UA_STATUSCODE_BADINVALIDARGUMENT;
    if (IsStructure(type)) {
        const UA_StatusCode s = CopyStructures(v, p, 1, type);
        // CopyStructures sets the length to the number of elements, here 1, which would make it an
        // array; length 0 with data is what marks a scalar.
        if (s == UA_STATUSCODE_GOOD) v->arrayLength = 0;
        return s;
    }
    if (!BuiltinConvertible(type)) return UA_STATUSCODE_BADINVALIDARGUMENT;
    // Plain numbers are copied as bytes, without the detour through a Scalar and a Variant.
    if (FixedSizeBuiltin(type->builtinType)) {
        std::memset(v, 0, sizeof(*v));
        void* data = std::calloc(1, type->memSize);
        if (!data) return UA_STATUSCODE_BADOUTOFMEMORY;
        std::memcpy(data, p, type->memSize);
        v->type = type;
        v->data = data;
        return UA_STATUSCODE_GOOD;
    }
    // Types that own memory are copied into the stack's form and back, which leaves the variant
    // with malloc memory of its own.
    Scalar s;
    ElementFromC(type->builtinType, p, s);
    Variant cv;
    cv.type = static_cast<BuiltinType>(type->builtinType);
    cv.values.push_back(std::move(s));
    return VariantToC(cv, *v);
}

UA_StatusCode UA_Variant_setArrayCopy(UA_Variant* v, const void* array, size_t size, const UA_DataType* type) {
    // A null array is accepted as long as the size is 0 as well.
    if (!v || (!array && size)) return UA_STATUSCODE_BADINVALIDARGUMENT;
    if (IsStructure(type)) return CopyStructures(v, array, size, type);
    if (!BuiltinConvertible(type)) return UA_STATUSCODE_BADINVALIDARGUMENT;
    Variant cv;
    cv.type = static_cast<BuiltinType>(type->builtinType);
    // Without this flag VariantToC would write length 0 and the result would be taken for a
    // scalar.
    cv.isArray = true;
    for (size_t i = 0; i < size; ++i) {
        Scalar s;
        ElementFromC(type->builtinType, static_cast<const uint8_t*>(array) + i * type->memSize, s);
        cv.values.push_back(std::move(s));
    }
    return VariantToC(cv, *v);
}

// Stores the pointer without copying. UA_Variant_clear will free it, so it must come from malloc,
// or the caller must set the storage type to UA_VARIANT_DATA_NODELETE afterwards.
void UA_Variant_setScalar(UA_Variant* v, void* p, const UA_DataType* type) {
    if (!v) return;
    std::memset(v, 0, sizeof(*v));
    v->type = type;
    v->data = p;
}

void UA_Variant_clear(UA_Variant* v) {
    if (!v) return;
    // Nothing behind a borrowed variant is freed, neither its data nor its dimensions; only the
    // record is emptied.
    if (v->storageType == UA_VARIANT_DATA_NODELETE) {
        std::memset(v, 0, sizeof(*v));
        return;
    }
    if (v->type && v->data) {
        // Length 0 with data present is a scalar, so there is still one element to clear. What the
        // elements own has to go before the block that holds them.
        const size_t n = v->arrayLength ? v->arrayLength : 1;
        for (size_t i = 0; i < n; ++i) {
            auto* element = static_cast<uint8_t*>(v->data) + i * v->type->memSize;
            if (v->type->typeKind == UA_DATATYPEKIND_STRUCTURE) StructClear(v->type, element);
            else ElementClear(v->type->builtinType, element);
        }
    }
    std::free(v->data);
    std::free(v->arrayDimensions);
    std::memset(v, 0, sizeof(*v));
}

void UA_DataValue_clear(UA_DataValue* v) {
    if (!v) return;
    // Frees the value while its type and storage mode are still known; the fields are wiped
    // afterwards.
    UA_Variant_clear(&v->value);
    std::memset(v, 0, sizeof(*v));
}

// Frees the text or bytes an id owns, so it is meant for ids made by ToC. An id from
// UA_NODEID_STRING borrows its text and must not be passed. The zeroed record can be cleared
// again.
void UA_NodeId_clear(UA_NodeId* id) {
    if (!id) return;
    if (id->identifierType == UA_NODEIDTYPE_STRING) UA_String_clear(&id->identifier.string);
    if (id->identifierType == UA_NODEIDTYPE_BYTESTRING) UA_String_clear(&id->identifier.byteString);
    std::memset(id, 0, sizeof(*id));
}

UA_NodeId UA_NODEID_NUMERIC(UA_UInt16 ns, UA_UInt32 id) {
    UA_NodeId n{};
    n.namespaceIndex = ns;
    n.identifierType = UA_NODEIDTYPE_NUMERIC;
    n.identifier.numeric = id;
    return n;
}

// Borrows the text without copying, so the text must live as long as the id is used. The const is
// cast away only to fit the struct.
UA_NodeId UA_NODEID_STRING(UA_UInt16 ns, const char* text) {
    UA_NodeId n{};
    n.namespaceIndex = ns;
    n.identifierType = UA_NODEIDTYPE_STRING;
    n.identifier.string = UA_String{text ? std::strlen(text) : 0, reinterpret_cast<UA_Byte*>(const_cast<char*>(text))};
    return n;
}

// Borrows its text just as UA_NODEID_STRING does, so the result must not be cleared; null text
// gives length 0.
UA_QualifiedName UA_QUALIFIEDNAME(UA_UInt16 ns, const char* text) {
    return UA_QualifiedName{ns, UA_String{text ? std::strlen(text) : 0, reinterpret_cast<UA_Byte*>(const_cast<char*>(text))}};
}

// Both parts borrow the caller's text, and each may be null.
UA_LocalizedText UA_LOCALIZEDTEXT(const char* locale, const char* text) {
    return UA_LocalizedText{UA_String{locale ? std::strlen(locale) : 0, reinterpret_cast<UA_Byte*>(const_cast<char*>(locale))},
                            UA_String{text ? std::strlen(text) : 0, reinterpret_cast<UA_Byte*>(const_cast<char*>(text))}};
}

UA_DateTime UA_DateTime_now(void) { return DateTime::Now().ticks; }

UA_DateTime UA_DateTime_readTime(void) { return ReadTime().ticks; }

// Builds the node from the attributes and then adds it in one step, so a value that cannot be
// converted leaves the address space as it was. The attributes must be the struct that belongs to
// the node class, because the pointer is cast on the strength of that class alone. The unnamed
// type argument is not used.
UA_StatusCode UA_Server_addNode_begin(UA_Server* server, UA_NodeClass nodeClass, const UA_NodeId requestedNewNodeId,
                                      const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                      const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                      const void* attributes, const UA_DataType*, void* nodeContext,
                                      UA_NodeId* outNewNodeId) {
    if (!server || !attributes) return UA_STATUSCODE_BADINVALIDARGUMENT;
    Node n;
    DataValue given;   // the value of a variable, checked as it is
    n.id = FromC(requestedNewNodeId);
    n.nodeClass = static_cast<NodeClass>(nodeClass);
    n.browseName = NameOf(browseName);
    n.context = nodeContext;
    switch (nodeClass) {
        case UA_NODECLASS_OBJECT: {
            const auto* a = static_cast<const UA_ObjectAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.eventNotifier = a->eventNotifier;
            break;
        }
        case UA_NODECLASS_VARIABLE: {
            const auto* a = static_cast<const UA_VariableAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.dataType = FromC(a->dataType);
            n.valueRank = a->valueRank;
            // The rare part is asked for only when there is something to put into it, so ordinary
            // variables do without. The sampling interval below follows the same rule.
            if (a->arrayDimensionsSize > 0)
                n.rare.Set().arrayDimensions.assign(a->arrayDimensions, a->arrayDimensions + a->arrayDimensionsSize);
            n.accessLevel = a->accessLevel;
            n.userAccessLevel = a->userAccessLevel;
            if (a->minimumSamplingInterval != 0) n.rare.Set().minimumSamplingInterval = a->minimumSamplingInterval;
            n.historizing = a->historizing;
            // Without a type there is no initial value; `given` then stays empty and AddNodeBegin
            // receives null for it.
            if (a->value.type) {
                DataValue& v = given;
                const uint32_t s = VariantFromC(a->value, v.value);
                if (s != Status::Good) return s;
                v.hasValue = true;
                v.hasSourceTimestamp = v.hasServerTimestamp = true;
                v.sourceTimestamp = v.serverTimestamp = MadeAt();
                n.value = v;
            }
            break;
        }
        case UA_NODECLASS_METHOD: {
            const auto* a = static_cast<const UA_MethodAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.executable = a->executable;
            n.userExecutable = a->userExecutable;
            break;
        }
        case UA_NODECLASS_OBJECTTYPE: {
            const auto* a = static_cast<const UA_ObjectTypeAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.isAbstract = a->isAbstract;
            break;
        }
        case UA_NODECLASS_VARIABLETYPE: {
            const auto* a = static_cast<const UA_VariableTypeAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.dataType = FromC(a->dataType);
            n.valueRank = a->valueRank;
            if (a->arrayDimensionsSize > 0)
                n.rare.Set().arrayDimensions.assign(a->arrayDimensions, a->arrayDimensions + a->arrayDimensionsSize);
            n.isAbstract = a->isAbstract;
            // The default value of a variable type gets no time stamps, and it is not passed on as
            // the given value below.
            if (a->value.type) {
                DataValue v;
                const uint32_t s = VariantFromC(a->value, v.value);
                if (s != Status::Good) return s;
                v.hasValue = true;
                n.value = v;
            }
            break;
        }
        case UA_NODECLASS_DATATYPE: {
            const auto* a = static_cast<const UA_DataTypeAttributes*>(attributes);
            n.displayName = LabelOf(a->displayName);
            n.SetDescription(FromC(a->description));
            n.isAbstract = a->isAbstract;
            break;
        }
        // Views and reference types have no case above and cannot be added through this function.
        default: return UA_STATUSCODE_BADINVALIDARGUMENT;
    }
    auto& nodes = ServerOf(server).Nodes();
    // A data type listed in customDataTypes takes a way of its own and returns from within this
    // block; other data types go on to AddNodeBegin like the rest.
    if (nodeClass == UA_NODECLASS_DATATYPE) {
        if (const UA_DataType* t = CustomByTypeId(CustomTypes(server), n.id)) {
            // A structure the server encodes: its definition and encoding go with it.
            std::vector<StructureField> fields;
            for (size_t i = 0; i < t->membersSize; ++i) {
                StructureField f;
                f.name = t->members[i].memberName ? t->members[i].memberName : "";
                f.dataType = FromC(t->members[i].memberType->typeId);
                // A rank of -1 means scalar. CustomByTypeId returns only types that IsStructure
                // accepts, and those have no array members.
                f.valueRank = -1;
                fields.push_back(std::move(f));
            }
            const uint32_t s = nodes.AddStructureType(n.id, n.browseName, FromC(t->binaryEncodingId), fields);
            if (s != Status::Good) return s;
            // AddStructureType creates the node from the names and fields alone, so the remaining
            // attributes are put in afterwards. An empty display name leaves the one the node
            // already has.
            Node* added = nodes.Find(n.id);
            if (!n.displayName.text.empty()) added->displayName = n.displayName;
            added->SetDescription(n.Description());
            added->context = nodeContext;
            if (outNewNodeId) *outNewNodeId = ToC(n.id);
            return Status::Good;
        }
    }
    NodeId id;
    // The node is moved away here, so its final id is taken from `id` and not from the node. The
    // given value lives in a separate object and is still intact for the call.
    const uint32_t s = nodes.AddNodeBegin(std::move(n), given.hasValue ? &given : nullptr, FromC(parentNodeId),
                                          FromC(referenceTypeId), FromC(typeDefinition), &id);
    if (s == Status::Good && outNewNodeId) *outNewNodeId = ToC(id);
    return s;
}

UA_StatusCode UA_Server_addNode_finish(UA_Server* server, const UA_NodeId nodeId) {
    return ServerOf(server).Nodes().AddNodeFinish(FromC(nodeId));
}

// Attaches the handler, adds the argument descriptions as property nodes and then finishes the
// node, so that the method is complete by then. The node must have been begun before, with the
// class Method.
UA_StatusCode UA_Server_addMethodNode_finish(UA_Server* server, const UA_NodeId nodeId, UA_MethodCallback method,
                                             size_t inputArgumentsSize, const UA_Argument* inputArguments,
                                             size_t outputArgumentsSize, const UA_Argument* outputArguments) {
    auto& nodes = ServerOf(server).Nodes();
    const NodeId id = FromC(nodeId);
    Node* n = nodes.Find(id);
    if (!n || n->nodeClass != NodeClass::Method) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    // Taken once here and kept in the handler, so a context set on the node later does not reach
    // the method.
    void* context = n->context;
    n->rare.Set().method = [server, method, context, &nodes](const NodeId& methodId, const NodeId& objectId,
                                                  const std::vector<Variant>& in, std::vector<Variant>& out) {
        // A method without a C function can be added and browsed, but each call of it fails.
        if (!method) return Status::BadInternalError;
        // The elements start out zeroed, so those a failed conversion never reached can still be
        // cleared. The number of outputs follows the size of the list the caller passes in.
        std::vector<UA_Variant> cin(in.size()), cout(out.size());
        uint32_t s = Status::Good;
        // Stops at the first input that cannot be converted; the method is then not called, but
        // the clean-up below still runs.
        for (size_t i = 0; i < in.size() && s == Status::Good; ++i) s = VariantToC(in[i], cin[i], CustomTypes(server));
        UA_NodeId session{}, mid = ToC(methodId), oid = ToC(objectId);
        const Node* object = nodes.Find(objectId);
        if (s == Status::Good)
            s = method(server, &session, nullptr, &mid, context, &oid, object ? object->context : nullptr, cin.size(),
                       cin.data(), cout.size(), cout.data());
        // The outputs the method gave, also with a failure (a refusal with its reply).
        for (size_t i = 0; i < cout.size(); ++i) {
            // An output is taken when its type was set and the status is good or bad; any other
            // status leaves the result list as it was.
            if (cout[i].type != nullptr && (s == Status::Good || StatusCode{s}.IsBad())) {
                const uint32_t c = VariantFromC(cout[i], out[i]);
                // An output that cannot be converted turns a good call into a failure, but it does
                // not hide a failure the method reported itself.
                if (c != Status::Good && s == Status::Good) s = c;
            }
            // Outputs belong to this handler once the method returns, so they are freed even when
            // they were not used.
            UA_Variant_clear(&cout[i]);
        }
        // The inputs are temporary copies too: a method that goes on working after it returns must
        // have copied what it needs.
        for (auto& v : cin) UA_Variant_clear(&v);
        UA_NodeId_clear(&mid);
        UA_NodeId_clear(&oid);
        return s;
    };
    const std::pair<const char*, std::vector<ExtensionObject>> props[] = {
        {"InputArguments", Arguments(inputArgumentsSize, inputArguments)},
        {"OutputArguments", Arguments(outputArgumentsSize, outputArguments)}};
    for (const auto& [name, args] : props) {
        // A method without inputs or without outputs gets no node for that list.
        if (args.empty()) continue;
        Node p;
        p.nodeClass = NodeClass::Variable;
        // The property gets a fresh id in the method's own namespace, while its browse name
        // belongs to namespace 0, where clients look for it.
        p.id = nodes.NewId(id.namespaceIndex);
        p.browseName = QualifiedName{0, name};
        // Data type 296 of the OPC UA namespace is Argument. The value is a one-dimensional array,
        // so two arguments give rank 1 and the dimensions {2}.
        p.dataType = NodeId(0, 296);
        p.valueRank = 1;
        p.rare.Set().arrayDimensions = {static_cast<uint32_t>(args.size())};
        p.value = ValueOf(Variant::ArrayOf(args));
        // The property hangs below the method by HasProperty (46) and is of the type PropertyType
        // (68).
        const uint32_t s = nodes.AddNode(std::move(p), id, NodeId(0, 46), NodeId(0, 68), nullptr);
        if (s != Status::Good) return s;
    }
    return nodes.AddNodeFinish(id);
}

UA_StatusCode UA_Server_addObjectNode(UA_Server* server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
                                      const UA_NodeId referenceTypeId, const UA_QualifiedName browseName,
                                      const UA_NodeId typeDefinition, const UA_ObjectAttributes attr,
                                      void* nodeContext, UA_NodeId* outNewNodeId) {
    UA_NodeId id{};
    UA_StatusCode s = UA_Server_addNode_begin(server, UA_NODECLASS_OBJECT, requestedNewNodeId, parentNodeId,
                                              referenceTypeId, browseName, typeDefinition, &attr, nullptr, nodeContext, &id);
    // Finished through the id that begin returned, because the table may have chosen another than
    // the requested one.
    if (s == UA_STATUSCODE_GOOD) s = UA_Server_addNode_finish(server, id);
    // The id may own text memory: it passes to the caller on success and is freed otherwise, also
    // when the caller did not ask for it.
    if (s == UA_STATUSCODE_GOOD && outNewNodeId) *outNewNodeId = id;
    else UA_NodeId_clear(&id);
    return s;
}

// For variables whose value is kept in the node. Those that are read through a callback go through
// UA_Server_addDataSourceVariableNode.
UA_StatusCode UA_Server_addVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                        const UA_VariableAttributes attr, void* nodeContext, UA_NodeId* outNewNodeId) {
    UA_NodeId id{};
    UA_StatusCode s = UA_Server_addNode_begin(server, UA_NODECLASS_VARIABLE, requestedNewNodeId, parentNodeId,
                                              referenceTypeId, browseName, typeDefinition, &attr, nullptr, nodeContext, &id);
    if (s == UA_STATUSCODE_GOOD) s = UA_Server_addNode_finish(server, id);
    if (s == UA_STATUSCODE_GOOD && outNewNodeId) *outNewNodeId = id;
    else UA_NodeId_clear(&id);
    return s;
}

namespace {
// The common path of the three type-node functions below. The attributes come untyped, so the
// caller must pass the struct that fits the node class.
UA_StatusCode AddTypeNode(UA_Server* server, UA_NodeClass nodeClass, const UA_NodeId& requestedNewNodeId,
                          const UA_NodeId& parentNodeId, const UA_NodeId& referenceTypeId,
                          const UA_QualifiedName& browseName, const UA_NodeId& typeDefinition, const void* attr,
                          void* nodeContext, UA_NodeId* outNewNodeId) {
    UA_NodeId id{};
    UA_StatusCode s = UA_Server_addNode_begin(server, nodeClass, requestedNewNodeId, parentNodeId, referenceTypeId,
                                              browseName, typeDefinition, attr, nullptr, nodeContext, &id);
    if (s == UA_STATUSCODE_GOOD) s = UA_Server_addNode_finish(server, id);
    if (s == UA_STATUSCODE_GOOD && outNewNodeId) *outNewNodeId = id;
    else UA_NodeId_clear(&id);
    return s;
}
}  // namespace

// An object type is not an instance of anything, so a null type definition is passed on.
UA_StatusCode UA_Server_addObjectTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                          const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                          const UA_QualifiedName browseName, const UA_ObjectTypeAttributes attr,
                                          void* nodeContext, UA_NodeId* outNewNodeId) {
    return AddTypeNode(server, UA_NODECLASS_OBJECTTYPE, requestedNewNodeId, parentNodeId, referenceTypeId, browseName,
                       UA_NodeId{}, &attr, nodeContext, outNewNodeId);
}

UA_StatusCode UA_Server_addVariableTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                            const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                            const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                            const UA_VariableTypeAttributes attr, void* nodeContext,
                                            UA_NodeId* outNewNodeId) {
    return AddTypeNode(server, UA_NODECLASS_VARIABLETYPE, requestedNewNodeId, parentNodeId, referenceTypeId, browseName,
                       typeDefinition, &attr, nodeContext, outNewNodeId);
}

// If the requested id belongs to a structure in customDataTypes, begin also registers its fields
// and its encoding.
UA_StatusCode UA_Server_addDataTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_DataTypeAttributes attr,
                                        void* nodeContext, UA_NodeId* outNewNodeId) {
    return AddTypeNode(server, UA_NODECLASS_DATATYPE, requestedNewNodeId, parentNodeId, referenceTypeId, browseName,
                       UA_NodeId{}, &attr, nodeContext, outNewNodeId);
}

UA_StatusCode UA_Server_addDataSourceVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                                  const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                                  const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                                  const UA_VariableAttributes attr, const UA_DataSource dataSource,
                                                  void* nodeContext, UA_NodeId* outNewNodeId) {
    UA_NodeId id{};
    UA_StatusCode s = UA_Server_addNode_begin(server, UA_NODECLASS_VARIABLE, requestedNewNodeId, parentNodeId,
                                              referenceTypeId, browseName, typeDefinition, &attr, nullptr, nodeContext, &id);
    // Set between begin and finish, so the node already has its source when it is finished. An
    // initial value from the attributes is checked by begin and then dropped here.
    if (s == UA_STATUSCODE_GOOD) s = UA_Server_setVariableNode_dataSource(server, id, dataSource);
    if (s == UA_STATUSCODE_GOOD) s = UA_Server_addNode_finish(server, id);
    if (s == UA_STATUSCODE_GOOD && outNewNodeId) *outNewNodeId = id;
    else UA_NodeId_clear(&id);
    return s;
}

UA_StatusCode UA_Server_addMethodNode(UA_Server* server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
                                      const UA_NodeId referenceTypeId, const UA_QualifiedName browseName,
                                      const UA_MethodAttributes attr, UA_MethodCallback method,
                                      size_t inputArgumentsSize, const UA_Argument* inputArguments,
                                      size_t outputArgumentsSize, const UA_Argument* outputArguments,
                                      void* nodeContext, UA_NodeId* outNewNodeId) {
    UA_NodeId id{};
    // The context is stored in the node by this call, and UA_Server_addMethodNode_finish then
    // copies it from there into the handler.
    UA_StatusCode s = UA_Server_addNode_begin(server, UA_NODECLASS_METHOD, requestedNewNodeId, parentNodeId, referenceTypeId,
                                              browseName, UA_NodeId{}, &attr, nullptr, nodeContext, &id);
    if (s == UA_STATUSCODE_GOOD)
        s = UA_Server_addMethodNode_finish(server, id, method, inputArgumentsSize, inputArguments, outputArgumentsSize,
                                           outputArguments);
    if (s == UA_STATUSCODE_GOOD && outNewNodeId) *outNewNodeId = id;
    else UA_NodeId_clear(&id);
    return s;
}

UA_StatusCode UA_Server_setVariableNode_dataSource(UA_Server* server, const UA_NodeId nodeId, const UA_DataSource dataSource) {
    Node* n = ServerOf(server).Nodes().Find(FromC(nodeId));
    if (!n) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    // The read function is required, while write and prefetch may be null and then give empty
    // callbacks.
    if (n->nodeClass != NodeClass::Variable || !dataSource.read) return UA_STATUSCODE_BADINVALIDARGUMENT;
    // A reference to the server's slot for these three functions; filling it below also serves the
    // nodes that come later with the same three.
    auto& shared = Facade::SharedSource(server, reinterpret_cast<uintptr_t>(dataSource.read),
                                        reinterpret_cast<uintptr_t>(dataSource.write),
                                        reinterpret_cast<uintptr_t>(dataSource.prefetch));
    // A thousand nodes with the same functions share one record, and with it the encoding plans
    // for their types. The lambdas inside hold no node, which is what makes the sharing possible.
    if (!shared)
        shared = std::make_shared<const ValueSource>(ValueSource{ReadOf(server, dataSource), WriteOf(server, dataSource),
                                                                 EncodeOf(server, dataSource),
                                                                 PrefetchOf(dataSource)});
    // The node points at the record without owning it; the server's map keeps it alive.
    n->source = shared.get();
    // Its value comes from the data source from now on: the one it was made with is not kept.
    n->value = StoredValue();
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Server_setVariableNode_valueCallback(UA_Server* server, const UA_NodeId nodeId,
                                                     const UA_ValueCallback callback) {
    Node* n = ServerOf(server).Nodes().Find(FromC(nodeId));
    if (!n) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    if (n->nodeClass != NodeClass::Variable) return UA_STATUSCODE_BADINVALIDARGUMENT;
    auto& shared = Facade::SharedHooks(server, reinterpret_cast<uintptr_t>(callback.onRead),
                                       reinterpret_cast<uintptr_t>(callback.onWrite));
    // Made once per pair of functions. Either may be null, in which case HookOf leaves that hook
    // empty.
    if (!shared)
        shared = std::make_shared<const ValueHooks>(ValueHooks{HookOf(server, callback.onRead), HookOf(server, callback.onWrite)});
    n->hooks = shared.get();
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Server_addReference(UA_Server* server, const UA_NodeId sourceId, const UA_NodeId refTypeId,
                                     const UA_NodeId targetId, UA_Boolean isForward) {
    return ServerOf(server).Nodes().AddReference(FromC(sourceId), FromC(refTypeId), FromC(targetId), isForward);
}

// The second argument decides whether the references to the node are removed with it; the decision
// is passed on to the table.
UA_StatusCode UA_Server_deleteNode(UA_Server* server, const UA_NodeId nodeId, UA_Boolean deleteReferences) {
    return ServerOf(server).Nodes().DeleteNode(FromC(nodeId), deleteReferences);
}

UA_StatusCode UA_Server_readValue(UA_Server* server, const UA_NodeId nodeId, UA_Variant* outValue) {
    if (!outValue) return UA_STATUSCODE_BADINVALIDARGUMENT;
    ReadValueId r;
    r.nodeId = FromC(nodeId);
    r.attributeId = static_cast<uint32_t>(AttributeId::Value);
    // Time stamps are not requested, since a plain variant has no place for them.
    const DataValue v = ServerOf(server).Nodes().Read(r, TimestampsToReturn::Neither);
    // Only a bad status is an error here; a value with an uncertain status is still returned,
    // without a sign of it.
    if (v.hasStatus && v.status.IsBad()) return v.status.code;
    // The result is a copy that the caller frees with UA_Variant_clear.
    return VariantToC(v.value, *outValue, CustomTypes(server));
}

UA_StatusCode UA_Server_writeValue(UA_Server* server, const UA_NodeId nodeId, const UA_Variant value) {
    WriteValue w;
    w.nodeId = FromC(nodeId);
    w.attributeId = static_cast<uint32_t>(AttributeId::Value);
    // Only the value is marked as present: a status or time stamps can be given through
    // UA_Server_writeDataValue.
    w.value.hasValue = true;
    const uint32_t s = VariantFromC(value, w.value.value);
    // A value that cannot be converted is refused before the write, so the node keeps its old one.
    if (s != Status::Good) return s;
    return ServerOf(server).Nodes().Write(w, false);
}

UA_StatusCode UA_Server_writeDataValue(UA_Server* server, const UA_NodeId nodeId, const UA_DataValue value) {
    WriteValue w;
    w.nodeId = FromC(nodeId);
    w.attributeId = static_cast<uint32_t>(AttributeId::Value);
    const uint32_t s = DataValueFromC(value, w.value);
    if (s != Status::Good) return s;
    // Marked as present even if the caller left the flag off; the write then carries an empty
    // variant.
    w.value.hasValue = true;
    return ServerOf(server).Nodes().Write(w, false);
}

UA_StatusCode UA_Server_readBrowseName(UA_Server* server, const UA_NodeId nodeId, UA_QualifiedName* outName) {
    const Node* n = ServerOf(server).Nodes().Find(FromC(nodeId));
    if (!n) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    // The name is copied and the caller frees it with UA_String_clear. With a null target the
    // function just tells whether the node exists.
    if (outName) *outName = UA_QualifiedName{n->browseName.namespaceIndex, CString(n->browseName.name)};
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Server_translateBrowsePathToNodeId(UA_Server* server, const UA_NodeId start,
                                                    const UA_NodeId referenceType, UA_Boolean includeSubtypes,
                                                    const UA_QualifiedName name, UA_NodeId* outId) {
    BrowsePath p;
    p.startingNode = FromC(start);
    // The path has a single step, so only nodes directly referenced from the start are found.
    RelativePathElement e;
    e.referenceTypeId = FromC(referenceType);
    e.includeSubtypes = includeSubtypes;
    e.targetName = FromC(name);
    p.relativePath.elements.push_back(e);
    const auto r = ServerOf(server).Nodes().Translate(p);
    if (r.statusCode.IsBad()) return r.statusCode.code;
    // An answer without targets is turned into an error, so a good status means that an id was
    // found.
    if (r.targets.empty()) return Status::BadNoMatch;
    // If several targets match, the first one is returned. The id may own memory and is freed with
    // UA_NodeId_clear.
    if (outId) *outId = ToC(r.targets.front().targetId.nodeId);
    return UA_STATUSCODE_GOOD;
}

// The returned handle identifies the pending call and is passed to UA_Server_completeMethodCall
// once the outcome is known.
UA_UInt64 UA_Server_deferMethodCall(UA_Server* server) { return ServerOf(server).Calls().Defer(); }

UA_StatusCode UA_Server_completeMethodCall(UA_Server* server, UA_UInt64 handle, UA_StatusCode status,
                                           size_t outputSize, const UA_Variant* output) {
    // The outputs are copied into the stack's own form, so the caller keeps its variants and frees
    // them itself.
    std::vector<Variant> outputs(outputSize);
    for (size_t i = 0; i < outputSize; ++i) {
        const uint32_t s = VariantFromC(output[i], outputs[i]);
        if (s != Status::Good) {   // the call still gets an answer: the conversion's failure
            ServerOf(server).Calls().Complete(handle, s, {});
            return s;
        }
    }
    return ServerOf(server).Calls().Complete(handle, status, std::move(outputs));
}

UA_StatusCode UA_Server_call(UA_Server* server, const UA_NodeId objectId, const UA_NodeId methodId, size_t inputSize,
                             const UA_Variant* input, size_t* outputSize, UA_Variant** output) {
    CallMethodRequest req;
    req.objectId = FromC(objectId);
    req.methodId = FromC(methodId);
    // The inputs are converted one by one before the call; the first that fails ends the function
    // and the method is not called.
    for (size_t i = 0; i < inputSize; ++i) {
        Variant v;
        const uint32_t s = VariantFromC(input[i], v);
        if (s != Status::Good) return s;
        req.inputArguments.push_back(std::move(v));
    }
    const auto r = ServerOf(server).Nodes().Call(req);
    // Set before the status of the call is looked at, so a refused call hands back no outputs.
    if (outputSize) *outputSize = 0;
    if (output) *output = nullptr;
    if (r.statusCode.IsBad()) return r.statusCode.code;
    // Outputs are handed over only if both pointers are given, since the array is of no use
    // without its length.
    if (output && outputSize && !r.outputArguments.empty()) {
        // The caller owns the array: each variant is to be cleared, and then the block freed.
        auto* out = static_cast<UA_Variant*>(std::calloc(r.outputArguments.size(), sizeof(UA_Variant)));
        if (!out) return UA_STATUSCODE_BADOUTOFMEMORY;
        for (size_t i = 0; i < r.outputArguments.size(); ++i)
            VariantToC(r.outputArguments[i], out[i], CustomTypes(server));
        *output = out;
        *outputSize = r.outputArguments.size();
    }
    return r.statusCode.code;
}

}  // extern "C"
