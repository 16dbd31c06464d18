/*
 * Runs user-written Python functions in child processes and gets a caller past a function that
 * hangs. Calls normally share a small pool of servers, leased one call at a time through
 * AcquireShared and ReleaseShared; a function that times out moves to a server of its own, where
 * CalculateOwn limits and delays its tries. Both ways end in CalculateLocked, which starts the
 * server if needed, translates the handle to that server's id and makes the exchange. The methods
 * ending in Locked need the caller to hold the server, by lease or by its mutex. poolMutex_ and
 * operationsMutex_ guard the bookkeeping only and are not held during an exchange or a process
 * start.
 */
#include "formula/PythonServerProcess.h"

#include "pythonserver/PrivateDirectory.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; posix_spawn gets it so that the server
// inherits the environment.
extern char** environ;

namespace Gateway::PythonCalc {

// Brings the limits into a workable range and creates the first shared server without starting it,
// so shared_.front() exists from here on. ownServers is raised to at least ownServerCalls: with 4
// calls allowed and 2 servers configured it becomes 4. A caller in MakeRoomFor is one of those
// calls, so the others cannot keep that many servers busy.
PythonServerProcess::PythonServerProcess(PythonServerOptions options, log4cxx::LoggerPtr logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
    options_.ownServerCalls = std::max<std::size_t>(options_.ownServerCalls, 1);
    options_.ownServers = std::max(options_.ownServers, options_.ownServerCalls);
    options_.sharedServers = std::max<std::size_t>(options_.sharedServers, 1);
    shared_.push_back(std::make_unique<Server>("server", "", true));
    shared_.back()->client.SetTimeout(options_.exchangeTimeout);
}

PythonServerProcess::~PythonServerProcess() { Stop(); }

// The pid of the first shared server that runs, or -1. The pid is atomic, so it can be read while
// another thread holds the server in a call.
pid_t PythonServerProcess::ServerPid() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    for (const auto& server : shared_) {
        const pid_t pid = server->pid.load();
        if (pid > 0) return pid;
    }
    return -1;
}

// The first start of a server is no restart: 3 starts count as 2. A server that has not been
// started is left out, as 0 - 1 would wrap in unsigned arithmetic.
unsigned PythonServerProcess::Restarts() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    unsigned restarts = 0;
    for (const auto& server : shared_) {
        const unsigned starts = server->starts.load();
        restarts += starts > 0 ? starts - 1 : 0;
    }
    return restarts;
}

std::size_t PythonServerProcess::SharedServersRunning() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    std::size_t running = 0;
    for (const auto& server : shared_) running += server->pid.load() > 0 ? 1 : 0;
    return running;
}

// Waits until a shared server may be used and marks it busy. With wanted set only that server will
// do. Otherwise a running idle server is taken first; a stopped one is started only when no server
// is busy or when a call has held one for sharedWait. In ordinary operation calls therefore queue
// for one process, and further processes appear only when a slow function blocks the queue.
PythonServerProcess::Server& PythonServerProcess::AcquireShared(Server* wanted) {
    std::unique_lock<std::mutex> lock(poolMutex_);
    // Clears the exchange mark as well, so that the new holder's time is not measured from an
    // earlier call. It runs under poolMutex_, so two callers cannot take the same server.
    const auto take = [](Server& server) -> Server& {
        server.busy = true;
        server.exchanging = false;
        return server;
    };
    for (;;) {
        if (wanted != nullptr) {
            if (!wanted->busy) return take(*wanted);
            poolChanged_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        Server* idle = nullptr;
        bool busy = false;
        bool held = false;  // a call has held a running server past the shared wait
        auto recheck = std::chrono::steady_clock::time_point::max();
        for (const auto& server : shared_) {
            if (server->busy) {
                busy = true;
                // Only time spent in an exchange counts. A server that is busy starting up or
                // looking up names does not cause another one to be started.
                if (server->exchanging) {
                    const auto due = server->exchangeSince + options_.sharedWait;
                    if (now >= due) {
                        held = true;
                    } else {
                        recheck = std::min(recheck, due);
                    }
                }
                continue;
            }
            // The first idle server is the candidate, and a running one replaces it if the
            // candidate is stopped, which saves a process start.
            if (idle == nullptr || (idle->pid.load() <= 0 && server->pid.load() > 0)) idle = server.get();
        }
        if (idle != nullptr && (idle->pid.load() > 0 || !busy || held)) return take(*idle);
        // The pool grows only when every server is busy and at least one is held. With a
        // sharedWait of 500 ms and one server that has been in a call for 500 ms, a waiting caller
        // creates "server 2" with the socket tag "s2-". The Server objects are on the heap, so
        // references held by other threads survive the growth of shared_.
        if (idle == nullptr && held && shared_.size() < options_.sharedServers) {
            const std::size_t number = shared_.size() + 1;
            shared_.push_back(std::make_unique<Server>("server " + std::to_string(number),
                                                       "s" + std::to_string(number) + "-", true));
            shared_.back()->client.SetTimeout(options_.exchangeTimeout);
            LOG4CXX_INFO(logger_, "A Python calculation has held every server of the others for over "
                                      << options_.sharedWait.count() << " ms: server " << number << " of at most "
                                      << options_.sharedServers << " starts for the other calculations");
            return take(*shared_.back());
        }
        // recheck is the earliest moment at which a running exchange becomes overdue. Nothing
        // sends a notification at that moment, so the wait needs a deadline; without a running
        // exchange only a notification can change the outcome.
        if (recheck != std::chrono::steady_clock::time_point::max()) {
            poolChanged_.wait_until(lock, recheck);
        } else {
            poolChanged_.wait(lock);
        }
    }
}

// Publishes the socket path while the server is still held, so SocketPath can read leasedSocket
// under poolMutex_ alone and does not wait for a call to end. All waiters are woken, because one
// of them may want a particular server and a single wake-up could go to a thread that cannot use
// this one.
void PythonServerProcess::ReleaseShared(Server& server) {
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        server.busy = false;
        server.exchanging = false;
        server.leasedSocket = server.socketPath;
    }
    poolChanged_.notify_all();
}

// Brackets the exchange for the overdue test in AcquireShared. The notification makes waiters
// compute their deadline from the new start time. Servers of a single function are not in the pool
// and are skipped.
void PythonServerProcess::MarkExchange(Server& server, bool exchanging) {
    if (!server.shared) return;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        server.exchanging = exchanging;
        server.exchangeSince = std::chrono::steady_clock::now();
    }
    poolChanged_.notify_all();
}

// A handle is the position in operations_ plus 1, so 0 can stand for no function; handle 1 is
// operations_[0].
bool PythonServerProcess::HasOwnServer(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    return handle != 0 && handle <= operations_.size() && operations_[handle - 1].own != nullptr;
}

pid_t PythonServerProcess::OwnServerPid(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    if (handle == 0 || handle > operations_.size() || !operations_[handle - 1].own) return -1;
    return operations_[handle - 1].own->server.pid.load();
}

std::filesystem::path PythonServerProcess::SocketPath() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return shared_.front()->leasedSocket;
}

std::chrono::milliseconds PythonServerProcess::Backoff(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    if (handle == 0 || handle > operations_.size()) return std::chrono::milliseconds(0);
    return operations_[handle - 1].backoff;
}

// Doubles the delay up to the longest one. With a restartDelay of 1 s and a longestBackoff of 10 s
// the delays are 1, 2, 4, 8, 10 and 10 s. If longestBackoff is the shorter of the two,
// restartDelay is the cap and the delay stays constant.
std::chrono::milliseconds PythonServerProcess::NextBackoff(std::chrono::milliseconds current) const {
    if (current.count() <= 0) return options_.restartDelay;
    return std::min(current * 2, std::max(options_.longestBackoff, options_.restartDelay));
}

std::string PythonServerProcess::NameOf(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    return handle == 0 || handle > operations_.size() ? std::string() : operations_[handle - 1].name;
}

// Returns a copy, so that AssociateAllLocked can talk to a server without holding
// operationsMutex_. The position in the list still gives the handle.
std::vector<std::string> PythonServerProcess::Names() const {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    std::vector<std::string> names;
    names.reserve(operations_.size());
    for (const Operation& op : operations_) names.push_back(op.name);
    return names;
}

// Starts the first shared server at once, even while its start back-off runs, and replaces it if
// it is already running. A failure lengthens the back-off that EnsureRunningLocked obeys.
int PythonServerProcess::Start() {
    Server* first = nullptr;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        first = shared_.front().get();
    }
    Lease lease(*this, *first);
    Server& server = *lease;
    int r = StartLocked(server);
    if (r != PY_OK) {
        server.startBackoff = NextBackoff(server.startBackoff);
        server.nextStart = std::chrono::steady_clock::now() + server.startBackoff;
    } else {
        server.startBackoff = std::chrono::milliseconds(0);
    }
    return r;
}

// Waits for the call in progress on each server before stopping it. Nothing here bars a later
// start: another calculation brings a server up again.
void PythonServerProcess::Stop() {
    // The pointers are collected first because taking and returning a lease needs poolMutex_
    // itself.
    std::vector<Server*> shared;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        for (const auto& server : shared_) shared.push_back(server.get());
    }
    for (Server* server : shared) {
        Lease lease(*this, *server);
        StopLocked(*lease);
    }
    // operationsMutex_ must be free again before a server's mutex is awaited: a running call holds
    // its server and takes operationsMutex_ at its end, so holding both here could deadlock. The
    // shared pointers keep the servers alive meanwhile.
    std::vector<std::shared_ptr<OwnServer>> own;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        for (const Operation& op : operations_) {
            if (op.own) own.push_back(op.own);
        }
    }
    for (const auto& server : own) {
        std::lock_guard<std::mutex> lock(server->mutex);
        StopLocked(server->server);
    }
}

// Ends the process and removes its socket file. It does nothing harmful on a server that is
// already stopped, so the failure paths and StartLocked call it without asking first.
void PythonServerProcess::StopLocked(Server& server) {
    server.client.Disconnect();
    const pid_t pid = server.pid.load();
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        // The child has to be reaped, or it stays as a zombie. Until then the system does not
        // reuse its pid, so the kill above cannot hit a foreign process. A signal may interrupt
        // the wait, hence the repetition.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        LOG4CXX_INFO(logger_, "Python calculation " << server.role << " " << pid << " stopped");
        server.pid = -1;
    }
    if (!server.socketPath.empty()) {
        std::error_code ec;
        std::filesystem::remove(server.socketPath, ec);
    }
}

// Replaces the server's process and returns PY_OK once it is connected and, for a shared server,
// the known functions have been looked up on it. The caller keeps the back-off after a failure.
int PythonServerProcess::StartLocked(Server& server) {
    StopLocked(server);
    const std::string role = server.role;
    if (!options_.serverExecutable.is_absolute()) {
        LOG4CXX_ERROR(logger_, "Python calculation server path is not absolute: " << options_.serverExecutable.string());
        return PY_SERVER_START;
    }
    std::string why = EnsurePrivateDirectory(options_.runDirectory);
    if (!why.empty()) {
        LOG4CXX_ERROR(logger_, "Python calculation server socket directory refused: " << why);
        return PY_SERVER_START;
    }
    // Counted per attempt, before the launch, so each attempt gets a new socket name. In a program
    // with pid 4711 the second start of the first server uses python-4711-2.sock, and that of
    // server 2 uses python-4711-s2-2.sock.
    ++server.starts;
    const std::string& kind = server.socketTag;
    server.socketPath = options_.runDirectory / ("python-" + std::to_string(::getpid()) + "-" + kind +
                                                 std::to_string(server.starts) + ".sock");
    std::error_code ec;
    std::filesystem::remove(server.socketPath, ec);  // whatever is there is not ours to trust

    std::string exe = options_.serverExecutable.string();
    std::string module = options_.modulePath.string();
    std::string socket = server.socketPath.string();
    std::string logging = "-l";
    // posix_spawn takes pointers to non-const characters, so the arguments point into the local
    // strings above, which outlive the call.
    char* argv[] = {exe.data(), module.data(), socket.data(), logging.data(), nullptr};
    pid_t pid = -1;
    // the server gets standard input, output and error only: none of the program's sockets,
    // databases or files stays open in it
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and need not set errno, so rc is what goes to
    // strerror.
    if (rc != 0) {
        LOG4CXX_ERROR(logger_, "Cannot start Python calculation " << role << " " << exe << ": " << std::strerror(rc));
        return PY_SERVER_START;
    }
    server.pid = pid;
    LOG4CXX_INFO(logger_, "Python calculation " << role << " started, pid " << pid << ", socket " << socket);

    auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    // Looks every 20 ms for one of three ends: the child has exited, the connection stands, or the
    // deadline has passed. A failed Connect is not an error yet, because the socket file can exist
    // before the server accepts connections.
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs. When it returns the pid, the child
        // is reaped, so server.pid must become -1 or StopLocked would later signal a pid that may
        // belong to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            LOG4CXX_ERROR(logger_, "Python calculation " << role << " exited during start-up with status "
                                       << (WIFEXITED(status) ? WEXITSTATUS(status) : -1));
            server.pid = -1;
            return PY_SERVER_START;
        }
        if (std::filesystem::exists(server.socketPath, ec)) {
            // Checked before connecting, on each round, so that no request goes to a socket that
            // fails the check.
            std::string notOurs = CheckOwnSocket(server.socketPath);
            if (!notOurs.empty()) {
                LOG4CXX_ERROR(logger_, "Python calculation server socket refused: " << notOurs);
                StopLocked(server);
                return PY_SERVER_START;
            }
            int r = server.client.Connect(socket);
            if (r == PY_OK) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG4CXX_ERROR(logger_, "Python calculation " << role << " did not come up within "
                                       << options_.startTimeout.count() << " ms");
            StopLocked(server);
            return PY_SERVER_START;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A new connection knows no operation: every known function is associated again on the
    // main server; a server of its own associates its function at its first call.
    server.ids.assign(server.ids.size(), 0);
    return IsOwn(server) ? PY_OK : AssociateAllLocked(server);
}

// Looks a name up on one server and stores the id that this server gave it; 0 stands for no id.
// The handle must not be 0, as it is used as handle - 1.
int PythonServerProcess::AssociateLocked(Server& server, uint16_t handle, const std::string& name) {
    char record[PYTHON_OPERATION_NAME_SIZE];
    // The record has a fixed size; Associate has already refused names that do not fit it.
    wire::EncodeName(name, reinterpret_cast<uint8_t*>(record));
    uint16_t id = 0;
    const int r = server.client.Associate(record, &id);
    if (server.ids.size() < handle) server.ids.resize(handle, 0);
    server.ids[handle - 1] = r == PY_OK ? id : 0;
    if (r != PY_OK) LOG4CXX_ERROR(logger_, "Failed to associate operation: " << name << " status " << r);
    if (!server.client.IsConnected()) {
        // the exchange failed: this server is of no use
        StopLocked(server);
        // A lost connection is reported as a failure even when the lookup itself succeeded, so
        // callers can take PY_OK to mean that the server is still usable.
        return r != PY_OK ? r : PY_READ_RESPONSE;
    }
    return r;
}

// A name the server does not know is logged and passed over, so one missing function does not keep
// the others from running. Only the loss of the server ends the loop early, which shows as pid -1
// after StopLocked.
int PythonServerProcess::AssociateAllLocked(Server& server) {
    const std::vector<std::string> names = Names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (HasOwnServer(static_cast<uint16_t>(i + 1))) continue;  // never here again
        const int r = AssociateLocked(server, static_cast<uint16_t>(i + 1), names[i]);
        if (server.pid < 0) return r;
    }
    return PY_OK;
}

// Returns at once on a live connection. Otherwise it starts the server, unless the last failed
// start was too recent: then callers get PY_SERVER_START immediately and do not each wait through
// another start-up.
int PythonServerProcess::EnsureRunningLocked(Server& server) {
    if (server.client.IsConnected()) return PY_OK;
    const auto now = std::chrono::steady_clock::now();
    if (now < server.nextStart) return PY_SERVER_START;  // the last start failed a moment ago
    // The first start of a server is not reported as a lost connection.
    if (server.shared && server.starts > 0)
        LOG4CXX_WARN(logger_, "Python calculation server connection lost, starting a new server");
    int r = StartLocked(server);
    if (r != PY_OK) {
        server.startBackoff = NextBackoff(server.startBackoff);
        server.nextStart = std::chrono::steady_clock::now() + server.startBackoff;
        LOG4CXX_ERROR(logger_, "Python calculation " << server.role << " did not start; the next start in "
                                   << server.startBackoff.count() << " ms");
    } else {
        server.startBackoff = std::chrono::milliseconds(0);
    }
    return r;
}

// Creates a handle in two cases: the function was found, or no server could be asked. When a
// working server rejects the name, *handle is left untouched and nothing is remembered. Equal
// names are not merged, so two points with the same function get two handles.
int PythonServerProcess::Associate(const std::string& name, uint16_t* handle) {
    if (!handle) return PY_NO_ID_PLACE;
    if (name.size() >= PYTHON_OPERATION_NAME_SIZE) return PY_NOT_INITIALIZED;
    // Looked up on one shared server; the others associate it when they start or at its first
    // call there.
    Lease lease(*this);
    Server& server = *lease;
    // Takes operationsMutex_ itself, so it must be called without that lock. The size after the
    // append is the new handle.
    auto remember = [&]() {
        std::lock_guard<std::mutex> operations(operationsMutex_);
        operations_.emplace_back();
        operations_.back().name = name;
        return static_cast<uint16_t>(operations_.size());
    };
    {
        std::lock_guard<std::mutex> operations(operationsMutex_);
        // Handles are 16 bits wide. The last one is 65535; one more would be cast to 0, which
        // means no function.
        if (operations_.size() >= 0xFFFF) return PY_NO_ID_PLACE;
    }
    int r = EnsureRunningLocked(server);
    if (r != PY_OK) {
        // no server now: the next one that starts associates it
        *handle = remember();
        return r;
    }
    char record[PYTHON_OPERATION_NAME_SIZE];
    wire::EncodeName(name, reinterpret_cast<uint8_t*>(record));
    uint16_t id = 0;
    // AssociateLocked is not used here because it stores the id under a handle, and the handle
    // exists only after the lookup has succeeded.
    r = server.client.Associate(record, &id);
    if (r == PY_OK) {
        *handle = remember();
        if (server.ids.size() < *handle) server.ids.resize(*handle, 0);
        server.ids[*handle - 1] = id;
        return PY_OK;
    }
    if (!server.client.IsConnected()) {
        // the exchange failed, not the lookup: a new server associates it
        StopLocked(server);
        *handle = remember();
    }
    return r;
}

// Refuses bad arguments before a server is taken, then chooses between the shared pool and the
// function's own server. A null events pointer is accepted only with a count of 0.
int PythonServerProcess::Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) {
    if (!result || (count > 0 && !events)) return PY_NO_REQUEST;
    if (count > PYTHON_MAX_EVENTS) return PY_NO_REQUEST;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        if (handle == 0 || handle > operations_.size()) return PY_INVALID_ID;
    }
    // Asked first without a lease, so that a function with a server of its own does not queue for
    // the pool. The lease ends with this block and is not held during CalculateOwn.
    if (!HasOwnServer(handle)) {
        Lease lease(*this);
        // a call that waited for a server while this function timed out on one goes to its own
        if (!HasOwnServer(handle)) return CalculateLocked(*lease, handle, events, count, result);
    }
    return CalculateOwn(handle, events, count, result);
}

// Runs the call on the function's own server, or returns PY_SUSPENDED without waiting when the
// back-off still runs or too many such calls are under way. A back-off above zero makes the call a
// trial, which includes the first call after the move from the pool.
int PythonServerProcess::CalculateOwn(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) {
    std::shared_ptr<OwnServer> own;
    bool trial = false;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        const Operation& op = operations_[handle - 1];
        trial = op.backoff.count() > 0;
        if (trial && std::chrono::steady_clock::now() < op.suspendedUntil) return PY_SUSPENDED;
        // A try of a suspended function leaves one call to the functions that answer; a call
        // beyond the limit waits for its next turn.
        const std::size_t limit =
            trial ? std::max<std::size_t>(options_.ownServerCalls - 1, 1) : options_.ownServerCalls;
        // With ownServerCalls at 4, a function that answers is admitted while fewer than 4 calls
        // run, a trial only while fewer than 3 do. With a limit of 1 a trial may still use the
        // single place, or a suspended function could not come back.
        if (ownCalls_ >= limit) return PY_SUSPENDED;
        ++ownCalls_;
        own = op.own;
    }
    // Gives the place back on every way out, exceptions included. It is declared before the lock,
    // so it is destroyed after it: the place becomes free only when the server's mutex is
    // released.
    struct Done {
        PythonServerProcess& self;
        ~Done() {
            std::lock_guard<std::mutex> lock(self.operationsMutex_);
            --self.ownCalls_;
        }
    } done{*this};
    // Another try of the same function is under way: this one waits for its next turn. A
    // function that answers waits for the call before it.
    std::unique_lock<std::mutex> lock(own->mutex, std::defer_lock);
    if (trial) {
        if (!lock.try_lock()) return PY_SUSPENDED;
    } else {
        lock.lock();
    }
    // Written under the server's mutex; MakeRoomFor reads it after locking the same mutex.
    own->lastCall = std::chrono::steady_clock::now();
    if (!own->server.client.IsConnected() && !MakeRoomFor(*own)) {
        LOG4CXX_WARN(logger_, "Python calculation " << own->server.role << " not started: "
                                  << options_.ownServers << " servers of their own run and none is idle");
        return PY_SUSPENDED;
    }
    return CalculateLocked(own->server, handle, events, count, result);
}

// Returns true when fewer than ownServers other servers run, stopping idle ones as needed, and
// false when all that run are in use. The caller holds the mutex of starting, which is therefore
// left out of the list: a thread must not try to lock a std::mutex it already owns.
bool PythonServerProcess::MakeRoomFor(const OwnServer& starting) {
    std::vector<std::shared_ptr<OwnServer>> own;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        for (const Operation& op : operations_) {
            if (op.own && op.own.get() != &starting) own.push_back(op.own);
        }
    }
    // Counted afresh after each stop, as other threads start and stop servers too. With a limit of
    // 3 and 3 others running, one is stopped, the next round counts 2, and the new server may
    // start.
    for (;;) {
        std::size_t running = 0;
        for (const auto& server : own) running += server->server.pid.load() > 0 ? 1 : 0;
        if (running < options_.ownServers) return true;
        // the idle one whose function was called least recently makes room
        std::unique_lock<std::mutex> idlest;
        OwnServer* chosen = nullptr;
        for (const auto& server : own) {
            if (server->server.pid.load() <= 0) continue;
            // Only tried, never awaited: two callers that each hold their own server and wait for
            // the other's would deadlock.
            std::unique_lock<std::mutex> lock(server->mutex, std::try_to_lock);
            if (!lock.owns_lock()) continue;  // in a call
            if (chosen == nullptr || server->lastCall < chosen->lastCall) {
                chosen = server.get();
                // Moving the lock in releases the previous candidate and keeps the new one held,
                // so no call can begin on the chosen server before it is stopped.
                idlest = std::move(lock);
            }
        }
        if (chosen == nullptr) return false;
        LOG4CXX_INFO(logger_, "Python calculation " << chosen->server.role
                                  << " is idle and stopped to make room; it starts again with its next call");
        StopLocked(chosen->server);
    }
}

// Needs operationsMutex_ held by the caller. All handles with the same name move, each to a
// separate server, since the same code would probably hang for them as well and cost the pool
// another server each time.
void PythonServerProcess::GiveOwnServers(uint16_t handle) {
    const std::string name = operations_[handle - 1].name;
    for (std::size_t i = 0; i < operations_.size(); ++i) {
        Operation& op = operations_[i];
        if (op.name == name && !op.own) op.own = std::make_shared<OwnServer>(name, static_cast<uint16_t>(i + 1));
        if (op.own) op.own->server.client.SetTimeout(options_.exchangeTimeout);
    }
}

// Makes one exchange on a server that the caller holds. What follows depends on how it ends: a
// time-out stops the server and sets a back-off, a lost connection stops the server only, and an
// error over a working connection is just returned.
int PythonServerProcess::CalculateLocked(Server& server, uint16_t handle, const PythonEvent* events, uint8_t count,
                                         PythonEvent* result) {
    int r = EnsureRunningLocked(server);
    if (r != PY_OK) return r;
    const std::string name = NameOf(handle);
    if (server.ids.size() < handle || server.ids[handle - 1] == 0) {
        // A shared server that tried it at its start does not know the name; one that started
        // before the function was known, and a server of its own, look it up now.
        if (server.shared && server.ids.size() >= handle) return PY_NOT_INITIALIZED;
        r = AssociateLocked(server, handle, name);
        if (r != PY_OK) return r;
    }
    PythonCalculateRequest request;
    // The handle is valid throughout this program, but the id belongs to one server process, so it
    // is translated for each call.
    request.operationId = server.ids[handle - 1];
    request.eventCount = count;
    for (uint8_t i = 0; i < count; ++i) request.events[i] = events[i];
    // Start-up and lookup are already done, so the time measured for the waiting callers is that
    // of the function alone.
    MarkExchange(server, true);
    r = server.client.Calculate(&request, result);
    MarkExchange(server, false);
    if (r == PY_TIMEOUT) {
        // The call cannot be taken back: the server goes. On a server of the others it is the
        // function's first time-out: from now on it runs on a server of its own, first at its next
        // call. On its own it waits a back-off before it is tried again.
        std::chrono::milliseconds backoff{0};
        {
            // Recorded before the server is stopped and released: a caller waiting in the pool
            // with the same function then finds its own server in Calculate and does not block the
            // pool a second time.
            std::lock_guard<std::mutex> lock(operationsMutex_);
            Operation& op = operations_[handle - 1];
            if (!IsOwn(server)) GiveOwnServers(handle);
            // The first time-out sets restartDelay, and each further one without an answer in
            // between doubles it up to the cap.
            op.backoff = NextBackoff(op.backoff);
            op.suspendedUntil = std::chrono::steady_clock::now() + op.backoff;
            backoff = op.backoff;
        }
        if (!IsOwn(server)) {
            LOG4CXX_ERROR(logger_, "Python function " << name << " did not answer within "
                                       << options_.exchangeTimeout.count() << " ms: the server is stopped, and "
                                       << name << " runs on a server of its own from now on, first in "
                                       << backoff.count() << " ms");
        } else {
            LOG4CXX_ERROR(logger_, "Python function " << name << " did not answer within "
                                       << options_.exchangeTimeout.count() << " ms: its server is stopped, and "
                                       << name << " is not called for " << backoff.count() << " ms");
        }
        StopLocked(server);
        return r;
    }
    // The function is not blamed for a broken connection: its back-off stays as it is, and the
    // next call may start a new server at once.
    if (!server.client.IsConnected()) {
        LOG4CXX_ERROR(logger_, "Python calculation of " << name << " failed with status " << r << "; the "
                                   << server.role << " is stopped and a new one starts with the next call");
        StopLocked(server);
        return r;
    }
    // Only a proper answer ends the back-off. After an error status it remains, so later calls are
    // still trials and another time-out continues the doubling where it stood.
    if (r == PY_OK) {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        Operation& op = operations_[handle - 1];
        if (op.backoff.count() > 0) {
            LOG4CXX_INFO(logger_, "Python function " << name << " answers again");
            op.backoff = std::chrono::milliseconds(0);
        }
    }
    return r;
}

}  // namespace Gateway::PythonCalc
