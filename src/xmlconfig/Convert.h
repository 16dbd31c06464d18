#pragma once
// Text-to-value conversions used by every reader of the setup: strict ones that raise
// XmlConfig::ConversionError and lenient ones that fall back to a default.
#include "xmlconfig/XmlExceptions.h"

#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace boost::posix_time {
class time_duration;
}

namespace XmlConfig {

// True for exactly "1" and "true"; false for null and every other text. Never throws.
bool IsTrue(const char* text);
// A switch written in any of the words a boolean setting of the configuration file takes:
// true for "1", "true", "yes" and "on", in any case and with blanks around; false for null and
// every other text ("0", "false", "no", "off" among them). Never throws.
bool IsYes(const char* text);

// Formatted stream extraction of one T from the text (leading white space skipped, the rest
// after the value ignored). No value readable (empty or blank text, text not beginning with a
// value, number out of range): ConversionError "<text>: type conversion failed".
// A null text: std::logic_error.
// The calling thread's stream for such extractions, holding the text with its state cleared
// (building a stream per value costs more than the extraction itself).
std::istream& StreamOver(const char* text);

template <class T>
T Convert(const char* text) {
    if (text == nullptr) throw std::logic_error("conversion of a null text");
    std::istream& in = StreamOver(text);
    T value{};
    in >> value;
    if (in.fail()) throw ConversionError(std::string(text) + ": type conversion failed");
    return value;
}

// "1"/"true" true, "0"/"false" false; null: ConversionError "NULL string"; any other text:
// ConversionError "BOOLEAN conversion invalid".
template <>
bool Convert<bool>(const char* text);
// The white-space-separated words of the text joined by single blanks; no word:
// ConversionError "<text>: type conversion failed"; null: std::logic_error.
template <>
std::string Convert<std::string>(const char* text);
// Hours, minutes, seconds and fraction ("01:30:00"); not-a-date-time: ConversionError
// "DATE_TIME conversion invalid"; a malformed text: the date_time parser's own exception.
template <>
boost::posix_time::time_duration Convert<boost::posix_time::time_duration>(const char* text);

// The same parse as Convert<time_duration>, without the not-a-date-time check.
boost::posix_time::time_duration ToDuration(const char* text);

// The words of the text joined by single blanks; "" when it has none. Null: std::logic_error.
std::string ToString(const char* text);

// The leading unsigned decimal number (a leading minus wraps modulo 2^32); 0 for null, for a
// text not beginning with a number and for a number above 32 bits. Never throws.
unsigned int ToUnsigned(const char* text);

// The text without one leading and one trailing double quote, each removed only when present.
// Null or empty: "". Never throws.
std::string StripQuotes(const char* text);

}  // namespace XmlConfig

// True for a character code other than 0 that is below 32 or above 126.
bool IsNonPrintable(int c);
