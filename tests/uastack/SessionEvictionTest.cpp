// Which session makes room in a full table while clients flood it with sessions they never
// activate: the flood's own, whoever holds the most of them, never the lone session of a client
// between its CreateSession and its ActivateSession. The session table on its own, with a clock
// of the test's own.
#include "uastack/Sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Gateway::OpcUaStack;

namespace {

constexpr uint32_t kTable = 10;
constexpr uint32_t kClientChannel = 1;

struct Flood {
    const char* what;
    std::string clientAddress;
    std::string floodAddress;
    size_t floodChannels;       // the flood's channels, each creating in turn
    int64_t clientAfterMs;      // the client's CreateSession this long after the flood began
    int64_t floodStepMs;        // between two of the flood's CreateSessions
};

// The flood fills the table, the client creates its session, the flood goes on for 200 more
// CreateSessions; then the client activates its session, which must still be there.
TEST(SessionEviction, AFloodOfSessionsNeverActivatedDoesNotEndAClientsSession) {
    const Flood cases[] = {
        {"several channels of the client's own address", "127.0.0.1", "127.0.0.1", 4, 500, 1},
        {"several channels of another address", "10.0.0.1", "10.0.0.2", 4, 500, 1},
        {"one channel per session from another address", "10.0.0.1", "10.0.0.2", 200, 500, 1},
        {"a flood that began long before", "127.0.0.1", "127.0.0.1", 8, 20000, 10},
        {"a flood in bursts of the same millisecond", "127.0.0.1", "127.0.0.1", 4, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SessionManager sessions(kTable, 3600000);
        int64_t now = 1000000;
        size_t turn = 0;
        uint32_t nextChannel = 100;
        std::vector<uint32_t> floodChannels;
        for (size_t i = 0; i < k.floodChannels; ++i) floodChannels.push_back(nextChannel++);
        auto flood = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t channel = floodChannels[turn++ % floodChannels.size()];
                sessions.Create("flood", 3600000, channel, now, nullptr, nullptr, k.floodAddress);
                now += k.floodStepMs;
                // Sessions never activated end after a while: the flood's go on coming.
                sessions.Expire(now);
            }
        };
        const int64_t began = now;
        while (now - began < k.clientAfterMs) flood(1);
        flood(3 * kTable);
        SessionManager::Refusal refusal = SessionManager::Refusal::None;
        const Session* client =
            sessions.Create("client", 60000, kClientChannel, now, &refusal, nullptr, k.clientAddress);
        ASSERT_NE(client, nullptr) << static_cast<int>(refusal);
        const NodeId token = client->authenticationToken;
        flood(200);
        EXPECT_LE(sessions.Count(), kTable);
        Session* found = sessions.Find(token);
        ASSERT_NE(found, nullptr);
        EXPECT_FALSE(found->activated);
    }
}

// Sessions whose channel closed before they were activated go first; then those of the address
// and the channel that hold the most; a lone young one only when every other one is such (the
// oldest of them); an activated session whose channel closed only when none waits; one with a
// live channel never.
TEST(SessionEviction, TheSessionThatMakesRoomComesFromWhoHoldsTheMost) {
    struct Holder {
        uint32_t channel;
        std::string address;
        int64_t createdAgoMs;
        bool activated;
        bool channelClosed;
    };
    struct Case {
        const char* what;
        std::vector<Holder> table;
        int evicted;   // index into the table, -1: the new one is refused
    };
    const Case cases[] = {
        {"a session whose channel closed",
         {{1, "a", 5000, false, false}, {2, "a", 100, false, true}, {3, "b", 4000, false, false}},
         1},
        {"the address with the most",
         {{1, "a", 5000, false, false}, {2, "b", 3000, false, false}, {3, "b", 2000, false, false}},
         1},
        {"the channel with the most within an address",
         {{1, "a", 5000, false, false}, {2, "a", 3000, false, false}, {2, "a", 2000, false, false}},
         1},
        {"not a lone young one beside older ones",
         {{1, "a", 100, false, false}, {2, "a", 3000, false, false}, {3, "a", 2000, false, false}},
         1},
        {"the oldest when every one is lone and young",
         {{1, "a", 100, false, false}, {2, "a", 300, false, false}, {3, "a", 200, false, false}},
         1},
        {"an activated one whose channel closed when none waits",
         {{1, "a", 5000, true, false}, {2, "a", 3000, true, true}, {3, "a", 2000, true, false}},
         1},
        {"none with a live channel", {{1, "a", 5000, true, false}, {2, "a", 3000, true, false}, {3, "b", 2000, true, false}}, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SessionManager sessions(static_cast<uint32_t>(k.table.size()), 3600000);
        const int64_t now = 1000000;
        std::vector<NodeId> tokens;
        for (const auto& h : k.table) {
            Session* s = sessions.Create("s", 3600000, h.channel, now - h.createdAgoMs, nullptr, nullptr, h.address);
            ASSERT_NE(s, nullptr);
            s->activated = h.activated;
            tokens.push_back(s->authenticationToken);
        }
        for (const auto& h : k.table)
            if (h.channelClosed) sessions.ChannelClosed(h.channel);
        SessionManager::Refusal refusal = SessionManager::Refusal::None;
        const Session* fresh = sessions.Create("new", 60000, 99, now, &refusal, nullptr, "c");
        if (k.evicted < 0) {
            EXPECT_EQ(fresh, nullptr);
            EXPECT_EQ(refusal, SessionManager::Refusal::TableFull);
            continue;
        }
        ASSERT_NE(fresh, nullptr);
        for (size_t i = 0; i < tokens.size(); ++i)
            EXPECT_EQ(sessions.Find(tokens[i]) == nullptr, static_cast<int>(i) == k.evicted) << "session " << i;
    }
}

}  // namespace
