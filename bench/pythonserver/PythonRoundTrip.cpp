// Round trips per second through the calculation server's socket.
#include "formula/PythonServerProcess.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using namespace Gateway::PythonCalc;

static void BM_CalculateRoundTrip(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("lumox-bench-py-" + std::to_string(getpid()));
    PythonServerOptions o;
    o.serverExecutable = PYTHON_SERVER_EXE;
    o.modulePath = std::string(PYTHON_FUNCTIONS_DIR) + "/calc";
    o.runDirectory = dir;
    PythonServerProcess server(o, log4cxx::Logger::getLogger("bench"));
    if (server.Start() != 0) {
        state.SkipWithError("server did not start");
        return;
    }
    uint16_t add = 0;
    server.Associate("add", &add);
    PythonEvent in[2] = {{0, 0, 1.0}, {0, 0, 2.0}};
    PythonEvent out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.Calculate(add, in, 2, &out));
    }
    state.SetItemsProcessed(state.iterations());
    server.Stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CalculateRoundTrip);
