#include "webformula/SimHistSnapshot.h"

#include "webformula/SimHistFiles.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace simhist {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Unsigned 32 bits of a number: an integer keeps its low 32 bits, a floating-point number is
// truncated (the integer part's low 32 bits; 0 when it is not finite or out of range).
uint32_t Bits(const json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
        return static_cast<uint32_t>(static_cast<int64_t>(d));
    }
    if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<uint32_t>(v.get<int64_t>());
    if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
    return v.get<uint32_t>();  // raises "type must be number"
}

int64_t Microseconds(const json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return v.get<int64_t>();  // raises "type must be number" for what is no number
}

double Value(const json& v) {
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();  // written for a value that was not finite
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();  // raises "type must be number" for what is no number
}

bool ReadEntriesDocument(const fs::path& snapshotDir, json& document) {
    return ReadJsonFile(snapshotDir / kValuesFile, document) && document.is_object() &&
           document.contains("entries") && document["entries"].is_array();
}

}  // namespace

std::vector<SnapshotEntry> ReadSnapshotValues(const fs::path& snapshotDir) {
    json document;
    if (!ReadEntriesDocument(snapshotDir, document)) return {};
    std::vector<SnapshotEntry> entries;
    entries.reserve(document["entries"].size());
    for (const json& element : document["entries"]) {
        SnapshotEntry e;
        e.id = element.value("id", std::string());
        e.vtype = element.value("vtype", std::string());
        const auto value = element.find("value");
        if (value != element.end()) e.value = Value(*value);
        const auto bits = element.find("bits");
        if (bits != element.end()) e.bits = Bits(*bits);
        const auto ts = element.find("ts_us");
        if (ts != element.end()) e.ts_us = Microseconds(*ts);
        e.apply = element.value("apply", true);
        e.assert = element.value("assert", !e.apply);
        entries.push_back(std::move(e));
    }
    return entries;
}

int PatchSnapshotValues(const fs::path& snapshotDir, const std::vector<EntryPatch>& patches) {
    std::unordered_map<std::string, const EntryPatch*> byId;
    for (const EntryPatch& patch : patches) byId[patch.id] = &patch;
    json document;
    if (!ReadEntriesDocument(snapshotDir, document)) return -1;
    int changed = 0;
    for (json& element : document["entries"]) {
        const auto found = byId.find(element.value("id", std::string()));
        if (found == byId.end()) continue;
        if (found->second->apply) element["apply"] = *found->second->apply;
        if (found->second->assert) element["assert"] = *found->second->assert;
        ++changed;
    }
    return WriteJsonFile(snapshotDir / kValuesFile, document) ? changed : -1;
}

}  // namespace simhist
