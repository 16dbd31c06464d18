// Rate of buffer outcomes delivered into the input objects, and the memory an object costs.
#include "database/InputObject.h"

#include "support/BufferDouble.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Bytes requested so far by the whole program. It only grows, as the delete operators do not
// subtract, so users take the difference of two readings.
std::atomic<std::size_t> gAllocated{0};
}

// Replaces the global operator for the whole program; the standard array form calls it too. It
// counts the size asked for, not what malloc adds. Relaxed order is enough for a bare sum.
void* operator new(std::size_t size) {
    gAllocated.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request takes
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Both forms are replaced, as the compiler may call either, and memory from malloc has to go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace Gateway::Database;
using namespace Gateway::Value;

namespace {

ObjectSetup MakeSetup(std::size_t i) {
    ObjectSetup setup;
    setup.id = "obj_" + std::to_string(i);
    setup.type = "DI";
    setup.comment = "object comment " + std::to_string(i);
    setup.address = "1/" + std::to_string(i);
    return setup;
}

// The holder and the buffer are passed as plain pointers, so callers declare them before the
// object and destroy them after it.
ObjectLinks MakeLinks(const log4cxx::LoggerPtr& logger, ValueHolder* holder, DataEventBufferInterface* buffer) {
    ObjectLinks links;
    links.setupLogger = logger;
    links.dbLogger = logger;
    links.eventsLogger = logger;
    links.holder = holder;
    links.buffer = buffer;
    links.accessName = "bench";
    return links;
}

// One event outcome fired through the buffer's event signal into Notify; the object's log
// level decides whether a line is written (args: 0 lines off, 1 lines on without appender).
void BM_NotifyThroughEventSignal(benchmark::State& state) {
    // Without additivity no line reaches the root logger's appenders, so argument 1 measures the
    // making of a line and not its output.
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.database.notify");
    logger->setAdditivity(false);
    logger->setLevel(state.range(0) != 0 ? log4cxx::Level::getInfo() : log4cxx::Level::getWarn());
    lumox::test::BufferDouble buffer("b", 16);
    ValueHolder holder;
    DigitalInputObject object(MakeSetup(1), MakeLinks(logger, &holder, &buffer));
    auto event = MakeDigitalInputEvent(2, 0, UtcNow());
    // Built once and fired again and again; nothing is pushed, so the buffer's size plays no part.
    DataAcknowledgement entry(event, 1);
    for (auto _ : state) {
        buffer.mEventSignal(&entry, Buffered);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyThroughEventSignal)->Arg(0)->Arg(1);

// Pushes through the buffer double: wrap, signal, Notify.
void BM_PushIntoBufferWithObject(benchmark::State& state) {
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.database.push");
    logger->setAdditivity(false);
    logger->setLevel(log4cxx::Level::getWarn());
    lumox::test::BufferDouble buffer("b", 64);
    ValueHolder holder;
    DigitalInputObject object(MakeSetup(1), MakeLinks(logger, &holder, &buffer));
    // Made before the loop, so the figure holds the push alone and not the making of an event.
    boost::shared_ptr<EventInterface> event = MakeDigitalInputEvent(2, 0, UtcNow());
    for (auto _ : state) {
        buffer.Push(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIntoBufferWithObject);

// Heap bytes per input object with its value holder and current event, each connected to a
// shared buffer.
void BM_MemoryPerObject(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.database.memory");
    lumox::test::BufferDouble buffer("b", 16);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<ValueHolder>> holders;
        std::vector<std::unique_ptr<DigitalInputObject>> objects;
        // Room for all pointers is taken before the first reading, so growing vectors do not count
        // towards the objects. The setups are prepared early for the same reason.
        holders.reserve(count);
        objects.reserve(count);
        std::vector<ObjectSetup> setups;
        setups.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            setups.push_back(MakeSetup(i));
        }
        state.ResumeTiming();
        const std::size_t before = gAllocated.load();
        for (std::size_t i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<ValueHolder>(MakeDigitalInputEvent(1, 0, UtcNow())));
            objects.push_back(std::make_unique<DigitalInputObject>(setups[i], MakeLinks(logger, holders.back().get(), &buffer)));
        }
        // Includes temporaries already freed, since the counter never falls. With 10000 objects,
        // 12000000 bytes would give 1200 bytes per object.
        const std::size_t used = gAllocated.load() - before;
        state.counters["bytes_per_object"] = static_cast<double>(used) / static_cast<double>(count);
        state.counters["objects"] = static_cast<double>(count);
        state.PauseTiming();
        // Objects go before the holders they point to, with the clock stopped so that only
        // construction is timed.
        objects.clear();
        holders.clear();
        state.ResumeTiming();
    }
}
// One iteration is enough, as each would overwrite the counters with its own result.
BENCHMARK(BM_MemoryPerObject)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
