#pragma once
// The handle of the XML setup and of everything configured from it: lenient lookups that
// yield the empty node or "" and required lookups that raise what is missing.
#include "xmlconfig/Convert.h"
#include "xmlconfig/XmlExceptions.h"
#include "xmlconfig/XmlNode.h"

#include <charconv>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace XmlConfig {

class XMLNodeExt : public XMLNode {
public:
    XMLNodeExt() = default;
    XMLNodeExt(const XMLNode& node) : XMLNode(node) {}  // NOLINT: shares, never copies
    // Takes over the handle: the start looks up children by the hundred thousand.
    XMLNodeExt(XMLNode&& node) noexcept : XMLNode(std::move(node)) {}  // NOLINT
    // Parses the text (no required first tag): the top element when the text holds only that,
    // else the nameless document node. A null text or a malformed one gives the empty node.
    explicit XMLNodeExt(const char* xmlText);

    // The first child of that name at child position *index or later (position 0 when index
    // is null); when found and index is given, *index becomes the found position + 1.
    // The empty node when there is none (*index unchanged).
    XMLNodeExt GetChild(const char* name, int* index = nullptr) const;
    // The i-th child of that name (from 0); a negative i gives the last one.
    XMLNodeExt GetChild(const char* name, int i) const;
    // As GetChild, but a missing child raises EmptyNodeException with the name.
    XMLNodeExt GetRequiredChild(const char* name, int* index = nullptr) const;
    XMLNodeExt GetRequiredChild(const char* name, int i) const;

    // The value of the first attribute of that name; "" (never null) when absent.
    const char* GetAttribute(const char* name) const;
    // The value; AttributeNotFound with the name when absent.
    const char* GetRequiredAttribute(const char* name) const;
    // The node's first text; "" when it has none.
    const char* GetText() const;
    // The node's first text; EmptyTextException with the node's own name when it has none.
    const char* GetRequiredText() const;

    // Convert<T> of the attribute's value; an absent attribute raises ConversionError
    // "<name>: type conversion failed".
    template <class T>
    T GetAttributeAs(const char* name) const {
        const char* value = getAttribute(name);
        if (value == nullptr) throw ConversionError(std::string(name ? name : "") + ": type conversion failed");
        return Convert<T>(value);
    }

    // Depth-first, in document order: this node when its attribute attr equals value exactly,
    // else (while depth is not 0) each child searched with depth - 1. A negative depth searches
    // the whole subtree. The empty node when nothing matches.
    XMLNodeExt FindByAttribute(const char* attr, const std::string& value, int depth) const;

    // Appends the child as the last child (a node that has a parent is moved) and returns it;
    // the empty node adds nothing and is returned unchanged.
    XMLNodeExt AddChild(const XMLNode& child);
    // Appends a new element of that name and returns it.
    XMLNodeExt AddChild(const char* name);

    // Writes the value as a string stream writes it into the attribute, adding it when absent.
    template <class T>
    XMLNodeExt& SetAttribute(const char* name, const T& value) {
        WithText(value, [&](const char* text) { updateAttribute(text, nullptr, name); });
        return *this;
    }
    // Writes the value as a string stream writes it into the first text, adding one when absent.
    template <class T>
    XMLNodeExt& SetText(const T& value) {
        WithText(value, [&](const char* text) { updateText(text, 0); });
        return *this;
    }

private:
    // Integers a stream writes in decimal (not bool, not the character types).
    template <class T>
    static constexpr bool kDecimal =
        std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
        !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> && !std::is_same_v<T, wchar_t> &&
        !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

    // Hands use() the value's text as "out << value" gives it. Every object of a setup gets
    // attributes written at start: integers and texts skip the stream and its locale.
    template <class T, class Use>
    static void WithText(const T& value, Use use) {
        if constexpr (kDecimal<T>) {
            char text[24];
            const auto written = std::to_chars(text, text + sizeof(text) - 1, value);
            *written.ptr = '\0';
            use(text);
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Up to a first zero character, as the stream's text is read back.
            use(value.c_str());
        } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
            use(static_cast<const char*>(value));
        } else {
            std::ostringstream out;
            out << value;
            use(out.str().c_str());
        }
    }
};

// The first child of that name; EmptyNodeException with the name when it is missing.
XMLNodeExt GetRequiredChild(const XMLNode& node, const char* name);

}  // namespace XmlConfig
