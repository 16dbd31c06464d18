#include "iec61850/DaemonStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Gateway::Provider {

size_t SocketStream::ReadAll(void* buffer, size_t count) {
    auto* at = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, at + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && (stop_ == nullptr || *stop_ == 0)) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

size_t SocketStream::WriteAll(const void* data, size_t count) {
    const auto* at = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, at + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && (stop_ == nullptr || *stop_ == 0)) {
            continue;
        } else {
            break;
        }
    }
    return done;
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
