/*
 * Reads and writes tag-length-value encodings. The readers step through a view and hand out views
 * of the same bytes, so the input must outlive the tokens; a failed read moves them to the end,
 * which stops a loop on Next. The writer fills its buffer from the end towards the start, so the
 * octets of a number go in least significant first and a header is put in front of content already
 * written. The decode functions turn the content of one token into a value.
 */
#include "mmsstack/Ber.h"

#include <cstring>

namespace Gateway::MmsStack {

namespace {

// Reads the length octets at p[at] of an element that has left bytes; its content must fit in
// them. Gives the header size (identifier and length octets) and the content length.
bool ReadLength(const uint8_t* p, size_t left, size_t at, size_t& header, size_t& length) {
    if (at >= left) return false;
    length = p[at];
    header = at + 1;
    // With the top bit set, the low seven bits count the length octets that follow: 82 01 2C gives
    // length 300 and a header of at + 3.
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || left < header + octets) return false;  // indefinite or too long
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[header + i];
        header += octets;
    }
    // header is at most left here, so the subtraction cannot wrap, whereas header + length could
    // where size_t has 32 bits.
    return length <= left - header;
}

}  // namespace

bool BerReader::Next(BerToken& token) {
    const size_t left = in_.size - pos_;
    const uint8_t* p = in_.data + pos_;
    size_t header = 0, length = 0;
    // Multi-octet tag numbers do not occur in Data.
    if (pos_ >= in_.size || (p[0] & 0x1F) == 0x1F || !ReadLength(p, left, 1, header, length)) {
        pos_ = in_.size;
        return false;
    }
    token.tag = p[0];
    token.content = ByteView(p + header, length);
    token.whole = ByteView(p, header + length);
    pos_ += header + length;
    return true;
}

bool BerElementReader::Next(BerElement& element) {
    const size_t left = in_.size - pos_;
    const uint8_t* p = in_.data + pos_;
    if (pos_ >= in_.size) return false;
    uint32_t number = p[0] & 0x1F;
    size_t at = 1;
    if (number == 0x1F) {
        number = 0;
        for (;;) {
            // Stops after the tag octets at index 1 to 4, whose 4 x 7 = 28 bits fit in number.
            if (at >= left || at > 4) {
                pos_ = in_.size;
                return false;
            }
            const uint8_t b = p[at++];
            // Seven bits an octet, most significant first, and a set top bit says that more
            // follow: 81 00 gives 128.
            number = (number << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
    }
    size_t header = 0, length = 0;
    if (!ReadLength(p, left, at, header, length)) {
        pos_ = in_.size;
        return false;
    }
    element.tagClass = p[0] & 0xC0;
    element.constructed = (p[0] & 0x20) != 0;
    element.number = number;
    element.content = ByteView(p + header, length);
    element.whole = ByteView(p, header + length);
    pos_ += header + length;
    return true;
}

bool ReadSingleElement(ByteView in, BerElement& element) {
    BerElementReader r(in);
    return r.Next(element) && r.AtEnd();
}

bool ReadSingleToken(ByteView in, BerToken& token) {
    BerReader r(in);
    return r.Next(token) && r.AtEnd();
}

bool DecodeInteger(ByteView content, int64_t& value) {
    if (content.size == 0 || content.size > 8) return false;
    // Starting from all ones extends the sign of a negative number: FF 7F gives -129, while 00 80
    // gives 128.
    uint64_t v = (content[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < content.size; ++i) v = (v << 8) | content[i];
    value = int64_t(v);
    return true;
}

bool DecodeUnsigned(ByteView content, uint64_t& value) {
    if (content.size == 0) return false;
    size_t skip = 0;
    while (skip + 1 < content.size && content[skip] == 0) ++skip;  // leading sign octets
    // Counted without leading zeros, so nine octets 00 FF .. FF still fit.
    if (content.size - skip > 8) return false;
    uint64_t v = 0;
    for (size_t i = skip; i < content.size; ++i) v = (v << 8) | content[i];
    value = v;
    return true;
}

bool DecodeUnsigned32(ByteView content, uint32_t& value) {
    uint64_t v = 0;
    // DecodeUnsigned reads FF as 255, so the sign bit is tested here. The order matters:
    // content[0] exists only once DecodeUnsigned has refused empty content.
    if (!DecodeUnsigned(content, v) || v > 0xFFFFFFFFu || (content[0] & 0x80)) return false;
    value = uint32_t(v);
    return true;
}

bool DecodeInt32(ByteView content, int32_t& value) {
    int64_t v = 0;
    if (!DecodeInteger(content, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
}

bool DecodeBoolean(ByteView content, bool& value) {
    if (content.size != 1) return false;
    value = content[0] != 0;
    return true;
}

// start_ at the buffer's end means empty. Grow works by doubling, so the buffer must not have size
// zero.
BerWriter::BerWriter(size_t reserve) : buffer_(reserve == 0 ? 16 : reserve), start_(buffer_.size()) {}

// Moves the content to the end of a larger buffer, with the new room in front. Marks stay valid
// because they count from the end, but pointers and views from Data() or View() do not.
void BerWriter::Grow(size_t need) {
    if (start_ >= need) return;
    const size_t used = Size();
    size_t capacity = buffer_.size() * 2;
    while (capacity - used < need) capacity *= 2;
    std::vector<uint8_t> bigger(capacity);
    std::memcpy(bigger.data() + capacity - used, Data(), used);
    buffer_.swap(bigger);
    start_ = capacity - used;
}

void BerWriter::PutByte(uint8_t b) {
    Grow(1);
    buffer_[--start_] = b;
}

// The bytes must not lie in this writer's own buffer, which Grow may replace before the copy.
void BerWriter::PutBytes(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    Grow(n);
    start_ -= n;
    std::memcpy(buffer_.data() + start_, bytes, n);
}

void BerWriter::PutLength(size_t length) {
    if (length < 0x80) {
        PutByte(uint8_t(length));
        return;
    }
    // For 300 this puts 2C, then 01, then 82, which reads 82 01 2C.
    uint8_t octets = 0;
    while (length) {
        PutByte(uint8_t(length & 0xFF));
        length >>= 8;
        ++octets;
    }
    PutByte(uint8_t(0x80 | octets));
}

// The returned size also counts from mark, so the same mark serves again to wrap the token in an
// outer one.
size_t BerWriter::Wrap(uint8_t tag, size_t mark) {
    const size_t content = Size() - mark;
    PutLength(content);
    PutByte(tag);
    return Size() - mark;
}

size_t BerWriter::WrapTag(uint8_t classAndForm, uint32_t number, size_t mark) {
    if (number < 0x1F) return Wrap(uint8_t(classAndForm | number), mark);
    const size_t content = Size() - mark;
    PutLength(content);
    // The last tag octet goes in first and without the top bit: context tag 128, constructed,
    // reads BF 81 00.
    PutByte(uint8_t(number & 0x7F));
    for (number >>= 7; number != 0; number >>= 7) PutByte(uint8_t(0x80 | (number & 0x7F)));
    PutByte(uint8_t(classAndForm | 0x1F));
    return Size() - mark;
}

size_t BerWriter::PutInteger(uint8_t tag, int64_t value) {
    const size_t mark = Mark();
    PutIntegerContent(value);
    return Wrap(tag, mark);
}

size_t BerWriter::PutIntegerContent(int64_t value) {
    const size_t mark = Mark();
    uint64_t v = uint64_t(value);
    // Shortest two's complement form: drop octets that only repeat the sign.
    for (;;) {
        PutByte(uint8_t(v & 0xFF));
        // An octet may be the last only if its top bit agrees with the sign: 128 needs 00 80,
        // while -128 is 80 alone.
        const int64_t rest = int64_t(v) >> 8;
        const bool signBit = (v & 0x80) != 0;
        if ((rest == 0 && !signBit) || (rest == -1 && signBit)) break;
        v = uint64_t(rest);
    }
    return Size() - mark;
}

size_t BerWriter::PutUnsigned(uint8_t tag, uint64_t value) {
    const size_t mark = Mark();
    do {
        PutByte(uint8_t(value & 0xFF));
        value >>= 8;
    } while (value);
    // Data()[0] is the octet written last, the most significant one. A zero in front keeps 255, as
    // 00 FF, from reading as negative.
    if (Data()[0] & 0x80) PutByte(0);
    return Wrap(tag, mark);
}

size_t BerWriter::PutBoolean(uint8_t tag, bool value) {
    const size_t mark = Mark();
    PutByte(value ? 0xFF : 0x00);
    return Wrap(tag, mark);
}

size_t BerWriter::PutOctets(uint8_t tag, ByteView content) {
    const size_t mark = Mark();
    PutBytes(content);
    return Wrap(tag, mark);
}

size_t BerWriter::PutString(uint8_t tag, const std::string& text) {
    return PutOctets(tag, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace Gateway::MmsStack
