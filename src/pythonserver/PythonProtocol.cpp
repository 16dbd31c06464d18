/*
 * Loops over read and send until a whole record has moved, because a stream socket may transfer
 * fewer bytes than asked. Callers can then treat records as fixed-size units.
 */
#include "pythonserver/PythonProtocol.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace Gateway::PythonCalc {

long SocketReadExact(int fd, void* buffer, long n) {
    if (n <= 0) return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < n) {
        errno = 0;
        // A 503-byte record that arrives as 200 bytes and then 303 takes two rounds, the second
        // storing at offset 200.
        ssize_t r = ::read(fd, p + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return -100;
        }
    }
    return done;
}

long SocketWriteExact(int fd, const void* buffer, long n) {
    if (n <= 0) return 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    long done = 0;
    while (done < n) {
        errno = 0;
        ssize_t r = ::send(fd, p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        // send works only on sockets; a descriptor of another kind, such as a pipe, falls back to
        // write.
        if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return -100;
        }
    }
    return done;
}

}  // namespace Gateway::PythonCalc
