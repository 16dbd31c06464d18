/*
 * Encodes and decodes the bodies of the connection messages, writes chunk headers, and cuts a
 * received byte stream back into chunks. Incoming bytes go into the space that Room returns and
 * count only after Commit; NextView then reads headers from the front of the same buffer and hands
 * out bodies in place. A chunk given out stays in the buffer until the next Room or NextView call,
 * so a view must be used up before either. Format errors leave as DecodeError carrying the status
 * to report.
 */
#include "uastack/TcpMessages.h"

#include "uastack/Binary.h"
#include "uastack/StatusCodes.h"

#include <algorithm>
#include <cstring>

namespace Gateway::OpcUaStack {

namespace {
struct KindName {
    MessageKind kind;
    const char* name;
};
// Serves both directions: headers are written from it and recognised by it. Each name must be
// exactly three characters, because the writer copies three bytes and the reader compares three.
constexpr KindName kKinds[] = {
    {MessageKind::Hello, "HEL"}, {MessageKind::Acknowledge, "ACK"}, {MessageKind::Error, "ERR"},
    {MessageKind::ReverseHello, "RHE"}, {MessageKind::Open, "OPN"}, {MessageKind::Message, "MSG"},
    {MessageKind::Close, "CLO"},
};
// In bytes; a url of exactly 4096 still passes.
constexpr uint32_t kMaxUrlLength = 4096;
}  // namespace

const char* MessageKindName(MessageKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    // Three characters as well, so AppendChunkHeader can index the result for a kind outside the
    // table.
    return "???";
}

// The fields carry no tags, so the order of the reads is the wire format and must match
// EncodeHello. The body has to end right after the url.
HelloMessage DecodeHello(const uint8_t* body, size_t size) {
    Decoder d(body, size);
    HelloMessage m;
    d.Get(m.protocolVersion);
    d.Get(m.receiveBufferSize);
    d.Get(m.sendBufferSize);
    d.Get(m.maxMessageSize);
    d.Get(m.maxChunkCount);
    d.Get(m.endpointUrl);
    if (m.endpointUrl.size() > kMaxUrlLength) throw DecodeError(Status::BadTcpEndpointUrlInvalid, "endpoint url too long");
    if (d.Remaining() != 0) throw DecodeError(Status::BadTcpMessageTypeInvalid, "trailing bytes in hello");
    return m;
}

std::vector<uint8_t> EncodeHello(const HelloMessage& m) {
    std::vector<uint8_t> out;
    Encoder e(out);
    e.Put(m.protocolVersion);
    e.Put(m.receiveBufferSize);
    e.Put(m.sendBufferSize);
    e.Put(m.maxMessageSize);
    e.Put(m.maxChunkCount);
    e.Put(m.endpointUrl);
    return out;
}

std::vector<uint8_t> EncodeAcknowledge(const AcknowledgeMessage& m) {
    std::vector<uint8_t> out;
    Encoder e(out);
    e.Put(m.protocolVersion);
    e.Put(m.receiveBufferSize);
    e.Put(m.sendBufferSize);
    e.Put(m.maxMessageSize);
    e.Put(m.maxChunkCount);
    return out;
}

std::vector<uint8_t> EncodeErrorMessage(const ErrorMessage& m) {
    std::vector<uint8_t> out;
    Encoder e(out);
    e.Put(m.error);
    e.Put(m.reason);
    return out;
}

ErrorMessage DecodeErrorMessage(const std::vector<uint8_t>& body) {
    Decoder d(body);
    ErrorMessage m;
    d.Get(m.error);
    d.Get(m.reason);
    return m;
}

void AppendChunkHeader(std::vector<uint8_t>& out, MessageKind kind, char chunkType, size_t bodySize) {
    const char* name = MessageKindName(kind);
    // The size on the wire counts the header too: a 28-byte body gives 36, written low byte first
    // as 24 00 00 00 in hex.
    const uint32_t size = static_cast<uint32_t>(bodySize + kMessageHeaderSize);
    const uint8_t header[kMessageHeaderSize] = {static_cast<uint8_t>(name[0]), static_cast<uint8_t>(name[1]),
                                                static_cast<uint8_t>(name[2]), static_cast<uint8_t>(chunkType),
                                                static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                                static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    out.insert(out.end(), header, header + kMessageHeaderSize);
}

void AppendChunk(std::vector<uint8_t>& out, MessageKind kind, char chunkType, const std::vector<uint8_t>& body) {
    AppendChunkHeader(out, kind, chunkType, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

namespace {
// What a read is given at least, and what the buffer starts with.
constexpr size_t kMinRoom = 8192;
constexpr size_t kFirstCapacity = 16384;
}  // namespace

uint8_t* ChunkReader::Room(size_t& room) {
    begin_ += taken_;
    taken_ = 0;
    // With nothing left unread, the whole buffer is reused without moving a byte.
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ < kMinRoom && begin_ > 0) {
        // The incomplete chunk moves to the front (at most one chunk's bytes).
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Still too tight after moving, so the buffer grows. With 10000 bytes held from the start of
    // 16384, only 6384 are free; the capacity doubles to 32768 and 22768 are free.
    if (capacity_ - end_ < kMinRoom) {
        const size_t capacity = std::max({kFirstCapacity, capacity_ * 2, end_ + kMinRoom});
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }
    room = capacity_ - end_;
    return buffer_.get() + end_;
}

void ChunkReader::Append(const uint8_t* data, size_t n) {
    // One Room may be smaller than the input: 20000 bytes into a new reader go in as 16384 and
    // then 3616. Each part is committed before the next Room call, which places its space by end_.
    while (n > 0) {
        size_t room = 0;
        uint8_t* to = Room(room);
        const size_t part = std::min(room, n);
        std::memcpy(to, data, part);
        Commit(part);
        data += part;
        n -= part;
    }
}

std::optional<ChunkView> ChunkReader::NextView() {
    // The previous chunk is dropped only now, which kept its view readable until this call. The
    // errors below take nothing, so the reader stays at the offending header.
    begin_ += taken_;
    taken_ = 0;
    if (end_ - begin_ < kMessageHeaderSize) return std::nullopt;
    const uint8_t* header = buffer_.get() + begin_;
    ChunkView c;
    bool known = false;
    for (const auto& k : kKinds) {
        if (std::memcmp(header, k.name, 3) == 0) {
            c.kind = k.kind;
            known = true;
        }
    }
    if (!known) throw DecodeError(Status::BadTcpMessageTypeInvalid, "unknown message type");
    c.chunkType = static_cast<char>(header[3]);
    if (c.chunkType != 'F' && c.chunkType != 'C' && c.chunkType != 'A')
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "unknown chunk type");
    if (c.chunkType != 'F' && c.kind != MessageKind::Message)
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "only service messages may be chunked");
    // The top byte is widened to unsigned first, since shifting it as an int could reach the sign
    // bit.
    const uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    if (size < kMessageHeaderSize) throw DecodeError(Status::BadTcpMessageTypeInvalid, "chunk size below header size");
    // Checked before waiting for the body, so an oversized chunk is refused on its first 8 bytes
    // instead of making the buffer grow for it.
    if (size > maxChunkSize_) throw DecodeError(Status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
    // Nothing is taken for an incomplete chunk; its header is parsed again once more bytes have
    // arrived.
    if (end_ - begin_ < size) return std::nullopt;
    c.body = header + kMessageHeaderSize;
    c.size = size - kMessageHeaderSize;
    taken_ = size;
    return c;
}

// Copies the body out of the buffer, so unlike a view the chunk outlives later calls on the
// reader.
std::optional<Chunk> ChunkReader::Next() {
    const auto view = NextView();
    if (!view) return std::nullopt;
    Chunk c;
    c.kind = view->kind;
    c.chunkType = view->chunkType;
    c.body.assign(view->body, view->body + view->size);
    return c;
}

}  // namespace Gateway::OpcUaStack
