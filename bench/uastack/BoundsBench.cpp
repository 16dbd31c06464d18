// How fast the server refuses what it must not work: a Read of more variables than it serves in
// one request (BadTooManyOperations) and a Browse whose answer would pass the 8 MiB it builds
// (1000 folders of 300 references, about 15 MB: BadResponseTooLarge); the time to the answer
// and the peak memory the process gained meanwhile.
#include "RawClient.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace Gateway::OpcUaStack;
using namespace lumox::test::uastack;

namespace {

// Times how long a server in this process takes to refuse two kinds of request from a raw client.
// AddFolder runs before the server starts and creates the nodes that both requests name.
// BM_RefusedRequest encodes one body after the session is open, because it carries the session's
// authentication token, and sends it again in each iteration. StatusKb supplies the memory
// figures, which cover client and server together.
void AddFolder(UA_Server* s) {
    auto& nodes = ServerOf(s).Nodes();
    Node folder;
    folder.nodeClass = NodeClass::Object;
    folder.id = NodeId::Text(2, "Big");
    folder.browseName = QualifiedName{2, "Big"};
    nodes.AddNode(folder, NodeId(0, Ids::ObjectsFolder), NodeId(0, Ids::Organizes), NodeId(0, Ids::FolderType), nullptr);
    for (int i = 0; i < 300; ++i) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = NodeId::Text(2, "Big." + std::to_string(i));
        n.browseName = QualifiedName{2, n.id.text.str()};
        n.dataType = NodeId(0, 11);
        n.valueRank = -1;
        n.value = ValueOf(Variant::Of(1.0));
        nodes.AddNode(n, folder.id, NodeId(0, Ids::Organizes), NodeId(), nullptr);
    }
}

long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string k;
    long value = 0;
    // Reads the file word by word, so the key must include its colon, as in "VmRSS:". A key that
    // is not found gives 0.
    while (status >> k)
        if (k == key) status >> value;
    return value;
}

void BM_RefusedRequest(benchmark::State& state) {
    const bool tooLarge = state.range(0) != 0;
    lumox::test::TempDir home;
    TestServer::Options o;
    o.pkiDirectory = home / "pki";
    o.beforeStartup = AddFolder;
    TestServer server(o);
    RawClient client(server.Port());
    if (!client.Connect(server.Url()) || !client.OpenSession(server.Url())) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<uint8_t> body;
    if (tooLarge) {
        BrowseRequest r;
        r.requestHeader.authenticationToken = client.authenticationToken;
        BrowseDescription d;
        d.nodeId = NodeId::Text(2, "Big");
        d.browseDirection = BrowseDirection::Forward;
        d.resultMask = 63;
        // Naming the same folder 1000 times makes the answer large with only 300 variables in the
        // server.
        r.nodesToBrowse.assign(1000, d);
        body = RequestBody(r);
    } else {
        ReadRequest r;
        r.requestHeader.authenticationToken = client.authenticationToken;
        ReadValueId id;
        id.nodeId = NodeId::Text(2, "Big.1");
        id.attributeId = 13;
        r.nodesToRead.assign(OperationLimits{}.maxNodesPerRead + 1, id);
        // One more than the limit is the smallest request to be refused, and it follows the limit
        // if that changes.
        body = RequestBody(r);
    }
    const uint32_t want = tooLarge ? Status::BadResponseTooLarge : Status::BadTooManyOperations;
    // On Linux, writing 5 here sets the peak, VmHWM, back to the present memory use, so the memory
    // needed for start-up does not count.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = client.CallBody(body, 32 * 1024);
        // Only the call is timed: the check of the status comes after the clock is read.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r || r->serviceResult() != want) {
            state.SkipWithError("not refused as it should be");
            return;
        }
    }
    // The highest use since the reset less the use before the loop: a peak of 58000 after 50000
    // gives 8000.
    state.counters["peak_gain_kB"] = static_cast<double>(StatusKb("VmHWM:") - before);
}

}  // namespace

// UseManualTime makes the library take the times passed to SetIterationTime instead of its own.
BENCHMARK(BM_RefusedRequest)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
