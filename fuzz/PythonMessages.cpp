// The records of the Python calculation protocol as both ends take them from their Unix-domain
// socket: the server's service byte with its associate or calculate request, and the main
// program's associate and calculate responses. The input is written into a socket pair and read
// back with the protocol's own exact reads.
#include "FuzzSupport.h"

#include "pythonserver/PythonProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

using namespace Gateway::PythonCalc;

namespace {

// The server's reading of one request; false when the stream cannot go on.
bool ServeOne(int fd) {
    uint8_t service = 0;
    if (SocketReadExact(fd, &service, 1) != 1) return false;
    if (service == Associate) {
        uint8_t record[kAssociateRequestSize];
        if (SocketReadExact(fd, record, sizeof record) != static_cast<long>(sizeof record)) return false;
        wire::DecodeName(record);
        return true;
    }
    if (service == Calculate) {
        uint8_t record[kCalculateRequestSize];
        if (SocketReadExact(fd, record, sizeof record) != static_cast<long>(sizeof record)) return false;
        PythonCalculateRequest request = wire::DecodeCalculateRequest(record);
        if (request.eventCount > PYTHON_MAX_EVENTS) return true;
        volatile double sum = 0;
        for (unsigned i = 0; i < request.eventCount; ++i) sum = sum + request.events[i].value;
        return true;
    }
    return false;
}

// The client's reading of one response of each kind.
void ReadResponses(int fd) {
    uint8_t associate[kAssociateResponseSize];
    if (SocketReadExact(fd, associate, sizeof associate) != static_cast<long>(sizeof associate)) return;
    volatile uint16_t id = wire::Take<int16_t>(associate) == PY_OK ? wire::Take<uint16_t>(associate + 2) : 0;
    (void)id;
    uint8_t calculate[kCalculateResponseSize];
    while (SocketReadExact(fd, calculate, sizeof calculate) == static_cast<long>(sizeof calculate)) {
        if (wire::Take<int16_t>(calculate) != PY_OK) continue;
        volatile bool finite = std::isfinite(wire::DecodeEvent(calculate + 4).value);
        (void)finite;
    }
}

// Writes the input into one end of a fresh socket pair and closes it; the other end is returned.
int Stream(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int buffer = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (size > 0 && SocketWriteExact(fds[0], data, static_cast<long>(size)) != static_cast<long>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    ::close(fds[0]);
    return fds[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    if (int fd = Stream(data, size); fd >= 0) {
        while (ServeOne(fd)) {
        }
        ::close(fd);
    }
    if (int fd = Stream(data, size); fd >= 0) {
        ReadResponses(fd);
        ::close(fd);
    }
    return 0;
}
