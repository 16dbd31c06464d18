// Events per second into the SQLite event buffer with the default synchronisation interval
// and pragmas, beside a bare SQLite insert loop in one transaction (the limit) and the memory
// buffer.
#include "BenchScratch.h"
#include "database/Events.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/DatabaseContext.h"
#include "storage/MemoryBuffer.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using Gateway::Database::DataEventBufferSqlite;

namespace {

using lumox::bench::Scratch;

// Compares ways of storing events: the SQLite buffer synchronised on a timer or after every 50
// events, bare prepared inserts, and the memory buffer. Push hands events to the buffer, and
// SyncDatabase gets them written by calling back through BufferSource, which takes the buffer's
// mutex around each access. The SQLite benchmarks each open a fresh database in a scratch
// directory before they use the connection, so no rows carry over from one run to the next.
std::unique_ptr<Gw::DatabaseContext> OpenDefault(const Scratch& dir) {
    const std::string path = (dir.Path() / "db").string();
    const std::string deletePath = (dir.Path() / "cleardb_1").string();
    return std::make_unique<Gw::DatabaseContext>(path.c_str(), deletePath.c_str(), false, 300000, 100000, 72, false,
                                                 "1", "512", "-2048", "WAL", 838600, "0", "1000", "0", 9999,
                                                 dir.Path());
}

// Lets SyncDatabase work on one buffer. The locks are needed because the synchronising thread may
// call in while the benchmark thread pushes. It keeps only a reference, so the buffer must outlive
// it.
struct BufferSource : Gw::SyncSource {
    explicit BufferSource(DataEventBufferSqlite& b) : buffer(b) {}
    std::size_t GetPendingCount() const override {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        return buffer.GetPendingCount();
    }
    // Ignores both arguments: the buffer is serialised with false whatever the caller passes.
    void Serialize(bool, uint32_t) override {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.Serialize(false);
    }
    DataEventBufferSqlite& buffer;
};

boost::shared_ptr<Gateway::Value::EventInterface> Event(uint64_t i) {
    // The value alternates, 1 for odd i and 2 for even, so neighbouring events differ.
    return Gateway::Value::MakeDigitalInputEvent(i % 2 ? 1 : 2, 0, Gateway::Value::UtcNow());
}

// Pushes at full speed while the "Sync Database" run comes every 333 ms: the buffer keeps at
// most 50 waiting events, so what reaches the file is bounded by the interval.
void BM_SqliteBufferAtDefaultInterval(benchmark::State& state) {
    Scratch dir;
    auto context = OpenDefault(dir);
    DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_bench\"/>"));
    BufferSource source(buffer);
    std::atomic<bool> stop{false};
    std::thread sync([&] {
        while (!stop) {
            context->SyncDatabase(&source, false, "periodic");
            // The pause follows the run, so the period is 333 ms plus the time the run took.
            std::this_thread::sleep_for(std::chrono::milliseconds(333));
        }
    });
    uint64_t pushed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        buffer.Push(Event(++pushed));
    }
    // Taken before the thread is stopped, as join may have to wait for the rest of a pause and
    // must not count as pushing time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    sync.join();
    // Counted after join, when no run is writing any more. Events still waiting in the buffer are
    // not included.
    const int64_t stored = Gw::QueryInt64("SELECT COUNT(*) FROM buffers");
    state.counters["pushed_per_s"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
    // Already divided by the measured seconds, so it goes without kIsRate, which would divide it
    // by time again.
    state.counters["stored_per_s"] = benchmark::Counter(static_cast<double>(stored) / seconds);
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(buffer.GetOverflowCount()));
}
// Three seconds cover about nine runs at 333 ms. A much shorter measurement could see just the
// first one.
BENCHMARK(BM_SqliteBufferAtDefaultInterval)->MinTime(3.0)->UseRealTime();

// The write path without the interval: 50 events, then one synchronisation run.
void BM_SqliteBufferSyncEvery50(benchmark::State& state) {
    Scratch dir;
    auto context = OpenDefault(dir);
    DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_bench\"/>"));
    BufferSource source(buffer);
    uint64_t pushed = 0;
    for (auto _ : state) {
        // Fifty is the most the buffer keeps waiting, so each batch is written before another push
        // could push one out.
        for (int i = 0; i < 50; ++i) buffer.Push(Event(++pushed));
        context->SyncDatabase(&source, false, "periodic");
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteBufferSyncEvery50)->UseRealTime();

// The limit: prepared inserts into buffers in one transaction, default pragmas.
void BM_BareSqliteInsertOneTransaction(benchmark::State& state) {
    Scratch dir;
    auto context = OpenDefault(dir);
    // Belongs to the open context, which must therefore stay alive although it is not used again
    // by name.
    sqlite3* db = Gw::GetMainDb();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO buffers VALUES(?, ?, ?, ?, ?, 0)", -1, &insert, nullptr);
    // One transaction around the loop keeps the cost of a commit out of the single inserts.
    // IMMEDIATE takes the write lock now and not at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    int64_t id = 0;
    for (auto _ : state) {
        // SQLITE_STATIC spares SQLite a copy, which is allowed because a literal lives as long as
        // the program.
        sqlite3_bind_text(insert, 1, "DI_bench", -1, SQLITE_STATIC);
        // Raised before use, so the ids start at 1 without repeats and the last one is the number
        // of inserts for the rate below.
        sqlite3_bind_int64(insert, 2, ++id);
        sqlite3_bind_double(insert, 3, 2.0);
        sqlite3_bind_int64(insert, 4, 0);
        sqlite3_bind_int64(insert, 5, id);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    // Must come before the connection closes, since SQLite does not fully close one that still has
    // open statements.
    sqlite3_finalize(insert);
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(id), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSqliteInsertOneTransaction)->UseRealTime();

// The memory buffer with a reader that keeps up (Depth 10 000).
void BM_MemoryBufferPush(benchmark::State& state) {
    Gateway::Database::MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_mem\"><Depth>10000</Depth></Buffer>"));
    uint64_t pushed = 0;
    for (auto _ : state) {
        buffer.Push(Event(++pushed));
        // Drains at half the Depth of 10000, so the buffer never fills up. The cost of taking
        // events out is part of the measured time.
        if (buffer.GetQueueSize() >= 5000) {
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            while (!buffer.IsEmpty()) buffer.PopFront();
        }
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemoryBufferPush)->UseRealTime();

}  // namespace
