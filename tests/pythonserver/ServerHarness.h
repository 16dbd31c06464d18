/*
 * Runs the server executable with chosen arguments and connects to its Unix domain socket. Spawn
 * starts the process and hands it back as a Child, which owns the pid and kills and reaps the
 * process unless Wait has already collected it. ConnectWhenReady then polls the socket path until
 * the server accepts. A StuckFlag has to exist before Spawn is called, because the child gets its
 * copy of the environment at that moment.
 */
#pragma once
// Starts the real lumoxpythonserver as a child process for the tests.
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pytest {

inline std::string ModulePath(const std::string& module) { return std::string(PYTHON_FUNCTIONS_DIR) + "/" + module; }

// The flag file "stuck" in the directory: while it is there, the test functions that wait on it
// do not answer. Servers started while this lives find it in LUMOX_TEST_STUCK_FLAG.
class StuckFlag {
public:
    explicit StuckFlag(const std::filesystem::path& dir) : path_(dir / "stuck") {
        std::ofstream(path_) << "1";
        ::setenv("LUMOX_TEST_STUCK_FLAG", path_.c_str(), 1);
    }
    ~StuckFlag() { ::unsetenv("LUMOX_TEST_STUCK_FLAG"); }
    StuckFlag(const StuckFlag&) = delete;
    StuckFlag& operator=(const StuckFlag&) = delete;
    // The functions answer again.
    void Remove() const { std::filesystem::remove(path_); }
    // They stop answering again.
    void Set() const { std::ofstream(path_) << "1"; }

private:
    std::filesystem::path path_;
};

struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(Child&& o) noexcept : pid(o.pid) { o.pid = -1; }
    // Swapping leaves the old pid in the moved-from Child, whose destructor then kills and reaps
    // that process.
    Child& operator=(Child&& o) noexcept {
        std::swap(pid, o.pid);
        return *this;
    }
    // Blocks until the process ends and gives its exit code, or -1 if a signal ended it. Clearing
    // pid keeps the destructor from signalling a number the system may have reused.
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        // The guard matters: kill with pid -1 would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

inline Child Spawn(std::vector<std::string> args, const std::string& outFile = "/dev/null") {
    std::vector<char*> argv;
    std::string exe = PYTHON_SERVER_EXE;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With outFile "out.txt" stderr goes to "out.txt.err"; with the default both streams go to
    // /dev/null.
    posix_spawn_file_actions_addopen(&fa, 2, (outFile + (outFile == "/dev/null" ? "" : ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Child c;
    posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// Tries a new socket every 20 ms. The caller owns the returned descriptor; -1 means the limit ran
// out.
inline int ConnectWhenReady(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace pytest
