#pragma once
// The handle of the hardware configuration, of port setups and of generated setup
// fragments. Its lookups raise where the XmlConfig::XMLNodeExt ones yield an empty result.
#include "xmlconfig/XmlExceptions.h"
#include "xmlconfig/XmlNode.h"

#include <string>

class SetupNode : public XMLNode {
public:
    SetupNode() = default;
    SetupNode(const XMLNode& node) : XMLNode(node) {}  // NOLINT: shares, never copies

    // A new detached element with that name, to be filled by the caller.
    static SetupNode CreateTopNode(const char* name);

    // The value of the first attribute of that name; the global AttributeNotFound when it is
    // absent (also on the empty node).
    const char* GetAttribute(const char* name) const;
    // As XmlConfig::XMLNodeExt::GetChild, but a missing child raises the global
    // EmptyNodeException ("Empty node", a blank and the name).
    SetupNode GetRequiredChild(const char* name, int* index = nullptr) const;
    SetupNode GetRequiredChild(const char* name, int i) const;

    SetupNode AddChild(const XMLNode& child);
    SetupNode AddChild(const char* name);

    // As XmlConfig::XMLNodeExt::FindByAttribute, but nothing found raises std::runtime_error
    // "element not found with ATTR(<attr>) VAL(<value>)".
    SetupNode FindByAttribute(const char* attr, const std::string& value, int depth) const;
};

// True for "1" and "true", false for any other text (null included).
bool StringToBool(const char* text);
