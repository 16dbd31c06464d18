#include "uastack/History.h"

#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <map>

namespace Gateway::OpcUaStack {

namespace {

constexpr size_t kMaxContinuations = 500;
constexpr size_t kDefaultPageSize = 1000;

struct Continuations {
    std::map<ByteString, HistoryQuery> open;
    uint64_t next = 1;

    ByteString Put(const HistoryQuery& q) {
        if (open.size() >= kMaxContinuations) open.erase(open.begin());
        ByteString key(8);
        const uint64_t k = next++;
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(k >> (8 * i));
        open[key] = q;
        return key;
    }
};

}  // namespace

void RegisterHistoryService(Server& server, std::shared_ptr<HistoryBackend>& backend) {
    auto points = std::make_shared<Continuations>();
    AddressSpace& nodes = server.Nodes();
    server.Services().Register<HistoryReadRequest, HistoryReadResponse>(
        true, [&backend, &nodes, points](ServiceCall&, Decoder& in, Encoder& out) {
            const auto details = in.Read<ExtensionObject>();
            const auto timestamps = in.Read<TimestampsToReturn>();
            const auto release = in.Read<bool>();
            std::vector<HistoryReadValueId> todo;
            in.GetArray(todo);
            if (todo.empty()) return Status::BadNothingToDo;
            if (todo.size() > 1000) return Status::BadTooManyOperations;
            if (timestamps < TimestampsToReturn::Source || timestamps > TimestampsToReturn::Neither)
                return Status::BadTimestampsToReturnInvalid;
            if (details.typeId != NodeId(0, ReadRawModifiedDetails::kBinaryEncodingId))
                return Status::BadHistoryOperationUnsupported;
            const auto raw = DecodeAll<ReadRawModifiedDetails>(details.bytes);
            std::vector<HistoryReadResult> results;
            for (const auto& item : todo) {
                HistoryReadResult r;
                HistoryQuery q;
                if (!item.continuationPoint.empty()) {
                    auto it = points->open.find(item.continuationPoint);
                    if (it == points->open.end()) {
                        r.statusCode.code = Status::BadContinuationPointInvalid;
                        results.push_back(r);
                        continue;
                    }
                    q = it->second;
                    points->open.erase(it);
                    if (release) {
                        results.push_back(r);
                        continue;
                    }
                } else {
                    const Node* n = nodes.Find(item.nodeId);
                    if (!n) {
                        r.statusCode.code = Status::BadNodeIdUnknown;
                        results.push_back(r);
                        continue;
                    }
                    if (n->nodeClass != NodeClass::Variable || !(n->accessLevel & AccessLevel::HistoryRead)) {
                        r.statusCode.code = Status::BadUserAccessDenied;
                        results.push_back(r);
                        continue;
                    }
                    if (release) {
                        results.push_back(r);
                        continue;
                    }
                    if (raw.startTime.ticks == 0 && raw.endTime.ticks == 0) {
                        r.statusCode.code = Status::BadInvalidTimestampArgument;
                        results.push_back(r);
                        continue;
                    }
                    q.node = item.nodeId;
                    q.start = raw.startTime;
                    q.end = raw.endTime;
                    q.modified = raw.isReadModified;
                    q.max = raw.numValuesPerNode ? raw.numValuesPerNode : kDefaultPageSize;
                }
                if (!backend) {
                    r.statusCode.code = Status::BadHistoryOperationUnsupported;
                    results.push_back(r);
                    continue;
                }
                HistoryData data;
                bool more = false;
                r.statusCode.code = backend->ReadRaw(q, data.dataValues, more);
                if (!r.statusCode.IsBad()) {
                    if (data.dataValues.size() > q.max) data.dataValues.resize(q.max);
                    for (auto& v : data.dataValues) {
                        if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Neither)
                            v.hasSourceTimestamp = false;
                        if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Neither)
                            v.hasServerTimestamp = false;
                    }
                    if (data.dataValues.empty() && q.offset == 0) r.statusCode.code = Status::GoodNoData;
                    if (more) {
                        q.offset += data.dataValues.size();
                        r.continuationPoint = points->Put(q);
                    }
                    r.historyData.typeId = NodeId(0, HistoryData::kBinaryEncodingId);
                    r.historyData.body = ExtensionObject::Body::Binary;
                    r.historyData.bytes = EncodeToBytes(data);
                }
                results.push_back(std::move(r));
            }
            out.PutArray(results);
            out.PutArray(std::vector<DiagnosticInfo>{});
            return Status::Good;
        });
}

}  // namespace Gateway::OpcUaStack
