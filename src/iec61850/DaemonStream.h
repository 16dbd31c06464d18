#pragma once
// The byte stream of one provider connection: exact reads and writes that tell how much moved.
#include <sys/types.h>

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
};

// A connected socket. An interrupted read or write is repeated, unless *stop became non-zero.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(int fd, const volatile sig_atomic_t* stop = nullptr) : fd_(fd), stop_(stop) {}
    size_t ReadAll(void* buffer, size_t count) override;
    size_t WriteAll(const void* data, size_t count) override;

private:
    int fd_;
    const volatile sig_atomic_t* stop_;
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
