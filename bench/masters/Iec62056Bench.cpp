// Time of the IEC 62056-21 master to take in a 10 kB data block (480 data sets, 20 of them
// configured) delivered one byte per Process call, beside the same block delivered whole; and
// the same byte by byte while listening (identification line first) without mode C.
#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <string>

#include "masters/Iec62056Fixture.h"

namespace {

using lumox::test::MeterObj;

// The loop stops at the first total of 10000 bytes or more, here 10010, before DataMessage makes a
// message of the lines. For i = 12 the line is 1.8.12(001012.2*kWh), so each address occurs once
// and carries a value of its own.
std::string Block() {
    std::string lines;
    for (int i = 0; lines.size() < 10000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "1.8.%d(%06d.%d*kWh)\r\n", i, 1000 + i, i % 10);
        lines += line;
    }
    return lumox::test::DataMessage(lines);
}

class MeterRig : public lumox::test::Iec62056Rig {
public:
    explicit MeterRig(bool modeC) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        lumox::test::InstallDiscardingFactories(100);
        // boost::any keeps the exact type it is given, so the value is made a std::string: a bare
        // literal would be held as a const char* and fail an any_cast to std::string.
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        commDelayMs = 0;
        std::vector<MeterObj> objects;
        // Addresses go in steps of 20, from 1.8.0 to 1.8.380, which spreads the configured
        // registers through the block with 19 unconfigured ones between neighbours.
        for (int i = 0; i < 20; ++i) objects.push_back({i % 2 ? "AI" : "CN", "1.8." + std::to_string(i * 20)});
        Make(objects, modeC ? "<Mode>C</Mode>" : "");
    }
    ~MeterRig() { Reset(); }
    // Runs the master until it waits for an answer (the request, if any, is dropped).
    void StartExchange() {
        // The state is tested before each call, so a master that already waits is not stepped.
        // Nothing is reported here if three calls are not enough; the benchmarks check the state
        // after the block.
        for (int i = 0; i < 3 && protocol->GetState() != Gateway::Protocol::Iec62056::Common::AwaitingAnswer; ++i)
            protocol->Process();
        line.Sent();
    }
    void Feed(const std::string& bytes) {
        for (char c : bytes) line.in.Push(static_cast<uint8_t>(c));
    }
};

void BM_DataBlockOneBytePerCall(benchmark::State& state) {
    MeterRig rig(true);
    const std::string block = Block();
    for (auto _ : state) {
        rig.StartExchange();
        for (char c : block) {
            rig.line.in.Push(static_cast<uint8_t>(c));
            rig.protocol->Process();
        }
        // CommDelay is taken as the sign that the block was accepted. Without this test a refused
        // block would still count towards the byte rate.
        if (rig.protocol->GetState() != Gateway::Protocol::Iec62056::Common::CommDelay)
            return state.SkipWithError("block not taken");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_DataBlockOneBytePerCall)->Unit(benchmark::kMicrosecond);

void BM_DataBlockWhole(benchmark::State& state) {
    MeterRig rig(true);
    const std::string block = Block();
    for (auto _ : state) {
        rig.StartExchange();
        rig.Feed(block);
        // One call has to take in the whole block, since the state is checked straight after it.
        rig.protocol->Process();
        if (rig.protocol->GetState() != Gateway::Protocol::Iec62056::Common::CommDelay)
            return state.SkipWithError("block not taken");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_DataBlockWhole)->Unit(benchmark::kMicrosecond);

void BM_ListenedBlockOneBytePerCall(benchmark::State& state) {
    MeterRig rig(false);
    // The identification line adds 10 bytes, which the rate counts too because it uses
    // message.size().
    const std::string message = "/ABC5XYZ\r\n" + Block();
    for (auto _ : state) {
        rig.StartExchange();
        for (char c : message) {
            rig.line.in.Push(static_cast<uint8_t>(c));
            rig.protocol->Process();
        }
        if (rig.protocol->GetState() != Gateway::Protocol::Iec62056::Common::CommDelay)
            return state.SkipWithError("block not taken");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_ListenedBlockOneBytePerCall)->Unit(benchmark::kMicrosecond);

}  // namespace
