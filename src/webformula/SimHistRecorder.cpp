/*
 * Keeps one recorded session on disk as it grows. Starting a session makes its directory and
 * prunes older sessions; each snapshot adds a numbered directory, refreshes the session file and
 * prunes older snapshots; finishing saves a last snapshot, marks the session complete and packs
 * the directory. active_ gates these steps, while sessionDir_ and snapshotCounter_ tell them where
 * to write and under which number.
 */
#include "webformula/SimHistRecorder.h"

#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace simhist {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json EntriesDocument(const std::vector<SnapshotEntry>& entries) {
    // Made an array explicitly, so that no entries are written as [] and not as null.
    json list = json::array();
    for (const SnapshotEntry& e : entries) {
        list.push_back({{"apply", e.apply},
                        {"assert", e.assert},
                        {"bits", e.bits},
                        {"id", e.id},
                        {"ts_us", e.ts_us},
                        {"value", e.value},
                        {"vtype", e.vtype}});
    }
    return {{"entries", std::move(list)}, {"schema", kSchema}};
}

// The counter in "snap_<counter>_<stamp>"; names without one sort after every numbered
// snapshot, as their names would.
uint64_t SnapshotOrder(const fs::path& dir) {
    const std::string name = dir.filename().string();
    const std::size_t start = std::char_traits<char>::length(kSnapshotPrefix);
    // Stops after 19 digits because even 19 nines fit in 64 bits, so the conversion cannot
    // overflow. "snap_007_…" gives 7.
    std::size_t end = start;
    while (end < name.size() && end - start < 19 && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == start) return std::numeric_limits<uint64_t>::max();
    return std::strtoull(name.substr(start, end - start).c_str(), nullptr, 10);
}

// Best effort: what cannot be deleted stays and is a candidate again at the next pruning.
void RemoveAll(const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

}  // namespace

Recorder::Recorder(fs::path root, uint32_t maxSessions, uint32_t maxSnapshots)
    : root_(std::move(root)), maxSessions_(maxSessions), maxSnapshots_(maxSnapshots) {}

std::string Recorder::StartSession(const std::string& label) {
    if (active_) return {};
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return {};
    sessionId_ = NewSessionId();
    label_ = label;
    startedUtc_ = UtcStamp();
    snapshotCounter_ = 0;
    sessionDir_ = root_ / SessionDirName(startedUtc_, sessionId_);
    fs::create_directories(sessionDir_, ec);
    if (ec) {
        // Cleared so that the accessors do not name a session that never began.
        sessionId_.clear();
        sessionDir_.clear();
        return {};
    }
    active_ = true;
    WriteSessionFile(false, "");
    // Runs after sessionDir_ is set, because that is how the new session is kept out of the
    // candidates.
    PruneSessions();
    return sessionId_;
}

std::string Recorder::SaveSnapshot(const std::vector<SnapshotEntry>& entries, const std::string& label, bool isFinal) {
    if (!active_) return {};
    const std::string name = SnapshotDirName(snapshotCounter_, UtcStamp());
    const fs::path dir = sessionDir_ / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return {};
    // The values go first: readers take a directory as a snapshot by its "meta.json", so one left
    // without it by a failure here is passed over.
    if (!WriteJsonFile(dir / kValuesFile, EntriesDocument(entries))) return {};
    // An empty label becomes the prefix and the plain counter, "snap_7", without the zero padding
    // of the directory name.
    const json meta = {{"index", snapshotCounter_},
                       {"is_final", isFinal},
                       {"label", label.empty() ? kSnapshotPrefix + std::to_string(snapshotCounter_) : label},
                       {"schema", kSchema},
                       {"session_id", sessionId_},
                       {"timestamp_utc", UtcStamp()}};
    if (!WriteJsonFile(dir / kMetaFile, meta)) return {};
    // Raised before the session file is rewritten, so "snapshot_count" includes this snapshot.
    // Pruning does not lower it: it counts snapshots written, not kept.
    ++snapshotCounter_;
    WriteSessionFile(false, "");
    PruneSnapshots();
    return name;
}

void Recorder::FinishSession(const std::vector<SnapshotEntry>& entries) {
    if (!active_) return;
    // Needs active_ still set, or SaveSnapshot would refuse.
    SaveSnapshot(entries, "final", true);
    WriteSessionFile(true, UtcStamp());
    active_ = false;
    fs::path archive = root_ / sessionDir_.filename();
    archive += kArchiveSuffix;
    // Comes after the session file is marked complete, so the archive carries that state. If
    // packing returns false, the directory remains and still counts as a session in later pruning.
    PackSessionArchive(sessionDir_, archive, true);
    sessionDir_.clear();
}

bool Recorder::WriteSessionFile(bool isComplete, const std::string& endedUtc) {
    const json session = {{"ended_utc", endedUtc},
                          {"is_complete", isComplete},
                          {"label", label_},
                          {"schema", kSchema},
                          {"session_id", sessionId_},
                          {"snapshot_count", snapshotCounter_},
                          {"started_utc", startedUtc_}};
    return WriteJsonFile(sessionDir_ / kSessionFile, session);
}

void Recorder::PruneSessions() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!StartsWith(name, kSessionPrefix)) continue;
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            // Both paths are root_ joined with a name, so plain comparison recognises the recorded
            // session.
            if (it->path() != sessionDir_) candidates.push_back(it->path());
        } else if (it->is_regular_file(typeError) && name.size() >= 4 &&
                   name.compare(name.size() - 4, 4, kArchiveSuffix) == 0) {
            candidates.push_back(it->path());
        }
    }
    if (maxSessions_ == 0 || candidates.size() < maxSessions_) return;
    // After the common prefix the names start with the UTC stamp, so name order is age order;
    // within one second the id digits decide.
    std::sort(candidates.begin(), candidates.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    // The extra one leaves room for the recorded session, which is not a candidate: with a limit
    // of 5 and 5 candidates, one goes, and 4 plus the recorded one remain.
    const std::size_t excess = candidates.size() - maxSessions_ + 1;
    for (std::size_t i = 0; i < excess; ++i) RemoveAll(candidates[i]);
}

void Recorder::PruneSnapshots() {
    if (!active_ || maxSnapshots_ == 0) return;
    std::vector<fs::path> candidates = ListDirectories(sessionDir_, kSnapshotPrefix);
    if (candidates.size() <= maxSnapshots_) return;
    // By counter, not by name: "snap_1000_…" sorts before "snap_999_…" by name.
    std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
        const uint64_t orderA = SnapshotOrder(a);
        const uint64_t orderB = SnapshotOrder(b);
        return orderA != orderB ? orderA < orderB : a.native() < b.native();
    });
    // No extra one here, since the newest snapshot is itself a candidate: 12 directories with a
    // limit of 10 lose 2.
    const std::size_t excess = candidates.size() - maxSnapshots_;
    for (std::size_t i = 0; i < excess; ++i) RemoveAll(candidates[i]);
}

}  // namespace simhist
