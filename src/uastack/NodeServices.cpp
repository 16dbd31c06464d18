#include "uastack/NodeServices.h"

#include "uastack/AddressSpace.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

namespace Gateway::OpcUaStack {

namespace {

constexpr size_t kMaxOperations = 10000;

template <class T>
std::vector<T> Operations(Decoder& in) {
    std::vector<T> v;
    in.GetArray(v);
    return v;
}

void SetLive(AddressSpace& nodes, uint32_t id, DataSourceRead read) {
    if (Node* n = nodes.Find(NodeId(0, id))) n->sourceRead = std::move(read);
}

}  // namespace

void RegisterNodeServices(Server& server, AddressSpace& nodes) {
    auto& registry = server.Services();
    const DateTime startTime = DateTime::Now();

    SetLive(nodes, Ids::NamespaceArray, [&server](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::ArrayOf(server.Namespaces());
        return Status::Good;
    });
    SetLive(nodes, Ids::CurrentTime, [](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::Of(DateTime::Now());
        return Status::Good;
    });
    SetLive(nodes, Ids::State, [](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::Of(static_cast<int32_t>(ServerState::Running));
        return Status::Good;
    });
    SetLive(nodes, 2257, [startTime](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::Of(startTime);
        return Status::Good;
    });
    SetLive(nodes, Ids::ServerStatus, [startTime](const NodeId&, bool, DataValue& out) {
        ServerStatusDataType s;
        s.startTime = startTime;
        s.currentTime = DateTime::Now();
        s.state = ServerState::Running;
        s.buildInfo.productName = "lumox";
        s.buildInfo.manufacturerName = "lumox";
        ExtensionObject e;
        e.typeId = NodeId(0, ServerStatusDataType::kBinaryEncodingId);
        e.body = ExtensionObject::Body::Binary;
        e.bytes = EncodeToBytes(s);
        out.hasValue = true;
        out.value = Variant::Of(e);
        return Status::Good;
    });
    SetLive(nodes, 2254, [](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::ArrayOf(std::vector<String>{"urn:lumox:opcua-server"});
        return Status::Good;
    });
    SetLive(nodes, 2267, [](const NodeId&, bool, DataValue& out) {
        out.hasValue = true;
        out.value = Variant::Of(uint8_t{255});
        return Status::Good;
    });

    registry.Register<BrowseRequest, BrowseResponse>(true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
        const auto view = in.Read<ViewDescription>();
        const auto maxRefs = in.Read<uint32_t>();
        const auto todo = Operations<BrowseDescription>(in);
        if (!view.viewId.IsNull()) return Status::BadViewIdUnknown;
        if (todo.empty()) return Status::BadNothingToDo;
        if (todo.size() > kMaxOperations) return Status::BadTooManyOperations;
        std::vector<BrowseResult> results;
        for (const auto& d : todo) results.push_back(nodes.Browse(d, maxRefs));
        out.PutArray(results);
        out.PutArray(std::vector<DiagnosticInfo>{});
        return Status::Good;
    });
    registry.Register<BrowseNextRequest, BrowseNextResponse>(true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
        const auto release = in.Read<bool>();
        const auto points = Operations<ByteString>(in);
        if (points.empty()) return Status::BadNothingToDo;
        std::vector<BrowseResult> results;
        for (const auto& p : points) results.push_back(nodes.BrowseNext(p, release));
        out.PutArray(results);
        out.PutArray(std::vector<DiagnosticInfo>{});
        return Status::Good;
    });
    registry.Register<TranslateBrowsePathsToNodeIdsRequest, TranslateBrowsePathsToNodeIdsResponse>(
        true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
            const auto paths = Operations<BrowsePath>(in);
            if (paths.empty()) return Status::BadNothingToDo;
            if (paths.size() > kMaxOperations) return Status::BadTooManyOperations;
            std::vector<BrowsePathResult> results;
            for (const auto& p : paths) results.push_back(nodes.Translate(p));
            out.PutArray(results);
            out.PutArray(std::vector<DiagnosticInfo>{});
            return Status::Good;
        });
    registry.Register<ReadRequest, ReadResponse>(true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
        const auto maxAge = in.Read<double>();
        const auto timestamps = in.Read<TimestampsToReturn>();
        const auto todo = Operations<ReadValueId>(in);
        if (todo.empty()) return Status::BadNothingToDo;
        if (todo.size() > kMaxOperations) return Status::BadTooManyOperations;
        if (maxAge < 0) return Status::BadMaxAgeInvalid;
        if (timestamps < TimestampsToReturn::Source || timestamps > TimestampsToReturn::Neither)
            return Status::BadTimestampsToReturnInvalid;
        std::vector<DataValue> results;
        results.reserve(todo.size());
        for (const auto& r : todo) results.push_back(nodes.Read(r, timestamps));
        out.PutArray(results);
        out.PutArray(std::vector<DiagnosticInfo>{});
        return Status::Good;
    });
    registry.Register<WriteRequest, WriteResponse>(true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
        const auto todo = Operations<WriteValue>(in);
        if (todo.empty()) return Status::BadNothingToDo;
        if (todo.size() > kMaxOperations) return Status::BadTooManyOperations;
        std::vector<StatusCode> results;
        for (const auto& w : todo) results.push_back(StatusCode{nodes.Write(w, true)});
        out.PutArray(results);
        out.PutArray(std::vector<DiagnosticInfo>{});
        return Status::Good;
    });
    registry.Register<CallRequest, CallResponse>(true, [&nodes](ServiceCall&, Decoder& in, Encoder& out) {
        const auto todo = Operations<CallMethodRequest>(in);
        if (todo.empty()) return Status::BadNothingToDo;
        if (todo.size() > kMaxOperations) return Status::BadTooManyOperations;
        std::vector<CallMethodResult> results;
        for (const auto& c : todo) results.push_back(nodes.Call(c));
        out.PutArray(results);
        out.PutArray(std::vector<DiagnosticInfo>{});
        return Status::Good;
    });
    registry.Register<RegisterNodesRequest, RegisterNodesResponse>(true, [](ServiceCall&, Decoder& in, Encoder& out) {
        const auto ids = Operations<NodeId>(in);
        if (ids.empty()) return Status::BadNothingToDo;
        out.PutArray(ids);
        return Status::Good;
    });
    registry.Register<UnregisterNodesRequest, UnregisterNodesResponse>(true, [](ServiceCall&, Decoder& in, Encoder&) {
        const auto ids = Operations<NodeId>(in);
        if (ids.empty()) return Status::BadNothingToDo;
        return Status::Good;
    });
}

}  // namespace Gateway::OpcUaStack
