#include "iec61850/DaemonStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Gateway::Provider {

namespace {

// Moves count bytes with step (read or write); an interruption is repeated unless *stop is set.
template <class Step>
size_t MoveAll(size_t count, const volatile sig_atomic_t* stop, Step step) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && (stop == nullptr || *stop == 0)) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace

size_t SocketStream::ReadAll(void* buffer, size_t count) {
    auto* at = static_cast<char*>(buffer);
    return MoveAll(count, stop_, [&](size_t done) { return ::read(fd_, at + done, count - done); });
}

size_t SocketStream::WriteAll(const void* data, size_t count) {
    const auto* at = static_cast<const char*>(data);
    return MoveAll(count, stop_, [&](size_t done) { return ::write(fd_, at + done, count - done); });
}

size_t MemoryStream::ReadAll(void* buffer, size_t count) {
    const size_t n = std::min(count, size_ - pos_);
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
}

size_t MemoryStream::WriteAll(const void* data, size_t count) {
    const size_t room = keep_ > written_.size() ? keep_ - written_.size() : 0;
    written_.append(static_cast<const char*>(data), std::min(count, room));
    return count;
}

}  // namespace Gateway::Provider
