#pragma once
// The storage under XMLNode handles (private to this library: only XmlNode.cpp and
// XmlTreeData.cpp include it).
//
// A parsed or copied tree is built once into an arena of its own: the node records, their
// attribute, text and child arrays and their strings lie in a few large blocks, and element
// names, attribute names and short values are stored once per tree however often they occur.
// A built node's attributes, children and texts lie one after the other right after its record,
// exactly as long as its content. That block is never changed in place: the first change of a
// node gives it a split block of its own with its name and three array pointers, and the changed
// array moves to the heap, owned by the node, where later changes go; only attributes added to
// arena attributes are kept apart, after the pointers, until another change of the attributes
// joins them all on the heap. A string set by a change is a heap string of the node's
// own, unless it is short enough for the process-wide pool of such strings, which keeps one copy
// of each and frees none; one that lies in an arena of its tree or in that pool is not the node's
// own (strings are told apart by address). Nodes made by createXMLTopNode and addChild live on
// the heap from the start.
//
// The arenas a tree uses are held by its top node (a subtree moved from one tree into another
// brings its arenas along), and each arena is freed with the last tree that holds it. Memory
// of arena nodes that were deleted is given back only then.
//
// Document order: a node whose items are all elements or all texts keeps no order list; one
// that mixes kinds, or holds a CDATA section or a comment, keeps the list in its rare block.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct XMLNodeData;

namespace XmlTree {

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

struct Attr {
    const char* name;
    const char* value;
};

class Arena;

enum NodeFlag : uint16_t {
    kHeapNode = 1,        // the record was made with new
    kSplit = 2,           // nameOrSplit points at SplitArrays, which tell where the arrays are
    kHeapAttributes = 4,  // the attribute array is malloc'ed, the node's own
    kHeapTexts = 8,       // the same for the text array
    kHeapElements = 16,   // the same for the child array (the children are owned either way)
    kDeclaration = 32,
    kDocument = 64,
    kAdded = 128,         // nameOrSplit points at an AddedRun: see there
};

// What few nodes need: an explicit document order, CDATA sections, comments, the index of a
// node with many children, on a top node the arenas its tree uses and the count of handles
// anywhere in its tree, and the counts of a node with very many attributes or texts.
struct Rare {
    std::vector<Item> order;  // empty: the items are all elements or all texts, in array order
    std::vector<ClearData> clears;
    std::vector<std::string> comments;
    // lower-case name -> positions in elements; only for nodes with many children
    std::unique_ptr<std::unordered_map<std::string, std::vector<uint32_t>>> byName;
    std::vector<Arena*> arenas;
    std::atomic<int> treeHandles{0};
    uint32_t nAttributes = 0;  // when the record's count says kManyItems
    uint32_t nTexts = 0;
};

// The arrays of a node that was changed after it was built (or made on the heap), or that
// needs its rare block. Made with malloc: attributes added to a node whose attributes still lie
// in the arena follow it in the same block (the "added run"), so that the two attributes the
// start adds to thousands of setup objects copy none of the others.
struct SplitArrays {
    const char* name;
    // The attributes before the added run: in the arena, or with kHeapAttributes on the heap
    // (then the added run is empty).
    Attr* attributes;
    XMLNodeData** elements;
    const char** texts;
    Rare* rare;  // owned; null when the node has none

    Attr* Added() { return reinterpret_cast<Attr*>(this + 1); }
    const Attr* Added() const { return reinterpret_cast<const Attr*>(this + 1); }
};
static_assert(sizeof(SplitArrays) % alignof(Attr) == 0, "the added run follows the arrays");

// The smaller block of a built node whose one change so far is attributes added (the start adds
// one to thousands of setup objects and buffers): its name and the added run, its arrays still
// where the build put them. Any other change gives it SplitArrays.
struct AddedRun {
    const char* name;

    Attr* Added() { return reinterpret_cast<Attr*>(this + 1); }
    const Attr* Added() const { return reinterpret_cast<const Attr*>(this + 1); }
};
static_assert(sizeof(AddedRun) % alignof(Attr) == 0, "the added run follows the name");

// A record's attribute or text count of this value means that the count is in the rare block.
constexpr uint16_t kManyItems = 0xFFFF;
// The longest added run; a node that adds more gets all its attributes on the heap.
constexpr uint16_t kMostAdded = 0xFFFF;

}  // namespace XmlTree

struct XMLNodeData {
    // Null on the top node of a tree, which the parents lead to (a setup of ten thousand points
    // has some 170 000 nodes, so a record holds nothing that the parents can tell).
    XMLNodeData* parent = nullptr;
    // Without kSplit the name, with it the node's SplitArrays (which then hold the name).
    void* nameOrSplit = nullptr;
    std::atomic<int> handles{0};  // handles that point at this node
    uint32_t nElements = 0;
    // The counts of attributes and texts up to kManyItems - 1; larger ones are in the rare block
    // (use NAttributes() and NTexts(), set them with XmlTree::SetCounts).
    uint16_t nAttributesSmall = 0;
    uint16_t nTextsSmall = 0;
    uint16_t flags = 0;
    uint16_t nAdded = 0;  // the length of the added run (with kSplit or kAdded)
    // A built node is followed in its arena by its arrays:
    // [Attr x attributes][XMLNodeData* x elements][const char* x texts]. The children are owned
    // whether they are listed there or in the split arrays.

    bool Has(uint16_t flag) const { return (flags & flag) != 0; }
    bool IsDocument() const { return Has(XmlTree::kDocument); }
    bool IsDeclaration() const { return Has(XmlTree::kDeclaration); }

    XmlTree::SplitArrays* Split() const { return static_cast<XmlTree::SplitArrays*>(nameOrSplit); }
    XmlTree::AddedRun* Run() const { return static_cast<XmlTree::AddedRun*>(nameOrSplit); }
    // The rare block; null when the node has none.
    XmlTree::Rare* GetRare() const { return Has(XmlTree::kSplit) ? Split()->rare : nullptr; }
    const char* Name() const {
        return Has(XmlTree::kSplit) ? Split()->name
                                    : Has(XmlTree::kAdded) ? Run()->name : static_cast<const char*>(nameOrSplit);
    }

    uint32_t NAttributes() const {
        return nAttributesSmall != XmlTree::kManyItems ? nAttributesSmall : Split()->rare->nAttributes;
    }
    uint32_t NTexts() const { return nTextsSmall != XmlTree::kManyItems ? nTextsSmall : Split()->rare->nTexts; }

    // Attribute i, in the arena, on the heap or in the added run.
    const XmlTree::Attr& Attribute(uint32_t i) const {
        const uint32_t first = NAttributes() - nAdded;
        if (Has(XmlTree::kSplit)) return i < first ? Split()->attributes[i] : Split()->Added()[i - first];
        return i < first ? Built()[i] : Run()->Added()[i - first];  // (nAdded is 0 without kAdded)
    }
    // The attributes before the added run (all of them when there is none).
    XmlTree::Attr* Attributes() const { return Has(XmlTree::kSplit) ? Split()->attributes : Built(); }
    // (A node that is not split has small counts.)
    XMLNodeData** Elements() const {
        return Has(XmlTree::kSplit) ? Split()->elements
                                    : reinterpret_cast<XMLNodeData**>(Built() + (nAttributesSmall - nAdded));
    }
    const char** Texts() const {
        return Has(XmlTree::kSplit) ? Split()->texts
                                    : reinterpret_cast<const char**>(reinterpret_cast<char*>(Elements() + nElements));
    }
    // The arrays that follow a built node.
    XmlTree::Attr* Built() const {
        return reinterpret_cast<XmlTree::Attr*>(const_cast<XMLNodeData*>(this) + 1);
    }
};

namespace XmlTree {

// Nodes with at least this many child elements keep an index of their children by name.
constexpr std::size_t kIndexThreshold = 32;

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The key of a name in the index of children: the name in lower case (ASCII letters only).
std::string IndexKey(const char* name);

Rare& RareOf(XMLNodeData* d);
inline XMLNodeData* TopOf(XMLNodeData* d) {
    while (d->parent != nullptr) d = d->parent;
    return d;
}
// The count of handles anywhere in the tree of a top node (which has its rare block).
inline std::atomic<int>& TreeHandles(XMLNodeData* top) { return top->Split()->rare->treeHandles; }
// Makes the node able to be a top node: gives it its rare block.
inline void MakeTop(XMLNodeData* d) { RareOf(d); }
// Sets the counts of attributes and texts.
void SetCounts(XMLNodeData* d, uint32_t attributes, uint32_t texts);
bool ExplicitOrder(const XMLNodeData* d);

// Frees a whole tree from its top node, and the arenas no other tree holds.
void DestroyTree(XMLNodeData* top);

// Gives up the top node of a detached subtree: the node becomes a child again and its arenas
// go over to the top node of the tree it joins.
void JoinArenas(XMLNodeData* newTop, XMLNodeData* formerTop);
// A node taken out of its tree becomes a top node holding every arena of its former tree.
void ShareArenas(XMLNodeData* newTop, XMLNodeData* oldTop);

// ---- building (parse and deep copy) ---------------------------------------------------------
// Builds one tree into a new arena. Names and values up to a short length are stored once.
class Builder {
public:
    // expectedStrings: about how many different short strings the tree will hold (the table of
    // them grows past it when needed).
    explicit Builder(std::size_t expectedStrings = 0);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    const char* Name(std::string_view s);
    const char* Value(std::string_view s);
    // Makes a node, once its children are made, with its attributes, children, texts (copied
    // into the arena right after the node), order, CDATA sections and comments (the last three
    // are taken), and builds the name index when it has many children.
    XMLNodeData* Finish(std::string_view name, uint16_t flags, const std::vector<Attr>& attributes,
                        const std::vector<XMLNodeData*>& elements, const std::vector<const char*>& texts,
                        std::vector<Item>& order, std::vector<ClearData>& clears, std::vector<std::string>& comments);
    // Hands the arena to the top node of the finished tree, and tells every node its top.
    void Seal(XMLNodeData* top);

private:
    void* Allocate(std::size_t bytes, std::size_t align);
    const char* Intern(std::string_view s);
    void GrowInterned();

    // One stored string of the tree; empty slots have text null.
    struct Interned {
        const char* text = nullptr;
        uint32_t size = 0;
        uint32_t hash = 0;
    };
    Arena* arena_;
    // Open addressing, linear probing, a power of two long and at most half full.
    std::vector<Interned> interned_;
    std::size_t internedCount_ = 0;
};

// ---- changing -------------------------------------------------------------------------------
void SetName(XMLNodeData* d, const char* name);
void AddAttribute(XMLNodeData* d, const char* name, const char* value);
// Replaces the value (and the name when name is not null) of attribute i.
void SetAttribute(XMLNodeData* d, uint32_t i, const char* name, const char* value);
void EraseAttribute(XMLNodeData* d, uint32_t i);
// Appends a text (in document order too).
void AppendText(XMLNodeData* d, const char* text);
void SetText(XMLNodeData* d, uint32_t i, const char* text);
void EraseText(XMLNodeData* d, uint32_t i);
// Appends (pos past the end or negative) or inserts child at element position pos.
void InsertElement(XMLNodeData* parent, XMLNodeData* child, int pos);
void EraseElement(XMLNodeData* parent, uint32_t pos);
// Appends a CDATA section or a comment (in document order too).
void AppendClear(XMLNodeData* d, ClearData clear);
void RebuildIndex(XMLNodeData* d);

// A new heap node with a name of its own.
XMLNodeData* NewHeapNode(const char* name, uint16_t flags);

}  // namespace XmlTree
