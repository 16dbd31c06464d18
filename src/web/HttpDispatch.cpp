// The HTTP side of the web server: every request gets the placeholder page.
#include "web/HttpDaemon.h"

#include <cstring>

namespace Gateway::Web {

namespace {

const char kPlaceholderPage[] =
    "<html><head><title>LUMOX-GW</title></head><body>The web server is running.</body></html>";

}  // namespace

MHD_Result answer_to_connection(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                                size_t* upload_data_size, void** con_cls) {
    // The first call of a request only announces it; the answer goes with the second, once any
    // body has been taken in.
    if (*con_cls == nullptr) {
        static int seen;
        *con_cls = &seen;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(kPlaceholderPage),
                                                             const_cast<char*>(kPlaceholderPage),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

void* uri_logger(void*, const char*, MHD_Connection*) { return nullptr; }

void request_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) { *con_cls = nullptr; }

}  // namespace Gateway::Web
