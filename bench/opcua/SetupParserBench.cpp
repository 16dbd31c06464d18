// Start-up cost of the OPC UA server's setup reader: copying the in-use objects, loading the
// layout file and merging its values, for growing object counts, and the cost of reading every
// attribute of every object afterwards. The time per object should stay flat.
#include "opcua/QnvOpcUaXmlParser.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Gateway::Protocol::OpcUa::GetInUseObjects;
using Gateway::Protocol::OpcUa::QnvOpcUaXmlParser;

// A directory named after the process id, so that benchmarks running at the same time don't share
// files. It is removed with everything in it when the object goes.
class BenchDir {
public:
    BenchDir() : path_(fs::temp_directory_path() / ("lumox-opcua-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~BenchDir() {
        // The overload with an error code keeps remove_all from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The two variants differ in position and unit, so the merge has values that really change. For i
// = 9 both have feeder 1, but the setup says position 9 in W and the layout position 10 in kW.
std::string Attributes(unsigned i, bool layout) {
    return "<Attributes><Type>AI</Type><FeederIdx>" + std::to_string(i % 8) + "</FeederIdx><Position>" +
           std::to_string(layout ? i + 1 : i) + "</Position><Unit>" + (layout ? "kW" : "W") + "</Unit><InUse>1</InUse>" +
           "<AlarmLow>5</AlarmLow><AlarmHigh>95</AlarmHigh><Periodic>1</Periodic></Attributes>";
}

// The protocol's objects, every one in use, and a layout file holding a value for each.
std::string Objects(unsigned count, const fs::path& layoutFile) {
    std::string objects = "<Objects>";
    std::string layout = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Protocol id=\"bench\">\n<Objects>\n";
    for (unsigned i = 1; i <= count; ++i) {
        const std::string id = "AI_" + std::to_string(i);
        objects += "<Object type=\"AI\" id=\"" + id + "\" comment=\"Input " + std::to_string(i) +
                   "\"><Address>" + std::to_string(i) + "</Address><OPCUA><NodeID>" + std::to_string(i) +
                   "</NodeID>" + Attributes(i, false) + "</OPCUA></Object>";
        layout += "<Object id=\"" + id + "\"><OPCUA><NodeID>" + std::to_string(i) + "</NodeID>" + Attributes(i, true) +
                  "</OPCUA></Object>\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a parser is made.
    std::ofstream(layoutFile) << layout << "</Objects>\n</Protocol>\n";
    return objects + "</Objects>";
}

// The setup's XML is parsed once outside the loop. An iteration copies the in-use objects, builds
// a parser with the layout file read from disk, and destroys it again.
void BM_ParserStart(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    const BenchDir dir;
    const unsigned count = static_cast<unsigned>(state.range(0));
    // The parser is told only the id "bench" and the directory, so the file's name has to fit that
    // id.
    const XmlConfig::XMLNodeExt setup(Objects(count, dir.Path() / "objects-bench.xml").c_str());
    for (auto _ : state) {
        QnvOpcUaXmlParser parser(GetInUseObjects(setup), "bench", dir.Path().string());
        benchmark::DoNotOptimize(parser.GetAiIds().size());
    }
    // Counts objects rather than parsers, so the rates for 100, 1000 and 10 000 objects can be
    // compared directly; a falling rate means that the cost grows faster than the count.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParserStart)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The parser is built before the loop, so only the lookups by id are timed.
void BM_ParserReadAll(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    const BenchDir dir;
    const unsigned count = static_cast<unsigned>(state.range(0));
    const XmlConfig::XMLNodeExt setup(Objects(count, dir.Path() / "objects-bench.xml").c_str());
    const QnvOpcUaXmlParser parser(GetInUseObjects(setup), "bench", dir.Path().string());
    for (auto _ : state) {
        for (uint32_t id : parser.GetInputIds()) {
            // Adding the results up lets one DoNotOptimize keep all five lookups alive; the sum
            // itself means nothing.
            benchmark::DoNotOptimize(parser.GetFeederIdx(id) + parser.GetPosition(id) + parser.GetAlarmLow(id) +
                                     parser.GetAlarmHigh(id) + parser.IsPeriodic(id));
            benchmark::DoNotOptimize(parser.GetUnit(id).size() + parser.GetDisplayName(id).text.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParserReadAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
