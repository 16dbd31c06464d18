// Round trips per second through the calculation server's socket.
#include "formula/PythonServerProcess.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace Gateway::PythonCalc;

// Times Calculate on a PythonServerProcess, first with a server of its own and then with one that
// several threads share. Both start the server and associate "add" to get the number that
// Calculate takes, all before the timed loop. The shared server is built on first use and kept
// until the program ends, so its start is paid once.
static void BM_CalculateRoundTrip(benchmark::State& state) {
    // The process id keeps benchmark processes running at the same time out of each other's
    // directory.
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

// Calculations per second when several workers share the one connection (their exchanges go
// through one at a time).
namespace {
struct SharedServer {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lumox-bench-py-shared-" + std::to_string(getpid()));
    std::unique_ptr<PythonServerProcess> server;
    uint16_t add = 0;
    bool ok = false;
    SharedServer() {
        PythonServerOptions o;
        o.serverExecutable = PYTHON_SERVER_EXE;
        o.modulePath = std::string(PYTHON_FUNCTIONS_DIR) + "/calc";
        o.runDirectory = dir;
        server = std::make_unique<PythonServerProcess>(o, log4cxx::Logger::getLogger("bench"));
        ok = server->Start() == 0 && server->Associate("add", &add) == 0;
    }
    ~SharedServer() {
        // Members are destroyed only after this body, so the server is ended explicitly before its
        // run directory is deleted.
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
SharedServer& Shared() {
    // The language builds a local static once even when threads arrive together: one thread starts
    // the server while the others wait.
    static SharedServer shared;
    return shared;
}
}  // namespace

static void BM_CalculateFromWorkers(benchmark::State& state) {
    SharedServer& shared = Shared();
    if (!shared.ok) {
        state.SkipWithError("server did not start");
        return;
    }
    PythonEvent in[2] = {{0, 0, 1.0}, {0, 0, double(state.thread_index())}};
    PythonEvent out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared.server->Calculate(shared.add, in, 2, &out));
    }
    // Each thread reports its own iterations and the library adds them up, so the rate is that of
    // all workers together.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculateFromWorkers)->Threads(1)->Threads(4)->UseRealTime();
