// Directories, data values, control blocks and controls: the fixed-record services.
#include <stdio.h>
#include <string.h>

#include "iec61850/ProviderTransport.h"

using mmsprov::Fits;
using mmsprov::Given;
using mmsprov::PutText;
using mmsprov::SlotOf;
using mmsprov::TakeText;

namespace {

// The outputs of a directory reply: untouched on a failed exchange or a status other than 0.
int DeliverEntry(int sent, const DirectoryResponse& reply, int* moreFollows, char* entry) {
    // The transport result comes first: after a failed exchange reply holds nothing usable,
    // because Directory passes it in uninitialised.
    if (sent != 0) return sent;
    if (reply.status != 0) return reply.status;
    // A caller may pass a null moreFollows when it wants just one entry. The entry pointer has no
    // such guard here, so each public directory function rejects a null one beforehand.
    if (moreFollows != nullptr) *moreFollows = reply.moreFollows;
    TakeText(entry, reply.entry, sizeof reply.entry);
    return 0;
}

// Shared tail of the four directory services. It expects a slot already resolved by SlotOf and a
// body already checked and filled, and it returns the exchange error or the daemon's status
// through DeliverEntry.
int Directory(ConnectionSlot* slot, int service, const void* body, int bodyLength, int* moreFollows, char* entry) {
    DirectoryResponse reply;
    const int sent = requestConfirmation(slot, service, body, bodyLength, &reply, sizeof reply, 0);
    return DeliverEntry(sent, reply, moreFollows, entry);
}

// Checks the address of a data request after the function's own first output.
int CheckAddress(const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                 const char* reference, const char* secondReference) {
    // secondReference goes through Fits instead of Given because the request allows it to be
    // empty. The sizes count the terminator: PROVIDER_FC_SIZE is 4, so "ST" fits and a
    // four-character constraint gives ERROR_ATTR.
    if (!Given(logicalDevice, PROVIDER_NAME_SIZE) || !Given(logicalNode, PROVIDER_NAME_SIZE) ||
        !Given(functionalConstraint, PROVIDER_FC_SIZE) || !Given(reference, PROVIDER_NAME_SIZE) ||
        !Fits(secondReference, PROVIDER_NAME_SIZE))
        return ERROR_ATTR;
    return 0;
}

// Call it after CheckAddress has passed. The callers declare their record without an initialiser
// and send it whole, so a field added to DataRequest has to be set here too. Reads pass a bare
// DataRequest, writes the one embedded at the start of DataWriteRequest.
void FillRequest(DataRequest* request, const char* logicalDevice, const char* logicalNode,
                 const char* functionalConstraint, const char* reference, const char* secondReference) {
    PutText(request->logicalDevice, sizeof request->logicalDevice, logicalDevice);
    PutText(request->logicalNode, sizeof request->logicalNode, logicalNode);
    PutText(request->functionalConstraint, sizeof request->functionalConstraint, functionalConstraint);
    PutText(request->reference, sizeof request->reference, reference);
    PutText(request->secondReference, sizeof request->secondReference, secondReference);
}

// Services 40 and 43; *replied tells whether the reply arrived.
int ReadText(int service, int index, const char* logicalDevice, const char* logicalNode,
             const char* functionalConstraint, const char* reference, const char* secondReference, char* text,
             TextResponse* reply, bool* replied) {
    *replied = false;
    ConnectionSlot* slot = nullptr;
    // The index is judged before the arguments, so a call with both a bad slot and a null text
    // reports the slot error.
    int result = SlotOf(index, &slot);
    if (result != 0) return result;
    // text is checked here but not written. The copy is left to the callers, because they differ
    // on whether a reply with a failure status still delivers its text.
    if (text == nullptr) return ERROR_ATTR;
    result = CheckAddress(logicalDevice, logicalNode, functionalConstraint, reference, secondReference);
    if (result != 0) return result;
    DataRequest request;
    FillRequest(&request, logicalDevice, logicalNode, functionalConstraint, reference, secondReference);
    // A nonzero result means the exchange itself failed. *replied then stays false, which tells
    // the caller not to read its uninitialised reply.
    result = requestConfirmation(slot, service, &request, sizeof request, reply, sizeof *reply, 0);
    if (result != 0) return result;
    *replied = true;
    // This can be nonzero although *replied is true: the daemon answered, but with a failure. The
    // return value alone does not separate the two cases, hence the flag.
    return reply->status;
}

// Service 41: value is sent and, when the reply arrived, receives its text.
int WriteText(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
              const char* reference, const char* secondReference, char* value, bool* replied) {
    *replied = false;
    ConnectionSlot* slot = nullptr;
    int result = SlotOf(index, &slot);
    if (result != 0) return result;
    // value is input and output at once. Its buffer needs the full 4096 bytes even when the text
    // sent is as short as "1", since the reply's text is copied over it.
    if (!Given(value, PROVIDER_TEXT_SIZE)) return ERROR_ATTR;
    result = CheckAddress(logicalDevice, logicalNode, functionalConstraint, reference, secondReference);
    if (result != 0) return result;
    DataWriteRequest request;
    FillRequest(&request.request, logicalDevice, logicalNode, functionalConstraint, reference, secondReference);
    PutText(request.value, sizeof request.value, value);
    TextResponse reply;
    // The request has a fixed length whatever the value: 2052 bytes of address plus 4096 of text,
    // 6148 in all.
    result = requestConfirmation(slot, SERVICE_SET_DATA_VALUES, &request, sizeof request, &reply, sizeof reply, 0);
    if (result != 0) return result;
    *replied = true;
    // Copied before the status is looked at, so the text arrives with a failure as well. Control
    // depends on this to get the daemon's error text.
    TakeText(value, reply.text, sizeof reply.text);
    return reply.status;
}

// Select with value, operate and cancel: the control value's structure with origin category 2,
// identification 11 11 and control number 0, written to the attribute.
int Control(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
            const char* reference, const char* attribute, char* controlValue, const char* time, const char* test,
            const char* check, bool withCheck) {
    ConnectionSlot* slot = nullptr;
    // Looked up only so that a bad index outranks ERROR_ATTR, as in the other services; WriteText
    // resolves the slot again for the exchange.
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // These pointers go straight into "%s", where a null would be undefined behaviour. check is
    // required only when it is formatted; cancel passes null for it.
    if (controlValue == nullptr || time == nullptr || test == nullptr || (withCheck && check == nullptr))
        return ERROR_ATTR;
    // Full reply size, because WriteText overwrites this buffer with the reply's text. Working on
    // a local copy also keeps the caller's controlValue intact until the outcome is known.
    char value[PROVIDER_TEXT_SIZE];
    // With controlValue "true", time "T", test "false" and check "00" the text is
    // {true,{2,'1111'},+0,T,false,00}; cancel's ends after false. The arguments are inserted as
    // they are, so each must already be a valid value text.
    const int length = withCheck
                           ? snprintf(value, sizeof value, "{%s,{2,'1111'},+0,%s,%s,%s}", controlValue, time, test, check)
                           : snprintf(value, sizeof value, "{%s,{2,'1111'},+0,%s,%s}", controlValue, time, test);
    // snprintf returns the length the whole text would need, so 4096 or more means it was cut. The
    // call is refused then, because a truncated structure must not reach the device; 4095
    // characters still pass.
    if (length < 0 || length >= static_cast<int>(sizeof value)) return ERROR_ATTR;
    bool replied = false;
    // The address is validated inside WriteText. The attribute name travels as the second
    // reference, below the control object named by reference.
    const int status = WriteText(index, logicalDevice, logicalNode, functionalConstraint, reference, attribute, value,
                                 &replied);
    // Only a daemon failure replaces controlValue. Without a reply, value still holds the
    // structure built above, and copying it would hand that back as an error text. On success the
    // caller keeps its input and can reuse it, for example to operate after a select. The caller's
    // buffer must have room for a reply text of up to 4096 bytes.
    if (status != 0 && replied) strcpy(controlValue, value);
    return status;
}

}  // namespace

extern "C" {

int iec61850_getServerDirectory(int index, int directoryClass, int* moreFollows, char* entry) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (entry == nullptr) return ERROR_ATTR;
    // An int32_t copy gives the body its four-byte wire width. The class is passed on without a
    // range check.
    const int32_t body = directoryClass;
    return Directory(slot, SERVICE_GET_SERVER_DIRECTORY, &body, sizeof body, moreFollows, entry);
}

int iec61850_getLogicalDeviceDirectory(int index, const char* logicalDevice, int* moreFollows, char* entry) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    if (entry == nullptr || !Given(logicalDevice, PROVIDER_NAME_SIZE)) return ERROR_ATTR;
    // The whole 512-byte field is the body, however short the name, because the protocol fixes the
    // length for this service.
    char body[PROVIDER_NAME_SIZE];
    PutText(body, sizeof body, logicalDevice);
    return Directory(slot, SERVICE_GET_LOGICAL_DEVICE_DIRECTORY, body, sizeof body, moreFollows, entry);
}

int iec61850_getLogicalNodeDirectory(int index, const char* logicalDevice, const char* logicalNode, int acsiClass,
                                     const char* functionalConstraint, int* moreFollows, char* entry) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // The constraint is held to the looser Fits check, since an empty one asks for all
    // constraints. acsiClass is not checked here.
    if (entry == nullptr || !Given(logicalDevice, PROVIDER_NAME_SIZE) || !Given(logicalNode, PROVIDER_NAME_SIZE) ||
        !Fits(functionalConstraint, PROVIDER_FC_SIZE))
        return ERROR_ATTR;
    LogicalNodeDirectoryRequest request;
    PutText(request.logicalDevice, sizeof request.logicalDevice, logicalDevice);
    PutText(request.logicalNode, sizeof request.logicalNode, logicalNode);
    request.acsiClass = acsiClass;
    PutText(request.functionalConstraint, sizeof request.functionalConstraint, functionalConstraint);
    return Directory(slot, SERVICE_GET_LOGICAL_NODE_DIRECTORY, &request, sizeof request, moreFollows, entry);
}

int iec61850_getDataSetDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                 const char* dataSetName, int* moreFollows, char* entry) {
    ConnectionSlot* slot = nullptr;
    const int found = SlotOf(index, &slot);
    if (found != 0) return found;
    // Only the data set name has to pass Given. A name of the form "@..." belongs to the
    // association, so the device and node need not carry anything for it.
    if (entry == nullptr || !Given(dataSetName, PROVIDER_NAME_SIZE) || !Fits(logicalDevice, PROVIDER_NAME_SIZE) ||
        !Fits(logicalNode, PROVIDER_NAME_SIZE))
        return ERROR_ATTR;
    DataSetDirectoryRequest request;
    PutText(request.logicalDevice, sizeof request.logicalDevice, logicalDevice);
    PutText(request.logicalNode, sizeof request.logicalNode, logicalNode);
    PutText(request.dataSetName, sizeof request.dataSetName, dataSetName);
    return Directory(slot, SERVICE_GET_DATA_SET_DIRECTORY, &request, sizeof request, moreFollows, entry);
}

int iec61850_getDataValues(int index, const char* logicalDevice, const char* logicalNode,
                           const char* functionalConstraint, const char* reference, const char* secondReference,
                           char* text) {
    TextResponse reply;
    bool replied = false;
    const int status = ReadText(SERVICE_GET_DATA_VALUES, index, logicalDevice, logicalNode, functionalConstraint,
                                reference, secondReference, text, &reply, &replied);
    // Delivered whatever the daemon's status, so text may hold an error text when the return value
    // is nonzero. If a check or the exchange failed, text keeps its earlier content.
    if (replied) TakeText(text, reply.text, sizeof reply.text);
    return status;
}

int iec61850_setDataValues(int index, const char* logicalDevice, const char* logicalNode,
                           const char* functionalConstraint, const char* reference, const char* secondReference,
                           char* value) {
    bool replied = false;
    // The flag is dropped because WriteText has already placed the reply's text in value. Without
    // a reply, value still holds what was to be sent.
    return WriteText(index, logicalDevice, logicalNode, functionalConstraint, reference, secondReference, value,
                     &replied);
}

int iec61850_getDataDefinition(int index, const char* logicalDevice, const char* logicalNode,
                               const char* functionalConstraint, const char* reference, const char* secondReference,
                               char* text) {
    TextResponse reply;
    bool replied = false;
    const int status = ReadText(SERVICE_GET_DATA_DEFINITION, index, logicalDevice, logicalNode, functionalConstraint,
                                reference, secondReference, text, &reply, &replied);
    // Stricter than iec61850_getDataValues: a failure status leaves text untouched, so the caller
    // gets the code but no error text.
    if (replied && status == 0) TakeText(text, reply.text, sizeof reply.text);
    return status;
}

int iec61850_getBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                           const char* secondReference, char* text) {
    // The control block calls are plain data reads and writes with a fixed functional constraint:
    // "BR" for buffered reports, "RP" for unbuffered ones, "GO" for GOOSE.
    return iec61850_getDataValues(index, logicalDevice, logicalNode, "BR", reference, secondReference, text);
}

int iec61850_setBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                           const char* secondReference, char* text) {
    // text is overwritten by the reply as in iec61850_setDataValues, so it needs 4096 bytes and
    // has to be refilled before the next write.
    return iec61850_setDataValues(index, logicalDevice, logicalNode, "BR", reference, secondReference, text);
}

int iec61850_getUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                           const char* secondReference, char* text) {
    return iec61850_getDataValues(index, logicalDevice, logicalNode, "RP", reference, secondReference, text);
}

int iec61850_setUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                           const char* secondReference, char* text) {
    return iec61850_setDataValues(index, logicalDevice, logicalNode, "RP", reference, secondReference, text);
}

int iec61850_getGocbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                           const char* secondReference, char* text) {
    // Cleared ahead of every check, so text is empty even after a bad index or a failed exchange.
    // The BR and RP reads leave the old content in those cases. A null text skips this and is
    // refused further down.
    if (text != nullptr) text[0] = '\0';
    return iec61850_getDataValues(index, logicalDevice, logicalNode, "GO", reference, secondReference, text);
}

int iec61850_select(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                    const char* reference, char* text) {
    if (text != nullptr) text[0] = '\0';
    // Selecting without a value is a read of the "SBO" attribute. Status 0 therefore says that the
    // read worked; what the device answered to the select is in text, which is cleared first so
    // that no stale answer can be taken for a new one.
    return iec61850_getDataValues(index, logicalDevice, logicalNode, functionalConstraint, reference, "SBO", text);
}

int iec61850_selectWithValue(int index, const char* logicalDevice, const char* logicalNode,
                             const char* functionalConstraint, const char* reference, char* controlValue,
                             const char* time, const char* test, const char* check) {
    // Same structure as operate, written to "SBOw" instead of "Oper". Both carry the same origin
    // and control number, so value, time, test and check are what a caller has to keep matching
    // between the two.
    return Control(index, logicalDevice, logicalNode, functionalConstraint, reference, "SBOw", controlValue, time,
                   test, check, true);
}

int iec61850_operate(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                     const char* reference, char* controlValue, const char* time, const char* test,
                     const char* check) {
    return Control(index, logicalDevice, logicalNode, functionalConstraint, reference, "Oper", controlValue, time,
                   test, check, true);
}

int iec61850_cancel(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                    const char* reference, char* controlValue, const char* time, const char* test) {
    // The structure for "Cancel" has no check element, so check is null and withCheck false; the
    // two must be changed together.
    return Control(index, logicalDevice, logicalNode, functionalConstraint, reference, "Cancel", controlValue, time,
                   test, nullptr, false);
}

}  // extern "C"
