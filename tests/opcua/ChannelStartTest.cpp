// When the OPC UA server's channel reports itself initialised at start: a server that was
// configured and started needs nothing more, so its channel does not wait for it; one whose
// configuration failed holds its channel until the channel's initialisation timeout, as a
// master that never completes its first poll does. A master beside the server on the same
// channel is waited for in either case.
#include "ServerFixture.h"

#include "protocol/Channel2.h"
#include "setup/SetupProtocol.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::LogCapture;
using lumox::test::WaitFor;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::ServerFixture;

namespace {

// The lines that tell the channel's initialization time passed (at the level, when one is given).
std::size_t InitTimeoutLines(const LogCapture& log, const std::string& level = {}) {
    std::size_t n = 0;
    for (const auto& line : log.Records()) {
        const bool timeout = line.message.find(": the initialization time of ") != std::string::npos;
        if (timeout && (level.empty() || line.level == level)) ++n;
    }
    return n;
}


// The channel's initialisation timeout of these setups, in seconds.
constexpr unsigned kInitializationTimeoutS = 5;

// A master protocol of the channel: initialised once its first complete poll is done, which the
// test decides.
class PollingMaster : public Channel2Protocol {
public:
    PollingMaster(ChannelIface* channel, const XmlConfig::XMLNodeExt& node) : Channel2Protocol(channel, nullptr, node) {}
    ProcessReturnValue Process() override { return Nothing; }
    void FirstPollDone() { setAsInitialized(); }
};

const char* kMasterDevice =
    R"(<Device id="dev_1"><Protocol id="mb_1" comment="Modbus master"><Type isMaster="1">ModBus</Type></Protocol></Device>)";

// A listening socket on the port, so that the server cannot start there.
class PortBlocker {
public:
    explicit PortBlocker(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
    }
    ~PortBlocker() {
        if (fd_ >= 0) close(fd_);
    }
    bool Bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

struct StartCase {
    const char* name;
    bool withMaster;
    bool configured;
};
// How the test's name shows its case.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ChannelStartTest : public ::testing::TestWithParam<StartCase> {
protected:
    void TearDown() override {
        // The core's order: the channel first, then its protocols.
        channel.reset();
        master.reset();
        server.reset();
    }

    ServerFixture f;   // the settings and the database doubles the server is built on
    lumox::test::FakeGateway gateway;
    CSetupChannel setupChannel{0, 0, kInitializationTimeoutS, false, -1, false};
    uint16_t port = lumox::test::FreePortNumber();
    XmlConfig::XMLNodeExt channelNode{ChannelXml(port).c_str()};
    XmlConfig::XMLNodeExt masterNode{kMasterDevice};
    std::unique_ptr<Channel2> channel;
    std::unique_ptr<OpcUaServer> server;
    std::unique_ptr<PollingMaster> master;
};

TEST_P(ChannelStartTest, TheChannelWaitsOnlyForWhatIsNotReady) {
    const StartCase c = GetParam();
    const auto timeout = std::chrono::seconds(kInitializationTimeoutS);
    LogCapture log;
    // As the core builds a channel: its initialisation is reset (the timeout starts) before its
    // protocols are made and registered.
    const auto start = std::chrono::steady_clock::now();
    channel = std::make_unique<Channel2>(&gateway, &setupChannel, channelNode);
    channel->ResetInitialization();
    // Not initialised, unless the timeout is over already (a slow machine's registration).
    auto notYet = [&] {
        const bool ready = channel->isChannelInitialized();
        return !ready || std::chrono::steady_clock::now() - start >= timeout;
    };
    {
        std::unique_ptr<PortBlocker> blocker;
        if (!c.configured) {
            blocker = std::make_unique<PortBlocker>(port);
            ASSERT_TRUE(blocker->Bound());
        }
        // A protocol joins its channel as it is made.
        server = std::make_unique<OpcUaServer>(channel.get(), nullptr, channelNode);
        server->Register();
    }
    ASSERT_EQ(server->IsConfigured(), c.configured);
    ASSERT_EQ(channel->GetProtocolCount(), 1u);
    EXPECT_EQ(server->IsInitialized(), c.configured);
    EXPECT_EQ(log.CountExactly("Protocol initialized", "INFO"), c.configured ? 1u : 0u);
    if (c.withMaster) {
        master = std::make_unique<PollingMaster>(channel.get(), masterNode);
        master->ConfigureProtocolNode();
        // The master has not polled yet: the channel waits for it.
        EXPECT_TRUE(notYet());
        ASSERT_EQ(channel->GetProtocolCount(), 2u);
        master->FirstPollDone();
    }
    if (c.configured) {
        // Every protocol is initialised: the channel is, and not by its timeout.
        const std::size_t warnings = InitTimeoutLines(log);
        EXPECT_TRUE(channel->isChannelInitialized());
        EXPECT_EQ(InitTimeoutLines(log), warnings);
        return;
    }
    // The server that failed holds the channel until the timeout, which it then reports.
    EXPECT_TRUE(notYet());
    ASSERT_TRUE(WaitFor([&] { return channel->isChannelInitialized(); }, std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_GE(InitTimeoutLines(log, "INFO"), 1u);
    EXPECT_FALSE(server->IsInitialized());
}

INSTANTIATE_TEST_SUITE_P(Setups, ChannelStartTest,
                         ::testing::Values(StartCase{"ServerAloneConfigured", false, true},
                                           StartCase{"ServerAloneFailed", false, false},
                                           StartCase{"ServerWithMasterConfigured", true, true},
                                           StartCase{"ServerWithMasterFailed", true, false}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
