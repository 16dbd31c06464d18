// Two lumox-app units of examples/redundant-pair on loopback, each with a pymodbus field device
// of its own, and a 104 control centre that acknowledges all frames, or all but the last ones:
// when the primary goes (killed, or stopped in order) the secondary, and when the primary comes
// back to a secondary that served alone the primary, sends every event the centre had not
// acknowledged, and none that it had.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace {
namespace resend {

using lumox::test::ChildProcess;
using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::FreePortNumber;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

constexpr int kBreakerIoa = 100;
constexpr int kLevelIoa = 200;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A pymodbus field device holding the breaker in coil 0 and the level in register 0.
std::unique_ptr<ChildProcess> Device(const TempDir& dir, const std::string& name, uint16_t port, int level) {
    const fs::path state = dir.Write(name + ".json", R"({"co": {"0": 0}, "hr": {"0": )" + std::to_string(level) + "}}");
    auto device = std::make_unique<ChildProcess>(std::vector<std::string>{
        SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp", std::to_string(port),
        "--state", state.string()});
    EXPECT_TRUE(device->WaitForLine("READY", 60000)) << name;
    return device;
}

// The field changes: the breaker first, then the level.
void Change(uint16_t port, int breaker, int level) {
    std::ostringstream script;
    script << "from pymodbus.client import ModbusTcpClient\n"
           << "c = ModbusTcpClient('127.0.0.1', port=" << port << ")\nassert c.connect()\n"
           << "assert not c.write_coil(0, " << (breaker ? "True" : "False") << ", slave=1).isError()\n"
           << "assert not c.write_register(0, " << level << ", slave=1).isError()\n"
           << "c.close()\nprint('CHANGED')\n";
    const std::string output = CommandOutput("timeout 60 " + std::string(SystemPython()) + " -c \"" + script.str() + "\"");
    EXPECT_NE(output.find("CHANGED"), std::string::npos) << output;
}

// The metres the station serves for a register value (0 .. 32767 scaled to 0 .. 10 m).
double Metres(int level) { return level * 10.0 / 32767.0; }

struct PairUnit {
    PairUnit(const TempDir& dir, const std::string& name) : role(name), log(dir / (name + ".log")), home(dir / name) {}

    void Start(uint16_t link, unsigned initialWaitMs = 60000) {
        std::map<std::string, std::string> environment = lumox::test::PairUnitEnvironment(
            role, home, link, {field, scada, FreePortNumber(), FreePortNumber()}, initialWaitMs,
            "key of the resending pair in " + home.parent_path().string());
        environment["LUMOX_SNAPSHOTS"] = "false";
        environment["LUMOX_LOG_LEVEL"] = "debug";
        run = std::make_unique<ExampleRun>("redundant-pair", log, environment);
        for (const char* text :
             {"Request disconnect", "Connection reset by peer", "retry in", "Failed to connect",
              "The partner's link closed",
              "Failed to add incoming connection, because remote ip (127.0.0.1) not allowed.",
              "Remove from polling. Stop Client connection attempts", "handle_read_frame error",
              "async_read_at_least error", "Pong timeout", "Error sending message", "Ping failed",
              "Error getting remote endpoint", "handle_connect error"})
            run->AllowError(text);
    }
    std::size_t Count(const std::string& text) const { return lumox::test::CountIn(TempDir::Read(log), text); }
    bool Logged(const std::string& text, std::size_t times = 1) const {
        return WaitUntil([&] { return Count(text) >= times; });
    }

    std::string role;
    fs::path log;
    fs::path home;
    uint16_t field = FreePortNumber();
    uint16_t scada = FreePortNumber();
    std::unique_ptr<ExampleRun> run;
};

// What the centre of tests/core/peers/iec104_holding_centre.py received.
struct Received {
    int connection = 0;  // counted from 1
    uint16_t port = 0;
    long frame = 0;
    int type = 0;
    int cause = 0;
    int ioa = 0;
    double value = 0;
    std::string line;
};

struct CentreLog {
    std::vector<Received> items;
    std::map<int, long> acknowledged;  // by connection: the frames acknowledged
    std::map<int, long> frames;        // by connection: the frames received
    std::map<int, uint16_t> ports;     // by connection
};

CentreLog Read(ChildProcess& centre) {
    CentreLog log;
    int connection = 0;
    for (const auto& line : centre.Lines()) {
        std::istringstream in(line);
        std::string word;
        double at = 0;
        uint16_t port = 0;
        in >> word >> at >> port;
        if (word == "CONNECTED") {
            log.ports[++connection] = port;
        } else if (word == "FRAME") {
            ++log.frames[connection];
        } else if (word == "ACK") {
            in >> log.acknowledged[connection];
        } else if (word == "ITEM") {
            Received item;
            item.connection = connection;
            item.port = port;
            item.line = line;
            in >> item.frame >> item.type >> item.cause >> item.ioa >> item.value;
            if (in) log.items.push_back(item);
        }
    }
    return log;
}

bool SameLevel(double a, double b) { return std::abs(a - b) < 1e-3; }

// The primary is killed or stopped in order, or comes back to a secondary that served alone.
enum class Switch { Kill, Stop, HandBack };

struct Case {
    Switch how;
    int hold;  // the frames the centre leaves unacknowledged at the end
    const char* name;
};

class RedundancyResendAppTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedundancyResendAppTest, TheNewActiveUnitSendsEveryEventTheCentreHadNotAcknowledged) {
    const Case& c = GetParam();
    TempDir dir;
    const uint16_t link = FreePortNumber();
    PairUnit secondary(dir, "secondary");
    PairUnit primary(dir, "primary");
    const bool handBack = c.how == Switch::HandBack;
    // The unit serving the centre before the switch and the one after; the latter's own level
    // (9 m) is none the changes bring.
    PairUnit& serving = handBack ? secondary : primary;
    PairUnit& taking = handBack ? primary : secondary;
    auto servingField = Device(dir, "serving-field", serving.field, 3276);
    auto takingField = Device(dir, "taking-field", taking.field, 29490);
    if (handBack) {
        secondary.Start(link, 2000);
        ASSERT_TRUE(secondary.Logged("INFO  PRISEC - Mode 2")) << TempDir::Read(secondary.log);
        ASSERT_TRUE(secondary.Logged("'Configure CGateway Initialized Done'")) << TempDir::Read(secondary.log);
    } else {
        secondary.Start(link);
        ASSERT_TRUE(secondary.Logged("listening on port")) << TempDir::Read(secondary.log);
        primary.Start(link);
        ASSERT_TRUE(secondary.Logged("Sec Mode 1. Sent")) << TempDir::Read(secondary.log);
        ASSERT_TRUE(primary.Logged("'Configure CGateway Initialized Done'")) << TempDir::Read(primary.log);
    }

    ChildProcess centre({SystemPython(), SourcePath("tests/core/peers/iec104_holding_centre.py").string(),
                         std::to_string(c.hold), std::to_string(serving.scada), std::to_string(taking.scada)});
    // The interrogation's answer brings the first level.
    ASSERT_TRUE(WaitUntil([&] {
        for (const Received& item : Read(centre).items)
            if (item.port == serving.scada && item.cause == 20 && item.ioa == kLevelIoa) return true;
        return false;
    })) << TempDir::Read(serving.log);

    // Five changes of the field, each reaching the centre as a breaker and a level event; every
    // level tells its change.
    const auto breakerEvents = [&] {
        std::vector<int> values;
        for (const Received& item : Read(centre).items)
            if (item.port == serving.scada && item.cause == 3 && item.ioa == kBreakerIoa)
                values.push_back(static_cast<int>(item.value));
        return values;
    };
    for (int i = 1; i <= 5; ++i) {
        const int level = 3276 + 1000 * i;
        const std::size_t before = breakerEvents().size();
        Change(serving.field, i % 2, level);
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<int> breakers = breakerEvents();
            if (breakers.size() <= before || breakers.back() != i % 2) return false;
            for (const Received& item : Read(centre).items)
                if (item.port == serving.scada && item.cause == 3 && item.ioa == kLevelIoa &&
                    SameLevel(item.value, Metres(level)))
                    return true;
            return false;
        })) << "change " << i << "\n" << TempDir::Read(serving.log);
    }
    // Both events of the last change came, the centre acknowledged what it will, and the
    // secondary mirrors exactly the events the centre has not acknowledged.
    std::vector<Received> unacknowledged, acknowledged;
    const auto settled = [&] {
        const CentreLog log = Read(centre);
        const int connection = log.ports.rbegin()->first;
        const long frames = log.frames.count(connection) ? log.frames.at(connection) : 0;
        const long acks = log.acknowledged.count(connection) ? log.acknowledged.at(connection) : 0;
        if (acks != frames - c.hold) return false;
        unacknowledged.clear();
        acknowledged.clear();
        std::map<int, std::size_t> sent, open;
        for (const Received& item : log.items) {
            if (item.connection != connection || item.cause != 3) continue;
            ++sent[item.ioa];
            if (item.frame >= acks) {
                ++open[item.ioa];
                unacknowledged.push_back(item);
            } else {
                acknowledged.push_back(item);
            }
        }
        if (sent[kBreakerIoa] < 5) return false;
        // The serving unit took in each acknowledgement; a secondary that serves alone has no
        // partner to mirror to.
        if (serving.Count(" acknowledged by the peer") < acknowledged.size()) return false;
        if (handBack) return true;
        for (const auto& [ioa, buffer] : {std::make_pair(kBreakerIoa, "DI_1_0_0_buf"), std::make_pair(kLevelIoa, "AI_1_0_1_buf")}) {
            const std::size_t pushed = secondary.Count(std::string("PRISEC - SEC Push ") + buffer + " ");
            const std::size_t erased = secondary.Count(std::string("PRISEC - SEC Erase ") + buffer + " ");
            if (pushed < sent[ioa] || erased + open[ioa] != pushed) return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil(settled)) << Read(centre).items.size() << " items\n" << TempDir::Read(secondary.log);
    if (c.hold == 0) {
        EXPECT_TRUE(unacknowledged.empty());
    } else {
        EXPECT_FALSE(unacknowledged.empty());
    }
    std::cout << c.name << ": " << acknowledged.size() << " events acknowledged, " << unacknowledged.size()
              << " not" << std::endl;
    const std::size_t firstConnections = Read(centre).ports.size();

    // The switch.
    if (c.how == Switch::Kill) {
        primary.run->Kill();
    } else if (c.how == Switch::Stop) {
        EXPECT_TRUE(primary.run->Stop());
    } else {
        primary.Start(link);
        ASSERT_TRUE(secondary.Logged("Sec Mode 1. Sent")) << TempDir::Read(secondary.log);
    }
    ASSERT_TRUE(taking.Logged(handBack ? "'Configure Gateway Tasks Done'" : "INFO  PRISEC - Mode 2"))
        << TempDir::Read(taking.log);
    ASSERT_TRUE(WaitUntil([&] { return Read(centre).ports.size() > firstConnections; })) << TempDir::Read(taking.log);

    // From the unit that took over: every event not acknowledged, each kind in its order, then
    // its own (its first polls after the take-over), and nothing else.
    std::map<int, std::vector<Received>> again, open;
    std::map<int, std::size_t> own;
    for (const Received& item : unacknowledged) open[item.ioa].push_back(item);
    const auto arrived = [&] {
        again.clear();
        own[kBreakerIoa] = taking.Count("[DI_1_0] 'Breaker' DI 100 event buffered");
        own[kLevelIoa] = taking.Count("[AI_1_1] 'Tank level' AI 200 event buffered");
        for (const Received& item : Read(centre).items)
            if (item.port == taking.scada && item.cause == 3) again[item.ioa].push_back(item);
        for (int ioa : {kBreakerIoa, kLevelIoa})
            if (again[ioa].size() < open[ioa].size() + own[ioa]) return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(arrived)) << TempDir::Read(taking.log);
    // Anything more would come within a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(arrived());
    for (int ioa : {kBreakerIoa, kLevelIoa}) {
        SCOPED_TRACE("IOA " + std::to_string(ioa));
        EXPECT_EQ(again[ioa].size(), open[ioa].size() + own[ioa]);
        for (std::size_t i = 0; i < open[ioa].size() && i < again[ioa].size(); ++i) {
            EXPECT_TRUE(SameLevel(again[ioa][i].value, open[ioa][i].value))
                << again[ioa][i].line << " in place of " << open[ioa][i].line;
        }
    }
    // No acknowledged level comes again.
    for (const Received& item : again[kLevelIoa]) {
        for (const Received& done : acknowledged)
            EXPECT_FALSE(done.ioa == kLevelIoa && SameLevel(done.value, item.value)) << "again: " << item.line;
    }
    centre.Signal(SIGTERM);
    EXPECT_TRUE(taking.run->Stop());
    if (handBack) {
        EXPECT_TRUE(secondary.run->Stop());
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, RedundancyResendAppTest,
                         ::testing::Values(Case{Switch::Kill, 0, "KillAllAcknowledged"},
                                           Case{Switch::Kill, 3, "KillLastThreeUnacknowledged"},
                                           Case{Switch::Stop, 0, "StopAllAcknowledged"},
                                           Case{Switch::Stop, 3, "StopLastThreeUnacknowledged"},
                                           Case{Switch::HandBack, 0, "HandBackAllAcknowledged"},
                                           Case{Switch::HandBack, 3, "HandBackLastThreeUnacknowledged"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace resend
}  // namespace
