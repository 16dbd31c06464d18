// CPU time of the Lumox master: per Process call over whole poll cycles of an outstation with
// the largest object counts (40 digital inputs with events, 24 analog inputs of 13 bits, 8
// counters, 17 digital outputs), answered at once by a scripted outstation on a pair of
// buffers; the framing of one reply behind 1 kB of garbage; and the line time of one exchange
// when the channel sleeps as it does between steps.
#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <memory>
#include <string>

#include "masters/LumoxOutstation.h"
#include "masters/lumox/LumoxAccess.h"
#include "masters/lumox/LumoxMaster.h"
#include "runtime/ObjectLocator.h"

using namespace Gateway::Protocol::Lumox;
using lumox::test::Bytes;

namespace {

class LumoxRig {
public:
    LumoxRig() {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        lumox::test::InstallDiscardingFactories(100);
        std::string objects;
        auto add = [&](const char* type, int count) {
            for (int n = 1; n <= count; ++n)
                objects += std::string("<Object type=\"") + type + "\" id=\"" + type + std::to_string(n) +
                           "\"><Address>" + std::to_string(n) + "</Address><Filter class=\"Discard\"/><Buffer id=\"" +
                           type + std::to_string(n) + "_buf\"/></Object>";
        };
        add("DI", 40);
        add("AI", 24);
        add("CN", 8);
        add("DO", 17);
        const std::string text =
            "<Setup><Channel id=\"c\" comment=\"lumox\"><Device id=\"d\"><Protocol id=\"p\" comment=\"lx\">"
            "<Type isMaster=\"1\" SubVersion=\"6\">Lumox v</Type><Address>1</Address><PollingTimeout>1000"
            "</PollingTimeout><CommunicationDelay>0</CommunicationDelay></Protocol><Objects>" +
            objects + "</Objects></Device></Channel></Setup>";
        setup = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        channel = std::make_unique<lumox::test::LineChannel>(gateway, setup.GetChild("Channel"), line.port);
        master = std::make_unique<LumoxMaster>(channel.get(), nullptr, setup.GetChild("Channel").GetChild("Device"));
        master->Register();
        master->ConfigureProtocolNode();
        for (int i = 0; i < 40; ++i) outstation.on[static_cast<std::size_t>(i)] = i % 3 == 0;
        for (int i = 0; i < 48; ++i) outstation.analog[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 5);
        outstation.AddEvent(0, boost::posix_time::time_from_string("2031-03-04 10:00:00"));
    }
    ~LumoxRig() {
        master.reset();
        channel.reset();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }
    void Step() {
        master->Process();
        line.Receive(outstation.Take(line.Sent(), boost::posix_time::ptime()));
    }

    lumox::test::FakeGateway gateway;
    lumox::test::LinePair line;
    lumox::test::Outstation outstation;
    XmlConfig::XMLNodeExt setup;
    std::unique_ptr<lumox::test::LineChannel> channel;
    std::unique_ptr<LumoxMaster> master;
};

// Process calls over whole poll cycles (TS_INQUIRY, the two event inquiries, TM_INQUIRY_12B,
// EM_INQUIRY, each acknowledged both ways); one iteration is one Process call.
void BM_ProcessOverPollCycles(benchmark::State& state) {
    LumoxRig rig;
    std::size_t start = 0;
    while (rig.outstation.requests.size() < 10) rig.Step();  // past the first cycle
    start = rig.outstation.requests.size();
    for (auto _ : state) rig.Step();
    const double cycles = static_cast<double>(rig.outstation.requests.size() - start) / 5.0;
    state.counters["cycles"] = cycles;
    state.counters["calls_per_cycle"] = cycles > 0 ? static_cast<double>(state.iterations()) / cycles : 0;
}
BENCHMARK(BM_ProcessOverPollCycles)->MinTime(1.0);

// One TS_INQUIRY reply framed out of the receive buffer behind 1 kB of garbage and handed to
// the 40 digital inputs; arg 0: bytes that never start a frame, arg 1: every other byte starts
// a frame whose checksum fails (logging is off).
void BM_ResyncOver1kGarbage(benchmark::State& state) {
    LumoxRig rig;
    Bytes garbage(1024);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = state.range(0) == 0 ? 0x5A : (i % 2 == 0 ? 0x00 : 0xC6);
    const Bytes reply = {0x00, 0xC6, 0x01, 0x02, 0x03, 0x04, 0x05, 0xD5};
    for (auto _ : state) {
        state.PauseTiming();
        rig.line.in.Clear();
        rig.line.Receive(garbage);
        rig.line.Receive(reply);
        state.ResumeTiming();
        benchmark::DoNotOptimize(rig.master->WaitResponse());
    }
    if (!rig.line.in.IsEmpty()) state.SkipWithError("reply not framed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(garbage.size() + reply.size()));
}
BENCHMARK(BM_ResyncOver1kGarbage)->Arg(0)->Arg(1);

// Line time (the master's clock, not CPU time) of one exchange with an outstation that sends
// its acknowledge and its reply together, with PollingTimeout 1000 ms and CommunicationDelay 0:
// the channel steps again when bytes arrive, else when the wait the master asked for is over,
// else after 1 ms, as its cycle does; the answer arrives 1 ms after the request. Counter
// ms_per_exchange.
void BM_LineTimePerExchange(benchmark::State& state) {
    boost::posix_time::ptime now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));
    lumox::test::SetTestClock([&now] { return now; });
    {
        LumoxRig rig;
        const auto started = now;
        const std::size_t first = rig.outstation.requests.size();
        for (auto _ : state) {
            const std::size_t target = rig.outstation.requests.size() + 1;
            while (rig.outstation.requests.size() < target) {
                rig.master->Process();
                const Bytes answer = rig.outstation.Take(rig.line.Sent(), now);
                boost::posix_time::ptime next = now + boost::posix_time::milliseconds(1);
                if (rig.master->HasRequestedDelay()) next = std::max(next, rig.master->TakeRequestedDelay());
                if (!answer.empty()) {
                    next = now + boost::posix_time::milliseconds(1);
                    rig.line.Receive(answer);
                }
                now = next;
            }
        }
        const double exchanges = static_cast<double>(rig.outstation.requests.size() - first);
        state.counters["ms_per_exchange"] =
            exchanges > 0 ? static_cast<double>((now - started).total_milliseconds()) / exchanges : 0;
    }
    lumox::test::SetTestClock({});
}
BENCHMARK(BM_LineTimePerExchange)->Iterations(200);

}  // namespace
