// The type identification and cause tables of the 101/104 ASDU codec.
#include <array>

#include "iec60870/C101Data.h"

namespace {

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
    for (const Row& r : rows) table[r.type] = TypeEntry{true, {r.value, r.quality, r.timeTag}};
    return table;
}

constexpr std::array<TypeEntry, 256> kTypes = MakeTypeTable();

bool InRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

}  // namespace

bool C101Data::IsHandledType(uint32_t typeId) { return typeId < kTypes.size() && kTypes[typeId].handled; }

C101Data::ElementLengths C101Data::GetElementLengths(uint32_t typeId) {
    return typeId < kTypes.size() ? kTypes[typeId].lengths : ElementLengths{0, 1, 0};
}

bool C101Data::IsTimeTaggedType(uint32_t t) {
    return t == 2 || t == 4 || t == 6 || t == 8 || t == 10 || t == 12 || t == 14 || InRange(t, 16, 19) ||
           InRange(t, 30, 32) || InRange(t, 34, 39);
}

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

bool C101Data::HasShortTimeTag() const { return GetElementLengths(GetTypeId()).timeTag == 3; }

bool C101Data::IsClass1Data() const { return !IsEmpty() && IsClass1Type(GetRawTypeId()); }

uint8_t C101Data::GetCot() const {
    if (messageLength_ < 3) return 0;
    const uint8_t c = messageBuffer_[2];
    const bool known = c == 1 || c == 3 || c == 4 || InRange(c, 6, 12) || InRange(c, 20, 37) || c == 71 || c == 74;
    return known ? c : 0;
}
