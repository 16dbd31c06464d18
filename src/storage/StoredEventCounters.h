#pragma once
// The last stored EventId of every buffer id, read from the main file in one query. While one
// lives on a thread, the SQLite event buffers made on that thread take their event counters
// from it instead of querying the table one buffer at a time: at start a setup of thousands of
// buffers reads the table once, not once per buffer, each read a transaction of its own.
// The table must not gain rows of a buffer id not yet made while it lives (the channels are
// built before the periodic synchronisation starts).
#include <cstdint>
#include <string>
#include <unordered_map>

struct sqlite3;

namespace Gw {

class StoredEventCounters {
public:
    // Reads the counters of the connection's table buffers; when that fails (no connection, no
    // table), the buffers query the table themselves as without it.
    explicit StoredEventCounters(sqlite3* db);
    ~StoredEventCounters();
    StoredEventCounters(const StoredEventCounters&) = delete;
    StoredEventCounters& operator=(const StoredEventCounters&) = delete;

    // The counters of this thread that hold for db, or null.
    static const StoredEventCounters* Current(sqlite3* db);

    // The highest stored EventId of the buffer into last; false when it has no rows.
    bool Last(const std::string& bufferId, uint64_t& last) const;

private:
    sqlite3* db_;
    bool loaded_ = false;
    const StoredEventCounters* previous_;
    std::unordered_map<std::string, uint64_t> last_;
};

}  // namespace Gw
