// The type description of get-data-definition: one line per item of a TypeSpecification.
#include "mmsstack/MmsTypes.h"
#include "mmsstack/ValueText.h"

#include <cstdio>
#include <string>

namespace Gateway::MmsStack {

namespace {

// Walks a BER type specification from the outside in and appends its text to the caller's buffer,
// one Describe call per nested type. Each write goes behind what the buffer already holds, so the
// lines written before a malformed part stay readable. A false result is handed straight up
// through Structure and Array, and the error line is therefore the last one written.
class Describer {
public:
    Describer(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

    // Writes one line through a working text of 512 bytes.
    template <class... Args>
    void Line(const char* format, Args... args) {
        // A text without arguments is appended as it stands, so it is neither read as a format nor
        // held to the size of the working text.
        if constexpr (sizeof...(Args) == 0) {
            BoundedAppend(out_, format, capacity_);
        } else {
            char work[512];
            // A long component or type name is cut at 511 characters; the line end is appended
            // separately and so survives the cut.
            std::snprintf(work, sizeof work, format, args...);
            BoundedAppend(out_, work, capacity_);
        }
        BoundedAppend(out_, "\n", capacity_);
    }
    void Text(const char* text) { BoundedAppend(out_, text, capacity_); }

    // false when the description ended at a malformed part.
    bool Describe(ByteView spec, int depth) {
        BerToken t;
        // The depth is tested before parsing, which bounds the recursion on deeply nested input.
        // Both failures share one line that shows the first byte, or 00 for an empty
        // specification.
        if (depth >= kMaxNesting || !ReadSingleToken(spec, t)) {
            Line("?unk tag: %02x?", spec.empty() ? 0 : spec[0]);
            return false;
        }
        const char* type = "type";
        int64_t n = 0;
        bool b = false;
        switch (t.tag) {
            case TypeTag::kTypeName: return TypeName(t.content);
            case TypeTag::kArray: return Array(t.content, depth);
            case TypeTag::kStructure: return Structure(t.content, depth);
            case TypeTag::kBoolean: Line("%s bool", type); return true;
            case TypeTag::kGeneralizedTime: Line("%s generalizedTime", type); return true;
            case TypeTag::kObjId: Line("%s objectId", type); return true;
            case TypeTag::kUtcTime: Line("%s utcTime", type); return true;
            case TypeTag::kBinaryTime:
                // The content is a flag: true stands for the 6-byte form with a date, false for
                // the 4-byte form. A break, here and in the sized kinds below, leads to the
                // unknown-tag line behind the switch.
                if (!DecodeBoolean(t.content, b)) break;
                Line("%s binaryTime-%d", type, b ? 6 : 4);
                return true;
            case TypeTag::kFloatingPoint: return Float(t.content);
            case TypeTag::kReal: return Real(t.content);
            case TypeTag::kBitString: case TypeTag::kInteger: case TypeTag::kUnsigned:
            case TypeTag::kOctetString: case TypeTag::kVisibleString: case TypeTag::kBcd:
            case TypeTag::kMmsString:
                if (!DecodeInteger(t.content, n)) break;
                Sized(t.tag, n);
                return true;
            default: break;
        }
        Line("?unk tag: %02x?", t.tag);
        return false;
    }

private:
    // Lengths are printed signed because a negative one means "variable up to": a visible string
    // of at most 255 characters gives "type visibleString -255". The default branch is the MMS
    // string, the one sized tag left that Describe passes in.
    void Sized(uint8_t tag, int64_t n) {
        const char* type = "type";
        switch (tag) {
            case TypeTag::kBitString: Line("%s bitString %d", type, int(n)); break;
            case TypeTag::kInteger: Line("%s integer %u", type, unsigned(n)); break;
            case TypeTag::kUnsigned: Line("%s unsigned %u", type, unsigned(n)); break;
            case TypeTag::kOctetString: Line("%s octetString %d", type, int(n)); break;
            case TypeTag::kVisibleString: Line("%s visibleString %d", type, int(n)); break;
            case TypeTag::kBcd: Line("%s bcd %u", type, unsigned(n)); break;
            default: Line("%s mmsString %d", type, int(n)); break;
        }
    }

    // Writes a reference to a named type instead of its structure: tag 0x80 as the plain name,
    // 0x82 with "@" in front, 0xA1 as "domain/item". A name that can't be read becomes "?" and
    // still counts as success, so the rest of the description goes on.
    bool TypeName(ByteView content) {
        BerToken name;
        std::string text = "?";
        if (ReadSingleToken(content, name)) {
            if (name.tag == 0x80 || name.tag == 0x82) {
                text.assign(reinterpret_cast<const char*>(name.content.data), name.content.size);
                if (name.tag == 0x82) text.insert(0, "@");
            } else if (name.tag == 0xA1) {
                BerReader r(name.content);
                BerToken domain, item;
                if (r.Next(domain) && r.Next(item) && r.AtEnd())
                    text.assign(reinterpret_cast<const char*>(domain.content.data), domain.content.size)
                        .append("/")
                        .append(reinterpret_cast<const char*>(item.content.data), item.content.size);
            }
        }
        Line("%s typeNameobjName %s", "type", text.c_str());
        return true;
    }

    // Needs the element count before the element type, and the element type as the last part. The
    // count starts at -1 so that a type arriving first, or a negative count, is refused. An array
    // of 4 booleans gives "type < numElements: 4 <", "elementType type bool" and ">>".
    bool Array(ByteView content, int depth) {
        BerReader r(content);
        BerToken t;
        int64_t elements = -1;
        while (r.Next(t)) {
            if (t.tag == 0x80) continue;  // packed
            if (t.tag == 0x81 && DecodeInteger(t.content, elements)) continue;
            if (t.tag == 0xA2 && elements >= 0 && r.AtEnd()) {
                Line("%s < numElements: %d <", "type", int(elements));
                // No line end here: the first line of the element's own description continues this
                // one.
                Text("elementType ");
                if (!Describe(t.content, depth + 1)) return false;
                Line(">>");
                return true;
            }
            break;
        }
        Line("%s < BAD ARRAY: %02x <", "type", t.tag);
        return false;
    }

    // The outer parts are checked before the first line is written, but the components one by one,
    // so an error in the third component follows the text of the first two.
    bool Structure(ByteView content, int depth) {
        BerReader r(content);
        BerToken t;
        bool ok = r.Next(t);
        if (ok && t.tag == 0x80) ok = r.Next(t);  // packed
        if (!ok || t.tag != 0xA1 || !r.AtEnd()) {
            Line("BAD STRUCT: %02x", ok ? t.tag : 0);
            return false;
        }
        Line("%s struc {", "type");
        Line("comps {");
        BerReader components(t.content);
        while (!components.AtEnd()) {
            BerToken component;
            if (!components.Next(component) || component.tag != 0x30) {
                Line("BAD STRUCT SEQUENCE: %02x", component.tag);
                return false;
            }
            BerReader parts(component.content);
            BerToken part;
            bool have = parts.Next(part);
            // The name is optional; without it the component begins directly with its type and no
            // name line is written.
            if (have && part.tag == 0x80) {
                const std::string name(reinterpret_cast<const char*>(part.content.data), part.content.size);
                Line("name %s,", name.c_str());
                have = parts.Next(part);
            }
            if (!have || part.tag != 0xA1 || !parts.AtEnd()) {
                Line("BAD STR COMP: %02x", have ? part.tag : 0);
                return false;
            }
            if (!Describe(part.content, depth + 1)) return false;
        }
        // Two closing lines, the first for "comps {" and the second for "struc {".
        Line("}");
        Line("}");
        return true;
    }

    // Takes exactly two integers, the format width and then the exponent width, which is the order
    // EncodeTypeSpec leaves in the buffer.
    bool Float(ByteView content) {
        BerReader r(content);
        BerToken width, exponent;
        int64_t w = 0, e = 0;
        if (!r.Next(width) || !r.Next(exponent) || !r.AtEnd() || !DecodeInteger(width.content, w) ||
            !DecodeInteger(exponent.content, e)) {
            Line("?unk tag: %02x?", TypeTag::kFloatingPoint);
            return false;
        }
        Line("%s floating-point {", "type");
        Line("format-width: %d,", int(w));
        Line("exponent-width: %d }", int(e));
        return true;
    }

    // Collects base, exponent and mantissa first and prints afterwards, so a failure at the third
    // number leaves no half-written block in front of the error line.
    bool Real(ByteView content) {
        BerReader r(content);
        int64_t v[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            BerToken t;
            if (!r.Next(t) || !DecodeInteger(t.content, v[i])) {
                Line("?unk tag: %02x?", TypeTag::kReal);
                return false;
            }
        }
        Line("%s real {", "type");
        Line("base: %d,", int(v[0]));
        Line("exponent: %d,", int(v[1]));
        Line("mantissa: %d }", int(v[2]));
        return true;
    }

    // Borrowed from the caller and already terminated on entry, since BoundedAppend looks for the
    // terminator to find where to write.
    char* out_;
    size_t capacity_;
};

}  // namespace

// The result of Describe is dropped: a caller learns of a malformed specification only from the
// error line in the text. Text already in the definition is kept and continued.
void AppendTypeDescription(ByteView typeSpecification, char* definition, size_t capacity) {
    Describer(definition, capacity).Describe(typeSpecification, 0);
}

}  // namespace Gateway::MmsStack
