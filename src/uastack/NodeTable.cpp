#include "uastack/NodeTable.h"

#include "uastack/AddressSpace.h"

#include <stdexcept>

namespace Gateway::OpcUaStack {

NodeTable::NodeTable() : slots_(64) {}

NodeTable::~NodeTable() = default;

uint32_t NodeTable::HashOf(const NodeId& id) {
    // Mixed, so that ids in sequence spread over the slots.
    uint64_t h = NodeIdHash{}(id);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

size_t NodeTable::Probe(const NodeId& id, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.place == kNone || (s.hash == hash && At(s.place).id == id)) return i;
    }
}

Node* NodeTable::Find(const NodeId& id) const {
    const Slot& s = slots_[Probe(id, HashOf(id))];
    return s.place == kNone ? nullptr : &At(s.place);
}

uint32_t NodeTable::NewPlace() {
    if (!free_.empty()) {
        const uint32_t place = free_.back();
        free_.pop_back();
        return place;
    }
    if (usedInLastBlock_ == kBlock) {
        if (blocks_.size() >= kNone / kBlock) throw std::length_error("too many nodes");
        auto block = std::make_unique<Node[]>(kBlock);
        if (reinterpret_cast<uintptr_t>(block.get() + kBlock) > Reference::kAddressBits) throw std::bad_alloc();
        blocks_.push_back(std::move(block));
        usedInLastBlock_ = 0;
    }
    return static_cast<uint32_t>((blocks_.size() - 1) * kBlock + usedInLastBlock_++);
}

void NodeTable::Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.place == kNone) continue;
        size_t i = Home(s.hash);
        while (slots_[i].place != kNone) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

Node* NodeTable::Insert(Node&& node) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const uint32_t hash = HashOf(node.id);
    const size_t at = Probe(node.id, hash);
    if (slots_[at].place != kNone) return nullptr;
    const uint32_t place = NewPlace();
    Node& n = At(place);
    n = std::move(node);
    slots_[at] = Slot{hash, place};
    ++count_;
    ++changes_;
    return &n;
}

void NodeTable::Erase(const NodeId& id) {
    size_t hole = Probe(id, HashOf(id));
    const uint32_t place = slots_[hole].place;
    if (place == kNone) return;
    At(place) = Node{};   // its memory goes now; the place waits for the next node
    free_.push_back(place);
    --count_;
    ++changes_;
    // Backward shift: the entries after the hole that may sit in it move up, so that every entry
    // stays reachable from its home slot without gaps.
    const size_t mask = slots_.size() - 1;
    slots_[hole] = Slot{};
    for (size_t j = (hole + 1) & mask; slots_[j].place != kNone; j = (j + 1) & mask) {
        const size_t home = Home(slots_[j].hash);
        // The entry at j stays when its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        slots_[j] = Slot{};
        hole = j;
    }
}

}  // namespace Gateway::OpcUaStack
