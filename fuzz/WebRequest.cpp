// What the HTTP side reads from a request before any file is opened: whether the request header
// frames its message soundly (the whole input as the proxy reads a header, and its lines as the
// fields the daemon parsed), the session id in the opaque of a digest "Authorization" header,
// the session table's lookup by cookie and opaque, and the names a GET path gives (content
// type, the file it may reach under the web root, the setup archive, the history file names);
// and the whole input as the stream of requests the proxy follows on one connection (headers,
// bodies by length or by chunks, trailers), fed whole and in segments, which must agree.
// The first line of the input is the header, the rest the path.
#include "FuzzSupport.h"

#include "web/HttpFraming.h"
#include "web/HttpNames.h"
#include "web/HttpRequest.h"
#include "web/SessionTable.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A web root with one page and a link leading out of it, made once.
const std::filesystem::path& WebRoot() {
    static const std::filesystem::path root = [] {
        const auto dir = std::filesystem::temp_directory_path() / "lumox-fuzz-web-root";
        std::error_code ec;
        std::filesystem::create_directories(dir / "js", ec);
        std::ofstream(dir / "index.html") << "<html/>";
        std::filesystem::create_symlink("/etc", dir / "out", ec);
        return dir;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string text = lumox::fuzz::Text(data, size);
    const std::size_t newline = text.find('\n');
    const std::string header = text.substr(0, newline);

    const unsigned whole = Gateway::Web::HeaderRefusal(text);
    if (whole != 0 && whole != 400 && whole != 501) __builtin_trap();
    std::vector<Gateway::Web::HeaderField> fields;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) fields.push_back({line.substr(0, colon), line.substr(colon + 1)});
        at = end + 1;
    }
    const unsigned parsed = Gateway::Web::FramingRefusal(fields, !text.empty() && (text[0] & 1) != 0);
    if (parsed != 0 && parsed != 400 && parsed != 501) __builtin_trap();
    const unsigned oversize = Gateway::Web::OversizeStatus(text);
    if (oversize != 414 && oversize != 431) __builtin_trap();
    if (Gateway::Web::RefusalAnswer(whole == 0 ? 503 : whole).find("\r\n\r\n") == std::string::npos) __builtin_trap();
    const std::string path = newline == std::string::npos ? std::string() : text.substr(newline + 1);

    // The segment size comes from the first byte: 1 to 16.
    const std::size_t segment = text.empty() ? 1 : 1 + (static_cast<unsigned char>(text[0]) & 15);
    Gateway::Web::RequestStream whole_stream, segments;
    const unsigned at_once = whole_stream.Feed(text);
    unsigned in_segments = 0;
    for (std::size_t at = 0; at < text.size() && in_segments == 0; at += segment)
        in_segments = segments.Feed(std::string_view(text).substr(at, segment));
    if (at_once != in_segments) __builtin_trap();
    if (at_once != 0 && at_once != 400 && at_once != 414 && at_once != 431 && at_once != 501) __builtin_trap();
    if (whole_stream.Feed("GET / HTTP/1.1\r\nHost: unit\r\n\r\n") != at_once && at_once != 0) __builtin_trap();

    Gateway::Web::ConnectionInfo record;
    Gateway::Web::read_opaque(record, header);
    if (record.opaque.size() > Gateway::Web::kMaxOpaqueLength) __builtin_trap();

    static Gateway::Web::SessionTable table = [] {
        Gateway::Web::SessionTable t;
        t.AddFreeSlots(4);
        return t;
    }();
    const auto now = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    const auto idle = boost::posix_time::seconds(60);
    table.Find(path, record.opaque, now, idle);
    table.Allocate(record.opaque, header, now, idle, 2);

    Gateway::Web::ContentTypeOf(path);
    Gateway::Web::SetupArchiveOf(path);
    Gateway::Web::is_safe_file_name(path);
    if (const auto served = Gateway::Web::ServedFile(WebRoot(), path)) {
        const std::string inside = served->string();
        const std::string root = std::filesystem::canonical(WebRoot()).string() + "/";
        if (inside.compare(0, root.size(), root) != 0) __builtin_trap();
    }
    return 0;
}
