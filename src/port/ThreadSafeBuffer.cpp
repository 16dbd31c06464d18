/*
 * Forwards calls to the inner buffer while holding mutex_, so a single call is atomic towards the
 * others. A sequence of calls is not: after IsEmpty returns false, another thread may Pop before
 * the caller does.
 */
#include "port/ThreadSafeBuffer.h"

namespace libcpp::Communication {

using Lock = std::lock_guard<Gateway::Port::BufferMutex>;

void ThreadSafeBuffer::Clear() {
    Lock lock(mutex_);
    inner_->Clear();
}

void ThreadSafeBuffer::Consume(uint32_t count) {
    Lock lock(mutex_);
    inner_->Consume(count);
}

bool ThreadSafeBuffer::Push(uint8_t byte) {
    Lock lock(mutex_);
    return inner_->Push(byte);
}

void ThreadSafeBuffer::Append(const Gateway::Port::Buffer& other) {
    Lock lock(mutex_);
    // Size is read once, so bytes that reach the other buffer during the copy are left out.
    const uint32_t size = other.Size();
    for (uint32_t i = 0; i < size; ++i) inner_->Push(static_cast<uint8_t>(other.at(i)));
}

uint32_t ThreadSafeBuffer::Pop() {
    Lock lock(mutex_);
    return inner_->Pop();
}

uint32_t ThreadSafeBuffer::Size() const {
    Lock lock(mutex_);
    return inner_->Size();
}

uint32_t ThreadSafeBuffer::Capacity() const {
    Lock lock(mutex_);
    return inner_->Capacity();
}

bool ThreadSafeBuffer::IsEmpty() const {
    Lock lock(mutex_);
    return inner_->IsEmpty();
}

uint32_t ThreadSafeBuffer::at(uint32_t position) const {
    Lock lock(mutex_);
    // inner_ points to a non-const Buffer even in this const method; the cast selects the const
    // overload.
    return static_cast<const Gateway::Port::Buffer*>(inner_)->at(position);
}

uint32_t ThreadSafeBuffer::at(uint32_t position) {
    Lock lock(mutex_);
    return inner_->at(position);
}

}  // namespace libcpp::Communication
