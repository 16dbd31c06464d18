// A POST to an HTTP daemon made as the web server makes its own (one thread per connection, its
// request records, its memory limit), as a client sends it: the query string of its URI read
// for the documents' options ("gi", "str", "comment_filter", "qh"), its body split into form
// fields by the daemon's POST processor, and each field's chunks kept as the web server keeps
// them. The first byte chooses the body's Content-Type (its two lowest bits) and the size of the
// pieces the body reaches the POST processor in (the rest); the first line of the input is the
// request target, the rest the body. Every kept field stays within its width.
#include "FuzzSupport.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "web/HttpDaemon.h"
#include "web/HttpForm.h"
#include "web/HttpHandlers.h"

namespace {

using Gateway::Web::ConnectionInfo;

constexpr std::size_t kPostBufferSize = 1024;  // as the web server's daemon
std::size_t pieceSize = 1;

void CheckWidths(const ConnectionInfo& r) {
    using Gateway::Web::kMaxFormField;
    if (r.message.size() > Gateway::Web::kMaxSmsMessage) __builtin_trap();
    for (const std::string* field : {&r.number, &r.value, &r.addressUp, &r.action, &r.token, &r.type, &r.id})
        if (field->size() > kMaxFormField) __builtin_trap();
}

MHD_Result Field(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*, const char* data,
                 uint64_t off, size_t size) {
    auto& record = *static_cast<ConnectionInfo*>(cls);
    if (key == nullptr) return MHD_NO;
    const bool kept = Gateway::Web::StoreFormField(record, key, data, off, size);
    CheckWidths(record);
    return kept ? MHD_YES : MHD_NO;  // any other field aborts the POST, as without an upload
}

MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* record = static_cast<ConnectionInfo*>(*con_cls);
    if (record == nullptr || std::strcmp(method, "POST") != 0) return MHD_NO;
    if (!record->postStarted) {
        record->postStarted = true;
        const Gateway::Web::EventQuery query = Gateway::Web::ReadEventQuery(record->uri);
        if (query.filter.size() > record->uri.size()) __builtin_trap();
        const Gateway::Web::LogSliceQuery slice = Gateway::Web::ReadLogSliceQuery(record->uri);
        if (!slice.option && slice.position != 0) __builtin_trap();
        record->postProcessor = MHD_create_post_processor(connection, kPostBufferSize, &Field, record);
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        MHD_Result result = MHD_YES;
        if (record->postProcessor == nullptr) return MHD_NO;
        for (std::size_t at = 0; at < *upload_data_size && result == MHD_YES; at += pieceSize) {
            const std::size_t n = std::min(pieceSize, *upload_data_size - at);
            result = MHD_post_process(record->postProcessor, upload_data + at, n);
        }
        *upload_data_size = 0;
        return result;
    }
    CheckWidths(*record);
    static const char kPage[] = "ok";
    MHD_Response* response =
        MHD_create_response_from_buffer(sizeof kPage - 1, const_cast<char*>(kPage), MHD_RESPMEM_PERSISTENT);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Daemon* Daemon() {
    static MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
        nullptr, nullptr, &Answer, nullptr,  //
        MHD_OPTION_URI_LOG_CALLBACK, &Gateway::Web::uri_logger, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
        &Gateway::Web::request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION, &Gateway::Web::connection_notified,
        nullptr,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(5120), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(10), MHD_OPTION_END);
    if (daemon == nullptr) __builtin_trap();
    return daemon;
}

const char* const kContentTypes[] = {
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=AaB03x",
    "application/x-www-form-urlencoded; charset=UTF-8",
    "multipart/form-data; boundary=\"--x y\"",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    if (size > 16384) return 0;
    const std::string text = lumox::fuzz::Text(data, size);
    const std::size_t newline = text.find('\n');
    std::string target = text.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    // The request line stays one line with one target of visible characters, as HTTP has it.
    for (char& c : target)
        if (c <= ' ' || c > '~') c = '_';
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    pieceSize = 1 + (choice >> 2) * 4;

    MHD_Daemon* daemon = Daemon();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (MHD_add_connection(daemon, pair[1], reinterpret_cast<sockaddr*>(&peer), sizeof peer) != MHD_YES) {
        ::close(pair[0]);
        return 0;
    }
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: lumox\r\nContent-Type: " +
                                kContentTypes[choice & 3] + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(pair[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);
    // The answer, until the daemon closes the connection.
    char reply[4096];
    for (;;) {
        pollfd p{pair[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 20000);
        if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer
        if (ready <= 0) __builtin_trap();           // the daemon never closed it
        const ssize_t n = ::recv(pair[0], reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(pair[0]);
    return 0;
}
