// Regression runs from the web pages: the runner replays recorded sessions on a thread of its
// own, under the simulation, and reports to every open page.
#include "database/DatabaseRow.h"
#include "web/SimulationState.h"
#include "web/WebServer.h"
#include "web/WsRequest.h"
#include "webformula/SimHistArchive.h"
#include "webformula/SimHistRegression.h"

#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace Gateway::Web {

namespace {

// The runner's view of the web server: each injection and each map read under the simulation
// lock, never the settle wait.
class ServerHost final : public simhist::RegressionHost {
public:
    explicit ServerHost(WebServer& server) : server_(server) {}
    fs::path Root() const override { return server_.GetPaths().simHistoryRoot; }
    bool AbortRequested() const override { return server_.Simulation().abort; }
    void Inject(const std::vector<simhist::SnapshotEntry>& entries) override {
        std::lock_guard<std::mutex> lock(server_.SimulationLock());
        server_.InjectSnapshotValues(entries);
    }
    // Copies the string out while the lock is held, so the caller keeps no reference into the map.
    // An id without an entry answers nullopt.
    std::optional<std::string> ValueIdOf(const std::string& id) override {
        std::lock_guard<std::mutex> lock(server_.SimulationLock());
        const auto& map = server_.Simulation().valueIdMap;
        const auto it = map.find(id);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    // Takes no simulation lock of its own. If two rows carry one id, the later row's value stands.
    std::unordered_map<std::string, double> LatestValues() override {
        std::unordered_map<std::string, double> values;
        for (const DatabaseRow& row : LatestRows(server_)) values[row.id] = row.value;
        return values;
    }
    void Broadcast(const ptree& message) override { server_.BroadcastJson(message); }

private:
    WebServer& server_;
};

// The session ids of every archive of the root, in directory order.
std::vector<std::string> ArchivedSessionIds(const fs::path& root) {
    std::vector<std::string> ids;
    for (const fs::path& archive : simhist::ListSessionArchives(root)) {
        const nlohmann::json document = simhist::ReadArchive(archive);
        // An archive whose document is no object or empty, or that lacks a non-empty text
        // session_id, is passed over without an error, and the listing goes on.
        if (!document.is_object() || document.empty()) continue;
        const auto session = document.find("session");
        if (session == document.end() || !session->is_object()) continue;
        const auto id = session->find("session_id");
        if (id != session->end() && id->is_string() && !id->get<std::string>().empty())
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

}  // namespace

void RunRegression(WsMessage& message) {
    WebServer& server = message.server;
    SimulationState& state = server.Simulation();
    const char* topic = "simhist_run_regression_result";
    // These two checks run without the mutex and spare a refused request the reading of the
    // archives; the same pair below, under the mutex, decides.
    if (state.running) return ReplyError(message, "simulate", topic, "regression already running");
    if (!server.IsSimulationActive()) return ReplyError(message, "simulate", topic, "simulation mode is not active");
    const ptree& tree = message.Tree();
    std::vector<std::string> ids;
    // A list that is present but empty gives a run of zero sessions; only a missing list stands
    // for the archived ones.
    if (const auto listed = tree.get_child_optional("session_ids")) {
        for (const auto& [name, element] : *listed) ids.push_back(element.data());
    } else {
        ids = ArchivedSessionIds(server.GetPaths().simHistoryRoot);
    }
    // get_optional yields nothing for a missing field and also for text that is no number, so a
    // settle_ms of "abc" takes the default too.
    const double settleMs =
        tree.get_optional<double>("settle_ms").value_or(simhist::RegressionRunner::kDefaultSettleMs);
    const double epsilon = tree.get_optional<double>("epsilon").value_or(simhist::RegressionRunner::kDefaultEpsilon);

    // Checked again under the thread's mutex, which the simulation's end holds until the
    // simulation is off: a run is started only while the simulation is on, and "started" is
    // answered only for a run that starts.
    std::lock_guard<std::mutex> lock(state.threadMutex);
    if (state.running) return ReplyError(message, "simulate", topic, "regression already running");
    if (!server.IsSimulationActive()) return ReplyError(message, "simulate", topic, "simulation mode is not active");
    ptree started;
    started.put("type", "simulate");
    started.put("topic", "simhist_run_regression_started");
    started.put("data.sessions", ids.size());
    started.put("data.settle_ms", settleMs);
    started.put("data.epsilon", epsilon);
    message.request->Reply(started);

    // Clears an abort left over from before, which the new run would otherwise see at once. The
    // running flag goes up before the thread exists, because the thread itself clears it at its
    // end.
    state.abort = false;
    state.running = true;
    // A finished run leaves its handle joinable, and assigning to a joinable std::thread
    // terminates the program. The wait is short: running was false above, and clearing it is the
    // old thread's last statement.
    if (state.thread.joinable()) state.thread.join();
    try {
        // std::ref hands over the server itself, since std::thread copies its arguments. If no
        // thread can be made, running must fall again, or later requests would be refused as
        // already running.
        state.thread = std::thread(&WebServer::RunRegression, std::ref(server), std::move(ids), settleMs, epsilon);
    } catch (const std::exception& e) {
        state.running = false;
        LOG4CXX_ERROR(server.GetLogger(), "Regression run not started: " << e.what());
    }
}

void AbortRegression(WsMessage& message) {
    // Raises the flag that the runner reads through AbortRequested; the reply does not wait for
    // the run to end.
    message.server.Simulation().abort = true;
    ptree reply;
    reply.put("type", "simulate");
    reply.put("topic", "simhist_abort_regression_result");
    reply.put("data.ok", "true");
    message.request->Reply(reply);
}

}  // namespace Gateway::Web

void WebServer::RunRegression(WebServer& server, std::vector<std::string> sessionIds, double settleMs, double epsilon) {
    // An exception leaving a thread's function terminates the program, so both handlers end in the
    // log and control reaches the last statement.
    try {
        Gateway::Web::ServerHost host(server);
        simhist::RegressionRunner(host, std::move(sessionIds), settleMs, epsilon).Run();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(server.GetLogger(), "Regression run failed: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(server.GetLogger(), "Regression run failed");
    }
    // Cleared after the host and the runner are destroyed, so whoever reads false finds a thread
    // that only has to return.
    server.Simulation().running = false;
}
