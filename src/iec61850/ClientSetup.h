#pragma once
// What an IEC 61850 client takes from its part of the setup: the OSI addressing of the
// association, the working modes, the report control blocks the user named, which report
// settings the client may write, and copies of its output objects.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "iec61850/IedModel.h"
#include "iec61850/ProviderRecords.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::Iec61850 {

// One ReportControl element of the setup; without settings of its own, the client writes data
// change, quality change, data update, GI and a 60 s integrity period.
struct ReportControlEntry : ReportTriggers {
    ReportControlEntry() {
        dataChange = 1;
        qualityChange = 1;
        dataUpdate = 1;
        generalInterrogation = 1;
        integrityPeriod = 60000;
        writeSettings = true;
    }
    std::string path;        // LD/LN$BR$name or LD/LN$RP$name
    std::string datSetPath;  // the data set reference
};

struct ClientSetup {
    bool pollingMode = false;        // ClientPoll: cyclic polling instead of reports
    bool webServerOnlyMode = false;  // "(ws)" in the Protocol's comment attribute
    bool checkIed = true;            // verify the RCBs' devices and nodes in the IED
    bool rcbFromUser = false;        // the last ReportControl element was complete
    bool forceReadout = false;       // log the IED's structure after each association
    bool overrideOptFlds = false;    // write all optional fields to every RCB enabled
    bool mmsReadRpt = false;         // log an RCB's attributes before enabling it
    std::vector<ReportControlEntry> reportControls;
    // "rptID", "trgOps", "intgPd", "optFields", "cbName", "datSet", "bufTime": may the client
    // write this attribute of the IED's RCBs.
    std::map<std::string, bool> rcbAttributeDynamic;
    // Holders ("Objects" elements) of deep copies of the AO and DO Object elements.
    XmlConfig::XMLNodeExt aoObjectNodes;
    XmlConfig::XMLNodeExt doObjectNodes;
};

// Reads the device element (its Protocol and Objects children) and the protocol's comment.
// Missing or malformed parts keep the defaults; the OSI parameters go into the record only
// when all seven are given.
ClientSetup ReadClientSetup(const XmlConfig::XMLNodeExt& deviceNode, const std::string& comment,
                            AssociateRecord& record, const log4cxx::LoggerPtr& logger);

// A selector text of hexadecimal byte pairs ("00 01", "0001") into out (at most max bytes);
// the number of bytes read. Blanks before a pair are skipped; anything else ends the selector.
int ParseSelector(const char* text, uint8_t* out, int max);
// An AP title "1,3,9999,33" into arcs (43, 9999, 33; at most PROVIDER_AP_TITLE_ARCS); the
// number of arcs. A first number below 30 joins the second as 40 x first + second.
int ParseApTitle(const char* text, int32_t* arcs);

}  // namespace Gateway::Protocol::Iec61850
