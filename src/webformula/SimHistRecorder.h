#pragma once
// The simulation history recorder: one session at a time under a root directory, each snapshot
// a directory of "values.json" and "meta.json", a finished session packed into an archive.
// It has no lock of its own: its owner serialises the calls.
#include "webformula/SimHistTypes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simhist {

class Recorder {
public:
    // An idle recorder. maxSessions: sessions (directories and archives) kept under the root,
    // 0 keeps all; maxSnapshots: snapshot directories kept in the recorded session, 0 keeps all.
    Recorder(std::filesystem::path root, uint32_t maxSessions, uint32_t maxSnapshots);

    // Starts a session and returns its id; empty when one is recording already or its
    // directory cannot be made (the recorder stays idle).
    std::string StartSession(const std::string& label);

    // Writes one snapshot of the recorded session and returns its directory's name (not the
    // path); empty when nothing is recorded or a file cannot be written (the counter then
    // stays, so the next snapshot takes the same number).
    std::string SaveSnapshot(const std::vector<SnapshotEntry>& entries, const std::string& label,
                             bool isFinal = false);

    // Writes the final snapshot, marks the session complete, packs it into
    // root/<session directory name>.bz2 and removes its directory. Nothing when idle.
    void FinishSession(const std::vector<SnapshotEntry>& entries);

    // Rewrites "session.json" of the recorded session.
    bool WriteSessionFile(bool isComplete, const std::string& endedUtc);

    // Removes the oldest sessions so that, with the recorded one, maxSessions remain.
    void PruneSessions();
    // Removes the oldest snapshot directories (by their counter) beyond maxSnapshots.
    void PruneSnapshots();

    const std::filesystem::path& Root() const { return root_; }
    uint32_t MaxSessions() const { return maxSessions_; }
    uint32_t MaxSnapshots() const { return maxSnapshots_; }
    // The id, label and counter of the last session stay readable after its finish.
    const std::string& SessionId() const { return sessionId_; }
    const std::string& Label() const { return label_; }
    const std::string& StartedUtc() const { return startedUtc_; }
    // Empty while idle.
    const std::filesystem::path& SessionDir() const { return sessionDir_; }
    bool Active() const { return active_; }
    uint32_t SnapshotCounter() const { return snapshotCounter_; }

private:
    std::filesystem::path root_;
    uint32_t maxSessions_;
    uint32_t maxSnapshots_;
    std::string sessionId_;
    std::string label_;
    std::string startedUtc_;
    std::filesystem::path sessionDir_;
    bool active_ = false;
    uint32_t snapshotCounter_ = 0;
};

}  // namespace simhist
