#pragma once
// The Lumox wire protocol: the four-byte request, the acknowledge byte, the replies with their
// lengths by function code and sub-version, the additive checksum and the BCD digits of event
// records and clock frames. Pure functions over byte buffers: no port, no clock.
#include <array>
#include <cstdint>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Lumox {

// One byte on the wire; the master keeps it in 32 bits.
enum LumoxFunctionCodes : uint32_t {
    INQUIRY_OF_LAST_EVENT = 0,
    INQUIRY_OF_PREV_EVENT = 1,
    EM_INQUIRY = 23,
    TC_CONFORMATION = 47,
    TM_INQUIRY_8B = 144,
    TM_INQUIRY_12B = 149,
    TS_INQUIRY = 198,
    TC_COMMAND = 231,
    CMD_YRS = 241,
    CMD_MONTH = 242,
    CMD_DAY = 243,
    CMD_HOUR = 244,
    CMD_MIN = 245,
    CMD_SEC = 246,
};

// Sub-versions an outstation speaks.
enum LumoxSubVersion : int {
    kLumox2 = 4,   // "Lumox-2": 32 digital inputs, 8-bit analog values
    kLumox2a = 5,  // "Lumox-2a": 40 digital inputs, 8-bit analog values
    kLumox2c = 6,  // "Lumox-2c": 40 digital inputs, 13-bit analog values
};

// "Lumox-2", "Lumox-2a" or "Lumox-2c".
const char* SubVersionName(int subVersion);
// Digital inputs in a TS_INQUIRY reply: 32 for Lumox-2, 40 otherwise.
int DigitalInputCount(int subVersion);

constexpr uint8_t kAck = 0x55;
constexpr uint32_t kRequestLength = 4;
// The shortest reply: address, function code, one data byte and the checksum.
constexpr uint32_t kShortestReply = 4;
// The longest reply (TM_INQUIRY_12B).
constexpr uint32_t kLongestReply = 51;
// The highest stored command number that a digital output can send.
constexpr uint8_t kLastCommandNumber = 18;

// The name of a function code in log lines; "Unknown" for a code without one.
const char* FunctionCodeName(uint32_t code);

// Length of a reply (checksum included) by the function code byte it carries: 7 for a code
// without an entry of its own.
uint32_t ReplyLength(uint32_t code, int subVersion);

// Sum modulo 256 of bytes 0 to n - 1.
uint8_t Checksum(const Gateway::Port::Buffer& buffer, uint8_t n);

// [address][function][data][checksum].
std::array<uint8_t, kRequestLength> BuildRequest(uint8_t address, uint8_t function, uint8_t data);

// Two decimal digits, the high nibble the tens; no digit is checked (0x1F reads as 25).
inline uint8_t FromBcd(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }
// 0 to 99 as two BCD digits.
inline uint8_t ToBcd(unsigned value) { return static_cast<uint8_t>(((value / 10) % 10) * 16 + value % 10); }

// What the head of a receive buffer holds for a master that expects replies of one station.
struct ReplyHead {
    enum Kind {
        Incomplete,   // wait for more bytes
        Stray,        // byte 0 is not the station address: drop `length` bytes, up to the next
                      // byte that is
        BadChecksum,  // a frame of the right length whose checksum fails: drop byte 0
        Complete,     // a reply of `length` bytes (checksum included)
    };
    Kind kind;
    uint32_t length;
};
ReplyHead ExamineReply(const Gateway::Port::Buffer& in, uint8_t stationAddress, int subVersion);

}  // namespace Gateway::Protocol::Lumox
