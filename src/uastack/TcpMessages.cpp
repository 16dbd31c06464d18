#include "uastack/TcpMessages.h"

#include "uastack/Binary.h"
#include "uastack/StatusCodes.h"

#include <cstring>

namespace Gateway::OpcUaStack {

namespace {
struct KindName {
    MessageKind kind;
    const char* name;
};
constexpr KindName kKinds[] = {
    {MessageKind::Hello, "HEL"}, {MessageKind::Acknowledge, "ACK"}, {MessageKind::Error, "ERR"},
    {MessageKind::ReverseHello, "RHE"}, {MessageKind::Open, "OPN"}, {MessageKind::Message, "MSG"},
    {MessageKind::Close, "CLO"},
};
constexpr uint32_t kMaxUrlLength = 4096;
}  // namespace

const char* MessageKindName(MessageKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "???";
}

HelloMessage DecodeHello(const std::vector<uint8_t>& body) {
    Decoder d(body);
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

void AppendChunk(std::vector<uint8_t>& out, MessageKind kind, char chunkType, const std::vector<uint8_t>& body) {
    const char* name = MessageKindName(kind);
    out.insert(out.end(), name, name + 3);
    out.push_back(static_cast<uint8_t>(chunkType));
    const uint32_t size = static_cast<uint32_t>(body.size() + kMessageHeaderSize);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
}

std::optional<Chunk> ChunkReader::Next() {
    if (buffer_.size() < kMessageHeaderSize) return std::nullopt;
    Chunk c;
    bool known = false;
    for (const auto& k : kKinds) {
        if (std::memcmp(buffer_.data(), k.name, 3) == 0) {
            c.kind = k.kind;
            known = true;
        }
    }
    if (!known) throw DecodeError(Status::BadTcpMessageTypeInvalid, "unknown message type");
    c.chunkType = static_cast<char>(buffer_[3]);
    if (c.chunkType != 'F' && c.chunkType != 'C' && c.chunkType != 'A')
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "unknown chunk type");
    if (c.chunkType != 'F' && c.kind != MessageKind::Message)
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "only service messages may be chunked");
    const uint32_t size = buffer_[4] | (buffer_[5] << 8) | (buffer_[6] << 16) | (static_cast<uint32_t>(buffer_[7]) << 24);
    if (size < kMessageHeaderSize) throw DecodeError(Status::BadTcpMessageTypeInvalid, "chunk size below header size");
    if (size > maxChunkSize_) throw DecodeError(Status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
    if (buffer_.size() < size) return std::nullopt;
    c.body.assign(buffer_.begin() + kMessageHeaderSize, buffer_.begin() + size);
    buffer_.erase(buffer_.begin(), buffer_.begin() + size);
    return c;
}

}  // namespace Gateway::OpcUaStack
