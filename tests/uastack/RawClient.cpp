/*
 * Speaks the OPC UA binary protocol over a blocking loopback socket, so that a test decides which
 * bytes go out and sees what comes back. Connect sends the Hello and opens a channel; OpenSession
 * or OpenUserSession then creates and activates a session on it. The ids and counters these steps
 * leave in the object go into later messages, so they must run in that order. A missing reply
 * shows as false, an empty optional or 0xFFFFFFFF.
 */
#include "RawClient.h"

#include "uastack/Crypto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lumox::test::uastack {

RawClient::RawClient(uint16_t port) : RawClient(port, std::string()) {}

// Connects at once. When that fails fd_ becomes -1, after which Send does nothing and ReadChunk
// returns nothing, so the failure shows in the first call that waits for a reply.
RawClient::RawClient(uint16_t port, const std::string& sourceAddress) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each receive to five seconds, so a silent server fails a test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (!sourceAddress.empty()) {
        // Binding before connect sets the address the server sees, for example 127.0.0.2. The port
        // stays 0, so the system picks a free one.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) == 1)
            bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

void RawClient::Send(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (fd_ >= 0 && at < bytes.size()) {
        // The call may take only part of the bytes, hence the loop. MSG_NOSIGNAL keeps a
        // connection closed by the server from ending the test process with SIGPIPE.
        const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

std::optional<Chunk> RawClient::ReadChunk() {
    // Bytes of a chunk not whole yet stay in the reader for the next call.
    for (;;) {
        // Asked before the socket, since one receive can bring several chunks and waiting for more
        // would then block.
        if (auto c = reader_.Next()) return c;
        uint8_t buf[65536];
        if (fd_ < 0) return std::nullopt;
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return std::nullopt;
        reader_.Append(buf, static_cast<size_t>(n));
    }
}

// Drops whatever still arrives until the server closes its end. A receive error, the timeout among
// them, gives false.
bool RawClient::WaitClosed() {
    for (;;) {
        uint8_t buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

bool RawClient::Connect(const std::string& url, uint32_t lifetimeMs, uint32_t receiveBuffer) {
    Send(HelloBytes(url, receiveBuffer));
    auto a = ReadChunk();
    if (!a || a->kind != MessageKind::Acknowledge) return false;
    Decoder d(a->body);
    d.Get(ack.protocolVersion);
    d.Get(ack.receiveBufferSize);
    d.Get(ack.sendBufferSize);
    d.Get(ack.maxMessageSize);
    d.Get(ack.maxChunkCount);
    // Channel id 0 with false asks for a new channel; Renew sends the id it has with true.
    Send(OpenBytes(0, sequence++, requestId++, false, lifetimeMs));
    auto o = ReadChunk();
    if (!o || o->kind != MessageKind::Open) return false;
    Decoder od(o->body);
    channelId = od.Read<uint32_t>();
    // Reading is what moves the decoder on, so the policy URI, both certificate fields, sequence
    // number, request id and type id are read and dropped in their wire order. Leaving one out
    // would shift the response behind them.
    od.Read<String>();
    od.Read<ByteString>();
    od.Read<ByteString>();
    od.Read<uint32_t>();
    od.Read<uint32_t>();
    od.Read<NodeId>();
    const auto resp = od.Read<OpenSecureChannelResponse>();
    tokenId = resp.securityToken.tokenId;
    return true;
}

// The channel keeps its id and only the token changes; messages sent afterwards carry the new one.
bool RawClient::Renew(uint32_t lifetimeMs) {
    Send(OpenBytes(channelId, sequence++, requestId++, true, lifetimeMs));
    auto o = ReadChunk();
    if (!o || o->kind != MessageKind::Open) return false;
    Decoder od(o->body);
    od.Read<uint32_t>();
    od.Read<String>();
    od.Read<ByteString>();
    od.Read<ByteString>();
    od.Read<uint32_t>();
    od.Read<uint32_t>();
    od.Read<NodeId>();
    tokenId = od.Read<OpenSecureChannelResponse>().securityToken.tokenId;
    return true;
}

std::optional<Response> RawClient::CallBody(const std::vector<uint8_t>& body, size_t chunkSize) {
    // The sequence is not counted up here, unlike in the open requests: a body may be split into
    // several chunks, and each chunk needs a number of its own.
    Send(MessageBytes(channelId, tokenId, sequence, requestId++, body, chunkSize));
    return ReadResponse();
}

bool RawClient::OpenSession(const std::string& url, uint32_t maxResponseMessageSize) {
    CreateSessionRequest create;
    create.endpointUrl = url;
    create.sessionName = "raw";
    create.requestedSessionTimeout = 60000;
    create.maxResponseMessageSize = maxResponseMessageSize;
    const auto created = Call(create);
    // A refused request is answered with another type, so the encoding id tells success from a
    // fault.
    if (!created || created->encodingId != CreateSessionResponse::kBinaryEncodingId) return false;
    const auto session = DecodeAll<CreateSessionResponse>(created->body);
    sessionId = session.sessionId;
    // Has to be kept before the activation is sent, because a request names its session by this
    // token.
    authenticationToken = session.authenticationToken;
    ActivateSessionRequest activate;
    activate.userIdentityToken.typeId = NodeId(0, AnonymousIdentityToken::kBinaryEncodingId);
    activate.userIdentityToken.body = ExtensionObject::Body::Binary;
    activate.userIdentityToken.bytes = EncodeToBytes(AnonymousIdentityToken{"anonymous"});
    const auto activated = SessionCall(activate);
    return activated && activated->encodingId == ActivateSessionResponse::kBinaryEncodingId;
}

// Returns 0 once the session is activated, the service's status code when a step is refused, and
// 0xFFFFFFFF when no reply came.
uint32_t RawClient::OpenUserSession(const std::string& url, const std::string& user, const std::string& password) {
    CreateSessionRequest create;
    create.endpointUrl = url;
    create.sessionName = "operator";
    create.requestedSessionTimeout = 60000;
    const auto created = Call(create);
    if (!created) return 0xFFFFFFFFu;
    if (created->encodingId != CreateSessionResponse::kBinaryEncodingId) return created->serviceResult();
    const auto session = DecodeAll<CreateSessionResponse>(created->body);
    sessionId = session.sessionId;
    authenticationToken = session.authenticationToken;
    // Length, password and the server's nonce, encrypted with its certificate.
    ByteString plain;
    // Counts password and nonce but not these four bytes themselves, lowest byte first: a password
    // of 8 and a nonce of 32 give 40, written as 28 00 00 00 in hex.
    const auto n = static_cast<uint32_t>(password.size() + session.serverNonce.size());
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(n >> (8 * i)));
    plain.insert(plain.end(), password.begin(), password.end());
    plain.insert(plain.end(), session.serverNonce.begin(), session.serverNonce.end());
    UserNameIdentityToken token;
    token.policyId = "username";
    token.userName = user;
    token.password = RsaOaepEncrypt(session.serverCertificate, plain);
    // Names the padding used for the encryption above, so the two have to change together.
    token.encryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    ActivateSessionRequest activate;
    activate.userIdentityToken.typeId = NodeId(0, UserNameIdentityToken::kBinaryEncodingId);
    activate.userIdentityToken.body = ExtensionObject::Body::Binary;
    activate.userIdentityToken.bytes = EncodeToBytes(token);
    const auto activated = SessionCall(activate);
    if (!activated) return 0xFFFFFFFFu;
    return activated->encodingId == ActivateSessionResponse::kBinaryEncodingId ? 0u : activated->serviceResult();
}

// Joins the chunks of the next message. The request id is not compared, so whichever message comes
// next counts as the answer, and replies must be read in the order of the calls.
std::optional<Response> RawClient::ReadResponse() {
    Response r;
    std::vector<uint8_t> message;
    for (;;) {
        auto c = ReadChunk();
        if (!c || c->kind != MessageKind::Message) return std::nullopt;
        ++r.chunks;
        // Each chunk repeats channel id, token id, sequence number and request id, four bytes
        // each; a chunk body of 100 bytes adds 84 to the message.
        message.insert(message.end(), c->body.begin() + 16, c->body.end());
        if (c->chunkType == 'F') break;
    }
    Decoder d(message);
    // The type id stands once, before the joined content. It is taken off here, so the body starts
    // at the response itself, as DecodeAll needs it.
    const NodeId type = d.Read<NodeId>();
    r.encodingId = type.numeric;
    r.body.assign(d.Position(), d.Position() + d.Remaining());
    return r;
}

}  // namespace lumox::test::uastack
