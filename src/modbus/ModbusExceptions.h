#pragma once
// Errors of the Modbus code: malformed frames found by the TCP slave framing and requests the
// slave refuses. The slave turns the request-level ones into Modbus exception responses.
#include <stdexcept>
#include <string>

namespace Gateway::Protocol::Modbus::Exception {

class Base : public std::runtime_error {
public:
    explicit Base(const std::string& message) : std::runtime_error(message) {}
};

// The request's quantity is refused (exception code 3).
class InvalidRegisterCount : public Base {
public:
    InvalidRegisterCount() : Base("invalid register count") {}
};

// The request's address is refused (exception code 2).
class InvalidAddress : public Base {
public:
    InvalidAddress() : Base("invalid address") {}
};

// A written value is refused (exception code 3).
class InvalidDataValue : public Base {
public:
    InvalidDataValue() : Base("invalid data value") {}
};

// The function code is not served (exception code 1).
class UnsupportedFunction : public Base {
public:
    UnsupportedFunction() : Base("unsupported function") {}
};

// Fewer bytes than the frame needs are in the receive buffer: wait for more.
class PacketIncomplete : public Base {
public:
    PacketIncomplete() : Base("packet incomplete") {}
};

// The MBAP unit identifier is not the slave's.
class InvalidUnitIdentifier : public Base {
public:
    InvalidUnitIdentifier() : Base("invalid unit identifier") {}
};

// The MBAP protocol identifier is not 0.
class InvalidProtocolIdentifier : public Base {
public:
    InvalidProtocolIdentifier() : Base("invalid protocol identifier") {}
};

// More bytes are in the receive buffer than the MBAP length announces.
class TooMuchData : public Base {
public:
    TooMuchData() : Base("too much data") {}
};

}  // namespace Gateway::Protocol::Modbus::Exception
