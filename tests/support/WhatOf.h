#pragma once
// Runs f and returns the what() text of what it throws of type E ("<no throw>" otherwise).
#include <functional>
#include <string>

namespace lumox::test {

template <class E>
std::string WhatOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no throw>";
}

}  // namespace lumox::test
