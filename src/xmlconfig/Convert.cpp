/*
 * Turns setup texts into values, in strict and lenient forms. The Convert specializations throw
 * when a text does not fit, while IsTrue, IsYes and ToUnsigned answer false or 0. Two of the
 * specializations lean on ToString and ToDuration, whose std::logic_error for a null pointer
 * passes through them. StreamOver lends out one stream per thread, so its result has to be used up
 * before the next call on that thread.
 */
#include "xmlconfig/Convert.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

namespace XmlConfig {

bool IsTrue(const char* text) {
    return text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0);
}

// Wider than IsTrue: blanks around the word and letter case do not matter, so " Yes\n" is true
// here.
bool IsYes(const char* text) {
    if (text == nullptr) return false;
    const char* blanks = " \t\r\n";
    std::string word(text);
    const std::size_t first = word.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    word = word.substr(first, word.find_last_not_of(blanks) - first + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 may become.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

// No blanks are trimmed: " 1" throws here.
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
    // A text of blanks only comes back empty from ToString and is refused. The message may use
    // `text`, since a null pointer has already thrown there.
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

std::istream& StreamOver(const char* text) {
    thread_local std::istringstream in;
    // A long text's buffer is not kept for the short ones that follow.
    thread_local bool holdsLong = false;
    const bool isLong = std::strlen(text) > 4096;
    if (holdsLong) in = std::istringstream();
    in.str(text);
    // An earlier extraction may have left the end or fail state set, and replacing the text does
    // not reset it; without this the next reading would fail at once.
    in.clear();
    holdsLong = isLong;
    return in;
}

namespace {

// The white space that formatted extraction skips in the classic locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Joins the words with single blanks and drops those at the ends: "  a \t b " gives "a b".
std::string ToString(const char* text) {
    if (text == nullptr) throw std::logic_error("conversion of a null text");
    std::string out;
    const char* p = text;
    while (true) {
        while (IsBlank(*p)) ++p;
        if (*p == '\0') break;
        const char* word = p;
        while (*p != '\0' && !IsBlank(*p)) ++p;
        if (!out.empty()) out += ' ';
        out.append(word, static_cast<std::size_t>(p - word));
    }
    return out;
}

unsigned int ToUnsigned(const char* text) {
    // As formatted extraction reads an unsigned int: blanks skipped, an optional sign (a minus
    // wraps), at least one decimal digit, a magnitude that fits in 32 bits; the rest ignored.
    if (text == nullptr) return 0;
    const char* p = text;
    while (IsBlank(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return 0;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
        // "4294967295" passes and "4294967296" gives 0.
        if (magnitude > std::numeric_limits<unsigned int>::max()) return 0;
    }
    const auto value = static_cast<unsigned int>(magnitude);
    // The minus is applied modulo 2^32, so "-1" gives 4294967295.
    return negative ? 0u - value : value;
}

std::string StripQuotes(const char* text) {
    if (text == nullptr) return std::string();
    std::string s(text);
    if (!s.empty() && s.front() == '"') s.erase(0, 1);
    // Each end is handled on its own, so an unpaired quote goes too. The second empty test matters
    // for a lone quote, which the line before has already removed.
    if (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

}  // namespace XmlConfig

// Printable means 32 to 126. Zero is let through, while tabs, line breaks and negative values
// count as non-printable.
bool IsNonPrintable(int c) { return c != 0 && (c < 32 || c > 126); }
