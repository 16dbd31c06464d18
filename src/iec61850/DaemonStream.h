#pragma once
// The byte stream of one provider connection: exact reads and writes that tell how much moved.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Provider {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Move exactly count bytes; the bytes moved, less when the stream ended or failed.
    virtual size_t ReadAll(void* buffer, size_t count) = 0;
    virtual size_t WriteAll(const void* data, size_t count) = 0;
    // A request was served: the next read waits for the next one.
    virtual void RequestServed() {}
    // A read ended short because the request did not arrive within its time.
    virtual bool TimedOut() const { return false; }
};

// A connected socket. An interrupted read or write is repeated, unless *stop became non-zero.
// With a request time-out, a request must arrive whole within that time from its first byte
// (the first request: from the start of the connection); a read that would wait longer ends
// short. Between requests a read waits as long as it takes.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(int fd, const volatile sig_atomic_t* stop = nullptr, long requestTimeoutMs = 0);
    size_t ReadAll(void* buffer, size_t count) override;
    size_t WriteAll(const void* data, size_t count) override;
    void RequestServed() override;
    bool TimedOut() const override { return timedOut_; }

private:
    using Clock = std::chrono::steady_clock;
    bool Stopped() const { return stop_ != nullptr && *stop_ != 0; }
    // Waits until the socket can be read before the deadline; false on the time-out or a stop.
    bool WaitReadable();

    int fd_;
    const volatile sig_atomic_t* stop_;
    long requestTimeoutMs_;
    bool armed_ = false;  // the deadline counts
    bool timedOut_ = false;
    Clock::time_point deadline_{};
};

// Bytes in memory: reads take the input, writes are kept.
class MemoryStream : public ByteStream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t ReadAll(void* buffer, size_t count) override;
    size_t WriteAll(const void* data, size_t count) override;
    const std::string& Written() const { return written_; }
    // Keeps at most this many written bytes (the rest is counted as written and dropped).
    void LimitKept(size_t bytes) { keep_ = bytes; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::string written_;
    size_t keep_ = static_cast<size_t>(-1);
};

}  // namespace Gateway::Provider
