#pragma once
// How the IEC 61850 client's web interface writes its results into the answer: "data" holds the
// outcome of an association topic as a text, or one numbered entry ("0", "1", ...) per directory
// entry, value or failure.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <log4cxx/logger.h>

#include "database/WebRequest.h"
#include "runtime/RepeatedLog.h"

namespace Gateway::Protocol::Iec61850 {

// The WARNs of the pages' requests that fail or are refused: each line once, the same line again
// counted (as RepeatedLog does), lines told apart by their whole text (two paths are two
// requests). Of at most kMaxLines lines a count is kept; past them a line whose count has been
// told makes room, else the others share one count.
class RepeatedWarnings {
public:
    static constexpr std::size_t kMaxLines = 64;
    void Warn(const log4cxx::LoggerPtr& logger, const std::string& line);

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Gw::RepeatedLog>> lines_;
    Gw::RepeatedLog others_;
};

// The page is answered in the words of the log: a failure's answer is what the failure means
// (FailureWords), as its WARN says it. With repeated given, the same WARN again is counted;
// without it each is written.

// Status 0: logs name + " OK" and sets "data" to "OK"; else warns of the request (its topic name,
// path and user) and what the failure means, and sets "data" to that meaning. Then sends the
// answer.
void parseResult1(int status, const std::string& name, const WebRequestPtr& request,
                  boost::property_tree::ptree& answer, const log4cxx::LoggerPtr& logger,
                  RepeatedWarnings* repeated = nullptr);

// Adds one entry under the key counter (then counted up): what a non-zero status means, the
// entry, or "End of data" for an empty entry. A failure is a warning that begins with what (the
// request; name when empty) and says what it means.
void parseResult2(int status, const std::string& name, boost::property_tree::ptree& list, const char* entry,
                  int more, unsigned int& counter, const log4cxx::LoggerPtr& logger, const std::string& what = {},
                  RepeatedWarnings* repeated = nullptr);

// A WARN of a page's request that failed or was refused: written, or counted with repeated.
void WarnOfWebRequest(const log4cxx::LoggerPtr& logger, RepeatedWarnings* repeated, const std::string& line);

// "data" of the answer set to the text (whatever it held before).
void SetAnswerData(boost::property_tree::ptree& answer, const std::string& text);

}  // namespace Gateway::Protocol::Iec61850
