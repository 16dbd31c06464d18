#pragma once
// Basic encoding rules as MMS uses them: a bounded reader of tag-length-value tokens and a writer
// that builds its encoding from the end of the buffer towards the start, so a constructed value
// is wrapped after its content is known.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

using Bytes = std::vector<uint8_t>;

// A failed decode: keeps the text as the error and gives false.
inline bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// A read-only view of bytes; never owns them.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    ByteView() = default;
    ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
    ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT: views are taken freely
    bool empty() const { return size == 0; }
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    uint8_t operator[](size_t i) const { return data[i]; }
    Bytes ToBytes() const { return Bytes(begin(), end()); }
};

// One token: its identifier octet (tags above 30 are not used by MMS and are refused), its
// content, and the whole token.
struct BerToken {
    uint8_t tag = 0;
    ByteView content;
    ByteView whole;
    bool Constructed() const { return (tag & 0x20) != 0; }
};

// Reads consecutive tokens from a view. Every length is checked against what is left of the
// view; a token that does not fit, an indefinite length or a length of more than four octets
// makes Next fail and leaves the reader at its end.
class BerReader {
public:
    explicit BerReader(ByteView in) : in_(in) {}
    bool AtEnd() const { return pos_ >= in_.size; }
    bool Next(BerToken& token);
    size_t Position() const { return pos_; }

private:
    ByteView in_;
    size_t pos_ = 0;
};

// Reads exactly one token that fills the whole view.
bool ReadSingleToken(ByteView in, BerToken& token);

// Tag classes of the identifier octet.
namespace TagClass {
constexpr uint8_t kUniversal = 0x00;
constexpr uint8_t kApplication = 0x40;
constexpr uint8_t kContext = 0x80;
}  // namespace TagClass

// One element with any tag number, as the service and session-layer PDUs use them (tag numbers
// above 30 take more identifier octets).
struct BerElement {
    uint8_t tagClass = 0;  // TagClass
    bool constructed = false;
    uint32_t number = 0;
    ByteView content;
    ByteView whole;
    bool Is(uint8_t cls, uint32_t n) const { return tagClass == cls && number == n; }
    bool IsContext(uint32_t n) const { return Is(TagClass::kContext, n); }
};

// Reads consecutive elements of a view, each bounded by what is left of it, like BerReader;
// tag numbers take at most four octets (up to 2^28 - 1).
class BerElementReader {
public:
    explicit BerElementReader(ByteView in) : in_(in) {}
    bool AtEnd() const { return pos_ >= in_.size; }
    bool Next(BerElement& element);

private:
    ByteView in_;
    size_t pos_ = 0;
};

// Reads exactly one element that fills the whole view.
bool ReadSingleElement(ByteView in, BerElement& element);

// Content decoders of primitive values; each returns false when the content does not hold one.
bool DecodeInteger(ByteView content, int64_t& value);
bool DecodeUnsigned(ByteView content, uint64_t& value);
// The same within 32 bits: false for a value that does not fit (or a negative unsigned).
bool DecodeUnsigned32(ByteView content, uint32_t& value);
bool DecodeInt32(ByteView content, int32_t& value);
bool DecodeBoolean(ByteView content, bool& value);

// Builds an encoding back to front. Size() counts the bytes written so far; Mark() taken before a
// content and Wrap(tag, mark) after it prepend the tag and length of that content.
class BerWriter {
public:
    explicit BerWriter(size_t reserve = 256);
    size_t Size() const { return buffer_.size() - start_; }
    const uint8_t* Data() const { return buffer_.data() + start_; }
    Bytes ToBytes() const { return Bytes(Data(), Data() + Size()); }
    ByteView View() const { return ByteView(Data(), Size()); }
    void Clear() { start_ = buffer_.size(); }

    size_t Mark() const { return Size(); }
    // Drops what was prepended since mark.
    void RestoreTo(size_t mark) { start_ = buffer_.size() - mark; }
    void PutByte(uint8_t b);
    void PutBytes(const uint8_t* bytes, size_t n);
    void PutBytes(ByteView v) { PutBytes(v.data, v.size); }
    void PutLength(size_t length);
    // Prepends tag and length for everything written since mark; returns the token's size.
    size_t Wrap(uint8_t tag, size_t mark);
    // The same with any tag number: tagClass | 0x20 for a constructed element.
    size_t WrapTag(uint8_t classAndForm, uint32_t number, size_t mark);
    // Primitive tokens, complete with tag and length.
    size_t PutInteger(uint8_t tag, int64_t value);
    // The content octets of an integer alone (for tags of more than one octet).
    size_t PutIntegerContent(int64_t value);
    size_t PutUnsigned(uint8_t tag, uint64_t value);
    size_t PutBoolean(uint8_t tag, bool value);
    size_t PutOctets(uint8_t tag, ByteView content);
    size_t PutString(uint8_t tag, const std::string& text);

private:
    void Grow(size_t need);
    std::vector<uint8_t> buffer_;
    size_t start_;
};

}  // namespace Gateway::MmsStack
