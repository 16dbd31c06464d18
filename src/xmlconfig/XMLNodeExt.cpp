/*
 * Gives the XML handle its lenient and its required lookups. The lenient ones turn a null from the
 * base class into an empty string, and the required ones turn an empty node or a null into an
 * exception carrying the name asked for. Required child lookups go through GetChild first, so both
 * kinds pick the same child.
 */
#include "xmlconfig/XMLNodeExt.h"

namespace XmlConfig {

namespace {
const char kEmpty[] = "";
}

XMLNodeExt::XMLNodeExt(const char* xmlText) : XMLNode(xmlText ? XMLNode::parseString(xmlText) : XMLNode()) {}

XMLNodeExt XMLNodeExt::GetChild(const char* name, int* index) const { return getChildNode(name, index); }

XMLNodeExt XMLNodeExt::GetChild(const char* name, int i) const {
    // With three children of that name, -1 asks for position 2; with none, the count of 0 yields
    // the empty node.
    if (i < 0) {
        int n = nChildNode(name);
        return n > 0 ? getChildNode(name, n - 1) : XMLNode();
    }
    return getChildNode(name, i);
}

XMLNodeExt XMLNodeExt::GetRequiredChild(const char* name, int* index) const {
    XMLNodeExt child = GetChild(name, index);
    if (child.isEmpty()) throw EmptyNodeException(name ? name : "");
    return child;
}

XMLNodeExt XMLNodeExt::GetRequiredChild(const char* name, int i) const {
    XMLNodeExt child = GetChild(name, i);
    if (child.isEmpty()) throw EmptyNodeException(name ? name : "");
    return child;
}

const char* XMLNodeExt::GetAttribute(const char* name) const {
    const char* value = getAttribute(name);
    return value ? value : kEmpty;
}

const char* XMLNodeExt::GetRequiredAttribute(const char* name) const {
    const char* value = getAttribute(name);
    // Only null counts as absent: an attribute written with an empty value is returned.
    if (value == nullptr) throw AttributeNotFound(name ? name : "");
    return value;
}

const char* XMLNodeExt::GetText() const {
    const char* text = getText(0);
    return text ? text : kEmpty;
}

const char* XMLNodeExt::GetRequiredText() const {
    const char* text = getText(0);
    if (text == nullptr) {
        const char* name = getName();
        // The nameless document node can give a null name, which a std::string must not be built
        // from.
        throw EmptyTextException(name ? name : "");
    }
    return text;
}

// FindByAttribute walks the node data directly: see XmlNode.cpp.

XMLNodeExt XMLNodeExt::AddChild(const XMLNode& child) { return addChild(child); }

XMLNodeExt XMLNodeExt::AddChild(const char* name) { return addChild(name, false); }

XMLNodeExt GetRequiredChild(const XMLNode& node, const char* name) {
    return XMLNodeExt(node).GetRequiredChild(name);
}

}  // namespace XmlConfig
