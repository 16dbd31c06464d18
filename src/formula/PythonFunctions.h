#pragma once
// What a Python expression needs of the Python calculation server: a function looked up by name
// once, then called with the current argument values. Implemented by PythonServerProcess; tests
// put a scripted double in its place.
#include "pythonserver/PythonProtocol.h"

#include <cstdint>
#include <string>

namespace Gateway::PythonCalc {

class PythonFunctions {
public:
    virtual ~PythonFunctions() = default;

    // Looks the function up. On success *handle names it for Calculate (never 0) and the status
    // is 0. Otherwise the status is negative; *handle is still set (non-zero) when the function
    // was remembered for a later attempt (the server was not reachable), else left at 0.
    virtual int Associate(const std::string& name, uint16_t* handle) = 0;
    // Calls the function behind the handle with count events; 0 and *result, or a negative status.
    virtual int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) = 0;
};

}  // namespace Gateway::PythonCalc
