#pragma once
// The client side of UA-TCP and the secure channel, as byte vectors: what a client sends,
// and a reader of what the server answers. Used by the transport and fuzz tests.
#include "uastack/Binary.h"
#include "uastack/Structures.h"
#include "uastack/TcpMessages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumox::test::uastack {

using namespace Gateway::OpcUaStack;

std::vector<uint8_t> HelloBytes(const std::string& url, uint32_t receiveBuffer = 65535, uint32_t sendBuffer = 65535);
std::vector<uint8_t> OpenBytes(uint32_t channelId, uint32_t sequence, uint32_t requestId, bool renew,
                               uint32_t lifetimeMs = 600000);

// A request as the body of one or more MSG chunks (chunkSize 0: one chunk).
template <class Request>
std::vector<uint8_t> RequestBody(const Request& r) {
    std::vector<uint8_t> body;
    Encoder e(body);
    e.Put(NodeId(0, Request::kBinaryEncodingId));
    e.Put(r);
    return body;
}
std::vector<uint8_t> MessageBytes(uint32_t channelId, uint32_t tokenId, uint32_t& sequence, uint32_t requestId,
                                  const std::vector<uint8_t>& body, size_t chunkSize = 0);
std::vector<uint8_t> CloseBytes(uint32_t channelId, uint32_t tokenId, uint32_t sequence, uint32_t requestId);

// A whole service response taken from the server's MSG chunks.
struct Response {
    uint32_t encodingId = 0;
    std::vector<uint8_t> body;   // after the encoding id
    uint32_t chunks = 0;
    uint32_t serviceResult() const;   // of the response header (ServiceFault or other)
};

}  // namespace lumox::test::uastack
