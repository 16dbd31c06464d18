#pragma once
// How the IEC 61850 client's web interface writes its results into the answer: "data" holds the
// outcome of an association topic as a text, or one numbered entry ("0", "1", ...) per directory
// entry, value or failure.
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <log4cxx/logger.h>

#include "database/WebRequest.h"

namespace Gateway::Protocol::Iec61850 {

// Status 0: logs name + " OK" and sets "data" to "OK"; else warns of the request (its topic name,
// path and user) and what the failure means, and sets "data" to "Failure with status " + the
// status text. Then sends the answer.
void parseResult1(int status, const std::string& name, const WebRequestPtr& request,
                  boost::property_tree::ptree& answer, const log4cxx::LoggerPtr& logger);

// Adds one entry under the key counter (then counted up): the failure text of a non-zero
// status, the entry, or "End of data" for an empty entry. A failure is a warning that begins with
// what (the request; name when empty) and says what it means.
void parseResult2(int status, const std::string& name, boost::property_tree::ptree& list, const char* entry,
                  int more, unsigned int& counter, const log4cxx::LoggerPtr& logger, const std::string& what = {});

// "data" of the answer set to the text (whatever it held before).
void SetAnswerData(boost::property_tree::ptree& answer, const std::string& text);

}  // namespace Gateway::Protocol::Iec61850
