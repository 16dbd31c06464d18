/*
 * Decides whether HTTP requests mark their own end without ambiguity, and builds the answer for
 * those that do not. HeaderRefusal splits a complete header into lines and passes the fields to
 * FramingRefusal, which can also be called alone on fields parsed elsewhere. RequestStream::Feed
 * drives a state machine over arriving bytes: it gathers a header, lets HeaderDone check it and
 * choose the body's state, then counts or parses the body until the next header begins. The member
 * line_ holds whichever line or header is being gathered and is empty when a new state begins. The
 * first refusal is kept and repeated for later bytes.
 */
#include "web/HttpFraming.h"

#include <algorithm>
#include <cstdint>

namespace Gateway::Web {

namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kNotImplemented = 501;

bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// Compares without regard to case for ASCII letters only, independent of the locale; other bytes
// must be equal.
bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A control character other than the tab (which a field value may hold between its words).
bool HasControl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
    }
    return false;
}

// "HTTP/" digit "." digit; sets http10 for "HTTP/1.0".
bool IsVersion(std::string_view text, bool& http10) {
    // The length is checked first, which makes the fixed indexes below valid. Any two digits pass,
    // so "HTTP/2.7" is accepted with http10 false.
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
    if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
    http10 = text == "HTTP/1.0";
    return true;
}

}  // namespace

// Fields may come in any order, so the loop only refuses what is wrong in itself or repeated, and
// the rules that combine fields wait until all are read.
unsigned FramingRefusal(const std::vector<HeaderField>& fields, bool http10) {
    int encodings = 0;
    int hosts = 0;
    bool chunked = false;
    bool hasLength = false;
    uint64_t length = 0;
    for (const HeaderField& field : fields) {
        if (!IsToken(field.name)) return kBadRequest;
        if (SameWord(field.name, "Host")) {
            if (++hosts > 1) return kBadRequest;
        } else if (SameWord(field.name, "Transfer-Encoding")) {
            if (++encodings > 1) return kBadRequest;
            // HasControl lets a tab through, so the tab is refused separately here.
            for (const char c : field.value)
                if (c == '\t') return kBadRequest;
            if (HasControl(field.value)) return kBadRequest;
            chunked = SameWord(TrimBlanks(field.value), "chunked");
        } else if (SameWord(field.name, "Content-Length")) {
            const std::string_view digits = TrimBlanks(field.value);
            // 19 digits always fit in 64 bits.
            if (digits.empty() || digits.size() > 19) return kBadRequest;
            uint64_t value = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9') return kBadRequest;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            // Lengths are compared as numbers, not as text: "5" and "05" agree and pass, "5" and
            // "6" do not.
            if (hasLength && value != length) return kBadRequest;
            hasLength = true;
            length = value;
        }
    }
    // Every client of HTTP/1.1 names the host it asks (a request without it, or with two, is
    // no request of a client of the unit's pages).
    if (hosts == 0 && !http10) return kBadRequest;
    if (encodings == 0) return 0;
    // This comes before the choice of 501, so an unsupported coding sent along with a length is
    // answered 400. Alone in an HTTP/1.1 request, "gzip, chunked" is not the single word "chunked"
    // and gives 501.
    if (hasLength || http10) return kBadRequest;
    return chunked ? 0 : kNotImplemented;
}

unsigned HeaderRefusal(std::string_view header) {
    const std::size_t end = header.find("\r\n\r\n");
    // Keeps the CR LF of the last field but drops that of the blank line, so the loop below finds
    // every line ended the same way and stops when nothing is left.
    if (end != std::string_view::npos) header = header.substr(0, end + 2);
    // Empty lines before the request line are passed over.
    while (header.substr(0, 2) == "\r\n") header.remove_prefix(2);
    bool http10 = false;
    bool first = true;
    std::vector<HeaderField> fields;
    while (!header.empty()) {
        const std::size_t eol = header.find("\r\n");
        if (eol == std::string_view::npos) return kBadRequest;
        const std::string_view line = header.substr(0, eol);
        header.remove_prefix(eol + 2);
        // A carriage return or line feed alone would end the line for some readers only.
        if (line.find_first_of("\r\n") != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return kBadRequest;
        if (first) {
            first = false;
            const std::size_t methodEnd = line.find(' ');
            // The first and the last space bound the target. In "GET /a b HTTP/1.1" the target
            // becomes "/a b", which the check for blanks then refuses.
            const std::size_t targetEnd = line.rfind(' ');
            if (methodEnd == std::string_view::npos || targetEnd == methodEnd) return kBadRequest;
            const std::string_view target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
            if (!IsToken(line.substr(0, methodEnd)) || target.empty() || HasControl(target) ||
                target.find_first_of(" \t") != std::string_view::npos)
                return kBadRequest;
            if (!IsVersion(line.substr(targetEnd + 1), http10)) return kBadRequest;
            continue;
        }
        // A line folded onto the one before.
        if (line.empty() || IsBlank(line.front())) return kBadRequest;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return kBadRequest;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (HasControl(value)) return kBadRequest;
        // The whole line is searched because TrimBlanks has already removed a tab next to the
        // value, as in "Transfer-Encoding:", tab, "chunked", and FramingRefusal would no longer
        // see it.
        if (SameWord(name, "Transfer-Encoding") && line.find('\t') != std::string_view::npos) return kBadRequest;
        fields.push_back({name, value});
    }
    // Nothing but empty lines came, so there was no request line.
    if (first) return kBadRequest;
    return FramingRefusal(fields, http10);
}

namespace {

// The longest chunk-size line taken (digits and extensions).
constexpr std::size_t kMaxChunkLine = 1024;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

unsigned RequestStream::HeaderDone() {
    if (const unsigned status = HeaderRefusal(line_)) return Refuse(status);
    // HeaderRefusal took the framing as sound: at most one coding (chunked), or one length.
    bool chunked = false;
    std::uint64_t length = 0;
    std::string_view rest(line_);
    // Feed drops empty lines before it gathers a header, so the first CR LF in line_ is the end of
    // the request line.
    rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));  // the request line
    while (!rest.empty()) {
        const std::size_t eol = rest.find("\r\n");
        const std::string_view field = rest.substr(0, eol);
        rest.remove_prefix(std::min(rest.size(), eol + 2));
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = TrimBlanks(field.substr(colon + 1));
        if (SameWord(name, "Transfer-Encoding")) {
            chunked = true;
        } else if (SameWord(name, "Content-Length")) {
            // Starting again matters when the same length is sent twice: two fields of "5" must
            // give 5, not 55. The characters need no check here, as FramingRefusal has already
            // required digits.
            length = 0;
            for (const char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    // A long header leaves no buffer behind on a connection that stays open.
    if (line_.capacity() > 4096) std::string().swap(line_);
    // The views above point into line_ and must not be used from here on. The chunk-size line is
    // gathered in the same string and has to start empty.
    line_.clear();
    if (chunked) {
        state_ = State::ChunkSize;
    } else if (length != 0) {
        state_ = State::Body;
        remaining_ = length;
    } else {
        // No body, or a length of 0: the next byte already belongs to another request. Body is
        // never entered with nothing remaining.
        state_ = State::Header;
    }
    return 0;
}

unsigned RequestStream::ChunkSizeDone() {
    // "<hex digits>[;extension...]" before the CR LF.
    const std::string_view line(line_.data(), line_.size() - 2);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && IsHexDigit(line[digits])) {
        // Sixteen hexadecimal digits fill 64 bits exactly, so a seventeenth is refused before it
        // could push bits out of size, even when the first ones are zeros.
        if (digits == 16) return Refuse(kBadRequest);  // past 64 bits
        const char c = line[digits++];
        // Setting bit 0x20 turns "A" to "F" into lower case. "1A" gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (digits == 0) return Refuse(kBadRequest);
    const std::string_view after = TrimBlanks(line.substr(digits));
    if (!after.empty() && (after.front() != ';' || HasControl(after))) return Refuse(kBadRequest);
    line_.clear();
    // A chunk of size 0 ends the data but not the request: the trailer lines and their closing
    // blank line still follow.
    if (size == 0) {
        state_ = State::Trailer;
        trailerBytes_ = 0;
    } else {
        state_ = State::ChunkData;
        remaining_ = size;
    }
    return 0;
}

// One call may finish a request and go on into the next, or end in the middle of a line. What is
// unfinished stays in the members, so segments must be fed in order and without gaps.
unsigned RequestStream::Feed(std::string_view bytes) {
    if (refused_ != 0) return refused_;
    while (!bytes.empty()) {
        switch (state_) {
            case State::Header: {
                // Empty lines before a request line are passed over, their CR and LF in one
                // segment or in two.
                if (line_.empty() && bytes.front() == '\n') return Refuse(kBadRequest);
                // The CR is kept in line_ so that its LF is still recognised when it arrives in a
                // later call.
                if (line_.empty() && bytes.front() == '\r') {
                    line_.push_back('\r');
                    bytes.remove_prefix(1);
                    break;
                }
                if (line_ == "\r") {
                    if (bytes.front() != '\n') return Refuse(kBadRequest);
                    line_.clear();
                    bytes.remove_prefix(1);
                    break;
                }
                // The blank line may straddle two segments, so the search goes back three bytes
                // into what was there before. With 100 bytes held it starts at 97, which avoids
                // searching the whole header again.
                const std::size_t from = line_.size() < 3 ? 0 : line_.size() - 3;
                const std::size_t room = WebProxyRouting::kMaxHeaderBytes - line_.size();
                line_.append(bytes.substr(0, std::min(room, bytes.size())));
                const std::size_t end = line_.find("\r\n\r\n", from);
                if (end == std::string::npos) {
                    if (line_.size() >= WebProxyRouting::kMaxHeaderBytes) return Refuse(OversizeStatus(line_));
                    return 0;
                }
                // What follows the blank line belongs to the body (or to the next request).
                const std::size_t taken = end + 4 - (line_.size() - std::min(room, bytes.size()));
                // With 10 bytes held and 20 appended, a header ending at byte 20 took 20 - 10 = 10
                // of this segment, and the other 10 stay for the body.
                bytes.remove_prefix(taken);
                line_.resize(end + 4);
                if (const unsigned status = HeaderDone()) return status;
                break;
            }
            case State::Body:
            case State::ChunkData: {
                // The minimum is taken in 64 bits before the cast, so a remainder too large for
                // size_t is not cut short.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
                bytes.remove_prefix(n);
                remaining_ -= n;
                if (remaining_ == 0) state_ = state_ == State::Body ? State::Header : State::ChunkEnd;
                break;
            }
            case State::ChunkEnd: {
                // Exactly CR LF after a chunk's data.
                line_.push_back(bytes.front());
                bytes.remove_prefix(1);
                // Compares with as much of CR LF as has come, so a wrong first byte is refused
                // without waiting for the second.
                if (line_ != std::string_view("\r\n").substr(0, line_.size())) return Refuse(kBadRequest);
                if (line_.size() == 2) {
                    line_.clear();
                    state_ = State::ChunkSize;
                }
                break;
            }
            case State::ChunkSize:
            case State::Trailer: {
                const char c = bytes.front();
                bytes.remove_prefix(1);
                line_.push_back(c);
                // Counts over all trailer lines, since line_ is cleared after each one and its
                // size alone would not bound a long run of short lines.
                if (state_ == State::Trailer && ++trailerBytes_ > WebProxyRouting::kMaxHeaderBytes)
                    return Refuse(431);
                if (state_ == State::ChunkSize && line_.size() > kMaxChunkLine) return Refuse(kBadRequest);
                if (c == '\r' && line_.size() >= 2 && line_[line_.size() - 2] == '\r') return Refuse(kBadRequest);
                if (c != '\n') break;
                // A line feed alone would end the line for some readers only.
                if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return Refuse(kBadRequest);
                // The first CR in the line must be the one just before the LF; an earlier one
                // stands alone inside the line.
                if (line_.find('\r') != line_.size() - 2) return Refuse(kBadRequest);
                if (state_ == State::ChunkSize) {
                    if (const unsigned status = ChunkSizeDone()) return status;
                } else if (line_.size() == 2) {
                    line_.clear();
                    state_ = State::Header;  // the trailer's end: the request is whole
                } else {
                    const std::string_view field(line_.data(), line_.size() - 2);
                    const std::size_t colon = field.find(':');
                    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon)) ||
                        HasControl(field.substr(colon + 1)))
                        return Refuse(kBadRequest);
                    line_.clear();
                }
                break;
            }
        }
    }
    return 0;
}

// Without any CR LF among the received bytes, the request line itself has not ended.
unsigned OversizeStatus(std::string_view received) {
    return received.find("\r\n") == std::string_view::npos ? 414 : 431;
}

// A status not listed keeps its own number but gets the reason "Bad Request".
std::string RefusalAnswer(unsigned status) {
    const char* reason = "Bad Request";
    switch (status) {
        case 414: reason = "URI Too Long"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 501: reason = "Not Implemented"; break;
        case 503: reason = "Service Unavailable"; break;
        default: break;
    }
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace Gateway::Web
