/*
 * Tracks commands in ordered maps whose entries carry a timer. On the master side a command is
 * added under its key, its flags are set by key as it progresses, and a confirmation leads back to
 * the key through address and flag. On the slave side a select stores a timer and a value under
 * the object id, which last until the deselect. Timers are only looked at when a caller asks, so a
 * run-out entry stays in its map.
 */
#include "iec60870/ControlStateContainer.h"

#include <algorithm>

namespace Gateway {

namespace {

// Copies the entry of the id; false when there is none.
template <class Map, class Value>
bool Lookup(const Map& map, typename Map::key_type id, Value& out) {
    // The output is left untouched when the id is missing.
    const auto it = map.find(id);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

}  // namespace

// Adding a present key again neither restarts its guard nor replaces its addresses, even if the
// new ones differ.
void MasterControlStateContainer::Add(Table& table, int32_t key, std::vector<int32_t> addresses) {
    if (table.count(key) != 0) return;
    Entry& entry = table[key];
    entry.guard.StartMs(kGuardMs);
    entry.addresses = std::move(addresses);
}

void MasterControlStateContainer::AddCommand(int32_t key, int32_t address) { Add(single_, key, {address}); }

void MasterControlStateContainer::AddCommandAddresses(int32_t key, const std::vector<int32_t>& addresses) {
    Add(list_, key, addresses);
}

int MasterControlStateContainer::Set(Table& table, bool value, int kind, int32_t key) {
    const auto it = table.find(key);
    if (it == table.end()) return 0;
    // Clearing a flag lets the guard run on. The restart comes before the kind check, so setting a
    // kind out of range still extends the guard.
    if (value) it->second.guard.Restart();
    if (kind >= SELECT && kind <= RESPONSE) it->second.flags[kind] = value;
    return 1;
}

// Run-out matches are collected while the search goes on, because a later key may still have a
// running guard. If one does, its key is returned and the run-out entries keep their flags.
int32_t MasterControlStateContainer::Check(Table& table, int kind, int32_t address, const char* tableName) {
    if (kind < SELECT || kind > RESPONSE) return kNotFound;
    std::vector<Entry*> expired;
    for (auto& [key, entry] : table) {
        // An address-list command answers to its first two addresses.
        const auto last = entry.addresses.begin() + std::min<std::size_t>(entry.addresses.size(), 2);
        // The end of the searched range doubles as the "not found" result, so an entry without
        // addresses never matches.
        if (std::find(entry.addresses.begin(), last, address) == last || !entry.flags[kind]) continue;
        if (!entry.guard.IsExpired()) {
            entry.guard.Restart();
            return key;
        }
        expired.push_back(&entry);
    }
    if (expired.empty()) return kNotFound;
    // All three flags go but the entry stays, so a repeated check answers kNotFound instead of
    // kTimedOut until a flag is set again.
    for (Entry* entry : expired) std::fill(std::begin(entry->flags), std::end(entry->flags), false);
    LOG4CXX_WARN(logger_, "Command state of address " << address << " timed out (" << tableName << " table, "
                                                      << expired.size() << " command(s) cleared)");
    return kTimedOut;
}

// Selecting an object again starts its timer anew and replaces the value.
template <class VAL_TYPE>
void SlaveControlStateContainer<VAL_TYPE>::Select(object_id_int id, VAL_TYPE value) {
    selectTimers_[id].StartMs(kSelectMs);
    selectedValues_[id] = value;
}

template <class VAL_TYPE>
bool SlaveControlStateContainer<VAL_TYPE>::IsSelected(object_id_int id) const {
    const auto it = selectTimers_.find(id);
    return it != selectTimers_.end() && !it->second.IsExpired();
}

// The timer is not consulted: a value can still be read after its select ran out, until the
// deselect.
template <class VAL_TYPE>
bool SlaveControlStateContainer<VAL_TYPE>::GetSelectedValue(object_id_int id, VAL_TYPE& value) const {
    return Lookup(selectedValues_, id, value);
}

// The time tag and the raw value of the object survive a deselect.
template <class VAL_TYPE>
void SlaveControlStateContainer<VAL_TYPE>::Deselect(object_id_int id) {
    selectTimers_.erase(id);
    selectedValues_.erase(id);
}

template <class VAL_TYPE>
bool SlaveControlStateContainer<VAL_TYPE>::getTimeTagInfo(object_id_int id, STimeTagInfo& info) const {
    if (Lookup(timeTags_, id, info)) return true;
    LOG4CXX_ERROR(logger_, "FAIL to get timetag info id: " << id);
    return false;
}

template <class VAL_TYPE>
bool SlaveControlStateContainer<VAL_TYPE>::GetRawValue(object_id_int id, uint32_t& raw) const {
    return Lookup(rawValues_, id, raw);
}

template class SlaveControlStateContainer<unsigned char>;
template class SlaveControlStateContainer<float>;
template class SlaveControlStateContainer<int32_t>;

}  // namespace Gateway
