#pragma once
// A websocket client of the web tests on a thread of its own: opens ws://127.0.0.1:<port>/ with
// the given request headers, keeps every message it receives, and sends on request. The
// websocketpp client lives in WsTestClient.cpp.
#include "LoopbackPeers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webtest {

class WsTestClient {
public:
    using Headers = std::map<std::string, std::string>;
    enum class Frame { Text, Binary };

    // Returns once the handshake succeeded or failed (or after ms).
    WsTestClient(uint16_t port, const Headers& headers, int ms = 10000);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool IsOpen() const;
    // The HTTP status of a refused handshake.
    int RefusedWith() const;
    bool Send(const std::string& text, Frame kind = Frame::Text);
    // Stops reading what the server sends (its thread waits) until Resume.
    void Pause();
    void Resume();
    // Closes and waits until the server confirmed.
    void Close();

    // The first message from position `from` on that satisfies the test, once it came (or none
    // after ms); `from` moves past it.
    std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& test, std::size_t& from,
                                       int ms = 10000);
    // The next message, in order.
    std::optional<std::string> Next(int ms = 10000);
    // Whether any message arrives within ms (for cases that must stay silent).
    bool SilentFor(int ms);
    std::vector<std::string> Messages() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webtest
