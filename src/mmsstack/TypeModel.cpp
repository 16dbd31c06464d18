/*
 * Turns a TypeSpec tree into its BER type specification or into an empty value, and checks
 * received values against such a tree. TagsOf supplies the tags for all three, so a kind is
 * encoded and checked with the same pair. The two encoders recurse through the element type and
 * the components and work from back to front, because BerWriter puts new bytes in front of those
 * it holds and Wrap then adds a header before everything written since a mark. DataFitsType
 * recurses over the same tree but reads forwards.
 */
#include "mmsstack/TypeModel.h"

#include "mmsstack/MmsTypes.h"

#include <cstdlib>

namespace Gateway::MmsStack {

namespace {

// The first tag heads the kind in a type specification, the second heads a value of that kind;
// EncodeTypeSpec uses the one, EncodeDefaultData and DataFitsType the other.
struct KindTags {
    uint8_t type;
    uint8_t data;
};

KindTags TagsOf(TypeSpec::Kind kind) {
    using K = TypeSpec::Kind;
    // There is no default branch, so a compiler can warn when a new kind is added to the
    // enumeration without its tags.
    switch (kind) {
        case K::Array: return {TypeTag::kArray, DataTag::kArray};
        case K::Structure: return {TypeTag::kStructure, DataTag::kStructure};
        case K::Boolean: return {TypeTag::kBoolean, DataTag::kBoolean};
        case K::BitString: return {TypeTag::kBitString, DataTag::kBitString};
        case K::Integer: return {TypeTag::kInteger, DataTag::kInteger};
        case K::Unsigned: return {TypeTag::kUnsigned, DataTag::kUnsigned};
        case K::FloatingPoint: return {TypeTag::kFloatingPoint, DataTag::kFloatingPoint};
        case K::OctetString: return {TypeTag::kOctetString, DataTag::kOctetString};
        case K::VisibleString: return {TypeTag::kVisibleString, DataTag::kVisibleString};
        case K::GeneralizedTime: return {TypeTag::kGeneralizedTime, DataTag::kGeneralizedTime};
        case K::BinaryTime: return {TypeTag::kBinaryTime, DataTag::kBinaryTime};
        case K::Bcd: return {TypeTag::kBcd, DataTag::kBcd};
        case K::ObjId: return {TypeTag::kObjId, DataTag::kObjId};
        case K::MmsString: return {TypeTag::kMmsString, DataTag::kMmsString};
        case K::UtcTime: return {TypeTag::kUtcTime, DataTag::kUtcTime};
    }
    // Reached only by a number cast to Kind that is none of its enumerators.
    return {0, 0};
}

}  // namespace

// For leaf kinds these are the words Describer prints behind "type", except that a binary time
// carries no "-4" or "-6" here.
const char* KindName(TypeSpec::Kind kind) {
    using K = TypeSpec::Kind;
    switch (kind) {
        case K::Array: return "array";
        case K::Structure: return "struc";
        case K::Boolean: return "bool";
        case K::BitString: return "bitString";
        case K::Integer: return "integer";
        case K::Unsigned: return "unsigned";
        case K::FloatingPoint: return "floating-point";
        case K::OctetString: return "octetString";
        case K::VisibleString: return "visibleString";
        case K::GeneralizedTime: return "generalizedTime";
        case K::BinaryTime: return "binaryTime";
        case K::Bcd: return "bcd";
        case K::ObjId: return "objectId";
        case K::MmsString: return "mmsString";
        case K::UtcTime: return "utcTime";
    }
    return "?";
}

size_t EncodeTypeSpec(BerWriter& w, const TypeSpec& type) {
    using K = TypeSpec::Kind;
    const size_t mark = w.Mark();
    const uint8_t tag = TagsOf(type.kind).type;
    switch (type.kind) {
        case K::Array: {
            // The mark limits the 0xA2 header to the element type. The count is written afterwards
            // and so lands in front of it, giving 81 01 04 A2 ... for four elements, the order
            // Describer's Array insists on.
            const size_t inner = w.Mark();
            if (!type.element.empty()) EncodeTypeSpec(w, type.element.front());
            w.Wrap(0xA2, inner);  // elementType
            w.PutUnsigned(0x81, type.elements);
            return w.Wrap(tag, mark);
        }
        case K::Structure: {
            const size_t list = w.Mark();
            // Going from the last component to the first leaves them in their declared order.
            for (auto it = type.components.rbegin(); it != type.components.rend(); ++it) {
                const size_t component = w.Mark();
                const size_t typeMark = w.Mark();
                // The type goes in before the name because the name has to stand in front of it
                // inside the 0x30 sequence.
                EncodeTypeSpec(w, it->type);
                w.Wrap(0xA1, typeMark);  // componentType
                if (!it->name.empty()) w.PutString(0x80, it->name);
                w.Wrap(0x30, component);
            }
            w.Wrap(0xA1, list);  // components
            return w.Wrap(tag, mark);
        }
        case K::Boolean: case K::GeneralizedTime: case K::ObjId: case K::UtcTime:
            // Nothing was written since the mark, so this yields a bare tag with length 0.
            return w.Wrap(tag, mark);  // NULL content
        case K::BinaryTime: return w.PutBoolean(tag, type.size == 6);
        case K::FloatingPoint:
            // The exponent width is written first so that the format width is read first: 32, then
            // 8 for a single-precision value.
            w.PutInteger(0x02, type.exponentWidth);
            w.PutInteger(0x02, type.size);
            return w.Wrap(tag, mark);
        // The size itself is the content, with its sign: a negative length keeps its meaning of
        // "variable up to".
        default: return w.PutInteger(tag, type.size);
    }
}

size_t EncodeDefaultData(BerWriter& w, const TypeSpec& type) {
    using K = TypeSpec::Kind;
    const size_t mark = w.Mark();
    const uint8_t tag = TagsOf(type.kind).data;
    switch (type.kind) {
        case K::Array:
            // Each copy is the same, so the direction doesn't matter here; structures below need
            // the reversed order. An array without an element type becomes an empty array.
            for (uint32_t i = 0; i < type.elements && !type.element.empty(); ++i) EncodeDefaultData(w, type.element[0]);
            return w.Wrap(tag, mark);
        case K::Structure:
            for (auto it = type.components.rbegin(); it != type.components.rend(); ++it) EncodeDefaultData(w, it->type);
            return w.Wrap(tag, mark);
        case K::Boolean: return w.PutBoolean(tag, false);
        case K::BitString: {
            // A variable bit string is given its full length. For -13 that is 13 bits: two zero
            // bytes behind a first byte of 3 unused bits. The outer remainder turns 8 into 0 when
            // the bits fill whole bytes.
            const size_t bits = size_t(std::abs(type.size));
            Bytes content(1 + (bits + 7) / 8, 0);
            content[0] = uint8_t((8 - bits % 8) % 8);
            return w.PutOctets(tag, content);
        }
        case K::Integer: case K::Unsigned: case K::Bcd: return w.PutInteger(tag, 0);
        case K::FloatingPoint: {
            // The first byte is the exponent width, 11 for double and 8 for single precision,
            // followed by the bytes of 0.0.
            const Bytes content = type.size == 64 ? Bytes{11, 0, 0, 0, 0, 0, 0, 0, 0} : Bytes{8, 0, 0, 0, 0};
            return w.PutOctets(tag, content);
        }
        case K::OctetString: {
            // A fixed length is filled with zero bytes; a variable or unset one gives an empty
            // string.
            const Bytes content(type.size > 0 ? size_t(type.size) : 0, 0);
            return w.PutOctets(tag, content);
        }
        case K::BinaryTime: return w.PutOctets(tag, Bytes(type.size == 6 ? 6 : 4, 0));
        case K::UtcTime: return w.PutOctets(tag, Bytes(8, 0));
        // An object identifier has at least one content byte, so it can't be left empty like a
        // string.
        case K::ObjId: return w.PutOctets(tag, Bytes{0x2B});
        default: return w.Wrap(tag, mark);  // empty strings
    }
}

// Compares the tag first and then the content by the rules of the kind. Arrays and structures call
// it again for each member, and one member that doesn't fit refuses the whole value.
bool DataFitsType(ByteView data, const TypeSpec& type) {
    using K = TypeSpec::Kind;
    BerToken t;
    if (!ReadSingleToken(data, t) || t.tag != TagsOf(type.kind).data) return false;
    const ByteView c = t.content;
    const auto withinSize = [&](size_t n) {
        // Size 0 accepts any length, a positive size that length exactly, and a negative one up to
        // its amount: -255 accepts 0 to 255. The cast before the negation keeps the smallest
        // 32-bit number from overflowing.
        return type.size >= 0 ? n == size_t(type.size) || type.size == 0 : n <= size_t(-int64_t(type.size));
    };
    switch (type.kind) {
        case K::Array:
        case K::Structure: {
            BerReader r(c);
            size_t i = 0;
            BerToken e;
            while (!r.AtEnd()) {
                if (!r.Next(e)) return false;
                const TypeSpec* expected = nullptr;
                if (type.kind == K::Array) expected = type.element.empty() ? nullptr : &type.element[0];
                else if (i < type.components.size()) expected = &type.components[i].type;
                // A member beyond the last component has no expected type and is refused here; a
                // missing one shows in the count behind the loop.
                if (expected == nullptr || !DataFitsType(e.whole, *expected)) return false;
                ++i;
            }
            return type.kind == K::Array ? i == type.elements : i == type.components.size();
        }
        case K::BitString: {
            if (c.size == 0 || c[0] > 7) return false;
            return withinSize((c.size - 1) * 8 - c[0]);
        }
        case K::OctetString: case K::VisibleString: case K::MmsString: return withinSize(c.size);
        case K::Boolean: return c.size == 1;
        case K::FloatingPoint: return c.size == 5 || c.size == 9;
        case K::UtcTime: return c.size == 8;
        case K::BinaryTime: return c.size == 4 || c.size == 6;
        case K::Integer: {
            int64_t v;
            if (!DecodeInteger(c, v)) return false;
            if (type.size <= 0 || type.size >= 64) return true;
            // A width of 8 gives a limit of 128 and accepts -128 to 127. Widths of 64 and more
            // were let through above, since the decoded value fits them by its own type.
            const int64_t limit = int64_t(1) << (type.size - 1);
            return v >= -limit && v < limit;
        }
        case K::Unsigned: {
            uint64_t v;
            // A set top bit in the first byte makes a BER integer negative, so 200 has to come as
            // 00 C8; C8 alone is refused.
            if (!DecodeUnsigned(c, v) || (c[0] & 0x80)) return false;
            return type.size <= 0 || type.size >= 64 || v < (uint64_t(1) << type.size);
        }
        // Generalized times, BCD values and object identifiers are checked by their tag alone.
        default: return true;
    }
}

}  // namespace Gateway::MmsStack
