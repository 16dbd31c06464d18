/*
 * Builds libmicrohttpd responses and queues them on a connection. Each sender creates the
 * response, adds headers, queues it and then drops its own reference, as the daemon holds another
 * while it sends. When no response can be made the result is MHD_NO, on which the daemon closes
 * the connection. Functions given an HttpRequest also send its session cookie, while those given a
 * bare connection send none.
 */
#include "web/HttpResponses.h"

#include "web/WebServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace fs = std::filesystem;

namespace Gateway::Web {

const char kPageLoadErrorPage[] =
    "<html><head><title>Valtor LUMOX-GW - Page Load Error</title></head><body><b>Failed to load page from "
    "Lumox-GW!</b></body></html>";
const char kPostPage[] = "<html><head><title>Valtor LUMOX-GW - POST</title></head><body></body></html>";
const char kNakPage[] =
    "<html><head><title>Valtor LUMOX-GW - AUTHENTICATION NAK</title></head><body>Access denied</body></html>";

// The name need not be a file: a bare extension such as ".json" is enough to choose the type.
void add_response_headers(MHD_Response* response, const std::string& name, const std::string& sessionId, bool tls) {
    if (!sessionId.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, SessionCookie(sessionId, tls).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeOf(name));
}

namespace {

// Common end of both SendPage forms. The page is used without a copy, so it must be NUL-terminated
// and outlive the response, as the static pages above do.
MHD_Result QueuePage(MHD_Connection* connection, unsigned status, const char* page, const std::string& cookie) {
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(page), const_cast<char*>(page), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    if (!cookie.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

}  // namespace

MHD_Result SendPage(MHD_Connection* connection, unsigned status, const char* page) {
    return QueuePage(connection, status, page, {});
}

MHD_Result SendPage(const HttpRequest& request, unsigned status, const char* page) {
    return QueuePage(request.connection, status, page,
                     request.sessionId.empty() ? std::string()
                                               : SessionCookie(request.sessionId, request.server.GetSwitches().tls));
}

MHD_Result SendRefusal(MHD_Connection* connection, unsigned status) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result SendMethodRefusal(MHD_Connection* connection, const std::string& method) {
    static const char* const kDefined[] = {"PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    // GET, HEAD and POST are not in the list, so they would get 501 here. A caller must sort them
    // out first.
    const bool defined = std::find(std::begin(kDefined), std::end(kDefined), method) != std::end(kDefined);
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // HTTP requires a 405 to name the permitted methods; a 501 has no such duty.
    if (defined) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
    const MHD_Result result =
        MHD_queue_response(connection, defined ? MHD_HTTP_METHOD_NOT_ALLOWED : MHD_HTTP_NOT_IMPLEMENTED, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_pageLoadError(MHD_Connection* connection, unsigned status) {
    return SendPage(connection, status, kPageLoadErrorPage);
}

MHD_Result send_pageLoadError(const HttpRequest& request, unsigned status) {
    return SendPage(request, status, kPageLoadErrorPage);
}

void AddSessionCookie(MHD_Response* response, const HttpRequest& request) {
    if (!request.sessionId.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE,
                                SessionCookie(request.sessionId, request.server.GetSwitches().tls).c_str());
}

MHD_Result send_text(const HttpRequest& request, const std::string& text, const std::string& typeName) {
    // The text belongs to the caller and may be gone before the daemon sends it, hence the copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    add_response_headers(response, typeName, request.sessionId, request.server.GetSwitches().tls);
    const MHD_Result result = MHD_queue_response(request.connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// Resolves the name, opens the file, checks it and hands the descriptor to a response. Until that
// response exists, each early return must close the descriptor; afterwards it belongs to the
// response, which closes it when the last reference goes.
MHD_Result send_file(const HttpRequest& request, const fs::path& directory, const std::string& file, FileLinks links) {
    // ServedFile refuses an empty directory too, but that would lead to the 500 page instead of a
    // closed connection.
    if (directory.empty()) return MHD_NO;
    const log4cxx::LoggerPtr& logger = request.server.GetLogger();
    LOG4CXX_INFO(logger, "path: " << directory.string() << " page: " << file);
    const bool rooted = !file.empty() && file.front() == '/';
    if (rooted) LOG4CXX_INFO(logger, "remove root from " << file);

    const std::optional<fs::path> served = ServedFile(directory, file, links);
    if (!served) {
        LOG4CXX_DEBUG(logger, "Refused to serve " << file << " from " << directory.string());
        return send_pageLoadError(request, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    // A path without links (StayInside) must not have gained one since it was resolved.
    const int flags = O_RDONLY | O_CLOEXEC | (links == FileLinks::StayInside ? O_NOFOLLOW : 0);
    const int fd = ::open(served->c_str(), flags);
    struct stat status {};
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is streamed even if the path is replaced meanwhile. A directory opens read-only without
    // error and is turned away by S_ISREG.
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) ::close(fd);
        return send_pageLoadError(request, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(status.st_size), fd);
    if (response == nullptr) {
        ::close(fd);
        return MHD_NO;
    }
    // The type follows the name asked for, not the resolved target: a link page.html that leads to
    // data.bin is sent as text/html. The leading slash is cut because appending a rooted path
    // would discard the directory.
    add_response_headers(response, (directory / file.substr(rooted ? 1 : 0)).string(), request.sessionId,
                         request.server.GetSwitches().tls);
    const MHD_Result result = MHD_queue_response(request.connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

}  // namespace Gateway::Web
