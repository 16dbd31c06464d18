/*
 * Runs the server side of one client connection, from hello through open to closed, with security
 * policy None. Received bytes go into reader_, and Process takes chunks from it and hands each to
 * the handler for its kind and the current state. OnMessage joins the chunks of a request,
 * Dispatch passes it to the service handler, and SendResponse cuts the answer into chunks at the
 * end of the caller's out buffer. A failed check throws, and Process turns that into an error
 * message and a closed channel. Time comes in only through nowMs arguments, so Tick has to be
 * called for deadlines to take effect.
 */
#include "uastack/SecureChannel.h"

#include "uastack/StatusCodes.h"
#include "uastack/Structures.h"

#include <algorithm>

namespace Gateway::OpcUaStack {

namespace {
// What a message chunk carries besides its payload: the message header and 16 bytes for channel
// id, token id, sequence number and request id.
constexpr size_t kSymmetricOverhead = kMessageHeaderSize + 4 + 4 + 8;   // channel, token, sequence header
// This is 1024 below the largest 32-bit value; near it sequence numbers may start over.
constexpr uint32_t kSequenceWrapLimit = 4294966271u;
// A connection keeps the buffer of its last response for the next one up to this size.
constexpr size_t kKeptResponseCapacity = 256 * 1024;

const char* StateName(SecureChannel::State s) {
    switch (s) {
    case SecureChannel::State::AwaitHello: return "await hello";
    case SecureChannel::State::AwaitOpen: return "await open";
    case SecureChannel::State::Open: return "open";
    case SecureChannel::State::Closed: return "closed";
    }
    return "?";
}
}  // namespace

SecureChannel::SecureChannel(uint32_t channelId, const ChannelLimits& limits, ServiceHandler& handler,
                             const UA_Logger* log, int64_t nowMs)
    : channelId_(channelId), limits_(limits), handler_(handler), log_(log), reader_(limits.receiveBufferSize),
      deadlineMs_(nowMs + limits.helloTimeoutMs), lastReceivedMs_(nowMs) {}

SecureChannel::~SecureChannel() = default;

void SecureChannel::Enter(State s) {
    if (s == state_) return;
    StackLog(log_, UA_LOGLEVEL_DEBUG, UA_LOGCATEGORY_SECURECHANNEL, "channel %u: %s -> %s", channelId_,
             StateName(state_), StateName(s));
    // The state changes before the handler is told, so a Shutdown called from within ChannelClosed
    // finds the channel closed and adds no second error message.
    state_ = s;
    if (s == State::Closed) handler_.ChannelClosed(*this);
}

// The reason goes to the client in the error message as well as to the log, so its text must be
// fit for both. The message is appended before the state changes; on a closed channel nothing is
// written.
void SecureChannel::Fail(std::vector<uint8_t>& out, uint32_t status, const std::string& reason, UA_LogLevel level) {
    if (state_ == State::Closed) return;
    StackLog(log_, level, UA_LOGCATEGORY_SECURECHANNEL, "channel %u closed: %s (%s)", channelId_,
             reason.c_str(), StatusCodeName(status));
    AppendChunk(out, MessageKind::Error, 'F', EncodeErrorMessage({status, reason}));
    Enter(State::Closed);
}

void SecureChannel::Shutdown(std::vector<uint8_t>& out, uint32_t status, const std::string& reason,
                             UA_LogLevel level) {
    Fail(out, status, reason, level);
}

void SecureChannel::Receive(const uint8_t* data, size_t n, std::vector<uint8_t>& out, int64_t nowMs) {
    if (state_ == State::Closed) return;
    lastReceivedMs_ = nowMs;
    reader_.Append(data, n);
    Process(out, nowMs);
}

// Takes a count where Receive takes bytes: the n bytes are committed to the reader instead of
// appended, and the rest of the way is the same.
void SecureChannel::Received(size_t n, std::vector<uint8_t>& out, int64_t nowMs) {
    if (state_ == State::Closed) return;
    lastReceivedMs_ = nowMs;
    reader_.Commit(n);
    Process(out, nowMs);
}

// Works off chunks that are already in the reader, without waiting for new bytes. If out is still
// too full, Process sets paused_ again.
void SecureChannel::Resume(std::vector<uint8_t>& out, int64_t nowMs) {
    paused_ = false;
    if (state_ != State::Closed) Process(out, nowMs);
}

// Takes chunks until the reader has no whole one left, the channel closes or the output limit is
// reached. The limit is tested before a chunk is taken, so one request may carry out past it, and
// the chunks behind it stay in the reader until Resume.
void SecureChannel::Process(std::vector<uint8_t>& out, int64_t nowMs) {
    try {
        while (state_ != State::Closed) {
            // A client that sends requests and does not read the answers: what it sent waits.
            if (limits_.maxWaitingOutput != 0 && out.size() >= limits_.maxWaitingOutput) {
                paused_ = true;
                break;
            }
            const auto chunk = reader_.NextView();
            if (!chunk) break;
            switch (state_) {
            case State::AwaitHello:
                if (chunk->kind != MessageKind::Hello)
                    throw DecodeError(Status::BadTcpMessageTypeInvalid, "expected a hello message");
                OnHello(*chunk, out, nowMs);
                break;
            case State::AwaitOpen:
                if (chunk->kind != MessageKind::Open)
                    throw DecodeError(Status::BadTcpMessageTypeInvalid, "expected an open secure channel message");
                OnOpen(*chunk, out, nowMs);
                break;
            case State::Open:
                if (chunk->kind == MessageKind::Message) OnMessage(*chunk, out);
                else if (chunk->kind == MessageKind::Open) OnOpen(*chunk, out, nowMs);
                else if (chunk->kind == MessageKind::Close) OnClose(*chunk);
                else throw DecodeError(Status::BadTcpMessageTypeInvalid, "unexpected message type");
                break;
            case State::Closed: break;
            }
        }
    } catch (const StackError& e) {
        // The status of a failed check reaches the client unchanged; other exceptions become
        // BadInternalError below.
        Fail(out, e.Status(), e.what());
    } catch (const std::exception& e) {
        Fail(out, Status::BadInternalError, e.what());
    }
}

void SecureChannel::OnHello(const ChunkView& c, std::vector<uint8_t>& out, int64_t nowMs) {
    const HelloMessage hello = DecodeHello(c.body, c.size);
    if (hello.receiveBufferSize < kMinBufferSize || hello.sendBufferSize < kMinBufferSize)
        throw DecodeError(Status::BadConnectionRejected, "buffer sizes below 8192");
    endpointUrl_ = hello.endpointUrl;
    // The directions cross over: what the client can receive bounds what is sent here, and the
    // other way round. With a limit of 65536 here and a client that receives 16384, chunks of at
    // most 16384 bytes are sent.
    sendBufferSize_ = std::min(limits_.sendBufferSize, hello.receiveBufferSize);
    receiveBufferSize_ = std::min(limits_.receiveBufferSize, hello.sendBufferSize);
    // A 0 in either of these means the client sets no limit.
    peerMaxMessageSize_ = hello.maxMessageSize;
    peerMaxChunkCount_ = hello.maxChunkCount;
    reader_.SetMaxChunkSize(receiveBufferSize_);

    AcknowledgeMessage ack;
    ack.protocolVersion = 0;
    ack.receiveBufferSize = receiveBufferSize_;
    ack.sendBufferSize = sendBufferSize_;
    ack.maxMessageSize = limits_.maxMessageSize;
    ack.maxChunkCount = limits_.maxChunkCount;
    AppendChunk(out, MessageKind::Acknowledge, 'F', EncodeAcknowledge(ack));
    StackLog(log_, UA_LOGLEVEL_DEBUG, UA_LOGCATEGORY_NETWORK, "channel %u: hello for %s, buffers %u/%u",
             channelId_, endpointUrl_.c_str(), receiveBufferSize_, sendBufferSize_);
    // The time allowed starts again, so the open request gets its own helloTimeoutMs after the
    // hello.
    deadlineMs_ = nowMs + limits_.helloTimeoutMs;
    Enter(State::AwaitOpen);
}

// Open requests and message chunks share this one sequence. The first number may be any; after 7
// only 8 passes, while after 4294966300 either 4294966301 or a number below 1024 does.
void SecureChannel::CheckSequence(uint32_t sequenceNumber) {
    if (haveSequence_) {
        const bool next = sequenceNumber == lastSequence_ + 1;
        const bool wrapped = lastSequence_ > kSequenceWrapLimit && sequenceNumber < 1024;
        if (!next && !wrapped) throw DecodeError(Status::BadSequenceNumberInvalid, "sequence number out of order");
    }
    haveSequence_ = true;
    lastSequence_ = sequenceNumber;
}

uint32_t SecureChannel::NextSequenceNumber() {
    // After 4294966271 the next number is 1. Open responses and message chunks draw from the same
    // counter, so a number must be taken in the order in which the chunks are written.
    if (sendSequence_ >= kSequenceWrapLimit) sendSequence_ = 0;
    return ++sendSequence_;
}

void SecureChannel::OnOpen(const ChunkView& c, std::vector<uint8_t>& out, int64_t nowMs) {
    // The fields are read in wire order: security header, sequence header, then the request. Under
    // policy None the request follows in plain form, so the policy is checked before the type id
    // is read.
    Decoder d(c.body, c.size);
    const uint32_t channelId = d.Read<uint32_t>();
    const String policy = d.Read<String>();
    d.Read<ByteString>();   // sender certificate: none with policy None
    d.Read<ByteString>();   // receiver thumbprint
    const uint32_t sequenceNumber = d.Read<uint32_t>();
    const uint32_t requestId = d.Read<uint32_t>();
    if (policy != kPolicyNone) throw DecodeError(Status::BadSecurityPolicyRejected, "only security policy None is offered");
    const NodeId typeId = d.Read<NodeId>();
    if (typeId != NodeId(0, OpenSecureChannelRequest::kBinaryEncodingId))
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "open message without an open request");
    OpenSecureChannelRequest request;
    d.Get(request);
    CheckSequence(sequenceNumber);

    const bool renew = request.requestType == SecurityTokenRequestType::Renew;
    // The first open must issue a token; once the channel is open, an open request must renew it
    // and name this channel.
    if (state_ == State::AwaitOpen) {
        if (renew) throw DecodeError(Status::BadSecureChannelIdInvalid, "renew before issue");
    } else {
        if (!renew || channelId != channelId_)
            throw DecodeError(Status::BadSecureChannelIdInvalid, "open request for another channel");
    }
    if (request.securityMode != MessageSecurityMode::None)
        throw DecodeError(Status::BadSecurityModeRejected, "only security mode None is offered");

    // After a renewal the old token stays valid beside the new one. If token 3 is renewed, 3 and 4
    // are both accepted until CheckToken sees the first 4.
    previousTokenId_ = renew ? tokenId_ : 0;
    ++tokenId_;
    tokenCreatedMs_ = nowMs;
    // The client gets the lifetime after clamping, not the one it asked for. For 60000 ms the
    // deadline below lies 75000 ms ahead.
    tokenLifetimeMs_ = std::clamp(request.requestedLifetime, limits_.minTokenLifetimeMs, limits_.maxTokenLifetimeMs);
    // The client renews at three quarters of the lifetime; the channel ends a quarter after it.
    deadlineMs_ = nowMs + tokenLifetimeMs_ + tokenLifetimeMs_ / 4;
    // Set by the first open only, so a client cannot put off its session by renewing the token.
    if (!renew && !sessionActivated_) sessionDeadlineMs_ = nowMs + limits_.sessionWaitMs;

    OpenSecureChannelResponse response;
    response.responseHeader.timestamp = DateTime::Now();
    response.responseHeader.requestHandle = request.requestHeader.requestHandle;
    response.serverProtocolVersion = 0;
    response.securityToken.channelId = channelId_;
    response.securityToken.tokenId = tokenId_;
    response.securityToken.createdAt = response.responseHeader.timestamp;
    response.securityToken.revisedLifetime = tokenLifetimeMs_;

    std::vector<uint8_t> body;
    Encoder e(body);
    // The security header is written by hand: channel id, policy, and two empty byte strings where
    // certificate and thumbprint would stand. The sequence header follows.
    e.Put(channelId_);
    e.Put(String(kPolicyNone));
    e.Put(ByteString{});
    e.Put(ByteString{});
    e.Put(NextSequenceNumber());
    e.Put(requestId);
    e.Put(NodeId(0, OpenSecureChannelResponse::kBinaryEncodingId));
    e.Put(response);
    AppendChunk(out, MessageKind::Open, 'F', body);
    StackLog(log_, UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SECURECHANNEL, "channel %u: %s token %u, lifetime %u ms",
             channelId_, renew ? "renewed" : "opened with", tokenId_, tokenLifetimeMs_);
    // On a renewal the state is Open already and this does nothing.
    Enter(State::Open);
}

void SecureChannel::CheckToken(uint32_t tokenId) {
    if (tokenId == tokenId_) {
        // From here on a message with the old token is refused, because 0 stands for no previous
        // token.
        previousTokenId_ = 0;   // the client moved to the new token
        return;
    }
    if (previousTokenId_ != 0 && tokenId == previousTokenId_) return;
    throw DecodeError(Status::BadSecureChannelTokenUnknown, "unknown security token");
}

void SecureChannel::OnMessage(const ChunkView& c, std::vector<uint8_t>& out) {
    Decoder d(c.body, c.size);
    if (d.Read<uint32_t>() != channelId_) throw DecodeError(Status::BadSecureChannelIdInvalid, "message for another channel");
    CheckToken(d.Read<uint32_t>());
    // This comes before the chunk type is looked at, so an aborting chunk uses up a sequence
    // number as well.
    CheckSequence(d.Read<uint32_t>());
    const uint32_t requestId = d.Read<uint32_t>();

    // The client gives up a request it has sent in part: the chunks collected so far are dropped
    // and the channel goes on.
    if (c.chunkType == 'A') {
        partial_.clear();
        partialChunks_ = 0;
        return;
    }
    // partial_ holds one request at a time, so its chunks must follow each other without those of
    // another in between.
    if (partialChunks_ != 0 && requestId != partialRequestId_)
        throw DecodeError(Status::BadTcpMessageTypeInvalid, "chunks of two requests interleaved");
    if (partialChunks_ == 0 && c.chunkType == 'F') {
        // A request in one chunk is decoded where it was received.
        if (limits_.maxMessageSize != 0 && d.Remaining() > limits_.maxMessageSize)
            throw DecodeError(Status::BadTcpMessageTooLarge, "request larger than the maximum message size");
        Dispatch(requestId, d.Position(), d.Remaining(), out);
        return;
    }
    partialRequestId_ = requestId;
    partial_.insert(partial_.end(), d.Position(), d.Position() + d.Remaining());
    ++partialChunks_;
    // The limits are tested after the chunk is added, so partial_ can pass the maximum by at most
    // one chunk before the channel fails.
    if (limits_.maxMessageSize != 0 && partial_.size() > limits_.maxMessageSize)
        throw DecodeError(Status::BadTcpMessageTooLarge, "request larger than the maximum message size");
    if (limits_.maxChunkCount != 0 && partialChunks_ > limits_.maxChunkCount)
        throw DecodeError(Status::BadTcpMessageTooLarge, "request in too many chunks");
    if (c.chunkType == 'C') return;

    std::vector<uint8_t> message;
    // The swap gives the bytes to a local buffer that lives through Dispatch and leaves partial_
    // empty for the next request.
    message.swap(partial_);
    partialChunks_ = 0;
    Dispatch(requestId, message.data(), message.size(), out);
}

void SecureChannel::Dispatch(uint32_t requestId, const uint8_t* message, size_t size, std::vector<uint8_t>& out) {
    Decoder d(message, size);
    const NodeId typeId = d.Read<NodeId>();
    if (typeId.kind != NodeId::Kind::Numeric || typeId.namespaceIndex != 0)
        throw DecodeError(Status::BadServiceUnsupported, "request type is not a standard type");
    // One response object serves all requests of the channel to reuse its buffer, so each field is
    // reset before the handler sees it; a stale deferred flag would hold back the answer.
    ServiceResponse& response = response_;
    response.requestHandle = 0;
    response.encodingId = 0;
    response.body.clear();
    response.deferred = false;
    handler_.HandleRequest(*this, requestId, typeId.numeric, d, response);
    // A deferred answer comes later through SendDeferred, which needs the same requestId for the
    // client to match it.
    if (!response.deferred) SendResponse(requestId, response, out);
    // A response of many chunks leaves no large buffer behind.
    if (response.body.capacity() > kKeptResponseCapacity) std::vector<uint8_t>().swap(response.body);
}

void SecureChannel::SendDeferred(uint32_t requestId, const ServiceResponse& response, std::vector<uint8_t>& out) {
    // The channel may have closed while the answer was pending; it is then dropped.
    if (state_ != State::Open) return;
    SendResponse(requestId, response, out);
}

// Each chunk: its header, the channel's security and sequence header, and its part of the
// message (the response's type id, then its body), written straight into what is sent.
void SecureChannel::SendResponse(uint32_t requestId, const ServiceResponse& response, std::vector<uint8_t>& out) {
    typeId_.clear();
    Encoder t(typeId_);
    t.Put(NodeId(0, response.encodingId));
    const uint8_t* head = typeId_.data();
    size_t headSize = typeId_.size();
    const uint8_t* body = response.body.data();
    size_t bodySize = response.body.size();
    std::vector<uint8_t> fallback;

    // The payload of a full chunk. The send buffer must be larger than the overhead, or this
    // unsigned subtraction wraps.
    const size_t perChunk = sendBufferSize_ - kSymmetricOverhead;
    size_t total = headSize + bodySize;
    // Rounds up: 20004 bytes at 8000 per chunk give 28003 / 8000 = 3. The type id keeps the total
    // above 0, so there is at least one chunk.
    size_t chunks = (total + perChunk - 1) / perChunk;
    if ((peerMaxMessageSize_ != 0 && total > peerMaxMessageSize_) ||
        (peerMaxChunkCount_ != 0 && chunks > peerMaxChunkCount_)) {
        StackLog(log_, UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SECURECHANNEL,
                 "channel %u: response of %zu bytes exceeds the client's limits", channelId_, total);
        // The fault replaces the whole response, type id included. It is not measured against the
        // limits again and goes out as one chunk, which relies on it being shorter than perChunk.
        ServiceFault fault;
        fault.responseHeader.timestamp = DateTime::Now();
        fault.responseHeader.requestHandle = response.requestHandle;
        fault.responseHeader.serviceResult = StatusCode{Status::BadResponseTooLarge};
        Encoder f(fallback);
        f.Put(NodeId(0, ServiceFault::kBinaryEncodingId));
        f.Put(fault);
        head = fallback.data();
        headSize = fallback.size();
        body = nullptr;
        bodySize = 0;
        total = headSize;
        chunks = 1;
    }
    // Room for all chunks is made at once, so the appends below do not move the buffer again.
    out.reserve(out.size() + total + chunks * kSymmetricOverhead);
    size_t at = 0;   // position in the message
    for (size_t i = 0; i < chunks; ++i) {
        const size_t part = std::min(total - at, perChunk);
        AppendChunkHeader(out, MessageKind::Message, i + 1 == chunks ? 'F' : 'C', part + kSymmetricOverhead - kMessageHeaderSize);
        Encoder b(out);
        b.Put(channelId_);
        b.Put(tokenId_);
        b.Put(NextSequenceNumber());
        b.Put(requestId);
        // Type id and body count as one run of bytes. With a type id of 4 bytes, a body of 20000
        // and 8000 per chunk, the first chunk takes the type id and body bytes 0 to 7996, the
        // second those up to 15996, and the last the remaining 4004.
        const size_t end = at + part;
        if (at < headSize) {
            const size_t to = std::min(end, headSize);
            out.insert(out.end(), head + at, head + to);
            at = to;
        }
        if (at < end) {
            out.insert(out.end(), body + (at - headSize), body + (end - headSize));
            at = end;
        }
    }
}

// The smaller of the client's two limits, or 0 if it set none. Four chunks of 8000 payload bytes
// allow 32000, but a message limit of 20000 then wins. SendResponse still checks for itself, with
// the type id counted in.
size_t SecureChannel::MaxResponseSize() const {
    size_t limit = peerMaxMessageSize_;
    // The buffer size is tested first because the subtraction below would wrap for a smaller one.
    if (peerMaxChunkCount_ != 0 && sendBufferSize_ > kSymmetricOverhead) {
        const size_t byChunks = static_cast<size_t>(peerMaxChunkCount_) * (sendBufferSize_ - kSymmetricOverhead);
        if (limit == 0 || byChunks < limit) limit = byChunks;
    }
    return limit;
}

void SecureChannel::OnClose(const ChunkView& c) {
    Decoder d(c.body, c.size);
    if (d.Read<uint32_t>() != channelId_) throw DecodeError(Status::BadSecureChannelIdInvalid, "close for another channel");
    CheckToken(d.Read<uint32_t>());
    StackLog(log_, UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SECURECHANNEL, "channel %u closed by the client", channelId_);
    // The client gets no answer to a close; the service handler learns of it through Enter.
    Enter(State::Closed);
}

void SecureChannel::Tick(int64_t nowMs, std::vector<uint8_t>& out) {
    // Tested ahead of the general deadline, as an open channel without a session can have plenty
    // of token lifetime left. A sessionDeadlineMs_ of 0 switches it off.
    if (state_ == State::Open && !sessionActivated_ && sessionDeadlineMs_ != 0 && nowMs >= sessionDeadlineMs_) {
        // A client that opens a channel and never logs in is no fault of the server's either.
        Fail(out, Status::BadTimeout, "no session activated in time", UA_LOGLEVEL_INFO);
        return;
    }
    // One field serves three waits in turn: for the hello, for the open request, and for the
    // renewal of the token. The state tells which one has run out.
    if (state_ == State::Closed || nowMs < deadlineMs_) return;
    if (state_ == State::Open) Fail(out, Status::BadSecureChannelClosed, "security token expired");
    // A client that never opens is no fault of the server's; a scan of many is not many warnings.
    else Fail(out, Status::BadTimeout, state_ == State::AwaitHello ? "no hello in time" : "no secure channel opened in time",
              UA_LOGLEVEL_INFO);
}

int64_t SecureChannel::NextDeadline() const {
    // The condition must stay the same as in Tick; otherwise a caller that sleeps until this time
    // would wake too late for the session deadline, or for nothing.
    if (state_ == State::Open && !sessionActivated_ && sessionDeadlineMs_ != 0)
        return std::min(deadlineMs_, sessionDeadlineMs_);
    return deadlineMs_;
}

}  // namespace Gateway::OpcUaStack
