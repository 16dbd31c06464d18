#include "uastack/NodeTable.h"

#include "uastack/AddressSpace.h"

namespace Gateway::OpcUaStack {

NodeTable::NodeTable() : slots_(64) {}

NodeTable::~NodeTable() = default;

size_t NodeTable::Probe(const NodeId& id, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.node || (s.hash == hash && s.node->id == id)) return i;
    }
}

Node* NodeTable::Find(const NodeId& id) const {
    const size_t hash = NodeIdHash{}(id);
    return slots_[Probe(id, hash)].node;
}

Node* NodeTable::NewPlace() {
    if (!free_.empty()) {
        Node* place = free_.back();
        free_.pop_back();
        return place;
    }
    if (usedInLastBlock_ == kBlock) {
        blocks_.push_back(std::make_unique<Node[]>(kBlock));
        usedInLastBlock_ = 0;
    }
    return &blocks_.back()[usedInLastBlock_++];
}

void NodeTable::Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (!s.node) continue;
        size_t i = Home(s.hash);
        while (slots_[i].node) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

Node* NodeTable::Insert(Node&& node) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const size_t hash = NodeIdHash{}(node.id);
    const size_t at = Probe(node.id, hash);
    if (slots_[at].node) return nullptr;
    Node* place = NewPlace();
    *place = std::move(node);
    slots_[at] = Slot{hash, place};
    ++count_;
    return place;
}

void NodeTable::Erase(const NodeId& id) {
    size_t hole = Probe(id, NodeIdHash{}(id));
    Node* gone = slots_[hole].node;
    if (!gone) return;
    *gone = Node{};   // its memory goes now; the place waits for the next node
    free_.push_back(gone);
    --count_;
    // Backward shift: the entries after the hole that may sit in it move up, so that every entry
    // stays reachable from its home slot without gaps.
    const size_t mask = slots_.size() - 1;
    slots_[hole] = Slot{};
    for (size_t j = (hole + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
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
