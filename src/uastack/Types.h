#pragma once
// The built-in data types of the OPC UA binary encoding as plain C++ values.
#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Gateway::OpcUaStack {

// Every error of the stack derives from this.
class StackError : public std::runtime_error {
public:
    StackError(uint32_t status, const std::string& what) : std::runtime_error(what), status_(status) {}
    uint32_t Status() const { return status_; }

private:
    uint32_t status_;
};

// Raised by the decoder for malformed, truncated or oversized input.
class DecodeError : public StackError {
public:
    using StackError::StackError;
};

using ByteString = std::vector<uint8_t>;

// Null and empty texts are both held as an empty std::string, which encodes as an empty text;
// an empty ByteString encodes as null.
using String = std::string;

struct XmlElement {
    std::string text;
    bool operator==(const XmlElement& o) const { return text == o.text; }
};

// 100 ns intervals since 1601-01-01 UTC.
struct DateTime {
    int64_t ticks = 0;
    bool operator==(const DateTime& o) const { return ticks == o.ticks; }
    static DateTime Now();
    // Ticks of the Unix epoch.
    static constexpr int64_t kUnixEpoch = 116444736000000000LL;
};

struct StatusCode {
    uint32_t code = 0;
    bool operator==(const StatusCode& o) const { return code == o.code; }
    bool IsBad() const { return (code & 0x80000000u) != 0; }
};

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
    bool operator==(const Guid& o) const {
        return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && data4 == o.data4;
    }
};

// The bytes of a node id's string, Guid or ByteString form: one pointer, null while empty, so that
// a numeric node id (the ids an address space holds by the hundred thousand, in nodes and
// references) takes 16 bytes. A copy copies the bytes.
class IdText {
public:
    IdText() = default;
    IdText(std::string_view s) { Assign(s.data(), s.size()); }   // NOLINT: texts become ids' texts
    IdText(const std::string& s) : IdText(std::string_view(s)) {}   // NOLINT
    IdText(const char* s) : IdText(std::string_view(s)) {}   // NOLINT
    IdText(const IdText& o) : IdText(o.view()) {}
    IdText(IdText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    IdText& operator=(const IdText& o) {
        if (this != &o) Assign(o.data(), o.size());
        return *this;
    }
    IdText& operator=(IdText&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~IdText() { Release(); }

    size_t size() const { return p_ ? *reinterpret_cast<const uint32_t*>(p_) : 0; }
    bool empty() const { return p_ == nullptr; }
    const char* data() const { return p_ ? p_ + sizeof(uint32_t) : ""; }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    std::string_view view() const { return std::string_view(data(), size()); }
    operator std::string_view() const { return view(); }   // NOLINT
    std::string str() const { return std::string(view()); }
    void Assign(const char* bytes, size_t n);
    bool operator==(const IdText& o) const { return view() == o.view(); }
    bool operator!=(const IdText& o) const { return !(*this == o); }
    bool operator<(const IdText& o) const { return view() < o.view(); }

private:
    void Release() {
        if (!p_) return;
        delete[] p_;
        p_ = nullptr;
    }
    char* p_ = nullptr;   // the size (uint32_t), then the bytes
};

struct NodeId {
    enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
    uint16_t namespaceIndex = 0;
    Kind kind = Kind::Numeric;
    uint32_t numeric = 0;
    // String form; the Guid and ByteString forms keep their bytes here too.
    IdText text;

    NodeId() = default;
    NodeId(uint16_t ns, uint32_t id) : namespaceIndex(ns), numeric(id) {}
    static NodeId Text(uint16_t ns, std::string s);
    static NodeId Opaque(uint16_t ns, ByteString b);
    static NodeId FromGuid(uint16_t ns, const Guid& g);
    // The identifier of the Guid and ByteString forms.
    Guid GuidValue() const;
    ByteString OpaqueValue() const { return ByteString(text.begin(), text.end()); }
    bool IsNull() const;
    bool operator==(const NodeId& o) const {
        if (namespaceIndex != o.namespaceIndex || kind != o.kind) return false;
        return kind == Kind::Numeric ? numeric == o.numeric : text == o.text;
    }
    bool operator!=(const NodeId& o) const { return !(*this == o); }
    bool operator<(const NodeId& o) const;
    // "ns=1;i=7", "i=85", "ns=2;s=abc", "g=...", "b=<base64>".
    std::string ToString() const;
};

// Hash of a NodeId for unordered containers.
struct NodeIdHash {
    size_t operator()(const NodeId& id) const noexcept {
        size_t h = (static_cast<size_t>(id.namespaceIndex) << 2) | static_cast<size_t>(id.kind);
        size_t v = 0;
        switch (id.kind) {
        case NodeId::Kind::Numeric: v = id.numeric; break;
        case NodeId::Kind::String:
        case NodeId::Kind::Guid:
        case NodeId::Kind::Opaque: v = std::hash<std::string_view>{}(id.text.view()); break;
        }
        return v ^ (h + 0x9e3779b97f4a7c15ull + (v << 6) + (v >> 2));
    }
};

struct ExpandedNodeId {
    NodeId nodeId;
    std::string namespaceUri;   // empty: not present
    uint32_t serverIndex = 0;   // 0: not present
    bool operator==(const ExpandedNodeId& o) const {
        return nodeId == o.nodeId && namespaceUri == o.namespaceUri && serverIndex == o.serverIndex;
    }
};

struct QualifiedName {
    uint16_t namespaceIndex = 0;
    std::string name;
    bool operator==(const QualifiedName& o) const {
        return namespaceIndex == o.namespaceIndex && name == o.name;
    }
};

struct LocalizedText {
    std::string locale;   // empty: not present
    std::string text;     // empty: not present
    bool operator==(const LocalizedText& o) const { return locale == o.locale && text == o.text; }
};

struct ExtensionObject {
    enum class Body : uint8_t { None = 0, Binary = 1, Xml = 2 };
    NodeId typeId;        // the encoding id of the body
    Body body = Body::None;
    ByteString bytes;     // binary body, or the XML text's bytes
    bool operator==(const ExtensionObject& o) const {
        return typeId == o.typeId && body == o.body && bytes == o.bytes;
    }
};

struct DiagnosticInfo {
    bool hasSymbolicId = false, hasNamespaceUri = false, hasLocalizedText = false, hasLocale = false,
         hasAdditionalInfo = false, hasInnerStatusCode = false;
    int32_t symbolicId = 0, namespaceUri = 0, localizedText = 0, locale = 0;
    std::string additionalInfo;
    StatusCode innerStatusCode;
    std::shared_ptr<DiagnosticInfo> inner;
    bool operator==(const DiagnosticInfo& o) const;
};

// Built-in type ids as they appear in a Variant's encoding mask.
enum class BuiltinType : uint8_t {
    Null = 0, Boolean = 1, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double,
    String, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName,
    LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo
};

struct DataValue;
struct Variant;

// One element of a Variant, its alternative index matching BuiltinType.
using Scalar = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                            int64_t, uint64_t, float, double, String, DateTime, Guid, ByteString, XmlElement,
                            NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText, ExtensionObject,
                            std::shared_ptr<DataValue>, std::shared_ptr<Variant>, DiagnosticInfo>;

struct Variant {
    BuiltinType type = BuiltinType::Null;
    bool isArray = false;
    std::vector<Scalar> values;          // one value for a scalar
    std::vector<int32_t> dimensions;     // present only for multi-dimensional arrays

    Variant() = default;
    template <class T>
    static Variant Of(T v) {
        Variant r;
        r.values.emplace_back(std::move(v));
        r.type = static_cast<BuiltinType>(r.values.front().index());
        return r;
    }
    template <class T>
    static Variant ArrayOf(const std::vector<T>& vs) {
        Variant r;
        r.isArray = true;
        r.type = static_cast<BuiltinType>(Scalar(T{}).index());
        for (const auto& v : vs) r.values.emplace_back(v);
        return r;
    }
    bool IsEmpty() const { return type == BuiltinType::Null; }
    bool operator==(const Variant& o) const;
};

struct DataValue {
    bool hasValue = false, hasStatus = false, hasSourceTimestamp = false, hasServerTimestamp = false,
         hasSourcePicoseconds = false, hasServerPicoseconds = false;
    Variant value;
    StatusCode status;
    DateTime sourceTimestamp;
    uint16_t sourcePicoseconds = 0;
    DateTime serverTimestamp;
    uint16_t serverPicoseconds = 0;
    bool operator==(const DataValue& o) const;
};

// A data value that holds `v`.
inline DataValue ValueOf(Variant v) {
    DataValue d;
    d.hasValue = true;
    d.value = std::move(v);
    return d;
}

}  // namespace Gateway::OpcUaStack
