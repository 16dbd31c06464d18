#pragma once
// One copy per content of what nodes hold by the thousand (texts, stored values): a set of
// entries found by their bytes, each counted by its holders and going with the last of them. An
// entry never changes once made. Used from any thread (one lock); never destroyed, so that
// holders in static objects may go after it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace Gateway::OpcUaStack {

// Entry: a record with `Entry* next`, `uint32_t hash`, `size_t holders` and
// `std::string_view Key() const`.
template <class Entry>
class InternPool {
public:
    static uint32_t HashOf(std::string_view key) {
        const uint64_t h = std::hash<std::string_view>{}(key);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // The entry of `key`, held once more; `make(key)` makes a new one (with `next`, `hash` and
    // `holders` set here) when there is none.
    template <class Make>
    Entry* Acquire(std::string_view key, Make make) {
        const uint32_t hash = HashOf(key);
        std::lock_guard<std::mutex> lock(mutex_);
        Entry*& head = Bucket(hash);
        for (Entry* e = head; e; e = e->next) {
            if (e->hash == hash && e->Key() == key) {
                ++e->holders;
                return e;
            }
        }
        Entry* e = make(key);
        e->next = head;
        e->hash = hash;
        e->holders = 1;
        head = e;
        if (++count_ > buckets_.size()) Grow();
        return e;
    }

    void Hold(Entry* e) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++e->holders;
    }

    // Gives up one hold; `destroy(e)` ends the entry when it was the last.
    template <class Destroy>
    void Release(Entry* e, Destroy destroy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--e->holders != 0) return;
            for (Entry** at = &Bucket(e->hash); *at; at = &(*at)->next) {
                if (*at == e) {
                    *at = e->next;
                    break;
                }
            }
            --count_;
        }
        destroy(e);
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    Entry*& Bucket(uint32_t hash) { return buckets_[hash & (buckets_.size() - 1)]; }
    void Grow() {
        std::vector<Entry*> old(buckets_.size() * 2, nullptr);
        old.swap(buckets_);
        for (Entry* e : old) {
            while (e) {
                Entry* next = e->next;
                Entry*& head = Bucket(e->hash);
                e->next = head;
                head = e;
                e = next;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Entry*> buckets_ = std::vector<Entry*>(256, nullptr);   // a power of two
    size_t count_ = 0;
};

}  // namespace Gateway::OpcUaStack
