#pragma once
// MMS type specifications as values: built by the simulated IED from its model and encoded for
// get-variable-access-attributes; AppendTypeDescription reads the encoding back as text.
#include "mmsstack/Ber.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

struct TypeComponent;

struct TypeSpec {
    enum class Kind {
        Array, Structure, Boolean, BitString, Integer, Unsigned, FloatingPoint, OctetString,
        VisibleString, GeneralizedTime, BinaryTime, Bcd, ObjId, MmsString, UtcTime
    };
    Kind kind = Kind::Boolean;
    // Bit-string bits, integer, unsigned and bcd widths, string lengths (negative: variable up
    // to that length), floating-point format width, binary time 6 with date and 4 without.
    int32_t size = 0;
    int32_t exponentWidth = 8;            // floating point
    uint32_t elements = 0;                // arrays
    std::vector<TypeSpec> element;        // arrays: exactly one element type
    std::vector<TypeComponent> components;  // structures

    static TypeSpec Leaf(Kind kind, int32_t size = 0) {
        TypeSpec t;
        t.kind = kind;
        t.size = size;
        return t;
    }
};

struct TypeComponent {
    std::string name;
    TypeSpec type;
};

// Writes the TypeSpecification in front of what w holds; returns its size.
size_t EncodeTypeSpec(BerWriter& w, const TypeSpec& type);

// Writes the Data value of a type that holds nothing: false, 0, empty strings, a zero time.
size_t EncodeDefaultData(BerWriter& w, const TypeSpec& type);

// True when the Data token is a value of the type (strings and bit-strings within their size).
bool DataFitsType(ByteView data, const TypeSpec& type);

// The kind's name as the type description writes it ("bool", "integer", "struc", ...).
const char* KindName(TypeSpec::Kind kind);

}  // namespace Gateway::MmsStack
