#pragma once
// The process-wide queue of rows written from the event path (latest values of integral
// formulas, OPC UA history entries), emptied into the main file by the synchronisation.
// Rows keep their values apart and are bound at full precision when they are written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace Gw {

constexpr std::size_t kStatementQueueLimit = 10000;

struct QueuedStatement {
    enum Kind { LatestValue, HistoryEntry };
    Kind kind = LatestValue;
    std::string table;
    std::string id;  // ValueId or BufferId
    uint64_t eventId = 0;
    double value = 0.0;
    uint32_t bits = 0;
    int64_t time = 0;
    int ack = 0;

    // The statement as text, for logs.
    std::string ToString() const;
};

std::deque<QueuedStatement>& GetStatementQueue();
std::mutex& GetStatementQueueMutex();

// The current time as OPC UA date-time ticks: 100 ns units since 1601-01-01 UTC, whole
// milliseconds.
int64_t OpcUaNow();

// Queues an insert or update of the row of that id; time 0 is the current time (whole seconds,
// in microseconds since 1970). Returns 0.
int UpsertLatestValue(const char* valueId, uint32_t bits, int64_t timeMicrosec, double value, const char* table);
// Queues one history row; EventId 0 takes the buffer's next one, time 0 the current time as
// OPC UA ticks. Returns 0. DbRuntimeError when the EventId lookup fails.
int AddEntryToHistory(const char* bufferId, uint64_t eventId, double value, uint32_t bits, int64_t time, int ack,
                      const char* table);
// The highest EventId of the buffer in the table, 0 without rows. DbRuntimeError.
int64_t GetLastEventId(const char* bufferId, const char* table);
// Whether the table has a row of that ValueId. DbRuntimeError.
bool IsValuesInLatest(const char* valueId, const char* table);

// Appends a row (the caller holds the queue mutex); beyond the limit the oldest goes.
void EnqueueStatement(const QueuedStatement& statement);
std::size_t GetQueuedStatementCount();
// Writes every queued row on the main connection; failed rows stay queued in order. Returns
// the SQLite result code of the last failure of this run, or 0. Inside a synchronisation
// transaction, written rows return to the queue when the commit fails.
int FlushStatementQueue();
// Empties the queue and the history numbering (start of a new database).
void ResetStatementQueue();

}  // namespace Gw
