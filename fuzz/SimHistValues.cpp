// The "values.json" of one simulation history snapshot, recorded or edited on disk: its entries
// as a replay reads them (ReadSnapshotValues), and the flags patched as the web interface
// patches them (PatchSnapshotValues).
#include "FuzzSupport.h"

#include "webformula/SimHistFiles.h"
#include "webformula/SimHistSnapshot.h"

#include <nlohmann/json.hpp>

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lumox::fuzz::ScratchDir scratch("snapshot");
    const auto& dir = scratch.Fresh();
    std::ofstream(dir / simhist::kValuesFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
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
