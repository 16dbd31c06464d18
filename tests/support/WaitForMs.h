#pragma once
// Waits until the condition holds or ms milliseconds have passed, polling every 2 ms (or every
// `poll`, for a condition that reads files or a process's output); the condition's last value.
#include <chrono>
#include <functional>
#include <thread>

namespace lumox::test {

inline bool WaitFor(const std::function<bool()>& done, int ms = 3000,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

}  // namespace lumox::test
