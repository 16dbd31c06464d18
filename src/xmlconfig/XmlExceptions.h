#pragma once
// Exceptions of the XML configuration reader. Each what() text names what is missing.
#include <memory>
#include <stdexcept>
#include <string>

namespace XmlConfig {

// A required child element is missing: "Empty node for " and the element name.
class EmptyNodeException : public std::runtime_error {
public:
    explicit EmptyNodeException(const std::string& name);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
    std::string message_;
};

// A required text is missing: "No text in node for " and the node's own name.
class EmptyTextException : public std::runtime_error {
public:
    explicit EmptyTextException(const std::string& name);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
    std::string message_;
};

// A required attribute is missing: "Attribute not found for attr " and the attribute name.
class AttributeNotFound : public std::runtime_error {
public:
    explicit AttributeNotFound(const std::string& name);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
    std::string message_;
};

// A text for messages and log lines: the text itself up to limit bytes; a longer one is cut
// there and followed by its length ("... [31457280 bytes]").
inline std::string ClipForMessage(const std::string& text, std::size_t limit = 4096) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + "... [" + std::to_string(text.size()) + " bytes]";
}

// A text could not be converted; the message says which text (cut to a few kilobytes) and why.
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& message) : std::runtime_error(ClipForMessage(message)) {}
};

// The setup does not hold what was asked for:
// "Xml configuration insufficient for elem " and what was missing.
class MissingFromXml : public std::runtime_error {
public:
    explicit MissingFromXml(const std::string& elem);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& GetElem() const noexcept { return elem_; }

private:
    std::string elem_;
    std::string message_;
};

}  // namespace XmlConfig

// The exceptions of the strict SetupNode lookups (hardware configuration, port setups).

// "Empty node", a blank and the element name.
class EmptyNodeException : public std::runtime_error {
public:
    explicit EmptyNodeException(const std::string& name);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
    std::string message_;  // built once, so what() never writes shared memory
};

// "Attribute not found"; the attribute's name is kept but not part of the text.
class AttributeNotFound : public std::runtime_error {
public:
    explicit AttributeNotFound(const std::string& name) : std::runtime_error("Attribute not found"), name_(name) {}
    const std::string& GetName() const noexcept { return name_; }

private:
    std::string name_;
};
