#pragma once
// The value texts through which MMS values travel between the provider daemon and its clients:
// Data tokens to text and back, UTC and binary times as texts, and the bounded append that every
// decoder output goes through.
//
//   array        <a,b>          (read only)       bcd            !12
//   structure    {a,b}                            objId          OBIDerr (read only)
//   boolean      T / F                            mMSString      `text`
//   bit-string   [0110]                           utc-time       (u01/31/2024_13:05:59.250,[10001010])
//   integer      -12                              binary-time    (01/31/2024_13:05:59.250) (read only)
//   unsigned     +5                               octet-string   'a1ff'
//   floating     f1.5e+00                         visible-string "text"
//   generalized  #20240131130559Z#
#include "mmsstack/Ber.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Gateway::MmsStack {

// The mark written in place of the last character of a text that was cut.
constexpr char kCutMark = char(0xAF);

// Appends text to the NUL-terminated dest of capacity bytes (terminator included). The text is
// appended whole when one byte stays free behind its terminator; otherwise as much as fits less
// one character, then kCutMark and the terminator; with no byte free nothing is appended.
void BoundedAppend(char* dest, const char* text, size_t capacity);
void BoundedAppend(char* dest, const char* text, size_t textLength, size_t capacity);

// Decodes one Data token (tag, length and content) and appends its value text to out. A token
// that is the failure of an access result leaves out as it is, stores its DataAccessError code in
// *accessError (when given) and returns true. Any token that cannot be decoded becomes its error
// text; nothing is read beyond the token.
bool DecodeValueText(ByteView token, char* out, size_t capacity, int* accessError);
// The same into a string of at most capacity - 1 characters.
std::string DecodeValueText(ByteView token, size_t capacity = 4096, int* accessError = nullptr);

// "error, <code>(<name>)" for an access error.
std::string AccessErrorText(int code);

using NowFunction = std::chrono::system_clock::time_point (*)();

// Encodes a value text as Data in front of what w holds; returns the bytes written, 0 when the
// text cannot be encoded (w is then as before). now gives the time of "t" and "(unow)".
size_t EncodeValueText(BerWriter& w, const char* text, size_t length, NowFunction now = nullptr);
size_t EncodeValueText(BerWriter& w, const std::string& text, NowFunction now = nullptr);

// An MMS UtcTime: seconds since 1970-01-01 UTC, the fraction of a second in units of 2^-24, and
// the time quality octet.
struct UtcTime {
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    uint8_t quality = 0;
    static UtcTime From(std::chrono::system_clock::time_point t, uint8_t quality);
    bool operator==(const UtcTime& o) const {
        return seconds == o.seconds && fraction == o.fraction && quality == o.quality;
    }
};
// "(u" month/day/year_hour:minute:second.millisecond ",[" eight quality bits "])".
std::string FormatUtcTime(const UtcTime& t);
// Reads a UTC time text in any form that writing accepts; false when it is not one.
bool ParseUtcTime(const char* text, size_t length, NowFunction now, UtcTime& out);

// "month/day/year_hour:minute:second.millisecond" of an MMS binary time (milliseconds of the day,
// days since 1984-01-01); empty when the milliseconds are past the end of the day.
std::string FormatBinaryTime(uint32_t msOfDay, uint32_t days);

// Appends the description of a TypeSpecification token to definition (capacity bytes), one line
// per item, each through BoundedAppend. A malformed token ends the description with a line that
// names its identifier octet.
void AppendTypeDescription(ByteView typeSpecification, char* definition, size_t capacity);

// Deepest nesting of arrays and structures that is decoded or encoded; deeper values are errors.
constexpr int kMaxNesting = 64;

}  // namespace Gateway::MmsStack
