#pragma once
// Reports as the daemon queues them for the IEC 61850 client, and the type descriptions of
// their members as the provider writes them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "iec61850/ProviderRecords.h"

namespace lumox::test {

// Lines joined by '\n', as the provider writes a type description.
inline std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A measured value: a float magnitude, quality and time.
inline const std::string kMvType =
    Lines({"type struc {", "comps {", "name mag,", "type struc {", "comps {", "name f,", "type floating-point {",
           "format-width: 32,", "exponent-width: 8 }", "}", "}", "name q,", "type bitString 13", "name t,",
           "type utcTime", "}", "}"});

// One record of a report as the daemon queues it; fields that describe the whole report only
// on the first member (report id given).
inline IEC61850_REPORT_DATA Member(const std::string& name, const std::string& value, const std::string& reasons,
                                   const std::string& reportId = "", int32_t seqNum = -1, const std::string& entryId = "") {
    IEC61850_REPORT_DATA r{};
    std::snprintf(r.reportId, sizeof r.reportId, "%s", reportId.c_str());
    std::snprintf(r.dataSetName, sizeof r.dataSetName, "%s", reportId.empty() ? "" : "LD0/LLN0$DS1");
    std::snprintf(r.memberName, sizeof r.memberName, "%s", name.c_str());
    std::snprintf(r.value, sizeof r.value, "%s", value.c_str());
    std::snprintf(r.reasons, sizeof r.reasons, "%s", reasons.c_str());
    std::snprintf(r.entryId, sizeof r.entryId, "%s", entryId.c_str());
    r.sequenceNumber = seqNum;
    r.configurationRevision = reportId.empty() ? -1 : 1;
    r.moreSegmentsFollow = reportId.empty() ? -1 : 0;
    r.bufferOverflow = reportId.empty() ? -1 : 0;
    r.memberIndex = -1;
    return r;
}

}  // namespace lumox::test
