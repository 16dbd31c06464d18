/*
 * Builds a searchable model of the objects, formulas and functions in a setup and turns ids into a
 * search pattern. The constructor reads the XML into entries, and Add indexes them by id, by
 * MxValue and by owned buffer. Grep finds ids by comment text, Expand gathers the terms of those
 * entries and of the entries linked to them, and Render joins terms into one regular expression.
 * The queries depend on the indexes, which hold positions in entries and ids rather than pointers.
 */
#include "xmlconfig/TjInfoModel.h"

#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cstring>

using XmlConfig::XMLNodeExt;

namespace {

std::string TjAttr(const XMLNodeExt& node, const char* name) {
    const char* v = node.isEmpty() ? nullptr : node.getAttribute(name);
    return v ? XmlConfig::ToString(v) : std::string();
}

std::string RawAttr(const XMLNodeExt& node, const char* name) {
    const char* v = node.isEmpty() ? nullptr : node.getAttribute(name);
    return v ? std::string(v) : std::string();
}

std::string FirstText(const XMLNodeExt& node) {
    const char* t = node.isEmpty() ? nullptr : node.getText();
    return t ? std::string(t) : std::string();
}

XMLNodeExt First(const XMLNodeExt& node, const char* name) {
    return node.isEmpty() ? XMLNodeExt() : XMLNodeExt(node.getChildNode(name, 0));
}

template <class F>
void EachNamed(const XMLNodeExt& node, const char* name, F f) {
    if (node.isEmpty()) return;
    int n = node.nChildNode(name);
    for (int i = 0; i < n; ++i) f(XMLNodeExt(node.getChildNode(name, i)));
}

// Changes ASCII letters only, so the bytes of multi-byte characters stay intact; other letters are
// therefore compared case-sensitively.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Looks at the first two characters only and is case-sensitive: "DI7" and plain "DI" pass, "di7"
// and "B1" do not.
bool TjInfoModel::IsObjectId(const std::string& t) {
    if (t.size() < 2) return false;
    static const char* prefixes[] = {"AI", "DI", "CN", "CI", "DO", "AO"};
    for (const char* p : prefixes)
        if (t.compare(0, 2, p) == 0) return true;
    return false;
}

void TjInfoModel::CollectAddToBufferRefs(const XMLNodeExt& node, std::vector<std::string>& out, bool skipExpressions) {
    if (node.isEmpty()) return;
    int n = node.nChildNode();
    for (int i = 0; i < n; ++i) {
        XMLNodeExt k(node.getChildNode(i));
        const char* name = k.getName();
        std::string kname = name ? name : "";
        // The flag is handed down the recursion, so expressions are left out at every depth; the
        // Entry constructor collects their refs separately for each direct Expression.
        if (skipExpressions && kname == "Expression") continue;
        if (kname == "Filter" && RawAttr(k, "class") == "AddToBuffer") {
            EachNamed(k, "Target", [&](const XMLNodeExt& target) {
                std::string ref = TjAttr(target, "ref");
                if (!ref.empty()) out.push_back(ref);
            });
        }
        // Runs for a matching filter too, since further filters may be nested in it.
        CollectAddToBufferRefs(k, out, skipExpressions);
    }
}

TjInfoModel::Entry::Entry(const XMLNodeExt& e)
    : id(TjAttr(e, "id")), comment(TjAttr(e, "comment")), address(FirstText(First(e, "Address"))),
      mxValueId(TjAttr(First(e, "MxValue"), "id")), mxValueRef(TjAttr(First(e, "MxValue"), "ref")) {
    EachNamed(e, "Buffer", [&](const XMLNodeExt& b) {
        std::string bid = TjAttr(b, "id");
        // A buffer with an id is owned by this entry; its ref is looked at only when there is no
        // id.
        if (!bid.empty()) {
            bufferIds.push_back(bid);
            return;
        }
        std::string ref = TjAttr(b, "ref");
        if (!ref.empty()) bufferRefs.push_back(ref);
    });
    // Targets of filters outside expressions join the plain buffer refs, so Expand follows both
    // alike.
    CollectAddToBufferRefs(e, bufferRefs, true);
    EachNamed(e, "Expression", [&](const XMLNodeExt& x) {
        Expression expr;
        EachNamed(x, "a", [&](const XMLNodeExt& a) { expr.operandsA.push_back({TjAttr(a, "value"), TjAttr(a, "buffer")}); });
        EachNamed(x, "b", [&](const XMLNodeExt& b) { expr.operandsB.push_back({TjAttr(b, "value"), TjAttr(b, "buffer")}); });
        int n = x.nChildNode("Filter");
        for (int i = 0; i < n; ++i) {
            XMLNodeExt f(x.getChildNode("Filter", i));
            // The first filter of class "Ref" wins; later ones are ignored.
            if (RawAttr(f, "class") == "Ref") {
                expr.refFilterRef = TjAttr(f, "ref");
                break;
            }
        }
        CollectAddToBufferRefs(x, expr.addToBufferRefs, false);
        expressions.push_back(std::move(expr));
    });
}

// Sharing seen across several entries keeps each term once, at the place where it first came up.
// Ids count only when they pass IsObjectId, whereas the comment is taken whatever it says.
void TjInfoModel::Entry::CollectTerms(std::vector<std::string>& out, std::unordered_set<std::string>& seen) const {
    auto add = [&](const std::string& t) {
        if (!t.empty() && seen.insert(t).second) out.push_back(t);
    };
    if (IsObjectId(id)) add(id);
    add(comment);
    // The parentheses become part of the term: address "12" gives "(12)", which Render escapes to
    // match literally.
    if (!address.empty()) add("(" + address + ")");
    if (IsObjectId(mxValueId)) add(mxValueId);
    if (IsObjectId(mxValueRef)) add(mxValueRef);
    for (const auto& b : bufferIds)
        if (IsObjectId(b)) add(b);
    for (const auto& b : bufferRefs)
        if (IsObjectId(b)) add(b);
}

// Reads the channel devices' objects first, then the main device's own objects, formulas and
// functions. The order matters for duplicates, because Add lets the last entry keep an id but the
// first keep a buffer.
TjInfoModel::TjInfoModel(const char* xmlText) {
    XMLNodeExt root(xmlText);
    XMLNodeExt device = First(root, "Device");
    EachNamed(device, "Channel", [&](const XMLNodeExt& channel) {
        EachNamed(channel, "Device", [&](const XMLNodeExt& dev) {
            EachNamed(First(dev, "Objects"), "Object", [&](const XMLNodeExt& o) { Add(Entry(o)); });
        });
    });
    XMLNodeExt objects = First(device, "Objects");
    EachNamed(objects, "Object", [&](const XMLNodeExt& o) { Add(Entry(o)); });
    EachNamed(objects, "Formula", [&](const XMLNodeExt& f) { Add(Entry(f)); });
    XMLNodeExt functions = First(device, "Functions");
    EachNamed(functions, "PyFunction", [&](const XMLNodeExt& f) { Add(Entry(f)); });
}

void TjInfoModel::Add(Entry entry) {
    // One MxValue can belong to several entries, so each key holds a list of entry ids.
    if (!entry.mxValueId.empty()) byMxValueId[entry.mxValueId].push_back(entry.id);
    if (!entry.mxValueRef.empty()) byMxValueRef[entry.mxValueRef].push_back(entry.id);
    // emplace leaves an existing owner in place, so the first entry that declares a buffer id
    // keeps it.
    for (const auto& b : entry.bufferIds) bufferOwner.emplace(b, entry.id);
    // The position must be taken before push_back, and the entry moved last, after all its fields
    // have been read. A repeated id now points to the newer entry.
    indexById[entry.id] = entries.size();
    entries.push_back(std::move(entry));
}

const TjInfoModel::Entry* TjInfoModel::Find(const std::string& id) const {
    auto it = indexById.find(id);
    return it == indexById.end() ? nullptr : &entries[it->second];
}

std::vector<std::string> TjInfoModel::Grep(const std::string& text) const {
    std::vector<std::string> result;
    std::string needle = Lower(text);
    // An empty text matches every entry, those without a comment included.
    for (const auto& e : entries)
        if (Lower(e.comment).find(needle) != std::string::npos) result.push_back(e.id);
    // Only when no comment matches is the text tried as an id, and then exactly, without folding
    // case.
    if (result.empty() && indexById.count(text)) result.push_back(text);
    return result;
}

// Goes one step from each given id: its own terms, the entries sharing its MxValue, the owners of
// its buffers and the operands of its expressions. Terms of the entries reached are added, but
// their links are not followed further. Unknown ids are skipped.
std::vector<std::string> TjInfoModel::Expand(const std::vector<std::string>& ids) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& t) {
        if (!t.empty() && seen.insert(t).second) out.push_back(t);
    };
    auto collectListed = [&](const std::unordered_map<std::string, std::vector<std::string>>& map, const std::string& key) {
        auto it = map.find(key);
        if (it == map.end()) return;
        for (const auto& id : it->second)
            if (const Entry* e = Find(id)) e->CollectTerms(out, seen);
    };
    for (const auto& id : ids) {
        const Entry* e = Find(id);
        if (!e) continue;
        e->CollectTerms(out, seen);
        // The entry's own MxValue id goes before a reference. For an entry that only refers to
        // "M1", the key "M1" brings in the entries that define it and the others that refer to it.
        const std::string& key = !e->mxValueId.empty() ? e->mxValueId : e->mxValueRef;
        if (!key.empty()) {
            if (IsObjectId(key)) add(key);
            collectListed(byMxValueId, key);
            collectListed(byMxValueRef, key);
        }
        std::vector<std::string> buffers(e->bufferIds);
        buffers.insert(buffers.end(), e->bufferRefs.begin(), e->bufferRefs.end());
        // When this entry defines the MxValue, the buffers owned by the entries referring to it
        // count as its own links too.
        if (!e->mxValueId.empty()) {
            auto it = byMxValueRef.find(e->mxValueId);
            if (it != byMxValueRef.end())
                for (const auto& refId : it->second)
                    if (const Entry* r = Find(refId)) buffers.insert(buffers.end(), r->bufferIds.begin(), r->bufferIds.end());
        }
        // Stops a buffer listed twice for this id from being looked up again; it starts afresh for
        // each id, unlike seen.
        std::unordered_set<std::string> visited;
        for (const auto& b : buffers) {
            if (!visited.insert(b).second) continue;
            if (IsObjectId(b)) add(b);
            auto owner = bufferOwner.find(b);
            if (owner != bufferOwner.end())
                if (const Entry* o = Find(owner->second)) o->CollectTerms(out, seen);
        }
        for (const auto& x : e->expressions) {
            if (IsObjectId(x.refFilterRef)) add(x.refFilterRef);
            for (const auto& r : x.addToBufferRefs)
                if (IsObjectId(r)) add(r);
            for (const auto* list : {&x.operandsA, &x.operandsB})
                for (const auto& op : *list) {
                    if (IsObjectId(op.value)) add(op.value);
                    if (IsObjectId(op.buffer)) add(op.buffer);
                }
        }
    }
    // Without a single term, for example when all ids are unknown, the ids themselves serve if
    // they look like object ids.
    if (out.empty())
        for (const auto& id : ids)
            if (IsObjectId(id)) add(id);
    return out;
}

// Terms "AI1" and "(12)" give "AI1|\(12\)": the bar between terms is an operator, while special
// characters inside a term are escaped. No terms give an empty pattern.
std::string TjInfoModel::Render(const std::vector<std::string>& terms) {
    static const char special[] = "\\.^$*+?{}[]()|-";
    std::string result;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (t > 0) result += '|';
        // Taken as unsigned so that bytes from 0x80 up do not turn negative and pass the ASCII
        // test; zero is excluded because strchr would find the terminator of the list.
        for (unsigned char c : terms[t]) {
            // Bytes of multi-byte characters are copied unchanged, so a non-ASCII text
            // matches itself.
            if (c < 0x80 && c != 0 && std::strchr(special, c)) result += '\\';
            result += static_cast<char>(c);
        }
    }
    return result;
}
