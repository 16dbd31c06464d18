// Values per second through an input object's filter chain: scale -> deadband -> add-to-buffer
// into a memory buffer, beside the same object without a chain as the limit.
#include "database/InputObject.h"
#include "filter/AddToBuffer.h"
#include "filter/Deadband.h"
#include "filter/Scale.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ValueStore.h"
#include "storage/MemoryBuffer.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <memory>

namespace {

using namespace Gateway;

// Measures how fast an analog input object takes values with and without filters behind it. Each
// benchmark builds a Road, which registers a memory buffer, optionally links three filters in
// front of it, and gives the object raw pointers to the holder, chain and buffer. The timed loops
// then call only NewValue, so setup stays out of the figures. Because the object borrows those
// parts, Road destroys it first and takes the buffer's locator entry away before the buffer itself
// goes.
struct Road {
    std::unique_ptr<Database::MemoryBuffer> buffer;
    std::unique_ptr<Filter::FilterInterface> chain;
    Database::ValueHolder holder;
    std::unique_ptr<Database::AnalogInputObject> object;

    explicit Road(bool withChain) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
        System::ValueStore::Set("isGatewayInitialized", true);
        buffer = std::make_unique<Database::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id='AI_bench_buf'><Depth>1000</Depth></Buffer>"));
        // Registered under the same id that the AddToBuffer target names, and before Configure is
        // handed the locator. The entry holds a raw pointer, so it must not outlive the buffer.
        ObjectLocator::Add(new TemplateId<Database::DataEventBufferInterface>("AI_bench_buf", buffer.get()),
                           "AI_bench_buf");
        if (withChain) {
            auto* scale = new Filter::Scale(XmlConfig::XMLNodeExt("<Filter><Min>0</Min><Max>1000</Max></Filter>"),
                                            "AI_bench_filter");
            auto* deadband = new Filter::Deadband(
                XmlConfig::XMLNodeExt("<Filter><Type>Legacy</Type><Threshold db1='1' db2='0.5'/>"
                                      "<Scale min='0' max='1000'/></Filter>"),
                "AI_bench_filter");
            auto* add = new Filter::AddToBuffer(
                XmlConfig::XMLNodeExt("<Filter class='AddToBuffer'><Target ref='AI_bench_buf'/></Filter>"),
                "AI_bench_filter");
            scale->AddNext(deadband);
            deadband->AddNext(add);
            // Road keeps only the head of the chain; deadband and add are reached through the
            // links made by AddNext, so link them before Configure runs on the head.
            chain.reset(scale);
            chain->Configure(ObjectLocator::Instance());
        }
        Database::ObjectSetup setup;
        setup.id = "AI_bench";
        setup.type = "AI";
        Database::ObjectLinks links;
        links.dbLogger = log4cxx::Logger::getLogger("bench.AI_bench");
        links.holder = &holder;
        // Null when withChain is false, while the buffer is linked in both cases.
        links.chain = chain.get();
        links.buffer = buffer.get();
        object = std::make_unique<Database::AnalogInputObject>(setup, links);
    }
    ~Road() {
        object.reset();
        ObjectLocator::Remove("AI_bench_buf");
    }
};

// One fixed timestamp for every value, so no clock read is counted in the timed loops.
const boost::posix_time::ptime kTime = boost::posix_time::time_from_string("2024-01-01 00:00:00");

// Values that alternate across the deadband: every one is buffered.
void BM_ScaleDeadbandAddToBuffer(benchmark::State& state) {
    Road road(true);
    // The sign flips before each call, so the object sees -0.5, 0.5, -0.5: every step has a size
    // of 1.0.
    double value = 0.5;
    for (auto _ : state) {
        value = -value;
        road.object->NewValue(value, 0u, kTime);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleDeadbandAddToBuffer);

// The same value again and again: the deadband stops every one.
void BM_ScaleDeadbandSuppressed(benchmark::State& state) {
    Road road(true);
    // The first value goes in before timing starts, so that the loop measures repeats only.
    road.object->NewValue(0.5, 0u, kTime);
    for (auto _ : state) {
        road.object->NewValue(0.5, 0u, kTime);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleDeadbandSuppressed);

// The object without a chain: the cost of the road around the filters.
void BM_EmptyChain(benchmark::State& state) {
    Road road(false);
    double value = 0.5;
    for (auto _ : state) {
        value = -value;
        road.object->NewValue(value, 0u, kTime);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyChain);

}  // namespace
