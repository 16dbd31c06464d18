/*
 * Builds the full message once in each constructor, so what() only returns a pointer to a member.
 * The runtime_error base receives just the fixed part of the text.
 */
#include "xmlconfig/XmlExceptions.h"

namespace XmlConfig {

EmptyNodeException::EmptyNodeException(const std::string& name)
    : std::runtime_error("Empty node for "), name_(name), message_(std::string("Empty node for ") + name) {}

EmptyTextException::EmptyTextException(const std::string& name)
    : std::runtime_error("No text in node for "), name_(name), message_(std::string("No text in node for ") + name) {}

AttributeNotFound::AttributeNotFound(const std::string& name)
    : std::runtime_error("Attribute not found for attr "),
      name_(name),
      message_(std::string("Attribute not found for attr ") + name) {}

MissingFromXml::MissingFromXml(const std::string& elem)
    : std::runtime_error("Xml configuration insufficient"),
      elem_(elem),
      message_(std::string("Xml configuration insufficient") + " for elem " + elem) {}

}  // namespace XmlConfig

// This global class is unrelated to the one of the same name in XmlConfig: a handler for one does
// not catch the other. For "Port" the text is "Empty node Port".
EmptyNodeException::EmptyNodeException(const std::string& name)
    : std::runtime_error("Empty node"), name_(name), message_(std::string("Empty node") + " " + name) {}
