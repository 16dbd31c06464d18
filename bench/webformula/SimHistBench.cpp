// Packing, reading and unpacking a simulation history session of 500 snapshots of 1000
// entries, with the memory each takes (bytes held through operator new; libbz2's own fixed
// working memory, about 7.6 MB to compress and 3.7 MB to decompress, is not counted), beside
// libbz2 compressing and decompressing the same archive text alone (the limit). Also the read
// of a bzip2 bomb past the default read limit.
#include "support/AllocationMeter.h"
#include "runtime/Settings.h"
#include "support/TempDir.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistTypes.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using lumox::test::AllocationMeter;

namespace {

// The pack, read and unpack benchmarks run the simhist functions on one shared Session, and the
// Bz2 ones run libbz2 on the same text or bytes. TheSession records that session on first use,
// before the timed loop of whichever benchmark asks first. These five go through Measured, which
// opens a PeakScope for each run and reports the memory beside the sizes. The bomb benchmark
// writes its own file and expects the read to be refused.
constexpr int kSnapshots = 500;
constexpr int kEntries = 1000;
constexpr double kMiB = 1024.0 * 1024.0;

std::vector<simhist::SnapshotEntry> Entries(int snapshot) {
    static const char* const types[] = {"DI", "AI", "CI", "DO", "AO"};
    std::vector<simhist::SnapshotEntry> entries(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        simhist::SnapshotEntry& e = entries[static_cast<std::size_t>(i)];
        e.vtype = types[i % 5];
        e.id = "Station1_" + e.vtype + "_" + std::to_string(i);
        // DI and DO alternate between 0 and 1 from one snapshot to the next. The others stay
        // within 230.0 to 242.0: entry 1 of snapshot 2 gives (7 + 26) % 97 = 33, so 234.125.
        e.value = e.vtype == "DI" || e.vtype == "DO" ? (i + snapshot) % 2 : 230.0 + 0.125 * ((i * 7 + snapshot * 13) % 97);
        // Sets the bit on one entry in 17, a different set in each snapshot.
        e.bits = (i + snapshot) % 17 == 0 ? 0x40u : 0u;
        // Snapshots lie 3000000 apart and the entries of one span at most 999 * 17 = 16983, so
        // their times never overlap. The 64-bit product matters if kSnapshots grows, as an int
        // would overflow from snapshot 716 on.
        e.ts_us = 1700000000000000 + int64_t(snapshot) * 3000000 + i * 17;
        e.apply = e.vtype != "DO" && e.vtype != "AO";
    }
    return entries;
}

// One recorded session, its archive and the archive's text, made once.
struct Session {
    lumox::test::TempDir scratch;
    fs::path dir;
    fs::path archive;
    std::string text;
    std::string compressed;

    // The order matters: the parse limit is raised before ReadArchive needs it, and every snapshot
    // is saved before the directory is packed. The raised setting stays in force for the rest of
    // the process.
    Session() {
        // A full session of 1000 objects parses to about 370 MiB: more than the unit reads by default.
        Gateway::System::Settings::Instance().Set(simhist::kArchiveMaxParsedBytesKey, uint32_t{1} << 30);
        simhist::Recorder recorder(scratch.Path(), 0, 0);
        recorder.StartSession("benchmark");
        for (int s = 0; s < kSnapshots; ++s) recorder.SaveSnapshot(Entries(s), "");
        dir = recorder.SessionDir();
        // The suffix is appended to the name as text, since replacing the extension would cut a
        // directory name that contains a dot.
        archive = scratch / (dir.filename().string() + ".bz2");
        simhist::PackSessionArchive(dir, archive, false);
        // Made by reading the archive back. BM_Bz2DecompressText uses this size as its output
        // capacity, so the text must not be shorter than what the archive unpacks to.
        text = simhist::ArchiveText(simhist::ReadArchive(archive));
        std::ifstream in(archive, std::ios::binary);
        compressed.assign(std::istreambuf_iterator<char>(in), {});
    }
};

Session& TheSession() {
    static Session session;
    return session;
}

// Peak and current size belong to the static meter, so scopes must not nest: an inner one would
// reset the peak of the outer.
struct PeakScope {
    std::size_t before;
    PeakScope() : before(AllocationMeter::Current()) { AllocationMeter::ResetPeak(); }
    double MiB() const { return static_cast<double>(AllocationMeter::Peak() - before) / kMiB; }
};

// Runs the body once per iteration and reports the most memory one run held, with the sizes
// of the session's archive text and archive.
template <class Body>
void Measured(benchmark::State& state, Body body) {
    double peak = 0;
    for (auto _ : state) {
        PeakScope scope;
        if (!body(state)) state.SkipWithError("the operation failed");
        // Overwritten on each run, so the counter shows the last iteration.
        peak = scope.MiB();
    }
    const Session& s = TheSession();
    state.counters["peak_MiB"] = peak;
    state.counters["text_MiB"] = static_cast<double>(s.text.size()) / kMiB;
    state.counters["archive_MiB"] = static_cast<double>(s.compressed.size()) / kMiB;
}

void BM_PackSession(benchmark::State& state) {
    Session& s = TheSession();
    // Writes to a file of its own, leaving the shared archive as it is for the benchmarks that
    // read it.
    Measured(state, [&](benchmark::State&) { return simhist::PackSessionArchive(s.dir, s.scratch / "pack.bz2", false); });
}

void BM_Bz2CompressText(benchmark::State& state) {
    const Session& s = TheSession();
    Measured(state, [&](benchmark::State&) {
        // Room for the text plus 2% and 600 bytes, as incompressible input can grow: 1000000 bytes
        // get 1020600. The call takes size as the capacity and sets it to the length written.
        unsigned int size = static_cast<unsigned int>(s.text.size() + s.text.size() / 50 + 600);
        std::unique_ptr<char[]> out(new char[size]);
        // libbz2 declares the source as non-const but does not write to it.
        const int rc = BZ2_bzBuffToBuffCompress(out.get(), &size, const_cast<char*>(s.text.data()),
                                                static_cast<unsigned int>(s.text.size()), 9, 0, 0);
        benchmark::DoNotOptimize(out.get());
        return rc == BZ_OK;
    });
}

void BM_ReadArchive(benchmark::State& state) {
    const Session& s = TheSession();
    Measured(state, [&](benchmark::State&) { return simhist::ReadArchive(s.archive).is_object(); });
}

void BM_Bz2DecompressText(benchmark::State& state) {
    Session& s = TheSession();
    Measured(state, [&](benchmark::State&) {
        unsigned int size = static_cast<unsigned int>(s.text.size());
        std::unique_ptr<char[]> out(new char[size]);
        const int rc = BZ2_bzBuffToBuffDecompress(out.get(), &size, s.compressed.data(),
                                                  static_cast<unsigned int>(s.compressed.size()), 0, 0);
        benchmark::DoNotOptimize(out.get());
        return rc == BZ_OK;
    });
}

void BM_UnpackSession(benchmark::State& state) {
    const Session& s = TheSession();
    const fs::path dest = s.scratch / "unpacked";
    Measured(state, [&](benchmark::State& st) {
        const bool ok = simhist::UnpackSessionArchive(s.archive, dest);
        // The removal is kept out of the time, yet it must happen in each run so that the next
        // unpack starts without the directory.
        st.PauseTiming();
        fs::remove_all(dest);
        st.ResumeTiming();
        return ok;
    });
}

// A bzip2 stream of `size` blanks followed by {} (a valid document past the read limit).
std::string BlankBomb(std::size_t size) {
    // Zeroed because libbz2 reads the allocator fields at init, where null selects malloc and
    // free.
    bz_stream strm{};
    BZ2_bzCompressInit(&strm, 9, 0, 0);
    std::string out;
    std::vector<char> buffer(1 << 20);
    const std::string blanks(1 << 20, ' ');
    std::size_t left = size;
    // Feeds one piece and drains the output. BZ_RUN repeats until the input is used up; BZ_FINISH
    // repeats until BZ_STREAM_END, since the rest may need several full buffers. Only the part of
    // the buffer that was filled is appended.
    auto run = [&](const char* data, std::size_t n, int action) {
        strm.next_in = const_cast<char*>(data);
        strm.avail_in = static_cast<unsigned int>(n);
        int rc;
        do {
            strm.next_out = buffer.data();
            strm.avail_out = static_cast<unsigned int>(buffer.size());
            rc = BZ2_bzCompress(&strm, action);
            out.append(buffer.data(), buffer.size() - strm.avail_out);
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : strm.avail_in > 0);
    };
    while (left > 0) {
        // The last piece may be shorter: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
        const std::size_t n = std::min(left, blanks.size());
        run(blanks.data(), n, BZ_RUN);
        left -= n;
    }
    run("{}", 2, BZ_FINISH);
    BZ2_bzCompressEnd(&strm);
    return out;
}

void BM_ReadBombPastTheLimit(benchmark::State& state) {
    lumox::test::TempDir scratch;
    const fs::path bomb = scratch / "bomb.bz2";
    {
        // Widened before doubling, so the product is computed as size_t. The inner block frees the
        // bytes before any measuring, and the temporary stream closes the file at the end of its
        // statement.
        const std::string bytes = BlankBomb(std::size_t(simhist::kDefaultArchiveMaxBytes) * 2);
        std::ofstream(bomb, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    double peak = 0;
    for (auto _ : state) {
        PeakScope scope;
        // Here a null result is the success: the limit stopped the read.
        if (!simhist::ReadArchive(bomb).is_null()) state.SkipWithError("the bomb was read");
        peak = scope.MiB();
    }
    state.counters["peak_MiB"] = peak;
    state.counters["limit_MiB"] = simhist::kDefaultArchiveMaxBytes / kMiB;
    state.counters["bomb_bytes"] = static_cast<double>(fs::file_size(bomb));
}

}  // namespace

// The iteration counts are fixed, so the library does not rerun these slow bodies to find a count.
BENCHMARK(BM_PackSession)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Bz2CompressText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadArchive)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Bz2DecompressText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackSession)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadBombPastTheLimit)->Unit(benchmark::kMillisecond)->Iterations(2);
