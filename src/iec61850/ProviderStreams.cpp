// Data sets, reports, files, time and MMS access by name: the services whose requests or
// replies are streamed element by element.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "iec61850/ProviderTransport.h"

using mmsprov::Exchange;
using mmsprov::Fits;
using mmsprov::Given;
using mmsprov::PutText;
using mmsprov::SlotOf;
using mmsprov::TakeText;

namespace {

// The most text the daemon can send for one mms_read: each of its components' values.
const long kMmsReadTextMax = static_cast<long>(PROVIDER_LIST_MAX) * PROVIDER_TEXT_SIZE;

// Counts a null-terminated list whose texts all fit a list element; -1 when one does not, or
// is empty: its length 0 would end the list on the wire.
int CountList(const char* const* list) {
    // The walk stops only at the null pointer, so the caller must end the list with one. An empty
    // list gives 0, which callers accept.
    int count = 0;
    for (; list[count] != nullptr; ++count)
        if (list[count][0] == '\0' || !Fits(list[count], PROVIDER_NAME_SIZE)) return -1;
    return count;
}

// Clamps instead of overflowing: 2147483 seconds still give 2147483000 ms, while 2147484 give
// 0x7fffffff. Zero or a negative wait adds nothing to the slot's own time limit.
int WaitMs(int waitSeconds) {
    if (waitSeconds <= 0) return 0;
    return waitSeconds > 0x7fffffff / 1000 ? 0x7fffffff : waitSeconds * 1000;
}

// Services 80 and 81. The records come off the wire one at a time through one record buffer.
int Report(int service, int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // Refused before the exchange starts, so a bad count neither takes the lock nor puts a byte on
    // the stream.
    if (count < 0 || count > PROVIDER_REPORT_COUNT_MAX) return ERROR_ATTR;

    Exchange exchange(slot);
    const ReportRequest request{waitSeconds, count};
    exchange.SendInt(service);
    exchange.Send(&request, sizeof request, ERROR_WRITE_REQ_ATTR);
    ReportRecord record;
    // A count of 0 asks only whether there is something to fetch: one record comes back, its
    // status alone is used, and data stays untouched.
    if (count == 0) {
        // The daemon may hold this reply back for the requested wait, so the read limit is
        // lengthened by it.
        exchange.Receive(&record, sizeof record, WaitMs(waitSeconds));
        // The record is filled only if the exchange succeeded, so the transport result is checked
        // before the status is read.
        const int sent = exchange.Finish();
        if (sent != 0) return sent;
        if (moreData != nullptr) *moreData = record.status == 0 ? 1 : 0;
        return record.status;
    }

    int result = 0;
    bool copying = data != nullptr;
    // All count records are read, even without data or after a bad status, because unread ones
    // would be taken for the next request's reply. With count 3 and status 5 in the second record,
    // data[0] is filled, data[1] and data[2] stay as they were, and the result is 5.
    for (int i = 0; i < count && exchange.Receive(&record, sizeof record); ++i) {
        if (!copying) continue;
        if (record.status != 0) {
            result = record.status;
            copying = false;
        } else {
            memcpy(&data[i], &record.entry.data, sizeof data[i]);
        }
    }
    const int sent = exchange.Finish();
    if (sent != 0) return sent;
    // Taken from the last record. Here count is at least 1 and every read succeeded, so that
    // record is complete.
    if (moreData != nullptr) *moreData = record.entry.moreData;
    return data != nullptr ? result : 0;
}

// A decimal file size the daemon takes: 0 to 2 000 000; -1 otherwise.
long FileSize(const char* text) {
    // An empty text is refused first, since strtol would turn it into 0 with nothing left over.
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long size = strtol(text, &end, 10);
    // Trailing characters are refused too: "12" gives 12, "12k" gives -1.
    if (errno != 0 || *end != '\0' || size < 0 || size > PROVIDER_FILE_SIZE_MAX) return -1;
    return size;
}

}  // namespace

extern "C" {

int iec61850_createDataSet(int index, const char* reference, const char** members) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // The whole list is checked before anything is sent, because a request cannot be taken back
    // halfway through.
    if (!Given(reference, PROVIDER_NAME_SIZE) || members == nullptr || CountList(members) < 0) return ERROR_ATTR;
    Exchange exchange(slot);
    exchange.SendInt(SERVICE_CREATE_DATA_SET);
    exchange.SendCounted(reference);
    // Send results need no check in the loop: after the first failure the remaining sends do
    // nothing, and Finish returns that failure.
    for (const char** member = members; *member != nullptr; ++member) exchange.SendCounted(*member);
    // A zero length marks the end of the member list.
    exchange.SendInt(0);
    int32_t status = 0;
    exchange.ReceiveInt(&status);
    const int sent = exchange.Finish();
    return sent != 0 ? sent : status;
}

int iec61850_deleteDataSet(int index, const char* reference) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (!Given(reference, PROVIDER_NAME_SIZE)) return ERROR_ATTR;
    char body[PROVIDER_NAME_SIZE];
    // The record has a fixed size, so the whole field is sent; zero-filling keeps leftover stack
    // bytes out of it.
    PutText(body, sizeof body, reference);
    return mmsprov::StatusOf(slot, SERVICE_DELETE_DATA_SET, body, sizeof body);
}

int iec61850_report(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data) {
    return Report(SERVICE_REPORT, index, waitSeconds, moreData, count, data);
}

// Differs from iec61850_report only in the service code; arguments, record layout and results are
// the same.
int iec61850_reportMms(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data) {
    return Report(SERVICE_REPORT_MMS, index, waitSeconds, moreData, count, data);
}

int iec61850_reportQueueSize(int index) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    Exchange exchange(slot);
    exchange.SendInt(SERVICE_REPORT_QUEUE_SIZE);
    int32_t count = 0;
    exchange.ReceiveInt(&count);
    const int sent = exchange.Finish();
    return sent != 0 ? sent : count;
}

int iec61850_getFileAttributeValues(int index, const char* path, char* entry, int* moreFollows) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // A null path is allowed here and goes out as an all-zero field, unlike in the calls that use
    // Given.
    if (!Fits(path, PROVIDER_FILE_NAME_SIZE)) return ERROR_ATTR;
    char body[PROVIDER_FILE_NAME_SIZE];
    PutText(body, sizeof body, path);
    FileAttributeResponse reply;
    const int sent = requestConfirmation(slot, SERVICE_GET_FILE_ATTRIBUTE_VALUES, body, sizeof body, &reply,
                                         sizeof reply, 0);
    if (sent != 0) return sent;
    // Both outputs are filled whatever the reply's status is; entry needs room for sizeof
    // reply.entry bytes, terminator included.
    if (moreFollows != nullptr) *moreFollows = reply.moreFollows;
    if (entry != nullptr) TakeText(entry, reply.entry, sizeof reply.entry);
    return reply.status;
}

int iec61850_getFile(int index, const char* name, const char* size, char* content) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (!Given(name, PROVIDER_FILE_NAME_SIZE) || size == nullptr || content == nullptr) return ERROR_ATTR;
    const long bytes = FileSize(size);
    if (bytes < 0) return ERROR_ATTR;
    Exchange exchange(slot);
    exchange.SendInt(SERVICE_GET_FILE);
    exchange.SendCounted(name);
    exchange.SendInt(static_cast<int32_t>(bytes));
    int32_t status = 0;
    // The content follows only a zero status. Exactly the requested number of bytes is read
    // straight into the caller's buffer, without a terminator, so a read that breaks off can leave
    // it partly filled.
    if (exchange.ReceiveInt(&status) && status == 0) exchange.Receive(content, static_cast<int>(bytes));
    const int sent = exchange.Finish();
    return sent != 0 ? sent : status;
}

int iec61850_deleteFile(int index, const char* name) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (!Given(name, PROVIDER_FILE_NAME_SIZE)) return ERROR_ATTR;
    char body[PROVIDER_FILE_NAME_SIZE];
    PutText(body, sizeof body, name);
    return mmsprov::StatusOf(slot, SERVICE_DELETE_FILE, body, sizeof body);
}

int iec61850_getUtcTime(unsigned index, char* time) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (time == nullptr) return ERROR_ATTR;
    UtcTimeResponse reply;
    // This service has no body; the request is the service code alone.
    const int sent = requestConfirmation(slot, SERVICE_GET_UTC_TIME, nullptr, 0, &reply, sizeof reply, 0);
    if (sent != 0) return sent;
    // The caller's buffer keeps its old text when the daemon reports an error.
    if (reply.status == 0) TakeText(time, reply.time, sizeof reply.time);
    return reply.status;
}

int mms_read(int index, const char* prefix, const char** components, char* text) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (!Fits(prefix, PROVIDER_NAME_SIZE) || components == nullptr || text == nullptr || CountList(components) < 0)
        return ERROR_ATTR;
    Exchange exchange(slot);
    exchange.SendInt(SERVICE_MMS_READ);
    exchange.SendCounted(prefix);
    for (const char** component = components; *component != nullptr; ++component) exchange.SendCounted(*component);
    exchange.SendInt(0);
    int32_t status = 0;
    int32_t length = 0;
    if (exchange.ReceiveInt(&status)) exchange.ReceiveInt(&length);
    // The answer lands here first, so a read that breaks off leaves the caller's text unchanged.
    char answer[PROVIDER_NAME_SIZE];
    if (!exchange.Ok()) {
        // the reply did not arrive
    } else if (length < 0 || length > kMmsReadTextMax) {
        exchange.Break(ERROR_READ_CONF);  // no daemon sends this: the stream is out of step
    } else if (length >= PROVIDER_NAME_SIZE) {
        // A length equal to PROVIDER_NAME_SIZE is already too long, as the terminator needs a
        // byte. The bytes are read and dropped and the failure is recorded without shutting the
        // stream down.
        if (exchange.Drain(length)) exchange.Fail(ERROR_ANSWER_TOO_LONG);  // in step for the next request
    } else if (exchange.Receive(answer, length)) {
        // Runs for any status, so text can be filled while the call returns an error; length 0
        // gives an empty text. The caller's buffer must hold PROVIDER_NAME_SIZE bytes.
        memcpy(text, answer, static_cast<size_t>(length));
        text[length] = '\0';
    }
    const int sent = exchange.Finish();
    return sent != 0 ? sent : status;
}

int mms_write(int index, const char* prefix, const char** components, char** values, char** results) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (!Fits(prefix, PROVIDER_NAME_SIZE) || components == nullptr || values == nullptr) return ERROR_ATTR;
    const int count = CountList(components);
    if (count < 0 || count > PROVIDER_MMS_WRITE_MAX) return ERROR_ATTR;
    // The values are matched to the components by position, so the array needs at least count
    // entries, none of them null.
    for (int i = 0; i < count; ++i)
        if (!Given(values[i], PROVIDER_NAME_SIZE)) return ERROR_ATTR;

    Exchange exchange(slot);
    exchange.SendInt(SERVICE_MMS_WRITE);
    exchange.SendCounted(prefix);
    for (int i = 0; i < count; ++i) {
        exchange.SendCounted(components[i]);
        exchange.SendCounted(values[i]);
    }
    exchange.SendInt(0);
    int32_t status = 0;
    exchange.ReceiveInt(&status);
    // Only a nonzero status is followed by a counted error text. It must be read before the result
    // fields, which come after it.
    if (exchange.Ok() && status != 0) {
        int32_t length = 0;
        char error[PROVIDER_NAME_SIZE];
        if (!exchange.ReceiveInt(&length)) {
            // the reply broke off
        } else if (length < 0 || length >= PROVIDER_NAME_SIZE) {
            exchange.Break(ERROR_READ_CONF);  // out of step
        } else if (exchange.Receive(error, length) && count > 0) {
            // The error text replaces the first value, so values[0] must be writable and hold
            // PROVIDER_NAME_SIZE bytes. With no components the text is read and dropped.
            memcpy(values[0], error, static_cast<size_t>(length));
            values[0][length] = '\0';
        }
    }
    // Takes the results the caller has no buffer for; their bytes still have to leave the stream.
    char scratch[PROVIDER_TEXT_SIZE];
    // One fixed-size field per component is read, also after a nonzero status.
    for (int i = 0; i < count && exchange.Ok(); ++i) {
        char* result = results != nullptr && results[i] != nullptr ? results[i] : scratch;
        // The field is received whole, so each result buffer must hold PROVIDER_TEXT_SIZE bytes;
        // the last one becomes the terminator.
        if (exchange.Receive(result, PROVIDER_TEXT_SIZE)) result[PROVIDER_TEXT_SIZE - 1] = '\0';
    }
    const int sent = exchange.Finish();
    return sent != 0 ? sent : status;
}

}  // extern "C"
