// Continuation points bound to their session, operation limits checked before any work, and
// answers bounded by what the client and the server take: driven byte by byte over loopback.
#include "NodePeer.h"
#include "RawClient.h"
#include "RecordingProxy.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

using namespace lumox::test::uastack;
using lumox::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// The paging figures rest on this being a multiple of ten: pages of 10 give exactly 30 full pages,
// with no short one at the end.
constexpr int kBigFolderSize = 300;

NodeId Big() { return NodeId::Text(2, "Big"); }

// A folder "Big" with 300 variables and the variables "V0".."V9".
void AddNodes(UA_Server* s) {
    // The folder has to be added before its variables, which name it as their parent.
    auto& nodes = ServerOf(s).Nodes();
    Node folder;
    folder.nodeClass = NodeClass::Object;
    folder.id = Big();
    folder.browseName = QualifiedName{2, "Big"};
    nodes.AddNode(folder, NodeId(0, Ids::ObjectsFolder), NodeId(0, Ids::Organizes), NodeId(0, Ids::FolderType), nullptr);
    auto variable = [&](const std::string& name, const NodeId& parent) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = NodeId::Text(2, name);
        n.browseName = QualifiedName{2, name};
        n.dataType = NodeId(0, 11);
        n.valueRank = -1;
        n.value = ValueOf(Variant::Of(1.5));
        nodes.AddNode(n, parent, NodeId(0, Ids::Organizes), NodeId(), nullptr);
    };
    for (int i = 0; i < kBigFolderSize; ++i) variable("Big." + std::to_string(i), Big());
    // These hang under the Objects folder, not under Big, so reading them is independent of the
    // browse tests and Big keeps exactly 300 children.
    for (int i = 0; i < 10; ++i) variable("V" + std::to_string(i), NodeId(0, Ids::ObjectsFolder));
}

// The filter makes the count exact. Forward leaves out the reference back to the parent folder,
// and hierarchical references with subtypes take in the Organizes links but not the type
// definition. A full browse of Big therefore yields kBigFolderSize references and nothing else.
BrowseDescription BrowseBig() {
    BrowseDescription d;
    d.nodeId = Big();
    d.browseDirection = BrowseDirection::Forward;
    d.referenceTypeId = NodeId(0, Ids::HierarchicalReferences);
    d.includeSubtypes = true;
    d.resultMask = 63;
    return d;
}

// Repeats the same node count times. Each entry is an operation of its own with its own result
// and, if its references don't fit, its own continuation point. A maxReferences of 0 means the
// client sets no limit per node.
BrowseRequest Browse(size_t count, uint32_t maxReferences) {
    BrowseRequest r;
    r.requestedMaxReferencesPerNode = maxReferences;
    r.nodesToBrowse.assign(count, BrowseBig());
    return r;
}

// With release set, the request gives the points back and its results carry no references; without
// it, each point yields the next page.
BrowseNextRequest Next(std::vector<ByteString> points, bool release = false) {
    BrowseNextRequest r;
    r.releaseContinuationPoints = release;
    r.continuationPoints = std::move(points);
    return r;
}

// Names wrap around at ten, so a request of any length reads only nodes that exist: entry 10 is V0
// again, entry 57 is V7.
ReadRequest Read(size_t count) {
    ReadRequest r;
    r.timestampsToReturn = TimestampsToReturn::Both;
    for (size_t i = 0; i < count; ++i) {
        ReadValueId id;
        id.nodeId = NodeId::Text(2, "V" + std::to_string(i % 10));
        id.attributeId = 13;
        r.nodesToRead.push_back(id);
    }
    return r;
}

// Compares the encoding id before decoding, so the body of a ServiceFault is never parsed as a T;
// the failure message then names the status the server gave. A missing or different answer is
// recorded as a failure and yields an empty T, so the caller's size checks see no results.
template <class T>
T Decoded(const std::optional<Response>& r) {
    EXPECT_TRUE(r);
    if (!r) return T{};
    EXPECT_EQ(r->encodingId, T::kBinaryEncodingId) << StatusCodeName(r->serviceResult());
    return r->encodingId == T::kBinaryEncodingId ? DecodeAll<T>(r->body) : T{};
}

class BoundsTest : public ::testing::Test {
protected:
    // Zero leaves the server's own limit in place. The configure lambda captures both numbers by
    // value, since it is called after this function has returned.
    TestServer::Options Options(uint16_t browsePoints = 0, uint32_t readsPerRequest = 0) {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        o.beforeStartup = AddNodes;
        o.configure = [browsePoints, readsPerRequest](UA_ServerConfig* c) {
            if (browsePoints) c->maxBrowseContinuationPoints = browsePoints;
            if (readsPerRequest) c->maxNodesPerRead = readsPerRequest;
        };
        return o;
    }
    std::unique_ptr<RawClient> Client(TestServer& server, uint32_t maxResponse = 0) {
        auto c = std::make_unique<RawClient>(server.Port());
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a pointer cannot do. The client is returned even when connecting failed.
        EXPECT_TRUE(c->Connect(server.Url()));
        EXPECT_TRUE(c->OpenSession(server.Url(), maxResponse));
        return c;
    }
    // Looks into the server's own table, so a test can tell a point that is really freed from one
    // that is merely refused. The result is right only because WithServer has run the callback by
    // the time it returns.
    size_t OpenPoints(TestServer& server, const NodeId& session) {
        size_t n = 0;
        server.WithServer([&](UA_Server* s) { n = ServerOf(s).BrowsePoints().Count(session); });
        return n;
    }
    // A fixture member, so it outlives the servers, which are locals of the test bodies and keep
    // their PKI directory in it.
    TempDir dir;
};

}  // namespace

TEST_F(BoundsTest, ContinuationPointsServeOnlyTheirSession) {
    TestServer server(Options());
    auto a = Client(server);
    auto b = Client(server);

    // Ten of 300 references leave a remainder, so this answer must carry a point.
    const auto first = Decoded<BrowseResponse>(a->SessionCall(Browse(1, 10)));
    ASSERT_EQ(first.results.size(), 1u);
    ASSERT_EQ(first.results[0].references.size(), 10u);
    const ByteString point = first.results[0].continuationPoint;
    ASSERT_EQ(point.size(), 16u);
    EXPECT_EQ(OpenPoints(server, a->sessionId), 1u);

    struct Case {
        const char* what;
        RawClient* client;
        ByteString point;
        uint32_t status;
    };
    // The unknown point has the 16 bytes of a real one, so its length alone does not give it away.
    // The first case is a real, open point sent over the wrong session.
    const Case refused[] = {
        {"the other session's point", b.get(), point, Status::BadContinuationPointInvalid},
        {"a counter as point", b.get(), ByteString{1, 0, 0, 0, 0, 0, 0, 0}, Status::BadContinuationPointInvalid},
        {"an unknown point", a.get(), ByteString(16, 0xA5), Status::BadContinuationPointInvalid},
    };
    // These attempts come before the owner's walk on purpose: the walk starts from the same point,
    // so it also shows that the refused use by the other session did not consume it.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto r = Decoded<BrowseNextResponse>(c.client->SessionCall(Next({c.point})));
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(r.results[0].statusCode.code, c.status);
        EXPECT_TRUE(r.results[0].references.empty());
    }

    // The owner goes on where it stopped, page after page, until no point is left.
    std::set<std::string> seen;
    // Collecting names in a set exposes repeated pages: a page sent twice adds nothing, and the
    // total would stay below 300.
    for (const auto& ref : first.results[0].references) seen.insert(ref.browseName.name);
    ByteString at = point;
    // Starts at 1 for the page the Browse already returned; 29 BrowseNext calls make it 30. The
    // bound of 100 ends the loop if points kept coming.
    int pages = 1;
    while (!at.empty() && pages < 100) {
        const auto r = Decoded<BrowseNextResponse>(a->SessionCall(Next({at})));
        ASSERT_EQ(r.results.size(), 1u);
        ASSERT_EQ(r.results[0].statusCode.code, Status::Good);
        for (const auto& ref : r.results[0].references) seen.insert(ref.browseName.name);
        at = r.results[0].continuationPoint;
        ++pages;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kBigFolderSize));
    // Exactly 30 also means that the last full page came without a point; otherwise an empty 31st
    // page would follow.
    EXPECT_EQ(pages, kBigFolderSize / 10);
    EXPECT_EQ(OpenPoints(server, a->sessionId), 0u);
}

TEST_F(BoundsTest, PointsAreCappedPerSessionReleasedOnRequestAndGoWithTheSession) {
    TestServer server(Options(3));
    auto a = Client(server);
    auto b = Client(server);

    // Five operations in one request against a cap of three. The service itself succeeds, and the
    // refusal shows only in the status of the fourth and fifth results.
    const auto r = Decoded<BrowseResponse>(a->SessionCall(Browse(5, 10)));
    ASSERT_EQ(r.results.size(), 5u);
    std::vector<ByteString> points;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.results[i].statusCode.code, Status::Good);
        EXPECT_EQ(r.results[i].references.size(), 10u);
        points.push_back(r.results[i].continuationPoint);
    }
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(r.results[i].statusCode.code, Status::BadNoContinuationPoints);
        EXPECT_TRUE(r.results[i].references.empty());
        EXPECT_TRUE(r.results[i].continuationPoint.empty());
    }
    EXPECT_EQ(OpenPoints(server, a->sessionId), 3u);
    // The cap is the session's own: the other session still gets its points.
    EXPECT_EQ(Decoded<BrowseResponse>(b->SessionCall(Browse(3, 10))).results[2].statusCode.code, Status::Good);

    // Released points are gone; a released point cannot be used again.
    const auto released = Decoded<BrowseNextResponse>(a->SessionCall(Next({points[0]}, true)));
    ASSERT_EQ(released.results.size(), 1u);
    EXPECT_EQ(released.results[0].statusCode.code, Status::Good);
    EXPECT_TRUE(released.results[0].references.empty());
    EXPECT_EQ(OpenPoints(server, a->sessionId), 2u);
    EXPECT_EQ(Decoded<BrowseNextResponse>(a->SessionCall(Next({points[0]}))).results[0].statusCode.code,
              Status::BadContinuationPointInvalid);

    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    EXPECT_EQ(a->SessionCall(close)->encodingId, CloseSessionResponse::kBinaryEncodingId);
    // The session is gone, but its id still serves as the key for the lookup. Two points were open
    // before the close, as one had been released; the other session's three must not be touched.
    EXPECT_EQ(OpenPoints(server, a->sessionId), 0u);
    EXPECT_EQ(OpenPoints(server, b->sessionId), 3u);
}

TEST_F(BoundsTest, TooManyOperationsAreRefusedBeforeAnyIsWorked) {
    TestServer server(Options());
    auto a = Client(server);
    // Limits are taken from the running server, so the requests below are exactly one over
    // whatever it is configured with.
    OperationLimits limits;
    server.WithServer([&](UA_Server* s) { limits = ServerOf(s).Operations(); });
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
    };
    // Takes the request by value and puts the session's token into the copy, because these bodies
    // go out through CallBody already encoded. Encoding here also keeps that work out of the time
    // measured below.
    auto withToken = [&](auto request) {
        request.requestHeader.authenticationToken = a->authenticationToken;
        return RequestBody(request);
    };
    const Case cases[] = {
        {"Read", withToken(Read(limits.maxNodesPerRead + 1))},
        {"Browse", withToken(Browse(limits.maxNodesPerBrowse + 1, 0))},
        {"BrowseNext", withToken(Next(std::vector<ByteString>(limits.maxNodesPerBrowse + 1, ByteString(16, 1))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const auto r = a->CallBody(c.body, 32 * 1024);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r);
        // The whole request is answered with a fault, not with a status for each operation.
        EXPECT_EQ(r->encodingId, ServiceFault::kBinaryEncodingId);
        EXPECT_EQ(r->serviceResult(), Status::BadTooManyOperations);
        // Refused at once; a generous bound for a loaded machine (the benchmark measures it).
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    // At the limit the request is served.
    auto full = Read(limits.maxNodesPerRead);
    full.requestHeader.authenticationToken = a->authenticationToken;
    const auto atLimit = Decoded<ReadResponse>(a->CallBody(RequestBody(full), 32 * 1024));
    EXPECT_EQ(atLimit.results.size(), limits.maxNodesPerRead);
}

TEST_F(BoundsTest, ResponsesPastTheServersCapAreRefusedWhileOthersAreServed) {
    TestServer server(Options());
    auto big = Client(server);
    auto other = Client(server);

    // The other client reads all along and notes its slowest answer.
    std::atomic<bool> done{false};
    // Only the reader thread writes this, so its separate compare and store cannot lose an update.
    std::atomic<int64_t> slowestMs{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            const auto start = Clock::now();
            const auto r = other->SessionCall(Read(10));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (!r || r->encodingId != ReadResponse::kBinaryEncodingId) break;
            ++reads;
            if (ms > slowestMs) slowestMs = ms;
        }
    });
    while (reads < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Peak memory from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 to clear_refs resets the kernel's peak mark to the current resident size; the
    // temporary stream is flushed and closed at the end of that statement, before this reading.
    // The value is in kB and covers the whole test process, with clients and server together.
    const long before = [] {
        std::ifstream status("/proc/self/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "VmRSS:") {
                status >> value;
                return value;
            }
        }
        return 0L;
    }();

    // 1000 browses of 300 references each: about 15 MB encoded, past the 8 MiB the server builds.
    const auto start = Clock::now();
    const auto r = big->SessionCall(Browse(1000, 0));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encodingId, ServiceFault::kBinaryEncodingId);
    EXPECT_EQ(r->serviceResult(), Status::BadResponseTooLarge);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(server.LogContains("response larger than"));

    long peak = 0;
    {
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key)
            if (key == "VmHWM:") status >> peak;
    }
    // Waiting for three more reads shows that the other session is still being served after the
    // large request was refused.
    const int atBigAnswer = reads;
    while (reads < atBigAnswer + 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Must be set before the join, as the reader leaves its loop only on this flag or on a failed
    // read.
    done = true;
    reader.join();
    EXPECT_LT(peak - before, 100 * 1024) << "kB more at the peak";
    EXPECT_LT(slowestMs.load(), 5000);

    // The channel and the session stay usable; no continuation point is left behind.
    EXPECT_EQ(Decoded<ReadResponse>(big->SessionCall(Read(10))).results.size(), 10u);
    EXPECT_EQ(OpenPoints(server, big->sessionId), 0u);
    // Browses that fit are answered as before.
    EXPECT_EQ(Decoded<BrowseResponse>(big->SessionCall(Browse(10, 0))).results[9].references.size(),
              static_cast<size_t>(kBigFolderSize));
}

TEST_F(BoundsTest, NodeWithThousandsOfReferencesPagesByDefault) {
    TestServer::Options o = Options();
    o.beforeStartup = [](UA_Server* s) {
        // Replacing beforeStartup drops the hook set by Options, so AddNodes is called here, and
        // first: the extra variables need Big as their parent.
        AddNodes(s);
        auto& nodes = ServerOf(s).Nodes();
        for (int i = 0; i < 2500; ++i) {
            Node n;
            n.nodeClass = NodeClass::Variable;
            n.id = NodeId::Text(2, "More." + std::to_string(i));
            n.browseName = QualifiedName{2, "More." + std::to_string(i)};
            nodes.AddNode(n, Big(), NodeId(0, Ids::Organizes), NodeId(), nullptr);
        }
    };
    TestServer server(o);
    auto c = Client(server);
    // The client asks for every reference: the server's default of 1000 per answer applies.
    const auto first = Decoded<BrowseResponse>(c->SessionCall(Browse(1, 0)));
    ASSERT_EQ(first.results.size(), 1u);
    std::vector<size_t> pages{first.results[0].references.size()};
    ByteString point = first.results[0].continuationPoint;
    while (!point.empty() && pages.size() < 10) {
        const auto next = Decoded<BrowseNextResponse>(c->SessionCall(Next({point})));
        ASSERT_EQ(next.results.size(), 1u);
        pages.push_back(next.results[0].references.size());
        point = next.results[0].continuationPoint;
    }
    // 300 + 2500 makes 2800 references: two full pages of 1000 and a last one of 800.
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, static_cast<size_t>(kBigFolderSize + 2500 - 2000)}));
}

TEST_F(BoundsTest, ResponsesPastTheClientsMaximumAreRefused) {
    TestServer server(Options());
    // The client takes answers of at most 64 KiB: one browse of the folder fits, ten do not.
    auto a = Client(server, 64 * 1024);
    EXPECT_EQ(Decoded<BrowseResponse>(a->SessionCall(Browse(1, 0))).results[0].references.size(),
              static_cast<size_t>(kBigFolderSize));
    // Ten results of ten references are small enough, but each leaves 290 behind, so this request
    // opens ten continuation points.
    const auto r = a->SessionCall(Browse(10, 10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serviceResult(), Status::Good);   // ten pages of ten fit
    const auto tooLarge = a->SessionCall(Browse(10, 0));
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->encodingId, ServiceFault::kBinaryEncodingId);
    EXPECT_EQ(tooLarge->serviceResult(), Status::BadResponseTooLarge);
    EXPECT_EQ(Decoded<ReadResponse>(a->SessionCall(Read(10))).results.size(), 10u);
    // The refused browse left no points; the ten pages before hold theirs.
    EXPECT_EQ(OpenPoints(server, a->sessionId), 10u);
}

namespace {

// Parses the rest of the line after the last "RESULT " in the script's output; 7 is the length of
// that marker. Without a marker it records a failure and returns an empty object, so the caller's
// lookups find no values.
nlohmann::json RunPeer(const std::string& script, const std::vector<std::string>& args) {
    const auto r = RunNode(script, args, 90);
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no result from the peer:\n" << r.out;
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
}

}  // namespace

TEST_F(BoundsTest, NodeClientGetsTheStatusOfEachPointAndLimit) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    setenv("UASTACK_PEER_HOME", dir.Path().c_str(), 1);
    // At most 100 reads a request: tshark itself refuses to decode arrays past 10 000 elements.
    TestServer server(Options(3, 100));
    // The peer is given the proxy's address instead of the server's, so that its traffic is
    // recorded for the dissection at the end.
    RecordingProxy proxy(server.Port());
    OperationLimits limits;
    server.WithServer([&](UA_Server* s) { limits = ServerOf(s).Operations(); });
    // The last argument is one more than the read limit, 101 here, for the request that must be
    // refused.
    const auto j = RunPeer("bounds.js", {proxy.Url(), std::to_string(server.Namespace()),
                                         std::to_string(limits.maxNodesPerRead + 1)});
    ASSERT_FALSE(j.contains("error")) << j.dump(2);
    ASSERT_FALSE(j.contains("fatal")) << j.dump(2);
    EXPECT_EQ(j["firstPage"], 10);
    EXPECT_EQ(j["pointBytes"], 16);
    EXPECT_EQ(j["otherSession"], "BadContinuationPointInvalid");
    EXPECT_EQ(j["counterPoint"], "BadContinuationPointInvalid");
    EXPECT_EQ(j["ownNext"]["status"], "Good");
    EXPECT_EQ(j["ownNext"]["references"], 10);
    EXPECT_EQ(j["released"], "Good");
    EXPECT_EQ(j["afterRelease"], "BadContinuationPointInvalid");
    EXPECT_EQ(j["capped"], nlohmann::json::parse(
        R"(["Good","Good","Good","BadNoContinuationPoints","BadNoContinuationPoints"])"));
    // Searches the dumped text, so the check does not depend on how the script nests the status.
    EXPECT_NE(j["tooManyReads"].dump().find("BadTooManyOperations"), std::string::npos) << j["tooManyReads"];
    EXPECT_EQ(j["readAfter"], "Good");
    // The sessions closed with three points open: none is left.
    size_t open = 1;
    // Count without a session covers all sessions. Starting from 1 makes the check fail if the
    // callback did not set it.
    server.WithServer([&](UA_Server* s) { open = ServerOf(s).BrowsePoints().Count(); });
    EXPECT_EQ(open, 0u);

    const auto d = DissectOpcUa(proxy, server.Port(), dir.Path());
    if (!d.ran) GTEST_SKIP() << "tshark is not installed";
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    // Five calls match the five checks above: other session, counter, own next page, release, and
    // use after release. A refused point still gets a normal BrowseNextResponse, so both counts
    // agree; the fault expected below belongs to the oversized read.
    EXPECT_EQ(std::count(d.services.begin(), d.services.end(), BrowseNextRequest::kBinaryEncodingId), 5);
    EXPECT_EQ(std::count(d.services.begin(), d.services.end(), BrowseNextResponse::kBinaryEncodingId), 5);
    EXPECT_GE(std::count(d.services.begin(), d.services.end(), ServiceFault::kBinaryEncodingId), 1);
}
