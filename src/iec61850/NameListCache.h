#pragma once
// The names of the last get-name-list query of a connection, kept between directory requests.
// All names live in one text, one after the other, so that a large IED costs its names' bytes
// and an offset each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Gateway::Provider {

// The most names one query keeps by default; past the cap the query fails with -1111.
constexpr size_t kNameListCapDefault = 255000;
constexpr int kNameListTooLong = -1111;
// Longer names are cut to this many characters.
constexpr size_t kNameMax = 511;

class NameListCache {
public:
    explicit NameListCache(size_t cap = kNameListCapDefault) : cap_(cap) {}

    // Whether the cached list answers a query of this object class and scope; the domain counts
    // only when one is given.
    bool Answers(int objectClass, int scope, const std::string& domain) const {
        return valid_ && objectClass == objectClass_ && scope == scope_ && (domain.empty() || domain == domain_);
    }
    // Forgets the names and the key.
    void Clear();
    // Starts a new list for this key; the key is valid once Complete is called.
    void Begin(int objectClass, int scope, const std::string& domain);
    // Appends one name; false when the cap is reached.
    bool Add(std::string_view name);
    void Complete() { valid_ = true; }

    size_t Size() const { return offsets_.size(); }
    std::string_view At(size_t i) const {
        const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] - 1 : text_.size() - 1;
        return std::string_view(text_).substr(offsets_[i], end - offsets_[i]);
    }
    std::string_view Last() const { return offsets_.empty() ? std::string_view() : At(offsets_.size() - 1); }
    size_t Cap() const { return cap_; }
    // Bytes held by the names, their offsets included.
    size_t Bytes() const { return text_.capacity() + offsets_.capacity() * sizeof(uint32_t); }

    // Where the next scan starts.
    size_t cursor = 0;

private:
    size_t cap_;
    bool valid_ = false;
    int objectClass_ = -1;
    int scope_ = -1;
    std::string domain_;
    std::string text_;               // every name followed by a NUL
    std::vector<uint32_t> offsets_;  // where each name starts
};

}  // namespace Gateway::Provider
