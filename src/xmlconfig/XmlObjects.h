#pragma once
// The object set of one <Objects> element: its <Object> children in document order, by id,
// by address, by address text and by kind. Read once, at construction.
#include "xmlconfig/XMLNodeExt.h"
#include "xmlconfig/XmlObject.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace XmlConfig {

class XmlObjects : public XMLNodeExt {
public:
    XmlObjects() = default;  // the empty set
    XmlObjects(const XMLNodeExt& objects);       // NOLINT
    XmlObjects(const XMLNode& objects);          // NOLINT
    explicit XmlObjects(const char* xmlText);

    // An <Object> that cannot be read (no <Address>, no "id" or "type", an address that is
    // neither a number nor text nor an information number / function type pair) is left
    // out with a warning naming it; the others keep their position among all <Object>
    // children as protocol index.
    unsigned GetObjectCount() const { return static_cast<unsigned>(all_.size()); }

    // By position; MissingFromXml "object not found by index: <i>" past the end.
    XmlObject& GetObject(unsigned i);
    XmlObject& GetDiObject(unsigned i);
    XmlObject& GetAiObject(unsigned i);
    XmlObject& GetCiObject(unsigned i);
    XmlObject& GetDoObject(unsigned i);
    XmlObject& GetAoObject(unsigned i);
    const XmlObject& GetObject(unsigned i) const { return const_cast<XmlObjects*>(this)->GetObject(i); }

    // Lookups; MissingFromXml when nothing matches. Comparisons are exact.
    XmlObject& GetObjectById(const std::string& id);
    XmlObject& GetObjectByAddress(uint32_t address);
    XmlObject& GetObjectByAddress(const std::string& address);
    XmlObject& GetObjectByComment(const std::string& comment);
    XmlObject& GetObjectByBufferId(const std::string& bufferId);
    const XmlObject& GetObjectById(const std::string& id) const {
        return const_cast<XmlObjects*>(this)->GetObjectById(id);
    }
    const XmlObject& GetObjectByComment(const std::string& comment) const {
        return const_cast<XmlObjects*>(this)->GetObjectByComment(comment);
    }
    const XmlObject& GetObjectByBufferId(const std::string& bufferId) const {
        return const_cast<XmlObjects*>(this)->GetObjectByBufferId(bufferId);
    }
    // Copies of every object whose comment contains text; MissingFromXml(text) when none.
    std::vector<XmlObject> FindObjectsByCommentPart(const std::string& text) const;
    // Objects whose comment begins with prefix (objects without comment do not count).
    int CountObjectsByCommentPrefix(const std::string& prefix) const;

    const std::vector<XmlObject>& GetDiObjects() const { return di_; }
    const std::vector<XmlObject>& GetAiObjects() const { return ai_; }
    const std::vector<XmlObject>& GetCiObjects() const { return ci_; }
    const std::vector<XmlObject>& GetDoObjects() const { return do_; }
    const std::vector<XmlObject>& GetAoObjects() const { return ao_; }
    const std::vector<XmlObject>& GetOtherObjects() const { return other_; }

    friend std::ostream& operator<<(std::ostream& os, const XmlObjects& objects);

private:
    void Read();
    static XmlObject& At(std::vector<XmlObject>& list, unsigned i);
    // The object of the key (the last one read when several share it), or null.
    template <class Key>
    XmlObject* Find(const std::vector<std::pair<Key, uint32_t>>& index, const Key& key);

    std::vector<XmlObject> all_;
    // (key, position in all_), ordered by key and then by position
    std::vector<std::pair<std::string, uint32_t>> byId_;
    std::vector<std::pair<uint32_t, uint32_t>> byAddress_;
    std::vector<std::pair<std::string, uint32_t>> byAddressText_;
    std::vector<XmlObject> di_;
    std::vector<XmlObject> ai_;
    std::vector<XmlObject> ci_;
    std::vector<XmlObject> do_;
    std::vector<XmlObject> ao_;
    std::vector<XmlObject> other_;
};

// Writes "DI:", "AI:", "CI:", "DO:", "AO:" and "Other:", each followed by the dumps of that
// kind's objects.
std::ostream& operator<<(std::ostream& os, const XmlObjects& objects);

}  // namespace XmlConfig
