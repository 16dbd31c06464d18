#pragma once
// UA-TCP framing: message headers, Hello/Acknowledge/Error, and the splitting of a byte stream
// into whole chunks. Pure functions, no I/O.
#include "uastack/Types.h"

#include <cstdint>
#include <memory>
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

// The same, its body left where it was received: valid until the reader is given more bytes or
// asked for the next chunk.
struct ChunkView {
    MessageKind kind = MessageKind::Hello;
    char chunkType = 'F';
    const uint8_t* body = nullptr;
    size_t size = 0;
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

HelloMessage DecodeHello(const uint8_t* body, size_t size);
inline HelloMessage DecodeHello(const std::vector<uint8_t>& body) { return DecodeHello(body.data(), body.size()); }
std::vector<uint8_t> EncodeHello(const HelloMessage& m);
std::vector<uint8_t> EncodeAcknowledge(const AcknowledgeMessage& m);
std::vector<uint8_t> EncodeErrorMessage(const ErrorMessage& m);
ErrorMessage DecodeErrorMessage(const std::vector<uint8_t>& body);

// Writes the 8-byte header in front of a chunk's body.
void AppendChunk(std::vector<uint8_t>& out, MessageKind kind, char chunkType, const std::vector<uint8_t>& body);
// Writes the 8-byte header of a chunk whose body of `bodySize` bytes follows.
void AppendChunkHeader(std::vector<uint8_t>& out, MessageKind kind, char chunkType, size_t bodySize);
const char* MessageKindName(MessageKind kind);

// Cuts a received byte stream into chunks. A chunk larger than the limit, an unknown message
// type or chunk type raises DecodeError with the status to report. The bytes are received into
// the reader's own buffer (Room, then Committed), which it keeps for the next ones: a
// connection's reader holds at most one incomplete chunk between reads.
class ChunkReader {
public:
    explicit ChunkReader(uint32_t maxChunkSize) : maxChunkSize_(maxChunkSize) {}
    void SetMaxChunkSize(uint32_t n) { maxChunkSize_ = n; }
    // Room for bytes to receive after those buffered (at least a few kilobytes); `room` is set
    // to its size. Invalidates the chunk views given out.
    uint8_t* Room(size_t& room);
    // `n` bytes were written into the room.
    void Commit(size_t n) { end_ += n; }
    void Append(const uint8_t* data, size_t n);
    // The next whole chunk, its body in place; none while the buffered bytes end before it.
    std::optional<ChunkView> NextView();
    std::optional<Chunk> Next();
    size_t Buffered() const { return end_ - begin_ - taken_; }

private:
    uint32_t maxChunkSize_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;      // the first byte not taken yet
    size_t end_ = 0;        // past the last byte received
    size_t taken_ = 0;      // bytes of the last chunk given out, dropped at the next call
};

}  // namespace Gateway::OpcUaStack
