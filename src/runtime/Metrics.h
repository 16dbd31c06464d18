#pragma once
// Named monitoring counters, emitted periodically to whoever listens (web clients).
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MetricsRegistry {
public:
    using Snapshot = std::map<std::string, unsigned int>;
    using BatchSlot = std::function<void(Snapshot&)>;
    using SingleSlot = std::function<void(const std::string&, unsigned int)>;

    static MetricsRegistry& Instance();

    // Adds one to the named counter, creating it at 0 first; never fails.
    static void Increment(const char* name);
    // Stores a value (0xFFFFFFFF when it does not fit in 32 bits); fires nothing.
    static void Set(const char* name, uint64_t value);
    // The counter's value, 0 when it does not exist.
    static unsigned int Get(const std::string& name);
    // A copy of every counter, taken under the registry's mutex.
    static Snapshot TakeSnapshot();

    // Compares the listed counters with their values at the last emission; when any changed,
    // fires the batch signal with a snapshot of all counters, then the single-value signal
    // for each changed name. Fires nothing when none changed.
    void EmitChanged(const std::vector<std::string>& names);

    boost::signals2::connection ConnectBatch(BatchSlot slot);
    boost::signals2::connection ConnectSingle(SingleSlot slot);

    // Drops every counter and remembered emission (tests).
    void Reset();

    // Bumped by Reset: counters a caller keeps are looked up again. Never 0.
    static uint64_t Generation() noexcept { return generation_.load(std::memory_order_acquire); }

    ~MetricsRegistry();

private:
    MetricsRegistry();
    friend class MetricCounter;
    static inline std::atomic<uint64_t> generation_{1};
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline void IncrementMetricCounter(const char* name) { MetricsRegistry::Increment(name); }

// One named counter kept by the place that counts it (a static there): counting costs no
// lookup, from any thread. After a Reset it finds its counter again.
class MetricCounter {
public:
    explicit MetricCounter(const char* name) : name_(name) {}
    MetricCounter(const MetricCounter&) = delete;
    MetricCounter& operator=(const MetricCounter&) = delete;

    void Increment() noexcept {
        const uint64_t generation = MetricsRegistry::Generation();
        if (generation_.load(std::memory_order_acquire) == generation) {
            counter_.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Find();
    }

private:
    // Looks the counter up under the registry's lock and counts one.
    void Find() noexcept;

    const char* name_;
    std::atomic<std::atomic<unsigned int>*> counter_{nullptr};
    std::atomic<uint64_t> generation_{0};
};

// Adds one to the named counter (a literal) from a place that counts per value.
#define LUMOX_COUNT(name)                              \
    do {                                               \
        static MetricCounter lumoxCounter_(name);      \
        lumoxCounter_.Increment();                     \
    } while (0)
