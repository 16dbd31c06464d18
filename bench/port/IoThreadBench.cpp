// The port I/O thread with an open serial line (a pseudo-terminal) and nothing to do: passes
// per second and the CPU it uses, waiting on the line's descriptor, beside the same thread
// kept at its fixed pace by a port that needs every pass (the sleep setting of 1 ms). A
// second benchmark gives the time from a byte written at the far end of the line to the byte
// in the port's receive buffer.
#include "port/FakePort.h"
#include "port/Manager.h"
#include "runtime/ObjectLocator.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <fcntl.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Gateway::Port;

namespace {

using Clock = std::chrono::steady_clock;

// Counts the thread's passes; needs a pass at the thread's pace, or none.
class PassCounter : public FakePort {
public:
    explicit PassCounter(bool everyPass) : FakePort(new NoPortSetup(), nullptr), everyPass_(everyPass) {}
    void ReadWrite() override { ++passes; }
    IoWait GetIoWait(int&, short&) override { return everyPass_ ? IoWait::EveryPass : IoWait::Nothing; }
    std::atomic<int64_t> passes{0};

private:
    bool everyPass_;
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A serial port on a fresh pseudo-terminal, driven by the manager's I/O thread.
class SerialLine {
public:
    SerialLine() {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
        char name[256] = {0};
        if (openpty(&master, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        const std::string hardware =
            std::string("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"") + name + "\"/></Ports>";
        manager_ = std::make_unique<Manager>(Gateway::ObjectLocator::Instance(), XMLNode::parseString(hardware.c_str()),
                                             SetupNode());
        port = manager_->Create(XMLNode::parseString("<Port class=\"SerialPort\"><Name>1</Name><Baudrate>115200</Baudrate>"
                                                     "<DataBits>8</DataBits><StopBits>1</StopBits></Port>"),
                                true);
    }
    ~SerialLine() {
        manager_->StopThreads();
        manager_.reset();
        ::close(master);
        ::close(slave_);
    }
    PortIoThread& Thread() { return manager_->GetPortIoThread(); }
    void Start() {
        Thread().SetSleepMs(1);
        manager_->StartThreads();
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!port->IsConnected()) {
            if (Clock::now() > end) throw std::runtime_error("the serial line did not open");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int master = -1;
    PortPtr port;

private:
    int slave_ = -1;
    std::unique_ptr<Manager> manager_;
};

void BM_IoThreadIdleWithOpenSerialLine(benchmark::State& state) {
    const bool fixedPace = state.range(0) != 0;
    SerialLine line;
    auto counter = std::make_shared<PassCounter>(fixedPace);
    line.Thread().Add(counter);
    line.Start();
    for (auto _ : state) {
        const int64_t passes = counter->passes;
        const double cpu = ProcessCpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["passes_per_second"] = static_cast<double>(counter->passes - passes) / elapsed;
        state.counters["cpu_percent_of_a_core"] = 100.0 * (ProcessCpuSeconds() - cpu) / elapsed;
    }
    state.SetLabel(fixedPace ? "fixed 1 ms pace" : "waiting on the line");
}
BENCHMARK(BM_IoThreadIdleWithOpenSerialLine)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

void BM_SerialByteToReceiveBuffer(benchmark::State& state) {
    const bool fixedPace = state.range(0) != 0;
    SerialLine line;
    if (fixedPace) line.Thread().Add(std::make_shared<PassCounter>(true));
    line.Start();
    Buffer* in = line.port->GetIoBuffer()->GetIn();
    std::vector<double> times;
    for (auto _ : state) {
        const auto sent = Clock::now();
        if (::write(line.master, "x", 1) != 1) state.SkipWithError("write failed");
        for (;;) {
            std::lock_guard<BufferMutex> lock(in->GetMutex());
            if (!in->IsEmpty()) {
                in->Pop();
                break;
            }
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times.empty() ? 0.0 : times[times.size() / 2];
    state.SetLabel(fixedPace ? "fixed 1 ms pace" : "waiting on the line");
}
BENCHMARK(BM_SerialByteToReceiveBuffer)->Arg(0)->Arg(1)->Iterations(2000);

}  // namespace
