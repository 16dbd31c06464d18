#pragma once
// GPIO definition files: one file per logical line, name=value lines in the options
// library's configuration-file syntax.
//
//   # status LED
//   _PIN=38
//   _INDEX=5
//   _DIRECTION=out
//   _INVERT=true
#include <cstdint>
#include <istream>
#include <string>

namespace libcpp::Hardware::GpioFs {

struct GpioDefinition {
    uint32_t pin = 0;           // _PIN: Linux GPIO line number; 0 is invalid
    uint32_t index = 0;         // _INDEX: logical index; 0 is invalid
    std::string direction = "in";  // _DIRECTION: "out" for an output
    bool invert = false;        // _INVERT: inverted logical sense
    bool value = false;         // _VALUE: recorded only
    bool bash = false;          // _BASH: the file is not for this program
};

// Parses one definition file; names it does not know are ignored. Throws std::exception
// (the options library's errors) for a malformed line, a name given twice or a value
// that does not convert.
GpioDefinition ParseGpioDefinition(std::istream& in);

}  // namespace libcpp::Hardware::GpioFs
