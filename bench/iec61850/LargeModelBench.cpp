// Directory calls of a bare libmmsprov client on an IED of 1 000 logical nodes of 10 data objects
// each (about 52 000 names in its logical device): the data objects of one functional constraint
// of each node in turn, and the walk a structure readout or a web page makes, which alternates
// the data sets (named variable lists) of a node with its report control blocks (named
// variables). Each call is one entry of a listing; the time is per call.
#include <benchmark/benchmark.h>

#include <string>

#include "LargeModel.h"

namespace {

constexpr int kNodes = 1000;
constexpr int kObjects = 10;

struct Large {
    Large() : provider(kNodes, kObjects) {
        iec61850_init();
        index = provider.Associate();
    }
    lumox::bench::LargeProvider provider;
    int index = -1;
};

Large& TheLarge() {
    static Large large;
    return large;
}

void BM_LargeNodeDirectoryCall(benchmark::State& state) {
    const int index = TheLarge().index;
    char entry[PROVIDER_NAME_SIZE];
    int node = 1;
    int more = 0;
    std::string name = "GGIO1";
    for (auto _ : state) {
        more = 0;
        const int status = iec61850_getLogicalNodeDirectory(index, "LD0", name.c_str(), 0, "MX", &more, entry);
        if (status != 0) state.SkipWithError(("status " + std::to_string(status)).c_str());
        if (more == 0) name = "GGIO" + std::to_string(node = node % kNodes + 1);
    }
    state.counters["names"] = kNodes * (2 + 5 * kObjects);
}
BENCHMARK(BM_LargeNodeDirectoryCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeReadoutWalkCall(benchmark::State& state) {
    const int index = TheLarge().index;
    char entry[PROVIDER_NAME_SIZE];
    int node = 1;
    int acsiClass = 1;
    std::string name = "GGIO1";
    for (auto _ : state) {
        int more = 0;
        const int status = iec61850_getLogicalNodeDirectory(index, "LD0", name.c_str(), acsiClass, "", &more, entry);
        if (status != 0) state.SkipWithError(("status " + std::to_string(status)).c_str());
        if (more != 0) continue;
        if (++acsiClass > 3) {
            acsiClass = 1;
            name = "GGIO" + std::to_string(node = node % kNodes + 1);
        }
    }
}
BENCHMARK(BM_LargeReadoutWalkCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeDeviceDirectoryCall(benchmark::State& state) {
    const int index = TheLarge().index;
    char entry[PROVIDER_NAME_SIZE];
    for (auto _ : state) {
        int more = 0;
        if (iec61850_getLogicalDeviceDirectory(index, "LD0", &more, entry) != 0) state.SkipWithError("failed");
    }
}
BENCHMARK(BM_LargeDeviceDirectoryCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
