#include "iec61850/DaemonServer.h"

#include "iec61850/DaemonServiceLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace Gateway::Provider {

namespace {

// What the handlers recorded; the loops act on it.
volatile sig_atomic_t childEnded = 0;
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t pipeBroken = 0;
volatile sig_atomic_t stopChild = 0;  // a child's reads end and its loop stops

void Record(int signal) {
    switch (signal) {
        case SIGCHLD: childEnded = 1; break;
        case SIGINT: interrupted = stopChild = 1; break;
        case SIGPIPE: pipeBroken = stopChild = 1; break;
        default: break;
    }
}

bool Install(int signal) {
    struct sigaction action {};
    action.sa_handler = Record;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the loops see the interruption and act on what was recorded
    return sigaction(signal, &action, nullptr) == 0;
}

const char* Text(const uint8_t a[4], char* buffer, size_t size) {
    std::snprintf(buffer, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buffer;
}

class Parent {
public:
    Parent(const DaemonOptions& options, ClientFactory factory, DaemonLog& log)
        : options_(options), factory_(std::move(factory)), log_(log) {}

    // Writes the configuration file and listens; 0, or the failure's exit code.
    int Prepare();
    // Serves connections until SIGINT or a failure of the listener; the exit code.
    int Serve();
    // Closes every descriptor from 3 on but the listener: whatever the daemon inherited from
    // the program that started it (its sockets, acceptors, files, pipes) is not kept.
    void CloseInherited();

private:
    int Listen();
    // Acts on recorded signals; true when SIGINT asks the daemon to end.
    bool OnSignals();
    // Waits up to timeout (null: for ever) for the listener or a signal, signals unblocked only
    // inside; false on a failure other than an interruption.
    bool Wait(pollfd* fd, const timespec* timeout);
    void Pause(std::chrono::milliseconds pause);
    [[noreturn]] void RunChild(int fd);

    const DaemonOptions& options_;
    ClientFactory factory_;
    DaemonLog& log_;
    std::string configFile_;
    int listenFd_ = -1;
    int lastFd_ = -1;
    sigset_t unblocked_{};
};

int Parent::Listen() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        log_.Line("ERROR ProviderSocket = socket(...): %s\n", std::strerror(errno));
        return 1;
    }
    const int on = 1;
    if (setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log_.Line("ERROR setsockopt(SO_REUSEADDR) failed\n");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    std::memcpy(&address.sin_addr, options_.addressBytes, 4);  // this address only
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        log_.Line("ERROR bind(%d, ...): %s\n", listenFd_, std::strerror(errno));
        return 1;
    }
    if (listenFd_ <= 2) {
        // Standard input, output and error go to /dev/null when the daemon detaches: the
        // listener keeps a number of its own.
        const int moved = ::fcntl(listenFd_, F_DUPFD_CLOEXEC, 3);
        ::close(listenFd_);
        listenFd_ = moved;
        if (listenFd_ < 0) {
            log_.Line("ERROR ProviderSocket = socket(...): %s\n", std::strerror(errno));
            return 1;
        }
    }
    if (::listen(listenFd_, 310) != 0) {
        log_.Line("ERROR listen(...): %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

bool Parent::OnSignals() {
    if (childEnded) {
        childEnded = 0;
        log_.Line("SIGCHLD %d\n", SIGCHLD);
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (WIFEXITED(status)) log_.Line("child %d exit status %d\n", int(pid), WEXITSTATUS(status));
            else if (WIFSIGNALED(status)) log_.Line("child %d ended by signal %d\n", int(pid), WTERMSIG(status));
        }
    }
    if (!interrupted) return false;
    log_.Line("SIGINT\n");
    ::close(listenFd_);
    if (lastFd_ >= 0) ::close(lastFd_);
    return true;
}

bool Parent::Wait(pollfd* fd, const timespec* timeout) {
    const int n = ::ppoll(fd, fd ? 1 : 0, timeout, &unblocked_);
    return n >= 0 || errno == EINTR;
}

void Parent::Pause(std::chrono::milliseconds pause) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + pause;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        Wait(nullptr, &timeout);
        if (OnSignals()) std::exit(-1);
    }
}

void Parent::RunChild(int fd) {
    ::close(listenFd_);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    if (!Install(SIGPIPE)) {
        log_.Line("ERROR SIGPIPE\n");
        std::exit(-1);
    }
    {
        SessionOptions sessionOptions;
        sessionOptions.configFile = configFile_;
        sessionOptions.ntpInvalidFile = options_.ntpInvalidFile;
        sessionOptions.nameListCap = options_.nameListCap;
        sessionOptions.nameListBytes = options_.nameListBytes;
        sessionOptions.factory = factory_;
        Session session(sessionOptions, log_);
        SocketStream stream(fd, &stopChild, options_.requestTimeoutMs);
        ServiceLoop(stream, session).Run(&stopChild);
    }
    if (pipeBroken) log_.Line("SIGPIPE\n");
    if (interrupted) {
        log_.Line("SIGINT\n");
        ::close(fd);
        std::exit(-1);
    }
    // The client takes the end of the stream as the end of its release.
    for (timespec left{options_.pauseMs / 1000, (options_.pauseMs % 1000) * 1000000};
         ::nanosleep(&left, &left) != 0 && errno == EINTR && !interrupted;) {
    }
    ::close(fd);
    log_.Line("AE connection cooked!\n");
    std::exit(0);
}

int Parent::Prepare() {
    log_.Line("Provider ip:%s, port:%d\n", options_.address.c_str(), options_.port);
    configFile_ = ConfigFileName(options_);
    log_.Line("RFC1006 config file:%s\n", configFile_.c_str());
    if (!WriteConfigFile(configFile_, options_.address)) {
        log_.Line("ERROR, can't open file: %s\n", configFile_.c_str());
        return -1;
    }
    return Listen();
}

void Parent::CloseInherited() {
    for (int fd = 3; fd < listenFd_; ++fd) ::close(fd);
    ::closefrom(listenFd_ + 1);
}

int Parent::Serve() {
    if (!Install(SIGCHLD)) {
        log_.Line("ERROR SIGCHLD\n");
        return 1;
    }
    if (!Install(SIGINT)) {
        log_.Line("ERROR SIGINT\n");
        return 1;
    }
    // The two signals reach the parent only while it waits, so none slips in between a check
    // and the wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &unblocked_);

    for (;;) {
        if (OnSignals()) return -1;
        pollfd listener{listenFd_, POLLIN, 0};
        if (!Wait(&listener, nullptr)) {
            log_.Line("ERROR UserSocket = accept(ProviderSocket, ...): %s\n", std::strerror(errno));
            ::close(listenFd_);
            return 1;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            log_.Line("ERROR UserSocket = accept(ProviderSocket, ...): %s\n", std::strerror(errno));
            ::close(listenFd_);
            return 1;
        }
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        uint8_t peerBytes[4], localBytes[4];
        std::memcpy(peerBytes, &peer.sin_addr, 4);
        std::memcpy(localBytes, &local.sin_addr, 4);
        if (!PeerServed(peerBytes, localBytes)) {
            char text[16];
            log_.Line("ERROR connection from %s refused: not a peer of this host\n", Text(peerBytes, text, sizeof text));
            ::close(fd);
            continue;
        }
        lastFd_ = fd;
        log_.Line("OK new incoming connection on provider socket\n");
        const pid_t pid = ::fork();
        if (pid < 0) {
            log_.Line("ERROR fork()\n");
            return -1;
        }
        if (pid == 0) RunChild(fd);
        ::close(fd);
        lastFd_ = -1;
        Pause(std::chrono::milliseconds(options_.pauseMs));
    }
}

}  // namespace

bool PeerServed(const uint8_t peer[4], const uint8_t local[4]) {
    return peer[0] == 127 || std::memcmp(peer, local, 4) == 0;
}

int RunDaemon(const DaemonOptions& options, ClientFactory factory) {
    DaemonLog log(options.daemonMode ? nullptr : stdout);
    Parent parent(options, std::move(factory), log);
    if (options.daemonMode) {
        std::printf("Daemon mode\n");
        std::fflush(stdout);
        // The socket listens before the first process ends, so whoever started the daemon can
        // connect as soon as it has ended (and learns of a port it could not take).
        if (const int failed = parent.Prepare(); failed != 0) return failed;
        // The first process ends once the daemon has let go of what it inherited: whoever
        // started it then finds a detached daemon, not one still holding its descriptors. The
        // daemon's end of the pipe closes with the inherited descriptors (or with the daemon).
        int detached[2] = {-1, -1};
        if (::pipe2(detached, O_CLOEXEC) != 0) {
            std::printf("ERROR pipe() for daemon\n");
            return -1;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::printf("ERROR fork() for daemon\n");
            return -1;
        }
        if (pid > 0) {
            ::close(detached[1]);
            char byte = 0;
            while (::read(detached[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(detached[0]);
            return 0;
        }
        // Standard input, output and error lead nowhere from now on; sockets never take their
        // numbers.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        if (::setsid() < 0) return -1;
        parent.CloseInherited();
        return parent.Serve();
    }
    log.Line("Debug mode\n");
    if (const int failed = parent.Prepare(); failed != 0) return failed;
    return parent.Serve();
}

}  // namespace Gateway::Provider
