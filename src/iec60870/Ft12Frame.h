#pragma once
// FT1.2 frames of the serial IEC 60870-5 links (101 balanced and unbalanced, 103): the single
// character E5, the fixed frame 10 C A CS 16 and the variable frame 68 L L 68 C A ASDU CS 16.
// A is the link address in one or two octets, low octet first; L counts C, A and the ASDU (at
// most 255); CS is the sum modulo 256 of C, A and the ASDU. Pure functions over bytes: no ring,
// no clock, no logging.
#include <cstdint>

namespace ft12 {

constexpr uint8_t kSingleChar = 0xE5;
constexpr uint8_t kFixedStart = 0x10;
constexpr uint8_t kVariableStart = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint32_t kMaxL = 255;
constexpr uint32_t kMaxFrame = kMaxL + 6;

// The control field.
constexpr uint8_t kDir = 0x80;  // balanced: direction; unbalanced: reserved, 0
constexpr uint8_t kPrm = 0x40;  // a primary frame, which starts an exchange
constexpr uint8_t kFcb = 0x20;  // primary: frame count bit
constexpr uint8_t kAcd = 0x20;  // secondary: class 1 data available
constexpr uint8_t kFcv = 0x10;  // primary: the frame count bit is valid
constexpr uint8_t kDfc = 0x10;  // secondary: data flow control, the station takes no more data
constexpr uint8_t kFunctionMask = 0x0F;

inline uint8_t FunctionOf(uint8_t control) { return control & kFunctionMask; }
inline bool IsPrimary(uint8_t control) { return (control & kPrm) != 0; }

// One or two octets; any other length is taken as one.
inline uint32_t AddressOctets(uint32_t addressLength) { return addressLength == 2 ? 2 : 1; }
inline uint32_t FixedLength(uint32_t addressLength) { return 4 + AddressOctets(addressLength); }
// The longest ASDU a variable frame carries with that address length.
inline uint32_t MaxAsdu(uint32_t addressLength) { return kMaxL - 1 - AddressOctets(addressLength); }

enum class Status {
    Empty,        // no byte
    Incomplete,   // a frame has begun; its rest has not arrived
    Noise,        // the first byte starts no frame
    BadHeader,    // 68 L L 68 with two different L, another fourth byte, or an L too short for C and A
    BadEnd,       // the frame does not end with 16
    BadChecksum,  // the sum does not match
    Single,
    Fixed,
    Variable,
};

// What the front of a stream holds.
struct Frame {
    Status status = Status::Empty;
    uint32_t length = 0;  // bytes of the frame (Single, Fixed, Variable)
    uint8_t control = 0;
    uint32_t address = 0;
    uint32_t asduOffset = 0;
    uint32_t asduLength = 0;

    bool IsFrame() const { return status == Status::Single || status == Status::Fixed || status == Status::Variable; }
    bool IsRefused() const {
        return status == Status::BadHeader || status == Status::BadEnd || status == Status::BadChecksum;
    }
};

// What a refusal was for: "length", "end byte", "checksum".
const char* RefusalText(Status status);

uint8_t Checksum(const uint8_t* bytes, uint32_t count);

// The frame at the front of a stream of count bytes, of which bytes holds the first
// min(count, kMaxFrame).
Frame Scan(const uint8_t* bytes, uint32_t count, uint32_t addressLength);

// Writes a fixed frame into out (FixedLength bytes); its length.
uint32_t BuildFixed(uint8_t* out, uint8_t control, uint32_t address, uint32_t addressLength);
// Writes a variable frame into out (at most kMaxFrame bytes); its length, 0 when the ASDU is
// longer than MaxAsdu.
uint32_t BuildVariable(uint8_t* out, uint8_t control, uint32_t address, uint32_t addressLength, const uint8_t* asdu,
                       uint32_t asduLength);

// The frame count bit as a receiving station checks it. Without FCV a frame is new and the
// expected bit becomes undetermined; with FCV an undetermined expectation takes either bit, a
// determined one only that bit. A new frame makes the other bit expected next; a frame with the
// other bit is a repetition and changes nothing.
class FrameCountBit {
public:
    static constexpr uint8_t kUndetermined = 255;

    // True for a new frame, false for a repetition.
    bool Accept(uint8_t control);
    void Forget() { expected_ = kUndetermined; }
    uint8_t Expected() const { return expected_; }

private:
    uint8_t expected_ = kUndetermined;
};

}  // namespace ft12
