// Events per second that the event generator's digital points put through their filter chains
// (UpdateValue, Change, AddToBuffer) into SQLite event buffers, for 100 and 1000 points at
// 6000 events per minute each (a 10 ms period), with the database synchronised every 333 ms;
// and meanwhile how late a 100 ms periodic task of the gateway runs on the same task runner
// (four workers). Zero points is the runner's lateness alone. A SQLite buffer keeps at most 50
// events waiting for the next synchronisation; what it cannot keep counts as dropped.
#include "protocol/ProtocolDoubles.h"

#include "auxiliary/EventGenerator.h"
#include "database/AccessFactories.h"
#include "filter/FilterFactory.h"
#include "runtime/Settings.h"
#include "runtime/ValueStore.h"
#include "storage/DatabaseContext.h"
#include "storage/EventBufferFactory.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pt = boost::posix_time;
using Clock = std::chrono::steady_clock;

namespace {

// The initialiser runs for its side effect: logging is set up during static initialisation, before
// any benchmark starts, and messages below error level are dropped so that they cost little of the
// measured time.
const bool kQuietLogs = [] {
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    return true;
}();

// Builds the gateway setup as XML with one digital input per point. Point 0 becomes DI_0 with the
// value DI_0_value and the buffer DI_0_buf; the Target references of its filters must spell these
// ids exactly. UpdateValue encloses Change, which encloses AddToBuffer. With 0 points the Objects
// element stays empty.
std::string Setup(int points) {
    std::string objects;
    for (int i = 0; i < points; ++i) {
        const std::string id = "DI_" + std::to_string(i);
        objects += "<Object type=\"DI\" id=\"" + id + "\" comment=\"Test " + std::to_string(i) + "\"><Address>" +
                   std::to_string(i) + "</Address><MxValue id=\"" + id +
                   "_value\"><Value>0</Value></MxValue><Filter class=\"UpdateValue\"><Target ref=\"" + id +
                   "_value\"/><Filter class=\"Change\"><Filter class=\"AddToBuffer\"><Target ref=\"" + id +
                   "_buf\"/></Filter></Filter></Filter><Buffer id=\"" + id + "_buf\"><Depth>1000</Depth></Buffer>"
                   "</Object>";
    }
    return "<Setup><Channel id=\"chan_1\" comment=\"generator\"><Device id=\"dev\"><Protocol id=\"evgen_1\" "
           "comment=\"evgen\"><Type>EventGenerator</Type></Protocol><Objects>" +
           objects + "</Objects></Device></Channel></Setup>";
}

// Runs the whole path once for one number of points: install the process-wide hooks, build the
// objects, start the synchronising thread and the probe, measure for about three seconds, then
// stop everything in order and compute the counters.
void BM_GeneratorThroughChainAndSqlite(benchmark::State& state) {
    const int points = static_cast<int>(state.range(0));
    // Declared before the context so that it is destroyed after it, and the directory outlives the
    // database files in use.
    lumox::test::TempDir dir;
    const std::string path = (dir.Path() / "db").string();
    const std::string deletePath = (dir.Path() / "cleardb_1").string();
    Gw::DatabaseContext context(path.c_str(), deletePath.c_str(), false, 300000, 100000, 72, false, "1", "512", "-2048",
                                "WAL", 838600, "0", "1000", "0", 9999, dir.Path());
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("db.buffer.policy", boost::any(std::string("default")));
    // 6000 events per minute are 100 per second, hence one every 10 ms for each point.
    settings.Set("evgen.event-per-minute", boost::any(uint32_t(6000)));
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    // The filter and buffer factories have to be in place before the generator builds its objects
    // from the setup.
    Gateway::Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                Gateway::Value::LatestValues& outputs,
                                                const std::shared_ptr<Gw::TaskIo>& tasks) {
        return Gateway::Filter::Helper::CreateFilters(element, tasks, id, &outputs);
    });
    Gateway::Database::SetBufferFactory(&Gateway::Database::CreateEventBuffer);

    const std::string text = Setup(points);
    XmlConfig::XMLNodeExt setup(XMLNode::parseString(text.c_str(), "Setup"));
    lumox::test::FakeGateway gateway;
    // The generator and the probe share these four workers, so the probe's lateness reflects the
    // load that the points put on the runner.
    gateway.tasks = std::make_shared<Gw::TaskIo>(4);
    const XmlConfig::XMLNodeExt channelNode = setup.GetChild("Channel");
    lumox::test::FakeChannel channel(gateway, "chan_1", channelNode);
    Gateway::Protocol::EventGenerator::Random generator(&channel, nullptr, channelNode.GetChild("Device"));
    generator.Register();
    gateway.database.FinalizeNodes();  // the chains find their targets
    generator.ConfigureProtocolNode();

    std::atomic<bool> stop{false};
    Gw::SyncSourceFor<Gateway::Database::Database> source(&gateway.database);
    // The thread uses context, source and stop by reference and must be joined before they go out
    // of scope. The pause follows each synchronisation, so the real period is 333 ms plus the time
    // the synchronisation takes.
    std::thread sync([&] {
        while (!stop) {
            context.SyncDatabase(&source, false, "periodic");
            std::this_thread::sleep_for(std::chrono::milliseconds(333));
        }
    });
    // The gateway's own periodic work: a 100 ms task whose lateness is measured.
    std::mutex probeMutex;
    std::vector<double> lateMs;
    // First due time of the probe, taken just before the task is added with the same 100 ms delay.
    Clock::time_point expected = Clock::now() + std::chrono::milliseconds(100);
    Gateway::PeriodicErrTask* probe = gateway.tasks->AddAutoTask(
        "probe",
        [&] {
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(probeMutex);
            lateMs.push_back(std::chrono::duration<double, std::milli>(now - expected).count());
            // The next due time counts from this run, not from a fixed grid, so one delay is not
            // charged again to later runs. A run 107 ms after the previous one records 7 ms.
            expected = now + std::chrono::milliseconds(100);
        },
        pt::milliseconds(100), pt::milliseconds(100), true, true);

    // Adds up the last event id of every buffer, using the id as a running count; objects without
    // a buffer are passed over.
    auto delivered = [&] {
        uint64_t n = 0;
        for (Gateway::Database::DbObject* object : generator.GetGeneratorAccess()->GetObjects()) {
            if (auto* buffer = object->GetBuffer()) n += buffer->GetLastEventId();
        }
        return n;
    };
    generator.CoreConfigured();
    // Taken after CoreConfigured, so that the difference to the second reading leaves out events
    // from before the window.
    const uint64_t before = delivered();
    const Clock::time_point start = Clock::now();
    // With a single iteration this loop only sleeps, once for three seconds, while the other
    // threads do the work. The rates divide by the time really elapsed, not by a nominal 3.
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t after = delivered();
    // The order matters: the probe goes first because its lambda refers to locals of this
    // function, then the points stop producing, and only then does the synchronising thread end,
    // so buffers are still emptied while events arrive.
    probe->CancelAndWait();
    for (auto* object : generator.GetGeneratorObjects()) object->StopTask();
    stop = true;
    sync.join();
    // One more synchronisation from this thread writes out events still waiting in the buffers, so
    // the row count below includes them.
    context.SyncDatabase(&source, false, "periodic");
    const int64_t stored = Gw::QueryInt64("SELECT COUNT(*) FROM buffers");
    uint64_t dropped = 0;
    for (Gateway::Database::DbObject* object : generator.GetGeneratorAccess()->GetObjects()) {
        if (auto* buffer = object->GetBuffer()) dropped += buffer->GetOverflowCount();
    }

    std::vector<double> late;
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        late = lateMs;
    }
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double x : late) sum += x;
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(after - before) / seconds);
    state.counters["stored_per_s"] = benchmark::Counter(static_cast<double>(stored) / seconds);
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped));
    // The target rate at 100 events per second and point: 1000 points ask for 100000.
    state.counters["asked_per_s"] = benchmark::Counter(points * 100.0);
    state.counters["probe_late_mean_ms"] = benchmark::Counter(late.empty() ? 0 : sum / late.size());
    state.counters["probe_late_p99_ms"] =
        benchmark::Counter(late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * 99 / 100)]);
    state.counters["probe_late_max_ms"] = benchmark::Counter(late.empty() ? 0 : late.back());
    // The hooks and the object registry are process-wide, so they are emptied before the next
    // argument builds its own objects.
    Gateway::Database::SetFilterChainFactory({});
    Gateway::Database::SetBufferFactory({});
    Gateway::ObjectLocator::Clear();
}
// Real time is reported because the benchmark's own thread mostly sleeps and its processor time
// would say nothing about the run.
BENCHMARK(BM_GeneratorThroughChainAndSqlite)->Arg(0)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
