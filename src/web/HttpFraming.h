#pragma once
// Whether a request header frames its message so that every reader finds the same end: the web
// proxy checks the first request of a connection as it arrives, the HTTP backend every request
// from the fields it parsed. A request that fails gets its answer and its connection closes, so
// that no byte of it can be read as the start of another request.
#include "web/ProxyRouting.h"

#include <cstddef>
#include <cstdint>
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
//   number, or two that differ; Transfer-Encoding in an HTTP/1.0 request; no Host field in a
//   request of another version than HTTP/1.0, or two Host fields;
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

// Follows the requests a client sends on one connection to the HTTP backend, as their bytes
// arrive in segments of any size: each request header is checked as HeaderRefusal checks one, and
// its body is followed to its end by its Content-Length or its chunks. Every line of a chunked
// body (the chunk-size lines, the line end after each chunk's data, the trailer) must end in
// CR LF, as the header's lines must, and a chunk-size line must be hexadecimal digits with
// nothing but extensions after them. The first segment that fails gets its status; nothing of it
// may reach the backend, and the stream stays refused.
class RequestStream {
public:
    // The next bytes of the connection: 0 while everything so far frames soundly, else the
    // status to answer with (400, 414, 431 or 501).
    unsigned Feed(std::string_view bytes);
    unsigned Refused() const { return refused_; }

private:
    enum class State { Header, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };
    unsigned Refuse(unsigned status) { return refused_ = status; }
    // A complete header: its check, then the state its body begins in.
    unsigned HeaderDone();
    unsigned ChunkSizeDone();

    State state_ = State::Header;
    std::string line_;           // the header, or the chunk-size or trailer line, so far
    std::uint64_t remaining_ = 0;  // bytes of the body or of the chunk still to come
    std::size_t trailerBytes_ = 0;
    unsigned refused_ = 0;
};

// A whole answer of the status without a body, which closes the connection:
// "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string RefusalAnswer(unsigned status);

}  // namespace Gateway::Web
