// The IEC 61850 client on a channel of the gateway's own, through mmsprovd and a cable to the
// test IED over ISO-on-TCP. For each way of working (polling; reports with an integrity period;
// reports without one) and each way an IED is lost (it stops; the cable is cut; it closes its
// connection; it resets it), the device is shown lost within a bound (the status input "no
// connection", every input not topical) and shown working again at the channel's next step
// after the client is back at work, its inputs topical again with their next values.
#include "CableRelay.h"
#include "ClientDoubles.h"
#include "DaemonProcess.h"

#include "database/AccessFactories.h"
#include "database/HolderAccess.h"
#include "support/LogCapture.h"
#include "support/TestIed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace {

using namespace Gateway::Protocol::Iec61850;
using Gateway::Value::Bitmask;
using Gateway::Value::DigitalValueImpl;
using lumox::test::CableRelay;
using lumox::test::ClientSetupText;
using lumox::test::ClientUnderTest;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::SinkFilter;
using providertest::Daemon;
using providertest::TempDir;
using Clock = std::chrono::steady_clock;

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

// The end of an input's chain that keeps its value as the object's latest value, as the chains
// of a setup do: what the gateway marks when the device is lost is that value.
class HolderSink : public SinkFilter {
public:
    explicit HolderSink(const std::string& id)
        : SinkFilter(id), value_(id.substr(0, id.rfind("_filter")) + "_value") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        SinkFilter::Call(event);
        if (Gateway::ObjectLocator::Contains(value_))
            Gateway::Database::StoreHolder(Gateway::ObjectLocator::GetAs<Gateway::Database::ValueHolder>(value_), event);
    }

private:
    std::string value_;
};

bool WaitMs(const std::function<bool()>& condition, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double SecondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

class ClientLossTest : public ::testing::TestWithParam<Mode>, public lumox::test::ObjectRecorder {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.external-provider", boost::any(true));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallRecordingFactories(sinks, buffers);
        Gateway::Database::SetFilterChainFactory([this](const XmlConfig::XMLNodeExt&, const std::string& id,
                                                        Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
            auto sink = std::make_unique<HolderSink>(id);
            sinks[id] = sink.get();
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
        });
        // The status input: its chain ends in a sink of the test.
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Database::ValueHolder>("DI_0_status_value", &holder),
                                    "DI_0_status_value");
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Gateway::Filter::FilterInterface>("DI_0_status_filter", &status),
                                    "DI_0_status_filter");

        daemon = std::make_unique<Daemon>(std::vector<std::string>{"-v", "ADDRESS", "PORT", "--pause-ms=200"}, false);
        ied = std::make_unique<lumox::test::TestIed>(providertest::TwoDeviceModel(), daemon->State(),
                                                     daemon->Dir() / "ied");
        cable = std::make_unique<CableRelay>(ied->AddressText());
        ASSERT_TRUE(daemon->WaitListening());

        ClientSetupText setup;
        setup.providerIp = "127.0.0.1";
        setup.portNumber = std::to_string(daemon->Port());
        setup.iedIp = cable->AddressText();
        setup.pollingTimeoutMs = kTimeoutMs;
        setup.commDelayMs = 100;
        setup.protocolInside = GetParam().protocolInside;
        setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>";
        setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos") + Link("AI", "AI_totw", 1, "LD0/MMXU1$MX$TotW$mag$f");
        setup.registerObjects = true;
        setup.realChannel = true;
        made = std::make_unique<ClientUnderTest>(setup, LibraryProviderApi(), providers.control);
        made->client->SetKeepAlivePeriodMs(GetParam().keepAliveMs);
        made->StartChannel();
    }
    void TearDown() override {
        made.reset();
        cable.reset();
        ied.reset();
        daemon.reset();
        lumox::test::RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Erase("iec61850.external-provider");
        settings.Erase("db.buffer.policy");
    }

    static std::string Link(const std::string& type, const std::string& id, int oldId, const std::string& address) {
        return "<Object type=\"" + type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(oldId) + "\"><Address>" +
               address + "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }

    // The status input's last value: connected (OFF), lost (ON), or not written yet.
    enum class Shown { None, Connected, Lost };
    Shown Status() const {
        const auto events = status.Events();
        if (events.empty()) return Shown::None;
        return events.back()->GetUnsigned() == DigitalValueImpl::On ? Shown::Lost : Shown::Connected;
    }
    // Whether every input's last value is (not) topical; false for an input without a value.
    bool InputsNotTopical(bool notTopical) const {
        for (const char* id : {"DI_pos_filter", "AI_totw_filter"}) {
            const auto events = sinks.at(id)->Events();
            if (events.empty()) return false;
            if (((events.back()->GetBits().Word() & Bitmask::NotTopical) != 0) != notTopical) return false;
        }
        return true;
    }
    std::size_t InputEvents() const {
        return sinks.at("DI_pos_filter")->Events().size() + sinks.at("AI_totw_filter")->Events().size();
    }
    bool Working(int ms) {
        return WaitMs([&] { return made->client->GetClientState() == Work && Status() == Shown::Connected &&
                                   InputsNotTopical(false); },
                      ms);
    }
    std::string Diagnosis(const LogCapture& log) const {
        std::string text = "state " + std::to_string(made->client->GetClientState()) + "\n";
        const auto lines = log.Lines();
        for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
        const std::string output = daemon->Output();
        return text + "daemon output ends with:\n" + output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    }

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

    Gateway::Database::ValueHolder holder;
    SinkFilter status{"DI_0_status_filter"};
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<lumox::test::TestIed> ied;
    std::unique_ptr<CableRelay> cable;
    FakeProviders providers;
    std::unique_ptr<ClientUnderTest> made;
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
        ASSERT_TRUE(WaitMs([&] { return Status() == Shown::Lost && InputsNotTopical(true); }, bound))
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
