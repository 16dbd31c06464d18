// The provider daemon's service handlers through libmmsprov against the simulated IED: before
// the association, directories with their shared name list, values, definitions, data sets,
// files, the daemon's time and MMS access by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "DaemonHarness.h"
#include "LargeModelText.h"

using namespace providertest;

namespace {

// Every entry of a directory listing, asked again while more follow.
template <class Ask>
std::vector<std::string> Listing(Ask ask, int* status = nullptr) {
    std::vector<std::string> entries;
    // The bound keeps a service that goes on answering "more" from hanging the test. A listing
    // longer than 100 entries would come back cut, so the large-model test below loops for itself.
    for (int i = 0; i < 100; ++i) {
        int more = 0;
        // The preset "x" tells an empty name written by the service from a buffer it left alone:
        // an empty listing comes back as one entry "", not as "x".
        char entry[PROVIDER_NAME_SIZE] = "x";
        const int s = ask(&more, entry);
        // The caller sees the status of the last call made, so a listing that fails halfway
        // reports the failure together with the entries gathered before it.
        if (status) *status = s;
        if (s != 0) break;
        entries.push_back(entry);
        // The last entry arrives together with more = 0, so the entry is stored before the flag is
        // looked at.
        if (more != 1) break;
    }
    return entries;
}

// acsiClass selects what is listed. In the expectations below 0 gives the data objects under fc, 1
// the data sets, 2 blocks such as brcb01 and 3 blocks such as urcb01; fc is left empty for the
// last three. The status is dropped here, so a failure shows up as a missing entry in the
// comparison.
std::vector<std::string> NodeDirectory(int index, const char* ld, const char* ln, int acsiClass, const char* fc) {
    return Listing([&](int* more, char* entry) {
        return iec61850_getLogicalNodeDirectory(index, ld, ln, acsiClass, fc, more, entry);
    });
}

// Class 0 asks for the logical devices; the directory test below shows that class 1 is refused.
std::vector<std::string> ServerDirectory(int index) {
    return Listing([&](int* more, char* entry) { return iec61850_getServerDirectory(index, 0, more, entry); });
}

std::vector<std::string> DeviceDirectory(int index, const char* ld, int* status = nullptr) {
    return Listing([&](int* more, char* entry) { return iec61850_getLogicalDeviceDirectory(index, ld, more, entry); },
                   status);
}

// For a name starting with '@', ld and ln are passed empty, because such a data set belongs to the
// association and not to a logical device.
std::vector<std::string> DataSetDirectory(int index, const char* ld, const char* ln, const char* name,
                                          int* status = nullptr) {
    return Listing([&](int* more, char* entry) { return iec61850_getDataSetDirectory(index, ld, ln, name, more, entry); },
                   status);
}

// The text is returned whatever the status, because a refused access puts its error text in the
// same buffer. "unchanged" in a result means the service did not write the buffer at all. ref2
// continues ref: "TotW" with "db" addresses TotW$db.
std::string Value(int index, const char* ld, const char* ln, const char* fc, const char* ref, const char* ref2 = "",
                  int* status = nullptr) {
    char text[PROVIDER_TEXT_SIZE] = "unchanged";
    const int s = iec61850_getDataValues(index, ld, ln, fc, ref, ref2, text);
    if (status) *status = s;
    return text;
}

}  // namespace

// An associated slot of a daemon of its own, for each test.
class ProviderServices : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with the index
    // of an association that failed.
    void SetUp() override { ASSERT_EQ(0, a.status); }

    // The order of these two members matters: the association is built from the running daemon,
    // and as members are destroyed in reverse order it also goes before the daemon does.
    InThreadDaemon daemon;
    Association a{daemon};
};

// Speaks the wire protocol directly, as the client calls need an index that only an association
// gives. The requests share one connection, so each answer has to be read in its full size; a byte
// too many or too few would shift every later answer.
TEST(ProviderConnection, BeforeAnyAssociationServicesAnswerNotConnectedTimeAndAnEmptyQueue) {
    InThreadDaemon daemon;
    RawConnection c(daemon.Port());
    ASSERT_TRUE(c.connected);

    // Value-initialised, so the fields not filled below go out as zeros and not as stack contents.
    DataRequest read{};
    std::strcpy(read.logicalDevice, "LD0");
    std::strcpy(read.logicalNode, "MMXU1");
    std::strcpy(read.functionalConstraint, "MX");
    std::strcpy(read.reference, "Hz");
    // The service number goes first, as exactly four bytes, and the request record follows it.
    // Services without parameters, such as the test below, send the number alone.
    c.Send(int32_t{SERVICE_GET_DATA_VALUES});
    c.Send(read);
    TextResponse text{};
    ASSERT_TRUE(c.Receive(text));
    // Status 2 is the answer to a service that needs an association when there is none; the test
    // and report services below give the same.
    EXPECT_EQ(2, text.status);

    c.Send(int32_t{SERVICE_TEST});
    int32_t status = -1;
    ASSERT_TRUE(c.Receive(status));
    EXPECT_EQ(2, status);

    c.Send(int32_t{SERVICE_REPORT});
    c.Send(ReportRequest{10, 2});  // two records, neither waits
    ReportRecord records[2];
    // Both records are read although one status is checked: the second would otherwise be taken
    // for the answer to the time request.
    ASSERT_TRUE(c.Receive(records, sizeof records));
    EXPECT_EQ(2, records[0].status);

    c.Send(int32_t{SERVICE_GET_UTC_TIME});
    UtcTimeResponse time{};
    ASSERT_TRUE(c.Receive(time));
    // The time is the daemon's own and needs no IED, so it is answered with status 0 even before
    // an association.
    EXPECT_EQ(0, time.status);
    EXPECT_EQ(0, std::strncmp(time.time, "(u", 2)) << time.time;

    c.Send(int32_t{SERVICE_REPORT_QUEUE_SIZE});
    int32_t queued = -1;
    ASSERT_TRUE(c.Receive(queued));
    EXPECT_EQ(0, queued);

    c.Send(int32_t{SERVICE_RELEASE});
    // A release ends the connection from the daemon's side even though nothing was associated.
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(daemon.LogHas("ERROR getDataValue before association, status = 2\n"));
}

TEST(ProviderConnection, AssociationLogsItsParametersAndTheIed) {
    InThreadDaemon daemon;
    AssociateRecord record = daemon.Record(200);
    // The count and the array belong together: the count says how many of the arcs are valid, and
    // the log line expected below prints exactly these four.
    record.apTitleArcCount = 4;
    const int32_t arcs[] = {1, 3, 9999, 33};
    std::memcpy(record.apTitle, arcs, sizeof arcs);
    record.tSelectorLength = 2;
    // Byte 0 is not set here; the expected "T selector: 0 1" shows that it is 0 and that a zero
    // byte counts as part of the selector, since the length decides and not a terminator.
    record.tSelector[1] = 1;
    record.aeQualifier = 23;
    // A function-local static runs the initialisation once per process, also when the test is
    // repeated. It is needed here because this test calls iec61850_associate itself with its own
    // record.
    static const int initialised = iec61850_init();
    (void)initialised;
    int index = -1;
    ASSERT_EQ(0, iec61850_associate(&record, &index));
    EXPECT_EQ(0, iec61850_test(index));
    EXPECT_EQ(0, iec61850_release(index));
    // Taken after the release, so that one copy of the log holds the lines of the association, the
    // test and the release.
    const std::string log = daemon.Log();
    EXPECT_NE(std::string::npos, log.find("accosiate params: timeout:1000 provider ip:127.0.0.1 remote ied ip:" + daemon.Ip() + " port:" +
                                          std::to_string(daemon.Port()) + "\n"));
    // The S and P selectors have no bytes, which leaves two spaces after their colons; the text is
    // matched to the character.
    EXPECT_NE(std::string::npos,
              log.find("T selector: 0 1  S selector:  P selector:  AE Invoke: 0, AE Qualifier: 23, AP Invoke: 0, "
                       "AP Title: 1 3 9999 33 \n"));
    EXPECT_NE(std::string::npos, log.find("OK accosiate for ip " + daemon.Ip() + "\n"));
    EXPECT_NE(std::string::npos, log.find("OK test for ip " + daemon.Ip() + "\n"));
    EXPECT_NE(std::string::npos, log.find("OK release for ip " + daemon.Ip() + "\n"));
}

TEST(ProviderConnection, KeepAliveTestTimesOutWithTheAssociationTimeOut) {
    InThreadDaemon daemon;
    Association a(daemon, 1000);
    ASSERT_EQ(0, a.status);
    // The keep-alive test is an identify request to the IED, and the simulator is told to let one
    // of them time out. The first call therefore ends with 12, and the second succeeds on the same
    // index: a time-out does not cost the association.
    daemon.Sim("timeout identify 1");
    EXPECT_EQ(12, iec61850_test(a.index));
    EXPECT_TRUE(daemon.LogHas("ERROR test for ip " + daemon.Ip() + ", status = 12\n"));
    EXPECT_EQ(0, iec61850_test(a.index));
}

TEST_F(ProviderServices, DirectoriesListDevicesNodesAndTheirObjects) {
    EXPECT_EQ((std::vector<std::string>{"LD0", "PROT"}), ServerDirectory(a.index));
    // The names come in text order, which the comparison relies on.
    EXPECT_EQ((std::vector<std::string>{"CSWI1", "GGIO1", "LLN0", "MMXU1", "XCBR1"}), DeviceDirectory(a.index, "LD0"));
    EXPECT_EQ((std::vector<std::string>{"Pos"}), NodeDirectory(a.index, "LD0", "XCBR1", 0, "ST"));
    EXPECT_EQ((std::vector<std::string>{"Hz", "TotW"}), NodeDirectory(a.index, "LD0", "MMXU1", 0, "MX"));
    EXPECT_EQ((std::vector<std::string>{"DS1"}), NodeDirectory(a.index, "LD0", "LLN0", 1, ""));
    EXPECT_EQ((std::vector<std::string>{"brcb01"}), NodeDirectory(a.index, "LD0", "LLN0", 2, ""));
    EXPECT_EQ((std::vector<std::string>{"urcb01"}), NodeDirectory(a.index, "LD0", "LLN0", 3, ""));
    EXPECT_EQ((std::vector<std::string>{"brcbTrips"}), NodeDirectory(a.index, "PROT", "LLN0", 2, ""));
    EXPECT_EQ((std::vector<std::string>{""}), NodeDirectory(a.index, "LD0", "LLN0", 7, ""));  // no GOOSE blocks

    // Data objects without a functional constraint: nothing is taken.
    int more = 7;
    // more starts at 7 and entry at "x", values the service would not give here, so the checks
    // below prove that it wrote both.
    char entry[PROVIDER_NAME_SIZE] = "x";
    EXPECT_EQ(0, iec61850_getLogicalNodeDirectory(a.index, "LD0", "XCBR1", 0, "", &more, entry));
    EXPECT_EQ(0, more);
    EXPECT_STREQ("", entry);
    // Files are not a class of the server directory, nor is 11 one of a logical node.
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_getServerDirectory(a.index, 1, &more, entry));
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_getLogicalNodeDirectory(a.index, "LD0", "XCBR1", 11, "", &more, entry));
    // The number in brackets is the "more" flag of that answer: CSWI1 is the first of five nodes
    // and has 1, Pos is alone and has 0.
    EXPECT_TRUE(daemon.LogHas("OK getLogicalDeviceDirectory " + daemon.Ip() + " LD0/CSWI1(1)\n"));
    EXPECT_TRUE(daemon.LogHas("OK getLogicalNodeDirectory " + daemon.Ip() + " Pos(0)\n"));
    EXPECT_TRUE(daemon.LogHas("OK getServerDirectory " + daemon.Ip() + " LD0(1)\n"));
}

TEST_F(ProviderServices, TwoNodeDirectoriesOfOneDeviceAskTheIedOnce) {
    // Starts the simulator's record of requests, which Requests counts by kind from here on.
    daemon.Sim("record-requests");
    EXPECT_EQ((std::vector<std::string>{"Pos"}), NodeDirectory(a.index, "LD0", "XCBR1", 0, "ST"));
    // The count after the first listing is the yardstick. It is compared, not fixed, because the
    // IED decides how many requests one list takes.
    const int exchanges = daemon.Requests("getnamelist");
    EXPECT_GE(exchanges, 1);  // one listing, continued while the IED says more follow
    EXPECT_EQ((std::vector<std::string>{"Hz", "TotW"}), NodeDirectory(a.index, "LD0", "MMXU1", 0, "MX"));
    EXPECT_EQ((std::vector<std::string>{"CSWI1", "GGIO1", "LLN0", "MMXU1", "XCBR1"}), DeviceDirectory(a.index, "LD0"));
    // The second node and the device directory were both answered from the name list already
    // fetched for LD0, so the count has not moved.
    EXPECT_EQ(exchanges, daemon.Requests("getnamelist"));
    // Another device asks anew.
    EXPECT_EQ((std::vector<std::string>{"Op", "Str"}), NodeDirectory(a.index, "PROT", "PTOC1", 0, "ST"));
    // The kept list belongs to one logical device, so PROT has to cost at least one more request.
    EXPECT_GT(daemon.Requests("getnamelist"), exchanges);
}

// The walk a structure readout makes, each node's data sets and then its blocks, node after
// node, asks the IED for each list once; a data set made or deleted shows in the next listing.
TEST_F(ProviderServices, AWalkOverDataSetsAndBlocksAsksTheIedForEachListOnce) {
    daemon.Sim("record-requests");
    int firstRound = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Taken at the start of round 1, when round 0 is complete, so the number covers exactly
        // one walk over the three nodes.
        if (round == 1) firstRound = daemon.Requests("getnamelist");
        for (const char* node : {"LLN0", "XCBR1", "MMXU1"}) {
            // LLN0 alone holds the data set and the blocks; the other two nodes have to answer
            // with the single empty entry, also without asking the IED again.
            const bool lln0 = std::string(node) == "LLN0";
            EXPECT_EQ((std::vector<std::string>{lln0 ? "DS1" : ""}), NodeDirectory(a.index, "LD0", node, 1, ""));
            EXPECT_EQ((std::vector<std::string>{lln0 ? "brcb01" : ""}), NodeDirectory(a.index, "LD0", node, 2, ""));
            EXPECT_EQ((std::vector<std::string>{lln0 ? "urcb01" : ""}), NodeDirectory(a.index, "LD0", node, 3, ""));
        }
    }
    // The first round fetched both lists (each in as many requests as the IED needs); the
    // others asked nothing.
    EXPECT_GE(firstRound, 2);
    // Has to stand before the data set is created, since the listings after that may ask the IED
    // again.
    EXPECT_EQ(firstRound, daemon.Requests("getnamelist"));
    const char* members[] = {"LD0/XCBR1$ST$Pos", nullptr};
    ASSERT_EQ(0, iec61850_createDataSet(a.index, "LD0/LLN0$Mine", members));
    // The walk above left a kept list without Mine in it. Creating and deleting must therefore
    // both put that list out of use, or these two listings would show the old state.
    EXPECT_EQ((std::vector<std::string>{"DS1", "Mine"}), NodeDirectory(a.index, "LD0", "LLN0", 1, ""));
    ASSERT_EQ(0, iec61850_deleteDataSet(a.index, "LD0/LLN0$Mine"));
    EXPECT_EQ((std::vector<std::string>{"DS1"}), NodeDirectory(a.index, "LD0", "LLN0", 1, ""));
}

TEST(ProviderConnection, NameListPastItsCapFailsAndIsAskedAgain) {
    // The second argument is the cap on the names of one list. The device LD0 has more than 20,
    // while the server's list of two devices fits.
    InThreadDaemon daemon(nullptr, 20);
    Association a(daemon);
    ASSERT_EQ(0, a.status);
    daemon.Sim("record-requests");
    int status = 0;
    DeviceDirectory(a.index, "LD0", &status);
    // -1111 is the status of a list past its cap; it has to be an error, as a cut list would look
    // complete to the caller.
    EXPECT_EQ(-1111, status);
    const int exchanges = daemon.Requests("getnamelist");
    DeviceDirectory(a.index, "LD0", &status);
    EXPECT_EQ(-1111, status);
    // The failed list must not be kept: the second attempt goes to the IED again and does not
    // answer from a partial list.
    EXPECT_GT(daemon.Requests("getnamelist"), exchanges);
    // A list within the cap is kept.
    EXPECT_EQ((std::vector<std::string>{"LD0", "PROT"}), ServerDirectory(a.index));
}

// An IED of 2 000 logical nodes of 30 measured values (over 300 000 names in its logical
// device) is browsed whole: its logical nodes, and the data objects and blocks of nodes at its
// start, middle and end, each listing complete and in the IED's order.
TEST(ProviderConnection, AnIedOfTwoThousandNodesIsBrowsed) {
    TempDir dir;
    const std::string model = dir.Write("large.json", lumox::test::LargeModelText(2000, 30)).string();
    const std::string state = (dir / "state").string();
    std::filesystem::create_directories(state);
    // The factory replaces the daemon's usual client and ignores the options it is given. model
    // and state are captured by value, so the factory does not depend on the locals of this test.
    InThreadDaemon daemon([model, state](const Mms::ClientOptions&) {
        return Mms::CreateSimulatedClient(Mms::SimulatedIedOptions{model, state});
    });
    // The time limit is far above the 1000 used earlier because one listing call has to wait for
    // the whole name list of the device.
    Association a(daemon, 30000);
    ASSERT_EQ(0, a.status);
    // Like Listing, but with a bound of 5000, enough for the 2001 nodes, and with each status
    // expected to be 0. A failure is reported with the number of entries reached.
    const auto all = [&](auto ask) {
        std::vector<std::string> entries;
        for (int more = 1, i = 0; more == 1 && i < 5000; ++i) {
            char entry[PROVIDER_NAME_SIZE] = "x";
            // Cleared before each call, so a service that leaves the flag alone ends the loop and
            // does not repeat it.
            more = 0;
            const int status = ask(&more, entry);
            EXPECT_EQ(0, status) << entries.size();
            if (status != 0) break;
            entries.push_back(entry);
        }
        return entries;
    };
    const std::vector<std::string> nodes =
        all([&](int* more, char* entry) { return iec61850_getLogicalDeviceDirectory(a.index, "LD0", more, entry); });
    // The 2000 GGIO nodes and LLN0. In text order GGIO1 is first, followed by GGIO10 and GGIO100,
    // and LLN0 is last because 'L' comes after 'G'.
    ASSERT_EQ(2001u, nodes.size());
    EXPECT_EQ("GGIO1", nodes.front());
    EXPECT_EQ("LLN0", nodes.back());
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));

    std::vector<std::string> objects;
    for (int o = 1; o <= 30; ++o) objects.push_back("AnIn" + std::to_string(o));
    // The names are compared in text order, where AnIn10 comes before AnIn2, so the list built by
    // number has to be sorted first.
    std::sort(objects.begin(), objects.end());
    // The nodes are picked so that one name is the start of another: GGIO1 also begins GGIO1000,
    // and GGIO2 begins GGIO2000. A match on the beginning alone would mix in other nodes. GGIO2001
    // is one past the last node and gives the empty entry, not an error, as does GGIO999 for a
    // constraint it has no objects under.
    const struct {
        const char* node;
        int acsiClass;
        const char* fc;
        std::vector<std::string> entries;
    } cases[] = {
        {"GGIO1", 0, "MX", objects},    {"GGIO1000", 0, "MX", objects}, {"GGIO2000", 0, "MX", objects},
        {"GGIO999", 0, "ST", {""}},     {"GGIO2001", 0, "MX", {""}},    {"LLN0", 0, "ST", {"Mod"}},
        {"LLN0", 1, "", {"DS1"}},       {"LLN0", 2, "", {"brcb01"}},    {"GGIO1500", 2, "", {""}},
        {"GGIO2", 0, "MX", objects},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entries, all([&](int* more, char* entry) {
                      return iec61850_getLogicalNodeDirectory(a.index, "LD0", c.node, c.acsiClass, c.fc, more, entry);
                  })) << c.node << " " << c.acsiClass << " " << c.fc;
    const std::vector<std::string> members = all(
        [&](int* more, char* entry) { return iec61850_getDataSetDirectory(a.index, "LD0", "LLN0", "DS1", more, entry); });
    // Members keep the order of the data set. In text order a member of GGIO99 would come after
    // one of GGIO200.
    ASSERT_EQ(200u, members.size());
    EXPECT_EQ("LD0/GGIO200$MX$AnIn1$mag$f", members.back());
}

TEST_F(ProviderServices, ValuesAreReadAndWrittenAsTexts) {
    int status = -1;
    // Reading the structure mag gives its value in braces, while reading the leaf mag$f below
    // gives the bare value. The leading f marks a floating-point number, here 50.
    EXPECT_EQ("{f5e+01}", Value(a.index, "LD0", "MMXU1", "MX", "Hz", "mag", &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("f5e+01", Value(a.index, "LD0", "MMXU1", "MX", "Hz$mag$f", "", &status));

    // The parts of the name, in their order.
    const struct {
        const char *ld, *ln, *fc, *ref;
        int status;
    } missing[] = {{"", "MMXU1", "MX", "Hz", -3000}, {"LD0", "", "MX", "Hz", -4000}, {"LD0", "MMXU1", "", "Hz", -5000},
                   {"LD0", "MMXU1", "MX", "", -6000}};
    // Each missing part has a status of its own, from -3000 for the device to -6000 for the
    // reference. The text has to be emptied too: "unchanged" would mean an old buffer was passed
    // on.
    for (const auto& m : missing) {
        EXPECT_EQ("", Value(a.index, m.ld, m.ln, m.fc, m.ref, "", &status));
        EXPECT_EQ(m.status, status);
    }

    // Writes: an empty value reads; refused writes give the access error.
    char value[PROVIDER_TEXT_SIZE] = "+500";
    // The buffer is input and output at once: it carries the new value in and comes back empty
    // when the write succeeded. Whoever needs the value afterwards has to keep a copy.
    EXPECT_EQ(0, iec61850_setDataValues(a.index, "LD0", "MMXU1", "CF", "TotW", "db", value));
    EXPECT_STREQ("", value);
    EXPECT_EQ("+500", Value(a.index, "LD0", "MMXU1", "CF", "TotW", "db"));
    value[0] = '\0';
    // With an empty text the same call reads, and the buffer comes back with the +500 written
    // above.
    EXPECT_EQ(0, iec61850_setDataValues(a.index, "LD0", "MMXU1", "CF", "TotW", "db", value));
    EXPECT_STREQ("+500", value);
    std::strcpy(value, "f1.5");
    // Measured values are not writable on this IED. A refused write gives -801 and a refused read
    // -800, with the reason as text in the buffer.
    EXPECT_EQ(-801, iec61850_setDataValues(a.index, "LD0", "MMXU1", "MX", "Hz", "mag$f", value));
    EXPECT_STREQ("error, 3(object-access-denied)", value);
    // The buffer now holds the error text of the last call, so it has to be filled anew before
    // each write.
    std::strcpy(value, "12a");
    EXPECT_EQ(8, iec61850_setDataValues(a.index, "LD0", "MMXU1", "CF", "TotW", "db", value));  // not a value text
    // The log shows how the parts are joined into one name: device, '/', node, then constraint,
    // reference and second reference, each after a '$'.
    EXPECT_TRUE(daemon.LogHas(" setDataValue for ip " + daemon.Ip() + ", status = 0, LD0/MMXU1$CF$TotW$db = +500\n"));
    EXPECT_TRUE(daemon.LogHas("mms_tmw_readWrite ld=LD0 ln=MMXU1 fc=MX data=Hz da=mag\n"));

    // The simulator is told to refuse this one name with access error 2, a reason the model itself
    // would not give for a readable value.
    daemon.Sim("access-error 'LD0/MMXU1$MX$Hz$mag$f' 2 1");
    EXPECT_EQ("error, 2(temporarily-unavailable)", Value(a.index, "LD0", "MMXU1", "MX", "Hz$mag$f", "", &status));
    EXPECT_EQ(-800, status);
    // A name the IED does not know gives the same -800 as the refusal above; just the text tells
    // the two apart.
    EXPECT_EQ("error, 10(object-non-existent)", Value(a.index, "LD0", "MMXU1", "MX", "Nothing", "", &status));
    EXPECT_EQ(-800, status);
}

TEST_F(ProviderServices, DataDefinitionStartsWithTheDeletableLine) {
    char text[PROVIDER_TEXT_SIZE] = "";
    ASSERT_EQ(0, iec61850_getDataDefinition(a.index, "LD0", "MMXU1", "CF", "TotW", "", text));
    // The type description follows the deletable line, and each line ends in a newline, including
    // the last. Under CF, TotW has the single component db.
    EXPECT_STREQ("deletable:no\ntype struc {\ncomps {\nname db,\ntype unsigned 32\n}\n}\n", text);
    EXPECT_TRUE(daemon.LogHas("getDataDefinition request\n"));
    EXPECT_TRUE(daemon.LogHas("OK getDataDefinition for ip " + daemon.Ip() + "\n"));
    // An unknown object fails the definition service as a whole with 16, unlike a read of values,
    // where the failure is an access error with a text.
    EXPECT_EQ(16, iec61850_getDataDefinition(a.index, "LD0", "MMXU1", "CF", "Nothing", "", text));
}

TEST_F(ProviderServices, DataSetsAreCreatedListedAndDeleted) {
    // The list has no count; the closing null pointer ends it, and without it the call would read
    // past the array.
    const char* members[] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$Hz", nullptr};
    EXPECT_EQ(0, iec61850_createDataSet(a.index, "LD0/LLN0$Mine", members));
    // A name starting with '@' lives in the association and needs no logical device, so the check
    // that gives -3000 below does not apply to it.
    EXPECT_EQ(0, iec61850_createDataSet(a.index, "@Temp", members));
    // The members come back in the order they were given, with XCBR1 before MMXU1, not sorted like
    // the names of a directory.
    EXPECT_EQ((std::vector<std::string>{"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$Hz"}), DataSetDirectory(a.index, "LD0", "LLN0", "Mine"));
    EXPECT_EQ((std::vector<std::string>{"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$Hz"}), DataSetDirectory(a.index, "", "", "@Temp"));
    EXPECT_EQ(0, iec61850_deleteDataSet(a.index, "LD0/LLN0$Mine"));
    EXPECT_EQ(-1001, iec61850_deleteDataSet(a.index, "LD0/LLN0$Mine"));  // the IED knows it no more
    EXPECT_EQ(-1001, iec61850_deleteDataSet(a.index, "LD0/LLN0$DS1"));   // the model's own is not deletable
    int status = 0;
    DataSetDirectory(a.index, "LD0", "LLN0", "Mine", &status);
    // Listing a data set that is gone fails with 16, while deleting it gives -1001.
    EXPECT_EQ(16, status);

    const char* local[] = {"XCBR1$ST$Pos", nullptr};
    // A member without its device is refused with -6000, while a data set name without one, in the
    // next two calls, gives -3000.
    EXPECT_EQ(-6000, iec61850_createDataSet(a.index, "LD0/LLN0$Bad", local));
    EXPECT_EQ(-3000, iec61850_createDataSet(a.index, "LLN0$NoDevice", members));
    EXPECT_EQ(-3000, iec61850_deleteDataSet(a.index, "NoDevice"));
    EXPECT_TRUE(daemon.LogHas("createDataSet dsMemberRef[1] = LD0/MMXU1$MX$Hz\n"));
    EXPECT_TRUE(daemon.LogHas("ERROR deleteDataSet for ip " + daemon.Ip() + ", status = -1001\n"));
}

TEST_F(ProviderServices, FileListingContinuesFromItsQueue) {
    // The IED answers two entries at a time; the listing goes on after them.
    std::vector<std::string> root;
    int more = 1;
    char entry[PROVIDER_FILE_ENTRY_SIZE];
    // An empty path lists the root directory, and more = 1 says that entries are left in the
    // daemon's queue.
    ASSERT_EQ(0, iec61850_getFileAttributeValues(a.index, "", entry, &more));
    root.push_back(entry);
    EXPECT_EQ(1, more);
    // A new path while the earlier listing is not through: its next entry.
    while (more == 1) {
        // The path given here is passed over as long as the queue has entries. If it counted,
        // log.txt could not turn up in the result below. A caller therefore has to read a listing
        // to its end before asking for another path.
        ASSERT_EQ(0, iec61850_getFileAttributeValues(a.index, "COMTRADE/", entry, &more));
        root.push_back(entry);
    }
    // An entry is the path from the root, the size in bytes and a third text, joined by commas.
    // The files of COMTRADE are listed by their own paths, with no entry for the directory itself.
    EXPECT_EQ((std::vector<std::string>{"COMTRADE/fault1.cfg,10,unknown coding", "COMTRADE/fault1.dat,100000,unknown coding",
                                        "log.txt,8,unknown coding"}),
              root);
    // Now the path counts.
    ASSERT_EQ(0, iec61850_getFileAttributeValues(a.index, "log.txt", entry, &more));
    // A path may also name a single file, which gives its one entry with nothing more to follow.
    EXPECT_STREQ("log.txt,8,unknown coding", entry);
    EXPECT_EQ(0, more);
    EXPECT_EQ(16, iec61850_getFileAttributeValues(a.index, "missing/", entry, &more));
    // This line proves that later entries came from the queue; the next one belongs to the call
    // with the empty path.
    EXPECT_TRUE(daemon.LogHas("FILEIO, getFileDirectory: reading from buffer\n"));
    EXPECT_TRUE(daemon.LogHas("FILEIO, getFileDirectory: reading root directory content\n"));
}

TEST_F(ProviderServices, FilesAreFetchedWholeAndDeleted) {
    // Sixteen bytes more than the file, filled with 'x', so a write past the announced size can be
    // seen at content[100000].
    std::vector<char> content(100000 + 16, 'x');
    // The size of the caller's buffer is passed as decimal text. It is the limit the daemon
    // compares the file's size with.
    ASSERT_EQ(0, iec61850_getFile(a.index, "COMTRADE/fault1.dat", "100000", content.data()));
    // The simulator serves files from its state directory, so the bytes fetched are compared with
    // the file on disk.
    const std::string expected = TempDir::Read(daemon.State() + "/files/COMTRADE/fault1.dat");
    ASSERT_EQ(100000u, expected.size());
    EXPECT_EQ(expected, std::string(content.data(), 100000));
    EXPECT_EQ('x', content[100000]);

    // A larger size than the file: the rest is zero.
    char small[16];
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(0, iec61850_getFile(a.index, "log.txt", "12", small));
    // log.txt has 8 bytes, so a size of 12 leaves four zeros. Both strings are built with an
    // explicit length, because a plain literal would end at the first zero and the padding would
    // go unchecked.
    EXPECT_EQ(std::string("started\n\0\0\0\0", 12), std::string(small, 12));
    // A smaller size than the file, a missing file, an empty name.
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_getFile(a.index, "log.txt", "7", small));
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_getFile(a.index, "nothing.txt", "10", small));
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_getFile(a.index, "", "10", small));
    // Seven bytes asked for against eight in the file: the call is refused and does not deliver a
    // cut file.
    EXPECT_TRUE(daemon.LogHas("FILEIO, fileOpen: error, cObj->userSize(7) < fileSize(8)\n"));
    // The connection is still in step.
    EXPECT_EQ(0, iec61850_deleteFile(a.index, "log.txt"));
    // The second deletion fails with the IED's 16, which shows that the first one really removed
    // the file. An empty name is refused as an argument error instead.
    EXPECT_EQ(16, iec61850_deleteFile(a.index, "log.txt"));
    EXPECT_EQ(ERROR_SERVICE_ARGUMENT, iec61850_deleteFile(a.index, ""));
    EXPECT_TRUE(daemon.LogHas("OK deleteFile for ip " + daemon.Ip() + "\n"));
}

TEST_F(ProviderServices, UtcTimeQualityFollowsTheFlagFile) {
    char time[PROVIDER_TIME_SIZE] = "";
    ASSERT_EQ(0, iec61850_getUtcTime(a.index, time));
    // The last 12 characters are the comma, the eight quality bits in square brackets and the
    // closing parenthesis.
    EXPECT_EQ(",[10001010])", std::string(time).substr(std::strlen(time) - 12)) << time;
    // The file is empty, so its presence alone changes the quality. The daemon has to look for it
    // on each request, as the change shows without a new association.
    daemon.Dir().Write("ntp_invalid", "");
    ASSERT_EQ(0, iec61850_getUtcTime(a.index, time));
    EXPECT_EQ(",[00100000])", std::string(time).substr(std::strlen(time) - 12)) << time;
    // Month/day/year of today.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Converted as UTC because the daemon's text is UTC; local time could give another day.
    gmtime_r(&now, &utc);
    char today[16];
    std::strftime(today, sizeof today, "%m/%d/%Y", &utc);
    // Skips the two characters "(u" and compares the ten of the date.
    EXPECT_EQ(0, std::strncmp(time + 2, today, 10)) << time;
}

TEST_F(ProviderServices, MmsReadAndWriteByName) {
    const char* components[] = {"RptID", "DatSet", "ConfRev", nullptr};
    char text[PROVIDER_NAME_SIZE] = "";
    ASSERT_EQ(0, mms_read(a.index, "LD0/LLN0$BR$brcb01", components, text));
    // The values are joined by commas in the order the components were asked for, strings in
    // double quotes.
    EXPECT_STREQ("\"brcb01\",\"LD0/LLN0$DS1\",+1", text);
    const char* missing[] = {"RptID", "Nothing", nullptr};
    // One unknown component fails the whole read: the text holds its error and not the value of
    // RptID.
    EXPECT_EQ(-800, mms_read(a.index, "LD0/LLN0$BR$brcb01", missing, text));
    EXPECT_STREQ("error, 10(object-non-existent)", text);
    EXPECT_EQ(-9002, mms_read(a.index, "LLN0$BR$brcb01", components, text));

    const char* writes[] = {"IntgPd", "ConfRev", nullptr};
    char v1[PROVIDER_NAME_SIZE] = "+2000", v2[PROVIDER_NAME_SIZE] = "+5";
    char* values[] = {v1, v2};
    char r1[PROVIDER_TEXT_SIZE] = "x", r2[PROVIDER_TEXT_SIZE] = "x";
    char* results[] = {r1, r2};
    // The returned status is that of the first variable. ConfRev is refused, yet the call gives 0,
    // so a caller has to look at each entry of results.
    EXPECT_EQ(0, mms_write(a.index, "LD0/LLN0$BR$brcb01", writes, values, results));
    EXPECT_STREQ("", r1);
    EXPECT_STREQ("error, 3(object-access-denied)", r2);
    const char* first[] = {"ConfRev", "IntgPd", nullptr};
    std::strcpy(v1, "+5");
    std::strcpy(v2, "+3000");
    // With the order turned round, the refused ConfRev is first and its -801 becomes the status of
    // the call. Its text goes back into the first value buffer, so v1 no longer holds "+5".
    EXPECT_EQ(-801, mms_write(a.index, "LD0/LLN0$BR$brcb01", first, values, results));
    EXPECT_STREQ("error, 3(object-access-denied)", v1);  // the first variable's text
    EXPECT_STREQ("", r2);
    const char* both[] = {"IntgPd", nullptr};
    ASSERT_EQ(0, mms_read(a.index, "LD0/LLN0$BR$brcb01", both, text));
    // Reads the IED again to show that IntgPd was written although the variable before it was
    // refused: a refusal does not stop the writes after it.
    EXPECT_STREQ("+3000", text);
    EXPECT_TRUE(daemon.LogHas("mms_write refValue[1] = +3000\n"));
    EXPECT_TRUE(daemon.LogHas("mms_write return value -801: error, 3(object-access-denied)\n"));
}
