#pragma once
// UA-TCP framing: message headers, Hello/Acknowledge/Error, and the splitting of a byte stream
// into whole chunks. Pure functions, no I/O.
#include "uastack/Types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::OpcUaStack {

enum class MessageKind : uint8_t { Hello, Acknowledge, Error, ReverseHello, Open, Message, Close };

constexpr size_t kMessageHeaderSize = 8;
constexpr uint32_t kMinBufferSize = 8192;

// One whole chunk as it came off the wire: its kind, chunk type ('F', 'C' or 'A') and the bytes
// after the 8-byte header.
struct Chunk {
    MessageKind kind = MessageKind::Hello;
    char chunkType = 'F';
    std::vector<uint8_t> body;
};

struct HelloMessage {
    uint32_t protocolVersion = 0;
    uint32_t receiveBufferSize = 0;
    uint32_t sendBufferSize = 0;
    uint32_t maxMessageSize = 0;
    uint32_t maxChunkCount = 0;
    std::string endpointUrl;
};

struct AcknowledgeMessage {
    uint32_t protocolVersion = 0;
    uint32_t receiveBufferSize = 0;
    uint32_t sendBufferSize = 0;
    uint32_t maxMessageSize = 0;
    uint32_t maxChunkCount = 0;
};

struct ErrorMessage {
    uint32_t error = 0;
    std::string reason;
};

HelloMessage DecodeHello(const std::vector<uint8_t>& body);
std::vector<uint8_t> EncodeHello(const HelloMessage& m);
std::vector<uint8_t> EncodeAcknowledge(const AcknowledgeMessage& m);
std::vector<uint8_t> EncodeErrorMessage(const ErrorMessage& m);
ErrorMessage DecodeErrorMessage(const std::vector<uint8_t>& body);

// Writes the 8-byte header in front of a chunk's body.
void AppendChunk(std::vector<uint8_t>& out, MessageKind kind, char chunkType, const std::vector<uint8_t>& body);
const char* MessageKindName(MessageKind kind);

// Cuts a received byte stream into chunks. A chunk larger than the limit, an unknown message
// type or chunk type raises DecodeError with the status to report.
class ChunkReader {
public:
    explicit ChunkReader(uint32_t maxChunkSize) : maxChunkSize_(maxChunkSize) {}
    void SetMaxChunkSize(uint32_t n) { maxChunkSize_ = n; }
    void Append(const uint8_t* data, size_t n) { buffer_.insert(buffer_.end(), data, data + n); }
    std::optional<Chunk> Next();
    size_t Buffered() const { return buffer_.size(); }

private:
    uint32_t maxChunkSize_;
    std::vector<uint8_t> buffer_;
};

}  // namespace Gateway::OpcUaStack
