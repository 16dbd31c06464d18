#pragma once
// The HTTP backend (included by the web server's own sources only): a libmicrohttpd daemon on
// 127.0.0.1 with a port the system picks, one thread per connection, behind the web proxy.
#include <microhttpd.h>

#include <array>
#include <cstdint>

class WebServer;

namespace Gateway::Web {

using DigestRandom = std::array<uint8_t, 64>;

// Fills the random bytes of the digest nonces from the system's secure generator.
void FillDigestRandom(DigestRandom& random);

// Starts the daemon with the web server's request handlers (closure: the web server); null when
// it does not start. The random bytes must live as long as the daemon.
MHD_Daemon* StartHttpDaemon(WebServer& server, const DigestRandom& random);
// The port the daemon's listening socket is bound to; 0 when unknown.
uint16_t HttpDaemonPort(MHD_Daemon* daemon);

// The request handlers the daemon calls.
MHD_Result answer_to_connection(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size,
                                void** con_cls);
void* uri_logger(void* cls, const char* uri, MHD_Connection* connection);
MHD_Result header_iterator(void* cls, MHD_ValueKind kind, const char* key, const char* value);
void request_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode code);
// Keeps the request record uri_logger made with its connection: a request the daemon refuses
// after logging its URI (more query arguments than its memory holds) reaches neither the handler
// nor request_completed, so the connection frees that record with its next request or when it
// closes.
void connection_notified(void* cls, MHD_Connection* connection, void** socket_context,
                         MHD_ConnectionNotificationCode code);

}  // namespace Gateway::Web
