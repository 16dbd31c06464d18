// The 104 controlled station (CProtocolIec's stack on a CChannel) on loopback TCP against a
// scripted 104 controlling station (tests/iec60870/iec104_client.py, written from the standard),
// with the exchange captured on lo and read back by tshark's iec60870_104 dissector.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "StackFixture.h"
#include "TcpLinkDriver.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/CIecLinkLayer.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"
#include "protocol/TimeTag.h"
#include "support/ChildProcess.h"
#include "support/Hex.h"
#include "support/Loopback.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

namespace {

using namespace lumox::test;
namespace bpt = boost::posix_time;

// Station() builds the stack, the test queues records on it, and Serve() then plays the line
// between that stack and the scripted client over a real socket. The stack has no thread of its
// own here: it advances only by the iec_process calls in Serve().
class StationPeerTest : public StackFixture {
protected:
    void SetUp() override {
        StackFixture::SetUp();
        // The flag files live in a directory owned by the fixture, so they outlast a stack. A
        // second Station() in the same test finds what the first one left, which the restart check
        // at the end depends on.
        Gateway::System::Settings::Instance().Set("protocol.iec.flags.path", boost::any(flags.Path().string()));
    }

    // A 104 controlled station with common address 1 (two octets) and IOAs of three octets,
    // serving di0 as single point IOA 100, ai0 as short float IOA 200 and cn0 at IOA 300.
    CIecStack& Station() {
        // A repeated call tears down the channel and protocols of the previous one, so a stack
        // reference from an earlier call must not be used after this.
        channel.reset();
        protocols.clear();
        setup = std::make_unique<CSetupProtocol>(P::PROTOCOL_IEC104_SLAVE, 1, false, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 3, true, false, 0, false, 500, 30, 15, 10, 20, 8, 12, false));
        CProtocolIec& p = Make();
        p.SetId("cc104");
        p.ConfigureProtocolNode();
        p.Register();
        channel->CancelTask();  // the test runs the cycles
        // The +1 means ahead of UTC, the reverse of the sign in a POSIX TZ string: 10:00 UTC is
        // expected as 11:00 in January and as 12:00 with the summer-time bit in July.
        p.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        CIecStack& stack = StackOf(p);
        auto* access = p.GetProtocolAccess();
        di = access->GetDigitalInputs().at(0)->GetIndex();
        ai = access->GetAnalogInputs().at(0)->GetIndex();
        cn = access->GetCounters().at(0)->GetIndex();
        Configure(stack, 10, di, 100, 1, 12);
        Configure(stack, 11, ai, 200, 1, 20);
        Configure(stack, 12, cn, 300, 0, 8);
        return stack;
    }

    // Runs the script against the stack until it ends; the ASDUs it printed. Bytes moved both
    // ways are counted.
    std::vector<std::vector<uint8_t>> Serve(CIecStack& stack, int listener, uint16_t port, int expect) {
        const std::string script = std::string(LUMOX_SOURCE_DIR) + "/tests/iec60870/iec104_client.py";
        // The client may connect before the accept below, because the listener is already open and
        // the kernel queues the connection.
        ChildProcess client({LUMOX_SYSTEM_PYTHON, script, std::to_string(port), std::to_string(expect)});
        const int fd = AcceptWithin(listener, std::chrono::seconds(30));
        EXPECT_GE(fd, 0);
        // A function that returns a value cannot use ASSERT, so the failure is recorded above and
        // the empty result makes the caller's count checks fail too.
        if (fd < 0) return {};
        NoDelay(fd);
        auto socketPort = std::make_shared<SocketPort>(fd);
        stack.GetLinkLayer().GetPortBuffer(0)->SetPort(socketPort, true);
        auto finished = [&] {
            // An ERROR line ends the loop as well, so a failing script does not use up the whole
            // deadline.
            for (const std::string& line : client.Lines())
                if (line == "DONE" || line.rfind("ERROR", 0) == 0) return true;
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished() && std::chrono::steady_clock::now() < end) {
            // Input beyond 300 octets stays in the socket for the next pass. The stack must
            // therefore accept an APDU split across two cycles.
            uint8_t rx[300];
            uint32_t n = 0;
            pollfd p{fd, POLLIN, 0};
            // The 5 ms wait paces the loop. When nothing arrives the cycle still runs, since the
            // stack has to send queued ASDUs without being prompted by input.
            if (socketPort->IsConnected() && ::poll(&p, 1, 5) == 1) {
                const ssize_t got = ::recv(fd, rx, sizeof rx, MSG_DONTWAIT);
                if (got > 0) n = static_cast<uint32_t>(got);
                // Zero from recv means the client closed the connection. An error is negative and
                // just leaves this cycle without input.
                if (got == 0) socketPort->Lost();
            }
            bytes += n;
            uint8_t tx[4096];
            uint32_t length = 0;
            iec_process(&stack, n ? rx : nullptr, n, tx, &length, sizeof tx, 0, socketPort->IsConnected() ? 1 : 0);
            // Octets count only once they were sent, because the test later waits for the capture
            // to hold exactly this much payload.
            if (length != 0 && socketPort->IsConnected() && SendAll(fd, reinterpret_cast<char*>(tx), length)) {
                bytes += length;
            }
        }
        std::vector<std::vector<uint8_t>> got;
        for (const std::string& line : client.Lines()) {
            EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
            if (line.rfind("ASDU ", 0) == 0) got.push_back(HexBytes(line.substr(5)));
        }
        // This is also what reports a timeout: the loop then ends without a DONE line.
        EXPECT_TRUE(client.HasLine("DONE"));
        return got;
    }

    TempDir flags;
    uint32_t di = 0, ai = 0, cn = 0;
    std::size_t bytes = 0;
};

TEST_F(StationPeerTest, AControllingStationReceivesTheEndOfInitialisationAndTimeTaggedValues) {
    uint16_t port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    // Capturing starts before the client exists, so the exchange is recorded from its first octet.
    LoopbackCapture capture(port);
    if (!capture.Ok()) {
        ::close(listener);
        GTEST_SKIP() << "no capture on lo: " << capture.Error();
    }
    CIecStack& stack = Station();
    // The records are queued while no one is connected and must still be delivered once the client
    // has started the transfer.
    Put(stack, coreToProt::SEventGatewayInitialized{});
    coreToProt::SEventDigitalInputWithTimetag digital;
    digital.event.index = di;
    digital.event.state = 2;
    protocol::TimeTagFromPtime(bpt::time_from_string("2024-07-01 10:00:00.250"), digital.time);
    Put(stack, digital);
    coreToProt::SEventAnalogInputWithTimetag analog;
    analog.event.index = ai;
    analog.event.value = 1.5f;
    protocol::TimeTagFromPtime(bpt::time_from_string("2024-01-15 10:00:00.000"), analog.time);
    Put(stack, analog);
    coreToProt::SEventCounterInputWithTimetag counter;
    counter.event.index = cn;
    counter.event.value = 1234;
    protocol::TimeTagFromPtime(bpt::time_from_string("2024-01-15 10:00:00.000"), counter.time);
    Put(stack, counter);

    const auto got = Serve(stack, listener, port, 4);
    // The set makes the checks independent of arrival order but hides duplicates, which the size
    // check on got catches.
    std::set<std::string> asdus;
    for (const auto& asdu : got) asdus.insert(HexOf(asdu));
    // End of initialisation, cause 4, COI 0 (local power on).
    EXPECT_EQ(asdus.count(HexOf(std::vector<uint8_t>{70, 1, 4, 0, 1, 0, 0, 0, 0, 0})), 1u);
    // On at 12:00:00.250 local summer time (SU), IOA 100.
    EXPECT_EQ(asdus.count(HexOf(std::vector<uint8_t>{30, 1, 3, 0, 1, 0, 100, 0, 0, 1, 0xFA, 0, 0, 0x8C, 1, 7, 24})),
              1u);
    // 1.5 at 11:00 local winter time, IOA 200.
    EXPECT_EQ(asdus.count(HexOf(std::vector<uint8_t>{36, 1, 3, 0, 1, 0, 200, 0, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 11,
                                                     15, 1, 24})),
              1u);
    // The counter event as an integrated total with its time tag, sequence number 0.
    EXPECT_EQ(asdus.count(HexOf(std::vector<uint8_t>{37, 1, 3, 0, 1, 0, 0x2C, 1, 0, 0xD2, 4, 0, 0, 0, 0, 0, 0, 11,
                                                     15, 1, 24})),
              1u);
    EXPECT_EQ(got.size(), 4u);

    // The capture can lag behind the sockets, so stopping it without this wait could cut off the
    // last packets.
    ASSERT_TRUE(capture.WaitForPayload(bytes, std::chrono::seconds(20))) << capture.PayloadBytes() << " of " << bytes;
    capture.Stop();
    if (HaveTshark()) {
        TempDir dir;
        const auto file = dir / "exchange.pcap";
        capture.Write(file);
        const std::string p = std::to_string(port);
        // The port is picked at run time, so tshark has to be told to decode it as 104.
        const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + p +
                                    ",iec60870_104 -Y iec60870_asdu -T fields -E separator='|' -e tcp.srcport "
                                    "-e iec60870_asdu.typeid -e iec60870_asdu.causetx -e iec60870_asdu.ioa "
                                    "-e _ws.malformed -e _ws.expert.severity 2>/dev/null";
        std::multiset<std::string> seen;
        // One packet can carry several ASDUs, whose type, cause and address tshark puts into one
        // field each; they are split into a row per ASDU here.
        for (const auto& f : lumox::test::EveryOccurrence(TsharkFields(command, 6), {1, 2, 3})) {
            EXPECT_TRUE(f[4].empty() && !ExpertError(f[5])) << f[1];
            // The source port is the station's, so no ASDU came from the client.
            EXPECT_EQ(f[0], p);
            seen.insert(f[1] + "/" + f[2] + "/" + f[3]);
        }
        EXPECT_EQ(seen, (std::multiset<std::string>{"70/4/0", "30/3/100", "36/3/200", "37/3/300"}));
    }

    // The station made again (a restart) finds its power_on file: local manual reset.
    stack.GetLinkLayer().GetPortBuffer(0)->SetPort(nullptr, true);
    // From here on the old stack reference is dead. The listener stays open and serves the second
    // client too.
    CIecStack& again = Station();
    Put(again, coreToProt::SEventGatewayInitialized{});
    const auto second = Serve(again, listener, port, 1);
    ::close(listener);
    ASSERT_EQ(second.size(), 1u);
    // Only the last octet differs from the first start: the cause of initialisation is now 1
    // instead of 0.
    EXPECT_EQ(HexOf(second[0]), HexOf(std::vector<uint8_t>{70, 1, 4, 0, 1, 0, 0, 0, 0, 1}));
}

}  // namespace
