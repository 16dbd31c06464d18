#pragma once
// The web formula editor's sidecar file: the formulas users build in the editor, stored beside
// the setup as XML (root WebFormulas, one Formula element each), handed out sequence numbers,
// listed as JSON records, and compiled and injected into the in-memory setup at every start.
// One instance must not be used from two threads at once.
#include "webformula/WebFormulaCompiler.h"
#include "webformula/WebFormulaValidator.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Gateway {

// The largest sequence number a formula takes (the next one must still be a number).
inline constexpr int kMaxFormulaSeq = 2147483646;

// The "seq" a record names: -1 when it has none or it is no integer, else the number;
// libcpp::JsonRangeError naming "seq" for one outside 0 to kMaxFormulaSeq.
int requestedFormulaSeq(const nlohmann::json& record);

class WebFormulaSidecar {
public:
    explicit WebFormulaSidecar(std::filesystem::path path);

    // Creates the file when there is none and parses it. A file that does not parse is kept
    // as "<path>.bad-<stamp>" and replaced by an empty one. False when no document resulted.
    bool load();
    // Writes the document through "<path>.tmp" and a rename; false when nothing was written.
    bool flush() const;
    // Hands out the next sequence number and advances nextSeq in memory.
    int allocateSeq();
    // The number allocateSeq would hand out now, without handing it out.
    int peekSeq() const;
    // The root's nextSeq attribute as an integer, 0 when absent.
    int nextSeq() const;
    XmlConfig::XMLNodeExt findFormula(int seq) const;
    // Deletes the first formula with that seq and writes the file; false when there is none.
    bool removeFormula(int seq);
    // Checks the formula and stores it, new or in place of the stored one with its "seq";
    // sets seq to the number stored under. The findings when refused (nothing changes then);
    // libcpp::JsonRangeError for a "seq" outside 0 to kMaxFormulaSeq.
    std::vector<WebFormulaError> saveFormula(const nlohmann::json& spec, XmlConfig::XMLNodeExt& device,
                                             std::vector<XmlConfig::XMLNodeExt>& channels, int maxFormulas, int& seq);

    // Objects elements whose objects saved formulas may read besides the setup's (the formula
    // channel's Objects of the running unit).
    void searchAlso(std::vector<XmlConfig::XMLNodeExt> objects) { validator_.searchAlso(std::move(objects)); }

    // The root element holding the Formula elements (the empty node before a successful load).
    XmlConfig::XMLNodeExt formulasRoot() const;
    const std::filesystem::path& path() const { return path_; }
    bool isLoaded() const { return loaded_; }

    // Every stored formula that can be built, rebuilt from its stored element, in file order.
    std::vector<CompiledFormula> compileAll() const;
    std::vector<CompiledFormula::SourcePatch> collectSourcePatches(const XmlConfig::XMLNodeExt& formula) const;

    // Moves each record's formula element into formulaObjects (renamed Object) and appends its
    // mirrors to the Objects of their channels; then, once every formula is there, adds each
    // formula's input buffers as Targets of its sources' AddToBuffer filters (objects of the
    // device, then of the channels, then the formulas), so a formula may read any other, before
    // or after it. Returns the number of records processed.
    static int injectCompiledFormulas(std::vector<CompiledFormula>& formulas, XmlConfig::XMLNodeExt& device,
                                      XmlConfig::XMLNodeExt& formulaObjects,
                                      std::vector<XmlConfig::XMLNodeExt>& channels);

    // The stored formulas as the editor's records, in file order.
    nlohmann::json listFormulas() const;
    static nlohmann::json formulaToJson(const XmlConfig::XMLNodeExt& formula);
    static nlohmann::json expressionToJson(const XmlConfig::XMLNodeExt& expression,
                                           const std::map<std::string, XmlConfig::XMLNodeExt>& fillers);

    // The first Object child whose id (blank-trimmed) equals id; the empty node when none.
    static XmlConfig::XMLNodeExt findObjectById(const XmlConfig::XMLNodeExt& objects, const std::string& id);
    // The first Filter of the element's chains, depth first, with that class; empty when none.
    static XmlConfig::XMLNodeExt findFilterByClass(const XmlConfig::XMLNodeExt& element, const std::string& cls);
    // Adds a Target to the first AddToBuffer filter of the chain, depth first.
    static bool addAddToBufferTarget(XmlConfig::XMLNodeExt filter, const std::string& bufferId);

private:
    std::filesystem::path path_;
    XmlConfig::XMLNodeExt document_;
    bool loaded_ = false;
    WebFormulaValidator validator_;
    WebFormulaCompiler compiler_;
};

}  // namespace Gateway
