// A server port listens on the address of the interface its setup names (every address when
// that is 0.0.0.0): a client reaches it there only, and server ports of one number on two
// interfaces have listeners of their own.
#include "support/LogCapture.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

using namespace porttest;
using lumox::test::LogCapture;

TEST(ListenAddressTest, AServerPortListensOnTheAddressOfItsInterfaceOnly) {
    InterfaceSetup second("lo:2", IpAddress("127.0.0.2"), 8, IpAddress(0, 0, 0, 0));
    InterfaceSetup every("any", IpAddress("0.0.0.0"), 0, IpAddress(0, 0, 0, 0));
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    const uint16_t open = FreePortNumber();
    TestPort first(manager, Server(number, "0.0.0.0"));  // on "lo", 127.0.0.1
    TestPort other(manager, new TcpIpServerSetup(&second, number, 1, IpAddress("0.0.0.0")));
    TestPort anywhere(manager, new TcpIpServerSetup(&every, open, 1, IpAddress("0.0.0.0")));
    EXPECT_EQ(static_cast<const TcpIpServerSetup*>(first.port->GetSetup())->ListenAddress(), "127.0.0.1");
    first.port->Configure();
    other.port->Configure();
    anywhere.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 3; }));

    const int toFirst = ConnectTo("127.0.0.1", number);
    ASSERT_GE(toFirst, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return first.port->IsConnected(); }));
    EXPECT_FALSE(other.port->IsConnected());
    const int toOther = ConnectTo("127.0.0.2", number);
    ASSERT_GE(toOther, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return other.port->IsConnected(); }));
    SendText(toOther, "second");
    std::string got;
    PumpUntil(manager, [&] {
        got += other.buffers.TakeIn();
        return got.size() >= 6;
    });
    EXPECT_EQ(got, "second");
    EXPECT_TRUE(first.buffers.TakeIn().empty());
    EXPECT_FALSE(Reaches("127.0.0.3", number)) << "no listener on every address";

    const int toAnywhere = ConnectTo("127.0.0.3", open);
    ASSERT_GE(toAnywhere, 0) << "0.0.0.0 listens on every address";
    EXPECT_TRUE(PumpUntil(manager, [&] { return anywhere.port->IsConnected(); }));
    ::close(toFirst);
    ::close(toOther);
    ::close(toAnywhere);
}

// The line of a listening port names the address it is bound to, and the clients it takes when
// the setup restricts them; a client that cannot connect yet is told at WARN, not as a fault.
TEST(ListenAddressTest, TheListeningLineNamesTheAddressBound) {
    static InterfaceSetup every("any", IpAddress("0.0.0.0"), 0, IpAddress(0, 0, 0, 0));
    struct Case {
        const char* name;
        InterfaceSetup* interface;
        const char* mask;
        std::string bound;  // the address in the line
        std::string clients;
    } cases[] = {
        {"loopback, every client", &Loopback(), "0.0.0.0", "127.0.0.1", ""},
        {"every address, every client", &every, "0.0.0.0", "0.0.0.0", ""},
        {"loopback, one client", &Loopback(), "127.0.0.5", "127.0.0.1", " (clients 127.0.0.5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("test.port.listen");
        SocketManagerImpl manager;
        const uint16_t number = FreePortNumber();
        TestPort server(manager, new TcpIpServerSetup(c.interface, number, 1, IpAddress(c.mask)));
        server.port->SetLogger(log.Logger());
        server.port->Configure();
        ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
        const std::string line = "INFO Listening for connections on " + c.bound + ":" + std::to_string(number) + c.clients;
        EXPECT_EQ(log.Count(line), 1u) << testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Count("0.0.0.0:" + std::to_string(number)), c.bound == "0.0.0.0" ? 1u : 0u);
    }
    LogCapture log("test.port.listen");
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();  // nobody listens
    TestPort client(manager, Client(number));
    client.port->SetLogger(log.Logger());
    client.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return client.failed > 0; }));
    EXPECT_GE(log.Count("WARN Failed to connect to 127.0.0.1:" + std::to_string(number) + ", retry in "), 1u)
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 0u);
}
