// Start-up cost of a binary setup: reading the file, filling the setup model and generating
// the XML setup, for growing object counts (up to the file's limit of 65535). The time per
// object should stay flat.
#include "setup/Gateway3Setup.h"
#include "setup/LoadSetup.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Writes a binary setup with a given number of objects and times LoadSetup on it. BenchDir
// supplies a directory named after the process id and removes it with its contents at the end.
// WriteSetup fills the setup model through a small subclass and returns the path of the file, and
// LoadBinarySetup adds a hardware description beside it. Both files are written before the timed
// loop, so only loading is measured.
class BenchDir {
public:
    BenchDir() : path_(fs::temp_directory_path() / ("lumox-setup-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~BenchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Four ports (the first a master line), one device per 100 objects on it, analog inputs with
// distinct slave addresses.
std::string WriteSetup(const BenchDir& dir, unsigned objects) {
    struct Writer : CVx2Setup {
        void fillGatewaySetupStructures() override {}
        CSetupChannel* GetSystemChannel() override { return nullptr; }
        unsigned GetQnvVersion() override { return 0; }
        SetupNode& GetSetupNode() override { return node; }
        SetupNode node;
    } setup;
    setup.SetDefaultPortCount(4);
    setup.ResetSetupToDefaults();
    Vx2::PutU16(&setup.Ports().GetPortSetupStruct(0).bytes[16], 1);
    setup.Subdevices().clear();
    // Rounds up so that a last, partly filled device gets a record: 1024 objects make 11 devices.
    const unsigned devices = (objects + 99) / 100;
    for (unsigned d = 0; d < devices; ++d) {
        CVx2SetupSubdevice::Record r{};
        // All devices but the last take 100 objects. With 1024, the one with d = 10 gets 1024 -
        // 1000 = 24.
        Vx2::PutU16(&r[0], static_cast<uint16_t>(std::min(100u, objects - d * 100)));
        r[2] = static_cast<uint8_t>(d + 1);
        r[3] = 0x01;
        Vx2::PutU16(&r[10], 0);
        setup.Subdevices().append(r);
    }
    for (unsigned i = 0; i < objects; ++i) {
        CVx2SetupObject::Record r{};
        r[0] = 1;
        // Numbers are stored low byte first, i in bytes 4 and 5 and i + 1 in bytes 8 to 10. For i
        // = 299 that is 43, 1 and then 44, 1, 0.
        r[4] = static_cast<uint8_t>(i);
        r[5] = static_cast<uint8_t>(i >> 8);
        r[8] = static_cast<uint8_t>(i + 1);
        r[9] = static_cast<uint8_t>((i + 1) >> 8);
        r[10] = static_cast<uint8_t>((i + 1) >> 16);
        setup.Objects().append(r);
    }
    auto& g = setup.General().data();
    Vx2::PutU16(&g[48], static_cast<uint16_t>(devices));
    // The count has 16 bits, so 65535 is the largest that fits.
    Vx2::PutU16(&g[50], static_cast<uint16_t>(objects));
    const std::string path = (dir / ("setup-" + std::to_string(objects) + ".bin")).string();
    if (!setup.WriteToBinaryFile(path.c_str())) throw std::runtime_error("cannot write " + path);
    return path;
}

void LoadBinarySetup(benchmark::State& state) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getInfo());
    BenchDir dir;
    const auto objects = static_cast<unsigned>(state.range(0));
    const std::string bin = WriteSetup(dir, objects);
    const std::string hw = (dir / "hw.xml").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // LoadSetup reads it. Its port count of 4 matches the one in WriteSetup.
    std::ofstream(hw) << "<Hardware device=\"Vx3\"><Ports defaultcount=\"4\"/>"
                         "<Channels enableSystemChannel=\"false\"/></Hardware>";
    const std::string xml = (dir / "setup.xml").string();
    for (auto _ : state) {
        auto setup = LoadSetup(xml.c_str(), bin.c_str(), hw.c_str(), true);
        // Makes sure that the time belongs to a complete load.
        if (setup->GetObjects()->getObjectCount() != objects) state.SkipWithError("objects lost");
        benchmark::DoNotOptimize(setup.get());
    }
    state.SetComplexityN(state.range(0));
    // The flag multiplies by the iterations and divides by the time, so the count for one load is
    // enough here.
    state.counters["objects/s"] =
        benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsIterationInvariantRate);
}
// Complexity fits the times against the N set above, which shows whether the cost grows in
// proportion to the objects.
BENCHMARK(LoadBinarySetup)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65535)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
