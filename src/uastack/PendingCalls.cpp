/*
 * Keeps Call requests whose operations get their results after the callbacks have returned. Begin
 * opens a draft, Defer ties handles to it while its operations run, and Finish either moves the
 * draft to requests_ or leaves the answer to the caller. A stored request then leaves in one of
 * three ways: Complete fills its last open result and Respond sends it, Expire answers it with a
 * fault, or ChannelClosed drops it without an answer. handles_ holds the handles of the draft and
 * of the stored requests together, so the loops over it go by the request key.
 */
#include "uastack/PendingCalls.h"

#include "uastack/StatusCodes.h"

#include <algorithm>
#include <limits>

namespace Gateway::OpcUaStack {

void PendingCalls::Begin(const ServiceCall& call) {
    // A draft that was never finished would leave handles behind whose request never reaches
    // requests_, so it is cleared away first.
    Abandon();
    open_ = true;
    draftKey_ = nextKey_++;
    draft_ = Request{};
    draft_.channelId = call.channel.Id();
    draft_.requestId = call.requestId;
    draft_.requestHandle = call.header.requestHandle;
    // With nowMs 1000 and a hint of 5000 the deadline is 6000, and Expire at 6000 already counts
    // it as run out. A hint of 0 gives 0, which Expire and NextDeadline skip.
    draft_.deadlineMs = call.header.timeoutHint > 0 ? call.nowMs + call.header.timeoutHint : 0;
    draft_.maxResponseSize = call.maxResponseSize;
}

void PendingCalls::Enter(size_t index) {
    // Without an open draft this stays false, so Defer gives out 0.
    inOperation_ = open_;
    operation_ = index;
}

void PendingCalls::Leave() { inOperation_ = false; }

uint64_t PendingCalls::Defer() {
    if (!inOperation_) return 0;
    for (const auto& [handle, place] : handles_)
        if (place.request == draftKey_ && place.index == operation_) return handle;   // asked twice
    // Handles count up from 1 and are not given out again, so 0 is free to mean none and a late
    // completion cannot hit another operation.
    const uint64_t handle = nextHandle_++;
    handles_[handle] = Place{draftKey_, operation_};
    return handle;
}

bool PendingCalls::Finish(std::vector<CallMethodResult>& results) {
    inOperation_ = false;
    if (!open_) return false;
    open_ = false;
    // Marks the results that have both the "later" status and a handle; the second loop tells them
    // from those with the status alone.
    std::vector<bool> held(results.size(), false);
    for (auto it = handles_.begin(); it != handles_.end();) {
        const Place place = it->second;
        if (place.request != draftKey_) {
            ++it;
        } else if (place.index < results.size() &&
                   results[place.index].statusCode.code == Status::GoodCompletesAsynchronously) {
            held[place.index] = true;
            ++it;
        } else {
            it = handles_.erase(it);   // the method answered at once after all
        }
    }
    size_t waiting = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].statusCode.code != Status::GoodCompletesAsynchronously) continue;
        if (held[i]) {
            ++waiting;
        } else {
            results[i].statusCode.code = Status::BadInternalError;   // "later" with no way to answer
            results[i].outputArguments.clear();
        }
    }
    // No handle of the draft is left at this point, so the caller can answer with the results as
    // they stand.
    if (waiting == 0) return false;
    // The output arguments a waiting result already has are kept, since Complete takes their
    // number as the number of outputs to expect.
    draft_.results = results;
    draft_.open = waiting;
    requests_[draftKey_] = std::move(draft_);
    draft_ = Request{};
    return true;
}

void PendingCalls::Abandon() {
    inOperation_ = false;
    if (!open_) return;
    open_ = false;
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.request == draftKey_ ? handles_.erase(it) : std::next(it);
}

uint32_t PendingCalls::Complete(uint64_t handle, uint32_t status, std::vector<Variant> outputs) {
    if (status == Status::GoodCompletesAsynchronously) return Status::BadInvalidArgument;
    const auto h = handles_.find(handle);
    if (h == handles_.end()) return Status::BadNotFound;
    const Place place = h->second;
    const auto r = requests_.find(place.request);
    if (r == requests_.end()) return Status::BadNotFound;   // still running: Finish comes later
    // The handle is used up here, so a second completion of the same operation gets BadNotFound.
    handles_.erase(h);
    CallMethodResult& result = r->second.results.at(place.index);
    result.statusCode.code = status;
    // A failure keeps its outputs only when it gave every one (a refusal with its reply).
    const size_t expected = result.outputArguments.size();
    // With two outputs expected, a Bad status keeps two filled ones but drops them all if one is
    // missing or empty. Other statuses take the outputs as given, whatever their number.
    const bool whole = outputs.size() == expected &&
                       std::none_of(outputs.begin(), outputs.end(), [](const Variant& v) { return v.IsEmpty(); });
    result.outputArguments = StatusCode{status}.IsBad() && !whole ? std::vector<Variant>{} : std::move(outputs);
    if (--r->second.open == 0) {
        Respond(r->second);
        requests_.erase(r);
    }
    return Status::Good;
}

void PendingCalls::Respond(Request& request) {
    ResponseHeader header;
    header.timestamp = DateTime::Now();
    header.requestHandle = request.requestHandle;
    // The results are encoded apart from the header, so that nothing has been sent when the size
    // limit is passed and a fault can take their place. A limit of 0 means none.
    std::vector<uint8_t> rest;
    Encoder out(rest);
    out.Put(static_cast<int32_t>(request.results.size()));
    for (const auto& r : request.results) {
        out.Put(r);
        if (request.maxResponseSize != 0 && out.Size() > request.maxResponseSize)
            return Fault(request, Status::BadResponseTooLarge);
    }
    out.PutArray(std::vector<DiagnosticInfo>{});
    ServiceResponse response;
    response.requestHandle = request.requestHandle;
    response.encodingId = CallResponse::kBinaryEncodingId;
    response.body = EncodeToBytes(header);
    response.body.insert(response.body.end(), rest.begin(), rest.end());
    send_(request.channelId, request.requestId, std::move(response));
}

void PendingCalls::Fault(const Request& request, uint32_t status) {
    send_(request.channelId, request.requestId, FaultResponse(request.requestHandle, status));
}

void PendingCalls::Forget(uint64_t requestKey) {
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.request == requestKey ? handles_.erase(it) : std::next(it);
    requests_.erase(requestKey);
}

void PendingCalls::Expire(int64_t nowMs) {
    std::vector<uint64_t> due;
    for (const auto& [key, r] : requests_)
        if (r.deadlineMs != 0 && r.deadlineMs <= nowMs) due.push_back(key);
    // The keys were collected beforehand because Forget erases from the map that the search runs
    // over.
    for (const uint64_t key : due) {
        Fault(requests_.at(key), Status::BadTimeout);
        Forget(key);
    }
}

int64_t PendingCalls::NextDeadline() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const auto& [key, r] : requests_)
        if (r.deadlineMs != 0) next = std::min(next, r.deadlineMs);
    return next;
}

void PendingCalls::ChannelClosed(uint32_t channelId) {
    std::vector<uint64_t> gone;
    for (const auto& [key, r] : requests_)
        if (r.channelId == channelId) gone.push_back(key);
    for (const uint64_t key : gone) Forget(key);
}

}  // namespace Gateway::OpcUaStack
