/*
 * Prints a stored row as one line of text for logs and diagnostics.
 */
#include "database/DatabaseRow.h"

#include "database/Bitmask.h"

#include <ostream>

std::ostream& operator<<(std::ostream& os, const DatabaseRow& row) {
    const std::string::size_type underscore = row.id.rfind('_');
    // For "T1_value" the part after the last underscore is "value", so the short form is printed;
    // an id without an underscore gets the long form.
    const bool valueRow = underscore != std::string::npos && row.id.substr(underscore + 1) == "value";
    os << "ID: " << row.id;
    if (!valueRow) {
        os << " evtCounter: " << row.evtCounter;
    }
    os << " value: " << row.value << " bits: " << Gateway::Value::Bitmask(row.bits)
       << " timetagMs: " << row.timestamp;
    if (!valueRow) {
        os << " isAck: " << (row.isAck ? 1 : 0);
    }
    return os;
}
