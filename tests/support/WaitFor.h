#pragma once
// Waits for what a test asserts: polls the condition every millisecond up to the limit; the
// condition's last value.
#include <chrono>
#include <functional>
#include <thread>

namespace lumox::test {

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace lumox::test
