// Stand-ins of the handlers still to come: the POST processing and the simulation history
// routes. Each answers no, so the daemon closes the connection without an answer; the POST
// iterator refuses every field, so no byte of a POST body is kept.
#include "web/HttpHandlers.h"

namespace Gateway::Web {

MHD_Result answer_simhist(const HttpRequest&) { return MHD_NO; }

MHD_Result post_iterator(void*, MHD_ValueKind, const char*, const char*, const char*, const char*, const char*,
                         uint64_t, size_t) {
    return MHD_NO;
}

MHD_Result execute_post(const HttpRequest&) { return MHD_NO; }

}  // namespace Gateway::Web
