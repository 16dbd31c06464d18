// Cost of moving bytes through the port buffers (per-byte pushes under the buffer lock, as the
// serial and socket receive paths do) and through a serial port over a pseudo-terminal pair.
#include "port/PosixSerialPort.h"
#include "port/ReceiveLoss.h"
#include "port/ThreadSafeBuffer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <vector>

using namespace Gateway::Port;
using libcpp::Communication::ThreadSafeBuffer;

// Uses the ring alone, with no ThreadSafeBuffer around it, as a base for the next benchmark. The
// ring is emptied in each iteration, and a byte counts once although it is both pushed and popped.
static void RingPushPop(benchmark::State& state) {
    PortRingBuffer ring;
    const uint32_t chunk = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        for (uint32_t i = 0; i < chunk; ++i) ring.Push(static_cast<uint8_t>(i));
        while (!ring.IsEmpty()) benchmark::DoNotOptimize(ring.Pop());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(RingPushPop)->Arg(256)->Arg(2048);

// Fills the buffer through the loss meter, then reads it by index and consumes it whole, so each
// iteration starts with an empty buffer.
static void ThreadSafeReceiveAndConsume(benchmark::State& state) {
    ThreadSafeBuffer in(new PortRingBuffer);
    ReceiveLossMeter meter;
    std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x55);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.port");
    for (auto _ : state) {
        meter.Append(in, chunk.data(), static_cast<uint32_t>(chunk.size()), logger);
        // Taken only after Append has returned, and held over the size, the reads and the consume,
        // so that the indexes stay valid between them.
        std::lock_guard<BufferMutex> lock(in.GetMutex());
        for (uint32_t i = 0; i < in.Size(); ++i) benchmark::DoNotOptimize(in.at(i));
        in.Consume(in.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}
BENCHMARK(ThreadSafeReceiveAndConsume)->Arg(256)->Arg(2048);

// One request out and one answer in per iteration over a pseudo-terminal, through the port's
// direct write and one ReadWrite pass.
static void SerialRoundTrip(benchmark::State& state) {
    int master = -1, slave = -1;
    char name[128];
    // The port opens the slave side by its name, while the benchmark plays the far device on the
    // master. The slave descriptor stays open to the end, because on Linux reading a master whose
    // slave side is closed fails.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    ThreadSafeBuffer in(new PortRingBuffer), out(new PortRingBuffer);
    IoBufferImpl pair(&in, &out);
    auto* setup = new libcpp::Configuration::SerialPortConfTemplate;
    setup->SetBaudrate(115200);
    setup->SetDataBits(8);
    setup->SetStopBits(1);
    libcpp::Communication::PosixSerialPort port(new FixedSerialPortFinder(name), setup, &pair);
    // One pass before the loop keeps the work of the first pass out of the timing.
    port.ReadWrite();
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0xA5);
    std::vector<uint8_t> echo(frame.size());
    for (auto _ : state) {
        port.Write(frame.data(), static_cast<uint32_t>(frame.size()));
        // A read may return only part of the frame, so the bytes are gathered until all have
        // arrived.
        size_t got = 0;
        while (got < frame.size()) {
            ssize_t n = read(master, echo.data() + got, echo.size() - got);
            if (n > 0) got += static_cast<size_t>(n);
        }
        if (write(master, echo.data(), echo.size()) != ssize_t(echo.size())) state.SkipWithError("write failed");
        while (in.Size() < frame.size()) port.ReadWrite();
        // The wait above goes by the buffer's size, so bytes left over would end the next
        // iteration's wait too early.
        in.Clear();
    }
    // Each frame travels out and back, so a 255-byte frame counts as 510 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()) * 2);
    close(master);
    close(slave);
}
BENCHMARK(SerialRoundTrip)->Arg(16)->Arg(255);
