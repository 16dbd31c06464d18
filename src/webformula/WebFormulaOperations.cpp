/*
 * Holds the operations a web formula may use as one constant table and looks them up by editor
 * name. Each row ties that name to the engine's name, the allowed argument counts, the result kind
 * and the catalogue texts, so adding an operation means adding a row. The lookup walks the same
 * table the first function returns, so both see the same rows. The table is built on first use and
 * does not change afterwards.
 */
#include "webformula/WebFormulaOperations.h"

namespace Gateway {

namespace {
// Short names keep each table row readable; the unnamed namespace keeps them from clashing with
// other source files.
constexpr auto A = WebFormulaResultKind::Analog;
constexpr auto D = WebFormulaResultKind::Digital;
constexpr auto N = WebFormulaResultKind::None;
}  // namespace

// The values in a row are matched to the struct's fields by position, so a new field needs a value
// at the same place in each row. For example, "if" takes 2 to 3 arguments and "add" 2 or more,
// written as -1. The engine name is null for "min" and "max", so check it before use. In labels, a
// hex escape swallows any hex digits after it: a letter from a to f right behind one would change
// the character.
const std::vector<WebFormulaOperation>& WebFormulaOperations() {
    static const std::vector<WebFormulaOperation> table = {
        {"add", "add", 2, -1, A, true, "+", "n-ary", "numeric", "AI", "arithmetic", "Sum of arguments"},
        {"sub", "sub", 2, -1, A, true, "\xE2\x88\x92", "n-ary", "numeric", "AI", "arithmetic", "First arg minus rest"},
        {"mul", "mul", 2, 2, A, true, "\xC3\x97", "binary", "numeric", "AI", "arithmetic", "Multiply two values"},
        {"div", "div", 2, 2, A, true, "\xC3\xB7", "binary", "numeric", "AI", "arithmetic", "Divide a by b"},
        {"mod", "mod", 2, 2, A, true, "%", "binary", "numeric", "AI", "arithmetic", "Modulo a by b"},
        {"pow", "pow", 2, 2, A, true, "^", "binary", "numeric", "AI", "arithmetic", "a to the power of b"},
        {"min", nullptr, 2, 2, A, true, "min", "binary", "numeric", "AI", "arithmetic", "Minimum of a and b"},
        {"max", nullptr, 2, 2, A, true, "max", "binary", "numeric", "AI", "arithmetic", "Maximum of a and b"},
        {"sqr", "sqr", 1, 1, A, true, "x\xC2\xB2", "unary", "numeric", "AI", "math", "Square"},
        {"sqrt", "sqrt", 1, 1, A, true, "\xE2\x88\x9Ax", "unary", "numeric", "AI", "math", "Square root"},
        {"sin", "sin", 1, 1, A, true, "sin", "unary", "numeric", "AI", "math", "Sine"},
        {"cos", "cos", 1, 1, A, true, "cos", "unary", "numeric", "AI", "math", "Cosine"},
        {"tan", "tan", 1, 1, A, true, "tan", "unary", "numeric", "AI", "math", "Tangent"},
        {"arcsin", "arcsin", 1, 1, A, true, "asin", "unary", "numeric", "AI", "math", "Inverse sine"},
        {"arccos", "arccos", 1, 1, A, true, "acos", "unary", "numeric", "AI", "math", "Inverse cosine"},
        {"arctan", "arctan", 1, 1, A, true, "atan", "unary", "numeric", "AI", "math", "Inverse tangent"},
        {"and", "and", 2, -1, D, true, "AND", "n-ary", "digital", "DI", "logic", "Logical AND"},
        {"or", "or", 2, -1, D, true, "OR", "n-ary", "digital", "DI", "logic", "Logical OR"},
        {"xor", "xor", 2, 2, D, true, "XOR", "binary", "digital", "DI", "logic", "Exclusive OR"},
        {"not", "not", 1, 1, D, true, "NOT", "unary", "digital", "DI", "logic", "Logical NOT"},
        {"if", "if", 2, 3, N, true, "IF", "2-3", "all", "any", "conditional", "if(cond, then [, else])"},
        {"lt", "lt", 2, 2, N, true, "<", "binary", "numeric", "DI", "compare", "Less than"},
        {"gt", "gt", 2, 2, N, true, ">", "binary", "numeric", "DI", "compare", "Greater than"},
        {"le", "le", 2, 2, N, true, "\xE2\x89\xA4", "binary", "numeric", "DI", "compare", "Less than or equal"},
        {"ge", "ge", 2, 2, N, true, "\xE2\x89\xA5", "binary", "numeric", "DI", "compare", "Greater than or equal"},
        {"eq", "eq", 2, 2, N, true, "=", "binary", "numeric", "DI", "compare", "Equal"},
        {"bitwand", "bitwand", 2, 2, A, true, "BAND", "binary", "numeric", "AI", "bitwise", "Bitwise AND"},
        {"bitwor", "bitwor", 2, 2, A, true, "BOR", "binary", "numeric", "AI", "bitwise", "Bitwise OR"},
        {"bitwxor", "bitwxor", 2, 2, A, true, "BXOR", "binary", "numeric", "AI", "bitwise", "Bitwise XOR"},
        {"assign", "assign", 1, 1, A, true, "=", "unary", "all", "same", "direct", "Pass-through (identity)"},
        {"dbl", "dbl", 2, 2, N, true, "dbl", "binary", "all", "same", "direct", "Double-buffer pass-through"},
        {"integral", "integral", 1, 1, A, true, "\xE2\x88\xAB", "unary", "numeric", "AI", "signal", "Running integral"},
        {"integral_zrb", "integral_zrb", 1, 1, A, true, "\xE2\x88\xAB_z", "unary", "numeric", "AI", "signal",
         "ZRB running integral"},
        // Earlier editor names of the bitwise operations.
        {"bwand", "bitwand", 2, 2, A, false, "", "", "", "", "", ""},
        {"bwor", "bitwor", 2, 2, A, false, "", "", "", "", "", ""},
        {"bwxor", "bitwxor", 2, 2, A, false, "", "", "", "", "", ""},
    };
    return table;
}

// Compares the exact text, case included, so "ADD" is not found. Synonyms outside the catalogue
// are found too: "bwand" gives a row whose engine name is "bitwand". The pointer leads into the
// static table, so it stays valid until the program ends and must not be freed.
const WebFormulaOperation* FindWebFormulaOperation(const std::string& name) {
    for (const auto& row : WebFormulaOperations())
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace Gateway
