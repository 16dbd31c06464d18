// The IEC 61850 client learning its IED against a scripted library: discovery and the
// configured report controls one request per run, their failure paths, the IED check, the
// pairing of blocks with data sets, the objects of the setup, and a lost exchange while the
// objects are checked or a block is enabled.
#include "ClientDoubles.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::ClientHandle;
using lumox::test::ClientSetupText;
using lumox::test::ClientUnderTest;
using lumox::test::FakeIed;
using lumox::test::FakeProviderApi;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::kClientLog;

// Two logical devices with a buffered and an unbuffered block over DS1 and a buffered block over
// Trips.
void TwoDevices(FakeIed& ied) {
    // A key names the kind of listing and what it is asked of: "LN:LD0" is the node list of LD0,
    // "BR:LD0/LLN0" the buffered blocks of that node, "MEMBERS:LD0/LLN0$DS1" the members of that
    // data set. Nodes such as LD0/XCBR1 have no entry for data sets or blocks; the client still
    // asks once for each kind and gets nothing.
    ied.listings["LD"] = {"LD0", "PROT"};
    ied.listings["LN:LD0"] = {"LLN0", "XCBR1", "MMXU1"};
    ied.listings["LN:PROT"] = {"LLN0", "PTOC1"};
    ied.listings["DS:LD0/LLN0"] = {"DS1"};
    ied.listings["DS:PROT/LLN0"] = {"Trips"};
    ied.listings["BR:LD0/LLN0"] = {"brcb01"};
    ied.listings["RP:LD0/LLN0"] = {"urcb01"};
    ied.listings["BR:PROT/LLN0"] = {"brcbTrips"};
    ied.listings["MEMBERS:LD0/LLN0$DS1"] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW"};
    ied.listings["MEMBERS:PROT/LLN0$Trips"] = {"PROT/PTOC1$ST$Op"};
    // RptEna "F" leaves the blocks free to be enabled. A test that wants a block held by another
    // client overwrites this value with "T" after calling TwoDevices.
    for (const char* rcb : {"LD0/LLN0$BR$brcb01", "LD0/LLN0$RP$urcb01", "PROT/LLN0$BR$brcbTrips"}) {
        ied.rcbValues[std::string(rcb) + "$RptEna"] = "F";
        ied.rcbValues[std::string(rcb) + "$ConfRev"] = "+1";
    }
    // The inner quotes belong to the value: the client keeps the text as read, so the tests
    // compare datSet with the quotes included. Two blocks name DS1 on purpose, to show one data
    // set shared by a buffered and an unbuffered block.
    ied.rcbValues["LD0/LLN0$BR$brcb01$DatSet"] = "\"LD0/LLN0$DS1\"";
    ied.rcbValues["LD0/LLN0$RP$urcb01$DatSet"] = "\"LD0/LLN0$DS1\"";
    ied.rcbValues["PROT/LLN0$BR$brcbTrips$DatSet"] = "\"PROT/LLN0$Trips\"";
}

// Builds one configured entry. IEDSettings is fixed to "false", which makes the client write the
// block's settings itself (writeSettings is true in the record); further attributes go in through
// more.
std::string ReportControl(const std::string& path, const std::string& datSetPath, const std::string& more = "") {
    return "<ReportControl path=\"" + path + "\" datSetPath=\"" + datSetPath + "\" IEDSettings=\"false\" " + more + "/>";
}

// The setup's objects and the client's links to them: two DI (one the IED does not have), an
// AI, a CN, a DO and an AO.
void WithObjects(ClientSetupText& setup) {
    // The Address here is the object's own number in the setup; the IED reference stands in the
    // link that has the same type and oldId. An object added to one list needs its partner in the
    // other.
    setup.objects =
        "<Object type=\"DI\" id=\"DI_pos\" oldId=\"0\"><Address>0</Address></Object>"
        "<Object type=\"DI\" id=\"DI_gone\" oldId=\"1\"><Address>1</Address></Object>"
        "<Object type=\"AI\" id=\"AI_totw\" oldId=\"2\"><Address>2</Address></Object>"
        "<Object type=\"CN\" id=\"CN_db\" oldId=\"3\"><Address>3</Address></Object>"
        "<Object type=\"DO\" id=\"DO_pos\" oldId=\"4\"><Address>4</Address></Object>"
        "<Object type=\"AO\" id=\"AO_str\" oldId=\"5\"><Address>5</Address></Object>";
    // The links cover the forms a reference can take. Text after the semicolon becomes the suffix,
    // so "LD0/XCBR1$ST$Pos$stVal;$q" gives the reference up to stVal and the suffix "$q". The
    // index attribute counts from 1 and is kept from 0: "3" becomes 2, "1" becomes 0, and a link
    // without one also gets 0.
    setup.links =
        "<Object type=\"DI\" id=\"L_pos\" oldId=\"0\"><Address index=\"3\">LD0/XCBR1$ST$Pos$stVal;$q</Address></Object>"
        "<Object type=\"DI\" id=\"L_gone\" oldId=\"1\"><Address>LD0/GGIO9$ST$Ind1$stVal</Address></Object>"
        "<Object type=\"AI\" id=\"L_totw\" oldId=\"2\"><Address index=\"1\">LD0/MMXU1$MX$TotW$mag$f</Address>"
        "<Filter class=\"Scale\"><Min>-500</Min><Max>500</Max></Filter></Object>"
        "<Object type=\"CN\" id=\"L_db\" oldId=\"3\"><Address>LD0/MMXU1$CF$TotW$db</Address></Object>"
        "<Object type=\"DO\" id=\"L_do\" oldId=\"4\"><Address index=\"2\">LD0/XCBR1$CO$Pos</Address>"
        "<SubType>Double</SubType><Iec61850><ctlModel>sbo-with-normal-security</ctlModel></Iec61850></Object>"
        "<Object type=\"AO\" id=\"L_ao\" oldId=\"5\"><Address>PROT/PTOC1$SP$StrVal$setMag$f</Address>"
        "<Iec61850><ctlModel>Direct-with-normal-security</ctlModel></Iec61850></Object>";
}

// Runs a client against a scripted provider library, one state run at a time. A test fills
// api->ied with what the IED answers, drives the client with RunUntil or RunCurrentState, and then
// checks its state, its lists, the recorded calls and the log. GoogleTest builds a new fixture for
// each test, so scripts and recorded calls do not carry over.
class ClientModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library is initialised by the client itself; no daemon is looked for.
        Gateway::System::Settings::Instance().Set("iec61850.external-provider", boost::any(true));
        // This is the reference behind L_gone. It matters in the tests that call WithObjects,
        // where it is the one input the IED refuses.
        api->ied.unknownReferences.insert("LD0/GGIO9$ST$Ind1$stVal");
    }
    // The settings are one instance for the whole process, so the entry has to go again or later
    // tests would run with it.
    void TearDown() override { Gateway::System::Settings::Instance().Erase("iec61850.external-provider"); }

    // Clients made in one test share the same api: a second client sees the script as changed so
    // far, and its calls are added to the same record. Call ClearCalls first where counts should
    // cover one client or one association.
    ClientHandle Make(const ClientSetupText& setup = {}) {
        return ClientHandle(std::make_unique<ClientUnderTest>(setup, api, providers.control));
    }
    // Runs states up to the first run of the conf state (after the association).
    static void Associated(ClientHandle& client) {
        // RunUntil stops on reaching Associate, before that state has run; the extra run makes the
        // association. The state that follows depends on the setup: ConfFromNetwork without
        // ReportControl entries, ConfFromNetworkOnlyDataSetMembers with them, InitObjects in web
        // server mode.
        client.RunUntil(Associate);
        client->RunCurrentState();
    }

    // Shared with the clients so that a test can change the script or inject a status while a
    // client is running.
    std::shared_ptr<FakeProviderApi> api = std::make_shared<FakeProviderApi>();
    FakeProviders providers;
};

// Fixes the exact order of requests in a discovery, and the order of the blocks that come out of
// it.
TEST_F(ClientModelTest, DiscoveryMakesOneRequestPerRunAndListsEveryPairedBlock) {
    TwoDevices(api->ied);
    LogCapture log(kClientLog);
    auto client = Make();
    Associated(client);
    ASSERT_EQ(client->GetClientState(), ConfFromNetwork);
    // Drops the calls made up to the association, so that the list compared below starts with the
    // first discovery request.
    api->ClearCalls();
    int runs = 0;
    // The bound of 100 runs turns a discovery that gets stuck into a failed check instead of an
    // endless loop; the expected list has 30 requests.
    while (client->GetClientState() == ConfFromNetwork && runs < 100) {
        // The difference between the two sizes is what this one run asked for. More than one
        // request would keep the caller of the state waiting for several answers in a row.
        const std::size_t before = api->Calls().size();
        client->RunCurrentState();
        EXPECT_LE(api->Calls().size() - before, 1u) << "run " << runs;
        ++runs;
    }
    EXPECT_EQ(client->GetClientState(), InitObjects);
    const std::vector<std::string> calls = api->Calls();
    // A listing hands out one name per request, so LD0's three nodes take three calls, while an
    // empty listing still costs one. The walk goes kind by kind over the five nodes: data sets,
    // buffered blocks and their DatSet, unbuffered blocks and theirs, then members. DS1's two
    // members are fetched once although two blocks use it. The two "list LD" at the end are the
    // closing request, which reads the device list again.
    const std::vector<std::string> expected = {
        "list LD", "list LD", "list LN:LD0", "list LN:LD0", "list LN:LD0", "list LN:PROT", "list LN:PROT",
        "list DS:LD0/LLN0", "list DS:LD0/XCBR1", "list DS:LD0/MMXU1", "list DS:PROT/LLN0", "list DS:PROT/PTOC1",
        "list BR:LD0/LLN0", "list BR:LD0/XCBR1", "list BR:LD0/MMXU1", "list BR:PROT/LLN0", "list BR:PROT/PTOC1",
        "rcb LD0/LLN0$BR$brcb01$DatSet", "rcb PROT/LLN0$BR$brcbTrips$DatSet",
        "list RP:LD0/LLN0", "list RP:LD0/XCBR1", "list RP:LD0/MMXU1", "list RP:PROT/LLN0", "list RP:PROT/PTOC1",
        "rcb LD0/LLN0$RP$urcb01$DatSet",
        "list MEMBERS:LD0/LLN0$DS1", "list MEMBERS:LD0/LLN0$DS1", "list MEMBERS:PROT/LLN0$Trips",
        "list LD", "list LD"};
    EXPECT_EQ(calls, expected);
    for (const char* line : {"loading configuration from network, fetching logical devices", "fetching logical node",
                             "fetching logical node data set", "fetching logical node BRCB",
                             "fetching logical node BRCB values", "fetching logical node URCB",
                             "fetching logical node URCB values", "LD=LD0 LN=LLN0 brcb=brcb01 DataSet=\"LD0/LLN0$DS1\"",
                             "LD=LD0 LN=LLN0 urcb=urcb01 DataSet=\"LD0/LLN0$DS1\"",
                             "GetDataSetDirectory LD=LD0 LN=LLN0 DataSet=DS1 member=LD0/MMXU1$MX$TotW"})
        EXPECT_EQ(log.CountExactly(line, "INFO"), 1u) << line;
    EXPECT_EQ(log.CountExactly("LD=PROT LN=PTOC1", "TRACE"), 1u);
    EXPECT_EQ(log.CountExactly("LD=PROT LN=LLN0 DataSet=Trips", "TRACE"), 1u);

    client->RunCurrentState();  // InitObjects: nothing linked
    client->RunCurrentState();  // FilterConf
    EXPECT_EQ(client->GetClientState(), StartWork);
    // The model is dropped once the blocks have been taken over into the client's own list. A test
    // that wants to look into the model must do so before FilterConf has run.
    EXPECT_EQ(client->GetIedModel(), nullptr);
    const auto& rcbs = client->GetServerRcbs();
    ASSERT_EQ(rcbs.size(), 3u);
    // The list follows the model, device by device and node by node, not the order of the
    // requests: urcb01 was read after brcbTrips but stands before it, because it belongs to LD0.
    EXPECT_EQ(RcbText(rcbs[0]), "LD0/LLN0$BR$brcb01");
    EXPECT_EQ(RcbText(rcbs[1]), "LD0/LLN0$RP$urcb01");
    EXPECT_EQ(RcbText(rcbs[2]), "PROT/LLN0$BR$brcbTrips");
    EXPECT_EQ(rcbs[0].datSet, "\"LD0/LLN0$DS1\"");
    EXPECT_EQ(rcbs[0].members, (std::vector<std::string>{"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW"}));
    EXPECT_EQ(rcbs[2].dsLd + "/" + rcbs[2].dsLn + "$" + rcbs[2].dsName, "PROT/LLN0$Trips");
    // Discovered blocks are not configured ones: the client enables them as the IED has them and
    // writes no settings.
    for (const auto& rcb : rcbs) {
        EXPECT_EQ(rcb.configured, 0);
        EXPECT_FALSE(rcb.writeSettings);
        EXPECT_TRUE(rcb.inSequence);
    }
    EXPECT_EQ(log.CountExactly("found report=LD0/LLN0.urcb01,DATA-SET=\"LD0/LLN0$DS1\"", "INFO"), 1u);
    // Twice, once for each block paired with DS1, although the members were requested a single
    // time.
    EXPECT_EQ(log.CountExactly("\"LD0/LLN0$DS1\" member=LD0/XCBR1$ST$Pos", "INFO"), 2u);
    EXPECT_EQ(log.CountExactly("Enable 3 RCB's", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("DATA-SET=\"PROT/LLN0$Trips\" members=1 rptId=<not-yet-set>", "TRACE"), 1u);
}

// With no devices listed there is nothing to walk, but the closing request is still made: one
// "list LD" finds the list empty and a second one closes the discovery.
TEST_F(ClientModelTest, AnEmptyServerDirectoryStillRunsTheClosingRequest) {
    LogCapture log(kClientLog);
    auto client = Make();
    Associated(client);
    ASSERT_TRUE(client.RunUntil(InitObjects));
    // The model exists at this point and holds no devices. It can be read here because InitObjects
    // and FilterConf have not run yet.
    EXPECT_EQ(client->GetIedModel()->devices.size(), 0u);
    EXPECT_EQ(api->CountCalls("list LD"), 2u);
    ASSERT_TRUE(client.RunUntil(StartWork));
    EXPECT_TRUE(client->GetServerRcbs().empty());
    EXPECT_EQ(log.CountExactly("No BRCB's to enable, or client configured RCB's no working. Connection idle", "INFO"), 1u);
}

// Tells apart two failures of the same request: a status that costs one data set its members, and
// the time-out that ends the association.
TEST_F(ClientModelTest, MemberDirectoryFailures) {
    TwoDevices(api->ied);
    // Another status: the data set stays without members and the walk goes on.
    api->ied.failures["MEMBERS:LD0/LLN0$DS1"] = 16;
    LogCapture log(kClientLog);
    auto client = Make();
    Associated(client);
    ASSERT_TRUE(client.RunUntil(StartWork));
    EXPECT_EQ(log.CountExactly("GetDataSetDirectory LD=LD0 LN=LLN0 DataSet=DS1 no members ?", "INFO"), 1u);
    ASSERT_EQ(client->GetServerRcbs().size(), 3u);
    // The block stays in the list without members, and brcbTrips, whose data set comes later in
    // the walk, still gets its one member.
    EXPECT_TRUE(client->GetServerRcbs()[0].members.empty());
    EXPECT_EQ(client->GetServerRcbs()[2].members.size(), 1u);

    // The IED's time-out (12): release, and the next association starts afresh.
    api->ied.failures["MEMBERS:LD0/LLN0$DS1"] = 12;
    // A new client, since the first one has already finished learning its IED. The failure entry
    // holds for every request with that key until the script is changed.
    auto timedOut = Make();
    Associated(timedOut);
    ASSERT_TRUE(timedOut.RunUntil(Release));
    EXPECT_EQ(timedOut->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(timedOut->GetIedModel(), nullptr);
    EXPECT_EQ(log.CountExactly("iec61850_x() failed, in mode legacy with status=MMS_CLIENT_TIMED_OUT state=8", "ERROR"), 1u);
    // Without this the next association would run into the same time-out at the same step.
    api->ied.failures.clear();
    api->ClearCalls();
    ASSERT_TRUE(timedOut.RunUntil(StartWork));
    EXPECT_EQ(api->CountCalls("release"), 1u);
    EXPECT_EQ(api->CountCalls("associate"), 1u);
    // Two requests read LD0 and PROT at the start and two more are the closing request. A client
    // that had resumed at the member step would show just the last two.
    EXPECT_EQ(api->CountCalls("list LD"), 4u) << "the model learnt again from its first step";
    EXPECT_EQ(timedOut->GetServerRcbs().size(), 3u);
}

// A model complete in memory is not used when the closing request fails: the client drops it and
// learns everything again after the next association.
TEST_F(ClientModelTest, AFailedClosingRequestReleasesAlthoughTheModelIsComplete) {
    TwoDevices(api->ied);
    LogCapture log(kClientLog);
    auto client = Make();
    Associated(client);
    ASSERT_TRUE(client.RunUntil(ConfFromNetwork));
    // Step 9 is the closing request. The loop stops before it runs, so that the injected status
    // meets this "list LD" and not those at the start of the discovery.
    for (int i = 0; i < 100 && client->GetConfStep() != 9; ++i) client->RunCurrentState();
    ASSERT_EQ(client->GetConfStep(), 9);
    api->Inject("list LD", ERROR_READ_CONF);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(client->GetIedModel(), nullptr);
    EXPECT_EQ(log.CountExactly("iec61850_x() failed, in mode legacy with status=ERROR_READ_CONF state=9", "ERROR"), 1u);
}

// Covers how paths are taken apart and which records they give. Of the twelve entries the first
// seven leave nothing in the model; the other five make six device records.
TEST_F(ClientModelTest, ConfiguredEntriesBecomeRecordsAsWritten) {
    TwoDevices(api->ied);
    // A block the script gives no RptEna value counts as not found, which is what happens to
    // "missing". These four, like the blocks of TwoDevices, must exist so that their entries reach
    // the model.
    for (const char* rcb : {"LD0/LLN0$RP$x$BR$brcb01", "LD0/LLN0$BR$brcb02", "LD0/LLN0$BR$brcb03", "LD0/LLN0$BR$brcb04"})
        api->ied.rcbValues[std::string(rcb) + "$RptEna"] = "F";
    ClientSetupText setup;
    // Needed for the entry whose node comes out as "LLN0$RP$x": the IED lists no such node, so the
    // check would leave the block out.
    setup.comment = "IED no-ied-check";
    // The refused entries come first, each with its own mistake: no slash in the block path, an
    // unknown FC, no slash or no $ in the data set path, a block the IED lacks, and empty data set
    // names. The accepted ones then try a path with two FC parts, an '@' data set, and data sets
    // in another device, in another node and in the block's own node.
    setup.protocolInside =
        ReportControl("LD0LLN0$BR$x", "LD0/LLN0$DS1") + ReportControl("LD0/LLN0$XX$x", "LD0/LLN0$DS1") +
        ReportControl("LD0/LLN0$BR$brcb01", "LD0LLN0") + ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0") +
        ReportControl("LD0/LLN0$BR$missing", "LD0/LLN0$DS1") + ReportControl("LD0/LLN0$BR$missing", "LD0/LLN0$") +
        ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$") +
        ReportControl("LD0/LLN0$RP$x$BR$brcb01", "LD0/LLN0$DS1",
                      "dataChange=\"true\" qualityChange=\"false\" integrityPeriod=\"5000\" createDataSet=\"true\"") +
        ReportControl("LD0/LLN0$RP$urcb01", "@Mine") + ReportControl("LD0/LLN0$BR$brcb02", "PROT/LLN0$Trips") +
        ReportControl("LD0/LLN0$BR$brcb03", "LD0/XCBR1$Local") + ReportControl("LD0/LLN0$BR$brcb04", "LD0/LLN0$DS1");
    LogCapture log(kClientLog);
    auto client = Make(setup);
    Associated(client);
    ASSERT_EQ(client->GetClientState(), ConfFromNetworkOnlyDataSetMembers);
    // The first run is made whatever the step is, then the loop goes on while the client is still
    // working through the entries in step 1. The jump to step 4 shows that the listing of devices
    // and nodes was passed over.
    for (int i = 0; i < 50 && (i == 0 || client->GetConfStep() == 1); ++i) client->RunCurrentState();
    EXPECT_EQ(client->GetConfStep(), 4) << "no IED check";

    for (const char* line : {"RCB path=LD0LLN0$BR$x invalid LD", "RCB path=LD0/LLN0$XX$x invalid FC",
                             "DataSet Path=LD0LLN0 invalid LD", "DataSet Path=LD0/LLN0 invalid LN",
                             "RCB LD0/LLN0$missing not found (MMS_CLIENT_CONFIRMED_ERROR)",
                             "DataSet name empty for RCB LD0/LLN0$missing"})
        EXPECT_EQ(log.CountExactly(line, "ERROR"), 1u) << line;
    EXPECT_EQ(log.CountExactly("RCB path=LD0/LLN0$RP$x$BR$brcb01(ld=LD0 ln=LLN0$RP$x rcb=brcb01) DataSet "
                               "Path=LD0/LLN0$DS1(ld=LD0 ln=LLN0 dataSet=DS1)",
                               "INFO"),
              1u);

    // One device record per entry; a data set elsewhere in records of its own.
    const IedModel& model = *client->GetIedModel();
    // Writes the model as text, one string per device record: the node names, then in brackets the
    // blocks with their data set and the data sets kept in that node. One comparison then covers
    // names, nesting and order.
    std::vector<std::string> layout;
    for (const auto& device : model.devices) {
        std::string text = device.name + ":";
        for (const auto& node : device.logicalNodes) {
            text += " " + node.name + "[";
            for (const auto& rcb : node.reportControlBlocks)
                text += (rcb.unbuffered ? "RP " : "BR ") + rcb.name + "->" + rcb.datSet + " ";
            for (const auto& set : node.dataSets) text += "ds " + set.name + " ";
            text += "]";
        }
        layout.push_back(text);
    }
    // The path with two FC parts is split at $BR$, so "LLN0$RP$x" is the node and brcb01 a
    // buffered block. A data set in the block's own node shares its record; one in another node
    // gets a second node in the same device; one in another device gets a device record of its
    // own, placed before the block's, which is why brcb02 accounts for two records.
    const std::vector<std::string> expected = {
        "LD0: LLN0$RP$x[BR brcb01->\"LD0/LLN0$DS1\" ] LLN0[ds DS1 ]",
        "LD0: LLN0[RP urcb01->\"@Mine\" ds @Mine ]",
        "PROT: LLN0[ds Trips ]",
        "LD0: LLN0[BR brcb02->\"PROT/LLN0$Trips\" ]",
        "LD0: LLN0[BR brcb03->\"LD0/XCBR1$Local\" ] XCBR1[ds Local ]",
        "LD0: LLN0[BR brcb04->\"LD0/LLN0$DS1\" ds DS1 ]"};
    EXPECT_EQ(layout, expected);
    const IedReportControl& first = model.devices[0].logicalNodes[0].reportControlBlocks[0];
    EXPECT_EQ(first.configured, 1);
    EXPECT_EQ(first.createDataSet, 1);
    EXPECT_EQ(first.dataChange, 1);
    EXPECT_EQ(first.qualityChange, 0);
    // The entry does not mention dataUpdate, so this is the value a configured block gets when the
    // attribute is absent.
    EXPECT_EQ(first.dataUpdate, 1);
    EXPECT_EQ(first.integrityPeriod, 5000u);
    EXPECT_TRUE(first.writeSettings);

    // Each block keeps its own data set; the '@' data set stays in its block's node.
    api->ied.listings["MEMBERS:LD0/LLN0$@Mine"] = {"LD0/XCBR1$ST$Pos"};
    // Set in time although the client is already running: the member listings of these data sets
    // are requested in the runs that follow.
    api->ied.listings["MEMBERS:LD0/XCBR1$Local"] = {"LD0/XCBR1$ST$Pos"};
    ASSERT_TRUE(client.RunUntil(StartWork));
    // Each text gives the block, its data set as written, the data set's device, node and name,
    // and the number of members. For '@' data sets the device and node stay empty, hence
    // "||@Mine".
    std::vector<std::string> listed;
    for (const auto& rcb : client->GetServerRcbs())
        listed.push_back(RcbText(rcb) + " " + rcb.datSet + " " + rcb.dsLd + "|" + rcb.dsLn + "|" + rcb.dsName + " " +
                         std::to_string(rcb.members.size()));
    // A block whose data set stands in two records of the model is listed once.
    const std::vector<std::string> paired = {"LD0/LLN0$RP$x$BR$brcb01 \"LD0/LLN0$DS1\" LD0|LLN0|DS1 2",
                                             "LD0/LLN0$RP$urcb01 \"@Mine\" ||@Mine 1",
                                             "LD0/LLN0$BR$brcb02 \"PROT/LLN0$Trips\" PROT|LLN0|Trips 1",
                                             "LD0/LLN0$BR$brcb03 \"LD0/XCBR1$Local\" LD0|XCBR1|Local 1",
                                             "LD0/LLN0$BR$brcb04 \"LD0/LLN0$DS1\" LD0|LLN0|DS1 2"};
    EXPECT_EQ(listed, paired);
}

// The blocks in question do answer for RptEna, so it is the comparison with the IED's device and
// node lists that leaves them out.
TEST_F(ClientModelTest, TheIedCheckLeavesOutBlocksOfUnlistedDevicesAndNodes) {
    TwoDevices(api->ied);
    api->ied.rcbValues["GONE/LLN0$BR$brcb01$RptEna"] = "F";
    api->ied.rcbValues["LD0/LLN9$BR$b$RptEna"] = "F";
    ClientSetupText setup;
    // One block that passes, one whose device is not listed, and one whose device is listed but
    // not its node.
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1") +
                           ReportControl("GONE/LLN0$BR$brcb01", "GONE/LLN0$DS1") +
                           ReportControl("LD0/LLN9$BR$b", "LD0/LLN9$X");
    LogCapture log(kClientLog);
    auto client = Make(setup);
    Associated(client);
    ASSERT_TRUE(client.RunUntil(StartWork));
    ASSERT_EQ(client->GetServerRcbs().size(), 1u);
    EXPECT_EQ(RcbText(client->GetServerRcbs()[0]), "LD0/LLN0$BR$brcb01");
    EXPECT_EQ(client->GetServerRcbs()[0].members.size(), 2u);
    // Two records of LD0: each is verified, and each lists the device's nodes.
    EXPECT_EQ(log.CountExactly("GetServerDirectory OBJECT_CLASS_LD verified LD LD0", "INFO"), 2u);
    // The node list is requested once per device record, and LD0 has two, one for brcb01 and one
    // for the block in LLN9. The device list is read once for all records, as the counts of 1
    // below show.
    EXPECT_EQ(log.CountExactly("GetLogicalDeviceDirectory LD0 LN entry: LLN0 more: 1", "INFO"), 2u);
    for (const char* line : {"GetServerDirectory OBJECT_CLASS_LD entry: LD0 more: 1",
                             "GetServerDirectory OBJECT_CLASS_LD entry: PROT more: 0",
                             "GetLogicalDeviceDirectory LD0 verified LN LLN0", "GetLogicalDeviceDirectory GONE entry empty",
                             "GetDataSetDirectory LD=LD0 LN=LLN0 DataSet=DS1 member=LD0/XCBR1$ST$Pos"})
        EXPECT_EQ(log.CountExactly(line, "INFO"), 1u) << line;
    EXPECT_EQ(log.CountExactly("RCB GONE/LLN0$BR$brcb01 left out: the IED does not list its logical device GONE", "WARN"),
              1u);
    EXPECT_EQ(log.CountExactly("RCB LD0/LLN9$BR$b left out: the IED does not list its logical node LLN9", "WARN"), 1u);

    // Without the check every configured block is listed.
    setup.comment = "IED no-ied-check";
    // The same three entries with the check switched off. The second client shows that nothing but
    // the check removed the two blocks.
    auto unchecked = Make(setup);
    Associated(unchecked);
    ASSERT_TRUE(unchecked.RunUntil(StartWork));
    EXPECT_EQ(unchecked->GetServerRcbs().size(), 3u);
}

// Follows the setup's objects into the client's three lists: inputs (DI, AI and CN together), DO
// and AO.
TEST_F(ClientModelTest, ObjectsOfTheSetupCarryTheirReferencesAndSettings) {
    TwoDevices(api->ied);
    ClientSetupText setup;
    WithObjects(setup);
    LogCapture log(kClientLog);
    auto client = Make(setup);
    Associated(client);
    ASSERT_TRUE(client.RunUntil(StartWork));
    EXPECT_TRUE(client->AreObjectsInitialised());
    EXPECT_TRUE(client->AreRcbsInUse());
    // DI_pos, AI_totw and CN_db are accepted and DI_gone is refused. The DO and the AO are not
    // part of this number.
    EXPECT_EQ(client->GetObjectsConfigured(), 3) << "four inputs, one refused";
    EXPECT_EQ(log.CountExactly("LD0/GGIO9$ST$Ind1$stVal not found in IED", "ERROR"), 1u);

    const auto& inputs = client->GetInputObjects();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].reference, "LD0/XCBR1$ST$Pos$stVal");
    EXPECT_EQ(inputs[0].suffix, "$q");
    // The link says index="3"; the client counts from 0.
    EXPECT_EQ(inputs[0].index, 2);
    EXPECT_EQ(inputs[0].kind, KindDi);
    EXPECT_EQ(inputs[1].reference, "LD0/MMXU1$MX$TotW$mag$f");
    EXPECT_EQ(inputs[1].suffix, "");
    EXPECT_EQ(inputs[1].kind, KindAi);
    // The raw range comes from the Scale filter of the link.
    EXPECT_EQ(inputs[1].rawMin, -500.0);
    EXPECT_EQ(inputs[1].rawMax, 500.0);
    EXPECT_EQ(inputs[2].reference, "LD0/MMXU1$CF$TotW$db");
    EXPECT_EQ(inputs[2].kind, KindCn);
    EXPECT_NE(inputs[0].id, inputs[1].id + 100);  // ids are the setup objects' own

    ASSERT_EQ(client->GetDoObjects().size(), 1u);
    const ObjectEntry& dout = client->GetDoObjects()[0];
    EXPECT_EQ(dout.reference, "LD0/XCBR1$CO$Pos");
    EXPECT_EQ(dout.index, 1);
    EXPECT_EQ(dout.kind, KindDo);
    EXPECT_EQ(dout.interlockCheck, 1);
    // The number kept for "sbo-with-normal-security" in the link of the DO.
    EXPECT_EQ(dout.ctlModel, 2);
    ASSERT_EQ(client->GetAoObjects().size(), 1u);
    EXPECT_EQ(client->GetAoObjects()[0].kind, KindAo);
    // -1 means that the entry holds no control model; the log line of the AO below then says
    // "missing-from-qnv-xml-configuration".
    EXPECT_EQ(client->GetAoObjects()[0].ctlModel, -1);
    for (const std::string& line :
         {"DI id=" + std::to_string(inputs[0].id) + " index=2 path=LD0/XCBR1$ST$Pos$stVal",
          "AI id=" + std::to_string(inputs[1].id) + " index=0 path=LD0/MMXU1$MX$TotW$mag$f",
          "CN id=" + std::to_string(inputs[2].id) + " index=0 path=LD0/MMXU1$CF$TotW$db",
          "DO id=" + std::to_string(dout.id) + " index=1 path=LD0/XCBR1$CO$Pos ctlModel=sbo-with-normal-security",
          "AO id=" + std::to_string(client->GetAoObjects()[0].id) +
              " index=0 path=PROT/PTOC1$SP$StrVal$setMag$f ctlModel=missing-from-qnv-xml-configuration"})
        EXPECT_EQ(log.CountExactly(line, "INFO"), 1u) << line;
}

// The "(ws)" in the comment text selects this mode. The client goes from the association straight
// to its objects, without learning a model.
TEST_F(ClientModelTest, WebServerOnlyModeAcceptsEveryInputWithoutAsking) {
    ClientSetupText setup;
    WithObjects(setup);
    setup.comment = "IED (ws)";
    LogCapture log(kClientLog);
    auto client = Make(setup);
    Associated(client);
    ASSERT_EQ(client->GetClientState(), InitObjects);
    ASSERT_TRUE(client.RunUntil(StartWork));
    // Includes the input that the other tests see refused, because its definition is not requested
    // here.
    EXPECT_EQ(client->GetInputObjects().size(), 4u);
    EXPECT_EQ(client->GetObjectsConfigured(), 4);
    EXPECT_EQ(api->CountCalls("definition"), 0u);
    EXPECT_TRUE((*client).IsInitialized());
    EXPECT_EQ(log.Count("Protocol initialization took: "), 1u);
}

// A lost connection says nothing about the inputs, so a half-finished check must leave no results
// behind.
TEST_F(ClientModelTest, ALostExchangeWhileCheckingInputsReleasesAndEveryInputIsCheckedAgain) {
    TwoDevices(api->ied);
    ClientSetupText setup;
    WithObjects(setup);
    auto client = Make(setup);
    Associated(client);
    ASSERT_TRUE(client.RunUntil(InitObjects));
    // This is the third input. In the same run the first has been accepted and the second refused
    // before the connection fails, so there are partial results to discard.
    api->Inject("definition LD0/MMXU1$MX$TotW$mag$f", ERROR_SOCKET_IO);
    LogCapture log(kClientLog);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_FALSE(client->AreObjectsInitialised());
    // The input already accepted is dropped too. Kept, it would be entered a second time when the
    // check starts over.
    EXPECT_TRUE(client->GetInputObjects().empty());
    EXPECT_EQ(client->GetObjectsConfigured(), 0);
    EXPECT_EQ(log.CountExactly("object initialisation stopped: the provider connection failed with status "
                               "ERROR_SOCKET_IO, release",
                               "ERROR"),
              1u);
    // The input checked before is refused for its reference; that refusal is not kept either.
    EXPECT_EQ(log.Count("not found in IED"), 1u);

    // The status was injected for one call, so the check passes after the next association and
    // gives the usual three inputs.
    ASSERT_TRUE(client.RunUntil(StartWork));
    EXPECT_EQ(client->GetInputObjects().size(), 3u);
    EXPECT_EQ(client->GetObjectsConfigured(), 3);
    EXPECT_EQ(client->GetServerRcbs().size(), 3u);
}

// The software timers of the client on a clock of the test.
class ClientClock {
public:
    // The installed function reads now_ through this object, so the clock must outlive the clients
    // that use it: declare it before them in a test.
    ClientClock() {
        lumox::test::SetTestClock([this] { return now_; });
    }
    // Takes the function out again before now_ is gone; otherwise the next timer to ask for the
    // time would read a destroyed object.
    ~ClientClock() { lumox::test::SetTestClock({}); }
    void Advance(int ms) { now_ += boost::posix_time::milliseconds(ms); }

private:
    boost::posix_time::ptime now_{boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(8)};
};

// The connection fails while the client reads the block, before it writes to it. That must cost
// the association but not the use of the block.
TEST_F(ClientModelTest, ALostExchangeWhileEnablingReleasesAndTheBlockIsEnabledAfterTheNextAssociation) {
    TwoDevices(api->ied);
    ClientClock clock;
    ClientSetupText setup;
    WithObjects(setup);
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1");
    auto client = Make(setup);
    Associated(client);
    // The test clock stands still, so the client arrives in Work with the block not yet enabled.
    // That leaves room to inject the status before the first attempt.
    ASSERT_TRUE(client.RunUntil(Work));
    api->Inject("rcb LD0/LLN0$BR$brcb01$ResvTms", ERROR_SOCKET_IO);
    clock.Advance(20);
    LogCapture log(kClientLog);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    // A lost exchange is no answer from the IED about its blocks, so they stay in use and are
    // tried again after the next association.
    EXPECT_TRUE(client->AreRcbsInUse());
    EXPECT_EQ(client->GetServerRcbs()[0].enabled, 0);
    EXPECT_EQ(log.CountExactly("get ResvTms LD0/LLN0$BR$brcb01: the provider connection failed with status "
                               "ERROR_SOCKET_IO, release",
                               "ERROR"),
              1u);
    EXPECT_EQ(api->CountCalls("mmswrite"), 0u);

    ASSERT_TRUE(client.RunUntil(Work));
    clock.Advance(20);
    client->RunCurrentState();
    EXPECT_EQ(client->GetServerRcbs()[0].enabled, 1);
    EXPECT_EQ(api->CountCalls("mmswrite LD0/LLN0$BR$brcb01"), 1u);
    // Still three: the second association has not entered the inputs twice.
    EXPECT_EQ(client->GetInputObjects().size(), 3u);
    EXPECT_EQ(client->GetObjectsConfigured(), 3);
}

// Sets two failures of the same create request side by side: a lost exchange, after which the
// client tries again, and a refusal by the IED, after which it gives up its blocks.
TEST_F(ClientModelTest, ADataSetTheIedRefusesEndsTheUseOfBlocksALostOneDoesNot) {
    TwoDevices(api->ied);
    ClientClock clock;
    ClientSetupText setup;
    WithObjects(setup);
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$Mine", "createDataSet=\"true\"");
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$DatSet"] = "\"LD0/LLN0$Mine\"";
    api->ied.failures["MEMBERS:LD0/LLN0$Mine"] = -1001;  // not there yet
    auto client = Make(setup);
    Associated(client);
    ASSERT_TRUE(client.RunUntil(Work));

    // The first case: the client leaves for Release and keeps its blocks in use.
    api->Inject("create LD0/LLN0$Mine", ERROR_READ_CONF);
    clock.Advance(20);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_TRUE(client->AreRcbsInUse());

    ASSERT_TRUE(client.RunUntil(Work));
    // The second case: the IED has answered and the connection is sound, so the client stays in
    // Work but stops using its blocks, with brcb01 left disabled.
    api->Inject("create LD0/LLN0$Mine", 16);
    clock.Advance(20);
    client->RunCurrentState();
    EXPECT_EQ(client->GetClientState(), Work);
    EXPECT_FALSE(client->AreRcbsInUse());
    EXPECT_EQ(client->GetServerRcbs()[0].enabled, 0);
}

// The error is meant to appear once per occupation of the block, not once per retry, so that a
// block held for long does not fill the log.
TEST_F(ClientModelTest, ABlockEnabledByAnotherClientIsLoggedOnce) {
    TwoDevices(api->ied);
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "T";
    ClientClock clock;
    ClientSetupText setup;
    WithObjects(setup);
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1");
    auto client = Make(setup);
    Associated(client);
    ASSERT_TRUE(client.RunUntil(Work));
    LogCapture log(kClientLog);
    const std::string line = "report enabled => rcb used by other client, LD0/LLN0$brcb01 DatSet=\"LD0/LLN0$DS1\"";
    for (int retry = 0; retry < 3; ++retry) {
        // Enough for one retry in each pass: three passes give the three "Retry RcbEnable" lines
        // counted below, against a single error line.
        clock.Advance(30001);
        client->RunCurrentState();
    }
    EXPECT_EQ(log.CountExactly(line, "ERROR"), 1u);
    EXPECT_EQ(log.CountExactly("Retry RcbEnable status=-1(),LD0/LLN0$brcb01 DatSet=\"LD0/LLN0$DS1\"", "INFO"), 3u);
    // The client reads RptEna first and writes nothing while it is "T", so the other client's
    // block is left as it is.
    EXPECT_EQ(api->CountCalls("mmswrite"), 0u);

    // Free, enabled by this client, then taken by another again: said again.
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "F";
    clock.Advance(30001);
    client->RunCurrentState();
    ASSERT_EQ(client->GetServerRcbs()[0].enabled, 1);
    // Set by hand so that the client tries the block again; the script then reports it as held by
    // another client.
    client->GetServerRcbs()[0].enabled = 0;
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "T";
    clock.Advance(30001);
    client->RunCurrentState();
    // The successful enabling in between has reset the once-only message, so the new occupation
    // adds a second line.
    EXPECT_EQ(log.CountExactly(line, "ERROR"), 2u);
}

}  // namespace
