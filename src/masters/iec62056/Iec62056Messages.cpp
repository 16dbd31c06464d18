/*
 * Converts the meter readout messages between bytes and fields. Serialize appends a message to a
 * buffer; each Check judges a buffer by its first byte, then its length and its end, and tells
 * "wait for more" (Incomplete) from "cannot be this" (Error). Deserialize then picks fields out by
 * position and tests little itself, so it belongs after a Check that returned. Nothing here
 * consumes bytes or keeps state between calls: the caller removes what it has handled and calls
 * Check again when more has arrived.
 */
#include "masters/iec62056/Iec62056Messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <log4cxx/logger.h>

#include "masters/iec62056/Iec62056DatabaseAccess.h"
#include "port/Buffer.h"

namespace Gateway::Protocol::Iec62056::Message {

namespace {

using Gateway::Port::Buffer;

uint8_t At(const Buffer& b, uint32_t i) { return static_cast<uint8_t>(b.at(i)); }

// CR in the last-but-one position or LF in the last.
bool LineComplete(const Buffer& b) {
    // Either half of the line end is enough, so a line with one damaged end byte still completes.
    // The size tests must come first: n is unsigned, and n - 2 would wrap round on a one-byte
    // buffer.
    const uint32_t n = b.Size();
    return (n >= 2 && At(b, n - 2) == CR) || (n >= 1 && At(b, n - 1) == LF);
}

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text of bytes [from, to).
std::string Text(const Buffer& b, uint32_t from, uint32_t to) {
    std::string text;
    for (uint32_t i = from; i < to; ++i) text.push_back(static_cast<char>(At(b, i)));
    return text;
}

// The position of the first of the two bytes at or after from, or end when none is there.
uint32_t Find(const Buffer& b, uint32_t from, uint32_t end, uint8_t one, uint8_t other) {
    while (from < end && At(b, from) != one && At(b, from) != other) ++from;
    return from;
}

}  // namespace

void AppendText(Buffer& buffer, const std::string& text) {
    for (char c : text) buffer.Push(static_cast<uint8_t>(c));
}

uint8_t BlockCheck(const std::string& text) {
    // Exclusive or does not depend on order, so the end bytes can be counted in before the text.
    // An empty text gives 0x25, and "A" (0x41) gives 0x64. STX is not part of the sum.
    uint8_t bcc = kBlockEndBcc;
    for (char c : text) bcc ^= static_cast<uint8_t>(c);
    return bcc;
}

std::string FixedValue(double value, unsigned decimals) {
    if (!std::isfinite(value)) return {};
    // Room for the longest finite double: 309 digits, a sign, the point, 9 decimals and the
    // closing zero make 321 characters.
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%.*f", static_cast<int>(std::min(decimals, 9u)), value);
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text, static_cast<std::size_t>(n))
                                                              : std::string();
}

bool AddressedTo(const std::string& requested, const std::string& own) {
    if (requested.empty()) return true;
    auto significant = [](const std::string& address) {
        const std::size_t first = address.find_first_not_of('0');
        // All zeros: the address 0.
        return first == std::string::npos ? std::string("0") : address.substr(first);
    };
    // An empty own address has to be ruled out first, because significant turns it into "0" and it
    // would then match a request for address 0.
    return !own.empty() && significant(requested) == significant(own);
}

char BaudRateCharacter(uint32_t bitsPerSecond) {
    switch (bitsPerSecond) {
        case 300: return '0';
        case 600: return '1';
        case 1200: return '2';
        case 2400: return '3';
        case 4800: return '4';
        case 9600: return '5';
        case 19200: return '6';
        // The number 0, not the character '0', so that a caller can tell "no character" from 300
        // baud.
        default: return 0;
    }
}

// --- request -------------------------------------------------------------------------------------

void Request::Serialize(Buffer& out) const {
    out.Push(START);
    out.Push(REQUEST);
    AppendText(out, address);
    out.Push(END);
    out.Push(CR);
    out.Push(LF);
}

void Request::Check(const Buffer& in) {
    if (in.Size() == 0) throw Incomplete();
    if (At(in, 0) != START) throw Error("Request::Check::(I6C_START_not_rBuf_at_0_");
    // Five bytes are the shortest request, "/?!" CR LF with an empty address.
    if (in.Size() < 5 || !LineComplete(in)) throw Incomplete();
}

// --- identification ------------------------------------------------------------------------------

void Identification::Serialize(Buffer& out) const {
    out.Push(START);
    AppendText(out, manufacturer);
    out.Push(static_cast<uint8_t>(baudRate));
    AppendText(out, identification);
    out.Push(CR);
    out.Push(LF);
}

void Identification::Check(const Buffer& in) {
    const uint32_t n = in.Size();
    if (n == 0) throw Incomplete();
    if (At(in, 0) != START) throw Error("Identification::Check::I6C_START_not_rBuf_at_0_");
    // Seven bytes are "/", three letters, the baud rate character and CR LF, with no
    // identification text.
    if (n < 7) throw Incomplete();
    // Tested before the line end, so that a stream that never brings one is rejected instead of
    // being waited for without limit.
    if (n > kMaxIdentificationMessage) throw Error("Identification::Check::25_lt_rBuf_size");
    if (!LineComplete(in)) throw Incomplete();
    for (uint32_t i = 1; i <= 3; ++i)
        if (!IsLetter(At(in, i))) throw Error("Identification::Check::TextChecker");
    if (n >= 8) {
        uint32_t text = 0;  // identification characters, escape sequences not counted
        // The last two bytes are the line end, so n - 3 is the last text position; with n = 8 only
        // index 5 is examined.
        for (uint32_t i = 5; i <= n - 3; ++i) {
            const uint8_t c = At(in, i);
            if (c < 0x20 || c > 0x7E || c == START || c == END) throw Error("Identification::Check::IsPrintable");
            // An escape takes the next byte with it and neither is counted. "\2" and 16 characters
            // make 25 bytes and pass, while 17 plain characters make only 24 bytes but fail the
            // text limit. An escape in the last position has no partner and counts as text.
            if (c == ESCAPE && i < n - 3) {
                const uint8_t next = At(in, ++i);
                if (next < 0x20 || next > 0x7E || next == START || next == END)
                    throw Error("Identification::Check::IsPrintable");
            } else {
                ++text;
            }
        }
        if (text > kMaxIdentificationText) throw Error("Identification::Check::16_lt_identification_size");
    }
}

void Identification::Deserialize(const Buffer& in) {
    const uint32_t n = in.Size();
    manufacturer = n >= 4 ? Text(in, 1, 4) : std::string();
    baudRate = n >= 5 ? static_cast<char>(At(in, 4)) : '0';
    identification.clear();
    if (n < 8) return;
    // The comparison must be "less than": an escape in the last text position moves i by two, past
    // n - 2.
    for (uint32_t i = 5; i < n - 2;) {
        if (At(in, i) == ESCAPE) {
            i += 2;
        } else {
            identification.push_back(static_cast<char>(At(in, i)));
            ++i;
        }
    }
}

// --- option select -------------------------------------------------------------------------------

void OptionSelect::Serialize(Buffer& out) const {
    out.Push(ACK);
    out.Push(static_cast<uint8_t>(protocolControl));
    out.Push(static_cast<uint8_t>(baudRate));
    out.Push(static_cast<uint8_t>(modeControl));
    out.Push(CR);
    out.Push(LF);
}

void OptionSelect::Check(const Buffer& in) {
    if (in.Size() == 0) throw Incomplete();
    if (At(in, 0) != ACK) throw Error("OptionSelect::Check::I6C_ACK_not_rBuf_at_0_");
    if (in.Size() < 6 || !LineComplete(in)) throw Incomplete();
}

// --- data ----------------------------------------------------------------------------------------

void Data::Serialize(Buffer& out) const {
    // Taken once, so that the bytes sent and the BCC come from the same text.
    const std::string text = stream.str();
    out.Push(STX);
    AppendText(out, text);
    out.Push(END);
    out.Push(CR);
    out.Push(LF);
    out.Push(ETX);
    out.Push(BlockCheck(text));
}

void Data::Check(const Buffer& in) {
    const uint32_t n = in.Size();
    if (n == 0) throw Incomplete();
    if (At(in, 0) != STX) throw Error("Data::Check::I6C_FRAME_START_not_rBuf_at_0_");
    // STX "!" CR LF ETX BCC, a block without data sets, is the shortest.
    if (n < 6) throw Incomplete();
    // The end is expected at fixed places counted from the last byte, so the message is complete
    // only when the BCC is the last byte in the buffer.
    if (At(in, n - 5) != END || At(in, n - 4) != CR || At(in, n - 3) != LF || At(in, n - 2) != ETX)
        throw Incomplete();
    uint8_t bcc = 0;
    // Runs from the byte after STX through ETX, the same range that BlockCheck covers for sending.
    for (uint32_t i = 1; i <= n - 2; ++i) bcc ^= At(in, i);
    if (bcc != At(in, n - 1)) throw Error("checksum");
}

void Data::Deserialize(const Buffer& in) const {
    const uint32_t n = in.Size();
    uint32_t i = 1;
    while (i < n && At(in, i) != END) {
        // The address: up to the line's '(' (a line without one ends the walk at the '!' line
        // or at the end of the bytes).
        const uint32_t open = Find(in, i, n, '(', END);
        // Meeting '!' before a '(' means that no further data set follows, so the walk stops
        // there.
        if (open >= n || At(in, open) == END) break;
        const std::string address = Text(in, i, open);
        // The value ends at ')' or, when a unit follows, at '*'. For "1.8.0(12.5*kWh)" the address
        // is "1.8.0", the value "12.5" and the unit "kWh"; without '*' the unit stays empty and
        // close is already the ')'.
        const uint32_t valueEnd = Find(in, open + 1, n, ')', '*');
        if (valueEnd >= n) break;
        const std::string value = Text(in, open + 1, valueEnd);
        std::string unit;
        uint32_t close = valueEnd;
        if (At(in, valueEnd) == '*') {
            close = Find(in, valueEnd + 1, n, ')', ')');
            if (close >= n) break;
            unit = Text(in, valueEnd + 1, close);
        }
        if (access != nullptr) {
            LOG4CXX_DEBUG(access->GetLogger(), "address: " << address << " value: " << value << " (" << unit << ")");
            access->SetValue(address, value, unit);
        }
        // On to the next line.
        i = Find(in, close, n, LF, LF);
        if (i < n) ++i;
    }
}

}  // namespace Gateway::Protocol::Iec62056::Message
