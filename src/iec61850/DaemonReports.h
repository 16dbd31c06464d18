#pragma once
// The two report queues of a provider connection and the hooks that fill them: one entry per
// member of an IEC 61850 report, one per variable of any other information report.
#include "iec61850/ProviderRecords.h"
#include "mmsstack/MmsClient.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace Gateway::Provider {

// A FIFO of report entries; each entry is a copy of its own.
class ReportQueue {
public:
    // False when the entry's memory could not be had (the entry is dropped).
    bool Push(const ReportQueueEntry& entry);
    // False when the queue is empty; out may be null.
    bool Pop(ReportQueueEntry* out);
    bool Peek(ReportQueueEntry* out) const;
    size_t Count() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::deque<ReportQueueEntry> entries_;
};

// The hooks the MMS client calls inside its pump.
class ReportQueues : public MmsStack::ReportHandlerInterface {
public:
    void OnReportMemberByIndex(const MmsStack::ReportHeader& header, const MmsStack::ReportMember& member) override;
    void OnReportMemberByName(const MmsStack::ReportHeader& header, const MmsStack::ReportMember& member) override;
    void OnInformationReport(const std::string* name, MmsStack::ByteView value) override;

    void Clear() {
        reports.Clear();
        informationReports.Clear();
    }

    ReportQueue reports;             // members of IEC 61850 reports: SERVICE_REPORT, SERVICE_REPORT_QUEUE_SIZE
    ReportQueue informationReports;  // other information reports: SERVICE_REPORT_MMS
};

// The entry of one report member: header fields in the first member only, more-data 0 for the
// last one, the value text (or its access error), the reasons text.
void BuildReportEntry(const MmsStack::ReportHeader& header, const MmsStack::ReportMember& member,
                      ReportQueueEntry& entry);
// The entry of one information report variable; name null for a variable without a name.
void BuildInformationEntry(const std::string* name, MmsStack::ByteView value, ReportQueueEntry& entry);
// "[data-change|integrity]" from a reason-for-inclusion bit string token; empty when none is set.
std::string ReasonsText(MmsStack::ByteView reasonToken);

}  // namespace Gateway::Provider
