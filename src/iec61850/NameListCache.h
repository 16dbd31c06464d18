#pragma once
// The names of the last get-name-list query of a connection, kept between directory requests.
// All names live in one text, one after the other, so that a large IED costs its names' bytes
// and an offset each. Once a list is complete it is indexed: where the names without "$" (the
// logical nodes) lie, and where each logical node's names begin and end, so that a directory
// request costs the names it looks at, not the whole list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Gateway::Provider {

// The most names one query keeps by default, and the most bytes they may hold (names, offsets
// and index); past either the query fails with -1111. The byte bound is the one that counts: it
// holds the directory of an IED of some 2 000 logical nodes of 20 data objects many times over.
constexpr size_t kNameListCapDefault = 4000000;
constexpr size_t kNameListBytesDefault = size_t(64) << 20;
constexpr size_t kNameListBytesLeast = 4096;
constexpr size_t kNameListBytesMost = size_t(1) << 30;
constexpr int kNameListTooLong = -1111;
// Longer names are cut to this many characters.
constexpr size_t kNameMax = 511;

class NameListCache {
public:
    explicit NameListCache(size_t cap = kNameListCapDefault, size_t bytes = kNameListBytesDefault)
        : cap_(cap), bytesCap_(bytes) {}

    // Whether the cached list answers a query of this object class and scope; the domain counts
    // only when one is given.
    bool Answers(int objectClass, int scope, const std::string& domain) const {
        return valid_ && objectClass == objectClass_ && scope == scope_ && (domain.empty() || domain == domain_);
    }
    // Forgets the names and the key.
    void Clear();
    // Starts a new list for this key; the key is valid once Complete is called.
    void Begin(int objectClass, int scope, const std::string& domain);
    // Appends one name; false when the cap on names or on bytes is reached.
    bool Add(std::string_view name);
    // The list is whole: it is indexed and answers its key from now on.
    void Complete();

    size_t Size() const { return offsets_.size(); }
    std::string_view At(size_t i) const {
        const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] - 1 : text_.size() - 1;
        return std::string_view(text_).substr(offsets_[i], end - offsets_[i]);
    }
    std::string_view Last() const { return offsets_.empty() ? std::string_view() : At(offsets_.size() - 1); }
    size_t Cap() const { return cap_; }
    size_t BytesCap() const { return bytesCap_; }
    // Bytes held by the names, their offsets and the index.
    size_t Bytes() const;

    // Of a complete list: the first name without "$" at or after from (Size() when none).
    size_t NextWithoutDollar(size_t from) const;
    // Of a complete list: [first, end) covers every name whose part before the first "$" is
    // node; empty (first == end) when there is none.
    void NodeRange(std::string_view node, size_t& first, size_t& end) const;

    // Where the next scan starts.
    size_t cursor = 0;

private:
    // The names [first, end) of one logical node, whose name is the part of name `name` before
    // its first "$".
    struct NodeEntry {
        uint32_t name;
        uint32_t first;
        uint32_t end;
    };
    std::string_view NodeOf(const NodeEntry& e) const {
        const std::string_view name = At(e.name);
        return name.substr(0, name.find('$'));
    }

    size_t cap_;
    size_t bytesCap_;
    bool valid_ = false;
    int objectClass_ = -1;
    int scope_ = -1;
    std::string domain_;
    std::string text_;               // every name followed by a NUL
    std::vector<uint32_t> offsets_;  // where each name starts
    std::vector<uint32_t> withoutDollar_;  // the names without "$", in order
    std::vector<NodeEntry> nodes_;   // by node name
    size_t indexEntries_ = 0;        // entries the index will have at most, counted by Add
};

}  // namespace Gateway::Provider
