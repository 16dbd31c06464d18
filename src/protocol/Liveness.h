#pragma once
// Guards every entry into an object from the task runner and from other threads: once the
// object is being destroyed no entry starts, and Kill() waits for the running ones. Handlers
// hold the guard by shared pointer, so it outlives the object they enter.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Gateway {

struct Liveness {
    // Entries count themselves without the mutex (an entry starts for every chunk of received
    // bytes); the mutex and the condition only serve Kill's wait. Enter adds itself before it
    // reads alive, Kill clears alive before it reads the count (both sequentially consistent):
    // either the entry sees the object dying and leaves, or Kill sees the entry and waits.
    std::mutex mutex;
    std::condition_variable idle;
    std::atomic<bool> alive{true};
    std::atomic<int> active{0};

    bool Enter() {
        active.fetch_add(1);
        if (alive.load()) return true;
        Leave();
        return false;
    }
    void Leave() {
        if (active.fetch_sub(1) == 1 && !alive.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            idle.notify_all();
        }
    }
    // No entry starts after it; waits for the running ones (never call it from one of them).
    void Kill() {
        std::unique_lock<std::mutex> lock(mutex);
        alive.store(false);
        idle.wait(lock, [this] { return active.load() == 0; });
    }

    class Entry {
    public:
        explicit Entry(Liveness& l) : l_(l), entered_(l.Enter()) {}
        ~Entry() {
            if (entered_) l_.Leave();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        Liveness& l_;
        bool entered_;
    };
};

}  // namespace Gateway
