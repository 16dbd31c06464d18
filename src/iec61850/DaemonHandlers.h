#pragma once
// The service handlers of mmsprovd, by role: each serves one request of its service through the
// session's MMS client and fills the reply record. Handlers never end the connection; only the
// service loop does (release, protocol errors).
#include "iec61850/DaemonRequests.h"
#include "iec61850/DaemonSession.h"

namespace Gateway::Provider {

// Association, keep-alive and time (DaemonAssociation.cpp).
void ServeAssociate(Session& s, const Request& r, Reply& reply);
void ServeRelease(Session& s, const Request& r, Reply& reply);
void ServeTest(Session& s, const Request& r, Reply& reply);
void ServeUtcTime(Session& s, const Request& r, Reply& reply);

// Directories of devices, nodes and their objects (DaemonDirectories.cpp).
void ServeServerDirectory(Session& s, const Request& r, Reply& reply);
void ServeLogicalDeviceDirectory(Session& s, const Request& r, Reply& reply);
void ServeLogicalNodeDirectory(Session& s, const Request& r, Reply& reply);

// Values, definitions and access by name (DaemonData.cpp).
void ServeGetDataValues(Session& s, const Request& r, Reply& reply);
void ServeSetDataValues(Session& s, const Request& r, Reply& reply);
void ServeGetDataDefinition(Session& s, const Request& r, Reply& reply);
void ServeMmsRead(Session& s, const Request& r, Reply& reply);
void ServeMmsWrite(Session& s, const Request& r, Reply& reply);

// Data sets (DaemonDataSets.cpp).
void ServeCreateDataSet(Session& s, const Request& r, Reply& reply);
void ServeDeleteDataSet(Session& s, const Request& r, Reply& reply);
void ServeDataSetDirectory(Session& s, const Request& r, Reply& reply);

// Files (DaemonFiles.cpp).
void ServeFileAttributes(Session& s, const Request& r, Reply& reply);
void ServeGetFile(Session& s, const Request& r, Reply& reply);
void ServeDeleteFile(Session& s, const Request& r, Reply& reply);

// Report queues (DaemonReports.cpp): 80 and 81, and 305.
void ServeReport(Session& s, const Request& r, Reply& reply);
void ServeReportQueueSize(Session& s, const Request& r, Reply& reply);

// The reply record of a request that failed before it reached the IED: its service's reply
// shape with this status, text where the record has one (DaemonServiceLoop.cpp).
void FailedReply(const Request& r, int status, const char* text, Reply& reply);

// Copies text into a reply field of size bytes, cut at size - 1.
void PutField(char* field, size_t size, const char* text);
template <size_t N>
void PutField(char (&field)[N], const char* text) {
    PutField(field, N, text);
}

}  // namespace Gateway::Provider
