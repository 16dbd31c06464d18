// The IEC 61850 client on a channel of the gateway's own while its provider daemon stalls (the
// daemon and the children of its connections stopped, then continued), round after round: while
// the stall lasts the device is shown lost (the status input "no connection", every input not
// topical); once it ends the client associates again and is at work, its inputs topical, within
// the integrity period; no answer the stalled daemon gives late is taken for a later request,
// and nothing of a connection the client gave up stays in the daemon.
#include "ChannelClient.h"
#include "DaemonProcess.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace client_stall {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::ChannelClient;
using lumox::test::LogCapture;
using lumox::test::SecondsSince;
using lumox::test::WaitMs;
using providertest::Daemon;
using Clock = std::chrono::steady_clock;

// The block reports with the integrity period of an installation.
constexpr int kIntegrityMs = 60000;
const char kReportControl[] =
    "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" IEDSettings=\"false\" "
    "dataChange=\"true\" qualityChange=\"true\" integrityPeriod=\"60000\" generalInterrogation=\"true\"/>";
// How long the client may take to associate, learn the IED and enable its block on a loaded
// machine.
constexpr int kStartMs = 90000;

struct Stall {
    const char* name;
    int seconds;
    int rounds;
    unsigned timeoutMs;  // the association's time-out
    int pauseMs;         // the daemon's pause after each connection it accepts
};

// The short stalls with the shortest time-out and a short pause of the daemon, the long ones with
// an installation's time-out and the daemon's own pause.
const Stall kStalls[] = {
    {"Stall5s", 5, 4, 1000, 200},
    {"Stall15s", 15, 3, 1000, 200},
    {"Stall30s", 30, 2, 2000, 5000},
    {"Stall45s", 45, 1, 2000, 5000},
    {"Stall60s", 60, 1, 2000, 5000},
};

void PrintTo(const Stall& stall, std::ostream* os) { *os << stall.name; }

class ClientStallTest : public ::testing::TestWithParam<Stall>, public ChannelClient {
protected:
    void SetUp() override {
        Install();
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"-v", "ADDRESS", "PORT",
                                                                   "--pause-ms=" + std::to_string(GetParam().pauseMs)});
        ASSERT_TRUE(daemon->WaitListening());
        ChannelClient::Start(daemon->Port(), "127.0.0.1", GetParam().timeoutMs, kReportControl,
                             Iec61850Client::kTestPeriodMs);
    }
    void TearDown() override {
        Continue();
        made.reset();
        daemon.reset();
        Remove();
    }

    // The daemon first, so that it makes no connection's child meanwhile, then its children.
    void Stop() {
        ::kill(daemon->Pid(), SIGSTOP);
        for (const pid_t pid : providertest::DaemonProcesses(daemon->Port())) {
            ::kill(pid, SIGSTOP);
            stopped.push_back(pid);
        }
    }
    void Continue() {
        for (const pid_t pid : stopped) ::kill(pid, SIGCONT);
        stopped.clear();
    }
    std::string Diagnosis(const LogCapture& log) const { return ChannelClient::Diagnosis(log, daemon->Output()); }

    std::unique_ptr<Daemon> daemon;
    std::vector<pid_t> stopped;
};

INSTANTIATE_TEST_SUITE_P(Stalls, ClientStallTest, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<Stall>& info) { return info.param.name; });

TEST_P(ClientStallTest, TheDeviceIsShownLostWhileTheProviderStallsAndWorksAgainAfterIt) {
    const Stall& stall = GetParam();
    LogCapture log(lumox::test::kChannelClientLog);
    ASSERT_TRUE(Working(kStartMs)) << Diagnosis(log);
    // The request under way waits its report wait, the time-out and the daemon's margin; then
    // the association ends, and the channel shows the loss at its next step (room for a loaded
    // machine).
    const int lostWithinMs = 1000 + static_cast<int>(stall.timeoutMs + Iec61850Client::kProviderAnswerMarginMs) + 2000;
    for (int round = 0; round < stall.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The daemon and the child of the client's connection.
        ASSERT_EQ(providertest::DaemonProcesses(daemon->Port()).size(), 2u);
        Stop();
        const auto stalledAt = Clock::now();
        const auto endsAt = stalledAt + std::chrono::seconds(stall.seconds);
        ASSERT_TRUE(WaitMs([&] { return Lost(); }, lostWithinMs)) << Diagnosis(log);
        const double lostAfter = SecondsSince(stalledAt);
        EXPECT_LT(Clock::now(), endsAt) << "shown lost only after the stall";
        // Lost it stays while the stall lasts: the client's attempts to associate get no answer.
        while (Clock::now() < endsAt) {
            ASSERT_TRUE(Lost()) << Diagnosis(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Continue();
        const auto continuedAt = Clock::now();
        ASSERT_TRUE(Working(kIntegrityMs)) << Diagnosis(log);
        std::cerr << stall.name << ", round " << round << ": shown lost " << lostAfter << " s into the stall, working "
                  << SecondsSince(continuedAt) << " s after it\n";
        // The children of the connections the client gave up have ended: only the daemon and the
        // child of the new association are left.
        EXPECT_TRUE(WaitMs([&] { return providertest::DaemonProcesses(daemon->Port()).size() == 2u; }, 30000))
            << providertest::DaemonProcesses(daemon->Port()).size();
    }
    EXPECT_EQ(log.Count("the provider connection failed with status "), static_cast<std::size_t>(stall.rounds))
        << Diagnosis(log);
    EXPECT_GE(log.Count("Device lost: its status shows no connection"), static_cast<std::size_t>(stall.rounds));
}

}  // namespace client_stall
