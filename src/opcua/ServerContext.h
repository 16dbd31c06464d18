#pragma once
// The server context: what every node of one OPC UA server shares (the sun calculator with its
// lock, the output and feeder tables, the node contexts it owns, the rule bookkeeping and the
// rules file) and the state of the buffering callback.
#include "opcua/Contexts.h"
#include "opcua/OutputCommands.h"
#include "xmlconfig/XMLNodeExt.h"

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Gateway::Protocol::OpcUa::ServerDetail {

class ruleContext;

// The calendar range and weekdays a special rule is restricted to.
struct specialDayParams {
    uint32_t startMonth = 0;
    uint32_t startDay = 0;
    uint32_t endMonth = 0;
    uint32_t endDay = 0;
    uint32_t weekdays = 0;
};

struct ruleEntry {
    specialDayParams params;
    uint32_t ruleId = 0;
};

// Per output: the rule that owns it, how many rules act on it, and whether lux rules leave it
// free to time rules.
struct outputRuleEntry {
    uint32_t owner = 0;
    int count = 0;
    bool free = true;
};

class serverContext : public baseContext {
public:
    // The rules file path and the protocol's id (the context's name).
    serverContext(const std::filesystem::path& rulesPath, const std::string& name);
    ~serverContext() override;

    SunCalculator sun;
    // The commands of the output methods (and of the rules) on their way.
    OutputCommands commands;

    // Output method nodes by their numeric identifier.
    void AddOutputNode(uint32_t nodeId, Gateway::Database::DbObject* object);
    const std::map<uint32_t, Gateway::Database::DbObject*>& GetOutputNodes() const { return outputNodes; }

    // std::runtime_error "Feeder already present for feeder index: <i>" when taken.
    void AddFeederStateNode(nodeContext* context, int feederIndex);
    // std::runtime_error "Feeder not present for feeder index: <i>" when absent.
    nodeContext* GetFeederStateNode(int feederIndex) const;
    const std::map<int, nodeContext*>& GetFeederStateNodes() const { return feederStateNodes; }
    void AddFeederMember(nodeContext* context, int feederIndex);
    // std::runtime_error "No data for feeder index: <i>" when the index has none.
    std::vector<baseContext*>& GetFeederMembers(int feederIndex);

    // Takes the context over and files it under the identifier unless one is there already (it
    // is then kept to the end all the same, as the stack may hold it). Returns the context.
    nodeContext* AddNodeContext(uint32_t nodeId, std::unique_ptr<nodeContext> context);
    const std::map<uint32_t, nodeContext*>& GetNodeContexts() const { return nodeContexts; }
    std::map<uint32_t, nodeContext*>& GetNodeContexts() { return nodeContexts; }

    // The repeated callback of each rule (rule id -> callback id), under ruleMetaMutex.
    int64_t GetRuleMeta(uint32_t ruleId);
    void SetRuleMeta(uint32_t ruleId, int64_t callbackId);
    // The entry of the smallest rule id; std::runtime_error "GetNextRuleMetaData no data" when empty.
    std::pair<uint32_t, int64_t> FirstRuleMeta();
    bool HasRuleMeta();
    // Good, or 0x80360000 when the rule id is not there.
    UA_StatusCode EraseRuleMeta(uint32_t ruleId);

    // The live rules.
    void SetRuleContext(uint32_t ruleId, std::shared_ptr<ruleContext> context);
    bool HasRuleContext(uint32_t ruleId) const { return ruleContexts.count(ruleId) != 0; }
    std::shared_ptr<ruleContext> GetRuleContext(uint32_t ruleId) const;
    // Forgets the rule's context, its special-day entry and that entry in outputRuleEntries.
    void EraseRule(uint32_t ruleId);
    void AddRuleEntry(uint32_t outputId, const ruleEntry& entry);
    const std::multimap<uint32_t, ruleEntry>& GetOutputRuleEntries() const { return outputRuleEntries; }

    // The entry of an output (made on first use).
    outputRuleEntry& GetOutputRuleCount(uint32_t outputId) { return outputRuleCounts[outputId]; }
    // Makes the output's entry, or resets it to {0, 0, free}.
    void RegisterOutput(uint32_t outputId);
    void LinkRuleToOutput(uint32_t outputId, uint32_t ruleId);
    void UnlinkRule(uint32_t ruleId);

    const std::filesystem::path& GetRulesPath() const { return rulesPath; }

    // The rules file: loads it (a missing file is made with no rules; one that does not parse is
    // kept as "<file>.bad-<stamp>", logged, and replaced by a file with no rules).
    void LoadRules();
    // The rule store; each operation holds rulesMutex, each change rewrites the whole file
    // (through a temporary file renamed over it). Texts that are no decimal number raise
    // XmlConfig::ConversionError.
    int RuleCount();
    uint32_t RuleIdAt(int index);
    bool HasRule(uint32_t ruleId);
    std::string RuleType(uint32_t ruleId);
    int RuleArgCount(uint32_t ruleId);
    // The Arg texts as numbers, at most `max` of them; whether the rule exists.
    bool RuleArgs(uint32_t ruleId, std::vector<int64_t>& out, int max);
    // Appends the rule (id = values[0]) unless one with that id is stored; whether it added.
    bool AddRule(const std::vector<int64_t>& values, const std::string& type);
    bool RemoveRule(uint32_t ruleId);
    // Removes every stored rule; how many there were.
    int RemoveAllRules();
    // The stored rule at a position as the start applies it again: its id, kind and arguments,
    // as many as its "size" says (missing ones 0), at most kMaxStoredRuleArgs. Throws as the
    // readers above do.
    static constexpr int kMaxStoredRuleArgs = 256;
    void StoredRule(int index, uint32_t& ruleId, std::string& type, std::vector<int64_t>& args);
    // The rule's first-added time (OPC UA date-time); set to `fallback` and stored when it has
    // none; 0 when the rule is not stored.
    int64_t RuleTime(uint32_t ruleId, int64_t fallback);

    // Replaces the sunrise and sunset calculator by one for the position.
    void SetSunPosition(double latitude, double longitude);

    // While the stored rules are applied again at start: a rule that fails then stays in the
    // rules file, inactive, instead of being withdrawn from it.
    bool reapplying = false;
    std::set<uint32_t> inactiveRules;
    // At most this many live rules.
    std::size_t ruleLimit = 100;
    std::size_t LiveRuleCount() const { return ruleContexts.size(); }

    // The buffering callback's state.
    uint64_t* bufferingCallbackId = nullptr;
    bool bufferingActive = false;
    std::map<uint32_t, nodeContext*>::iterator bufferingPosition;
    uint32_t bufferingBatch = 10;

protected:
    std::map<uint32_t, Gateway::Database::DbObject*> outputNodes;
    std::mutex ruleMetaMutex;
    std::map<uint32_t, int64_t> ruleMeta;
    std::mutex rulesMutex;
    XmlConfig::XMLNodeExt rulesDoc;
    // The Rules element of rulesDoc, and the Rule element of an id (empty when absent).
    XmlConfig::XMLNodeExt RulesRoot();
    XmlConfig::XMLNodeExt FindRule(uint32_t ruleId);
    void SaveRules();
    std::filesystem::path rulesPath;
    std::map<uint32_t, nodeContext*> nodeContexts;
    std::vector<std::unique_ptr<nodeContext>> ownedContexts;
    std::map<uint32_t, std::shared_ptr<ruleContext>> ruleContexts;
    std::map<int, std::vector<baseContext*>> feederMembers;
    std::map<int, nodeContext*> feederStateNodes;
    std::multimap<uint32_t, ruleEntry> outputRuleEntries;
    std::map<uint32_t, std::pair<uint32_t, ruleEntry>> ruleEntries;
    std::map<uint32_t, outputRuleEntry> outputRuleCounts;
    std::map<uint32_t, outputRuleEntry*> ruleOutputs;
};

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
