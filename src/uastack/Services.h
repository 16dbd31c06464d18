#pragma once
// The seam where services plug into the server: each request type (by its binary encoding id)
// has a handler that decodes the rest of its request and encodes the rest of its response.
#include "uastack/Binary.h"
#include "uastack/Structures.h"

#include <functional>
#include <map>

namespace Gateway::OpcUaStack {

class SecureChannel;
struct Session;

struct ServiceCall {
    SecureChannel& channel;
    Session* session;                 // the caller's activated session; null for session-less services
    const RequestHeader& header;
    int64_t nowMs;
    uint32_t requestId = 0;           // the channel's id of the request, for answering it later
    bool deferred = false;            // set by a service that answers later (Publish)
};

// Decodes the request after its header from `request`, writes the response after its header
// into `response`, and returns the service result. A Bad result is answered with a
// ServiceFault (whatever was written is dropped). A DecodeError becomes BadDecodingError.
// A service that sets `deferred` and returns Good sends no response now: it answers later through
// Server::SendDeferred with the call's channel and request id.
using ServiceFunction = std::function<uint32_t(ServiceCall& call, Decoder& request, Encoder& response)>;

struct ServiceEntry {
    uint32_t responseEncodingId = 0;
    bool needsSession = true;         // false: discovery and session services
    ServiceFunction function;
};

class ServiceRegistry {
public:
    void Register(uint32_t requestEncodingId, uint32_t responseEncodingId, bool needsSession, ServiceFunction f) {
        entries_[requestEncodingId] = ServiceEntry{responseEncodingId, needsSession, std::move(f)};
    }
    template <class Request, class Response>
    void Register(bool needsSession, ServiceFunction f) {
        Register(Request::kBinaryEncodingId, Response::kBinaryEncodingId, needsSession, std::move(f));
    }
    const ServiceEntry* Find(uint32_t requestEncodingId) const {
        auto it = entries_.find(requestEncodingId);
        return it == entries_.end() ? nullptr : &it->second;
    }

private:
    std::map<uint32_t, ServiceEntry> entries_;
};

}  // namespace Gateway::OpcUaStack
