/*
 * Converts MMS values between BER and a compact text in which the first character of an element
 * tells its kind. Decoding runs from DecodeValueText through DecodeToken, and each piece goes
 * through BoundedAppend, so a bad part shows as an error word in the text and the caller's buffer
 * is not overrun. Encoding runs from EncodeValueText through TextEncoder, which splits the text
 * forwards and writes it backwards because BerWriter prepends; a failure anywhere comes back as 0
 * and the writer is reset. Not every text reads back as the value it came from: arrays are refused
 * and floats are encoded in 32 bits.
 */
#include "mmsstack/ValueText.h"

#include "mmsstack/CivilTime.h"
#include "mmsstack/MmsTypes.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Gateway::MmsStack {

// Appends behind the terminator already in dest, so dest has to hold a terminated text. Whatever
// doesn't fit is replaced by one cut mark, and after that further appends change nothing.
void BoundedAppend(char* dest, const char* text, size_t textLength, size_t capacity) {
    if (dest == nullptr || capacity == 0) return;
    const size_t used = strnlen(dest, capacity);
    if (used >= capacity) return;  // not terminated: nothing can be added safely
    const size_t free = capacity - used;  // the terminator's byte included
    // One byte beyond the terminator is kept free for the cut mark. In an empty buffer of 8 a text
    // of 6 characters is stored whole, while one of 7 is stored as 6 characters and the mark.
    if (textLength + 1 < free) {
        std::memcpy(dest + used, text, textLength);
        dest[used + textLength] = '\0';
        return;
    }
    // Only the terminator's byte is left, as after an earlier cut; writing on would need the byte
    // of the mark.
    if (free < 2) return;
    std::memcpy(dest + used, text, free - 2);
    dest[capacity - 2] = kCutMark;
    dest[capacity - 1] = '\0';
}

void BoundedAppend(char* dest, const char* text, size_t capacity) {
    BoundedAppend(dest, text, std::strlen(text), capacity);
}

std::string AccessErrorText(int code) {
    char text[64];
    std::snprintf(text, sizeof text, "error, %d(%s)", code, DataAccessErrorName(code));
    return text;
}

// Takes the day as a count from 1984 and returns an empty text when the milliseconds reach a full
// day, which DecodeBinaryTime reports as an error. For 3661001 ms on day 0 the result is
// "01/01/1984_01:01:01.001".
std::string FormatBinaryTime(uint32_t msOfDay, uint32_t days) {
    if (msOfDay >= 86400000u) return {};
    const CivilDate d = CivilFromDays(DaysFrom1970To1984() + int64_t(days));
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d_%02d:%02d:%02d.%03d", d.month, d.day, int(d.year),
                  int(msOfDay / 3600000), int(msOfDay / 60000 % 60), int(msOfDay / 1000 % 60),
                  int(msOfDay % 1000));
    return text;
}

UtcTime UtcTime::From(std::chrono::system_clock::time_point t, uint8_t quality) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    UtcTime u;
    // Times before 1970 have no unsigned form and become zero.
    const int64_t seconds = us >= 0 ? us / 1000000 : 0;
    const int64_t micro = us >= 0 ? us % 1000000 : 0;
    u.seconds = uint32_t(seconds);
    // Scales microseconds to units of 2^-24 second, rounding down: 500000 becomes 8388608. The
    // product needs 64 bits, as a shift by 24 would push it out of 32.
    u.fraction = uint32_t((uint64_t(micro) << 24) / 1000000u);
    u.quality = quality;
    return u;
}

std::string FormatUtcTime(const UtcTime& t) {
    uint64_t seconds = t.seconds;
    // Adding half a unit before the shift rounds to the nearest millisecond. The largest fraction,
    // 16777215, rounds to 1000, hence the carry into the seconds below, which are held in 64 bits
    // so that it can't wrap.
    uint32_t ms = uint32_t((uint64_t(t.fraction & 0xFFFFFF) * 1000 + (1u << 23)) >> 24);
    if (ms >= 1000) {
        ms -= 1000;
        ++seconds;
    }
    const CivilDate d = CivilFromDays(int64_t(seconds / 86400));
    const uint32_t s = uint32_t(seconds % 86400);
    char bits[9];
    // The highest bit comes first, so a quality of 0x80 reads "10000000"; ParseUtcTime reads the
    // bits in the same order.
    for (int i = 0; i < 8; ++i) bits[i] = (t.quality & (0x80 >> i)) ? '1' : '0';
    bits[8] = '\0';
    char text[80];
    std::snprintf(text, sizeof text, "(u%02d/%02d/%04d_%02d:%02d:%02d.%03d,[%s])", d.month, d.day, int(d.year),
                  int(s / 3600), int(s / 60 % 60), int(s % 60), int(ms), bits);
    return text;
}

namespace {

// ---- decoding ---------------------------------------------------------------------------------

class TextOut {
public:
    TextOut(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
    void Put(const char* text) { BoundedAppend(out_, text, capacity_); }
    void Put(const char* text, size_t n) { BoundedAppend(out_, text, n, capacity_); }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    template <class... Args>
    void Printf(const char* format, Args... args) {
        // Sized for the single numbers that DecodeToken formats; texts of unknown length go
        // through Put, which has no working buffer.
        char text[128];
        std::snprintf(text, sizeof text, format, args...);
        Put(text);
    }

private:
    // Borrowed from the caller of DecodeValueText and terminated from the start.
    char* out_;
    size_t capacity_;
};

// A zero byte inside the content would end the text early, and the next append would then
// overwrite whatever stood behind it.
bool HoldsNul(ByteView v) { return std::memchr(v.data, 0, v.size) != nullptr; }

// Declared ahead because DecodeList and DecodeToken call each other.
void DecodeToken(const BerToken& t, TextOut& out, int depth);

void DecodeList(const BerToken& t, TextOut& out, char open, char close, int depth) {
    // Bounds the recursion; a list nested too deeply is replaced by the error word, without its
    // brackets.
    if (depth >= kMaxNesting) {
        out.Put("BERerr");
        return;
    }
    char text[2] = {open, '\0'};
    out.Put(text);
    BerReader r(t.content);
    bool first = true;
    while (!r.AtEnd()) {
        if (!first) out.Put(",");
        first = false;
        BerToken element;
        // The reader can't find the next element behind a broken one, so the list ends here. Its
        // comma and closing bracket are still written: an integer 5 followed by a broken token
        // gives "{5,BERerr}".
        if (!r.Next(element)) {
            out.Put("BERerr");
            break;
        }
        DecodeToken(element, out, depth + 1);
    }
    text[0] = close;
    out.Put(text);
}

// The first content byte counts the unused bits at the end. 05 A0 has 8 - 5 = 3 bits and reads
// "[101]". A lone first byte must be 0, otherwise the bit count would fall below zero.
void DecodeBitString(ByteView c, TextOut& out) {
    if (c.size == 0 || c[0] > 7 || (c.size == 1 && c[0] != 0)) {
        out.Put("BITSerr");
        return;
    }
    const size_t bits = (c.size - 1) * 8 - c[0];
    std::string text;
    text.reserve(bits + 2);
    text.push_back('[');
    for (size_t i = 0; i < bits; ++i) text.push_back((c[1 + i / 8] & (0x80 >> (i % 8))) ? '1' : '0');
    text.push_back(']');
    out.Put(text);
}

// In exponent form with the digits the value has: the shortest text that reads back as the same
// number of its own width (a 32-bit value as the float it is), so that no digit of the device's
// value is lost on its way to the client ("f1.5e+00", "f2.101253128e+07"; "nan", "inf" as printf
// writes them).
void DecodeFloat(ByteView c, TextOut& out) {
    // The "f" tells TextEncoder that a float follows; the digits are written behind it.
    char text[64] = {'f'};
    std::to_chars_result written{};
    if (c.size == 5) {
        // The first byte, the exponent width, is skipped. The rest is put together with the
        // highest byte first, whatever the byte order of the machine, and copied bit by bit into
        // the float.
        uint32_t bits = (uint32_t(c[1]) << 24) | (uint32_t(c[2]) << 16) | (uint32_t(c[3]) << 8) | c[4];
        float f;
        std::memcpy(&f, &bits, 4);
        written = std::to_chars(text + 1, text + sizeof text, f, std::chars_format::scientific);
    } else if (c.size == 9) {
        uint64_t bits = 0;
        for (size_t i = 1; i < 9; ++i) bits = (bits << 8) | c[i];
        double value;
        std::memcpy(&value, &bits, 8);
        written = std::to_chars(text + 1, text + sizeof text, value, std::chars_format::scientific);
    } else {
        out.Put("FLOATerr");
        return;
    }
    // to_chars writes no terminator, so the length is taken from its end pointer.
    out.Put(text, size_t(written.ptr - text));
}

// Writes two lower-case digits per byte between single quotes: the bytes 01 FF give '01ff'.
void DecodeOctets(ByteView c, TextOut& out) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(c.size * 2 + 2);
    text.push_back('\'');
    for (uint8_t b : c) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    }
    text.push_back('\'');
    out.Put(text);
}

// Shared by the three text kinds, which differ in delimiter and error word. The content isn't
// escaped, so a string that contains its own delimiter does not read back as the same value.
void DecodeDelimited(ByteView c, char delimiter, const char* error, TextOut& out) {
    if (HoldsNul(c)) {
        out.Put(error);
        return;
    }
    std::string text;
    text.reserve(c.size + 2);
    text.push_back(delimiter);
    text.append(reinterpret_cast<const char*>(c.data), c.size);
    text.push_back(delimiter);
    out.Put(text);
}

void DecodeBinaryTime(ByteView c, TextOut& out) {
    if (c.size != 4 && c.size != 6) {
        out.Put("BTerr");
        return;
    }
    const uint32_t ms = (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (uint32_t(c[2]) << 8) | c[3];
    // The 4-byte form has no day count and is shown with the date of day 0, 01/01/1984.
    const uint32_t days = c.size == 6 ? (uint32_t(c[4]) << 8) | c[5] : 0;
    const std::string text = FormatBinaryTime(ms, days);
    if (text.empty()) {
        out.Put("(date/time error)");
        return;
    }
    // There is no "u" inside the parentheses, but TextEncoder reads any text in parentheses as a
    // UTC time, so a binary time changes its kind on the way back.
    out.Put("(" + text + ")");
}

// Four bytes of seconds, three of fraction and one of quality, the highest byte first;
// TextEncoder's Utc writes the same layout.
void DecodeUtc(ByteView c, TextOut& out) {
    if (c.size != 8) {
        out.Put("UTCBTerr");
        return;
    }
    UtcTime t;
    t.seconds = (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (uint32_t(c[2]) << 8) | c[3];
    t.fraction = (uint32_t(c[4]) << 16) | (uint32_t(c[5]) << 8) | c[6];
    t.quality = c[7];
    out.Put(FormatUtcTime(t));
}

// Picks the text form by tag. Signed integers stand bare, unsigned ones get "+" and BCD values
// "!", so that the encoder can restore the right tag. Malformed content of one member becomes an
// error word while the surrounding list goes on.
void DecodeToken(const BerToken& t, TextOut& out, int depth) {
    const ByteView c = t.content;
    switch (t.tag) {
        case DataTag::kArray: DecodeList(t, out, '<', '>', depth); return;
        case DataTag::kStructure: DecodeList(t, out, '{', '}', depth); return;
        case DataTag::kBoolean: {
            bool b;
            out.Put(!DecodeBoolean(c, b) ? "BOOLerr" : b ? "T" : "F");
            return;
        }
        case DataTag::kBitString: DecodeBitString(c, out); return;
        case DataTag::kInteger: {
            int64_t v;
            if (DecodeInteger(c, v)) out.Printf("%" PRId64, v);
            else out.Put("INTerr");
            return;
        }
        case DataTag::kUnsigned: {
            uint64_t v;
            if (DecodeUnsigned(c, v)) out.Printf("+%" PRIu64, v);
            else out.Put("UNSerr");
            return;
        }
        case DataTag::kFloatingPoint: DecodeFloat(c, out); return;
        // Reals, like object identifiers below, have no text form and give their error word
        // whatever they contain.
        case DataTag::kReal: out.Put("REALerr"); return;
        case DataTag::kOctetString: DecodeOctets(c, out); return;
        case DataTag::kVisibleString: DecodeDelimited(c, '"', "STerr", out); return;
        case DataTag::kGeneralizedTime: DecodeDelimited(c, '#', "GTerr", out); return;
        case DataTag::kBinaryTime: DecodeBinaryTime(c, out); return;
        case DataTag::kBcd: {
            int64_t v;
            // Negative BCD values are refused, which matches the encoder: behind "!" it accepts
            // nothing but digits.
            if (DecodeInteger(c, v) && v >= 0) out.Printf("!%" PRId64, v);
            else out.Put("BCDerr");
            return;
        }
        case DataTag::kObjId: out.Put("OBIDerr"); return;
        case DataTag::kMmsString: DecodeDelimited(c, '`', "MSerr", out); return;
        case DataTag::kUtcTime: DecodeUtc(c, out); return;
        default: out.Printf("unknown tag: %d\n", int(t.tag)); return;
    }
}

// ---- encoding ---------------------------------------------------------------------------------

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts both cases, although DecodeOctets writes lower case, and returns -1 for anything that
// isn't a hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Requires at least one digit and nothing else in the range. The value is set only on success.
bool ParseDigits(const char* b, const char* e, uint64_t& value) {
    if (b == e) return false;
    uint64_t v = 0;
    for (const char* p = b; p != e; ++p) {
        if (!IsDigit(*p)) return false;
        const uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently.
        // 18446744073709551615 still passes; with a last digit of 6 the bound drops below the
        // digits read so far and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// Encodes text elements into the borrowed writer. Each encoding method returns the bytes it wrote,
// with 0 for failure; that is unambiguous because even an empty value takes a tag and a length.
// Bytes written before a failure stay in the writer until EncodeValueText takes them back.
class TextEncoder {
public:
    // A null now falls back on the system clock; it is asked only for texts that mean the current
    // time.
    TextEncoder(BerWriter& w, NowFunction now) : w_(w), now_(now ? now : &std::chrono::system_clock::now) {}

    // A list of elements separated by ",", encoded back to front. 0 on failure.
    size_t List(const char* b, const char* e, int depth) {
        // Stops the recursion between List and Element on deeply nested braces.
        if (depth >= kMaxNesting) return 0;
        struct Range {
            const char* b;
            const char* e;
        };
        // The ranges are collected first because writing has to begin with the last element, whose
        // position is known only after a pass over the text.
        std::vector<Range> elements;
        const char* p = b;
        for (;;) {
            // One comma is skipped in front of an element but not required, so "{1}{2}" is read as
            // two elements.
            if (p != e && *p == ',') ++p;
            const char* end = ElementEnd(p, e);
            // An element without characters fails the list, as in "1,,2", "1," or an empty text.
            if (end == nullptr || end == p) return 0;
            elements.push_back({p, end});
            // A line end closes the list; the text behind it is not read.
            if (end == e || IsLineEnd(*end)) break;
            p = end;
        }
        size_t total = 0;
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
            const size_t n = Element(it->b, it->e, depth);
            if (n == 0) return 0;
            total += n;
        }
        return total;
    }

private:
    // Returns the position behind the closing character, so that the range includes both
    // delimiters.
    static const char* FindClose(const char* b, const char* e, char close) {
        const void* found = std::memchr(b, close, size_t(e - b));
        return found ? static_cast<const char*>(found) + 1 : nullptr;
    }

    // The end of the element that begins at b: behind its closing delimiter for delimited kinds,
    // else at the next "," or line end. nullptr when a delimiter is missing.
    static const char* ElementEnd(const char* b, const char* e) {
        if (b == e) return b;
        switch (*b) {
            // Counts levels to pass over inner structures whole: for "{1,{2,3}},4" the element
            // ends behind the second "}".
            case '{': {
                int level = 0;
                for (const char* p = b; p != e; ++p) {
                    if (*p == '{') ++level;
                    else if (*p == '}' && --level == 0) return p + 1;
                }
                return nullptr;
            }
            case '"': case '#': case '\'': case '`': return FindClose(b + 1, e, *b);
            case '[': return FindClose(b + 1, e, ']');
            case '(': return FindClose(b + 1, e, ')');
            case 'u': case 'U':
                // A time may hold a comma before its quality bits, so it has to run to the ")";
                // ending at the comma would split it in two.
                if (b + 1 != e && b[1] == '(') return FindClose(b + 2, e, ')');
                break;
            default: break;
        }
        const char* p = b;
        while (p != e && *p != ',' && !IsLineEnd(*p)) ++p;
        return p;
    }

    // The first character chooses the kind. The range still includes the delimiters, which is why
    // the calls below pass b + 1 and e - 1. It is not empty, since List refuses empty elements.
    size_t Element(const char* b, const char* e, int depth) {
        switch (*b) {
            case '{': {
                const size_t mark = w_.Mark();
                // "{}" is two characters long and skips List, which would refuse it as an empty
                // list; the Wrap below then writes an empty structure.
                if (e - b > 2 && List(b + 1, e - 1, depth + 1) == 0) return 0;
                return w_.Wrap(DataTag::kStructure, mark);
            }
            // Arrays can't be entered as text, so the "<...>" that DecodeToken writes is refused
            // here.
            case '<': case 'A': return 0;
            // Only the first letter counts, so "T" and "TRUE" both give true; the same goes for
            // "F".
            case 'T': return w_.PutBoolean(DataTag::kBoolean, true);
            case 'F': return w_.PutBoolean(DataTag::kBoolean, false);
            case '[': return Bits(b + 1, e - 1);
            case '+': {
                uint64_t v;
                return ParseDigits(b + 1, e, v) ? w_.PutUnsigned(DataTag::kUnsigned, v) : 0;
            }
            case 'f': return Float(b + 1, e);
            case '\'': return Octets(b + 1, e - 1);
            case '"': return Chars(DataTag::kVisibleString, b + 1, e - 1);
            case '#': return Chars(DataTag::kGeneralizedTime, b + 1, e - 1);
            case '`': return Chars(DataTag::kMmsString, b + 1, e - 1);
            case '!': {
                uint64_t v;
                // BCD is written as a signed integer, hence the upper limit of INT64_MAX.
                return ParseDigits(b + 1, e, v) && v <= uint64_t(INT64_MAX) ? w_.PutInteger(DataTag::kBcd, int64_t(v))
                                                                          : 0;
            }
            // Stands for the current time with all quality bits clear.
            case 't': return Utc(UtcTime::From(now_(), 0));
            case 'u': case 'U':
                // Without "(" this is no time; Integer then fails because "u" isn't a digit.
                if (e - b < 2 || b[1] != '(') return Integer(b, e);
                [[fallthrough]];
            case '(': {
                UtcTime t;
                // The whole text is passed on, opening included, since ParseUtcTime strips "u(" or
                // "(" itself.
                return ParseUtcTime(b, size_t(e - b), now_, t) ? Utc(t) : 0;
            }
            default: return Integer(b, e);
        }
    }

    size_t Integer(const char* b, const char* e) {
        bool negative = false;
        if (*b == '-') {
            negative = true;
            ++b;
        } else if (*b == ' ') {
            // One leading blank is accepted in place of a sign.
            ++b;
        }
        uint64_t v;
        if (!ParseDigits(b, e, v)) return 0;
        // The negative side reaches one further: 9223372036854775808 is accepted behind "-" but
        // not without it.
        if (negative ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX)) return 0;
        // Negating in unsigned arithmetic avoids the overflow that the smallest 64-bit number
        // would cause in signed arithmetic.
        const int64_t value = negative ? int64_t(0 - v) : int64_t(v);
        return w_.PutInteger(DataTag::kInteger, value);
    }

    // The reverse of DecodeBitString: "101" becomes 05 A0, five unused bits and the three digits
    // from the top. No digits at all give an empty bit string, more than 32768 a failure.
    size_t Bits(const char* b, const char* e) {
        const size_t count = size_t(e - b);
        if (count > 32768) return 0;
        std::vector<uint8_t> content(1 + (count + 7) / 8, 0);
        content[0] = uint8_t((8 - count % 8) % 8);
        for (size_t i = 0; i < count; ++i) {
            if (b[i] == '1') content[1 + i / 8] |= uint8_t(0x80 >> (i % 8));
            else if (b[i] != '0') return 0;
        }
        return w_.PutOctets(DataTag::kBitString, content);
    }

    size_t Float(const char* b, const char* e) {
        if (b == e) return 0;
        std::string number(b, e);
        // strtod would also take "nan", "inf" and hex notation; this keeps them out, so the "fnan"
        // that DecodeFloat can write is refused.
        if (number.find_first_not_of("+-.0123456789eE") != std::string::npos) return 0;
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        // The whole text has to be a number: in "1.5e" strtod stops before the "e", and the
        // element fails.
        if (end != number.c_str() + number.size()) return 0;
        // The value is sent in single precision whatever its text, so digits beyond a float's are
        // rounded away.
        const float f = float(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        // The exponent width 8 comes first, then the float with its highest byte first: 1.5 gives
        // 08 3F C0 00 00.
        const uint8_t content[5] = {8, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
        return w_.PutOctets(DataTag::kFloatingPoint, ByteView(content, 5));
    }

    size_t Octets(const char* b, const char* e) {
        const size_t bytes = size_t(e - b) / 2;  // a final odd digit is dropped
        if (bytes > 4096) return 0;
        std::vector<uint8_t> content(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            const int hi = HexValue(b[2 * i]), lo = HexValue(b[2 * i + 1]);
            if (hi < 0 || lo < 0) return 0;
            content[i] = uint8_t(hi << 4 | lo);
        }
        // The dropped digit still has to be a hex digit: '123' gives the one byte 12, while '12x'
        // fails.
        if ((e - b) % 2 && HexValue(e[-1]) < 0) return 0;
        return w_.PutOctets(DataTag::kOctetString, content);
    }

    // Takes the characters as they are, with no escapes and no check of their content.
    size_t Chars(uint8_t tag, const char* b, const char* e) {
        return w_.PutOctets(tag, ByteView(reinterpret_cast<const uint8_t*>(b), size_t(e - b)));
    }

    size_t Utc(const UtcTime& t) {
        const uint8_t content[8] = {uint8_t(t.seconds >> 24),  uint8_t(t.seconds >> 16), uint8_t(t.seconds >> 8),
                                    uint8_t(t.seconds),        uint8_t(t.fraction >> 16), uint8_t(t.fraction >> 8),
                                    uint8_t(t.fraction),       t.quality};
        return w_.PutOctets(DataTag::kUtcTime, ByteView(content, 8));
    }

    BerWriter& w_;
    NowFunction now_;
};

// ---- UTC time text ----------------------------------------------------------------------------

// Reads up to maxDigits digits; false when there is none.
bool ReadNumber(const char*& p, const char* e, int maxDigits, int& value) {
    int n = 0, v = 0;
    // Digits beyond the limit stay unread and fail the caller's next test: of the month in "123/"
    // two digits are taken, and the "3" is not the "/" expected.
    while (p != e && IsDigit(*p) && n < maxDigits) {
        v = v * 10 + (*p++ - '0');
        ++n;
    }
    value = v;
    return n > 0;
}

// Fraction digits after a ".", as units of 2^-24 of a second.
uint32_t FractionOf(const char*& p, const char* e) {
    double f = 0, scale = 0.1;
    while (p != e && IsDigit(*p)) {
        f += (*p++ - '0') * scale;
        scale /= 10;
    }
    // Rounds to the nearest unit: ".5" gives 8388608. A fraction that would round up to a full
    // second is held at the largest 24-bit value instead of carrying into the seconds.
    const double units = std::floor(f * 16777216.0 + 0.5);
    return units >= 16777215.0 ? 16777215u : uint32_t(units);
}

// Reads month/day/year, then optionally "_hour", ":minute", ":second" and ".fraction", each only
// behind the one before; parts left out count as 0. On failure out is unchanged, though p may have
// moved.
bool ParseDateForm(const char*& p, const char* e, UtcTime& out) {
    int month, day, year, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(p, e, 2, month) || p == e || *p++ != '/') return false;
    if (!ReadNumber(p, e, 2, day) || p == e || *p++ != '/') return false;
    if (!ReadNumber(p, e, 4, year)) return false;
    uint32_t fraction = 0;
    if (p != e && *p == '_') {
        ++p;
        if (!ReadNumber(p, e, 2, hour)) return false;
        if (p != e && *p == ':') {
            ++p;
            if (!ReadNumber(p, e, 2, minute)) return false;
            if (p != e && *p == ':') {
                ++p;
                if (!ReadNumber(p, e, 2, second)) return false;
                if (p != e && *p == '.') {
                    ++p;
                    fraction = FractionOf(p, e);
                }
            }
        }
    }
    // The month is tested first, so DaysInMonth is asked only about months 1 to 12.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The seconds have to fit 32 unsigned bits from 1970. Years are taken literally, so "01/02/24"
    // means the year 24 and is refused.
    if (seconds < 0 || seconds > int64_t(UINT32_MAX)) return false;
    out.seconds = uint32_t(seconds);
    out.fraction = fraction;
    return true;
}

}  // namespace

// Accepts the current time by name, a date, or seconds since 1970, each with optional quality bits
// and parentheses: "u(now)", "(u01/02/2024_12:00:00.5,[01000000])" or "1700000000.25". The clock
// is asked only for the named forms, and out is set only on success.
bool ParseUtcTime(const char* text, size_t length, NowFunction now, UtcTime& out) {
    const char* p = text;
    const char* e = text + length;
    bool open = false;
    if (p != e && (*p == 'u' || *p == 'U') && p + 1 != e && p[1] == '(') {
        p += 2;
        open = true;
    } else {
        if (p != e && *p == '(') {
            ++p;
            open = true;
        }
        while (p != e && *p == ' ') ++p;
        if (p != e && (*p == 'u' || *p == 'U')) ++p;
    }
    // An opened parenthesis has to close at the very end; it is cut off here so that the steps
    // below see only the content.
    if (open) {
        if (e == p || e[-1] != ')') return false;
        --e;
    }
    UtcTime t;
    static const char* const kNow[] = {"today", "TODAY", "now", "NOW"};
    bool named = false;
    for (const char* word : kNow) {
        const size_t n = std::strlen(word);
        // Compares only the beginning; what follows may be quality bits, and anything else, as in
        // "nowhere", fails at the final test.
        if (size_t(e - p) >= n && std::memcmp(p, word, n) == 0) {
            t = UtcTime::From((now ? now : &std::chrono::system_clock::now)(), 0);
            p += n;
            named = true;
            break;
        }
    }
    if (!named) {
        // Looks ahead over the first number without moving p: a "/" behind it means a date,
        // otherwise the number is taken as seconds.
        const char* q = p;
        while (q != e && IsDigit(*q)) ++q;
        if (q != e && *q == '/') {
            if (!ParseDateForm(p, e, t)) return false;
        } else {
            uint64_t seconds;
            if (!ParseDigits(p, q, seconds) || seconds > UINT32_MAX) return false;
            t.seconds = uint32_t(seconds);
            p = q;
            if (p != e && *p == '.') {
                ++p;
                t.fraction = FractionOf(p, e);
            }
        }
    }
    t.quality = 0;
    if (p != e && *p == ',') {
        ++p;
        if (p == e || *p++ != '[') return false;
        int bit = 0;
        while (p != e && *p != ']') {
            // Fewer than eight bits are allowed and fill from the top, so "[01]" gives 0x40; a
            // ninth one is refused.
            if ((*p != '0' && *p != '1') || bit >= 8) return false;
            if (*p == '1') t.quality |= uint8_t(0x80 >> bit);
            ++bit;
            ++p;
        }
        if (p == e) return false;
        ++p;
    }
    // Anything left over, such as a ")" without its opening, makes the text invalid.
    if (p != e) return false;
    out = t;
    return true;
}

// Returns true only for an access error, whose code goes to accessError while the buffer stays as
// it was. False covers both a decoded value and a malformed token, which differ only in the text.
// As the text is appended, out has to be terminated on entry.
bool DecodeValueText(ByteView token, char* out, size_t capacity, int* accessError) {
    TextOut text(out, capacity);
    BerToken t;
    if (!ReadSingleToken(token, t)) {
        text.Put("BERerr");
        return false;
    }
    if (t.tag == DataTag::kAccessError) {
        int64_t code;
        // A code that can't be read or doesn't fit an int is reported as -1.
        if (!DecodeInteger(t.content, code) || code < INT32_MIN || code > INT32_MAX) code = -1;
        if (accessError) *accessError = int(code);
        return true;
    }
    DecodeToken(t, text, 0);
    return false;
}

std::string DecodeValueText(ByteView token, size_t capacity, int* accessError) {
    // Filled with zeros, the string begins as an empty terminated text. The capacity includes the
    // terminator, and the string is shortened to the text afterwards. An access error leaves it
    // empty, so accessError has to be passed to recognise one.
    std::string out(capacity, '\0');
    DecodeValueText(token, out.data(), capacity, accessError);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The text may hold several values; "1,T" writes an integer and a boolean one behind the other
// with nothing around them. The result is their total size, or 0 for a failure or an empty text,
// in which case the writer holds what it held before.
size_t EncodeValueText(BerWriter& w, const char* text, size_t length, NowFunction now) {
    const size_t mark = w.Mark();
    TextEncoder encoder(w, now);
    if (encoder.List(text, text + length, 0) == 0) {
        w.RestoreTo(mark);  // the encoder only ever prepends
        return 0;
    }
    return w.Size() - mark;
}

size_t EncodeValueText(BerWriter& w, const std::string& text, NowFunction now) {
    return EncodeValueText(w, text.data(), text.size(), now);
}

}  // namespace Gateway::MmsStack
