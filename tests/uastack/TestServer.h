#pragma once
// A stack server configured as the OPC UA protocol configures it, run by a thread of its own
// on a free loopback port.
#include "uastack/Ua.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test::uastack {

class TestServer {
public:
    struct Options {
        uint32_t maxSessions = 50;
        double maxSessionTimeout = 3600000;
        std::string users;                 // userCredentials
        std::filesystem::path pkiDirectory;
        std::function<void(UA_ServerConfig*)> configure;   // last changes to the record, e.g. the history database
        std::function<void(UA_Server*)> beforeStartup;   // e.g. plugging in services
    };

    explicit TestServer(const Options& options);
    ~TestServer();

    UA_StatusCode StartupStatus() const { return startup_; }
    uint16_t Port() const { return port_; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    uint16_t Namespace() const { return namespace_; }
    std::vector<std::string> Log() const;
    bool LogContains(const std::string& text) const;
    // Runs `f` in between two iterations of the server, while it does not run.
    void WithServer(const std::function<void(UA_Server*)>& f);

private:
    static void Capture(void* context, UA_LogLevel level, UA_LogCategory category, const char* fmt, va_list args);

    UA_ServerConfig* config_ = nullptr;
    UA_Server* server_ = nullptr;
    UA_StatusCode startup_ = 0;
    uint16_t port_ = 0;
    uint16_t namespace_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex runMutex_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

}  // namespace lumox::test::uastack
