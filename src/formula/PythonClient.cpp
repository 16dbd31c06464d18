/*
 * Carries out exchanges with the calculation server over a Unix stream socket. Associate and
 * Calculate turn their arguments into fixed-size records and pass them to Request, which sends the
 * service byte and the record and reads the whole response while holding requestLock_, so
 * exchanges of several threads never mix. One deadline, set at the start of Request, is shared by
 * its reads and writes. A transfer that fails closes the connection, and Connect must be called
 * again before the next exchange. Most of the free functions at the end forward to a single client
 * of the process.
 */
#include "formula/PythonClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Gateway::PythonCalc {

PythonClient::~PythonClient() {
    std::lock_guard<std::mutex> lock(requestLock_);
    CloseLocked();
}

// The caller must hold requestLock_. Resetting fd_ makes a second call harmless; otherwise it
// could close a descriptor number that the system has since given to something else.
void PythonClient::CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

// Locks connectLock_ before requestLock_. The new descriptor stays local until the connection
// stands, so a failed attempt leaves the client unconnected and ready for another try.
int PythonClient::Connect(const std::string& socketPath) {
    std::lock_guard<std::mutex> connectLock(connectLock_);
    std::lock_guard<std::mutex> lock(requestLock_);
    if (connected_) return PY_NOT_INITIALIZED;
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the connection, which
    // would hold it open after a close here.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return PY_SOCKET_CREATE;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and its last byte is left alone, so the path is terminated even when
    // strncpy fills the rest.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);  // at most 107 characters
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return PY_CONNECT;
    }
    fd_ = fd;
    connected_ = true;
    return PY_OK;
}

// Request holds the same lock for its whole exchange, so this waits for a running exchange instead
// of interrupting it. IsConnected and SetTimeout wait in the same way.
void PythonClient::Disconnect() {
    std::lock_guard<std::mutex> lock(requestLock_);
    CloseLocked();
}

bool PythonClient::IsConnected() const {
    std::lock_guard<std::mutex> lock(requestLock_);
    return connected_;
}

void PythonClient::SetTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(requestLock_);
    timeout_ = timeout;
}

namespace {
// Waits until fd is ready for the given events or the deadline passes. Returns false on time-out.
bool WaitReady(int fd, short events, bool limited, std::chrono::steady_clock::time_point deadline) {
    if (!limited) return true;
    for (;;) {
        // Worked out anew on each round, so signals that interrupt poll do not lengthen the wait.
        // The cast drops fractions: with 0.7 ms left the count is 0, which is a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the transfer report the error
    }
}
}  // namespace

// Returns n when everything arrived, PY_TIMEOUT at the deadline, or -100 on an error or when the
// server closed the connection. A stream may deliver in pieces: for 10 bytes, a read of 4 is
// followed by one for the other 6. The caller holds requestLock_.
long PythonClient::ReadWithin(void* buffer, long n, std::chrono::steady_clock::time_point deadline) {
    if (n <= 0) return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    long done = 0;
    bool limited = timeout_.count() > 0;
    while (done < n) {
        if (!WaitReady(fd_, POLLIN, limited, deadline)) return PY_TIMEOUT;
        errno = 0;
        ssize_t r = ::read(fd_, p + done, static_cast<size_t>(n - done));
        if (r > 0) done += r;
        else if (r < 0 && errno == EINTR) continue;
        else return -100;
    }
    return done;
}

long PythonClient::WriteWithin(const void* buffer, long n, std::chrono::steady_clock::time_point deadline) {
    if (n <= 0) return 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    long done = 0;
    bool limited = timeout_.count() > 0;
    while (done < n) {
        if (!WaitReady(fd_, POLLOUT, limited, deadline)) return PY_TIMEOUT;
        errno = 0;
        // Without MSG_NOSIGNAL, writing to a server that has gone would raise SIGPIPE, which ends
        // the process by default. With it the call fails and the result is -100.
        ssize_t r = ::send(fd_, p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (r > 0) done += r;
        else if (r < 0 && errno == EINTR) continue;
        else return -100;
    }
    return done;
}

int PythonClient::Request(uint8_t service, const void* request, long requestLength, void* response, long responseLength) {
    std::lock_guard<std::mutex> lock(requestLock_);
    if (!connected_) return PY_NOT_INITIALIZED;
    // Taken after the lock is held, so time spent waiting for another thread's exchange does not
    // count against this one.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    int result = PY_OK;
    long r = WriteWithin(&service, 1, deadline);
    if (r != 1) result = r == PY_TIMEOUT ? PY_TIMEOUT : PY_WRITE_SERVICE;
    // A null request means a service without a record: only the service byte goes out.
    if (result == PY_OK && request) {
        r = WriteWithin(request, requestLength, deadline);
        if (r != requestLength) result = r == PY_TIMEOUT ? PY_TIMEOUT : PY_WRITE_REQUEST;
    }
    if (result == PY_OK) {
        r = ReadWithin(response, responseLength, deadline);
        if (r != responseLength) result = r == PY_TIMEOUT ? PY_TIMEOUT : PY_READ_RESPONSE;
    }
    // After a failed or timed-out transfer the stream is out of step with the server:
    // drop it, so nothing left in it is read as the answer to a later request.
    if (result != PY_OK) CloseLocked();
    return result;
}

// Returns either the code of a failed transfer or the status the server sent; operationId is
// written only for PY_OK. The transfer takes kAssociateRequestSize bytes from name whatever the
// length of its text, so name must be a full array.
int PythonClient::Associate(const char name[PYTHON_OPERATION_NAME_SIZE], uint16_t* operationId) {
    // An early answer only: the connection can still go before Request has the lock, so Request
    // checks again.
    if (!IsConnected()) return PY_NOT_INITIALIZED;
    if (!operationId) return PY_NO_ID_PLACE;
    uint8_t response[kAssociateResponseSize];
    int r = Request(PythonServiceType::Associate, name, kAssociateRequestSize, response, sizeof response);
    if (r != PY_OK) return r;
    int16_t status = wire::Take<int16_t>(response);
    // The response holds the status in its first two bytes and the id in the next two.
    if (status == PY_OK) *operationId = wire::Take<uint16_t>(response + 2);
    return status;
}

int PythonClient::Calculate(const PythonCalculateRequest* request, PythonEvent* result) {
    if (!IsConnected()) return PY_NOT_INITIALIZED;
    if (!request || !result) return PY_NO_REQUEST;
    uint8_t record[kCalculateRequestSize];
    // Encoded field by field into a record of fixed size, so the padding of the struct does not
    // reach the stream.
    wire::EncodeCalculateRequest(*request, record);
    uint8_t response[kCalculateResponseSize];
    int r = Request(PythonServiceType::Calculate, record, sizeof record, response, sizeof response);
    if (r != PY_OK) return r;
    int16_t status = wire::Take<int16_t>(response);
    // The event starts at byte 4, after the two-byte status and two bytes not read here. On any
    // other status result keeps its old content.
    if (status == PY_OK) *result = wire::DecodeEvent(response + 4);
    return status;
}

}  // namespace Gateway::PythonCalc

using namespace Gateway::PythonCalc;

static PythonClient& ProcessClient() {
    // Never deleted, so its destructor does not run at exit and calls from the destructors of
    // static objects still find a valid client.
    static PythonClient* client = new PythonClient();
    return *client;
}

int python_server_connect(const char* socketPath) { return ProcessClient().Connect(socketPath ? socketPath : ""); }
void python_server_disconnect() { ProcessClient().Disconnect(); }
void python_server_set_timeout_ms(unsigned timeoutMs) { ProcessClient().SetTimeout(std::chrono::milliseconds(timeoutMs)); }
int python_server_associate(const char name[PYTHON_OPERATION_NAME_SIZE], uint16_t* operationId) {
    return ProcessClient().Associate(name, operationId);
}
int python_server_calculate(const PythonCalculateRequest* request, PythonEvent* result) {
    return ProcessClient().Calculate(request, result);
}
int python_server_request(uint8_t service, const void* request, long requestLength, void* response, long responseLength) {
    return ProcessClient().Request(service, request, requestLength, response, responseLength);
}
// These two work on the caller's own descriptor and use neither the lock nor the time limit of the
// process-wide client.
long python_socket_read(int fd, void* buffer, long length) { return SocketReadExact(fd, buffer, length); }
long python_socket_write(int fd, const void* buffer, long length) { return SocketWriteExact(fd, buffer, length); }
