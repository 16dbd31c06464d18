#pragma once
// Atomic access to a value holder (a boost::shared_ptr slot shared between threads): every
// reader and writer of a holder goes through these two, never through boost::atomic_load and
// boost::atomic_store. Boost's functions guard every slot of the program with 41 spinlocks
// packed into one cache line, which every thread that reads a value writes to: with many
// protocol threads reading their values at once that line moves from core to core on each
// read. Here each lock has a cache line of its own and a slot picks its lock by its address.
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace Gateway::Database {

namespace holder_detail {

class alignas(64) SlotLock {
public:
    void lock() noexcept {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

constexpr std::size_t kLocks = 1024;  // 64 KiB: slots of different threads seldom share a lock
inline SlotLock locks[kLocks];

inline SlotLock& LockOf(const void* slot) noexcept {
    // A slot is at least pointer-aligned: the low bits say nothing.
    const auto address = reinterpret_cast<std::uintptr_t>(slot) >> 4;
    return locks[(address ^ (address >> 10)) % kLocks];
}

}  // namespace holder_detail

// The slot's current value.
template <class T>
boost::shared_ptr<T> LoadHolder(const boost::shared_ptr<T>* slot) {
    holder_detail::SlotLock& lock = holder_detail::LockOf(slot);
    lock.lock();
    boost::shared_ptr<T> value = *slot;
    lock.unlock();
    return value;
}

// Calls visit with the slot's current value (null while it has none) under the slot's lock,
// without taking a reference to it: for a reader that needs a few fields of the value at once.
// visit must be short and must not touch another slot.
template <class T, class Visit>
void VisitHolder(const boost::shared_ptr<T>* slot, Visit&& visit) {
    holder_detail::SlotLock& lock = holder_detail::LockOf(slot);
    lock.lock();
    try {
        visit(static_cast<const T*>(slot->get()));
    } catch (...) {
        lock.unlock();
        throw;
    }
    lock.unlock();
}

// Asks the memory for the slot and its lock without waiting for them (only a hint): for a reader
// about to visit many slots one after another.
template <class T>
void PrefetchHolder(const boost::shared_ptr<T>* slot) noexcept {
    __builtin_prefetch(slot);
    __builtin_prefetch(&holder_detail::LockOf(slot), 1);
}

// Replaces the slot's value; the old value is released outside the lock.
template <class T>
void StoreHolder(boost::shared_ptr<T>* slot, typename std::common_type<boost::shared_ptr<T>>::type value) {
    holder_detail::SlotLock& lock = holder_detail::LockOf(slot);
    lock.lock();
    slot->swap(value);
    lock.unlock();
}

}  // namespace Gateway::Database
