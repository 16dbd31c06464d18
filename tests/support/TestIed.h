#pragma once
// The test IED of tests/mmsstack/iso_ied.py as a child process of a test: MMS over ISO-on-TCP on
// port 102 of a free address of 127/8, serving a model file of the simulated IED and taking the
// commands sim_ied.py leaves in its state directory. Its log (one line per connection,
// association and request) lies in its directory.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace lumox::test {

// Whether the MMS tests run against the test IED over ISO-on-TCP (LUMOX_MMS_PEER=iso) instead of
// the simulated IED.
inline bool IsoPeer() {
    const char* peer = std::getenv("LUMOX_MMS_PEER");
    return peer != nullptr && std::string(peer) == "iso";
}

class TestIed {
public:
    // Starts the IED in directory dir (created) and waits until it listens.
    TestIed(const std::string& model, const std::string& state, const std::filesystem::path& dir,
            const std::vector<std::string>& extra = {})
        : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::filesystem::remove(dir / "ready");
        std::vector<std::string> argv = {LUMOX_SYSTEM_PYTHON, std::string(LUMOX_SOURCE_DIR) + "/tests/mmsstack/iso_ied.py",
                                         "--model", model, "--state", state, "--address", "auto",
                                         "--ready", (dir / "ready").string(), "--log", (dir / "ied.log").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream ready(dir / "ready");
            if (ready >> address_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (address_.empty() || inet_pton(AF_INET, address_.c_str(), bytes_.data()) != 1)
            throw std::runtime_error("the test IED did not start: " + Read(dir / "ied.log"));
    }

    const std::string& AddressText() const { return address_; }
    std::array<uint8_t, 4> Address() const { return bytes_; }
    std::string Log() const { return Read(dir_ / "ied.log"); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // How many requests of the service (sim_ied.py's names: "getnamelist", "read", ...) it got.
    int Requests(const std::string& service) const {
        std::istringstream lines(Log());
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) count += line.find(" request " + service + " ") != std::string::npos;
        return count;
    }
    void Stop() { process_.reset(); }
    pid_t Pid() const { return process_ ? process_->Pid() : -1; }

private:
    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
    std::array<uint8_t, 4> bytes_{};
};

}  // namespace lumox::test
