#pragma once
// Error lines of the binary setup, logged at error level on the logger "NErrorLogger".
#include <string>

namespace NErrorLogger {
void logError(const std::string& text);
}
