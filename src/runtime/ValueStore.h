#pragma once
// A small process-wide store of named run-time values: the gateway core writes them, and
// filters, the web server and the OPC UA server read them without a pointer to the core.
#include <any>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Gateway::System {

class ValueStore {
public:
    // The one store, created on first use and kept until the process exits.
    static ValueStore& Instance() {
        static ValueStore store;
        return store;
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
    }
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
    }

    ValueStore(const ValueStore&) = delete;
    ValueStore& operator=(const ValueStore&) = delete;

private:
    ValueStore() = default;

    mutable std::mutex mutex_;
    std::map<std::string, std::any> values_;
};

}  // namespace Gateway::System
