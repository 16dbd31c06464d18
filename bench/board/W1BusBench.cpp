// How late an unrelated periodic task of the task runner (two worker threads, the default
// "thread.count") runs while eight 1-Wire thermometers are read every second and each read
// takes 750 ms, as the kernel driver converts inside its read; beside the same task with no
// sensors. All sensor reads run on the bus strand, so at most one worker is held by them.
#include "../../tests/board/FakeW1Bus.h"

#include "board/w1/W1Bus.h"
#include "board/w1/W1SensorObject.h"
#include "runtime/TaskIo.h"
#include "xmlconfig/XMLNodeExt.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/local_time/local_time.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Gateway::Protocol::w1;
using Clock = std::chrono::steady_clock;

void PeriodicTaskDelay(benchmark::State& state) {
    const int sensors = static_cast<int>(state.range(0));
    lumox::test::FakeW1Bus fake;
    fake.files->textDelay = std::chrono::milliseconds(750);
    for (int i = 0; i < sensors; ++i) fake.AddThermometer("28-00000000000" + std::to_string(i), 20000 + i);

    for (auto _ : state) {
        auto tasks = std::make_shared<Gw::TaskIo>(2);
        W1Bus bus(tasks->GetIoContext(), fake.Path(), fake.files, fake.InternalIdFile());
        boost::local_time::time_zone_ptr zone(new boost::local_time::posix_time_zone("UTC0"));
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.w1");
        std::vector<XmlConfig::XMLNodeExt> elements;
        std::vector<boost::shared_ptr<Sensor::SensorObjectBase>> objects;
        for (int i = 0; i < sensors; ++i) {
            const std::string text = "<Temperature id=\"t" + std::to_string(i) + "\"><Address>28-00000000000" +
                                     std::to_string(i) + "</Address><Interval>00:00:01</Interval></Temperature>";
            elements.emplace_back(XMLNode::parseString(text.c_str(), "Temperature"));
            objects.push_back(Sensor::MakeSensorObject(Temperature, &bus, elements.back(), logger, nullptr, nullptr,
                                                       nullptr, logger, logger, "bench", zone, tasks));
        }

        // The unrelated task: every 10 ms, for four seconds; its lateness against its deadline.
        std::mutex mutex;
        std::vector<double> lateMs;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(10);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(4);
        Gateway::ErrTaskIo* task = nullptr;
        task = tasks->AddErrTask("unrelated", [&](const boost::system::error_code& ec) {
            if (ec) return;
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            lateMs.push_back(std::chrono::duration<double, std::milli>(now - deadline).count());
            if (now >= end) return;
            deadline += std::chrono::milliseconds(10);
            task->StartIn(boost::posix_time::microseconds(
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count()));
        });
        task->StartIn(boost::posix_time::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(4) + std::chrono::milliseconds(100));
        task->CancelAndWait();
        objects.clear();
        tasks->CancelAll();

        std::lock_guard<std::mutex> lock(mutex);
        std::sort(lateMs.begin(), lateMs.end());
        double sum = 0;
        for (double v : lateMs) sum += v;
        state.counters["runs"] = static_cast<double>(lateMs.size());
        state.counters["late_mean_ms"] = lateMs.empty() ? 0.0 : sum / static_cast<double>(lateMs.size());
        state.counters["late_p99_ms"] = lateMs.empty() ? 0.0 : lateMs[lateMs.size() * 99 / 100];
        state.counters["late_max_ms"] = lateMs.empty() ? 0.0 : lateMs.back();
        state.counters["sensor_reads"] = fake.files->textReads.load();
    }
}
BENCHMARK(PeriodicTaskDelay)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
