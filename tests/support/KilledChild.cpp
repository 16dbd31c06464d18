/*
 * Forks a program with its standard output on a pipe, kills it after a fixed delay and reaps it,
 * and only then drains the pipe into the result.
 */
#include "support/KilledChild.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace lumox::test {

KilledChild RunAndKill(const std::vector<std::string>& argv, std::chrono::milliseconds delay) {
    KilledChild result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(args[0], args.data());
        // Reached only when execv fails; the wait status then shows exit code 127.
        _exit(127);
    }
    // With this copy of the write end open, the read loop below would never see end of file.
    close(fds[1]);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    result.killed = WIFSIGNALED(result.status);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    return result;
}

}  // namespace lumox::test
