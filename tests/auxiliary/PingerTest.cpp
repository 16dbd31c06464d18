// The pinger protocol: the daemon's configuration file and bad stamp under temporary
// directories, a TCP client port to a loopback target on "lo".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "auxiliary/Pinger.h"
#include "port/FakePort.h"
#include "port/TcpIpSetup.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace Net = Gateway::Port::Network;
using lumox::test::LogCapture;
using lumox::test::TempDir;

// A channel whose active port is a TCP client port to the target.
class ClientChannel : public lumox::test::FakeChannel {
public:
    ClientChannel(lumox::test::FakeGateway& gateway, const XmlConfig::XMLNodeExt& channel, const std::string& target,
                  const std::string& interface)
        : FakeChannel(gateway, "ping", channel),
          interface_(interface, Net::IpAddress(target), 8, Net::IpAddress("0.0.0.0")),
          port_(std::make_shared<Gateway::Port::FakePort>(
              new Net::TcpIpClientSetup(&interface_, Net::IpAddress(target), 2404), nullptr)) {}
    PortSharedPtr GetActivePort() override { return port_; }

private:
    // Must stay declared before port_: members are initialised in declaration order and destroyed
    // in reverse, and the setup inside the port is handed the address of this object.
    Net::InterfaceSetup interface_;
    PortSharedPtr port_;
};

// Polls every 10 ms and gives up with false after 20 seconds. The condition is tested before the
// deadline, so one that already holds returns at once without sleeping.
bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PingerFixture : public ::testing::Test {
protected:
    // The settings instance is shared by the whole process, so each test points it at its own
    // temporary directory before a pinger is built. boost::any remembers the exact type, hence the
    // std::string around the literal, which would otherwise be stored as a char pointer.
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("protocol.icmp.config-path", boost::any(fs::path(dir / "pinger")));
        settings.Set("protocol.icmp.procfs", boost::any(fs::path(dir / "pingers")));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
    }
    // The pinger was given a raw pointer to the channel, so it goes first; clearing the locator
    // keeps entries from reaching the next test.
    void TearDown() override {
        pinger.reset();
        channel.reset();
        Gateway::ObjectLocator::Clear();
    }
    // Replaces channel and pinger with new ones built from an XML text; protocolMore is pasted in
    // unescaped after the Type element and must be well-formed. A reference from an earlier call
    // dangles after the next one.
    Gateway::Protocol::Pinger::Impl& Make(const std::string& protocolMore, const std::string& target = "127.0.0.2",
                                          const std::string& interface = "lo", const std::string& id = "ping1") {
        const std::string text = "<Channel id=\"chan_p\"><Device id=\"dev\"><Protocol id=\"" + id +
                                 "\" comment=\"target\"><Type isMaster=\"1\">ICMP</Type>" + protocolMore +
                                 "</Protocol></Device></Channel>";
        setup = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Channel"));
        // The old pinger must be gone before the assignment below destroys the channel it points
        // to.
        pinger.reset();
        channel = std::make_unique<ClientChannel>(gateway, setup, target, interface);
        pinger = std::make_unique<Gateway::Protocol::Pinger::Impl>(channel.get(), nullptr, setup.GetChild("Device"));
        pinger->SetId(id);  // as the core does for the protocol element's id
        pinger->ConfigureProtocolNode();
        return *pinger;
    }
    std::string Conf(const std::string& id = "ping1") const { return TempDir::Read(dir / "pinger" / (id + ".conf")); }

    TempDir dir;
    lumox::test::FakeGateway gateway;
    XmlConfig::XMLNodeExt setup;
    std::unique_ptr<ClientChannel> channel;
    std::unique_ptr<Gateway::Protocol::Pinger::Impl> pinger;
};

}  // namespace

TEST_F(PingerFixture, TheDaemonsConfigurationFile) {
    auto& p = Make("<Watchdog>1</Watchdog>");
    EXPECT_TRUE(p.IsWatchdog());
    EXPECT_EQ(Conf(), "IP=127.0.0.2\nTIMEOUT=0\nPERIOD=20\nINTERFACE=lo\nMAX_FAILS=5\n");
    ASSERT_TRUE(p.GetBadStamp());
    EXPECT_EQ(*p.GetBadStamp(), dir / "pingers/ping1.conf/_stamp_bad");
    // The defaults 0, 20 and 5 give way here: a polling timeout of 2500 appears as TIMEOUT=2, with
    // the remainder dropped, the remove time 30 becomes PERIOD and the remove count 3 becomes
    // MAX_FAILS.
    Make("<Watchdog>true</Watchdog><PollingTimeout>2500</PollingTimeout><TimeoutRemoveTime>30</TimeoutRemoveTime>"
         "<TimeoutRemoveCount>3</TimeoutRemoveCount>",
         "127.0.0.3", "lo", "ping2");
    EXPECT_EQ(Conf("ping2"), "IP=127.0.0.3\nTIMEOUT=2\nPERIOD=30\nINTERFACE=lo\nMAX_FAILS=3\n");
}

// The switch takes the words of the configuration file's switches.
TEST_F(PingerFixture, TheWatchdogSwitchTakesTheWordsOfTheOtherSwitches) {
    // Case does not matter and blanks around a word do no harm; a word outside the known set, such
    // as maybe, counts as off.
    const std::pair<const char*, bool> cases[] = {{"yes", true},  {"Yes", true}, {" on ", true}, {"TRUE", true},
                                                  {"1", true},    {"no", false}, {"off", false}, {"0", false},
                                                  {"false", false}, {"", false}, {"maybe", false}};
    for (const auto& c : cases) {
        auto& p = Make(std::string("<Watchdog>") + c.first + "</Watchdog>");
        EXPECT_EQ(p.IsWatchdog(), c.second) << c.first;
    }
}

TEST_F(PingerFixture, AChangedTargetRewritesTheFile) {
    Make("<Watchdog>1</Watchdog>");
    const auto first = fs::last_write_time(dir / "pinger/ping1.conf");
    Make("<Watchdog>1</Watchdog>");
    EXPECT_EQ(fs::last_write_time(dir / "pinger/ping1.conf"), first);  // same content: untouched
    // Only the IP line differs, which is enough for a rewrite; the .new name checked below must
    // not be left over.
    Make("<Watchdog>1</Watchdog>", "127.0.0.9");
    EXPECT_EQ(Conf(), "IP=127.0.0.9\nTIMEOUT=0\nPERIOD=20\nINTERFACE=lo\nMAX_FAILS=5\n");
    EXPECT_FALSE(fs::exists(dir / "pinger/ping1.conf.new"));
}

TEST_F(PingerFixture, TheStatusFollowsTheBadStamp) {
    LogCapture log;
    auto& p = Make("<Watchdog>1</Watchdog>");
    p.CoreConfigured();
    EXPECT_EQ(p.Process(), CProtocol::Success);
    ASSERT_TRUE(WaitFor([&] { return log.Count("StatusDi: connected") >= 1; }));
    // Process sees the stamp in the very next call, while the status line in the log comes from a
    // periodic task, so the first is checked directly and the second is waited for.
    dir.Write("pingers/ping1.conf/_stamp_bad", "");
    EXPECT_EQ(p.Process(), CProtocol::Failure);
    // The task looks every 2 seconds.
    ASSERT_TRUE(WaitFor([&] { return log.Count("StatusDi: no connection") >= 1; }));
    fs::remove(dir / "pingers/ping1.conf/_stamp_bad");
    EXPECT_EQ(p.Process(), CProtocol::Success);
    // A connected line is already in the log from the start, so only a higher count shows the
    // recovery.
    const std::size_t before = log.Count("StatusDi: connected");
    ASSERT_TRUE(WaitFor([&] { return log.Count("StatusDi: connected") > before; }));
}

TEST_F(PingerFixture, WithoutTheWatchdogOneWarningAndQuietCycles) {
    LogCapture log;
    // The capture already exists here, so a warning given during configuration counts too; the
    // five cycles must add no further one.
    auto& p = Make("<Watchdog>no</Watchdog>");
    EXPECT_FALSE(p.IsWatchdog());
    EXPECT_FALSE(fs::exists(dir / "pinger/ping1.conf"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Process(), CProtocol::Nothing);
    EXPECT_EQ(log.Count("Watchdog == No in configuration"), 1u);
}

TEST_F(PingerFixture, NamesThatCannotBePathsAreRefused) {
    LogCapture log;
    Make("<Watchdog>1</Watchdog>", "127.0.0.2", "lo;reboot");
    EXPECT_FALSE(fs::exists(dir / "pinger/ping1.conf"));
    EXPECT_EQ(log.Count("interface name not valid"), 1u);
    // Joined to the pinger directory, this id would lead to evil.conf one level up, which is the
    // path checked below; it gets no stamp path either.
    auto& p = Make("<Watchdog>1</Watchdog>", "127.0.0.2", "lo", "../evil");
    EXPECT_FALSE(p.GetBadStamp());
    EXPECT_FALSE(fs::exists(dir / "evil.conf"));
    for (const char* id : {"ping1", "a.b-c_9"}) EXPECT_TRUE(Gateway::Protocol::Pinger::IsValidProtocolId(id));
    for (const char* id : {"", ".", "..", "../x", "a/b", "a b"}) {
        EXPECT_FALSE(Gateway::Protocol::Pinger::IsValidProtocolId(id)) << id;
    }
}
