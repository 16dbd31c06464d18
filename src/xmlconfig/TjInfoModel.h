#pragma once
// Index of the XML setup for the web configurator: a search text typed by a user becomes the
// ids of the objects it names, the terms naming them and everything tied to them, and one
// regular expression matching texts that mention any of them.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace XmlConfig {
class XMLNodeExt;
}

class TjInfoModel {
public:
    struct Operand {
        std::string value;
        std::string buffer;
    };
    struct Expression {
        std::vector<Operand> operandsA;
        std::vector<Operand> operandsB;
        std::vector<std::string> addToBufferRefs;
        std::string refFilterRef;
    };
    struct Entry {
        explicit Entry(const XmlConfig::XMLNodeExt& node);
        void CollectTerms(std::vector<std::string>& out, std::unordered_set<std::string>& seen) const;

        std::string id;
        std::string comment;
        std::string address;
        std::string mxValueId;
        std::string mxValueRef;
        std::vector<std::string> bufferIds;
        std::vector<std::string> bufferRefs;
        std::vector<Expression> expressions;
    };

    // Builds the index from setup XML text whose only top-level item is the root element.
    explicit TjInfoModel(const char* xmlText);

    std::vector<std::string> Grep(const std::string& text) const;
    std::vector<std::string> Expand(const std::vector<std::string>& ids) const;
    static std::string Render(const std::vector<std::string>& terms);
    static bool IsObjectId(const std::string& text);

    const std::vector<Entry>& Entries() const { return entries; }

private:
    void Add(Entry entry);
    static void CollectAddToBufferRefs(const XmlConfig::XMLNodeExt& node, std::vector<std::string>& out,
                                       bool skipExpressions);
    const Entry* Find(const std::string& id) const;

    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> indexById;
    std::unordered_map<std::string, std::string> bufferOwner;
    std::unordered_map<std::string, std::vector<std::string>> byMxValueId;
    std::unordered_map<std::string, std::vector<std::string>> byMxValueRef;
};
