#pragma once
// The memory of the events made per received value and of the buffer entries that carry them.
// Every value a protocol receives becomes a shared event, and the buffer that takes it lets go of
// the event it took some polls earlier: one block made and one freed per value, of the same few
// sizes. Each thread keeps a short list of freed blocks per size and takes the next block from
// it, so that a value costs no trip through the general allocator. A thread keeps at most
// kKept blocks of a size and gives back what it keeps when it ends.
#include <cstddef>
#include <new>

namespace Gateway::Value::event_pool {

constexpr std::size_t kGranule = 16;   // block sizes are multiples of this
constexpr std::size_t kClasses = 16;   // so blocks of up to 256 bytes are kept
constexpr unsigned kKept = 64;         // blocks kept per size and thread

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer sees each block made and freed: nothing is kept.
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

// What a thread keeps: plain data, so that reaching it costs no initialisation check.
struct Kept {
    void* head[kClasses];
    unsigned count[kClasses];
    bool registered;  // the thread's end gives the blocks back
    bool closed;      // the thread is ending: nothing more is kept
};
inline thread_local Kept kept{};

constexpr std::size_t ClassOf(std::size_t size) { return (size - 1) / kGranule; }
constexpr bool Pooled(std::size_t size, std::size_t alignment) {
    return kKeeps && size != 0 && size <= kGranule * kClasses && alignment <= kGranule;
}

// Arranges for the blocks of the calling thread to be given back when it ends.
void RegisterThread() noexcept;

inline void* Take(std::size_t size) {
    const std::size_t c = ClassOf(size);
    if (void* block = kept.head[c]) {
        kept.head[c] = *static_cast<void**>(block);
        --kept.count[c];
        return block;
    }
    return ::operator new((c + 1) * kGranule);
}

inline void Give(void* block, std::size_t size) noexcept {
    const std::size_t c = ClassOf(size);
    if (kept.count[c] < kKept && !kept.closed) {
        if (!kept.registered) RegisterThread();
        if (!kept.closed) {
            *static_cast<void**>(block) = kept.head[c];
            kept.head[c] = block;
            ++kept.count[c];
            return;
        }
    }
    ::operator delete(block);
}

// The blocks the calling thread keeps (tests).
unsigned KeptBlocks() noexcept;

}  // namespace Gateway::Value::event_pool

namespace Gateway::Value {

// An allocator for boost::allocate_shared that takes single objects of up to 256 bytes from the
// thread's kept blocks; anything else comes from operator new.
template <class T>
class PooledAllocator {
public:
    using value_type = T;

    PooledAllocator() noexcept = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

    T* allocate(std::size_t n) {
        if (n == 1 && event_pool::Pooled(sizeof(T), alignof(T))) return static_cast<T*>(event_pool::Take(sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept {
        if (n == 1 && event_pool::Pooled(sizeof(T), alignof(T))) {
            event_pool::Give(block, sizeof(T));
        } else {
            ::operator delete(block);
        }
    }

    template <class U>
    bool operator==(const PooledAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const PooledAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace Gateway::Value
