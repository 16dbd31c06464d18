#pragma once
// The regression runner: replays recorded sessions into the running gateway and checks its
// reaction. For each snapshot it feeds the entries flagged apply in, waits a settle time, reads
// the gateway's latest values and compares them with the entries flagged assert (apply off),
// reporting every snapshot, every session and the end of the run through its host.
#include "webformula/SimHistTypes.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace simhist {

// What the runner runs on: the history root, the abort flag, the gateway (feeding entries in,
// the identifier of the value behind a web object, the latest values) and the pages.
class RegressionHost {
public:
    virtual ~RegressionHost() = default;
    virtual std::filesystem::path Root() const = 0;
    virtual bool AbortRequested() const = 0;
    virtual void Inject(const std::vector<SnapshotEntry>& entries) = 0;
    // The identifier under which the latest value of the object behind the web object is
    // stored; none when no map resolves the id.
    virtual std::optional<std::string> ValueIdOf(const std::string& id) = 0;
    // The latest values by identifier, written to their table first.
    virtual std::unordered_map<std::string, double> LatestValues() = 0;
    // Sends the message to every open page.
    virtual void Broadcast(const boost::property_tree::ptree& message) = 0;
};

// One snapshot directory of a session, from its "meta.json".
struct SnapshotRecord {
    std::string dirName;
    std::string label;
    std::string timestampUtc;
    bool isFinal = false;
    int index = -1;
};

// The snapshot directories ("snap_…" with a "meta.json" that parses) of a session directory,
// sorted by index.
std::vector<SnapshotRecord> ListSnapshotRecords(const std::filesystem::path& sessionDir);

// The first directory of the root whose "session.json" parses and has this "session_id";
// empty when none (directories whose "session.json" does not parse are skipped).
std::filesystem::path FindSessionDirectory(const std::filesystem::path& root, const std::string& sessionId);

// The archives of the root: regular files named "sess_…bz2", in directory order.
std::vector<std::filesystem::path> ListSessionArchives(const std::filesystem::path& root);

// An archive of the root with its document.
struct FoundArchive {
    std::filesystem::path file;
    nlohmann::json document;
};
// The first archive of the root whose document is an object with a "session" object of this
// "session_id"; none when no archive has it (archives that do not read are skipped, and
// `refused`, when given, names the last of them and why).
std::optional<FoundArchive> FindSessionArchive(const std::filesystem::path& root, const std::string& sessionId,
                                               std::string* refused = nullptr);

// The member as text; empty when it is missing or no string.
std::string TextMember(const nlohmann::json& object, const char* name);
// True when the name ends with the suffix.
bool EndsWith(const std::string& name, const std::string& suffix);

class RegressionRunner {
public:
    static constexpr double kDefaultSettleMs = 3000;
    static constexpr double kDefaultEpsilon = 0.001;

    RegressionRunner(RegressionHost& host, std::vector<std::string> sessionIds, double settleMs, double epsilon);

    // Runs every session in order, until the host asks to abort, and reports
    // "simhist_regression_done" at the end. Never throws: an error of one session is reported
    // as its result ("ok" "false" with the error's text) and the run goes on.
    void Run();

    // The parts of a run.
    struct SessionCounts {
        unsigned snapsTotal = 0, snapsPassed = 0, checksTotal = 0, checksPassed = 0;
    };
    // Runs one session; false when it was not found (reported by the caller).
    bool RunSession(const std::string& id, const std::filesystem::path& sessionDir, SessionCounts& counts);

private:
    void Settle() const;
    void Report(const std::string& topic, const boost::property_tree::ptree& data);

    RegressionHost& host_;
    std::vector<std::string> sessionIds_;
    double settleMs_;
    double epsilon_;
};

}  // namespace simhist
