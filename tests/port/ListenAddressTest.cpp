// A server port listens on the address of the interface its setup names (every address when
// that is 0.0.0.0): a client reaches it there only, and server ports of one number on two
// interfaces have listeners of their own.
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

using namespace porttest;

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
