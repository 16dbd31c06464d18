// The simulated IED's own rates, the yardstick for a client over the wire: reads of a data
// object per second, and report members per second from changes made in the state directory.
#include "mmsstack/MmsClient.h"
#include "mmsstack/SimState.h"
#include "mmsstack/ValueText.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

using namespace Gateway::MmsStack;

namespace {

// Tallies report members whichever of the two callbacks delivers them, so the benchmark can wait
// on a number instead of on report boundaries.
class Members : public ReportHandlerInterface {
public:
    void OnReportMemberByIndex(const ReportHeader&, const ReportMember&) override { ++count; }
    void OnReportMemberByName(const ReportHeader&, const ReportMember&) override { ++count; }
    void OnInformationReport(const std::string*, ByteView) override {}
    size_t count = 0;
};

struct Ied {
    std::filesystem::path state;
    std::unique_ptr<MmsClientInterface> client;

    // The directory name carries the process id, so two runs at once do not share state, and
    // anything left under that name is removed before the client is created. The constructor pumps
    // until the association callback has run, so the client is ready for requests afterwards.
    Ied() {
        state = std::filesystem::temp_directory_path() / ("mmsstack-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(state);
        client = CreateSimulatedClient({std::string(LUMOX_SOURCE_DIR) + "/tests/mmsstack/two-device-model.json", state.string()});
        bool done = false;
        client->Associate(AssociateParams{}, [&](int) { done = true; });
        while (!done) client->Pump(std::chrono::milliseconds(10));
    }
    ~Ied() {
        // Members are destroyed only after this body, so without the explicit reset the directory
        // would go while the client made on it still existed.
        client.reset();
        std::filesystem::remove_all(state);
    }
    // Blocks by pumping until the write's callback has run. That wait is also what keeps the
    // captured reference to the local flag valid.
    void Write(const std::string& item, const std::string& text) {
        bool done = false;
        client->Write({ObjectName::Domain("LD0", item)}, {[text](BerWriter& w) { return EncodeValueText(w, text); }},
                      [&](int, const std::vector<int>&) { done = true; });
        while (!done) client->Pump(std::chrono::milliseconds(10));
    }
};

void BM_SimRead(benchmark::State& state) {
    Ied ied;
    const std::vector<ObjectName> names = {ObjectName::Domain("LD0", "MMXU1$MX$TotW")};
    for (auto _ : state) {
        bool done = false;
        ied.client->Read(names, [&](int, const std::vector<AccessResult>& r) { done = !r.empty(); });
        while (!done) ied.client->Pump(std::chrono::milliseconds(10));
    }
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimRead);

void BM_SimReportMembers(benchmark::State& state) {
    Ied ied;
    Members members;
    ied.client->SetReportHandler(&members);
    // The handler is set before reporting is enabled, so the first reports already have somewhere
    // to go.
    ied.Write("LLN0$BR$brcb01$RptEna", "T");
    SimState journal(ied.state.string());
    int n = 0;
    for (auto _ : state) {
        // Three members change in one batch: one report of three members.
        const std::string v = std::to_string(++n);
        // Every value differs from the previous pass, so each append is a real change: pass 1
        // writes [10], f1 and f51, pass 2 writes [01], f2 and f52.
        journal.Append("bench", "set", "LD0/XCBR1$ST$Pos$stVal", n % 2 ? "[10]" : "[01]");
        journal.Append("bench", "set", "LD0/MMXU1$MX$TotW$mag$f", "f" + v);
        journal.Append("bench", "set", "LD0/MMXU1$MX$Hz$mag$f", "f5" + v);
        // The target is relative to the running count: with 6 members counted so far, the pass
        // ends at 9.
        const size_t want = members.count + 3;
        while (members.count < want) ied.client->Pump(std::chrono::milliseconds(10));
    }
    state.counters["members/s"] = benchmark::Counter(double(members.count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimReportMembers);

}  // namespace
