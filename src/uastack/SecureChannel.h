#pragma once
// The secure channel over one UA-TCP connection (security policy None): Hello/Acknowledge,
// OpenSecureChannel issue and renew, sequence numbers, chunk assembly and splitting, close.
// Driven by received bytes and the clock; writes what it sends into a byte vector. No sockets.
#include "uastack/Binary.h"
#include "uastack/TcpMessages.h"
#include "uastack/UaLog.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::OpcUaStack {

// The URI of the security policy None (no signing, no encryption).
inline constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct ChannelLimits {
    uint32_t receiveBufferSize = 65535;
    uint32_t sendBufferSize = 65535;
    uint32_t maxMessageSize = 4 * 1024 * 1024;   // largest request accepted
    uint32_t maxChunkCount = 0;                  // 0: as many as maxMessageSize allows
    uint32_t minTokenLifetimeMs = 1000;
    uint32_t maxTokenLifetimeMs = 3600000;
    // A new connection sends its Hello within this, and then opens its channel within as long
    // again: a connection that stays silent holds its place for no longer.
    uint32_t helloTimeoutMs = 2000;
    // An open channel on which no session is activated within this is closed: a channel left
    // open without a session holds its place for no longer than that.
    uint32_t sessionWaitMs = 10000;
    // While this many bytes of answers wait to be sent (the client does not read them), the
    // channel takes no further request from what it received: it goes on with Resume once they
    // left (0: no bound).
    size_t maxWaitingOutput = 0;
};

struct ServiceResponse {
    uint32_t requestHandle = 0;    // the client's handle of the request
    uint32_t encodingId = 0;       // binary encoding id of the response structure
    std::vector<uint8_t> body;     // the encoded response structure
    bool deferred = false;         // nothing to send now: the handler answers later (SendDeferred)
};

class SecureChannel;

// The layer above the channel: handles each whole service request.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // `request` is positioned after the request's encoding id. Errors in the request are
    // answered by the handler itself (a ServiceFault), never by an exception.
    virtual void HandleRequest(SecureChannel& channel, uint32_t requestId, uint32_t requestEncodingId,
                               Decoder& request, ServiceResponse& response) = 0;
    virtual void ChannelClosed(SecureChannel& /*channel*/) {}
};

class SecureChannel {
public:
    enum class State { AwaitHello, AwaitOpen, Open, Closed };

    SecureChannel(uint32_t channelId, const ChannelLimits& limits, ServiceHandler& handler, const UA_Logger* log,
                  int64_t nowMs);
    ~SecureChannel();

    // Processes received bytes; what is to be sent is appended to `out`.
    void Receive(const uint8_t* data, size_t n, std::vector<uint8_t>& out, int64_t nowMs);
    // Where the connection receives its next bytes into (the channel's own buffer, kept for the
    // next ones); `room` is set to its size. Then Received with the count written there.
    uint8_t* ReceiveRoom(size_t& room) { return reader_.Room(room); }
    void Received(size_t n, std::vector<uint8_t>& out, int64_t nowMs);
    // Whether requests it received wait until the answers before them left (see
    // ChannelLimits::maxWaitingOutput): nothing more is to be received meanwhile.
    bool Paused() const { return paused_; }
    // Goes on with the requests received; `out` is what waits to be sent.
    void Resume(std::vector<uint8_t>& out, int64_t nowMs);
    // Closes the channel when its token or the wait for Hello/Open expired.
    void Tick(int64_t nowMs, std::vector<uint8_t>& out);
    // Milliseconds since the epoch of the next Tick that can change something.
    int64_t NextDeadline() const;
    // Sends the response to a request whose handler deferred it; nothing once the channel closed.
    void SendDeferred(uint32_t requestId, const ServiceResponse& response, std::vector<uint8_t>& out);
    // Closes from the server's side (shutdown): an Error message and state Closed.
    void Shutdown(std::vector<uint8_t>& out, uint32_t status, const std::string& reason,
                  UA_LogLevel level = UA_LOGLEVEL_WARNING);

    // A session was activated on the channel: it no longer ends for want of one.
    void SessionActivated() { sessionActivated_ = true; }
    bool HadSession() const { return sessionActivated_; }
    // When the channel last received bytes (or was made): how long it has been idle.
    int64_t LastReceivedMs() const { return lastReceivedMs_; }
    // The host the connection comes from (its address without the port), as the server gave it.
    void SetPeerAddress(std::string address) { peerAddress_ = std::move(address); }
    const std::string& PeerAddress() const { return peerAddress_; }

    State GetState() const { return state_; }
    bool IsClosed() const { return state_ == State::Closed; }
    // Neither closed nor open yet: waiting for the Hello or for the OpenSecureChannel.
    bool IsOpening() const { return state_ == State::AwaitHello || state_ == State::AwaitOpen; }
    uint32_t Id() const { return channelId_; }
    const std::string& EndpointUrl() const { return endpointUrl_; }
    // Largest response the client accepts (0: unlimited).
    uint32_t PeerMaxMessageSize() const { return peerMaxMessageSize_; }
    // Largest response body the client accepts, by its message size and chunk count (0: unlimited).
    size_t MaxResponseSize() const;

private:
    void Process(std::vector<uint8_t>& out, int64_t nowMs);
    void OnHello(const ChunkView& c, std::vector<uint8_t>& out, int64_t nowMs);
    void OnOpen(const ChunkView& c, std::vector<uint8_t>& out, int64_t nowMs);
    void OnMessage(const ChunkView& c, std::vector<uint8_t>& out);
    void OnClose(const ChunkView& c);
    void CheckSequence(uint32_t sequenceNumber);
    void CheckToken(uint32_t tokenId);
    void Dispatch(uint32_t requestId, const uint8_t* message, size_t size, std::vector<uint8_t>& out);
    void SendResponse(uint32_t requestId, const ServiceResponse& response, std::vector<uint8_t>& out);
    void Fail(std::vector<uint8_t>& out, uint32_t status, const std::string& reason,
              UA_LogLevel level = UA_LOGLEVEL_WARNING);
    uint32_t NextSequenceNumber();
    void Enter(State s);

    uint32_t channelId_;
    ChannelLimits limits_;
    ServiceHandler& handler_;
    const UA_Logger* log_;
    State state_ = State::AwaitHello;
    ChunkReader reader_;
    std::string endpointUrl_;

    uint32_t sendBufferSize_ = 0;     // negotiated: largest chunk we send
    uint32_t receiveBufferSize_ = 0;  // negotiated: largest chunk we accept
    uint32_t peerMaxMessageSize_ = 0;
    uint32_t peerMaxChunkCount_ = 0;

    uint32_t tokenId_ = 0;
    uint32_t previousTokenId_ = 0;    // valid until the client uses the new one
    int64_t tokenCreatedMs_ = 0;
    uint32_t tokenLifetimeMs_ = 0;
    int64_t deadlineMs_ = 0;
    int64_t sessionDeadlineMs_ = 0;   // 0: none (not open yet, or a session was activated)
    bool sessionActivated_ = false;
    bool paused_ = false;
    int64_t lastReceivedMs_ = 0;
    std::string peerAddress_;

    bool haveSequence_ = false;
    uint32_t lastSequence_ = 0;
    uint32_t sendSequence_ = 0;

    uint32_t partialRequestId_ = 0;
    std::vector<uint8_t> partial_;
    uint32_t partialChunks_ = 0;
    // Kept from request to request: the response being made and the encoded type id of a
    // response (what a request costs in allocations is the service's own).
    ServiceResponse response_;
    std::vector<uint8_t> typeId_;
};

}  // namespace Gateway::OpcUaStack
