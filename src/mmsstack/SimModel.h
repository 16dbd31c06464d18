#pragma once
// The simulated IED's model: logical devices (MMS domains) holding a tree of named nodes down to
// typed attributes, data sets, report control blocks, control objects and files, read from a
// model file. Report control blocks and control objects add their own attributes to the tree.
#include "mmsstack/Ber.h"
#include "mmsstack/MmsClient.h"
#include "mmsstack/MmsTypes.h"
#include "mmsstack/TypeModel.h"

#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

class SimModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SimTrigger { None, DataChange, QualityChange, DataUpdate };

struct SimNode {
    std::string name;
    std::string item;  // the MMS item name inside its domain, e.g. "XCBR1$ST$Pos$stVal"
    bool structure = false;
    TypeSpec leafType;  // leaves
    Bytes value;        // leaves: one Data token
    SimTrigger trigger = SimTrigger::None;
    std::vector<std::unique_ptr<SimNode>> children;

    SimNode* Child(const std::string& childName) const;
};

struct SimDataSet {
    ObjectName name;
    std::vector<ObjectName> members;
    bool deletable = false;
};

struct SimRcb {
    std::string domain;
    std::string item;  // e.g. "LLN0$BR$brcb01"
    bool buffered = false;
    size_t bufferSize = 100;
    ObjectName Name() const { return ObjectName::Domain(domain, item); }
};

struct SimControl {
    std::string domain;
    std::string item;  // e.g. "CSWI1$CO$Pos"
    int ctlModel = 1;
    ObjectName status;  // the status attribute that follows a successful operate; empty item for none
    bool hasStatus = false;
};

struct SimFile {
    std::string name;
    Bytes content;
};

class SimModel {
public:
    // Reads a model file; throws SimModelError naming what is wrong.
    static std::unique_ptr<SimModel> Load(const std::string& path);

    int edition = 2;
    Identity identity{"lumox", "simulated IED", "1"};
    size_t namesPerResponse = 20;
    size_t filesPerResponse = 10;
    size_t fileChunk = 8000;

    std::map<std::string, std::unique_ptr<SimNode>> domains;
    std::map<ObjectName, SimDataSet> dataSets;  // those of the model file
    std::vector<SimRcb> rcbs;
    std::vector<SimControl> controls;
    std::vector<SimFile> files;

    SimNode* Find(const std::string& domain, const std::string& item) const;
    SimNode* Find(const ObjectName& name) const;
    // Every named variable of a domain: each node from logical node down, sorted. Made once per
    // domain (the variables of a model do not change) and kept as long as the model.
    const std::vector<std::string>& VariableNames(const std::string& domain) const;

    static TypeSpec TypeOf(const SimNode& node);
    static size_t EncodeData(BerWriter& w, const SimNode& node);
    static Bytes DataOf(const SimNode& node);
    // Stores a value that fits the node's type into its leaves; collects the leaves whose value
    // changed or, with all set, every leaf written.
    static void Assign(SimNode& node, ByteView data, std::vector<SimNode*>& written);
    static void Leaves(SimNode& node, std::vector<SimNode*>& out);

    const SimRcb* RcbOf(const std::string& domain, const std::string& item) const;
    const SimControl* ControlOf(const std::string& domain, const std::string& item) const;

private:
    mutable std::mutex namesMutex_;
    mutable std::map<std::string, std::vector<std::string>> variableNames_;
};

// "bool", "bitString 13", "integer 32 = 5", "visibleString -64 = \"x\"": a leaf's type and,
// behind "=", its value text. Sizes beyond kMaxLeafSize either way are refused.
constexpr int32_t kMaxLeafSize = 65535;
bool ParseLeafSpec(const std::string& spec, TypeSpec& type, std::string& valueText);

}  // namespace Gateway::MmsStack
