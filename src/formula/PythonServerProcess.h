#pragma once
// Runs lumoxpythonserver for the main program: starts it with fork and exec, connects, and
// after the server died or its connection was dropped starts a new one and associates every
// known function again (operation IDs live only as long as their connection).
//
// A function that does not answer within the exchange time limit ends its server (the call
// cannot be taken back) and is suspended: its calls fail at once with PY_SUSPENDED for a
// back-off that doubles with every further time-out (from the restart delay up to the longest
// back-off). When its back-off has passed it is tried again on a trial server of its own, a
// second lumoxpythonserver, so that a function that still does not answer holds up neither the
// server of the others nor its lock; one trial runs at a time, and a suspended function whose
// turn finds the trial server busy is refused at once as within its back-off. A trial that
// answers ends the back-off: the function is called on the server of the others again. The
// other functions go on with a new server at once. A server that cannot be started is tried
// again after the same kind of growing back-off.
#include "formula/PythonClient.h"
#include "formula/PythonFunctions.h"

#include <log4cxx/logger.h>

#include <atomic>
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
    // Calculates with the function behind a handle, restarting the server first when needed; a
    // function whose back-off has passed is called on the trial server.
    int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) override;
    // Kills and reaps both servers.
    void Stop();

    // The server of the functions in good standing (-1 when none runs) and its restarts.
    pid_t ServerPid() const;
    unsigned Restarts() const;
    // The trial server of the suspended functions; -1 when none runs.
    pid_t TrialServerPid() const;
    // The back-off of a function that timed out (0 when it is not suspended).
    std::chrono::milliseconds Backoff(uint16_t handle) const;
    std::filesystem::path SocketPath() const;

private:
    // One lumoxpythonserver and its connection. ids[handle - 1] is the server's id of the
    // function behind the handle, 0 while it is not associated there.
    struct Server {
        explicit Server(const char* role) : role(role) {}
        const char* role;  // for the socket name and the log: "" or "trial "
        PythonClient client;
        std::atomic<pid_t> pid{-1};  // read without the server's lock
        unsigned starts = 0;
        std::chrono::steady_clock::time_point nextStart{};
        std::chrono::milliseconds startBackoff{0};
        std::filesystem::path socketPath;
        std::vector<uint16_t> ids;
    };
    struct Operation {
        std::string name;
        std::chrono::milliseconds backoff{0};  // after time-outs; 0 while the function answers
        std::chrono::steady_clock::time_point suspendedUntil{};
    };

    // Under the server's mutex.
    int StartLocked(Server& server);
    void StopLocked(Server& server);
    int EnsureRunningLocked(Server& server);
    // Associates the names with the server; the names of every known function for the main
    // server, only the one on trial for the trial server.
    int AssociateLocked(Server& server, uint16_t handle, const std::string& name);
    int AssociateAllLocked(Server& server);
    // One call on the server; what a time-out, a lost connection or an answer mean for the
    // function's back-off.
    int CalculateLocked(Server& server, uint16_t handle, const PythonEvent* events, uint8_t count,
                        PythonEvent* result);

    std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current) const;
    std::string NameOf(uint16_t handle) const;
    std::vector<std::string> Names() const;

    PythonServerOptions options_;
    log4cxx::LoggerPtr logger_;
    // Lock order: a server's mutex before the operations' mutex, which is never held over an
    // exchange.
    mutable std::mutex mainMutex_;
    Server main_{""};
    mutable std::mutex trialMutex_;
    Server trial_{"trial "};
    mutable std::mutex operationsMutex_;
    std::vector<Operation> operations_;  // handle = index + 1
};

}  // namespace Gateway::PythonCalc
