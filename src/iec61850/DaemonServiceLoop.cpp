/*
 * Serves one connection, a request at a time. ServeNext reads a request into request_, lets a
 * handler fill reply_, writes the reply and tells Run whether to go on. Both members are reused
 * for each request, so a reply has to be written before the next read. A request that needs the
 * IED while the session has no client gets a failure reply from FailedReply, laid out as its
 * service requires.
 */
#include "iec61850/DaemonServiceLoop.h"

#include "iec61850/DaemonHandlers.h"

#include <cstring>

namespace Gateway::Provider {

namespace {

using Handler = void (*)(Session&, const Request&, Reply&);

// The handlers of the services that need the IED.
Handler HandlerOf(int32_t service) {
    // ServeNext calls the result without a null check, so a service added to the request table
    // needs a case here unless ServeNext handles it itself.
    switch (service) {
        case SERVICE_TEST: return ServeTest;
        case SERVICE_GET_SERVER_DIRECTORY: return ServeServerDirectory;
        case SERVICE_GET_LOGICAL_DEVICE_DIRECTORY: return ServeLogicalDeviceDirectory;
        case SERVICE_GET_LOGICAL_NODE_DIRECTORY: return ServeLogicalNodeDirectory;
        case SERVICE_GET_DATA_VALUES: return ServeGetDataValues;
        case SERVICE_SET_DATA_VALUES: return ServeSetDataValues;
        case SERVICE_GET_DATA_DEFINITION: return ServeGetDataDefinition;
        case SERVICE_CREATE_DATA_SET: return ServeCreateDataSet;
        case SERVICE_DELETE_DATA_SET: return ServeDeleteDataSet;
        case SERVICE_GET_DATA_SET_DIRECTORY: return ServeDataSetDirectory;
        case SERVICE_REPORT: case SERVICE_REPORT_MMS: return ServeReport;
        case SERVICE_GET_FILE_ATTRIBUTE_VALUES: return ServeFileAttributes;
        case SERVICE_GET_FILE: return ServeGetFile;
        case SERVICE_DELETE_FILE: return ServeDeleteFile;
        case SERVICE_MMS_READ: return ServeMmsRead;
        case SERVICE_MMS_WRITE: return ServeMmsWrite;
        default: return nullptr;
    }
}

void PutStatus(int32_t status, Reply& reply) { reply.Put(status); }

}  // namespace

void PutField(char* field, size_t size, const char* text) {
    // With size 0, size - 1 would wrap round to a huge length.
    if (size == 0) return;
    const size_t length = strnlen(text, size - 1);
    std::memcpy(field, text, length);
    // Zeroes the whole rest, so the field is terminated and carries no leftover bytes. In a field
    // of 8, "abc" is followed by five zeros, and a text of ten characters is cut to seven and one
    // zero.
    std::memset(field + length, 0, size - length);
}

void FailedReply(const Request& r, int32_t status, const char* text, Reply& reply) {
    switch (r.service) {
        case SERVICE_GET_SERVER_DIRECTORY: case SERVICE_GET_LOGICAL_DEVICE_DIRECTORY:
        case SERVICE_GET_LOGICAL_NODE_DIRECTORY: case SERVICE_GET_DATA_SET_DIRECTORY: {
            DirectoryResponse response{};
            response.status = status;
            reply.Put(response);
            return;
        }
        case SERVICE_GET_DATA_VALUES: case SERVICE_SET_DATA_VALUES: case SERVICE_GET_DATA_DEFINITION: {
            TextResponse response{};
            response.status = status;
            PutField(response.text, text);
            reply.Put(response);
            return;
        }
        case SERVICE_REPORT: case SERVICE_REPORT_MMS: {
            // The reply has as many records as were asked for, with the status at the start of the
            // first one only. A count of 3 gives three records, a count of 0 still gives one, so
            // the status has a place.
            const int count = r.report.count > 0 ? r.report.count : 1;
            char* records = reply.Grow(sizeof(ReportRecord) * static_cast<size_t>(count));
            std::memcpy(records, &status, sizeof status);
            return;
        }
        case SERVICE_GET_FILE_ATTRIBUTE_VALUES: {
            FileAttributeResponse response{};
            response.status = status;
            reply.Put(response);
            return;
        }
        case SERVICE_MMS_READ: case SERVICE_MMS_WRITE: {
            // The length is that of the text without a terminating 0, and none is sent.
            const int32_t length = static_cast<int32_t>(strnlen(text, PROVIDER_NAME_SIZE - 1));
            reply.Put(status);
            reply.Put(length);
            reply.PutBytes(text, static_cast<size_t>(length));
            // A write is answered with one more text field for each component kept: two components
            // add two fields of PROVIDER_TEXT_SIZE bytes with the same text. Components dropped
            // while reading get none.
            if (r.service == SERVICE_MMS_WRITE)
                for (size_t i = 0; i < r.elements.size(); ++i) PutField(reply.Grow(PROVIDER_TEXT_SIZE), PROVIDER_TEXT_SIZE, text);
            return;
        }
        // The remaining services are answered with the bare status.
        default: PutStatus(status, reply); return;
    }
}

bool ServiceLoop::ServeNext() {
    DaemonLog& log = session_.log;
    const ReadOutcome outcome = ReadRequest(stream_, request_, log);
    // A peer that leaves a request half sent does not hold the connection's child.
    if (stream_.TimedOut()) log.Line("ERROR request not complete in time, the connection ends\n");
    // Nothing is written here, since the request was not read whole and the reason is already
    // logged.
    if (outcome == ReadOutcome::End) return false;
    reply_.Clear();
    const int32_t service = request_.service;
    bool goOn = true;
    switch (service) {
        // The services named in this switch run without a client; associate has to, as it comes
        // before there is one.
        case SERVICE_ASSOCIATE: ServeAssociate(session_, request_, reply_); break;
        case SERVICE_RELEASE:
            ServeRelease(session_, request_, reply_);
            goOn = false;
            break;
        case SERVICE_GET_UTC_TIME: ServeUtcTime(session_, request_, reply_); break;
        case SERVICE_REPORT_QUEUE_SIZE: ServeReportQueueSize(session_, request_, reply_); break;
        default:
            if (session_.Client() == nullptr) {
                // Nothing to ask before an association was tried.
                log.Line("ERROR %s before association, status = %d\n", ServiceName(service), Status::kNotConnected);
                FailedReply(request_, Status::kNotConnected, "Error=Server not connected", reply_);
            } else {
                HandlerOf(service)(session_, request_, reply_);
            }
            break;
    }
    // Looked at after the handler has run, so its reply is still written before the connection
    // ends.
    if (session_.Broken()) goOn = false;
    if (!reply_.None()) {
        const size_t written = stream_.WriteAll(reply_.Data(), reply_.Size());
        // After a partial reply the client could no longer tell where the next one starts, so the
        // connection ends.
        if (written != reply_.Size()) {
            if (WriteErrorNamesService(service)) log.Line("ERROR %s", ServiceName(service));
            else log.Line("ERROR");
            log.More(" write service response size %d != %d\n", static_cast<int>(written), static_cast<int>(reply_.Size()));
            return false;
        }
    }
    stream_.RequestServed();
    // A request whose list broke off has been answered by now, but the stream cannot be read
    // further.
    return goOn && !request_.endAfterReply;
}

// The flag is checked between requests, so a request already being handled is finished first. It
// may be set by a signal handler, hence volatile sig_atomic_t; with null the loop ends only
// through ServeNext.
void ServiceLoop::Run(const volatile sig_atomic_t* stop) {
    while (ServeNext()) {
        if (stop != nullptr && *stop != 0) break;
    }
}

}  // namespace Gateway::Provider
