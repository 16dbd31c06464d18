/*
 * Builds the bytes a client sends for each UA-TCP message kind and reads the result code out of an
 * answer. Each builder encodes its fields in wire order into a buffer and lets AppendChunk wrap
 * that buffer as a chunk. Channel, token, sequence and request ids come from the caller, so the
 * caller keeps the numbering consistent across messages.
 */
#include "ClientMessages.h"

namespace lumox::test::uastack {

std::vector<uint8_t> HelloBytes(const std::string& url, uint32_t receiveBuffer, uint32_t sendBuffer) {
    HelloMessage h;
    h.receiveBufferSize = receiveBuffer;
    h.sendBufferSize = sendBuffer;
    h.endpointUrl = url;
    std::vector<uint8_t> out;
    AppendChunk(out, MessageKind::Hello, 'F', EncodeHello(h));
    return out;
}

std::vector<uint8_t> OpenBytes(uint32_t channelId, uint32_t sequence, uint32_t requestId, bool renew, uint32_t lifetimeMs) {
    OpenSecureChannelRequest r;
    r.requestHeader.timestamp = DateTime::Now();
    r.requestHeader.requestHandle = requestId;
    r.requestType = renew ? SecurityTokenRequestType::Renew : SecurityTokenRequestType::Issue;
    r.securityMode = MessageSecurityMode::None;
    r.requestedLifetime = lifetimeMs;
    std::vector<uint8_t> body;
    Encoder e(body);
    e.Put(channelId);
    e.Put(String("http://opcfoundation.org/UA/SecurityPolicy#None"));
    // The sender certificate and the receiver's certificate thumbprint follow the policy URI. Both
    // stay empty because policy None neither signs nor encrypts.
    e.Put(ByteString{});
    e.Put(ByteString{});
    e.Put(sequence);
    e.Put(requestId);
    e.Put(NodeId(0, OpenSecureChannelRequest::kBinaryEncodingId));
    e.Put(r);
    std::vector<uint8_t> out;
    AppendChunk(out, MessageKind::Open, 'F', body);
    return out;
}

std::vector<uint8_t> MessageBytes(uint32_t channelId, uint32_t tokenId, uint32_t& sequence, uint32_t requestId,
                                  const std::vector<uint8_t>& body, size_t chunkSize) {
    std::vector<uint8_t> out;
    // The step must not be 0, or the loop would not advance; an empty body therefore gets a step
    // of 1.
    if (chunkSize == 0) chunkSize = body.size() ? body.size() : 1;
    // The at == 0 case gives an empty body its one final chunk. A body of 10 bytes with chunkSize
    // 4 goes out as 4, 4 and 2 bytes, marked C, C and F.
    for (size_t at = 0; at < body.size() || at == 0; at += chunkSize) {
        const size_t to = std::min(body.size(), at + chunkSize);
        std::vector<uint8_t> chunk;
        Encoder e(chunk);
        e.Put(channelId);
        e.Put(tokenId);
        // Each chunk uses up a sequence number while the request id stays the same, and the
        // caller's counter ends one past the last number used.
        e.Put(sequence++);
        e.Put(requestId);
        chunk.insert(chunk.end(), body.begin() + at, body.begin() + to);
        AppendChunk(out, MessageKind::Message, to == body.size() ? 'F' : 'C', chunk);
        if (to == body.size()) break;
    }
    return out;
}

std::vector<uint8_t> CloseBytes(uint32_t channelId, uint32_t tokenId, uint32_t sequence, uint32_t requestId) {
    CloseSecureChannelRequest r;
    std::vector<uint8_t> body;
    Encoder e(body);
    e.Put(channelId);
    e.Put(tokenId);
    e.Put(sequence);
    e.Put(requestId);
    e.Put(NodeId(0, CloseSecureChannelRequest::kBinaryEncodingId));
    e.Put(r);
    std::vector<uint8_t> out;
    AppendChunk(out, MessageKind::Close, 'F', body);
    return out;
}

uint32_t Response::serviceResult() const {
    // The body starts after the encoding id, so the response header comes first whatever the
    // response type; the rest is left undecoded.
    Decoder d(body);
    ResponseHeader h;
    d.Get(h);
    return h.serviceResult.code;
}

}  // namespace lumox::test::uastack
