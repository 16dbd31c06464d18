#pragma once
// Runs lumoxpythonserver for the main program: starts it with fork and exec, connects, and
// after the server died or its connection was dropped starts a new one and associates every
// known function again (operation IDs live only as long as their connection).
//
// A function that does not answer within the exchange time limit ends its server (the call
// cannot be taken back) and is suspended: its calls fail at once with PY_SUSPENDED for a
// back-off that doubles with every further time-out (from the restart delay up to the longest
// back-off) and starts again after a call that answers. The other functions go on with a new
// server at once. A server that cannot be started is tried again after the same kind of growing
// back-off.
#include "formula/PythonClient.h"
#include "formula/PythonFunctions.h"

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
    std::chrono::milliseconds restartDelay{5000};     // first back-off after a failed start or a time-out
    std::chrono::milliseconds longestBackoff{300000};  // the back-off grows up to this
};

class PythonServerProcess : public PythonFunctions {
public:
    PythonServerProcess(PythonServerOptions options, log4cxx::LoggerPtr logger);
    ~PythonServerProcess() override;

    // Starts the server and connects. 0 or a negative status.
    int Start();
    // Associates a function; the handle stays valid across server restarts. When the server
    // cannot be reached the function is still remembered (a handle and the failure status) and
    // associated with the next server that starts; a name the server does not know gets none.
    int Associate(const std::string& name, uint16_t* handle) override;
    // Calculates with the function behind a handle, restarting the server first when needed.
    int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) override;
    // Kills and reaps the server.
    void Stop();

    pid_t ServerPid() const;
    unsigned Restarts() const;
    // The back-off of a function that timed out (0 when it is not suspended).
    std::chrono::milliseconds Backoff(uint16_t handle) const;
    std::filesystem::path SocketPath() const;

private:
    int StartLocked();
    void StopLocked();
    int EnsureRunningLocked();
    int AssociateAllLocked();
    uint16_t RememberLocked(const std::string& name, uint16_t serverId);
    std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current) const;

    PythonServerOptions options_;
    log4cxx::LoggerPtr logger_;
    mutable std::mutex mutex_;
    PythonClient client_;
    pid_t pid_ = -1;
    unsigned starts_ = 0;
    std::chrono::steady_clock::time_point nextStart_{};
    std::chrono::milliseconds startBackoff_{0};
    std::filesystem::path socketPath_;
    struct Operation {
        std::string name;
        uint16_t serverId = 0;
        std::chrono::milliseconds backoff{0};  // after time-outs; 0 while the function answers
        std::chrono::steady_clock::time_point suspendedUntil{};
    };
    std::vector<Operation> operations_;  // handle = index + 1
};

}  // namespace Gateway::PythonCalc
