// Recording the web objects' values as a history session, loading a session for replay and
// feeding its snapshots back one by one, and changing the replay flags of recorded entries.
#include "database/Database.h"
#include "database/DatabaseRow.h"
#include "database/DbObject.h"
#include "database/LatestValuesInterface.h"
#include "protocol/GatewayIface.h"
#include "runtime/TextPattern.h"
#include "storage/DatabaseContext.h"
#include "web/SimulationState.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"
#include "web/WsRequest.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistFiles.h"
#include "webformula/SimHistRecorder.h"
#include "webformula/SimHistRegression.h"
#include "webformula/SimHistSnapshot.h"

#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace Gateway::Web {

namespace {

// The handlers here answer websocket requests that record, load, apply and patch history sessions.
// Recording requests take the latest values through CollectSnapshotValues and hand them to the
// recorder under recorderLock. HistoryLoad fills the shared SimulationState with the snapshot list
// and the id maps, and HistoryApply and InjectSnapshotValues depend on these, so a load has to
// come before an apply. Loading and applying keep most file work outside the simulation lock and
// afterwards check whether the state changed meanwhile. The patch handlers work on the session's
// directory alone, and HistoryWorker runs queued jobs on one thread in the order they were posted.
const std::string kValueSuffix = "_value";

// Turns a missing recorder into an exception, so a handler leaves before it changes the collecting
// flag.
simhist::Recorder& RecorderOf(WebServer& server) {
    simhist::Recorder* recorder = server.GetRecorder();
    if (recorder == nullptr) throw std::runtime_error("the history recorder is not configured");
    return *recorder;
}

// "index" of a "history_apply": an optional sign and decimal digits only, within an int.
std::optional<int> StrictIndex(const std::string& text) {
    static const libcpp::TextPattern number("[+-]?[0-9]+");
    // std::stoll alone would skip leading blanks and read "12abc" as 12; the pattern refuses such
    // texts first.
    if (!number.Matches(text)) return std::nullopt;
    try {
        // The pattern does not limit the length: "3000000000" fits a long long but fails the int
        // range below, and a text of thirty digits makes stoll throw, which also ends as nullopt.
        const long long value = std::stoll(text);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Throws when "patches" or an entry's "id" is missing, which refuses the whole message before a
// file is touched, since both callers parse first. A flag that is absent or does not read as a
// bool is not assigned, so the patch keeps that field's default.
std::vector<simhist::ValuePatch> PatchesOf(const ptree& tree) {
    std::vector<simhist::ValuePatch> patches;
    for (const auto& [name, element] : tree.get_child("patches")) {
        simhist::ValuePatch patch;
        patch.id = element.get<std::string>("id");
        if (const auto apply = element.get_optional<bool>("apply")) patch.apply = *apply;
        if (const auto check = element.get_optional<bool>("assert")) patch.assert = *check;
        patches.push_back(std::move(patch));
    }
    return patches;
}

// Puts the payload under "data", where ReplyError puts its "ok" and "error" too, so a client finds
// success and failure in one place.
void Reply(WsMessage& message, const std::string& type, const std::string& topic, const ptree& data) {
    ptree reply;
    reply.put("type", type);
    reply.put("topic", topic);
    reply.put_child("data", data);
    message.request->Reply(reply);
}

// Packs a session directory unpacked for replay back into its archive in the history root and
// removes the directory.
void PackBack(WebServer& server, const fs::path& unpacked) {
    std::error_code ec;
    // An empty path means the session was not unpacked from an archive, and then nothing is done.
    // The error_code form keeps a failing lookup from throwing.
    if (!unpacked.empty() && fs::exists(unpacked, ec))
        simhist::PackSessionArchive(unpacked,
                                    server.GetPaths().simHistoryRoot / (unpacked.filename().string() + simhist::kArchiveSuffix),
                                    true);
}

}  // namespace

// Returns false once Stop was called or when kMaxWaiting jobs are queued; the caller must then
// answer the request itself. The job being run has already left the queue and does not count.
bool HistoryWorker::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || jobs_.size() >= kMaxWaiting) return false;
    jobs_.push_back(std::move(job));
    // The thread starts with the first job. It blocks on the mutex in Run until this call releases
    // it, and then finds the job queued.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_one();
    return true;
}

void HistoryWorker::Stop() {
    // The thread is moved out under the mutex but joined after it is released: Run needs the mutex
    // to see stopped_, so joining while holding it would deadlock. A second call finds nothing
    // joinable and returns.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Jobs still waiting are dropped without being run or answered; one already running is
        // finished, because the join waits for it.
        jobs_.clear();
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void HistoryWorker::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers spurious wake-ups and a notification sent before the wait
            // began.
            wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            if (stopped_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs with the mutex released, so Post does not wait behind slow file work. An
        // exception leaving the thread function would end the process through std::terminate.
        try {
            job();
        } catch (...) {
            // A job answers for itself; nothing leaves the thread.
        }
    }
}

// HistoryLoad and EndSimulation call this with the simulation lock held, which guards unpackedDir.
// The path is cleared after packing, so a later call does not pack the same directory again.
void PackBackUnpacked(WebServer& server, SimulationState& state) {
    if (state.unpackedDir.empty()) return;
    PackBack(server, state.unpackedDir);
    state.unpackedDir.clear();
}

std::vector<DatabaseRow> LatestRows(WebServer& server) {
    GatewayIface* gateway = server.GetGateway();
    Database::Database* database = gateway != nullptr ? gateway->GetDatabase() : nullptr;
    if (database == nullptr) return {};
    Value::LatestValues& latest = database->GetMainLatestValues();
    // Declared outside the if so that the context's mutex, when there is a context, stays held
    // until the return and covers both Serialize and DoSnapshot.
    std::unique_lock<std::mutex> lock;
    if (Gw::DatabaseContext* context = gateway->GetDatabaseContext()) lock = std::unique_lock<std::mutex>(context->GetMutex());
    latest.Serialize(true);
    return latest.DoSnapshot();
}

void HistoryCollect(WsMessage& message) {
    WebServer& server = message.server;
    SimulationState& state = server.Simulation();
    const bool start = message.Tree().get<bool>("v");
    const std::string label = message.Tree().get<std::string>("label", "");
    LOG4CXX_INFO(server.GetLogger(), "history_collect: " << (start ? "enable" : "disable"));
    std::string sessionId;
    {
        // Keeps the recorder's session and the collecting flag in step with a SaveSnapshot request
        // on another thread.
        std::lock_guard<std::mutex> lock(state.recorderLock);
        simhist::Recorder& recorder = RecorderOf(server);
        if (start) {
            // During a simulation the latest values can come from the web pages or a replay, and a
            // recording would mix them with values from the field.
            if (server.IsSimulationActive()) {
                ptree refusal;
                refusal.put("type", "config");
                refusal.put("topic", "history_collect");
                refusal.put("result", "false");
                refusal.put("error", "cannot collect history while simulation mode is active");
                message.request->Reply(refusal);
                return;
            }
            sessionId = recorder.StartSession(label);
            recorder.SaveSnapshot(server.CollectSnapshotValues(), "initial");
            // Set last: if starting the session or saving the "initial" snapshot throws, the flag
            // is not switched on.
            state.collecting = true;
        } else {
            recorder.FinishSession(server.CollectSnapshotValues());
            state.collecting = false;
        }
    }
    ptree status;
    status.put("type", "config");
    status.put("topic", "history_collect_status");
    status.put("data.value", start ? "true" : "false");
    server.BroadcastJson(status, message.connection);
    ptree reply;
    reply.put("type", "config");
    reply.put("topic", "history_collect");
    reply.put("result", start ? "started" : "stopped");
    // Only a start has an id to return; for a stop sessionId is still empty.
    if (!sessionId.empty()) reply.put("session_id", sessionId);
    message.request->Reply(reply);
}

void SaveSnapshot(WsMessage& message) {
    WebServer& server = message.server;
    SimulationState& state = server.Simulation();
    const std::string label = message.Tree().get<std::string>("label", "");
    ptree reply;
    reply.put("type", "config");
    reply.put("topic", "save_snapshot");
    {
        std::lock_guard<std::mutex> lock(state.recorderLock);
        // Without a running session the request is refused before the recorder is touched. The
        // lock is held through the save, so the session cannot be finished halfway.
        if (state.collecting) {
            const std::string dir = RecorderOf(server).SaveSnapshot(server.CollectSnapshotValues(), label);
            reply.put("result", "true");
            reply.put("snap_dir", dir);
        } else {
            reply.put("result", "false");
            reply.put("error", "history collection is not active");
        }
    }
    message.request->Reply(reply);
}

void HistoryLoad(WsMessage& message) {
    WebServer& server = message.server;
    SimulationState& state = server.Simulation();
    const std::string sessionId = message.Tree().get<std::string>("session_id");
    const fs::path root = server.GetPaths().simHistoryRoot;
    const char* topic = "history_load_result";
    const GiveBackWhenDone giveBack(server.GetServices().memoryLetGo);
    // The runner reads the maps and may have a session unpacked: it ends first.
    server.StopRegression();
    // The session loaded before goes, and one it unpacked is packed back: the files' work, like
    // the reading of the new session, runs without the simulation lock, which the websocket
    // thread takes for every simulated value.
    fs::path before;
    std::uint64_t resets = 0;
    {
        std::lock_guard<std::mutex> lock(server.SimulationLock());
        // EndSimulation increments this counter under the same lock. The value noted here is
        // compared after the files are read, to tell whether a simulation ended in between.
        resets = state.resets;
        // The path is taken over and cleared in one locked step, so EndSimulation cannot pack the
        // same directory while this load does.
        before = state.unpackedDir;
        state.unpackedDir.clear();
        state.loadedSessionDir.clear();
        state.loadedLabel.clear();
        state.snapshots.clear();
        state.currentIndex = -1;
    }
    // Has to come before the search below. When the same archived session is loaded again, it is
    // then found as an archive and unpacked anew, which sets unpacked; found as a leftover
    // directory, it would no longer be marked for packing back.
    PackBack(server, before);

    std::string label;
    fs::path sessionDir = simhist::FindSessionDirectory(root, sessionId);
    fs::path unpacked;
    if (!sessionDir.empty()) {
        nlohmann::json session;
        if (simhist::ReadJsonFile(sessionDir / simhist::kSessionFile, session) && session.is_object())
            label = simhist::TextMember(session, "label");
    } else {
        std::string refused;
        if (const std::optional<simhist::FoundArchive> found = simhist::FindSessionArchive(root, sessionId, &refused)) {
            label = simhist::TextMember(found->document["session"], "label");
            // The directory takes the archive's name without its last extension, and PackBack
            // later names the archive after this directory.
            const fs::path target = root / found->file.stem();
            if (!simhist::UnpackSessionDocument(found->document, target)) {
                ReplyError(message, "simulate", topic, "failed to decompress archive");
                return;
            }
            std::error_code ignored;
            // The archive is removed only after unpacking succeeded, so a failed unpacking leaves
            // it in place. An error in removing it does not fail the load.
            fs::remove(found->file, ignored);
            sessionDir = target;
            // Set on this path alone: a session found as a plain directory stays one and is not
            // packed later.
            unpacked = target;
        } else if (!refused.empty()) {
            LOG4CXX_INFO(server.GetLogger(), "history_load of " << sessionId << ": archive refused: " << refused);
            ReplyError(message, "simulate", topic, "session not found; an archive was refused: " + refused);
            return;
        }
    }
    if (sessionDir.empty()) {
        ReplyError(message, "simulate", topic, "session not found");
        return;
    }
    std::vector<SnapshotInfo> snapshots = simhist::ListSnapshotRecords(sessionDir);
    ptree data;
    {
        std::unique_lock<std::mutex> lock(server.SimulationLock());
        PackBackUnpacked(server, state);  // none, unless the simulation's end left one meanwhile
        if (state.resets != resets) {
            // The simulation ended while the session was read: the end forgets a loaded session,
            // so this one is not kept (as had the load come first), and an archive it unpacked
            // is packed back.
            lock.unlock();
            // Packing is file work, so the simulation lock is released first.
            PackBack(server, unpacked);
            ReplyError(message, "simulate", topic, "the simulation ended meanwhile");
            return;
        }
        state.loadedSessionDir = sessionDir;
        state.loadedLabel = label;
        state.unpackedDir = unpacked;
        state.currentIndex = -1;
        state.snapshots = std::move(snapshots);

        state.objectMap.clear();
        state.filterMap.clear();
        state.valueIdMap.clear();
        state.lowerObjectMap.clear();
        const auto references = SourceReferences(server);
        if (const auto* objects = server.GetObjectList()) {
            for (Database::DbObject* object : *objects) {
                if (object == nullptr) continue;
                const std::string& id = object->GetId();
                // Objects without a reference are entered too. InjectSnapshotValues skips an id
                // that is in this map but has no filter, while an id unknown here is tried under
                // its own name plus "_filter".
                state.objectMap[id] = object;
                const auto reference = references.find(id);
                if (reference == references.end()) continue;
                const std::string& ref = reference->second;
                state.valueIdMap[id] = ref;
                // For example, "pump1_value" has 11 characters, more than 6, and ends in the
                // suffix, so the filter becomes "pump1_filter". The strict comparison leaves out a
                // reference that is the bare suffix, which would give an empty name.
                if (ref.size() > kValueSuffix.size() &&
                    ref.compare(ref.size() - kValueSuffix.size(), kValueSuffix.size(), kValueSuffix) == 0)
                    state.filterMap[id] = ref.substr(0, ref.size() - kValueSuffix.size()) + "_filter";
            }
            // The gateway object whose value each web object mirrors: a replayed value goes in
            // where that value was taken.
            for (const auto& [id, ref] : state.valueIdMap) {
                // An entry in filterMap proves that the reference ends in the suffix, so cutting
                // it off below cannot underflow.
                if (state.filterMap.count(id) == 0) continue;
                const auto lower = state.objectMap.find(ref.substr(0, ref.size() - kValueSuffix.size()));
                if (lower != state.objectMap.end()) state.lowerObjectMap[id] = lower->second;
            }
        }

        data.put("ok", "true");
        data.put("session_id", sessionId);
        data.put("session_label", label);
        data.put("count", state.snapshots.size());
        // Here always -1, meaning that no snapshot has been applied yet; "next" then leads to
        // index 0.
        data.put("current_index", state.currentIndex);
        ptree snapshots;
        for (const SnapshotInfo& info : state.snapshots) {
            ptree snapshot;
            snapshot.put("index", info.index);
            snapshot.put("dir_name", info.dirName);
            snapshot.put("label", info.label);
            snapshot.put("timestamp_utc", info.timestampUtc);
            snapshot.put("is_final", info.isFinal ? "true" : "false");
            // Children with empty keys are how a property tree represents a JSON array.
            snapshots.push_back({"", snapshot});
        }
        data.put_child("snapshots", snapshots);
    }
    Reply(message, "simulate", topic, data);
}

void HistoryApply(WsMessage& message) {
    WebServer& server = message.server;
    SimulationState& state = server.Simulation();
    const char* topic = "history_apply_result";
    ptree data;
    // The snapshot's values are read without the simulation lock (a large file takes a while);
    // they are fed in under it, unless another session was loaded meanwhile.
    std::vector<simhist::SnapshotEntry> entries;
    fs::path readFrom;
    // The first pass only works out the directory and reads it unlocked. The next pass checks
    // everything again under the lock and feeds the values in if the directory is still the same;
    // if not, it reads the new one.
    for (int attempt = 0;; ++attempt) {
        std::unique_lock<std::mutex> lock(server.SimulationLock());
        if (!server.SimulationActiveLocked()) return ReplyError(message, "simulate", topic, "simulation mode is not active");
        if (state.snapshots.empty()) return ReplyError(message, "simulate", topic, "no session loaded");
        const std::string index = message.Tree().get<std::string>("index", "next");
        const int count = static_cast<int>(state.snapshots.size());
        // A word that is none of those below leaves the target at the current index, so the
        // current snapshot is applied again, or the request is refused as out of range if none was
        // applied before.
        long long target = state.currentIndex;
        if (const std::optional<int> number = StrictIndex(index))
            target = *number;
        else if (index == "next")
            target = static_cast<long long>(state.currentIndex) + 1;
        else if (index == "prev")
            target = static_cast<long long>(state.currentIndex) - 1;
        else if (index == "first")
            target = 0;
        else if (index == "last")
            target = count - 1;
        // With 5 snapshots and the current index at 4, "next" gives 5 and is refused; the current
        // index stays at 4, with no wrapping to the start.
        if (target < 0 || target >= count) return ReplyError(message, "simulate", topic, "index out of range");
        const SnapshotInfo& info = state.snapshots[static_cast<std::size_t>(target)];
        const fs::path dir = state.loadedSessionDir / info.dirName;
        // Passes 0 to 2 may read unlocked. If the directory still differs on the fourth pass, it
        // is read under the lock below, so constant reloading cannot keep the loop going.
        if (dir != readFrom && attempt < 3) {
            // From here only dir, a copy, may be used: info refers into state.snapshots, which a
            // load can replace once the lock is released.
            lock.unlock();
            entries = simhist::ReadSnapshotValues(dir);
            readFrom = dir;
            continue;
        }
        if (dir != readFrom) entries = simhist::ReadSnapshotValues(dir);
        // The lock must be held here, because the injection reads the id maps that a load or the
        // simulation's end clears.
        const auto [injected, skipped] = server.InjectSnapshotValues(entries);
        state.currentIndex = static_cast<int>(target);
        data.put("ok", "true");
        data.put("index", target);
        data.put("label", info.label);
        data.put("timestamp_utc", info.timestampUtc);
        data.put("injected", injected);
        data.put("skipped", skipped);
        break;
    }
    Reply(message, "simulate", topic, data);
}

void PatchApply(WsMessage& message) {
    WebServer& server = message.server;
    const ptree& tree = message.Tree();
    const std::string sessionId = tree.get<std::string>("session_id");
    const int snapshotIndex = tree.get<int>("snapshot_index");
    const std::vector<simhist::ValuePatch> patches = PatchesOf(tree);
    const char* topic = "simhist_patch_apply_result";
    // Archives are not searched, so a session that exists only as an archive is answered as not
    // found until a load unpacks it.
    const fs::path sessionDir = simhist::FindSessionDirectory(server.GetPaths().simHistoryRoot, sessionId);
    if (sessionDir.empty()) return ReplyError(message, "simulate", topic, "session not found");
    for (const fs::path& dir : simhist::ListDirectories(sessionDir, "")) {
        nlohmann::json meta;
        if (!simhist::ReadJsonFile(dir / simhist::kMetaFile, meta) || !meta.is_object()) continue;
        const auto index = meta.find("index");
        // The snapshot is matched by the index in its metadata, not by its directory name. A
        // missing or non-integer index counts as -1 and so does not match a request for 0 or
        // higher.
        const long long number = index != meta.end() && index->is_number_integer() ? index->get<long long>() : -1;
        if (number != snapshotIndex) continue;
        const int patched = simhist::PatchSnapshotValues(dir, patches);
        ptree data;
        // A negative result means the patching failed; 0 is still a success, with nothing changed.
        data.put("ok", patched >= 0 ? "true" : "false");
        data.put("patched", patched);
        return Reply(message, "simulate", topic, data);
    }
    ReplyError(message, "simulate", topic, "snapshot not found");
}

void BatchPatchApply(WsMessage& message) {
    WebServer& server = message.server;
    const ptree& tree = message.Tree();
    const std::string sessionId = tree.get<std::string>("session_id");
    const std::vector<simhist::ValuePatch> patches = PatchesOf(tree);
    const char* topic = "simhist_batch_patch_apply_result";
    const fs::path sessionDir = simhist::FindSessionDirectory(server.GetPaths().simHistoryRoot, sessionId);
    if (sessionDir.empty()) return ReplyError(message, "simulate", topic, "session not found");
    unsigned updated = 0;
    for (const fs::path& dir : simhist::ListDirectories(sessionDir, "")) {
        std::error_code ec;
        // Only directories with a metadata file count as snapshots; others in the session are
        // passed over.
        if (!fs::exists(dir / simhist::kMetaFile, ec)) continue;
        // A failing snapshot does not stop the rest and "ok" stays true, so the count is what
        // shows it: if one of 5 fails, "snapshots_updated" is 4.
        if (simhist::PatchSnapshotValues(dir, patches) >= 0) ++updated;
    }
    ptree data;
    data.put("ok", "true");
    data.put("session_id", sessionId);
    data.put("snapshots_updated", updated);
    Reply(message, "simulate", topic, data);
}

}  // namespace Gateway::Web

// Pairs each web object with the latest row of its source reference. The row's value is stored
// under the web object's own id, so replay needs the maps built by HistoryLoad to find the way
// back to the source. Objects without a reference or without a row are left out.
std::vector<simhist::ValueEntry> WebServer::CollectSnapshotValues() {
    std::vector<simhist::ValueEntry> entries;
    const std::vector<DatabaseRow> rows = Gateway::Web::LatestRows(*this);
    std::unordered_map<std::string, const DatabaseRow*> byId;
    byId.reserve(rows.size());
    // The map points into rows, which must stay unchanged while it is used. For a duplicate id,
    // emplace keeps the first row.
    for (const DatabaseRow& row : rows) byId.emplace(row.id, &row);
    const auto references = Gateway::Web::SourceReferences(*this);
    if (gatewayObjects_ == nullptr) return entries;
    for (Gateway::Database::DbObject* object : *gatewayObjects_) {
        if (object == nullptr) continue;
        const auto reference = references.find(object->GetId());
        if (reference == references.end()) continue;
        const auto row = byId.find(reference->second);
        if (row == byId.end()) continue;
        simhist::ValueEntry entry;
        entry.id = object->GetId();
        entry.vtype = object->GetType();
        entry.value = row->second->value;
        entry.bits = row->second->bits;
        entry.ts_us = row->second->timestamp;
        // Outputs are recorded but marked not to be replayed, and InjectSnapshotValues counts them
        // as skipped. Setting the flag by a patch does not change that, since MakeEvent builds
        // events only for DI, AI and CI.
        entry.apply = entry.vtype != "DO" && entry.vtype != "AO";
        entry.assert = false;
        entries.push_back(std::move(entry));
    }
    return entries;
}
