#include "uastack/NodeServices.h"

#include "uastack/AddressSpace.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <memory>
#include <sstream>
#include <type_traits>

namespace Gateway::OpcUaStack {

namespace {

// UserAccessLevel and UserExecutable as the session's user has them: the write and call rights
// the access hook would refuse to the user are taken away, so that a client sees beforehand what
// its writes and calls get.
// The attributes whose value depends on the session that reads them.
bool PerUser(const ReadValueId& id) {
    const auto attribute = static_cast<AttributeId>(id.attributeId);
    return attribute == AttributeId::UserAccessLevel || attribute == AttributeId::UserExecutable;
}

DataValue ReadForUser(Server& server, AddressSpace& nodes, const Session* session, const ReadValueId& id,
                      TimestampsToReturn timestamps) {
    DataValue v = nodes.Read(id, timestamps);
    const auto attribute = static_cast<AttributeId>(id.attributeId);
    if (!v.hasValue || !PerUser(id)) return v;
    const Node* n = nodes.Find(id.nodeId);
    if (!n) return v;
    if (attribute == AttributeId::UserAccessLevel) {
        constexpr uint8_t writes = AccessLevel::CurrentWrite | AccessLevel::HistoryWrite;
        uint8_t level = n->userAccessLevel;
        if ((level & writes) != 0 && server.Allowed(session, UA_ACCESSKIND_WRITE, id.nodeId) != Status::Good)
            level = static_cast<uint8_t>(level & ~writes);
        v.value = Variant::Of(level);
    } else if (n->userExecutable && server.Allowed(session, UA_ACCESSKIND_CALL, id.nodeId) != Status::Good) {
        v.value = Variant::Of(false);
    }
    return v;
}

// A call's input arguments as a log line shows them: numbers and texts as they are (a text cut
// after a few dozen characters), other values by their type, at most a few of them.
std::string ArgumentsText(const std::vector<Variant>& arguments) {
    constexpr size_t kShown = 16, kTextChars = 40;
    std::ostringstream text;
    text << "(";
    size_t shown = 0;
    for (const Variant& a : arguments) {
        for (const Scalar& v : a.values) {
            if (shown > 0) text << ", ";
            if (++shown > kShown) {
                text << "...";
                return text.str() + ")";
            }
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, bool>) text << (x ? "true" : "false");
                    else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) text << static_cast<int>(x);
                    else if constexpr (std::is_arithmetic_v<T>) text << x;
                    else if constexpr (std::is_same_v<T, String>) {
                        text << '"' << x.substr(0, kTextChars) << (x.size() > kTextChars ? "...\"" : "\"");
                    } else if constexpr (std::is_same_v<T, std::monostate>) text << "null";
                    else text << "value of type " << static_cast<int>(v.index());
                },
                v);
        }
        if (a.values.empty()) {
            if (shown++ > 0) text << ", ";
            text << "null";
        }
    }
    text << ")";
    return text.str();
}

// The operations of a Read, in a vector kept on the serving thread from one request to the next,
// so that a Read of many nodes allocates none for them; one of more than kKept operations is let
// go. A Read served while another one is under way on the thread takes a vector of its own.
class ReadOperations {
public:
    ReadOperations() : ops_(std::move(Kept())) {}
    ~ReadOperations() {
        if (ops_.capacity() > kKept) return;
        ops_.clear();
        Kept() = std::move(ops_);
    }
    ReadOperations(const ReadOperations&) = delete;
    ReadOperations& operator=(const ReadOperations&) = delete;
    std::vector<ReadValueId>& operator*() { return ops_; }

private:
    static constexpr size_t kKept = 1024;
    static std::vector<ReadValueId>& Kept() {
        thread_local std::vector<ReadValueId> kept;
        return kept;
    }
    std::vector<ReadValueId> ops_;
};

// The Browse and BrowseNext services over the session-bound continuation points.
class Browsing {
public:
    Browsing(const AddressSpace& nodes, const OperationLimits& limits, ContinuationPoints<BrowsePlace>& points)
        : nodes_(nodes), limits_(limits), points_(points) {}

    uint32_t Browse(ServiceCall& call, Decoder& in, Encoder& out) {
        const auto view = in.Read<ViewDescription>();
        const auto requestedMax = in.Read<uint32_t>();
        std::vector<BrowseDescription> todo;
        if (const uint32_t s = GetOperations(in, limits_.maxNodesPerBrowse, todo); s != Status::Good) return s;
        if (!view.viewId.IsNull()) return Status::BadViewIdUnknown;
        uint32_t maxRefs = requestedMax;
        if (limits_.maxReferencesPerNode != 0 && (maxRefs == 0 || maxRefs > limits_.maxReferencesPerNode))
            maxRefs = limits_.maxReferencesPerNode;
        const NodeId& session = call.session->sessionId;
        std::vector<ByteString> made;
        const uint32_t status = PutResults(call, out, todo.size(), [&](size_t i) {
            bool more = false;
            BrowseResult r = nodes_.Browse(todo[i], maxRefs, 0, &more);
            if (more) Continue(session, BrowsePlace{todo[i], maxRefs, r.references.size()}, r, made);
            return r;
        });
        if (status != Status::Good)
            for (const auto& p : made) points_.Erase(session, p);
        return status;
    }

    uint32_t BrowseNext(ServiceCall& call, Decoder& in, Encoder& out) {
        const auto release = in.Read<bool>();
        std::vector<ByteString> points;
        if (const uint32_t s = GetOperations(in, limits_.maxNodesPerBrowse, points); s != Status::Good) return s;
        const NodeId& session = call.session->sessionId;
        std::vector<ByteString> made;
        const uint32_t status = PutResults(call, out, points.size(), [&](size_t i) {
            BrowseResult r;
            BrowsePlace* place = points_.Find(session, points[i]);
            if (!place) {
                r.statusCode.code = Status::BadContinuationPointInvalid;
                return r;
            }
            const BrowsePlace at = *place;
            points_.Erase(session, points[i]);
            if (release) return r;
            bool more = false;
            r = nodes_.Browse(at.description, at.maxReferences, at.offset, &more);
            if (more) Continue(session, BrowsePlace{at.description, at.maxReferences, at.offset + r.references.size()}, r, made);
            return r;
        });
        if (status != Status::Good)
            for (const auto& p : made) points_.Erase(session, p);
        return status;
    }

private:
    // Keeps the place of a browse that has more references; past the session's limit the
    // operation gets BadNoContinuationPoints instead of its references.
    void Continue(const NodeId& session, BrowsePlace place, BrowseResult& r, std::vector<ByteString>& made) {
        r.continuationPoint = points_.Add(session, std::move(place));
        if (r.continuationPoint.empty()) {
            r.references.clear();
            r.statusCode.code = Status::BadNoContinuationPoints;
            return;
        }
        made.push_back(r.continuationPoint);
    }

    const AddressSpace& nodes_;
    const OperationLimits& limits_;
    ContinuationPoints<BrowsePlace>& points_;
};

}  // namespace

void RegisterNodeServices(Server& server, AddressSpace& nodes) {
    auto& registry = server.Services();
    const OperationLimits& limits = server.Operations();

    auto browsing = std::make_shared<Browsing>(nodes, limits, server.BrowsePoints());
    registry.Register<BrowseRequest, BrowseResponse>(true, [browsing](ServiceCall& call, Decoder& in, Encoder& out) {
        return browsing->Browse(call, in, out);
    });
    registry.Register<BrowseNextRequest, BrowseNextResponse>(true, [browsing](ServiceCall& call, Decoder& in, Encoder& out) {
        return browsing->BrowseNext(call, in, out);
    });
    registry.Register<TranslateBrowsePathsToNodeIdsRequest, TranslateBrowsePathsToNodeIdsResponse>(
        true, [&nodes, &limits](ServiceCall& call, Decoder& in, Encoder& out) {
            std::vector<BrowsePath> paths;
            const uint32_t s = GetOperations(in, limits.maxNodesPerTranslateBrowsePathsToNodeIds, paths);
            if (s != Status::Good) return s;
            return PutResults(call, out, paths.size(), [&](size_t i) { return nodes.Translate(paths[i]); });
        });
    registry.Register<ReadRequest, ReadResponse>(true, [&server, &nodes, &limits](ServiceCall& call, Decoder& in, Encoder& out) {
        const auto maxAge = in.Read<double>();
        const auto timestamps = in.Read<TimestampsToReturn>();
        ReadOperations kept;
        std::vector<ReadValueId>& todo = *kept;
        if (const uint32_t s = GetOperations(in, limits.maxNodesPerRead, todo); s != Status::Good) return s;
        if (maxAge < 0) return Status::BadMaxAgeInvalid;
        if (timestamps < TimestampsToReturn::Source || timestamps > TimestampsToReturn::Neither)
            return Status::BadTimestampsToReturnInvalid;
        const FoundNodes found = nodes.Prefetch(todo);
        // One clock read for the request: every value it stamps carries the request's time.
        const ReadTimeScope readTime(DateTime::Now());
        // Room for results of a structure's size at once, instead of growing step by step.
        constexpr size_t kResultRoom = 48;
        out.Bytes().reserve(out.Size() + todo.size() * kResultRoom + 16);
        return PutEncodedResults(call, out, todo.size(), [&](size_t i) {
            if (PerUser(todo[i]))
                out.Put(ReadForUser(server, nodes, call.session, todo[i], timestamps));
            else
                nodes.ReadEncoded(todo[i], found.At(i, todo[i].nodeId), timestamps, out);
        });
    });
    // Writes and calls of clients pass the access hook first.
    registry.Register<WriteRequest, WriteResponse>(true, [&server, &nodes, &limits](ServiceCall& call, Decoder& in, Encoder& out) {
        std::vector<WriteValue> todo;
        if (const uint32_t s = GetOperations(in, limits.maxNodesPerWrite, todo); s != Status::Good) return s;
        return PutResults(call, out, todo.size(), [&](size_t i) {
            const uint32_t allowed = server.Allowed(call.session, UA_ACCESSKIND_WRITE, todo[i].nodeId);
            const uint32_t status = allowed != Status::Good ? allowed : nodes.Write(todo[i], true);
            if (StatusCode{status}.IsBad()) server.RefusedOperation(call, "write of " + todo[i].nodeId.ToString(), status);
            return StatusCode{status};
        });
    });
    // A method may answer later (PendingCalls): the response then waits for its last operation.
    registry.Register<CallRequest, CallResponse>(true, [&server, &nodes, &limits](ServiceCall& call, Decoder& in, Encoder& out) {
        std::vector<CallMethodRequest> todo;
        if (const uint32_t s = GetOperations(in, limits.maxNodesPerMethodCall, todo); s != Status::Good) return s;
        PendingCalls& pending = server.Calls();
        std::vector<CallMethodResult> results(todo.size());
        pending.Begin(call);
        try {
            for (size_t i = 0; i < todo.size(); ++i) {
                const uint32_t allowed =
                    server.Allowed(call.session, UA_ACCESSKIND_CALL, todo[i].methodId, &todo[i].objectId);
                if (allowed != Status::Good) {
                    results[i].statusCode.code = allowed;
                } else {
                    pending.Enter(i);
                    results[i] = nodes.Call(todo[i]);
                    pending.Leave();
                }
                // Refused at once (an answer that comes later is the method's own): the client's
                // mistake or a refusal it is told of. A fault of the server's own is the method's
                // to tell.
                const uint32_t status = results[i].statusCode.code;
                if (StatusCode{status}.IsBad() && status != Status::BadInternalError)
                    server.RefusedOperation(call,
                                            "call of " + todo[i].methodId.ToString() + " on " + todo[i].objectId.ToString() +
                                                " with " + ArgumentsText(todo[i].inputArguments),
                                            status);
            }
        } catch (...) {
            pending.Abandon();
            throw;
        }
        if (pending.Finish(results)) {
            call.deferred = true;
            return Status::Good;
        }
        return PutResults(call, out, results.size(), [&](size_t i) { return results[i]; });
    });
    registry.Register<RegisterNodesRequest, RegisterNodesResponse>(true, [&limits](ServiceCall&, Decoder& in, Encoder& out) {
        std::vector<NodeId> ids;
        if (const uint32_t s = GetOperations(in, limits.maxNodesPerRegisterNodes, ids); s != Status::Good) return s;
        out.PutArray(ids);
        return Status::Good;
    });
    registry.Register<UnregisterNodesRequest, UnregisterNodesResponse>(true, [&limits](ServiceCall&, Decoder& in, Encoder&) {
        std::vector<NodeId> ids;
        return GetOperations(in, limits.maxNodesPerRegisterNodes, ids);
    });
}

}  // namespace Gateway::OpcUaStack
