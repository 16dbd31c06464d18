// The IEC 61850 client learning a large IED by discovery: its own thread with a communication
// delay of 20 ms (which paces its work, not each request of learning the IED), through libmmsprov and an mmsprovd of the build, against the simulated IED of
// 1 000 logical nodes of 10 measured values each (about 52 000 names in its logical device, a
// data set of 200 members and a buffered block over it). Each iteration makes a new client and
// times it from its start to the end of the discovery (the state after ConfFromNetwork) and
// to Work; "discoverySeconds" is the discovery alone, "perNodeMs" that time per logical node.
// (The client has no inputs, so it keeps no block of the IED.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "LargeModel.h"
#include "iec61850/ClientDoubles.h"

namespace {

using namespace Gateway::Protocol::Iec61850;
using Clock = std::chrono::steady_clock;

constexpr int kDiscoveryNodes = 1000;
constexpr int kDiscoveryObjects = 10;

void BM_ClientDiscoveryOfLargeIed(benchmark::State& state) {
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("iec61850.external-provider", boost::any(true));
    lumox::bench::LargeProvider provider(kDiscoveryNodes, kDiscoveryObjects);
    lumox::test::FakeProviders providers;
    lumox::test::ClientSetupText setup;
    setup.portNumber = std::to_string(provider.Port());
    setup.iedIp = "127.0.0.1";
    setup.commDelayMs = 20;
    setup.pollingTimeoutMs = 10000;
    double discovery = 0;
    double toWork = 0;
    for (auto _ : state) {
        lumox::test::ClientUnderTest client(setup, LibraryProviderApi(), providers.control);
        const auto start = Clock::now();
        client->CoreConfigured();
        auto discovered = start;
        bool inDiscovery = false;
        bool working = false;
        const auto end = start + std::chrono::minutes(5);
        while (Clock::now() < end) {
            const int32_t s = client->GetClientState();
            if (s == ConfFromNetwork) inDiscovery = true;
            if (inDiscovery && (s == FilterConf || s == InitObjects) && discovered == start) discovered = Clock::now();
            if (s == Work) {
                working = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto worked = Clock::now();
        if (!working || discovered == start) {
            state.SkipWithError("the client did not learn the IED and get to work");
            break;
        }
        discovery += std::chrono::duration<double>(discovered - start).count();
        toWork += std::chrono::duration<double>(worked - start).count();
        state.SetIterationTime(std::chrono::duration<double>(worked - start).count());
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["discoverySeconds"] = discovery / n;
        state.counters["perNodeMs"] = 1000 * discovery / n / kDiscoveryNodes;
        state.counters["toWorkSeconds"] = toWork / n;
    }
    state.counters["nodes"] = kDiscoveryNodes;
    settings.Erase("iec61850.external-provider");
}
BENCHMARK(BM_ClientDiscoveryOfLargeIed)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
