// The provider daemon's report queues through libmmsprov: reports of the simulated IED's control
// blocks member by member, information reports, the queue size, records asked beyond the queue,
// and report requests the daemon refuses.
#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "mmsstack/ValueText.h"

using namespace providertest;

namespace {

// The simulated IED, with reports the test hands to the daemon's hooks at the next pump.
class InjectingClient : public Mms::MmsClientInterface {
public:
    using Injection = std::function<void(Mms::ReportHandlerInterface&)>;
    // Takes ownership of the inner client but only shares the pending list, so a test can go on
    // adding injections after the daemon has been given this object.
    InjectingClient(std::unique_ptr<Mms::MmsClientInterface> inner, std::shared_ptr<std::vector<Injection>> pending)
        : inner_(std::move(inner)), pending_(std::move(pending)) {}

    // Requests go unchanged to the inner client; only SetReportHandler and Pump do something of
    // their own.
    int Associate(const Mms::AssociateParams& p, StatusCallback done) override { return inner_->Associate(p, done); }
    int Conclude(StatusCallback done) override { return inner_->Conclude(done); }
    void Abort() override { inner_->Abort(); }
    bool Associated() const override { return inner_->Associated(); }
    void SetRequestTimeout(std::chrono::milliseconds t) override { inner_->SetRequestTimeout(t); }
    int Identify(std::function<void(int, const Mms::Identity&)> done) override { return inner_->Identify(done); }
    int GetNameList(Mms::ObjectClass c, Mms::NameScope s, const std::string& d, const std::string& a,
                    std::function<void(int, const Mms::NameList&)> done) override {
        return inner_->GetNameList(c, s, d, a, done);
    }
    int Read(const std::vector<Mms::ObjectName>& v,
             std::function<void(int, const std::vector<Mms::AccessResult>&)> done) override {
        return inner_->Read(v, done);
    }
    int Write(const std::vector<Mms::ObjectName>& v, const std::vector<Mms::DataEncoder>& d,
              std::function<void(int, const std::vector<int>&)> done) override {
        return inner_->Write(v, d, done);
    }
    int GetVariableAccessAttributes(const Mms::ObjectName& v,
                                    std::function<void(int, const Mms::VariableAttributes&)> done) override {
        return inner_->GetVariableAccessAttributes(v, done);
    }
    int DefineNamedVariableList(const Mms::ObjectName& l, const std::vector<Mms::ObjectName>& m,
                                StatusCallback done) override {
        return inner_->DefineNamedVariableList(l, m, done);
    }
    int DeleteNamedVariableList(const Mms::ObjectName& l, std::function<void(int, uint32_t, uint32_t)> done) override {
        return inner_->DeleteNamedVariableList(l, done);
    }
    int GetNamedVariableListAttributes(const Mms::ObjectName& l,
                                       std::function<void(int, const Mms::ListAttributes&)> done) override {
        return inner_->GetNamedVariableListAttributes(l, done);
    }
    int GetFileDirectory(const std::string& p, const std::string& a,
                         std::function<void(int, const Mms::FileDirectory&)> done) override {
        return inner_->GetFileDirectory(p, a, done);
    }
    int FileOpen(const std::string& n, uint32_t p, std::function<void(int, const Mms::FileOpened&)> done) override {
        return inner_->FileOpen(n, p, done);
    }
    int FileRead(int32_t f, std::function<void(int, const Mms::FileChunk&)> done) override {
        return inner_->FileRead(f, done);
    }
    int FileClose(int32_t f, StatusCallback done) override { return inner_->FileClose(f, done); }
    int FileDelete(const std::string& n, StatusCallback done) override { return inner_->FileDelete(n, done); }
    // The handler is kept for the injections and also passed on, so the inner client's own reports
    // still reach the same hooks.
    void SetReportHandler(Mms::ReportHandlerInterface* h) override {
        handler_ = h;
        inner_->SetReportHandler(h);
    }
    // Injections run inside the pump, on the thread that calls it, as a report from the IED would.
    // While no handler is set they stay pending. A pump that delivers injections returns their
    // number at once and leaves the inner client for the next call.
    int Pump(std::chrono::milliseconds maxWait) override {
        if (handler_ != nullptr && !pending_->empty()) {
            // The list is moved out before the loop, so an injection that adds another one does
            // not disturb the iteration; the new one waits for the next pump.
            auto due = std::move(*pending_);
            pending_->clear();
            for (auto& inject : due) inject(*handler_);
            return static_cast<int>(due.size());
        }
        return inner_->Pump(maxWait);
    }

private:
    std::unique_ptr<Mms::MmsClientInterface> inner_;
    std::shared_ptr<std::vector<Injection>> pending_;
    // Null until SetReportHandler is called; not owned.
    Mms::ReportHandlerInterface* handler_ = nullptr;
};

// One queue entry with the moreData flag that came with it; -1 can't be mistaken for the 0 or 1
// that the tests expect.
struct Member {
    IEC61850_REPORT_DATA data;
    int moreData = -1;
};

// Takes the queue's entries one at a time.
std::vector<Member> TakeOneByOne(int index, int count, bool mms = false) {
    // Each call asks for one record with a wait of 0, so the entries must already be queued. The
    // first failure ends the loop and leaves the result shorter than count, which is why callers
    // assert the size before they index it. With mms set, the information report queue is read
    // instead.
    std::vector<Member> members;
    for (int i = 0; i < count; ++i) {
        Member m{};
        const int status = mms ? iec61850_reportMms(index, 0, &m.moreData, 1, &m.data)
                               : iec61850_report(index, 0, &m.moreData, 1, &m.data);
        EXPECT_EQ(0, status);
        if (status != 0) break;
        members.push_back(m);
    }
    return members;
}

// Waits (the daemon pumping) until an entry of the report queue is there.
bool ReportQueued(int index) {
    int more = 0;
    // Asking for 0 records with a null buffer only tests for an entry and takes nothing: the
    // three-member test still finds all 3 entries afterwards.
    return Eventually([&] { return iec61850_report(index, 1, &more, 0, nullptr) == 0; });
}

// Copies a literal into a writable buffer and returns that buffer, so it can be passed inline as a
// call's argument. The buffer needs room for the text and its terminating zero.
char* Text(char* buffer, const char* text) {
    std::strcpy(buffer, text);
    return buffer;
}

// Enables the unbuffered block and changes Hz: a report of that one member comes.
void OneMemberReport(const InThreadDaemon& daemon, int index) {
    char value[PROVIDER_TEXT_SIZE];
    // Enabling comes before the change, as a disabled block reports nothing. A failed ASSERT here
    // only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
    // well.
    ASSERT_EQ(0, iec61850_setUrcbValues(index, "LD0", "LLN0", "urcb01", "RptEna", Text(value, "T")));
    daemon.Sim("set 'LD0/MMXU1$MX$Hz$mag$f' f49.5");
    ASSERT_TRUE(ReportQueued(index));
}

}  // namespace

// An associated slot of a daemon of its own, for each test.
class ProviderReports : public ::testing::Test {
protected:
    // The association is already made when the fixture is constructed; checking it here keeps the
    // test body from running on a slot that failed.
    void SetUp() override { ASSERT_EQ(0, a.status); }

    // Declared before the association, which is built from it: the daemon is constructed first and
    // destroyed last.
    InThreadDaemon daemon;
    Association a{daemon};
};

// A general interrogation makes the buffered block report its whole data set without any value
// having changed.
TEST_F(ProviderReports, ThreeMemberReportArrivesMemberByMember) {
    char value[PROVIDER_TEXT_SIZE];
    ASSERT_EQ(0, iec61850_setBrcbValues(a.index, "LD0", "LLN0", "brcb01", "RptEna", Text(value, "T")));
    ASSERT_EQ(0, iec61850_setBrcbValues(a.index, "LD0", "LLN0", "brcb01", "GI", Text(value, "T")));
    ASSERT_TRUE(ReportQueued(a.index));
    // The size counts members, not reports: one report of three members gives 3.
    EXPECT_EQ(3, iec61850_reportQueueSize(a.index));

    const auto members = TakeOneByOne(a.index, 3);
    ASSERT_EQ(3u, members.size());
    const char* references[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/MMXU1$MX$Hz"};
    for (size_t i = 0; i < 3; ++i) {
        const IEC61850_REPORT_DATA& d = members[i].data;
        // The flag is 1, 1, 0 over the three members, so a reader knows from the 0 that the queue
        // has been emptied.
        EXPECT_EQ(i < 2 ? 1 : 0, members[i].moreData);
        EXPECT_STREQ(references[i], d.memberName);
        // This report carries references, so the member is named and its index stays at -1; a
        // report without references does the reverse.
        EXPECT_EQ(-1, d.memberIndex);
        EXPECT_STREQ("[general-interrogation]", d.reasons);
        // Fields that belong to the whole report come with its first member only. Later members
        // have empty texts and -1, which keeps "not given" apart from a real 0 such as the first
        // sequence number.
        if (i == 0) {
            EXPECT_STREQ("brcb01", d.reportId);
            EXPECT_STREQ("LD0/LLN0$DS1", d.dataSetName);
            EXPECT_EQ(0, d.sequenceNumber);
            EXPECT_EQ(1, d.configurationRevision);
            EXPECT_EQ(0, d.bufferOverflow);
            // Eight octets as 16 hex digits plus the two quotes make 18.
            EXPECT_EQ(18u, std::strlen(d.entryId)) << d.entryId;
            // A time such as 01/02/1984_01:02:03.004 has 10 characters of date, the underscore and
            // 12 of time, 23 in all.
            EXPECT_EQ(23u, std::strlen(d.timeOfEntry)) << d.timeOfEntry;
        } else {
            EXPECT_STREQ("", d.reportId);
            EXPECT_STREQ("", d.dataSetName);
            EXPECT_STREQ("", d.entryId);
            for (int32_t field : {d.sequenceNumber, d.subSequenceNumber, d.configurationRevision, d.moreSegmentsFollow,
                                  d.bufferOverflow})
                EXPECT_EQ(-1, field);
        }
    }
    EXPECT_STREQ("{[01],[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", members[0].data.value);
    EXPECT_EQ(0, iec61850_reportQueueSize(a.index));
    EXPECT_TRUE(daemon.LogHas("OK report for ip " + daemon.Ip() + " moreData 0\n"));
}

TEST_F(ProviderReports, ReportWithoutReferencesGivesTheMembersIndex) {
    ASSERT_NO_FATAL_FAILURE(OneMemberReport(daemon, a.index));
    const auto members = TakeOneByOne(a.index, 1);
    ASSERT_EQ(1u, members.size());
    EXPECT_EQ(0, members[0].moreData);
    // Indexes count from 0: Hz comes third in the order seen in the three-member report, after Pos
    // and TotW.
    EXPECT_EQ(2, members[0].data.memberIndex);
    EXPECT_STREQ("", members[0].data.memberName);
    EXPECT_STREQ("[data-change]", members[0].data.reasons);
    EXPECT_STREQ("'0000000000000000'", members[0].data.entryId);  // not carried: zero
    EXPECT_STREQ("urcb01", members[0].data.reportId);
}

TEST(ProviderReportSources, ReasonsAndMoreDataOfAReportFromTheIed) {
    auto pending = std::make_shared<std::vector<InjectingClient::Injection>>();
    auto state = std::make_shared<std::string>();
    // The state is captured by pointer and read only when the factory runs. It can therefore be
    // filled in after the daemon exists, but must be set before a client is created.
    InThreadDaemon daemon([pending, state](const Mms::ClientOptions&) -> std::unique_ptr<Mms::MmsClientInterface> {
        return std::make_unique<InjectingClient>(Mms::CreateSimulatedClient({TwoDeviceModel(), *state}), pending);
    });
    *state = daemon.State();
    Association a(daemon);
    ASSERT_EQ(0, a.status);

    // A report of three members by index, each with data-change and integrity set.
    pending->push_back([](Mms::ReportHandlerInterface& h) {
        Mms::ReportHeader header;
        header.rptId = "LD0/LLN0$RP$urcb01";
        header.datSet = "LD0/LLN0$DS1";
        header.sqNum = 7;
        header.confRev = 2;
        header.subSeqNum = 1;
        header.moreSegmentsFollow = true;
        header.entryId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        header.timeOfEntryMs = 3723004;  // 01:02:03.004
        // Days count from 1 January 1984, so 1 gives 01/02/1984, month first.
        header.timeOfEntryDays = 1;
        const Mms::Bytes value{0x83, 0x01, 0xff};
        // The third octet says that 2 bits are unused, which leaves six bits of 0x48: 010010.
        const Mms::Bytes reason{0x84, 0x02, 0x02, 0x48};  // bits 1 and 4 of six
        for (int i = 0; i < 3; ++i) {
            Mms::ReportMember m;
            m.index = i;
            m.value = value;
            m.reason = reason;
            // The same header goes with each call; first and last mark where the report begins and
            // ends.
            m.first = i == 0;
            m.last = i == 2;
            h.OnReportMemberByIndex(header, m);
        }
    });
    // The injection is delivered by a pump of the daemon while this waits.
    ASSERT_TRUE(ReportQueued(a.index));
    const auto members = TakeOneByOne(a.index, 3);
    ASSERT_EQ(3u, members.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i < 2 ? 1 : 0, members[i].moreData);
        EXPECT_STREQ("[data-change|integrity]", members[i].data.reasons);
        EXPECT_EQ(i, members[i].data.memberIndex);
        EXPECT_STREQ("T", members[i].data.value);
    }
    const IEC61850_REPORT_DATA& first = members[0].data;
    EXPECT_STREQ("01/02/1984_01:02:03.004", first.timeOfEntry);
    EXPECT_STREQ("'0123456789abcdef'", first.entryId);
    EXPECT_EQ(7, first.sequenceNumber);
    EXPECT_EQ(1, first.subSequenceNumber);
    EXPECT_EQ(2, first.configurationRevision);
    EXPECT_EQ(1, first.moreSegmentsFollow);
}

TEST_F(ProviderReports, TwoRecordsAskedWithOneQueuedGiveMinusThreeForTheSecond) {
    ASSERT_NO_FATAL_FAILURE(OneMemberReport(daemon, a.index));
    IEC61850_REPORT_DATA data[2];
    // The fill pattern ensures that the 2 found below was written by the call and was not there
    // before.
    std::memset(data, 0x55, sizeof data);
    int more = -1;
    // The status is that of the record that could not be had, yet the one that was queued is still
    // delivered in data[0].
    EXPECT_EQ(-3, iec61850_report(a.index, 0, &more, 2, data));
    EXPECT_EQ(2, data[0].memberIndex);
    EXPECT_TRUE(daemon.LogHas("ERROR report for ip " + daemon.Ip() + ", status = -3\n"));
}

TEST_F(ProviderReports, LastApplErrorLandsInTheInformationReportQueueWhichTheSizeDoesNotCount) {
    char value[PROVIDER_TEXT_SIZE];
    std::strcpy(value, "{T,{2,'1111'},+0,(u01/31/2024_13:05:59.250,[10001010]),F,[00]}");
    // Operate without a selection: refused, and the IED says why.
    EXPECT_EQ(-801, iec61850_setDataValues(a.index, "LD0", "CSWI1", "CO", "Pos", "Oper", value));
    // An information report is waiting at this point, as the next call takes it, and the size is
    // still 0.
    EXPECT_EQ(0, iec61850_reportQueueSize(a.index));
    const auto infos = TakeOneByOne(a.index, 1, true);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(0, infos[0].moreData);
    EXPECT_STREQ("LastApplError", infos[0].data.memberName);
    // The origin {2,'1111'} and the control number +0 are those of the Oper value sent above.
    EXPECT_STREQ("{\"LD0/CSWI1$CO$Pos$Oper\",1,{2,'1111'},+0,18}", infos[0].data.value);
    EXPECT_EQ(-1, infos[0].data.memberIndex);
    int more = -1;
    IEC61850_REPORT_DATA data;
    // The only entry has been taken. Asking an empty queue for a record gives -3, whereas asking
    // for 0 records gives ERROR_NO_REPORT.
    EXPECT_EQ(-3, iec61850_reportMms(a.index, 0, &more, 1, &data));
    EXPECT_TRUE(daemon.LogHas("ERROR report (mms) for ip " + daemon.Ip() + ", status = -3\n"));
}

TEST_F(ProviderReports, NothingWithinTheWaitGivesMinusSevenHundred) {
    int more = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_NO_REPORT, iec61850_report(a.index, 1, &more, 0, nullptr));
    // The wait of 1 is in seconds; 900 ms leaves some slack for timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The flag is written on failure too: it was -1 before the call.
    EXPECT_EQ(0, more);
    EXPECT_TRUE(daemon.LogHas("cnfRes[0].status = -700\n"));
    EXPECT_EQ(ERROR_NO_REPORT, iec61850_reportMms(a.index, 0, &more, 0, nullptr));
    EXPECT_TRUE(daemon.LogHas("report (mms) cnfRes[0].status = -700\n"));
}

TEST(ProviderReportSources, ReportCountsOutsideZeroToFiveHundredEndTheConnection) {
    // The nearest values on either side of the accepted range, each with a fresh daemon because
    // the connection is lost.
    for (const int32_t count : {501, -1}) {
        InThreadDaemon daemon;
        RawConnection c(daemon.Port());
        ASSERT_TRUE(c.connected);
        // The association is made by hand over the raw connection and must succeed first, so that
        // the close below can be put down to the count.
        c.Send(int32_t{SERVICE_ASSOCIATE});
        c.Send(daemon.Record());
        int32_t status = -1;
        ASSERT_TRUE(c.Receive(status));
        ASSERT_EQ(0, status);
        c.Send(int32_t{SERVICE_REPORT});
        c.Send(ReportRequest{0, count});
        // The daemon ends the connection instead of answering with a status.
        EXPECT_TRUE(c.Closed()) << count;
        EXPECT_TRUE(daemon.WaitForLog("ERROR report count " + std::to_string(count) + " outside 0 to 500\n"));
    }
}
