/*
 * Implements a counted handle on an XML tree: parsing, lookup, editing, output and replacing a
 * file in one step. Text is parsed by pugixml, checked for depth, and rebuilt by BuildNode into
 * the program's own node data. A handle is counted on its node and on the top of its tree; when
 * the top's count reaches zero the tree is destroyed, so a handle on an inner node keeps the whole
 * tree alive. Moving a subtree must therefore carry its handle counts along. Name lookups ignore
 * ASCII case and give an empty handle or null when nothing matches.
 */
#include "xmlconfig/XmlNode.h"

#include "xmlconfig/XMLNodeExt.h"
#include "xmlconfig/XmlTreeData.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using XmlTree::Attr;
using XmlTree::ClearData;
using XmlTree::Item;
using XmlTree::Kind;
using XmlTree::RareOf;
using XmlTree::TopOf;

namespace {

// Element nesting deeper than this is refused at parse time, so that the recursive walks
// (output, copy) stay far from the stack limit.
constexpr int kMaxDepth = 512;

// Null equals nothing, not even another null. With "Id" and "ID" the second characters differ, are
// lowered and match, and the shared terminator ends the loop. With "Id" and "Idx" the terminator
// meets 'x', which returns false before either string is read past its end.
bool EqualNoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    // Names are nearly always written alike: a character is lowered only where they differ.
    for (;; ++a, ++b) {
        const char x = *a;
        const char y = *b;
        if (x == y) {
            if (x == '\0') return true;
        } else if (XmlTree::LowerAscii(x) != XmlTree::LowerAscii(y)) {
            return false;
        }
    }
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into s, not a copy, so s must outlive the result. For "  a b \n" the bounds
// become 2 and 5, which gives "a b"; a blank string ends with both bounds equal and gives an empty
// view.
std::string_view Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsTrimmed(s[b])) ++b;
    while (e > b && IsTrimmed(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Internal helpers with access to the handle's data pointer.
struct XMLNodeAccess {
    static XMLNodeData* Data(const XMLNode& n) { return n.d_; }
    static XMLNode Make(XMLNodeData* d) { return XMLNode(d); }
};

namespace {

// The tree is kept alive by another handle or is still being set up when this runs, so the
// increments need no memory ordering. The node's own count exists so that Detach can tell how many
// handles leave with a subtree.
void Acquire(XMLNodeData* d) {
    if (d == nullptr) return;
    d->handles.fetch_add(1, std::memory_order_relaxed);
    XmlTree::TreeHandles(TopOf(d)).fetch_add(1, std::memory_order_relaxed);
}

void Release(XMLNodeData* d) {
    if (d == nullptr) return;
    // The node's count is lowered and the top looked up before the tree count falls: after that
    // last decrement another thread may destroy the tree, and d with it.
    d->handles.fetch_sub(1, std::memory_order_relaxed);
    XMLNodeData* top = TopOf(d);
    // A previous value of 1 means this was the last handle on the tree. The acquire-release order
    // makes what other threads did before dropping their handles visible to the thread that
    // destroys it.
    if (XmlTree::TreeHandles(top).fetch_sub(1, std::memory_order_acq_rel) == 1) XmlTree::DestroyTree(top);
}

// Sums the handles on d and on its descendants. The result is the part of the tree count that
// belongs to this subtree, which is what Detach has to move.
int SubtreeHandles(const XMLNodeData* d) {
    int sum = d->handles.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < d->nElements; ++i) sum += SubtreeHandles(d->Elements()[i]);
    return sum;
}

// Takes d out of its parent; d becomes a top node carrying its own handle count and sharing
// the arenas of the tree it came from.
void Detach(XMLNodeData* d) {
    XMLNodeData* parent = d->parent;
    if (parent == nullptr) return;
    XMLNodeData* top = TopOf(d);
    // Counted while d is still linked. With 5 handles on the tree and 2 of them inside d, the new
    // top starts with 2 and the old one drops to 3.
    int moved = SubtreeHandles(d);
    XMLNodeData** siblings = parent->Elements();
    uint32_t pos = static_cast<uint32_t>(std::find(siblings, siblings + parent->nElements, d) - siblings);
    XmlTree::EraseElement(parent, pos);
    d->parent = nullptr;
    XmlTree::MakeTop(d);
    // The arenas are shared before the old tree can be destroyed below. If all handles were inside
    // d, the subtraction returns exactly the moved number and the old top goes at once, while d
    // still needs the memory it was built in.
    XmlTree::ShareArenas(d, top);
    XmlTree::TreeHandles(d).store(moved, std::memory_order_relaxed);
    if (XmlTree::TreeHandles(top).fetch_sub(moved, std::memory_order_acq_rel) == moved) XmlTree::DestroyTree(top);
}

// Climbs from the second node to its top. addChild uses it to refuse putting a node under itself
// or under one of its own descendants, which would close the parent chain into a loop.
bool IsSelfOrAncestor(const XMLNodeData* candidate, const XMLNodeData* of) {
    for (const XMLNodeData* p = of; p != nullptr; p = p->parent) {
        if (p == candidate) return true;
    }
    return false;
}

// Per-depth scratch lists of the builders (a deque: deeper levels are added while a
// shallower one is in use).
struct Scratch {
    std::vector<Attr> attributes;
    std::vector<XMLNodeData*> elements;
    std::vector<const char*> texts;
    std::vector<Item> order;
    std::vector<ClearData> clears;
    std::vector<std::string> comments;
    // Character data gathered since the last flush. BuildNode joins pieces here that a comment
    // separates; CopyNode leaves it empty.
    std::string pending;
};

Scratch& ScratchAt(std::deque<Scratch>& scratch, std::size_t depth) {
    while (scratch.size() <= depth) scratch.emplace_back();
    // Clearing keeps the capacity, so siblings at one depth reuse the same buffers. A second call
    // for a depth wipes the lists of the first, so a node must have been finished before its next
    // sibling asks for them.
    Scratch& s = scratch[depth];
    s.attributes.clear();
    s.elements.clear();
    s.texts.clear();
    s.order.clear();
    s.clears.clear();
    s.comments.clear();
    s.pending.clear();
    return s;
}

// Copies one node and, through deeper scratch levels, its descendants. Names and values go through
// the new builder instead of being taken over as pointers, so that the copy does not lean on the
// source's storage. Of the flags just declaration and document are passed on.
XMLNodeData* CopyNode(XmlTree::Builder& b, std::deque<Scratch>& scratch, const XMLNodeData* src, std::size_t depth) {
    Scratch& s = ScratchAt(scratch, depth);
    if (const XmlTree::Rare* rare = src->GetRare()) {
        s.clears = rare->clears;
        s.comments = rare->comments;
    }
    for (uint32_t i = 0; i < src->NAttributes(); ++i) {
        const Attr& a = src->Attribute(i);
        s.attributes.push_back(Attr{b.Name(a.name), b.Value(a.value)});
    }
    XMLNodeData** elements = src->Elements();
    for (uint32_t i = 0; i < src->nElements; ++i) s.elements.push_back(CopyNode(b, scratch, elements[i], depth + 1));
    const char** texts = src->Texts();
    for (uint32_t i = 0; i < src->NTexts(); ++i) s.texts.push_back(b.Value(texts[i]));
    // The order list can be taken over unchanged: its entries are indexes within each kind, and
    // elements, texts, clears and comments were all copied in their old sequence.
    if (XmlTree::ExplicitOrder(src)) s.order = src->GetRare()->order;
    return b.Finish(src->Name(), src->flags & (XmlTree::kDeclaration | XmlTree::kDocument), s.attributes, s.elements,
                    s.texts, s.order, s.clears, s.comments);
}

// The source may be an inner node; its copy becomes the top of a tree of its own, and the source's
// parent and siblings play no part.
XMLNodeData* CopyTree(const XMLNodeData* src) {
    XmlTree::Builder b;
    std::deque<Scratch> scratch;
    XMLNodeData* top = CopyNode(b, scratch, src, 0);
    b.Seal(top);
    return top;
}

// ---- output -----------------------------------------------------------------------------

void Escape(std::string& out, const char* text, bool attribute) {
    // Inside an attribute, quotes would end the value, and a raw line break or tab would be read
    // back as a space, so these become references there. In a text they stay as they are: a<"b" is
    // written a&lt;"b" as text and a&lt;&quot;b&quot; as an attribute value.
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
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

// Declared ahead because Write and WriteItem call each other by way of WriteItems.
void Write(std::string& out, const XMLNodeData* d, bool format, int depth);

// The index counts within the item's own kind, not among all children: for x<b/>y the list is Text
// 0, Element 0, Text 1.
void WriteItem(std::string& out, const XMLNodeData* d, const Item& item, bool format, int depth) {
    switch (item.kind) {
    case Kind::Element: Write(out, d->Elements()[item.index], format, depth); break;
    case Kind::Text:
        Indent(out, format, depth);
        Escape(out, d->Texts()[item.index], false);
        Newline(out, format);
        break;
    case Kind::Clear: {
        const ClearData& c = d->GetRare()->clears[item.index];
        Indent(out, format, depth);
        // Written without escaping: a CDATA section holds its characters literally, and an &amp;
        // put in here would be read back as five characters.
        out += c.openTag;
        out += c.value;
        out += c.closeTag;
        Newline(out, format);
        break;
    }
    case Kind::Comment:
        Indent(out, format, depth);
        out += "<!--";
        out += d->GetRare()->comments[item.index];
        out += "-->";
        Newline(out, format);
        break;
    }
}

void WriteItems(std::string& out, const XMLNodeData* d, bool format, int depth) {
    // The list is the one place that records how kinds are mixed, and clears and comments are
    // written from it alone. Without it, elements and then texts are written in index order.
    if (XmlTree::ExplicitOrder(d)) {
        for (const Item& item : d->GetRare()->order) WriteItem(out, d, item, format, depth);
        return;
    }
    for (uint32_t i = 0; i < d->nElements; ++i) WriteItem(out, d, Item{Kind::Element, i}, format, depth);
    for (uint32_t i = 0; i < d->NTexts(); ++i) WriteItem(out, d, Item{Kind::Text, i}, format, depth);
}

void Write(std::string& out, const XMLNodeData* d, bool format, int depth) {
    // A document node has no tag of its own, so its items are written at the depth given, not one
    // deeper.
    if (d->IsDocument()) {
        WriteItems(out, d, format, depth);
        return;
    }
    Indent(out, format, depth);
    out += d->IsDeclaration() ? "<?" : "<";
    out += d->Name();
    for (uint32_t i = 0; i < d->NAttributes(); ++i) {
        out += ' ';
        out += d->Attribute(i).name;
        out += "=\"";
        Escape(out, d->Attribute(i).value, true);
        out += '"';
    }
    if (d->IsDeclaration()) {
        out += "?>";
        Newline(out, format);
        return;
    }
    const bool explicitOrder = XmlTree::ExplicitOrder(d);
    // A node with an order list skips this short form even when it has neither elements nor texts,
    // because it may still hold comments or CDATA that must be written.
    if (!explicitOrder && d->nElements == 0 && d->NTexts() == 0) {
        out += "/>";
        Newline(out, format);
        return;
    }
    out += '>';
    // Without an order list the items are all of one kind; with one they can still all be texts.
    bool textOnly = explicitOrder ? std::all_of(d->GetRare()->order.begin(), d->GetRare()->order.end(),
                                                [](const Item& i) { return i.kind == Kind::Text; })
                                  : d->nElements == 0;
    // Texts alone stay on the line of their tags, as in <a>x</a>, also when formatting. With mixed
    // content such as <a>x<b/></a>, the text and the element each get a line, one tab deeper than
    // <a>.
    if (textOnly) {
        for (uint32_t i = 0; i < d->NTexts(); ++i) Escape(out, d->Texts()[i], false);
    } else {
        Newline(out, format);
        WriteItems(out, d, format, depth + 1);
        Indent(out, format, depth);
    }
    out += "</";
    out += d->Name();
    out += '>';
    Newline(out, format);
}

// ---- parsing ----------------------------------------------------------------------------

void FlushText(XmlTree::Builder& b, Scratch& s) {
    // Blank runs, such as the indentation between elements, leave no text behind. The trimmed view
    // points into pending, so pending may be cleared only after the text has been handed to the
    // builder.
    std::string_view text = Trim(s.pending);
    if (!text.empty()) {
        s.texts.push_back(b.Value(text));
        s.order.push_back(Item{Kind::Text, static_cast<uint32_t>(s.texts.size() - 1)});
    }
    s.pending.clear();
}

// True when no element of the parsed document lies deeper than the limit.
bool WithinDepth(const pugi::xml_node& doc) {
    // Walks without recursion, since this check must itself cope with any depth before the
    // recursive builder runs. Children of the document are at depth 0; a step down to depth 513 is
    // refused. Texts and comments count as a level just as elements do.
    int depth = 0;
    pugi::xml_node n = doc.first_child();
    while (n) {
        if (n.first_child()) {
            n = n.first_child();
            if (++depth > kMaxDepth) return false;
            continue;
        }
        // Climbs from a last child until some ancestor has a next sibling, taking one off the
        // depth for each step. Arriving at the document means that all nodes have been visited.
        while (n && !n.next_sibling()) {
            n = n.parent();
            --depth;
            if (n == doc) return true;
        }
        if (n) n = n.next_sibling();
    }
    return true;
}

// Builds a parsed node (element, declaration or document) with its attributes and children.
XMLNodeData* BuildNode(XmlTree::Builder& b, std::deque<Scratch>& scratch, const pugi::xml_node& src,
                       std::string_view name, uint16_t flags, std::size_t depth) {
    Scratch& s = ScratchAt(scratch, depth);
    for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute()) {
        s.attributes.push_back(Attr{b.Name(a.name()), b.Value(a.value())});
    }
    const bool declaration = src.type() == pugi::node_declaration;
    // For a declaration the loop starts with an empty node and ends at once; its attributes have
    // already been taken above.
    for (pugi::xml_node c = declaration ? pugi::xml_node() : src.first_child(); c; c = c.next_sibling()) {
        switch (c.type()) {
        // Pieces are joined, not stored at once. For ab<!--c-->de the pieces "ab" and "de" end up
        // as the single text "abde", and since it is flushed last, the order is Comment 0, Text 0.
        case pugi::node_pcdata: s.pending += c.value(); break;
        case pugi::node_comment: {
            // A comment inside a text does not split it: the text is flushed later.
            s.comments.emplace_back(c.value());
            s.order.push_back(Item{Kind::Comment, static_cast<uint32_t>(s.comments.size() - 1)});
            break;
        }
        case pugi::node_cdata: {
            FlushText(b, s);
            s.clears.push_back(ClearData{c.value(), "<![CDATA[", "]]>"});
            s.order.push_back(Item{Kind::Clear, static_cast<uint32_t>(s.clears.size() - 1)});
            break;
        }
        case pugi::node_element:
        case pugi::node_declaration: {
            // The text gathered so far must be stored before the element, or it would land behind
            // it in the order list.
            FlushText(b, s);
            bool decl = c.type() == pugi::node_declaration;
            s.elements.push_back(
                BuildNode(b, scratch, c, decl ? "xml" : c.name(), decl ? XmlTree::kDeclaration : 0, depth + 1));
            s.order.push_back(Item{Kind::Element, static_cast<uint32_t>(s.elements.size() - 1)});
            break;
        }
        default: break;  // processing instructions and document types are not kept
        }
    }
    FlushText(b, s);
    return b.Finish(name, flags, s.attributes, s.elements, s.texts, s.order, s.clears, s.comments);
}

// The end position matters for a mismatched end tag alone: if nothing but white space follows the
// error, the closing tag is missing, otherwise a wrong one was found. Statuses without a case of
// their own are reported as syntax errors.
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

// Callers may pass no results at all. Line and column 0 mean that the error has no position in the
// text, as for an unreadable file.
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
    // The default flags of pugixml drop declarations and comments; both are asked for here so that
    // they survive reading and writing back.
    unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!r) {
        std::size_t offset = r.offset < 0 ? 0 : static_cast<std::size_t>(r.offset);
        // Only white space after the error position: the text ended inside an open element.
        bool atEnd = text.find_first_not_of(" \t\r\n", offset) == std::string::npos;
        XMLError error = MapStatus(r.status, atEnd);
        // A text without any element has no spot to point at, so this error is reported without
        // line and column.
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
    if (!WithinDepth(doc)) {
        Fail(results, eXMLErrorSyntax, "Elements nested too deep");
        return XMLNode();
    }
    // A setup holds about one different short string per hundred bytes of text.
    XmlTree::Builder builder(text.size() / 96);
    std::deque<Scratch> scratch;
    XMLNodeData* top = BuildNode(builder, scratch, doc, "", XmlTree::kDocument, 0);
    builder.Seal(top);
    XMLNodeData* result = top;
    if (tag != nullptr) {
        // Searches just the direct children of the document and takes the first match. The match
        // stays in its tree, so its parent is still the document node, unlike the single element
        // below, which becomes a top itself.
        result = nullptr;
        for (uint32_t i = 0; i < top->nElements; ++i) {
            XMLNodeData* e = top->Elements()[i];
            if (!e->IsDeclaration() && EqualNoCase(tag, e->Name())) {
                result = e;
                break;
            }
        }
        if (result == nullptr) {
            XmlTree::DestroyTree(top);
            Fail(results, eXMLErrorFirstTagNotFound, std::string("First tag '") + tag + "' not found");
            return XMLNode();
        }
    } else if (top->nElements == 1 && top->NTexts() == 0 && !XmlTree::ExplicitOrder(top) &&
               !top->Elements()[0]->IsDeclaration()) {
        // One top element and nothing else: that element is the result, on its own.
        result = top->Elements()[0];
        // The old top must not list the element any more when it is destroyed, and its arenas must
        // be shared before that. Detach is not needed, as there are no handles to move yet. A text
        // with a declaration and an element has two entries and so keeps its document node.
        top->nElements = 0;
        result->parent = nullptr;
        XmlTree::MakeTop(result);
        XmlTree::ShareArenas(result, top);
        XmlTree::DestroyTree(top);
    }
    if (result->nElements == 0 && result->IsDocument()) {
        XmlTree::DestroyTree(result);
        Fail(results, eXMLErrorEmpty, XMLNode::getError(eXMLErrorEmpty));
        return XMLNode();
    }
    // Up to here no handle exists, which is why the failing paths destroy the tree themselves.
    // From this first handle on, the count decides.
    return XMLNodeAccess::Make(result);
}

// i counts matches of the name from 0. For children A, B, a, B the name "A" with i = 1 gives the
// element at position 2. The index, where there is one, holds element positions by name and
// replaces the scan, so both ways must agree.
XMLNodeData* ChildByNameAt(const XMLNodeData* d, const char* name, int i) {
    if (d == nullptr || name == nullptr || i < 0) return nullptr;
    if (const XmlTree::Rare* rare = d->GetRare(); rare && rare->byName) {
        auto it = rare->byName->find(XmlTree::IndexKey(name));
        if (it == rare->byName->end() || static_cast<std::size_t>(i) >= it->second.size()) return nullptr;
        return d->Elements()[it->second[static_cast<std::size_t>(i)]];
    }
    int seen = 0;
    for (uint32_t k = 0; k < d->nElements; ++k) {
        if (EqualNoCase(name, d->Elements()[k]->Name())) {
            if (seen == i) return d->Elements()[k];
            ++seen;
        }
    }
    return nullptr;
}

// First child element of that name at element position from or later; its position or -1.
int ChildByNameFrom(const XMLNodeData* d, const char* name, int from) {
    if (d == nullptr || name == nullptr) return -1;
    // A negative start would turn into a huge position in the unsigned conversions below and miss
    // everything.
    if (from < 0) from = 0;
    if (const XmlTree::Rare* rare = d->GetRare(); rare && rare->byName) {
        auto it = rare->byName->find(XmlTree::IndexKey(name));
        if (it == rare->byName->end()) return -1;
        // Needs the positions of a name in ascending order. With positions 0, 2 and 5, a start of
        // 3 finds 5, and a start of 6 finds none.
        auto pos = std::lower_bound(it->second.begin(), it->second.end(), static_cast<uint32_t>(from));
        return pos == it->second.end() ? -1 : static_cast<int>(*pos);
    }
    for (uint32_t i = static_cast<uint32_t>(from); i < d->nElements; ++i) {
        if (EqualNoCase(name, d->Elements()[i]->Name())) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// ---- handle -----------------------------------------------------------------------------

XMLNode::XMLNode(XMLNodeData* data) noexcept : d_(data) { Acquire(d_); }
XMLNode::XMLNode(const XMLNode& other) noexcept : d_(other.d_) { Acquire(d_); }
// The handle's count passes over with the pointer, so no counter changes; the source is left
// empty.
XMLNode::XMLNode(XMLNode&& other) noexcept : d_(other.d_) { other.d_ = nullptr; }

XMLNode& XMLNode::operator=(const XMLNode& other) noexcept {
    // Two handles on the same node already have the right counts; this also covers assigning a
    // handle to itself.
    if (d_ != other.d_) {
        Acquire(other.d_);
        Release(d_);
        d_ = other.d_;
    }
    return *this;
}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept {
    // Compares the handles, not their nodes. When two different handles share a node, one count is
    // released and the other taken over, so 2 handles correctly become 1. Moving a handle onto
    // itself without this test would empty it.
    if (this != &other) {
        Release(d_);
        d_ = other.d_;
        other.d_ = nullptr;
    }
    return *this;
}

XMLNode::~XMLNode() { Release(d_); }

XMLNode XMLNode::createXMLTopNode(const char* name, bool isDeclaration) {
    XMLNodeData* d = XmlTree::NewHeapNode(name ? name : "", isDeclaration ? XmlTree::kDeclaration : 0);
    XmlTree::MakeTop(d);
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
    std::string content;
    std::error_code sizeError;
    // The size only saves reallocations; the loop below reads to the end whatever it says. A null
    // path does not get this far, because opening the empty name has failed above.
    const auto size = std::filesystem::file_size(path, sizeError);
    if (!sizeError) content.reserve(static_cast<std::size_t>(size));
    char chunk[1 << 16];
    while (in) {
        in.read(chunk, sizeof chunk);
        // The last read usually comes up short and ends the loop, but its bytes are still
        // appended: a file of 70000 bytes arrives as 65536 and then 4464.
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets the fail state but not the bad one, so this catches real
    // read errors.
    if (in.bad()) {
        Fail(results, eXMLErrorFileNotFound, std::string(getError(eXMLErrorFileNotFound)) + ": " + path);
        return XMLNode();
    }
    return ParseBuffer(content, tag, results);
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
    // A document node has no name and gives null, just as an empty handle does; callers must test
    // before using the result as a string.
    if (d_ == nullptr || d_->IsDocument()) return nullptr;
    return d_->Name();
}

bool XMLNode::isDeclaration() const { return d_ != nullptr && d_->IsDeclaration(); }

XMLNode XMLNode::getParentNode() const {
    if (d_ == nullptr || d_->parent == nullptr) return XMLNode();
    return XMLNode(d_->parent);
}

int XMLNode::nChildNode() const { return d_ ? static_cast<int>(d_->nElements) : 0; }

int XMLNode::nChildNode(const char* name) const {
    if (d_ == nullptr || name == nullptr) return 0;
    if (const XmlTree::Rare* rare = d_->GetRare(); rare && rare->byName) {
        auto it = rare->byName->find(XmlTree::IndexKey(name));
        return it == rare->byName->end() ? 0 : static_cast<int>(it->second.size());
    }
    int n = 0;
    for (uint32_t i = 0; i < d_->nElements; ++i) {
        if (EqualNoCase(name, d_->Elements()[i]->Name())) ++n;
    }
    return n;
}

XMLNode XMLNode::getChildNode(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= d_->nElements) return XMLNode();
    return XMLNode(d_->Elements()[i]);
}

XMLNode XMLNode::getChildNode(const char* name, int i) const { return XMLNode(ChildByNameAt(d_, name, i)); }

// Here i is a cursor over all children, not a count of matches as in the overload above. For
// children A, B, A and the name "A" it goes from 0 to 1, then to 3; the next call returns an empty
// handle and leaves it at 3.
XMLNode XMLNode::getChildNode(const char* name, int* i) const {
    int pos = ChildByNameFrom(d_, name, i ? *i : 0);
    if (pos < 0) return XMLNode();
    if (i != nullptr) *i = pos + 1;
    return XMLNode(d_->Elements()[pos]);
}

XMLNode XMLNode::getChildNodeWithAttribute(const char* name, const char* attrName, const char* attrValue, int* i) const {
    if (d_ == nullptr || attrName == nullptr) return XMLNode();
    int from = i ? *i : 0;
    for (;;) {
        int pos = ChildByNameFrom(d_, name, from);
        if (pos < 0) return XMLNode();
        XMLNodeData* e = d_->Elements()[pos];
        for (uint32_t k = 0; k < e->NAttributes(); ++k) {
            const Attr& a = e->Attribute(k);
            // The value is compared without regard to case, and a null value accepts whatever the
            // attribute holds. If an attribute name occurs twice, either occurrence can match.
            if (EqualNoCase(attrName, a.name) && (attrValue == nullptr || EqualNoCase(attrValue, a.value))) {
                if (i != nullptr) *i = pos + 1;
                return XMLNode(e);
            }
        }
        from = pos + 1;
    }
}

int XMLNode::nAttribute() const { return d_ ? static_cast<int>(d_->NAttributes()) : 0; }

const char* XMLNode::getAttributeName(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= d_->NAttributes()) return nullptr;
    return d_->Attribute(static_cast<uint32_t>(i)).name;
}

const char* XMLNode::getAttributeValue(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= d_->NAttributes()) return nullptr;
    return d_->Attribute(static_cast<uint32_t>(i)).value;
}

// j picks among attributes of the same name, counted from 0. The returned pointer belongs to the
// tree, so the caller must hold a handle for as long as the string is used.
const char* XMLNode::getAttribute(const char* name, int j) const {
    if (d_ == nullptr || name == nullptr) return nullptr;
    int seen = 0;
    for (uint32_t i = 0; i < d_->NAttributes(); ++i) {
        const Attr& a = d_->Attribute(i);
        if (EqualNoCase(name, a.name)) {
            if (seen == j) return a.value;
            ++seen;
        }
    }
    return nullptr;
}

bool XMLNode::isAttributeSet(const char* name) const { return getAttribute(name) != nullptr; }

int XMLNode::nText() const { return d_ ? static_cast<int>(d_->NTexts()) : 0; }

const char* XMLNode::getText(int i) const {
    if (d_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= d_->NTexts()) return nullptr;
    return d_->Texts()[i];
}

int XMLNode::nClear() const {
    const XmlTree::Rare* rare = d_ ? d_->GetRare() : nullptr;
    return rare ? static_cast<int>(rare->clears.size()) : 0;
}

// The pointers lead into strings owned by the node, so they must not be used after the node is
// gone, and adding another clear may move them. A bad index gives a default XMLClear.
XMLClear XMLNode::getClear(int i) const {
    XMLClear c;
    if (i < 0 || i >= nClear()) return c;
    const ClearData& data = d_->GetRare()->clears[static_cast<std::size_t>(i)];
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
    // Without an encoding name the UTF-8 byte order mark marks the content. With one, a
    // declaration is put in front unless the tree begins with its own; the name goes into that
    // declaration and the bytes are written as held.
    if (encoding == nullptr) {
        content = "\xEF\xBB\xBF";
    } else {
        bool hasDeclaration = d_ != nullptr && (d_->IsDeclaration() || (d_->IsDocument() && d_->nElements != 0 &&
                                                                        d_->Elements()[0]->IsDeclaration()));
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
    // The temporary file lies beside the target because a rename replaces a file in one step only
    // within one file system. Readers thus see either the old content or the whole new one.
    std::string tmp = target + ".tmpXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return eXMLErrorCannotOpenWriteFile;
    struct stat st {};
    mode_t mode = 0644;
    // mkostemp creates the file readable for its owner alone, so the target's permissions are
    // carried over, or 0644 is used for a new file. The mask drops the file type: 0100640 becomes
    // 0640.
    if (stat(path, &st) == 0) mode = st.st_mode & 07777;
    fchmod(fd, mode);
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        // write may take less than it was given: with 10000 bytes left and 4096 taken, the loop
        // goes on with 5904. An interruption by a signal is no failure and is tried again.
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content. The close runs even after a failure, so that the descriptor is not
    // leaked.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && std::rename(name.data(), path) != 0) ok = false;
    if (!ok) {
        // The target has not been touched on this path; only the temporary file has to go.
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
    XMLNodeData* child = XmlTree::NewHeapNode(name ? name : "", isDeclaration ? XmlTree::kDeclaration : 0);
    XmlTree::InsertElement(d_, child, pos);
    // The handle is made after the insertion, because Acquire counts on the top of the tree the
    // child now belongs to.
    return XMLNode(child);
}

XMLNode XMLNode::addChild(const XMLNode& child, int pos) {
    XMLNodeData* c = child.d_;
    if (d_ == nullptr || c == nullptr || IsSelfOrAncestor(c, d_)) return child;
    if (c->IsDocument()) {
        // A parsed document node is not an element: its elements are moved one by one.
        XMLNode keep(child);
        XMLNode last;
        // Each call detaches the element from the document, so the list shrinks until the loop
        // ends. A given position moves along to keep the order: starting at 2, three elements land
        // at 2, 3 and 4. Texts and comments of the document stay behind, and the last element
        // moved is returned.
        while (c->nElements != 0) {
            XMLNode e(c->Elements()[0]);
            last = addChild(e, pos < 0 ? -1 : pos++);
        }
        return last;
    }
    Detach(c);
    XMLNodeData* top = TopOf(d_);
    // The count is read while the child is still a top node, and is zeroed because an inner node
    // carries none for a tree. If 2 handles lie in the child and 3 in this tree, the top ends with
    // 5; without this the tree could be destroyed under handles still in use.
    int carried = XmlTree::TreeHandles(c).exchange(0, std::memory_order_acq_rel);
    XmlTree::TreeHandles(top).fetch_add(carried, std::memory_order_acq_rel);
    XmlTree::JoinArenas(top, c);
    XmlTree::InsertElement(d_, c, pos);
    return child;
}

void XMLNode::addAttribute(const char* name, const char* value) {
    if (d_ == nullptr || name == nullptr) return;
    XmlTree::AddAttribute(d_, name, value ? value : "");
}

void XMLNode::updateAttribute(const char* value, const char* newName, const char* oldName) {
    if (d_ == nullptr) return;
    // Looks for the old name, or for the new one if no old name is given. The first match is
    // changed in place; without a match an attribute is added, under the new name where there is
    // one. A null value is stored as an empty string.
    const char* lookup = oldName ? oldName : newName;
    if (lookup == nullptr) return;
    for (uint32_t i = 0; i < d_->NAttributes(); ++i) {
        if (EqualNoCase(lookup, d_->Attribute(i).name)) {
            XmlTree::SetAttribute(d_, i, newName, value ? value : "");
            return;
        }
    }
    addAttribute(newName ? newName : oldName, value);
}

void XMLNode::deleteAttribute(const char* name) {
    if (d_ == nullptr || name == nullptr) return;
    for (uint32_t i = 0; i < d_->NAttributes(); ++i) {
        if (EqualNoCase(name, d_->Attribute(i).name)) {
            XmlTree::EraseAttribute(d_, i);
            return;
        }
    }
}

void XMLNode::addText(const char* text) {
    if (d_ == nullptr) return;
    XmlTree::AppendText(d_, text ? text : "");
}

void XMLNode::updateText(const char* text, int i) {
    if (d_ == nullptr) return;
    // An index outside the existing texts, negative ones included, appends a new text instead of
    // failing.
    if (i >= 0 && static_cast<uint32_t>(i) < d_->NTexts()) {
        XmlTree::SetText(d_, static_cast<uint32_t>(i), text ? text : "");
    } else {
        addText(text);
    }
}

void XMLNode::deleteText(int i) {
    if (d_ == nullptr || i < 0 || static_cast<uint32_t>(i) >= d_->NTexts()) return;
    XmlTree::EraseText(d_, static_cast<uint32_t>(i));
}

void XMLNode::addClear(const char* value, const char* openTag, const char* closeTag) {
    if (d_ == nullptr) return;
    XmlTree::AppendClear(d_, ClearData{value ? value : "", openTag ? openTag : "", closeTag ? closeTag : ""});
}

void XMLNode::updateName(const char* name) {
    if (d_ == nullptr || d_->IsDocument()) return;
    XmlTree::SetName(d_, name ? name : "");
    // The parent's index is keyed by child names, so a rename makes it stale: lookups would still
    // find the node under its old name and miss the new one.
    const XmlTree::Rare* siblings = d_->parent != nullptr ? d_->parent->GetRare() : nullptr;
    if (siblings != nullptr && siblings->byName) XmlTree::RebuildIndex(d_->parent);
}

void XMLNode::deleteNodeContent() {
    if (d_ == nullptr) return;
    // Just unlinks the node. Its content stays usable through the remaining handles and is
    // destroyed with the last of them. On a top node nothing happens.
    Detach(d_);
}

std::ostream& operator<<(std::ostream& os, const XMLNode& node) {
    if (node.isEmpty()) {
        // Puts the stream into an error state, so that writing an empty node can be told from
        // writing an empty text.
        os.setstate(std::ios::badbit);
        return os;
    }
    os << node.createXMLString(0);
    return os;
}

// Pre-order, as a recursion through the children would visit them, but over the node data
// without a handle per node: the channel creation searches whole channels with it.
XmlConfig::XMLNodeExt XmlConfig::XMLNodeExt::FindByAttribute(const char* attr, const std::string& value,
                                                             int depth) const {
    XMLNodeData* const start = XMLNodeAccess::Data(*this);
    if (start == nullptr) return XMLNodeExt();
    // The start node is tested as well. A depth of 0 stops there, 1 adds its children, and a
    // negative depth never reaches 0 and so searches the whole subtree. Raw pointers are enough
    // because this handle keeps the tree alive.
    std::vector<std::pair<XMLNodeData*, int>> pending{{start, depth}};
    while (!pending.empty()) {
        const auto [d, left] = pending.back();
        pending.pop_back();
        for (uint32_t i = 0; i < d->NAttributes(); ++i) {
            if (!EqualNoCase(attr, d->Attribute(i).name)) continue;
            // The attribute's name ignores case, but its value must match exactly, unlike in
            // getChildNodeWithAttribute.
            if (value == d->Attribute(i).value) return XMLNodeExt(XMLNodeAccess::Make(d));
            break;  // the first attribute of the name counts
        }
        if (left == 0) continue;
        // Pushed last to first because the stack hands out the newest entry first. With children a
        // and b, a is taken next, and its own children are pushed above b, so the whole of a comes
        // before b.
        for (uint32_t i = d->nElements; i > 0; --i) pending.emplace_back(d->Elements()[i - 1], left - 1);
    }
    return XMLNodeExt();
}
