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

// GET paths under "/api/simhist/": the session listing, a session's archive, a snapshot's file;
// any other path is answered 400.
MHD_Result answer_simhist(const HttpRequest& request);
MHD_Result send_simhistSessions(const HttpRequest& request);
MHD_Result send_simhistArchive(const HttpRequest& request);
// The end of a POST to "/api/simhist/upload": stores the uploaded archive in the history root
// under the name its session gives (200), unless it is malformed (400) or the name is taken
// (409).
MHD_Result ImportSimHistArchive(const HttpRequest& request);

// The form fields of a POST keep at most this much: "message" and every other field.
inline constexpr std::size_t kMaxSmsMessage = 1024;
inline constexpr std::size_t kMaxFormField = 31;
// The largest setup and firmware uploads.
inline constexpr uint64_t kMaxSetupUpload = 1u << 20;
inline constexpr uint64_t kMaxFirmwareUpload = 32u << 20;
inline constexpr uint64_t kMaxSimHistoryUpload = 64u << 20;
// The control bits of a form control's "action": "select", "cancel", anything else (operate).
inline constexpr uint32_t kWebSelectBits = 0x840;
inline constexpr uint32_t kWebCancelBits = 0x040;
inline constexpr uint32_t kWebOperateBits = 0x800;

// The POST processor's iterator (its closure: the request's ConnectionInfo): keeps the form
// fields, writes the uploads ("setup.new.web.tar.xz", "firmware.new.web.7z") of a request that
// accepts one, and aborts the POST for any other field, an upload too large, or an upload of a
// kind that runs already.
MHD_Result post_iterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                         const char* content_type, const char* transfer_encoding, const char* data, uint64_t off,
                         size_t size);
// The last call of a POST, under the request lock: an SMS ("message" and "number"), a control
// of a web output ("addressUp", "value", "action", "token", "type", "id"), or else the answer of
// "/filepost", which stores its upload under its name in the upload directory.
MHD_Result execute_post(const HttpRequest& request);

}  // namespace Gateway::Web
