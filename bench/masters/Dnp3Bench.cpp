// CPU time of the DNP3 master's receive side per 10 000 points: a 2048-byte integrity response
// (577 binary inputs g1v2, 200 analog inputs g30v1, 223 counters g20v6) parsed by the stack and
// written by the gateway's measurement handler into 1000 objects, with the protocol's logger at
// WARN, INFO and DEBUG (through a pattern layout into memory); the same with every object's
// filter chain ending in a link that passes the event on (the chain's normal end); and beside
// them the reference loop of the stack alone: the same response parsed in the same process for a
// handler that takes nothing. The counter cpu_per_10k_points is the CPU time per 10 000 points.
// The suppressing variants give every object the gateway's Change filter or its deadband
// (absolute and legacy) before the link that passes the event on, and feed the same response
// again and again, so every measured point is one the filter stops (the counter suppressed_share
// tells the share of points stopped, 1 when the bench measures what it means to).
#include <benchmark/benchmark.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>

#include <memory>
#include <string>
#include <vector>

#include "dnp3stack/AppCodec.h"
#include "dnp3stack/ObjectCodec.h"
#include "filter/FilterFactory.h"
#include "masters/dnp3/Dnp3Objects.h"
#include "masters/dnp3/LumoxSOEHandler.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"

using namespace Gateway::Protocol::Dnp3;
using namespace Gateway::Dnp3Stack;

namespace {

constexpr unsigned kBinaries = 577, kAnalogs = 200, kCounters = 223;

// Formats every line as a file appender would, and keeps none.
class FormattingAppender : public log4cxx::AppenderSkeleton {
public:
    FormattingAppender() { setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p %c - %m%n"))); }
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override {
        log4cxx::LogString out;
        getLayout()->format(out, event, pool);
        benchmark::DoNotOptimize(out.size());
    }
    void close() override {}
    bool requiresLayout() const override { return true; }
};

std::vector<uint8_t> IntegrityResponse() {
    std::vector<uint8_t> f = {0xC0, 0x81, 0x00, 0x00};
    auto header = [&](uint8_t group, uint8_t variation, unsigned count) {
        const unsigned stop = count - 1;
        f.insert(f.end(), {group, variation, 0x01, 0, 0, uint8_t(stop), uint8_t(stop >> 8)});
    };
    header(1, 2, kBinaries);
    for (unsigned i = 0; i < kBinaries; ++i) f.push_back(i % 2 ? 0x81 : 0x01);
    header(30, 1, kAnalogs);
    for (unsigned i = 0; i < kAnalogs; ++i) f.insert(f.end(), {0x01, uint8_t(i), uint8_t(i >> 8), 0, 0});
    header(20, 6, kCounters);
    for (unsigned i = 0; i < kCounters; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(i >> 8)});
    return f;
}

constexpr double kPoints = kBinaries + kAnalogs + kCounters;

// CPU seconds per 10 000 points, from the iterations of one run (printed as "1.9ms" and the like).
benchmark::Counter PerTenThousandPoints(const benchmark::State& state) {
    return benchmark::Counter(double(state.iterations()) * kPoints / 10000.0,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

class Dnp3Rig {
public:
    // filter: each object's chain, built by the gateway's own filter factory; null: a test chain
    // that takes the event and keeps nothing.
    explicit Dnp3Rig(const char* filter = nullptr)
        : access(&Gateway::ObjectLocator::Instance(), mainValues, outputValues) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        lumox::test::InstallDiscardingFactories(10);
        if (filter != nullptr)
            Gateway::Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                        Gateway::Value::LatestValues& outputs,
                                                        const std::shared_ptr<Gw::TaskIo>& tasks) {
                return Gateway::Filter::Helper::CreateFilters(element, tasks, id, &outputs);
            });
        const std::string chain = filter != nullptr ? filter : "<Filter class=\"Discard\"/>";
        std::string objects;
        auto add = [&](const char* type, unsigned count) {
            for (unsigned n = 0; n < count; ++n)
                objects += std::string("<Object type=\"") + type + "\" id=\"" + type + std::to_string(n) +
                           "\"><Address>" + std::to_string(n) + "</Address>" + chain + "<Buffer id=\"" + type + std::to_string(n) + "_buf\"/></Object>";
        };
        add("DI", kBinaries);
        add("AI", kAnalogs);
        add("CN", kCounters);
        const std::string text = "<Device id=\"d\"><Protocol id=\"p\"><Type isMaster=\"1\">DNP3 v</Type></Protocol>"
                                 "<Objects>" + objects + "</Objects></Device>";
        device = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Device"));
        const auto quiet = log4cxx::Logger::getLogger("bench.db");
        access.RegisterAccess(device, quiet, quiet, zone, all, nullptr);
        access.IndexPoints();
        logger = log4cxx::Logger::getLogger("bench.dnp");
        logger->addAppender(std::make_shared<FormattingAppender>());
        handler = std::make_unique<LumoxSOEHandler>(logger, &access);
        fragment = IntegrityResponse();
    }
    ~Dnp3Rig() {
        handler.reset();
        logger->removeAllAppenders();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }
    void Decode(ISOEHandler& to) {
        const auto response = ParseResponse(fragment.data(), fragment.size());
        if (!response || DecodeMeasurements(response->objects, response->objectsLength, to) != ParseResult::OK)
            throw std::runtime_error("the response does not parse");
    }

    lumox::test::LatestValuesDouble mainValues, outputValues;
    Dnp3Access access;
    XmlConfig::XMLNodeExt device;
    boost::local_time::time_zone_ptr zone;
    std::vector<Gateway::Database::DbObject*> all;
    log4cxx::LoggerPtr logger;
    std::unique_ptr<LumoxSOEHandler> handler;
    std::vector<uint8_t> fragment;
};

const log4cxx::LevelPtr& LevelOf(int64_t arg) {
    static const log4cxx::LevelPtr levels[] = {log4cxx::Level::getWarn(), log4cxx::Level::getInfo(),
                                               log4cxx::Level::getDebug()};
    return levels[arg];
}

// One iteration: the whole response parsed and its 1000 points written into their objects, the
// protocol's logger at WARN (0), INFO (1) or DEBUG (2).
void BM_IntegrityResponseIntoObjects(benchmark::State& state) {
    Dnp3Rig rig;
    rig.logger->setLevel(LevelOf(state.range(0)));
    if (rig.fragment.size() != 2048) state.SkipWithError("the response is not 2048 bytes");
    for (auto _ : state) rig.Decode(*rig.handler);
    state.SetItemsProcessed(state.iterations() * int64_t(kPoints));
    state.counters["cpu_per_10k_points"] = PerTenThousandPoints(state);
}
BENCHMARK(BM_IntegrityResponseIntoObjects)->ArgName("warn0_info1_debug2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same at WARN, each object's chain ending in a link that passes the event on.
void BM_IntegrityResponseChainEndsAfterPassOn(benchmark::State& state) {
    Dnp3Rig rig("<Filter class=\"DoNothing\"/>");
    rig.logger->setLevel(log4cxx::Level::getWarn());
    for (auto _ : state) rig.Decode(*rig.handler);
    state.SetItemsProcessed(state.iterations() * int64_t(kPoints));
    state.counters["cpu_per_10k_points"] = PerTenThousandPoints(state);
}
BENCHMARK(BM_IntegrityResponseChainEndsAfterPassOn)->Unit(benchmark::kMicrosecond);

// The same at WARN, each object's chain a suppressing filter before the link that passes the event
// on: Change (0), the absolute deadband (1), the legacy deadband (2). The response is fed once
// before measuring, so that every measured point is unchanged and the filter stops it.
void BM_IntegrityResponseUnchangedIntoObjects(benchmark::State& state) {
    struct Variant {
        const char* filter;
        const char* suppressedMetric;
    };
    static const Variant variants[] = {
        {"<Filter class=\"Change\"><Filter class=\"DoNothing\"/></Filter>", "input_events_nochange_total"},
        {"<Filter class=\"Deadband\"><Threshold>10</Threshold><Filter class=\"DoNothing\"/></Filter>",
         "input_absolute_suppressed_total"},
        {"<Filter class=\"Deadband\"><Type>Legacy</Type><Threshold db1=\"1\" db2=\"0.5\"/>"
         "<Scale min=\"0\" max=\"1000\"/><Critical min=\"0\" max=\"0\"/><Filter class=\"DoNothing\"/></Filter>",
         "input_deadband_suppressed_total"},
    };
    const Variant& variant = variants[state.range(0)];
    Dnp3Rig rig(variant.filter);
    rig.logger->setLevel(log4cxx::Level::getWarn());
    rig.Decode(*rig.handler);
    const unsigned before = MetricsRegistry::Get(variant.suppressedMetric);
    for (auto _ : state) rig.Decode(*rig.handler);
    const unsigned suppressed = MetricsRegistry::Get(variant.suppressedMetric) - before;
    state.SetItemsProcessed(state.iterations() * int64_t(kPoints));
    state.counters["cpu_per_10k_points"] = PerTenThousandPoints(state);
    state.counters["suppressed_share"] = double(suppressed) / (double(state.iterations()) * kPoints);
}
BENCHMARK(BM_IntegrityResponseUnchangedIntoObjects)
    ->ArgName("change0_absolute1_legacy2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// The reference loop: the stack alone, the same response to a handler that takes nothing.
void BM_IntegrityResponseStackAlone(benchmark::State& state) {
    Dnp3Rig rig;
    ISOEHandler nothing;
    for (auto _ : state) rig.Decode(nothing);
    state.SetItemsProcessed(state.iterations() * int64_t(kPoints));
    state.counters["cpu_per_10k_points"] = PerTenThousandPoints(state);
}
BENCHMARK(BM_IntegrityResponseStackAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
