#include "runtime/Metrics.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <limits>
#include <mutex>

struct MetricsRegistry::Impl {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<std::atomic<unsigned int>>> counters;
    std::map<std::string, unsigned int> emitted;
    boost::signals2::signal<void(Snapshot&)> batch;
    boost::signals2::signal<void(const std::string&, unsigned int)> single;

    std::atomic<unsigned int>& Counter(const std::string& name) {
        auto& slot = counters[name];
        if (!slot) slot = std::make_unique<std::atomic<unsigned int>>(0);
        return *slot;
    }
};

MetricsRegistry::MetricsRegistry() : impl_(std::make_unique<Impl>()) {}
MetricsRegistry::~MetricsRegistry() = default;

MetricsRegistry& MetricsRegistry::Instance() {
    static MetricsRegistry* instance = new MetricsRegistry();
    return *instance;
}

void MetricsRegistry::Increment(const char* name) {
    try {
        auto& impl = *Instance().impl_;
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.Counter(name).fetch_add(1, std::memory_order_relaxed);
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
    impl_->counters.clear();
    impl_->emitted.clear();
}
