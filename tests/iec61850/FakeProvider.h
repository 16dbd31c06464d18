#pragma once
// The scripted stand-in for mmsprovd (fake_provider.py) as a test object: it listens on a free
// loopback port, answers from its script and logs every request it decoded.
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "iec61850/ProviderRecords.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace lumox::test {

class FakeProvider {
public:
    explicit FakeProvider(nlohmann::json script = nlohmann::json::object()) {
        if (!script.contains("release_delay")) script["release_delay"] = 0;
        const auto scriptPath = dir_.Write("script.json", script.dump());
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = FreePortNumber();
            auto process = std::make_unique<ChildProcess>(std::vector<std::string>{
                SystemPython(), SourcePath("tests/iec61850/fake_provider.py").string(), "--port",
                std::to_string(port_), "--script", scriptPath.string(), "--log", (dir_ / "requests.log").string()});
            if (process->WaitForLine("ready", 15000)) process_ = std::move(process);
        }
        if (!process_) throw std::runtime_error("the fake provider did not start");
    }

    uint16_t Port() const { return port_; }

    // The requests logged so far (lines with a service code).
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> requests;
        std::ifstream log(dir_ / "requests.log");
        std::string line;
        while (std::getline(log, line)) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);  // a line still being written: discarded
            if (!parsed.is_discarded() && parsed.contains("service")) requests.push_back(parsed);
        }
        return requests;
    }

    // Whether the connection of that number (0 for the first) has ended on the fake's side.
    bool ConnectionClosed(int conn) const {
        std::ifstream log(dir_ / "requests.log");
        std::string line;
        while (std::getline(log, line)) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded() && parsed.value("conn", -1) == conn && parsed.value("closed", false)) return true;
        }
        return false;
    }

    // Waits until at least count requests were logged; the requests.
    std::vector<nlohmann::json> WaitForRequests(std::size_t count, int ms = 10000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto requests = Requests();
        while (requests.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            requests = Requests();
        }
        return requests;
    }

    // The last request, once count requests were logged; null when they did not come.
    nlohmann::json Request(std::size_t count) const {
        const auto requests = WaitForRequests(count);
        return requests.size() >= count ? requests[count - 1] : nlohmann::json();
    }

    // An association with this fake: IED 10.0.0.5, the given time-out.
    AssociateRecord Record(int timeoutMs = 1000) const {
        AssociateRecord record{};
        record.timeoutMs = timeoutMs;
        const uint8_t ied[4] = {10, 0, 0, 5};
        const uint8_t provider[4] = {127, 0, 0, 1};
        std::copy(ied, ied + 4, record.iedAddress);
        std::copy(provider, provider + 4, record.providerAddress);
        record.providerPort = port_;
        return record;
    }

private:
    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace lumox::test
