/*
 * Starts the program with its output sent to two files, waits for it under a time limit, and
 * returns its exit status with both texts. The GPIO description reaches the child through an
 * environment variable. The output files have fixed names in the work directory, so runs that
 * share a directory must follow one another.
 */
#include "ProgramRunner.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace bsltest {

namespace {
constexpr const char* kGpioVariable = "LUMOX_BSLFLASH_GPIO_FILE";

// A file that can't be opened gives an empty text.
std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

ProgramResult RunBslflash(const std::vector<std::string>& args, const std::filesystem::path& workDir,
                          const std::filesystem::path& gpioFile)
{
    const auto outPath = workDir / "stdout.txt";
    const auto errPath = workDir / "stderr.txt";
    std::vector<std::string> argv{BSLFLASH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers lead into the strings of argv, so argv must not change from here until the
    // spawn.
    for (std::string& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    // Spawned rather than forked: the simulator's thread runs in this process.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops an inherited value, so the child sees only the one given here, or none when
        // gpioFile is empty.
        if (std::string(*e).rfind(std::string(kGpioVariable) + "=", 0) != 0) {
            environment.emplace_back(*e);
        }
    }
    if (!gpioFile.empty()) {
        environment.push_back(std::string(kGpioVariable) + "=" + gpioFile.string());
    }
    std::vector<char*> cenv;
    for (std::string& e : environment) {
        cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    for (;;) {
        // Returns 0 while the child runs, so the loop can check the deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal, such as the kill at the deadline, gives -1, which no exit status
    // can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

}  // namespace bsltest
