#pragma once
// Information reports: the unconfirmed PDU's variables and results, the reports of IEC 61850
// report control blocks (the named variable list "RPT", decoded by their OptFlds) and their
// delivery to the report hooks.
#include "mmsstack/Ber.h"
#include "mmsstack/MmsClient.h"

#include <string>
#include <vector>

namespace Gateway::MmsStack {

struct ReportResult {
    int error = -1;  // -1: data holds a Data token
    ByteView data;
};

struct InformationReport {
    bool namedList = false;           // a variable list name, else a list of variables
    ObjectName listName;
    std::vector<bool> variableNamed;  // list of variables: whether each has a name
    std::vector<ObjectName> variables;
    std::vector<ReportResult> results;
};

// The body of an informationReport service element; views point into it.
bool DecodeInformationReport(ByteView body, InformationReport& out, std::string& error);

struct Iec61850Report {
    ReportHeader header;
    std::vector<ReportMember> members;  // first and last set; views point into the PDU
};

// The header and members of a report of the list "RPT"; false when its fields do not follow
// its OptFlds and inclusion bit string.
bool DecodeIec61850Report(const std::vector<ReportResult>& results, Iec61850Report& out, std::string& error);

// Calls the hooks for one information report; returns the number of hooks called. A report of
// "RPT" that cannot be read is dropped with error set.
int DeliverInformationReport(const InformationReport& report, ReportHandlerInterface& handler, std::string& error);

}  // namespace Gateway::MmsStack
