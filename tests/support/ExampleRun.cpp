#include "support/ExampleRun.h"

#include "support/TempDir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lumox::test {

ExampleRun::ExampleRun(const std::string& example, const std::filesystem::path& log,
                       const std::map<std::string, std::string>& environment) {
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const std::string script = SourcePath("examples/" + example + "/run.sh").string();
        execl("/bin/bash", "bash", script.c_str(), LUMOX_BINARY_DIR, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid_, pid_);
}

bool ExampleRun::EndsWithin(std::chrono::milliseconds limit, int* code) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ExampleRun::Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool ExampleRun::Stop(int* code) {
    if (pid_ <= 0) return true;
    kill(-pid_, SIGINT);
    int status = 0;
    for (int i = 0; i < 1500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return false;
}

}  // namespace lumox::test
