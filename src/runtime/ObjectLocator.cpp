/*
 * Keeps the process's table of named ids, which owns the ids it is given. The static calls hash
 * the name first, then take the one instance's mutex and let Find walk the probe run. Add grows
 * the table before it can fill up, so that this walk meets a free slot to end at, and EraseAt
 * closes the gap a removal leaves, so that no run is cut. Ids are deleted with the mutex held, so
 * an id's destructor must not call back into the locator.
 */
#include "runtime/ObjectLocator.h"
#include "runtime/OpenAddressing.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace Gateway {

struct ObjectLocator::Entry {
    std::string name;
    std::unique_ptr<IdBase> id;
};

namespace {

std::size_t HashOf(const std::string& name) { return std::hash<std::string>{}(name); }

}  // namespace

// Allocated and not deleted, so objects destroyed late at exit can still use it.
ObjectLocator& ObjectLocator::Instance() {
    static ObjectLocator* instance = new ObjectLocator();
    return *instance;
}

ObjectLocator::~ObjectLocator() { DeleteAll(); }

std::size_t ObjectLocator::Find(const std::string& name, std::size_t hash) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    // With 64 slots the mask is 63: hash 130 starts at slot 2, and slot 63 is followed by slot 0.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.entry == nullptr) return kNone;
        if (slot.hash == hash && slot.entry->name == name) return i;
    }
}

void ObjectLocator::EraseAt(std::size_t slot) {
    const std::size_t mask = slots_.size() - 1;
    delete slots_[slot].entry;
    std::size_t hole = slot;
    // An entry after the hole stays where it is only when its home slot lies cyclically
    // after the hole and not after the entry itself; otherwise it moves into the hole.
    for (std::size_t next = (hole + 1) & mask; slots_[next].entry != nullptr; next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        // With the hole at 5, an entry at 7 stays if its home is 6 and moves if it is 5. Wrapped
        // round, with the hole at 62 and the entry at 1, homes 63 and 0 stay while 60 moves.
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    // The last hole still holds a copy of a pointer that was moved or deleted.
    slots_[hole] = Slot{};
    --size_;
}

void ObjectLocator::Grow() {
    RehashLinear(slots_, slots_.empty() ? 64 : slots_.size() * 2, [](const Slot& slot) { return slot.entry == nullptr; });
}

void ObjectLocator::DeleteAll() {
    for (Slot& slot : slots_) delete slot.entry;
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
}

void ObjectLocator::Add(IdBase* id, const std::string& name) {
    auto& self = Instance();
    const std::size_t hash = HashOf(name);
    std::lock_guard<std::mutex> lock(self.mutex_);
    const std::size_t found = self.Find(name, hash);
    if (found != kNone) {
        std::unique_ptr<IdBase>& held = self.slots_[found].entry->id;
        // Resetting to the id already held would delete it and keep a dangling pointer.
        if (held.get() != id) held.reset(id);
        return;
    }
    // An empty table gets 64 slots; the 49th name (196 > 192) doubles them to 128. The mask is
    // taken afterwards, as growing changes it.
    if ((self.size_ + 1) * 4 > self.slots_.size() * 3) self.Grow();
    const std::size_t mask = self.slots_.size() - 1;
    std::size_t i = hash & mask;
    while (self.slots_[i].entry != nullptr) i = (i + 1) & mask;
    self.slots_[i] = Slot{hash, new Entry{name, std::unique_ptr<IdBase>(id)}};
    ++self.size_;
}

IdBase* ObjectLocator::Get(const std::string& name) {
    auto& self = Instance();
    const std::size_t hash = HashOf(name);
    std::lock_guard<std::mutex> lock(self.mutex_);
    const std::size_t found = self.Find(name, hash);
    if (found == kNone) throw IdNotFound(name);
    // The id stays owned here: the pointer is good until the name is removed, replaced or cleared.
    return self.slots_[found].entry->id.get();
}

bool ObjectLocator::Contains(const std::string& name) {
    auto& self = Instance();
    const std::size_t hash = HashOf(name);
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.Find(name, hash) != kNone;
}

void ObjectLocator::Remove(const std::string& name) {
    auto& self = Instance();
    const std::size_t hash = HashOf(name);
    std::lock_guard<std::mutex> lock(self.mutex_);
    const std::size_t found = self.Find(name, hash);
    if (found != kNone) self.EraseAt(found);
}

bool ObjectLocator::RemoveIfNames(const std::string& name, const void* object) {
    auto& self = Instance();
    const std::size_t hash = HashOf(name);
    std::lock_guard<std::mutex> lock(self.mutex_);
    const std::size_t found = self.Find(name, hash);
    // Compared under the same lock as the removal, so no other id can take the name in between.
    if (found == kNone || self.slots_[found].entry->id->GetObject() != object) return false;
    self.EraseAt(found);
    return true;
}

void ObjectLocator::Clear() {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.DeleteAll();
}

std::size_t ObjectLocator::Size() {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.size_;
}

std::ostream& operator<<(std::ostream& os, const ObjectLocator& locator) {
    std::vector<std::pair<const std::string*, const void*>> sorted;
    {
        std::lock_guard<std::mutex> lock(locator.mutex_);
        sorted.reserve(locator.size_);
        for (const auto& slot : locator.slots_) {
            if (slot.entry != nullptr) sorted.emplace_back(&slot.entry->name, slot.entry->id->GetObject());
        }
        // By name, as an operator reads the list.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        // Written under the lock, since the sorted list points into the entries.
        for (const auto& [name, object] : sorted) os << *name << " -> " << object << "\n";
    }
    return os;
}

}  // namespace Gateway
