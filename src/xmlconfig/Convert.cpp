#include "xmlconfig/Convert.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstring>

namespace XmlConfig {

bool IsTrue(const char* text) {
    return text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0);
}

template <>
bool Convert<bool>(const char* text) {
    if (text == nullptr) throw ConversionError("NULL string");
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0) return true;
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "false") == 0) return false;
    throw ConversionError("BOOLEAN conversion invalid");
}

template <>
std::string Convert<std::string>(const char* text) {
    std::string words = ToString(text);
    if (words.empty()) throw ConversionError(std::string(text) + ": type conversion failed");
    return words;
}

template <>
boost::posix_time::time_duration Convert<boost::posix_time::time_duration>(const char* text) {
    boost::posix_time::time_duration d = ToDuration(text);
    if (d.is_not_a_date_time()) throw ConversionError("DATE_TIME conversion invalid");
    return d;
}

boost::posix_time::time_duration ToDuration(const char* text) {
    if (text == nullptr) throw std::logic_error("conversion of a null text");
    return boost::posix_time::duration_from_string(text);
}

std::string ToString(const char* text) {
    if (text == nullptr) throw std::logic_error("conversion of a null text");
    std::istringstream in(text);
    std::string word;
    std::string out;
    while (in >> word) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

unsigned int ToUnsigned(const char* text) {
    if (text == nullptr) return 0;
    std::istringstream in(text);
    unsigned int value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

std::string StripQuotes(const char* text) {
    if (text == nullptr) return std::string();
    std::string s(text);
    if (!s.empty() && s.front() == '"') s.erase(0, 1);
    if (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

}  // namespace XmlConfig

bool IsNonPrintable(int c) { return c != 0 && (c < 32 || c > 126); }
