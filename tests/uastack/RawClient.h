#pragma once
// A minimal blocking OPC UA client over loopback for the transport tests: it sends what the
// test builds and reads whole chunks back, with a time limit.
#include "ClientMessages.h"

#include <optional>

namespace lumox::test::uastack {

class RawClient {
public:
    explicit RawClient(uint16_t port);
    // From a source address of its own (another loopback address: another host to the server).
    RawClient(uint16_t port, const std::string& sourceAddress);
    // Whether the connection was made (and not closed by a failed send or read since).
    bool Connected() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    ~RawClient();

    void Send(const std::vector<uint8_t>& bytes);
    // The next chunk, or nothing when the server closed the connection or 5 s passed.
    std::optional<Chunk> ReadChunk();
    // True when the server closed the connection (reads end) within 5 s.
    bool WaitClosed();

    // Hello + Open; returns false when either fails.
    bool Connect(const std::string& url, uint32_t lifetimeMs = 600000, uint32_t receiveBuffer = 65535);
    bool Renew(uint32_t lifetimeMs = 600000);
    template <class Request>
    std::optional<Response> Call(const Request& r, size_t chunkSize = 0) {
        return CallBody(RequestBody(r), chunkSize);
    }
    std::optional<Response> CallBody(const std::vector<uint8_t>& body, size_t chunkSize = 0);
    // CreateSession (with the largest response the client takes, 0: any) and an anonymous
    // ActivateSession; false when either fails.
    bool OpenSession(const std::string& url, uint32_t maxResponseMessageSize = 0);
    // CreateSession and an ActivateSession of the user with the password (encrypted with the
    // server's certificate); the ActivateSession's status (0xFFFFFFFF when no answer came).
    uint32_t OpenUserSession(const std::string& url, const std::string& user, const std::string& password);
    // A request of the open session.
    template <class Request>
    std::optional<Response> SessionCall(Request r) {
        r.requestHeader.authenticationToken = authenticationToken;
        return Call(r);
    }
    // The response chunks of the last call.
    std::optional<Response> ReadResponse();

    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    uint32_t sequence = 1;
    uint32_t requestId = 1;
    AcknowledgeMessage ack;
    NodeId sessionId, authenticationToken;

private:
    int fd_ = -1;
    ChunkReader reader_{16 * 1024 * 1024};
};

}  // namespace lumox::test::uastack
