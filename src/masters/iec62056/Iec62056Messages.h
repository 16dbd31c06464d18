#pragma once
// The character messages of IEC 62056-21 meter readout that the master and the slave exchange:
// request, identification, acknowledgement/option select and the data message with its block
// check character (BCC). Received messages are examined in place in the port's receive buffer;
// messages to send are appended to the port's transmit buffer. Every scan stops at the end of
// the received bytes.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Iec62056 {

class DatabaseAccess;

namespace Message {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t START = '/';
constexpr uint8_t REQUEST = '?';
constexpr uint8_t END = '!';
constexpr uint8_t ESCAPE = '\\';
// The exclusive or of '!', CR, LF and ETX: what the end of every data block adds to its BCC.
constexpr uint8_t kBlockEndBcc = 0x25;

// The received bytes cannot be the expected message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message has not arrived completely yet: keep the bytes and look again later.
class Incomplete : public std::runtime_error {
public:
    Incomplete() : std::runtime_error("Incomplete") {}
};

// Appends every character of the text, one byte at a time.
void AppendText(Gateway::Port::Buffer& buffer, const std::string& text);

class MsgBase {
public:
    virtual ~MsgBase() = default;
    // Appends the message's bytes to the buffer.
    virtual void Serialize(Gateway::Port::Buffer& out) const = 0;
};

// "/?" address "!" CR LF
class Request : public MsgBase {
public:
    explicit Request(std::string address = "") : address(std::move(address)) {}
    void Serialize(Gateway::Port::Buffer& out) const override;
    // Returns when the buffer holds one complete request; raises Incomplete or Error.
    static void Check(const Gateway::Port::Buffer& in);

    std::string address;
};

// "/" manufacturer baudRate identification CR LF
class Identification : public MsgBase {
public:
    // At most 16 identification characters, besides an escape sequence ("\2" of the enhanced
    // identification): "/" + 3 + 1 + 2 + 16 + CR LF.
    static constexpr uint32_t kMaxIdentificationText = 16;
    static constexpr uint32_t kMaxIdentificationMessage = 25;

    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);
    // Fills the fields from a buffer that passed Check; an escape and the byte after it are
    // not part of the identification text.
    void Deserialize(const Gateway::Port::Buffer& in);

    std::string manufacturer;
    char baudRate = '0';
    std::string identification;
};

// ACK protocolControl baudRate modeControl CR LF
class OptionSelect : public MsgBase {
public:
    OptionSelect(char protocolControl = '0', char baudRate = '0', char modeControl = '0')
        : protocolControl(protocolControl), baudRate(baudRate), modeControl(modeControl) {}
    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);

    char protocolControl;
    char baudRate;
    char modeControl;
};

// STX, the data block's lines, "!" CR LF ETX BCC
class Data : public MsgBase {
public:
    explicit Data(DatabaseAccess* access = nullptr) : access(access) {}
    void Serialize(Gateway::Port::Buffer& out) const override;
    // Returns when the buffer holds one data message ending in "!" CR LF ETX and a right BCC;
    // Incomplete while the end has not arrived, Error "checksum" for a wrong BCC.
    static void Check(const Gateway::Port::Buffer& in);
    // Walks the block that starts with STX at index 0 and hands each data set (address, value,
    // unit) to the access, in order. A line cut off by the end of the bytes or by the "!" line
    // before its value is complete is skipped.
    void Deserialize(const Gateway::Port::Buffer& in) const;

    DatabaseAccess* access;
    std::ostringstream stream;
};

// The BCC of a data message whose stream holds this text.
uint8_t BlockCheck(const std::string& text);

// A data set value as a meter writes it: digits with a decimal point and exactly `decimals`
// decimals (at most 9), never an exponent: 1.337 with 3 gives "1.337", 2871185309.696 with 3
// "2871185309.696", 16 with 0 "16". A value that is no finite number gives an empty text.
std::string FixedValue(double value, unsigned decimals);

// Whether a request for `requested` is meant for a device whose own address is `own`: the
// empty (general) address reaches every device; otherwise the two must be the same, leading
// zeros aside ("0001" is "1").
bool AddressedTo(const std::string& requested, const std::string& own);

// The baud rate identification character of mode C for a line speed ('0' 300 ... '6' 19200);
// 0 for a speed that has none.
char BaudRateCharacter(uint32_t bitsPerSecond);

}  // namespace Message
}  // namespace Gateway::Protocol::Iec62056
