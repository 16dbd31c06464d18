#pragma once
// The command address of a digital output of a controlling station, read from the address text
// of the output's own link record (the text of its "Address" element; the setup reader writes
// fnCode + 256 x infoNr there for an element that holds those attributes instead of a text).
// Every IEC layer reads these texts here:
//   "5024", "-5", "+7"   one address (a decimal number with an optional sign that fits 32 bits);
//   "7/8"                 an address pair: the "on" and the "off" command address, each such a
//                         number;
//   anything else ("12a", "7/8/9", "7/x", "")  no address: the fault is logged and the object
//                         skipped.
#include <cstdint>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

class CSetupMasterObjects;

namespace iec60870 {

struct DoCommandAddress {
    enum Kind { Invalid, Single, Pair };
    Kind kind = Invalid;
    int32_t address = 0;  // Single
    int32_t on = 0;       // Pair
    int32_t off = 0;      // Pair
    std::string fault;    // Invalid: what is wrong with the text
};

DoCommandAddress ParseDoCommandAddress(const std::string& text);

// One digital output of a master protocol's setup with its command address.
struct DoCommand {
    uint32_t key;  // the output's setup object id
    DoCommandAddress address;
};

// The digital outputs of a master protocol's setup, each with the address its own link record
// gives, in the setup's order. An output without object or with an address text that is no
// address is logged at ERROR on the logger and left out.
std::vector<DoCommand> ReadDoCommands(const CSetupMasterObjects& objects, const log4cxx::LoggerPtr& logger);

}  // namespace iec60870
