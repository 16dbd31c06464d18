#pragma once
// Splits the value text of an IEC 61850 data object (the provider's value text: values nested in
// braces, arrays in angle brackets, separated by commas) along the IED's type description of it
// (the lines "type struc {", "comps {", "name <component>,", "type <word> ...", "}", arrays as
// "type < numElements: n <" ... ">>") into one value per leaf attribute.
#include <map>
#include <string>

#include <log4cxx/logger.h>

namespace Gateway::Protocol::Iec61850 {

using LeafTexts = std::map<std::string, std::string>;

// The value of a delimited or floating-point leaf whose opening character is missing.
constexpr char kNanByProvider[] = "NAN by Provider";

// Fills values and types, keyed by the reference followed by "$" and each component name (array
// elements as "[i]" after the array's name), with the leaf's value text and type word ("bool",
// "bitString", "integer", "unsigned", "floating-point", "utcTime", "visibleString",
// "octetString", "mmsString"). A key already present keeps its first value.
//
// count 0 (and prefix null) for a whole data object. count n > 0 walks the description n times,
// once per array element, the keys made of prefix, "[i]" and the reference without its "[]".
// Description and value text are read up to 4095 characters and never beyond; names are cut at
// 511 characters (logged). A value that runs out before the description leaves "NAN by
// Provider" in the remaining delimited and floating-point leaves; an unknown type word ends the
// walk ("Invalid type:").
void BuildObjectValues(const char* reference, const char* description, const char* valueText, unsigned count,
                       const char* prefix, LeafTexts* values, LeafTexts* types, const log4cxx::LoggerPtr& logger);

}  // namespace Gateway::Protocol::Iec61850
