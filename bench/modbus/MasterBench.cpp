// The Modbus master's request/answer round trip on loopback TCP against a pymodbus field
// device: the master, its channel (the gateway's Channel3 on the task runner) and the socket
// manager run as in the gateway and poll ten holding registers; every request is timed from
// the moment the master queues it on its port until the first bytes of the answer arrive.
#include "MasterRig.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Request-to-answer times of the master's port.
class RoundTrips {
public:
    void Queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) sent_ = Clock::now();
        pending_ = true;
    }
    void Received() {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_ || !counting_) {
            pending_ = false;
            return;
        }
        pending_ = false;
        times_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    }
    void Count(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        counting_ = on;
    }
    std::vector<double> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(times_);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    bool counting_ = false;
    Clock::time_point sent_;
    std::vector<double> times_;
};

constexpr double kMasterSeconds = 3.0;

void BM_MasterRoundTripAgainstPymodbus(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    lumox::test::TempDir dir;
    const std::string stateFile = dir.Write("state.json", R"({"hr": {"0": 1, "1": 2, "2": 3}})").string();
    const uint16_t number = lumox::test::FreePortNumber();
    lumox::test::ChildProcess device({lumox::test::SystemPython(),
                                      lumox::test::SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                                      std::to_string(number), "--state", stateFile});
    if (!device.WaitForLine("READY", 20000)) {
        state.SkipWithError("the pymodbus field device did not start");
        return;
    }
    {
        modbusbench::MasterRig rig(number);
        RoundTrips trips;
        rig.Port()->ConnectDataQueued([&trips] { trips.Queued(); });
        rig.Port()->ConnectDataReceived([&trips] { trips.Received(); });
        // the first exchanges (connection, first poll) are not counted
        if (!rig.Start()) {
            state.SkipWithError("the master did not connect");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        for (auto _ : state) {
            trips.Count(true);
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(kMasterSeconds));
            trips.Count(false);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            std::vector<double> all = trips.Take();
            std::sort(all.begin(), all.end());
            const auto at = [&](double share) {
                return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(share * all.size()))];
            };
            state.SetIterationTime(elapsed);
            state.SetItemsProcessed(static_cast<int64_t>(all.size()));
            state.counters["round_trips_per_second"] = static_cast<double>(all.size()) / elapsed;
            state.counters["median_us"] = at(0.5);
            state.counters["p99_us"] = at(0.99);
            if (all.empty()) state.SkipWithError("no request was answered");
        }
    }
}
BENCHMARK(BM_MasterRoundTripAgainstPymodbus)->Iterations(1)->UseManualTime();

}  // namespace
