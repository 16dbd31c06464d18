// The time of one "/vx3log.xml?qh=" slice of a 10 MB console.log (about 100 000 lines), which the
// web server makes while it holds its request lock: the last 100 lines (qh = count - 100) and
// the last line (qh=), beside `tail -n 100` of the same file as the limit.
#include "web/HttpExports.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr std::size_t kLines = 100000;

const std::filesystem::path& ConsoleLog() {
    static const std::filesystem::path file = [] {
        const auto dir = std::filesystem::temp_directory_path() / "lumox-bench-web-slice";
        std::filesystem::create_directories(dir);
        std::ofstream out(dir / "console.log", std::ios::trunc);
        for (std::size_t i = 0; i < kLines; ++i)
            out << "2026-05-04 10:00:00.000 INFO  Gw.Modbus - channel 1 device 7: read 16 holding registers, line "
                << i << "\n";
        return dir / "console.log";
    }();
    return file;
}

void BM_LogSliceUnderTheRequestLock(benchmark::State& state) {
    const std::string dir = ConsoleLog().parent_path().string();
    const std::string uri = state.range(0) == 0 ? "/vx3log.xml?qh=" : "/vx3log.xml?qh=" + std::to_string(kLines - 100);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.web.slice");
    std::mutex requestLock;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(requestLock);
        std::string slice;
        Gateway::Web::fileToXml(uri, dir, "/console.log", slice, logger);
        bytes = slice.size();
        benchmark::DoNotOptimize(slice);
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(ConsoleLog())) / 1e6;
    state.counters["slice_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogSliceUnderTheRequestLock)->Arg(100)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_TailLimit(benchmark::State& state) {
    const std::string command = "tail -n 100 '" + ConsoleLog().string() + "'";
    for (auto _ : state) {
        std::FILE* pipe = popen(command.c_str(), "r");
        char chunk[65536];
        while (pipe != nullptr && std::fread(chunk, 1, sizeof chunk, pipe) > 0) {
        }
        if (pipe != nullptr) pclose(pipe);
    }
}
BENCHMARK(BM_TailLimit)->Unit(benchmark::kMillisecond);

}  // namespace
