// The records of the HTTP daemon's requests: made when a request's URI is logged, freed when the
// request completes, or with its connection when the daemon refused the request before its
// handler.
#include "web/HttpDaemon.h"
#include "web/HttpRequest.h"

#include <strings.h>

#include <exception>
#include <new>

namespace Gateway::Web {

namespace {

// What a connection keeps: the record of its current request while the daemon has not handed it
// to request_completed.
struct ConnectionSlot {
    ConnectionInfo* record = nullptr;
};

ConnectionSlot* SlotOf(MHD_Connection* connection) {
    if (connection == nullptr) return nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<ConnectionSlot*>(info->socket_context);
}

}  // namespace

void* uri_logger(void*, const char* uri, MHD_Connection* connection) {
    auto* record = new (std::nothrow) ConnectionInfo;
    if (record != nullptr && uri != nullptr) {
        try {
            record->uri = uri;
        } catch (const std::exception&) {
            delete record;
            record = nullptr;
        }
    }
    if (ConnectionSlot* slot = SlotOf(connection)) {
        delete slot->record;  // a request the daemon refused before its handler
        slot->record = record;
    }
    return record;
}

MHD_Result header_iterator(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (key != nullptr && value != nullptr && strcasecmp(key, "Authorization") == 0)
        read_opaque(*static_cast<ConnectionInfo*>(cls), value);
    return MHD_YES;
}

void request_completed(void*, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    auto* record = static_cast<ConnectionInfo*>(*con_cls);
    if (ConnectionSlot* slot = SlotOf(connection); slot != nullptr && slot->record == record) slot->record = nullptr;
    delete record;
    *con_cls = nullptr;
}

void connection_notified(void*, MHD_Connection*, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socket_context = new (std::nothrow) ConnectionSlot;
        return;
    }
    auto* slot = static_cast<ConnectionSlot*>(*socket_context);
    if (slot != nullptr) delete slot->record;
    delete slot;
    *socket_context = nullptr;
}

}  // namespace Gateway::Web
