// The cost of one "Sync Database" run of the main program with 10 000 analog latest values on
// the default settings: with values waiting (the run writes its chunk of 101 rows in one
// transaction, then reads the figures of the files) and without (only the figures). The
// values are registered in number order, as a setup lists them, and written in name order.
#include "BenchScratch.h"
#include "database/Events.h"
#include "database/HolderAccess.h"
#include "runtime/ObjectLocator.h"
#include "storage/DatabaseContext.h"
#include "storage/SqliteLatestValues.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Gateway::Value::SqliteLatestValues;

namespace sync_run {

using lumox::bench::Scratch;

constexpr int kValues = 10000;

struct LatestSource {
    std::size_t GetPendingCount() const { return store->IsChanged() ? 1 : 0; }
    void Serialize(bool, uint32_t) { store->Serialize(false); }
    SqliteLatestValues* store;
};

SqliteLatestValues::ValueSharedPtrType Analog(double value) {
    return Gateway::Value::MakeAnalogEvent(value, 0, Gateway::Value::UtcNow());
}

// pending: whether every run finds new values (the next chunk's values change before it).
void BM_SyncRunTenThousandLatestValues(benchmark::State& state) {
    const bool pending = state.range(0) != 0;
    Scratch dir;
    const std::string path = (dir.Path() / "db").string();
    const std::string deletePath = (dir.Path() / "cleardb_1").string();
    Gateway::ObjectLocator::Clear();
    auto context = std::make_unique<Gw::DatabaseContext>(path.c_str(), deletePath.c_str(), false, 300000, 100000, 72,
                                                         false, "1", "512", "-2048", "WAL", 838600, "0", "1000", "0",
                                                         9999, dir.Path());
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    std::vector<std::pair<std::string, SqliteLatestValues::ValueSharedPtrType*>> byName;
    for (int i = 0; i < kValues; ++i) {
        const std::string id = "AI_0_" + std::to_string(i) + "_value";
        byName.emplace_back(id, store.InitialValue(id, Analog(i)));
    }
    std::sort(byName.begin(), byName.end());
    LatestSource source{&store};
    // The first runs write the rows of the registration and one pass over all values.
    for (int i = 0; i < kValues / 100 + 2; ++i) context->SyncDatabase(&source, false, "periodic");
    std::size_t next = 0;
    double value = 0;
    for (auto _ : state) {
        if (pending) {
            state.PauseTiming();
            for (std::size_t i = 0; i < SqliteLatestValues::kChunk + 1; ++i) {
                Gateway::Database::StoreHolder(byName[(next + i) % byName.size()].second, Analog(++value));
            }
            next = (next + SqliteLatestValues::kChunk) % byName.size();
            state.ResumeTiming();
        }
        context->SyncDatabase(&source, false, "periodic");
    }
    state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    Gateway::ObjectLocator::Clear();
}
BENCHMARK(BM_SyncRunTenThousandLatestValues)->ArgName("pending")->Arg(1)->Arg(0)->MinTime(2.0);

}  // namespace sync_run
