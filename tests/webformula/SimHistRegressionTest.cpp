// The regression runner on recorded sessions, with a host that stands for the web server: what
// it feeds in, what it compares against which tolerance, what it reports, and how an abort or a
// broken snapshot ends a session.
#include "SimHistTestSupport.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistRegression.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>

using namespace simhist;
using namespace simhist::test;
using nlohmann::json;

namespace {

// The web server as the runner sees it: the maps of web object ids to value ids, the latest
// values, and the messages the pages got (as JSON).
class HostDouble : public RegressionHost {
public:
    explicit HostDouble(fs::path root) : root_(std::move(root)) {}
    fs::path Root() const override { return root_; }
    bool AbortRequested() const override { return abort; }
    // Records the ids of all entries it is given, mapped or not, but changes a latest value only
    // for an id in valueIds. With drift 0.002 a fed-in 1.0 becomes 1.002, which stands for a
    // gateway that answers slightly off.
    void Inject(const std::vector<SnapshotEntry>& entries) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const SnapshotEntry& e : entries) {
            injected.push_back(e.id);
            // The gateway mirrors what it is fed: the value behind the web object takes it.
            if (const auto id = MappedId(e.id)) latest[*id] = e.value + drift;
        }
        // Raised before Inject returns, so the runner finds the abort at its next look at
        // AbortRequested.
        if (abortOnInject) abort = true;
    }
    std::optional<std::string> ValueIdOf(const std::string& id) override { return MappedId(id); }
    std::unordered_map<std::string, double> LatestValues() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++latestReads;
        return latest;
    }
    // write_json puts every leaf of a property tree out as a quoted string and an empty node as
    // "". That is why the tests compare with "true" or "2" rather than with booleans and numbers.
    void Broadcast(const boost::property_tree::ptree& message) override {
        std::ostringstream text;
        boost::property_tree::write_json(text, message, false);
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(json::parse(text.str()));
    }
    std::vector<json> Topic(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> found;
        for (const json& m : messages)
            if (m["topic"] == topic) found.push_back(m["data"]);
        return found;
    }

    // Read without the mutex, so a test must fill it before it calls Run and leave it alone until
    // Run returns.
    std::map<std::string, std::string> valueIds;  // web object id -> value id
    std::unordered_map<std::string, double> latest;
    double drift = 0;
    std::atomic<bool> abort{false};
    bool abortOnInject = false;
    std::vector<std::string> injected;
    std::vector<json> messages;
    int latestReads = 0;
    // Guards latest, injected, messages and latestReads inside the methods. The tests read
    // injected and latestReads directly, which they do only after Run has returned.
    std::mutex mutex;

private:
    // Must not take the mutex: Inject calls it with the mutex held, and a std::mutex cannot be
    // locked twice by the same thread.
    std::optional<std::string> MappedId(const std::string& id) const {
        const auto it = valueIds.find(id);
        if (it == valueIds.end()) return std::nullopt;
        return it->second;
    }
    fs::path root_;
};

SnapshotEntry Entry(const std::string& id, double value, bool apply, bool check) {
    SnapshotEntry e;
    e.id = id;
    e.vtype = "AI";
    e.value = value;
    e.apply = apply;
    e.assert = check;
    return e;
}

class SimHistRegressionTest : public ::testing::Test {
protected:
    // A finished session of the given snapshots (the recorder's "initial" first); its id.
    std::string Record(const std::vector<std::vector<SnapshotEntry>>& snapshots, bool keepDirectory = false) {
        // Both limits are 0, so nothing is removed and one test can record several sessions into
        // the same directory.
        Recorder recorder(dir_.Path(), 0, 0);
        const std::string id = recorder.StartSession("test");
        for (const auto& entries : snapshots) recorder.SaveSnapshot(entries, "step");
        // Leaves the session unfinished: its directory stays, no archive is made and there is no
        // "final" snapshot, so a test can still alter the files.
        if (keepDirectory) return id;
        // Adds an empty "final" snapshot, so a session recorded from two lists of entries has
        // three snapshots.
        recorder.FinishSession({});
        return id;
    }
    lumox::test::TempDir dir_;
};

}  // namespace

TEST_F(SimHistRegressionTest, ChecksTheAssertedEntriesWithinTheToleranceAfterFeedingTheAppliedOnesIn) {
    struct Case {
        const char* what;
        double drift;       // what the gateway adds to the fed-in value
        double epsilon;
        bool passes;
    };
    // The first case has a difference of 0 and a tolerance of 0 and passes, so a difference equal
    // to the tolerance is accepted. The last one shows that a tolerance of 0 gets no hidden slack.
    for (const Case& c : {Case{"exact", 0.0, 0.0, true}, Case{"1.0009 against 1.0", 0.0009, 0.001, true},
                          Case{"1.002 against 1.0", 0.002, 0.001, false}, Case{"epsilon 0, 1e-9 off", 1e-9, 0.0, false}}) {
        lumox::test::TempDir dir;
        Recorder recorder(dir.Path(), 0, 0);
        const std::string id = recorder.StartSession("epsilon");
        // The web object "W" is fed 1.0; "V", mirroring the same value, is checked against 1.0.
        recorder.SaveSnapshot({Entry("W", 1.0, true, false), Entry("V", 1.0, false, true)}, "one");
        recorder.FinishSession({});
        HostDouble host(dir.Path());
        // Both objects lead to the same value id, so feeding "W" sets what "V" is checked against.
        // With drift 0.002 the check sees 1.002 against 1.0, which is beyond 0.001.
        host.valueIds = {{"W", "AI_0_1_value"}, {"V", "AI_0_1_value"}};
        host.drift = c.drift;
        RegressionRunner(host, {id}, 0, c.epsilon).Run();

        const auto snaps = host.Topic("simhist_regression_snap_result");
        // "initial" is missing: this recorder saved none. One snapshot "one", then "final".
        ASSERT_EQ(snaps.size(), 2u) << c.what;
        EXPECT_EQ(snaps[0]["snap_label"], "one") << c.what;
        EXPECT_EQ(snaps[0]["pass"], c.passes ? "true" : "false") << c.what;
        ASSERT_TRUE(snaps[0]["checks"].is_array()) << c.what;
        EXPECT_EQ(snaps[0]["checks"][0]["id"], "V") << c.what;
        EXPECT_EQ(snaps[0]["checks"][0]["expected"], "1") << c.what;
        EXPECT_EQ(snaps[1]["checks"], "") << "no check record: an empty string";
        const auto session = host.Topic("simhist_regression_session_result");
        ASSERT_EQ(session.size(), 1u);
        // "ok" tells that the session ran through, "pass" that its checks held; a failed check
        // leaves "ok" true.
        EXPECT_EQ(session[0]["ok"], "true");
        EXPECT_EQ(session[0]["snaps_total"], "2");
        // The "final" snapshot has nothing to check and counts as passed, so one of two passes
        // even when "V" is off.
        EXPECT_EQ(session[0]["snaps_passed"], c.passes ? "2" : "1");
        EXPECT_EQ(session[0]["checks_total"], "1");
        EXPECT_EQ(session[0]["pass"], c.passes ? "true" : "false") << c.what;
        const auto done = host.Topic("simhist_regression_done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["sessions_total"], "1");
        EXPECT_EQ(done[0]["sessions_passed"], c.passes ? "1" : "0");
        EXPECT_EQ(done[0]["aborted"], "false");
        // The archive was unpacked for the run and is back, and its directory gone.
        EXPECT_EQ(ListSessionArchives(dir.Path()).size(), 1u) << c.what;
        EXPECT_TRUE(FindSessionDirectory(dir.Path(), id).empty()) << c.what;
    }
}

TEST_F(SimHistRegressionTest, AnAssertedEntryThatNoMapResolvesOrWithoutALatestValueFailsWithNan) {
    // One snapshot for either way to have no value: "unmapped" finds no value id, and "V" finds
    // one that the latest values lack.
    const std::string id = Record({{Entry("unmapped", 2.0, false, true)}, {Entry("V", 2.0, false, true)}});
    HostDouble host(dir_.Path());
    host.valueIds = {{"V", "AI_9_value"}};  // mapped, but no latest value under it
    RegressionRunner(host, {id}, 0, 0.001).Run();
    const auto snaps = host.Topic("simhist_regression_snap_result");
    ASSERT_EQ(snaps.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(snaps[i]["pass"], "false") << i;
        EXPECT_EQ(snaps[i]["checks"][0]["actual"], "nan") << i;
        EXPECT_EQ(snaps[i]["checks"][0]["pass"], "false") << i;
    }
    const auto session = host.Topic("simhist_regression_session_result");
    EXPECT_EQ(session[0]["checks_total"], "2");
    EXPECT_EQ(session[0]["checks_passed"], "0");
    EXPECT_EQ(session[0]["pass"], "false");
}

TEST_F(SimHistRegressionTest, AMalformedSnapshotEndsItsSessionWithAnErrorAndTheRunGoesOn) {
    const std::string broken = Record({{Entry("W", 1.0, true, false)}, {Entry("W", 2.0, true, false)}}, true);
    // The first snapshot's entries hold an element that is not an object.
    const fs::path session = FindSessionDirectory(dir_.Path(), broken);
    const auto records = ListSnapshotRecords(session);
    ASSERT_EQ(records.size(), 2u);
    // The text is valid JSON, so the error must come from reading the entry, not from parsing the
    // file. Since this is the first snapshot, the "W" of the second must not be fed in; the one
    // "W" counted below comes from the good session.
    WriteText(session / records[0].dirName / kValuesFile, R"({"entries":[1]})");
    const std::string good = Record({{Entry("W", 1.0, true, false)}});

    HostDouble host(dir_.Path());
    RegressionRunner(host, {broken, "nobody", good}, 0, 0.001).Run();
    const auto results = host.Topic("simhist_regression_session_result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["session_id"], broken);
    EXPECT_EQ(results[0]["ok"], "false");
    EXPECT_FALSE(results[0]["error"].get<std::string>().empty());
    EXPECT_EQ(results[0].count("snaps_total"), 0u);
    EXPECT_EQ(results[1]["error"], "session not found");
    EXPECT_EQ(results[2]["session_id"], good);
    EXPECT_EQ(results[2]["ok"], "true");
    // Nothing of the broken session was fed in after its error.
    EXPECT_EQ(std::count(host.injected.begin(), host.injected.end(), "W"), 1);
    // The broken session and the unknown id count as sessions too.
    EXPECT_EQ(host.Topic("simhist_regression_done")[0]["sessions_total"], "3");
}

TEST_F(SimHistRegressionTest, AnAbortDuringTheSettleWaitEndsTheRunBeforeTheValuesAreRead) {
    const std::string id = Record({{Entry("W", 1.0, true, false)}, {Entry("W", 2.0, true, false)}});
    HostDouble host(dir_.Path());
    host.abortOnInject = true;  // the abort comes while the runner waits
    const auto start = std::chrono::steady_clock::now();
    // The wait of 600000 ms is far beyond the 60 seconds allowed below, so the test passes only if
    // the abort cuts it short. The id is given twice to show that no further session starts after
    // an abort: one session result is expected, not two.
    RegressionRunner(host, {id, id}, 600000, 0.001).Run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the wait ends at the abort";
    EXPECT_EQ(host.latestReads, 0);
    EXPECT_TRUE(host.Topic("simhist_regression_snap_result").empty()) << "that snapshot is neither counted nor reported";
    const auto session = host.Topic("simhist_regression_session_result");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0]["snaps_total"], "0");
    EXPECT_EQ(session[0]["pass"], "false");
    const auto done = host.Topic("simhist_regression_done");
    EXPECT_EQ(done[0]["sessions_total"], "1");
    EXPECT_EQ(done[0]["aborted"], "true");
    EXPECT_EQ(ListSessionArchives(dir_.Path()).size(), 1u) << "packed back";
}

TEST_F(SimHistRegressionTest, TheSettleTimeIsWaitedAfterEachSnapshotAndBelowOneMillisecondNotAtAll) {
    const std::string id = Record({{Entry("W", 1.0, true, false)}, {Entry("W", 2.0, true, false)}});
    // One value between 0 and 1 and one below 0. A negative time turned into an unsigned one would
    // wait nearly without end and break the 30 second bound.
    for (double settle : {0.5, -20.0}) {
        HostDouble host(dir_.Path());
        const auto start = std::chrono::steady_clock::now();
        RegressionRunner(host, {id}, settle, 0.001).Run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << settle;
        EXPECT_EQ(host.Topic("simhist_regression_snap_result").size(), 3u) << settle;
    }
    HostDouble host(dir_.Path());
    const auto start = std::chrono::steady_clock::now();
    // The same id can be run again because a run packs the session back when it is done.
    RegressionRunner(host, {id}, 120, 0.001).Run();
    // Two recorded snapshots and the empty "final" one wait 120 ms each, at least 360 ms in all.
    // Only a lower bound is tested, as a busy machine can make the run longer but not shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 120));
}
