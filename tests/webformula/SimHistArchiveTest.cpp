/*
 * Tests how session archives are read, unpacked and packed, using archives from a Python peer,
 * session directories written by hand and a session made by the recorder. The peer's archives are
 * made once and shared by the fixture's tests, which only read them and unpack into temporary
 * directories of their own. Failures matter as much as successes here: the tests pin down whether
 * a bad archive reads as null, returns false or throws, and what is left on disk afterwards.
 * Packed output is checked by reading it back and by comparing it with the bzip2 tool and library.
 */
#include "SimHistTestSupport.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistSnapshot.h"

#include <bzlib.h>
#include <gtest/gtest.h>

using namespace simhist;
using namespace simhist::test;
using nlohmann::json;

namespace {

// Archives written by the Python peer, made once for all tests of this file.
class SimHistPeerArchives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new lumox::test::TempDir();
        const CommandResult made = RunCommand(PeerCommand("make '" + (dir_->Path() / "peer").string() + "'"));
        ASSERT_EQ(made.status, 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path Archive(const std::string& name) { return dir_->Path() / "peer" / name; }
    // Static because the suite's set-up and tear-down run without a fixture object. It is null
    // outside those two calls, so Archive may only be used from within the suite's tests.
    static lumox::test::TempDir* dir_;
};
lumox::test::TempDir* SimHistPeerArchives::dir_ = nullptr;

// What UnpackSessionArchive is expected to do: return true, return false, or throw. RangeError
// accepts a json exception that is not a type_error; the expected message narrows it down.
enum class Unpack { Ok, False, TypeError, RangeError };

// Reading and unpacking are judged apart, because a document can read well and still not unpack:
// "wrongschema.bz2" gives a document but unpacks to false. The message is set only for rows that
// expect a throw, and is null otherwise.
struct ArchiveCase {
    const char* name;
    bool readsNull;
    Unpack unpack;
    const char* message;  // part of the raised error's text
};

// Everything below `area` but `dest` must stay untouched.
void ExpectNothingOutside(const fs::path& area, const char* name) {
    // Compares the whole listing, so it fails on an extra entry beside "dest" and also if "dest"
    // itself is gone.
    EXPECT_EQ(Names(area), std::vector<std::string>{"dest"}) << name;
    // The listing of the area cannot show a write to an absolute path, so this one is looked for
    // separately.
    EXPECT_FALSE(fs::exists("/tmp/snap_abs")) << name;
}

}  // namespace

// Three kinds of refusal show in the rows. "notjson.bz2" reads as null and unpacks to false;
// "noschema.bz2" reads as a document but unpacks to false; "onlyschema.bz2" gets past the schema
// check and then throws because "session" is not found.
TEST_F(SimHistPeerArchives, UnpackAndRefuseAsDocumentedWithoutWritingOutsideTheDestination) {
    const std::vector<ArchiveCase> cases = {
        {"good.bz2", false, Unpack::Ok, nullptr},
        {"nosnapshots.bz2", false, Unpack::RangeError, "key 'snapshots' not found"},
        {"empty.bz2", true, Unpack::False, nullptr},
        {"notbzip2.bz2", true, Unpack::False, nullptr},
        {"notjson.bz2", true, Unpack::False, nullptr},
        {"trailing.bz2", true, Unpack::False, nullptr},
        {"truncated.bz2", true, Unpack::False, nullptr},
        {"missing.bz2", true, Unpack::False, nullptr},
        {"wrongschema.bz2", false, Unpack::False, nullptr},
        {"noschema.bz2", false, Unpack::False, nullptr},
        {"emptyobject.bz2", false, Unpack::False, nullptr},
        {"emptyarray.bz2", false, Unpack::False, nullptr},
        {"text.bz2", false, Unpack::TypeError, "cannot use value() with string"},
        {"onlyschema.bz2", false, Unpack::RangeError, "key 'session' not found"},
        {"traversal.bz2", false, Unpack::False, nullptr},
        {"dotdotslash.bz2", false, Unpack::False, nullptr},
        {"absolute.bz2", false, Unpack::False, nullptr},
        {"emptyname.bz2", false, Unpack::False, nullptr},
        {"nometa.bz2", false, Unpack::RangeError, "key 'meta' not found"},
        {"snapnotobject.bz2", false, Unpack::TypeError, "cannot use value() with number"},
    };
    for (const ArchiveCase& c : cases) {
        // A fresh directory for each row, so files left by one archive cannot hide or cause a
        // failure in the next.
        lumox::test::TempDir tmp;
        const fs::path area = tmp / "area";
        const fs::path dest = area / "dest";
        // Made in advance, so the area lists exactly "dest" even for archives that are refused
        // before anything is written.
        fs::create_directories(dest);
        const json doc = ReadArchive(Archive(c.name));
        EXPECT_EQ(doc.is_null(), c.readsNull) << c.name;
        switch (c.unpack) {
            case Unpack::Ok:
                EXPECT_TRUE(UnpackSessionArchive(Archive(c.name), dest)) << c.name;
                break;
            case Unpack::False:
                EXPECT_FALSE(UnpackSessionArchive(Archive(c.name), dest)) << c.name;
                break;
            case Unpack::TypeError:
            case Unpack::RangeError:
                // An exception that is not a json::exception passes this handler and fails the
                // test through GoogleTest.
                try {
                    UnpackSessionArchive(Archive(c.name), dest);
                    ADD_FAILURE() << c.name << " unpacked without error";
                } catch (const json::exception& e) {
                    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
                    // Both sides must agree: a TypeError row needs a type_error, and a RangeError
                    // row must not get one.
                    EXPECT_EQ(c.unpack == Unpack::TypeError, dynamic_cast<const json::type_error*>(&e) != nullptr)
                        << c.name;
                }
                break;
        }
        // Runs after refusals and throws too, since an unpack that stops halfway may already have
        // written files.
        ExpectNothingOutside(area, c.name);
    }
}

TEST_F(SimHistPeerArchives, APythonArchiveUnpacksToItsFilesWithUnknownMembersKept) {
    lumox::test::TempDir tmp;
    const fs::path dest = tmp / "sess_20240101T000000_01234567";
    ASSERT_TRUE(UnpackSessionArchive(Archive("good.bz2"), dest));
    EXPECT_EQ(Names(dest), (std::vector<std::string>{"session.json", "snap_000_20240101T000000", "snap_001_20240101T000100"}));
    const json session = ReadJson(dest / "session.json");
    EXPECT_EQ(session["label"], "Pumpe Süd ✓");
    EXPECT_EQ(session["operator"]["name"], "night shift");
    const fs::path first = dest / "snap_000_20240101T000000";
    EXPECT_EQ(ReadJson(first / "values.json")["comment"], "kept through unpack");
    EXPECT_EQ(ReadJson(dest / "snap_001_20240101T000100" / "meta.json")["label"], "after trip");
    EXPECT_TRUE(InFileForm({dest / "session.json", first / "meta.json", first / "values.json"}));

    const auto entries = ReadSnapshotValues(first);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "AI_1");
    EXPECT_EQ(entries[0].value, 12.5);
    EXPECT_EQ(entries[0].ts_us, 1700000000000000);
    EXPECT_FALSE(entries[1].apply);

    // Packed again, the document is the one Python wrote.
    ASSERT_TRUE(PackSessionArchive(dest, tmp / "again.bz2", true));
    // The last argument of PackSessionArchive, true here, has the session directory removed once
    // the archive is written.
    EXPECT_FALSE(fs::exists(dest));
    // Compares parsed documents, not bytes, so spacing and member order do not count, but a member
    // lost on the way through the files would show.
    EXPECT_EQ(ReadArchive(tmp / "again.bz2"), ReadArchive(Archive("good.bz2")));
}

TEST_F(SimHistPeerArchives, AStoppedUnpackKeepsWhatItWroteInsideTheDestination) {
    lumox::test::TempDir tmp;
    const fs::path dest = tmp / "area" / "dest";
    // Neither "area" nor "dest" exists yet; unpacking creates both.
    EXPECT_FALSE(UnpackSessionArchive(Archive("traversal.bz2"), dest));
    // Nothing is rolled back: the snapshot written before the refused one stays, although the call
    // returned false. Callers that want all or nothing have to remove the destination themselves.
    EXPECT_TRUE(fs::exists(dest / "snap_000_20240101T000000" / "values.json"));
    // Where a path that climbs one level up from "dest" would land.
    EXPECT_FALSE(fs::exists(tmp / "area" / "x"));

    lumox::test::TempDir other;
    const fs::path partial = other / "dest";
    EXPECT_THROW(UnpackSessionArchive(Archive("onlyschema.bz2"), partial), json::out_of_range);
    EXPECT_TRUE(fs::is_directory(partial));  // made before "session" was looked up
}

TEST_F(SimHistPeerArchives, AnArchiveThatExpandsFarMoreThanThreeHundredTwentyTimesReads) {
    const json doc = ReadArchive(Archive("expanding.bz2"));
    ASSERT_TRUE(doc.is_object());
    const std::string label = doc["session"]["label"];
    EXPECT_EQ(label.size(), 8u << 20);
    // The label has 8388608 characters, so the archive must be no larger than 26214 bytes for this
    // to hold. The label is only part of the text, so the whole expands even further.
    EXPECT_GT(label.size(), 320 * fs::file_size(Archive("expanding.bz2")));
}

// The steps build on one session directory and one archive path, so their order matters: each adds
// files or damages some, and later steps compare with the archive an earlier one left.
TEST(SimHistArchive, PacksOnlySnapshotsWithMetaAndFailsOnUnreadableValues) {
    lumox::test::TempDir tmp;
    const fs::path session = tmp / "sess_20240101T000000_01234567";
    tmp.Write("sess_20240101T000000_01234567/session.json", R"({"session_id":"0123","started_utc":"20240101T000000"})");
    const fs::path archive = tmp / "sess_20240101T000000_01234567.bz2";

    // Only "session.json": an empty list of snapshots, and unpacking recreates just that file.
    ASSERT_TRUE(PackSessionArchive(session, archive, false));
    EXPECT_EQ(ReadArchive(archive)["snapshots"], json::array());
    const fs::path copy = tmp / "copy";
    ASSERT_TRUE(UnpackSessionArchive(archive, copy));
    EXPECT_EQ(Names(copy), std::vector<std::string>{"session.json"});

    // A snapshot directory without "meta.json" is left out; other names are not snapshots.
    tmp.Write("sess_20240101T000000_01234567/snap_001_20240101T000001/values.json", R"({"entries":[]})");
    // Of the three subdirectories only this one has both a snapshot's name and a "meta.json":
    // "snap_001" lacks the file and "other" lacks the name. Hence the single snapshot expected
    // below.
    tmp.Write("sess_20240101T000000_01234567/snap_000_20240101T000000/meta.json", R"({"index":0})");
    tmp.Write("sess_20240101T000000_01234567/snap_000_20240101T000000/values.json", R"({"entries":[{"id":"a"}]})");
    tmp.Write("sess_20240101T000000_01234567/other/meta.json", R"({"index":5})");
    ASSERT_TRUE(PackSessionArchive(session, archive, false));
    const json doc = ReadArchive(archive);
    ASSERT_EQ(doc["snapshots"].size(), 1u);
    EXPECT_EQ(doc["snapshots"][0]["dir_name"], "snap_000_20240101T000000");
    EXPECT_EQ(doc["snapshots"][0]["values"]["entries"][0]["id"], "a");
    // Kept to show that the failed attempts below leave the archive unchanged byte for byte.
    const std::string packed = ReadText(archive);

    // "meta.json" without a readable "values.json": nothing is written, the old archive stays.
    tmp.Write("sess_20240101T000000_01234567/snap_002_20240101T000002/meta.json", R"({"index":2})");
    // Cut off in the middle of the array, so the file exists but does not parse. That fails the
    // whole pack, unlike a missing "meta.json", which merely skips the directory.
    tmp.Write("sess_20240101T000000_01234567/snap_002_20240101T000002/values.json", R"({"entries":[)");
    // Asks for the directory to be removed, so the checks below also show that a failed pack
    // deletes no source files.
    EXPECT_FALSE(PackSessionArchive(session, archive, true));
    EXPECT_EQ(ReadText(archive), packed);
    EXPECT_TRUE(fs::exists(session / "session.json"));
    EXPECT_FALSE(fs::exists(tmp / "sess_20240101T000000_01234567.bz2.tmp"));

    // Without a readable "session.json" nothing is packed.
    tmp.Write("sess_20240101T000000_01234567/session.json", "{");
    // Takes away the snapshot that already made packing fail, so the damaged "session.json" is the
    // only cause left.
    fs::remove_all(session / "snap_002_20240101T000002");
    EXPECT_FALSE(PackSessionArchive(session, archive, true));
    EXPECT_EQ(ReadText(archive), packed);
}

// An archive comes from outside (the upload): its text, and the files unpacked from it, are no
// deeper than any JSON text read from outside may nest, or they read as nothing.
TEST(SimHistArchive, ADocumentNestedBeyondTheBoundOfOutsideJsonReadsAsNothing) {
    lumox::test::TempDir tmp;
    // Builds an otherwise valid archive whose "deep" member is `depth` arrays, one inside the
    // other. Four levels already enclose them (document, snapshots, snapshot, values), so a depth
    // of 100 nests 104 levels in all.
    const auto archiveOf = [&](std::size_t depth, const std::string& name) {
        const std::string text =
            R"({"schema":"simhist-archive/v1","session":{"session_id":"0123","started_utc":"20240101T000000"},)"
            R"("snapshots":[{"dir_name":"snap_000_20240101T000000","meta":{"index":0},"values":{"deep":)" +
            std::string(depth, '[') + std::string(depth, ']') + "}}]}";
        // Room for the worst case, as bzip2 can make text that does not compress slightly longer:
        // 100 bytes of text would get 100 + 2 + 600 = 702.
        std::vector<char> packed(text.size() + text.size() / 50 + 600);
        // Goes in as the buffer's capacity and comes back as the compressed length, which is why
        // the file is written from `size` and not from the vector's size.
        unsigned int size = static_cast<unsigned int>(packed.size());
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(text.data()),
                                           static_cast<unsigned int>(text.size()), 9, 0, 0),
                  BZ_OK);
        tmp.Write(name, std::string(packed.data(), size));
        return tmp / name;
    };
    // The brackets are balanced, so depth alone makes this read as null. The two depths only
    // bracket the bound and do not fix its exact value.
    EXPECT_TRUE(ReadArchive(archiveOf(40000, "deep.bz2")).is_null());
    const json shallow = ReadArchive(archiveOf(100, "shallow.bz2"));
    ASSERT_TRUE(shallow.is_object());
    EXPECT_EQ(shallow["snapshots"][0]["meta"]["index"], 0);

    json document;
    // The same rule for a plain file, because unpacked files are read back through ReadJsonFile
    // and not through ReadArchive.
    tmp.Write("deep.json", "{\"entries\":" + std::string(40000, '[') + std::string(40000, ']') + "}");
    EXPECT_FALSE(ReadJsonFile(tmp / "deep.json", document));
    tmp.Write("shallow.json", "{\"entries\":[[[]]]}");
    EXPECT_TRUE(ReadJsonFile(tmp / "shallow.json", document));
    // The outermost array holds one element, the array nested inside it.
    EXPECT_EQ(document["entries"].size(), 1u);
}

TEST(SimHistArchive, PackWritesCompactSortedJsonThatBzcatReads) {
    lumox::test::TempDir tmp;
    Recorder recorder(tmp.Path(), 50, 500);
    ASSERT_FALSE(recorder.StartSession("compact").empty());
    // More than one 900 kB block of text.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(recorder.SaveSnapshot(Entries(1000, i), "").empty());
    const fs::path archive = tmp / "live.bz2";
    // The session has not been ended, so "ended_utc" is still empty in the text checked below, and
    // the directory is kept because the last argument is false.
    ASSERT_TRUE(PackSessionArchive(recorder.SessionDir(), archive, false));
    const CommandResult text = RunCommand("bzcat '" + archive.string() + "'");
    ASSERT_EQ(text.status, 0);
    // Parsing the text and writing it again must give the same characters, which fails if members
    // are out of order or spaced differently from what ArchiveText writes.
    EXPECT_EQ(text.output, ArchiveText(json::parse(text.output)));
    EXPECT_GT(text.output.size(), 1000000u);
    // This also requires that no string in the session contains a blank; the labels used here are
    // "compact" and the empty one.
    EXPECT_EQ(text.output.find_first_of(" \n"), std::string::npos);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(text.output.rfind("{\"schema\":\"simhist-archive/v1\",\"session\":{\"ended_utc\":\"\",", 0), 0u);
    EXPECT_TRUE(fs::exists(recorder.SessionDir()));

    // The very bytes of compressing the whole text at once with block size 9.
    std::vector<char> whole(text.output.size() + text.output.size() / 50 + 600);
    unsigned int size = static_cast<unsigned int>(whole.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(whole.data(), &size, const_cast<char*>(text.output.data()),
                                       static_cast<unsigned int>(text.output.size()), 9, 0, 0),
              BZ_OK);
    // `size` now holds the compressed length, so the unused rest of the buffer is left out of the
    // comparison.
    EXPECT_EQ(ReadText(archive), std::string(whole.data(), size));
}
