#include "xmlconfig/XmlNode.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Element nesting deeper than this is refused at parse time, so that the recursive walks
// (output, copy) stay far from the stack limit.
constexpr int kMaxDepth = 512;
// Nodes with at least this many child elements keep an index of their children by name.
constexpr std::size_t kIndexThreshold = 32;

enum class Kind : uint8_t { Element, Text, Clear, Comment };

struct Item {
    Kind kind;
    uint32_t index;
};

struct ClearData {
    std::string value;
    std::string openTag;
    std::string closeTag;
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, const std::string& b) {
    if (a == nullptr) return false;
    std::size_t i = 0;
    for (; a[i] != '\0'; ++i) {
        if (i >= b.size() || LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return i == b.size();
}

std::string Lower(const char* s) {
    std::string out(s ? s : "");
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsTrimmed(s[b])) ++b;
    while (e > b && IsTrimmed(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// CDATA sections and comments are rare: they live in a block of their own, made when needed.
struct XMLNodeRare {
    std::vector<ClearData> clears;
    std::vector<std::string> comments;
};

struct XMLNodeData {
    std::string name;
    XMLNodeData* parent = nullptr;
    std::atomic<int> handles{0};      // handles that point at this node
    std::atomic<int> treeHandles{0};  // on a top node: handles anywhere in its tree
    bool declaration = false;
    bool document = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XMLNodeData*> elements;  // owned
    std::vector<std::string> texts;
    std::unique_ptr<XMLNodeRare> rare;
    std::vector<Item> order;  // document order of every item above
    // lower-case name -> positions in elements; only for nodes with many children
    std::unique_ptr<std::unordered_map<std::string, std::vector<uint32_t>>> byName;

    ~XMLNodeData() {
        // Iterative, so that a long chain of nodes cannot exhaust the stack.
        std::vector<XMLNodeData*> pending(elements.begin(), elements.end());
        elements.clear();
        while (!pending.empty()) {
            XMLNodeData* n = pending.back();
            pending.pop_back();
            pending.insert(pending.end(), n->elements.begin(), n->elements.end());
            n->elements.clear();
            delete n;
        }
    }
};

// Internal helpers with access to the handle's data pointer.
struct XMLNodeAccess {
    static XMLNodeData* Data(const XMLNode& n) { return n.d_; }
    static XMLNode Make(XMLNodeData* d) { return XMLNode(d); }
};

namespace {

XMLNodeRare& RareOf(XMLNodeData* d) {
    if (!d->rare) d->rare = std::make_unique<XMLNodeRare>();
    return *d->rare;
}

XMLNodeData* TopOf(XMLNodeData* d) {
    while (d->parent != nullptr) d = d->parent;
    return d;
}

void Acquire(XMLNodeData* d) {
    if (d == nullptr) return;
    d->handles.fetch_add(1, std::memory_order_relaxed);
    TopOf(d)->treeHandles.fetch_add(1, std::memory_order_relaxed);
}

void Release(XMLNodeData* d) {
    if (d == nullptr) return;
    d->handles.fetch_sub(1, std::memory_order_relaxed);
    XMLNodeData* top = TopOf(d);
    if (top->treeHandles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete top;
}

int SubtreeHandles(const XMLNodeData* d) {
    int sum = d->handles.load(std::memory_order_relaxed);
    for (const XMLNodeData* c : d->elements) sum += SubtreeHandles(c);
    return sum;
}

void RebuildIndex(XMLNodeData* d) {
    if (d->elements.size() < kIndexThreshold) {
        d->byName.reset();
        return;
    }
    auto index = std::make_unique<std::unordered_map<std::string, std::vector<uint32_t>>>();
    for (uint32_t i = 0; i < d->elements.size(); ++i) (*index)[Lower(d->elements[i]->name.c_str())].push_back(i);
    d->byName = std::move(index);
}

void OnElementAppended(XMLNodeData* d) {
    if (d->byName) {
        uint32_t pos = static_cast<uint32_t>(d->elements.size() - 1);
        (*d->byName)[Lower(d->elements.back()->name.c_str())].push_back(pos);
    } else if (d->elements.size() >= kIndexThreshold) {
        RebuildIndex(d);
    }
}

// Removes the item of that kind and index from the order list, renumbering later items.
void RemoveFromOrder(XMLNodeData* d, Kind kind, uint32_t index) {
    auto& order = d->order;
    for (auto it = order.begin(); it != order.end(); ++it) {
        if (it->kind == kind && it->index == index) {
            order.erase(it);
            break;
        }
    }
    for (Item& item : order) {
        if (item.kind == kind && item.index > index) --item.index;
    }
}

void AppendItem(XMLNodeData* d, Kind kind, uint32_t index) { d->order.push_back(Item{kind, index}); }

// Inserts element child at element position pos (clamped), keeping the order list consistent.
void InsertElement(XMLNodeData* parent, XMLNodeData* child, int pos) {
    child->parent = parent;
    if (pos < 0 || static_cast<std::size_t>(pos) >= parent->elements.size()) {
        parent->elements.push_back(child);
        AppendItem(parent, Kind::Element, static_cast<uint32_t>(parent->elements.size() - 1));
        OnElementAppended(parent);
        return;
    }
    uint32_t p = static_cast<uint32_t>(pos);
    // The new element goes right before the element now at position p, in document order too.
    auto where = std::find_if(parent->order.begin(), parent->order.end(),
                              [p](const Item& i) { return i.kind == Kind::Element && i.index == p; });
    for (Item& item : parent->order) {
        if (item.kind == Kind::Element && item.index >= p) ++item.index;
    }
    parent->order.insert(where, Item{Kind::Element, p});
    parent->elements.insert(parent->elements.begin() + p, child);
    RebuildIndex(parent);
}

// Takes d out of its parent; d becomes a top node carrying its own handle count.
void Detach(XMLNodeData* d) {
    XMLNodeData* parent = d->parent;
    if (parent == nullptr) return;
    XMLNodeData* top = TopOf(d);
    int moved = SubtreeHandles(d);
    auto it = std::find(parent->elements.begin(), parent->elements.end(), d);
    uint32_t pos = static_cast<uint32_t>(it - parent->elements.begin());
    parent->elements.erase(it);
    RemoveFromOrder(parent, Kind::Element, pos);
    RebuildIndex(parent);
    d->parent = nullptr;
    d->treeHandles.store(moved, std::memory_order_relaxed);
    if (top->treeHandles.fetch_sub(moved, std::memory_order_acq_rel) == moved) delete top;
}

bool IsSelfOrAncestor(const XMLNodeData* candidate, const XMLNodeData* of) {
    for (const XMLNodeData* p = of; p != nullptr; p = p->parent) {
        if (p == candidate) return true;
    }
    return false;
}

XMLNodeData* CopyTree(const XMLNodeData* src) {
    auto* dst = new XMLNodeData;
    dst->name = src->name;
    dst->declaration = src->declaration;
    dst->document = src->document;
    dst->attributes = src->attributes;
    dst->texts = src->texts;
    if (src->rare) dst->rare = std::make_unique<XMLNodeRare>(*src->rare);
    dst->order = src->order;
    dst->elements.reserve(src->elements.size());
    for (const XMLNodeData* c : src->elements) {
        XMLNodeData* copy = CopyTree(c);
        copy->parent = dst;
        dst->elements.push_back(copy);
    }
    RebuildIndex(dst);
    return dst;
}

// ---- output -----------------------------------------------------------------------------

void Escape(std::string& out, const std::string& text, bool attribute) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"':
            if (attribute) {
                out += "&quot;";
            } else {
                out += c;
            }
            break;
        case '\n':
            if (attribute) {
                out += "&#10;";
            } else {
                out += c;
            }
            break;
        case '\t':
            if (attribute) {
                out += "&#9;";
            } else {
                out += c;
            }
            break;
        default: out += c;
        }
    }
}

void Indent(std::string& out, bool format, int depth) {
    if (format) out.append(static_cast<std::size_t>(depth), '\t');
}

void Newline(std::string& out, bool format) {
    if (format) out += '\n';
}

void Write(std::string& out, const XMLNodeData* d, bool format, int depth);

void WriteItems(std::string& out, const XMLNodeData* d, bool format, int depth) {
    for (const Item& item : d->order) {
        switch (item.kind) {
        case Kind::Element: Write(out, d->elements[item.index], format, depth); break;
        case Kind::Text:
            Indent(out, format, depth);
            Escape(out, d->texts[item.index], false);
            Newline(out, format);
            break;
        case Kind::Clear: {
            const ClearData& c = d->rare->clears[item.index];
            Indent(out, format, depth);
            out += c.openTag;
            out += c.value;
            out += c.closeTag;
            Newline(out, format);
            break;
        }
        case Kind::Comment:
            Indent(out, format, depth);
            out += "<!--";
            out += d->rare->comments[item.index];
            out += "-->";
            Newline(out, format);
            break;
        }
    }
}

void Write(std::string& out, const XMLNodeData* d, bool format, int depth) {
    if (d->document) {
        WriteItems(out, d, format, depth);
        return;
    }
    Indent(out, format, depth);
    out += d->declaration ? "<?" : "<";
    out += d->name;
    for (const auto& a : d->attributes) {
        out += ' ';
        out += a.first;
        out += "=\"";
        Escape(out, a.second, true);
        out += '"';
    }
    if (d->declaration) {
        out += "?>";
        Newline(out, format);
        return;
    }
    if (d->order.empty()) {
        out += "/>";
        Newline(out, format);
        return;
    }
    out += '>';
    bool textOnly = std::all_of(d->order.begin(), d->order.end(), [](const Item& i) { return i.kind == Kind::Text; });
    if (textOnly) {
        for (const Item& item : d->order) Escape(out, d->texts[item.index], false);
    } else {
        Newline(out, format);
        WriteItems(out, d, format, depth + 1);
        Indent(out, format, depth);
    }
    out += "</";
    out += d->name;
    out += '>';
    Newline(out, format);
}

// ---- parsing ----------------------------------------------------------------------------

XMLNodeData* NewElement(const char* name, XMLNodeData* parent) {
    auto* d = new XMLNodeData;
    d->name = name;
    if (parent != nullptr) {
        d->parent = parent;
        parent->elements.push_back(d);
        AppendItem(parent, Kind::Element, static_cast<uint32_t>(parent->elements.size() - 1));
    }
    return d;
}

void FlushText(XMLNodeData* d, std::string& pending) {
    std::string text = Trim(pending);
    pending.clear();
    if (text.empty()) return;
    d->texts.push_back(std::move(text));
    AppendItem(d, Kind::Text, static_cast<uint32_t>(d->texts.size() - 1));
}

// Copies the children of a parsed node. Returns false when the nesting is too deep.
bool CopyChildren(const pugi::xml_node& src, XMLNodeData* dst, int depth) {
    if (depth > kMaxDepth) return false;
    std::size_t elements = 0;
    std::size_t items = 0;
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
        ++items;
        if (c.type() == pugi::node_element || c.type() == pugi::node_declaration) ++elements;
    }
    dst->elements.reserve(elements);
    dst->order.reserve(items);
    std::string pending;
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
        switch (c.type()) {
        case pugi::node_pcdata: pending += c.value(); break;
        case pugi::node_comment:
            // A comment inside a text does not split it: the text is flushed later.
            RareOf(dst).comments.emplace_back(c.value());
            AppendItem(dst, Kind::Comment, static_cast<uint32_t>(dst->rare->comments.size() - 1));
            break;
        case pugi::node_cdata:
            FlushText(dst, pending);
            RareOf(dst).clears.push_back(ClearData{c.value(), "<![CDATA[", "]]>"});
            AppendItem(dst, Kind::Clear, static_cast<uint32_t>(dst->rare->clears.size() - 1));
            break;
        case pugi::node_element:
        case pugi::node_declaration: {
            FlushText(dst, pending);
            bool decl = c.type() == pugi::node_declaration;
            XMLNodeData* e = NewElement(decl ? "xml" : c.name(), dst);
            e->declaration = decl;
            std::size_t attributes = 0;
            for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) ++attributes;
            e->attributes.reserve(attributes);
            for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
                e->attributes.emplace_back(a.name(), a.value());
            }
            if (!decl && !CopyChildren(c, e, depth + 1)) return false;
            break;
        }
        default: break;  // processing instructions and document types are not kept
        }
    }
    FlushText(dst, pending);
    RebuildIndex(dst);
    return true;
}

XMLError MapStatus(pugi::xml_parse_status status, bool atEnd) {
    switch (status) {
    case pugi::status_ok: return eXMLErrorNone;
    case pugi::status_file_not_found:
    case pugi::status_io_error: return eXMLErrorFileNotFound;
    case pugi::status_out_of_memory: return eXMLErrorOutOfMemory;
    case pugi::status_bad_pi: return eXMLErrorBadDeclaration;
    case pugi::status_bad_comment: return eXMLErrorBadComment;
    case pugi::status_bad_cdata: return eXMLErrorBadCData;
    case pugi::status_bad_attribute: return eXMLErrorBadAttribute;
    case pugi::status_end_element_mismatch:
        return atEnd ? eXMLErrorMissingEndTag : eXMLErrorUnmatchedEndTag;
    case pugi::status_no_document_element: return eXMLErrorEmpty;
    default: return eXMLErrorSyntax;
    }
}

void LineAndColumn(const std::string& text, std::size_t offset, int& line, int& column) {
    line = 1;
    column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

void Fail(XMLResults* results, XMLError error, const std::string& message, int line = 0, int column = 0) {
    if (results == nullptr) return;
    results->error = error;
    results->nLine = line;
    results->nColumn = column;
    results->message = message;
}

XMLNode ParseBuffer(const std::string& text, const char* tag, XMLResults* results) {
    if (results != nullptr) *results = XMLResults{};
    pugi::xml_document doc;
    unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!r) {
        std::size_t offset = r.offset < 0 ? 0 : static_cast<std::size_t>(r.offset);
        // Only white space after the error position: the text ended inside an open element.
        bool atEnd = text.find_first_not_of(" \t\r\n", offset) == std::string::npos;
        XMLError error = MapStatus(r.status, atEnd);
        if (error == eXMLErrorEmpty) {
            Fail(results, error, XMLNode::getError(error));
            return XMLNode();
        }
        int line = 0;
        int column = 0;
        LineAndColumn(text, offset, line, column);
        std::ostringstream msg;
        msg << (error == eXMLErrorMissingEndTag ? XMLNode::getError(error) : r.description()) << " at line " << line
            << ", column " << column;
        Fail(results, error, msg.str(), line, column);
        return XMLNode();
    }
    auto* top = new XMLNodeData;
    top->document = true;
    if (!CopyChildren(doc, top, 0)) {
        delete top;
        Fail(results, eXMLErrorSyntax, "Elements nested too deep");
        return XMLNode();
    }
    XMLNodeData* result = top;
    if (tag != nullptr) {
        result = nullptr;
        for (XMLNodeData* e : top->elements) {
            if (!e->declaration && EqualNoCase(tag, e->name)) {
                result = e;
                break;
            }
        }
        if (result == nullptr) {
            delete top;
            Fail(results, eXMLErrorFirstTagNotFound, std::string("First tag '") + tag + "' not found");
            return XMLNode();
        }
    } else if (top->order.size() == 1 && top->elements.size() == 1 && !top->elements[0]->declaration) {
        // One top element and nothing else: that element is the result, on its own.
        result = top->elements[0];
        top->elements.clear();
        result->parent = nullptr;
        delete top;
    }
    if (result->elements.empty() && result->document) {
        delete result;
        Fail(results, eXMLErrorEmpty, XMLNode::getError(eXMLErrorEmpty));
        return XMLNode();
    }
    return XMLNodeAccess::Make(result);
}

XMLNodeData* ChildByNameAt(const XMLNodeData* d, const char* name, int i) {
    if (d == nullptr || name == nullptr || i < 0) return nullptr;
    if (d->byName) {
        auto it = d->byName->find(Lower(name));
        if (it == d->byName->end() || static_cast<std::size_t>(i) >= it->second.size()) return nullptr;
        return d->elements[it->second[static_cast<std::size_t>(i)]];
    }
    int seen = 0;
    for (XMLNodeData* e : d->elements) {
        if (EqualNoCase(name, e->name)) {
            if (seen == i) return e;
            ++seen;
        }
    }
    return nullptr;
}

// First child element of that name at element position from or later; its position or -1.
int ChildByNameFrom(const XMLNodeData* d, const char* name, int from) {
    if (d == nullptr || name == nullptr) return -1;
    if (from < 0) from = 0;
    if (d->byName) {
        auto it = d->byName->find(Lower(name));
        if (it == d->byName->end()) return -1;
        auto pos = std::lower_bound(it->second.begin(), it->second.end(), static_cast<uint32_t>(from));
        return pos == it->second.end() ? -1 : static_cast<int>(*pos);
    }
    for (std::size_t i = static_cast<std::size_t>(from); i < d->elements.size(); ++i) {
        if (EqualNoCase(name, d->elements[i]->name)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// ---- handle -----------------------------------------------------------------------------

XMLNode::XMLNode(XMLNodeData* data) noexcept : d_(data) { Acquire(d_); }
XMLNode::XMLNode(const XMLNode& other) noexcept : d_(other.d_) { Acquire(d_); }
XMLNode::XMLNode(XMLNode&& other) noexcept : d_(other.d_) { other.d_ = nullptr; }

XMLNode& XMLNode::operator=(const XMLNode& other) noexcept {
    if (d_ != other.d_) {
        Acquire(other.d_);
        Release(d_);
        d_ = other.d_;
    }
    return *this;
}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept {
    if (this != &other) {
        Release(d_);
        d_ = other.d_;
        other.d_ = nullptr;
    }
    return *this;
}

XMLNode::~XMLNode() { Release(d_); }

XMLNode XMLNode::createXMLTopNode(const char* name, bool isDeclaration) {
    XMLNodeData* d = NewElement(name ? name : "", nullptr);
    d->declaration = isDeclaration;
    return XMLNode(d);
}

XMLNode XMLNode::parseString(const char* text, const char* tag, XMLResults* results) {
    if (text == nullptr) {
        if (results != nullptr) *results = XMLResults{};
        Fail(results, eXMLErrorEmpty, getError(eXMLErrorEmpty));
        return XMLNode();
    }
    return ParseBuffer(std::string(text), tag, results);
}

XMLNode XMLNode::parseFile(const char* path, const char* tag, XMLResults* results) {
    if (results != nullptr) *results = XMLResults{};
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) {
        Fail(results, eXMLErrorFileNotFound, std::string(getError(eXMLErrorFileNotFound)) + ": " + (path ? path : ""));
        return XMLNode();
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        Fail(results, eXMLErrorFileNotFound, std::string(getError(eXMLErrorFileNotFound)) + ": " + path);
        return XMLNode();
    }
    return ParseBuffer(content.str(), tag, results);
}

const char* XMLNode::getError(XMLError error) {
    switch (error) {
    case eXMLErrorNone: return "No error";
    case eXMLErrorEmpty: return "No elements found";
    case eXMLErrorFileNotFound: return "File not found or not readable";
    case eXMLErrorOutOfMemory: return "Out of memory";
    case eXMLErrorSyntax: return "Syntax error";
    case eXMLErrorUnmatchedEndTag: return "Unmatched end tag";
    case eXMLErrorMissingEndTag: return "Missing end tag";
    case eXMLErrorBadAttribute: return "Error parsing attribute";
    case eXMLErrorBadDeclaration: return "Error parsing declaration";
    case eXMLErrorBadComment: return "Error parsing comment";
    case eXMLErrorBadCData: return "Error parsing CDATA section";
    case eXMLErrorFirstTagNotFound: return "First tag not found";
    case eXMLErrorCannotOpenWriteFile: return "Unable to open file for writing";
    case eXMLErrorCannotWriteFile: return "Unable to write to file";
    }
    return "Unknown error";
}

const char* XMLNode::getName() const {
    if (d_ == nullptr || d_->document) return nullptr;
    return d_->name.c_str();
}

bool XMLNode::isDeclaration() const { return d_ != nullptr && d_->declaration; }

XMLNode XMLNode::getParentNode() const {
    if (d_ == nullptr || d_->parent == nullptr) return XMLNode();
    return XMLNode(d_->parent);
}

int XMLNode::nChildNode() const { return d_ ? static_cast<int>(d_->elements.size()) : 0; }

int XMLNode::nChildNode(const char* name) const {
    if (d_ == nullptr || name == nullptr) return 0;
    if (d_->byName) {
        auto it = d_->byName->find(Lower(name));
        return it == d_->byName->end() ? 0 : static_cast<int>(it->second.size());
    }
    int n = 0;
    for (const XMLNodeData* e : d_->elements) {
        if (EqualNoCase(name, e->name)) ++n;
    }
    return n;
}

XMLNode XMLNode::getChildNode(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= d_->elements.size()) return XMLNode();
    return XMLNode(d_->elements[static_cast<std::size_t>(i)]);
}

XMLNode XMLNode::getChildNode(const char* name, int i) const { return XMLNode(ChildByNameAt(d_, name, i)); }

XMLNode XMLNode::getChildNode(const char* name, int* i) const {
    int pos = ChildByNameFrom(d_, name, i ? *i : 0);
    if (pos < 0) return XMLNode();
    if (i != nullptr) *i = pos + 1;
    return XMLNode(d_->elements[static_cast<std::size_t>(pos)]);
}

XMLNode XMLNode::getChildNodeWithAttribute(const char* name, const char* attrName, const char* attrValue, int* i) const {
    if (d_ == nullptr || attrName == nullptr) return XMLNode();
    int from = i ? *i : 0;
    for (;;) {
        int pos = ChildByNameFrom(d_, name, from);
        if (pos < 0) return XMLNode();
        XMLNodeData* e = d_->elements[static_cast<std::size_t>(pos)];
        for (const auto& a : e->attributes) {
            if (EqualNoCase(attrName, a.first) && (attrValue == nullptr || EqualNoCase(attrValue, a.second))) {
                if (i != nullptr) *i = pos + 1;
                return XMLNode(e);
            }
        }
        from = pos + 1;
    }
}

int XMLNode::nAttribute() const { return d_ ? static_cast<int>(d_->attributes.size()) : 0; }

const char* XMLNode::getAttributeName(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= d_->attributes.size()) return nullptr;
    return d_->attributes[static_cast<std::size_t>(i)].first.c_str();
}

const char* XMLNode::getAttributeValue(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= d_->attributes.size()) return nullptr;
    return d_->attributes[static_cast<std::size_t>(i)].second.c_str();
}

const char* XMLNode::getAttribute(const char* name, int j) const {
    if (d_ == nullptr || name == nullptr) return nullptr;
    int seen = 0;
    for (const auto& a : d_->attributes) {
        if (EqualNoCase(name, a.first)) {
            if (seen == j) return a.second.c_str();
            ++seen;
        }
    }
    return nullptr;
}

bool XMLNode::isAttributeSet(const char* name) const { return getAttribute(name) != nullptr; }

int XMLNode::nText() const { return d_ ? static_cast<int>(d_->texts.size()) : 0; }

const char* XMLNode::getText(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= d_->texts.size()) return nullptr;
    return d_->texts[static_cast<std::size_t>(i)].c_str();
}

int XMLNode::nClear() const { return d_ && d_->rare ? static_cast<int>(d_->rare->clears.size()) : 0; }

XMLClear XMLNode::getClear(int i) const {
    XMLClear c;
    if (i < 0 || i >= nClear()) return c;
    const ClearData& data = d_->rare->clears[static_cast<std::size_t>(i)];
    c.value = data.value.c_str();
    c.openTag = data.openTag.c_str();
    c.closeTag = data.closeTag.c_str();
    return c;
}

std::string XMLNode::createXMLString(int format) const {
    std::string out;
    if (d_ != nullptr) Write(out, d_, format != 0, 0);
    return out;
}

XMLError XMLNode::writeToFile(const char* path, const char* encoding, int format) const {
    if (path == nullptr || *path == '\0') return eXMLErrorCannotOpenWriteFile;
    std::string content;
    if (encoding == nullptr) {
        content = "\xEF\xBB\xBF";
    } else {
        bool hasDeclaration = d_ != nullptr && (d_->declaration || (d_->document && !d_->elements.empty() &&
                                                                    d_->elements.front()->declaration));
        if (!hasDeclaration) {
            content = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>";
            if (format != 0) content += '\n';
        }
    }
    content += createXMLString(format);
    return writeFileAtomically(path, content);
}

XMLError writeFileAtomically(const char* path, const std::string& content) {
    if (path == nullptr || *path == '\0') return eXMLErrorCannotOpenWriteFile;
    std::string target(path);
    std::string tmp = target + ".tmpXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return eXMLErrorCannotOpenWriteFile;
    struct stat st {};
    mode_t mode = 0644;
    if (stat(path, &st) == 0) mode = st.st_mode & 07777;
    fchmod(fd, mode);
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && std::rename(name.data(), path) != 0) ok = false;
    if (!ok) {
        std::remove(name.data());
        return eXMLErrorCannotWriteFile;
    }
    return eXMLErrorNone;
}

XMLNode XMLNode::deepCopy() const {
    if (d_ == nullptr) return XMLNode();
    return XMLNode(CopyTree(d_));
}

XMLNode XMLNode::addChild(const char* name, bool isDeclaration, int pos) {
    if (d_ == nullptr) return XMLNode();
    XMLNodeData* child = NewElement(name ? name : "", nullptr);
    child->declaration = isDeclaration;
    InsertElement(d_, child, pos);
    return XMLNode(child);
}

XMLNode XMLNode::addChild(const XMLNode& child, int pos) {
    XMLNodeData* c = child.d_;
    if (d_ == nullptr || c == nullptr || IsSelfOrAncestor(c, d_)) return child;
    if (c->document) {
        // A parsed document node is not an element: its elements are moved one by one.
        XMLNode keep(child);
        XMLNode last;
        while (!c->elements.empty()) {
            XMLNode e(c->elements.front());
            last = addChild(e, pos < 0 ? -1 : pos++);
        }
        return last;
    }
    Detach(c);
    XMLNodeData* top = TopOf(d_);
    int carried = c->treeHandles.exchange(0, std::memory_order_acq_rel);
    top->treeHandles.fetch_add(carried, std::memory_order_acq_rel);
    InsertElement(d_, c, pos);
    return child;
}

void XMLNode::addAttribute(const char* name, const char* value) {
    if (d_ == nullptr || name == nullptr) return;
    d_->attributes.emplace_back(name, value ? value : "");
}

void XMLNode::updateAttribute(const char* value, const char* newName, const char* oldName) {
    if (d_ == nullptr) return;
    const char* lookup = oldName ? oldName : newName;
    if (lookup == nullptr) return;
    for (auto& a : d_->attributes) {
        if (EqualNoCase(lookup, a.first)) {
            if (newName != nullptr) a.first = newName;
            a.second = value ? value : "";
            return;
        }
    }
    addAttribute(newName ? newName : oldName, value);
}

void XMLNode::deleteAttribute(const char* name) {
    if (d_ == nullptr || name == nullptr) return;
    auto& attrs = d_->attributes;
    auto it = std::find_if(attrs.begin(), attrs.end(), [name](const auto& a) { return EqualNoCase(name, a.first); });
    if (it != attrs.end()) attrs.erase(it);
}

void XMLNode::addText(const char* text) {
    if (d_ == nullptr) return;
    d_->texts.emplace_back(text ? text : "");
    AppendItem(d_, Kind::Text, static_cast<uint32_t>(d_->texts.size() - 1));
}

void XMLNode::updateText(const char* text, int i) {
    if (d_ == nullptr) return;
    if (i >= 0 && static_cast<std::size_t>(i) < d_->texts.size()) {
        d_->texts[static_cast<std::size_t>(i)] = text ? text : "";
    } else {
        addText(text);
    }
}

void XMLNode::deleteText(int i) {
    if (d_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= d_->texts.size()) return;
    d_->texts.erase(d_->texts.begin() + i);
    RemoveFromOrder(d_, Kind::Text, static_cast<uint32_t>(i));
}

void XMLNode::addClear(const char* value, const char* openTag, const char* closeTag) {
    if (d_ == nullptr) return;
    RareOf(d_).clears.push_back(ClearData{value ? value : "", openTag ? openTag : "", closeTag ? closeTag : ""});
    AppendItem(d_, Kind::Clear, static_cast<uint32_t>(d_->rare->clears.size() - 1));
}

void XMLNode::updateName(const char* name) {
    if (d_ == nullptr || d_->document) return;
    d_->name = name ? name : "";
    if (d_->parent != nullptr && d_->parent->byName) RebuildIndex(d_->parent);
}

void XMLNode::deleteNodeContent() {
    if (d_ == nullptr) return;
    Detach(d_);
}

std::ostream& operator<<(std::ostream& os, const XMLNode& node) {
    if (node.isEmpty()) {
        os.setstate(std::ios::badbit);
        return os;
    }
    os << node.createXMLString(0);
    return os;
}
