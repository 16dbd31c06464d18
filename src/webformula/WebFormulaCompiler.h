#pragma once
// Turns a checked web formula into setup XML: the Formula element the formula engine and the
// filters run, one mirror Object per target channel, and the buffers its sources must feed.
#include "xmlconfig/XMLNodeExt.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Gateway {

struct CompiledFormula {
    struct Mirror {
        std::string channelId;
        XmlConfig::XMLNodeExt object;
    };
    struct SourcePatch {
        std::string sourceObjectId;
        std::string inputBufferId;
    };
    XmlConfig::XMLNodeExt formula;
    std::vector<Mirror> mirrors;
    std::vector<SourcePatch> sourcePatches;
};

class WebFormulaCompiler {
public:
    // Throws nlohmann::json::exception for a member of the wrong JSON type or a missing one.
    CompiledFormula compile(const nlohmann::json& spec, int sequence, int oldId) const;

    XmlConfig::XMLNodeExt buildFormulaElement(const nlohmann::json& spec, int sequence, int oldId,
                                              const std::vector<std::string>& channelShortNames,
                                              std::vector<CompiledFormula::SourcePatch>& patches) const;

    XmlConfig::XMLNodeExt buildMirrorObject(const std::string& type, const std::string& subType, int sequence,
                                            int oldId, int ioaAddress, const std::string& valueId,
                                            const std::string& channelShortName, const std::string& comment) const;

    // Appends the buffers and Expression elements of one node (and its nested operations).
    void compileExpression(const nlohmann::json& node, const std::string& formulaId, const std::string& resultFilterId,
                           XmlConfig::XMLNodeExt& formula, std::vector<CompiledFormula::SourcePatch>& patches,
                           int& counter, bool isRoot, const std::string& resultBufferId) const;

    // What a compiled (or stored) formula element reads through its input buffers: each argument
    // a to h of its Expression children, in order, that names a value and a buffer.
    static std::vector<CompiledFormula::SourcePatch> sourcePatchesOf(const XmlConfig::XMLNodeExt& formula);

    static std::string channelShortName(const std::string& channelId);
    static int highestOldId(const XmlConfig::XMLNodeExt& device, const std::vector<XmlConfig::XMLNodeExt>& channels);
};

}  // namespace Gateway
