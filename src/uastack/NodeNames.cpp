/*
 * Keeps one counted pool entry per distinct non-empty text. A SharedText acquires its entry when
 * built from characters, adds a hold when copied and releases it when destroyed.
 */
#include "uastack/NodeNames.h"

#include "uastack/InternPool.h"

#include <ostream>

namespace Gateway::OpcUaStack {

struct SharedText::Entry {
    Entry* next;   // in the pool
    uint32_t hash;
    size_t holders;
    std::string text;
    std::string_view Key() const { return text; }
};

namespace {

// The texts in use, each with the number of handles to it.
InternPool<SharedText::Entry>& Texts() {
    // Never deleted, so handles destroyed during program exit still find the pool.
    static auto* pool = new InternPool<SharedText::Entry>;
    return *pool;
}

const std::string& Empty() {
    static const std::string* empty = new std::string;
    return *empty;
}

}  // namespace

SharedText::SharedText(std::string_view s) {
    // The empty text stays a null handle, which empty() and comparison by pointer rely on.
    if (s.empty()) return;
    p_ = Texts().Acquire(s, [](std::string_view key) { return new Entry{nullptr, 0, 0, std::string(key)}; });
}

SharedText::SharedText(const SharedText& o) : p_(o.p_) {
    if (p_) Texts().Hold(p_);
}

SharedText& SharedText::operator=(const SharedText& o) {
    if (p_ == o.p_) return *this;
    // The new entry is held before the swap; the old one is released as the copy goes out of
    // scope.
    SharedText copy(o);
    std::swap(p_, copy.p_);
    return *this;
}

SharedText::~SharedText() {
    if (p_) Texts().Release(p_, [](Entry* gone) { delete gone; });
}

const std::string& SharedText::str() const { return p_ ? p_->text : Empty(); }

std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

}  // namespace Gateway::OpcUaStack
