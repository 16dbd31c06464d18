#pragma once
// What the web server keeps for simulations (included by the web server's own sources only):
// the protocols a simulation switched off, the history session loaded for replay with the maps
// that lead from a web object to the gateway's objects, the recorder's flag and the regression
// thread.
//
// Locks: the web server's simulation lock guards the active flag, the switched-off protocols,
// the loaded session and the three maps; the recorder lock the recorder and `collecting`; the
// thread mutex the regression thread's handle. Whatever joins the regression thread does so
// before it takes the simulation lock (the runner takes it around each injection and map read).
#include "web/WsApi.h"
#include "webformula/SimHistRegression.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CProtocol;
struct DatabaseRow;
namespace Gateway::Database {
class DbObject;
}

namespace Gateway::Web {

// One snapshot of the loaded session, from its "meta.json".
using SnapshotInfo = simhist::SnapshotRecord;

// The history's jobs (loading a session, feeding a snapshot, patching recorded values) run one
// after another, in the order the pages sent them, on a thread of their own: an archive or a
// snapshot's values can take seconds to read, and the websocket thread serves every page
// meanwhile. The thread starts with the first job.
class HistoryWorker {
public:
    // Jobs that may wait at once; a page's request past them is refused.
    static constexpr std::size_t kMaxWaiting = 16;

    HistoryWorker() = default;
    HistoryWorker(const HistoryWorker&) = delete;
    HistoryWorker& operator=(const HistoryWorker&) = delete;
    ~HistoryWorker() { Stop(); }

    // Queues the job; false when kMaxWaiting wait already or the worker stopped. A job's
    // exceptions are its own: one that leaves it is dropped.
    bool Post(std::function<void()> job);
    // Lets the running job end, drops those that wait, and joins the thread; no job runs after.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    std::thread thread_;
};

struct SimulationState {
    // Under the simulation lock.
    std::vector<CProtocol*> switchedOff;  // what the simulation's start switched off
    std::filesystem::path loadedSessionDir;
    std::string loadedLabel;
    std::vector<SnapshotInfo> snapshots;  // sorted by index
    int currentIndex = -1;
    std::filesystem::path unpackedDir;  // set when the loaded session came from an archive
    std::unordered_map<std::string, Database::DbObject*> objectMap;
    std::unordered_map<std::string, std::string> filterMap;     // web object id -> lower-level filter
    std::unordered_map<std::string, Database::DbObject*> lowerObjectMap;  // web object id -> the object it mirrors
    std::unordered_map<std::string, std::string> valueIdMap;    // web object id -> its source reference
    // Counts the simulation's ends: a load that began before one forgets what it read.
    std::uint64_t resets = 0;

    // Under the recorder lock.
    std::mutex recorderLock;
    bool collecting = false;

    // The history's jobs from the pages.
    HistoryWorker worker;

    // The regression run. A run starts, and is stopped, under the thread's mutex: the start
    // checks the simulation under it, and the simulation's end holds it until the simulation is
    // off, so no run starts after the end. Taken before the simulation lock, never under it.
    std::mutex threadMutex;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> abort{false};
};

// The simulation's message families: "config" "simulation", "history_collect" and
// "save_snapshot", "fetch" "simulation_status", and every "simulate" topic.
void AddSimulationFamilies(WsDispatch& dispatch);

// The handlers of the "simulate" topics beyond "event" (SimulationHistory.cpp,
// SimulationRegression.cpp), and of the recorder's "config" topics.
void HistoryCollect(WsMessage& message);
void SaveSnapshot(WsMessage& message);
void HistoryLoad(WsMessage& message);
void HistoryApply(WsMessage& message);
void PatchApply(WsMessage& message);
void BatchPatchApply(WsMessage& message);
void RunRegression(WsMessage& message);
void AbortRegression(WsMessage& message);

// The source reference of every web object of the web server's setup node ("ref" of the
// "MxValue" child of its "Object"), by object id; the first "Object" of an id counts.
std::unordered_map<std::string, std::string> SourceReferences(const WebServer& server);

// Packs a session unpacked for replay back into its archive in the history root and removes its
// directory; the caller holds the simulation lock.
void PackBackUnpacked(WebServer& server, SimulationState& state);

// The gateway's latest values, written to their table first (under the storage's mutex, as a
// synchronisation run does); empty without a database. The storage's errors reach the caller.
std::vector<DatabaseRow> LatestRows(WebServer& server);

// The reply {"type":<type>,"topic":<topic>,"data":{"ok":"false","error":<error>}}.
void ReplyError(WsMessage& message, const std::string& type, const std::string& topic, const std::string& error);

}  // namespace Gateway::Web
