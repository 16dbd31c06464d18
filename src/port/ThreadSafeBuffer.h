#pragma once
// The lock-guarded wrapper that makes a buffer shareable between the line I/O thread and the
// protocol threads. Every receive and transmit buffer of a port is one.
#include "port/Buffer.h"

namespace libcpp::Communication {

class ThreadSafeBuffer : public Gateway::Port::Buffer {
public:
    // Takes ownership of the inner buffer.
    explicit ThreadSafeBuffer(Gateway::Port::Buffer* inner) : inner_(inner) {}
    ~ThreadSafeBuffer() override { delete inner_; }
    ThreadSafeBuffer(const ThreadSafeBuffer&) = delete;
    ThreadSafeBuffer& operator=(const ThreadSafeBuffer&) = delete;

    void Clear() override;
    void ViewClear() override {}
    void ViewConsume(uint32_t) override {}
    void Consume(uint32_t count) override;
    bool ViewPush(uint8_t) override { return false; }
    bool Push(uint8_t byte) override;
    // Copies every byte of the other buffer under one lock.
    void Append(const Gateway::Port::Buffer& other) override;
    uint32_t ViewPop() override { return 0; }
    uint32_t Pop() override;
    uint32_t Size() const override;
    uint32_t Capacity() const override;
    bool IsEmpty() const override;
    uint32_t at(uint32_t position) const override;
    uint32_t at(uint32_t position) override;
    Gateway::Port::BufferMutex& GetMutex() override { return mutex_; }
    // The inner buffer, for a caller that holds GetMutex and moves many bytes at once.
    Gateway::Port::Buffer& Unlocked() { return *inner_; }

private:
    mutable Gateway::Port::BufferMutex mutex_;
    Gateway::Port::Buffer* inner_;
};

}  // namespace libcpp::Communication
