#pragma once
// An mmsprovd of the build for the benchmarks (debug mode, log to /dev/null): it serves the
// simulated IED of a model file on a loopback port, runs in a directory of its own that holds its
// state, and is ended with its directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "iec61850/ProviderClient.h"
#include "support/FreePort.h"

namespace lumox::bench {

class ProviderDaemon {
public:
    // The daemon's directory, made now; the daemon starts with Start.
    explicit ProviderDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    ~ProviderDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ProviderDaemon(const ProviderDaemon&) = delete;
    ProviderDaemon& operator=(const ProviderDaemon&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    uint16_t Port() const { return port_; }

    // Starts the daemon on a free port with that model file; `extra` is one more option or null.
    void Start(const std::string& modelFile, const char* extra = nullptr) {
        port_ = lumox::test::FreePortNumber();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) _exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            const std::string port = std::to_string(port_);
            const std::string model = "--sim-model=" + modelFile;
            const std::string state = "--sim-state=" + (dir_ / "state").string();
            ::execl(MMSPROVD, MMSPROVD, "-v", "127.0.0.1", port.c_str(), model.c_str(), state.c_str(), extra, nullptr);
            _exit(127);
        }
    }

    // An association of this process with the IED (iec61850_init called once before), each
    // service waiting that long; tried again while the daemon is not up yet.
    int Associate(int32_t timeoutMs) const {
        AssociateRecord record{};
        record.timeoutMs = timeoutMs;
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(record.iedAddress, loopback, 4);
        std::memcpy(record.providerAddress, loopback, 4);
        record.providerPort = port_;
        for (int i = 0; i < 200; ++i) {
            int slot = -1;
            if (iec61850_associate(&record, &slot) == 0) return slot;
            if (slot >= 0) iec61850_release(static_cast<unsigned>(slot));  // refused: the daemon is not up yet
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("mmsprovd did not come up");
    }

private:
    std::filesystem::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace lumox::bench
