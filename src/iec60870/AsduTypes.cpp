// The type identification and cause tables of the 101/104 ASDU codec.
#include <array>
#include <string>

#include "iec60870/C101Data.h"

namespace {

// The defaults are what a type without a row keeps: not handled, and one quality octet as its
// whole element.
struct TypeEntry {
    bool handled = false;
    C101Data::ElementLengths lengths{0, 1, 0};
};

// Value, quality and time-tag octets of each handled type; every other type is unknown and
// reads with the lengths 0, 1 and 0.
constexpr std::array<TypeEntry, 256> MakeTypeTable() {
    struct Row {
        uint8_t type, value, quality, timeTag;
    };
    // Each row is type, value, quality, time tag. Type 36 has 4, 1 and 7, so one element takes 12
    // octets without its object address. These lengths drive the offsets in C101Data, so a wrong
    // one shifts the objects after the first.
    constexpr Row rows[] = {
        {1, 0, 1, 0},   {2, 0, 1, 3},   {3, 0, 1, 0},   {4, 0, 1, 3},   {5, 1, 1, 0},   {6, 1, 1, 3},
        {7, 4, 1, 0},   {9, 2, 1, 0},   {10, 2, 1, 3},  {11, 2, 1, 0},  {12, 2, 1, 3},  {13, 4, 1, 0},
        {14, 4, 1, 3},  {15, 4, 1, 0},  {16, 4, 1, 3},  {30, 0, 1, 7},  {31, 0, 1, 7},  {32, 1, 1, 7},
        {33, 4, 1, 7},  {34, 2, 1, 7},  {35, 2, 1, 7},  {36, 4, 1, 7},  {37, 4, 1, 7},  {45, 0, 1, 0},
        {46, 0, 1, 0},  {47, 0, 1, 0},  {48, 2, 1, 0},  {49, 2, 1, 0},  {50, 4, 1, 0},  {51, 4, 0, 0},
        {58, 0, 1, 7},  {59, 0, 1, 7},  {60, 0, 1, 7},  {61, 2, 1, 7},  {62, 2, 1, 7},  {63, 4, 1, 7},
        {64, 4, 0, 7},  {70, 1, 0, 0},  {100, 1, 0, 0}, {101, 1, 0, 0}, {102, 0, 0, 0}, {103, 0, 0, 7},
        {104, 2, 0, 0}, {105, 1, 0, 0}, {106, 0, 0, 0}, {107, 2, 0, 7}, {110, 2, 1, 0}, {128, 4, 1, 0},
    };
    std::array<TypeEntry, 256> table{};
    // The type is a uint8_t, so the index cannot leave the 256 entries.
    for (const Row& r : rows) table[r.type] = TypeEntry{true, {r.value, r.quality, r.timeTag}};
    return table;
}

constexpr std::array<TypeEntry, 256> kTypes = MakeTypeTable();

bool InRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

}  // namespace

// The size test comes first, so a typeId of 256 or more gives false and never indexes the table.
bool C101Data::IsHandledType(uint32_t typeId) { return typeId < kTypes.size() && kTypes[typeId].handled; }

// The names are a list apart from the length table, so a new type needs an entry in both. Type 128
// is handled but has no name here and reads "type 128".
std::string C101Data::TypeName(uint32_t typeId) {
    struct Name {
        uint8_t type;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {1, "M_SP_NA_1"},   {2, "M_SP_TA_1"},   {3, "M_DP_NA_1"},   {4, "M_DP_TA_1"},   {5, "M_ST_NA_1"},
        {6, "M_ST_TA_1"},   {7, "M_BO_NA_1"},   {9, "M_ME_NA_1"},   {10, "M_ME_TA_1"},  {11, "M_ME_NB_1"},
        {12, "M_ME_TB_1"},  {13, "M_ME_NC_1"},  {14, "M_ME_TC_1"},  {15, "M_IT_NA_1"},  {16, "M_IT_TA_1"},
        {30, "M_SP_TB_1"},  {31, "M_DP_TB_1"},  {32, "M_ST_TB_1"},  {33, "M_BO_TB_1"},  {34, "M_ME_TD_1"},
        {35, "M_ME_TE_1"},  {36, "M_ME_TF_1"},  {37, "M_IT_TB_1"},  {45, "C_SC_NA_1"},  {46, "C_DC_NA_1"},
        {47, "C_RC_NA_1"},  {48, "C_SE_NA_1"},  {49, "C_SE_NB_1"},  {50, "C_SE_NC_1"},  {51, "C_BO_NA_1"},
        {58, "C_SC_TA_1"},  {59, "C_DC_TA_1"},  {60, "C_RC_TA_1"},  {61, "C_SE_TA_1"},  {62, "C_SE_TB_1"},
        {63, "C_SE_TC_1"},  {64, "C_BO_TA_1"},  {70, "M_EI_NA_1"},  {100, "C_IC_NA_1"}, {101, "C_CI_NA_1"},
        {102, "C_RD_NA_1"}, {103, "C_CS_NA_1"}, {104, "C_TS_NA_1"}, {105, "C_RP_NA_1"}, {106, "C_CD_NA_1"},
        {107, "C_TS_TA_1"}, {110, "P_ME_NA_1"},
    };
    for (const Name& n : kNames) {
        if (n.type == typeId) return n.name;
    }
    return "type " + std::to_string(typeId);
}

C101Data::ElementLengths C101Data::GetElementLengths(uint32_t typeId) {
    return typeId < kTypes.size() ? kTypes[typeId].lengths : ElementLengths{0, 1, 0};
}

// Answers from its own list, not from the time-tag lengths in the table: the commands 58 to 64
// carry seven tag octets there and still give false.
bool C101Data::IsTimeTaggedType(uint32_t t) {
    return t == 2 || t == 4 || t == 6 || t == 8 || t == 10 || t == 12 || t == 14 || InRange(t, 16, 19) ||
           InRange(t, 30, 32) || InRange(t, 34, 39);
}

// Short and long time tags map to the same untimed type: 14 and 36 both give 13. A type without a
// case comes back unchanged, so 13 stays 13.
uint8_t C101Data::GetUntimedTypeId(uint8_t t) {
    switch (t) {
        case 2: case 30: return 1;
        case 4: case 31: return 3;
        case 6: case 32: return 5;
        case 10: case 34: return 9;
        case 14: case 36: return 13;
        default: return t;
    }
}

bool C101Data::IsClass1Type(uint32_t t) {
    return InRange(t, 1, 4) || t == 30 || t == 31 || InRange(t, 45, 50) || InRange(t, 58, 60) || t == 70 ||
           t == 100 || t == 101 || t == 103 || t == 105 || t == 128;
}

// Three octets hold only milliseconds and minute; hour and date are not in the message.
bool C101Data::HasShortTimeTag() const { return GetElementLengths(GetTypeId()).timeTag == 3; }

// An empty message is never class 1; otherwise the type octet alone decides, not the cause.
bool C101Data::IsClass1Data() const { return !IsEmpty() && IsClass1Type(GetRawTypeId()); }

// Returns 0 both for a message too short to hold a cause and for a cause outside the list, so
// callers cannot tell the two apart.
uint8_t C101Data::GetCot() const {
    if (messageLength_ < 3) return 0;
    const uint8_t c = messageBuffer_[2];
    // The octet is compared whole, flag bits included: 71 is 0x47 and 74 is 0x4A, the causes 7 and
    // 10 with the negative-confirm bit 0x40 set.
    const bool known = c == 1 || c == 3 || c == 4 || InRange(c, 6, 12) || InRange(c, 20, 37) || c == 71 || c == 74;
    return known ? c : 0;
}
