#pragma once
// What the simulation history records of one web object, and a change of its replay flags.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simhist {

// One recorded object of a snapshot ("values.json").
struct SnapshotEntry {
    std::string id;     // the web object's identifier
    std::string vtype;  // "DI", "AI", "CI", "DO" or "AO"
    double value = 0.0;
    uint32_t bits = 0;   // quality bits
    int64_t ts_us = 0;   // microseconds since 1970-01-01 00:00:00 UTC
    bool apply = true;   // a replay writes this entry into the gateway
    bool assert = false; // a regression run checks the gateway's value against it
};

// A change of the flags of every entry with this id; an absent flag stays as it is.
struct EntryPatch {
    std::string id;
    std::optional<bool> apply;
    std::optional<bool> assert;
};

// The names the web server uses for the same records.
using ValueEntry = SnapshotEntry;
using ValuePatch = EntryPatch;

}  // namespace simhist
