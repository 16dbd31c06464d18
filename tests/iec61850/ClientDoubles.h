/*
 * Stands in for what the IEC 61850 client talks to, so that a test can script the IED and then
 * check what the client asked of it. ClientUnderTest turns a ClientSetupText into setup XML,
 * builds the client from it on a fake or a real channel, and hands it a provider library and a
 * provider control. Library calls land in FakeProviderApi, which notes them as text and answers
 * from maps and queues the test fills. FakeProviders does the same for starting and ending
 * daemons, with FakeProcessTable as the list of running processes. The test then steps the client
 * with RunUntil, or starts its thread with StartChannel, and reads the recorded calls.
 */
#pragma once
// Doubles of the IEC 61850 client's surroundings: a scripted libmmsprov with a small IED tree,
// a process table the test fills, and a client built from a setup on a fake channel.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "iec61850/ClientProviderApi.h"
#include "iec61850/ClientProviderControl.h"
#include "iec61850/Iec61850Client.h"
#include "iec61850/ProviderClient.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolDoubles.h"
#include "runtime/Settings.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace lumox::test {

// What the IED lists, and which listings fail (keys "LD", "LN:<ld>", "DS:<ld>/<ln>",
// "MEMBERS:<ld>/<ln>$<ds>", "BR:<ld>/<ln>", "RP:<ld>/<ln>", data objects "DO:<ld>/<ln>[$<fc>]").
struct FakeIed {
    // Listing key to its entries in the order they are handed out. A key that is missing or has no
    // entries is an empty listing, answered with status 0, not a failure.
    std::map<std::string, std::vector<std::string>> listings;
    std::map<std::string, std::string> rcbValues;  // "<ld>/<ln>$BR$<rcb>$<attribute>" -> value
    // A failure here stays until the test removes it, unlike one given to Inject, which is used
    // once. Besides the listing keys it is looked up for "delete <reference>" and for "set
    // <ld>/<ln>$BR$<rcb>$<attribute>" (or $RP$), in both cases without any value.
    std::map<std::string, int> failures;
    // GetDataDefinition answers 16 for these. A reference that is in neither this set nor
    // definitions still gets a definition, "type boolean".
    std::set<std::string> unknownReferences;  // "<ld>/<ln>$<fc>$<name>$<attribute>" without a definition
};

// Apart from Version, SetIoLimit and ReportQueueSize, each call passes through Record, which notes
// it and may return an injected status. Record takes mutex_ itself and the mutex is not recursive,
// so a method has to call Record before it locks; the other way round it would deadlock.
class FakeProviderApi : public Gateway::Protocol::Iec61850::ProviderApi {
public:
    // Only the first call succeeds. A second one on the same object gets ERROR_INIT, so clients
    // that share one library object see that it is already initialised.
    int Init() override {
        Record("init");
        std::lock_guard<std::mutex> lock(mutex_);
        if (initialised_) return ERROR_INIT;
        initialised_ = true;
        return 0;
    }
    void Version(char* text, unsigned size) override { std::snprintf(text, size, "0.1"); }
    // An injected status returns before lastAssociate is stored, while a failure through
    // associateStatus still stores the record. The index is written only on success, so after a
    // failure the caller keeps the value it had.
    int Associate(const AssociateRecord* record, int* index) override {
        if (const int injected = Record("associate")) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        lastAssociate = *record;
        if (associateStatus == 0) *index = nextIndex;
        return associateStatus;
    }
    int Release(int index) override {
        Record("release " + std::to_string(index));
        // A negative index answers ERROR_ID whatever releaseStatus says; the attempt is recorded
        // either way.
        return index < 0 ? ERROR_ID : releaseStatus;
    }
    // Kept apart from the calls: the limits the client set, in order.
    int SetIoLimit(int, int ms) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ioLimits.push_back(ms);
        return 0;
    }
    int Test(int) override {
        if (const int injected = Record("test")) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // Each test uses up one queued status and an empty queue means 0. With {0, 5} queued the
        // calls answer 0, 5, and then 0 from there on.
        if (testStatuses.empty()) return 0;
        const int status = testStatuses.front();
        testStatuses.pop_front();
        return status;
    }
    int GetServerDirectory(int, int, int* more, char* entry) override { return Next("LD", more, entry); }
    int GetLogicalDeviceDirectory(int, const char* ld, int* more, char* entry) override {
        return Next(std::string("LN:") + ld, more, entry);
    }
    int GetLogicalNodeDirectory(int, const char* ld, const char* ln, int acsiClass, const char* fc, int* more,
                                char* entry) override {
        // The class picks the key of the listing: 0 data objects, 1 data sets, 2 buffered and
        // anything else unbuffered report control blocks. The functional constraint counts only
        // for data objects: LD0, GGIO1 and "ST" give "DO:LD0/GGIO1$ST", and an empty one gives
        // "DO:LD0/GGIO1".
        if (acsiClass == 0) return Next("DO:" + std::string(ld) + "/" + ln + (*fc != '\0' ? "$" + std::string(fc) : ""), more, entry);
        const char* kind = acsiClass == 1 ? "DS:" : acsiClass == 2 ? "BR:" : "RP:";
        return Next(kind + std::string(ld) + "/" + ln, more, entry);
    }
    int GetDataSetDirectory(int, const char* ld, const char* ln, const char* ds, int* more, char* entry) override {
        return Next("MEMBERS:" + std::string(ld) + "/" + ln + "$" + ds, more, entry);
    }
    int GetDataDefinition(int, const char* ld, const char* ln, const char* fc, const char* name,
                          const char* attribute, char* text) override {
        const std::string reference = Reference(ld, ln, fc, name, attribute);
        if (const int injected = Record("definition " + reference)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // The answers are tried from the broadest to the narrowest: an injected status, then
        // definitionStatus for any reference, then the unknown references, then the scripted text.
        // The text buffer is written only when the status is 0.
        if (definitionStatus != 0) return definitionStatus;
        if (ied.unknownReferences.count(reference) != 0) return 16;
        const auto found = definitions.find(reference);
        std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", found == definitions.end() ? "type boolean" : found->second.c_str());
        return 0;
    }
    // Values by "<ld>/<ln>$<fc>$<name>" (and "$<second reference>" when one is given).
    int GetDataValues(int, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                      char* text) override {
        const std::string reference = Reference(ld, ln, fc, name, second);
        if (const int injected = Record("read " + reference)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // A refusal wins over a value stored for the same reference, so a test can make a readable
        // value fail without removing it. The text is filled in on failure too, here and for an
        // unknown reference, so the caller gets the error text along with the status.
        const auto refused = refusals.find(reference);
        if (refused != refusals.end()) {
            std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", refused->second.second.c_str());
            return refused->second.first;
        }
        const auto found = values.find(reference);
        if (found == values.end()) {
            std::snprintf(text, PROVIDER_TEXT_SIZE, "error, object-non-existent");
            return 10;
        }
        std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", found->second.c_str());
        return 0;
    }
    // Records the write and leaves values alone: a later GetDataValues still answers what the test
    // stored. A test that needs the read-back to follow the write has to change values itself.
    int SetDataValues(int, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                      char* value) override {
        return Record("write " + Reference(ld, ln, fc, name, second) + "=" + value);
    }
    int GetUtcTime(int, char* time) override {
        if (const int injected = Record("time")) return injected;
        std::snprintf(time, PROVIDER_TIME_SIZE, "%s", utcTime.c_str());
        return 0;
    }
    // The answer is written before the call is recorded, so it is there even when a status is
    // injected. An IED that refuses by its answer is scripted with selectAnswer, and the call
    // itself then still returns 0.
    int Select(int, const char* ld, const char* ln, const char* fc, const char* name, char* text) override {
        std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", selectAnswer.c_str());
        return Record("select " + Reference(ld, ln, fc, name, ""));
    }
    // The record holds the value, time, test and check texts joined by commas after the reference,
    // so a test can compare the whole command in one string. Operate uses the same form, and
    // Cancel the same without the check.
    int SelectWithValue(int, const char* ld, const char* ln, const char* fc, const char* name, char* value,
                        const char* time, const char* test, const char* check) override {
        return Record("sbow " + Reference(ld, ln, fc, name, "") + " " + value + "," + time + "," + test + "," + check);
    }
    int Operate(int, const char* ld, const char* ln, const char* fc, const char* name, char* value, const char* time,
                const char* test, const char* check) override {
        const int status = Record("operate " + Reference(ld, ln, fc, name, "") + " " + value + "," + time + "," + test +
                                  "," + check);
        // What the IED reports once it took the operate (its termination, with enhanced security).
        std::lock_guard<std::mutex> lock(mutex_);
        // Only an operate that was taken brings reports; one with an injected status leaves
        // informationReports as it was. The records are queued before the call returns, so the
        // client finds them with its next ReportMms.
        if (status == 0) {
            for (const auto& [member, text] : afterOperate) {
                IEC61850_REPORT_DATA record{};
                // "Oper" is replaced by the full name of the object just operated: Pos of
                // LD0/XCBR1 under CO becomes "LD0/XCBR1$CO$Pos$Oper". Any other member name is
                // passed on as it stands. The joined string is a temporary, but it lives until the
                // snprintf statement ends.
                std::snprintf(record.memberName, sizeof record.memberName, "%s",
                              member == "Oper" ? (Reference(ld, ln, fc, name, "") + "$Oper").c_str() : member.c_str());
                std::snprintf(record.value, sizeof record.value, "%s", text.c_str());
                informationReports.push_back(record);
            }
        }
        return status;
    }
    int Cancel(int, const char* ld, const char* ln, const char* fc, const char* name, char* value, const char* time,
               const char* test) override {
        return Record("cancel " + Reference(ld, ln, fc, name, "") + " " + value + "," + time + "," + test);
    }
    int GetBrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        // The keys built here and in MmsRead and MmsWrite are the same when the prefix is
        // "<ld>/<ln>$BR$<rcb>", so a value written by one way can be read by the other. Unbuffered
        // blocks differ only in $RP$.
        return RcbValue(std::string(ld) + "/" + ln + "$BR$" + rcb + "$" + attribute, text);
    }
    int GetUrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return RcbValue(std::string(ld) + "/" + ln + "$RP$" + rcb + "$" + attribute, text);
    }
    int SetBrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return SetRcbValue(std::string(ld) + "/" + ln + "$BR$" + rcb + "$" + attribute, text);
    }
    int SetUrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return SetRcbValue(std::string(ld) + "/" + ln + "$RP$" + rcb + "$" + attribute, text);
    }
    // The values of the components joined by ",", from rcbValues.
    int MmsRead(int, const char* prefix, const char** components, char* text) override {
        std::string call = std::string("mmsread ") + prefix, answer;
        for (const char** c = components; *c != nullptr; ++c) call += std::string(" ") + *c;
        if (const int injected = Record(call)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // The component list ends with a null pointer. A component without a value yields "?" so
        // that the others keep their place: two components of which only the first is known, with
        // value "a", read as "a,?". GetBrcbValues and GetUrcbValues fail with 16 in that case.
        for (const char** c = components; *c != nullptr; ++c) {
            const auto found = ied.rcbValues.find(std::string(prefix) + "$" + *c);
            answer += (c == components ? "" : ",") + (found == ied.rcbValues.end() ? std::string("?") : found->second);
        }
        std::snprintf(text, PROVIDER_NAME_SIZE, "%s", answer.c_str());
        return 0;
    }
    // Recorded as "mmswrite <prefix> name=value ..."; the values go into rcbValues.
    int MmsWrite(int, const char* prefix, const char** components, char** values, char** results) override {
        std::string call = std::string("mmswrite ") + prefix;
        for (int i = 0; components[i] != nullptr; ++i) call += std::string(" ") + components[i] + "=" + values[i];
        if (const int injected = Record(call)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // The null that ends components also bounds values and results, so both need an entry for
        // each component. An injected status returns before this loop and nothing is stored then.
        // Otherwise each result is set to an empty text.
        for (int i = 0; components[i] != nullptr; ++i) {
            ied.rcbValues[std::string(prefix) + "$" + components[i]] = values[i];
            results[i][0] = '\0';
        }
        return 0;
    }
    // Records the reference and its members and nothing more. The new data set does not appear in
    // listings, so a later directory call shows it only if the test adds it.
    int CreateDataSet(int, const char* reference, const char** members) override {
        std::string call = std::string("create ") + reference;
        for (const char** m = members; *m != nullptr; ++m) call += std::string(" ") + *m;
        return Record(call);
    }
    int DeleteDataSet(int, const char* reference) override {
        if (const int injected = Record(std::string("delete ") + reference)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // Two ways to make a delete fail: Inject for the next one only, or an entry in failures
        // for each delete of this reference.
        const auto failure = ied.failures.find(std::string("delete ") + reference);
        return failure == ied.failures.end() ? 0 : failure->second;
    }
    // Not recorded, so a client that polls the queue does not fill the calls a test compares.
    int ReportQueueSize(int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(reports.size());
    }
    // Recorded as "report <count>"; takes that many queued records (reportStatus when none is
    // asked for and none is queued).
    int Report(int, int, int* moreData, int count, IEC61850_REPORT_DATA* data) override {
        Record("report " + std::to_string(count));
        std::lock_guard<std::mutex> lock(mutex_);
        *moreData = 0;
        // An empty queue answers reportStatus, whatever the count. With records queued, a count of
        // zero or less answers 0 and takes none. Otherwise up to count records leave the queue: of
        // three queued, a count of 2 fills data[0] and data[1] and leaves one, with moreData still
        // 0, so what remains shows in ReportQueueSize.
        if (reports.empty() || count <= 0) return reports.empty() ? reportStatus : 0;
        for (int i = 0; i < count && !reports.empty(); ++i) {
            data[i] = reports.front();
            reports.pop_front();
        }
        return 0;
    }
    int ReportMms(int, int, int* moreData, int, IEC61850_REPORT_DATA* data) override {
        Record("information report");
        std::lock_guard<std::mutex> lock(mutex_);
        *moreData = 0;
        // Hands out one record per call, oldest first, until ERROR_NO_REPORT tells the caller that
        // the queue is empty.
        if (informationReports.empty()) return ERROR_NO_REPORT;
        *data = informationReports.front();
        informationReports.pop_front();
        return 0;
    }

    // Returns a copy made under the lock, so a test can go through it while the client's thread
    // goes on calling.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Matches on the beginning of the record, so a short prefix counts more: "re" takes in "read",
    // "release" and "report". It works on the copy from Calls and must not hold mutex_ itself.
    std::size_t CountCalls(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& c : Calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Forgets the recorded calls only; injected statuses still waiting and listings read halfway
    // stay as they are.
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // The next call whose record begins with the prefix answers the status (once).
    void Inject(const std::string& prefix, int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries are tried in the order they were added, so two for the same prefix serve two
        // calls: after 3 and then 5 for "read", the first read answers 3 and the second 5. An
        // injected 0 is used up as well, but the call then goes on as usual.
        injected_.push_back({prefix, status});
    }

    // From here on the script is public and the mutex that the methods hold is private. A test
    // that changes these members directly should do so while no other thread is calling the
    // library.
    FakeIed ied;
    std::map<std::string, std::string> definitions;  // "<ld>/<ln>$<fc>$<name>[$<second>]" -> description
    std::map<std::string, std::string> values;       // GetDataValues' answers
    std::map<std::string, std::pair<int, std::string>> refusals;  // GetDataValues' failures: status, text
    std::deque<IEC61850_REPORT_DATA> reports;
    std::deque<IEC61850_REPORT_DATA> informationReports;
    // The information reports an operate the IED took brings: member name ("Oper": the operated
    // object's Oper variable) and value text.
    std::vector<std::pair<std::string, std::string>> afterOperate;
    std::string utcTime = "20261216T100000.000Z";
    // What a read of "SBO" answers: the selected object's reference; "\"\"" when the IED refuses.
    std::string selectAnswer = "\"LD0/XCBR1$CO$Pos\"";
    int associateStatus = 0;
    int nextIndex = 7;
    int releaseStatus = 0;
    int definitionStatus = 0;
    int reportStatus = ERROR_NO_REPORT;
    std::deque<int> testStatuses;
    std::vector<int> ioLimits;
    AssociateRecord lastAssociate{};

private:
    static std::string Reference(const char* ld, const char* ln, const char* fc, const char* name, const char* second) {
        std::string reference = std::string(ld) + "/" + ln + "$" + fc + "$" + name;
        if (second != nullptr && *second != '\0') reference += std::string("$") + second;
        return reference;
    }
    // Records the call; an injected status for it, else 0.
    int Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        // The first entry whose prefix fits is erased before its status is returned, so one call
        // uses up at most one entry. The call is recorded first and therefore shows up in Calls
        // even when it fails.
        for (auto it = injected_.begin(); it != injected_.end(); ++it) {
            if (call.rfind(it->first, 0) != 0) continue;
            const int status = it->second;
            injected_.erase(it);
            return status;
        }
        return 0;
    }
    // One entry per call, the next one each time the same listing is asked again.
    int Next(const std::string& key, int* more, char* entry) {
        // Listing calls are recorded as "list " and the key, so Inject needs the prefix "list
        // LN:LD0" where failures takes "LN:LD0".
        if (const int injected = Record("list " + key)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto failure = ied.failures.find(key);
        if (failure != ied.failures.end()) return failure->second;
        const std::vector<std::string>& items = ied.listings[key];
        // The cursor is kept per key between calls. With entries A and B the calls give A with
        // more = 1, B with more = 0, then A again, so a client that reconnects can read the list
        // anew. A listing given up halfway goes on from where it stopped, and one shortened at
        // that point could leave the cursor past its end.
        std::size_t& cursor = cursors_[key];
        *more = 0;
        // An empty listing leaves the entry buffer untouched; the caller gets status 0 with more =
        // 0.
        if (items.empty()) return 0;
        std::snprintf(entry, PROVIDER_NAME_SIZE, "%s", items[cursor].c_str());
        if (++cursor < items.size())
            *more = 1;
        else
            cursor = 0;
        return 0;
    }
    int RcbValue(const std::string& key, char* text) {
        if (const int injected = Record("rcb " + key)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = ied.rcbValues.find(key);
        if (found == ied.rcbValues.end()) return 16;
        std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", found->second.c_str());
        return 0;
    }

    int SetRcbValue(const std::string& key, char* text) {
        if (const int injected = Record("set " + key + "=" + text)) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        // The key for a lasting failure has no value in it, whereas the recorded call ends in
        // "=<value>". Inject can therefore refuse one certain value, and failures refuses any. A
        // refused write leaves the stored value unchanged.
        const auto failure = ied.failures.find("set " + key);
        if (failure != ied.failures.end()) return failure->second;
        ied.rcbValues[key] = text;
        return 0;
    }

    std::mutex mutex_;
    bool initialised_ = false;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, int>> injected_;
    std::map<std::string, std::size_t> cursors_;
};

// The process list that the provider control sees. Its methods take the mutex, so the client's
// thread may list processes while the test adds or removes them; code that touches entries
// directly has to take the public mutex itself.
class FakeProcessTable : public Gateway::Protocol::Iec61850::ProcessTable {
public:
    std::vector<Gateway::Protocol::Iec61850::ProcessEntry> List() const override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts how often the table was looked at. The counter and the mutex are mutable because
        // List is const.
        ++lists;
        return entries;
    }
    void Add(long pid, long parent, std::vector<std::string> argv) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({pid, parent, std::move(argv)});
    }
    void Remove(long pid) {
        std::lock_guard<std::mutex> lock(mutex);
        // erase returns the iterator after the removed entry, so the loop moves on by itself in
        // that case and by one otherwise. An unknown pid changes nothing.
        for (auto it = entries.begin(); it != entries.end();) it = it->pid == pid ? entries.erase(it) : it + 1;
    }

    mutable std::mutex mutex;
    mutable int lists = 0;
    std::vector<Gateway::Protocol::Iec61850::ProcessEntry> entries;
};

// A provider control over a fake process table whose launcher "starts" the daemon: the command
// after "nice -n 10" appears in the table (unless startWorks is false); a process asked to end
// leaves the table.
struct FakeProviders {
    // Both callbacks hold this, so the object has to stay where it was built. The table is
    // declared before control because control is built from it; starts, ended, startWorks and
    // nextPid come after control, so the callbacks can use them only once construction is over.
    FakeProviders()
        : table(std::make_shared<FakeProcessTable>()),
          control(table, [this](const std::vector<std::string>& command) {
              starts.push_back(command);
              // Skips the three words "nice", "-n" and "10", so the command must have at least
              // three. {"nice", "-n", "10", "prov", "-x"} enters the table as {"prov", "-x"}, with
              // pid 4000 for the first start, 4001 for the next, and parent 1 like a daemon that
              // has detached from its starter.
              if (startWorks) table->Add(nextPid++, 1, std::vector<std::string>(command.begin() + 3, command.end()));
              libcpp::CommandResult result;
              result.exitCode = startWorks ? 0 : 255;
              result.output = startWorks ? "Daemon mode\n" : "ERROR bad argument\n";
              return result;
          },
          [this](long pid) {
              // Reports success for any pid, also one that is not in the table; ended keeps each
              // request in order.
              ended.push_back(pid);
              table->Remove(pid);
              return true;
          }) {}

    std::shared_ptr<FakeProcessTable> table;
    Gateway::Protocol::Iec61850::ProviderControl control;
    std::vector<std::vector<std::string>> starts;
    std::vector<long> ended;  // the processes asked to end, in order
    bool startWorks = true;
    long nextPid = 4000;
};

class SetupGateway61850 : public FakeGateway {
public:
    SetupIface* GetSetup() override { return setup; }
    SetupIface* GetSetup() const override { return setup; }
    // Not owned. It is null until ClientUnderTest points it at its adapter, which lives beside the
    // gateway in the same object.
    SetupIface* setup = nullptr;
};

// The parts of one client's setup.
struct ClientSetupText {
    // The texts go into the XML as they are, without escaping, so they must already be well-formed
    // there; a bare & or < would break the setup.
    std::string providerIp = "127.0.0.1";
    std::string portNumber = "7102";
    std::string iedIp = "127.0.0.5";
    std::string comment = "IED 1";
    std::string protocolInside;  // more children of the Protocol element
    std::string objects;         // the setup's objects (Object elements with oldId)
    std::string links;           // the client's links to them (Object elements of its Objects)
    unsigned pollingTimeoutMs = 2500;
    unsigned commDelayMs = 20;
    bool registerObjects = false;  // the client's objects are made (the recording factories' chains)
    // The client on a channel of the gateway's own (Channel2, logger "Gateway.iec61850"), whose
    // cycle the test starts with StartChannel: its steps keep the communication status.
    bool realChannel = false;
};

// The logger of a ClientUnderTest's real channel, parent of the client's.
constexpr char kChannelClientLog[] = "Gateway.iec61850";

// The logger of the channel a ClientUnderTest is made on, parent of the client's.
constexpr char kClientLog[] = "test.iec61850";

// One client built from its setup on a fake channel, with a scripted library and process table.
class ClientUnderTest {
public:
    // The library is shared with the test, which can go on scripting it. The control is kept by
    // address, so the FakeProviders it belongs to must outlive this object.
    explicit ClientUnderTest(const ClientSetupText& s, std::shared_ptr<Gateway::Protocol::Iec61850::ProviderApi> library,
                             Gateway::Protocol::Iec61850::ProviderControl& control)
        : api(std::move(library)) {
        const std::string text =
            "<Setup><Device id=\"gw\"><Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress>"
            "</Interface></Interfaces><Objects>" + s.objects + "</Objects><Channel id=\"chan_1\" comment=\"IED\"" +
            (s.realChannel ? " logger=\"iec61850\"" : "") + "><Port class=\"VirtualPort\"><Name>v</Name>"
            "<ProviderIp>" + s.providerIp + "</ProviderIp><IpAddress>" + s.iedIp + "</IpAddress><PortNumber>" +
            s.portNumber + "</PortNumber><Interface>lo</Interface></Port><Device id=\"dev_0_0\"><Protocol id=\"iec_1\" "
            "comment=\"" + s.comment + "\"><Type isMaster=\"1\">61850 v</Type><PollingTimeout>" +
            std::to_string(s.pollingTimeoutMs) + "</PollingTimeout><CommunicationDelay>" +
            std::to_string(s.commDelayMs) + "</CommunicationDelay><TimeSync isEnabled=\"false\"/><Status ref=\"DI_0_status\"/>" + s.protocolInside +
            "</Protocol><Objects>" + s.links + "</Objects></Device></Channel></Device></Setup>";
        setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
        adapter = std::make_unique<XmlConfig::XmlGatewayToSetupIface>(setupXml.GetChild("Device"));
        // Set before the channel and the client are made, as both reach the setup's owner through
        // this gateway.
        gateway.setup = adapter.get();
        const XmlConfig::XMLNodeExt channelNode = setupXml.GetChild("Device").GetChild("Channel");
        ChannelIface* on = nullptr;
        // Exactly one of the two channels is made and the other pointer stays null, which is what
        // the destructor, StartChannel and ClientHandle::Channel go by.
        if (s.realChannel) {
            realChannel = std::make_unique<Channel2>(&gateway, nullptr, channelNode);
            on = realChannel.get();
        } else {
            channel = std::make_unique<FakeChannel>(gateway, "iec61850", channelNode);
            on = channel.get();
        }
        client = std::make_unique<Gateway::Protocol::Iec61850::Iec61850Client>(
            on, adapter->GetChannel(0)->GetProtocol(0), channelNode.GetChild("Device"));
        // The doubles are in place before Register and ConfigureProtocolNode run, so neither of
        // them works without the scripted library and process table.
        client->SetProviderApi(api);
        client->SetProviderControl(&control);
        if (s.registerObjects) {
            // The same id as the Protocol element in the XML above; change both together.
            client->SetId("iec_1");
            client->Register();
        }
        client->ConfigureProtocolNode();
    }
    ~ClientUnderTest() {
        // The core's order: the client's thread ends, then the channel, then its protocol.
        if (realChannel) client->Stop();
        realChannel.reset();
        client.reset();
    }
    // The real channel's cycle, and the client's thread (as the core starts them).
    void StartChannel() {
        // Needs a setup with realChannel set; with the fake channel this pointer is null.
        realChannel->Start();
        client->CoreConfigured();
    }

    Gateway::Protocol::Iec61850::Iec61850Client& operator*() { return *client; }
    Gateway::Protocol::Iec61850::Iec61850Client* operator->() { return client.get(); }

    // Runs states until the client is in `state` (at most `runs` runs); false when it did not get there.
    bool RunUntil(Gateway::Protocol::Iec61850::ClientState state, int runs = 50) {
        // The state is checked before each run, so a client already there is not run at all. The
        // states run on the caller's thread, and the limit keeps a client that never arrives from
        // hanging the test.
        for (int i = 0; i < runs && client->GetClientState() != state; ++i) client->RunCurrentState();
        return client->GetClientState() == state;
    }

    std::shared_ptr<Gateway::Protocol::Iec61850::ProviderApi> api;
    XmlConfig::XMLNodeExt setupXml;
    std::unique_ptr<XmlConfig::XmlGatewayToSetupIface> adapter;
    SetupGateway61850 gateway;
    std::unique_ptr<FakeChannel> channel;
    std::unique_ptr<Channel2> realChannel;
    std::unique_ptr<Gateway::Protocol::Iec61850::Iec61850Client> client;
};

// A ClientUnderTest that reads like the client itself (movable).
class ClientHandle {
public:
    // The handle owns the client's surroundings through a pointer, so moving it leaves the
    // gateway, channel and client at their addresses, which they hold of one another. A handle
    // that was moved from is empty and must not be used.
    explicit ClientHandle(std::unique_ptr<ClientUnderTest> made) : made_(std::move(made)) {}
    Gateway::Protocol::Iec61850::Iec61850Client* operator->() { return made_->client.get(); }
    Gateway::Protocol::Iec61850::Iec61850Client& operator*() { return *made_->client; }
    bool RunUntil(Gateway::Protocol::Iec61850::ClientState state, int runs = 50) { return made_->RunUntil(state, runs); }
    // For clients on the fake channel only; with realChannel set there is no FakeChannel to refer
    // to.
    FakeChannel& Channel() { return *made_->channel; }
    ClientUnderTest& Made() { return *made_; }

private:
    std::unique_ptr<ClientUnderTest> made_;
};

}  // namespace lumox::test
