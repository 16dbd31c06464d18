/*
 * Turns the bytes of a connection into one filled Request. ReadRequest takes the service code,
 * looks it up in kServices, and then either hands over to a reader of counted strings or reads a
 * fixed body straight into the field that BodyOf picks. The table, BodyOf and the switch in
 * ReadRequest have to agree on a service: the table gives the size, BodyOf the place. Bytes are
 * consumed strictly in order, so once a length is refused the position in the stream is lost, and
 * the connection ends at once or after one reply.
 */
#include "iec61850/DaemonRequests.h"

#include <cstring>

namespace Gateway::Provider {

namespace {

struct ServiceInfo {
    int32_t code;
    const char* name;
    size_t bodySize;        // fixed body; 0 for none or a streamed one
    bool namedReadError;    // "ERROR <name> read service indication size ..."
    bool namedWriteError;   // "ERROR <name> write service response size ..."
};

// Looked up by code, so the order of the rows does not matter. A row with a bodySize above 0 needs
// a case in BodyOf whose target holds that many bytes; a streamed service keeps 0 here and needs a
// case in ReadRequest, or its body would be taken for the next service code.
const ServiceInfo kServices[] = {
    {SERVICE_ASSOCIATE, "associate", sizeof(AssociateRecord), false, false},
    {SERVICE_RELEASE, "release", 0, false, false},
    {SERVICE_TEST, "test", 0, false, false},
    {SERVICE_GET_SERVER_DIRECTORY, "getServerDirectory", sizeof(int32_t), true, false},
    {SERVICE_GET_LOGICAL_DEVICE_DIRECTORY, "getLogicalDeviceDirectory", PROVIDER_NAME_SIZE, true, true},
    {SERVICE_GET_LOGICAL_NODE_DIRECTORY, "getLogicalNodeDirectory", sizeof(LogicalNodeDirectoryRequest), true, true},
    {SERVICE_GET_DATA_VALUES, "getDataValue", sizeof(DataRequest), true, true},
    {SERVICE_SET_DATA_VALUES, "setDataValue", sizeof(DataWriteRequest), true, true},
    {SERVICE_GET_DATA_DEFINITION, "getDataDefinition", sizeof(DataRequest), true, true},
    {SERVICE_CREATE_DATA_SET, "createDataSet", 0, false, true},
    {SERVICE_DELETE_DATA_SET, "deleteDataSet", PROVIDER_NAME_SIZE, true, true},
    {SERVICE_GET_DATA_SET_DIRECTORY, "getDataSetDirectory", sizeof(DataSetDirectoryRequest), true, true},
    {SERVICE_REPORT, "report", sizeof(ReportRequest), true, true},
    {SERVICE_REPORT_MMS, "report (mms)", sizeof(ReportRequest), true, true},
    {SERVICE_GET_FILE_ATTRIBUTE_VALUES, "getFileAttributeValues", PROVIDER_FILE_NAME_SIZE, true, true},
    {SERVICE_GET_FILE, "getFile", 0, false, true},
    {SERVICE_DELETE_FILE, "deleteFile", PROVIDER_FILE_NAME_SIZE, true, true},
    {SERVICE_GET_UTC_TIME, "getUtcTime", 0, false, false},
    {SERVICE_MMS_READ, "mms_read", 0, false, true},
    {SERVICE_MMS_WRITE, "mms_write", 0, false, true},
    {SERVICE_REPORT_QUEUE_SIZE, "reportQueueSize", 0, false, false},
};

// The result points into the static table, so it stays valid and must not be freed; null means an
// unknown code.
const ServiceInfo* Find(int32_t code) {
    for (const auto& s : kServices)
        if (s.code == code) return &s;
    return nullptr;
}

// ReadRequest writes bodySize raw bytes to this address. For getDataValue that is
// sizeof(DataRequest) into data.request, for setDataValue sizeof(DataWriteRequest) into the whole
// of data. Null is reached only for codes whose bodySize is 0, and ReadRequest returns before
// asking for those.
void* BodyOf(Request& r) {
    switch (r.service) {
        case SERVICE_ASSOCIATE: return &r.associate;
        case SERVICE_GET_SERVER_DIRECTORY: return &r.directoryClass;
        case SERVICE_GET_LOGICAL_DEVICE_DIRECTORY: case SERVICE_DELETE_DATA_SET: return r.name;
        case SERVICE_GET_LOGICAL_NODE_DIRECTORY: return &r.nodeDirectory;
        case SERVICE_GET_DATA_VALUES: case SERVICE_GET_DATA_DEFINITION: return &r.data.request;
        case SERVICE_SET_DATA_VALUES: return &r.data;
        case SERVICE_GET_DATA_SET_DIRECTORY: return &r.dataSetDirectory;
        case SERVICE_REPORT: case SERVICE_REPORT_MMS: return &r.report;
        case SERVICE_GET_FILE_ATTRIBUTE_VALUES: case SERVICE_DELETE_FILE: return r.fileName;
        default: return nullptr;
    }
}

// Takes the array by reference so that N is its real size; a plain pointer would not compile here.
template <size_t N>
void Cut(char (&field)[N]) { field[N - 1] = '\0'; }

// Every text field of a fixed body ends at its last byte at the latest.
void CutTexts(Request& r) {
    // All fields are cut whatever the service was. For a field the request did not fill, this only
    // sets its last byte to 0 again.
    Cut(r.name);
    Cut(r.fileName);
    Cut(r.nodeDirectory.logicalDevice);
    Cut(r.nodeDirectory.logicalNode);
    Cut(r.nodeDirectory.functionalConstraint);
    DataRequest& d = r.data.request;
    Cut(d.logicalDevice);
    Cut(d.logicalNode);
    Cut(d.functionalConstraint);
    Cut(d.reference);
    Cut(d.secondReference);
    Cut(r.data.value);
    Cut(r.dataSetDirectory.logicalDevice);
    Cut(r.dataSetDirectory.logicalNode);
    Cut(r.dataSetDirectory.dataSetName);
}

// Reads the counted strings of one streamed request, with the log texts of its service.
class CountedReader {
public:
    // Both texts are formats with two %d: shortText gets the bytes read and the bytes wanted,
    // longText the length and the limit.
    CountedReader(ByteStream& in, DaemonLog& log, const char* shortText, const char* longText)
        : in_(in), log_(log), shortText_(shortText), longText_(longText) {}

    enum class Got { Text, EndOfList, Broken };

    // One counted string of at most limit - 1 bytes; a length of 0 is the end of a list.
    Got Next(std::string& text, int32_t limit) {
        int32_t length = 0;
        // The length is copied as it lies in memory, so both ends must use the same byte order.
        size_t got = in_.ReadAll(&length, sizeof length);
        if (got != sizeof length) {
            log_.Line(shortText_, static_cast<int>(got), static_cast<int>(sizeof length));
            return Got::Broken;
        }
        if (length == 0) return Got::EndOfList;
        // A length equal to the limit is refused too, which leaves room for a terminating 0 in a
        // buffer of limit bytes. The announced bytes stay unread, so the caller cannot go on with
        // this stream.
        if (length >= limit) {
            log_.Line(longText_, length, limit);
            return Got::Broken;
        }
        if (length < 0) {
            // A length no client sends: the stream cannot be trusted any further.
            log_.Line("ERROR length %d < 0\n", length);
            return Got::Broken;
        }
        // The text is resized before the read, so after a short read it holds a partly filled
        // string that callers must not use.
        text.resize(static_cast<size_t>(length));
        got = in_.ReadAll(text.data(), text.size());
        if (got != text.size()) {
            log_.Line(shortText_, static_cast<int>(got), length);
            return Got::Broken;
        }
        return Got::Text;
    }

    // The counted string in front of a list: a length of 0 is an empty text. False when broken.
    bool Head(std::string& text, int32_t limit) {
        const Got got = Next(text, limit);
        // Next leaves the text untouched when the length is 0, so the caller's old content would
        // otherwise pass as the head.
        if (got == Got::EndOfList) text.clear();
        return got != Got::Broken;
    }

private:
    // Only references are held and no bytes are buffered, so several readers can take turns on one
    // stream.
    ByteStream& in_;
    DaemonLog& log_;
    const char* shortText_;
    const char* longText_;
};

// Reads list elements until the terminating 0; keeps at most max of them (pairs for a write).
void ReadList(CountedReader& reader, Request& r, size_t max, bool pairs) {
    std::string element, value;
    for (;;) {
        const auto got = reader.Next(element, PROVIDER_NAME_SIZE);
        if (got == CountedReader::Got::EndOfList) return;
        if (got == CountedReader::Got::Broken) {
            // The elements read so far are kept and answered; the flag makes the service loop end
            // after that reply, because the next bytes may lie in the middle of a string.
            r.endAfterReply = true;
            return;
        }
        if (pairs) {
            // The terminator stands where a component would; a value of length 0 is an empty text.
            // A pair whose value is broken is not taken.
            const auto gotValue = reader.Next(value, PROVIDER_NAME_SIZE);
            if (gotValue == CountedReader::Got::Broken) {
                r.endAfterReply = true;
                return;
            }
            // The string is reused between rounds, so without this an empty value would repeat
            // that of the pair before.
            if (gotValue == CountedReader::Got::EndOfList) value.clear();
        }
        // The limit is checked only after element and value have been read, which keeps the stream
        // in step up to the terminator. With max 2 and three pairs sent, the third is consumed but
        // not stored.
        if (r.elements.size() >= max) continue;  // read and dropped
        r.elements.push_back(element);
        // Pushed together with its element, so for a write values[i] belongs to elements[i] and
        // both lists have the same length.
        if (pairs) r.values.push_back(value);
    }
}

ReadOutcome ReadCreateDataSet(ByteStream& in, Request& r, DaemonLog& log) {
    // Two readers on the same stream, differing only in their log texts. A broken head ends the
    // connection without a reply, while a broken member still gets one.
    CountedReader head(in, log, "ERROR createDataSet dsRefSize %d != %d\n", "ERROR createDataSet dsRefSize  %d >= %d\n");
    if (!head.Head(r.head, PROVIDER_NAME_SIZE)) return ReadOutcome::End;
    CountedReader members(in, log, "ERROR createDataSet dsMemberRefSize %d != %d\n",
                          "ERROR createDataSet dsMemberRefSize  %d >= %d\n");
    ReadList(members, r, PROVIDER_LIST_MAX, false);
    return ReadOutcome::Request;
}

ReadOutcome ReadMmsAccess(ByteStream& in, Request& r, DaemonLog& log, bool write) {
    CountedReader reader(in, log, write ? "ERROR mms_write refSize %d != %d\n" : "ERROR mms_read ref size %d != %d\n",
                         write ? "ERROR mms_write size  %d >= %d\n" : "ERROR mms_read size  %d >= %d\n");
    // An empty prefix is allowed and does not end the list that follows.
    if (!reader.Head(r.head, PROVIDER_NAME_SIZE)) return ReadOutcome::End;
    ReadList(reader, r, write ? PROVIDER_MMS_WRITE_MAX : PROVIDER_LIST_MAX, write);
    return ReadOutcome::Request;
}

ReadOutcome ReadGetFile(ByteStream& in, Request& r, DaemonLog& log) {
    CountedReader reader(in, log, "ERROR getFile fileName size %d != %d\n", "ERROR getFile fileName size %d >= %d\n");
    std::string name;
    if (!reader.Head(name, PROVIDER_FILE_NAME_SIZE)) return ReadOutcome::End;
    // Head lets through at most PROVIDER_FILE_NAME_SIZE - 1 bytes, so the copy and the 0 behind it
    // fit the field.
    std::memcpy(r.fileName, name.data(), name.size());
    r.fileName[name.size()] = '\0';
    const size_t got = in.ReadAll(&r.fileSize, sizeof r.fileSize);
    if (got != sizeof r.fileSize) {
        log.Line("ERROR getFile userDataSize size %d != %d\n", static_cast<int>(got), static_cast<int>(sizeof r.fileSize));
        return ReadOutcome::End;
    }
    // Checked here so that later code can use fileSize as a size without a negative or oversized
    // value.
    if (r.fileSize < 0 || r.fileSize > PROVIDER_FILE_SIZE_MAX) {
        log.Line("ERROR getFile userDataSize %d outside 0 to %d\n", r.fileSize, PROVIDER_FILE_SIZE_MAX);
        return ReadOutcome::End;
    }
    return ReadOutcome::Request;
}

}  // namespace

const char* ServiceName(int32_t service) {
    const ServiceInfo* s = Find(service);
    return s ? s->name : nullptr;
}

bool WriteErrorNamesService(int32_t service) {
    const ServiceInfo* s = Find(service);
    return s && s->namedWriteError;
}

ReadOutcome ReadRequest(ByteStream& in, Request& r, DaemonLog& log) {
    // The loop passes the same Request each time, and ReadList appends, so elements of the last
    // request would otherwise be served again. The fixed bodies are not reset: a service
    // overwrites its own, and the others may still hold older data.
    r.head.clear();
    r.elements.clear();
    r.values.clear();
    r.endAfterReply = false;
    r.fileName[0] = '\0';
    r.fileSize = 0;

    const size_t got = in.ReadAll(&r.service, sizeof r.service);
    if (got != sizeof r.service) {
        log.Line("ERROR read service size %d != %d\n", static_cast<int>(got), static_cast<int>(sizeof r.service));
        return ReadOutcome::End;
    }
    const ServiceInfo* info = Find(r.service);
    if (info == nullptr) {
        log.Line("ERROR unknown service = %d\n", r.service);
        return ReadOutcome::End;
    }
    switch (r.service) {
        case SERVICE_CREATE_DATA_SET: return ReadCreateDataSet(in, r, log);
        case SERVICE_GET_FILE: return ReadGetFile(in, r, log);
        case SERVICE_MMS_READ: return ReadMmsAccess(in, r, log, false);
        case SERVICE_MMS_WRITE: return ReadMmsAccess(in, r, log, true);
        default: break;
    }
    // Release, test and the like consist of the code alone; waiting for a body here would block on
    // bytes that never come.
    if (info->bodySize == 0) return ReadOutcome::Request;
    const size_t body = in.ReadAll(BodyOf(r), info->bodySize);
    if (body != info->bodySize) {
        // The line is logged in two parts, since some services appear in it by name and others do
        // not; More continues what Line began.
        if (info->namedReadError) log.Line("ERROR %s", info->name);
        else log.Line("ERROR");
        log.More(" read service indication size %d != %d\n", static_cast<int>(body), static_cast<int>(info->bodySize));
        return ReadOutcome::End;
    }
    // The body arrives as raw bytes and may fill a text field to its end, so the cut has to come
    // before anything reads the fields as strings.
    CutTexts(r);
    // A count of 0 passes, as do the limits themselves; -1 or PROVIDER_REPORT_COUNT_MAX + 1 ends
    // the connection.
    if ((r.service == SERVICE_REPORT || r.service == SERVICE_REPORT_MMS) &&
        (r.report.count < 0 || r.report.count > PROVIDER_REPORT_COUNT_MAX)) {
        // The reply area holds 500 records, and the client promises to read exactly the count.
        log.Line("ERROR %s count %d outside 0 to %d\n", info->name, r.report.count, PROVIDER_REPORT_COUNT_MAX);
        return ReadOutcome::End;
    }
    return ReadOutcome::Request;
}

}  // namespace Gateway::Provider
