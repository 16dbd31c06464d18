// libmmsprov against the scripted provider: slot rules, each request's layout on the wire, the
// replies handed back, reports, mms_read and mms_write, and connections that stall or break.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Association.h"
#include "FakeProvider.h"
#include "iec61850/ProviderClient.h"

using lumox::test::Association;
using lumox::test::FakeProvider;
using nlohmann::json;

namespace {

// Calls the C functions of the provider client in this process and checks status codes, the
// caller's buffers and the requests as a scripted FakeProvider decoded them. All tests share the
// library's one table, UserConnections, and look into it directly. The library accepts a single
// initialisation per process, so the first result is kept here and the fixture checks it before
// each test. An association takes the slot that later calls name by index; slots must be free
// again afterwards, because one test fills the whole table and another needs the last slot unused.
int InitOnce() {
    static const int first = iec61850_init();
    return first;
}

// Uses the steady clock, so a change of the system time cannot disturb the bounds. The action
// returns nothing; callers store the status in a captured variable.
double Seconds(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ProviderClient : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no test works on a library that
    // did not start.
    void SetUp() override { ASSERT_EQ(InitOnce(), 0); }
};

// What the next bytes on a slot's socket are, without taking them.
std::string Pending(int index, std::size_t size) {
    // Waits up to 5 s for data; a time-out gives an empty string, which fails the caller's
    // comparison.
    pollfd p{UserConnections[index].socket, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return std::string();
    std::string bytes(size, '\0');
    // MSG_PEEK leaves the bytes in the socket. Fewer bytes than asked for give a shorter string,
    // not an error.
    const ssize_t got = recv(UserConnections[index].socket, bytes.data(), size, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? bytes.substr(0, static_cast<std::size_t>(got)) : std::string();
}

// Writes the bytes in memory order, the order in which the scripted "raw" replies carry a number:
// on a little-endian machine 1 becomes 01000000, and -1 is ffffffff on any.
std::string Hex(int32_t value) {
    char hex[9];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return hex;
}

}  // namespace

// The table is compared byte by byte, because a second initialisation that cleared it would lose
// connections in use. UeInit, too, keeps the value of the first, successful call.
TEST_F(ProviderClient, SecondInitChangesNothing) {
    std::vector<unsigned char> before(sizeof UserConnections);
    std::memcpy(before.data(), UserConnections, before.size());
    EXPECT_EQ(iec61850_init(), ERROR_INIT);
    EXPECT_EQ(std::memcmp(before.data(), UserConnections, before.size()), 0);
    EXPECT_EQ(UeInit, 0);
}

TEST_F(ProviderClient, VersionIsCutToTheBuffer) {
    char text[8];
    std::memset(text, 'x', sizeof text);
    // The expected texts are two characters shorter than the size passed: 5 gives the three of
    // "0.1", 3 gives the one of "0".
    iec61850_version(text, 5);
    EXPECT_STREQ(text, "0.1");
    iec61850_version(text, 3);
    EXPECT_STREQ(text, "0");
    std::strcpy(text, "keep");
    // With a size of 2 no character is left, and the buffer stays as it was instead of becoming
    // empty.
    iec61850_version(text, 2);
    EXPECT_STREQ(text, "keep");
}

// Indexes run from 0 to 299. Outside that range the answer is ERROR_ID, for a free slot inside it
// ERROR_USER_SOCKET.
TEST_F(ProviderClient, IndexOutsideTheTableOrOfAFreeSlot) {
    char text[PROVIDER_TEXT_SIZE];
    EXPECT_EQ(iec61850_test(300), ERROR_ID);
    // As an unsigned number -1 becomes the largest value, so it has to fail the upper bound.
    EXPECT_EQ(iec61850_test(static_cast<unsigned>(-1)), ERROR_ID);
    EXPECT_EQ(iec61850_getDataValues(-1, "LD0", "LLN0", "ST", "Mod", nullptr, text), ERROR_ID);
    EXPECT_EQ(iec61850_release(300), ERROR_ID);
    EXPECT_EQ(mmsprov_set_io_limit(300, 100), ERROR_ID);
    EXPECT_EQ(iec61850_test(299), ERROR_USER_SOCKET);
    // The other arguments are all null, yet the answer is not ERROR_ATTR: the slot is checked
    // before the arguments.
    EXPECT_EQ(iec61850_getDataValues(299, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_USER_SOCKET);
    EXPECT_EQ(mmsprov_set_io_limit(299, 100), ERROR_USER_SOCKET);
}

TEST_F(ProviderClient, AssociateSendsTheRecordAndReturnsTheDaemonsStatus) {
    FakeProvider fake(json{{"replies", {{"1", {{{"status", 5}}}}}}});
    AssociateRecord record = fake.Record(200);
    record.aeInvocationId = 7;
    record.aeQualifier = 12;
    record.apInvocationId = 3;
    record.apTitleArcCount = 4;
    // The count of 4 decides what is sent, so 77 must not show up in the decoded request.
    const int32_t arcs[] = {1, 3, 9999, 33, 77};  // the fifth is beyond the count
    std::copy(arcs, arcs + 5, record.apTitle);
    // The length, not the content, sets how much of a selector counts: four bytes with the last
    // one set decode as "00000001", two bytes starting with 0xab as "ab00".
    record.pSelectorLength = 4;
    record.pSelector[3] = 1;
    record.sSelectorLength = 2;
    record.sSelector[1] = 1;
    record.tSelectorLength = 2;
    record.tSelector[0] = 0xab;
    int index = -1;
    EXPECT_EQ(iec61850_associate(&record, &index), 5);
    // Asserted, because the index is used as a subscript next.
    ASSERT_GE(index, 0);
    EXPECT_EQ(UserConnections[index].isFree, 0);  // a refused association keeps its slot until the release

    // Requests are numbered from 1, so this is the association and number 2 below is the release.
    const json request = fake.Request(1);
    EXPECT_EQ(request["service"], SERVICE_ASSOCIATE);
    // "raw" has two hex digits per byte: 4 bytes of service code and 221 of record make 225 bytes,
    // or 450 digits.
    EXPECT_EQ(request["raw"].get<std::string>().size(), 2u * (4 + 221));
    EXPECT_EQ(request["fields"], json({{"timeout", 200}, {"ied", "10.0.0.5"}, {"provider", "127.0.0.1"},
                                       {"port", fake.Port()}, {"ae_invocation", 7}, {"ae_qualifier", 12},
                                       {"ap_invocation", 3}, {"ap_arcs", 4}, {"ap_title", {1, 3, 9999, 33}},
                                       {"p_selector", "00000001"}, {"s_selector", "0001"},
                                       {"t_selector", "ab00"}}));
    // The release succeeds although the daemon had refused the association, and only then is the
    // slot free.
    EXPECT_EQ(iec61850_release(static_cast<unsigned>(index)), 0);
    EXPECT_EQ(UserConnections[index].isFree, 1);
    EXPECT_EQ(fake.Request(2)["service"], SERVICE_RELEASE);
}

// A time-out of 5000 ms gives a limit of 50000 ms, ten times as much; 1000 ms gives 30000 and not
// 10000, so short time-outs do not lead to equally short limits.
TEST_F(ProviderClient, TheDefaultIoLimitFollowsTheAssociationTimeOut) {
    FakeProvider fake;
    Association quick(fake, 1000);
    Association slow(fake, 5000);
    ASSERT_EQ(quick.status, 0);
    ASSERT_EQ(slow.status, 0);
    EXPECT_EQ(UserConnections[quick.index].defaultIoLimitMs, 30000);
    EXPECT_EQ(UserConnections[slow.index].defaultIoLimitMs, 50000);
}

// Expects an empty table at the start: the first slot handed out must be 0 and the last one the
// highest index.
TEST_F(ProviderClient, AllSlotsTaken) {
    FakeProvider fake;
    std::vector<int> taken;
    for (int i = 0; i < MMSPROV_CONNECTIONS; ++i) {
        const AssociateRecord record = fake.Record();
        int index = -1;
        ASSERT_EQ(iec61850_associate(&record, &index), 0) << i;
        taken.push_back(index);
    }
    EXPECT_EQ(taken.front(), 0);
    EXPECT_EQ(taken.back(), MMSPROV_CONNECTIONS - 1);
    std::vector<unsigned char> before(sizeof UserConnections);
    std::memcpy(before.data(), UserConnections, before.size());
    const AssociateRecord record = fake.Record();
    // A value no slot can have; it must still be there after the refusal, since a caller could
    // otherwise take the output for a slot of its own.
    int index = 1234;
    EXPECT_EQ(iec61850_associate(&record, &index), ERROR_NO_CONNECTIONS);
    EXPECT_EQ(index, 1234);
    EXPECT_EQ(std::memcmp(before.data(), UserConnections, before.size()), 0);
    // The slots are given back for the tests that follow.
    for (int slot : taken) EXPECT_EQ(iec61850_release(static_cast<unsigned>(slot)), 0);
}

TEST_F(ProviderClient, NullOrOversizeArgumentsAreRefusedBeforeSending) {
    FakeProvider fake;
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    char text[PROVIDER_TEXT_SIZE] = "";
    int more = 0;
    // One character too long: a name field of 512 bytes holds 511 and the terminator.
    const std::string longName(512, 'n');
    // Member and component lists end with a null pointer. An empty string in the list is an error
    // of its own, not the end.
    const char* members[] = {"LD0/LLN0$ST$Mod", longName.c_str(), nullptr};
    const char* emptyMember[] = {"LD0/LLN0$ST$Mod", "", nullptr};
    char value[] = "T";
    char* values[] = {value, value};
    // The limits are probed from just outside: 501 and -1 reports, a file size one over 2000000
    // and a file name of 256 characters for a field of 256 bytes that also needs a terminator.
    // "12a" is a size with a stray letter, and "STST" does not fit the four bytes of a functional
    // constraint.
    const std::vector<std::pair<std::string, std::function<int()>>> cases = {
        {"entry", [&] { return iec61850_getServerDirectory(a.index, 0, &more, nullptr); }},
        {"logical device", [&] { return iec61850_getLogicalDeviceDirectory(a.index, nullptr, &more, text); }},
        {"logical node", [&] { return iec61850_getLogicalNodeDirectory(a.index, "LD0", nullptr, 0, "", &more, text); }},
        {"data set", [&] { return iec61850_getDataSetDirectory(a.index, "LD0", "LLN0", nullptr, &more, text); }},
        {"value output", [&] { return iec61850_getDataValues(a.index, "LD0", "LLN0", "ST", "Mod", "", nullptr); }},
        {"reference", [&] { return iec61850_getDataValues(a.index, "LD0", "LLN0", "ST", nullptr, "", text); }},
        {"functional constraint", [&] { return iec61850_getDataValues(a.index, "LD0", "LLN0", "STST", "Mod", "", text); }},
        {"long name", [&] { return iec61850_getDataValues(a.index, longName.c_str(), "LLN0", "ST", "Mod", "", text); }},
        {"written value", [&] { return iec61850_setDataValues(a.index, "LD0", "LLN0", "ST", "Mod", "", nullptr); }},
        {"control value", [&] { return iec61850_operate(a.index, "LD0", "CSWI1", "CO", "Pos", nullptr, "t", "false", "'00'"); }},
        {"check", [&] { return iec61850_operate(a.index, "LD0", "CSWI1", "CO", "Pos", text, "t", "false", nullptr); }},
        {"members", [&] { return iec61850_createDataSet(a.index, "LD0/LLN0$ds", nullptr); }},
        {"long member", [&] { return iec61850_createDataSet(a.index, "LD0/LLN0$ds", members); }},
        {"report count", [&] { return iec61850_report(a.index, 0, &more, 501, nullptr); }},
        {"negative report count", [&] { return iec61850_report(a.index, 0, &more, -1, nullptr); }},
        {"file size", [&] { return iec61850_getFile(a.index, "a.cfg", "2000001", text); }},
        {"file size text", [&] { return iec61850_getFile(a.index, "a.cfg", "12a", text); }},
        {"file name", [&] { return iec61850_deleteFile(a.index, std::string(256, 'f').c_str()); }},
        {"time", [&] { return iec61850_getUtcTime(static_cast<unsigned>(a.index), nullptr); }},
        {"empty member", [&] { return iec61850_createDataSet(a.index, "LD0/LLN0$ds", emptyMember); }},
        {"components", [&] { return mms_read(a.index, "LD0/LLN0$BR$brcb01", nullptr, text); }},
        {"empty component", [&] { return mms_read(a.index, "LD0/LLN0$BR$brcb01", emptyMember, text); }},
        {"empty written component", [&] { return mms_write(a.index, "LD0/LLN0$RP$urcb01", emptyMember, values, nullptr); }},
        {"written values", [&] { return mms_write(a.index, "LD0/LLN0$RP$urcb01", emptyMember, nullptr, nullptr); }},
    };
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), ERROR_ATTR) << name;
    // The test request serves as a marker. If it is the second request after the association, none
    // of the refused calls sent anything, and the connection is still usable.
    EXPECT_EQ(iec61850_test(static_cast<unsigned>(a.index)), 0);
    const auto requests = fake.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["service"], SERVICE_TEST);  // nothing went out before it
}

// Each call's request as the daemon reads it.
TEST_F(ProviderClient, RequestsFollowTheRecordLayouts) {
    FakeProvider fake;
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    const int i = a.index;
    // One buffer for all cases, as input and as output. A case that sends it as a value fills it
    // first, because it may still hold the reply to an earlier case.
    char text[PROVIDER_TEXT_SIZE];
    char content[16];
    int more = 0;
    const char* members[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", nullptr};
    // A list that ends at once: allowed, and sent with a count of 0, unlike a null pointer in
    // place of the list.
    const char* none[] = {nullptr};
    const char* components[] = {"RptID", "DatSet", nullptr};
    // mms_write takes writable buffers, so the values live in strings and not in literals.
    std::string v1 = "\"rcb\"", v2 = "T";
    char* values[] = {v1.data(), v2.data()};
    const char* written[] = {"RptID", "RptEna", nullptr};
    struct Case {
        std::string name;
        std::function<int()> call;
        int service;
        // The request as the fake decoded it. A null name is expected as an empty string.
        json fields;
        // Fixed records add up from 512 bytes per name and 4 per number or functional constraint:
        // a node directory has 2 * 512 + 2 * 4 = 1032, a read 4 * 512 + 4 = 2052. A write adds
        // 4096 for the value, giving 6148.
        std::size_t size;  // request bytes after the service code, 0: not fixed
    };
    // The control calls are writes whose value is put together from the arguments: operate with F,
    // t, F and '40' sends {F,{2,'1111'},+0,t,F,'40'}, and cancel leaves out the check at the end.
    // A plain select is a read of SBO. Records without a fixed size carry a length before the text
    // and a count after it, such as 4 + 12 + 4 for "LD0/LLN0$ds2" without members. The report case
    // turns ERROR_NO_REPORT into 0 to pass the common check.
    const std::vector<Case> cases = {
        {"server directory", [&] { return iec61850_getServerDirectory(i, 2, &more, text); }, 10, {{"class", 2}}, 4},
        {"device directory", [&] { return iec61850_getLogicalDeviceDirectory(i, "LD0", &more, text); }, 20,
         {{"ld", "LD0"}}, 512},
        {"node directory", [&] { return iec61850_getLogicalNodeDirectory(i, "LD0", "LLN0", 0, "ST", &more, text); },
         30, {{"ld", "LD0"}, {"ln", "LLN0"}, {"class", 0}, {"fc", "ST"}}, 1032},
        {"node directory, all", [&] { return iec61850_getLogicalNodeDirectory(i, "LD0", "LLN0", 4, nullptr, nullptr, text); },
         30, {{"ld", "LD0"}, {"ln", "LLN0"}, {"class", 4}, {"fc", ""}}, 1032},
        {"data set directory", [&] { return iec61850_getDataSetDirectory(i, nullptr, nullptr, "@ds1", &more, text); },
         54, {{"ld", ""}, {"ln", ""}, {"name", "@ds1"}}, 1536},
        {"values", [&] { return iec61850_getDataValues(i, "LD0", "XCBR1", "ST", "Pos", "stVal", text); }, 40,
         {{"ld", "LD0"}, {"ln", "XCBR1"}, {"fc", "ST"}, {"ref", "Pos"}, {"ref2", "stVal"}}, 2052},
        {"definition", [&] { return iec61850_getDataDefinition(i, "LD0", "MMXU1", "MX", "TotW$mag", nullptr, text); },
         43, {{"ld", "LD0"}, {"ln", "MMXU1"}, {"fc", "MX"}, {"ref", "TotW$mag"}, {"ref2", ""}}, 2052},
        {"write", [&] { std::strcpy(text, "{T,+5}"); return iec61850_setDataValues(i, "LD0", "GGIO1", "SP", "Set", "", text); },
         41, {{"ld", "LD0"}, {"ln", "GGIO1"}, {"fc", "SP"}, {"ref", "Set"}, {"ref2", ""}, {"value", "{T,+5}"}}, 6148},
        {"BRCB", [&] { return iec61850_getBrcbValues(i, "LD0", "LLN0", "brcb01", "", text); }, 40,
         {{"ld", "LD0"}, {"ln", "LLN0"}, {"fc", "BR"}, {"ref", "brcb01"}, {"ref2", ""}}, 2052},
        {"URCB", [&] { std::strcpy(text, "T"); return iec61850_setUrcbValues(i, "LD0", "LLN0", "urcb01", "RptEna", text); },
         41, {{"ld", "LD0"}, {"ln", "LLN0"}, {"fc", "RP"}, {"ref", "urcb01"}, {"ref2", "RptEna"}, {"value", "T"}}, 6148},
        {"GoCB", [&] { return iec61850_getGocbValues(i, "LD0", "LLN0", "gocb1", "", text); }, 40,
         {{"ld", "LD0"}, {"ln", "LLN0"}, {"fc", "GO"}, {"ref", "gocb1"}, {"ref2", ""}}, 2052},
        {"select", [&] { return iec61850_select(i, "LD0", "CSWI1", "CO", "Pos", text); }, 40,
         {{"ld", "LD0"}, {"ln", "CSWI1"}, {"fc", "CO"}, {"ref", "Pos"}, {"ref2", "SBO"}}, 2052},
        {"select with value", [&] { std::strcpy(text, "T"); return iec61850_selectWithValue(i, "LD0", "CSWI1", "CO", "Pos", text, "t", "F", "'00'"); },
         41, {{"ld", "LD0"}, {"ln", "CSWI1"}, {"fc", "CO"}, {"ref", "Pos"}, {"ref2", "SBOw"},
              {"value", "{T,{2,'1111'},+0,t,F,'00'}"}}, 6148},
        {"operate", [&] { std::strcpy(text, "F"); return iec61850_operate(i, "LD0", "CSWI1", "CO", "Pos", text, "t", "F", "'40'"); },
         41, {{"ld", "LD0"}, {"ln", "CSWI1"}, {"fc", "CO"}, {"ref", "Pos"}, {"ref2", "Oper"},
              {"value", "{F,{2,'1111'},+0,t,F,'40'}"}}, 6148},
        {"cancel", [&] { std::strcpy(text, "F"); return iec61850_cancel(i, "LD0", "CSWI1", "CO", "Pos", text, "t", "F"); },
         41, {{"ld", "LD0"}, {"ln", "CSWI1"}, {"fc", "CO"}, {"ref", "Pos"}, {"ref2", "Cancel"},
              {"value", "{F,{2,'1111'},+0,t,F}"}}, 6148},
        {"create data set", [&] { return iec61850_createDataSet(i, "LD0/LLN0$ds1", members); }, 52,
         {{"name", "LD0/LLN0$ds1"}, {"members", {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW"}}}, 0},
        {"create empty data set", [&] { return iec61850_createDataSet(i, "LD0/LLN0$ds2", none); }, 52,
         {{"name", "LD0/LLN0$ds2"}, {"members", json::array()}}, 4 + 12 + 4},
        {"delete data set", [&] { return iec61850_deleteDataSet(i, "LD0/LLN0$ds1"); }, 53, {{"name", "LD0/LLN0$ds1"}}, 512},
        {"report", [&] { return iec61850_report(i, 0, &more, 0, nullptr) == ERROR_NO_REPORT ? 0 : -1; }, 80,
         {{"wait", 0}, {"count", 0}}, 8},
        {"information report", [&] { return iec61850_reportMms(i, 3, &more, 1, nullptr); }, 81, {{"wait", 3}, {"count", 1}}, 8},
        {"queue size", [&] { return iec61850_reportQueueSize(i); }, 305, json::object(), 0},
        {"file attributes", [&] { return iec61850_getFileAttributeValues(i, nullptr, text, &more); }, 200, {{"name", ""}}, 256},
        {"file", [&] { return iec61850_getFile(i, "COMTRADE/a.cfg", "16", content); }, 201,
         {{"name", "COMTRADE/a.cfg"}, {"size", 16}}, 4 + 14 + 4},
        {"delete file", [&] { return iec61850_deleteFile(i, "COMTRADE/a.cfg"); }, 202, {{"name", "COMTRADE/a.cfg"}}, 256},
        {"time", [&] { return iec61850_getUtcTime(static_cast<unsigned>(i), text); }, 300, json::object(), 0},
        {"test", [&] { return iec61850_test(static_cast<unsigned>(i)); }, 4, json::object(), 0},
        {"mms read", [&] { return mms_read(i, "LD0/LLN0$BR$brcb01", components, text); }, 301,
         {{"prefix", "LD0/LLN0$BR$brcb01"}, {"components", {"RptID", "DatSet"}}}, 0},
        {"mms read, no components", [&] { return mms_read(i, "LD0/LLN0$BR$brcb01", none, text); }, 301,
         {{"prefix", "LD0/LLN0$BR$brcb01"}, {"components", json::array()}}, 4 + 18 + 4},
        {"mms write", [&] { return mms_write(i, "LD0/LLN0$RP$urcb01", written, values, nullptr); }, 302,
         {{"prefix", "LD0/LLN0$RP$urcb01"}, {"pairs", json::array({json::array({"RptID", "\"rcb\""}), json::array({"RptEna", "T"})})}}, 0},
    };
    std::size_t count = 1;  // the association
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.name;
        // Each case must send exactly one request: a second one, or none, would shift the
        // comparison for all cases after it.
        const json request = fake.Request(++count);
        ASSERT_FALSE(request.is_null()) << c.name;
        // The fake marks a request it could not read by the layout; the dump then shows what
        // arrived.
        EXPECT_FALSE(request.contains("violation")) << c.name << ": " << request.dump();
        EXPECT_EQ(request["service"], c.service) << c.name;
        EXPECT_EQ(request["fields"], c.fields) << c.name;
        if (c.size != 0) {
            // For the node directory that is 2 * (4 + 1032) = 2072 hex digits.
            EXPECT_EQ(request["raw"].get<std::string>().size(), 2 * (4 + c.size)) << c.name;
        }
    }
}

TEST_F(ProviderClient, RepliesReachTheCallersBuffers) {
    std::string filled = Hex(0) + Hex(1);  // then an entry of 512 'a' without terminator
    for (int i = 0; i < 512; ++i) filled += "61";
    // Replies are drawn in order for each service, so the calls below have to keep the order of
    // the lists.
    FakeProvider fake(json{{"replies",
                            {{"20", {{{"more", 1}, {"entry", "LLN0"}}, {{"status", 7}, {"entry", "ignored"}}, {{"raw", filled}}}},
                             {"40", {{{"status", 3}, {"text", "error, 10(object-non-existent)"}}}},
                             {"43", {{{"status", 3}, {"text", "not for the caller"}}, {{"text", "{bool,deletable}"}}}},
                             {"41", {{{"status", 2}, {"text", "write refused"}}, {{"status", 0}, {"text", ""}}}},
                             {"200", {{{"more", 1}, {"entry", "a.cfg,10,2024-05-01 10:00:00"}}}},
                             {"201", {{{"content", "0123456789"}}}},
                             {"300", {{{"time", "2024-05-01T10:00:00.000Z,0x0a"}}}}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    const int i = a.index;
    char entry[PROVIDER_NAME_SIZE];
    int more = 0;
    EXPECT_EQ(iec61850_getLogicalDeviceDirectory(i, "LD0", &more, entry), 0);
    EXPECT_EQ(more, 1);
    EXPECT_STREQ(entry, "LLN0");
    // A marker to show that a failed call leaves the flag alone. The entry also stays at "LLN0"
    // from the call before, although the failed reply carries a text.
    more = 5;
    EXPECT_EQ(iec61850_getLogicalDeviceDirectory(i, "LD0", &more, entry), 7);
    EXPECT_EQ(more, 5);
    EXPECT_STREQ(entry, "LLN0");
    EXPECT_EQ(iec61850_getLogicalDeviceDirectory(i, "LD0", &more, entry), 0);
    // The field came full and without a terminator, so the last of the 512 characters gives way to
    // one.
    EXPECT_EQ(std::string(entry), std::string(511, 'a'));

    char text[PROVIDER_TEXT_SIZE] = "";
    // A failed read hands its error text to the caller.
    EXPECT_EQ(iec61850_getDataValues(i, "LD0", "XCBR9", "ST", "Pos", "", text), 3);
    EXPECT_STREQ(text, "error, 10(object-non-existent)");
    std::strcpy(text, "before");
    EXPECT_EQ(iec61850_getDataDefinition(i, "LD0", "XCBR1", "ST", "Pos", "", text), 3);
    // A failed definition does not: the text in the reply is read and dropped, and the buffer
    // keeps what it held.
    EXPECT_STREQ(text, "before");
    EXPECT_EQ(iec61850_getDataDefinition(i, "LD0", "XCBR1", "ST", "Pos", "", text), 0);
    EXPECT_STREQ(text, "{bool,deletable}");

    // The buffer goes both ways: it holds the control value on the way in and the error text after
    // a refusal, hence its full text size.
    char control[PROVIDER_TEXT_SIZE] = "T";
    EXPECT_EQ(iec61850_operate(i, "LD0", "CSWI1", "CO", "Pos", control, "t", "F", "'00'"), 2);
    EXPECT_STREQ(control, "write refused");
    // The refusal has overwritten the value, so it is set again.
    std::strcpy(control, "T");
    EXPECT_EQ(iec61850_operate(i, "LD0", "CSWI1", "CO", "Pos", control, "t", "F", "'00'"), 0);
    // On success the value stays, although the reply carries an empty text.
    EXPECT_STREQ(control, "T");

    char file[PROVIDER_FILE_ENTRY_SIZE];
    EXPECT_EQ(iec61850_getFileAttributeValues(i, "COMTRADE/", file, &more), 0);
    EXPECT_STREQ(file, "a.cfg,10,2024-05-01 10:00:00");
    EXPECT_EQ(more, 1);
    // Exactly as long as the file. The content comes without a terminator, so the string is built
    // from the length.
    char content[10];
    EXPECT_EQ(iec61850_getFile(i, "COMTRADE/a.cfg", "10", content), 0);
    EXPECT_EQ(std::string(content, 10), "0123456789");
    char time[PROVIDER_TIME_SIZE];
    EXPECT_EQ(iec61850_getUtcTime(static_cast<unsigned>(i), time), 0);
    EXPECT_STREQ(time, "2024-05-01T10:00:00.000Z,0x0a");
}

// Two threads ask for a test and two for the time, whose replies differ in length. If exchanges on
// the slot mixed, a thread would read part of another's reply and its status would no longer be 0.
TEST_F(ProviderClient, ThreadsSharingASlotTakeTurns) {
    FakeProvider fake(json{{"replies", {{"300", std::vector<json>(200, {{"time", "2024-05-01T10:00:00.000Z,0x0a"}})}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those variables go.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            char time[PROVIDER_TIME_SIZE];
            for (int n = 0; n < 50; ++n) {
                const int status = t % 2 == 0 ? iec61850_test(static_cast<unsigned>(a.index))
                                              : iec61850_getUtcTime(static_cast<unsigned>(a.index), time);
                if (status != 0) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // One association and 4 * 50 calls.
    EXPECT_EQ(fake.WaitForRequests(201).size(), 201u);
}

TEST_F(ProviderClient, ReportWaitEndsWithNoReport) {
    FakeProvider fake;
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    // Starts at a value that is not 0, to show that the flag is cleared even when no report came.
    int more = 7;
    int status = 0;
    const double took = Seconds([&] { status = iec61850_report(a.index, 1, &more, 0, nullptr); });
    EXPECT_EQ(status, ERROR_NO_REPORT);
    EXPECT_EQ(more, 0);
    // The wait is 1 s; the lower bound allows for timer tolerance, the upper one for a slow
    // machine.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 20.0);
}

TEST_F(ProviderClient, ReportsAreCopiedUpToTheFirstMissingRecord) {
    const json first = {{"more_data", 1}, {"time", "05/01/2024_10:00:00.250"}, {"report_id", "LD0/LLN0$BR$brcb01"},
                        {"data_set", "LD0/LLN0$ds1"}, {"sequence", 17}, {"sub_sequence", 0}, {"conf_rev", 2},
                        {"more_segments", 0}, {"overflow", 0}, {"member", "LD0/XCBR1$ST$Pos"}, {"member_index", -1},
                        {"value", "{'10',000000000000,20240501T100000.250Z}"}, {"reasons", "[data-change|integrity]"},
                        {"entry_id", "'0000000000000011'"}};
    // Gives no report id and sets -1 for the numbers, which must arrive as an empty text and as -1
    // and not be replaced by something else.
    const json second = {{"more_data", 0}, {"sequence", -1}, {"sub_sequence", -1}, {"conf_rev", -1},
                         {"more_segments", -1}, {"overflow", -1}, {"member_index", 1}, {"value", "+42"},
                         {"reasons", "[integrity]"}};
    FakeProvider fake(json{{"reports", {first, second}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);

    int more = 0;
    // A count of 0 only asks whether a report is there and takes nothing, so the queue still holds
    // both afterwards. The wait of 5 s does not apply when something is queued.
    EXPECT_EQ(iec61850_report(a.index, 5, &more, 0, nullptr), 0);  // queued: answered at once
    EXPECT_EQ(more, 1);
    EXPECT_EQ(iec61850_reportQueueSize(a.index), 2);

    std::vector<IEC61850_REPORT_DATA> records(3);
    // A pattern in every byte makes a record that was not written recognisable: each of its 32-bit
    // numbers reads 0x5a5a5a5a.
    std::memset(records.data(), 0x5a, records.size() * sizeof records[0]);
    more = 9;
    // Three records are asked for and two are queued. The result is the negative position, counted
    // from 1, of the first record that is missing.
    EXPECT_EQ(iec61850_report(a.index, 0, &more, 3, records.data()), -3);
    EXPECT_EQ(more, 0);  // the third record's flag
    EXPECT_STREQ(records[0].timeOfEntry, "05/01/2024_10:00:00.250");
    EXPECT_STREQ(records[0].reportId, "LD0/LLN0$BR$brcb01");
    EXPECT_STREQ(records[0].dataSetName, "LD0/LLN0$ds1");
    EXPECT_EQ(records[0].sequenceNumber, 17);
    EXPECT_EQ(records[0].configurationRevision, 2);
    EXPECT_STREQ(records[0].memberName, "LD0/XCBR1$ST$Pos");
    EXPECT_EQ(records[0].memberIndex, -1);
    EXPECT_STREQ(records[0].value, "{'10',000000000000,20240501T100000.250Z}");
    EXPECT_STREQ(records[0].reasons, "[data-change|integrity]");
    EXPECT_STREQ(records[0].entryId, "'0000000000000011'");
    // A text left out of the script clears the pattern and gives an empty string.
    EXPECT_STREQ(records[1].reportId, "");
    EXPECT_EQ(records[1].sequenceNumber, -1);
    EXPECT_EQ(records[1].memberIndex, 1);
    EXPECT_STREQ(records[1].value, "+42");
    EXPECT_EQ(records[2].sequenceNumber, 0x5a5a5a5a);  // untouched
    EXPECT_EQ(iec61850_test(static_cast<unsigned>(a.index)), 0);  // all three records were read
}

TEST_F(ProviderClient, MmsReadTextsUpTo511BytesAndLongerOnesStayInStep) {
    // 8388608 bytes, the longest text that is still read from the connection.
    const long most = 2048L * 4096;
    // Four replies to four reads: the longest text that fits, one byte more, the longest accepted
    // at all, and an error with its text.
    FakeProvider fake(json{{"replies",
                            {{"301", {{{"text", std::string(511, 'x')}},
                                      {{"text", std::string(512, 'y')}},
                                      {{"text", std::string(most, 'z')}},
                                      {{"status", 9}, {"text", "error text"}}}}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    const char* components[] = {"RptID", nullptr};
    char text[PROVIDER_NAME_SIZE] = "";
    EXPECT_EQ(mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text), 0);
    EXPECT_EQ(std::string(text), std::string(511, 'x'));
    std::strcpy(text, "kept");
    // A text too long for the caller is refused but still read to its end. Otherwise the next call
    // would take the rest of it for its own reply.
    EXPECT_EQ(mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text), ERROR_ANSWER_TOO_LONG);
    EXPECT_STREQ(text, "kept");
    // Succeeds only if the stream stands at the start of a new reply.
    EXPECT_EQ(iec61850_test(static_cast<unsigned>(a.index)), 0);
    EXPECT_EQ(mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text), ERROR_ANSWER_TOO_LONG);
    // Follows directly on the 8388608 bytes, so the status and text it reads show that all of them
    // were taken off the connection.
    EXPECT_EQ(mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text), 9);
    EXPECT_STREQ(text, "error text");
}

// A negative length, or one over the maximum, cannot be skipped like a text that is merely too
// long, so the call ends at the length and reads nothing after it.
TEST_F(ProviderClient, MmsReadRefusesImpossibleLengthsWithoutReading) {
    const long most = 2048L * 4096;
    const std::string mark = "4d41524b";  // "MARK", what follows the length
    FakeProvider fake(json{{"replies", {{"301", {{{"raw", Hex(0) + Hex(-1) + mark}}}}}}});
    FakeProvider oversize(json{{"replies", {{"301", {{{"raw", Hex(0) + Hex(most + 1) + mark}}}}}}});
    for (const FakeProvider* peer : {&fake, &oversize}) {
        Association a(*peer);
        ASSERT_EQ(a.status, 0);
        const char* components[] = {"RptID", nullptr};
        char text[PROVIDER_NAME_SIZE] = "kept";
        EXPECT_EQ(mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text), ERROR_READ_CONF);
        EXPECT_STREQ(text, "kept");
        // The mark is still waiting in the socket, so no byte behind the length was taken.
        EXPECT_EQ(Pending(a.index, 4), "MARK");
    }
}

TEST_F(ProviderClient, MmsWriteHandsOverTheErrorAndEachResult) {
    // The first reply has an error text and one result per component; the second has an error of
    // 512 characters, one more than fits with its terminator.
    FakeProvider fake(json{{"replies",
                            {{"302", {{{"status", 5}, {"error", "write failed"},
                                       {"results", {"", "error, 3(object-access-denied)"}}},
                                      {{"status", 5}, {"error", std::string(512, 'e')}}}}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    const char* components[] = {"RptID", "RptEna", nullptr};
    // The buffer of the first value also receives the error text, so it is as large as a name
    // field and not just as long as the value.
    char first[PROVIDER_NAME_SIZE] = "\"rcb\"";
    char second[PROVIDER_NAME_SIZE] = "T";
    char* values[] = {first, second};
    // Filled with another character, so that the empty first result is seen to be written and not
    // just left alone.
    std::vector<char> r1(PROVIDER_TEXT_SIZE, 'q'), r2(PROVIDER_TEXT_SIZE, 'q');
    char* results[] = {r1.data(), r2.data()};
    EXPECT_EQ(mms_write(a.index, "LD0/LLN0$RP$urcb01", components, values, results), 5);
    EXPECT_STREQ(first, "write failed");
    EXPECT_STREQ(r1.data(), "");
    EXPECT_STREQ(r2.data(), "error, 3(object-access-denied)");
    // An error text that is too long ends in ERROR_READ_CONF, not in the ERROR_ANSWER_TOO_LONG
    // that mms_read gives.
    EXPECT_EQ(mms_write(a.index, "LD0/LLN0$RP$urcb01", components, values, results), ERROR_READ_CONF);

    // Sixteen valid components are more than one call takes. The strings stay in this list while
    // the pointers to them are in use.
    const std::vector<std::string> names(16, "RptEna");
    std::vector<const char*> many;
    std::vector<char*> manyValues;
    for (const auto& name : names) {
        many.push_back(name.c_str());
        manyValues.push_back(second);
    }
    many.push_back(nullptr);
    const std::size_t before = fake.Requests().size();
    EXPECT_EQ(mms_write(a.index, "LD0/LLN0$RP$urcb01", many.data(), manyValues.data(), nullptr), ERROR_ATTR);
    // The request count has not moved, so the refusal came before anything was sent.
    EXPECT_EQ(fake.Requests().size(), before);
}

TEST_F(ProviderClient, AStalledDaemonEndsTheExchangeWithinTheSetLimit) {
    FakeProvider fake(json{{"replies", {{"4", {{{"stall", true}}}}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    // Replaces the default, which is 30 s or more, so the test ends soon.
    ASSERT_EQ(mmsprov_set_io_limit(a.index, 300), 0);
    int status = 0;
    const double took = Seconds([&] { status = iec61850_test(static_cast<unsigned>(a.index)); });
    EXPECT_EQ(status, ERROR_READ_CONF);
    // A little below the 300 ms, for timer tolerance; a call that gave up at once would still fail
    // here.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 10.0);
    // The report wait comes on top of the limit.
    int more = 0;
    FakeProvider other;
    Association b(other);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(mmsprov_set_io_limit(b.index, 300), 0);
    // The wait of 1 s is longer than the limit of 300 ms. ERROR_NO_REPORT and not ERROR_READ_CONF
    // shows that the two are added.
    EXPECT_EQ(iec61850_report(b.index, 1, &more, 0, nullptr), ERROR_NO_REPORT);
    // Zero is accepted as a limit and stored as it is.
    EXPECT_EQ(mmsprov_set_io_limit(b.index, 0), 0);
    EXPECT_EQ(UserConnections[b.index].ioLimitMs, 0);
}

// A reply that comes after its exchange gave up is never taken for a later request's: the
// exchange that timed out ends the slot's stream, so every later request on the slot fails at
// once (also once the late reply has come), and a new association works again.
TEST_F(ProviderClient, ALateReplyIsNeverTakenForALaterRequest) {
    struct Case {
        const char* name;
        json script;
        // The call whose reply comes after the limit.
        std::function<int(int)> late;
        // The call made afterwards, first on the same slot and then on a new association.
        std::function<int(int)> next;
        int nextStatus;  // of the next request on a new association
    };
    // The three lambdas bring different calls into one form, an index in and a status out, so that
    // cases can combine them.
    const auto test = [](int index) { return iec61850_test(static_cast<unsigned>(index)); };
    const auto report = [](int index) {
        int more = 0;
        return iec61850_report(index, 0, &more, 0, nullptr);
    };
    const auto read = [](int index) {
        char text[PROVIDER_TEXT_SIZE] = "";
        return iec61850_getDataValues(index, "LD0", "XCBR1", "ST", "Pos", "", text);
    };
    // Each reply is held back for 1 s, well past the limit of 300 ms set below. Two of them also
    // carry a status other than 0, which would give itself away if a later call took it.
    const std::vector<Case> cases = {
        {"a test, then a test", {{"4", {{{"delay", 1.0}, {"status", 7}}}}}, test, test, 0},
        // The queue size's late answer would be taken for the first bytes of the report record.
        {"the queue size, then the report", {{"305", {{{"delay", 1.0}}}}}, iec61850_reportQueueSize, report,
         ERROR_NO_REPORT},
        {"a read, then a test", {{"40", {{{"delay", 1.0}, {"status", -800}, {"text", "error, 10(object-non-existent)"}}}}},
         read, test, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake(json{{"replies", c.script}});
        {
            // The inner block ends this association before the second one is made.
            Association a(fake);
            ASSERT_EQ(a.status, 0);
            ASSERT_EQ(mmsprov_set_io_limit(a.index, 300), 0);
            int status = 0;
            EXPECT_LT(Seconds([&] { status = c.late(a.index); }), 10.0);
            EXPECT_EQ(status, ERROR_READ_CONF);
            // The late reply has gone out: the fake met the end of the stream after it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Polls for up to 20 s, so a fake that never sees the end of the stream fails the
            // assertion instead of hanging the test.
            while (!fake.ConnectionClosed(0) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fake.ConnectionClosed(0));
            // Three rounds, because one failure could merely have used up the late reply and left
            // the next call to succeed. Less than 1 s each shows that they do not wait for an
            // answer.
            for (int round = 0; round < 3; ++round) {
                EXPECT_LT(Seconds([&] { status = c.next(a.index); }), 1.0);
                EXPECT_EQ(status, ERROR_WRITE_REQ_SERVICE);
            }
            EXPECT_EQ(UserConnections[a.index].isFree, 0);  // the caller releases it
        }
        Association again(fake);
        // The one late reply in the script is spent, so the same call now gets the fake's normal
        // answer.
        ASSERT_EQ(again.status, 0);
        EXPECT_EQ(c.next(again.index), c.nextStatus);
    }
}

TEST_F(ProviderClient, ADaemonClosingMidReplyLeavesTheCallerRunning) {
    // The connection ends after six bytes, in the middle of the reply.
    FakeProvider fake(json{{"replies", {{"40", {{{"close_after", 6}}}}}}});
    Association a(fake);
    ASSERT_EQ(a.status, 0);
    char text[PROVIDER_TEXT_SIZE] = "kept";
    EXPECT_EQ(iec61850_getDataValues(a.index, "LD0", "XCBR1", "ST", "Pos", "", text), ERROR_READ_CONF);
    // The part that did arrive does not reach the caller's buffer.
    EXPECT_STREQ(text, "kept");
    int status = 0;
    // Writing to a connection the other side has closed raises SIGPIPE by default and would end
    // the process. Getting any error status back is what counts here, so the code itself is left
    // open.
    const double took = Seconds([&] { status = iec61850_test(static_cast<unsigned>(a.index)); });
    EXPECT_NE(status, 0);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(iec61850_release(static_cast<unsigned>(a.index)), 0);
    // Released by hand above, so the object must no longer name a slot that could already belong
    // to another association.
    a.index = -1;
}

TEST_F(ProviderClient, ReleaseWaitsForTheDaemonToClose) {
    // The fake keeps the connection open for 5 s after the release request. The release has to
    // last about that long, since it returns only when the other side has closed.
    FakeProvider fake(json{{"release_delay", 5}});
    // Associates directly, because the release itself is measured.
    const AssociateRecord record = fake.Record();
    int index = -1;
    ASSERT_EQ(iec61850_associate(&record, &index), 0);
    int status = -1;
    const double took = Seconds([&] { status = iec61850_release(static_cast<unsigned>(index)); });
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 30.0);
    EXPECT_EQ(UserConnections[index].isFree, 1);
}

TEST_F(ProviderClient, NoDaemonListening) {
    uint16_t port = 0;
    {
        // The fake lives only in this block: it supplies a port on which nothing listens once it
        // is gone.
        FakeProvider gone;
        port = gone.Port();
    }
    FakeProvider any;
    // A complete record apart from the port, so the connection attempt is the only thing that can
    // fail.
    AssociateRecord record = any.Record();
    record.providerPort = port;
    int index = -1;
    EXPECT_EQ(iec61850_associate(&record, &index), ERROR_PROVIDER_CONNECT);
    // A failed connection still hands out a slot, as a refused association does, and the caller
    // has to release it.
    ASSERT_GE(index, 0);
    EXPECT_EQ(iec61850_release(static_cast<unsigned>(index)), 0);
}
