#pragma once
// Peers of the tests that run lumox-app on an example: the python3-websockets client script and
// a loopback capture of one port for tshark.
#include "LoopbackPeers.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace webtest {

// The operator's password the web examples take (LUMOX_WEB_PASSWORD).
inline constexpr char kPassword[] = "Circle Of Life";

// ws_client.py on the URI with the further arguments; its report.
inline nlohmann::json WebSocketHandshake(const std::string& uri, const std::string& arguments = "") {
    const std::string output = lumox::test::CommandOutput(
        "timeout 120 " + std::string(lumox::test::SystemPython()) + " " +
        lumox::test::SourcePath("tests/web/peers/ws_client.py").string() + " " + uri + " --insecure " + arguments);
    try {
        return nlohmann::json::parse(output);
    } catch (const std::exception&) {
        return nlohmann::json{{"status", "no report"}, {"output", output}};
    }
}

// The packets a capture file holds so far, read with the port's traffic as HTTP.
inline int PacketsIn(const std::filesystem::path& file, uint16_t port, const std::string& filter) {
    return std::atoi(lumox::test::CommandOutput("tshark -r '" + file.string() + "' -d tcp.port==" + std::to_string(port) +
                                                ",http -Y '" + filter + "' 2>/dev/null | wc -l")
                         .c_str());
}

// A capture of loopback traffic on one port, while the object lives.
class LoopbackCapture {
public:
    // Ready once the file holds a connection made to the port, since the capture says it runs
    // before it sees every packet.
    LoopbackCapture(const std::filesystem::path& file, uint16_t port)
        : dumpcap_({"/bin/sh", "-c",
                    "exec dumpcap -q -i lo -f 'tcp port " + std::to_string(port) + "' -w '" + file.string() + "' 2>&1"}) {
        ready_ = WaitUntil(
            [&] {
                Client probe(port);
                return PacketsIn(file, port, "tcp") > 0;
            },
            30000);
    }
    bool Ready() const { return ready_; }

private:
    lumox::test::ChildProcess dumpcap_;
    bool ready_ = false;
};

}  // namespace webtest
