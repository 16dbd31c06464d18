#pragma once
// Helpers of the port tests: setup fragments, what a buffer holds and a clock the test moves.
#include "port/Buffer.h"
#include "port/PortTimer.h"
#include "xmlconfig/SetupNode.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace porttest {

// A setup fragment; a fixture that does not parse is the test's own fault.
inline SetupNode Parse(const std::string& text) {
    SetupNode node = XMLNode::parseString(text.c_str());
    if (node.isEmpty()) throw std::runtime_error("bad fixture: " + text);
    return node;
}

// The interfaces of a unit with the loopback only.
inline const char* const kLoopbackInterfaces =
    "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask></Interface>"
    "</Interfaces>";

// What a buffer holds, front first, left in it.
inline std::vector<uint32_t> Contents(const Gateway::Port::Buffer& buffer) {
    std::vector<uint32_t> bytes;
    for (uint32_t i = 0; i < buffer.Size(); ++i) bytes.push_back(buffer.at(i));
    return bytes;
}

// A port's clock that moves only when the test moves it.
struct FakeClock {
    Gateway::Port::SteadyTime now = Gateway::Port::SystemNow();
    Gateway::Port::ClockFn Fn() {
        return [this] { return now; };
    }
    void Advance(std::chrono::milliseconds ms) { now += ms; }
};

}  // namespace porttest
