#pragma once
// What the web server reads from a request's query string and from the form fields of a POST
// (included by the web server's own sources, its tests and its fuzz program only).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/HttpRequest.h"

namespace Gateway::Web {

// "%" and two hexadecimal digits become one byte, "+" stays; nullopt for an invalid escape.
std::optional<std::string> PercentDecoded(const std::string& text);

// The options of "/vx3event.xml" and "/lastvalues.xml" in a whole URI: "gi=true" (the objects
// listed), "str=true" (values as text), "comment_filter=" (percent-decoded up to the next "&";
// empty when its escapes are invalid) and "qh=" (a decimal handle up to the next "&").
struct EventQuery {
    bool listed = false;
    bool asText = false;
    bool filtered = false;  // the URI has "comment_filter="
    std::string filter;
    uint64_t handle = 0;
    bool badHandle = false;  // "qh=" is there but no number
};
EventQuery ReadEventQuery(const std::string& uri);

// The "qh=" of a log slice's URI (with a query string): the digits that follow it, none as 0.
struct LogSliceQuery {
    bool option = false;
    uint64_t position = 0;
};
LogSliceQuery ReadLogSliceQuery(const std::string& uri);

// Keeps a chunk of a form field ("message", "number", "value", "addressUp", "action", "token",
// "type", "id") in the record: the chunk at offset 0 starts the value anew, later ones join it,
// up to the field's width. False for a key that is no form field.
bool StoreFormField(ConnectionInfo& record, const char* key, const char* data, uint64_t off, std::size_t size);

}  // namespace Gateway::Web
