// Values per second through the value text codec: a structure of 50 components, as a data set
// member or a control block read at once would carry it, decoded to its text and encoded back.
#include "mmsstack/ValueText.h"

#include <benchmark/benchmark.h>

using namespace Gateway::MmsStack;

namespace {

std::string FiftyComponents() {
    const char* const kinds[] = {"T", "+123456", "-42", "f230.5", "[0000000000000]",
                                 "(u01/31/2024_13:05:59.250,[10001010])", "\"LD1/LLN0$DS1\"", "'a1b2c3d4'", "!12", "F"};
    std::string text = "{";
    for (int i = 0; i < 50; ++i) {
        if (i) text += ",";
        text += kinds[i % 10];
    }
    return text + "}";
}

void BM_Decode50(benchmark::State& state) {
    BerWriter w;
    EncodeValueText(w, FiftyComponents());
    const Bytes token = w.ToBytes();
    char out[4096];
    for (auto _ : state) {
        out[0] = '\0';
        DecodeValueText(token, out, sizeof out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.counters["values/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["components/s"] = benchmark::Counter(double(state.iterations()) * 50, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode50);

void BM_Encode50(benchmark::State& state) {
    const std::string text = FiftyComponents();
    BerWriter w(1024);
    for (auto _ : state) {
        w.Clear();
        benchmark::DoNotOptimize(EncodeValueText(w, text));
    }
    state.counters["values/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["components/s"] = benchmark::Counter(double(state.iterations()) * 50, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode50);

}  // namespace
