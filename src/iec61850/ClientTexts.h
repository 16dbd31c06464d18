#pragma once
// The IEC 61850 client's small text tools: cutting object references (logical device "/"
// logical node "$" functional constraint "$" data object "$" ...), reading quality and
// double-point bit texts, and the names of control models, provider statuses and the AddCause
// of a refused control.
#include <cstring>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

namespace Gateway::Protocol::Iec61850 {

// Texts of references and their parts are at most this long, terminator included.
constexpr std::size_t kReferenceSize = 512;
constexpr std::size_t kDefinitionSize = 4096;

// A reference cut into the parts the provider wants, with the type description of the whole.
struct IEC61850_REFERENCE {
    char ld[kReferenceSize];
    char ln[kReferenceSize];
    char name[kReferenceSize];       // the data object (first component after the FC)
    char attribute[kReferenceSize];  // the rest after the data object's "$", cut at ";"
    char fc[3];
    char definition[kDefinitionSize];
};

// A text field of a fixed-size record: up to its first terminator, never beyond the field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A reference cut at its first "/" and the next "$": logical device, logical node, the (up to)
// two characters of the functional constraint and the rest after its "$".
struct ReferenceParts {
    std::string ld, ln, fc, rest;
};
enum class CutResult { Ok, NoLn, NoFc };  // NoLn: no "/"; NoFc: no "$" after the node
CutResult CutPath(const std::string& text, ReferenceParts& cut);

// Cuts "LD/LN$FC$rest" into ld, ln, fc and rest (caller buffers of kReferenceSize; fc of 3).
// 0 on success; 1 with the error "SplitPath <reference>, no LN" or ", no FC and so on" logged.
int SplitPath(const char* reference, char* ld, char* ln, char* fc, char* rest, const log4cxx::LoggerPtr& logger);

// Fills out (zeroed first) with ld, ln, fc, name and attribute of the reference; false without
// "/" or without "$" after the logical node. The definition stays empty.
bool CutReference(const char* reference, IEC61850_REFERENCE* out);

// invalid: the time-quality bit text has at least 8 characters and its clock-failure or
// clock-not-synchronised bit is 1. An empty text logs "Timequality buffer empty" at DEBUG.
void GetTimeQuality(const char* text, bool* invalid, const log4cxx::LoggerPtr& logger);
// From a quality bit text: invalid when its second character is 1, notTopical when its first is.
void QualityFromBits(const char* text, bool* invalid, bool* notTopical);
// A two-character double-point text: 00 0, 01 1, 10 2, 11 3.
void DoublePointFromBits(const char* text, char* value);

// The code of a control model name (0 to 4); any other text becomes
// "missing-from-qnv-xml-configuration" and gives -1.
int ControlModelCode(std::string& text);

// The name of a provider library error, of an MMS client result (0 to 17), the text of -801,
// else "Errorcode " and the number.
std::string StatusText(int status);
// What a failed request's status and the IED's answer text mean, in words a user reads: "the
// IED has no such object (object-non-existent)", "the IED did not answer in time (status 12)",
// "no connection to the provider (status -100)". Ends with the status or the IED's own word.
std::string FailureWords(int status, const std::string& iedText);
// The AddCause name of a decimal value text (0 to 18), else "Unknown".
const char* AddCauseName(const std::string& valueText);

// ld "/" ln "$BR$" or "$RP$" name.
std::string RcbText(const std::string& ld, const std::string& ln, const std::string& name, bool buffered);
// A double quote followed by the text (no closing quote).
std::string QuoteText(const std::string& text);
// "LD1/LLN0$BR$rcb01" appends LD1, LLN0, BR, rcb01; false (parts unchanged) unless the reference
// has exactly one "/".
bool SplitReference(const std::string& reference, std::vector<std::string>& parts);

}  // namespace Gateway::Protocol::Iec61850
