#pragma once
// Method calls answered later. A method callback that waits for something outside the server
// (a field device's answer to a command) takes a handle of its operation while it runs and
// returns GoodCompletesAsynchronously; the server goes on serving other requests and sends the
// CallResponse once every operation of the request has its result. A request whose time-out
// hint runs out first is answered with a ServiceFault BadTimeout; a later completion of its
// operations finds no handle.
#include "uastack/SecureChannel.h"
#include "uastack/Services.h"
#include "uastack/Structures.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace Gateway::OpcUaStack {

class PendingCalls {
public:
    using Send = std::function<void(uint32_t channelId, uint32_t requestId, ServiceResponse&& response)>;
    explicit PendingCalls(Send send) : send_(std::move(send)) {}

    // Around the operations of one Call request: Begin, then Enter(i)/Leave around the method of
    // operation i, then Finish with every result (Abandon when the request fails on the way).
    void Begin(const ServiceCall& call);
    void Enter(size_t index);
    void Leave();
    // True when operations wait: the results are kept, the response is sent later. A result
    // GoodCompletesAsynchronously without a handle becomes BadInternalError.
    bool Finish(std::vector<CallMethodResult>& results);
    void Abandon();

    // Inside a method run by Enter: the handle that answers its operation later; 0 elsewhere
    // (a server-side call has no one to answer).
    uint64_t Defer();
    // The operation's result; a Bad status keeps its outputs only when every one is given. BadNotFound for a handle that is
    // not waiting (answered, timed out, channel gone); BadInvalidArgument for a status that says
    // "later" again.
    uint32_t Complete(uint64_t handle, uint32_t status, std::vector<Variant> outputs);

    // Answers the requests whose time-out hint ran out with BadTimeout.
    void Expire(int64_t nowMs);
    // The earliest time-out of a waiting request (INT64_MAX: none).
    int64_t NextDeadline() const;
    void ChannelClosed(uint32_t channelId);
    size_t Waiting() const { return requests_.size(); }

private:
    struct Request {
        uint32_t channelId = 0;
        uint32_t requestId = 0;
        uint32_t requestHandle = 0;
        int64_t deadlineMs = 0;   // 0: no time-out hint
        size_t maxResponseSize = 0;
        std::vector<CallMethodResult> results;
        size_t open = 0;
    };
    struct Place {
        uint64_t request = 0;
        size_t index = 0;
    };

    void Respond(Request& request);
    void Fault(const Request& request, uint32_t status);
    void Forget(uint64_t requestKey);

    Send send_;
    std::map<uint64_t, Request> requests_;
    std::map<uint64_t, Place> handles_;
    // The request whose operations run now.
    bool open_ = false;
    Request draft_;
    uint64_t draftKey_ = 0;
    bool inOperation_ = false;
    size_t operation_ = 0;
    uint64_t nextKey_ = 1;
    uint64_t nextHandle_ = 1;
};

}  // namespace Gateway::OpcUaStack
