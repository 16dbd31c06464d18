/*
 * Passes each operation on to one C function of the provider library and returns its result
 * untouched, so status codes reach the client exactly as the library gives them. The class keeps
 * no data of its own: the slot index that Associate delivers ties the later calls to a connection,
 * and the caller has to hold it. Nothing is checked, logged or retried here, so arguments must
 * already be valid for the library. LibraryProviderApi hands out the one instance that the process
 * shares.
 */
#include "iec61850/ClientProviderApi.h"

#include "iec61850/ProviderClient.h"

namespace Gateway::Protocol::Iec61850 {

// There is no guard against a second call; each one reaches the library.
int ProviderApi::Init() { return iec61850_init(); }

// size must be the real room behind text, as it is passed on unchecked.
void ProviderApi::Version(char* text, unsigned size) { iec61850_version(text, size); }

// The slot number comes back through index, while the return value is the status, so the two must
// not be mixed up.
int ProviderApi::Associate(const AssociateRecord* record, int* index) { return iec61850_associate(record, index); }

// The -1 of a client without a slot reaches the library as an index outside its table.
int ProviderApi::Release(int index) { return iec61850_release(static_cast<unsigned>(index)); }

// The library takes this index unsigned, so with a 32-bit unsigned a -1 arrives as 4294967295,
// just as in Release.
int ProviderApi::Test(int index) { return iec61850_test(static_cast<unsigned>(index)); }

// Here the index stays signed, so a -1 arrives as -1 and not as a large number.
int ProviderApi::SetIoLimit(int index, int ms) { return mmsprov_set_io_limit(index, ms); }

// No buffer size goes along with entry, here or in the other directory calls, so the caller must
// provide room for the longest entry the library can write.
int ProviderApi::GetServerDirectory(int index, int directoryClass, int* moreFollows, char* entry) {
    return iec61850_getServerDirectory(index, directoryClass, moreFollows, entry);
}

int ProviderApi::GetLogicalDeviceDirectory(int index, const char* logicalDevice, int* moreFollows, char* entry) {
    return iec61850_getLogicalDeviceDirectory(index, logicalDevice, moreFollows, entry);
}

// Takes both an ACSI class and a functional constraint. The strings around them are all plain char
// pointers, so the compiler does not notice two of them swapped; keep the order when changing a
// call.
int ProviderApi::GetLogicalNodeDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                         int acsiClass, const char* functionalConstraint, int* moreFollows,
                                         char* entry) {
    return iec61850_getLogicalNodeDirectory(index, logicalDevice, logicalNode, acsiClass, functionalConstraint,
                                            moreFollows, entry);
}

int ProviderApi::GetDataSetDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                     const char* dataSetName, int* moreFollows, char* entry) {
    return iec61850_getDataSetDirectory(index, logicalDevice, logicalNode, dataSetName, moreFollows, entry);
}

// The functional constraint comes before the reference, the same order as in SetDataValues and
// GetDataDefinition. text has no size argument and must be large enough for the answer.
int ProviderApi::GetDataValues(int index, const char* logicalDevice, const char* logicalNode,
                               const char* functionalConstraint, const char* reference, const char* secondReference,
                               char* text) {
    return iec61850_getDataValues(index, logicalDevice, logicalNode, functionalConstraint, reference,
                                  secondReference, text);
}

// value is written to as well as read, so pass a writable buffer with room for the answer, not a
// literal or the inside of a constant string.
int ProviderApi::SetDataValues(int index, const char* logicalDevice, const char* logicalNode,
                               const char* functionalConstraint, const char* reference, const char* secondReference,
                               char* value) {
    return iec61850_setDataValues(index, logicalDevice, logicalNode, functionalConstraint, reference, secondReference,
                                  value);
}

// Takes no control value, time, test or check, unlike SelectWithValue.
int ProviderApi::Select(int index, const char* logicalDevice, const char* logicalNode,
                        const char* functionalConstraint, const char* reference, char* text) {
    return iec61850_select(index, logicalDevice, logicalNode, functionalConstraint, reference, text);
}

int ProviderApi::SelectWithValue(int index, const char* logicalDevice, const char* logicalNode,
                                 const char* functionalConstraint, const char* reference, char* controlValue,
                                 const char* time, const char* test, const char* check) {
    return iec61850_selectWithValue(index, logicalDevice, logicalNode, functionalConstraint, reference, controlValue,
                                    time, test, check);
}

// Has exactly the parameters of SelectWithValue, so the same set of arguments can serve both steps
// of a control. As controlValue is overwritten by the answer, the value text must be written again
// before it is used for the next step.
int ProviderApi::Operate(int index, const char* logicalDevice, const char* logicalNode,
                         const char* functionalConstraint, const char* reference, char* controlValue,
                         const char* time, const char* test, const char* check) {
    return iec61850_operate(index, logicalDevice, logicalNode, functionalConstraint, reference, controlValue, time,
                            test, check);
}

// Has the parameters of Operate without the final check.
int ProviderApi::Cancel(int index, const char* logicalDevice, const char* logicalNode,
                        const char* functionalConstraint, const char* reference, char* controlValue, const char* time,
                        const char* test) {
    return iec61850_cancel(index, logicalDevice, logicalNode, functionalConstraint, reference, controlValue, time,
                           test);
}

// The -1 of a client without a slot reaches the library as an index outside its table.
int ProviderApi::GetUtcTime(int index, char* time) { return iec61850_getUtcTime(static_cast<unsigned>(index), time); }

int ProviderApi::GetDataDefinition(int index, const char* logicalDevice, const char* logicalNode,
                                   const char* functionalConstraint, const char* reference,
                                   const char* secondReference, char* text) {
    return iec61850_getDataDefinition(index, logicalDevice, logicalNode, functionalConstraint, reference,
                                      secondReference, text);
}

// Buffered and unbuffered blocks have separate library functions, and nothing here tells them
// apart: the caller must pick the method that fits the block. Neither takes a functional
// constraint.
int ProviderApi::GetBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                               const char* secondReference, char* text) {
    return iec61850_getBrcbValues(index, logicalDevice, logicalNode, reference, secondReference, text);
}

int ProviderApi::GetUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                               const char* secondReference, char* text) {
    return iec61850_getUrcbValues(index, logicalDevice, logicalNode, reference, secondReference, text);
}

// Because the answer replaces the text, a buffer used here cannot be sent a second time without
// being filled again.
int ProviderApi::SetBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                               const char* secondReference, char* text) {
    return iec61850_setBrcbValues(index, logicalDevice, logicalNode, reference, secondReference, text);
}

int ProviderApi::SetUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                               const char* secondReference, char* text) {
    return iec61850_setUrcbValues(index, logicalDevice, logicalNode, reference, secondReference, text);
}

// The list has no count, so without its terminating null pointer the library would read past the
// end.
int ProviderApi::MmsRead(int index, const char* prefix, const char** components, char* text) {
    return mms_read(index, prefix, components, text);
}

// values and results are arrays of writable buffers owned by the caller, who must keep them alive
// during the call.
int ProviderApi::MmsWrite(int index, const char* prefix, const char** components, char** values, char** results) {
    return mms_write(index, prefix, components, values, results);
}

int ProviderApi::CreateDataSet(int index, const char* reference, const char** members) {
    return iec61850_createDataSet(index, reference, members);
}

int ProviderApi::DeleteDataSet(int index, const char* reference) { return iec61850_deleteDataSet(index, reference); }

int ProviderApi::ReportQueueSize(int index) { return iec61850_reportQueueSize(index); }

int ProviderApi::Report(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data) {
    return iec61850_report(index, waitSeconds, moreData, count, data);
}

// Takes the same arguments as Report but goes to a different library function, so the two are easy
// to confuse.
int ProviderApi::ReportMms(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data) {
    return iec61850_reportMms(index, waitSeconds, moreData, count, data);
}

std::shared_ptr<ProviderApi> LibraryProviderApi() {
    // Built on the first call, and the language makes that first call thread-proof. The static
    // keeps a reference, so the instance outlives any client that drops its own pointer.
    static const std::shared_ptr<ProviderApi> library = std::make_shared<ProviderApi>();
    return library;
}

}  // namespace Gateway::Protocol::Iec61850
