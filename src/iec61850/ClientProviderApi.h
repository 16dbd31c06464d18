#pragma once
// The IEC 61850 client's road to libmmsprov: one virtual operation per exported function the
// client calls, with the library's own arguments and results. The client holds one of these;
// the default forwards to the library, tests put a scripted one in its place.
#include <memory>

#include "iec61850/ProviderRecords.h"

namespace Gateway::Protocol::Iec61850 {

class ProviderApi {
public:
    virtual ~ProviderApi() = default;

    // Set-up and connection.
    virtual int Init();
    virtual void Version(char* text, unsigned size);
    virtual int Associate(const AssociateRecord* record, int* index);
    virtual int Release(int index);
    virtual int Test(int index);
    // Bounds each socket read and write of the slot to ms (0: the library's default again).
    virtual int SetIoLimit(int index, int ms);

    // Directories: one entry per call, repeated while *moreFollows is 1.
    virtual int GetServerDirectory(int index, int directoryClass, int* moreFollows, char* entry);
    virtual int GetLogicalDeviceDirectory(int index, const char* logicalDevice, int* moreFollows, char* entry);
    virtual int GetLogicalNodeDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                        int acsiClass, const char* functionalConstraint, int* moreFollows,
                                        char* entry);
    virtual int GetDataSetDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                    const char* dataSetName, int* moreFollows, char* entry);

    // Data values and definitions; text receives the provider's answer.
    // SetDataValues: value holds the value text on entry and the provider's answer on return.
    virtual int SetDataValues(int index, const char* logicalDevice, const char* logicalNode,
                              const char* functionalConstraint, const char* reference, const char* secondReference,
                              char* value);
    virtual int GetDataValues(int index, const char* logicalDevice, const char* logicalNode,
                              const char* functionalConstraint, const char* reference, const char* secondReference,
                              char* text);
    virtual int GetDataDefinition(int index, const char* logicalDevice, const char* logicalNode,
                                  const char* functionalConstraint, const char* reference,
                                  const char* secondReference, char* text);
    virtual int GetBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                              const char* secondReference, char* text);
    virtual int GetUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                              const char* secondReference, char* text);
    // text holds the value on entry and the provider's answer on return.
    virtual int SetBrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                              const char* secondReference, char* text);
    virtual int SetUrcbValues(int index, const char* logicalDevice, const char* logicalNode, const char* reference,
                              const char* secondReference, char* text);

    // MMS access by name: prefix "$" component for each component of the null-terminated list.
    virtual int MmsRead(int index, const char* prefix, const char** components, char* text);
    virtual int MmsWrite(int index, const char* prefix, const char** components, char** values, char** results);

    // Data sets; members is a null-terminated list.
    virtual int CreateDataSet(int index, const char* reference, const char** members);
    virtual int DeleteDataSet(int index, const char* reference);

    // Controls: controlValue holds the value text on entry and the provider's answer on return;
    // Select reads "SBO" into text.
    virtual int Select(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                       const char* reference, char* text);
    virtual int SelectWithValue(int index, const char* logicalDevice, const char* logicalNode,
                                const char* functionalConstraint, const char* reference, char* controlValue,
                                const char* time, const char* test, const char* check);
    virtual int Operate(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                        const char* reference, char* controlValue, const char* time, const char* test,
                        const char* check);
    virtual int Cancel(int index, const char* logicalDevice, const char* logicalNode, const char* functionalConstraint,
                       const char* reference, char* controlValue, const char* time, const char* test);
    // The provider's UTC time as a control's time text.
    virtual int GetUtcTime(int index, char* time);

    // Reports.
    virtual int ReportQueueSize(int index);
    virtual int Report(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data);
    virtual int ReportMms(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data);
};

// The library itself.
std::shared_ptr<ProviderApi> LibraryProviderApi();

}  // namespace Gateway::Protocol::Iec61850
