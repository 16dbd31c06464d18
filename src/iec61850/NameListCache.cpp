#include "iec61850/NameListCache.h"

#include <algorithm>

namespace Gateway::Provider {

namespace {

// What one entry of the index costs at most: a node's entry, or a logical node's position.
constexpr size_t kIndexEntryBytes = 12;

}  // namespace

void NameListCache::Clear() {
    valid_ = false;
    objectClass_ = scope_ = -1;
    domain_.clear();
    std::string().swap(text_);
    std::vector<uint32_t>().swap(offsets_);
    std::vector<uint32_t>().swap(withoutDollar_);
    std::vector<NodeEntry>().swap(nodes_);
    indexEntries_ = 0;
    cursor = 0;
}

void NameListCache::Begin(int objectClass, int scope, const std::string& domain) {
    Clear();
    objectClass_ = objectClass;
    scope_ = scope;
    domain_ = domain;
}

bool NameListCache::Add(std::string_view name) {
    name = name.substr(0, kNameMax);
    // A name that starts another logical node, or is one, costs an entry of the index as well.
    const size_t dollar = name.find('$');
    const std::string_view prefix = name.substr(0, dollar);
    const bool entry = dollar == std::string_view::npos || offsets_.empty() || Last().substr(0, Last().find('$')) != prefix;
    const size_t after = text_.size() + name.size() + 1 + (offsets_.size() + 1) * sizeof(uint32_t) +
                         (indexEntries_ + (entry ? 1 : 0)) * kIndexEntryBytes;
    if (offsets_.size() >= cap_ || after > bytesCap_) return false;
    offsets_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(name);
    text_.push_back('\0');
    if (entry) ++indexEntries_;
    return true;
}

void NameListCache::Complete() {
    withoutDollar_.clear();
    nodes_.clear();
    std::string_view previous;
    for (size_t i = 0; i < offsets_.size(); ++i) {
        const std::string_view name = At(i);
        const size_t dollar = name.find('$');
        if (dollar == std::string_view::npos) {
            withoutDollar_.push_back(static_cast<uint32_t>(i));
            previous = std::string_view();
            continue;
        }
        const std::string_view node = name.substr(0, dollar);
        if (!nodes_.empty() && node == previous) {
            nodes_.back().end = static_cast<uint32_t>(i + 1);
        } else {
            nodes_.push_back(NodeEntry{uint32_t(i), uint32_t(i), uint32_t(i + 1)});
            previous = node;
        }
    }
    // An IED lists its names in order, so each node's names lie together; one that does not
    // gets one entry per node all the same, covering every name of it.
    std::stable_sort(nodes_.begin(), nodes_.end(),
                     [this](const NodeEntry& a, const NodeEntry& b) { return NodeOf(a) < NodeOf(b); });
    size_t kept = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (kept > 0 && NodeOf(nodes_[kept - 1]) == NodeOf(nodes_[i])) {
            nodes_[kept - 1].first = std::min(nodes_[kept - 1].first, nodes_[i].first);
            nodes_[kept - 1].end = std::max(nodes_[kept - 1].end, nodes_[i].end);
        } else {
            nodes_[kept++] = nodes_[i];
        }
    }
    nodes_.resize(kept);
    // The list stays as long as the connection asks about it: it keeps no spare room.
    text_.shrink_to_fit();
    offsets_.shrink_to_fit();
    nodes_.shrink_to_fit();
    withoutDollar_.shrink_to_fit();
    valid_ = true;
}

size_t NameListCache::Bytes() const {
    return text_.capacity() + (offsets_.capacity() + withoutDollar_.capacity()) * sizeof(uint32_t) +
           nodes_.capacity() * sizeof(NodeEntry);
}

size_t NameListCache::NextWithoutDollar(size_t from) const {
    const auto at = std::lower_bound(withoutDollar_.begin(), withoutDollar_.end(), from);
    return at == withoutDollar_.end() ? offsets_.size() : *at;
}

void NameListCache::NodeRange(std::string_view node, size_t& first, size_t& end) const {
    const auto at = std::lower_bound(nodes_.begin(), nodes_.end(), node,
                                     [this](const NodeEntry& e, std::string_view n) { return NodeOf(e) < n; });
    if (at == nodes_.end() || NodeOf(*at) != node) {
        first = end = 0;
        return;
    }
    first = at->first;
    end = at->end;
}

}  // namespace Gateway::Provider
