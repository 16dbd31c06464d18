/*
 * Turns the body of an information report into variables and results, and from there into calls of
 * the report hooks. DecodeInformationReport splits the body, and DeliverInformationReport then
 * picks the hook: a named list other than "RPT" is announced by name, a plain list gives one call
 * for each readable result, and "RPT" first goes through DecodeIec61850Report. That decoder
 * consumes the results strictly in order through a Fields cursor, because which fields are present
 * follows from flags read earlier in the same report. Result data stays a view into the PDU
 * throughout, so the PDU must outlive delivery.
 */
#include "mmsstack/MmsReports.h"

#include "mmsstack/MmsPdu.h"
#include "mmsstack/MmsTypes.h"

#include <algorithm>

namespace Gateway::MmsStack {

namespace {

// Walks the results of a report field by field.
class Fields {
public:
    // Keeps a reference to the results, not a copy, so the vector has to live longer than this
    // cursor.
    explicit Fields(const std::vector<ReportResult>& results) : results_(results) {}
    bool AtEnd() const { return next_ >= results_.size(); }

    // The next result as a token of that tag; false when there is none or it is another.
    bool Take(uint8_t tag, BerToken& token) {
        // An access error cannot stand for a report field, so it stops the walk like a missing
        // result does.
        if (AtEnd() || results_[next_].error >= 0) return false;
        if (!ReadSingleToken(results_[next_].data, token) || token.tag != tag) return false;
        // The cursor moves only after the tag has matched; a refused result stays the next one.
        ++next_;
        return true;
    }
    // Used for the member values, whose type depends on the data set and is not known here, so no
    // tag is checked.
    bool TakeAny(ByteView& data) {
        if (AtEnd() || results_[next_].error >= 0) return false;
        data = results_[next_++].data;
        return true;
    }
    bool TakeUnsigned(uint32_t& value) {
        BerToken t;
        uint64_t v = 0;
        // The value is decoded into 64 bits first, so that one above 0xFFFFFFFF is refused and not
        // cut down to its low 32 bits.
        if (!Take(DataTag::kUnsigned, t) || !DecodeUnsigned(t.content, v) || v > 0xFFFFFFFFu) return false;
        value = uint32_t(v);
        return true;
    }
    bool TakeBoolean(bool& value) {
        BerToken t;
        return Take(DataTag::kBoolean, t) && DecodeBoolean(t.content, value);
    }
    bool TakeString(std::string& value) {
        BerToken t;
        if (!Take(DataTag::kVisibleString, t)) return false;
        value.assign(reinterpret_cast<const char*>(t.content.data), t.content.size);
        return true;
    }
    // The bits of a bit string, the first bit first.
    bool TakeBits(std::vector<bool>& bits) {
        BerToken t;
        // The first content byte counts the unused bits of the last byte, so it can be 7 at most,
        // and must be 0 when no bit bytes follow. Without the second test the subtraction below
        // would wrap around.
        if (!Take(DataTag::kBitString, t) || t.content.size < 1 || t.content[0] > 7 ||
            (t.content.size == 1 && t.content[0] != 0))
            return false;
        // Three content bytes with 6 unused bits give (3 - 1) * 8 - 6 = 10 bits. Bit 9 is then
        // read from content byte 2 with mask 0x40.
        const size_t count = (t.content.size - 1) * 8 - t.content[0];
        bits.resize(count);
        for (size_t i = 0; i < count; ++i) bits[i] = (t.content[1 + i / 8] & (0x80 >> (i % 8))) != 0;
        return true;
    }

private:
    const std::vector<ReportResult>& results_;
    size_t next_ = 0;
};

}  // namespace

bool DecodeInformationReport(ByteView body, InformationReport& out, std::string& error) {
    out = InformationReport{};
    BerElementReader r(body);
    BerElement specification, results;
    if (!r.Next(specification) || !r.Next(results) || !r.AtEnd() || !results.IsContext(0) || !results.constructed)
        return Fail(error, "information report malformed");
    // Tag [1] names a variable list, tag [0] holds the variables themselves; a report with neither
    // is refused.
    if (specification.IsContext(1) && specification.constructed) {
        BerElement name;
        if (!ReadSingleElement(specification.content, name) || !DecodeObjectName(name, out.listName))
            return Fail(error, "information report list name malformed");
        out.namedList = true;
    } else if (specification.IsContext(0) && specification.constructed) {
        BerElementReader variables(specification.content);
        BerElement entry;
        while (variables.Next(entry)) {
            BerElement first, name;
            ObjectName object;
            bool named = false;
            BerElementReader parts(entry.content);
            if (!entry.Is(TagClass::kUniversal, 16) || !parts.Next(first))
                return Fail(error, "information report variable malformed");
            // A variable given by address or description has no name.
            if (first.IsContext(0) && first.constructed) {
                if (!ReadSingleElement(first.content, name) || !DecodeObjectName(name, object))
                    return Fail(error, "information report variable name malformed");
                named = true;
            }
            // Both vectors grow together, an unnamed variable adding a default ObjectName, so one
            // index fits the flag, the name and later the result.
            out.variableNamed.push_back(named);
            out.variables.push_back(object);
        }
        if (!variables.AtEnd()) return Fail(error, "information report variable list malformed");
    } else {
        return Fail(error, "information report without variable access specification");
    }
    BerReader list(results.content);
    BerToken t;
    while (list.Next(t)) {
        ReportResult result;
        if (t.tag == DataTag::kAccessError) {
            int64_t code = 0;
            // An unreadable or out-of-range error code becomes 0, not -1, because -1 would mark
            // the result as holding data.
            result.error = DecodeInteger(t.content, code) && code >= 0 && code <= INT32_MAX ? int(code) : 0;
        } else {
            // The whole token is kept, tag and length included, since Fields reads the tag again.
            result.data = t.whole;
        }
        out.results.push_back(result);
    }
    if (!list.AtEnd()) return Fail(error, "information report result longer than its list");
    // The length of a named list is not known from the report, so only a plain list can be
    // compared. DeliverInformationReport depends on this when it indexes variableNamed and
    // variables by result.
    if (!out.namedList && out.results.size() != out.variables.size())
        return Fail(error, "information report with " + std::to_string(out.variables.size()) + " variables and " +
                               std::to_string(out.results.size()) + " results");
    return true;
}

// Optional fields are taken in the fixed order of the report format, each only if its OptFlds bit
// is set. The order of these steps must not change: one field taken too early or too late shifts
// the ones after it.
bool DecodeIec61850Report(const std::vector<ReportResult>& results, Iec61850Report& out, std::string& error) {
    out = Iec61850Report{};
    ReportHeader& h = out.header;
    Fields f(results);
    std::vector<bool> optFlds;
    if (!f.TakeString(h.rptId)) return Fail(error, "report without RptID");
    if (!f.TakeBits(optFlds)) return Fail(error, "report without OptFlds");
    // The first bit of the string becomes bit 0 of the mask, so bits 1 and 4 set give 0x12. Bits
    // past the 32nd have no place in the mask and are ignored.
    for (size_t i = 0; i < std::min<size_t>(optFlds.size(), 32); ++i)
        if (optFlds[i]) h.optFlds |= 1u << i;
    if (h.Has(ReportHeader::kSequenceNumber) && !f.TakeUnsigned(h.sqNum)) return Fail(error, "report SqNum malformed");
    if (h.Has(ReportHeader::kReportTimeStamp)) {
        BerToken t;
        if (!f.Take(DataTag::kBinaryTime, t) || (t.content.size != 6 && t.content.size != 4))
            return Fail(error, "report TimeOfEntry malformed");
        const ByteView c = t.content;
        // The first four bytes hold the milliseconds, high byte first: 00 00 03 E8 is 1000. The
        // six-byte form adds two bytes of days, and the four-byte form leaves the days at 0.
        h.timeOfEntryMs = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        h.timeOfEntryDays = c.size == 6 ? uint32_t(c[4]) << 8 | c[5] : 0;
    }
    if (h.Has(ReportHeader::kDataSetName) && !f.TakeString(h.datSet)) return Fail(error, "report DatSet malformed");
    if (h.Has(ReportHeader::kBufferOverflow) && !f.TakeBoolean(h.bufOvfl)) return Fail(error, "report BufOvfl malformed");
    if (h.Has(ReportHeader::kEntryId)) {
        // The length must be exactly 8 before the copy, as the copy itself takes its size from the
        // input and not from entryId.
        BerToken t;
        if (!f.Take(DataTag::kOctetString, t) || t.content.size != 8) return Fail(error, "report EntryID malformed");
        std::copy(t.content.begin(), t.content.end(), h.entryId.begin());
    }
    if (h.Has(ReportHeader::kConfRevision) && !f.TakeUnsigned(h.confRev)) return Fail(error, "report ConfRev malformed");
    if (h.Has(ReportHeader::kSegmentation) && (!f.TakeUnsigned(h.subSeqNum) || !f.TakeBoolean(h.moreSegmentsFollow)))
        return Fail(error, "report segmentation fields malformed");
    std::vector<bool> inclusion;
    if (!f.TakeBits(inclusion)) return Fail(error, "report inclusion bit string malformed");
    const bool references = h.Has(ReportHeader::kDataReference), reasons = h.Has(ReportHeader::kReasonForInclusion);
    // Each set bit makes one member whose index is its position in the data set. Bits 0101 give
    // the members 1 and 3, and the results then follow in groups: two references if announced, two
    // values, two reasons if announced.
    for (size_t i = 0; i < inclusion.size(); ++i) {
        if (!inclusion[i]) continue;
        ReportMember m;
        m.index = int(std::min<size_t>(i, INT32_MAX));
        out.members.push_back(m);
    }
    if (references)
        for (auto& m : out.members) {
            if (!f.TakeString(m.reference)) return Fail(error, "report data reference malformed");
            // A member with a reference is identified by name, and -1 marks that its index is not
            // to be used.
            m.index = -1;
        }
    for (auto& m : out.members)
        if (!f.TakeAny(m.value)) return Fail(error, "report value missing");
    if (reasons)
        for (auto& m : out.members) {
            BerToken t;
            if (!f.Take(DataTag::kBitString, t)) return Fail(error, "report reason for inclusion malformed");
            m.reason = t.whole;
        }
    // Left-over results mean the flags and the fields disagree, so the members read so far cannot
    // be relied on.
    if (!f.AtEnd()) return Fail(error, "report holds more results than its fields");
    if (!out.members.empty()) {
        // A single member gets both marks; a report without members is valid and gets none.
        out.members.front().first = true;
        out.members.back().last = true;
    }
    return true;
}

int DeliverInformationReport(const InformationReport& report, ReportHandlerInterface& handler, std::string& error) {
    int hooks = 0;
    if (report.namedList) {
        const ObjectName& name = report.listName;
        if (name.scope != ObjectName::Scope::Vmd || name.item != "RPT") {
            handler.OnListInformationReport(name);
            return 1;
        }
        Iec61850Report decoded;
        // The whole report is decoded before the first hook runs, so a malformed one never reaches
        // the handler in part. A return of 0 can also mean a report without members; that case
        // leaves error unchanged.
        if (!DecodeIec61850Report(report.results, decoded, error)) return 0;
        const bool byName = decoded.header.Has(ReportHeader::kDataReference);
        for (const auto& m : decoded.members) {
            if (byName) handler.OnReportMemberByName(decoded.header, m);
            else handler.OnReportMemberByIndex(decoded.header, m);
            ++hooks;
        }
        return hooks;
    }
    for (size_t i = 0; i < report.results.size(); ++i) {
        // Results that are access errors are passed over and not counted, so the return value can
        // be smaller than the number of variables.
        if (report.results[i].error >= 0) continue;
        if (report.variableNamed[i]) {
            // The handler gets a pointer to this local string, which is valid only during the
            // call; nullptr tells it that the variable has no name.
            const std::string text = report.variables[i].Text();
            handler.OnInformationReport(&text, report.results[i].data);
        } else {
            handler.OnInformationReport(nullptr, report.results[i].data);
        }
        ++hooks;
    }
    return hooks;
}

}  // namespace Gateway::MmsStack
