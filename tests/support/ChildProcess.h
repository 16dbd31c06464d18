#pragma once
// A child process of a test (a scripted peer, socat, a program under test): its standard output
// comes through a pipe that a thread of its own keeps empty (a talkative child never blocks on
// a full pipe while the test looks elsewhere), read line by line; it is ended (and reaped) when
// its object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

class ChildProcess {
public:
    // Runs the program with its arguments; its standard output comes through a pipe.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec: other children of the test never hold an end of this pipe.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(fds[1], 1);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        reader_ = std::thread([this] { Drain(); });
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        stop_ = true;
        reader_.join();
        close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Pause() { kill(pid_, SIGSTOP); }
    void Resume() { kill(pid_, SIGCONT); }
    void Signal(int signal) { kill(pid_, signal); }
    pid_t Pid() const { return pid_; }

    // The complete lines written so far.
    const std::vector<std::string>& Lines() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            partial_ += received_;
            received_.clear();
        }
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return lines_;
    }
    bool HasLine(const std::string& text) {
        for (const auto& line : Lines())
            if (line == text) return true;
        return false;
    }
    bool WaitForLine(const std::string& text, int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (HasLine(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return HasLine(text);
    }

private:
    // The reader thread: the pipe's bytes into received_ until the pipe ends or the object goes
    // (a grandchild may keep the pipe open after the child ended).
    void Drain() {
        char chunk[4096];
        while (!stop_) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return;
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;  // under mutex_
    std::thread reader_;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace lumox::test
