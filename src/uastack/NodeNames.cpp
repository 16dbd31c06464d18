#include "uastack/NodeNames.h"

#include <mutex>
#include <ostream>
#include <unordered_map>

namespace Gateway::OpcUaStack {

struct SharedText::Entry {
    std::string text;
    size_t holders = 0;
};

namespace {

// The texts in use, each with the number of handles to it. Kept until the program ends (never
// destroyed: handles in static objects may go after it), every text leaving with its last handle.
struct Pool {
    std::mutex mutex;
    std::unordered_map<std::string_view, SharedText::Entry*> entries;   // keys are the entries' texts
};

Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

const std::string& Empty() {
    static const std::string* empty = new std::string;
    return *empty;
}

}  // namespace

SharedText::SharedText(const std::string& s) {
    if (s.empty()) return;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto found = pool.entries.find(std::string_view(s));
    if (found == pool.entries.end()) {
        auto* e = new Entry{s, 0};
        found = pool.entries.emplace(std::string_view(e->text), e).first;
    }
    p_ = found->second;
    ++p_->holders;
}

SharedText::SharedText(const SharedText& o) : p_(o.p_) {
    if (!p_) return;
    std::lock_guard<std::mutex> lock(ThePool().mutex);
    ++p_->holders;
}

SharedText& SharedText::operator=(const SharedText& o) {
    if (p_ == o.p_) return *this;
    SharedText copy(o);
    std::swap(p_, copy.p_);
    return *this;
}

SharedText::~SharedText() {
    if (!p_) return;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (--p_->holders != 0) return;
    pool.entries.erase(std::string_view(p_->text));
    delete p_;
}

const std::string& SharedText::str() const { return p_ ? p_->text : Empty(); }

std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

}  // namespace Gateway::OpcUaStack
