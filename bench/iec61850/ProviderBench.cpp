// Round trips of each provider service through libmmsprov and mmsprovd (debug mode, log to
// /dev/null) against the simulated IED of the two-device model, and report records per second
// of 500-record SERVICE_REPORTs. SERVICE_TEST, which asks the IED nothing but an identify, is
// the limit the others compare with.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProviderDaemon.h"
#include "iec61850/ProviderClient.h"
#include "support/FreePort.h"

namespace {

namespace fs = std::filesystem;

// One daemon for the whole run, with one association.
class Provider {
public:
    // The process number in the directory's name keeps two runs apart. If Associate throws, the
    // finished daemon_ member is still destroyed, which ends the daemon and removes its directory.
    Provider() : daemon_(fs::temp_directory_path() / ("lumox-provider-bench-" + std::to_string(::getpid()))) {
        daemon_.Start(std::string(LUMOX_SOURCE_DIR) + "/tests/mmsstack/two-device-model.json");
        // Associate needs the library initialised first; it then tries up to 200 times, 50 ms
        // apart, so the daemon may still be starting here.
        iec61850_init();
        index = daemon_.Associate(5000);
    }

    int index = -1;

private:
    lumox::bench::ProviderDaemon daemon_;
};

// The provider is made at the first call, so the daemon starts only when a benchmark runs. Each
// benchmark takes the index before its loop, which keeps start and association out of the measured
// time.
Provider& The() {
    static Provider provider;
    return provider;
}

// A failed service may return sooner than a real round trip, so a status other than 0 marks the
// run as an error instead of passing for a fast one.
void Check(benchmark::State& state, int status) {
    if (status != 0) state.SkipWithError(("status " + std::to_string(status)).c_str());
}

void BM_Test(benchmark::State& state) {
    const int index = The().index;
    for (auto _ : state) Check(state, iec61850_test(index));
}
// Wall-clock time is used because the work is done in the daemon's process while this thread
// waits; the thread's own CPU time would miss that.
BENCHMARK(BM_Test)->UseRealTime();

void BM_ReportQueueSize(benchmark::State& state) {
    const int index = The().index;
    // The call returns a count and not a status, so the result is only kept from being optimised
    // away.
    for (auto _ : state) benchmark::DoNotOptimize(iec61850_reportQueueSize(index));
}
BENCHMARK(BM_ReportQueueSize)->UseRealTime();

void BM_GetUtcTime(benchmark::State& state) {
    const int index = The().index;
    char time[PROVIDER_TIME_SIZE];
    for (auto _ : state) Check(state, iec61850_getUtcTime(index, time));
}
BENCHMARK(BM_GetUtcTime)->UseRealTime();

void BM_GetServerDirectory(benchmark::State& state) {
    const int index = The().index;
    char entry[PROVIDER_NAME_SIZE];
    int more = 0;
    // One call gives one entry, so this is the time per entry and not per listing.
    for (auto _ : state) Check(state, iec61850_getServerDirectory(index, 0, &more, entry));
}
BENCHMARK(BM_GetServerDirectory)->UseRealTime();

void BM_GetLogicalDeviceDirectory(benchmark::State& state) {
    const int index = The().index;
    char entry[PROVIDER_NAME_SIZE];
    int more = 0;
    for (auto _ : state) Check(state, iec61850_getLogicalDeviceDirectory(index, "LD0", &more, entry));
}
BENCHMARK(BM_GetLogicalDeviceDirectory)->UseRealTime();

void BM_GetLogicalNodeDirectory(benchmark::State& state) {
    const int index = The().index;
    char entry[PROVIDER_NAME_SIZE];
    int more = 0;
    for (auto _ : state) Check(state, iec61850_getLogicalNodeDirectory(index, "LD0", "MMXU1", 0, "MX", &more, entry));
}
BENCHMARK(BM_GetLogicalNodeDirectory)->UseRealTime();

void BM_GetDataValues(benchmark::State& state) {
    const int index = The().index;
    char text[PROVIDER_TEXT_SIZE];
    for (auto _ : state) Check(state, iec61850_getDataValues(index, "LD0", "MMXU1", "MX", "Hz", "", text));
}
BENCHMARK(BM_GetDataValues)->UseRealTime();

void BM_SetDataValues(benchmark::State& state) {
    const int index = The().index;
    char value[PROVIDER_TEXT_SIZE];
    for (auto _ : state) {
        // The text is written afresh each time, so every call sends +1000 whatever the last one
        // left in the buffer.
        std::strcpy(value, "+1000");
        Check(state, iec61850_setDataValues(index, "LD0", "MMXU1", "CF", "TotW", "db", value));
    }
}
BENCHMARK(BM_SetDataValues)->UseRealTime();

void BM_GetDataDefinition(benchmark::State& state) {
    const int index = The().index;
    char text[PROVIDER_TEXT_SIZE];
    for (auto _ : state) Check(state, iec61850_getDataDefinition(index, "LD0", "MMXU1", "MX", "TotW", "", text));
}
BENCHMARK(BM_GetDataDefinition)->UseRealTime();

void BM_CreateAndDeleteDataSet(benchmark::State& state) {
    const int index = The().index;
    const char* members[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$Hz", nullptr};
    for (auto _ : state) {
        // Deleting the set in the same iteration frees its name for the next one. The time covers
        // both services, so it is that of two round trips.
        Check(state, iec61850_createDataSet(index, "@Bench", members));
        Check(state, iec61850_deleteDataSet(index, "@Bench"));
    }
}
BENCHMARK(BM_CreateAndDeleteDataSet)->UseRealTime();

void BM_GetDataSetDirectory(benchmark::State& state) {
    const int index = The().index;
    char entry[PROVIDER_NAME_SIZE];
    int more = 0;
    for (auto _ : state) Check(state, iec61850_getDataSetDirectory(index, "LD0", "LLN0", "DS1", &more, entry));
}
BENCHMARK(BM_GetDataSetDirectory)->UseRealTime();

void BM_GetFileAttributeValues(benchmark::State& state) {
    const int index = The().index;
    char entry[PROVIDER_FILE_ENTRY_SIZE];
    int more = 0;
    for (auto _ : state) Check(state, iec61850_getFileAttributeValues(index, "", entry, &more));
}
BENCHMARK(BM_GetFileAttributeValues)->UseRealTime();

void BM_GetFile(benchmark::State& state) {
    const int index = The().index;
    // Argument 0 fetches 8 bytes and argument 1 fetches 100000. The size given as text, the buffer
    // and the bytes counted below have to change together.
    const bool large = state.range(0) != 0;
    std::vector<char> content(100000);
    for (auto _ : state)
        Check(state, iec61850_getFile(index, large ? "COMTRADE/fault1.dat" : "log.txt", large ? "100000" : "8",
                                      content.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (large ? 100000 : 8));
}
BENCHMARK(BM_GetFile)->Arg(0)->Arg(1)->UseRealTime();

void BM_MmsRead(benchmark::State& state) {
    const int index = The().index;
    const char* components[] = {"RptID", "DatSet", "ConfRev", nullptr};
    char text[PROVIDER_NAME_SIZE];
    for (auto _ : state) Check(state, mms_read(index, "LD0/LLN0$BR$brcb01", components, text));
}
BENCHMARK(BM_MmsRead)->UseRealTime();

void BM_MmsWrite(benchmark::State& state) {
    const int index = The().index;
    const char* components[] = {"db", nullptr};
    char value[PROVIDER_NAME_SIZE];
    // Each value goes with the component at the same position; only the components end in a null
    // pointer, which therefore marks the length of both.
    char* values[] = {value};
    for (auto _ : state) {
        std::strcpy(value, "+1000");
        Check(state, mms_write(index, "LD0/MMXU1$CF$TotW", components, values, nullptr));
    }
}
BENCHMARK(BM_MmsWrite)->UseRealTime();

// 500 records of a queue that general interrogations of the buffered block keep full.
void BM_Report500(benchmark::State& state) {
    const int index = The().index;
    char value[PROVIDER_TEXT_SIZE];
    std::strcpy(value, "T");
    // The block is enabled before the loop because a general interrogation gives reports only on
    // an enabled block.
    iec61850_setBrcbValues(index, "LD0", "LLN0", "brcb01", "RptEna", value);
    const char* gi[16];
    // Each value has a text buffer of its own. One write then asks for 15 general interrogations,
    // which fills the queue in fewer calls than one at a time.
    char t[15][PROVIDER_NAME_SIZE];
    char* values[15];
    for (int i = 0; i < 15; ++i) {
        gi[i] = "GI";
        std::strcpy(t[i], "T");
        values[i] = t[i];
    }
    gi[15] = nullptr;
    std::vector<IEC61850_REPORT_DATA> records(500);
    int more = 0;
    for (auto _ : state) {
        // Filling the queue stays outside the time. It must hold 500 records before the call, or
        // the items counted below would exceed those delivered. With 560 queued, 60 stay for the
        // next round, which then needs 440 more.
        state.PauseTiming();
        while (iec61850_reportQueueSize(index) < 500) mms_write(index, "LD0/LLN0$BR$brcb01", gi, values, nullptr);
        state.ResumeTiming();
        Check(state, iec61850_report(index, 0, &more, 500, records.data()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_Report500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
