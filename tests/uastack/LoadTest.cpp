// A new client gets its session and its Read within 3 s while other processes do what would
// lock clients out or exhaust the unit: channels left open after their OpenSecureChannel, a
// CreateSession flood from four processes, one session asking for a million monitored items, and
// all of them at once. The server holds the bounds the OPC UA protocol gives a unit of 10 000
// inputs; its memory stays within a bound, and items past its bounds are refused with the
// standard codes. Each load a table case, the new client's tries many rounds.
#include "RawClient.h"
#include "TestServer.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace lumox::test::uastack;
using lumox::test::ChildProcess;
using lumox::test::TempDir;

namespace {

// The bounds the OPC UA protocol sets for 10 000 inputs.
constexpr uint32_t kMaxItems = 41000, kMaxItemsPerSession = 20500, kMaxItemsPerAnonymous = 10500;
// What the server may grow by under any of the loads.
constexpr long kGrowthBoundKb = 64 * 1024;

// The heap in use (the server runs in the test's process; its attackers in their own).
long HeapKb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

bool ServedInTime(const TestServer& server, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    RawClient c(server.Port());
    bool served = c.Connect(server.Url()) && c.OpenSession(server.Url());
    if (served) {
        ReadRequest r;
        ReadValueId id;
        id.nodeId = NodeId(0, Ids::CurrentTime);
        id.attributeId = static_cast<uint32_t>(AttributeId::Value);
        r.nodesToRead = {id};
        const auto resp = c.SessionCall(r);
        served = resp && resp->encodingId == ReadResponse::kBinaryEncodingId;
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return served;
}

// The first line of the child that begins with the prefix, waited for.
std::string LineOf(ChildProcess& child, const std::string& prefix, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (const auto& line : child.Lines())
            if (line.rfind(prefix, 0) == 0) return line;
        if (std::chrono::steady_clock::now() > until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(LoadTest, ANewClientIsServedBesideEveryLoadAndTheServerStaysWithinItsBounds) {
    struct Case {
        const char* what;
        size_t silentChannels;    // one process
        size_t sessionFloods;     // processes, each on 5 channels
        bool items;               // one session asks for 1 000 000 items
    };
    const Case cases[] = {
        {"100 channels silent after their OpenSecureChannel", 100, 0, false},
        {"a CreateSession flood from 4 processes", 0, 4, false},
        {"1 000 000 monitored items asked by one session", 0, 0, true},
        {"all of them at once", 100, 4, true},
    };
    const std::string flood = UA_FLOOD_PATH;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        o.configure = [](UA_ServerConfig* c) {
            c->maxMonitoredItems = kMaxItems;
            c->maxMonitoredItemsPerSession = kMaxItemsPerSession;
            c->maxMonitoredItemsPerAnonymousSession = kMaxItemsPerAnonymous;
        };
        TestServer server(o);
        ASSERT_EQ(server.StartupStatus(), 0u);
        const std::string port = std::to_string(server.Port());
        const long before = HeapKb();

        std::vector<std::unique_ptr<ChildProcess>> load;
        if (k.items) {
            load.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{flood, "items", port, "1000000", "0", std::to_string(Ids::CurrentTime)}));
            const std::string result = LineOf(*load.back(), "RESULT ", 120000);
            ASSERT_FALSE(result.empty());
            const auto out = nlohmann::json::parse(result.substr(7), nullptr, false);
            ASSERT_TRUE(out.is_object() && !out.contains("error")) << result;
            // As many as an anonymous session may have, the rest refused with the standard codes.
            size_t good = 0, refused = 0;
            for (const auto& [code, n] : out["items"].items()) {
                if (code == "Good") good = n;
                else {
                    EXPECT_TRUE(code == "BadTooManyMonitoredItems" || code == "BadTooManySubscriptions") << result;
                    refused += n.get<size_t>();
                }
            }
            EXPECT_EQ(good, kMaxItemsPerAnonymous) << result;
            EXPECT_EQ(good + refused, 1000000u) << result;
            EXPECT_TRUE(out["subscriptions"].contains("BadTooManySubscriptions")) << result;
        }
        if (k.silentChannels > 0) {
            load.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{flood, "channels", port, std::to_string(k.silentChannels)}));
            EXPECT_FALSE(LineOf(*load.back(), "READY", 30000).empty());
        }
        for (size_t i = 0; i < k.sessionFloods; ++i) {
            load.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{flood, "sessions", port, "5"}));
            EXPECT_FALSE(LineOf(*load.back(), "READY", 30000).empty());
        }

        for (int round = 0; round < 10; ++round) {
            std::chrono::milliseconds took{};
            const bool served = ServedInTime(server, took);
            EXPECT_TRUE(served) << "round " << round;
            if (!served && round == 0) {
                // What the server did last tells why.
                const auto log = server.Log();
                for (size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); ++i) ADD_FAILURE() << log[i];
            }
            EXPECT_LT(took.count(), 3000) << "round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        size_t items = 0;
        server.WithServer([&](UA_Server* s) { items = Gateway::OpcUaStack::ServerOf(s).Subscriptions().MonitoredItemCount(); });
        EXPECT_LE(items, kMaxItems);
        const long growth = HeapKb() - before;
        EXPECT_LT(growth, kGrowthBoundKb) << "grew by " << growth << " KB";
        RecordProperty(std::string("growth_kb_") + std::to_string(&k - cases), static_cast<int>(growth));
        load.clear();
    }
}

}  // namespace
