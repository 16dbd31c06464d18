// The server's life cycle and timed callbacks through the C-style interface.
#include "uastack/Server.h"
#include "uastack/Ua.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Handed to Count as its data pointer, so it must outlive the callback's registration. id is
// filled in when the callback is added, which is how Count can name itself for removal.
struct Counter {
    int calls = 0;
    UA_UInt64 id = 0;
    bool removeSelf = false;
};

void Count(UA_Server* server, void* data) {
    auto* c = static_cast<Counter*>(data);
    ++c->calls;
    if (c->removeSelf) UA_Server_removeCallback(server, c->id);
}

// Gives each test a server of its own that is configured but not started; tests that need it
// running call UA_Server_run_startup themselves. Port 0 lets the system choose a free port, so
// tests do not collide.
class ServerLifeTest : public ::testing::Test {
protected:
    ServerLifeTest() {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof(config));
        UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
        server = UA_Server_newWithConfig(&config);
        EXPECT_EQ(config.port, 0);   // the record's content moved into the server
    }
    ~ServerLifeTest() override {
        // Runs after every test, also when the server was never started or the test has already
        // shut it down.
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }
    // Drives the server from the test's own thread for about ms milliseconds; the timed callbacks
    // get their turn inside these calls.
    void IterateFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) UA_Server_run_iterate(server, true);
    }
    UA_Server* server;
};

}  // namespace

TEST_F(ServerLifeTest, DefaultsOfTheMinimalConfiguration) {
    // The fixture passes 0 for both buffer sizes, so 65535 is what the configuration puts in place
    // of 0.
    const UA_ServerConfig* c = UA_Server_getConfig(server);
    EXPECT_EQ(c->sendBufferSize, 65535u);
    EXPECT_EQ(c->receiveBufferSize, 65535u);
    EXPECT_GT(c->maxSessions, 0u);
}

TEST_F(ServerLifeTest, FirstAddedNamespaceGetsIndexTwo) {
    // Indexes 0 and 1 are taken from the start, 0 by the OPC UA namespace itself. Adding a known
    // URI again gives back its index and makes no new entry.
    EXPECT_EQ(UA_Server_addNamespace(server, "urn:lumox:app"), 2);
    EXPECT_EQ(UA_Server_addNamespace(server, "urn:lumox:other"), 3);
    EXPECT_EQ(UA_Server_addNamespace(server, "urn:lumox:app"), 2);
    EXPECT_EQ(UA_Server_addNamespace(server, "http://opcfoundation.org/UA/"), 0);
}

TEST_F(ServerLifeTest, StartupOnceAndShutdown) {
    EXPECT_EQ(UA_Server_run_iterate(server, true), 0);   // not started: nothing to do
    ASSERT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
    EXPECT_NE(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
    EXPECT_EQ(UA_Server_run_shutdown(server), UA_STATUSCODE_GOOD);
}

TEST_F(ServerLifeTest, StartupFailsOnATakenPort) {
    ASSERT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    // The first server was configured with port 0, so its real port has to be asked for after
    // startup.
    UA_ServerConfig_setMinimalCustomBuffer(&config, Gateway::OpcUaStack::ServerOf(server).ListenPort(), nullptr, 0, 0);
    UA_Server* second = UA_Server_newWithConfig(&config);
    EXPECT_NE(UA_Server_run_startup(second), UA_STATUSCODE_GOOD);
    UA_Server_delete(second);
}

TEST_F(ServerLifeTest, RepeatedCallbacksRunInsideIterate) {
    ASSERT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
    Counter fast, once;
    ASSERT_EQ(UA_Server_addRepeatedCallback(server, Count, &fast, 20, &fast.id), UA_STATUSCODE_GOOD);
    once.removeSelf = true;
    ASSERT_EQ(UA_Server_addRepeatedCallback(server, Count, &once, 10, &once.id), UA_STATUSCODE_GOOD);
    EXPECT_NE(fast.id, once.id);
    // The fast callback is due within 20 ms and the other sooner, so the wait reported can be no
    // longer than 20.
    EXPECT_LE(UA_Server_run_iterate(server, false), 20);   // milliseconds to the next callback

    IterateFor(250);
    // 250 ms at 20 ms each gives about 12 calls. The lower bound is loose for a slow machine,
    // while the upper one catches a callback that runs too often.
    EXPECT_GE(fast.calls, 5);
    EXPECT_LE(fast.calls, 13);
    // At 10 ms it would run some 25 times; a count of 1 shows that a callback may remove itself
    // while it is being called.
    EXPECT_EQ(once.calls, 1);

    ASSERT_EQ(UA_Server_changeRepeatedCallbackInterval(server, fast.id, 100000), UA_STATUSCODE_GOOD);
    const int before = fast.calls;
    // The old 20 ms interval would give about five more calls in this time, so an unchanged count
    // proves the new interval took effect.
    IterateFor(100);
    EXPECT_EQ(fast.calls, before);
    UA_Server_removeCallback(server, fast.id);
    // A removed id, an id that was never given out and an interval of 0 are each refused.
    EXPECT_NE(UA_Server_changeRepeatedCallbackInterval(server, fast.id, 10), UA_STATUSCODE_GOOD);
    EXPECT_NE(UA_Server_changeRepeatedCallbackInterval(server, 999999, 10), UA_STATUSCODE_GOOD);
    EXPECT_NE(UA_Server_addRepeatedCallback(server, Count, &fast, 0, &fast.id), UA_STATUSCODE_GOOD);
}

TEST_F(ServerLifeTest, StatusNamesCoverTheStandardCodes) {
    EXPECT_STREQ(UA_StatusCode_name(UA_STATUSCODE_GOOD), "Good");
    EXPECT_STREQ(UA_StatusCode_name(UA_STATUSCODE_BADINTERNALERROR), "BadInternalError");
    EXPECT_STREQ(UA_StatusCode_name(UA_STATUSCODE_BADCONFIGURATIONERROR), "BadConfigurationError");
    EXPECT_STREQ(UA_StatusCode_name(0x80350000u), "BadAttributeIdInvalid");
}

namespace {

// True when a TCP connection to address:port is accepted.
bool Accepts(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    // The system completes the connection from the listen queue, so this succeeds without the
    // server being iterated.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

}  // namespace

TEST(ServerHost, ListensOnTheConfiguredHostOnly) {
    struct Case {
        const char* host;
        bool starts;
        bool on127001;
        bool on127002;
    };
    const Case cases[] = {
        {"", true, true, true},
        {"0.0.0.0", true, true, true},
        {"127.0.0.1", true, true, false},
        {"localhost", true, true, false},
        {"127.0.0.2", true, false, true},
        {"192.0.2.1", false, false, false},   // no address of this machine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof(config));
        UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
        // Must be set before UA_Server_newWithConfig, which takes over the record's content.
        config.customHostname = UA_String_fromChars(c.host);
        UA_Server* server = UA_Server_newWithConfig(&config);
        const bool started = UA_Server_run_startup(server) == UA_STATUSCODE_GOOD;
        EXPECT_EQ(started, c.starts);
        // Only a started server has a port to try.
        if (started) {
            const uint16_t port = Gateway::OpcUaStack::ServerOf(server).ListenPort();
            EXPECT_EQ(Accepts("127.0.0.1", port), c.on127001);
            EXPECT_EQ(Accepts("127.0.0.2", port), c.on127002);
        }
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }
}

TEST(UaTypes, BuiltinTableByIndex) {
    EXPECT_STREQ(UA_TYPES[0].typeName, "Boolean");
    EXPECT_STREQ(UA_TYPES[3].typeName, "Int16");
    EXPECT_STREQ(UA_TYPES[4].typeName, "UInt16");
    EXPECT_STREQ(UA_TYPES[6].typeName, "UInt32");
    EXPECT_STREQ(UA_TYPES[10].typeName, "Double");
    EXPECT_STREQ(UA_TYPES[11].typeName, "String");
    for (int i = 0; i < UA_TYPES_COUNT; ++i) {
        // The table follows the numeric type ids, which start at 1: Boolean has index 0 and id 1,
        // Double index 10 and id 11. Code that picks a type by number relies on this order.
        EXPECT_EQ(UA_TYPES[i].typeId.identifier.numeric, static_cast<UA_UInt32>(i + 1));
        EXPECT_EQ(UA_TYPES[i].typeIndex, i);
    }
}
