/*
 * Connects the subscription and monitored item requests to the SubscriptionManager. Register wraps
 * each operation in a handler that rebuilds the full request structure, runs the operation and
 * encodes the response body only when the status is Good. The handlers hold the manager by
 * reference, so it must outlive the server's use of them. Publish alone is answered later.
 */
#include "uastack/SubscriptionServices.h"

#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

namespace Gateway::OpcUaStack {

namespace {

// The request structure: the header the server decoded and the rest of the message.
template <class Request>
Request DecodeRequest(const ServiceCall& call, Decoder& in) {
    // The request structure decodes with its header in front, but the server has already consumed
    // that. The header is therefore encoded again and joined to the unread bytes, and `in` itself
    // is not advanced.
    std::vector<uint8_t> bytes = EncodeToBytes(call.header);
    bytes.insert(bytes.end(), in.Position(), in.Position() + in.Remaining());
    Decoder d(bytes);
    Request r;
    d.Get(r);
    return r;
}

// Writes the response structure without its header (the server writes that).
template <class Response>
void EncodeResponse(Encoder& out, const Response& r) {
    // Encoded only to learn its length. The header is the first field of the response, so if it
    // takes 24 bytes of 100, the last 76 are the body to write.
    const std::vector<uint8_t> header = EncodeToBytes(r.responseHeader);
    const std::vector<uint8_t> all = EncodeToBytes(r);
    out.Raw(all.data() + header.size(), all.size() - header.size());
}

// The `true` passed on marks the service as needing a session, which the operations below rely on:
// they use call.session without a null check. The operation is copied into the handler, as it is
// called long after this function returns.
template <class Request, class Response, class Operation>
void Register(Server& server, Operation operation) {
    server.Services().Register<Request, Response>(true, [operation](ServiceCall& call, Decoder& in, Encoder& out) {
        const Request request = DecodeRequest<Request>(call, in);
        Response response;
        const uint32_t status = operation(call, request, response);
        // After a Bad status nothing is written, since the server answers with a ServiceFault
        // instead.
        if (status == Status::Good) EncodeResponse(out, response);
        return status;
    });
}

}  // namespace

void RegisterSubscriptionServices(Server& server, SubscriptionManager& m) {
    Register<CreateSubscriptionRequest, CreateSubscriptionResponse>(
        server, [&m](ServiceCall& c, const CreateSubscriptionRequest& r, CreateSubscriptionResponse& out) {
            // An empty user name means an anonymous session, and that is what the last argument
            // tells the manager.
            return m.CreateSubscription(c.session->sessionId, r, out, c.nowMs, c.session->userName.empty());
        });
    Register<ModifySubscriptionRequest, ModifySubscriptionResponse>(
        server, [&m](ServiceCall& c, const ModifySubscriptionRequest& r, ModifySubscriptionResponse& out) {
            return m.ModifySubscription(c.session->sessionId, r, out);
        });
    Register<SetPublishingModeRequest, SetPublishingModeResponse>(
        server, [&m](ServiceCall& c, const SetPublishingModeRequest& r, SetPublishingModeResponse& out) {
            return m.SetPublishingMode(c.session->sessionId, r, out);
        });
    Register<DeleteSubscriptionsRequest, DeleteSubscriptionsResponse>(
        server, [&m](ServiceCall& c, const DeleteSubscriptionsRequest& r, DeleteSubscriptionsResponse& out) {
            return m.DeleteSubscriptions(c.session->sessionId, r, out);
        });
    Register<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(
        server, [&m](ServiceCall& c, const CreateMonitoredItemsRequest& r, CreateMonitoredItemsResponse& out) {
            return m.CreateMonitoredItems(c.session->sessionId, r, out, c.nowMs);
        });
    Register<ModifyMonitoredItemsRequest, ModifyMonitoredItemsResponse>(
        server, [&m](ServiceCall& c, const ModifyMonitoredItemsRequest& r, ModifyMonitoredItemsResponse& out) {
            return m.ModifyMonitoredItems(c.session->sessionId, r, out, c.nowMs);
        });
    Register<DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse>(
        server, [&m](ServiceCall& c, const DeleteMonitoredItemsRequest& r, DeleteMonitoredItemsResponse& out) {
            return m.DeleteMonitoredItems(c.session->sessionId, r, out);
        });
    Register<SetMonitoringModeRequest, SetMonitoringModeResponse>(
        server, [&m](ServiceCall& c, const SetMonitoringModeRequest& r, SetMonitoringModeResponse& out) {
            return m.SetMonitoringMode(c.session->sessionId, r, out, c.nowMs);
        });
    Register<RepublishRequest, RepublishResponse>(
        server, [&m](ServiceCall& c, const RepublishRequest& r, RepublishResponse& out) {
            return m.Republish(c.session->sessionId, r, out);
        });
    // Publish answers later, when a subscription has something to send.
    Register<PublishRequest, PublishResponse>(
        server, [&m](ServiceCall& c, const PublishRequest& r, PublishResponse&) {
            // The channel and request ids go along because the later answer needs them to reach
            // the waiting request.
            const uint32_t status = m.Publish(c.session->sessionId, c.channel.Id(), c.requestId, r, c.nowMs);
            // Set whatever the status is, but it only counts together with Good: a Bad status is
            // still answered at once with a fault. On Good the wrapper encodes the untouched
            // response as well, and that is not sent.
            c.deferred = true;
            return status;
        });
}

}  // namespace Gateway::OpcUaStack
