// Report control blocks of the simulated IED: reservation, enabling, triggers, general
// interrogation and integrity reports, and the buffer of a buffered block while it is disabled.
#include "mmsstack/SimulatedClient.h"

#include "mmsstack/CivilTime.h"
#include "mmsstack/ValueText.h"

#include <signal.h>

#include <cerrno>

namespace Gateway::MmsStack {

namespace {

// Bit positions counted from the first bit of TrgOps. The same numbers are the shifts in a
// report's reason mask, so one constant both tests a trigger option and gives the reason.
constexpr int kDataChange = 1, kQualityChange = 2, kDataUpdate = 3, kIntegrity = 4, kGeneralInterrogation = 5;

// Turns a reason mask, reason n at 1u << n, into a bit string whose first bit is the octet's
// highest. Data change alone is mask 0x02 and becomes 0x40, behind a leading octet that counts the
// two unused bits.
Bytes ReasonToken(uint8_t reasons) {
    BerWriter w;
    uint8_t bits = 0;  // six bits, bit 0 the first
    for (int n = 0; n < 6; ++n)
        if (reasons & (1u << n)) bits |= uint8_t(0x80 >> n);
    const uint8_t content[2] = {2, bits};
    w.PutOctets(DataTag::kBitString, ByteView(content, 2));
    return w.ToBytes();
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user. A pid of 0 must not get here, as kill would address the caller's own process group.
bool Alive(const std::string& origin) {
    const int pid = OriginProcess(origin);
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

bool SimBool(const SimNode* leaf) {
    BerToken t;
    bool b = false;
    return leaf && ReadSingleToken(leaf->value, t) && DecodeBoolean(t.content, b) && b;
}

uint64_t SimUnsigned(const SimNode* leaf) {
    BerToken t;
    uint64_t v = 0;
    if (leaf && ReadSingleToken(leaf->value, t) && DecodeUnsigned(t.content, v)) return v;
    return 0;
}

// Reads a bit string into a mask with its first bit at 1u << 0, skipping the leading octet of
// unused bits. Content {2, 0x44} has bits 1 and 5 set and gives 0x22. Bits past the 32nd are
// ignored.
uint32_t SimBits(const SimNode* leaf) {
    BerToken t;
    uint32_t bits = 0;
    if (!leaf || !ReadSingleToken(leaf->value, t) || t.content.size < 1) return 0;
    const size_t count = std::min<size_t>((t.content.size - 1) * 8, 32);
    for (size_t i = 0; i < count; ++i)
        if (t.content[1 + i / 8] & (0x80 >> (i % 8))) bits |= 1u << i;
    return bits;
}

std::string SimString(const SimNode* leaf) {
    BerToken t;
    if (!leaf || !ReadSingleToken(leaf->value, t)) return {};
    return std::string(reinterpret_cast<const char*>(t.content.data), t.content.size);
}

SimulatedClient::RcbRun* SimulatedClient::RunOf(const SimRcb* rcb) {
    for (auto& run : runs_)
        if (run.rcb == rcb) return &run;
    return nullptr;
}

// Empty means free: nobody is noted, or the process in the owner's origin has ended. The text "0"
// that WriteRcb journals on release names no process, so it would read as free too.
std::string SimulatedClient::OwnerOf(const ObjectName& rcb) const {
    auto it = owners_.find(rcb);
    if (it == owners_.end()) return {};
    if (it->second != origin_ && !Alive(it->second)) return {};
    return it->second;
}

// Returns -1 on success, else a DataAccessError code. A foreign owner is refused before anything
// is recorded; refusals further down still leave a line in the writes log.
int SimulatedClient::WriteRcb(RcbRun& run, const std::string& attribute, const ObjectName& name, const Bytes& data) {
    const ObjectName rcbName = run.rcb->Name();
    const std::string owner = OwnerOf(rcbName);
    if (!owner.empty() && owner != origin_) return int(DataAccessError::ObjectAccessDenied);
    BerToken t;
    ReadSingleToken(data, t);
    bool flag = false;
    DecodeBoolean(t.content, flag);
    const std::string text = DecodeValueText(data);
    state_.Record(origin_, "write", name.Text(), text);
    auto take = [&] {
        if (owner.empty()) Journal("own", rcbName, origin_);
    };
    if (attribute == "RptEna") {
        if (flag) {
            if (DataSetOfText(SimString(run.node->Child("DatSet"))) == nullptr)
                return int(DataAccessError::ObjectAttributeInconsistent);
            take();
            Journal("set", name, "T");
            run.enabled = true;
            run.pending.clear();
            const uint64_t period = SimUnsigned(run.node->Child("IntgPd"));
            run.nextIntegrity = Clock::now() + std::chrono::milliseconds(period ? period : 0);
            // What the buffer kept while the block was off goes out first.
            std::deque<BuiltReport> kept;
            kept.swap(run.buffer);
            bool first = true;
            for (auto& report : kept) {
                // Only the oldest kept report can carry the overflow flag, since the entries lost
                // were those before it.
                if (first && run.overflow && report.header.Has(ReportHeader::kBufferOverflow)) report.header.bufOvfl = true;
                first = false;
                QueueReport(report);
            }
            run.overflow = false;
        } else {
            Journal("set", name, "F");
            run.enabled = false;
            // With enabled already false, pending changes flushed here go into the buffer of a
            // buffered block, while Deliver drops those of an unbuffered one.
            FlushReports(true);
            // Disabling frees an unbuffered block unless Resv holds it; a buffered one stays with
            // its owner.
            if (!run.rcb->buffered && !SimBool(run.node->Child("Resv"))) Journal("own", rcbName, "0");
        }
        return -1;
    }
    if (attribute == "GI") {
        if (flag && run.enabled) AllMembers(run, kGeneralInterrogation);
        return -1;  // reads back false
    }
    if (attribute == "PurgeBuf") {
        if (run.enabled) return int(DataAccessError::TemporarilyUnavailable);
        if (flag) {
            run.buffer.clear();
            run.overflow = false;
        }
        return -1;
    }
    if (attribute == "ConfRev" || attribute == "SqNum" || attribute == "TimeofEntry")
        return int(DataAccessError::ObjectAccessDenied);
    if (attribute == "Resv" || attribute == "ResvTms") {
        int64_t v = 0;
        const bool reserve = attribute == "Resv" ? flag : DecodeInteger(t.content, v) && v > 0;
        if (reserve) take();
        else if (!run.enabled) Journal("own", rcbName, "0");
        JournalValue(name, data);
        return -1;
    }
    // The remaining attributes are fixed while the block is enabled, so its reports keep one data
    // set and one set of options.
    if (run.enabled) return int(DataAccessError::TemporarilyUnavailable);
    // The value text comes in quotes, which substr cuts off: a text of length 4 yields the 2
    // characters from position 1. An empty name passes.
    if (attribute == "DatSet" && !text.empty() && text != "\"\"" &&
        DataSetOfText(text.substr(1, text.size() - 2)) == nullptr)
        return int(DataAccessError::ObjectValueInvalid);
    if (attribute == "EntryID") {
        // Resume after that entry: what the buffer holds up to it is gone.
        for (size_t i = 0; i < run.buffer.size(); ++i) {
            const auto& id = run.buffer[i].header.entryId;
            if (Bytes(id.begin(), id.end()) == Bytes(t.content.begin(), t.content.end())) {
                // With five reports kept and the match at index 2, the first three go and two
                // stay. An unknown id removes nothing.
                run.buffer.erase(run.buffer.begin(), run.buffer.begin() + long(i) + 1);
                break;
            }
        }
    }
    take();
    JournalValue(name, data);
    return -1;
}

// Only marks which data set members changed and why. BuildReport reads the values later, so
// several changes before a flush end in one entry with the latest value.
void SimulatedClient::LeafChanged(const std::string& domain, const SimNode& leaf) {
    int bit = 0;
    switch (leaf.trigger) {
        case SimTrigger::DataChange: bit = kDataChange; break;
        case SimTrigger::QualityChange: bit = kQualityChange; break;
        case SimTrigger::DataUpdate: bit = kDataUpdate; break;
        default: return;
    }
    for (auto& run : runs_) {
        // A buffered block of this association keeps reporting into its buffer while it is off.
        if ((!run.enabled && !run.rcb->buffered) || OwnerOf(run.rcb->Name()) != origin_) continue;
        if (!((SimBits(run.node->Child("TrgOps")) >> bit) & 1u)) continue;
        const SimDataSet* ds = DataSetOfText(SimString(run.node->Child("DatSet")));
        if (ds == nullptr) continue;
        for (size_t i = 0; i < ds->members.size(); ++i) {
            const ObjectName& m = ds->members[i];
            // A member covers the leaf itself or a node above it. The added "$" keeps XCBR1$ST$Pos
            // from matching a sibling whose name merely starts with Pos.
            if (m.domain != domain || (leaf.item != m.item && leaf.item.rfind(m.item + "$", 0) != 0)) continue;
            // BufTm runs from the first change; later ones join without extending it.
            if (run.pending.empty()) run.pendingSince = Clock::now();
            run.pending[i] |= uint8_t(1u << bit);
        }
    }
}

void SimulatedClient::FlushReports(bool endOfBatch) {
    const auto now = Clock::now();
    for (auto& run : runs_) {
        if (!run.pending.empty()) {
            const auto bufTm = std::chrono::milliseconds(SimUnsigned(run.node->Child("BufTm")));
            // With BufTm 0 a report waits for the end of the batch, so changes made together share
            // it. Otherwise only time counts: at 500 ms, a call 300 ms after the first change
            // sends nothing.
            if ((bufTm.count() == 0 && endOfBatch) || (bufTm.count() > 0 && now - run.pendingSince >= bufTm)) {
                auto members = std::move(run.pending);
                run.pending.clear();
                Deliver(run, BuildReport(run, members));
            }
        }
        const uint64_t period = SimUnsigned(run.node->Child("IntgPd"));
        if (run.enabled && period > 0 && ((SimBits(run.node->Child("TrgOps")) >> kIntegrity) & 1u) &&
            now >= run.nextIntegrity) {
            // Counted from now and not from the missed due time, so a late call brings one report
            // and no burst.
            run.nextIntegrity = now + std::chrono::milliseconds(period);
            AllMembers(run, kIntegrity);
        }
    }
}

// Does nothing unless TrgOps has the reason's bit and the data set resolves; then reports its
// members with that single reason.
void SimulatedClient::AllMembers(RcbRun& run, int reasonBit) {
    if (!((SimBits(run.node->Child("TrgOps")) >> reasonBit) & 1u)) return;
    const SimDataSet* ds = DataSetOfText(SimString(run.node->Child("DatSet")));
    if (ds == nullptr) return;
    if (!run.pending.empty()) {  // what changed before goes out before
        auto members = std::move(run.pending);
        run.pending.clear();
        Deliver(run, BuildReport(run, members));
    }
    std::map<size_t, uint8_t> members;
    for (size_t i = 0; i < ds->members.size(); ++i) members[i] = uint8_t(1u << reasonBit);
    Deliver(run, BuildReport(run, members));
}

SimulatedClient::BuiltReport SimulatedClient::BuildReport(RcbRun& run, const std::map<size_t, uint8_t>& members) {
    BuiltReport r;
    ReportHeader& h = r.header;
    const SimNode* n = run.node;
    h.optFlds = SimBits(n->Child("OptFlds"));
    h.rptId = SimString(n->Child("RptID"));
    if (h.rptId.empty()) h.rptId = run.rcb->Name().Text();
    const uint32_t sqNum = run.sqNum++;
    if (h.Has(ReportHeader::kSequenceNumber)) h.sqNum = sqNum;
    if (h.Has(ReportHeader::kReportTimeStamp)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        // Time of day in milliseconds and days since 1 January 1984: one second into 2 January
        // 1984 UTC gives 1000 and 1.
        h.timeOfEntryMs = uint32_t(ms % 86400000);
        h.timeOfEntryDays = uint32_t(ms / 86400000 - DaysFrom1970To1984());
    }
    if (h.Has(ReportHeader::kDataSetName)) h.datSet = SimString(n->Child("DatSet"));
    // The journal size sits above a 16-bit counter, so reports made at the same size still differ:
    // size 300 and counter 3 give 19660803.
    r.entry = (state_.JournalSize() << 16) | (++run.entries & 0xFFFF);
    if (h.Has(ReportHeader::kEntryId) && run.rcb->buffered)
        for (int i = 0; i < 8; ++i) h.entryId[size_t(i)] = uint8_t(r.entry >> (56 - 8 * i));
    if (h.Has(ReportHeader::kConfRevision)) h.confRev = uint32_t(SimUnsigned(n->Child("ConfRev")));
    const SimDataSet* ds = DataSetOfText(SimString(n->Child("DatSet")));
    for (const auto& [index, reasons] : members) {
        // A member that no longer resolves is left out; if none remains, Deliver discards the
        // report.
        if (ds == nullptr || index >= ds->members.size()) continue;
        const SimNode* node = model_->Find(ds->members[index]);
        if (node == nullptr) continue;
        BuiltMember m;
        m.index = int(index);
        if (h.Has(ReportHeader::kDataReference)) m.reference = ds->members[index].Text();
        m.value = SimModel::DataOf(*node);
        if (h.Has(ReportHeader::kReasonForInclusion)) m.reason = ReasonToken(reasons);
        r.members.push_back(std::move(m));
    }
    return r;
}

// An enabled block queues the report for sending, a disabled buffered one keeps it, a disabled
// unbuffered one drops it.
void SimulatedClient::Deliver(RcbRun& run, BuiltReport report) {
    if (report.members.empty()) return;
    if (run.enabled) {
        QueueReport(report);
        return;
    }
    if (!run.rcb->buffered) return;
    run.buffer.push_back(std::move(report));
    // The oldest go first. At size 100 the 101st report pushes out the first, and overflow stays
    // set until the block is enabled or purged.
    while (run.buffer.size() > run.rcb->bufferSize) {
        run.buffer.pop_front();
        run.overflow = true;
    }
}

// The lambda holds its own copy of the report, so later changes to the block do not reach it, and
// it checks handler_ when run, not when queued.
void SimulatedClient::QueueReport(const BuiltReport& report) {
    items_.push_back({Clock::time_point::min(), [this, report] {
        if (handler_ == nullptr) return;
        for (size_t i = 0; i < report.members.size(); ++i) {
            const BuiltMember& b = report.members[i];
            ReportMember m;
            m.index = b.reference.empty() ? b.index : -1;
            m.reference = b.reference;
            m.value = b.value;
            m.reason = b.reason;
            m.first = i == 0;
            m.last = i + 1 == report.members.size();
            if (report.header.Has(ReportHeader::kDataReference)) handler_->OnReportMemberByName(report.header, m);
            else handler_->OnReportMemberByIndex(report.header, m);
        }
    }, nullptr});
}

}  // namespace Gateway::MmsStack
