#pragma once
// One row of stored latest values or buffered events.
#include <cstdint>
#include <iosfwd>
#include <string>

struct DatabaseRow {
    std::string id;           // ValueId (latest values) or BufferId
    uint64_t evtCounter = 0;  // EventId; 0 for latest values
    double value = 0.0;       // Value: the storage number of the event
    uint32_t bits = 0;        // Bitmask: the flag word
    int64_t timestamp = 0;    // TimestampMicrosec: microseconds since 1970-01-01 UTC; 0 without time
    bool isAck = false;       // Ack

    const std::string& ValueId() const { return id; }
    uint64_t EventId() const { return evtCounter; }
    bool Ack() const { return isAck; }
};

// "ID: " id " evtCounter: " n " value: " v " bits: " flag names " timetagMs: " t " isAck: " 0|1;
// an id whose part after its last "_" is "value" leaves out evtCounter and isAck.
std::ostream& operator<<(std::ostream& os, const DatabaseRow& row);
