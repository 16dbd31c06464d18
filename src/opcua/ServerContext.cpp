/*
 * Keeps the tables that the nodes and rules of one server share. Node contexts are owned in one
 * list, and the lookup maps beside it hold plain pointers. A rule's state is spread over several
 * maps: its callback id, its context, its special-day entry and its link to an output.
 * EraseRuleMeta, EraseRule and UnlinkRule each clear or adjust their own part and none calls
 * another, so removing a rule takes all three.
 */
#include "opcua/ServerContext.h"

#include "opcua/Sunset.h"

#include <stdexcept>

namespace Gateway::Protocol::OpcUa::ServerDetail {

namespace {
constexpr UA_StatusCode kBadIndexRangeInvalid = 0x80360000u;
}

serverContext::serverContext(const std::filesystem::path& rules, const std::string& name)
    : baseContext(0, name), rulesPath(rules) {
    sun.sunset = std::make_shared<Sunset>();
    // Inserting into a std::map leaves end() valid, so this position still means the end after
    // nodes are added.
    bufferingPosition = nodeContexts.end();
}

serverContext::~serverContext() = default;

void serverContext::AddOutputNode(uint32_t nodeId, Gateway::Database::DbObject* object) {
    // emplace keeps the first object when the identifier is already filed.
    outputNodes.emplace(nodeId, object);
}

void serverContext::AddFeederStateNode(nodeContext* context, int feederIndex) {
    if (!feederStateNodes.emplace(feederIndex, context).second)
        throw std::runtime_error("Feeder already present for feeder index: " + std::to_string(feederIndex));
}

nodeContext* serverContext::GetFeederStateNode(int feederIndex) const {
    const auto it = feederStateNodes.find(feederIndex);
    if (it == feederStateNodes.end())
        throw std::runtime_error("Feeder not present for feeder index: " + std::to_string(feederIndex));
    return it->second;
}

void serverContext::AddFeederMember(nodeContext* context, int feederIndex) {
    // The list is made with its first member; a context added twice is listed twice.
    feederMembers[feederIndex].push_back(context);
}

std::vector<baseContext*>& serverContext::GetFeederMembers(int feederIndex) {
    const auto it = feederMembers.find(feederIndex);
    if (it == feederMembers.end()) throw std::runtime_error("No data for feeder index: " + std::to_string(feederIndex));
    return it->second;
}

nodeContext* serverContext::AddNodeContext(uint32_t nodeId, std::unique_ptr<nodeContext> context) {
    // Taken before the move, which leaves context empty.
    nodeContext* raw = context.get();
    ownedContexts.push_back(std::move(context));
    // Does not replace an earlier entry: for a second context under id 5, the lookup still finds
    // the first while the caller gets the second.
    nodeContexts.emplace(nodeId, raw);
    return raw;
}

int64_t serverContext::GetRuleMeta(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(ruleMetaMutex);
    const auto it = ruleMeta.find(ruleId);
    // 0 stands for "no callback stored".
    return it == ruleMeta.end() ? 0 : it->second;
}

void serverContext::SetRuleMeta(uint32_t ruleId, int64_t callbackId) {
    std::lock_guard<std::mutex> lock(ruleMetaMutex);
    ruleMeta[ruleId] = callbackId;
}

std::pair<uint32_t, int64_t> serverContext::FirstRuleMeta() {
    std::lock_guard<std::mutex> lock(ruleMetaMutex);
    if (ruleMeta.empty()) throw std::runtime_error("GetNextRuleMetaData no data");
    return *ruleMeta.begin();
}

bool serverContext::HasRuleMeta() {
    std::lock_guard<std::mutex> lock(ruleMetaMutex);
    return !ruleMeta.empty();
}

UA_StatusCode serverContext::EraseRuleMeta(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(ruleMetaMutex);
    return ruleMeta.erase(ruleId) != 0 ? UA_STATUSCODE_GOOD : kBadIndexRangeInvalid;
}

void serverContext::SetRuleContext(uint32_t ruleId, std::shared_ptr<ruleContext> context) {
    ruleContexts[ruleId] = std::move(context);
}

std::shared_ptr<ruleContext> serverContext::GetRuleContext(uint32_t ruleId) const {
    const auto it = ruleContexts.find(ruleId);
    return it == ruleContexts.end() ? nullptr : it->second;
}

void serverContext::EraseRule(uint32_t ruleId) {
    ruleContexts.erase(ruleId);
    const auto entry = ruleEntries.find(ruleId);
    if (entry == ruleEntries.end()) return;
    // A copy, because the next line destroys the map entry and the loop still needs its values.
    const auto [outputId, rule] = entry->second;
    ruleEntries.erase(entry);
    const auto range = outputRuleEntries.equal_range(outputId);
    for (auto it = range.first; it != range.second;) {
        const ruleEntry& e = it->second;
        // An output can carry entries of several rules. With rules 3 and 5 on output 7, erasing
        // rule 3 leaves the entry of rule 5.
        const bool same = e.ruleId == rule.ruleId && e.params.startMonth == rule.params.startMonth &&
                          e.params.startDay == rule.params.startDay && e.params.endMonth == rule.params.endMonth &&
                          e.params.endDay == rule.params.endDay && e.params.weekdays == rule.params.weekdays;
        it = same ? outputRuleEntries.erase(it) : std::next(it);
    }
}

void serverContext::AddRuleEntry(uint32_t outputId, const ruleEntry& entry) {
    outputRuleEntries.emplace(outputId, entry);
    // The reverse lookup from rule to output, which lets EraseRule search one output's entries
    // only.
    ruleEntries[entry.ruleId] = {outputId, entry};
}

void serverContext::RegisterOutput(uint32_t outputId) { outputRuleCounts[outputId] = outputRuleEntry{}; }

void serverContext::LinkRuleToOutput(uint32_t outputId, uint32_t ruleId) {
    outputRuleEntry& entry = outputRuleCounts[outputId];
    ++entry.count;
    // The pointer stays valid because std::map does not move its elements; RegisterOutput also
    // resets the entry in place.
    ruleOutputs[ruleId] = &entry;
}

void serverContext::UnlinkRule(uint32_t ruleId) {
    const auto it = ruleOutputs.find(ruleId);
    if (it == ruleOutputs.end() || it->second == nullptr) return;
    outputRuleEntry& entry = *it->second;
    // Keeps the count from going below 0 after RegisterOutput has reset it.
    if (entry.count != 0) {
        --entry.count;
        // With count 2 and owner 5, unlinking rule 5 leaves count 1 and the output free for time
        // rules.
        if (entry.owner == ruleId) entry.free = true;
    }
}

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
