/*
 * Kills a process at random moments while it rewrites snapshots and packs them, and checks that
 * what it leaves on disk still reads. One session is recorded first; then a child is started on
 * it, killed and its files inspected, run after run. The runs share the session and the archive,
 * so a child starts from whatever the kill before it left behind.
 */
#include "SimHistTestSupport.h"
#include "support/KilledChild.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistSnapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace simhist;
using namespace simhist::test;
using nlohmann::json;

namespace {

constexpr std::size_t kSnapshots = 4;
constexpr std::size_t kEntries = 400;

// Runs the child on the session, kills it after the delay and returns how many rounds it
// reported complete.
int RunAndKill(const fs::path& session, const fs::path& archive, std::chrono::milliseconds delay) {
    const lumox::test::KilledChild child = lumox::test::RunAndKill({CRASH_CHILD, session, archive}, delay);
    EXPECT_TRUE(child.killed) << "child ended by itself, status " << child.status;
    int rounds = 0;
    // A lower bound: a round that was finished but killed before its line was flushed is not
    // counted.
    for (std::size_t at = child.output.find("round "); at != std::string::npos; at = child.output.find("round ", at + 1)) {
        ++rounds;
    }
    return rounds;
}

void ExpectWholeFiles(const fs::path& session, const fs::path& archive) {
    std::size_t snapshots = 0;
    for (const auto& e : fs::directory_iterator(session)) {
        if (e.path().filename().string().rfind("snap_", 0) != 0) continue;
        ++snapshots;
        EXPECT_EQ(ReadSnapshotValues(e.path()).size(), kEntries) << e.path();
        EXPECT_TRUE(ReadJson(e.path() / "meta.json").is_object()) << e.path();
    }
    EXPECT_EQ(snapshots, kSnapshots);
    // Before the first pack has completed there is no archive, which is a valid state.
    if (!fs::exists(archive)) return;
    const json doc = ReadArchive(archive);
    ASSERT_TRUE(doc.is_object()) << "the archive in place does not read";
    ASSERT_EQ(doc["snapshots"].size(), kSnapshots);
    for (const json& s : doc["snapshots"]) EXPECT_EQ(s["values"]["entries"].size(), kEntries);
}

}  // namespace

TEST(SimHistCrash, KilledWhilePatchingAndPackingNeverLeavesAFileThatDoesNotRead) {
    lumox::test::TempDir tmp;
    Recorder recorder(tmp.Path(), 50, 500);
    ASSERT_FALSE(recorder.StartSession("crash").empty());
    for (std::size_t i = 0; i < kSnapshots; ++i) ASSERT_FALSE(recorder.SaveSnapshot(Entries(kEntries), "").empty());
    const fs::path session = recorder.SessionDir();
    const fs::path archive = tmp / (session.filename().string() + ".bz2");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(5, 300);
    int completed = 0;
    // A child killed during its start-up has written nothing; that is a crash point too. The
    // last round runs long enough to complete a round under any load.
    for (int round = 0; round < 12; ++round) {
        // The 5000 ms run happens only if the eleven runs before it reported no round; otherwise
        // the twelfth gets a random 5 to 300 ms too.
        const bool last = round == 11 && completed == 0;
        completed += RunAndKill(session, archive, std::chrono::milliseconds(last ? 5000 : delay(random)));
        ExpectWholeFiles(session, archive);
        // A failed ASSERT in ExpectWholeFiles returns from that function only, so the loop looks
        // for failures itself and stops before another child overwrites the evidence.
        if (HasFailure()) break;
    }
    EXPECT_GT(completed, 0);
    EXPECT_TRUE(fs::exists(archive));
}
