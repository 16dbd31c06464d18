// Reports and controls of the simulated IED: report control blocks enabled by a client report
// changed members, general interrogations and what a buffered block kept while it was off; a
// change made in the state directory reaches the reports of a client in another process; control
// objects select, operate and refuse as their control model says.
#include "SimFixture.h"

#include "mmsstack/SimState.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace mmstest;

namespace {

// Drives one or more clients of the simulated IED through its fixture and compares what arrives
// with exact texts and codes. A test writes control block attributes or a control object, changes
// values through the helper or the journal in the state directory, and then pumps the client until
// the Recorder holds what it waits for. Members land in rec.members, other information in
// rec.infos, and rec.order keeps the sequence in which things came. The state directory is what
// ties clients, helper and processes together, so a block has to be enabled before the change it
// is to report. A write result of -1 means accepted; other numbers are MMS data access errors.
const char* const kBrcb = "LD0/LLN0$BR$brcb01";
// The components stand in the order IEC 61850 gives an Oper: control value, origin, control
// number, time, test flag, check bits. The same text is later expected back in the termination and
// in the recorded writes, so its formatting matters as well.
const char* const kOperValue = "{T,{2,'1111'},+0,(u01/31/2024_13:05:59.250,[10001010]),F,[00]}";

// Attr(kBrcb, "GI") gives LD0/LLN0$BR$brcb01$GI.
std::string Attr(const char* rcb, const char* attribute) { return std::string(rcb) + "$" + attribute; }

TEST_F(SimIedTest, BufferedBlockReportsThreeChangedMembersWithTheirReasons) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    // RptEna comes last in the request because an enabled block refuses changes to its other
    // attributes, as the end of this test shows for IntgPd. The results come back in the order of
    // the writes.
    EXPECT_EQ((std::vector<int>{-1, -1, -1}),
              Write(*c, {{Attr(kBrcb, "ResvTms"), "2"}, {Attr(kBrcb, "PurgeBuf"), "T"}, {Attr(kBrcb, "RptEna"), "T"}}));
    EXPECT_EQ("T", ReadText(*c, Attr(kBrcb, "RptEna")));
    // All three changes go in by one helper call and are expected in one report. The first two
    // alter a value, the third only a quality, which gives it a different reason below.
    ASSERT_EQ(0, Helper("set 'LD0/XCBR1$ST$Pos$stVal' '[10]' 'LD0/MMXU1$MX$TotW$mag$f' f12.5 "
                        "'LD0/MMXU1$MX$Hz$q' '[0100000000000]'"));
    ASSERT_TRUE(PumpUntil(*c, [&] { return rec.members.size() >= 3; }));
    // Pumping on after the third member gives a surplus report the time to arrive, so the count
    // checked next is exact and not just a minimum.
    c->Pump(std::chrono::milliseconds(100));
    ASSERT_EQ(3u, rec.members.size());
    // The reference points into rec.members and dangles once the vector is cleared below; later
    // checks must go through rec.members again.
    const ReportHeader& h = rec.members[0].header;
    EXPECT_EQ("brcb01", h.rptId);
    EXPECT_EQ("LD0/LLN0$DS1", h.datSet);
    EXPECT_EQ(0u, h.sqNum);
    EXPECT_EQ(1u, h.confRev);
    EXPECT_NE((std::array<uint8_t, 8>{}), h.entryId);
    EXPECT_FALSE(h.bufOvfl);
    EXPECT_TRUE(h.Has(ReportHeader::kDataReference));
    const char* references[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/MMXU1$MX$Hz"};
    // Bits count from the left, starting at 0: bit 1 is a data change, bit 2 a quality change. Hz
    // had only its q set, hence [001000].
    const char* reasons[] = {"[010000]", "[010000]", "[001000]"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(rec.members[i].byName);
        EXPECT_EQ(references[i], rec.members[i].reference);
        EXPECT_EQ(-1, rec.members[i].index);
        EXPECT_EQ(reasons[i], rec.members[i].reason);
        EXPECT_EQ(i == 0, rec.members[i].first);
        EXPECT_EQ(i == 2, rec.members[i].last);
    }
    // The member is the whole Pos, so the unchanged quality and time come along with the new
    // stVal.
    EXPECT_EQ("{[10],[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", rec.members[0].value);
    EXPECT_EQ("{{f1.25e+01},[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", rec.members[1].value);

    // A general interrogation reports every member, by the same block, with the next number.
    rec.members.clear();
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{Attr(kBrcb, "GI"), "T"}}));
    ASSERT_TRUE(PumpUntil(*c, [&] { return rec.members.size() >= 3; }));
    // The first report had number 0, so the interrogation's report has 1.
    EXPECT_EQ(1u, rec.members[0].header.sqNum);
    for (const auto& m : rec.members) EXPECT_EQ("[000001]", m.reason);
    // The block takes GI back to false by itself, so a client can write T again without resetting
    // it.
    EXPECT_EQ("F", ReadText(*c, Attr(kBrcb, "GI")));
    // While enabled, only RptEna and GI may change.
    EXPECT_EQ((std::vector<int>{2, 3}), Write(*c, {{Attr(kBrcb, "IntgPd"), "+1000"}, {Attr(kBrcb, "ConfRev"), "+2"}}));
}

// Without the optional fields a report carries no references, so members are told apart by their
// position in the data set, and the header fields that were not asked for keep their empty or zero
// values.
TEST_F(SimIedTest, UnbufferedBlockReportsByIndexWithoutOptionalFields) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    const char* urcb = "LD0/LLN0$RP$urcb01";
    // Of the OptFlds only bit 1, the sequence number, is set. Reason, data set name, data
    // reference and configuration revision are therefore left out of the report.
    EXPECT_EQ((std::vector<int>{-1, -1, -1}),
              Write(*c, {{Attr(urcb, "Resv"), "T"}, {Attr(urcb, "OptFlds"), "[0100000000]"}, {Attr(urcb, "RptEna"), "T"}}));
    ASSERT_EQ(0, Helper("set 'LD0/MMXU1$MX$Hz$mag$f' f50.1"));
    ASSERT_TRUE(PumpUntil(*c, [&] { return !rec.members.empty(); }));
    const SeenMember& m = rec.members[0];
    EXPECT_FALSE(m.byName);
    // The index counts from zero: Hz is the third member, after the breaker position and TotW.
    EXPECT_EQ(2, m.index);
    EXPECT_EQ("", m.reason);
    EXPECT_EQ("urcb01", m.header.rptId);
    EXPECT_EQ("", m.header.datSet);
    EXPECT_EQ(0u, m.header.confRev);
    // A report with a single member marks it as both first and last.
    EXPECT_TRUE(m.first && m.last);
    // Another client cannot take the reserved block.
    auto other = AssociatedClient();
    // Code 3 is access denied. The read after it shows that the refused write left the block
    // enabled for its owner.
    EXPECT_EQ((std::vector<int>{3}), Write(*other, {{Attr(urcb, "RptEna"), "F"}}));
    EXPECT_EQ("T", ReadText(*other, Attr(urcb, "RptEna")));
    // Once the owner concludes, it is free.
    EXPECT_EQ(0, Await(*c, [&](auto cb) { return c->Conclude(cb); }));
    EXPECT_EQ((std::vector<int>{-1}), Write(*other, {{Attr(urcb, "Resv"), "T"}}));
}

// No value is changed here; the reports come from the period alone.
TEST_F(SimIedTest, IntegrityPeriodReportsEveryMember) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    const char* urcb = "LD0/LLN0$RP$urcb01";
    // TrgOps has only bit 4 set, the integrity trigger, and the period is 100 ms. Both must be
    // written before RptEna.
    EXPECT_EQ((std::vector<int>{-1, -1, -1}),
              Write(*c, {{Attr(urcb, "IntgPd"), "+100"}, {Attr(urcb, "TrgOps"), "[000010]"}, {Attr(urcb, "RptEna"), "T"}}));
    // Six members make two full reports of three, enough to compare their sequence numbers.
    ASSERT_TRUE(PumpUntil(*c, [&] { return rec.members.size() >= 6; }));
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(int(i % 3), rec.members[i].index);
        EXPECT_EQ("[000010]", rec.members[i].reason);
    }
    // Members 0 and 3 open the first and the second report, so their numbers differ by one.
    EXPECT_EQ(rec.members[0].header.sqNum + 1, rec.members[3].header.sqNum);
}

TEST_F(SimIedTest, BufferTimeGathersChangesIntoOneReport) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    EXPECT_EQ((std::vector<int>{-1, -1}), Write(*c, {{Attr(kBrcb, "BufTm"), "+1000"}, {Attr(kBrcb, "RptEna"), "T"}}));
    // Writes to the same state directory the client watches, directly from this process, so no
    // helper has to run between the two changes.
    SimState journal(state);
    // Taken before the first change, so the measured time cannot come out shorter than the buffer
    // time that starts with it.
    const auto start = std::chrono::steady_clock::now();
    journal.Append("test", "set", "LD0/MMXU1$MX$Hz$mag$f", "f50.2");
    // Lets the client see the first change on its own; the second then falls inside the running
    // 1000 ms.
    c->Pump(std::chrono::milliseconds(20));
    journal.Append("test", "set", "LD0/XCBR1$ST$Pos$stVal", "[00]");
    ASSERT_TRUE(PumpUntil(*c, [&] { return !rec.members.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    c->Pump(std::chrono::milliseconds(50));
    // Two members and no more after the extra pumping: both changes went out together. Hz changed
    // first but stands second, since the data set decides the order.
    ASSERT_EQ(2u, rec.members.size());
    EXPECT_EQ("LD0/XCBR1$ST$Pos", rec.members[0].reference);  // in data set order
    EXPECT_EQ("LD0/MMXU1$MX$Hz", rec.members[1].reference);
    EXPECT_TRUE(rec.members[1].last);
}

TEST_F(SimIedTest, BufferedBlockKeepsReportsWhileOffAndMarksTheOverflow) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    const char* trips = "PROT/LLN0$BR$brcbTrips";  // keeps one report
    // Enabling and then disabling in one request works because the writes are applied in order.
    // The block is off afterwards and goes on collecting.
    EXPECT_EQ((std::vector<int>{-1, -1}), Write(*c, {{Attr(trips, "RptEna"), "T"}, {Attr(trips, "RptEna"), "F"}}));
    ASSERT_EQ(0, Helper("set 'PROT/PTOC1$ST$Str$general' T"));
    // Pumping between the two changes lets each become a report of its own. Taken up together they
    // could share one report, and nothing would overflow.
    c->Pump(std::chrono::milliseconds(100));
    ASSERT_EQ(0, Helper("set 'PROT/PTOC1$ST$Op$general' T"));
    c->Pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(rec.members.empty());
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{Attr(trips, "RptEna"), "T"}}));
    ASSERT_TRUE(PumpUntil(*c, [&] { return !rec.members.empty(); }));
    c->Pump(std::chrono::milliseconds(100));
    // The buffer has room for one report, so the one for Op pushed out the one for Str; the
    // overflow flag tells the client that something was lost.
    ASSERT_EQ(1u, rec.members.size());
    EXPECT_EQ("PROT/PTOC1$ST$Op", rec.members[0].reference);
    EXPECT_TRUE(rec.members[0].header.bufOvfl);
    EXPECT_EQ(3u, rec.members[0].header.confRev);
    // The kept report has number 1, not 0, although it is the first this client receives.
    EXPECT_EQ(1u, rec.members[0].header.sqNum);
}

TEST_F(SimIedTest, ValueChangedInTheStateDirectoryReachesAnotherProcessesReports) {
    const std::string ready = (dir.Path() / "ready").string();
    const std::string result = (dir.Path() / "result").string();
    // The fork comes before this process makes its client, so each process creates its own and
    // they share only the state directory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays 1 unless a report arrives and its value is written out, so a timeout or an
        // exception reaches the parent as a failure.
        int code = 1;
        try {
            auto c = NewClient();
            Recorder rec;
            c->SetReportHandler(&rec);
            const AssociateParams p = Params();
            bool done = false;
            c->Associate(p, [&](int) { done = true; });
            PumpUntil(*c, [&] { return done; });
            std::vector<ObjectName> names = {ObjectName::Domain("LD0", "LLN0$RP$urcb01$RptEna")};
            done = false;
            c->Write(names, {[](BerWriter& w) { return EncodeValueText(w, "T"); }},
                     [&](int, const std::vector<int>&) { done = true; });
            PumpUntil(*c, [&] { return done; });
            // Written only after the answer to the RptEna write. A change made before the block is
            // enabled would not be reported, so the parent waits for this file.
            std::ofstream(ready) << "ready\n";
            if (PumpUntil(*c, [&] { return !rec.members.empty(); })) {
                std::ofstream(result) << rec.members[0].value << "\n";
                code = 0;
            }
        } catch (...) {
        }
        // _exit ends the child here without destructors or exit handlers, so it neither runs on
        // into the remaining tests nor tears down what the parent still uses.
        _exit(code);
    }
    // Never associated; it only serves to pump while the parent waits for the child's file.
    auto c = NewClient();
    ASSERT_TRUE(PumpUntil(*c, [&] { return std::ifstream(ready).good(); }));
    ASSERT_EQ(0, Helper("set 'LD0/MMXU1$MX$TotW$mag$f' f7.25"));
    int status = 0;
    // Blocks until the child ends, which it does by itself: its waits are all PumpUntil calls, and
    // a false return leaves the code at 1.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string value;
    std::getline(std::ifstream(result), value);
    EXPECT_EQ("{{f7.25e+00},[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", value);
}

TEST_F(SimIedTest, OperOnSboWithEnhancedSecurityIsRecordedAndTerminated) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    // Operate without selection is refused.
    EXPECT_EQ((std::vector<int>{3}), Write(*c, {{"LD0/CSWI1$CO$Pos$Oper", kOperValue}}));
    ASSERT_EQ(1u, rec.infos.size());
    EXPECT_EQ("LastApplError", rec.infos[0].name);
    // The fields are the control's reference, an error number, the origin and control number of
    // the refused request, and the cause, 18 for an object that is not selected.
    EXPECT_EQ("{\"LD0/CSWI1$CO$Pos$Oper\",1,{2,'1111'},+0,18}", rec.infos[0].value);
    rec.infos.clear();
    // The select carries the same value as the operate that follows.
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{"LD0/CSWI1$CO$Pos$SBOw", kOperValue}}));
    // Drops the entries of the refusal and the select, so the order compared below holds only the
    // operate.
    rec.order.clear();
    std::vector<int> results;
    // Written through the client itself and not the Write shorthand, so the callback can note when
    // the answer came relative to the termination.
    ASSERT_EQ(0, c->Write({ObjectName::Domain("LD0", "CSWI1$CO$Pos$Oper")},
                          {[](BerWriter& w) { return EncodeValueText(w, kOperValue); }},
                          [&](int, const std::vector<int>& r) {
                              results = r;
                              rec.order.push_back("write answer");
                          }));
    ASSERT_TRUE(PumpUntil(*c, [&] { return !rec.infos.empty(); }));
    EXPECT_EQ((std::vector<int>{-1}), results);
    // With enhanced security the answer says only that the command was taken; its termination
    // follows as separate information.
    EXPECT_EQ((std::vector<std::string>{"write answer", "info LD0/CSWI1$CO$Pos$Oper"}), rec.order);
    EXPECT_EQ("LD0/CSWI1$CO$Pos$Oper", rec.infos[0].name);  // the command's termination
    EXPECT_EQ("{T,{2,'1111'},+0,(u01/31/2024_13:05:59.250,[10001010]),F,[00]}", rec.infos[0].value);
    EXPECT_EQ("[10]", ReadText(*c, "LD0/CSWI1$ST$Pos$stVal"));
    const std::string writes = HelperOutput("writes");
    // The spaces around the kind and the reference keep a search for Oper from matching an
    // Oper-refused entry.
    EXPECT_NE(std::string::npos, writes.find(" SBOw LD0/CSWI1$CO$Pos$SBOw " + std::string(kOperValue)));
    EXPECT_NE(std::string::npos, writes.find(" Oper LD0/CSWI1$CO$Pos$Oper " + std::string(kOperValue)));
    EXPECT_NE(std::string::npos, writes.find(" Oper-refused LD0/CSWI1$CO$Pos$Oper "));
    // Cancel is recorded too.
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{"LD0/CSWI1$CO$Pos$Cancel", "{T,{2,'1111'},+0,t,F}"}}));
    EXPECT_NE(std::string::npos, HelperOutput("writes").find(" Cancel LD0/CSWI1$CO$Pos$Cancel {T,"));
}

TEST_F(SimIedTest, ConfiguredRefusalAnswersTheWriteAndReportsLastApplError) {
    Recorder rec;
    auto c = AssociatedClient(&rec);
    // The numbers are the cause to report, 16, and how many times to refuse, here once.
    ASSERT_EQ(0, Helper("refuse 'LD0/CSWI1$CO$Pos' 16 1"));
    bool answered = false;
    std::vector<int> results;
    ObjectName sbow = ObjectName::Domain("LD0", "CSWI1$CO$Pos$SBOw");
    ASSERT_EQ(0, c->Write({sbow}, {[](BerWriter& w) { return EncodeValueText(w, kOperValue); }},
                          [&](int r, const std::vector<int>& res) {
                              // The request as a whole succeeds with 0; the refusal is in the
                              // result of the single variable, code 3.
                              EXPECT_EQ(0, r);
                              results = res;
                              answered = true;
                              rec.order.push_back("write answer");
                          }));
    ASSERT_TRUE(PumpUntil(*c, [&] { return answered; }));
    EXPECT_EQ((std::vector<int>{3}), results);
    ASSERT_EQ(1u, rec.infos.size());
    EXPECT_EQ("LastApplError", rec.infos[0].name);
    EXPECT_EQ("{\"LD0/CSWI1$CO$Pos$SBOw\",1,{2,'1111'},+0,16}", rec.infos[0].value);
    // The reverse of a termination: the explanation of a refusal comes before the answer to the
    // write it explains.
    EXPECT_EQ((std::vector<std::string>{"info LastApplError", "write answer"}), rec.order);
    // One use only: the next select goes through.
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{"LD0/CSWI1$CO$Pos$SBOw", kOperValue}}));
}

// An operate the IED takes and that then fails: the write is answered as taken and the status
// stays as it was; with enhanced security the negative termination follows the answer
// (LastApplError, then the Oper variable), with normal security nothing follows. An operate the
// IED leaves unanswered times out and operates nothing. Each fault is taken once.
TEST_F(SimIedTest, AnOperateThatFailsAfterItWasTakenOrGetsNoAnswer) {
    struct Case {
        const char* control;
        const char* fault;
        bool enhanced;  // select with value first, a termination follows
        int status;     // of the operate's write
        // Each entry is a name, a space and the value, the form in which the loop below joins what
        // was received.
        std::vector<std::string> infos;
        const char* recorded;
    };
    const std::string lastApplError = "LastApplError {\"LD0/CSWI1$CO$Pos$Oper\",1,{2,'1111'},+0,16}";
    // Two controls, each with a failing and an unanswered operate. Both faults of a control run
    // against the same state, so every pass has to leave the position as it found it.
    const std::vector<Case> cases = {
        {"LD0/GGIO1$CO$SPCSO1", "fail 'LD0/GGIO1$CO$SPCSO1' 16", false, 0, {}, " Oper-failed LD0/GGIO1$CO$SPCSO1$Oper "},
        {"LD0/CSWI1$CO$Pos", "fail 'LD0/CSWI1$CO$Pos' 16", true, 0,
         {lastApplError, "LD0/CSWI1$CO$Pos$Oper " + std::string(kOperValue)}, " Oper-failed LD0/CSWI1$CO$Pos$Oper "},
        {"LD0/GGIO1$CO$SPCSO1", "silent 'LD0/GGIO1$CO$SPCSO1'", false, ClientResult::kTimedOut, {},
         " Oper-unanswered LD0/GGIO1$CO$SPCSO1$Oper "},
        {"LD0/CSWI1$CO$Pos", "silent 'LD0/CSWI1$CO$Pos'", true, ClientResult::kTimedOut, {},
         " Oper-unanswered LD0/CSWI1$CO$Pos$Oper "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Recorder rec;
        auto client = AssociatedClient(&rec);
        const std::string control = c.control;
        // Builds the status reference from the control: LD0/CSWI1$CO$Pos gives LD0/CSWI1 before
        // the first $, then Pos after the four characters of $CO$, and so LD0/CSWI1$ST$Pos$stVal.
        const std::string status = control.substr(0, control.find('$')) + "$ST$" +
                                   control.substr(control.find("$CO$") + 4) + "$stVal";
        const std::string before = ReadText(*client, status);
        ASSERT_EQ(0, Helper(c.fault));
        if (c.enhanced) EXPECT_EQ((std::vector<int>{-1}), Write(*client, {{control + "$SBOw", kOperValue}}));
        int written = -1;
        // The status of the whole request goes to written; the results per variable are compared
        // only when an answer came, since a timeout has none.
        const std::vector<int> results = Write(*client, {{control + "$Oper", kOperValue}}, &written);
        EXPECT_EQ(written, c.status);
        if (c.status == 0) EXPECT_EQ((std::vector<int>{-1}), results);
        // Whatever follows the answer has come once a later request is answered.
        EXPECT_EQ(before, ReadText(*client, status));
        std::vector<std::string> infos;
        for (const SeenInfo& info : rec.infos) infos.push_back(info.name + " " + info.value);
        EXPECT_EQ(infos, c.infos);
        EXPECT_NE(std::string::npos, HelperOutput("writes").find(c.recorded));
        // Taken once: the next operate operates.
        if (c.enhanced) EXPECT_EQ((std::vector<int>{-1}), Write(*client, {{control + "$SBOw", kOperValue}}));
        EXPECT_EQ((std::vector<int>{-1}), Write(*client, {{control + "$Oper", kOperValue}}));
        EXPECT_NE(before, ReadText(*client, status));
        // Puts the old position back, because the operate of the next case must change it for the
        // comparison with before to hold. Bit strings start with a bracket and are set as read;
        // the single point returns to F.
        ASSERT_EQ(0, Helper("set '" + status + "' " + (before[0] == '[' ? before : "F")));
    }
}

TEST_F(SimIedTest, SelectBeforeOperateReadsTheObjectReference) {
    auto c = AssociatedClient();
    // Reading SBO is itself the select with normal security: the object's own reference means
    // selected, which is why the operate after it is accepted.
    EXPECT_EQ("\"LD0/XCBR1$CO$Pos\"", ReadText(*c, "LD0/XCBR1$CO$Pos$SBO"));
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{"LD0/XCBR1$CO$Pos$Oper", kOperValue}}));
    EXPECT_EQ("[10]", ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
    ASSERT_EQ(0, Helper("refuse 'LD0/XCBR1$CO$Pos' 3 1"));
    // A refused select is not a read error; the read succeeds with an empty string.
    EXPECT_EQ("\"\"", ReadText(*c, "LD0/XCBR1$CO$Pos$SBO"));
    // Direct control needs no selection.
    EXPECT_EQ((std::vector<int>{-1}), Write(*c, {{"LD0/GGIO1$CO$SPCSO1$Oper", kOperValue}}));
    EXPECT_EQ("T", ReadText(*c, "LD0/GGIO1$ST$SPCSO1$stVal"));
    EXPECT_EQ("4", ReadText(*c, "LD0/CSWI1$CF$Pos$ctlModel"));
}

// The process of a line's origin, from a journal that another process wrote: the digits before
// the dot; none for a text without them or a number no process id can be.
TEST(SimOriginTest, TheProcessOfAnOriginIsAnInRangeNumber) {
    // 2147483647 is the largest 32-bit int and is kept; one more gives 0, the answer for no
    // process. The dot is not required, as 12 alone gives 12, while a sign or a leading space is
    // refused.
    const std::pair<const char*, int> cases[] = {
        {"4242.7", 4242},     {"1.1", 1},           {"2147483647.1", 2147483647}, {"2147483648.1", 0},
        {"-1.3", 0},          {"-2147483648.1", 0}, {"99999999999999999999.2", 0}, {"", 0},
        {"x12.1", 0},         {" 12.1", 0},         {"0.5", 0},                   {"12", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(Gateway::MmsStack::OriginProcess(c.first), c.second) << c.first;
    // An origin made here starts with this process's own id, which ties the writer of the text to
    // its reader.
    EXPECT_EQ(Gateway::MmsStack::OriginProcess(Gateway::MmsStack::NewSimOrigin()), static_cast<int>(::getpid()));
}

}  // namespace
