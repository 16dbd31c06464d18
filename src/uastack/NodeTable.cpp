#include "uastack/NodeTable.h"

#include "uastack/AddressSpace.h"

#include <sys/mman.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace Gateway::OpcUaStack {

namespace {

constexpr size_t kRegionBytes = size_t{2} << 20;   // one huge page
// Asks the kernel to back a range with huge pages at once (since Linux 6.1); older kernels
// refuse it and the range keeps its small pages.
constexpr int kCollapse = 25;

// `bytes` (a multiple of kRegionBytes) aligned to kRegionBytes, from the allocator (so that leak
// checkers see what the nodes in it own); pages never touched take no memory.
char* NewRegion(size_t bytes) { return static_cast<char*>(::operator new(bytes, std::align_val_t{kRegionBytes})); }

void FreeRegion(char* region) { ::operator delete(region, std::align_val_t{kRegionBytes}); }

}  // namespace

NodeTable::Slots::Slots(size_t n) : n_(n) {
    const size_t bytes = n * sizeof(Slot);
    if (bytes < kRegionBytes) {
        p_ = new Slot[n];
        return;
    }
    // A power of two from 2 MB on: whole huge pages, every one of them written at once.
    char* const at = NewRegion(bytes);
    p_ = reinterpret_cast<Slot*>(at);
    std::uninitialized_fill_n(p_, n, Slot{});
    madvise(at, bytes, kCollapse);
}

NodeTable::Slots::~Slots() {
    if (n_ * sizeof(Slot) < kRegionBytes)
        delete[] p_;
    else
        FreeRegion(reinterpret_cast<char*>(p_));
}

NodeTable::NodeTable() : slots_(64) {}

Node& NodeTable::At(uint32_t place) const { return blocks_[place / kBlock][place % kBlock]; }

void NodeTable::PrefetchNode(uint32_t hash, size_t bytes) const {
    // The id's slot, or one of the few after its home (a lookup seldom goes further); an
    // equal hash of another id only costs a line fetched for nothing.
    constexpr size_t kLook = 4;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash), n = 0; n < kLook; i = (i + 1) & mask, ++n) {
        const Slot& s = slots_[i];
        if (s.place == kNone) return;
        if (s.hash != hash) continue;
        const auto* node = reinterpret_cast<const char*>(&At(s.place));
        constexpr size_t kLine = 64;
        for (size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(node + at);
        if (bytes > 1) __builtin_prefetch(node + bytes - 1);
        return;
    }
}

NodeTable::~NodeTable() {
    for (Node* block : blocks_)
        for (uint32_t i = 0; i < kBlock; ++i) block[i].~Node();
    for (char* region : regions_) FreeRegion(region);
}

size_t NodeTable::Probe(const NodeId& id, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.place == kNone || (s.hash == hash && At(s.place).id == id)) return i;
    }
}

Node* NodeTable::Find(const NodeId& id, uint32_t hash) const {
    const Slot& s = slots_[Probe(id, hash)];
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
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(NewBlock());
        usedInLastBlock_ = 0;
    }
    return static_cast<uint32_t>((blocks_.size() - 1) * kBlock + usedInLastBlock_++);
}

Node* NodeTable::NewBlock() {
    constexpr size_t kBlockBytes = kBlock * sizeof(Node);
    constexpr size_t kBlocksPerRegion = kRegionBytes / kBlockBytes;
    static_assert(kBlocksPerRegion > 0 && alignof(Node) <= 64);
    if (regions_.empty() || blocksInLastRegion_ == kBlocksPerRegion) {
        regions_.reserve(regions_.size() + 1);
        char* region = NewRegion(kRegionBytes);
        if (reinterpret_cast<uintptr_t>(region + kRegionBytes) > Reference::kAddressBits) {
            FreeRegion(region);
            throw std::bad_alloc();
        }
        regions_.push_back(region);
        blocksInLastRegion_ = 0;
    }
    auto* block = reinterpret_cast<Node*>(regions_.back() + blocksInLastRegion_ * kBlockBytes);
    for (uint32_t i = 0; i < kBlock; ++i) new (block + i) Node();
    // Its blocks all made, the region's pages are taken already (but a sliver at its end): as
    // one huge page it costs no more memory.
    if (++blocksInLastRegion_ == kBlocksPerRegion) madvise(regions_.back(), kRegionBytes, kCollapse);
    return block;
}

void NodeTable::Grow() {
    Slots old(slots_.size() * 2);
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
