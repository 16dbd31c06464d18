#pragma once
// A secondary's end of the redundancy link for tests: its state with a hook that records the
// modes, and the server endpoint wired as the core wires it.
#include "core/RedundancyClient.h"
#include "core/RedundancyServer.h"
#include "core/RedundancyState.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace redundancytest {

// Polls the condition until it holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Texts received by a slot, from any thread.
class Inbox {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    bool Has(const std::string& text) const {
        for (const auto& t : Texts())
            if (t == text) return true;
        return false;
    }
    std::size_t Size() const { return Texts().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class Secondary {
public:
    explicit Secondary(Gateway::Protocol::PriSec::PartnerPolicy partner = {"127.0.0.1", {}}, unsigned short port = 0,
                       const std::string& address = {})
        : state("sec", 0) {
        using Gateway::PriSec::State;
        state.SetPsModeCallback([this](State::psmode mode) { modes.Add(std::to_string(int(mode))); });
        state.Connect([this](const std::string& text) { received.Add(text); });
        server = std::make_unique<Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint>(
            [this] { state.EnterMode1(); }, [this] { state.EnterMode2(); },
            [this](std::string text) { state.Dispatch(text); }, port, partner, address);
    }
    std::string Uri() const { return "ws://127.0.0.1:" + std::to_string(server->GetPort()); }

    Gateway::PriSec::State state;
    Inbox modes;
    Inbox received;
    std::unique_ptr<Gateway::Protocol::PriSec::detail::ServerWebsocketEndpoint> server;
};

}  // namespace redundancytest
