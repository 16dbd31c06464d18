/*
 * Checks how a snapshot's values.json is read, patched and rewritten, against real files in
 * temporary directories. Most tests build a snapshot directory from literal JSON text, call
 * ReadSnapshotValues or PatchSnapshotValues on the directory, then look at the returned entries or
 * at the bytes left on disk. Three outcomes are kept apart: an unreadable file gives an empty list
 * or -1, a malformed element throws json::type_error, and a patch without a match gives 0. The
 * last test drives WriteJsonFile directly for its layout, its replacement of files and its
 * failures.
 */
#include "SimHistTestSupport.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace simhist;
using namespace simhist::test;
using nlohmann::json;

namespace {

// Returns the directory and not the file, because the read and patch functions take the snapshot
// directory and find values.json in it themselves.
fs::path Snapshot(const lumox::test::TempDir& tmp, const std::string& valuesText) {
    tmp.Write("snap_000_20240101T000000/values.json", valuesText);
    return tmp / "snap_000_20240101T000000";
}

// The elements are pasted in unchecked, so a caller can pass several separated by commas, or
// something that is no object, such as 5. The result has no white space, which the rewrite test
// relies on to tell the old text from the new.
std::string EntriesText(const std::string& elements) {
    return "{\"schema\":\"simhist/v1\",\"entries\":[" + elements + "]}";
}

}  // namespace

TEST(SimHistSnapshot, ReadsMissingMembersAndOtherTypesAsDocumented) {
    // The expected values stand in the order id, vtype, value, bits, ts_us, apply, assert.
    struct Case {
        const char* element;
        SnapshotEntry expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A missing "apply" reads as true, and a missing "assert" as the opposite of "apply", so the
    // second row expects assert true. Numbers are converted to the field's type: 4294967301 is
    // 2^32 + 5 and leaves 5 in the 32 bits, -1 becomes 4294967295, and 5.9 is cut to 5. For 1e30
    // the bits are 0 while the time stops at the largest int64_t. A null value is NaN, unlike a
    // missing one, which is 0.
    const std::vector<Case> cases = {
        {R"({"id":"AI_1"})", {"AI_1", "", 0.0, 0, 0, true, false}},
        {R"({"id":"AI_1","apply":false})", {"AI_1", "", 0.0, 0, 0, false, true}},
        {R"({"apply":true,"assert":true})", {"", "", 0.0, 0, 0, true, true}},
        {R"({"value":true,"bits":true,"ts_us":true})", {"", "", 1.0, 1, 1, true, false}},
        {R"({"value":7,"bits":4294967301,"ts_us":-5})", {"", "", 7.0, 5, -5, true, false}},
        {R"({"bits":5.9,"ts_us":12.7})", {"", "", 0.0, 5, 12, true, false}},
        {R"({"bits":-1})", {"", "", 0.0, 4294967295u, 0, true, false}},
        {R"({"bits":1e30,"ts_us":1e30})", {"", "", 0.0, 0, std::numeric_limits<int64_t>::max(), true, false}},
        {R"({"id":"AI_2","vtype":"AI","value":null})", {"AI_2", "AI", nan, 0, 0, true, false}},
        {R"({"id":"AI_3","unknown":[1,2],"value":-2.5})", {"AI_3", "", -2.5, 0, 0, true, false}},
    };
    for (const Case& c : cases) {
        lumox::test::TempDir tmp;
        const auto entries = ReadSnapshotValues(Snapshot(tmp, EntriesText(c.element)));
        // Must be fatal, since entries[0] is taken next.
        ASSERT_EQ(entries.size(), 1u) << c.element;
        const SnapshotEntry& e = entries[0];
        EXPECT_EQ(e.id, c.expected.id) << c.element;
        EXPECT_EQ(e.vtype, c.expected.vtype) << c.element;
        // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(c.expected.value))
            EXPECT_TRUE(std::isnan(e.value)) << c.element;
        else
            EXPECT_EQ(e.value, c.expected.value) << c.element;
        EXPECT_EQ(e.bits, c.expected.bits) << c.element;
        EXPECT_EQ(e.ts_us, c.expected.ts_us) << c.element;
        EXPECT_EQ(e.apply, c.expected.apply) << c.element;
        EXPECT_EQ(e.assert, c.expected.assert) << c.element;
    }
}

TEST(SimHistSnapshot, MalformedElementsRaiseTheJsonTypeError) {
    // Each pair holds an element and a part of the message expected from the JSON library.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"5", "cannot use value() with number"},
        {R"(["AI_1"])", "cannot use value() with array"},
        {R"({"id":5})", "type must be string, but is number"},
        {R"({"vtype":null})", "type must be string, but is null"},
        {R"({"value":"1.5"})", "type must be number, but is string"},
        {R"({"bits":"7"})", "type must be number, but is string"},
        {R"({"ts_us":null})", "type must be number, but is null"},
        {R"({"apply":1})", "type must be boolean, but is number"},
        {R"({"assert":"yes"})", "type must be boolean, but is string"},
    };
    for (const auto& [element, message] : cases) {
        lumox::test::TempDir tmp;
        // A good element comes first, so the cases also show that one bad element fails the whole
        // read instead of returning the entries before it.
        const fs::path dir = Snapshot(tmp, EntriesText(std::string(R"({"id":"AI_0"},)") + element));
        try {
            ReadSnapshotValues(dir);
            // Reached only when nothing was thrown. An exception of another type passes the catch
            // below and is reported by the test framework.
            ADD_FAILURE() << element << " read without error";
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << element << ": " << e.what();
        }
    }
    lumox::test::TempDir tmp;
    // A patch throws on such an element too; the -1 result is for files whose outer structure
    // cannot be used.
    EXPECT_THROW(PatchSnapshotValues(Snapshot(tmp, EntriesText("5")), {{"x", true, {}}}), json::type_error);
}

TEST(SimHistSnapshot, UnreadableFilesReadEmptyAndPatchToMinusOne) {
    // A null text means that no values.json is written at all.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"missing", nullptr},
        {"not JSON", "{\"entries\": ["},
        {"an array", "[1, 2]"},
        {"no entries", "{\"schema\":\"simhist/v1\"}"},
        {"entries not an array", "{\"entries\":{\"id\":\"x\"}}"},
    };
    for (const auto& [what, text] : cases) {
        lumox::test::TempDir tmp;
        const fs::path dir = tmp / "snap_000_x";
        // Created in every case, so that "missing" means a missing file in an existing directory.
        fs::create_directories(dir);
        if (text != nullptr) tmp.Write("snap_000_x/values.json", text);
        EXPECT_TRUE(ReadSnapshotValues(dir).empty()) << what;
        EXPECT_EQ(PatchSnapshotValues(dir, {{"x", true, false}}), -1) << what;
        // The unusable text must still be there byte for byte: a patch that answers -1 has not
        // replaced it.
        if (text != nullptr) {
            EXPECT_EQ(ReadText(dir / "values.json"), text) << what;
        }
    }
}

TEST(SimHistSnapshot, PatchChangesOnlyTheGivenFlagsOfMatchingEntries) {
    lumox::test::TempDir tmp;
    // AI_1 occurs twice, one element carries a member the snapshot type does not know, and the
    // last has no id.
    const fs::path dir = Snapshot(tmp, EntriesText(R"({"id":"AI_1","apply":true,"assert":false,"note":"kept"},)"
                                                   R"({"id":"DO_1","apply":false,"assert":false},)"
                                                   R"({"id":"AI_1","apply":true,"assert":false},)"
                                                   R"({"vtype":"AI"})"));
    const int changed = PatchSnapshotValues(dir, {{"AI_1", false, {}},   // overridden by the last patch of AI_1
                                                  {"DO_1", {}, true},
                                                  {"AI_1", {}, true},
                                                  {"nobody", false, false}});
    EXPECT_EQ(changed, 3);  // both AI_1 elements and DO_1
    const json after = ReadJson(dir / "values.json");
    // "apply" is still true although the first patch of AI_1 set it to false: the last patch for
    // an id replaces the earlier one whole, and its unset flag leaves the stored value alone.
    EXPECT_EQ(after["entries"][0], json({{"id", "AI_1"}, {"apply", true}, {"assert", true}, {"note", "kept"}}));
    EXPECT_EQ(after["entries"][1], json({{"id", "DO_1"}, {"apply", false}, {"assert", true}}));
    EXPECT_EQ(after["entries"][2]["assert"], true);
    // An element without an id matches no patch and gains no flags.
    EXPECT_EQ(after["entries"][3], json({{"vtype", "AI"}}));
    EXPECT_EQ(after["schema"], "simhist/v1");
    EXPECT_TRUE(InFileForm({dir / "values.json"}));
    EXPECT_FALSE(fs::exists(dir / "values.json.tmp"));
}

TEST(SimHistSnapshot, APatchThatMatchesNothingStillRewritesTheFile) {
    lumox::test::TempDir tmp;
    const std::string compact = EntriesText(R"({"id":"AI_1","apply":true})");
    const fs::path dir = Snapshot(tmp, compact);
    EXPECT_EQ(PatchSnapshotValues(dir, {{"AI_9", false, true}}), 0);
    // The text differs because the rewrite indents it; the next check shows that the content is
    // the same.
    EXPECT_NE(ReadText(dir / "values.json"), compact);
    EXPECT_EQ(ReadJson(dir / "values.json"), json::parse(compact));
}

TEST(SimHistSnapshot, APatchThatCannotBeWrittenAnswersMinusOneAndKeepsTheFile) {
    lumox::test::TempDir tmp;
    const std::string text = EntriesText(R"({"id":"AI_1"})");
    const fs::path dir = Snapshot(tmp, text);
    // A directory where the temporary file would go makes opening it fail. Its child keeps a plain
    // remove from clearing the way.
    fs::create_directories(dir / "values.json.tmp" / "in-the-way");
    EXPECT_EQ(PatchSnapshotValues(dir, {{"AI_1", false, {}}}), -1);
    EXPECT_EQ(ReadText(dir / "values.json"), text);
}

TEST(SimHistSnapshot, WriteJsonFileReplacesAtomicallyAndReportsFailure) {
    lumox::test::TempDir tmp;
    const fs::path file = tmp / "session.json";
    EXPECT_TRUE(WriteJsonFile(file, json{{"b", 1}, {"a", {1.5, nullptr}}}));
    // Members come out sorted, "a" before "b", whatever order they were given in.
    EXPECT_EQ(ReadText(file), "{\n  \"a\": [\n    1.5,\n    null\n  ],\n  \"b\": 1\n}");
    // JSON has no infinity, so it is written as null and the write still succeeds.
    EXPECT_TRUE(WriteJsonFile(file, json{{"x", std::numeric_limits<double>::infinity()}}));
    EXPECT_EQ(ReadText(file), "{\n  \"x\": null\n}");
    EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"session.json"});
    // The missing parent directory is not created; the write reports failure.
    EXPECT_FALSE(WriteJsonFile(tmp / "missing" / "session.json", json::object()));
    // A directory in the file's place: the rename fails and the temporary file goes.
    fs::create_directories(tmp / "taken" / "values.json" / "inside");
    EXPECT_FALSE(WriteJsonFile(tmp / "taken" / "values.json", json::object()));
    EXPECT_FALSE(fs::exists(tmp / "taken" / "values.json.tmp"));
    // Bytes that are not UTF-8 do not stop the write.
    EXPECT_TRUE(WriteJsonFile(file, json{{"id", std::string("AI_\xff")}}));
    // The byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(ReadJson(file)["id"], "AI_\xef\xbf\xbd");
}
