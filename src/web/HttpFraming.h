#pragma once
// Whether a request header frames its message so that every reader finds the same end: the web
// proxy checks the first request of a connection as it arrives, the HTTP backend every request
// from the fields it parsed. A request that fails gets its answer and its connection closes, so
// that no byte of it can be read as the start of another request.
#include "web/ProxyRouting.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Gateway::Web {

// One header field as received (the value without the blanks after the colon).
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// The status a request's fields call for, 0 when they frame it soundly:
// - 400 for a field name that is not a token (a blank or tab before its colon among others);
//   two Transfer-Encoding fields; a Transfer-Encoding value with a tab or a control character;
//   Content-Length together with Transfer-Encoding; a Content-Length that is not a decimal
//   number, or two that differ; Transfer-Encoding in an HTTP/1.0 request;
// - 501 for a Transfer-Encoding other than "chunked" (the only coding the backend reads).
unsigned FramingRefusal(const std::vector<HeaderField>& fields, bool http10);

// The status a whole request header calls for (request line, fields and the blank line, at most
// WebProxyRouting::kMaxHeaderBytes), 0 when it may pass: 400 for a line without a colon, a line folded
// onto the one before (it begins with a blank or a tab), a Transfer-Encoding line holding a tab
// anywhere, a request line that is not "<method> <target> HTTP/<digit>.<digit>", and whatever
// FramingRefusal finds.
unsigned HeaderRefusal(std::string_view header);

// A request header longer than WebProxyRouting::kMaxHeaderBytes, of which these bytes came, is
// refused with 414 when its request line alone is longer, else with 431.
unsigned OversizeStatus(std::string_view received);

// A whole answer of the status without a body, which closes the connection:
// "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string RefusalAnswer(unsigned status);

}  // namespace Gateway::Web
