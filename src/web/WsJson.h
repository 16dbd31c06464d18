#pragma once
// JSON texts of the websocket API: strings escaped for a line built by hand, and the replies
// written from a property tree (compact, every scalar a string, a line feed at the end).
#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <string_view>

namespace Gateway::Web {

// Appends the text as a JSON string, quotes included: '"', '\' and control characters are
// escaped, every other byte is copied.
void AppendJsonString(std::string& out, std::string_view text);

// The tree as compact JSON followed by a line feed: every scalar a string, a node whose children
// all have empty names an array, a node with neither value nor children an empty string.
std::string JsonLine(const boost::property_tree::ptree& tree);

// The message text read into a tree (every value kept as text): libcpp::JsonBoundsError past the
// bounds of every JSON text from outside (runtime/JsonText.h), the reader's error when the text
// is no JSON.
boost::property_tree::ptree ParseJsonTree(const std::string& text);

}  // namespace Gateway::Web
