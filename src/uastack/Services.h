#pragma once
// The seam where services plug into the server: each request type (by its binary encoding id)
// has a handler that decodes the rest of its request and encodes the rest of its response.
#include "uastack/Binary.h"
#include "uastack/SecureChannel.h"
#include "uastack/StatusCodes.h"
#include "uastack/Structures.h"

#include <functional>
#include <map>

namespace Gateway::OpcUaStack {

class SecureChannel;
struct Session;

// The limits the services enforce, published as the Server object's capabilities.
struct OperationLimits {
    uint32_t maxNodesPerRead = 10000;
    uint32_t maxNodesPerWrite = 1000;
    uint32_t maxNodesPerMethodCall = 100;
    uint32_t maxNodesPerBrowse = 1000;
    uint32_t maxNodesPerRegisterNodes = 10000;
    uint32_t maxNodesPerTranslateBrowsePathsToNodeIds = 1000;
    uint32_t maxMonitoredItemsPerCall = 1000;
    uint32_t maxNodesPerHistoryReadData = 1000;
    // A node's references past this many go to the next page (BrowseNext): a node with
    // thousands of references (a folder of every variable) pages instead of failing as too large.
    uint32_t maxReferencesPerNode = 1000;
    uint16_t maxBrowseContinuationPoints = 100;     // per session
    uint16_t maxHistoryContinuationPoints = 100;    // per session
    uint32_t maxResponseMessageSize = 8 * 1024 * 1024;
};

struct ServiceCall {
    SecureChannel& channel;
    Session* session;                 // the caller's activated session; null for session-less services
    const RequestHeader& header;
    int64_t nowMs;
    uint32_t requestId = 0;           // the channel's id of the request, for answering it later
    bool deferred = false;            // set by a service that answers later (Publish)
    size_t maxResponseSize = 0;       // bytes after the response header the client and server take (0: any)

    // True once the response written so far passes what the client or the server takes.
    bool ResponseTooLarge(const Encoder& response) const {
        return maxResponseSize != 0 && response.Size() > maxResponseSize;
    }
};

// Decodes a request's array of operations after checking its length, so that a request with too
// many is refused before any is decoded or worked: none gives BadNothingToDo, more than `limit`
// (0: no limit) BadTooManyOperations.
template <class T>
uint32_t GetOperations(Decoder& in, uint32_t limit, std::vector<T>& out) {
    const size_t n = in.ArrayLength();
    if (n == 0) return Status::BadNothingToDo;
    if (limit != 0 && n > limit) return Status::BadTooManyOperations;
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) in.Get(out.emplace_back());
    return Status::Good;
}

// Encodes the results of `count` operations one at a time, each by `encode(i)` appending it to
// `out`, then an empty diagnostics array. Stops with BadResponseTooLarge as soon as the response
// passes the call's limit, so that a too large answer is never built whole.
template <class Encode>
uint32_t PutEncodedResults(const ServiceCall& call, Encoder& out, size_t count, Encode encode) {
    out.Put(static_cast<int32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        encode(i);
        if (call.ResponseTooLarge(out)) return Status::BadResponseTooLarge;
    }
    out.PutArray(std::vector<DiagnosticInfo>{});
    return Status::Good;
}

// The same for results that `result(i)` gives as values.
template <class Result>
uint32_t PutResults(const ServiceCall& call, Encoder& out, size_t count, Result result) {
    return PutEncodedResults(call, out, count, [&](size_t i) { out.Put(result(i)); });
}

// Decodes the request after its header from `request`, writes the response after its header
// into `response`, and returns the service result. A Bad result is answered with a
// ServiceFault (whatever was written is dropped). A DecodeError becomes BadDecodingError.
// A service that sets `deferred` and returns Good sends no response now: it answers later through
// Server::SendDeferred with the call's channel and request id.
// The ServiceFault that answers a request later (a deferred one whose answer is a failure).
inline ServiceResponse FaultResponse(uint32_t requestHandle, uint32_t status) {
    ServiceFault f;
    f.responseHeader.timestamp = DateTime::Now();
    f.responseHeader.requestHandle = requestHandle;
    f.responseHeader.serviceResult.code = status;
    ServiceResponse response;
    response.requestHandle = requestHandle;
    response.encodingId = ServiceFault::kBinaryEncodingId;
    response.body = EncodeToBytes(f);
    return response;
}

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
