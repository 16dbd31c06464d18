#pragma once
// Link frames: the header, the encoding with its CRC blocks, and a stream parser that finds
// frames in a byte stream and drops damaged ones.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Gateway::Dnp3Stack {

// Link function codes, primary (PRM set) and secondary.
enum class LinkFunction : uint8_t {
    PRI_RESET_LINK_STATES = 0x40,
    PRI_TEST_LINK_STATES = 0x42,
    PRI_CONFIRMED_USER_DATA = 0x43,
    PRI_UNCONFIRMED_USER_DATA = 0x44,
    PRI_REQUEST_LINK_STATUS = 0x49,
    SEC_ACK = 0x00,
    SEC_NACK = 0x01,
    SEC_LINK_STATUS = 0x0B,
    SEC_NOT_SUPPORTED = 0x0F,
    INVALID = 0xFF
};

constexpr uint8_t kLinkStart1 = 0x05;
constexpr uint8_t kLinkStart2 = 0x64;
constexpr size_t kLinkHeaderSize = 10;       // start, length, control, destination, source, CRC
constexpr size_t kLinkMaxUserData = 250;
constexpr size_t kLinkMaxFrameSize = 292;    // 10 + 250 + 16 block CRCs

struct LinkHeader {
    bool dir = false;   // set on frames from the master
    bool prm = false;   // primary frame
    bool fcb = false;   // frame count bit (primary) / reserved (secondary)
    bool fcvDfc = false;  // frame count valid (primary) / data flow control (secondary)
    uint8_t function = 0;  // the 4-bit function code
    uint16_t destination = 0;
    uint16_t source = 0;

    uint8_t Control() const;
    static LinkHeader FromControl(uint8_t control, uint16_t destination, uint16_t source);
    // The function with PRM folded in (LinkFunction), INVALID for codes the stack does not know.
    LinkFunction Function() const;
};

struct LinkFrame {
    LinkHeader header;
    std::vector<uint8_t> userData;
};

// The bytes of a frame; user data beyond kLinkMaxUserData throws Dnp3Error.
std::vector<uint8_t> EncodeLinkFrame(const LinkHeader& header, const uint8_t* userData, size_t length);
inline std::vector<uint8_t> EncodeLinkFrame(const LinkHeader& header, const std::vector<uint8_t>& userData) {
    return EncodeLinkFrame(header, userData.data(), userData.size());
}
// Number of bytes on the wire for a frame with this many user bytes.
size_t LinkFrameSize(size_t userLength);

struct LinkParserStats {
    uint64_t frames = 0;       // good frames delivered
    uint64_t headerCrcErrors = 0;
    uint64_t bodyCrcErrors = 0;
    uint64_t badLength = 0;
    uint64_t discardedBytes = 0;  // bytes skipped while looking for a frame start
};

// Finds frames in a byte stream. A damaged header is skipped by one byte and the search for the
// start octets goes on; a frame with a good header and a damaged data block (also one cut short
// and followed by the next frame) is dropped as soon as that block is complete, and the search
// goes on from the byte after its start octets. Every drop is counted.
class LinkParser {
public:
    using FrameHandler = std::function<void(const LinkFrame&)>;
    void Feed(const uint8_t* data, size_t length, const FrameHandler& onFrame);
    void Reset() { buffer_.clear(); }
    const LinkParserStats& Stats() const { return stats_; }

private:
    std::vector<uint8_t> buffer_;
    LinkParserStats stats_;
};

}  // namespace Gateway::Dnp3Stack
