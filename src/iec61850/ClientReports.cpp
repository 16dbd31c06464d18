// Reports of the IED turned into values of the client's input objects: each record is checked
// against the report control block whose data set it names (report id, entry id, sequence,
// configuration revision, buffer overflow), and each member is split along its type
// description and pushed into the objects it feeds, with its quality and the IED's time.
#include "iec61850/Iec61850Client.h"

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "iec61850/ClientListing.h"
#include "database/NumberText.h"
#include "iec61850/ValueWalker.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// A member reference that names a component of a complex value continues with one of these.
const char* const kComponentSuffixes[] = {"$res",  "$net",  "$neut",  "$phsA", "$phsB",
                                          "$phsC", "$phsCA", "$phsBC", "$phsAB"};
// Where an object's value is looked for when neither its reference nor its suffix names a leaf.
const std::vector<std::string> kDiSuffixes = {"$stVal", "$general"};
const std::vector<std::string> kCnSuffixes = {"$stVal", "$actVal", "$cnt", "$dirGeneral", "$valWTr$posVal"};
const std::vector<std::string> kAiSuffixes = {"$mag$f",  "$mag$i",        "$cVal$mag$f", "$cVal$mag$i", "$instMag$f",
                                              "$instMag$i", "$valWTr$posVal", "$setMag$f", "$setMag$i", "$stVal",
                                              "$dirGeneral", "$cnt",        "$actVal"};

const char kGiReason[] = "[general-interrogation]";

// The sequence number that follows the received one. SqNum is INT8U in an unbuffered block's
// reports and INT16U in a buffered one's: after the largest value comes 0.
int32_t NextSequenceNumber(int32_t received, bool unbuffered) {
    const int64_t modulus = unbuffered ? 0x100 : 0x10000;
    return static_cast<int32_t>((static_cast<int64_t>(received) + 1) % modulus);
}


// The decimal number of minDigits to maxDigits digits at text[at]; at moves past it.
bool ReadField(const std::string& text, std::size_t& at, std::size_t minDigits, std::size_t maxDigits, int& number) {
    std::size_t digits = 0;
    number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (++digits > maxDigits) return false;
        number = number * 10 + (text[at++] - '0');
    }
    return digits >= minDigits;
}

bool TakeChar(const std::string& text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// Reads an IED time value, "u<month>/<day>/<year>_<h>:<m>:<s>.<ms>,[<time quality>]" (in
// parentheses when read on its own). False when the text does not have that form or a field is
// out of its range: each field is checked before it is converted (year 1400 to 9999, month 1
// to 12, day 1 to 31 and a day the month has, hour 0 to 23, minute and second 0 to 59,
// millisecond 0 to 999), so no time outside the years 1400 to 9999 comes out.
bool ReadIedTime(const std::string& text, bool parenthesised, boost::posix_time::ptime* time, std::string* quality) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    std::size_t at = 0;
    if (parenthesised && !TakeChar(text, at, '(')) return false;
    if (!TakeChar(text, at, 'u') || !ReadField(text, at, 1, 2, month) || !TakeChar(text, at, '/') ||
        !ReadField(text, at, 1, 2, day) || !TakeChar(text, at, '/') || !ReadField(text, at, 4, 4, year) ||
        !TakeChar(text, at, '_') || !ReadField(text, at, 1, 2, hour) || !TakeChar(text, at, ':') ||
        !ReadField(text, at, 1, 2, minute) || !TakeChar(text, at, ':') || !ReadField(text, at, 1, 2, second) ||
        !TakeChar(text, at, '.') || !ReadField(text, at, 1, 3, millisecond) || !TakeChar(text, at, ',') ||
        !TakeChar(text, at, '[') || at >= text.size())
        return false;
    if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    try {
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        *time = boost::posix_time::ptime(date) + boost::posix_time::hours(hour) +
                boost::posix_time::minutes(minute) + boost::posix_time::seconds(second) +
                boost::posix_time::milliseconds(millisecond);
    } catch (const std::exception&) {
        return false;  // e.g. 31 February
    }
    // The time quality: up to the closing bracket, at most 63 characters, none of them blank.
    std::size_t end = at;
    while (end < text.size() && end - at < 63 && text[end] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
        ++end;
    *quality = text.substr(at, end - at);
    return true;
}

// The state, integer and floating-point value of a leaf by its type.
struct Converted {
    uint8_t state = 3;
    int64_t integer = 0;
    double real = 0;
    bool singlePoint = false;
    bool hasInteger = true;  // false for a float beyond the 64-bit integers
};

enum class Conversion {
    Done,
    OtherType,  // a type that feeds no object
    Refused,    // a value that does not match its type or fits no value of the object
};

// A whole number of the type; nothing for a text that is not one or is out of range.
std::optional<int64_t> ReadInteger(const std::string& text, bool isUnsigned) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    int64_t number = 0;
    if (isUnsigned) {
        if (text.find('-') != std::string::npos) return std::nullopt;
        const unsigned long long value = std::strtoull(begin, &end, 10);
        if (value > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        number = static_cast<int64_t>(value);
    } else {
        number = static_cast<int64_t>(std::strtoll(begin, &end, 10));
    }
    if (errno == ERANGE || end == begin || *end != '\0') return std::nullopt;
    return number;
}

// A floating-point value of the type: a finite number in single precision; nothing for a text
// that is not one ("NAN by Provider" where the value had none), NaN, an infinity or a number
// beyond single precision.
std::optional<float> ReadFloat(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(value) ||
        std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(value);
}

Conversion Convert(const std::string& type, const std::string& text, int32_t index, Converted& out) {
    if (type == "bool") {
        out.state = text.empty() ? 3 : text[0] == 'T' ? 2 : text[0] == 'F' ? 1 : 3;
        out.integer = out.state;
        out.singlePoint = out.state != 3;
    } else if (type == "bitString") {
        if (text.size() > 2) {
            out.state = 3;
            out.integer = 0;
        } else {
            char value = 0;
            DoublePointFromBits(text.c_str(), &value);
            out.state = static_cast<uint8_t>(value);
            out.integer = out.state;
        }
    } else if (type == "integer" || type == "unsigned") {
        const std::optional<int64_t> number = ReadInteger(text, type == "unsigned");
        if (!number) return Conversion::Refused;
        out.integer = *number;
        out.state = (out.integer & 0xFF) == (index & 0xFF) ? 2 : 1;
        out.singlePoint = true;
    } else if (type == "floating-point") {
        const std::optional<float> narrowed = ReadFloat(text);
        if (!narrowed) return Conversion::Refused;
        out.real = *narrowed;
        // Its integer part, where a 64-bit integer holds it (a float of 2^63 and more has none).
        const double whole = std::trunc(out.real);
        out.hasInteger = whole >= -9223372036854775808.0 && whole < 9223372036854775808.0;
        out.integer = out.hasInteger ? static_cast<int64_t>(whole) : 0;
        out.state = static_cast<uint8_t>(out.integer & 0xFF);
        return Conversion::Done;
    } else {
        return Conversion::OtherType;
    }
    out.real = static_cast<double>(out.integer);
    return Conversion::Done;
}

}  // namespace

void Iec61850Client::ProcessReport(IEC61850_REPORT_DATA* record) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const std::string reportId = FieldText(record->reportId);
    const std::string dataSetName = FieldText(record->dataSetName);
    const std::string memberName = FieldText(record->memberName);
    const std::string value = FieldText(record->value);
    const std::string reasons = FieldText(record->reasons);
    const std::string entryId = FieldText(record->entryId);
    if (!reportId.empty()) reportDataSet_ = "\"" + dataSetName + "\"";
    if (logger->isTraceEnabled())
        LOG4CXX_TRACE(logger, boost::format("[ProcessReport] IN: rptId=%1%,confRev=%2%,datSet=%3%,entryId=%4%,time=%5%,"
                                            "name=%6%,value=%7%,reason=%8%,index=%9%,seqNum=%10%,bufOvfl=%11%") %
                                  reportId % record->configurationRevision % dataSetName % entryId %
                                  FieldText(record->timeOfEntry) % memberName % value % reasons % record->memberIndex %
                                  record->sequenceNumber % record->bufferOverflow);
    if (reportDataSet_.empty()) {
        LOG4CXX_ERROR(logger, "Report, but DatSet not set");
        return;
    }

    IEC61850_SERVER_RCB* rcb = nullptr;
    for (IEC61850_SERVER_RCB& candidate : serverRcbs_)
        if (candidate.datSet == reportDataSet_) {
            rcb = &candidate;
            break;
        }
    if (rcb == nullptr) {
        IncrementMetricCounter("iec61850_client_report_unknown_dataset_total");
        const std::string idText = reportId.empty() ? "<no-rptId>" : reportId;
        if (reportDataSet_ != lastUnknownDataSet_ || idText != lastUnknownReportId_) {
            lastUnknownDataSet_ = reportDataSet_;
            lastUnknownReportId_ = idText;
            LOG4CXX_ERROR(logger, boost::format("[ProcessReport] ERROR: report DATA-SET=%1% rptId=%2% NOT FOUND") %
                                      reportDataSet_ % idText);
            LOG4CXX_ERROR(logger, "[ProcessReport] Available DATA-SETs in system:");
            if (serverRcbs_.empty()) LOG4CXX_ERROR(logger, "  (none - Rcbs is empty)");
            for (const IEC61850_SERVER_RCB& known : serverRcbs_)
                LOG4CXX_ERROR(logger, boost::format("  - %1% (members=%2%, rptId=%3%)") % known.datSet %
                                          known.members.size() % (known.rptId.empty() ? "<not-set>" : known.rptId));
            LOG4CXX_ERROR(logger, boost::format("[ProcessReport] Further errors for DATA-SET=%1% will be suppressed "
                                                "until different DATA-SET fails") %
                                      reportDataSet_);
        }
        return;
    }

    rcb->lastReport = std::chrono::steady_clock::now();

    // A buffer overflow asks for a GI, unless this report is the GI itself.
    if (record->bufferOverflow != 0 && record->bufferOverflow != -1) {
        const std::string path = RcbText(*rcb);
        if (reasons != kGiReason) {
            LOG4CXX_WARN(logger, path << " bufOvfl = True");
            if (giAfterOverflowPending_)
                LOG4CXX_WARN(logger, path << (rcb->overflow ? " bufOvfl already set by this RCB"
                                                            : " bufOvfl already set by another RCB"));
            giAfterOverflowPending_ = true;
            rcb->overflow = true;
        } else {
            LOG4CXX_INFO(logger, path << " bufOvfl and reason is GI. Not setting state to bufOvfl");
        }
    }

    if (!reportId.empty()) {
        // Only the first record of a report carries its id: a report that is not this block's
        // is dropped up to the next record that does.
        droppingReport_ = false;
        if (rcb->rptId.empty()) rcb->rptId = reportId;
        if (rcb->rptId != reportId) {
            LOG4CXX_ERROR(logger, boost::format("RptID mismatch(%1%!=%2%,DataSet=%3%) => check IED configuration, "
                                                "DataSet enabled more than once") %
                                      reportId % rcb->rptId % reportDataSet_);
            droppingReport_ = true;
            return;
        }
        if (entryId.size() < sizeof rcb->entryId) {
            std::memcpy(rcb->entryId, entryId.c_str(), entryId.size() + 1);
        } else {
            LOG4CXX_ERROR(logger, "entry id of more than " << sizeof rcb->entryId - 1
                                                           << " characters refused: " << entryId);
        }
        const int32_t received = record->sequenceNumber;
        if (received == rcb->expectedSeqNum) {
            rcb->inSequence = true;
        } else {
            if (rcb->inSequence)
                LOG4CXX_ERROR(logger, boost::format("expected sequence number(%1%!=%2%,RptID=%3%,DataSet=%4%) => "
                                                    "possible loss of events") %
                                          received % rcb->expectedSeqNum % reportId % reportDataSet_);
            rcb->inSequence = false;
            rcb->expectedSeqNum = received;
        }
        if (record->moreSegmentsFollow == 0) rcb->expectedSeqNum = NextSequenceNumber(received, rcb->unbuffered != 0);
        if (rcb->confRevKnown != 0 && rcb->confRev != static_cast<uint32_t>(record->configurationRevision))
            LOG4CXX_ERROR(logger, boost::format("expected ConfRev(%1%!=%2%,RptID=%3%,DataSet=%4%) => check RTU "
                                                "configuration, reboot clears this error") %
                                      rcb->confRev % record->configurationRevision % reportId % reportDataSet_);
    } else if (droppingReport_) {
        return;
    }

    if (!memberName.empty()) {
        ReportObject(value.c_str(), memberName.c_str(), reasons.c_str());
    } else if (record->memberIndex < 0) {
        LOG4CXX_ERROR(logger, boost::format("BRCB DataSet %1% index < 0") % reportDataSet_);
    } else if (static_cast<std::size_t>(record->memberIndex) < rcb->members.size()) {
        const std::string& member = rcb->members[static_cast<std::size_t>(record->memberIndex)];
        LOG4CXX_TRACE(logger, boost::format("Indexed report: DatSet=%1%,index=%2%,ref=%3%") % reportDataSet_ %
                                  record->memberIndex % member);
        ReportObject(value.c_str(), member.c_str(), reasons.c_str());
    } else {
        LOG4CXX_ERROR(logger, boost::format("BRCB DataSet %1% index(%2%) >= size(%3%)") % reportDataSet_ %
                                  record->memberIndex % rcb->members.size());
    }
}

namespace {

// The references an object's quality may come from, nearest first: the object's reference and
// each enclosing one up to its data object ("<LD>/<LN>$<FC>$<DO>").
std::vector<std::string> EnclosingReferences(const std::string& reference) {
    std::vector<std::string> found;
    const std::size_t slash = reference.find('/');
    if (slash == std::string::npos) return found;
    // The "$" after the node and the one after the functional constraint.
    std::size_t dollar = reference.find('$', slash);
    if (dollar != std::string::npos) dollar = reference.find('$', dollar + 1);
    if (dollar == std::string::npos || dollar + 1 >= reference.size()) return found;
    const std::size_t dataObjectEnd = reference.find('$', dollar + 1);
    std::string current = reference;
    for (;;) {
        found.push_back(current);
        const std::size_t last = current.rfind('$');
        if (dataObjectEnd == std::string::npos || last == std::string::npos || last < dataObjectEnd) break;
        current.resize(last);
    }
    return found;
}

// "<reference>$q" of a quality leaf: the reference; empty for any other key.
std::string QualityOwner(const std::string& key) {
    static const std::string kQ = "$q";
    if (key.size() <= kQ.size() || key.compare(key.size() - kQ.size(), kQ.size(), kQ) != 0) return std::string();
    return key.substr(0, key.size() - kQ.size());
}

const char* KindText(int32_t kind) { return kind == KindDi ? "DI" : kind == KindCn ? "CN" : "AI"; }

}  // namespace

bool Iec61850Client::QualityOf(const std::string& reference, bool* invalid, bool* notTopical, std::string* text) const {
    for (const std::string& owner : EnclosingReferences(reference)) {
        const auto found = doQuality_.find(owner);
        if (found == doQuality_.end()) continue;
        QualityFromBits(found->second.c_str(), invalid, notTopical);
        if (text != nullptr) *text = found->second;
        return true;
    }
    *invalid = false;
    *notTopical = false;
    return false;
}

void Iec61850Client::PushInput(const ObjectEntry& object, const PushedInput& value, const boost::posix_time::ptime* time,
                               bool timeInvalid, bool gi) {
    if (object.kind == KindDi) {
        if (time != nullptr)
            AddDigitalInput(object.id, value.state, true, value.invalid, value.notTopical, value.singlePoint, *time,
                            timeInvalid, gi, 0);
        else
            AddDigitalInput(object.id, value.state, true, value.invalid, value.notTopical, value.singlePoint, gi);
    } else if (object.kind == KindCn) {
        if (time != nullptr)
            AddCounterInput(object.id, value.count, value.invalid, value.notTopical, false, false, *time, timeInvalid,
                            !gi, gi, 0);
        else
            AddCounterInput(object.id, value.count, value.invalid, value.notTopical, false, false, !gi, gi);
    } else {
        if (time != nullptr)
            AddAnalogInput(object.id, value.real, false, value.invalid, value.notTopical, false, false, *time,
                           timeInvalid, !gi, gi, 0);
        else
            AddAnalogInput(object.id, value.real, false, value.invalid, value.notTopical, false, false, !gi, gi);
    }
    pushed_[{object.kind, object.id}] = value;
}

bool Iec61850Client::RepushForQuality(const std::string& dataObject, const std::set<std::pair<int32_t, uint32_t>>& given,
                                      const std::function<const boost::posix_time::ptime*(bool*)>& stamp, bool gi) {
    bool below = false;
    bool stamped = false, timeInvalid = false;
    const boost::posix_time::ptime* time = nullptr;
    for (const ObjectEntry& object : inputObjects_) {
        const std::string& reference = object.reference;
        if (reference.compare(0, dataObject.size(), dataObject) != 0 ||
            (reference.size() > dataObject.size() && reference[dataObject.size()] != '$'))
            continue;
        below = true;
        const std::pair<int32_t, uint32_t> key{object.kind, object.id};
        const auto last = pushed_.find(key);
        // Given a value by this member already, or none yet: the quality comes with the value.
        if (given.count(key) != 0 || last == pushed_.end()) continue;
        // A nearer quality (of a sub-object) is the one that applies.
        std::string nearest;
        for (const std::string& owner : EnclosingReferences(reference))
            if (doQuality_.count(owner) != 0) {
                nearest = owner;
                break;
            }
        if (nearest != dataObject) continue;
        bool invalid = false, notTopical = false;
        QualityFromBits(doQuality_[nearest].c_str(), &invalid, &notTopical);
        PushedInput value = last->second;
        if (value.invalid == invalid && value.notTopical == notTopical) continue;
        value.invalid = invalid;
        value.notTopical = notTopical;
        if (!stamped) {
            time = stamp(&timeInvalid);
            stamped = true;
        }
        LOG4CXX_DEBUG(GetLogger(), KindText(object.kind) << " " << object.id << " " << reference << " keeps its value, "
                                                         << "quality " << doQuality_[nearest] << " of " << dataObject);
        PushInput(object, value, time, timeInvalid, gi);
    }
    return below;
}

std::string Iec61850Client::PollQualityReference(const ObjectEntry& object, int* status) {
    *status = 0;
    const std::string polled = object.reference + object.suffix;
    const auto known = pollQuality_.find(polled);
    if (known != pollQuality_.end()) return known->second;
    const std::vector<std::string> enclosing = EnclosingReferences(polled);
    // A data object read whole comes with its quality.
    if (enclosing.size() < 2) return pollQuality_[polled];
    const std::string& dataObject = enclosing.back();
    ReferenceParts parts;
    if (CutPath(dataObject, parts) != CutResult::Ok) return pollQuality_[polled];
    std::string& definition = definitionCache_[dataObject];
    if (definition.empty()) {
        char text[PROVIDER_TEXT_SIZE] = {};
        *status = api_->GetDataDefinition(connectionIndex_, parts.ld.c_str(), parts.ln.c_str(), parts.fc.c_str(),
                                          parts.rest.c_str(), "", text);
        // Without an answer it is asked again at the next poll; a refusal is kept: no quality.
        if (*status != 0) return NoAnswer(*status) ? std::string() : pollQuality_[polled];
        definition = FieldText(text);
    }
    // The leaves of the data object's type; a value text that holds none still names them all.
    LeafTexts values, types;
    buildObjectValues(dataObject.c_str(), definition.c_str(), "{", 0, nullptr, &values, &types);
    std::string& quality = pollQuality_[polled];
    for (const std::string& owner : enclosing) {
        const auto found = types.find(owner + "$q");
        if (found == types.end() || found->second != "bitString") continue;
        if (found->first != polled) {
            quality = found->first;
            // Its type is known now: the poll asks for no description of it.
            std::string& known = definitionCache_[quality];
            if (known.empty()) known = "type " + found->second;
        }
        break;
    }
    return quality;
}

void Iec61850Client::ReportObject(const char* valueText, const char* memberReference, const char* reasonText) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const std::string value = valueText != nullptr ? valueText : "";
    const std::string member = memberReference != nullptr ? memberReference : "";
    const std::string reason = reasonText == nullptr || *reasonText == '\0' ? "[undefined]" : reasonText;
    const bool gi = reason == kGiReason || reason == "[integrity]";

    ReferenceParts parts;
    switch (CutPath(member, parts)) {
    case CutResult::NoLn: LOG4CXX_ERROR(logger, "get definition for " << member << ", no LD"); return;
    case CutResult::NoFc: LOG4CXX_ERROR(logger, "get definition for " << member << ", no LN"); return;
    case CutResult::Ok: break;
    }
    const std::string& ld = parts.ld;
    const std::string& ln = parts.ln;
    const std::string& fc = parts.fc;
    const std::string& rest = parts.rest;

    std::string& definition = definitionCache_[member];
    if (definition.empty()) {
        char text[PROVIDER_TEXT_SIZE] = {};
        const int status =
            api_->GetDataDefinition(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), "", text);
        if (status != 0) {
            LOG4CXX_ERROR(logger, boost::format("iec61850_getDataDefinition failed for %1%, status=%2%") % member %
                                      StatusText(status));
            return;
        }
        definition = FieldText(text);
        LOG4CXX_TRACE(logger, boost::format("definition for %1% is:%2%(size=%3%),value=%4%(size=%5%)") % member %
                                  definition % definition.size() % value % value.size());
    }
    if (definition.empty()) {
        LOG4CXX_ERROR(logger, "failed to get definition for " << member);
        return;
    }
    LeafTexts values, types;
    buildObjectValues(member.c_str(), definition.c_str(), value.c_str(), 0, nullptr, &values, &types);
    const auto find = [](const LeafTexts& map, const std::string& key) -> const std::string* {
        const auto found = map.find(key);
        return found == map.end() ? nullptr : &found->second;
    };

    // The qualities this member carries: the data objects (and sub-objects) they belong to.
    std::vector<std::string> qualitiesChanged;
    for (const auto& leaf : types) {
        if (leaf.second != "bitString") continue;
        const std::string owner = QualityOwner(leaf.first);
        const std::string* bits = owner.empty() ? nullptr : find(values, leaf.first);
        if (bits == nullptr || bits->empty() || *bits == "NAN by Provider") continue;
        std::string& known = doQuality_[owner];
        if (known != *bits) qualitiesChanged.push_back(owner);
        known = *bits;
    }

    // The IED's time of a value at key, unless it has none or it cannot be read.
    struct Stamp {
        std::string text = "not available";
        std::string quality;
        boost::posix_time::ptime time;
        bool has = false;
    };
    const auto stampAt = [&](const std::string& key) {
        Stamp stamp;
        const std::string* found = find(values, key);
        if (found == nullptr) return stamp;
        stamp.text = *found;
        stamp.has = ReadIedTime(*found, false, &stamp.time, &stamp.quality);
        if (!stamp.has) {
            char text[PROVIDER_TEXT_SIZE] = {};
            if (api_->GetDataValues(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), "t", text) == 0)
                stamp.has = ReadIedTime(FieldText(text), true, &stamp.time, &stamp.quality);
        }
        if (!stamp.has) {
            LOG4CXX_ERROR(logger, "report timeStamp invalid = " << stamp.text);
            stamp.text = "format error";
            stamp.quality = "format error";
        }
        return stamp;
    };

    bool matched = false;
    std::set<std::pair<int32_t, uint32_t>> given;
    for (const ObjectEntry& object : inputObjects_) {
        std::string base;
        bool arrayObject = false;
        if (object.reference == member) {
            base = object.reference;
        } else if (object.reference.find('[') != std::string::npos) {
            base = member;
            arrayObject = true;
        } else if (object.reference.find(member) != std::string::npos) {
            for (const char* suffix : kComponentSuffixes)
                if (member + suffix == object.reference) {
                    base = object.reference;
                    break;
                }
            // An attribute of the member (a data object reported whole): the time and quality
            // are those of the member, or of the sub-object that holds the attribute.
            if (base.empty() && object.reference.compare(0, member.size(), member) == 0 &&
                object.reference[member.size()] == '$')
                base = member;
            if (base.empty()) continue;
        } else {
            continue;
        }

        std::string stampKey = base + "$t";
        if (find(values, stampKey) == nullptr)
            for (const std::string& owner : EnclosingReferences(object.reference))
                if (find(values, owner + "$t") != nullptr) {
                    stampKey = owner + "$t";
                    break;
                }
        Stamp stamp = stampAt(stampKey);
        bool invalid = false, notTopical = false;
        std::string qualityText = "not available";
        if (const std::string* quality = find(values, base + "$q")) {
            qualityText = *quality;
            QualityFromBits(quality->c_str(), &invalid, &notTopical);
        } else {
            // The enclosing data object's quality, as the IED last gave it.
            QualityOf(object.reference, &invalid, &notTopical, &qualityText);
        }
        if (arrayObject) base = object.reference;

        const std::string* leaf = find(values, object.reference);
        std::string key = object.reference;
        if (leaf == nullptr && !object.suffix.empty()) leaf = find(values, key = object.reference + object.suffix);
        if (leaf == nullptr) {
            const std::vector<std::string>& defaults =
                object.kind == KindDi ? kDiSuffixes : object.kind == KindCn ? kCnSuffixes : kAiSuffixes;
            for (const std::string& suffix : defaults)
                if ((leaf = find(values, key = object.reference + suffix)) != nullptr) break;
        }
        const std::string* type = leaf != nullptr ? find(types, key) : nullptr;
        if (leaf == nullptr || type == nullptr || leaf->empty() || type->empty()) continue;
        Converted converted;
        const Conversion conversion = Convert(*type, *leaf, object.index, converted);
        if (conversion == Conversion::OtherType) continue;
        // Of a float, a counter takes the integer part, which its 32 bits must hold, and a state
        // the integer part's low byte; an analog value takes the number itself.
        const bool fromFloat = *type == "floating-point";
        const bool fits =
            conversion == Conversion::Done &&
            (!fromFloat || (object.kind != KindDi && object.kind != KindCn) ||
             (converted.hasInteger && (object.kind != KindCn || (converted.integer >= INT32_MIN &&
                                                                 converted.integer <= INT32_MAX))));
        bool timeInvalid = false;
        if (stamp.has) GetTimeQuality(stamp.quality.c_str(), &timeInvalid, logger);
        if (gi) stamp.has = false;  // a GI value is the gateway's own news
        const boost::posix_time::ptime* time = stamp.has ? &stamp.time : nullptr;
        matched = true;
        given.insert({object.kind, object.id});
        if (!fits) {
            // Refused alone; the report's other values go on. The object keeps its last value,
            // marked invalid: what it shows is not what the IED has. An IED that keeps sending
            // such a value is one line, then a count.
            refusedValues_.Log(logger, log4cxx::Level::getWarn(), [&] {
                return "report value " + *leaf + " of " + key + " (" + *type + ") refused: no value of " +
                       KindText(object.kind) + " " + std::to_string(object.id) + ", marked invalid";
            });
            const auto last = pushed_.find({object.kind, object.id});
            PushedInput kept = last != pushed_.end() ? last->second : PushedInput{};
            kept.invalid = true;
            kept.notTopical = notTopical;
            PushInput(object, kept, time, timeInvalid, gi);
            continue;
        }

        IncrementMetricCounter("iec61850_client_report_objects_configured_total");
        if (object.kind != KindDi && object.kind != KindCn && logger->isTraceEnabled())
            LOG4CXX_TRACE(logger, "Recv AI " << object.reference << ". recv value: " << *leaf
                                             << " result value: " << Gateway::Value::NumberText(converted.real) << ". rawMin: " << object.rawMin
                                             << " rawMax: " << object.rawMax);
        if (logger->isTraceEnabled()) {
            const std::string shown = object.kind == KindDi   ? std::to_string(converted.state)
                                      : object.kind == KindCn ? std::to_string(converted.integer)
                                                              : Gateway::Value::NumberText(converted.real);
            LOG4CXX_TRACE(logger, boost::format("rcv %8% %1% <> id - %2% <> val=%3%(%9%),time=%4%,quality=%5%,"
                                                "reason=%6%,type=%7%") %
                                      object.reference % object.id % *leaf % stamp.text % qualityText % reason % *type %
                                      KindText(object.kind) % shown);
        }
        PushedInput pushed;
        pushed.state = converted.state;
        pushed.count = static_cast<int32_t>(converted.integer);
        pushed.real = converted.real;
        pushed.singlePoint = converted.singlePoint;
        pushed.invalid = invalid;
        pushed.notTopical = notTopical;
        PushInput(object, pushed, time, timeInvalid, gi);
        // Each input counts once towards the protocol's initialisation, whatever GIs follow.
        if (gi && giUpdatedObjects_.insert({object.kind, object.id}).second)
            objectsUpdatedByGi_ = static_cast<int32_t>(giUpdatedObjects_.size());
    }
    // A quality reported apart from the values (a data set member "...$q"): the objects of its
    // data object that this member did not give a value keep their value with the new quality.
    for (const std::string& owner : qualitiesChanged) {
        Stamp stamp;
        const auto stampOf = [&](bool* timeInvalid) -> const boost::posix_time::ptime* {
            stamp = stampAt(owner + "$t");
            if (stamp.has) GetTimeQuality(stamp.quality.c_str(), timeInvalid, logger);
            return stamp.has && !gi ? &stamp.time : nullptr;
        };
        if (RepushForQuality(owner, given, stampOf, gi)) matched = true;
    }
    if (!matched) {
        IncrementMetricCounter("iec61850_client_report_objects_unconfigured_total");
        LOG4CXX_TRACE(logger, boost::format("%1%=%2% %3% => object not configured") % member % value % reason);
    }
    if (objectsUpdatedByGi_ == objectsConfigured_ && !IsInitialized()) LogInitialisationTime();
}

}  // namespace Gateway::Protocol::Iec61850
