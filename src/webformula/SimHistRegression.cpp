/*
 * Replays recorded sessions through a host and reports whether the recorded values come out again.
 * Run resolves each id to a directory, unpacking an archive if no directory matches, and
 * RunSession takes the snapshots in index order: inject, wait, read the latest values, compare.
 * Results leave as broadcast messages per snapshot, per session and once at the end, with
 * SessionCounts carrying the tallies from RunSession back to Run. A session that was unpacked for
 * the replay is packed again afterwards. The host's abort flag is polled between steps, so a run
 * ends early without an exception.
 */
#include "webformula/SimHistRegression.h"

#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistSnapshot.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace simhist {

// A missing member and one of another type both give the empty string, so a damaged file does not
// raise a type error in the callers.
std::string TextMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool EndsWith(const std::string& name, const std::string& suffix) {
    // The size test must come first: for a name shorter than the suffix the subtraction would wrap
    // around and compare would throw.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<SnapshotRecord> ListSnapshotRecords(const fs::path& sessionDir) {
    std::vector<SnapshotRecord> records;
    for (const fs::path& dir : ListDirectories(sessionDir, kSnapshotPrefix)) {
        nlohmann::json meta;
        // A directory whose "meta.json" is missing, broken or not an object is left out; the other
        // snapshots are still listed.
        if (!ReadJsonFile(dir / kMetaFile, meta) || !meta.is_object()) continue;
        SnapshotRecord record;
        record.dirName = dir.filename().string();
        record.label = TextMember(meta, "label");
        record.timestampUtc = TextMember(meta, "timestamp_utc");
        const auto isFinal = meta.find("is_final");
        record.isFinal = isFinal != meta.end() && isFinal->is_boolean() && isFinal->get<bool>();
        const auto index = meta.find("index");
        if (index != meta.end() && index->is_number_integer()) {
            const int64_t n = index->get<int64_t>();
            // An index such as 3000000000 does not fit an int, so the record keeps its initial
            // index and is still listed.
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
                record.index = static_cast<int>(n);
        }
        records.push_back(std::move(record));
    }
    // Directory listing has no defined order, and the replay depends on the recorded one. Records
    // with equal indexes stay as they were listed.
    std::stable_sort(records.begin(), records.end(),
                     [](const SnapshotRecord& a, const SnapshotRecord& b) { return a.index < b.index; });
    return records;
}

// Matches by the id inside "session.json", because the directory name carries only its first eight
// characters. An empty path means not found.
fs::path FindSessionDirectory(const fs::path& root, const std::string& sessionId) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        nlohmann::json session;
        if (!ReadJsonFile(it->path() / kSessionFile, session) || !session.is_object()) continue;
        if (TextMember(session, "session_id") == sessionId) return it->path();
    }
    return {};
}

std::vector<fs::path> ListSessionArchives(const fs::path& root) {
    std::vector<fs::path> archives;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        const std::string name = it->path().filename().string();
        // The suffix test also passes over "….bz2.tmp" files left by an unfinished write.
        if (!it->is_regular_file(kind) || !StartsWith(name, kSessionPrefix) || !EndsWith(name, kArchiveSuffix)) continue;
        archives.push_back(it->path());
    }
    return archives;
}

// Archives are read one after another until one matches, so the cost grows with their number. The
// parsed document is returned with the path, which spares the caller a second decompression.
std::optional<FoundArchive> FindSessionArchive(const fs::path& root, const std::string& sessionId, std::string* refused) {
    for (const fs::path& archive : ListSessionArchives(root)) {
        std::string why;
        nlohmann::json document = ReadArchive(archive, &why);
        // Each refusal overwrites the one before, so the caller sees the last; it may be set even
        // when a later archive matches.
        if (!why.empty() && refused != nullptr) *refused = archive.filename().string() + ": " + why;
        if (!document.is_object()) continue;
        const auto session = document.find("session");
        if (session == document.end() || !session->is_object() || TextMember(*session, "session_id") != sessionId)
            continue;
        return FoundArchive{archive, std::move(document)};
    }
    return std::nullopt;
}

RegressionRunner::RegressionRunner(RegressionHost& host, std::vector<std::string> sessionIds, double settleMs,
                                   double epsilon)
    : host_(host), sessionIds_(std::move(sessionIds)), settleMs_(settleMs), epsilon_(epsilon) {}

// Wraps the data in the common envelope of type, topic and data. A property tree stores its values
// as text, which is why the flags are put as "true" and "false".
void RegressionRunner::Report(const std::string& topic, const ptree& data) {
    ptree message;
    message.put("type", "simulate");
    message.put("topic", topic);
    message.put_child("data", data);
    try {
        host_.Broadcast(message);
    } catch (const std::exception&) {
        // A page that cannot be reached misses the report; the run goes on.
    }
}

void RegressionRunner::Settle() const {
    // Negated on purpose: settleMs_ < 1 is false for NaN, which would then reach the integer cast
    // below, where it is undefined.
    if (!(settleMs_ >= 1)) return;  // below 1 ms, negative or not a number: no wait
    // The cap keeps the deadline representable: 1e12 ms are 1e18 ns, below the 64-bit limit of
    // about 9.2e18. Fractions are dropped, so 1.9 waits 1 ms.
    const double capped = std::min(settleMs_, 1e12);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(capped));
    // In slices, so that an abort does not wait out a long settle time.
    while (!host_.AbortRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // The last slice is cut to what remains: 50 ms are slept as about 20, 20 and 10.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// False means only that there is no directory to replay. Failed checks and an abort still return
// true, and the outcome is in counts, which keeps what was tallied so far if a host call throws.
bool RegressionRunner::RunSession(const std::string& id, const fs::path& sessionDir, SessionCounts& counts) {
    if (sessionDir.empty()) return false;
    for (const SnapshotRecord& record : ListSnapshotRecords(sessionDir)) {
        if (host_.AbortRequested()) break;
        const std::vector<SnapshotEntry> entries = ReadSnapshotValues(sessionDir / record.dirName);
        std::vector<SnapshotEntry> applied;
        std::vector<SnapshotEntry> asserted;
        for (const SnapshotEntry& entry : entries) {
            // apply wins: an entry with both flags is injected but not checked, and one with
            // neither is ignored.
            if (entry.apply)
                applied.push_back(entry);
            else if (entry.assert)
                asserted.push_back(entry);
        }
        host_.Inject(applied);
        Settle();
        // An abort may have cut the wait short, so this snapshot is neither counted nor reported.
        if (host_.AbortRequested()) break;
        // Read once after the wait, so that all checks of a snapshot compare against the same set
        // of values.
        const std::unordered_map<std::string, double> latest = host_.LatestValues();

        ++counts.snapsTotal;
        // Stays true when nothing is asserted: a snapshot that only applies values passes.
        bool snapshotPassed = true;
        ptree checks;
        for (const SnapshotEntry& entry : asserted) {
            ++counts.checksTotal;
            // NaN stands for "no value": an unresolved id or a missing row leaves it in place, and
            // the comparison below then fails.
            double actual = std::numeric_limits<double>::quiet_NaN();
            // An entry that no map resolves cannot be checked: it fails.
            if (const std::optional<std::string> valueId = host_.ValueIdOf(entry.id)) {
                const auto row = latest.find(*valueId);
                if (row != latest.end()) actual = row->second;
            }
            // The limit itself passes: with an epsilon of 0.5 and 10 expected, 10.5 passes and
            // 10.75 fails. Two equal infinities fail, since their difference is NaN.
            const bool passed = std::fabs(actual - entry.value) <= epsilon_;  // false with a NaN
            if (passed)
                ++counts.checksPassed;
            else
                snapshotPassed = false;
            ptree check;
            check.put("id", entry.id);
            check.put("vtype", entry.vtype);
            check.put("expected", entry.value);
            check.put("actual", actual);
            check.put("pass", passed ? "true" : "false");
            // Children with an empty key are how a property tree represents the elements of an
            // array.
            checks.push_back({"", check});
        }
        if (snapshotPassed) ++counts.snapsPassed;
        ptree data;
        data.put("session_id", id);
        data.put("snap_index", record.index);
        data.put("snap_label", record.label);
        data.put("pass", snapshotPassed ? "true" : "false");
        data.put_child("checks", checks);
        Report("simhist_regression_snap_result", data);
    }
    return true;
}

void RegressionRunner::Run() {
    unsigned sessionsTotal = 0;
    unsigned sessionsPassed = 0;
    const fs::path root = host_.Root();
    for (const std::string& id : sessionIds_) {
        if (host_.AbortRequested()) break;
        // Counted once started, so after an abort the total can be lower than the number of ids
        // given.
        ++sessionsTotal;
        fs::path sessionDir;
        fs::path unpacked;
        SessionCounts counts;
        std::string error;
        // Errors are caught per session: one that throws is reported with its message, and the
        // next id is still tried.
        try {
            sessionDir = FindSessionDirectory(root, id);
            if (sessionDir.empty()) {
                // Only the first matching archive is tried.
                if (const std::optional<FoundArchive> found = FindSessionArchive(root, id)) {
                    // stem drops only ".bz2", which gives back the directory name the archive was
                    // packed from; packing it later yields the same archive name.
                    const fs::path target = root / found->file.stem();
                    try {
                        // If unpacking fails or throws, sessionDir stays empty and the session is
                        // reported as not found, with its archive still in place.
                        if (UnpackSessionDocument(found->document, target)) {
                            std::error_code ignored;
                            // Removed only once the directory is fully written, so the session
                            // does not exist twice under the root.
                            fs::remove(found->file, ignored);
                            sessionDir = target;
                            // Remembers that the directory was made here; one that existed before
                            // the run is not packed below.
                            unpacked = target;
                        }
                    } catch (const std::exception&) {
                    }
                }
            }
            // The early continue skips no packing: RunSession returns false only for an empty
            // path, and then nothing was unpacked.
            if (!RunSession(id, sessionDir, counts)) {
                ptree data;
                data.put("session_id", id);
                data.put("ok", "false");
                data.put("error", "session not found");
                Report("simhist_regression_session_result", data);
                continue;
            }
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "error";
        } catch (...) {
            error = "unknown error";
        }
        std::error_code ec;
        // Outside the try block above, so the session is packed again even when its replay threw.
        // If packing returns false, the directory stays and FindSessionDirectory finds it next
        // time.
        if (!unpacked.empty() && fs::exists(unpacked, ec)) {
            try {
                PackSessionArchive(unpacked, root / (unpacked.filename().string() + kArchiveSuffix), true);
            } catch (const std::exception&) {
            }
        }
        ptree data;
        data.put("session_id", id);
        if (!error.empty()) {
            data.put("ok", "false");
            data.put("error", error);
        } else {
            // Without the first condition a session with no replayed snapshot would pass, as 0
            // equals 0.
            const bool passed = counts.snapsTotal >= 1 && counts.snapsTotal == counts.snapsPassed;
            if (passed) ++sessionsPassed;
            data.put("ok", "true");
            data.put("snaps_total", counts.snapsTotal);
            data.put("snaps_passed", counts.snapsPassed);
            data.put("checks_total", counts.checksTotal);
            data.put("checks_passed", counts.checksPassed);
            data.put("pass", passed ? "true" : "false");
        }
        Report("simhist_regression_session_result", data);
    }
    // Sent after an abort too, so listeners get an end message. Sessions that were not found or
    // threw are in the total but not among the passed.
    ptree done;
    done.put("sessions_total", sessionsTotal);
    done.put("sessions_passed", sessionsPassed);
    done.put("aborted", host_.AbortRequested() ? "true" : "false");
    Report("simhist_regression_done", done);
}

}  // namespace simhist
