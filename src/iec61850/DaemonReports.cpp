// The report queues: entries built from report members and information report variables, and
// the services that hand them to the client.
#include "iec61850/DaemonHandlers.h"
#include "mmsstack/ValueText.h"

#include <chrono>
#include <cstring>
#include <new>

namespace Gateway::Provider {

using namespace MmsStack;

namespace {

// The status of the record at which the queue ran out while entries were being fetched.
constexpr int kNoEntry = -3;

// Decodes straight into the entry's value field. When the decoder returns true, the text of the
// access error replaces whatever it wrote there.
void PutValue(ByteView value, ReportQueueEntry& entry) {
    char* text = entry.data.value;
    int accessError = -1;
    if (DecodeValueText(value, text, sizeof entry.data.value, &accessError))
        PutField(entry.data.value, AccessErrorText(accessError).c_str());
}

}  // namespace

// ---- the queue --------------------------------------------------------------------------------

bool ReportQueue::Push(const ReportQueueEntry& entry) {
    // Each method holds the mutex for its whole body, so a single call is atomic but a pair such
    // as Count and Pop is not.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
        // A full memory costs this one entry and does not let an exception escape into the
        // client's pump.
        return false;
    }
    return true;
}

bool ReportQueue::Pop(ReportQueueEntry* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty()) return false;
    // Copied before the removal below destroys it; with a null out the entry is simply discarded.
    if (out != nullptr) *out = entries_.front();
    entries_.pop_front();
    return true;
}

bool ReportQueue::Peek(ReportQueueEntry* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty()) return false;
    if (out != nullptr) *out = entries_.front();
    return true;
}

size_t ReportQueue::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void ReportQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with an empty temporary also hands the old storage to that temporary, which frees
    // it at the end of the statement.
    std::deque<ReportQueueEntry>().swap(entries_);
}

// ---- building entries -------------------------------------------------------------------------

std::string ReasonsText(ByteView reasonToken) {
    // Indexed by bit number. Bit 0 has no name, and the loop below starts at 1.
    static const char* const kNames[] = {nullptr, "data-change", "quality-change", "data-update", "integrity",
                                         "general-interrogation"};
    BerToken t;
    // A bit string starts with an octet that counts the unused bits, so anything shorter than two
    // octets carries no reason.
    if (!ReadSingleToken(reasonToken, t) || t.tag != DataTag::kBitString || t.content.size < 2) return {};
    // Capped at 7, so that bits below is at least 1 and cannot wrap for a malformed count.
    const unsigned unused = t.content[0] < 8 ? t.content[0] : 7;
    const size_t bits = (t.content.size - 1) * 8 - unused;
    std::string text;
    // Bits count from the most significant one. Content 02 48 has 8 - 2 = 6 bits, and 48 hex sets
    // bits 1 and 4, which gives "[data-change|integrity]". The limit of 8 keeps the shift within
    // content[1].
    for (size_t bit = 1; bit <= 5 && bit < bits && bit < 8; ++bit) {
        if (!(t.content[1] & (0x80u >> bit))) continue;
        text += text.empty() ? "[" : "|";
        text += kNames[bit];
    }
    return text.empty() ? text : text + "]";
}

void BuildReportEntry(const ReportHeader& h, const ReportMember& m, ReportQueueEntry& entry) {
    // Clears the whole record, so text fields that are not set below read as empty strings.
    std::memset(&entry, 0, sizeof entry);
    IEC61850_REPORT_DATA& d = entry.data;
    entry.moreData = m.last ? 0 : 1;
    if (m.first) {
        PutField(d.timeOfEntry, FormatBinaryTime(h.timeOfEntryMs, h.timeOfEntryDays).c_str());
        PutField(d.reportId, h.rptId.c_str());
        PutField(d.dataSetName, h.datSet.c_str());
        d.sequenceNumber = static_cast<int32_t>(h.sqNum);
        d.subSequenceNumber = static_cast<int32_t>(h.subSeqNum);
        d.configurationRevision = static_cast<int32_t>(h.confRev);
        d.moreSegmentsFollow = h.moreSegmentsFollow ? 1 : 0;
        d.bufferOverflow = h.bufOvfl ? 1 : 0;
        // Two quotes, sixteen hex digits for eight octets, and the terminator.
        char id[2 + 16 + 1];
        std::snprintf(id, sizeof id, "'%02x%02x%02x%02x%02x%02x%02x%02x'", h.entryId[0], h.entryId[1], h.entryId[2],
                      h.entryId[3], h.entryId[4], h.entryId[5], h.entryId[6], h.entryId[7]);
        PutField(d.entryId, id);
    } else {
        // Marks the header numbers as not given; 0 would look like a real value. The header's text
        // fields stay empty.
        d.sequenceNumber = d.subSequenceNumber = d.configurationRevision = -1;
        d.moreSegmentsFollow = d.bufferOverflow = -1;
    }
    // A member is identified either by index or by name. A reference wins over an index, and
    // memberIndex is then -1.
    if (m.index >= 0 && m.reference.empty()) {
        d.memberIndex = m.index;
    } else {
        PutField(d.memberName, m.reference.c_str());
        d.memberIndex = -1;
    }
    PutValue(m.value, entry);
    PutField(d.reasons, ReasonsText(m.reason).c_str());
}

void BuildInformationEntry(const std::string* name, ByteView value, ReportQueueEntry& entry) {
    std::memset(&entry, 0, sizeof entry);
    IEC61850_REPORT_DATA& d = entry.data;
    d.sequenceNumber = d.subSequenceNumber = d.configurationRevision = -1;
    d.moreSegmentsFollow = d.bufferOverflow = -1;
    d.memberIndex = -1;
    if (name == nullptr) {
        PutField(d.value, "error, no name");
        return;
    }
    PutField(d.memberName, name->c_str());
    PutValue(value, entry);
}

void ReportQueues::OnReportMemberByIndex(const ReportHeader& header, const ReportMember& member) {
    ReportQueueEntry entry;
    BuildReportEntry(header, member, entry);
    reports.Push(entry);
}

void ReportQueues::OnReportMemberByName(const ReportHeader& header, const ReportMember& member) {
    // BuildReportEntry chooses between index and reference from the member itself, so both hooks
    // can share one path.
    OnReportMemberByIndex(header, member);
}

void ReportQueues::OnInformationReport(const std::string* name, ByteView value) {
    ReportQueueEntry entry;
    BuildInformationEntry(name, value, entry);
    informationReports.Push(entry);
}

// ---- services ---------------------------------------------------------------------------------

void ServeReport(Session& s, const Request& r, Reply& reply) {
    // The service number selects the queue; waiting and fetching work the same way for both. A
    // count of 0 only asks whether an entry is there, and a larger one removes entries.
    const bool mms = r.service == SERVICE_REPORT_MMS;
    ReportQueue& queue = mms ? s.reports.informationReports : s.reports.reports;
    const char* name = mms ? "report (mms)" : "report";
    if (r.report.count == 0) {
        // Is an entry queued, or does one come within the wait? It stays queued.
        using Clock = std::chrono::steady_clock;
        // A negative wait counts as 0.
        const auto deadline = Clock::now() + std::chrono::seconds(std::max<int32_t>(r.report.waitSeconds, 0));
        MmsClientInterface* client = s.Client();
        // Entries are queued inside the pump, so one pass is made even without a wait, to take in
        // what has already arrived.
        client->Pump(std::chrono::milliseconds(0));
        // A connection that the IED closed or reset ends the association in the pump: the wait
        // ends with it, and the caller learns that no report can come.
        while (queue.Count() == 0 && client->Associated() && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast drops fractions, so with 0.4 ms left it gives 0; the added millisecond
            // keeps the loop from spinning on empty pumps. With 2.5 s left the pump gets 1 s,
            // after which the conditions are checked again.
            client->Pump(std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1), std::chrono::seconds(1)));
        }
        ReportRecord* record = reinterpret_cast<ReportRecord*>(reply.Grow(sizeof(ReportRecord)));
        // Tested before the association, so entries that arrived before the connection was lost
        // are still announced.
        if (queue.Count() > 0) {
            record->status = 0;
        } else if (!client->Associated()) {
            record->status = ClientResult::kServerNotConnected;
            s.log.Line("ERROR %s for ip %s, no association, status = %d\n", name, s.Ied(), record->status);
        } else {
            record->status = ERROR_NO_REPORT;
        }
        if (record->status == ERROR_NO_REPORT)
            s.log.Line("%s%scnfRes[0].status = %d\n", mms ? name : "", mms ? " " : "", record->status);
        return;
    }
    // Room for every requested record is made up front, so the reply's size depends on the count
    // asked for and not on the entries found.
    char* records = reply.Grow(sizeof(ReportRecord) * static_cast<size_t>(r.report.count));
    for (int i = 0; i < r.report.count; ++i) {
        ReportRecord* record = reinterpret_cast<ReportRecord*>(records + i * sizeof(ReportRecord));
        if (!queue.Pop(&record->entry)) {
            record->status = kNoEntry;
            s.log.Line("ERROR %s for ip %s, status = %d\n", name, s.Ied(), record->status);
            // With count 5 and two entries queued, two records are filled, the third gets
            // kNoEntry, and the last two stay as Grow left them.
            break;
        }
        s.log.Line("OK %s for ip %s moreData %d\n", name, s.Ied(), record->entry.moreData);
    }
}

void ServeReportQueueSize(Session& s, const Request&, Reply& reply) {
    // Counts IEC 61850 report members only, and does not pump, so it tells what earlier pumps have
    // queued.
    reply.Put(static_cast<int32_t>(s.reports.reports.Count()));
}

}  // namespace Gateway::Provider
