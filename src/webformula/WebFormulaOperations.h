#pragma once
// The one table of web formula operations: the names the editor offers and validation
// accepts, their arity and result kind, the name the formula engine runs them under, and the
// texts of the editor's catalogue.
#include <string>
#include <vector>

namespace Gateway {

enum class WebFormulaResultKind { Analog, Digital, None };

struct WebFormulaOperation {
    const char* name;          // as the editor sends it
    const char* engineName;    // as the formula engine knows it; null: rewritten by the compiler
    int minArgs;
    int maxArgs;               // -1: no upper bound
    WebFormulaResultKind kind;
    bool inCatalogue;          // offered by the editor's catalogue (older synonyms are not)
    // Catalogue texts (empty for the rows not offered).
    const char* label;
    const char* arity;
    const char* inputTypes;    // "numeric", "digital" or "all"
    const char* outputType;
    const char* category;
    const char* description;
};

// Every row, catalogue rows first in the catalogue's order.
const std::vector<WebFormulaOperation>& WebFormulaOperations();
// The row of that editor name; null when the name is unknown.
const WebFormulaOperation* FindWebFormulaOperation(const std::string& name);

}  // namespace Gateway
