#pragma once
// Errors of the MSP430 firmware loader.
#include <stdexcept>
#include <string>

namespace bsl {

class BslError : public std::runtime_error {
public:
    explicit BslError(const std::string& what) : std::runtime_error(what) {}
};

// A GPIO line could not be requested or driven.
class GpioError : public BslError {
public:
    explicit GpioError(const std::string& what) : BslError(what) {}
};

}  // namespace bsl
