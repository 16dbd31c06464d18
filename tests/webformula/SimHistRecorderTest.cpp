/*
 * Drives a recorder in a temporary directory and checks what it leaves on disk: names, JSON
 * content, counters, the packed archive and which old sessions and snapshots are removed. While a
 * session is open its files lie in SessionDir(); after the finish a .bz2 archive takes the
 * directory's place. SessionDir() is empty from then on, so a test that needs the path later must
 * copy it before FinishSession. The last two tests call the id and naming functions directly,
 * without a recorder.
 */
#include "SimHistTestSupport.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace simhist;
using namespace simhist::test;
using nlohmann::json;

namespace {

const std::regex kStamp("[0-9]{8}T[0-9]{6}");
// The counter has at least three digits, not exactly three: 7 gives 007, 1234 stays 1234.
const std::regex kSnapshotName("snap_[0-9]{3,}_[0-9]{8}T[0-9]{6}");

// Holds all seven fields, so comparing it with an entry read from disk also fails on a missing or
// an additional key; the order of the keys does not matter.
json EntryJson(const SnapshotEntry& e) {
    return {{"apply", e.apply}, {"assert", e.assert}, {"bits", e.bits}, {"id", e.id},
            {"ts_us", e.ts_us}, {"value", e.value},   {"vtype", e.vtype}};
}

// The snapshot directories of a session, by the counter in their names.
std::vector<unsigned> Counters(const fs::path& sessionDir) {
    std::vector<unsigned> counters;
    for (const auto& d : fs::directory_iterator(sessionDir)) {
        const std::string name = d.path().filename().string();
        // substr(5) drops "snap_" and stoul stops at the next underscore, so
        // "snap_012_20240101T120000" gives 12.
        if (name.rfind("snap_", 0) == 0) counters.push_back(static_cast<unsigned>(std::stoul(name.substr(5))));
    }
    // A directory is listed in no particular order. Sorting the numbers puts 999 before 1000,
    // which sorting the names as text would not.
    std::sort(counters.begin(), counters.end());
    return counters;
}

// Both ends are included: Range(3, 5) gives 3, 4, 5.
std::vector<unsigned> Range(unsigned first, unsigned last) {
    std::vector<unsigned> r;
    for (unsigned i = first; i <= last; ++i) r.push_back(i);
    return r;
}

}  // namespace

TEST(SimHistRecorder, RecordsASessionAsDocumentedAndPacksItWhenFinished) {
    lumox::test::TempDir tmp;
    const fs::path root = tmp / "sim_history";
    Recorder recorder(root, 50, 500);
    EXPECT_FALSE(recorder.Active());
    EXPECT_TRUE(recorder.SessionDir().empty());

    const std::string id = recorder.StartSession("Pumpe Süd");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    EXPECT_TRUE(recorder.Active());
    EXPECT_TRUE(std::regex_match(recorder.StartedUtc(), kStamp)) << recorder.StartedUtc();
    const fs::path sessionDir = root / ("sess_" + recorder.StartedUtc() + "_" + id.substr(0, 8));
    EXPECT_EQ(recorder.SessionDir(), sessionDir);
    const json started = {{"ended_utc", ""},          {"is_complete", false},         {"label", "Pumpe Süd"},
                          {"schema", "simhist/v1"},   {"session_id", id},             {"snapshot_count", 0},
                          {"started_utc", recorder.StartedUtc()}};
    EXPECT_EQ(ReadJson(sessionDir / "session.json"), started);

    std::vector<SnapshotEntry> entries = Entries(5);
    entries[1].value = std::nan("");  // written as null, read back as NaN
    entries[2].value = 5.0;           // a whole number keeps ".0"
    entries[3].id = "DO_Ventil_Ü";
    const std::string first = recorder.SaveSnapshot(entries, "");
    ASSERT_TRUE(std::regex_match(first, kSnapshotName)) << first;
    EXPECT_EQ(first.substr(0, 9), "snap_000_");
    const fs::path firstDir = sessionDir / first;
    json meta = ReadJson(firstDir / "meta.json");
    EXPECT_TRUE(std::regex_match(meta["timestamp_utc"].get<std::string>(), kStamp));
    // The time of saving cannot be predicted, so it is checked by its pattern and taken out; the
    // rest is then compared as a whole, which also catches unexpected keys.
    meta.erase("timestamp_utc");
    EXPECT_EQ(meta, json({{"index", 0}, {"is_final", false}, {"label", "snap_0"}, {"schema", "simhist/v1"}, {"session_id", id}}));
    const json values = ReadJson(firstDir / "values.json");
    EXPECT_EQ(values["schema"], "simhist/v1");
    ASSERT_EQ(values["entries"].size(), 5u);
    EXPECT_TRUE(values["entries"][1]["value"].is_null());
    // Entry 1 is left out of these whole comparisons: EntryJson would hold a NaN there, which does
    // not equal the null in the file.
    EXPECT_EQ(values["entries"][0], EntryJson(entries[0]));
    EXPECT_EQ(values["entries"][3], EntryJson(entries[3]));
    // Searched in the raw text because a parsed 5 and 5.0 compare equal.
    EXPECT_NE(ReadText(firstDir / "values.json").find("\"value\": 5.0,"), std::string::npos);
    EXPECT_NE(ReadText(firstDir / "values.json").find("DO_Ventil_Ü"), std::string::npos);  // not escaped
    EXPECT_EQ(ReadJson(sessionDir / "session.json")["snapshot_count"], 1);

    const std::vector<SnapshotEntry> back = ReadSnapshotValues(firstDir);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_TRUE(std::isnan(back[1].value));
    EXPECT_EQ(back[3].id, "DO_Ventil_Ü");
    EXPECT_FALSE(back[3].apply);
    EXPECT_EQ(back[4].ts_us, entries[4].ts_us);

    const std::string second = recorder.SaveSnapshot(Entries(2), "after trip");
    EXPECT_EQ(second.substr(0, 9), "snap_001_");
    EXPECT_EQ(ReadJson(sessionDir / second / "meta.json")["label"], "after trip");
    EXPECT_EQ(recorder.SnapshotCounter(), 2u);
    EXPECT_TRUE(InFileForm({sessionDir / "session.json", firstDir / "meta.json", firstDir / "values.json"}));

    // Finishing saves the given entries as one more snapshot, labelled "final", before it packs:
    // two snapshots become three. The id and the counter stay readable afterwards, while
    // SessionDir() is cleared.
    recorder.FinishSession(Entries(3));
    EXPECT_FALSE(recorder.Active());
    EXPECT_TRUE(recorder.SessionDir().empty());
    EXPECT_EQ(recorder.SessionId(), id);
    EXPECT_EQ(recorder.SnapshotCounter(), 3u);
    const std::string archiveName = sessionDir.filename().string() + ".bz2";
    EXPECT_EQ(Names(root), std::vector<std::string>{archiveName});

    // An independent reader: bzcat and Python's json.tool.
    const CommandResult tool = RunCommand("bzcat '" + (root / archiveName).string() + "' | " +
                                   lumox::test::SystemPython() + " -m json.tool");
    ASSERT_EQ(tool.status, 0);
    const json archive = json::parse(tool.output);
    // Ties ReadArchive to the independent reader, so the later checks that use ReadArchive alone
    // rest on more than the project's own code.
    EXPECT_EQ(archive, ReadArchive(root / archiveName));
    EXPECT_EQ(archive["schema"], "simhist-archive/v1");
    const json& session = archive["session"];
    EXPECT_EQ(session["is_complete"], true);
    EXPECT_EQ(session["snapshot_count"], 3);
    EXPECT_TRUE(std::regex_match(session["ended_utc"].get<std::string>(), kStamp));
    ASSERT_EQ(archive["snapshots"].size(), 3u);
    EXPECT_EQ(archive["snapshots"][0]["dir_name"], first);
    EXPECT_EQ(archive["snapshots"][1]["dir_name"], second);
    const json& final = archive["snapshots"][2];
    EXPECT_EQ(final["dir_name"].get<std::string>().substr(0, 9), "snap_002_");
    EXPECT_EQ(final["meta"]["label"], "final");
    EXPECT_EQ(final["meta"]["is_final"], true);
    EXPECT_EQ(final["meta"]["index"], 2);
    EXPECT_EQ(final["values"]["entries"].size(), 3u);

    // Unpacked elsewhere and packed again: the same document.
    const fs::path copy = tmp / "copy" / sessionDir.filename();
    ASSERT_TRUE(UnpackSessionArchive(root / archiveName, copy));
    EXPECT_TRUE(InFileForm({copy / "session.json", copy / first / "values.json", copy / first / "meta.json"}));
    // With false as the last argument the packed directory stays in place, which the check for the
    // copy below relies on.
    ASSERT_TRUE(PackSessionArchive(copy, tmp / "again.bz2", false));
    EXPECT_EQ(ReadArchive(tmp / "again.bz2"), archive);
    EXPECT_TRUE(fs::exists(copy));
}

TEST(SimHistRecorder, RefusesASecondStartAndSnapshotsWhileIdle) {
    lumox::test::TempDir tmp;
    Recorder recorder(tmp.Path(), 50, 500);
    EXPECT_EQ(recorder.SaveSnapshot(Entries(1), "x"), "");
    recorder.FinishSession(Entries(1));  // nothing to finish
    EXPECT_TRUE(Names(tmp.Path()).empty());

    const std::string id = recorder.StartSession("one");
    ASSERT_FALSE(id.empty());
    const fs::path dir = recorder.SessionDir();
    // The raw text is kept to show that a refused second start does not rewrite the file of the
    // running session.
    const std::string before = ReadText(dir / "session.json");
    EXPECT_EQ(recorder.StartSession("two"), "");
    EXPECT_EQ(recorder.SessionId(), id);
    EXPECT_EQ(recorder.Label(), "one");
    EXPECT_EQ(recorder.SessionDir(), dir);
    EXPECT_EQ(ReadText(dir / "session.json"), before);
    EXPECT_EQ(Names(tmp.Path()).size(), 1u);
}

TEST(SimHistRecorder, AnUnwritableRootLeavesTheRecorderIdle) {
    lumox::test::TempDir tmp;
    // A plain file stands where a directory is needed, so creating the root fails even for a
    // superuser, whom missing permissions would not stop.
    const fs::path file = tmp.Write("plain-file", "x");
    Recorder recorder(file / "sim_history", 50, 500);
    EXPECT_EQ(recorder.StartSession("x"), "");
    EXPECT_FALSE(recorder.Active());
    EXPECT_TRUE(recorder.SessionDir().empty());
    EXPECT_EQ(recorder.SaveSnapshot(Entries(1), ""), "");
}

TEST(SimHistRecorder, AnEmptyLabelNamesTheSnapshotByItsCounter) {
    lumox::test::TempDir tmp;
    Recorder recorder(tmp.Path(), 50, 500);
    ASSERT_FALSE(recorder.StartSession("").empty());
    std::map<unsigned, std::string> labels;
    // Thirteen snapshots reach counter 12, which shows that the label is not padded with zeros as
    // the directory name is.
    for (unsigned i = 0; i < 13; ++i) {
        const std::string name = recorder.SaveSnapshot({}, "");
        ASSERT_FALSE(name.empty());
        labels[i] = ReadJson(recorder.SessionDir() / name / "meta.json")["label"];
    }
    EXPECT_EQ(labels[0], "snap_0");
    EXPECT_EQ(labels[12], "snap_12");
}

TEST(SimHistRecorder, StartRemovesTheOldestSessionsBeyondTheLimit) {
    struct Case {
        uint32_t maxSessions;
        // The old names expected to survive. The new session takes one place of the limit: limit 3
        // leaves room for two old ones, 5 for all four, 1 for none. Limit 0 removes nothing.
        std::vector<std::string> kept;
    };
    const std::vector<std::string> old = {"sess_20240101T000000_AAAAAAAA", "sess_20240101T000000_AAAAAAAA.bz2",
                                          "sess_20240102T000000_BBBBBBBB", "sess_20240102T000000_BBBBBBBB.bz2"};
    // Two finished sessions whose directories were not removed count as four candidates.
    for (const Case& c : {Case{3, {old[2], old[3]}}, Case{0, old}, Case{5, old}, Case{1, {}}}) {
        lumox::test::TempDir tmp;
        for (const std::string& name : old) {
            // The length is tested first because size() - 4 would wrap around on a shorter name
            // and substr would throw.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".bz2")
                tmp.Write(name, "BZh9");
            else
                tmp.Write(name + "/session.json", "{}");
        }
        tmp.Write("notes.txt", "kept");                 // not a session
        tmp.Write("sess_20230101T000000_CCCCCCCC.zip", "kept");  // neither directory nor archive
        Recorder recorder(tmp.Path(), c.maxSessions, 500);
        ASSERT_FALSE(recorder.StartSession("new").empty());
        std::vector<std::string> expected = c.kept;
        expected.push_back("notes.txt");
        expected.push_back("sess_20230101T000000_CCCCCCCC.zip");
        expected.push_back(recorder.SessionDir().filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(tmp.Path()), expected) << "limit " << c.maxSessions;
    }
}

TEST(SimHistRecorder, SnapshotLimitRemovesTheOldestAndZeroKeepsAll) {
    for (const uint32_t limit : {0u, 3u}) {
        lumox::test::TempDir tmp;
        Recorder recorder(tmp.Path(), 50, limit);
        ASSERT_FALSE(recorder.StartSession("").empty());
        tmp.Write(recorder.SessionDir().filename().string() + "/other/keep", "x");  // not a snapshot
        for (int i = 0; i < 6; ++i) ASSERT_FALSE(recorder.SaveSnapshot(Entries(1), "").empty());
        // Six snapshots have the counters 0 to 5; a limit of 3 leaves 3, 4 and 5.
        EXPECT_EQ(Counters(recorder.SessionDir()), limit == 0 ? Range(0, 5) : Range(3, 5)) << "limit " << limit;
        EXPECT_TRUE(fs::exists(recorder.SessionDir() / "other" / "keep"));
        // The count tells how many snapshots were saved, not how many are left, so it is 6 under
        // both limits.
        EXPECT_EQ(ReadJson(recorder.SessionDir() / "session.json")["snapshot_count"], 6);
    }
}

TEST(SimHistRecorder, PastTheThousandthSnapshotTheOldestAreStillRemoved) {
    // Three thousand files flushed to disk one by one take long on a disk; memory is enough here.
    const char* previous = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = previous != nullptr ? previous : "";
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    lumox::test::TempDir tmp;
    // Put back as soon as the directory exists, so that later tests in this process see the former
    // environment. A variable that was not set is removed again, since set but empty is a
    // different state.
    if (previous != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    Recorder recorder(tmp.Path(), 50, 500);
    ASSERT_FALSE(recorder.StartSession("long").empty());
    // The counter grows from three digits to four here. As text "snap_1000" sorts before
    // "snap_999", so a removal that went by name order would drop the newest snapshots instead of
    // the oldest.
    for (int i = 0; i < 1003; ++i) ASSERT_FALSE(recorder.SaveSnapshot({}, "").empty()) << i;
    // 1003 snapshots have the counters 0 to 1002; the last 500 of them start at 503.
    EXPECT_EQ(Counters(recorder.SessionDir()), Range(503, 1002));
    const fs::path dir = recorder.SessionDir();
    recorder.FinishSession({});
    const json archive = ReadArchive(tmp.Path() / (dir.filename().string() + ".bz2"));
    ASSERT_TRUE(archive.is_object());
    EXPECT_EQ(archive["snapshots"].size(), 500u);
    // The final snapshot is number 1004. It counts towards the limit as well, so one more old
    // snapshot goes and the archive still holds 500.
    EXPECT_EQ(archive["session"]["snapshot_count"], 1004);
}

TEST(SimHistRecorder, SessionIdsAreDistinctAcrossThreads) {
    std::vector<std::string> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        // No lock is needed: a thread appends to its own list only, and the lists are read after
        // the join.
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(NewSessionId());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& list : ids) {
        for (const std::string& id : list) {
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
            all.insert(id);
        }
    }
    // Four threads make 500 ids apiece. A duplicate would vanish in the set and leave fewer than
    // 2000.
    EXPECT_EQ(all.size(), 2000u);
}

TEST(SimHistRecorder, NamesFollowTheirPatterns) {
    // The directory name carries only the first eight characters of the session id.
    EXPECT_EQ(SessionDirName("20240101T120000", "0123456789ABCDEF0123456789ABCDEF"), "sess_20240101T120000_01234567");
    EXPECT_EQ(SnapshotDirName(7, "20240101T120000"), "snap_007_20240101T120000");
    EXPECT_EQ(SnapshotDirName(1234, "20240101T120000"), "snap_1234_20240101T120000");
    EXPECT_TRUE(std::regex_match(UtcStamp(), kStamp));
}
