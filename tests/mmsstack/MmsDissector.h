#pragma once
// tshark's MMS dissector as the judge of MMS PDUs: each PDU is written as one packet of a
// capture whose link type hands the payload to the dissector directly.
#include "support/TempDir.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mmstest {

using Bytes = std::vector<uint8_t>;

// A confirmed response of the read service carrying one access result per token.
Bytes ReadResponse(const std::vector<Bytes>& accessResults, uint32_t invokeId = 1);
// A confirmed response of get-variable-access-attributes with one type specification.
Bytes AccessAttributesResponse(const Bytes& typeSpecification, uint32_t invokeId = 1);

struct DissectedPdu {
    std::vector<std::string> fields;  // in the order asked for
    bool malformed = false;           // malformed or an expert error
};

// Runs tshark over the PDUs and returns the fields of each, one entry per PDU.
std::vector<DissectedPdu> Dissect(const lumox::test::TempDir& dir, const std::vector<Bytes>& pdus,
                                  const std::vector<std::string>& fields);

}  // namespace mmstest
