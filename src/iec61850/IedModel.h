#pragma once
// What an IEC 61850 client learns of its IED before it enables reports: the logical devices,
// their logical nodes, the data sets with their members and the report control blocks with the
// data set each reports. Built from the IED's directories or from the configured report
// controls, and consumed by the pairing of blocks with data sets.
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Protocol::Iec61850 {

// What the client does with a report control block's settings: the triggers, period and GI
// of a configured block, and whether it writes them.
struct ReportTriggers {
    int32_t createDataSet = 0;
    int32_t dataChange = 0;
    int32_t qualityChange = 0;
    int32_t dataUpdate = 0;
    int32_t generalInterrogation = 0;
    uint32_t integrityPeriod = 0;  // ms; 0: none
    bool writeSettings = false;    // the client writes optional fields, triggers, period and GI
};

// A block's kind and origin with its settings.
struct RcbSettings : ReportTriggers {
    int32_t configured = 0;  // 1: from a ReportControl entry, 0: discovered
    int32_t unbuffered = 0;  // 1: "RP", 0: "BR"
};

struct IedReportControl : RcbSettings {
    std::string name;
    // The DatSet value text: the data set reference in double quotes; empty until read.
    std::string datSet;
};

struct IedDataSet {
    std::string name;  // as the IED lists it; a configured "@name" keeps its '@'
    std::vector<std::string> members;
};

struct IedLogicalNode {
    std::string name;
    std::vector<IedDataSet> dataSets;
    std::vector<IedReportControl> reportControlBlocks;
    bool found = true;  // may be used for pairing
};

struct IedLogicalDevice {
    std::string name;
    std::vector<IedLogicalNode> logicalNodes;
    bool found = true;  // may be used for pairing
};

struct IedModel {
    std::vector<IedLogicalDevice> devices;
};

}  // namespace Gateway::Protocol::Iec61850
