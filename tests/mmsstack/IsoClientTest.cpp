// The client over ISO-on-TCP against the test IED (iso_ied.py): a whole session captured on the
// loopback interface and read by tshark's dissectors layer by layer, time-outs, a dropped
// connection, an abort and a malformed PDU from the IED, reports segmented and not, selectors and
// the AP title the IED accepts, the client's own address and the grant of outstanding requests.
#include "SimFixture.h"

#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TestIed.h"

#include <regex>

using namespace mmstest;
using lumox::test::TestIed;

namespace {

// Each test starts its own IED through StartIed, which has to come before Params and
// ClosedConnectionBytes because both dereference ied. Clients are locals of the tests and so are
// destroyed before clientLog, which their log callback writes to through this. The static calls of
// SimIedTest are borrowed without deriving from it, so its choice between simulated and ISO
// clients plays no part here.
class IsoClientTest : public ::testing::Test {
protected:
    lumox::test::TempDir dir;
    // Built from dir, so it must stay declared after it. The IED and the Python helper both get
    // this path, which is how a fault set by Helper reaches the running IED.
    std::string state = (dir.Path() / "state").string();
    std::unique_ptr<TestIed> ied;
    // Lines of all clients of a test, in the order they were logged.
    std::vector<std::string> clientLog;

    // The extra strings are options for the IED, such as --max-pdu 180.
    void StartIed(const std::vector<std::string>& extra = {}) {
        ied = std::make_unique<TestIed>(TwoDeviceModel(), state, dir.Path() / "ied", extra);
    }

    std::unique_ptr<MmsClientInterface> NewClient(std::array<uint8_t, 4> local = {127, 0, 0, 1}) {
        ClientOptions options;
        options.localAddress = local;
        options.log = [this](const std::string& line) { clientLog.push_back(line); };
        return CreateIsoClient(options);
    }

    // Sets only the address and the time-out. Selectors, AP title and qualifiers keep their
    // defaults unless the test changes them.
    AssociateParams Params(int timeoutMs = 1000) const {
        AssociateParams p;
        p.iedAddress = ied->Address();
        p.timeout = std::chrono::milliseconds(timeoutMs);
        return p;
    }

    // Returns the status of the call itself when it fails at once, otherwise the one its callback
    // delivers, so a test compares a single number in both cases.
    static int Associate(MmsClientInterface& c, const AssociateParams& p) {
        return SimIedTest::Await(c, [&](auto cb) { return c.Associate(p, cb); });
    }

    // Drops the identity and passes on the status alone.
    static int IdentifyStatus(MmsClientInterface& c) {
        return SimIedTest::Await(c, [&](auto cb) { return c.Identify([cb](int r, const Identity&) { cb(r); }); });
    }

    // The arguments go through a shell, so a caller has to quote a lone asterisk or it would
    // expand to file names. Zero means the helper ran and succeeded.
    int Helper(const std::string& args) const {
        const std::string cmd = std::string(LUMOX_SYSTEM_PYTHON) + " " + LUMOX_SOURCE_DIR + "/tests/mmsstack/sim_ied.py '" +
                                state + "' " + args;
        return std::system(cmd.c_str());
    }

    bool ClientLogged(const std::string& text) const {
        for (const auto& line : clientLog)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The bytes both ways of the IED's connections that have closed, from its log.
    size_t ClosedConnectionBytes() const {
        // A log entry ending in "received 120 sent 80)" adds 200 to the total. A connection still
        // open has no such entry and counts nothing, so zero also means that none has closed yet.
        static const std::regex kClosed(R"(received (\d+) sent (\d+)\))");
        const std::string log = ied->Log();
        size_t total = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), kClosed); it != std::sregex_iterator(); ++it)
            total += std::stoul((*it)[1]) + std::stoul((*it)[2]);
        return total;
    }
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the client's services once over a real socket while the loopback is captured, then has
// tshark judge the bytes. The expectations in the first half check the client's view; those after
// the capture is written check the same session on the wire.
TEST_F(IsoClientTest, EveryPduOfASessionIsReadByTsharkLayerByLayer) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "no tshark";
    StartIed();
    // Started before the client connects, so that the capture holds the session from its first
    // segment, including the connection set-up of each layer.
    lumox::test::LoopbackCapture capture(102, "host " + ied->AddressText());
    if (!capture.Ok()) GTEST_SKIP() << "cannot capture: " << capture.Error();

    Recorder rec;
    auto c = NewClient();
    c->SetReportHandler(&rec);
    AssociateParams p = Params();
    // The first number is 40 * 1 + 3 = 43.
    p.apTitle = {43, 9999, 33};  // 1.3.9999.33, the first two numbers combined as the record holds them
    p.aeQualifier = 23;
    p.apInvocationId = 7;
    p.aeInvocationId = 9;
    ASSERT_EQ(0, Associate(*c, p));
    EXPECT_EQ(0, IdentifyStatus(*c));
    // One name list for each of the three scopes; only the domain scope needs a domain name. The
    // lambda copies the three with initializers because C++17 does not let it capture structured
    // bindings directly.
    for (auto [cls, scope, domain] : {std::tuple{ObjectClass::Domain, NameScope::Vmd, ""},
                                      std::tuple{ObjectClass::NamedVariable, NameScope::Domain, "LD0"},
                                      std::tuple{ObjectClass::NamedVariableList, NameScope::Association, ""}})
        EXPECT_EQ(0, SimIedTest::Await(*c, [&, cls = cls, scope = scope, domain = domain](auto cb) {
                      return c->GetNameList(cls, scope, domain, "", [cb](int r, const NameList&) { cb(r); });
                  }));
    // An unknown domain makes the service itself fail, which puts a confirmed-ErrorPDU into the
    // capture for the text search below.
    EXPECT_EQ(ClientResult::kConfirmedServiceError, SimIedTest::Await(*c, [&](auto cb) {
                  return c->GetNameList(ObjectClass::NamedVariable, NameScope::Domain, "NOPE", "",
                                        [cb](int r, const NameList&) { cb(r); });
              }));
    EXPECT_EQ("{{f5e+01},[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}",
              SimIedTest::ReadText(*c, "LD0/MMXU1$MX$Hz"));
    // Here the read service succeeds and the error belongs to the one variable, unlike the failed
    // service above.
    EXPECT_EQ("error, 10(object-non-existent)", SimIedTest::ReadText(*c, "LD0/MMXU1$MX$Nothing"));
    // Values through the value text encoder.
    EXPECT_EQ((std::vector<int>{-1, -1, 3}),
              SimIedTest::Write(*c, {{"LD0/MMXU1$CF$TotW$db", "+4242"},
                                     {"LD0/LLN0$DC$NamPlt$vendor", "\"written-by-test\""},
                                     {"LD0/MMXU1$MX$Hz$mag$f", "f49.75"}}));
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->GetVariableAccessAttributes(ObjectName::Domain("LD0", "XCBR1$ST$Pos"),
                                                        [cb](int r, const VariableAttributes&) { cb(r); });
              }));
    // The same list is defined, read back and deleted, in that order, since the two later requests
    // need it to exist.
    const ObjectName list = ObjectName::Domain("LD0", "LLN0$Captured");
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->DefineNamedVariableList(list, {ObjectName::Domain("LD0", "MMXU1$MX$Hz")}, cb);
              }));
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->GetNamedVariableListAttributes(list, [cb](int r, const ListAttributes&) { cb(r); });
              }));
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->DeleteNamedVariableList(list, [cb](int r, uint32_t, uint32_t) { cb(r); });
              }));
    // Files: the directory, the 100 kB file in chunks, a delete.
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->GetFileDirectory("", "", [cb](int r, const FileDirectory&) { cb(r); });
              }));
    // The callback copies the answer out, because its frsmId is what every later read and the
    // close refer to.
    FileOpened opened;
    ASSERT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                  return c->FileOpen("COMTRADE/fault1.dat", 0, [&opened, cb](int r, const FileOpened& o) {
                      opened = o;
                      cb(r);
                  });
              }));
    size_t fileBytes = 0;
    // One chunk is requested at a time, and the loop ends with the first chunk that has no more
    // following. The ASSERT leaves the test when a read fails, as the loop condition depends on
    // the answer.
    for (bool more = true; more;) {
        FileChunk chunk;
        ASSERT_EQ(0, SimIedTest::Await(*c, [&](auto cb) {
                      return c->FileRead(opened.frsmId, [&chunk, cb](int r, const FileChunk& got) {
                          chunk = got;
                          cb(r);
                      });
                  }));
        fileBytes += chunk.data.size();
        more = chunk.moreFollows;
    }
    EXPECT_EQ(100000u, fileBytes);
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) { return c->FileClose(opened.frsmId, cb); }));
    EXPECT_EQ(0, SimIedTest::Await(*c, [&](auto cb) { return c->FileDelete("log.txt", cb); }));
    // A report of three members, and an operate without selection that the IED refuses.
    EXPECT_EQ((std::vector<int>{-1, -1}), SimIedTest::Write(*c, {{"LD0/LLN0$BR$brcb01$RptEna", "T"},
                                                                 {"LD0/LLN0$BR$brcb01$GI", "T"}}));
    ASSERT_TRUE(SimIedTest::PumpUntil(*c, [&] { return rec.members.size() >= 3; }));
    // The refusal shows up twice: as access error 3 in place of -1 for the variable, and as an
    // information report that may come after the write's answer, hence the pumping.
    EXPECT_EQ((std::vector<int>{3}),
              SimIedTest::Write(*c, {{"LD0/CSWI1$CO$Pos$Oper", "{T,{2,'1111'},+0,(u01/31/2024_13:05:59.250,[10001010]),F,[00]}"}}));
    ASSERT_TRUE(SimIedTest::PumpUntil(*c, [&] { return !rec.infos.empty(); }));
    ASSERT_EQ(0, SimIedTest::Await(*c, [&](auto cb) { return c->Conclude(cb); }));

    // The IED logs its byte counts only when the connection has closed, so they are the measure of
    // a complete session.
    ASSERT_TRUE(SimIedTest::PumpUntil(*c, [&] { return ClosedConnectionBytes() > 0; })) << ied->Log();
    // Captured packets can lag behind the sockets. Waiting until the capture holds as many payload
    // bytes as the IED counted keeps the last PDUs from missing in the file.
    ASSERT_TRUE(capture.WaitForPayload(ClosedConnectionBytes(), std::chrono::seconds(20)));
    capture.Stop();
    const auto pcap = dir.Path() / "session.pcap";
    capture.Write(pcap);

    // HOME points to the temporary directory so that a user's own tshark settings cannot change
    // the output. The -d option has port 102 decoded as TPKT.
    const std::string tshark = "HOME='" + dir.Path().string() + "' tshark -n -r '" + pcap.string() +
                               "' -d tcp.port==102,tpkt";
    // Not one frame malformed or with an error.
    const auto bad = lumox::test::TsharkFields(
        tshark + " -Y '_ws.malformed || _ws.expert.severity >= 0x00800000 || _ws.expert.group == 0x07000000' "
                 "-T fields -e frame.number 2>/dev/null",
        1);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(bad.empty()) << bad.size() << " frames malformed, the first " << bad.front().back();
    std::string text;
    {
        // The whole detail tree of every packet as one text, in which the expectations below look
        // for layers, fields and services.
        FILE* pipe = popen((tshark + " -V 2>/dev/null").c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    // The line breaks around MMS match the heading of that layer alone, not the "(MMS)" printed
    // after the context name.
    for (const char* layer : {"TPKT, Version: 3", "ISO 8073/X.224 COTP", "ISO 8327-1 OSI Session Protocol",
                              "ISO 8823 OSI Presentation Protocol", "ISO 8650-1 OSI Association Control Service", "\nMMS\n"})
        EXPECT_NE(std::string::npos, text.find(layer)) << layer;
    // Addressing: the default selectors and the called AP title with its qualifiers.
    for (const char* field : {"Source TSAP: 0001", "Destination TSAP: 0001", "Calling Session Selector: 0001",
                              "Called Session Selector: 0001", "calling-presentation-selector: 00000001",
                              "called-presentation-selector: 00000001", "1.3.9999.33", "called-AE-qualifier",
                              "aso-qualifier-form2: 23", "called-AP-invocation-identifier: 7",
                              "called-AE-invocation-identifier: 9", "aSO-context-name: 1.0.9506.2.3 (MMS)"})
        EXPECT_NE(std::string::npos, text.find(field)) << field;
    // The services, their answers and the Data values.
    for (const char* service : {"initiate-RequestPDU", "initiate-ResponsePDU", "identify", "getNameList", "read (4)",
                                "write (5)", "getVariableAccessAttributes", "defineNamedVariableList",
                                "getNamedVariableListAttributes", "deleteNamedVariableList", "fileDirectory",
                                "fileOpen", "fileRead", "fileClose", "fileDelete", "informationReport",
                                "conclude-RequestPDU", "conclude-ResponsePDU", "rlrq", "rlre", "confirmed-ErrorPDU",
                                "unsigned: 4242", "visible-string: written-by-test", "visible-string: brcb01",
                                "visible-string: LD0/XCBR1$ST$Pos", "vmd-specific: LastApplError",
                                "FileName item: COMTRADE/fault1.dat", "vendorName: lumox"})
        EXPECT_NE(std::string::npos, text.find(service)) << service;
    // 25 chunks of the file, each answered.
    EXPECT_GE(Count(text, "fileRead (73)"), 50u);
}

// Covers both time-outs: that of a request, which leaves the association standing, and that of the
// association, which leaves none.
TEST_F(IsoClientTest, AnIedThatStopsAnsweringGivesTimedOutAfterTheTimeOut) {
    StartIed();
    auto c = NewClient();
    ASSERT_EQ(0, Associate(*c, Params()));
    // Set after associating, so it applies to the request below and not to the association.
    c->SetRequestTimeout(std::chrono::milliseconds(400));
    ASSERT_EQ(0, Helper("timeout '*' -1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClientResult::kTimedOut, IdentifyStatus(*c));
    // Only the lower bound is checked; a slow machine may take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_TRUE(c->Associated());  // the association stands; a late answer would be dropped
    // An association the IED does not answer times out with the association's time-out.
    ASSERT_EQ(0, Helper("clear-faults"));
    // The fault holds for one association, which is why the same client succeeds at the end of the
    // test.
    ASSERT_EQ(0, Helper("timeout associate 1"));
    auto other = NewClient();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(ClientResult::kTimedOut, Associate(*other, Params(1000)));
    EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1000));
    EXPECT_FALSE(other->Associated());
    EXPECT_TRUE(ClientLogged("timed out"));
    EXPECT_EQ(0, Associate(*other, Params()));
}

TEST_F(IsoClientTest, ADroppedConnectionGivesTransportClosedAndTheNextAssociationWorks) {
    StartIed();
    auto c = NewClient();
    ASSERT_EQ(0, Associate(*c, Params()));
    ASSERT_EQ(0, Helper("drop read 1"));
    int status = 0;
    // Read returns the access results, so the status of the request comes back through the
    // pointer.
    SimIedTest::Read(*c, {ObjectName::Domain("LD0", "MMXU1$MX$Hz")}, &status);
    EXPECT_EQ(ClientResult::kTransportClosed, status);
    EXPECT_FALSE(c->Associated());
    EXPECT_TRUE(ClientLogged("lost"));
    // Called without Await because the refusal is the return value of the call itself; nothing was
    // sent that could be answered.
    EXPECT_EQ(ClientResult::kServerNotConnected, c->Identify([](int, const Identity&) {}));
    // The same client object associates again, which shows that the loss left no state behind that
    // blocks it.
    ASSERT_EQ(0, Associate(*c, Params()));
    EXPECT_EQ("[01]", SimIedTest::ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
}

TEST_F(IsoClientTest, AfterTheIedAbortsTheNextAssociationWorks) {
    StartIed();
    auto c = NewClient();
    ASSERT_EQ(0, Associate(*c, Params()));
    ASSERT_EQ(0, Helper("abort identify 1"));
    // An abort is told apart from a lost connection, which gives kTransportClosed in the test
    // above.
    EXPECT_EQ(ClientResult::kConnectionTerminated, IdentifyStatus(*c));
    EXPECT_FALSE(c->Associated());
    EXPECT_TRUE(ClientLogged("aborted by " + ied->AddressText()));
    ASSERT_EQ(0, Associate(*c, Params()));
    EXPECT_EQ(0, IdentifyStatus(*c));
}

// Here the client is the one that ends the association: the IED sends an unreadable answer, the
// pending read completes with an error, and the IED must see the abort.
TEST_F(IsoClientTest, AMalformedPduAbortsTheAssociationWithALogLine) {
    StartIed();
    auto c = NewClient();
    ASSERT_EQ(0, Associate(*c, Params()));
    ASSERT_EQ(0, Helper("malformed read 1"));
    int status = 0;
    SimIedTest::Read(*c, {ObjectName::Domain("LD0", "MMXU1$MX$Hz")}, &status);
    EXPECT_EQ(ClientResult::kConnectionTerminated, status);
    EXPECT_FALSE(c->Associated());
    EXPECT_TRUE(ClientLogged("ERROR malformed PDU from " + ied->AddressText() + ", association aborted"));
    // The IED is a separate process and logs the abort when it arrives there, so its log is
    // polled.
    EXPECT_TRUE(SimIedTest::PumpUntil(*c, [&] { return ied->LogHas("closed: aborted by the client"); }));
    ASSERT_EQ(0, Associate(*c, Params()));
    EXPECT_EQ("[01]", SimIedTest::ReadText(*c, "LD0/XCBR1$ST$Pos$stVal"));
}

// A general interrogation of a block: its members as the hooks saw them.
std::vector<SeenMember> Interrogate(MmsClientInterface& c, Recorder& rec, const std::string& rcb) {
    // Members of an earlier interrogation would otherwise satisfy the wait below at once.
    rec.members.clear();
    EXPECT_EQ((std::vector<int>{-1, -1}), SimIedTest::Write(c, {{rcb + "$RptEna", "T"}, {rcb + "$GI", "T"}}));
    EXPECT_TRUE(SimIedTest::PumpUntil(c, [&] { return rec.members.size() >= 3; }));
    // The wait ends at the third member; this extra pump lets a surplus one arrive, so that the
    // callers' check for exactly three can notice it.
    c.Pump(std::chrono::milliseconds(50));
    return rec.members;
}

TEST_F(IsoClientTest, ThreeMemberReportsWithAndWithoutReferencesSegmentedAndNot) {
    // With PDUs of at most 180 bytes the buffered block's report does not fit into one.
    StartIed({"--max-pdu", "180"});
    Recorder rec;
    auto c = NewClient();
    c->SetReportHandler(&rec);
    ASSERT_EQ(0, Associate(*c, Params()));
    // With references and segmentation: more than one PDU, numbered, the last without more.
    const auto byName = Interrogate(*c, rec, "LD0/LLN0$BR$brcb01");
    ASSERT_EQ(3u, byName.size());
    const char* references[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/MMXU1$MX$Hz"};
    // Takes the number from the first member of each PDU, so it gets one entry per segment however
    // the members are spread.
    std::vector<uint32_t> segments;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(byName[i].byName);
        EXPECT_EQ(references[i], byName[i].reference);
        EXPECT_EQ("[000001]", byName[i].reason);
        EXPECT_EQ("brcb01", byName[i].header.rptId);
        EXPECT_TRUE(byName[i].header.Has(ReportHeader::kSegmentation));
        if (byName[i].first) segments.push_back(byName[i].header.subSeqNum);
        // Something must follow members 0 and 1, and nothing member 2. Split as two and one,
        // member 0 is not the last of its PDU, member 1 is the last but more segments follow, and
        // member 2 is the last with none following.
        EXPECT_EQ(i < 2, byName[i].header.moreSegmentsFollow || !byName[i].last) << i;
    }
    ASSERT_GE(segments.size(), 2u);
    // Segment numbers start at 0 and have no gaps.
    for (size_t s = 0; s < segments.size(); ++s) EXPECT_EQ(s, segments[s]);
    EXPECT_FALSE(byName[2].header.moreSegmentsFollow);
    EXPECT_TRUE(byName[2].last);
    EXPECT_EQ("{[01],[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", byName[0].value);
    // Without references (and without the segmentation field): one PDU, members by index.
    const auto byIndex = Interrogate(*c, rec, "LD0/LLN0$RP$urcb01");
    ASSERT_EQ(3u, byIndex.size());
    // A first flag only on member 0 and a last flag only on member 2 mean that all three came in
    // the same PDU.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(byIndex[size_t(i)].byName);
        EXPECT_EQ(i, byIndex[size_t(i)].index);
        EXPECT_EQ("", byIndex[size_t(i)].reference);
        EXPECT_EQ(i == 0, byIndex[size_t(i)].first);
        EXPECT_EQ(i == 2, byIndex[size_t(i)].last);
    }
    EXPECT_EQ("urcb01", byIndex[0].header.rptId);
    EXPECT_EQ("{{f5e+01},[0000000000000],(u01/01/1970_00:00:00.000,[00000000])}", byIndex[2].value);
}

// The same block as in the segmented case but without the small PDU limit, so the split there
// comes from the size and not from the block.
TEST_F(IsoClientTest, UnsegmentedReportCarriesItsThreeMembersInOnePdu) {
    StartIed();
    Recorder rec;
    auto c = NewClient();
    c->SetReportHandler(&rec);
    ASSERT_EQ(0, Associate(*c, Params()));
    const auto members = Interrogate(*c, rec, "LD0/LLN0$BR$brcb01");
    ASSERT_EQ(3u, members.size());
    EXPECT_TRUE(members[0].first && members[2].last && !members[1].first && !members[1].last);
    for (const auto& m : members) {
        EXPECT_EQ(0u, m.header.subSeqNum);
        EXPECT_FALSE(m.header.moreSegmentsFollow);
    }
}

TEST_F(IsoClientTest, TheIedRefusesOtherSelectorsAndAnotherApTitle) {
    StartIed({"--tsel", "0002", "--ap-title", "1.3.9999.33"});
    auto c = NewClient();
    AssociateParams p = Params();
    p.apTitle = {43, 9999, 33};
    // A wrong T-selector fails while the transport connection is set up, before any AP title is
    // looked at.
    EXPECT_EQ(ClientResult::kTransportClosed, Associate(*c, p));  // the default T-selector 00 01
    p.tSelector = {0x00, 0x02};
    p.apTitle = {43, 9999, 34};
    // With the selector right, the request gets as far as the association layer, and the IED turns
    // down the last number, 34 instead of 33.
    EXPECT_EQ(ClientResult::kApplicationError, Associate(*c, p));
    EXPECT_TRUE(ClientLogged("association rejected by " + ied->AddressText()));
    p.apTitle = {43, 9999, 33};
    p.aeQualifier = 23;
    ASSERT_EQ(0, Associate(*c, p));
    EXPECT_TRUE(ied->LogHas("calling-tsel 0001 called-tsel 0002"));
    EXPECT_TRUE(ied->LogHas("calling-ssel 0001 called-ssel 0001 version 2 calling-psel 00000001 called-psel 00000001"));
    // The invocation identifiers were not set and appear as 0.
    EXPECT_TRUE(ied->LogHas("ap-title 1.3.9999.33 ae-qualifier 23 ap-invocation 0 ae-invocation 0"));
    // A negative number has no encoding in an object identifier, so the call itself refuses it.
    p.apTitle = {43, -1};
    auto other = NewClient();
    EXPECT_EQ(ClientResult::kBadParameters, other->Associate(p, [](int) {}));
}

TEST_F(IsoClientTest, TheConnectionBindsToTheClientsOwnAddress) {
    StartIed();
    auto c = NewClient({127, 0, 0, 5});
    ASSERT_EQ(0, Associate(*c, Params()));
    EXPECT_TRUE(ied->LogHas("connection from 127.0.0.5:"));
    // An address the host does not have cannot be bound.
    auto elsewhere = NewClient({192, 0, 2, 1});
    EXPECT_EQ(ClientResult::kTransportClosed, elsewhere->Associate(Params(), [](int) {}));
    EXPECT_TRUE(ClientLogged("bind to 192.0.2.1"));
}

TEST_F(IsoClientTest, RequestsBeyondTheGrantedOutstandingOnesAreRefusedAtOnce) {
    StartIed();
    auto c = NewClient();
    ASSERT_EQ(0, Associate(*c, Params()));
    // Without answers the requests below stay outstanding and use up the grant.
    ASSERT_EQ(0, Helper("timeout '*' -1"));
    int completed = 0;
    // Adds one for each request that ends with status 12, so any other outcome keeps the count
    // below five and fails the wait at the end.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, c->Identify([&](int r, const Identity&) { completed += r == 12; }));
    // The sixth is refused by its return value, and its callback must not run as well.
    EXPECT_EQ(ClientResult::kMaxServicesExceeded, c->Identify([](int, const Identity&) { FAIL(); }));
    c->SetRequestTimeout(std::chrono::milliseconds(100));  // the five keep the time-out they went out with
    EXPECT_TRUE(SimIedTest::PumpUntil(*c, [&] { return completed == 5; }));
}

}  // namespace
