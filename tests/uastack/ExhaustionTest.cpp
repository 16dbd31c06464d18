// No client exhausts the server: while other processes do what would take its memory or lock
// clients out (sessions whose monitored items queue values nobody publishes, sessions that take
// every item and subscription and drop their connections, channels that pipeline requests and
// read no answer, an address that takes every session it can), the server's heap stays within a
// bound, a new client gets its session, its Read, a subscription and monitored items within 3 s
// round after round (a logged-in operator in a unit with users), and the memory is given back
// once the clients left. Each load a table case; the server is configured as the OPC UA protocol
// configures it for 10 000 inputs.
#include "RawClient.h"
#include "TestServer.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace lumox::test::uastack;
using lumox::test::ChildProcess;
using lumox::test::TempDir;

namespace {

constexpr uint32_t kMaxItems = 41000, kMaxItemsPerSession = 20500, kMaxItemsPerAnonymous = 10500;
// What the server may grow by under a load, and what it may keep of it once the clients left.
constexpr long kGrowthBoundKb = 64 * 1024;
constexpr long kKeptKb = 2 * 1024;
constexpr int kServedWithinMs = 3000;
const char* const kOperator = "operator";
const char* const kPassword = "pa55word";

long HeapKb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string word;
    long value = -1;
    while (status >> word)
        if (word == "VmRSS:") status >> value;
    return value;
}

// The first line of the child that begins with the prefix, waited for.
std::string LineOf(ChildProcess& child, const std::string& prefix, int ms) {
    std::string found;
    lumox::test::WaitFor(
        [&] {
            for (const auto& line : child.Lines())
                if (line.rfind(prefix, 0) == 0) found = line;
            return !found.empty();
        },
        std::chrono::milliseconds(ms));
    return found;
}

struct Probe {
    bool served = false;
    std::string failure;
    long ms = 0;
};

// A new client from the address: its session (anonymous, or the operator's login), a Read, a
// subscription with 100 monitored items.
Probe NewClient(const TestServer& server, const std::string& source, bool login) {
    Probe p;
    const auto start = std::chrono::steady_clock::now();
    const auto took = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    RawClient c(server.Port(), source);
    if (!c.Connect(server.Url())) {
        p.failure = "no channel";
        return p;
    }
    if (login) {
        const uint32_t status = c.OpenUserSession(server.Url(), kOperator, kPassword);
        if (status != 0) {
            p.failure = std::string("login: ") + StatusCodeName(status);
            return p;
        }
    } else if (!c.OpenSession(server.Url())) {
        p.failure = "no session";
        return p;
    }
    ReadRequest read;
    ReadValueId id;
    id.nodeId = NodeId(0, Ids::CurrentTime);
    id.attributeId = static_cast<uint32_t>(AttributeId::Value);
    read.nodesToRead = {id};
    const auto r = c.SessionCall(read);
    if (!r || r->encodingId != ReadResponse::kBinaryEncodingId) {
        p.failure = "no Read";
        return p;
    }
    CreateSubscriptionRequest s;
    s.requestedPublishingInterval = 1000;
    s.publishingEnabled = true;
    const auto created = c.SessionCall(s);
    if (!created || created->serviceResult() != Status::Good) {
        p.failure = std::string("CreateSubscription: ") + (created ? StatusCodeName(created->serviceResult()) : "none");
        return p;
    }
    CreateMonitoredItemsRequest m;
    m.subscriptionId = DecodeAll<CreateSubscriptionResponse>(created->body).subscriptionId;
    m.timestampsToReturn = TimestampsToReturn::Both;
    MonitoredItemCreateRequest item;
    item.itemToMonitor.nodeId = NodeId(0, Ids::CurrentTime);
    item.itemToMonitor.attributeId = 13;
    item.requestedParameters.samplingInterval = 100;
    item.requestedParameters.queueSize = 10;
    m.itemsToCreate.assign(100, item);
    const auto items = c.SessionCall(m);
    if (!items || items->encodingId != CreateMonitoredItemsResponse::kBinaryEncodingId) {
        p.failure = "CreateMonitoredItems failed";
        return p;
    }
    for (const auto& result : DecodeAll<CreateMonitoredItemsResponse>(items->body).results)
        if (result.statusCode.code != Status::Good) {
            p.failure = std::string("monitored item: ") + StatusCodeName(result.statusCode.code);
            return p;
        }
    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    c.SessionCall(close);
    p.served = true;
    p.ms = took();
    return p;
}

TEST(ExhaustionTest, NoClientExhaustsTheServer) {
    struct Load {
        std::vector<std::string> arguments;   // ua_flood's, "PORT" for the server's port
        const char* ready;                    // the line it prints once its load is on
    };
    struct Case {
        const char* what;
        std::vector<Load> loads;
        bool users;                  // a unit with users: the new client is the operator logging in
        std::string clientAddress;   // where the new client comes from
    };
    const std::string port = "PORT";
    const std::vector<Case> cases = {
        {"two sessions of 10 500 items asking queues of 1 000 on a changing value, never publishing",
         {{{"hold", port, "2", "2", "5250", "1000", "20", "0", "2258", "stay"}, "RESULT "}},
         false, "127.0.0.1"},
        {"sessions that take every item and subscription and drop their connections",
         {{{"hold", port, "4", "2", "5250", "10", "100", "0", "2258", "drop"}, "RESULT "},
          {{"hold", port, "26", "20", "0", "1", "100", "0", "2258", "drop"}, "RESULT "}},
         false, "127.0.0.1"},
        {"90 channels pipelining GetEndpoints and reading no answer", {{{"pipeline", port, "90"}, "READY"}}, false,
         "127.0.0.1"},
        {"an address that takes every session it can and keeps them alive",
         {{{"hold", port, "50", "0", "0", "1", "100", "0", "2258", "stay"}, "RESULT "}},
         false, "127.0.0.2"},
        {"a unit with users: pipelining channels, anonymous sessions and a CreateSession flood",
         {{{"pipeline", port, "60"}, "READY"},
          {{"hold", port, "20", "1", "100", "1", "100", "0", "2258", "stay"}, "RESULT "},
          {{"sessions", port, "5"}, "READY"},
          {{"sessions", port, "5"}, "READY"}},
         true, "127.0.0.1"},
    };
    const std::string flood = UA_FLOOD_PATH;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string key = "case" + std::to_string(&k - cases.data()) + "_";
        TempDir dir;
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        // Abandoned sessions end after the shortest time-out the server gives.
        o.maxSessionTimeout = 10000;
        if (k.users) {
            UA_String hash = UA_hashPassword(kPassword);
            o.users = std::string(kOperator) + ":" + std::string(reinterpret_cast<char*>(hash.data), hash.length);
            UA_String_clear(&hash);
        }
        o.configure = [](UA_ServerConfig* c) {
            c->maxMonitoredItems = kMaxItems;
            c->maxMonitoredItemsPerSession = kMaxItemsPerSession;
            c->maxMonitoredItemsPerAnonymousSession = kMaxItemsPerAnonymous;
        };
        TestServer server(o);
        ASSERT_EQ(server.StartupStatus(), 0u);
        malloc_trim(0);
        const long heapBefore = HeapKb(), rssBefore = RssKb();

        std::vector<std::unique_ptr<ChildProcess>> load;
        for (const auto& l : k.loads) {
            std::vector<std::string> argv{flood};
            for (const auto& a : l.arguments) argv.push_back(a == port ? std::to_string(server.Port()) : a);
            load.push_back(std::make_unique<ChildProcess>(argv));
            const std::string line = LineOf(*load.back(), l.ready, 120000);
            ASSERT_FALSE(line.empty()) << l.arguments[0];
            if (line.rfind("RESULT ", 0) == 0) RecordProperty(key + "load" + std::to_string(load.size()), line);
        }

        long peakHeap = 0, peakRss = 0;
        for (int round = 0; round < 10; ++round) {
            const Probe p = NewClient(server, k.clientAddress, k.users);
            EXPECT_TRUE(p.served) << "round " << round << ": " << p.failure;
            if (!p.served && round == 0) {
                const auto log = server.Log();
                for (size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); ++i) ADD_FAILURE() << log[i];
            }
            EXPECT_LT(p.ms, kServedWithinMs) << "round " << round;
            peakHeap = std::max(peakHeap, HeapKb() - heapBefore);
            peakRss = std::max(peakRss, RssKb() - rssBefore);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        size_t items = 0, queued = 0, queuedBound = 0;
        server.WithServer([&](UA_Server* s) {
            auto& subscriptions = Gateway::OpcUaStack::ServerOf(s).Subscriptions();
            items = subscriptions.MonitoredItemCount();
            queued = subscriptions.QueuedValueBound();
            queuedBound = subscriptions.Limits().maxQueuedValues;
        });
        EXPECT_LE(items, kMaxItems);
        EXPECT_LE(queued, queuedBound);
        EXPECT_LT(peakHeap, kGrowthBoundKb) << "grew by " << peakHeap << " KB";
        RecordProperty(key + "peak_heap_kb", static_cast<int>(peakHeap));
        RecordProperty(key + "peak_rss_kb", static_cast<int>(peakRss));

        // The clients leave (those that stay close their sessions; those that dropped theirs leave
        // them to their time-out): what they held goes back to the system.
        load.clear();
        long heapLeft = 0, rssLeft = 0;
        const bool givenBack = lumox::test::WaitFor(
            [&] {
                heapLeft = HeapKb() - heapBefore;
                rssLeft = RssKb() - rssBefore;
                return heapLeft < kKeptKb && rssLeft < kKeptKb;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(givenBack) << "heap kept " << heapLeft << " KB, resident " << rssLeft << " KB (peak " << peakHeap
                               << " / " << peakRss << " KB)";
        RecordProperty(key + "kept_rss_kb", static_cast<int>(rssLeft));
    }
}

}  // namespace
