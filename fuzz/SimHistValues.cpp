// The "values.json" of one simulation history snapshot, recorded or edited on disk: its entries
// as a replay reads them (ReadSnapshotValues), and the flags patched as the web interface
// patches them (PatchSnapshotValues); the same bytes as a snapshot's "meta.json" and a session's
// "session.json", as a replay or a regression run lists them.
#include "FuzzSupport.h"

#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRegression.h"
#include "webformula/SimHistSnapshot.h"

#include <nlohmann/json.hpp>

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lumox::fuzz::ScratchDir scratch("snapshot");
    const auto& dir = scratch.Fresh();
    const auto write = [&](const std::filesystem::path& file) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    write(dir / simhist::kValuesFile);
    const auto session = dir / "sess_fuzz";
    std::filesystem::create_directories(session / "snap_000_fuzz");
    write(session / simhist::kSessionFile);
    write(session / "snap_000_fuzz" / simhist::kMetaFile);
    simhist::ListSnapshotRecords(session);
    simhist::FindSessionDirectory(dir, "fuzz");
    try {
        simhist::ReadSnapshotValues(dir);
    } catch (const nlohmann::json::exception&) {
        // An entry of the wrong type: the caller reports the JSON library's error.
    }
    try {
        simhist::PatchSnapshotValues(dir, {{"AI_1", true, false}, {"DO_3", std::nullopt, true}, {"", false, std::nullopt}});
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
