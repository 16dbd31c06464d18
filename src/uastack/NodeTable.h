#pragma once
// The nodes of an address space by their ids: the nodes lie in blocks that never move (a node's
// address stays while it exists; the place of a deleted one is taken by the next new one), found
// through an open-addressing index of their ids' hashes. A lookup touches one index slot and
// the node, and a node costs its record and about two index slots: no list node, no copy of its
// id, no allocation of its own.
#include "uastack/Types.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Gateway::OpcUaStack {

struct Node;

class NodeTable {
public:
    NodeTable();
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    Node* Find(const NodeId& id) const;
    // Takes the node in; null when a node with its id is there already.
    Node* Insert(Node&& node);
    void Erase(const NodeId& id);
    size_t Size() const { return count_; }
    // Calls f(Node&) for every node, in no particular order; f must not add or erase nodes.
    template <class F>
    void ForEach(F f) {
        for (const Slot& s : slots_)
            if (s.node) f(*s.node);
    }

private:
    struct Slot {
        size_t hash = 0;
        Node* node = nullptr;
    };
    static constexpr size_t kBlock = 1024;

    size_t Home(size_t hash) const { return hash & (slots_.size() - 1); }
    // The slot of the id, or the empty slot where it would go.
    size_t Probe(const NodeId& id, size_t hash) const;
    void Grow();
    Node* NewPlace();

    std::vector<Slot> slots_;   // a power of two, at most three quarters in use
    size_t count_ = 0;
    std::vector<std::unique_ptr<Node[]>> blocks_;
    size_t usedInLastBlock_ = kBlock;
    std::vector<Node*> free_;   // places of deleted nodes
};

}  // namespace Gateway::OpcUaStack
