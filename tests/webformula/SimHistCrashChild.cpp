// Patches every snapshot of a session and packs it, again and again, until it is killed.
// Prints "round <n>" after each complete round.
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistSnapshot.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <session directory> <archive>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path session = argv[1];
    const fs::path archive = argv[2];
    std::vector<fs::path> snapshots;
    for (const auto& e : fs::directory_iterator(session)) {
        if (e.path().filename().string().rfind("snap_", 0) == 0) snapshots.push_back(e.path());
    }
    // The loop has no exit but the kill or a return 1 when patching or packing fails, so a parent
    // can tell a failure from its own kill.
    for (unsigned long round = 1;; ++round) {
        for (const fs::path& snapshot : snapshots) {
            std::vector<simhist::EntryPatch> patches;
            for (const simhist::SnapshotEntry& e : simhist::ReadSnapshotValues(snapshot)) {
                // The flags passed are the inverse of the apply just read and that apply itself:
                // apply true gives {id, false, true}.
                patches.push_back({e.id, !e.apply, e.apply});
            }
            if (simhist::PatchSnapshotValues(snapshot, patches) < 0) return 1;
        }
        if (!simhist::PackSessionArchive(session, archive, false)) return 1;
        std::printf("round %lu\n", round);
        // Stdout into a pipe is buffered and a killed process flushes nothing, so without this the
        // lines of finished rounds would be lost.
        std::fflush(stdout);
    }
}
