#pragma once
// MMS names shared by the codec, the client interface and the simulated IED: the identifier
// octets of Data and TypeSpecification, the DataAccessError list and object names.
#include <cstdint>
#include <string>

namespace Gateway::MmsStack {

// Identifier octets of the Data choice (context tags; arrays and structures are constructed).
namespace DataTag {
constexpr uint8_t kAccessError = 0x80;  // failure [0] of an AccessResult
constexpr uint8_t kArray = 0xA1;
constexpr uint8_t kStructure = 0xA2;
constexpr uint8_t kBoolean = 0x83;
constexpr uint8_t kBitString = 0x84;
constexpr uint8_t kInteger = 0x85;
constexpr uint8_t kUnsigned = 0x86;
constexpr uint8_t kFloatingPoint = 0x87;
constexpr uint8_t kReal = 0xA8;
constexpr uint8_t kOctetString = 0x89;
constexpr uint8_t kVisibleString = 0x8A;
constexpr uint8_t kGeneralizedTime = 0x8B;
constexpr uint8_t kBinaryTime = 0x8C;
constexpr uint8_t kBcd = 0x8D;
constexpr uint8_t kBooleanArray = 0x8E;
constexpr uint8_t kObjId = 0x8F;
constexpr uint8_t kMmsString = 0x90;
constexpr uint8_t kUtcTime = 0x91;
}  // namespace DataTag

// Identifier octets of TypeSpecification and TypeDescription.
namespace TypeTag {
constexpr uint8_t kTypeName = 0xA0;
constexpr uint8_t kArray = 0xA1;
constexpr uint8_t kStructure = 0xA2;
constexpr uint8_t kBoolean = 0x83;
constexpr uint8_t kBitString = 0x84;
constexpr uint8_t kInteger = 0x85;
constexpr uint8_t kUnsigned = 0x86;
constexpr uint8_t kFloatingPoint = 0xA7;
constexpr uint8_t kReal = 0xA8;
constexpr uint8_t kOctetString = 0x89;
constexpr uint8_t kVisibleString = 0x8A;
constexpr uint8_t kGeneralizedTime = 0x8B;
constexpr uint8_t kBinaryTime = 0x8C;
constexpr uint8_t kBcd = 0x8D;
constexpr uint8_t kObjId = 0x8F;
constexpr uint8_t kMmsString = 0x90;
constexpr uint8_t kUtcTime = 0x91;
}  // namespace TypeTag

// DataAccessError codes of MMS.
enum class DataAccessError : int {
    ObjectInvalidated = 0,
    HardwareFault = 1,
    TemporarilyUnavailable = 2,
    ObjectAccessDenied = 3,
    ObjectUndefined = 4,
    InvalidAddress = 5,
    TypeUnsupported = 6,
    TypeInconsistent = 7,
    ObjectAttributeInconsistent = 8,
    ObjectAccessUnsupported = 9,
    ObjectNonExistent = 10,
    ObjectValueInvalid = 11,
};

// "object-invalidated" ... "object-value-invalid"; "unknown" for any other code.
const char* DataAccessErrorName(int code);

// An MMS object name: VMD-specific, domain-specific or association-specific.
struct ObjectName {
    enum class Scope { Vmd, Domain, Association };
    Scope scope = Scope::Vmd;
    std::string domain;  // domain-specific names only
    std::string item;

    static ObjectName Vmd(std::string name) { return {Scope::Vmd, {}, std::move(name)}; }
    static ObjectName Domain(std::string domain, std::string item) {
        return {Scope::Domain, std::move(domain), std::move(item)};
    }
    static ObjectName Association(std::string name) { return {Scope::Association, {}, std::move(name)}; }
    bool operator==(const ObjectName& o) const {
        return scope == o.scope && domain == o.domain && item == o.item;
    }
    bool operator!=(const ObjectName& o) const { return !(*this == o); }
    bool operator<(const ObjectName& o) const;

    // "name", "domain/item" or "@name".
    std::string Text() const;
    // Reads the text form back: "@name" is association-specific, "domain/item" domain-specific,
    // anything else VMD-specific. Returns false for an empty name or an empty part.
    static bool Parse(const std::string& text, ObjectName& out);
};

}  // namespace Gateway::MmsStack
