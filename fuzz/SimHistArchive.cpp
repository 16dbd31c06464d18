// A simulation history archive read back for a replay: the file through ReadArchive (bzip2
// under the size limit, then JSON), the document through UnpackSessionDocument into a session
// directory, and the values of every snapshot unpacked through ReadSnapshotValues.
//
// The first byte says how the rest is taken: even, as the archive file itself; odd, as the
// document text, compressed here, so that changes to the text reach the JSON decoders instead
// of ending at the bzip2 checks.
#include "FuzzSupport.h"

#include "runtime/Settings.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistSnapshot.h"

#include <bzlib.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

// The document text as a bzip2 file would hold it (empty when bzip2 fails).
std::vector<uint8_t> Compressed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(size + size / 100 + 600);
    unsigned int length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                 const_cast<char*>(reinterpret_cast<const char*>(data)),
                                 static_cast<unsigned int>(size), 1, 0, 0) != BZ_OK) {
        return {};
    }
    out.resize(length);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = [] {
        // A small limit keeps decompression bombs within the fuzzer's memory limit.
        Gateway::System::Settings::Instance().Set(simhist::kArchiveMaxBytesKey, uint32_t(1 << 20));
        return true;
    }();
    (void)limited;
    static lumox::fuzz::InputFile file("archive.bz2");
    static lumox::fuzz::ScratchDir scratch("unpacked");
    if (size < 1) return 0;
    std::vector<uint8_t> archive;
    if (data[0] & 1) {
        archive = Compressed(data + 1, size - 1);
    } else {
        archive.assign(data + 1, data + size);
    }
    const nlohmann::json document = simhist::ReadArchive(file.Write(archive.data(), archive.size()));
    const auto& dir = scratch.Fresh();
    try {
        simhist::UnpackSessionDocument(document, dir);
    } catch (const nlohmann::json::exception&) {
        // A document of another shape: the caller reports the JSON library's error.
    }
    for (const auto& snapshot : simhist::ListDirectories(dir, "")) {
        try {
            simhist::ReadSnapshotValues(snapshot);
        } catch (const nlohmann::json::exception&) {
            // An entry of the wrong type: the same.
        }
    }
    return 0;
}
