#include "database/EventPool.h"

namespace Gateway::Value::event_pool {
namespace {

// Gives the thread's blocks back when the thread ends; blocks freed later on the thread (by the
// destructors of other thread-local objects) go straight back to operator delete.
struct ThreadEnd {
    ~ThreadEnd() {
        kept.closed = true;
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (void* block = kept.head[c]) {
                kept.head[c] = *static_cast<void**>(block);
                ::operator delete(block);
            }
            kept.count[c] = 0;
        }
    }
};

}  // namespace

void RegisterThread() noexcept {
    static thread_local ThreadEnd end;
    (void)end;
    kept.registered = true;
}

unsigned KeptBlocks() noexcept {
    unsigned total = 0;
    for (std::size_t c = 0; c < kClasses; ++c) total += kept.count[c];
    return total;
}

}  // namespace Gateway::Value::event_pool
