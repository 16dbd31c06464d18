// The IEC 61850 client on a channel of the gateway's own, through mmsprovd and a cable to the
// test IED over ISO-on-TCP. For each way of working (polling; reports with an integrity period;
// reports without one) and each way an IED is lost (it stops; the cable is cut; it closes its
// connection; it resets it), the device is shown lost within a bound (the status input "no
// connection", every input not topical) and shown working again at the channel's next step
// after the client is back at work, its inputs topical again with their next values.
#include "CableRelay.h"
#include "ChannelClient.h"
#include "DaemonProcess.h"

#include "support/LogCapture.h"
#include "support/TestIed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::CableRelay;
using lumox::test::ChannelClient;
using lumox::test::LogCapture;
using lumox::test::SecondsSince;
using lumox::test::WaitMs;
using providertest::Daemon;
using Clock = std::chrono::steady_clock;
using Shown = ChannelClient::Shown;

// The association's time-out (each request of the provider waits this long for the IED).
constexpr unsigned kTimeoutMs = 1000;
constexpr uint32_t kKeepAliveMs = 4000;
constexpr uint32_t kIntegrityMs = 2000;
// How long the client may take to associate, learn the IED and enable its blocks on a loaded
// machine.
constexpr int kStartMs = 90000;

struct Mode {
    const char* name;
    const char* protocolInside;
    // The keep-alive test's period without reports: the client's 90 s where polls or the
    // integrity period notice the loss first.
    uint32_t keepAliveMs;
    // The longest time from the loss to the device shown lost: the work run under way (its
    // waits for reports), the request that finds the IED silent, the watch that notices it
    // (the keep-alive period, twice the integrity period), three tests of the association,
    // and room for a loaded machine.
    int lostWithinMs;
};

const Mode kModes[] = {
    {"Polling", "<ClientPoll>true</ClientPoll>", Iec61850Client::kTestPeriodMs, 2000 + kTimeoutMs + 3 * kTimeoutMs + 8000},
    {"ReportsWithIntegrity",
     "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" IEDSettings=\"false\" "
     "dataChange=\"true\" qualityChange=\"true\" integrityPeriod=\"2000\" generalInterrogation=\"true\"/>",
     Iec61850Client::kTestPeriodMs, 2000 + 2 * kIntegrityMs + 3 * kTimeoutMs + 8000},
    {"ReportsWithoutIntegrity",
     "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" IEDSettings=\"false\" "
     "dataChange=\"true\" qualityChange=\"true\" generalInterrogation=\"true\"/>",
     kKeepAliveMs, 2000 + kKeepAliveMs + 3 * kTimeoutMs + 8000},
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

enum class Loss { Stopped, Cut, Closes, Resets };
const char* LossName(Loss loss) {
    switch (loss) {
    case Loss::Stopped: return "the IED stops";
    case Loss::Cut: return "the cable is cut";
    case Loss::Closes: return "the IED closes its connection";
    case Loss::Resets: return "the IED resets its connection";
    }
    return "";
}

class ClientLossTest : public ::testing::TestWithParam<Mode>, public ChannelClient {
protected:
    void SetUp() override {
        Install();
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"-v", "ADDRESS", "PORT", "--pause-ms=200"}, false);
        ied = std::make_unique<lumox::test::TestIed>(providertest::TwoDeviceModel(), daemon->State(),
                                                     daemon->Dir() / "ied");
        cable = std::make_unique<CableRelay>(ied->AddressText());
        ASSERT_TRUE(daemon->WaitListening());
        ChannelClient::Start(daemon->Port(), cable->AddressText(), kTimeoutMs, GetParam().protocolInside,
                             GetParam().keepAliveMs);
    }
    void TearDown() override {
        made.reset();
        cable.reset();
        ied.reset();
        daemon.reset();
        Remove();
    }

    std::string Diagnosis(const LogCapture& log) const { return ChannelClient::Diagnosis(log, daemon->Output()); }

    void Inflict(Loss loss) {
        switch (loss) {
        case Loss::Stopped: ::kill(ied->Pid(), SIGSTOP); break;
        case Loss::Cut: cable->Cut(); break;
        case Loss::Closes: cable->CloseConnections(); break;
        case Loss::Resets: cable->ResetConnections(); break;
        }
    }
    void Heal(Loss loss) {
        if (loss == Loss::Stopped) ::kill(ied->Pid(), SIGCONT);
        if (loss == Loss::Cut) cable->Mend();
    }

    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<lumox::test::TestIed> ied;
    std::unique_ptr<CableRelay> cable;
};

INSTANTIATE_TEST_SUITE_P(Modes, ClientLossTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

TEST_P(ClientLossTest, TheDeviceIsShownLostWithinItsBoundAndBackAtOnce) {
    LogCapture log(lumox::test::kChannelClientLog);
    ASSERT_TRUE(Working(kStartMs)) << Diagnosis(log);
    for (const Loss loss : {Loss::Stopped, Loss::Cut, Loss::Closes, Loss::Resets}) {
        SCOPED_TRACE(LossName(loss));
        const std::size_t before = InputEvents();
        Inflict(loss);
        const auto lostAt = Clock::now();
        // Closed and reset connections are seen at once; silence within the mode's bound.
        const int bound = loss == Loss::Closes || loss == Loss::Resets ? 10000 : GetParam().lostWithinMs;
        ASSERT_TRUE(WaitMs([&] { return Lost(); }, bound))
            << LossName(loss) << "\n" << Diagnosis(log);
        std::cerr << GetParam().name << ", " << LossName(loss) << ": shown lost after " << SecondsSince(lostAt)
                  << " s\n";
        EXPECT_GE(InputEvents(), before);

        Heal(loss);
        // Back at work: the status follows at the channel's next step (it is woken at once).
        ASSERT_TRUE(WaitMs([&] { return made->client->GetClientState() == Work; }, kStartMs)) << Diagnosis(log);
        const auto working = Clock::now();
        ASSERT_TRUE(WaitMs([&] { return Status() == Shown::Connected; }, 2000)) << Diagnosis(log);
        EXPECT_LT(SecondsSince(working), 2.0);
        // The inputs with their next values: a poll round, or the GI the client asks for.
        ASSERT_TRUE(Working(40000)) << Diagnosis(log);
        std::cerr << GetParam().name << ", " << LossName(loss) << ": working again after " << SecondsSince(lostAt)
                  << " s\n";
    }
    EXPECT_GE(log.Count("Device lost: its status shows no connection"), 4u);
    // With an integrity period it is the missing integrity reports that tell (the stop and the
    // cut, once each).
    const bool integrity = std::string(GetParam().protocolInside).find("integrityPeriod") != std::string::npos;
    EXPECT_EQ(log.Count("for more than twice its integrity period of 2000 ms: testing the association"),
              integrity ? 2u : 0u);
}

}  // namespace
