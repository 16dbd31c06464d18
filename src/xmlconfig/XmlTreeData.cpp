#include "xmlconfig/XmlTreeData.h"
#include "runtime/OpenAddressing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>

namespace XmlTree {

// A setup of 10 000 points has some 170 000 nodes: the record stays small. (Its top pointer
// costs 8 bytes a node and saves a walk up the tree at every handle made or dropped; what only
// a few nodes need lies in the rare block, reached through the node's split arrays.)
static_assert(sizeof(XMLNodeData) <= 32, "node record grew");
static_assert(sizeof(XMLNodeData) % alignof(Attr) == 0, "the arrays follow the record");

namespace {

// Values longer than this are rarely repeated: they are stored without looking for a twin.
constexpr std::size_t kInternLimit = 32;
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;


// Short strings that changes set on node after node (an attribute name, a small number, a
// flag): one copy for the whole process, never freed. The pool has a fixed size, in static
// storage that takes memory only as it is used; once it is full such strings are heap strings
// of their nodes again.
namespace shared {

constexpr std::size_t kLongest = 15;
constexpr std::size_t kTextBytes = std::size_t{256} << 10;
constexpr std::size_t kSlots = std::size_t{1} << 15;  // power of two, at most half of them used

char text[kTextBytes];
uint32_t slots[kSlots];  // offset + 1 of a stored string in text; 0: empty
std::size_t textUsed = 0;
std::size_t slotsUsed = 0;
std::mutex mutex;

bool Contains(const char* s) {
    const auto at = reinterpret_cast<std::uintptr_t>(s);
    const auto first = reinterpret_cast<std::uintptr_t>(text);
    return at >= first && at - first < kTextBytes;
}

// The pool's copy of the string of n characters; null when it is too long or the pool is full.
const char* Find(const char* s, std::size_t n) {
    if (n > kLongest) return nullptr;
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(s[i])) * 16777619u;
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t at = hash & (kSlots - 1);
    for (;; at = (at + 1) & (kSlots - 1)) {
        if (slots[at] == 0) break;
        const char* stored = text + slots[at] - 1;
        if (std::strncmp(stored, s, n) == 0 && stored[n] == '\0') return stored;
    }
    if (2 * (slotsUsed + 1) > kSlots || textUsed + n + 1 > kTextBytes) return nullptr;
    char* copy = text + textUsed;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    slots[at] = static_cast<uint32_t>(textUsed + 1);
    textUsed += n + 1;
    ++slotsUsed;
    return copy;
}

}  // namespace shared

// A string a change sets: the shared copy of a short one, else a heap string of the node's own.
const char* OwnString(const char* s) {
    const char* text = s ? s : "";
    std::size_t n = std::strlen(text);
    if (const char* found = shared::Find(text, n)) return found;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text, n + 1);
    return copy;
}

// A string of a node is the node's own (malloc'ed) unless it lies in an arena of its tree or in
// the shared pool.
bool InArenas(const std::vector<Arena*>* arenas, const char* s);

const std::vector<Arena*>* ArenasOf(XMLNodeData* d) {
    const Rare* rare = TopOf(d)->GetRare();
    return rare ? &rare->arenas : nullptr;
}

void FreeString(const std::vector<Arena*>* arenas, const char* s) {
    if (!shared::Contains(s) && !InArenas(arenas, s)) std::free(const_cast<char*>(s));
}

// Room for one more entry in a heap array of count entries: small arrays grow one by one (most
// changed nodes gain one attribute), larger ones by half.
template <class T>
void MakeRoom(T*& data, uint32_t count) {
    const std::size_t need = (std::size_t{count} + 1) * sizeof(T);
    if (data != nullptr && malloc_usable_size(data) >= need) return;
    const std::size_t capacity = count < 8 ? std::size_t{count} + 1 : std::size_t{count} + count / 2;
    void* grown = std::realloc(data, capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data = static_cast<T*>(grown);
}

// A heap copy of a built array, with room for one more entry.
template <class T>
T* HeapArray(const T* data, uint32_t count) {
    if (count == 0) return nullptr;
    T* copy = static_cast<T*>(std::malloc((std::size_t{count} + 1) * sizeof(T)));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, data, std::size_t{count} * sizeof(T));
    return copy;
}

SplitArrays* NewSplit(const char* name, Attr* attributes, XMLNodeData** elements, const char** texts,
                      std::size_t roomForAdded = 0) {
    void* block = std::malloc(sizeof(SplitArrays) + roomForAdded * sizeof(Attr));
    if (block == nullptr) throw std::bad_alloc();
    return new (block) SplitArrays{name, attributes, elements, texts, nullptr};
}

// Gives a built node its split block (with room for that many added attributes).
// (An added run moves into the split block.)
void MakeSplit(XMLNodeData* d, std::size_t roomForAdded) {
    SplitArrays* split = NewSplit(d->Name(), d->Attributes(), d->Elements(), d->Texts(),
                                  std::max<std::size_t>(roomForAdded, d->nAdded));
    if (d->Has(kAdded)) {
        std::memcpy(split->Added(), d->Run()->Added(), std::size_t{d->nAdded} * sizeof(Attr));
        std::free(d->Run());
    }
    d->nameOrSplit = split;
    d->flags = static_cast<uint16_t>((d->flags & ~kAdded) | kSplit);
}

void DeleteSplit(SplitArrays* split) {
    delete split->rare;
    std::free(split);
}

SplitArrays& Split(XMLNodeData* d) {
    if (!d->Has(kSplit)) MakeSplit(d, 0);
    return *d->Split();
}

// The attributes as one heap array of the node's own (the added run joins it), with room for
// one more.
Attr*& OwnAttributes(XMLNodeData* d) {
    SplitArrays& split = Split(d);
    if (!d->Has(kHeapAttributes)) {
        const uint32_t n = d->NAttributes();
        const uint32_t first = n - d->nAdded;
        Attr* heap = nullptr;
        if (n != 0) {
            heap = static_cast<Attr*>(std::malloc((std::size_t{n} + 1) * sizeof(Attr)));
            if (heap == nullptr) throw std::bad_alloc();
            if (first != 0) std::memcpy(heap, split.attributes, std::size_t{first} * sizeof(Attr));
            if (d->nAdded != 0) std::memcpy(heap + first, split.Added(), std::size_t{d->nAdded} * sizeof(Attr));
        }
        split.attributes = heap;
        d->nAdded = 0;
        d->flags |= kHeapAttributes;
    }
    return split.attributes;
}

// Appends an attribute to the added run of a node whose other attributes lie in the arena.
// The node's block (SplitArrays or AddedRun) with room for one more added attribute.
template <class Block>
Block* RoomForAdded(XMLNodeData* d, Block* block) {
    const std::size_t need = sizeof(Block) + (std::size_t{d->nAdded} + 1) * sizeof(Attr);
    if (malloc_usable_size(block) >= need) return block;
    // Most such nodes gain one attribute: the run grows one by one at first, then by half.
    const std::size_t extra = d->nAdded < 8 ? 0 : std::size_t{d->nAdded} / 2 * sizeof(Attr);
    void* grown = std::realloc(block, need + extra);
    if (grown == nullptr) throw std::bad_alloc();
    d->nameOrSplit = grown;
    return static_cast<Block*>(grown);
}

void AppendAdded(XMLNodeData* d, const Attr& attribute) {
    if (d->Has(kSplit)) {
        RoomForAdded(d, d->Split())->Added()[d->nAdded++] = attribute;
        return;
    }
    if (!d->Has(kAdded)) {
        void* block = std::malloc(sizeof(AddedRun) + sizeof(Attr));
        if (block == nullptr) throw std::bad_alloc();
        d->nameOrSplit = new (block) AddedRun{d->Name()};
        d->flags |= kAdded;
    }
    RoomForAdded(d, d->Run())->Added()[d->nAdded++] = attribute;
}

const char**& OwnTexts(XMLNodeData* d) {
    SplitArrays& split = Split(d);
    if (!d->Has(kHeapTexts)) {
        split.texts = HeapArray(split.texts, d->NTexts());
        d->flags |= kHeapTexts;
    }
    return split.texts;
}

XMLNodeData**& OwnElements(XMLNodeData* d) {
    SplitArrays& split = Split(d);
    if (!d->Has(kHeapElements)) {
        split.elements = HeapArray(split.elements, d->nElements);
        d->flags |= kHeapElements;
    }
    return split.elements;
}

// Writes the implicit document order out before an item of another kind joins.
void MakeOrderExplicit(XMLNodeData* d) {
    if (ExplicitOrder(d)) return;
    auto& order = RareOf(d).order;
    order.reserve(d->nElements + d->NTexts() + 1);
    for (uint32_t i = 0; i < d->nElements; ++i) order.push_back(Item{Kind::Element, i});
    for (uint32_t i = 0; i < d->NTexts(); ++i) order.push_back(Item{Kind::Text, i});
}

// Before an item of that kind is appended: an order list when the kinds would mix.
void BeforeAppend(XMLNodeData* d, Kind kind) {
    if (ExplicitOrder(d)) return;
    bool mixes = kind == Kind::Clear || kind == Kind::Comment || (kind == Kind::Element && d->NTexts() != 0) ||
                 (kind == Kind::Text && d->nElements != 0);
    if (mixes) MakeOrderExplicit(d);
}

void AfterAppend(XMLNodeData* d, Kind kind, uint32_t index) {
    if (ExplicitOrder(d) || kind == Kind::Clear || kind == Kind::Comment) RareOf(d).order.push_back(Item{kind, index});
}

// Removes the item of that kind and index from the order list, renumbering later items.
void RemoveFromOrder(XMLNodeData* d, Kind kind, uint32_t index) {
    if (!ExplicitOrder(d)) return;
    auto& order = d->GetRare()->order;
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

void FreeNodeContent(XMLNodeData* d, const std::vector<Arena*>* arenas) {
    FreeString(arenas, d->Name());
    if (d->Has(kAdded)) {
        for (uint32_t i = 0; i < d->nAdded; ++i) {
            FreeString(arenas, d->Run()->Added()[i].name);
            FreeString(arenas, d->Run()->Added()[i].value);
        }
        std::free(d->Run());
        return;
    }
    if (!d->Has(kSplit)) return;  // all in the arena
    for (uint32_t i = 0; i < d->NAttributes(); ++i) {
        FreeString(arenas, d->Attribute(i).name);
        FreeString(arenas, d->Attribute(i).value);
    }
    const char** texts = d->Texts();
    for (uint32_t i = 0; i < d->NTexts(); ++i) FreeString(arenas, texts[i]);
    if (d->Has(kHeapAttributes)) std::free(d->Attributes());
    if (d->Has(kHeapTexts)) std::free(texts);
    if (d->Has(kHeapElements)) std::free(d->Elements());
    DeleteSplit(d->Split());
}

}  // namespace

// Blocks of memory that grow with the tree; freed whole.
class Arena {
public:
    std::atomic<int> refs{1};

    void* Allocate(std::size_t bytes, std::size_t align) {
        std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
        if (next_ == nullptr || pad + bytes > left_) {
            std::size_t size = std::max(bytes + align, std::min(std::max(total_, kFirstBlock), kLargestBlock));
            blocks_.emplace_back(new char[size]);
            next_ = blocks_.back().get();
            ranges_.emplace_back(reinterpret_cast<std::uintptr_t>(next_), size);
            left_ = size;
            total_ += size;
            pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
        }
        char* p = next_ + pad;
        next_ = p + bytes;
        left_ -= pad + bytes;
        return p;
    }

    bool Contains(const char* p) const {
        auto at = reinterpret_cast<std::uintptr_t>(p);
        for (const auto& r : ranges_) {
            if (at >= r.first && at - r.first < r.second) return true;
        }
        return false;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t total_ = 0;
};

namespace {

bool InArenas(const std::vector<Arena*>* arenas, const char* s) {
    if (arenas == nullptr) return false;
    for (const Arena* a : *arenas) {
        if (a->Contains(s)) return true;
    }
    return false;
}

void ReleaseArena(Arena* arena) {
    if (arena->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete arena;
}

}  // namespace

std::string IndexKey(const char* name) {
    std::string out(name ? name : "");
    for (char& c : out) c = LowerAscii(c);
    return out;
}

Rare& RareOf(XMLNodeData* d) {
    SplitArrays& split = Split(d);
    if (split.rare == nullptr) split.rare = new Rare;
    return *split.rare;
}

void SetCounts(XMLNodeData* d, uint32_t attributes, uint32_t texts) {
    if (attributes >= kManyItems || texts >= kManyItems) {
        Rare& rare = RareOf(d);
        rare.nAttributes = attributes;
        rare.nTexts = texts;
    }
    d->nAttributesSmall = static_cast<uint16_t>(std::min<uint32_t>(attributes, kManyItems));
    d->nTextsSmall = static_cast<uint16_t>(std::min<uint32_t>(texts, kManyItems));
}

bool ExplicitOrder(const XMLNodeData* d) {
    const Rare* rare = d->GetRare();
    return rare && !rare->order.empty();
}

void DestroyTree(XMLNodeData* top) {
    std::vector<Arena*> arenas;
    if (Rare* rare = top->GetRare()) arenas.swap(rare->arenas);
    // Iterative, so that a long chain of nodes cannot exhaust the stack.
    std::vector<XMLNodeData*> pending{top};
    while (!pending.empty()) {
        XMLNodeData* n = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), n->Elements(), n->Elements() + n->nElements);
        FreeNodeContent(n, &arenas);
        if (n->Has(kHeapNode)) {
            delete n;
        } else {
            n->~XMLNodeData();
        }
    }
    for (Arena* a : arenas) ReleaseArena(a);
}

void JoinArenas(XMLNodeData* newTop, XMLNodeData* formerTop) {
    Rare* former = formerTop->GetRare();
    if (!former || former->arenas.empty()) return;
    auto& into = RareOf(newTop).arenas;
    for (Arena* a : former->arenas) {
        if (std::find(into.begin(), into.end(), a) == into.end()) {
            into.push_back(a);
        } else {
            ReleaseArena(a);  // already held once: the reference is not needed twice
        }
    }
    former->arenas.clear();
}

void ShareArenas(XMLNodeData* newTop, XMLNodeData* oldTop) {
    const Rare* old = oldTop->GetRare();
    if (!old || old->arenas.empty()) return;
    auto& into = RareOf(newTop).arenas;
    for (Arena* a : old->arenas) {
        a->refs.fetch_add(1, std::memory_order_relaxed);
        into.push_back(a);
    }
}

// ---- building -------------------------------------------------------------------------------

Builder::Builder(std::size_t expectedStrings) : arena_(new Arena) {
    std::size_t capacity = 64;
    while (capacity < 2 * expectedStrings) capacity *= 2;
    interned_.resize(capacity);
}

Builder::~Builder() {
    if (arena_ != nullptr) ReleaseArena(arena_);
}

void* Builder::Allocate(std::size_t bytes, std::size_t align) { return arena_->Allocate(bytes, align); }

const char* Builder::Intern(std::string_view s) {
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(s));
    const std::size_t mask = interned_.size() - 1;
    std::size_t at = hash & mask;
    for (;; at = (at + 1) & mask) {
        const Interned& slot = interned_[at];
        if (slot.text == nullptr) break;
        if (slot.hash == hash && slot.size == s.size() && std::memcmp(slot.text, s.data(), s.size()) == 0) {
            return slot.text;
        }
    }
    char* copy = static_cast<char*>(Allocate(s.size() + 1, 1));
    std::memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    interned_[at] = Interned{copy, static_cast<uint32_t>(s.size()), hash};
    if (2 * ++internedCount_ > interned_.size()) GrowInterned();
    return copy;
}

void Builder::GrowInterned() {
    Gateway::RehashLinear(interned_, interned_.size() * 2, [](const Interned& slot) { return slot.text == nullptr; });
}

const char* Builder::Name(std::string_view s) { return Intern(s); }

const char* Builder::Value(std::string_view s) {
    if (s.size() <= kInternLimit) return Intern(s);
    char* copy = static_cast<char*>(Allocate(s.size() + 1, 1));
    std::memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

XMLNodeData* Builder::Finish(std::string_view name, uint16_t flags, const std::vector<Attr>& attributes,
                             const std::vector<XMLNodeData*>& elements, const std::vector<const char*>& texts,
                             std::vector<Item>& order, std::vector<ClearData>& clears,
                             std::vector<std::string>& comments) {
    static_assert(sizeof(Attr) % alignof(XMLNodeData*) == 0 && alignof(XMLNodeData*) == alignof(const char*),
                  "the three arrays share one block");
    const std::size_t bytes = sizeof(XMLNodeData) + sizeof(Attr) * attributes.size() +
                              sizeof(XMLNodeData*) * elements.size() + sizeof(const char*) * texts.size();
    auto* d = new (Allocate(bytes, alignof(XMLNodeData))) XMLNodeData;
    d->nameOrSplit = const_cast<char*>(Name(name));
    d->flags = flags;
    d->nElements = static_cast<uint32_t>(elements.size());
    Attr* block = d->Built();
    auto** blockElements = reinterpret_cast<XMLNodeData**>(block + attributes.size());
    auto** blockTexts = reinterpret_cast<const char**>(reinterpret_cast<char*>(blockElements + elements.size()));
    std::copy(attributes.begin(), attributes.end(), block);
    std::copy(elements.begin(), elements.end(), blockElements);
    std::copy(texts.begin(), texts.end(), blockTexts);
    // The record's counts tell where the arrays lie; with very many attributes or texts the
    // counts go to the rare block, and the arrays are then found through the split block.
    if (attributes.size() >= kManyItems || texts.size() >= kManyItems) {
        d->nameOrSplit = NewSplit(d->Name(), block, blockElements, blockTexts);
        d->flags |= kSplit;
    }
    SetCounts(d, static_cast<uint32_t>(attributes.size()), static_cast<uint32_t>(texts.size()));
    for (XMLNodeData* e : elements) e->parent = d;
    if (!clears.empty() || !comments.empty()) {
        RareOf(d).clears = std::move(clears);
        RareOf(d).comments = std::move(comments);
    }
    clears.clear();
    comments.clear();
    bool mixed = !elements.empty() && !texts.empty();
    const Rare* rare = d->GetRare();
    bool rareItems = rare && (!rare->clears.empty() || !rare->comments.empty());
    if (mixed || rareItems) RareOf(d).order = std::move(order);
    order.clear();
    if (d->nElements >= kIndexThreshold) RebuildIndex(d);
    return d;
}

void Builder::Seal(XMLNodeData* top) {
    RareOf(top).arenas.push_back(arena_);
    arena_ = nullptr;
    interned_.clear();
    interned_.shrink_to_fit();
    internedCount_ = 0;
}

// ---- changing -------------------------------------------------------------------------------

XMLNodeData* NewHeapNode(const char* name, uint16_t flags) {
    auto* d = new XMLNodeData;
    d->nameOrSplit = NewSplit(OwnString(name), nullptr, nullptr, nullptr);
    d->flags = flags | kHeapNode | kSplit | kHeapAttributes | kHeapTexts | kHeapElements;
    return d;
}

void SetName(XMLNodeData* d, const char* name) {
    const char* copy = OwnString(name);
    SplitArrays& split = Split(d);
    FreeString(ArenasOf(d), split.name);
    split.name = copy;
}

void AddAttribute(XMLNodeData* d, const char* name, const char* value) {
    const uint32_t n = d->NAttributes();
    // With very many attributes the count goes to the rare block, and the arrays are found
    // through the split block from then on.
    if (n + 1 >= kManyItems) Split(d);
    if (d->Has(kHeapAttributes) || d->nAdded == kMostAdded) {
        Attr*& attributes = OwnAttributes(d);
        MakeRoom(attributes, n);
        attributes[n] = Attr{OwnString(name), OwnString(value)};
    } else {
        // The others stay where they are.
        AppendAdded(d, Attr{OwnString(name), OwnString(value)});
    }
    SetCounts(d, n + 1, d->NTexts());
}

void SetAttribute(XMLNodeData* d, uint32_t i, const char* name, const char* value) {
    Attr& a = OwnAttributes(d)[i];
    const char* newValue = OwnString(value);
    if (name != nullptr) {
        const char* newName = OwnString(name);
        FreeString(ArenasOf(d), a.name);
        a.name = newName;
    }
    FreeString(ArenasOf(d), a.value);
    a.value = newValue;
}

void EraseAttribute(XMLNodeData* d, uint32_t i) {
    Attr* attributes = OwnAttributes(d);
    FreeString(ArenasOf(d), attributes[i].name);
    FreeString(ArenasOf(d), attributes[i].value);
    const uint32_t n = d->NAttributes();
    std::memmove(attributes + i, attributes + i + 1, sizeof(Attr) * (n - i - 1));
    SetCounts(d, n - 1, d->NTexts());
}

void AppendText(XMLNodeData* d, const char* text) {
    BeforeAppend(d, Kind::Text);
    const char**& texts = OwnTexts(d);
    const uint32_t n = d->NTexts();
    MakeRoom(texts, n);
    texts[n] = OwnString(text);
    SetCounts(d, d->NAttributes(), n + 1);
    AfterAppend(d, Kind::Text, n);
}

void SetText(XMLNodeData* d, uint32_t i, const char* text) {
    const char** texts = OwnTexts(d);
    const char* copy = OwnString(text);
    FreeString(ArenasOf(d), texts[i]);
    texts[i] = copy;
}

void EraseText(XMLNodeData* d, uint32_t i) {
    const char** texts = OwnTexts(d);
    FreeString(ArenasOf(d), texts[i]);
    const uint32_t n = d->NTexts();
    std::memmove(texts + i, texts + i + 1, sizeof(const char*) * (n - i - 1));
    SetCounts(d, d->NAttributes(), n - 1);
    RemoveFromOrder(d, Kind::Text, i);
}

void InsertElement(XMLNodeData* parent, XMLNodeData* child, int pos) {
    child->parent = parent;
    XMLNodeData**& elements = OwnElements(parent);
    if (pos < 0 || static_cast<uint32_t>(pos) >= parent->nElements) {
        BeforeAppend(parent, Kind::Element);
        MakeRoom(elements, parent->nElements);
        elements[parent->nElements++] = child;
        uint32_t at = parent->nElements - 1;
        AfterAppend(parent, Kind::Element, at);
        if (Rare* rare = parent->GetRare(); rare && rare->byName) {
            (*rare->byName)[IndexKey(child->Name())].push_back(at);
        } else if (parent->nElements >= kIndexThreshold) {
            RebuildIndex(parent);
        }
        return;
    }
    // Between elements: the kinds mix only when the node already holds texts, and then the
    // order list exists already.
    uint32_t p = static_cast<uint32_t>(pos);
    MakeRoom(elements, parent->nElements);
    std::memmove(elements + p + 1, elements + p, sizeof(XMLNodeData*) * (parent->nElements - p));
    elements[p] = child;
    ++parent->nElements;
    if (ExplicitOrder(parent)) {
        // The new element goes right before the element now at position p, in document order too.
        auto& order = parent->GetRare()->order;
        auto where =
            std::find_if(order.begin(), order.end(), [p](const Item& i) { return i.kind == Kind::Element && i.index == p; });
        std::ptrdiff_t at = where - order.begin();
        for (Item& item : order) {
            if (item.kind == Kind::Element && item.index >= p) ++item.index;
        }
        order.insert(order.begin() + at, Item{Kind::Element, p});
    }
    RebuildIndex(parent);
}

void EraseElement(XMLNodeData* parent, uint32_t pos) {
    XMLNodeData** elements = OwnElements(parent);
    std::memmove(elements + pos, elements + pos + 1, sizeof(XMLNodeData*) * (parent->nElements - pos - 1));
    --parent->nElements;
    RemoveFromOrder(parent, Kind::Element, pos);
    RebuildIndex(parent);
}

void AppendClear(XMLNodeData* d, ClearData clear) {
    BeforeAppend(d, Kind::Clear);
    auto& clears = RareOf(d).clears;
    clears.push_back(std::move(clear));
    AfterAppend(d, Kind::Clear, static_cast<uint32_t>(clears.size() - 1));
}

void RebuildIndex(XMLNodeData* d) {
    if (d->nElements < kIndexThreshold) {
        if (Rare* rare = d->GetRare()) rare->byName.reset();
        return;
    }
    auto index = std::make_unique<std::unordered_map<std::string, std::vector<uint32_t>>>();
    XMLNodeData** elements = d->Elements();
    for (uint32_t i = 0; i < d->nElements; ++i) (*index)[IndexKey(elements[i]->Name())].push_back(i);
    RareOf(d).byName = std::move(index);
}

}  // namespace XmlTree
