#pragma once
// Helpers for the open-addressed tables with linear probing that the process keeps in vectors a
// power of two long: each slot carries its key's hash, and an empty slot is told by a predicate.
#include <cstddef>
#include <utility>
#include <vector>

namespace Gateway {

// Moves every used slot of table into a fresh table of newSize slots (a power of two), each to
// the first free slot from its hash.
template <class Slot, class IsEmpty>
void RehashLinear(std::vector<Slot>& table, std::size_t newSize, IsEmpty isEmpty) {
    std::vector<Slot> old(newSize);
    old.swap(table);
    const std::size_t mask = newSize - 1;
    for (Slot& slot : old) {
        if (isEmpty(slot)) continue;
        std::size_t at = slot.hash & mask;
        while (!isEmpty(table[at])) at = (at + 1) & mask;
        table[at] = std::move(slot);
    }
}

}  // namespace Gateway
