#include "runtime/Logging.h"

void GetChildLogger(LoggerPtr& out, const LoggerPtr& parent, const std::string& suffix) {
    try {
        std::string name = parent ? parent->getName() : std::string();
        out = log4cxx::Logger::getLogger(name.empty() ? suffix : name + "." + suffix);
    } catch (...) {
        out = log4cxx::Logger::getRootLogger();
    }
}

std::string HexDumpFrom(const uint8_t* data, unsigned length, unsigned start) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (!data || start >= length) return text;
    text.reserve((length - start) * 3);
    for (unsigned i = start; i < length; ++i) {
        text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string HexDump(const uint8_t* data, unsigned length) {
    return HexDumpFrom(data, length, 0);
}
