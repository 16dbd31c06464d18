// Report members per second the IEC 61850 client delivers into its inputs: a client in Work
// with 1000 AIs, all members of one configured block's data set, against the scripted library
// of the client's tests. Each iteration queues one report of 1000 members (measured values with
// quality and IED time) and runs the Work state once: the drain in batches of 500, the
// report's header checks and each member turned into its input's value, pushed into a chain
// that keeps it (emptied and checked outside the measured time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "iec61850/ClientDoubles.h"
#include "iec61850/ReportRecords.h"

namespace {

using namespace Gateway::Protocol::Iec61850;

// One number sets the inputs, the data set's members and the records of a report, so they match
// one to one; at 1000 a report fills two of the drain's batches of 500.
constexpr int kInputs = 1000;

// The index counts from 0 and the object from 1, so Reference(0) ends in AnIn1. Input addresses,
// scripted definitions and report records all use this text, which ties a record to its input.
std::string Reference(int i) { return "LD0/GGIO1$MX$AnIn" + std::to_string(i + 1); }

// The number moves by one with each iteration, so no input gets the same value in two reports
// running: iteration 3 gives input 7 the text f10.5. After 999 it starts again from 0.
std::string MemberValue(int iteration, int i) {
    return "{{f" + std::to_string(iteration % 1000 + i) + ".5},[0000000000000],(u12/16/2026_10:00:01.000,[00001010])}";
}

// Each input's chain got exactly one value from the last report.
bool AllGotOneValue(const std::map<std::string, lumox::test::SinkFilter*>& sinks) {
    for (int i = 0; i < kInputs; ++i) {
        const auto found = sinks.find("AI_" + std::to_string(i) + "_filter");
        // A count of one rules out a lost record as well as one delivered twice; it holds only if
        // the chains were emptied before the report.
        if (found == sinks.end() || found->second->events.size() != 1) return false;
    }
    return true;
}

void BM_ClientReportMembersIntoInputs(benchmark::State& state) {
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("iec61850.external-provider", boost::any(true));
    settings.Set("db.buffer.policy", boost::any(std::string("default")));
    std::map<std::string, lumox::test::SinkFilter*> sinks;
    std::map<std::string, lumox::test::BufferDouble*> buffers;
    lumox::test::InstallRecordingFactories(sinks, buffers);

    auto api = std::make_shared<lumox::test::FakeProviderApi>();
    lumox::test::FakeProviders providers;
    lumox::test::ClientSetupText setup;
    setup.protocolInside = "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" "
                           "IEDSettings=\"false\" generalInterrogation=\"false\"/>";
    std::vector<std::string> members;
    for (int i = 0; i < kInputs; ++i) {
        const std::string id = "AI_" + std::to_string(i);
        // The oldId joins this entry to its partner in the links below: object G5 and input AI_5
        // both carry 5.
        setup.objects += "<Object type=\"AI\" id=\"G" + std::to_string(i) + "\" oldId=\"" + std::to_string(i) + "\"/>";
        setup.links += "<Object type=\"AI\" id=\"" + id + "\" oldId=\"" + std::to_string(i) + "\"><Address>" +
                       Reference(i) + "</Address><Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
        api->definitions[Reference(i)] = lumox::test::kMvType;
        api->values[Reference(i)] = MemberValue(0, i);
        members.push_back(Reference(i));
    }
    setup.registerObjects = true;
    api->ied.listings["LD"] = {"LD0"};
    api->ied.listings["LN:LD0"] = {"LLN0"};
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "F";
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$ConfRev"] = "+1";
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$DatSet"] = "\"LD0/LLN0$DS1\"";
    api->ied.listings["MEMBERS:LD0/LLN0$DS1"] = members;

    {
        // The inner scope destroys the client before the factories are removed and the object
        // locator is cleared.
        lumox::test::ClientUnderTest client(setup, api, providers.control);
        bool ready = client.RunUntil(Work, 200 + 2 * kInputs);
        // Reaching Work is not enough, as the block may still be disabled then; the state is run
        // again until the block is enabled or 30 s have passed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto enabled = [&client] {
            const auto& rcbs = client->GetServerRcbs();
            // An empty list counts as not enabled, since the loop below would otherwise return
            // true for it.
            if (rcbs.empty()) return false;
            for (const auto& rcb : rcbs)
                if (rcb.enabled == 0) return false;
            return true;
        };
        while (ready && !enabled() && std::chrono::steady_clock::now() < end) client->RunCurrentState();
        if (!ready || !enabled()) {
            state.SkipWithError("the client did not reach Work with its block enabled");
        } else {
            int iteration = 0;
            int64_t delivered = 0;
            for (auto _ : state) {
                state.PauseTiming();
                api->ClearCalls();
                for (auto& sink : sinks) sink.second->events.clear();
                // Only the first record carries the block's name and the report's number; the
                // others, with an empty name and -1, belong to the same report. The number wraps,
                // so iteration 65536 sends 0 again.
                for (int i = 0; i < kInputs; ++i)
                    api->reports.push_back(lumox::test::Member(Reference(i), MemberValue(iteration, i),
                                                               "[data-change]", i == 0 ? "brcb01" : "",
                                                               i == 0 ? iteration % 65536 : -1));
                state.ResumeTiming();
                client->RunCurrentState();
                if (api->ReportQueueSize(0) != 0) {
                    state.SkipWithError("the queue was not drained in one run");
                    break;
                }
                // The check over the inputs stays out of the time, and the timer runs again before
                // the loop can be left.
                state.PauseTiming();
                const bool everyInput = AllGotOneValue(sinks);
                state.ResumeTiming();
                if (!everyInput) {
                    state.SkipWithError("an input did not get its reported value");
                    break;
                }
                delivered += kInputs;
                ++iteration;
            }
            if (client->GetClientState() != Work) state.SkipWithError("the client left Work");
            state.SetItemsProcessed(delivered);
            state.counters["inputs"] = kInputs;
        }
    }
    lumox::test::RemoveRecordingFactories();
    Gateway::ObjectLocator::Clear();
    settings.Erase("iec61850.external-provider");
}

BENCHMARK(BM_ClientReportMembersIntoInputs)->Unit(benchmark::kMillisecond);

}  // namespace
