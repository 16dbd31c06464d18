#pragma once
// The main program's side of the Python calculation protocol: one connection to
// lumoxpythonserver, strictly one exchange at a time.
#include "pythonserver/PythonProtocol.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Gateway::PythonCalc {

class PythonClient {
public:
    PythonClient() = default;
    ~PythonClient();
    PythonClient(const PythonClient&) = delete;
    PythonClient& operator=(const PythonClient&) = delete;

    // 0, or -613 when already connected, -600 socket, -601 connect.
    int Connect(const std::string& socketPath);
    // Closes the connection; a later Connect may open a new one.
    void Disconnect();
    bool IsConnected() const;

    // Time limit of one whole exchange; zero waits without limit. An exchange that runs out
    // of time returns PY_TIMEOUT and drops the connection, so its late answer can never be
    // taken for the answer to a later request.
    void SetTimeout(std::chrono::milliseconds timeout);

    int Associate(const char name[PYTHON_OPERATION_NAME_SIZE], uint16_t* operationId);
    int Calculate(const PythonCalculateRequest* request, PythonEvent* result);
    // One exchange: service byte, request record (if any), whole response.
    int Request(uint8_t service, const void* request, long requestLength, void* response, long responseLength);

private:
    long ReadWithin(void* buffer, long n, std::chrono::steady_clock::time_point deadline);
    long WriteWithin(const void* buffer, long n, std::chrono::steady_clock::time_point deadline);
    void CloseLocked();

    mutable std::mutex requestLock_;
    std::mutex connectLock_;
    int fd_ = -1;
    bool connected_ = false;
    std::chrono::milliseconds timeout_{0};
};

}  // namespace Gateway::PythonCalc

// The process-wide client, as the formula code calls it.

int python_server_connect(const char* socketPath);
void python_server_disconnect();
void python_server_set_timeout_ms(unsigned timeoutMs);
int python_server_associate(const char name[Gateway::PythonCalc::PYTHON_OPERATION_NAME_SIZE], uint16_t* operationId);
int python_server_calculate(const Gateway::PythonCalc::PythonCalculateRequest* request,
                            Gateway::PythonCalc::PythonEvent* result);
int python_server_request(uint8_t service, const void* request, long requestLength, void* response, long responseLength);
long python_socket_read(int fd, void* buffer, long length);
long python_socket_write(int fd, const void* buffer, long length);
