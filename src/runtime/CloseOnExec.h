#pragma once
// Close-on-exec for descriptors that a library opens without it (Boost.Asio's sockets and
// acceptors): set at once after the descriptor is opened or accepted. Children started through
// runtime/SysCall.h get none of the program's descriptors anyway; this keeps a descriptor out of
// every other program the process may run.
#include <fcntl.h>

namespace libcpp {

// False for an invalid descriptor or when the system refused.
inline bool SetCloseOnExec(int fd) {
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace libcpp
