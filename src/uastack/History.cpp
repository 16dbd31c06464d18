/*
 * Answers history reads page by page: each requested node becomes a query for the backend, whose
 * values are trimmed, stripped of unwanted timestamps and encoded. When values remain, the
 * advanced query is stored under the session and its id goes to the client, which sends it back to
 * resume. The reader holds only references, so the server and the caller's backend pointer must
 * outlive the registered handler.
 */
#include "uastack/History.h"

#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <algorithm>

namespace Gateway::OpcUaStack {

namespace {

class HistoryReading {
public:
    HistoryReading(Server& server, std::shared_ptr<HistoryBackend>& backend)
        : nodes_(server.Nodes()), limits_(server.Operations()), backend_(backend), points_(server.HistoryPoints()) {}

    uint32_t Read(ServiceCall& call, Decoder& in, Encoder& out) {
        const auto details = in.Read<ExtensionObject>();
        const auto timestamps = in.Read<TimestampsToReturn>();
        const auto release = in.Read<bool>();
        std::vector<HistoryReadValueId> todo;
        if (const uint32_t s = GetOperations(in, limits_.maxNodesPerHistoryReadData, todo); s != Status::Good) return s;
        if (timestamps < TimestampsToReturn::Source || timestamps > TimestampsToReturn::Neither)
            return Status::BadTimestampsToReturnInvalid;
        if (details.typeId != NodeId(0, ReadRawModifiedDetails::kBinaryEncodingId))
            return Status::BadHistoryOperationUnsupported;
        // Decoded only after the type id has matched, since the bytes have this layout for that
        // type alone.
        const auto raw = DecodeAll<ReadRawModifiedDetails>(details.bytes);
        const NodeId& session = call.session->sessionId;
        // Collects the points created during this call, so that they can be erased if the response
        // as a whole fails and the client never learns their ids.
        std::vector<ByteString> made;
        const uint32_t status = PutResults(call, out, todo.size(), [&](size_t i) {
            return ReadOne(session, todo[i], raw, timestamps, release, made);
        });
        if (status != Status::Good)
            for (const auto& p : made) points_.Erase(session, p);
        return status;
    }

private:
    HistoryReadResult ReadOne(const NodeId& session, const HistoryReadValueId& item, const ReadRawModifiedDetails& raw,
                              TimestampsToReturn timestamps, bool release, std::vector<ByteString>& made) {
        HistoryReadResult r;
        auto fail = [&r](uint32_t status) {
            r.statusCode.code = status;
            return r;
        };
        HistoryQuery q;
        if (!item.continuationPoint.empty()) {
            const HistoryQuery* at = points_.Find(session, item.continuationPoint);
            if (!at) return fail(Status::BadContinuationPointInvalid);
            // Copied before the erase, because `at` refers to the stored entry. A point is used up
            // even when the read below fails; a further page gets a new one.
            q = *at;
            points_.Erase(session, item.continuationPoint);
            if (release) return r;
        } else {
            const Node* n = nodes_.Find(item.nodeId);
            if (!n) return fail(Status::BadNodeIdUnknown);
            if (n->nodeClass != NodeClass::Variable || !(n->accessLevel & AccessLevel::HistoryRead))
                return fail(Status::BadUserAccessDenied);
            // Without a point there is nothing to release, so the item ends here with no data,
            // though the node checks above still apply.
            if (release) return r;
            if (raw.startTime.ticks == 0 && raw.endTime.ticks == 0) return fail(Status::BadInvalidTimestampArgument);
            q.node = item.nodeId;
            q.start = raw.startTime;
            q.end = raw.endTime;
            q.modified = raw.isReadModified;
            // With the cap of 1000, a request for 200 gives 200, while 5000 or 0 (no limit asked)
            // gives 1000.
            q.max = raw.numValuesPerNode ? std::min<size_t>(raw.numValuesPerNode, kMaxReturnDataValues)
                                         : kMaxReturnDataValues;
        }
        if (!backend_) return fail(Status::BadHistoryOperationUnsupported);
        HistoryData data;
        bool more = false;
        r.statusCode.code = backend_->ReadRaw(q, data.dataValues, more);
        if (r.statusCode.IsBad()) return r;
        if (data.dataValues.size() > q.max) data.dataValues.resize(q.max);
        for (auto& v : data.dataValues) {
            if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Neither)
                v.hasSourceTimestamp = false;
            if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Neither)
                v.hasServerTimestamp = false;
        }
        // Only an empty first page means no data; an empty later page keeps the backend's status.
        if (data.dataValues.empty() && q.offset == 0) r.statusCode.code = Status::GoodNoData;
        if (more) {
            // With 2500 values and a max of 1000, the pages start at offsets 0, 1000 and 2000, and
            // the last sets no `more`. The stored query also carries the backend's cursor.
            q.offset += data.dataValues.size();
            r.continuationPoint = points_.Add(session, q);
            if (r.continuationPoint.empty()) return fail(Status::BadNoContinuationPoints);
            made.push_back(r.continuationPoint);
        }
        r.historyData = EncodeToExtensionObject(data);
        return r;
    }

    const AddressSpace& nodes_;
    const OperationLimits& limits_;
    // A reference to the pointer itself, so a backend set or replaced after registration is used
    // by the next read.
    std::shared_ptr<HistoryBackend>& backend_;
    ContinuationPoints<HistoryQuery>& points_;
};

}  // namespace

void RegisterHistoryService(Server& server, std::shared_ptr<HistoryBackend>& backend) {
    auto reading = std::make_shared<HistoryReading>(server, backend);
    server.Services().Register<HistoryReadRequest, HistoryReadResponse>(
        true, [reading](ServiceCall& call, Decoder& in, Encoder& out) { return reading->Read(call, in, out); });
}

}  // namespace Gateway::OpcUaStack
