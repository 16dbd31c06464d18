#pragma once
// The nodes of an address space by their ids: the nodes lie in blocks that never move (a node's
// address stays while it exists; the place of a deleted one is taken by the next new one), found
// through an open-addressing index of 8-byte slots (32 bits of the id's hash and the node's
// place). A lookup touches one index slot and the node, and a node costs its record and about
// two index slots: no list node, no copy of its id, no allocation of its own. The blocks lie in
// regions of 2 MB aligned to 2 MB; a region whose blocks are all made is turned into one huge
// page, so that lookups spread over a big table seldom miss the address translation cache.
#include "uastack/Types.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Gateway::OpcUaStack {

struct Node;

class NodeTable {
public:
    NodeTable();
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    Node* Find(const NodeId& id) const { return Find(id, HashOf(id)); }
    // A lookup in passes over many ids, each pass asking the memory for what the next one reads
    // without waiting for it, so that the waits of the lookups overlap: the id's hash (once per
    // id), then its home slot, then the node that slot holds, then the node itself.
    static uint32_t HashOf(const NodeId& id) {
        // Mixed, so that ids in sequence spread over the slots.
        uint64_t h = NodeIdHash{}(id);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return static_cast<uint32_t>(h);
    }
    void PrefetchSlot(uint32_t hash) const { __builtin_prefetch(&slots_[Home(hash)]); }
    void PrefetchSlot(const NodeId& id) const { PrefetchSlot(HashOf(id)); }
    // `bytes`: how much of the node record, from its start.
    void PrefetchNode(uint32_t hash, size_t bytes) const;
    Node* Find(const NodeId& id, uint32_t hash) const;
    // Takes the node in; null when a node with its id is there already. Node addresses fit in
    // 48 bits (a reference keeps other bits beside one).
    Node* Insert(Node&& node);
    void Erase(const NodeId& id);
    size_t Size() const { return count_; }
    // Counts the nodes taken in and erased: a node found while it stands is still the node of its
    // id (nodes never move; an erased node's place may hold another one later).
    uint64_t Changes() const { return changes_; }
    // Calls f(Node&) for every node, in no particular order; f must not add or erase nodes.
    template <class F>
    void ForEach(F f) {
        for (const Slot& s : slots_)
            if (s.place != kNone) f(*NodeAt(s.place));
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Slot {
        uint32_t hash = 0;
        uint32_t place = kNone;   // block * kBlock + index in the block
    };
    static constexpr uint32_t kBlock = 1024;
    // The index: from 2 MB on in huge pages of its own.
    class Slots {
    public:
        explicit Slots(size_t n);
        ~Slots();
        Slots(const Slots&) = delete;
        Slots& operator=(const Slots&) = delete;
        void swap(Slots& o) noexcept {
            std::swap(p_, o.p_);
            std::swap(n_, o.n_);
        }
        size_t size() const { return n_; }
        Slot& operator[](size_t i) { return p_[i]; }
        const Slot& operator[](size_t i) const { return p_[i]; }
        const Slot* begin() const { return p_; }
        const Slot* end() const { return p_ + n_; }

    private:
        Slot* p_;
        size_t n_;
    };

    size_t Home(uint32_t hash) const { return hash & (slots_.size() - 1); }
    Node& At(uint32_t place) const;
    Node* NodeAt(uint32_t place) const { return &At(place); }
    // The slot of the id, or the empty slot where it would go.
    size_t Probe(const NodeId& id, uint32_t hash) const;
    void Grow();
    uint32_t NewPlace();
    Node* NewBlock();

    Slots slots_;   // a power of two, at most three quarters in use
    size_t count_ = 0;
    uint64_t changes_ = 0;
    std::vector<Node*> blocks_;    // kBlock nodes each, in the regions
    std::vector<char*> regions_;   // kRegion bytes each; all but the last one full
    size_t blocksInLastRegion_ = 0;
    uint32_t usedInLastBlock_ = kBlock;
    std::vector<uint32_t> free_;   // places of deleted nodes
};

}  // namespace Gateway::OpcUaStack
