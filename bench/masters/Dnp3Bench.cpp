// CPU time of the DNP3 master's receive side: a 2048-byte integrity response (577 binary inputs
// g1v2, 200 analog inputs g30v1, 223 counters g20v6) parsed by the stack and written by the
// measurement handler into 1000 objects, with the handler's per-point info logging on (through
// a pattern layout into memory) and off; and the parse alone, with a handler that takes nothing.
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
#include "masters/dnp3/Dnp3Objects.h"
#include "masters/dnp3/LumoxSOEHandler.h"
#include "protocol/ProtocolDoubles.h"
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

class Dnp3Rig {
public:
    Dnp3Rig() : access(&Gateway::ObjectLocator::Instance(), mainValues, outputValues) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        lumox::test::InstallDiscardingFactories(10);
        std::string objects;
        auto add = [&](const char* type, unsigned count) {
            for (unsigned n = 0; n < count; ++n)
                objects += std::string("<Object type=\"") + type + "\" id=\"" + type + std::to_string(n) +
                           "\"><Address>" + std::to_string(n) + "</Address><Filter class=\"Discard\"/><Buffer id=\"" +
                           type + std::to_string(n) + "_buf\"/></Object>";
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

// One iteration: the whole response parsed and its 1000 points written into their objects.
void BM_IntegrityResponseIntoObjects(benchmark::State& state) {
    Dnp3Rig rig;
    rig.logger->setLevel(state.range(0) ? log4cxx::Level::getInfo() : log4cxx::Level::getOff());
    if (rig.fragment.size() != 2048) state.SkipWithError("the response is not 2048 bytes");
    for (auto _ : state) rig.Decode(*rig.handler);
    state.SetItemsProcessed(state.iterations() * (kBinaries + kAnalogs + kCounters));
    state.SetBytesProcessed(state.iterations() * int64_t(rig.fragment.size()));
}
BENCHMARK(BM_IntegrityResponseIntoObjects)->ArgName("info_logging")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The stack's parse alone: the same response to a handler that takes nothing.
void BM_IntegrityResponseParseOnly(benchmark::State& state) {
    Dnp3Rig rig;
    ISOEHandler nothing;
    for (auto _ : state) rig.Decode(nothing);
    state.SetItemsProcessed(state.iterations() * (kBinaries + kAnalogs + kCounters));
}
BENCHMARK(BM_IntegrityResponseParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
