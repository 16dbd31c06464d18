/*
 * Writes the stack's values (node ids, variants, data values, diagnostics) in the OPC UA binary
 * encoding, reads them back, and compares node ids and values and prints node ids. Encoder's Put
 * overloads append to one buffer and call each other for nested parts; Decoder's Get overloads
 * take the same fields in the same order from a moving read position. A change to the layout on
 * one side therefore needs the same change on the other. Malformed input ends in a DecodeError
 * thrown from the middle of a value, so a caller that catches it must not use the half-filled
 * output.
 */
#include "uastack/Binary.h"

#include "uastack/StatusCodes.h"

#include <boost/beast/core/detail/base64.hpp>

#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace Gateway::OpcUaStack {

namespace {
// Variant, DataValue and DiagnosticInfo share one depth count while decoding: a Variant holding a
// DataValue holding a Variant uses three of the 32 levels. Without a limit, a small message of
// nested values could exhaust the thread's stack through recursion.
constexpr int kMaxNesting = 32;

// The first byte of an encoded node id: the low six bits choose the form, the top two are flags
// that only an ExpandedNodeId may carry. GetNodeIdBody separates them with 0x3F and 0xC0.
enum NodeIdEncoding : uint8_t {
    kTwoByte = 0, kFourByte = 1, kNumeric = 2, kString = 3, kGuid = 4, kByteString = 5,
    kServerIndexFlag = 0x40, kNamespaceUriFlag = 0x80
};

[[noreturn]] void Fail(const char* what) { throw DecodeError(Status::BadDecodingError, what); }
}  // namespace

// ---- values --------------------------------------------------------------------------

DateTime DateTime::Now() {
    using namespace std::chrono;
    // Ticks are 100 ns long, so a microsecond is ten of them: one second past the Unix epoch gives
    // kUnixEpoch + 10,000,000.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return DateTime{kUnixEpoch + us * 10};
}

// Keeps the text in one heap block, a 4-byte length followed by the bytes, without a terminator,
// so zero bytes inside it are kept. An empty text gets no block. The old text goes first, so
// `bytes` must not point into it.
void IdText::Assign(const char* bytes, size_t n) {
    Release();
    if (n == 0) return;
    const auto size = static_cast<uint32_t>(n);
    p_ = new char[sizeof size + n];
    std::memcpy(p_, &size, sizeof size);
    std::memcpy(p_ + sizeof size, bytes, n);
}

NodeId NodeId::Text(uint16_t ns, std::string s) {
    NodeId n;
    n.namespaceIndex = ns;
    n.kind = Kind::String;
    n.text = std::move(s);
    return n;
}

NodeId NodeId::Opaque(uint16_t ns, ByteString b) {
    NodeId n;
    n.namespaceIndex = ns;
    n.kind = Kind::Opaque;
    n.text.Assign(reinterpret_cast<const char*>(b.data()), b.size());
    return n;
}

// The guid goes into the id's text as 16 bytes, field by field in the machine's own byte order.
// That is not the wire order: read it back through GuidValue, never by sending or printing the
// text itself.
NodeId NodeId::FromGuid(uint16_t ns, const Guid& g) {
    NodeId n;
    n.namespaceIndex = ns;
    n.kind = Kind::Guid;
    char bytes[16];
    std::memcpy(&bytes[0], &g.data1, 4);
    std::memcpy(&bytes[4], &g.data2, 2);
    std::memcpy(&bytes[6], &g.data3, 2);
    std::memcpy(&bytes[8], g.data4.data(), 8);
    n.text.Assign(bytes, sizeof bytes);
    return n;
}

// An id of another kind, or a text that is not 16 bytes long, gives a default Guid instead of an
// error, so callers need to check the kind first if the difference matters.
Guid NodeId::GuidValue() const {
    Guid g;
    if (kind != Kind::Guid || text.size() != 16) return g;
    const char* bytes = text.data();
    std::memcpy(&g.data1, &bytes[0], 4);
    std::memcpy(&g.data2, &bytes[4], 2);
    std::memcpy(&g.data3, &bytes[6], 2);
    std::memcpy(g.data4.data(), &bytes[8], 8);
    return g;
}

// Only an id in namespace 0 can be null: ns=1;i=0 is an ordinary id, i=0 is null.
bool NodeId::IsNull() const {
    if (namespaceIndex != 0) return false;
    switch (kind) {
    case Kind::Numeric: return numeric == 0;
    case Kind::String: return text.empty();
    case Kind::Guid: return GuidValue() == Guid{};
    case Kind::Opaque: return text.empty();
    }
    return false;
}

// Orders by namespace, then kind, then identifier, so ns=1;i=9 comes before ns=2;i=1. Identifiers
// are compared only once the kinds are equal, as the fields of different kinds have no common
// order.
bool NodeId::operator<(const NodeId& o) const {
    if (namespaceIndex != o.namespaceIndex) return namespaceIndex < o.namespaceIndex;
    if (kind != o.kind) return kind < o.kind;
    switch (kind) {
    case Kind::Numeric: return numeric < o.numeric;
    case Kind::String:
    case Kind::Opaque: return text < o.text;
    // Compared field by field as numbers, because on a little-endian machine the stored bytes
    // would sort data1 to data3 by their lowest byte first.
    case Kind::Guid: {
        const Guid a = GuidValue(), b = o.GuidValue();
        return std::tie(a.data1, a.data2, a.data3, a.data4) < std::tie(b.data1, b.data2, b.data3, b.data4);
    }
    }
    return false;
}

// Gives the standard text form, leaving out namespace 0: the Objects folder reads "i=85", a string
// id in namespace 2 "ns=2;s=Pump".
std::string NodeId::ToString() const {
    std::ostringstream s;
    if (namespaceIndex != 0) s << "ns=" << namespaceIndex << ';';
    switch (kind) {
    case Kind::Numeric: s << "i=" << numeric; break;
    case Kind::String: s << "s=" << text.view(); break;
    case Kind::Guid: {
        const Guid guid = GuidValue();
        // The hex base and the zero fill stay in force for the stream, but a width holds for one
        // output only, hence a setw before each field.
        s << "g=" << std::hex << std::setfill('0') << std::setw(8) << guid.data1 << '-' << std::setw(4)
          << guid.data2 << '-' << std::setw(4) << guid.data3 << '-';
        for (int i = 0; i < 8; ++i) {
            if (i == 2) s << '-';
            // The cast makes the stream print a number; a uint8_t would come out as a character.
            s << std::setw(2) << static_cast<int>(guid.data4[i]);
        }
        break;
    }
    case Kind::Opaque: {
        // The string is first made large enough for the encoder to write into, then cut to the
        // length it reports: 16 bytes of identifier take 24 characters.
        std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
        out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
        s << "b=" << out;
        break;
    }
    }
    return s.str();
}

bool DiagnosticInfo::operator==(const DiagnosticInfo& o) const {
    // Inner diagnostics are compared by content, level by level; comparing the pointers would make
    // two decoded copies of the same message unequal.
    const bool innerEqual = (!inner && !o.inner) || (inner && o.inner && *inner == *o.inner);
    return hasSymbolicId == o.hasSymbolicId && hasNamespaceUri == o.hasNamespaceUri &&
           hasLocalizedText == o.hasLocalizedText && hasLocale == o.hasLocale &&
           hasAdditionalInfo == o.hasAdditionalInfo && hasInnerStatusCode == o.hasInnerStatusCode &&
           symbolicId == o.symbolicId && namespaceUri == o.namespaceUri && localizedText == o.localizedText &&
           locale == o.locale && additionalInfo == o.additionalInfo && innerStatusCode == o.innerStatusCode &&
           innerEqual;
}

namespace {
// Equality of two scalars where the variant's own == would not do: nested values sit behind shared
// pointers, which it would compare by address, and floating-point numbers need a comparison of
// their bits.
bool ScalarEqual(const Scalar& a, const Scalar& b) {
    if (a.index() != b.index()) return false;
    if (auto pa = std::get_if<std::shared_ptr<DataValue>>(&a)) {
        const auto& pb = std::get<std::shared_ptr<DataValue>>(b);
        return (!*pa && !pb) || (*pa && pb && **pa == *pb);
    }
    if (auto pa = std::get_if<std::shared_ptr<Variant>>(&a)) {
        const auto& pb = std::get<std::shared_ptr<Variant>>(b);
        return (!*pa && !pb) || (*pa && pb && **pa == *pb);
    }
    // Comparing bits makes a NaN equal to the same NaN, so a value holding one equals its own
    // copy; in return 0.0 and -0.0 count as different.
    if (auto pa = std::get_if<float>(&a)) return std::memcmp(pa, &std::get<float>(b), sizeof(float)) == 0;
    if (auto pa = std::get_if<double>(&a)) return std::memcmp(pa, &std::get<double>(b), sizeof(double)) == 0;
    return a == b;
}
}  // namespace

bool Variant::operator==(const Variant& o) const {
    if (type != o.type || isArray != o.isArray || dimensions != o.dimensions || values.size() != o.values.size())
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        if (!ScalarEqual(values[i], o.values[i])) return false;
    return true;
}

bool DataValue::operator==(const DataValue& o) const {
    // Fields count even when their flag is off, so two data values that encode to the same bytes
    // can still be unequal if, say, an unused status differs.
    return hasValue == o.hasValue && hasStatus == o.hasStatus && hasSourceTimestamp == o.hasSourceTimestamp &&
           hasServerTimestamp == o.hasServerTimestamp && hasSourcePicoseconds == o.hasSourcePicoseconds &&
           hasServerPicoseconds == o.hasServerPicoseconds && value == o.value && status == o.status &&
           sourceTimestamp == o.sourceTimestamp && sourcePicoseconds == o.sourcePicoseconds &&
           serverTimestamp == o.serverTimestamp && serverPicoseconds == o.serverPicoseconds;
}

// ---- encoder ---------------------------------------------------------------------------

void Encoder::Put(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    PutLe(bits, 4);
}

void Encoder::Put(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    PutLe(bits, 8);
}

// An empty string is written with length 0, whereas an empty byte string below goes out as null,
// length -1. The decoder reads both lengths as empty, so neither type tells null from empty after
// a round trip.
void Encoder::Put(const String& v) {
    Put(static_cast<int32_t>(v.size()));
    Raw(reinterpret_cast<const uint8_t*>(v.data()), v.size());
}

void Encoder::Put(const ByteString& v) {
    if (v.empty()) {
        Put(int32_t{-1});
        return;
    }
    Put(static_cast<int32_t>(v.size()));
    Raw(v.data(), v.size());
}

void Encoder::Put(const Guid& v) {
    Put(v.data1);
    Put(v.data2);
    Put(v.data3);
    Raw(v.data4.data(), 8);
}

namespace {
// Picks the shortest form a numeric id fits: i=85 takes two bytes (00 55), ns=2;i=1000 four (01 02
// E8 03), and ns=2;i=70000 all seven (02 02 00 70 11 01 00). The flags are merged into the first
// byte; the caller writes the fields they announce after the body.
void PutNodeIdWithFlags(Encoder& e, const NodeId& v, uint8_t flags) {
    switch (v.kind) {
    case NodeId::Kind::Numeric:
        if (v.namespaceIndex == 0 && v.numeric <= 0xFF) {
            e.Put(static_cast<uint8_t>(kTwoByte | flags));
            e.Put(static_cast<uint8_t>(v.numeric));
        } else if (v.namespaceIndex <= 0xFF && v.numeric <= 0xFFFF) {
            e.Put(static_cast<uint8_t>(kFourByte | flags));
            e.Put(static_cast<uint8_t>(v.namespaceIndex));
            e.Put(static_cast<uint16_t>(v.numeric));
        } else {
            e.Put(static_cast<uint8_t>(kNumeric | flags));
            e.Put(v.namespaceIndex);
            e.Put(v.numeric);
        }
        break;
    case NodeId::Kind::String:
        e.Put(static_cast<uint8_t>(kString | flags));
        e.Put(v.namespaceIndex);
        e.Put(v.text.str());
        break;
    case NodeId::Kind::Guid:
        e.Put(static_cast<uint8_t>(kGuid | flags));
        e.Put(v.namespaceIndex);
        e.Put(v.GuidValue());
        break;
    case NodeId::Kind::Opaque:
        e.Put(static_cast<uint8_t>(kByteString | flags));
        e.Put(v.namespaceIndex);
        e.Put(v.OpaqueValue());
        break;
    }
}
}  // namespace

void Encoder::Put(const NodeId& v) { PutNodeIdWithFlags(*this, v, 0); }

// The flags must be known before the id is written, as they share its first byte, while the fields
// follow the body, URI before server index. For i=85 on server 1 the bytes are 40 55 01 00 00 00.
void Encoder::Put(const ExpandedNodeId& v) {
    uint8_t flags = 0;
    if (!v.namespaceUri.empty()) flags |= kNamespaceUriFlag;
    if (v.serverIndex != 0) flags |= kServerIndexFlag;
    PutNodeIdWithFlags(*this, v.nodeId, flags);
    if (!v.namespaceUri.empty()) Put(v.namespaceUri);
    if (v.serverIndex != 0) Put(v.serverIndex);
}

void Encoder::Put(const QualifiedName& v) {
    Put(v.namespaceIndex);
    Put(v.name);
}

// Empty parts are left out, so a wholly empty text is the single byte 0.
void Encoder::Put(const LocalizedText& v) {
    uint8_t mask = (v.locale.empty() ? 0 : 0x01) | (v.text.empty() ? 0 : 0x02);
    Put(mask);
    if (!v.locale.empty()) Put(v.locale);
    if (!v.text.empty()) Put(v.text);
}

// The bytes are an already encoded body and are copied as they are. An empty body other than None
// still gets a length of 0, since the reader expects a length after every body byte but None.
void Encoder::Put(const ExtensionObject& v) {
    Put(v.typeId);
    Put(static_cast<uint8_t>(v.body));
    if (v.body == ExtensionObject::Body::None) return;
    Put(static_cast<int32_t>(v.bytes.size()));
    Raw(v.bytes.data(), v.bytes.size());
}

void Encoder::PutScalar(const Scalar& s) {
    std::visit(
        [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // An empty scalar adds no bytes, so the elements of an array of Null leave only their
            // count in the message.
            if constexpr (!std::is_same_v<T, std::monostate>) Put(x);
        },
        s);
}

// The first byte holds the type in its low six bits, 0x80 for an array and 0x40 for dimensions. A
// 2 by 3 matrix of Int32 (type 6) is C6, the length 6, the six values, then the dimensions as an
// array of their own: length 2, then 2 and 3.
void Encoder::Put(const Variant& v) {
    if (v.type == BuiltinType::Null) {
        Put(uint8_t{0});
        return;
    }
    uint8_t mask = static_cast<uint8_t>(v.type);
    if (v.isArray) mask |= 0x80;
    if (v.isArray && !v.dimensions.empty()) mask |= 0x40;
    Put(mask);
    if (v.isArray) {
        Put(static_cast<int32_t>(v.values.size()));
        for (const auto& s : v.values) PutScalar(s);
        if (!v.dimensions.empty()) PutArray(v.dimensions);
    } else if (!v.values.empty()) {
        PutScalar(v.values.front());
    } else {
        PutScalar(Scalar{});
    }
}

// A value with both timestamps and no status gives 0x01 | 0x04 | 0x08 = 0x0D. The bits must match
// those Decoder::Get(DataValue&) tests.
uint8_t Encoder::DataValueMask(const DataValue& v) {
    return static_cast<uint8_t>((v.hasValue ? 0x01 : 0) | (v.hasStatus ? 0x02 : 0) | (v.hasSourceTimestamp ? 0x04 : 0) |
                                (v.hasServerTimestamp ? 0x08 : 0) | (v.hasSourcePicoseconds ? 0x10 : 0) |
                                (v.hasServerPicoseconds ? 0x20 : 0));
}

// The fields that follow the value. Their order is not that of the mask bits: the source
// picoseconds (0x10) come before the server timestamp (0x08).
void Encoder::PutDataValueTail(const DataValue& v) {
    // All of a fixed size: room for them at once, then each in place.
    const size_t n = (v.hasStatus ? 4 : 0) + (v.hasSourceTimestamp ? 8 : 0) + (v.hasSourcePicoseconds ? 2 : 0) +
                     (v.hasServerTimestamp ? 8 : 0) + (v.hasServerPicoseconds ? 2 : 0);
    if (n == 0) return;
    uint8_t* p = Grow(n);
    auto store = [&p](uint64_t value, int size) {
        StoreLe(p, value, size);
        p += size;
    };
    if (v.hasStatus) store(v.status.code, 4);
    if (v.hasSourceTimestamp) store(static_cast<uint64_t>(v.sourceTimestamp.ticks), 8);
    if (v.hasSourcePicoseconds) store(v.sourcePicoseconds, 2);
    if (v.hasServerTimestamp) store(static_cast<uint64_t>(v.serverTimestamp.ticks), 8);
    if (v.hasServerPicoseconds) store(v.serverPicoseconds, 2);
}

void Encoder::Put(const DataValue& v) {
    Put(DataValueMask(v));
    if (v.hasValue) Put(v.value);
    PutDataValueTail(v);
}

void Encoder::Put(const DiagnosticInfo& v) {
    uint8_t mask = (v.hasSymbolicId ? 0x01 : 0) | (v.hasNamespaceUri ? 0x02 : 0) |
                   (v.hasLocalizedText ? 0x04 : 0) | (v.hasLocale ? 0x08 : 0) |
                   (v.hasAdditionalInfo ? 0x10 : 0) | (v.hasInnerStatusCode ? 0x20 : 0) | (v.inner ? 0x40 : 0);
    Put(mask);
    if (v.hasSymbolicId) Put(v.symbolicId);
    if (v.hasNamespaceUri) Put(v.namespaceUri);
    // The locale goes before the localized text although its mask bit is the higher one; the
    // decoder follows the same order.
    if (v.hasLocale) Put(v.locale);
    if (v.hasLocalizedText) Put(v.localizedText);
    if (v.hasAdditionalInfo) Put(v.additionalInfo);
    if (v.hasInnerStatusCode) Put(v.innerStatusCode);
    if (v.inner) Put(*v.inner);
}

// Overwrites four bytes already written, lowest byte first, for a number known only once what
// follows it is encoded. The buffer does not grow: a position outside it makes at() throw.
void Encoder::PatchUInt32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// ---- decoder ---------------------------------------------------------------------------

Decoder::DepthGuard::DepthGuard(Decoder& d) : d_(d) {
    if (++d_.depth_ > kMaxNesting) {
        // The destructor does not run for a guard whose constructor throws, so the count is taken
        // back here.
        --d_.depth_;
        throw DecodeError(Status::BadEncodingLimitsExceeded, "values nested too deeply");
    }
}

void Decoder::Need(size_t n) const {
    // Compares counts instead of advancing the pointer first, so a huge `n` cannot carry it past
    // the end of the address range.
    if (Remaining() < n) Fail("message ends inside a value");
}

void Decoder::Skip(size_t n) {
    Need(n);
    p_ += n;
}

void Decoder::Raw(uint8_t* out, size_t n) {
    Need(n);
    std::memcpy(out, p_, n);
    p_ += n;
}

void Decoder::Truncated() { Fail("message ends inside a value"); }

// Any byte other than 0 reads as true.
void Decoder::Get(bool& v) { v = GetLe(1) != 0; }

void Decoder::Get(float& v) {
    const uint32_t bits = static_cast<uint32_t>(GetLe(4));
    std::memcpy(&v, &bits, 4);
}

void Decoder::Get(double& v) {
    const uint64_t bits = GetLe(8);
    std::memcpy(&v, &bits, 8);
}

// A null array (-1) reads as empty. Elements normally take at least one byte, so a length above
// the bytes left cannot be right; refusing it here keeps a short message that claims a billion
// elements from causing a huge allocation in the caller's resize.
size_t Decoder::ArrayLength() {
    int32_t n;
    Get(n);
    if (n == -1) return 0;
    if (n < 0) Fail("negative array length");
    if (static_cast<size_t>(n) > Remaining()) Fail("array longer than the message");
    return static_cast<size_t>(n);
}

void Decoder::GetString(String& v) {
    int32_t n;
    Get(n);
    v.clear();
    if (n == -1) return;
    // Tested before the cast to size_t, which would turn -2 into an enormous length.
    if (n < 0) Fail("negative string length");
    Need(static_cast<size_t>(n));
    v.assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
}

void Decoder::Get(ByteString& v) {
    int32_t n;
    Get(n);
    v.clear();
    if (n == -1) return;
    if (n < 0) Fail("negative byte string length");
    Need(static_cast<size_t>(n));
    v.assign(p_, p_ + n);
    p_ += n;
}

void Decoder::Get(Guid& v) {
    Get(v.data1);
    Get(v.data2);
    Get(v.data3);
    Raw(v.data4.data(), 8);
}

namespace {
// Reads any form of node id and hands back the two flag bits, leaving the caller to refuse them or
// to read the fields they announce. Longer forms than needed are accepted: i=85 may arrive in two,
// four or seven bytes and gives the same id.
uint8_t GetNodeIdBody(Decoder& d, NodeId& v) {
    const uint8_t first = d.Read<uint8_t>();
    v = NodeId{};
    switch (first & 0x3F) {
    case kTwoByte: v.numeric = d.Read<uint8_t>(); break;
    case kFourByte:
        v.namespaceIndex = d.Read<uint8_t>();
        v.numeric = d.Read<uint16_t>();
        break;
    case kNumeric:
        v.namespaceIndex = d.Read<uint16_t>();
        v.numeric = d.Read<uint32_t>();
        break;
    case kString:
        v.kind = NodeId::Kind::String;
        v.namespaceIndex = d.Read<uint16_t>();
        v.text = d.Read<String>();
        break;
    case kGuid:
        // The namespace is read in a statement of its own because the order in which a call's
        // arguments are evaluated is not fixed; two reads within the call could take the bytes the
        // wrong way round.
        v.namespaceIndex = d.Read<uint16_t>();
        v = NodeId::FromGuid(v.namespaceIndex, d.Read<Guid>());
        break;
    case kByteString:
        v.namespaceIndex = d.Read<uint16_t>();
        v = NodeId::Opaque(v.namespaceIndex, d.Read<ByteString>());
        break;
    default: Fail("unknown node id encoding");
    }
    return first & 0xC0;
}
}  // namespace

void Decoder::GetNodeId(NodeId& v) {
    // A plain node id has nowhere to keep a URI or server index, and ignoring the flags would
    // leave those bytes to be read as the next field.
    if (GetNodeIdBody(*this, v) != 0) Fail("expanded node id flags in a node id");
}

void Decoder::Get(ExpandedNodeId& v) {
    v = ExpandedNodeId{};
    const uint8_t flags = GetNodeIdBody(*this, v.nodeId);
    if (flags & kNamespaceUriFlag) Get(v.namespaceUri);
    if (flags & kServerIndexFlag) Get(v.serverIndex);
}

void Decoder::Get(QualifiedName& v) {
    Get(v.namespaceIndex);
    Get(v.name);
}

void Decoder::Get(LocalizedText& v) {
    const uint8_t mask = Read<uint8_t>();
    v = LocalizedText{};
    // An unknown bit could announce a field of unknown length, after which nothing could be read
    // at the right place.
    if (mask & ~0x03) Fail("unknown localized text mask bits");
    if (mask & 0x01) Get(v.locale);
    if (mask & 0x02) Get(v.text);
}

void Decoder::Get(ExtensionObject& v) {
    v = ExtensionObject{};
    Get(v.typeId);
    const uint8_t body = Read<uint8_t>();
    if (body > 2) Fail("unknown extension object body");
    v.body = static_cast<ExtensionObject::Body>(body);
    if (v.body == ExtensionObject::Body::None) return;
    Get(v.bytes);
}

// `t` must already be checked to lie in the enumeration: for another value no case applies,
// nothing is read and `s` keeps what it held. Null also reads nothing.
void Decoder::GetScalar(BuiltinType t, Scalar& s) {
    switch (t) {
    case BuiltinType::Null: s = std::monostate{}; break;
    case BuiltinType::Boolean: s = Read<bool>(); break;
    case BuiltinType::SByte: s = Read<int8_t>(); break;
    case BuiltinType::Byte: s = Read<uint8_t>(); break;
    case BuiltinType::Int16: s = Read<int16_t>(); break;
    case BuiltinType::UInt16: s = Read<uint16_t>(); break;
    case BuiltinType::Int32: s = Read<int32_t>(); break;
    case BuiltinType::UInt32: s = Read<uint32_t>(); break;
    case BuiltinType::Int64: s = Read<int64_t>(); break;
    case BuiltinType::UInt64: s = Read<uint64_t>(); break;
    case BuiltinType::Float: s = Read<float>(); break;
    case BuiltinType::Double: s = Read<double>(); break;
    case BuiltinType::String: s = Read<String>(); break;
    case BuiltinType::DateTime: s = Read<DateTime>(); break;
    case BuiltinType::Guid: s = Read<Guid>(); break;
    case BuiltinType::ByteString: s = Read<ByteString>(); break;
    case BuiltinType::XmlElement: s = Read<XmlElement>(); break;
    case BuiltinType::NodeId: s = Read<NodeId>(); break;
    case BuiltinType::ExpandedNodeId: s = Read<ExpandedNodeId>(); break;
    case BuiltinType::StatusCode: s = Read<StatusCode>(); break;
    case BuiltinType::QualifiedName: s = Read<QualifiedName>(); break;
    case BuiltinType::LocalizedText: s = Read<LocalizedText>(); break;
    case BuiltinType::ExtensionObject: s = Read<ExtensionObject>(); break;
    // DataValue and Variant are held by pointer, as a Scalar cannot contain itself; their Get
    // takes a depth guard, which bounds this recursion.
    case BuiltinType::DataValue: s = Read<std::shared_ptr<DataValue>>(); break;
    case BuiltinType::Variant: s = Read<std::shared_ptr<Variant>>(); break;
    case BuiltinType::DiagnosticInfo: s = Read<DiagnosticInfo>(); break;
    }
}

void Decoder::Get(Variant& v) {
    DepthGuard guard(*this);
    v = Variant{};
    const uint8_t mask = Read<uint8_t>();
    const uint8_t type = mask & 0x3F;
    // Six bits can hold up to 63, but the built-in types end at DiagnosticInfo; the check comes
    // before the cast so that GetScalar sees only types it knows.
    if (type > static_cast<uint8_t>(BuiltinType::DiagnosticInfo)) Fail("unknown variant type");
    v.type = static_cast<BuiltinType>(type);
    if (mask & 0x80) {
        v.isArray = true;
        const size_t n = ArrayLength();
        v.values.resize(n);
        for (auto& s : v.values) GetScalar(v.type, s);
        if (mask & 0x40) {
            GetArray(v.dimensions);
            // The dimensions must multiply to the number of elements: for six values {2, 3} passes
            // and {4, 2} fails. With no dimensions the product is 0, which fits an empty array
            // only.
            int64_t product = v.dimensions.empty() ? 0 : 1;
            for (int32_t dim : v.dimensions) {
                if (dim < 0) Fail("negative array dimension");
                product *= dim;
                // Stopping here keeps the product from overflowing: it is at most `n`, below 2^31,
                // before each multiplication by another number below 2^31, so the result stays
                // under 2^62.
                if (product > static_cast<int64_t>(n)) break;
            }
            if (product != static_cast<int64_t>(n)) Fail("array dimensions do not match the length");
        }
    } else {
        if (mask & 0x40) Fail("array dimensions on a scalar");
        // Leaves `values` empty, where any other scalar has exactly one element.
        if (v.type == BuiltinType::Null) return;
        v.values.resize(1);
        GetScalar(v.type, v.values.front());
    }
}

void Decoder::Get(DataValue& v) {
    DepthGuard guard(*this);
    // Starting from a fresh value leaves the fields whose flags are off at their defaults, so
    // nothing of a reused object's earlier content shows through.
    v = DataValue{};
    const uint8_t mask = Read<uint8_t>();
    v.hasValue = mask & 0x01;
    v.hasStatus = mask & 0x02;
    v.hasSourceTimestamp = mask & 0x04;
    v.hasServerTimestamp = mask & 0x08;
    v.hasSourcePicoseconds = mask & 0x10;
    v.hasServerPicoseconds = mask & 0x20;
    if (v.hasValue) Get(v.value);
    if (v.hasStatus) Get(v.status);
    if (v.hasSourceTimestamp) Get(v.sourceTimestamp);
    // Read before the server timestamp, against the order of the mask bits, to match
    // PutDataValueTail.
    if (v.hasSourcePicoseconds) Get(v.sourcePicoseconds);
    if (v.hasServerTimestamp) Get(v.serverTimestamp);
    if (v.hasServerPicoseconds) Get(v.serverPicoseconds);
}

void Decoder::Get(DiagnosticInfo& v) {
    DepthGuard guard(*this);
    v = DiagnosticInfo{};
    const uint8_t mask = Read<uint8_t>();
    v.hasSymbolicId = mask & 0x01;
    v.hasNamespaceUri = mask & 0x02;
    v.hasLocalizedText = mask & 0x04;
    v.hasLocale = mask & 0x08;
    v.hasAdditionalInfo = mask & 0x10;
    v.hasInnerStatusCode = mask & 0x20;
    if (v.hasSymbolicId) Get(v.symbolicId);
    if (v.hasNamespaceUri) Get(v.namespaceUri);
    if (v.hasLocale) Get(v.locale);
    if (v.hasLocalizedText) Get(v.localizedText);
    if (v.hasAdditionalInfo) Get(v.additionalInfo);
    if (v.hasInnerStatusCode) Get(v.innerStatusCode);
    // Each inner level takes another depth guard, so a chain of these bits ends in a DecodeError
    // at the nesting limit.
    if (mask & 0x40) {
        v.inner = std::make_shared<DiagnosticInfo>();
        Get(*v.inner);
    }
}

void Decoder::Get(std::shared_ptr<DataValue>& v) {
    // A new object each time, so others who share the old one do not see it change.
    v = std::make_shared<DataValue>();
    Get(*v);
}

void Decoder::Get(std::shared_ptr<Variant>& v) {
    v = std::make_shared<Variant>();
    Get(*v);
}

}  // namespace Gateway::OpcUaStack
