#pragma once
// The history of the input variables, read from the main database's table "opc_ua_history":
// the backend of index operations through which the stack answers HistoryRead. Index numbers
// are the EventIds of the rows of the variable's event buffer (0: nothing).
#include "uastack/Ua.h"

#include <log4cxx/logger.h>

#include <map>
#include <memory>
#include <string>

namespace Gateway::Protocol::OpcUa {

struct HistoryStatements;

// One per server: which event buffer holds each historized variable's rows (by the numeric
// identifier alone, whatever the namespace), the statements prepared once on the main
// connection, and the logger.
struct HistoryBackendContext {
    HistoryBackendContext();
    ~HistoryBackendContext();
    HistoryBackendContext(const HistoryBackendContext&) = delete;
    HistoryBackendContext& operator=(const HistoryBackendContext&) = delete;

    std::map<UA_UInt32, std::string> nodeBuffers;
    std::unique_ptr<HistoryStatements> statements;
    log4cxx::LoggerPtr logger;
};

}  // namespace Gateway::Protocol::OpcUa

// Prepares the statements (a failure is logged and leaves that one unset) and gives the record
// of operations over the context (a HistoryBackendContext).
UA_HistoryDataBackend UA_HistoryDataBackend_lumoxSqlite(void* context);
