#pragma once
// The names of nodes: browse and display names repeat by the thousand in an address space (every
// variable has the same properties), so a node holds each of its texts as a counted handle to the
// one copy of that text the process keeps.
#include "uastack/Types.h"

#include <iosfwd>
#include <string>
#include <string_view>

namespace Gateway::OpcUaStack {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string_view s);   // NOLINT: texts become shared ones
    SharedText(const std::string& s) : SharedText(std::string_view(s)) {}   // NOLINT
    SharedText(const char* s) : SharedText(std::string_view(s)) {}   // NOLINT
    SharedText(const SharedText& o);
    SharedText(SharedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SharedText& operator=(const SharedText& o);
    SharedText& operator=(SharedText&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SharedText();

    const std::string& str() const;
    operator const std::string&() const { return str(); }   // NOLINT
    bool empty() const { return p_ == nullptr; }
    size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    // One copy per text: equal texts are the same handle.
    bool operator==(const SharedText& o) const { return p_ == o.p_; }
    bool operator!=(const SharedText& o) const { return p_ != o.p_; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator!=(const SharedText& a, const std::string& b) { return a.str() != b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend bool operator!=(const SharedText& a, const char* b) { return a.str() != b; }

    struct Entry;

private:
    Entry* p_ = nullptr;   // null: the empty text
};

std::ostream& operator<<(std::ostream& out, const SharedText& t);

// A node's browse name.
struct NodeName {
    uint16_t namespaceIndex = 0;
    SharedText name;

    NodeName() = default;
    NodeName(const QualifiedName& q) : namespaceIndex(q.namespaceIndex), name(q.name) {}   // NOLINT
    QualifiedName Get() const { return QualifiedName{namespaceIndex, name.str()}; }
    operator QualifiedName() const { return Get(); }   // NOLINT
    bool operator==(const NodeName& o) const { return namespaceIndex == o.namespaceIndex && name == o.name; }
    bool operator==(const QualifiedName& o) const { return namespaceIndex == o.namespaceIndex && name == o.name; }
};

// A node's display name.
struct NodeLabel {
    SharedText locale;   // empty: not present
    SharedText text;     // empty: not present

    NodeLabel() = default;
    NodeLabel(const LocalizedText& t) : locale(t.locale), text(t.text) {}   // NOLINT
    LocalizedText Get() const { return LocalizedText{locale.str(), text.str()}; }
    operator LocalizedText() const { return Get(); }   // NOLINT
    bool operator==(const NodeLabel& o) const { return locale == o.locale && text == o.text; }
};

}  // namespace Gateway::OpcUaStack
