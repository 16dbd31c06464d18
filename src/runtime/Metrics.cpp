#include "runtime/Metrics.h"

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>
#include <string_view>

struct MetricsRegistry::Impl {
    std::mutex mutex;
    // Looked up by the caller's text as it is: counting makes no string (values count per value).
    std::map<std::string, std::unique_ptr<std::atomic<unsigned int>>, std::less<>> counters;
    // Counters dropped by Reset, kept so that a thread still holding one counts into it harmlessly.
    std::vector<std::map<std::string, std::unique_ptr<std::atomic<unsigned int>>, std::less<>>> dropped;
    std::map<std::string, unsigned int> emitted;
    boost::signals2::signal<void(Snapshot&)> batch;
    boost::signals2::signal<void(const std::string&, unsigned int)> single;

    std::atomic<unsigned int>& Counter(std::string_view name) {
        auto found = counters.find(name);
        if (found == counters.end())
            found = counters.emplace(std::string(name), std::make_unique<std::atomic<unsigned int>>(0)).first;
        return *found->second;
    }
};

MetricsRegistry::MetricsRegistry() : impl_(std::make_unique<Impl>()) {}
MetricsRegistry::~MetricsRegistry() = default;

MetricsRegistry& MetricsRegistry::Instance() {
    static MetricsRegistry* instance = new MetricsRegistry();
    return *instance;
}

namespace {

// A counter a thread found before, by the address of the name it was asked for (the texts are
// mostly literals); the text is compared as well, so any name is safe.
struct RememberedCounter {
    const char* name = nullptr;
    const std::string* key = nullptr;
    std::atomic<unsigned int>* counter = nullptr;
    uint64_t generation = 0;
};

}  // namespace

void MetricsRegistry::Increment(const char* name) {
    try {
        auto& impl = *Instance().impl_;
        // Counted per value on the receive paths: without the lock and the search when this
        // thread has counted the name before.
        thread_local std::array<RememberedCounter, 64> remembered;
        RememberedCounter& entry = remembered[(reinterpret_cast<std::uintptr_t>(name) >> 3) % remembered.size()];
        const uint64_t generation = Generation();
        if (entry.name == name && entry.generation == generation && std::strcmp(entry.key->c_str(), name) == 0) {
            entry.counter->fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::lock_guard<std::mutex> lock(impl.mutex);
        std::atomic<unsigned int>& counter = impl.Counter(name);
        counter.fetch_add(1, std::memory_order_relaxed);
        auto found = impl.counters.find(std::string_view(name));
        entry = RememberedCounter{name, &found->first, &counter, generation_.load(std::memory_order_relaxed)};
    } catch (...) {
    }
}

void MetricCounter::Find() noexcept {
    try {
        auto& impl = *MetricsRegistry::Instance().impl_;
        std::lock_guard<std::mutex> lock(impl.mutex);
        std::atomic<unsigned int>& counter = impl.Counter(name_);
        counter.fetch_add(1, std::memory_order_relaxed);
        // The counter first: whoever sees the generation sees a counter of it (or a newer one).
        counter_.store(&counter, std::memory_order_relaxed);
        generation_.store(MetricsRegistry::generation_.load(std::memory_order_relaxed), std::memory_order_release);
    } catch (...) {
    }
}

void MetricsRegistry::Set(const char* name, uint64_t value) {
    auto& impl = *Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    unsigned int v = value > std::numeric_limits<unsigned int>::max()
                         ? std::numeric_limits<unsigned int>::max()
                         : static_cast<unsigned int>(value);
    impl.Counter(name).store(v);
}

unsigned int MetricsRegistry::Get(const std::string& name) {
    auto& impl = *Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    auto it = impl.counters.find(name);
    return it == impl.counters.end() ? 0 : it->second->load();
}

MetricsRegistry::Snapshot MetricsRegistry::TakeSnapshot() {
    auto& impl = *Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    Snapshot snapshot;
    for (const auto& [name, counter] : impl.counters) snapshot[name] = counter->load();
    return snapshot;
}

void MetricsRegistry::EmitChanged(const std::vector<std::string>& names) {
    Snapshot snapshot;
    std::vector<std::pair<std::string, unsigned int>> changed;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const auto& name : names) {
            auto it = impl_->counters.find(name);
            unsigned int now = it == impl_->counters.end() ? 0 : it->second->load();
            auto last = impl_->emitted.find(name);
            unsigned int before = last == impl_->emitted.end() ? 0 : last->second;
            if (now != before) {
                changed.emplace_back(name, now);
                impl_->emitted[name] = now;
            }
        }
        if (changed.empty()) return;
        for (const auto& [name, counter] : impl_->counters) snapshot[name] = counter->load();
    }
    impl_->batch(snapshot);
    for (const auto& [name, value] : changed) impl_->single(name, value);
}

boost::signals2::connection MetricsRegistry::ConnectBatch(BatchSlot slot) {
    return impl_->batch.connect(std::move(slot));
}

boost::signals2::connection MetricsRegistry::ConnectSingle(SingleSlot slot) {
    return impl_->single.connect(std::move(slot));
}

void MetricsRegistry::Reset() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dropped.push_back(std::move(impl_->counters));
    impl_->counters.clear();
    generation_.fetch_add(1, std::memory_order_release);
    impl_->emitted.clear();
}
