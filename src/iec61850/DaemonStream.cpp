/*
 * Moves exact byte counts over a socket or a memory buffer and reports a short count when the
 * stream ends, fails or is stopped. The socket's reads can run against a deadline that covers a
 * whole request: it is armed by the constructor or by a request's first byte, and stays armed over
 * further reads until RequestServed clears it. The caller must therefore call RequestServed after
 * each request, or the next one inherits the old deadline.
 */
#include "iec61850/DaemonStream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Gateway::Provider {

namespace {

// Moves count bytes with step (read or write); an interruption is repeated unless *stop is set.
template <class Step>
size_t MoveAll(size_t count, const volatile sig_atomic_t* stop, Step step) {
    // step gets the offset already reached, so a partial transfer goes on where it stopped; a
    // result of 0 ends the loop like an error.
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

SocketStream::SocketStream(int fd, const volatile sig_atomic_t* stop, long requestTimeoutMs)
    : fd_(fd), stop_(stop), requestTimeoutMs_(requestTimeoutMs) {
    // A peer that connects owes its first request at once.
    if (requestTimeoutMs_ > 0) {
        armed_ = true;
        deadline_ = Clock::now() + std::chrono::milliseconds(requestTimeoutMs_);
    }
}

void SocketStream::RequestServed() {
    // Disarmed, the next read blocks without a limit until a byte arrives.
    armed_ = false;
    timedOut_ = false;
}

bool SocketStream::WaitReadable() {
    for (;;) {
        // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            timedOut_ = true;
            return false;
        }
        pollfd readable{fd_, POLLIN, 0};
        // poll takes an int, so the wait is capped; a longer deadline is simply waited for in
        // several passes.
        const int n = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1000000000)));
        if (n > 0) return true;  // data, an end or an error: the read tells
        if (n == 0) continue;    // the next pass finds the time up
        if (errno != EINTR) return true;
        // timedOut_ stays false here, which lets the caller tell a stop from a late request.
        if (Stopped()) return false;
    }
}

size_t SocketStream::ReadAll(void* buffer, size_t count) {
    auto* at = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (armed_ && !WaitReadable()) break;
        const ssize_t n = ::read(fd_, at + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // The first byte of a request starts its time.
            if (!armed_ && requestTimeoutMs_ > 0) {
                armed_ = true;
                // Later bytes do not move the deadline, so a peer that sends slowly cannot stretch
                // its time.
                deadline_ = Clock::now() + std::chrono::milliseconds(requestTimeoutMs_);
            }
        } else if (n < 0 && errno == EINTR && !Stopped()) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

size_t SocketStream::WriteAll(const void* data, size_t count) {
    const auto* at = static_cast<const char*>(data);
    // Writes have no deadline here; the request time-out bounds reads only.
    return MoveAll(count, stop_, [&](size_t done) { return ::write(fd_, at + done, count - done); });
}

size_t MemoryStream::ReadAll(void* buffer, size_t count) {
    const size_t n = std::min(count, size_ - pos_);
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    // pos_ grows by at most what is left, so size_ - pos_ cannot wrap.
    pos_ += n;
    return n;
}

size_t MemoryStream::WriteAll(const void* data, size_t count) {
    // With a limit of 10 and 8 bytes kept, a write of 5 stores 2 and still returns 5.
    const size_t room = keep_ > written_.size() ? keep_ - written_.size() : 0;
    written_.append(static_cast<const char*>(data), std::min(count, room));
    return count;
}

}  // namespace Gateway::Provider
