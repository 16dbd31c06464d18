#pragma once
// Errors of the protocol framework.
#include <stdexcept>
#include <string>

namespace protocol {

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A record image whose size does not match its event code.
class RecordSizeError : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

}  // namespace protocol
