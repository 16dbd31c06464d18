// The 104 controlled station on a TCP server port, as the gateway runs it: a control centre that
// connects again at once after the station dropped its connection gets its STARTDT_CON and keeps
// the new connection; with the socket manager's thread, and with a manager that takes the next
// connection while the station's cycle is still closing the last one.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TcpStationTest.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;

const std::string kReconnectStartAct("\x68\x04\x07\x00\x00\x00", 6);
const std::string kReconnectStartCon("\x68\x04\x0B\x00\x00\x00", 6);
// A C_IC_NA_1 whose send number 5 is not the station's receive number 0.
const std::string kOutOfSequence("\x68\x0E\x0A\x00\x00\x00\x64\x01\x06\x00\x01\x00\x00\x00\x00\x14", 16);

// A socket manager whose port takes its next connection the moment the last one is closed, as a
// client connecting 0 ms after a disconnect finds the listener.
class ReconnectingSocketManager : public Gateway::Port::Network::SocketManager {
public:
    void Register(Gateway::Port::Port*) override {}
    void UnRegister(Gateway::Port::Port*) override {}
    void Disconnect(Gateway::Port::Port* port, const std::string& reason) override {
        closes.push_back(reason);
        port->FireConnectionClosed();
        port->StartConnection();
        port->PortIsOpen();
    }
    void SetSelectTimeoutMs(int) override {}
    bool HasConnection(Gateway::Port::Port*) override { return true; }
    boost::asio::io_context& GetIoService() override { throw std::logic_error("no I/O service"); }
    void SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog>) override {}
    void KickWatchdog() override {}
    void RunOnce() override {}
    void CloseSocket(int) override {}

    std::vector<std::string> closes;
};

class StationReconnectTest : public TcpStationTest {
protected:
    // Reads APDUs until the U-frame, I- and S-frames passed over; false when none came within 5 s.
    static bool AwaitUFrame(int s, const std::string& frame) {
        for (;;) {
            const std::string head = porttest::ReadBytes(s, 2, 5000);
            if (head.size() != 2 || head[0] != '\x68') return false;
            const std::string rest = porttest::ReadBytes(s, static_cast<uint8_t>(head[1]), 5000);
            if (rest.size() != static_cast<uint8_t>(head[1])) return false;
            if (head + rest == frame) return true;
        }
    }
    static std::string Joined(const LogCapture& log) {
        std::string text;
        for (const std::string& line : log.Lines()) text += line + "\n";
        return text;
    }
    // A control centre's connection that asked for data transfer and got its confirmation.
    static int Started(uint16_t port) {
        const int s = porttest::ConnectFrom("127.0.0.1", port);
        if (s < 0) return -1;
        porttest::SendText(s, kReconnectStartAct);
        if (!AwaitUFrame(s, kReconnectStartCon)) {
            ::close(s);
            return -1;
        }
        return s;
    }

};

TEST_F(StationReconnectTest, AControlCentreConnectingAtOnceAfterADisconnectGetsItsStartConfirmation) {
    LogCapture log;
    const uint16_t port = FreePortNumber();
    station = std::make_unique<TcpStation>(gateway, manager, false, port, 10, "cc104");
    station->Start();
    int connection = -1;
    ASSERT_TRUE(porttest::WaitUntil([&] { return (connection = Started(port)) >= 0; }, 10000));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The station drops the connection that broke the sequence; the next one comes 0 ms after
        // the first sign of the drop.
        porttest::SendText(connection, kOutOfSequence);
        ASSERT_TRUE(porttest::PeerClosed(connection, 5000));
        ::close(connection);
        connection = Started(port);
        ASSERT_GE(connection, 0) << "no STARTDT_CON on the new connection\n" << Joined(log);
        // It stays: the station answers its test frame.
        porttest::SendText(connection, std::string("\x68\x04\x43\x00\x00\x00", 6));
        EXPECT_TRUE(AwaitUFrame(connection, std::string("\x68\x04\x83\x00\x00\x00", 6)));
    }
    ::close(connection);
    EXPECT_EQ(log.Count("Recv STARTDT while no active port and STARTED state"), 20u);
    EXPECT_EQ(log.Count("ERROR Recv STARTDT"), 0u);
}

TEST_F(StationReconnectTest, TheDisconnectOfACycleClosesTheConnectionItWasMeantForOnly) {
    ReconnectingSocketManager reconnecting;
    station = std::make_unique<TcpStation>(gateway, reconnecting, false, FreePortNumber(), 10, "cc104");
    CChannel& channel = station->Channel();
    channel.CancelTask();  // the test runs the cycles
    Gateway::Port::Network::TcpIpPort& port = station->Port();
    auto exchange = [&](const std::string& in) {
        {
            Gateway::Port::Buffer* buffer = port.GetIoBuffer()->GetIn();
            std::lock_guard<Gateway::Port::BufferMutex> lock(buffer->GetMutex());
            for (char c : in) buffer->Push(static_cast<uint8_t>(c));
        }
        channel.ChannelMain(boost::system::error_code());
        std::string out;
        Gateway::Port::Buffer* buffer = port.GetIoBuffer()->GetOut();
        std::lock_guard<Gateway::Port::BufferMutex> lock(buffer->GetMutex());
        while (!buffer->IsEmpty()) out.push_back(static_cast<char>(buffer->Pop()));
        return out;
    };
    port.PortIsOpen();
    EXPECT_EQ(exchange(kReconnectStartAct), kReconnectStartCon);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The station drops the connection; the next one is there before its cycle ends.
        exchange(kOutOfSequence);
        EXPECT_EQ(reconnecting.closes, std::vector<std::string>{"received invalid message send count"});
        reconnecting.closes.clear();
        ASSERT_TRUE(port.IsConnected());
        EXPECT_EQ(exchange(kReconnectStartAct), kReconnectStartCon);
        EXPECT_TRUE(reconnecting.closes.empty());
    }
    station.reset();  // before its socket manager
}

}  // namespace
