#pragma once
// Runs lumoxpythonserver for the main program: starts it with fork and exec, connects, and
// after the server died or its connection was dropped starts a new one and associates every
// known function again (operation IDs live only as long as their connection).
#include "formula/PythonClient.h"

#include <log4cxx/logger.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Gateway::PythonCalc {

struct PythonServerOptions {
    std::filesystem::path serverExecutable;  // absolute; never looked up through PATH
    std::filesystem::path modulePath;        // the user's module, passed to the server
    std::filesystem::path runDirectory;      // private directory for the socket file
    std::chrono::milliseconds startTimeout{10000};    // wait for the server's socket
    std::chrono::milliseconds exchangeTimeout{5000};  // one request and its answer
};

class PythonServerProcess {
public:
    PythonServerProcess(PythonServerOptions options, log4cxx::LoggerPtr logger);
    ~PythonServerProcess();

    // Starts the server and connects. 0 or a negative status.
    int Start();
    // Associates a function; the handle stays valid across server restarts.
    int Associate(const std::string& name, uint16_t* handle);
    // Calculates with the function behind a handle, restarting the server first when needed.
    int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result);
    // Kills and reaps the server.
    void Stop();

    pid_t ServerPid() const;
    unsigned Restarts() const;
    std::filesystem::path SocketPath() const;

private:
    int StartLocked();
    void StopLocked();
    int EnsureRunningLocked();
    bool IsTransportFailure(int status) const;

    PythonServerOptions options_;
    log4cxx::LoggerPtr logger_;
    mutable std::mutex mutex_;
    PythonClient client_;
    pid_t pid_ = -1;
    unsigned starts_ = 0;
    std::filesystem::path socketPath_;
    struct Operation {
        std::string name;
        uint16_t serverId = 0;
    };
    std::vector<Operation> operations_;  // handle = index + 1
};

}  // namespace Gateway::PythonCalc
