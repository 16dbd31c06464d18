#pragma once
// The answers of the HTTP side (included by the web server's own sources only): files from a
// directory, generated text, the fixed pages, and the headers every answer carries.
#include "web/HttpNames.h"
#include "web/HttpRequest.h"

#include <filesystem>
#include <string>

namespace Gateway::Web {

// The fixed pages, sent as they stand.
extern const char kPageLoadErrorPage[];
extern const char kPostPage[];
extern const char kNakPage[];

// Adds the session cookie (when an id is given) and the Content-Type of the name.
void add_response_headers(MHD_Response* response, const std::string& name, const std::string& sessionId, bool tls);

// Queues status 200 with a copy of the text, the cookie and the Content-Type of the type name
// (".xml", ".json" ...).
MHD_Result send_text(const HttpRequest& request, const std::string& text, const std::string& typeName);

// Queues a file of the directory, streamed from its descriptor. An empty directory answers no;
// a file that is refused or cannot be opened gets the page-load error page with status 500.
MHD_Result send_file(const HttpRequest& request, const std::filesystem::path& directory, const std::string& file,
                     FileLinks links = FileLinks::StayInside);

// Queues a fixed page with the status; no when the response cannot be made.
MHD_Result SendPage(MHD_Connection* connection, unsigned status, const char* page);
// The same with the request's session cookie (its id may be new: the request logged in).
MHD_Result SendPage(const HttpRequest& request, unsigned status, const char* page);
// Queues the status without a body and with "Connection: close": the daemon closes the
// connection once the answer is sent, and reads nothing more of it.
MHD_Result SendRefusal(MHD_Connection* connection, unsigned status);
// The answer to a method the web pages do not use: 405 with "Allow: GET, HEAD, POST" for a method
// HTTP defines (PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH), 501 for any other (method
// names are case-sensitive, so "get" is one); the connection closes.
MHD_Result SendMethodRefusal(MHD_Connection* connection, const std::string& method);
// Queues the page-load error page with the status.
MHD_Result send_pageLoadError(MHD_Connection* connection, unsigned status);
// The same with the request's session cookie. Every answer to an admitted request carries the
// cookie: the request may have logged in, which gave its session a new id.
MHD_Result send_pageLoadError(const HttpRequest& request, unsigned status);
// Adds the request's session cookie (when it has a session) to a response made elsewhere.
void AddSessionCookie(MHD_Response* response, const HttpRequest& request);

}  // namespace Gateway::Web
