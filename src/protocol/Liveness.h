#pragma once
// Guards every entry into an object from the task runner and from other threads: once the
// object is being destroyed no entry starts, and Kill() waits for the running ones. Handlers
// hold the guard by shared pointer, so it outlives the object they enter.
#include <condition_variable>
#include <mutex>

namespace Gateway {

struct Liveness {
    std::mutex mutex;
    std::condition_variable idle;
    bool alive = true;
    int active = 0;

    bool Enter() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!alive) return false;
        ++active;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--active == 0) idle.notify_all();
    }
    // No entry starts after it; waits for the running ones (never call it from one of them).
    void Kill() {
        std::unique_lock<std::mutex> lock(mutex);
        alive = false;
        idle.wait(lock, [this] { return active == 0; });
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
