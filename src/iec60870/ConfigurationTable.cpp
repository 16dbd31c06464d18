/*
 * Keeps the objects in a vector that only grows and finds them through two side indexes of key and
 * position pairs, one by id and one by address. Adding marks both indexes unsorted under the
 * mutex; the next search sorts them and then runs a binary search without the lock. Access by
 * index goes through one shared range check. Adding must not overlap with searches or reads, since
 * these walk the vectors unlocked.
 */
#include "iec60870/ConfigurationTable.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "setup/Vx2ErrorLog.h"

namespace {

// Copying the bytes reinterprets the bit pattern without breaking the aliasing rules: 0x3F800000
// gives 1.0.
float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

float SAiConf::RawMin() const { return FloatOf(words[0]); }
float SAiConf::RawMax() const { return FloatOf(words[1]); }

template <class Conf>
void CConfigurationTable<Conf>::addObject(uint32_t id, uint32_t address, const Conf& conf) {
    std::lock_guard<std::mutex> lock(sortMutex_);
    const auto index = static_cast<uint32_t>(objects_.size());
    // The position was taken before this append, so it is the index of the new entry. Duplicate
    // ids and addresses are accepted.
    objects_.push_back(SData{id, address, conf});
    byId_.emplace_back(id, index);
    byAddress_.emplace_back(address, index);
    sorted_.store(false, std::memory_order_release);
}

// The acquire load pairs with the release store, so a thread that reads true also sees the sorted
// vectors. The second check, under the mutex, keeps a thread that waited there from sorting again.
template <class Conf>
void CConfigurationTable<Conf>::SortOnce() const {
    if (sorted_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(sortMutex_);
    if (sorted_.load(std::memory_order_relaxed)) return;
    std::sort(byId_.begin(), byId_.end());
    std::sort(byAddress_.begin(), byAddress_.end());
    sorted_.store(true, std::memory_order_release);
}

// Pairs compare by key first, so searching for (key, 0) lands on the lowest position of that key.
// With (5,2), (7,0), (7,3), key 7 gives 0; key 6 also stops at (7,0), fails the key comparison and
// gives -1.
template <class Conf>
int32_t CConfigurationTable<Conf>::Search(const Index& index, uint32_t key) const {
    const auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(key, uint32_t{0}));
    if (it == index.end() || it->first != key) return -1;
    return static_cast<int32_t>(it->second);
}

template <class Conf>
int32_t CConfigurationTable<Conf>::searchObjectById(uint32_t id) const {
    SortOnce();
    return Search(byId_, id);
}

template <class Conf>
int32_t CConfigurationTable<Conf>::searchObjectByAddress(uint32_t address) const {
    SortOnce();
    return Search(byAddress_, address);
}

// The log receives the text alone; the exception adds the index and the object count.
template <class Conf>
const typename CConfigurationTable<Conf>::SData& CConfigurationTable<Conf>::At(uint32_t index,
                                                                               const char* operation) const {
    if (index < objects_.size()) return objects_[index];
    const std::string text =
        std::string("Warning: CConfigurationTable<SData>::") + operation + " index>= objects.size()";
    NErrorLogger::logError(text);
    throw std::out_of_range(text + " (index " + std::to_string(index) + " of " + std::to_string(objects_.size()) +
                            ")");
}

template <class Conf>
uint32_t CConfigurationTable<Conf>::getObjectId(uint32_t index) const {
    return At(index, "getObjectId").id;
}

template <class Conf>
uint32_t CConfigurationTable<Conf>::getObjectAddress(uint32_t index) const {
    return At(index, "getObjectAddress").address;
}

template <class Conf>
void CConfigurationTable<Conf>::getObjectConf(uint32_t index, Conf& out) const {
    out = At(index, "getObjectConf").conf;
}

template <class Conf>
void CConfigurationTable<Conf>::reconfigureObject(uint32_t index, const Conf& conf) {
    // Called for its range check only, as it returns a const reference. The id and address stay as
    // they were, so both indexes remain sorted.
    At(index, "reconfigureObject");
    objects_[index].conf = conf;
}

// The template bodies are visible only here, so a new configuration type needs its instantiation
// here and the matching extern declaration in the header.
template class CConfigurationTable<SDiConf>;
template class CConfigurationTable<SAiConf>;
template class CConfigurationTable<SCiConf>;
template class CConfigurationTable<SDoConf>;
template class CConfigurationTable<SAoConf>;

uint32_t CConfigurationEngine::getObjectCount() const {
    return di_.getObjectCount() + ai_.getObjectCount() + ci_.getObjectCount() + do_.getObjectCount() +
           ao_.getObjectCount();
}
