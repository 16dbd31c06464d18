#pragma once
// The OPC UA binary encoding of the built-in types: an encoder that appends to a byte vector
// and a decoder that reads a byte range with bounds checks. Pure functions, no I/O.
#include "uastack/Types.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Gateway::OpcUaStack {

class Encoder {
public:
    explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}
    std::vector<uint8_t>& Bytes() { return out_; }
    size_t Size() const { return out_.size(); }

    void Raw(const uint8_t* data, size_t n) {
        if (n != 0) std::memcpy(Grow(n), data, n);
    }
    // Makes room for n more bytes at the end and returns where they start, for the caller to
    // fill in (the pointer holds until the next put).
    uint8_t* Grow(size_t n) {
        const size_t at = out_.size();
        if (out_.capacity() - at < n) out_.reserve(std::max(2 * at + 64, at + n));
        out_.resize(at + n);
        return out_.data() + at;
    }
    // Writes the n low bytes of v, least significant first, at p (n at most 8).
    static void StoreLe(uint8_t* p, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Put(bool v) { out_.push_back(v ? 1 : 0); }
    void Put(int8_t v) { out_.push_back(static_cast<uint8_t>(v)); }
    void Put(uint8_t v) { out_.push_back(v); }
    void Put(int16_t v) { PutLe(static_cast<uint16_t>(v), 2); }
    void Put(uint16_t v) { PutLe(v, 2); }
    void Put(int32_t v) { PutLe(static_cast<uint32_t>(v), 4); }
    void Put(uint32_t v) { PutLe(v, 4); }
    void Put(int64_t v) { PutLe(static_cast<uint64_t>(v), 8); }
    void Put(uint64_t v) { PutLe(v, 8); }
    void Put(float v);
    void Put(double v);
    void Put(const String& v);
    void Put(const DateTime& v) { Put(v.ticks); }
    void Put(const Guid& v);
    void Put(const ByteString& v);
    void Put(const XmlElement& v) { Put(v.text); }
    void Put(const NodeId& v);
    void Put(const ExpandedNodeId& v);
    void Put(const StatusCode& v) { Put(v.code); }
    void Put(const QualifiedName& v);
    void Put(const LocalizedText& v);
    void Put(const ExtensionObject& v);
    void Put(const DataValue& v);
    // A DataValue in two parts around its value, for a value encoded by other means in between:
    // the encoding mask, then (after the value) the status, timestamps and picoseconds.
    static uint8_t DataValueMask(const DataValue& v);
    void PutDataValueTail(const DataValue& v);
    void Put(const Variant& v);
    void Put(const DiagnosticInfo& v);
    void Put(const std::shared_ptr<DataValue>& v) { Put(v ? *v : DataValue{}); }
    void Put(const std::shared_ptr<Variant>& v) { Put(v ? *v : Variant{}); }
    // Structures and enumerations: EncodeStruct found by argument-dependent lookup.
    template <class T>
    void Put(const T& v) {
        EncodeStruct(*this, v);
    }

    // Arrays: Int32 length, then the elements; an empty array encodes with length 0.
    template <class T>
    void PutArray(const std::vector<T>& vs) {
        Put(static_cast<int32_t>(vs.size()));
        for (const auto& v : vs) Put(v);
    }
    // Overwrites 4 bytes at a position already written (lengths filled in afterwards).
    void PatchUInt32(size_t at, uint32_t v);
    // One element of a Variant, encoded as its built-in type.
    void PutScalar(const Scalar& s);

private:
    void PutLe(uint64_t v, int n) { StoreLe(Grow(static_cast<size_t>(n)), v, n); }
    std::vector<uint8_t>& out_;
};

class Decoder {
public:
    Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    explicit Decoder(const std::vector<uint8_t>& v) : Decoder(v.data(), v.size()) {}

    size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* Position() const { return p_; }
    void Skip(size_t n);
    void Raw(uint8_t* out, size_t n);

    void Get(bool& v);
    void Get(int8_t& v) { v = static_cast<int8_t>(GetLe(1)); }
    void Get(uint8_t& v) { v = static_cast<uint8_t>(GetLe(1)); }
    void Get(int16_t& v) { v = static_cast<int16_t>(GetLe(2)); }
    void Get(uint16_t& v) { v = static_cast<uint16_t>(GetLe(2)); }
    void Get(int32_t& v) { v = static_cast<int32_t>(GetLe(4)); }
    void Get(uint32_t& v) { v = static_cast<uint32_t>(GetLe(4)); }
    void Get(int64_t& v) { v = static_cast<int64_t>(GetLe(8)); }
    void Get(uint64_t& v) { v = GetLe(8); }
    void Get(float& v);
    void Get(double& v);
    void Get(String& v) {
        // A null text, as most optional texts of a request are, without a call.
        if (Remaining() >= 4 && (p_[0] & p_[1] & p_[2] & p_[3]) == 0xFF) {
            v.clear();
            p_ += 4;
            return;
        }
        GetString(v);
    }
    void Get(DateTime& v) { Get(v.ticks); }
    void Get(Guid& v);
    void Get(ByteString& v);
    void Get(XmlElement& v) { Get(v.text); }
    void Get(NodeId& v) {
        // The numeric forms, most ids of a request, in place (without a call, nothing to free).
        if (v.text.empty() && Remaining() >= 7) {
            switch (p_[0]) {
            case 0:   // two bytes
                v.namespaceIndex = 0;
                v.numeric = p_[1];
                p_ += 2;
                v.kind = NodeId::Kind::Numeric;
                return;
            case 1:   // four bytes
                v.namespaceIndex = p_[1];
                v.numeric = static_cast<uint32_t>(p_[2] | p_[3] << 8);
                p_ += 4;
                v.kind = NodeId::Kind::Numeric;
                return;
            case 2:
                v.namespaceIndex = static_cast<uint16_t>(p_[1] | p_[2] << 8);
                v.numeric = static_cast<uint32_t>(p_[3]) | static_cast<uint32_t>(p_[4]) << 8 |
                            static_cast<uint32_t>(p_[5]) << 16 | static_cast<uint32_t>(p_[6]) << 24;
                p_ += 7;
                v.kind = NodeId::Kind::Numeric;
                return;
            default: break;
            }
        }
        GetNodeId(v);
    }
    void Get(ExpandedNodeId& v);
    void Get(StatusCode& v) { Get(v.code); }
    void Get(QualifiedName& v);
    void Get(LocalizedText& v);
    void Get(ExtensionObject& v);
    void Get(DataValue& v);
    void Get(Variant& v);
    void Get(DiagnosticInfo& v);
    void Get(std::shared_ptr<DataValue>& v);
    void Get(std::shared_ptr<Variant>& v);
    template <class T>
    void Get(T& v) {
        DecodeStruct(*this, v);
    }

    template <class T>
    void GetArray(std::vector<T>& vs) {
        const size_t n = ArrayLength();
        vs.clear();
        vs.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            T v{};
            Get(v);
            vs.push_back(std::move(v));
        }
    }
    template <class T>
    T Read() {
        T v{};
        Get(v);
        return v;
    }
    // Reads an Int32 array length; -1 (null) gives 0. A length larger than the bytes left
    // (every element takes at least one byte) is rejected before anything is allocated.
    size_t ArrayLength();
    // One element of a Variant of built-in type `t`.
    void GetScalar(BuiltinType t, Scalar& s);

private:
    uint64_t GetLe(int n) {
        if (Remaining() < static_cast<size_t>(n)) Truncated();
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += n;
        return v;
    }
    [[noreturn]] static void Truncated();
    void GetString(String& v);
    void GetNodeId(NodeId& v);
    void Need(size_t n) const;

    struct DepthGuard {
        explicit DepthGuard(Decoder& d);
        ~DepthGuard() { --d_.depth_; }
        Decoder& d_;
    };

    const uint8_t* p_;
    const uint8_t* end_;
    int depth_ = 0;
};

// Encodes one value into a fresh byte vector.
template <class T>
std::vector<uint8_t> EncodeToBytes(const T& v) {
    std::vector<uint8_t> out;
    Encoder e(out);
    e.Put(v);
    return out;
}

// A structure as the ExtensionObject that carries its binary encoding.
template <class T>
ExtensionObject EncodeToExtensionObject(const T& v) {
    ExtensionObject e;
    e.typeId = NodeId(0, T::kBinaryEncodingId);
    e.body = ExtensionObject::Body::Binary;
    e.bytes = EncodeToBytes(v);
    return e;
}

// Decodes one value that must take the whole input.
template <class T>
T DecodeAll(const std::vector<uint8_t>& bytes) {
    Decoder d(bytes);
    T v{};
    d.Get(v);
    if (d.Remaining() != 0) throw DecodeError(0x80070000u, "trailing bytes after value");
    return v;
}

}  // namespace Gateway::OpcUaStack
