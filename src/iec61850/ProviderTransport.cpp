/*
 * Moves whole buffers over a slot's socket and wraps a request and its reply in one locked
 * exchange. Reads and writes share a loop that polls and transfers until the count is reached or a
 * deadline passes. Exchange builds on it: construction locks the slot, the first failure turns
 * later sends and receives into no-ops, and Finish unlocks and returns the result. Callers look up
 * the slot with SlotOf first, then send and receive in exactly the order the peer expects, since
 * nothing here can find the start of a message again.
 */
#include "iec61850/ProviderTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace {

// The monotonic clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the descriptor is ready for the events or the deadline (-1: none) passed.
bool WaitReady(int fd, short events, int64_t deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) return false;
            // Long waits are cut into slices: 2 500 000 ms become two polls of 1 000 000 and one
            // of 500 000. A poll that times out just loops, and the check above decides whether
            // time is up.
            timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, timeout);
        // Errors and hang-ups count as ready too; the caller's next socket call reports them.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Moves count bytes one way; reading when receive is true.
int Move(int fd, char* buffer, int count, int limitMs, bool receive) {
    if (fd < 0 || count < 0 || (count > 0 && buffer == nullptr)) return ERROR_SOCKET_IO;
    // One deadline covers the whole transfer, so a peer that trickles bytes cannot extend it. A
    // limit of 0 or less means no deadline.
    const int64_t deadline = limitMs > 0 ? NowMs() + limitMs : -1;
    int done = 0;
    while (done < count) {
        if (!WaitReady(fd, receive ? POLLIN : POLLOUT, deadline)) return ERROR_SOCKET_IO;
        // Readiness can be gone by the time of the call. Not blocking here brings EAGAIN and
        // another wait, so the deadline still holds.
        const ssize_t moved = receive ? recv(fd, buffer + done, static_cast<size_t>(count - done), MSG_DONTWAIT)
                                      : send(fd, buffer + done, static_cast<size_t>(count - done),
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
        if (moved > 0) {
            // Partial transfers are normal: if 600 of 1000 bytes arrive, the next round asks for
            // 400 at offset 600.
            done += static_cast<int>(moved);
        } else if (moved == 0) {
            return ERROR_SOCKET_IO;  // the peer ended the stream
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return ERROR_SOCKET_IO;
        }
    }
    return count;
}

}  // namespace

extern "C" {

int socket_read(int fd, void* buffer, int count, int limitMs) {
    return Move(fd, static_cast<char*>(buffer), count, limitMs, true);
}

int socket_write(int fd, const void* buffer, int count, int limitMs) {
    // The const is dropped only to share Move, which does not write to the buffer when sending.
    return Move(fd, static_cast<char*>(const_cast<void*>(buffer)), count, limitMs, false);
}

int requestConfirmation(ConnectionSlot* slot, int service, const void* body, int bodyLength, void* reply,
                        int replyLength, int extraWaitMs) {
    mmsprov::Exchange exchange(slot);
    exchange.SendInt(service, ERROR_WRITE_REQ_SERVICE);
    if (body != nullptr) exchange.Send(body, bodyLength, ERROR_WRITE_REQ_ATTR);
    exchange.Receive(reply, replyLength, extraWaitMs);
    return exchange.Finish();
}

}  // extern "C"

namespace mmsprov {

bool ConnectWithin(int fd, const sockaddr_in& address, int limitMs) {
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once, so that the wait can be limited.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // An interrupted connect goes on in the background, so it is awaited like one in progress.
    if (!connected && (errno == EINPROGRESS || errno == EINTR) &&
        WaitReady(fd, POLLOUT, limitMs > 0 ? NowMs() + limitMs : -1)) {
        int error = 0;
        socklen_t length = sizeof error;
        // The socket also becomes writable when the connection fails; SO_ERROR tells the two
        // apart.
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // Restoring the flags stands first so that it also runs after a failed connection.
    return fcntl(fd, F_SETFL, flags) == 0 && connected;
}

int StatusOf(ConnectionSlot* slot, int service, const void* body, int bodyLength) {
    int32_t status = 0;
    const int sent = requestConfirmation(slot, service, body, bodyLength, &status, sizeof status, 0);
    return sent != 0 ? sent : status;
}

int SlotOf(long index, ConnectionSlot** slot) {
    if (index < 0 || index >= MMSPROV_CONNECTIONS) return ERROR_ID;
    ConnectionSlot* candidate = &UserConnections[index];
    // The slot pointer is written only on success, so callers must check the result before using
    // it.
    if (__atomic_load_n(&UeInit, __ATOMIC_ACQUIRE) != 0 || __atomic_load_n(&candidate->isFree, __ATOMIC_ACQUIRE) != 0)
        return ERROR_USER_SOCKET;
    *slot = candidate;
    return 0;
}

int IoLimitMs(const ConnectionSlot& slot) {
    const int32_t set = __atomic_load_n(&slot.ioLimitMs, __ATOMIC_RELAXED);
    // The limit set on the slot wins, then its default, then 30 seconds. The result is always
    // positive, so an exchange never waits without a deadline.
    if (set > 0) return set;
    return slot.defaultIoLimitMs > 0 ? slot.defaultIoLimitMs : 30000;
}

void PutText(char* field, int size, const char* text) {
    memset(field, 0, static_cast<size_t>(size));
    if (text != nullptr) strncpy(field, text, static_cast<size_t>(size - 1));
}

bool Fits(const char* text, int size) {
    // Reads at most size bytes, even of an unterminated text. For size 4, "abc" fits and "abcd"
    // does not.
    return text == nullptr || strnlen(text, static_cast<size_t>(size)) < static_cast<size_t>(size);
}

bool Given(const char* text, int size) { return text != nullptr && Fits(text, size); }

void TakeText(char* out, const char* field, int size) {
    const size_t length = strnlen(field, static_cast<size_t>(size - 1));
    memcpy(out, field, length);
    out[length] = '\0';
}

Exchange::Exchange(ConnectionSlot* slot) : slot_(slot) {
    if (pthread_mutex_lock(&slot_->mutex) == 0) {
        locked_ = true;
    } else {
        // A failed lock is recorded like any other failure: no step touches the socket, and Finish
        // returns this code.
        result_ = ERROR_MUTEX_LOCK;
    }
}

Exchange::~Exchange() {
    // Covers an exchange left without Finish, which clears locked_ so that the mutex is not
    // unlocked twice.
    if (locked_) pthread_mutex_unlock(&slot_->mutex);
}

void Exchange::Fail(int errorCode) {
    if (result_ == 0) result_ = errorCode;
}

void Exchange::Break(int errorCode) {
    Fail(errorCode);
    // The descriptor stays the slot's until the release closes it.
    if (slot_->socket >= 0) shutdown(slot_->socket, SHUT_RDWR);
}

bool Exchange::Send(const void* data, int length, int errorCode) {
    if (!Ok()) return false;
    if (socket_write(slot_->socket, data, length, IoLimitMs(*slot_)) != length) Break(errorCode);
    return Ok();
}

bool Exchange::SendInt(int32_t value, int errorCode) { return Send(&value, sizeof value, errorCode); }

bool Exchange::SendCounted(const char* text, int errorCode) {
    // The length excludes the terminator, which is not sent: "abc" goes out as 3 and three bytes,
    // null or empty as 0 alone.
    const int32_t length = text == nullptr ? 0 : static_cast<int32_t>(strlen(text));
    return SendInt(length, errorCode) && (length == 0 || Send(text, length, errorCode));
}

bool Exchange::Receive(void* data, int length, int extraWaitMs) {
    if (!Ok()) return false;
    // Added in 64 bits, because an extra wait of 0x7fffffff plus the slot's limit would overflow
    // an int.
    const int64_t limit = static_cast<int64_t>(IoLimitMs(*slot_)) + (extraWaitMs > 0 ? extraWaitMs : 0);
    const int limitMs = limit > 0x7fffffff ? 0x7fffffff : static_cast<int>(limit);
    if (socket_read(slot_->socket, data, length, limitMs) != length) Break(ERROR_READ_CONF);
    return Ok();
}

bool Exchange::ReceiveInt(int32_t* value, int extraWaitMs) { return Receive(value, sizeof *value, extraWaitMs); }

bool Exchange::Drain(long length) {
    char chunk[PROVIDER_TEXT_SIZE];
    // A failed read ends the loop through Ok. Each chunk gets the full time limit of its own.
    while (Ok() && length > 0) {
        const int part = length > static_cast<long>(sizeof chunk) ? static_cast<int>(sizeof chunk)
                                                                  : static_cast<int>(length);
        Receive(chunk, part);
        length -= part;
    }
    return Ok();
}

int Exchange::Finish(int result) {
    if (locked_) {
        // Cleared before unlocking, so the destructor does not try again even if the unlock fails.
        // The slot is no longer held afterwards, so no send or receive may follow.
        locked_ = false;
        if (pthread_mutex_unlock(&slot_->mutex) != 0) return ERROR_MUTEX_UNLOCK;
    }
    return result;
}

}  // namespace mmsprov
