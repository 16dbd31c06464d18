/*
 * Turns the model's type numbers and value kinds into the stack's type descriptions and holds the
 * property sets for each sort of node. Lookups by TypeIndex or ValueKind end in UaTypeOfIndex,
 * which searches one row table and answers null for a number without a row. The property sets are
 * maps built on the first call and handed out by reference, so callers share one copy. All but the
 * cabinet instance's set pass through WithCommon, which adds the four properties they share.
 */
#include "opcua/TypeTables.h"

namespace Gateway::Protocol::OpcUa {

namespace {

// The model's type index -> the stack's type table, one row per index.
struct TypeRow {
    TypeIndex index;
    int stackIndex;
};
// The two columns are equal today, but lookups go through the rows, so a stack table with another
// order needs a change only in the right-hand column.
constexpr TypeRow kTypeRows[] = {
    {TypeIndex::Boolean, 0}, {TypeIndex::SByte, 1}, {TypeIndex::Byte, 2},    {TypeIndex::Int16, 3},
    {TypeIndex::UInt16, 4},  {TypeIndex::Int32, 5}, {TypeIndex::UInt32, 6},  {TypeIndex::Int64, 7},
    {TypeIndex::UInt64, 8},  {TypeIndex::Float, 9}, {TypeIndex::Double, 10}, {TypeIndex::String, 11},
};

// Takes the map by value and extends that copy. emplace keeps an entry that is already there, so a
// caller's own type for one of these names would win.
PropertyTypes WithCommon(PropertyTypes more) {
    more.emplace("Type", TypeIndex::String);
    more.emplace("FeederIdx", TypeIndex::UInt16);
    more.emplace("FeederCtx", TypeIndex::String);
    more.emplace("Pos", TypeIndex::Int16);
    return more;
}

}  // namespace

const UA_DataType* UaType(TypeIndex index) { return UaTypeOfIndex(static_cast<int>(index)); }

const UA_DataType* UaTypeOfIndex(int index) {
    for (const TypeRow& row : kTypeRows)
        if (static_cast<int>(row.index) == index) return &UA_TYPES[row.stackIndex];
    return nullptr;
}

const UA_DataType* UaTypeOfKind(ValueKind kind) {
    switch (kind) {
        case ValueKind::DI: return UaType(TypeIndex::Byte);
        case ValueKind::CN: return UaType(TypeIndex::UInt32);
        case ValueKind::AI: return UaType(TypeIndex::Double);
        case ValueKind::TX: return UaType(TypeIndex::String);
    }
    // Reached only with a number cast to ValueKind that is none of the four.
    return nullptr;
}

const PropertyTypes& VariablePropertyTypes() {
    static const PropertyTypes types = WithCommon({{"OffTxt", TypeIndex::String},
                                                   {"OnTxt", TypeIndex::String},
                                                   {"InUse", TypeIndex::Boolean},
                                                   {"Unit", TypeIndex::String},
                                                   {"Flags", TypeIndex::UInt32},
                                                   {"Value", TypeIndex::Double},
                                                   {"AlarmLow", TypeIndex::Double},
                                                   {"AlarmHigh", TypeIndex::Double},
                                                   {"AlarmValidTime", TypeIndex::String},
                                                   {"Periodic", TypeIndex::Boolean}});
    return types;
}

const PropertyTypes& CabinetPropertyTypes() {
    static const PropertyTypes types = WithCommon({{"Longitude", TypeIndex::String},
                                                   {"Latitude", TypeIndex::String},
                                                   {"ControllerId", TypeIndex::String},
                                                   {"RulesTimezone", TypeIndex::String},
                                                   {"Version", TypeIndex::String}});
    return types;
}

// Does not go through WithCommon: the shared four come with the feeder's set, which the instance
// gets beside this one.
const PropertyTypes& CabinetInstanceProperties() {
    static const PropertyTypes types = {{"Longitude", TypeIndex::Double},      {"Latitude", TypeIndex::Double},
                                        {"ControllerId", TypeIndex::String},   {"RulesTimezone", TypeIndex::String},
                                        {"Version", TypeIndex::String},        {"AppStartCount", TypeIndex::UInt32},
                                        {"PeriodicDataIntervalSeconds", TypeIndex::UInt32},
                                        {"FwVersion", TypeIndex::String}};
    return types;
}

const PropertyTypes& FeederPropertyTypes() {
    // The empty map leaves just the four shared properties.
    static const PropertyTypes types = WithCommon({});
    return types;
}

const PropertyTypes& OutputPropertyTypes() {
    static const PropertyTypes types = WithCommon({{"FeedbackId", TypeIndex::UInt32}});
    return types;
}

}  // namespace Gateway::Protocol::OpcUa
