#pragma once
// HistoryRead: the backend interface the service reads stored values through, and the service
// with raw/modified details and continuation points.
#include "uastack/Types.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Gateway::OpcUaStack {

class Server;

// The most values one node's history gives in one answer; the rest follow through continuation points.
constexpr size_t kMaxReturnDataValues = 1000;

struct HistoryQuery {
    NodeId node;
    DateTime start, end;      // ticks 0: open end
    bool modified = false;
    size_t offset = 0;        // values already returned
    size_t max = 0;           // at most this many values (0: the backend's own limit)
    ByteString cursor;        // the backend's own position for the next page (set by ReadRaw)
};

class HistoryBackend {
public:
    virtual ~HistoryBackend() = default;
    // Fills `out` with the values of the query's range from `offset` on, in time order (backwards
    // when start is after end), at most `max`; sets `more` when values are left beyond them, and
    // may set the query's cursor to find its place in the next call.
    virtual uint32_t ReadRaw(HistoryQuery& query, std::vector<DataValue>& out, bool& more) = 0;
};

// Registers HistoryRead; with no backend set, every node answers BadHistoryOperationUnsupported.
// Continuation points belong to the session that got them.
void RegisterHistoryService(Server& server, std::shared_ptr<HistoryBackend>& backend);

}  // namespace Gateway::OpcUaStack
