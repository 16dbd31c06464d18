#pragma once
// A TCP relay on a loopback port of its own in front of the server: clients connect to it, it
// passes the bytes on both ways and keeps them per connection, so that a real client's session
// can be written to a capture and judged by tshark's OPC UA dissector.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test::uastack {

class RecordingProxy {
public:
    explicit RecordingProxy(uint16_t serverPort);
    ~RecordingProxy();

    uint16_t Port() const { return port_; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    struct Frame {
        bool fromMaster;               // client to server
        std::vector<uint8_t> bytes;
    };
    // The bytes of each connection so far, one frame per read.
    std::vector<std::vector<Frame>> Connections() const;

private:
    void Run();

    uint16_t serverPort_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::vector<Frame>> connections_;
    std::thread thread_;
};

// What tshark's OPC UA dissector made of every connection's capture.
struct OpcUaDissection {
    bool ran = false;                      // false: tshark is missing
    std::vector<uint32_t> services;        // encoding ids of the service messages, in order
    std::vector<std::string> problems;     // frames malformed or with an expert error
};
OpcUaDissection DissectOpcUa(const RecordingProxy& proxy, uint16_t serverPort, const std::filesystem::path& dir);

}  // namespace lumox::test::uastack
