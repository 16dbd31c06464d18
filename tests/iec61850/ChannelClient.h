#pragma once
// An IEC 61850 client on a channel of the gateway's own (the real cycle that keeps the
// communication status), reading a daemon of the test through libmmsprov: its status input and
// two inputs of the IED (the breaker's position, the active power), whose chains keep each
// input's last value as the object's latest value, as the chains of a setup do.
#include "ClientDoubles.h"

#include "database/AccessFactories.h"
#include "database/HolderAccess.h"
#include "support/LogCapture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace lumox::test {

// The end of an input's chain that keeps its value as the object's latest value: what the
// gateway marks when the device is lost is that value.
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

inline bool WaitMs(const std::function<bool()>& condition, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline double SecondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

class ChannelClient : public ObjectRecorder {
public:
    // The status input's last value: connected (OFF), lost (ON), or not written yet.
    enum class Shown { None, Connected, Lost };

    // Settings, factories and the status input, before the client is made.
    void Install() {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.external-provider", boost::any(true));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        InstallRecordingFactories(sinks, buffers);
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
    }
    // The client of the daemon at the port, for the IED at that address, on its channel's cycle.
    void Start(uint16_t daemonPort, const std::string& iedIp, unsigned timeoutMs, const std::string& protocolInside,
               uint32_t keepAliveMs) {
        ClientSetupText setup;
        setup.providerIp = "127.0.0.1";
        setup.portNumber = std::to_string(daemonPort);
        setup.iedIp = iedIp;
        setup.pollingTimeoutMs = timeoutMs;
        setup.commDelayMs = 100;
        setup.protocolInside = protocolInside;
        setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>";
        setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos") + Link("AI", "AI_totw", 1, "LD0/MMXU1$MX$TotW$mag$f");
        setup.registerObjects = true;
        setup.realChannel = true;
        made = std::make_unique<ClientUnderTest>(setup, Gateway::Protocol::Iec61850::LibraryProviderApi(),
                                                 providers.control);
        made->client->SetKeepAlivePeriodMs(keepAliveMs);
        made->StartChannel();
    }
    // The client ended, then what Install set up.
    void Remove() {
        made.reset();
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Erase("iec61850.external-provider");
        settings.Erase("db.buffer.policy");
    }

    Shown Status() const {
        const auto events = status.Events();
        if (events.empty()) return Shown::None;
        return events.back()->GetUnsigned() == Gateway::Value::DigitalValueImpl::On ? Shown::Lost : Shown::Connected;
    }
    // Whether every input's last value is (not) topical; false for an input without a value.
    bool InputsNotTopical(bool notTopical) const {
        for (const char* id : {"DI_pos_filter", "AI_totw_filter"}) {
            const auto events = sinks.at(id)->Events();
            if (events.empty()) return false;
            if (((events.back()->GetBits().Word() & Gateway::Value::Bitmask::NotTopical) != 0) != notTopical)
                return false;
        }
        return true;
    }
    std::size_t InputEvents() const {
        return sinks.at("DI_pos_filter")->Events().size() + sinks.at("AI_totw_filter")->Events().size();
    }
    bool Lost() const { return Status() == Shown::Lost && InputsNotTopical(true); }
    // At work, shown connected, the inputs topical: within ms.
    bool Working(int ms) {
        return WaitMs([&] { return made->client->GetClientState() == Gateway::Protocol::Iec61850::Work &&
                                   Status() == Shown::Connected && InputsNotTopical(false); },
                      ms);
    }
    // The client's state, the log's last lines and the end of the daemon's output.
    std::string Diagnosis(const LogCapture& log, const std::string& daemonOutput) const {
        std::string text = "state " + std::to_string(made->client->GetClientState()) + "\n";
        const auto lines = log.Lines();
        for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
        return text + "daemon output ends with:\n" +
               daemonOutput.substr(daemonOutput.size() > 4000 ? daemonOutput.size() - 4000 : 0);
    }

    Gateway::Database::ValueHolder holder;
    SinkFilter status{"DI_0_status_filter"};
    FakeProviders providers;
    std::unique_ptr<ClientUnderTest> made;

private:
    static std::string Link(const std::string& type, const std::string& id, int oldId, const std::string& address) {
        return "<Object type=\"" + type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(oldId) + "\"><Address>" +
               address + "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }
};

}  // namespace lumox::test
