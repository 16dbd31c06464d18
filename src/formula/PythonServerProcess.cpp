#include "formula/PythonServerProcess.h"

#include "pythonserver/PrivateDirectory.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Gateway::PythonCalc {

PythonServerProcess::PythonServerProcess(PythonServerOptions options, log4cxx::LoggerPtr logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
    client_.SetTimeout(options_.exchangeTimeout);
}

PythonServerProcess::~PythonServerProcess() { Stop(); }

pid_t PythonServerProcess::ServerPid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

unsigned PythonServerProcess::Restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_ > 0 ? starts_ - 1 : 0;
}

std::filesystem::path PythonServerProcess::SocketPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socketPath_;
}

std::chrono::milliseconds PythonServerProcess::Backoff(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle == 0 || handle > operations_.size()) return std::chrono::milliseconds(0);
    return operations_[handle - 1].backoff;
}

std::chrono::milliseconds PythonServerProcess::NextBackoff(std::chrono::milliseconds current) const {
    if (current.count() <= 0) return options_.restartDelay;
    return std::min(current * 2, std::max(options_.longestBackoff, options_.restartDelay));
}

int PythonServerProcess::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    int r = StartLocked();
    if (r != PY_OK) {
        startBackoff_ = NextBackoff(startBackoff_);
        nextStart_ = std::chrono::steady_clock::now() + startBackoff_;
    } else {
        startBackoff_ = std::chrono::milliseconds(0);
    }
    return r;
}

void PythonServerProcess::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
}

void PythonServerProcess::StopLocked() {
    client_.Disconnect();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        LOG4CXX_INFO(logger_, "Python calculation server " << pid_ << " stopped");
        pid_ = -1;
    }
    if (!socketPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(socketPath_, ec);
    }
}

int PythonServerProcess::StartLocked() {
    StopLocked();
    if (!options_.serverExecutable.is_absolute()) {
        LOG4CXX_ERROR(logger_, "Python calculation server path is not absolute: " << options_.serverExecutable.string());
        return PY_SERVER_START;
    }
    std::string why = EnsurePrivateDirectory(options_.runDirectory);
    if (!why.empty()) {
        LOG4CXX_ERROR(logger_, "Python calculation server socket directory refused: " << why);
        return PY_SERVER_START;
    }
    ++starts_;
    socketPath_ = options_.runDirectory / ("python-" + std::to_string(::getpid()) + "-" + std::to_string(starts_) + ".sock");
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);  // whatever is there is not ours to trust

    std::string exe = options_.serverExecutable.string();
    std::string module = options_.modulePath.string();
    std::string socket = socketPath_.string();
    std::string logging = "-l";
    char* argv[] = {exe.data(), module.data(), socket.data(), logging.data(), nullptr};
    pid_t pid = -1;
    // the server gets standard input, output and error only: none of the program's sockets,
    // databases or files stays open in it
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LOG4CXX_ERROR(logger_, "Cannot start Python calculation server " << exe << ": " << std::strerror(rc));
        return PY_SERVER_START;
    }
    pid_ = pid;
    LOG4CXX_INFO(logger_, "Python calculation server started, pid " << pid << ", socket " << socket);

    auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            LOG4CXX_ERROR(logger_, "Python calculation server exited during start-up with status "
                                       << (WIFEXITED(status) ? WEXITSTATUS(status) : -1));
            pid_ = -1;
            return PY_SERVER_START;
        }
        if (std::filesystem::exists(socketPath_, ec)) {
            std::string notOurs = CheckOwnSocket(socketPath_);
            if (!notOurs.empty()) {
                LOG4CXX_ERROR(logger_, "Python calculation server socket refused: " << notOurs);
                StopLocked();
                return PY_SERVER_START;
            }
            int r = client_.Connect(socket);
            if (r == PY_OK) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG4CXX_ERROR(logger_, "Python calculation server did not come up within "
                                       << options_.startTimeout.count() << " ms");
            StopLocked();
            return PY_SERVER_START;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A new connection knows no operation: associate every known function again.
    return AssociateAllLocked();
}

int PythonServerProcess::AssociateAllLocked() {
    for (auto& op : operations_) {
        char name[PYTHON_OPERATION_NAME_SIZE];
        wire::EncodeName(op.name, reinterpret_cast<uint8_t*>(name));
        uint16_t id = 0;
        int r = client_.Associate(name, &id);
        op.serverId = r == PY_OK ? id : 0;
        if (r != PY_OK) {
            LOG4CXX_ERROR(logger_, "Failed to associate operation: " << op.name << " status " << r);
        }
        if (!client_.IsConnected()) {
            // the exchange failed: this server is of no use
            StopLocked();
            return r != PY_OK ? r : PY_READ_RESPONSE;
        }
    }
    return PY_OK;
}

int PythonServerProcess::EnsureRunningLocked() {
    if (client_.IsConnected()) return PY_OK;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextStart_) return PY_SERVER_START;  // the last start failed a moment ago
    if (starts_ > 0) LOG4CXX_WARN(logger_, "Python calculation server connection lost, starting a new server");
    int r = StartLocked();
    if (r != PY_OK) {
        startBackoff_ = NextBackoff(startBackoff_);
        nextStart_ = std::chrono::steady_clock::now() + startBackoff_;
        LOG4CXX_ERROR(logger_, "Python calculation server did not start; the next start in "
                                   << startBackoff_.count() << " ms");
    } else {
        startBackoff_ = std::chrono::milliseconds(0);
    }
    return r;
}

uint16_t PythonServerProcess::RememberLocked(const std::string& name, uint16_t serverId) {
    operations_.push_back({name, serverId});
    return static_cast<uint16_t>(operations_.size());
}

int PythonServerProcess::Associate(const std::string& name, uint16_t* handle) {
    if (!handle) return PY_NO_ID_PLACE;
    if (name.size() >= PYTHON_OPERATION_NAME_SIZE) return PY_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(mutex_);
    if (operations_.size() >= 0xFFFF) return PY_NO_ID_PLACE;
    int r = EnsureRunningLocked();
    if (r != PY_OK) {
        // no server now: the next one that starts associates it
        *handle = RememberLocked(name, 0);
        return r;
    }
    char record[PYTHON_OPERATION_NAME_SIZE];
    wire::EncodeName(name, reinterpret_cast<uint8_t*>(record));
    uint16_t id = 0;
    r = client_.Associate(record, &id);
    if (r == PY_OK) {
        *handle = RememberLocked(name, id);
        return PY_OK;
    }
    if (!client_.IsConnected()) {
        // the exchange failed, not the lookup: a new server associates it
        StopLocked();
        *handle = RememberLocked(name, 0);
    }
    return r;
}

int PythonServerProcess::Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) {
    if (!result || (count > 0 && !events)) return PY_NO_REQUEST;
    if (count > PYTHON_MAX_EVENTS) return PY_NO_REQUEST;
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle == 0 || handle > operations_.size()) return PY_INVALID_ID;
    if (operations_[handle - 1].backoff.count() > 0 &&
        std::chrono::steady_clock::now() < operations_[handle - 1].suspendedUntil) {
        return PY_SUSPENDED;
    }
    int r = EnsureRunningLocked();
    if (r != PY_OK) return r;
    Operation& op = operations_[handle - 1];
    if (op.serverId == 0) return PY_NOT_INITIALIZED;
    PythonCalculateRequest request;
    request.operationId = op.serverId;
    request.eventCount = count;
    for (uint8_t i = 0; i < count; ++i) request.events[i] = events[i];
    r = client_.Calculate(&request, result);
    if (r == PY_TIMEOUT) {
        // The call cannot be taken back: the server goes, and the function waits its back-off.
        op.backoff = NextBackoff(op.backoff);
        op.suspendedUntil = std::chrono::steady_clock::now() + op.backoff;
        LOG4CXX_ERROR(logger_, "Python function " << op.name << " did not answer within "
                                   << options_.exchangeTimeout.count() << " ms: the server is stopped, and "
                                   << op.name << " is not called for " << op.backoff.count() << " ms");
        StopLocked();
        return r;
    }
    if (!client_.IsConnected()) {
        LOG4CXX_ERROR(logger_, "Python calculation of " << op.name << " failed with status " << r
                                   << "; the server is stopped and a new one starts with the next call");
        StopLocked();
        return r;
    }
    if (r == PY_OK && op.backoff.count() > 0) {
        LOG4CXX_INFO(logger_, "Python function " << op.name << " answers again");
        op.backoff = std::chrono::milliseconds(0);
    }
    return r;
}

}  // namespace Gateway::PythonCalc
