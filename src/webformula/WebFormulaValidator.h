#pragma once
// Checks a web formula, as the editor sends it in JSON, against the setup and the formulas
// already stored, and reports every finding.
#include "xmlconfig/XMLNodeExt.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace Gateway {

enum class WebFormulaErrorCode : int {
    ObjectNotFound = 1,
    ResultTypeMismatch = 2,
    IoaInUse = 3,
    ChannelInvalid = 4,
    ChannelIsMaster = 5,
    SelfReference = 6,
    IoaInvalid = 7,
    SubTypeInvalid = 8,
    TypeInvalid = 9,
    FieldInvalid = 10,
    ControlOutputInvalid = 11,
    TooManyFormulas = 12,
};

struct WebFormulaError {
    int code = 0;
    std::string message;
    std::string ref;     // object id, channel id or member name; empty when none
    int ioaAddress = 0;  // 0 when none
};

// Lenient integer reading of setup texts: formatted extraction, 0 for null or no number.
template <class T>
T FromString(const char* text);
template <>
int FromString<int>(const char* text);

class WebFormulaValidator {
public:
    using Channels = std::vector<XmlConfig::XMLNodeExt>;

    // Every finding in the order of the checks; empty when the formula may be compiled.
    // sequence: the stored formula being replaced (negative for a new one);
    // maxFormulas: 0 or less for no limit.
    std::vector<WebFormulaError> validate(const nlohmann::json& spec, const XmlConfig::XMLNodeExt& device,
                                          const Channels& channels, const XmlConfig::XMLNodeExt& sidecarRoot,
                                          int sequence, int maxFormulas) const;

    void validateExpression(const nlohmann::json& node, const std::string& type, const XmlConfig::XMLNodeExt& device,
                            const Channels& channels, std::vector<WebFormulaError>& findings) const;

    bool objectExists(const std::string& id, const XmlConfig::XMLNodeExt& device, const Channels& channels) const;
    // The "type" attribute of that object (as objectExists finds it); empty when none.
    std::string objectType(const std::string& id, const XmlConfig::XMLNodeExt& device, const Channels& channels) const;

    // Whether an Object of the channel's devices serves that address. Objects whose MxValue
    // refers to one of ignoredValueIds are passed over (the mirrors of the formula being edited).
    bool ioaUsedInChannel(int address, const XmlConfig::XMLNodeExt& channel,
                          const std::vector<std::string>& ignoredValueIds = {}) const;

    // Objects elements outside the device and its channels whose objects a formula may also
    // read (the formula channel's: setup formulas and the web formulas already injected).
    void searchAlso(std::vector<XmlConfig::XMLNodeExt> objects) { extraObjects_ = std::move(objects); }

    // The ids of every reference of the tree, depth first (not below kMaxExpressionDepth).
    static void collectRefs(const nlohmann::json& node, std::vector<std::string>& refs);

    // Formula id -> the ids of the objects it reads.
    using FormulaGraph = std::map<std::string, std::vector<std::string>>;
    // The stored formulas (the Formula children of the sidecar root) by their ids, the one whose
    // seq is `replaced` left out (none when it is negative).
    static FormulaGraph storedFormulas(const XmlConfig::XMLNodeExt& sidecarRoot, int replaced = -1);
    // A way from `from` over the graph back to it, [from, ..., from]; empty when there is none.
    static std::vector<std::string> findCycle(const std::string& from, const FormulaGraph& graph);
    // The ids joined by " -> ".
    static std::string cycleText(const std::vector<std::string>& cycle);

    // Deeper expressions are refused, so that checking and compiling them cannot exhaust the stack.
    static constexpr int kMaxExpressionDepth = 256;

private:
    std::vector<XmlConfig::XMLNodeExt> extraObjects_;

    // stored: the formulas of the sidecar, whose outputs a formula may read as well.
    void validateNode(const nlohmann::json& node, const std::string& type, const XmlConfig::XMLNodeExt& device,
                      const Channels& channels, std::vector<WebFormulaError>& findings, int depth,
                      const FormulaGraph* stored) const;
};

}  // namespace Gateway
