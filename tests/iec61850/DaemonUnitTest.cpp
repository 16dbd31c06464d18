// Parts of mmsprovd on their own: the request decoder over bytes in memory, the peer rule, the
// command line, the configuration file, report entries and the name list's storage.
#include <gtest/gtest.h>

#include <map>

#include <cstring>
#include <string>
#include <vector>

#include "iec61850/DaemonOptions.h"
#include "iec61850/DaemonReports.h"
#include "iec61850/DaemonRequests.h"
#include "iec61850/DaemonServer.h"
#include "iec61850/DaemonServiceLoop.h"
#include "iec61850/NameListCache.h"
#include "support/TempDir.h"

using namespace Gateway::Provider;
namespace Mms = Gateway::MmsStack;
using lumox::test::TempDir;

namespace {

// Bytes of a request as a client (or anyone) would send them.
class Bytes {
public:
    // Appends the four bytes in the host's own byte order: on a little-endian machine Int(40)
    // gives 28 00 00 00, whose first two bytes are the "half a code" case below.
    Bytes& Int(int32_t v) { return Raw(&v, sizeof v); }
    // The length goes first and no terminating zero follows the text. Counted("") is therefore the
    // same four bytes as Int(0), which ends a list where a name is due but is an empty text where
    // a prefix or a value is due.
    Bytes& Counted(const std::string& text) { return Int(static_cast<int32_t>(text.size())).Raw(text.data(), text.size()); }
    // The temporary string lives until the full expression ends, so Raw has copied its bytes
    // before they go.
    Bytes& Zeros(size_t n) { return Raw(std::string(n, '\0').data(), n); }
    Bytes& Fill(size_t n, char c) { return Raw(std::string(n, c).data(), n); }
    // Every other builder ends here. The length is passed explicitly so that zero bytes are kept,
    // and the returned reference allows chaining on a temporary; Get() then refers into that
    // temporary, so its result must be copied or used within the same expression.
    Bytes& Raw(const void* data, size_t n) {
        bytes_.append(static_cast<const char*>(data), n);
        return *this;
    }
    const std::string& Get() const { return bytes_; }

private:
    std::string bytes_;
};

struct Decoded {
    ReadOutcome outcome;
    Request request;
    std::string log;
};

// Runs one request through ReadRequest with no socket: the bytes come from a MemoryStream, and the
// log goes to a memory buffer whose text is returned beside the outcome.
Decoded Decode(const std::string& bytes) {
    MemoryStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    char* text = nullptr;
    size_t size = 0;
    FILE* logFile = open_memstream(&text, &size);
    DaemonLog log(logFile);
    Decoded d{ReadOutcome::End, Request{}, {}};
    d.outcome = ReadRequest(in, d.request, log);
    // open_memstream brings text and size up to date only on a flush or close, so the stream is
    // closed before text is read. The buffer then belongs to the caller, hence the free once it
    // has been copied.
    std::fclose(logFile);
    d.log = text ? text : "";
    std::free(text);
    return d;
}

// Compares only the tail, so whatever stands before the message in the log does not matter. The
// size is checked first because the unsigned subtraction would wrap for a log shorter than the
// line. An empty line matches every log, so callers that expect no error must not rely on this.
bool LogEndsWith(const std::string& log, const std::string& line) {
    return log.size() >= line.size() && log.compare(log.size() - line.size(), line.size(), line) == 0;
}

}  // namespace

// A request whose code, fixed body, leading name or count is broken gives no Request at all: the
// outcome is End and the reason is the last thing logged.
TEST(DaemonRequests, BrokenRequestsEndTheConnectionWithTheirLogLine) {
    // Limits are tried with the first value refused: 512 for a data set name, 256 for a file name,
    // 2000001 for a file size, 501 for reports. The oversized names send no text after their
    // length, so the length alone must be enough to refuse them. The expected lines are exact,
    // including the double space in some of them.
    const struct {
        const char* what;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"nothing", "", "ERROR read service size 0 != 4\n"},
        {"half a code", std::string("\x28\0", 2), "ERROR read service size 2 != 4\n"},
        {"unknown code", Bytes().Int(2).Get(), "ERROR unknown service = 2\n"},
        {"short association", Bytes().Int(1).Zeros(10).Get(), "ERROR read service indication size 10 != 221\n"},
        {"short data request", Bytes().Int(40).Zeros(100).Get(), "ERROR getDataValue read service indication size 100 != 2052\n"},
        {"short report request", Bytes().Int(81).Zeros(4).Get(), "ERROR report (mms) read service indication size 4 != 8\n"},
        {"data set name of 512", Bytes().Int(52).Int(512).Get(), "ERROR createDataSet dsRefSize  512 >= 512\n"},
        {"negative data set name", Bytes().Int(52).Int(-1).Get(), "ERROR length -1 < 0\n"},
        {"short data set name", Bytes().Int(52).Int(10).Fill(3, 'a').Get(), "ERROR createDataSet dsRefSize 3 != 10\n"},
        {"file name of 256", Bytes().Int(201).Int(256).Get(), "ERROR getFile fileName size 256 >= 256\n"},
        {"negative file name", Bytes().Int(201).Int(-300).Get(), "ERROR length -300 < 0\n"},
        {"file size over the limit", Bytes().Int(201).Counted("a").Int(2000001).Get(),
         "ERROR getFile userDataSize 2000001 outside 0 to 2000000\n"},
        {"negative file size", Bytes().Int(201).Counted("a").Int(-1).Get(), "ERROR getFile userDataSize -1 outside 0 to 2000000\n"},
        {"missing file size", Bytes().Int(201).Counted("a").Get(), "ERROR getFile userDataSize size 0 != 4\n"},
        {"read prefix of 600", Bytes().Int(301).Int(600).Get(), "ERROR mms_read size  600 >= 512\n"},
        {"write prefix cut short", Bytes().Int(302).Get(), "ERROR mms_write refSize 0 != 4\n"},
        {"501 reports", Bytes().Int(80).Int(0).Int(501).Get(), "ERROR report count 501 outside 0 to 500\n"},
        {"negative report count", Bytes().Int(81).Int(0).Int(-2).Get(), "ERROR report (mms) count -2 outside 0 to 500\n"},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(c.bytes);
        EXPECT_EQ(ReadOutcome::End, d.outcome) << c.what;
        EXPECT_TRUE(LogEndsWith(d.log, c.line)) << c.what << ": " << d.log;
    }
}

// Once the leading name has been read, a broken element no longer discards the request. The
// outcome is Request with the elements read so far, and endAfterReply tells the caller to answer
// and then end the connection, since the position in the stream is lost.
TEST(DaemonRequests, BrokenListElementsEndTheListAfterTheElementsBefore) {
    const struct {
        const char* what;
        std::string bytes;
        // Counts complete elements only. In "value of 512" the pair a and T is whole, while b has
        // its name but a refused value, so 1 is expected and not 2.
        size_t elements;
        const char* line;  // empty: the list ended in order
    } cases[] = {
        {"two members", Bytes().Int(52).Counted("LD0/LLN0$DS").Counted("LD0/a").Counted("LD0/b").Int(0).Get(), 2, ""},
        {"member of 512", Bytes().Int(52).Counted("LD0/LLN0$DS").Counted("LD0/a").Int(512).Get(), 1,
         "ERROR createDataSet dsMemberRefSize  512 >= 512\n"},
        {"negative member", Bytes().Int(52).Counted("LD0/LLN0$DS").Int(-7).Get(), 0, "ERROR length -7 < 0\n"},
        {"member cut short", Bytes().Int(52).Counted("LD0/LLN0$DS").Counted("LD0/a").Int(9).Fill(2, 'x').Get(), 1,
         "ERROR createDataSet dsMemberRefSize 2 != 9\n"},
        {"no terminator", Bytes().Int(301).Counted("LD0/LLN0").Counted("a").Get(), 1, "ERROR mms_read ref size 0 != 4\n"},
        {"empty prefix", Bytes().Int(301).Int(0).Counted("a").Int(0).Get(), 1, ""},
        {"value of 512", Bytes().Int(302).Counted("LD0/LLN0").Counted("a").Counted("T").Counted("b").Int(512).Get(), 1,
         "ERROR mms_write size  512 >= 512\n"},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(c.bytes);
        ASSERT_EQ(ReadOutcome::Request, d.outcome) << c.what;
        EXPECT_EQ(c.elements, d.request.elements.size()) << c.what;
        // The flag must be set exactly when an error line is expected. "empty prefix" shows the
        // contrast: its first zero is an accepted empty prefix, its last one ends the list in
        // order, and the flag stays false.
        EXPECT_EQ(c.line[0] != '\0', d.request.endAfterReply) << c.what;
        if (c.line[0] != '\0') {
            EXPECT_TRUE(LogEndsWith(d.log, c.line)) << c.what << ": " << d.log;
        }
    }
}

// Too many elements are not an error: the surplus is read and dropped up to the terminator, so
// that the stream stands at the next request and the connection can go on.
TEST(DaemonRequests, ListsKeepTheirLimitsAndReadTheRest) {
    Bytes members;
    members.Int(52).Counted("LD0/LLN0$DS");
    // Members m0 to m2049 are sent and 2048 are kept, so the last one held is m2047.
    for (int i = 0; i < 2050; ++i) members.Counted("LD0/m" + std::to_string(i));
    members.Int(0).Int(4);  // and the next request's code
    Decoded d = Decode(members.Get());
    ASSERT_EQ(ReadOutcome::Request, d.outcome);
    EXPECT_EQ(2048u, d.request.elements.size());
    EXPECT_EQ("LD0/m2047", d.request.elements.back());
    EXPECT_FALSE(d.request.endAfterReply);

    Bytes pairs;
    pairs.Int(302).Counted("LD0/LLN0$BR$b");
    // Sixteen pairs are sent and fifteen kept, c0 to c14. The fourth has an empty value, four zero
    // bytes on the wire just like a terminator; only its place after a name tells the two apart.
    for (int i = 0; i < 16; ++i) pairs.Counted("c" + std::to_string(i)).Counted(i == 3 ? "" : "T");
    pairs.Int(0);
    d = Decode(pairs.Get());
    ASSERT_EQ(ReadOutcome::Request, d.outcome);
    // Elements and values run in parallel, one value for each name. The sizes are asserted, not
    // just expected, because the lines below index into both.
    ASSERT_EQ(15u, d.request.elements.size());
    ASSERT_EQ(15u, d.request.values.size());
    EXPECT_EQ("", d.request.values[3]);  // a value of length 0 is an empty text, not the end
    EXPECT_EQ("c14", d.request.elements[14]);
    EXPECT_FALSE(d.request.endAfterReply);
}

// The largest inputs that are still accepted, the counterpart of the refusals in the first test.
TEST(DaemonRequests, FixedBodiesAndNamesAreCutAtTheirLastByte) {
    // All 512 bytes are filled and none is zero. A length of 511 shows that the last byte gives
    // way to the terminator, without which strlen would run past the field.
    Decoded d = Decode(Bytes().Int(20).Fill(512, 'A').Get());
    ASSERT_EQ(ReadOutcome::Request, d.outcome);
    EXPECT_EQ(511u, std::strlen(d.request.name));
    // A name of 255 bytes leaves just room for its terminator in 256, and 2000000 is the highest
    // size taken. None of the file's data follows, so the decoder must return the request without
    // waiting for it.
    d = Decode(Bytes().Int(201).Counted(std::string(255, 'f')).Int(2000000).Get());
    ASSERT_EQ(ReadOutcome::Request, d.outcome);
    EXPECT_EQ(255u, std::strlen(d.request.fileName));
    EXPECT_EQ(2000000, d.request.fileSize);
    // For code 80 the wait in seconds comes before the count; 500 is the highest count taken.
    d = Decode(Bytes().Int(80).Int(3).Int(500).Get());
    ASSERT_EQ(ReadOutcome::Request, d.outcome);
    EXPECT_EQ(3, d.request.report.waitSeconds);
    EXPECT_EQ(500, d.request.report.count);
}

TEST(DaemonServiceLoop, WithoutTheConfigurationFileTheAssociationFailsWithMinusTwo) {
    TempDir dir;
    SessionOptions options;
    options.configFile = (dir / "missing.cfg").string();
    // The factory returns a null pointer, so no client can come from it and the test needs no
    // network.
    options.factory = [](const Mms::ClientOptions&) { return std::unique_ptr<Mms::MmsClientInterface>(); };
    char* text = nullptr;
    size_t size = 0;
    FILE* logFile = open_memstream(&text, &size);
    DaemonLog log(logFile);
    AssociateRecord record{};
    // Three requests back to back: associate with a zeroed record, test, and release. The replies
    // are read back in the same order.
    const std::string bytes = Bytes().Int(1).Raw(&record, sizeof record).Int(4).Int(3).Get();
    MemoryStream stream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    {
        Session session(options, log);
        ServiceLoop(stream, session).Run();
    }
    std::fclose(logFile);
    // The text may be copied only after the fclose above, which completes the buffer, and before
    // the free below.
    const std::string lines = text;
    std::free(text);
    const std::string replies = stream.Written();
    ASSERT_EQ(8u, replies.size());  // associate and test; the release answers nothing
    int32_t status[2];
    // The replies are raw bytes in a string; copying them out avoids reading integers through a
    // pointer that may not be aligned.
    std::memcpy(status, replies.data(), sizeof status);
    EXPECT_EQ(-2, status[0]);
    EXPECT_EQ(2, status[1]);  // no client: not connected
    EXPECT_NE(std::string::npos, lines.find("ERROR accosiate status = -2\n"));
}

TEST(DaemonServer, PeersOfThisHostAreServed) {
    const struct {
        uint8_t peer[4];
        uint8_t local[4];
        bool served;
    } cases[] = {
        {{127, 0, 0, 5}, {127, 0, 0, 1}, true},
        {{127, 255, 1, 2}, {192, 168, 1, 10}, true},
        {{192, 168, 1, 10}, {192, 168, 1, 10}, true},
        {{192, 168, 1, 11}, {192, 168, 1, 10}, false},
        {{10, 0, 0, 1}, {127, 0, 0, 1}, false},
        {{128, 0, 0, 1}, {10, 0, 0, 1}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.served, PeerServed(c.peer, c.local)) << int(c.peer[0]) << "." << int(c.peer[3]);
}

TEST(DaemonOptions, CommandLines) {
    // Daemon mode hangs on the second character of the first argument alone: "-d" and "xd" set it,
    // "d" and "-x" do not. Numbers are tried one step outside their range, and options both as
    // --name=value and as --name value.
    const struct {
        std::vector<const char*> args;
        ParseOutcome outcome;
        bool daemon;
        const char* error;
    } cases[] = {
        {{"mmsprovd", "-d", "127.0.0.1"}, ParseOutcome::Usage, false, ""},
        {{"mmsprovd", "-d", "127.0.0.1", "7001"}, ParseOutcome::Run, true, ""},
        {{"mmsprovd", "-x", "127.0.0.1", "7001"}, ParseOutcome::Run, false, ""},
        {{"mmsprovd", "d", "127.0.0.1", "7001"}, ParseOutcome::Run, false, ""},
        {{"mmsprovd", "xd", "127.0.0.1", "7001"}, ParseOutcome::Run, true, ""},
        {{"mmsprovd", "-v", "127.0.0.256", "7001"}, ParseOutcome::Error, false, "provider address 127.0.0.256"},
        {{"mmsprovd", "-v", "127.0.0.1", "70x"}, ParseOutcome::Error, false, "port 70x"},
        {{"mmsprovd", "-v", "127.0.0.1", "65536"}, ParseOutcome::Error, false, "port 65536"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--name-list-cap=0"}, ParseOutcome::Error, false,
         "name-list cap 0 (1 to 4000000)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--name-list-cap", "4000001"}, ParseOutcome::Error, false,
         "name-list cap 4000001 (1 to 4000000)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--name-list-bytes=4095"}, ParseOutcome::Error, false,
         "name-list bytes 4095 (4096 to 1073741824)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--name-list-bytes", "1073741825"}, ParseOutcome::Error, false,
         "name-list bytes 1073741825 (4096 to 1073741824)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--pause-ms=60001"}, ParseOutcome::Error, false,
         "pause 60001 (0 to 60000 ms)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--pause-ms", "-1"}, ParseOutcome::Error, false,
         "pause -1 (0 to 60000 ms)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--request-timeout-ms=99"}, ParseOutcome::Error, false,
         "request time-out 99 (100 to 600000 ms)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--request-timeout-ms", "600001"}, ParseOutcome::Error, false,
         "request time-out 600001 (100 to 600000 ms)"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--sim-model=m.json"}, ParseOutcome::Error, false,
         "the simulated IED needs both --sim-model and --sim-state"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--other=1"}, ParseOutcome::Error, false, "unknown option --other"},
        {{"mmsprovd", "-v", "127.0.0.1", "7001", "--ntp-invalid"}, ParseOutcome::Error, false,
         "option --ntp-invalid without a value"},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so that nothing set by an earlier command line can carry
        // over.
        DaemonOptions o;
        std::string error;
        // The vectors have no null pointer after their last argument, unlike a real argv, so the
        // parser has to stop at the count. "--ntp-invalid" as the last argument tests this: its
        // missing value must be noticed without looking further.
        const ParseOutcome outcome =
            ParseDaemonOptions(static_cast<int>(c.args.size()), const_cast<char**>(c.args.data()), o, error);
        EXPECT_EQ(c.outcome, outcome) << c.args.size() << " " << c.args.back();
        if (outcome == ParseOutcome::Run) {
            EXPECT_EQ(c.daemon, o.daemonMode) << c.args[1];
        }
        // Checked for every outcome: the error text stays empty for Usage and Run.
        EXPECT_EQ(c.error, error);
    }
    DaemonOptions o;
    std::string error;
    const char* full[] = {"mmsprovd", "-d",          "10.1.2.3",           "7001", "--ntp-invalid", "/run/ntp",
                          "--name-list-cap=1000", "--sim-model=m.json", "--sim-state", "/tmp/s", "--pause-ms=0",
                          "--request-timeout-ms=250", "--name-list-bytes=1048576"};
    // The 13 is the number of entries in full and must change with that array.
    ASSERT_EQ(ParseOutcome::Run, ParseDaemonOptions(13, const_cast<char**>(full), o, error));
    EXPECT_EQ(1048576u, o.nameListBytes);
    EXPECT_EQ(kNameListBytesDefault, DaemonOptions().nameListBytes);
    EXPECT_EQ(250, o.requestTimeoutMs);
    EXPECT_EQ(10000, DaemonOptions().requestTimeoutMs);
    EXPECT_EQ("/run/ntp", o.ntpInvalidFile);
    EXPECT_EQ(1000u, o.nameListCap);
    EXPECT_EQ(0, o.pauseMs);
    EXPECT_EQ(5000, DaemonOptions().pauseMs);
    EXPECT_EQ("m.json", o.simModel);
    EXPECT_EQ("/tmp/s", o.simState);
    EXPECT_EQ(10, o.addressBytes[0]);
    EXPECT_EQ(3, o.addressBytes[3]);
    // The port comes before the address in the file's name.
    EXPECT_EQ("Rfc1006.cfg.7001.10.1.2.3", ConfigFileName(o));
    EXPECT_EQ(kNameListCapDefault, DaemonOptions().nameListCap);
    EXPECT_EQ("/tmp/lumox/ntp_invalid", DaemonOptions().ntpInvalidFile);
}

TEST(DaemonOptions, ConfigurationFileEqualsTheGoldenFile) {
    // The comparison is of the whole text, so any change to what ConfigFileText writes, white
    // space included, needs the same change in the golden file.
    EXPECT_EQ(TempDir::Read(lumox::test::SourcePath("tests/iec61850/fixtures/Rfc1006.cfg.golden")),
              ConfigFileText("127.0.0.1"));
}

TEST(DaemonReports, ReasonsText) {
    // A token is a tag, a length, the number of unused bits, then the bits, counted from the
    // highest. 0x48 is 0100 1000, so bits 1 and 4 are set: data-change and integrity. 0x7C sets
    // bits 1 to 5, while 0x83 sets only bits 0, 6 and 7, which have no text. With 7 unused bits
    // only bit 0 is left, so the 0x40 after it does not count. An empty token or another tag gives
    // an empty text.
    const struct {
        Mms::Bytes token;
        const char* text;
    } cases[] = {
        {{0x84, 0x02, 0x02, 0x48}, "[data-change|integrity]"},
        {{0x84, 0x02, 0x02, 0x7C}, "[data-change|quality-change|data-update|integrity|general-interrogation]"},
        {{0x84, 0x02, 0x02, 0x04}, "[general-interrogation]"},
        {{0x84, 0x02, 0x00, 0x83}, ""},                    // reserved bits only
        {{0x84, 0x02, 0x06, 0x40}, "[data-change]"},       // two bits: bit 1 is there
        {{0x84, 0x02, 0x07, 0x40}, ""},                    // one bit: bit 1 is not
        {{0x84, 0x01, 0x00}, ""},
        {{}, ""},
        {{0x85, 0x01, 0x48}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, ReasonsText(c.token)) << c.text;
}

TEST(DaemonReports, EntriesOfMembersAndInformationReports) {
    Mms::ReportHeader h;
    h.rptId = "r";
    h.sqNum = 5;
    Mms::ReportMember m;
    // An access error in place of a value: tag 0x80, length 1, code 3. The entry must show it as
    // text and not drop the member.
    const Mms::Bytes accessError{0x80, 0x01, 0x03};
    m.reference = "LD0/XCBR1$ST$Pos";
    m.value = accessError;
    m.first = true;
    ReportQueueEntry e;
    BuildReportEntry(h, m, e);
    EXPECT_EQ(1, e.moreData);
    EXPECT_STREQ("01/01/1984_00:00:00.000", e.data.timeOfEntry);  // not carried: the origin of MMS time
    EXPECT_STREQ("r", e.data.reportId);
    EXPECT_EQ(5, e.data.sequenceNumber);
    EXPECT_STREQ("LD0/XCBR1$ST$Pos", e.data.memberName);
    EXPECT_EQ(-1, e.data.memberIndex);
    EXPECT_STREQ("error, 3(object-access-denied)", e.data.value);
    EXPECT_STREQ("", e.data.reasons);

    // The entry of the report above is reused on purpose: the empty member name and the sequence
    // number -1 show that the old name and the 5 are overwritten. With a null name the value reads
    // "error, no name", whatever the token holds.
    BuildInformationEntry(nullptr, accessError, e);
    EXPECT_EQ(0, e.moreData);
    EXPECT_STREQ("", e.data.memberName);
    EXPECT_STREQ("error, no name", e.data.value);
    EXPECT_EQ(-1, e.data.sequenceNumber);

    ReportQueue q;
    // Popping an empty queue returns false, and no place for the entry is needed.
    EXPECT_FALSE(q.Pop(nullptr));
    // moreData serves here only as a mark to tell the two entries apart: 7 goes in first and must
    // come out first.
    e.moreData = 7;
    EXPECT_TRUE(q.Push(e));
    e.moreData = 8;
    EXPECT_TRUE(q.Push(e));
    ReportQueueEntry out;
    // Peek copies the oldest entry but leaves it queued, so the count below is still 2.
    EXPECT_TRUE(q.Peek(&out));
    EXPECT_EQ(7, out.moreData);
    EXPECT_EQ(2u, q.Count());
    EXPECT_TRUE(q.Pop(&out));
    EXPECT_TRUE(q.Pop(&out));
    EXPECT_EQ(8, out.moreData);
    EXPECT_EQ(0u, q.Count());
}

TEST(NameListCache, NamesAreStoredCompactlyUpToTheCap) {
    NameListCache names(1000);
    names.Begin(0, 1, "LD0");
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(names.Add("MMXU" + std::to_string(i) + "$MX$TotW$mag$f"));
    // The 1001st name is refused, and the thousand before it stay usable, as the checks of the
    // first and last name show.
    EXPECT_FALSE(names.Add("one more"));
    names.Complete();
    EXPECT_TRUE(names.Answers(0, 1, "LD0"));
    EXPECT_TRUE(names.Answers(0, 1, ""));  // no domain given: any
    EXPECT_FALSE(names.Answers(0, 1, "PROT"));
    EXPECT_FALSE(names.Answers(2, 1, "LD0"));
    EXPECT_EQ("MMXU0$MX$TotW$mag$f", names.At(0));
    EXPECT_EQ("MMXU999$MX$TotW$mag$f", names.Last());
    EXPECT_LT(names.Bytes(), 1000u * 64);  // not 512 bytes a name
    // A second Begin drops the earlier list, so the name added next is found at index 0. It is cut
    // from 600 to 511 characters, and until Complete is called the list answers nothing.
    names.Begin(0, 1, "LD0");
    names.Add(std::string(600, 'n'));
    EXPECT_EQ(511u, names.At(0).size());
    EXPECT_FALSE(names.Answers(0, 1, "LD0"));  // not complete
    names.Clear();
    EXPECT_EQ(0u, names.Size());
}

TEST(NameListCache, TheBoundIsOnBytesAndHoldsALargeIed) {
    // 2 000 logical nodes of 20 measured values, each with its magnitude, quality and time, and
    // the functional constraint's name of each node: over 300 000 names.
    NameListCache names;
    names.Begin(0, 1, "LD0");
    size_t count = 0;
    // Each node adds 2 + 20 * 5 = 102 names, which makes 204000 for the 2000 nodes.
    for (int n = 1; n <= 2000; ++n) {
        const std::string node = "GGIO" + std::to_string(n);
        ASSERT_TRUE(names.Add(node));
        ASSERT_TRUE(names.Add(node + "$MX"));
        count += 2;
        for (int o = 1; o <= 20; ++o) {
            const std::string object = node + "$MX$AnIn" + std::to_string(o);
            for (const char* part : {"", "$mag", "$mag$f", "$q", "$t"}) {
                ASSERT_TRUE(names.Add(object + part)) << count;
                ++count;
            }
        }
    }
    names.Complete();
    EXPECT_EQ(count, names.Size());
    EXPECT_GT(count, 200000u);
    // The whole list must fit in a quarter of the default bound, which leaves room for larger
    // devices.
    EXPECT_LT(names.Bytes(), kNameListBytesDefault / 4);

    // A small bound ends the list at its bytes, names and index counted.
    const struct {
        // Each name is reckoned at nameBytes plus 4 bytes beside it. For a bound of 4096 and names
        // of 10 that is 4096 / 14 = 292 names at most.
        size_t bytes;
        size_t nameBytes;  // each name's bytes
        size_t most;       // the names it takes at most
    } cases[] = {{4096, 10, 4096 / (10 + 4)}, {8192, 30, 8192 / (30 + 4)}, {65536, 100, 65536 / (100 + 4)}};
    for (const auto& c : cases) {
        // The cap on the number of names is left at its default so that the bound on bytes is what
        // stops the list. The loop adds the same name again and again, so duplicates must be
        // stored like any other name.
        NameListCache small(kNameListCapDefault, c.bytes);
        small.Begin(0, 1, "LD0");
        size_t taken = 0;
        // One node's names: one index entry for all of them.
        while (small.Add("N$" + std::string(c.nameBytes - 3, 'x'))) ++taken;
        EXPECT_LE(taken, c.most) << c.bytes;
        // Two names fewer are allowed for what the index takes besides, so the first case passes
        // with 290 to 292.
        EXPECT_GE(taken, c.most - 2) << c.bytes;
        small.Complete();
        // The finished list may exceed its bound by at most 64 bytes.
        EXPECT_LE(small.Bytes(), c.bytes + 64) << c.bytes;
    }
}

TEST(NameListCache, TheIndexFindsEachNodeAndTheLogicalNodes) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> withoutDollar;
        // The end is one past the last name. A range covers only names with a '$' after the node:
        // GGIO1 itself is at 0 and its range is {1, 3}. A node with no such names gives {0, 0},
        // and so does GGIO, since a mere prefix of a node must not match. In the second list A's
        // range {1, 5} also takes in B$z and C, so whoever walks a range must still check each
        // name.
        std::map<std::string, std::pair<size_t, size_t>> ranges;  // node: first, end
    } cases[] = {
        {{"GGIO1", "GGIO1$MX", "GGIO1$MX$AnIn1", "GGIO2", "GGIO2$ST", "LLN0", "LLN0$BR$brcb01"},
         {"GGIO1", "GGIO2", "LLN0"},
         {{"GGIO1", {1, 3}}, {"GGIO2", {4, 5}}, {"LLN0", {6, 7}}, {"MMXU1", {0, 0}}, {"GGIO", {0, 0}}}},
        // Out of order: a node's names apart still lie within its range.
        {{"B$x", "A$y", "B$z", "C", "A$w"},
         {"C"},
         {{"A", {1, 5}}, {"B", {0, 3}}, {"C", {0, 0}}}},
        {{}, {}, {{"A", {0, 0}}}},
    };
    for (const auto& c : cases) {
        NameListCache names;
        names.Begin(0, 1, "LD0");
        for (const auto& n : c.names) ASSERT_TRUE(names.Add(n));
        names.Complete();
        std::vector<std::string> logicalNodes;
        // The search includes the index it is given, hence i + 1 to move on; in the first list it
        // stops at 0, 3 and 5. With nothing left it must return at least Size(), also when started
        // at Size() itself.
        for (size_t i = names.NextWithoutDollar(0); i < names.Size(); i = names.NextWithoutDollar(i + 1))
            logicalNodes.emplace_back(names.At(i));
        EXPECT_EQ(c.withoutDollar, logicalNodes);
        for (const auto& r : c.ranges) {
            // Starting from 99 proves that NodeRange writes both values even for an unknown node;
            // starting from 0 would hide a range that was never set.
            size_t first = 99, end = 99;
            names.NodeRange(r.first, first, end);
            EXPECT_EQ(r.second, std::make_pair(first, end)) << r.first;
        }
    }
}
