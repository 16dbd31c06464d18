#pragma once
// A small process-wide store of named run-time values: the gateway core writes them, and
// filters, the web server and the OPC UA server read them without a pointer to the core.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Gateway::System {

class ValueStore {
public:
    // The one store, created on first use and never destroyed: threads and objects that end
    // late read it after the statics are gone.
    static ValueStore& Instance() {
        static ValueStore* store = new ValueStore();
        return *store;
    }

    // Stores a copy of the value under the key, inserting or replacing.
    template <class T>
    static void Set(const std::string& key, T value) {
        Instance().SetAny(key, std::any(std::move(value)));
    }
    // The bool stored under the key; false when the key is absent or holds another type.
    static bool GetBool(const std::string& key) noexcept { return Instance().GetBoolOf(key); }

    void SetAny(const std::string& key, std::any value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = std::move(value);
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Bumped by every change, after it: a reader that keeps a value reads it again when this
    // moved. Never 0.
    uint64_t Generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    bool GetBoolOf(const std::string& key) const noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = values_.find(key);
            if (it == values_.end()) {
                return false;
            }
            const bool* value = std::any_cast<bool>(&it->second);
            return value != nullptr && *value;
        } catch (...) {
            return false;
        }
    }
    // Drops every value (tests).
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.clear();
        generation_.fetch_add(1, std::memory_order_release);
    }

    ValueStore(const ValueStore&) = delete;
    ValueStore& operator=(const ValueStore&) = delete;

private:
    ValueStore() = default;

    mutable std::mutex mutex_;
    std::map<std::string, std::any> values_;
    std::atomic<uint64_t> generation_{1};
};

// A bool of the store read per value: read under the store's lock only after the store changed.
class CachedBool {
public:
    explicit CachedBool(std::string key) : key_(std::move(key)) {}

    bool Get() noexcept {
        ValueStore& store = ValueStore::Instance();
        const uint64_t generation = store.Generation();
        const uint64_t seen = seen_.load(std::memory_order_acquire);
        if ((seen >> 1) == generation) return (seen & 1) != 0;
        // Read after the generation: never older than it, so it may be kept under it.
        const bool value = store.GetBoolOf(key_);
        seen_.store(generation << 1 | (value ? 1 : 0), std::memory_order_release);
        return value;
    }

private:
    const std::string key_;
    std::atomic<uint64_t> seen_{0};  // the generation read with the value, shifted, and the value
};

}  // namespace Gateway::System
