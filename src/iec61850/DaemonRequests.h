#pragma once
// The request decoder of mmsprovd: one service code and exactly the body of that service, read
// off the connection into the child's one working area. Every failure is logged with the texts
// the service loop is known by.
#include "iec61850/DaemonLog.h"
#include "iec61850/DaemonStream.h"
#include "iec61850/ProviderRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Provider {

// The request in work. Only the fields of its service are filled; text fields are cut at their
// last byte.
struct Request {
    int32_t service = 0;
    AssociateRecord associate{};
    int32_t directoryClass = 0;                       // 10
    char name[PROVIDER_NAME_SIZE] = {};               // 20: logical device; 53: data set reference
    LogicalNodeDirectoryRequest nodeDirectory{};      // 30
    DataWriteRequest data{};                          // 40, 43: data.request; 41: all of it
    DataSetDirectoryRequest dataSetDirectory{};       // 54
    ReportRequest report{};                           // 80, 81
    char fileName[PROVIDER_FILE_NAME_SIZE] = {};      // 200, 202, and 201's counted name
    int32_t fileSize = 0;                             // 201
    std::string head;                                 // 52: data set reference; 301, 302: name prefix
    std::vector<std::string> elements;                // 52: members; 301, 302: components
    std::vector<std::string> values;                  // 302: one value text per component
    bool endAfterReply = false;                       // a list broke off: reply, then end
};

enum class ReadOutcome {
    Request,  // a whole request: serve it
    End       // the connection ends without a reply (logged)
};

// Reads the next request. A short read, an unknown code, a length or count outside its limits
// (negative ones too) end the connection; a broken list element ends the list and sets
// endAfterReply.
ReadOutcome ReadRequest(ByteStream& in, Request& request, DaemonLog& log);

// The name of a service in the loop's log lines ("getDataValue", "report (mms)", ...); null for
// an unknown code.
const char* ServiceName(int32_t service);
// Whether the loop's write error of this service names it ("ERROR getDataValue write ...").
bool WriteErrorNamesService(int32_t service);

}  // namespace Gateway::Provider
