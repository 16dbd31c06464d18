#pragma once
// Runs lumoxpythonserver for the main program: starts it with fork and exec, connects, and
// after the server died or its connection was dropped starts a new one and associates every
// known function again (operation IDs live only as long as their connection).
//
// The functions in good standing share the servers of the others: one at first, and a further
// one whenever a call has held every running one for longer than the shared wait, so that a
// function that stops answering holds up the others for that wait at most, not for the whole
// exchange time limit (a bounded number of them; an idle one that stopped is started again
// before a further one is made). A function that does not answer within the exchange time limit
// ends the server it was called on (the call cannot be taken back) and from then on runs on a
// server of its own, a further lumoxpythonserver that serves that function only; it never comes
// back to the servers of the others, which go on for them. The same holds for every function of
// the same name. A function on a server of its own that times out again ends that server and is
// suspended: its calls fail at once with PY_SUSPENDED for a back-off that starts at the restart
// delay and doubles with every further time-out (up to the longest back-off); its next call after
// the back-off starts its server again and tries it there. A call that answers ends the back-off.
// Calls on servers of their own block their callers, so only a few of them run at the same time
// (the rest are refused as within a back-off, and tries of suspended functions always leave one
// of them to the functions that answer), and only a bounded number of such servers runs: an idle
// one is stopped to make room and starts again with its function's next call. A server that
// cannot be started is tried again after the same kind of growing back-off.
#include "formula/PythonClient.h"
#include "formula/PythonFunctions.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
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
    // Calls on servers of their own at the same time (each holds its caller), at least 1.
    std::size_t ownServerCalls{3};
    // Servers of their own that run at the same time, at least ownServerCalls.
    std::size_t ownServers{8};
    // Servers the functions in good standing share, at least 1: as many as calls can be under
    // way at once (the Python access's workers), so that however many of them a function that
    // stops answering holds, the others find one.
    std::size_t sharedServers{5};
    // How long a call may hold every running shared server before the others' calls start a
    // further one (a healthy call answers within milliseconds).
    std::chrono::milliseconds sharedWait{200};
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
    // Calculates with the function behind a handle, restarting its server first when needed: on
    // a server of the others while it never timed out, else on its own.
    int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) override;
    // Kills and reaps every server.
    void Stop();

    // The first running server of the functions in good standing (-1 when none runs), the
    // restarts of those servers (a further one's first start is none) and how many run.
    pid_t ServerPid() const;
    unsigned Restarts() const;
    std::size_t SharedServersRunning() const;
    // Whether the function behind the handle runs on a server of its own, and that server (-1
    // when none runs for it now).
    bool HasOwnServer(uint16_t handle) const;
    pid_t OwnServerPid(uint16_t handle) const;
    // The back-off of a function that timed out (0 when it is not suspended).
    std::chrono::milliseconds Backoff(uint16_t handle) const;
    std::filesystem::path SocketPath() const;

private:
    // One lumoxpythonserver and its connection. ids[handle - 1] is the server's id of the
    // function behind the handle, 0 while it is not associated there.
    struct Server {
        Server(std::string role, std::string socketTag, bool shared)
            : role(std::move(role)), socketTag(std::move(socketTag)), shared(shared) {}
        // for the log: "server", "server <n>" or "server of <function>"
        const std::string role;
        const std::string socketTag;  // in the socket file's name: "", "s<n>-" or "fn<handle>-"
        const bool shared;            // one of the servers of the functions in good standing
        PythonClient client;
        std::atomic<pid_t> pid{-1};  // read without the server's lock
        std::atomic<unsigned> starts{0};
        std::chrono::steady_clock::time_point nextStart{};
        std::chrono::milliseconds startBackoff{0};
        std::filesystem::path socketPath;
        std::vector<uint16_t> ids;
        // A shared server's lease, under the pool's mutex: taken by one caller at a time; the
        // exchange under way and since when; the socket path as of the last lease.
        bool busy = false;
        bool exchanging = false;
        std::chrono::steady_clock::time_point exchangeSince{};
        std::filesystem::path leasedSocket;
    };
    // A shared server for one caller, given back at the end of the scope.
    class Lease {
    public:
        explicit Lease(PythonServerProcess& self) : self_(self), server_(self.AcquireShared(nullptr)) {}
        Lease(PythonServerProcess& self, Server& server) : self_(self), server_(self.AcquireShared(&server)) {}
        ~Lease() { self_.ReleaseShared(server_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Server& operator*() const { return server_; }

    private:
        PythonServerProcess& self_;
        Server& server_;
    };
    // The server of one function that timed out; its mutex guards the server.
    struct OwnServer {
        OwnServer(const std::string& name, uint16_t handle)
            : server("server of " + name, "fn" + std::to_string(handle) + "-", false) {}
        std::mutex mutex;
        Server server;
        std::chrono::steady_clock::time_point lastCall{};
    };
    struct Operation {
        std::string name;
        std::chrono::milliseconds backoff{0};  // after time-outs; 0 while the function answers
        std::chrono::steady_clock::time_point suspendedUntil{};
        std::shared_ptr<OwnServer> own;  // set at its first time-out, for good
    };

    // The shared server that is given (waiting until it is idle), or else: an idle one that
    // runs; an idle one that does not when none is busy or a call has held a running one past
    // the shared wait; a further one in that case while there are fewer than the most; and
    // otherwise, once one of those holds. ReleaseShared gives it back.
    Server& AcquireShared(Server* wanted);
    void ReleaseShared(Server& server);
    // A shared server's exchange begins or ends (for those that wait for one).
    void MarkExchange(Server& server, bool exchanging);

    // Under the server's mutex, or with its lease for a shared one.
    int StartLocked(Server& server);
    void StopLocked(Server& server);
    int EnsureRunningLocked(Server& server);
    // Associates the names with the server: every known function that has no server of its own
    // with the main server; a server of its own associates its function at its first call.
    int AssociateLocked(Server& server, uint16_t handle, const std::string& name);
    int AssociateAllLocked(Server& server);
    // One call on the server; what a time-out, a lost connection or an answer mean for the
    // function's back-off.
    int CalculateLocked(Server& server, uint16_t handle, const PythonEvent* events, uint8_t count,
                        PythonEvent* result);

    // A call of a function on a server of its own.
    int CalculateOwn(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result);
    // Before a server of its own starts: stops idle ones while the most run. False when none
    // could be stopped.
    bool MakeRoomFor(const OwnServer& starting);
    // Under the operations' mutex: the function and all of its name get servers of their own.
    void GiveOwnServers(uint16_t handle);
    static bool IsOwn(const Server& server) { return !server.shared; }

    std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current) const;
    std::string NameOf(uint16_t handle) const;
    std::vector<std::string> Names() const;

    PythonServerOptions options_;
    log4cxx::LoggerPtr logger_;
    // Lock order: a server's lease or mutex before the pool's mutex and the operations' mutex,
    // neither of which is held over an exchange.
    mutable std::mutex poolMutex_;
    std::condition_variable poolChanged_;
    std::vector<std::unique_ptr<Server>> shared_;  // grows up to sharedServers, never shrinks
    mutable std::mutex operationsMutex_;
    std::vector<Operation> operations_;  // handle = index + 1
    std::size_t ownCalls_ = 0;           // calls on servers of their own now; operations' mutex
};

}  // namespace Gateway::PythonCalc
