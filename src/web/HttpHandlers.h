#pragma once
// The handlers answer_to_connection hands requests to beyond files and sessions (included by the
// web server's own sources only): the generated documents of the GET table, the POST
// processing, and the simulation history routes under "/api/simhist/". Each returns the
// library's yes or no; each runs after the session step admitted the request.
#include "web/HttpRequest.h"

namespace Gateway::Web {

// GET "/vx3log.xml" and "/vx3error.xml": slices of the console and the error log.
MHD_Result send_consoleLogXml(const HttpRequest& request);
MHD_Result send_errorLogXml(const HttpRequest& request);
// GET ".../websocket.txt": the websocket port.
MHD_Result send_webSocketPort(const HttpRequest& request);
// GET "/vx3config.xml": the setup text.
MHD_Result send_configXml(const HttpRequest& request);
// GET "/vx3event.xml" and "/lastvalues.xml": the values of the web server's objects.
MHD_Result send_gwEvent(const HttpRequest& request);
MHD_Result send_gwLastValues(const HttpRequest& request);
// GET "/vx3token.xml": a new control token for the request's session.
MHD_Result send_tokenXml(const HttpRequest& request);
// GET "/cls.json": the light sensor reading.
MHD_Result send_clsJson(const HttpRequest& request);

// GET paths under "/api/simhist/".
MHD_Result answer_simhist(const HttpRequest& request);

// The POST processor's iterator (its closure: the request's ConnectionInfo).
MHD_Result post_iterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                         const char* content_type, const char* transfer_encoding, const char* data, uint64_t off,
                         size_t size);
// The last call of a POST: acts on what post_iterator collected.
MHD_Result execute_post(const HttpRequest& request);

}  // namespace Gateway::Web
