/*
 * Adds throwing lookups and child creation to the XMLNode handle. The child lookups go through
 * XmlConfig::XMLNodeExt and turn an empty result into an exception, so a caller can chain them
 * without testing each step. FindByAttribute searches the tree by recursion and reports a miss by
 * exception too.
 */
#include "xmlconfig/SetupNode.h"

#include "xmlconfig/XMLNodeExt.h"

#include <cstring>
#include <stdexcept>

SetupNode SetupNode::CreateTopNode(const char* name) { return XMLNode::createXMLTopNode(name, false); }

const char* SetupNode::GetAttribute(const char* name) const {
    const char* value = getAttribute(name);
    if (value == nullptr) throw AttributeNotFound(name ? name : "");
    return value;
}

SetupNode SetupNode::GetRequiredChild(const char* name, int* index) const {
    XMLNode child = XmlConfig::XMLNodeExt(*this).GetChild(name, index);
    if (child.isEmpty()) throw EmptyNodeException(name ? name : "");
    return child;
}

SetupNode SetupNode::GetRequiredChild(const char* name, int i) const {
    XMLNode child = XmlConfig::XMLNodeExt(*this).GetChild(name, i);
    if (child.isEmpty()) throw EmptyNodeException(name ? name : "");
    return child;
}

SetupNode SetupNode::AddChild(const XMLNode& child) { return addChild(child); }

SetupNode SetupNode::AddChild(const char* name) { return addChild(name, false); }

SetupNode SetupNode::FindByAttribute(const char* attr, const std::string& value, int depth) const {
    const char* own = getAttribute(attr);
    if (!isEmpty() && own != nullptr && value == own) return *this;
    // Depth 0 tests this node alone and 1 adds its children; a negative depth never reaches 0, so
    // the search runs down to the leaves.
    if (depth != 0) {
        int n = nChildNode();
        for (int i = 0; i < n; ++i) {
            try {
                // A miss below one child arrives as an exception and must be caught here, or the
                // later siblings would not be tried.
                return SetupNode(getChildNode(i)).FindByAttribute(attr, value, depth - 1);
            } catch (const std::exception&) {
                // not below this child: go on with the next one
            }
        }
    }
    throw std::runtime_error(std::string("element not found with ATTR(") + (attr ? attr : "") + ") VAL(" + value +
                             ")");
}

bool StringToBool(const char* text) {
    return text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0);
}
