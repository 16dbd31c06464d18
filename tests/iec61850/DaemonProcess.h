#pragma once
// mmsprovd as a process of the test (the build's binary, MMSPROVD): started in a temporary
// directory of its own with the simulated IED of a model file, killed and reaped at the end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonHarness.h"

namespace providertest {

// Listening sockets of /proc/net/tcp on a port: their local addresses as /proc writes them.
inline std::vector<std::string> Listeners(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::vector<std::string> found;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() == 13 && local.substr(9) == portHex) found.push_back(local.substr(0, 8));
    }
    return found;
}

// The mmsprovd processes of this build whose command line names this port: a daemon that
// detached, the children of its connections.
inline std::vector<pid_t> DaemonProcesses(uint16_t port) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string all;
        try {
            all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while its command line was read (ESRCH)
        }
        std::vector<std::string> args;
        std::istringstream parts(all);
        for (std::string a; std::getline(parts, a, '\0');) args.push_back(a);
        if (args.size() >= 4 && args[0] == MMSPROVD && args[3] == std::to_string(port)) found.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return found;
}

// mmsprovd started in a directory of its own, its standard output in a file there. In args,
// "ADDRESS" and "PORT" stand for the address and a free port.
class Daemon {
public:
    explicit Daemon(const std::vector<std::string>& args, bool sim = true, const char* address = "127.0.0.1",
                    const std::string& model = TwoDeviceModel()) {
        port_ = lumox::test::FreePortNumber();
        argv_ = {MMSPROVD};
        for (const auto& a : args) argv_.push_back(a == "ADDRESS" ? address : a == "PORT" ? std::to_string(port_) : a);
        if (sim) {
            argv_.push_back("--sim-model=" + model);
            argv_.push_back("--sim-state=" + State());
        }
        Start();
    }
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // What the daemon left behind when the test ended early: a detached daemon, the children
        // of its connections.
        for (const pid_t pid : DaemonProcesses(port_)) ::kill(pid, SIGKILL);
    }

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // An association record for this daemon: IED 127.0.0.1.
    AssociateRecord Record(int timeoutMs = 1000) const { return RecordFor(port_, timeoutMs); }
    // Waits until the daemon listens on its port.
    bool WaitListening(int ms = 20000) const {
        return Eventually([&] { return !Listeners(port_).empty(); }, ms);
    }
    const TempDir& Dir() const { return dir_; }
    std::string State() const { return (dir_ / "state").string(); }
    std::string Output() const { return TempDir::Read(dir_ / "out.txt"); }
    bool WaitForOutput(const std::string& text, int ms = 20000) const {
        return Eventually([&] { return Output().find(text) != std::string::npos; }, ms);
    }
    // The exit status once the process ended within ms; -1000 when it did not.
    int WaitExit(int ms = 20000) {
        int status = 0;
        if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms)) return -1000;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    void Start() {
        const std::string out = (dir_ / "out.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.Path().c_str()) != 0) _exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> args;
            for (auto& a : argv_) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
    }

    TempDir dir_;
    uint16_t port_ = 0;
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    bool exited_ = false;
};


}  // namespace providertest
