// The IEC 61850 client through libmmsprov and mmsprovd against the simulated IED of the
// two-device model, as an Edition 2 and as an Edition 1 IED: the model by discovery and from
// ReportControl entries, the writes that enable a block as the IED records them, the data set
// the client makes, a block another client holds, and the IED's time-outs and a freed slot.
#include "ClientDoubles.h"
#include "DaemonProcess.h"

#include "support/LogCapture.h"
#include "support/TestIed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

using namespace Gateway::Protocol::Iec61850;
using lumox::test::ClientHandle;
using lumox::test::ClientSetupText;
using lumox::test::ClientUnderTest;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::kClientLog;
using providertest::Daemon;
using providertest::Eventually;
using providertest::TempDir;

// How long the client's states may take to get somewhere: they make one request per run and a
// Work run waits for reports, so on a loaded machine a state can take many seconds.
constexpr int kClientMs = 90000;

// The two-device model as an IED of that edition.
std::string ModelOfEdition(const TempDir& dir, int edition) {
    std::string text = TempDir::Read(providertest::TwoDeviceModel());
    const std::string from = "\"edition\": 2";
    text.replace(text.find(from), from.size(), "\"edition\": " + std::to_string(edition));
    return dir.Write("model-edition-" + std::to_string(edition) + ".json", text).string();
}

std::string ReportControl(const std::string& path, const std::string& datSetPath, const std::string& more = "") {
    return "<ReportControl path=\"" + path + "\" datSetPath=\"" + datSetPath + "\" " + more + "/>";
}

// The example of a configured block: data change, no quality change, data update, 60 s integrity, GI.
const char kExampleSettings[] =
    "IEDSettings=\"false\" dataChange=\"true\" qualityChange=\"false\" dataUpdate=\"true\" integrityPeriod=\"60000\" "
    "generalInterrogation=\"true\"";

// A client of mmsprovd with the simulated IED as an Edition 2 IED.
class ClientIedFixture : public ::testing::Test {
protected:
    virtual int Edition() const { return 2; }

    // Whether the daemon speaks MMS over ISO-on-TCP to the test IED, a process of the test,
    // instead of the simulated IED.
    virtual bool OverIso() const { return false; }

    void SetUp() override {
        Gateway::System::Settings::Instance().Set("iec61850.external-provider", boost::any(true));
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"-v", "ADDRESS", "PORT"}, !OverIso(), "127.0.0.1",
                                          ModelOfEdition(models, Edition()));
        if (OverIso()) {
            ied = std::make_unique<lumox::test::TestIed>(ModelOfEdition(models, Edition()), daemon->State(),
                                                         daemon->Dir() / "ied");
            iedIp = ied->AddressText();
        }
        ASSERT_TRUE(daemon->WaitListening());
    }
    void TearDown() override { Gateway::System::Settings::Instance().Erase("iec61850.external-provider"); }

    // A client of the daemon with the inputs and outputs of the two-device model (one input the
    // IED does not have).
    ClientHandle Make(ClientSetupText setup = {}) {
        setup.providerIp = "127.0.0.1";
        setup.portNumber = std::to_string(daemon->Port());
        setup.iedIp = iedIp;
        setup.objects =
            "<Object type=\"DI\" id=\"DI_pos\" oldId=\"0\"><Address>0</Address></Object>"
            "<Object type=\"DI\" id=\"DI_none\" oldId=\"1\"><Address>1</Address></Object>"
            "<Object type=\"AI\" id=\"AI_totw\" oldId=\"2\"><Address>2</Address></Object>"
            "<Object type=\"DO\" id=\"DO_pos\" oldId=\"3\"><Address>3</Address></Object>";
        if (setup.links.empty())
            setup.links =
                "<Object type=\"DI\" id=\"L_pos\" oldId=\"0\"><Address>LD0/XCBR1$ST$Pos$stVal;$q</Address></Object>"
                "<Object type=\"DI\" id=\"L_none\" oldId=\"1\"><Address>LD0/GGIO1$ST$Nothing$stVal</Address></Object>"
                "<Object type=\"AI\" id=\"L_totw\" oldId=\"2\"><Address>LD0/MMXU1$MX$TotW$mag$f</Address></Object>"
                "<Object type=\"DO\" id=\"L_do\" oldId=\"3\"><Address>LD0/XCBR1$CO$Pos</Address></Object>";
        return ClientHandle(std::make_unique<ClientUnderTest>(setup, LibraryProviderApi(), providers.control));
    }

    // Runs the client's states until it works and every block it lists is enabled; when it does
    // not get there, prints its state, its last log lines, whether the daemon still runs and the
    // end of the daemon's output.
    bool WorkingWithBlocksEnabled(ClientHandle& client) const {
        LogCapture all(kClientLog);
        const bool done = Eventually([&] {
            client->RunCurrentState();
            if (client->GetClientState() != Work || client->GetServerRcbs().empty()) return false;
            for (const auto& rcb : client->GetServerRcbs())
                if (rcb.enabled == 0) return false;
            return true;
        }, kClientMs);
        if (!done) {
            std::cerr << "state " << client->GetClientState() << "\n";
            const auto lines = all.Lines();
            for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
                std::cerr << lines[i] << "\n";
            const std::string output = daemon->Output();
            // "Z" (a zombie) when it has ended.
            std::string state = "gone";
            std::ifstream status("/proc/" + std::to_string(daemon->Pid()) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("State:", 0) == 0) state = line;
            std::cerr << "daemon " << daemon->Pid() << " " << state << ", its output ends with:\n"
                      << output.substr(output.size() > 6000 ? output.size() - 6000 : 0) << "\n";
        }
        return done;
    }
    // Releases the client's association with its blocks switched off.
    static void End(ClientHandle& client) {
        client->SetClientState(Release);
        client->RunCurrentState();
    }

    std::string Sim(const std::string& args) const {
        const std::string command = std::string(LUMOX_SYSTEM_PYTHON) + " " + LUMOX_SOURCE_DIR +
                                    "/tests/mmsstack/sim_ied.py '" + daemon->State() + "' " + args;
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buffer[4096];
        while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        if (p != nullptr) pclose(p);
        return out;
    }
    // What the clients wrote, "<name> <value>" each, from the first'th write on.
    std::vector<std::string> Writes(std::size_t first = 0) const {
        std::istringstream lines(Sim("writes"));
        std::vector<std::string> writes;
        for (std::string origin, what, rest; lines >> origin >> what && std::getline(lines >> std::ws, rest);)
            writes.push_back(rest);
        return std::vector<std::string>(writes.begin() + std::min(first, writes.size()), writes.end());
    }
    // The writes that enable the buffered block brcb01 with these settings, by edition.
    std::vector<std::string> Brcb01(const std::vector<std::string>& settings) const {
        std::vector<std::string> writes;
        if (Edition() >= 2) writes.push_back("LD0/LLN0$BR$brcb01$ResvTms 2");
        for (const auto& s : settings) writes.push_back("LD0/LLN0$BR$brcb01$" + s);
        return writes;
    }

    TempDir models;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<lumox::test::TestIed> ied;  // OverIso only
    std::string iedIp = "127.0.0.1";
    FakeProviders providers;
};

// The same as an Edition 2 and as an Edition 1 IED.
class ClientIedTest : public ClientIedFixture, public ::testing::WithParamInterface<int> {
protected:
    int Edition() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Editions, ClientIedTest, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "Edition" + std::to_string(info.param); });

TEST_P(ClientIedTest, DiscoveryListsEveryBlockAndEnablesItWithoutSettings) {
    LogCapture log(kClientLog);
    auto client = Make();
    ASSERT_TRUE(WorkingWithBlocksEnabled(client)) << client->GetClientState();
    std::vector<std::string> listed;
    for (const auto& rcb : client->GetServerRcbs())
        listed.push_back(RcbText(rcb) + " " + rcb.datSet + " " + std::to_string(rcb.members.size()));
    EXPECT_EQ(listed, (std::vector<std::string>{"LD0/LLN0$BR$brcb01 \"LD0/LLN0$DS1\" 3",
                                                "LD0/LLN0$RP$urcb01 \"LD0/LLN0$DS1\" 3",
                                                "PROT/LLN0$BR$brcbTrips \"PROT/LLN0$Trips\" 2"}));
    EXPECT_EQ(client->GetServerRcbs()[2].members, (std::vector<std::string>{"PROT/PTOC1$ST$Str", "PROT/PTOC1$ST$Op"}));
    for (const char* line : {"LD=LD0 LN=LLN0 brcb=brcb01 DataSet=\"LD0/LLN0$DS1\"",
                             "LD=LD0 LN=LLN0 urcb=urcb01 DataSet=\"LD0/LLN0$DS1\"",
                             "GetDataSetDirectory LD=PROT LN=LLN0 DataSet=Trips member=PROT/PTOC1$ST$Op",
                             "found report=PROT/LLN0.brcbTrips,DATA-SET=\"PROT/LLN0$Trips\"", "Enable 3 RCB's"})
        EXPECT_EQ(log.CountExactly(line, "INFO"), 1u) << line;
    EXPECT_EQ(client->GetObjectsConfigured(), 2);
    EXPECT_EQ(log.CountExactly("LD0/GGIO1$ST$Nothing$stVal not found in IED", "ERROR"), 1u);

    // A discovered block gets no settings and never GI.
    std::vector<std::string> expected = Brcb01({"PurgeBuf T", "RptEna T"});
    expected.insert(expected.end(), {"LD0/LLN0$RP$urcb01$Resv T", "LD0/LLN0$RP$urcb01$RptEna T"});
    if (GetParam() >= 2) expected.push_back("PROT/LLN0$BR$brcbTrips$ResvTms 2");
    expected.insert(expected.end(), {"PROT/LLN0$BR$brcbTrips$PurgeBuf T", "PROT/LLN0$BR$brcbTrips$RptEna T"});
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(log.Count("=> Edition 1 IED"), GetParam() >= 2 ? 0u : 2u);
    EXPECT_EQ(client->GetServerRcbs()[2].confRev, 3u);
    End(client);
}

TEST_P(ClientIedTest, ConfiguredBlocksGetTheirSettingsInTheirOrder) {
    ClientSetupText setup;
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1", kExampleSettings) +
                           ReportControl("LD0/LLN0$RP$urcb01", "LD0/LLN0$DS1", "IEDSettings=\"true\"");
    LogCapture log(kClientLog);
    auto client = Make(setup);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    // One device record per entry: the device, its node and the data set's members each twice.
    const std::pair<const char*, std::size_t> lines[] = {
        {"RCB path=LD0/LLN0$BR$brcb01(ld=LD0 ln=LLN0 rcb=brcb01) DataSet Path=LD0/LLN0$DS1(ld=LD0 ln=LLN0 dataSet=DS1)",
         1},
        {"GetServerDirectory OBJECT_CLASS_LD verified LD LD0", 2},
        {"GetLogicalDeviceDirectory LD0 verified LN LLN0", 2},
        {"GetDataSetDirectory LD=LD0 LN=LLN0 DataSet=DS1 member=LD0/MMXU1$MX$Hz", 2}};
    for (const auto& line : lines) EXPECT_EQ(log.CountExactly(line.first, "INFO"), line.second) << line.first;
    ASSERT_EQ(client->GetServerRcbs().size(), 2u);
    EXPECT_EQ(client->GetServerRcbs()[0].members.size(), 3u);

    std::vector<std::string> expected = Brcb01({"DatSet \"LD0/LLN0$DS1\"", "OptFlds [0111111111]", "TrgOps [010111]",
                                                "IntgPd +60000", "PurgeBuf T", "RptEna T", "GI T"});
    expected.insert(expected.end(), {"LD0/LLN0$RP$urcb01$Resv T", "LD0/LLN0$RP$urcb01$DatSet \"LD0/LLN0$DS1\"",
                                     "LD0/LLN0$RP$urcb01$RptEna T"});
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(log.Count("INFO RCB attribute values: \"brcb01\",\"LD0/LLN0$DS1\",[0111111111],[010111],+60000,+1,'"),
              1u);

    // Switched off at the release; the stored entry is written once, then the buffer is purged.
    const std::size_t before = Writes().size();
    IEC61850_SERVER_RCB& brcb = client->GetServerRcbs()[0];
    client->RcbDisable(brcb);
    std::snprintf(brcb.entryId, sizeof brcb.entryId, "'0000000000000001'");
    EXPECT_EQ(client->RcbEnable(brcb), 0);
    EXPECT_EQ(brcb.entryId[0], '\0');
    client->RcbDisable(brcb);
    EXPECT_EQ(client->RcbEnable(brcb), 0);
    const std::vector<std::string> again = Writes(before);
    const std::vector<std::string> settings = {"DatSet \"LD0/LLN0$DS1\"", "OptFlds [0111111111]", "TrgOps [010111]",
                                               "IntgPd +60000"};
    std::vector<std::string> expectedAgain = {"LD0/LLN0$BR$brcb01$RptEna F"};
    for (const std::string& entry : {std::string("EntryID '0000000000000001'"), std::string("PurgeBuf T")}) {
        std::vector<std::string> items = settings;
        items.insert(items.end(), {entry, "RptEna T", "GI T"});
        const std::vector<std::string> enable = Brcb01(items);
        expectedAgain.insert(expectedAgain.end(), enable.begin(), enable.end());
        if (entry[0] == 'E') expectedAgain.push_back("LD0/LLN0$BR$brcb01$RptEna F");
    }
    EXPECT_EQ(again, expectedAgain);
    EXPECT_EQ(log.CountExactly("Restoring EntryId '0000000000000001' of BRCB LD0/LLN0$BR$brcb01", "INFO"), 1u);
    EXPECT_EQ(log.CountExactly("RptEna=F ok LD0/LLN0.brcb01", "INFO"), 2u);
    End(client);
}

TEST_F(ClientIedFixture, OverrideWordsAndSettingsOfTheWrites) {
    ClientSetupText setup;
    setup.comment = "IED ovr-trgOps-true ovr-intgPd-true";
    setup.protocolInside =
        ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1", "IEDSettings=\"false\" integrityPeriod=\"0\"") +
        "<ReportSettings overrideOptFlds=\"1\" optFields=\"Dyn\" trgOps=\"Dyn\" intgPd=\"Dyn\"/>";
    auto client = Make(setup);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    // DatSet is fixed by the ReportSettings; OptFlds comes twice; TrgOps by the word; no IntgPd
    // with an integrity period of 0.
    EXPECT_EQ(Writes(), Brcb01({"OptFlds [0111111111]", "OptFlds [0111111111]", "TrgOps [011111]", "PurgeBuf T",
                                "RptEna T", "GI T"}));
    End(client);
}

TEST_P(ClientIedTest, ABlockAnotherClientHoldsIsLeftUntouchedAndSaidOnce) {
    ClientSetupText setup;
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1", kExampleSettings);
    auto first = Make(setup);
    ASSERT_TRUE(WorkingWithBlocksEnabled(first));
    const std::size_t written = Writes().size();

    LogCapture log(kClientLog);
    auto second = Make(setup);
    ASSERT_TRUE(Eventually([&] {
        second->RunCurrentState();
        return second->GetClientState() == Work;
    }, kClientMs));
    IEC61850_SERVER_RCB& rcb = second->GetServerRcbs().at(0);
    for (int retry = 0; retry < 3; ++retry) EXPECT_EQ(second->RcbEnable(rcb), -1);
    EXPECT_EQ(Writes().size(), written);
    EXPECT_EQ(log.CountExactly("report enabled => rcb used by other client, LD0/LLN0$brcb01 DatSet=\"LD0/LLN0$DS1\"",
                               "ERROR"),
              1u);
    End(second);
    End(first);
}

TEST_P(ClientIedTest, TheClientsDataSetIsDeletedThenMadeOfTheInputs) {
    ClientSetupText setup;
    setup.protocolInside =
        ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$Mine", std::string(kExampleSettings) + " createDataSet=\"true\"");
    LogCapture log(kClientLog);
    auto client = Make(setup);
    // The IED lists the block's data set as the one it reports before the client makes it.
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    IEC61850_SERVER_RCB& rcb = client->GetServerRcbs().at(0);
    EXPECT_EQ(rcb.dsLd + "/" + rcb.dsLn + "$" + rcb.dsName, "LD0/LLN0$Mine");
    for (const char* line : {"no DATA-SET LD0/LLN0$Mine", "create DATA-SET(LD0/LLN0$Mine) ok"})
        EXPECT_EQ(log.CountExactly(line, "INFO"), 1u) << line;
    const std::vector<std::string> writes = Writes();
    ASSERT_GE(writes.size(), 2u);
    // Detached before the data set is made; the reservation goes out with the enabling writes.
    EXPECT_EQ(writes[0], "LD0/LLN0$BR$brcb01$DatSet \"\"");
    EXPECT_EQ(writes[GetParam() >= 2 ? 2 : 1], "LD0/LLN0$BR$brcb01$DatSet \"LD0/LLN0$Mine\"");

    // The members are the inputs the IED has.
    std::string listing;
    {
        // The IED's answers may take a while on a loaded machine: a generous time-out.
        lumox::test::Association other(*daemon, 10000);
        ASSERT_EQ(other.status, 0) << daemon->Output();
        for (int i = 0; i < 10; ++i) {
            int more = 0;
            char entry[PROVIDER_NAME_SIZE] = {};
            ASSERT_EQ(iec61850_getDataSetDirectory(other.index, "LD0", "LLN0", "Mine", &more, entry), 0);
            listing += std::string(entry) + " ";
            if (more == 0) break;
        }
    }
    EXPECT_EQ(listing, "LD0/XCBR1$ST$Pos$stVal LD0/MMXU1$MX$TotW$mag$f ");

    // Made again: deleted first. Deleting only: nothing made.
    client->RcbDisable(rcb);
    EXPECT_EQ(log.CountExactly("delete DATA-SET(LD0/LLN0$Mine) ok", "INFO"), 1u);
    EXPECT_EQ(client->CreateDataSet(rcb, 0), 0);
    EXPECT_EQ(client->CreateDataSet(rcb, 0), 0);
    EXPECT_EQ(log.CountExactly("DATA-SET LD0/LLN0$Mine exists", "INFO"), 2u);
    EXPECT_EQ(log.CountExactly("delete DATA-SET(LD0/LLN0$Mine) ok", "INFO"), 2u);
    EXPECT_EQ(log.CountExactly("create DATA-SET(LD0/LLN0$Mine) ok", "INFO"), 3u);
    EXPECT_EQ(client->CreateDataSet(rcb, 1), 0);
    EXPECT_EQ(log.CountExactly("delete DATA-SET(LD0/LLN0$Mine) ok", "INFO"), 3u);
    EXPECT_EQ(log.CountExactly("create DATA-SET(LD0/LLN0$Mine) ok", "INFO"), 3u);
    EXPECT_NE(client->CreateDataSet(rcb, 1), 0) << "nothing left to delete";
    End(client);
}

TEST_P(ClientIedTest, TheIedsTimeOutOfAMemberListingAndOfTheClosingRequestStartAfresh) {
    LogCapture log(kClientLog);
    auto client = Make();
    // Up to the member listing, then the IED does not answer it.
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->GetClientState() == ConfFromNetwork && client->GetConfStep() == 8;
    }, kClientMs));
    Sim("timeout getlistattributes 1");
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->GetClientState() == Release;
    }, kClientMs));
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(client->GetIedModel(), nullptr);
    EXPECT_EQ(log.CountExactly("iec61850_x() failed, in mode legacy with status=MMS_CLIENT_TIMED_OUT state=8", "ERROR"), 1u);

    // Afresh; this time the closing request times out.
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->GetClientState() == ConfFromNetwork && client->GetConfStep() == 9;
    }, kClientMs));
    Sim("timeout getnamelist 1");
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->GetClientState() == Release;
    }, kClientMs));
    EXPECT_EQ(log.CountExactly("iec61850_x() failed, in mode legacy with status=MMS_CLIENT_TIMED_OUT state=9", "ERROR"), 1u);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    EXPECT_EQ(client->GetServerRcbs().size(), 3u);
    EXPECT_EQ(log.Count("loading configuration from network, fetching logical devices"), 3u);
    End(client);
}

TEST_F(ClientIedFixture, ASlotFreedMeanwhileReleasesAndTheBlocksAreEnabledAgain) {
    ClientSetupText setup;
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1", kExampleSettings);
    auto client = Make(setup);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    LogCapture log(kClientLog);
    IEC61850_SERVER_RCB& rcb = client->GetServerRcbs()[0];
    rcb.enabled = 0;
    ASSERT_EQ(iec61850_release(static_cast<unsigned>(client->GetConnectionIndex())), 0);
    EXPECT_EQ(client->RcbEnable(rcb), -1);
    EXPECT_EQ(client->GetClientState(), Release);
    EXPECT_EQ(client->GetClientTimer().GetPeriodMs(), 3000u);
    EXPECT_EQ(log.CountExactly("get RptEna LD0/LLN0$BR$brcb01: the provider connection failed with status "
                               "ERROR_USER_SOCKET, release",
                               "ERROR"),
              1u);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    EXPECT_EQ(log.CountExactly("report enable ok LD0/LLN0$BR$brcb01", "INFO"), 1u);
    End(client);
}

// The daemon over ISO-on-TCP to the test IED.
class ClientIsoIedTest : public ClientIedFixture {
protected:
    bool OverIso() const override { return true; }
};

// An IED that is killed closes its TCP connection: the daemon sees it at once, the association
// ends and the client leaves its work and reports failing, long before the keep-alive test
// would have noticed; the IED back on its address is associated again and its blocks enabled.
TEST_F(ClientIsoIedTest, AKilledIedEndsTheAssociationAtOnceAndItsReturnIsTakenUp) {
    ClientSetupText setup;
    setup.protocolInside = ReportControl("LD0/LLN0$BR$brcb01", "LD0/LLN0$DS1", kExampleSettings);
    auto client = Make(setup);
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    EXPECT_EQ(client->Process(), CProtocol::Success);
    LogCapture log(kClientLog);
    const std::filesystem::path iedDir = daemon->Dir() / "ied";
    ied->Stop();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->GetClientState() != Work;
    }, kClientMs));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(log.CountExactly("the association with " + iedIp +
                                   " has ended (MMS_CLIENT_SERVER_NOT_CONNECTED), reset communication",
                               "WARN"),
              1u);
    EXPECT_EQ(log.Count("iec61850_test()"), 0u);
    EXPECT_TRUE(daemon->WaitForOutput("ERROR report for ip " + iedIp + ", no association, status = 2\n"))
        << daemon->Output();
    // The channel's step sees the failing device while it is away.
    ASSERT_TRUE(Eventually([&] {
        client->RunCurrentState();
        return client->Process() == CProtocol::Failure;
    }, kClientMs));

    ied = std::make_unique<lumox::test::TestIed>(ModelOfEdition(models, Edition()), daemon->State(), iedDir,
                                                 std::vector<std::string>{"--address", iedIp});
    ASSERT_TRUE(WorkingWithBlocksEnabled(client));
    EXPECT_EQ(client->Process(), CProtocol::Success);
    End(client);
}

}  // namespace
