#pragma once
// Two linked pseudo-terminals made by socat, with stable names in a directory: one end for the
// gateway's serial port, one for a scripted peer. socat is ended (and reaped) with the object.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"

namespace lumox::test {

// Two linked pseudo-terminals with stable names in a directory.
class PtyPair {
public:
    explicit PtyPair(const std::filesystem::path& dir)
        : device(dir / "device"), gateway(dir / "gateway"),
          socat_({"/usr/bin/socat", "pty,raw,echo=0,link=" + device.string(), "pty,raw,echo=0,link=" + gateway.string()}) {
        for (int i = 0; i < 500 && !(std::filesystem::exists(device) && std::filesystem::exists(gateway)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(gateway)) throw std::runtime_error("socat made no pseudo-terminals");
    }
    std::filesystem::path device;
    std::filesystem::path gateway;

private:
    ChildProcess socat_;
};

}  // namespace lumox::test
