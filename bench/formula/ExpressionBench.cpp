// Formula costs: one operation over two events, one two-argument drain per buffered event
// (take, calculate, pass on), and one integral step with its per-step file handling.
#include "database/Events.h"
#include "formula/ExpressionTwo.h"
#include "formula/Integral.h"
#include "formula/Operations.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "storage/MemoryBuffer.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <filesystem>
#include <memory>

namespace {

using namespace Gateway;

// Times three formula paths: a bare multiplication, a buffered two-operand expression, and an
// integral. The expression and the integral pass their results to a Sink, which only counts them,
// so the end of the chain adds next to nothing to the figures. Each benchmark calls Quiet first,
// because the log level and the path setting are process-wide and have to be in place before the
// formula objects are built.
class Sink : public Filter::FilterBase {
public:
    void Call(const boost::shared_ptr<Value::EventInterface>&) override { ++count; }
    std::size_t count = 0;
};

void Quiet() {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    const auto dir = std::filesystem::temp_directory_path() / "lumox-formula-bench";
    // Succeeds as well when the directory is left from an earlier run; nothing here removes it
    // afterwards.
    std::filesystem::create_directories(dir);
    System::Settings::Instance().Set("var.lumox.path", boost::any(dir.string()));
}

void BM_Operation(benchmark::State& state) {
    Quiet();
    Value::AnalogEvent a(Value::AnalogValueImpl(1.5), 0);
    Value::AnalogEvent b(Value::AnalogValueImpl(2.5), 0);
    const LoggerPtr logger = log4cxx::Logger::getLogger("bench.formula");
    for (auto _ : state) {
        // The unique_ptr takes the returned event, so each iteration also pays for freeing it. The
        // product is 1.5 * 2.5 = 3.75.
        std::unique_ptr<Value::EventInterface> result(Filter::Operation::Multiply(a, b, Object::AI, logger));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Operation);

// Events per second through a two-argument drain: a burst of range(0) events in one buffer.
void BM_TwoDrain(benchmark::State& state) {
    Quiet();
    const auto burst = static_cast<int>(state.range(0));
    // The depth is far above the largest burst of 100, so that a burst fits whole.
    Database::MemoryBuffer a(XmlConfig::XMLNodeExt("<Buffer id='A_bench_buf'><Depth>100000</Depth></Buffer>"));
    Database::MemoryBuffer b(XmlConfig::XMLNodeExt("<Buffer id='B_bench_buf'><Depth>100000</Depth></Buffer>"));
    ObjectLocator::Add(new TemplateId<Database::DataEventBufferInterface>("A_bench_buf", &a), "A_bench_buf");
    ObjectLocator::Add(new TemplateId<Database::DataEventBufferInterface>("B_bench_buf", &b), "B_bench_buf");
    // The buffer names must match the ids registered above. Only buffer a is filled below; b has
    // just its configured 2.5.
    XmlConfig::XMLNodeExt element(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>mul</Operation>"
        "<a buffer='A_bench_buf'><MxValue><Value>1.5</Value></MxValue></a>"
        "<b buffer='B_bench_buf'><MxValue><Value>2.5</Value></MxValue></b></Expression>");
    Filter::Expression::Two two(element, nullptr, "AI_f1", "", "", log4cxx::Logger::getLogger("bench.formula"),
                                nullptr, 0);
    auto* sink = new Sink();
    two.AddNext(std::unique_ptr<Filter::FilterInterface>(sink));
    two.Configure(ObjectLocator::Instance());
    two.FirstCalculation(ObjectLocator::Instance());
    two.Enable();
    const auto t0 = boost::posix_time::time_from_string("2024-01-01 00:00:00");
    for (auto _ : state) {
        // Filling the buffer is left out of the time, so only the drain in Update counts. Pausing
        // has a cost of its own, which weighs most at a burst of 1.
        state.PauseTiming();
        for (int i = 0; i < burst; ++i) {
            // Events lie 1 ms apart within a burst, and each iteration starts again at t0: after a
            // burst of 100 the time steps back by 99 ms.
            a.Push(Value::MakeAnalogEvent(i, 0, t0 + boost::posix_time::milliseconds(i)));
        }
        state.ResumeTiming();
        two.Update();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    // The locator holds pointers to the local buffers a and b, and the next run registers the same
    // ids again, so the entries must go before this function returns.
    ObjectLocator::Clear();
}
BENCHMARK(BM_TwoDrain)->Arg(1)->Arg(100);

void BM_IntegralStep(benchmark::State& state) {
    Quiet();
    Filter::Integral integral(nullptr, ObjectLocator::Instance());
    auto* sink = new Sink();
    integral.AddNext(std::unique_ptr<Filter::FilterInterface>(sink));
    // A single event without a valid time serves every step, so creating events is not measured.
    auto event = Value::MakeAnalogEvent(1.0, 0, boost::posix_time::not_a_date_time);
    for (auto _ : state) {
        integral.Call(event);
    }
}
BENCHMARK(BM_IntegralStep);

}  // namespace
