// A 104 controlled station serving 10,000 single points and the project's 104 controlling station
// reading them, each CProtocolIec's stack on a CChannel over a TCP port of the socket manager on
// loopback, cycled by a task runner of its own (k 12, w 8): as the gateway runs them.
// - BM_StationGeneralInterrogation: from the controlling station's request to the last of the
//   10,000 values counted at its objects (goal: under 0.5 s).
// - BM_StationSpontaneousEvents: a burst of 20,000 changes (two per point) put into the
//   controlled station's buffers, until the last one is counted at the controlling station;
//   events per second (goal: at least 20,000).
// - BM_StationInterrogationBehindABacklog: a change of every point buffered (as the first values
//   after a start), then the controlling station's interrogation: until all 20,000 values arrived.
// - BM_StationIdleCpu: the CPU the controlled station's thread (its channel's cycles on its task
//   runner) uses while connected and idle, in per cent of one core (goal: under 1 %); beside it
//   the controlling station's thread, the whole process (both stations, the socket manager that
//   polls its sockets every few milliseconds, the benchmark itself) and, as the floor, a thread
//   that does nothing but wake every 20 ms as an idle station's cycle does.
// For comparison, the issue that set these goals measured an independent IEC 60870-5 library's
// server on the same kind of machine: a general interrogation of 10,000 points in 4-28 ms and
// about 92,000 events/s.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/TcpStation.h"

namespace {

using StationClock = std::chrono::steady_clock;
using lumox::test::FakeGateway;
using lumox::test::StationGateway;
using lumox::test::TcpStation;

constexpr uint32_t kStationPoints = 10000;

bool WaitUntilTrue(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = StationClock::now() + limit;
    while (!done()) {
        if (StationClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The CPU clock of the thread of a station's task runner.
clockid_t RunnerClock(FakeGateway& gateway) {
    std::promise<clockid_t> made;
    boost::asio::post(gateway.GetIoContext(), [&made] {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        made.set_value(clock);
    });
    return made.get_future().get();
}

double ClockSeconds(clockid_t clock) {
    timespec at{};
    clock_gettime(clock, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The pair, started once for all benchmarks: data transfer started and the first interrogation
// (the controlling station's own, after STARTDT) answered.
class StationPair {
public:
    // Made at first use; ended by the last benchmark, while the program still runs, or, when
    // that one is filtered out, at exit before the statics that the stations use are destroyed.
    static std::unique_ptr<StationPair>& Slot() {
        static std::unique_ptr<StationPair> pair;
        return pair;
    }
    static StationPair& Instance() {
        if (!Slot()) {
            Slot().reset(new StationPair);
            static const bool endedAtExit = [] { return std::atexit([] { Slot().reset(); }) == 0; }();
            (void)endedAtExit;
        }
        return *Slot();
    }
    ~StationPair() {
        centre.reset();
        station.reset();
        manager_.Stop();
        std::error_code ignored;
        if (!flagsDir_.empty()) std::filesystem::remove_all(flagsDir_, ignored);
    }

    // Each station on a task runner of its own, as two gateways would be.
    StationGateway stationGateway;
    StationGateway centreGateway;
    std::shared_ptr<std::atomic<uint64_t>> values = std::make_shared<std::atomic<uint64_t>>(0);
    std::unique_ptr<TcpStation> station;
    std::unique_ptr<TcpStation> centre;

private:
    StationPair() {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        char flags[] = "/tmp/lumox-bench-station-XXXXXX";
        if (::mkdtemp(flags) != nullptr) flagsDir_ = flags;
        settings.Set("protocol.iec.flags.path", boost::any(flagsDir_));
        iec60870::InstallStackCreator();
        lumox::test::InstallCountingFactories(values, 4);
        manager_.Start();
        const uint16_t port = lumox::test::FreePortNumber();
        station = std::make_unique<TcpStation>(stationGateway, manager_, false, port, kStationPoints, "station");
        station->SetValues(1);
        station->Start();
        centre = std::make_unique<TcpStation>(centreGateway, manager_, true, port, kStationPoints, "centre");
        centre->Start();
        auto& link = dynamic_cast<CIec104LinkLayer&>(station->Stack().GetLinkLayer());
        const bool started = WaitUntilTrue(
            [&] { return link.GetState() == CIec104LinkLayer::STARTED && values->load() >= kStationPoints; },
            std::chrono::seconds(60));
        if (!started)
            throw std::runtime_error("the pair did not start");
        // Nothing is left in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string flagsDir_;
    Gateway::Port::Network::SocketManagerImpl manager_;
};

void BM_StationGeneralInterrogation(benchmark::State& state) {
    StationPair& pair = StationPair::Instance();
    for (auto _ : state) {
        const uint64_t before = pair.values->load();
        const auto start = StationClock::now();
        pair.centre->Stack().RequestGI();
        if (!WaitUntilTrue([&] { return pair.values->load() - before >= kStationPoints; }, std::chrono::seconds(60))) {
            state.SkipWithError("the interrogation did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(StationClock::now() - start).count());
        // The termination follows the last values.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["points"] = kStationPoints;
}
BENCHMARK(BM_StationGeneralInterrogation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_StationSpontaneousEvents(benchmark::State& state) {
    StationPair& pair = StationPair::Instance();
    uint8_t next = 2;
    uint64_t events = 0;
    for (auto _ : state) {
        const uint64_t before = pair.values->load();
        const auto start = StationClock::now();
        pair.station->AddEvents(next);
        pair.station->AddEvents(static_cast<uint8_t>(3 - next));
        if (!WaitUntilTrue([&] { return pair.values->load() - before >= 2 * kStationPoints; }, std::chrono::seconds(60))) {
            state.SkipWithError("the events did not arrive");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(StationClock::now() - start).count());
        events += 2 * kStationPoints;
    }
    state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_StationSpontaneousEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_StationInterrogationBehindABacklog(benchmark::State& state) {
    StationPair& pair = StationPair::Instance();
    uint8_t next = 2;
    for (auto _ : state) {
        const uint64_t before = pair.values->load();
        pair.station->AddEvents(next);
        next = static_cast<uint8_t>(3 - next);
        const auto start = StationClock::now();
        pair.centre->Stack().RequestGI();
        if (!WaitUntilTrue([&] { return pair.values->load() - before >= 2 * kStationPoints; }, std::chrono::seconds(60))) {
            state.SkipWithError("the interrogation did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(StationClock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["values"] = 2 * kStationPoints;
}
BENCHMARK(BM_StationInterrogationBehindABacklog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A thread that wakes every 20 ms and does nothing else: what the machine charges for a cycle.
class IdleCycle {
public:
    IdleCycle() : timer_(io_), thread_([this] {
        Arm();
        io_.run();
    }) {}
    ~IdleCycle() {
        io_.stop();
        thread_.join();
    }
    clockid_t Clock() {
        clockid_t clock{};
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        return clock;
    }

private:
    void Arm() {
        timer_.expires_after(std::chrono::milliseconds(20));
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) Arm();
        });
    }
    boost::asio::io_context io_;
    boost::asio::steady_timer timer_;
    std::thread thread_;
};

void BM_StationIdleCpu(benchmark::State& state) {
    StationPair& pair = StationPair::Instance();
    const clockid_t station = RunnerClock(pair.stationGateway);
    const clockid_t centre = RunnerClock(pair.centreGateway);
    IdleCycle cycle;
    const clockid_t floor = cycle.Clock();
    double stationCpu = 0;
    double centreCpu = 0;
    double processCpu = 0;
    double floorCpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double stationBefore = ClockSeconds(station);
        const double centreBefore = ClockSeconds(centre);
        const double floorBefore = ClockSeconds(floor);
        const double before = CpuSeconds();
        const auto start = StationClock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stationCpu += ClockSeconds(station) - stationBefore;
        centreCpu += ClockSeconds(centre) - centreBefore;
        floorCpu += ClockSeconds(floor) - floorBefore;
        processCpu += CpuSeconds() - before;
        wall += std::chrono::duration<double>(StationClock::now() - start).count();
    }
    state.counters["station_cpu_%"] = 100.0 * stationCpu / wall;
    state.counters["centre_cpu_%"] = 100.0 * centreCpu / wall;
    state.counters["process_cpu_%"] = 100.0 * processCpu / wall;
    state.counters["20ms_wakeup_cpu_%"] = 100.0 * floorCpu / wall;
    StationPair::Slot().reset();
}
BENCHMARK(BM_StationIdleCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
