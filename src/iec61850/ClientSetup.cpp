/*
 * Turns a device's XML element into the settings an IEC 61850 client starts from. ReadClientSetup
 * picks the Protocol and Objects children and passes them to the local helpers, which fill one
 * ClientSetup and, for the OSI addressing, the caller's AssociateRecord. Problems in the XML end
 * up as log lines and fallback values instead of a failure result. Some switches can come from an
 * attribute or from a keyword in the comment text, and either is enough. The IED check is settled
 * last, in a fixed order, because there the XML element overrides the keyword.
 */
#include "iec61850/ClientSetup.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "xmlconfig/Convert.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

using XmlConfig::XMLNodeExt;

// Gives -1 for anything that is no hexadecimal digit, the terminating zero included; that is what
// ends the loop of ParseSelector at the end of its text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ReadOsi addresses these by position: index 0 to 2 are the selectors, 3 the AP title, 4 to 6 the
// plain numbers. The labels below have to stay in the same order, as both tables share one index.
const char* const kOsiTypes[] = {"OSI-TSEL",      "OSI-SSEL",         "OSI-PSEL",     "OSI-AP-Title",
                                 "OSI-AP-Invoke", "OSI-AE-Qualifier", "OSI-AE-Invoke"};
const char* const kOsiLabels[] = {"OSI-TSEL: ",       " OSI-SSEL: ",         " OSI-PSEL: ",     " OSI-AP-Title: ",
                                  " OSI-AP-Invoke: ", " OSI-AQ-Qualifier: ", " OSI-AE-Invoke: "};

// The first P child of that type (without regard to case); empty when there is none.
XMLNodeExt OsiElement(const XMLNodeExt& protocol, const char* type) {
    // The index carries the position from one GetChild call to the next, so each call goes on
    // behind the P element found before.
    int index = 0;
    for (XMLNodeExt p = protocol.GetChild("P", &index); !p.isEmpty(); p = protocol.GetChild("P", &index))
        if (strcasecmp(p.GetAttribute("type"), type) == 0) return p;
    return XMLNodeExt();
}

// Reads as far as the digits go: "12 x" gives 12, and a text that does not begin with a number
// gives 0, which cannot be told from a real 0.
int32_t LeadingNumber(const char* text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

void ReadOsi(const XMLNodeExt& protocol, AssociateRecord& record, const log4cxx::LoggerPtr& logger) {
    // All seven elements are collected before the record is touched. Filling it while searching
    // would leave a half-written address when a later element turns out to be missing.
    XMLNodeExt elements[7];
    for (int i = 0; i < 7; ++i) {
        elements[i] = OsiElement(protocol, kOsiTypes[i]);
        if (elements[i].isEmpty() || elements[i].getText() == nullptr) {
            LOG4CXX_INFO(logger, "Could not read all OSI config values from XML");
            return;
        }
    }
    // The selector parser returns at most PROVIDER_SELECTOR_SIZE, so that constant must not exceed
    // 255 if the length is to survive the narrowing to one byte.
    record.tSelectorLength =
        static_cast<uint8_t>(ParseSelector(elements[0].GetText(), record.tSelector, PROVIDER_SELECTOR_SIZE));
    record.sSelectorLength =
        static_cast<uint8_t>(ParseSelector(elements[1].GetText(), record.sSelector, PROVIDER_SELECTOR_SIZE));
    record.pSelectorLength =
        static_cast<uint8_t>(ParseSelector(elements[2].GetText(), record.pSelector, PROVIDER_SELECTOR_SIZE));
    // Arcs beyond the returned count keep whatever the record held before, so the array has a
    // meaning only up to apTitleArcCount.
    record.apTitleArcCount = ParseApTitle(elements[3].GetText(), record.apTitle);
    record.apInvocationId = LeadingNumber(elements[4].GetText());
    record.aeQualifier = LeadingNumber(elements[5].GetText());
    record.aeInvocationId = LeadingNumber(elements[6].GetText());
    std::ostringstream line;
    for (int i = 0; i < 7; ++i)
        line << kOsiLabels[i] << elements[i].GetText() << " supplied from ICD: "
             << (XmlConfig::IsTrue(elements[i].GetAttribute("supplied")) ? "true" : "false");
    LOG4CXX_INFO(logger, line.str());
}

// 1 for exactly "true", 0 for another value, the default when the attribute is missing.
int32_t Flag(const XMLNodeExt& element, const char* name, int32_t missing) {
    // The default stands in for a missing attribute, not for an odd one: "True" or an empty value
    // gives 0 even where the default is 1.
    const char* value = element.getAttribute(name);
    if (value == nullptr) return missing;
    return std::strcmp(value, "true") == 0 ? 1 : 0;
}

void ReadReportControls(const XMLNodeExt& protocol, ClientSetup& setup, const log4cxx::LoggerPtr& logger) {
    if (protocol.nChildNode("ReportControl") == 0) {
        LOG4CXX_INFO(logger, "RCB info automatic(legacy)");
        return;
    }
    LOG4CXX_INFO(logger, "RCB info from user");
    int index = 0;
    // Counts elements, not stored entries, since the loop header also advances it after a refused
    // one. If the second of three is incomplete, the third is logged as ReportControl 2 but sits
    // at index 1 of reportControls.
    int position = 0;
    for (XMLNodeExt rc = protocol.GetChild("ReportControl", &index); !rc.isEmpty();
         rc = protocol.GetChild("ReportControl", &index), ++position) {
        // Set anew for each element and cleared again by an incomplete one, so the last element
        // decides. Entries stored earlier stay in the list either way.
        setup.rcbFromUser = true;
        ReportControlEntry entry;
        const char* iedSettings = nullptr;
        // The three required attributes are read together so that a missing one drops the whole
        // entry before it reaches the list.
        try {
            entry.path = rc.GetRequiredAttribute("path");
            entry.datSetPath = rc.GetRequiredAttribute("datSetPath");
            iedSettings = rc.GetRequiredAttribute("IEDSettings");
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, e.what());
            LOG4CXX_INFO(logger, "RCB info automatic(legacy), config error");
            setup.rcbFromUser = false;
            continue;
        }
        entry.createDataSet = Flag(rc, "createDataSet", 0);
        entry.dataChange = Flag(rc, "dataChange", 1);
        entry.qualityChange = Flag(rc, "qualityChange", 1);
        entry.dataUpdate = Flag(rc, "dataUpdate", 1);
        entry.generalInterrogation = Flag(rc, "generalInterrogation", 1);
        const char* period = rc.getAttribute("integrityPeriod");
        // The 60000 ms apply to a missing attribute; one that is present but holds no number gives
        // 0, because strtoul returns 0 for it.
        entry.integrityPeriod = period == nullptr ? 60000u : static_cast<uint32_t>(std::strtoul(period, nullptr, 10));
        // The sense is inverted: IEDSettings true clears writeSettings, and a value that IsTrue
        // does not accept sets it.
        entry.writeSettings = !XmlConfig::IsTrue(iedSettings);
        LOG4CXX_INFO(logger, "ReportControl " << position << ": path=" << entry.path
                                              << " datSetPath=" << entry.datSetPath
                                              << " create=" << entry.createDataSet
                                              << " data-hange=" << entry.dataChange
                                              << " quality-change=" << entry.qualityChange
                                              << " data-update=" << entry.dataUpdate
                                              << " general-interrogation=" << entry.generalInterrogation
                                              << " integrity-period=" << entry.integrityPeriod);
        setup.reportControls.push_back(entry);
    }
}

void ReadReportSettings(const XMLNodeExt& protocol, ClientSetup& setup, const log4cxx::LoggerPtr& logger) {
    static const char* const kKeys[] = {"rptID", "trgOps", "intgPd", "optFields", "cbName", "datSet", "bufTime"};
    // These values hold when there is no ReportSettings element at all: everything may be written.
    // Once the element exists, an attribute it lacks counts as "Fix", so an element without any of
    // the seven attributes makes everything read-only.
    for (const char* key : kKeys) setup.rcbAttributeDynamic[key] = true;
    const XMLNodeExt settings = protocol.GetChild("ReportSettings");
    if (settings.isEmpty()) return;
    std::ostringstream line;
    line << "ReportSettings";
    for (const char* key : kKeys) {
        const char* value = settings.getAttribute(key);
        const std::string text = value == nullptr ? "Fix" : value;
        line << " " << key << "=" << text;
        // Exactly "Dyn" gives the right to write; any other text, "dyn" included, takes it away.
        setup.rcbAttributeDynamic[key] = text == "Dyn";
    }
    LOG4CXX_INFO(logger, line.str());
}

// A holder "Objects" element with deep copies of the Object elements of that Type.
XMLNodeExt CopyObjects(const XMLNodeExt& objects, const char* type) {
    // The holder gets nodes of its own through deep copies, so the source tree keeps its Object
    // elements and the holder does not depend on it.
    XMLNodeExt holder(XMLNode::parseString("<Objects/>"));
    int index = 0;
    for (XMLNodeExt object = objects.GetChild("Object", &index); !object.isEmpty();
         object = objects.GetChild("Object", &index)) {
        // Type is compared with regard to case, and an Object without the attribute ends up in
        // neither of the two holders ReadClientSetup asks for.
        const char* value = object.getAttribute("Type");
        if (value != nullptr && std::strcmp(value, type) == 0) holder.AddChild(object.deepCopy());
    }
    return holder;
}

}  // namespace

int ParseSelector(const char* text, uint8_t* out, int max) {
    int length = 0;
    if (text == nullptr) return 0;
    // "00 01" runs as follows: 0 and 0 give byte 0, the blank is skipped, 0 and 1 give byte 1, the
    // terminator is no digit and ends the loop with length 2.
    for (const char* p = text;;) {
        while (*p == ' ') ++p;
        const int high = HexDigit(p[0]);
        if (high < 0) break;
        // The second character is looked at only after the first proved to be a digit, so the read
        // cannot pass the terminator. A single digit at the end is dropped: "00 1" gives one byte.
        const int low = HexDigit(p[1]);
        if (low < 0) break;
        // Pairs beyond max are still parsed but not stored, so the returned length stays within
        // the buffer.
        if (length < max) out[length++] = static_cast<uint8_t>(high * 16 + low);
        p += 2;
    }
    return length;
}

int ParseApTitle(const char* text, int32_t* arcs) {
    // The numbers are collected first because the first two may merge into one arc, and the limit
    // applies to arcs, not to the numbers in the text.
    std::vector<int32_t> numbers;
    if (text != nullptr) {
        for (const char* p = text; *p != '\0';) {
            if (*p == ',' || *p == ' ' || *p == '\t') {
                ++p;
                continue;
            }
            if (!std::isdigit(static_cast<unsigned char>(*p))) break;
            // The loop stops taking digits once the value has passed INT32_MAX, which keeps it far
            // below the range of long long however long the number is. Such a number ends the
            // title; those before it are kept.
            long long value = 0;
            while (std::isdigit(static_cast<unsigned char>(*p)) && value <= INT32_MAX) value = value * 10 + (*p++ - '0');
            if (value > INT32_MAX) break;
            numbers.push_back(static_cast<int32_t>(value));
        }
    }
    int count = 0;
    std::size_t next = 0;
    // ASN.1 encodes the first two arcs as one value, 40 x first + second, so "1,3" becomes 43. A
    // first number of 30 or more is taken as already joined: "43,9999,33" gives the same arcs as
    // "1,3,9999,33".
    if (!numbers.empty() && numbers[0] < 30) {
        // A lone number below 30 has no partner to join with, so there is no title.
        if (numbers.size() < 2) return 0;
        arcs[count++] = 40 * numbers[0] + numbers[1];
        next = 2;
    }
    for (; next < numbers.size() && count < PROVIDER_AP_TITLE_ARCS; ++next) arcs[count++] = numbers[next];
    return count;
}

ClientSetup ReadClientSetup(const XMLNodeExt& deviceNode, const std::string& comment, AssociateRecord& record,
                            const log4cxx::LoggerPtr& logger) {
    ClientSetup setup;
    const XMLNodeExt protocol = deviceNode.GetChild("Protocol");
    const XMLNodeExt reportSettings = protocol.GetChild("ReportSettings");

    setup.overrideOptFlds = XmlConfig::IsTrue(reportSettings.getAttribute("overrideOptFlds")) ||
                            comment.find("ovr-optflds") != std::string::npos;
    if (setup.overrideOptFlds) LOG4CXX_INFO(logger, "ReportSettings: OverrideOptFlds=true");
    setup.mmsReadRpt = XmlConfig::IsTrue(reportSettings.getAttribute("mmsReadRpt")) ||
                       comment.find("mms-read-rpt") != std::string::npos;
    setup.forceReadout = XmlConfig::IsTrue(reportSettings.getAttribute("mmsForceReadout")) ||
                         comment.find("mms-force-readout") != std::string::npos;

    const XMLNodeExt objects = deviceNode.GetChild("Objects");
    setup.aoObjectNodes = CopyObjects(objects, "AO");
    setup.doObjectNodes = CopyObjects(objects, "DO");

    ReadOsi(protocol, record, logger);

    setup.pollingMode = XmlConfig::IsTrue(protocol.GetChild("ClientPoll").getText());
    const char* protocolComment = protocol.getAttribute("comment");
    // This is the comment attribute of the Protocol element, not the comment parameter that the
    // other keywords are searched in.
    setup.webServerOnlyMode = protocolComment != nullptr && std::strstr(protocolComment, "(ws)") != nullptr;
    LOG4CXX_INFO(logger, "Polling mode: " << (setup.pollingMode ? 1 : 0)
                                          << " WebServer only mode: " << (setup.webServerOnlyMode ? 1 : 0));

    ReadReportControls(protocol, setup, logger);
    ReadReportSettings(protocol, setup, logger);

    if (comment.find("no-ied-check") != std::string::npos) {
        setup.checkIed = false;
        LOG4CXX_INFO(logger, "No IED check");
    }
    const XMLNodeExt checkIed = protocol.GetChild("checkIed");
    // Read after the keyword so that an existing element wins in both directions: with
    // "no-ied-check" in the comment and a true checkIed element, the check takes place.
    if (!checkIed.isEmpty()) setup.checkIed = XmlConfig::IsTrue(checkIed.getText());
    return setup;
}

}  // namespace Gateway::Protocol::Iec61850
