#pragma once
// Counts the bytes held through operator new, for tests and benchmarks that check peak memory.
// Only programs that compile AllocationMeter.cpp into themselves are counted (it replaces the
// global operator new and delete); memory taken with malloc by C libraries is not.
#include <cstddef>

namespace lumox::test {

struct AllocationMeter {
    // Bytes held now.
    static std::size_t Current();
    // Most bytes held at once since the last ResetPeak.
    static std::size_t Peak();
    // Starts a new peak at what is held now.
    static void ResetPeak();
};

}  // namespace lumox::test
