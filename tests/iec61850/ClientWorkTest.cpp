// The IEC 61850 client's Work state against a scripted library, with the objects of its setup
// recording what they are given: reports turned into input values (quality, IED time, GI flags,
// report ids, sequence, overflow), the queue drained in batches, GI requests, keep-alive,
// polling, information reports, and the commands carried to the IED with their answers.
#include "ClientDoubles.h"
#include "ReportRecords.h"

#include "support/LogCapture.h"

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace Gateway::Protocol::Iec61850;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::ClientHandle;
using lumox::test::ClientSetupText;
using lumox::test::ClientUnderTest;
using lumox::test::FakeProviderApi;
using lumox::test::FakeProviders;
using lumox::test::LogCapture;
using lumox::test::Member;
using lumox::test::Lines;
using lumox::test::kMvType;
using lumox::test::kClientLog;
using Gateway::Value::Bitmask;

const std::string kPosType = Lines({"type struc {", "comps {", "name stVal,", "type bitString 2", "name q,",
                                    "type bitString 13", "name t,", "type utcTime", "}", "}"});
const std::string kCntType =
    Lines({"type struc {", "comps {", "name stVal,", "type integer 32", "name q,", "type bitString 13", "}", "}"});
// Phase currents: each phase a complex value whose magnitude is a float.
std::vector<std::string> Phase(const std::string& name) {
    return {"name " + name + ",", "type struc {", "comps {", "name cVal,", "type struc {", "comps {", "name mag,",
            "type struc {", "comps {", "name f,", "type floating-point {", "format-width: 32,", "exponent-width: 8 }",
            "}", "}", "}", "}", "}", "}"};
}
std::string WyeType() {
    std::vector<std::string> lines = {"type struc {", "comps {"};
    for (const char* phase : {"phsA", "phsB"})
        for (const std::string& line : Phase(phase)) lines.push_back(line);
    lines.push_back("}");
    lines.push_back("}");
    return Lines(lines);
}
const std::string kWyeType = WyeType();

class ClientWorkTest : public ::testing::Test, public lumox::test::ObjectRecorder {
protected:
    void SetUp() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.external-provider", boost::any(true));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallRecordingFactories(sinks, buffers);
        api->definitions["LD0/XCBR1$ST$Pos"] = kPosType;
        api->definitions["LD0/MMXU1$MX$TotW"] = kMvType;
        api->definitions["LD0/GGIO1$ST$Cnt"] = kCntType;
        api->definitions["LD0/MMXU1$MX$A"] = kWyeType;
    }
    void TearDown() override {
        client.reset();
        lumox::test::RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
        Gateway::System::Settings::Instance().Erase("iec61850.external-provider");
    }

    static std::string Link(const std::string& type, const std::string& id, int oldId, const std::string& address,
                            const std::string& more = "") {
        return "<Object type=\"" + type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(oldId) + "\"><Address>" +
               address + "</Address>" + more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
    }

    // A client in Work with a DI, an AI, a CN, an AI of a phase and a DO and AO, and one
    // configured block over LD0/LLN0$DS1 whose members are the inputs.
    void Start(const std::string& doMore = "", const std::string& aoAddress = "LD0/GGIO1$CO$SetPnt",
               const std::string& aoMore = "", const std::string& rcb = "LD0/LLN0$BR$brcb01") {
        ClientSetupText setup;
        setup.protocolInside = "<ReportControl path=\"" + rcb + "\" datSetPath=\"LD0/LLN0$DS1\" "
                               "IEDSettings=\"false\" generalInterrogation=\"true\"/>";
        setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>"
                        "<Object type=\"CN\" id=\"G2\" oldId=\"2\"/><Object type=\"AI\" id=\"G3\" oldId=\"3\"/>"
                        "<Object type=\"DO\" id=\"G4\" oldId=\"4\"/><Object type=\"AO\" id=\"G5\" oldId=\"5\"/>";
        setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos") + Link("AI", "AI_totw", 1, "LD0/MMXU1$MX$TotW") +
                      Link("CN", "CN_cnt", 2, "LD0/GGIO1$ST$Cnt") + Link("AI", "AI_phsb", 3, "LD0/MMXU1$MX$A$phsB") +
                      Link("DO", "DO_pos", 4, "LD0/XCBR1$CO$Pos", doMore) + Link("AO", "AO_set", 5, aoAddress, aoMore);
        setup.registerObjects = true;
        api->ied.listings["LD"] = {"LD0"};
        api->ied.listings["LN:LD0"] = {"LLN0"};
        api->ied.rcbValues[rcb + "$RptEna"] = "F";
        api->ied.rcbValues[rcb + "$ConfRev"] = "+1";
        api->ied.rcbValues[rcb + "$DatSet"] = "\"LD0/LLN0$DS1\"";
        api->ied.listings["MEMBERS:LD0/LLN0$DS1"] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/GGIO1$ST$Cnt",
                                                     "LD0/MMXU1$MX$A"};
        client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
        ASSERT_TRUE(Handle().RunUntil(Work, 200));
        ASSERT_TRUE(RunUntilEnabled());
        api->ClearCalls();
    }
    // Runs the client until every block is enabled (the retry timer's 10 ms between passes).
    bool RunUntilEnabled() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!AllEnabled() && std::chrono::steady_clock::now() < end) Client().RunCurrentState();
        return AllEnabled();
    }
    bool AllEnabled() {
        auto& rcbs = Handle()->GetServerRcbs();
        if (rcbs.empty()) return false;
        for (const auto& rcb : rcbs)
            if (rcb.enabled == 0) return false;
        return true;
    }
    ClientHandle& Handle() { return *client; }
    Iec61850Client& Client() { return *Handle(); }
    uint32_t IdOf(const std::vector<ObjectEntry>& entries, const std::string& reference) {
        for (const auto& e : entries)
            if (e.reference == reference) return e.id;
        ADD_FAILURE() << reference;
        return 0;
    }
    const boost::shared_ptr<Gateway::Value::EventInterface>& Last(const std::string& id) {
        return sinks.at(id + "_filter")->events.back();
    }
    uint32_t Bits(const std::string& id) { return Last(id)->GetBits().Word(); }
    // The library's control services and writes the client called, in order.
    std::vector<std::string> ControlCalls() {
        std::vector<std::string> controls;
        for (const auto& call : api->Calls())
            for (const char* kind : {"operate ", "select ", "sbow ", "cancel ", "write "})
                if (call.rfind(kind, 0) == 0) controls.push_back(call);
        return controls;
    }
    // A command that deactivates (a select, or an execute): a cancel.
    void Deactivation(const std::string& id, uint8_t value, bool select = true) {
        auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
            Gateway::Value::DigitalValueImpl(value), select ? uint32_t(Bitmask::Select_Command) : 0u, ptime());
        command->SetResponseFilter(&Origin(id));
        buffers.at(id + "_buf")->Push(command);
    }

    std::shared_ptr<FakeProviderApi> api = std::make_shared<FakeProviderApi>();
    FakeProviders providers;
    std::unique_ptr<ClientHandle> client;
};

TEST_F(ClientWorkTest, ReportedMembersReachTheirInputsWithQualityTimeAndGiFlags) {
    Start();
    LogCapture log(kClientLog);
    IEC61850_REPORT_DATA records[] = {
        Member("LD0/XCBR1$ST$Pos", "{[10],[0100000000000],(u12/16/2026_10:00:00.250,[00001010])}", "[data-change]",
               "brcb01", 0, "'0011223344556677'"),
        Member("LD0/MMXU1$MX$TotW", "{{f1.000000e-01},[1000000000000],(u12/16/2026_10:00:01.000,[01001010])}",
               "[data-change]"),
        Member("LD0/GGIO1$ST$Cnt", "{257,[1100000000000]}", "[data-change]"),
        Member("LD0/MMXU1$MX$A", "{{{{f1.500000e+00}}},{{{f2.500000e+00}}}}", "[data-change]"),
    };
    for (auto& r : records) Client().ProcessReport(&r);

    ASSERT_EQ(Values("DI_pos"), std::vector<double>{2});
    EXPECT_EQ(Times("DI_pos").back(), time_from_string("2026-12-16 10:00:00.250"));
    EXPECT_EQ(Bits("DI_pos") & (Bitmask::Invalid | Bitmask::NotTopical | Bitmask::GwTime | Bitmask::GI),
              uint32_t(Bitmask::Invalid));
    ASSERT_EQ(Values("AI_totw").size(), 1u);
    EXPECT_EQ(Values("AI_totw")[0], static_cast<double>(0.1f));  // 0.100000001490116
    EXPECT_EQ(Bits("AI_totw") & (Bitmask::NotTopical | Bitmask::TimeInv), uint32_t(Bitmask::NotTopical | Bitmask::TimeInv));
    // No time in the value: the gateway's own.
    ASSERT_EQ(Values("CN_cnt"), std::vector<double>{257});
    EXPECT_EQ(Bits("CN_cnt") & (Bitmask::Invalid | Bitmask::NotTopical | Bitmask::GwTime),
              uint32_t(Bitmask::Invalid | Bitmask::NotTopical | Bitmask::GwTime));
    // A phase of a complex value: the first default suffix of an AI present.
    ASSERT_EQ(Values("AI_phsb"), std::vector<double>{2.5});
    EXPECT_STREQ(Client().GetServerRcbs()[0].entryId, "'0011223344556677'");
    EXPECT_EQ(Client().GetServerRcbs()[0].rptId, "brcb01");
    EXPECT_EQ(Client().GetServerRcbs()[0].expectedSeqNum, 1);
    EXPECT_EQ(api->CountCalls("definition"), 1u) << "the inputs' descriptions are known from their check";

    // A GI: no time, the GI flag; the protocol is initialised when every input has had one.
    EXPECT_FALSE(Client().IsInitialized());
    IEC61850_REPORT_DATA gi[] = {
        Member("LD0/XCBR1$ST$Pos", "{[01],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}",
               "[general-interrogation]", "brcb01", 1),
        Member("LD0/XCBR1$ST$Pos", "{[01],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}",
               "[general-interrogation]"),
        Member("LD0/MMXU1$MX$TotW", "{{f1.000000e+00},[0000000000000],(u12/16/2026_10:00:01.000,[00001010])}",
               "[integrity]"),
        Member("LD0/GGIO1$ST$Cnt", "{2,[0000000000000]}", "[data-change,general-interrogation]"),
    };
    for (auto& r : gi) Client().ProcessReport(&r);
    EXPECT_EQ(Values("DI_pos").back(), 1);
    EXPECT_EQ(Bits("DI_pos") & (Bitmask::GwTime | Bitmask::GI), uint32_t(Bitmask::GwTime | Bitmask::GI));
    EXPECT_EQ(Bits("CN_cnt") & Bitmask::GI, 0u) << "several reasons: not a GI value";
    EXPECT_FALSE(Client().IsInitialized()) << "the same input twice counts once";
    IEC61850_REPORT_DATA rest[] = {
        Member("LD0/GGIO1$ST$Cnt", "{3,[0000000000000]}", "[general-interrogation]", "brcb01", 2),
        Member("LD0/MMXU1$MX$A", "{{{{f1.000000e+00}}},{{{f2.000000e+00}}}}", "[general-interrogation]"),
    };
    for (auto& r : rest) Client().ProcessReport(&r);
    EXPECT_TRUE(Client().IsInitialized());
    EXPECT_EQ(Client().GetObjectsUpdatedByGi(), 4);
    EXPECT_EQ(log.Count("Protocol initialization took: "), 1u);
    EXPECT_EQ(api->CountCalls("definition"), 1u) << "one description per member for the life of the client";
}

TEST_F(ClientWorkTest, BadStampsReportIdsAndEntryIdsAreHandledPerRecord) {
    Start();
    LogCapture log(kClientLog);
    // 31 February and year 1200: no IED time, the batch goes on.
    IEC61850_REPORT_DATA dates[] = {
        Member("LD0/XCBR1$ST$Pos", "{[10],[0000000000000],(u02/31/2026_10:00:00.000,[00001010])}", "[data-change]",
               "brcb01", 0),
        Member("LD0/MMXU1$MX$TotW", "{{f5.000000e+00},[0000000000000],(u12/16/1200_10:00:01.000,[00001010])}",
               "[data-change]"),
        Member("LD0/GGIO1$ST$Cnt", "{9,[0000000000000]}", "[data-change]"),
    };
    for (auto& r : dates) Client().ProcessReport(&r);
    EXPECT_EQ(Values("DI_pos"), std::vector<double>{2});
    EXPECT_NE(Bits("DI_pos") & Bitmask::GwTime, 0u);
    EXPECT_EQ(Values("AI_totw"), std::vector<double>{5});
    EXPECT_NE(Bits("AI_totw") & Bitmask::GwTime, 0u);
    EXPECT_EQ(Values("CN_cnt"), std::vector<double>{9});
    EXPECT_EQ(log.CountExactly("report timeStamp invalid = u02/31/2026_10:00:00.000,[00001010]", "ERROR"), 1u);
    EXPECT_EQ(log.CountExactly("report timeStamp invalid = u12/16/1200_10:00:01.000,[00001010]", "ERROR"), 1u);
    EXPECT_EQ(api->CountCalls("read LD0/XCBR1$ST$Pos$t"), 1u) << "the stamp is read once more on its own";

    // Another block's report over the same data set: dropped up to the next report id.
    IEC61850_REPORT_DATA other[] = {
        Member("LD0/XCBR1$ST$Pos", "{[01],[0000000000000]}", "[data-change]", "urcb01", 7),
        Member("LD0/MMXU1$MX$TotW", "{{f6.000000e+00},[0000000000000]}", "[data-change]"),
        Member("LD0/GGIO1$ST$Cnt", "{10,[0000000000000]}", "[data-change]", "brcb01", 1,
               "'00112233445566778899aabbccdd'"),
    };
    for (auto& r : other) Client().ProcessReport(&r);
    EXPECT_EQ(Values("DI_pos").size(), 1u);
    EXPECT_EQ(Values("AI_totw").size(), 1u);
    EXPECT_EQ(Values("CN_cnt"), (std::vector<double>{9, 10}));
    EXPECT_EQ(log.CountExactly("RptID mismatch(urcb01!=brcb01,DataSet=\"LD0/LLN0$DS1\") => check IED configuration, "
                               "DataSet enabled more than once",
                               "ERROR"),
              1u);
    // An entry id longer than the block keeps is refused, not cut.
    EXPECT_EQ(log.CountExactly("entry id of more than 23 characters refused: '00112233445566778899aabbccdd'", "ERROR"),
              1u);
    EXPECT_STREQ(Client().GetServerRcbs()[0].entryId, "");

    // Sequence and overflow: a gap is logged once; an overflow of a GI is no overflow.
    IEC61850_REPORT_DATA gap = Member("LD0/GGIO1$ST$Cnt", "{11,[0000000000000]}", "[data-change]", "brcb01", 9);
    Client().ProcessReport(&gap);
    EXPECT_EQ(log.CountExactly("expected sequence number(9!=2,RptID=brcb01,DataSet=\"LD0/LLN0$DS1\") => possible loss "
                               "of events",
                               "ERROR"),
              1u);
    IEC61850_REPORT_DATA giOverflow = Member("LD0/GGIO1$ST$Cnt", "{12,[0000000000000]}", "[general-interrogation]",
                                             "brcb01", 10);
    giOverflow.bufferOverflow = 1;
    Client().ProcessReport(&giOverflow);
    EXPECT_FALSE(Client().GetServerRcbs()[0].overflow);
    IEC61850_REPORT_DATA overflow = Member("LD0/GGIO1$ST$Cnt", "{13,[0000000000000]}", "[data-change]", "brcb01", 11);
    overflow.bufferOverflow = 1;
    Client().ProcessReport(&overflow);
    EXPECT_TRUE(Client().GetServerRcbs()[0].overflow);
    EXPECT_EQ(log.CountExactly("LD0/LLN0$BR$brcb01 bufOvfl = True", "WARN"), 1u);

    // The next run asks the block for a GI.
    Client().RunCurrentState();
    EXPECT_EQ(api->CountCalls("set LD0/LLN0$BR$brcb01$GI=T"), 1u);
    EXPECT_EQ(log.CountExactly("LD0/LLN0$BR$brcb01 GI sent after bufOvfl", "INFO"), 1u);
    EXPECT_FALSE(Client().GetServerRcbs()[0].overflow);
}

// SqNum is INT8U in an unbuffered block's reports and INT16U in a buffered one's: the number
// after the largest is 0, and only a real gap is an error.
TEST_F(ClientWorkTest, SequenceNumbersWrapAtTheWidthOfTheBlocksField) {
    struct Case {
        std::string rcb;
        std::string rptId;
        std::vector<int32_t> numbers;
        std::size_t errors;
        int32_t expected;  // after the last report
    };
    const Case cases[] = {
        {"LD0/LLN0$RP$urcb01", "urcb01", {254, 255, 0, 1}, 0, 2},
        {"LD0/LLN0$BR$brcb01", "brcb01", {65534, 65535, 0, 1}, 0, 2},
        {"LD0/LLN0$BR$brcb01", "brcb01", {254, 255, 256, 257}, 0, 258},
        {"LD0/LLN0$RP$urcb01", "urcb01", {254, 255, 1}, 1, 2},
        {"LD0/LLN0$BR$brcb01", "brcb01", {65534, 65535, 1}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rcb + " " + std::to_string(c.numbers.back()));
        api = std::make_shared<FakeProviderApi>();
        SetUp();
        Start("", "LD0/GGIO1$CO$SetPnt", "", c.rcb);
        std::unique_ptr<LogCapture> log;
        int count = 0;
        for (int32_t number : c.numbers) {
            IEC61850_REPORT_DATA r = Member("LD0/GGIO1$ST$Cnt", "{" + std::to_string(++count) + ",[0000000000000]}",
                                            "[data-change]", c.rptId, number);
            Client().ProcessReport(&r);
            // The first report sets where the sequence stands.
            if (!log) log = std::make_unique<LogCapture>(kClientLog);
        }
        EXPECT_EQ(Values("CN_cnt").size(), c.numbers.size());
        EXPECT_EQ(log->Count("possible loss of events"), c.errors);
        EXPECT_EQ(Client().GetServerRcbs()[0].expectedSeqNum, c.expected);
        TearDown();
        origins.clear();
    }
}

// Time texts and values of one batch, each checked field by field before it is converted: a
// stamp with a field out of its range leaves its value without the IED's time, a value that
// does not match its type or that the object cannot hold is refused on its own with one
// warning, and the rest of the batch goes on.
TEST_F(ClientWorkTest, EachTimeTextAndValueOfABatchIsCheckedBeforeItIsConverted) {
    Start();
    LogCapture log(kClientLog);
    struct Stamp {
        const char* text;
        const char* time;  // the IED's time taken, or nullptr: the gateway's own
    };
    const Stamp stamps[] = {
        {"u12/16/2026_10:00:01.000,[00001010]", "2026-12-16 10:00:01"},
        {"u12/31/9999_23:59:59.999,[00001010]", "9999-12-31 23:59:59.999"},
        {"u1/2/2026_3:4:5.6,[00001010]", "2026-01-02 03:04:05.006"},
        {"u02/29/2024_00:00:00.000,[00001010]", "2024-02-29 00:00:00"},
        {"u12/31/9999_24:00:00.000,[00001010]", nullptr},
        {"u01/01/2026_23:60:00.000,[00001010]", nullptr},
        {"u01/01/2026_23:59:60.000,[00001010]", nullptr},
        {"u01/01/2026_23:59:59.1000,[00001010]", nullptr},
        {"u02/29/2023_00:00:00.000,[00001010]", nullptr},
        {"u-1/01/2026_00:00:00.000,[00001010]", nullptr},
        {"u01/01/2026_99999999999:00:00.000,[00001010]", nullptr},
        {"u01/01/10000_00:00:00.000,[00001010]", nullptr},
        {"u01/01/2026_00:00:00.-1,[00001010]", nullptr},
        {"u01/01/2026 00:00:00.000,[00001010]", nullptr},
    };
    struct Value {
        const char* text;   // of the floating-point magnitude
        bool taken;
    };
    const Value values[] = {
        {"f1.500000e+00", true},  {"f-2.5", true},          {"f3.4e38", true},  {"fnan", false},
        {"f-inf", false},         {"finf", false},          {"f1e39", false},   {"f-1e39", false},
        {"1.0", false},  // no 'f': the walker's "NAN by Provider"
        {"f0x1p3", true},
    };
    std::size_t expected = 0;
    bool first = true;
    const auto push = [&](const std::string& member, const std::string& value) {
        api->reports.push_back(Member(member, value, "[data-change]", first ? "brcb01" : "", first ? 1 : -1));
        first = false;
    };
    for (const Stamp& stamp : stamps) push("LD0/MMXU1$MX$TotW", "{{f7.0},[0000000000000],(" + std::string(stamp.text) + ")}");
    for (const Value& value : values) {
        push("LD0/MMXU1$MX$TotW", "{{" + std::string(value.text) + "},[0000000000000]}");
        expected += value.taken;
    }
    // Counters: whole numbers of their type only.
    for (const char* count : {"{5,[0000000000000]}", "{99999999999999999999,[0000000000000]}", "{12,[0000000000000]}"})
        push("LD0/GGIO1$ST$Cnt", count);
    Client().RunCurrentState();

    // A refused value leaves the object its last value, marked invalid.
    const auto& events = sinks.at("AI_totw_filter")->events;
    ASSERT_EQ(events.size(), std::size(stamps) + std::size(values));
    for (std::size_t i = 0; i < std::size(stamps); ++i) {
        SCOPED_TRACE(stamps[i].text);
        EXPECT_EQ(events[i]->GetDouble(), 7.0);
        if (stamps[i].time != nullptr) {
            EXPECT_EQ(events[i]->GetTime(), time_from_string(stamps[i].time));
            EXPECT_EQ(events[i]->GetBits().Word() & Bitmask::GwTime, 0u);
        } else {
            EXPECT_NE(events[i]->GetBits().Word() & Bitmask::GwTime, 0u);
            EXPECT_EQ(log.CountExactly("report timeStamp invalid = " + std::string(stamps[i].text), "ERROR"), 1u);
        }
    }
    std::vector<double> taken, invalid;
    for (std::size_t i = std::size(stamps); i < events.size(); ++i) {
        const bool refused = (events[i]->GetBits().Word() & Bitmask::Invalid) != 0;
        EXPECT_EQ(refused, !values[i - std::size(stamps)].taken) << values[i - std::size(stamps)].text;
        (refused ? invalid : taken).push_back(events[i]->GetDouble());
    }
    EXPECT_EQ(taken, (std::vector<double>{1.5, -2.5, static_cast<double>(3.4e38f), 8.0}));
    EXPECT_EQ(invalid, std::vector<double>(std::size(values) - expected, static_cast<double>(3.4e38f)));
    EXPECT_EQ(Values("CN_cnt"), (std::vector<double>{5, 5, 12}));
    EXPECT_NE(sinks.at("CN_cnt_filter")->events[1]->GetBits().Word() & Bitmask::Invalid, 0u);
    EXPECT_EQ(sinks.at("CN_cnt_filter")->events[2]->GetBits().Word() & Bitmask::Invalid, 0u);
    // One warning for the refused values, the rest counted.
    EXPECT_EQ(log.Count("report value nan of LD0/MMXU1$MX$TotW$mag$f (floating-point) refused: no value of AI 0"), 1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("refused"), 1u) << ::testing::PrintToString(log.Lines());
}

TEST_F(ClientWorkTest, ReportsOfAnUnknownDataSetAreLoggedOncePerDataSetAndReportId) {
    Start();
    LogCapture log(kClientLog);
    IEC61850_REPORT_DATA r = Member("LD0/XCBR1$ST$Pos", "{[10],[0000000000000]}", "[data-change]", "x", 1);
    std::snprintf(r.dataSetName, sizeof r.dataSetName, "LD0/LLN0$Other");
    Client().ProcessReport(&r);
    Client().ProcessReport(&r);
    EXPECT_EQ(log.CountExactly("[ProcessReport] ERROR: report DATA-SET=\"LD0/LLN0$Other\" rptId=x NOT FOUND", "ERROR"),
              1u);
    EXPECT_EQ(log.CountExactly("  - \"LD0/LLN0$DS1\" (members=4, rptId=<not-set>)", "ERROR"), 1u);
    EXPECT_TRUE(Values("DI_pos").empty());
}

TEST_F(ClientWorkTest, OneRunDrainsALongQueueInBatchesOfFiveHundred) {
    Start();
    for (int i = 0; i < 1200; ++i)
        api->reports.push_back(Member("LD0/GGIO1$ST$Cnt", "{" + std::to_string(i) + ",[0000000000000]}",
                                      "[data-change]", i == 0 ? "brcb01" : "", i == 0 ? 1 : -1));
    Client().RunCurrentState();
    const auto calls = api->Calls();
    std::vector<std::string> reports;
    for (const auto& c : calls)
        if (c.rfind("report ", 0) == 0) reports.push_back(c);
    EXPECT_EQ(reports, (std::vector<std::string>{"report 500", "report 500", "report 200"}));
    EXPECT_EQ(Values("CN_cnt").size(), 1200u);
    EXPECT_EQ(Values("CN_cnt").back(), 1199);
}

TEST_F(ClientWorkTest, AGiRequestGoesToEachEnabledBlockThatAllowsIt) {
    Start();
    auto& rcbs = Client().GetServerRcbs();
    IEC61850_SERVER_RCB second = rcbs[0], third = rcbs[0];
    second.name = "brcb02";
    third.name = "brcb03";
    third.generalInterrogation = 0;
    rcbs.push_back(second);
    rcbs.push_back(third);
    LogCapture log(kClientLog);
    Client().RefreshAllValues();
    ASSERT_TRUE(Client().IsRefreshAllValuesRequested());
    Client().RunCurrentState();
    EXPECT_EQ(api->CountCalls("set LD0/LLN0$BR$brcb01$GI=T"), 1u);
    EXPECT_EQ(api->CountCalls("set LD0/LLN0$BR$brcb02$GI=T"), 0u) << "one GI per run";
    EXPECT_EQ(log.CountExactly("setting of GI dropped for LD0/LLN0.brcb03 as GI is not enabled by our client", "TRACE"),
              1u);
    EXPECT_TRUE(Client().IsRefreshAllValuesRequested());
    const auto first = std::chrono::steady_clock::now();
    while (api->CountCalls("set LD0/LLN0$BR$brcb02$GI=T") == 0) Client().RunCurrentState();
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(10));
    EXPECT_EQ(log.CountExactly("Send GI, LD0/LLN0.brcb02", "INFO"), 1u);
    EXPECT_FALSE(Client().IsRefreshAllValuesRequested());
    for (const auto& rcb : rcbs) EXPECT_EQ(rcb.giSent, 0);
    EXPECT_EQ(api->CountCalls("set LD0/LLN0$BR$brcb03$GI"), 0u);
}

TEST_F(ClientWorkTest, ThreeFailedTestsReleaseAndTheBlocksAreEnabledAgainWithTheirEntryId) {
    Start();
    IEC61850_REPORT_DATA r = Member("LD0/GGIO1$ST$Cnt", "{1,[0000000000000]}", "[data-change]", "brcb01", 0,
                                    "'0011223344556677'");
    Client().ProcessReport(&r);
    // The IED does not answer the provider's requests in time.
    api->reportStatus = 12;
    api->testStatuses = {12, 12, 12};
    // A failed test is tried again 10 ms later.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Client().GetClientState() != Release && std::chrono::steady_clock::now() < end) Client().RunCurrentState();
    ASSERT_EQ(Client().GetClientState(), Release);
    api->reportStatus = ERROR_NO_REPORT;
    api->ClearCalls();
    ASSERT_TRUE(Handle().RunUntil(Work, 200));
    EXPECT_TRUE(RunUntilEnabled());
    std::size_t restored = 0;
    for (const auto& call : api->Calls())
        restored += call.rfind("mmswrite LD0/LLN0$BR$brcb01 ", 0) == 0 &&
                    call.find(" EntryID='0011223344556677' ") != std::string::npos;
    EXPECT_EQ(restored, 1u);
}

// A report call whose provider connection failed (no answer in time: the library has ended the
// connection's stream) ends the association at once, with one ERROR that says so: no tests and
// no writes to the blocks go over the dead connection, and the blocks are enabled again over the
// next association.
TEST_F(ClientWorkTest, AReportCallWhoseProviderConnectionFailedReleasesAtOnce) {
    for (const int status : {ERROR_READ_CONF, ERROR_WRITE_REQ_SERVICE}) {
        SCOPED_TRACE(status);
        client.reset();
        api = std::make_shared<FakeProviderApi>();
        SetUp();
        Start();
        LogCapture log(kClientLog);
        api->reportStatus = status;
        Client().RunCurrentState();
        EXPECT_EQ(Client().GetClientState(), Release);
        EXPECT_EQ(Client().GetClientTimer().GetPeriodMs(), Iec61850Client::kRetryMs);
        // In Work a request waits the association's time-out (2500 ms) and the daemon's margin.
        EXPECT_EQ(api->ioLimits, std::vector<int>{4500});
        const std::string line = status == ERROR_READ_CONF
                                     ? "report: the provider connection failed with status ERROR_READ_CONF (no reply "
                                       "within 4500 ms, or the connection ended), release"
                                     : "report: the provider connection failed with status ERROR_WRITE_REQ_SERVICE, "
                                       "release";
        EXPECT_EQ(log.CountExactly(line, "ERROR"), 1u) << Lines(log.Lines());
        api->reportStatus = ERROR_NO_REPORT;
        Client().RunCurrentState();  // the release
        EXPECT_EQ(api->CountCalls("test"), 0u);
        EXPECT_EQ(api->CountCalls("set "), 0u) << "nothing over the failed connection";
        EXPECT_EQ(api->CountCalls("release"), 1u);
        EXPECT_EQ(log.Count("ERROR"), 1u) << Lines(log.Lines());
        // The release waits as long as the library lets it: the daemon closes after its pause.
        EXPECT_EQ(api->ioLimits, (std::vector<int>{4500, 0}));
        // The association ended with the daemon's connection, and the IED switched its block off.
        api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "F";
        ASSERT_TRUE(Handle().RunUntil(Work, 200));
        EXPECT_TRUE(RunUntilEnabled());
    }
}

TEST_F(ClientWorkTest, PollingReadsOneObjectPerRunAndRestsAfterARound) {
    ClientSetupText setup;
    setup.protocolInside = "<ClientPoll>true</ClientPoll>";
    setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>"
                    "<Object type=\"CN\" id=\"G2\" oldId=\"2\"/>";
    setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos") + Link("AI", "AI_totw", 1, "LD0/MMXU1$MX$TotW") +
                  Link("CN", "CN_cnt", 2, "LD0/GGIO1$ST$Cnt");
    setup.registerObjects = true;
    api->values["LD0/XCBR1$ST$Pos"] = "{[10],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}";
    api->values["LD0/MMXU1$MX$TotW"] = "{{f4.000000e+00},[0000000000000],(u12/16/2026_10:00:01.000,[00001010])}";
    api->values["LD0/GGIO1$ST$Cnt"] = "{5,[0000000000000]}";
    client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
    ASSERT_TRUE(Handle().RunUntil(Work, 200));
    ASSERT_TRUE(Client().IsClientPollActive());
    api->ClearCalls();
    std::vector<std::string> polled;
    for (int run = 0; run < 5; ++run) {
        const std::size_t before = api->CountCalls("read ");
        Client().RunCurrentState();
        const auto calls = api->Calls();
        polled.push_back(api->CountCalls("read ") == before ? "-" : calls.back());
    }
    EXPECT_EQ(polled, (std::vector<std::string>{"read LD0/XCBR1$ST$Pos", "read LD0/MMXU1$MX$TotW",
                                                "read LD0/GGIO1$ST$Cnt", "-", "read LD0/XCBR1$ST$Pos"}));
    EXPECT_EQ(Values("DI_pos"), (std::vector<double>{2, 2}));
    EXPECT_EQ(Values("AI_totw"), std::vector<double>{4});
    EXPECT_EQ(Values("CN_cnt"), std::vector<double>{5});
}

// The IED's quality of a data object reaches every input addressed at an attribute of it: a
// data set of attributes brings the value and the quality apart (a quality alone keeps the
// value, with the new quality), a data set of whole data objects brings them together.
TEST_F(ClientWorkTest, TheQualityOfADataObjectReachesTheInputsOfItsAttributes) {
    const std::string floatLeaf = Lines({"type floating-point {", "format-width: 32,", "exponent-width: 8 }"});
    for (const char* reference : {"LD0/GGIO1$MX$AnIn1$mag$f", "LD0/GGIO1$MX$AnIn2$mag$f"}) api->definitions[reference] = floatLeaf;
    api->definitions["LD0/GGIO1$MX$AnIn1$q"] = "type bitString 13";
    api->definitions["LD0/GGIO1$MX$AnIn2"] = kMvType;
    ClientSetupText setup;
    setup.protocolInside = "<ReportControl path=\"LD0/LLN0$BR$brcb01\" datSetPath=\"LD0/LLN0$DS1\" "
                           "IEDSettings=\"false\" generalInterrogation=\"true\"/>";
    setup.objects = "<Object type=\"AI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>";
    setup.links = Link("AI", "AI_1", 0, "LD0/GGIO1$MX$AnIn1$mag$f") + Link("AI", "AI_2", 1, "LD0/GGIO1$MX$AnIn2$mag$f");
    setup.registerObjects = true;
    api->ied.listings["LD"] = {"LD0"};
    api->ied.listings["LN:LD0"] = {"LLN0"};
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "F";
    api->ied.rcbValues["LD0/LLN0$BR$brcb01$ConfRev"] = "+1";
    api->ied.listings["MEMBERS:LD0/LLN0$DS1"] = {"LD0/GGIO1$MX$AnIn1$mag$f", "LD0/GGIO1$MX$AnIn1$q",
                                                 "LD0/GGIO1$MX$AnIn2"};
    client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
    ASSERT_TRUE(Handle().RunUntil(Work, 200));
    ASSERT_TRUE(RunUntilEnabled());

    const char good[] = "[0000000000000]", bad[] = "[0100000000000]";
    const auto stamped = [](const char* magnitude, const char* quality, const char* second) {
        return "{{f" + std::string(magnitude) + "}," + quality + ",(u12/16/2026_10:00:0" + second + ".000,[00001010])}";
    };
    struct Step {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;  // reference, value text
        std::vector<double> ai1, ai2;                              // the values each has had
        bool ai1Invalid, ai2Invalid;                               // the last one's quality
    };
    const std::string in1 = "LD0/GGIO1$MX$AnIn1", in2 = "LD0/GGIO1$MX$AnIn2";
    const std::vector<Step> steps = {
        {"all good", {{in1 + "$mag$f", "f1.5"}, {in1 + "$q", good}, {in2, stamped("2.5", good, "1")}}, {1.5}, {2.5},
         false, false},
        {"both invalid", {{in1 + "$q", bad}, {in2, stamped("2.5", bad, "2")}}, {1.5, 1.5}, {2.5, 2.5}, true, true},
        {"a value under the quality", {{in1 + "$mag$f", "f3.5"}}, {1.5, 1.5, 3.5}, {2.5, 2.5}, true, true},
        {"good again", {{in1 + "$q", good}, {in2, stamped("4.5", good, "3")}}, {1.5, 1.5, 3.5, 3.5}, {2.5, 2.5, 4.5},
         false, false},
        {"the same quality", {{in1 + "$q", good}}, {1.5, 1.5, 3.5, 3.5}, {2.5, 2.5, 4.5}, false, false},
    };
    int sequence = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        bool first = true;
        for (const auto& member : step.members) {
            IEC61850_REPORT_DATA r = Member(member.first, member.second, "[data-change]", first ? "brcb01" : "",
                                            first ? sequence : -1);
            Client().ProcessReport(&r);
            first = false;
        }
        ++sequence;
        EXPECT_EQ(Values("AI_1"), step.ai1);
        EXPECT_EQ(Values("AI_2"), step.ai2);
        EXPECT_EQ((Bits("AI_1") & Bitmask::Invalid) != 0, step.ai1Invalid);
        EXPECT_EQ((Bits("AI_2") & Bitmask::Invalid) != 0, step.ai2Invalid);
    }
    // The attribute of a whole data object has the data object's time.
    EXPECT_EQ(Times("AI_2").back(), time_from_string("2026-12-16 10:00:03"));
}

// A poll of an attribute reads the quality of its data object first: the value comes with it.
TEST_F(ClientWorkTest, APolledAttributeHasTheQualityOfItsDataObject) {
    api->definitions["LD0/GGIO1$MX$AnIn1"] = kMvType;
    api->definitions["LD0/GGIO1$MX$AnIn1$mag$f"] =
        Lines({"type floating-point {", "format-width: 32,", "exponent-width: 8 }"});
    api->definitions["LD0/GGIO1$MX$AnIn1$q"] = "type bitString 13";
    api->values["LD0/GGIO1$MX$AnIn1$mag$f"] = "f4.000000e+00";
    api->values["LD0/GGIO1$MX$AnIn1$q"] = "[0100000000000]";
    ClientSetupText setup;
    setup.protocolInside = "<ClientPoll>true</ClientPoll>";
    setup.objects = "<Object type=\"AI\" id=\"G0\" oldId=\"0\"/>";
    setup.links = Link("AI", "AI_1", 0, "LD0/GGIO1$MX$AnIn1$mag$f");
    setup.registerObjects = true;
    client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
    ASSERT_TRUE(Handle().RunUntil(Work, 200));
    api->ClearCalls();
    Client().RunCurrentState();
    std::vector<std::string> reads;
    for (const auto& call : api->Calls())
        if (call.rfind("read ", 0) == 0 || call.rfind("definition ", 0) == 0) reads.push_back(call);
    EXPECT_EQ(reads, (std::vector<std::string>{"definition LD0/GGIO1$MX$AnIn1", "read LD0/GGIO1$MX$AnIn1$q",
                                               "read LD0/GGIO1$MX$AnIn1$mag$f"}));
    ASSERT_EQ(Values("AI_1"), std::vector<double>{4});
    EXPECT_NE(Bits("AI_1") & Bitmask::Invalid, 0u);

    // Good again at the next round; the data object's description is not asked again.
    api->values["LD0/GGIO1$MX$AnIn1$q"] = "[0000000000000]";
    api->values["LD0/GGIO1$MX$AnIn1$mag$f"] = "f5.000000e+00";
    Client().RunCurrentState();  // the end of the round
    Client().RunCurrentState();
    EXPECT_EQ(Values("AI_1").back(), 5);
    EXPECT_EQ(Bits("AI_1") & Bitmask::Invalid, 0u);
    EXPECT_EQ(api->CountCalls("definition LD0/GGIO1$MX$AnIn1"), 1u);
}

// A poll that gets no answer (a time-out, a lost connection) is a failed exchange: the channel
// counts it and the association is tested in the next run; a refusal of the IED is an answer. A
// poll whose provider connection failed (the library has ended its stream) is a failed exchange
// too, and the association is made again at once, without tests over the dead connection.
TEST_F(ClientWorkTest, APollWithoutAnswerCountsAndTestsTheAssociationARefusalDoesNot) {
    struct Case {
        int status;
        bool failed;
        bool providerLost = false;
    };
    const Case cases[] = {{12, true},
                          {11, true},
                          {3, true},
                          {ERROR_SOCKET_IO, true, true},
                          {ERROR_READ_CONF, true, true},
                          {ERROR_WRITE_REQ_SERVICE, true, true},
                          {16, false},
                          {17, false},
                          {-800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ClientSetupText setup;
        setup.protocolInside = "<ClientPoll>true</ClientPoll>";
        setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/>";
        setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos");
        setup.registerObjects = true;
        api->values["LD0/XCBR1$ST$Pos"] = "{[10],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}";
        client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
        ASSERT_TRUE(Handle().RunUntil(Work, 200));
        EXPECT_EQ(Client().Process(), CProtocol::Success);
        api->Inject("read LD0/XCBR1$ST$Pos", c.status);
        api->ClearCalls();
        Client().RunCurrentState();
        if (c.providerLost) {
            // The channel shows the device lost at once; the release follows after the retry time.
            EXPECT_EQ(Client().GetClientState(), Release);
            EXPECT_EQ(Client().GetClientTimer().GetPeriodMs(), Iec61850Client::kRetryMs);
            EXPECT_EQ(Client().Process(), CProtocol::Nothing);
            Client().RunCurrentState();
            EXPECT_EQ(api->CountCalls("test"), 0u);
            EXPECT_EQ(api->CountCalls("release"), 1u);
            client.reset();
            continue;
        }
        EXPECT_EQ(Client().Process(), c.failed ? CProtocol::Failure : CProtocol::Success);
        EXPECT_EQ(Client().Process(), CProtocol::Success) << "counted once";
        Client().RunCurrentState();
        // At once: no wait for reports before the test.
        EXPECT_EQ(api->CountCalls("test"), c.failed ? 1u : 0u);
        EXPECT_EQ(api->CountCalls("report "), c.failed ? 1u : 2u);
        client.reset();
    }
}

// A poll that fails says in words what was asked and what the IED said, as a WARN (the device's
// status shows a silent IED; a path the IED does not have is the setup's), once, then counted;
// the first answer after the failures tells how many more there were.
TEST_F(ClientWorkTest, AFailingPollIsAWarnInWordsOnceThenCounted) {
    const struct {
        int status;
        const char* iedText;
        const char* words;
    } cases[] = {
        {-800, "error, 10(object-non-existent)", "the IED has no such object (object-non-existent)"},
        {-800, "error, 3(object-access-denied)", "the IED denies access to it (object-access-denied)"},
        {12, "", "the IED did not answer in time (status 12)"},
        {13, "", "no association with the IED (status 13)"},
    };
    const std::string reference = "LD0/MMXU1$MX$TotW";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LogCapture log(kClientLog);
        ClientSetupText setup;
        setup.protocolInside = "<ClientPoll>true</ClientPoll>";
        setup.objects = "<Object type=\"AI\" id=\"G1\" oldId=\"1\"/>";
        setup.links = Link("AI", "AI_totw", 1, reference);
        setup.registerObjects = true;
        api->values[reference] = "{{f4.000000e+00},[0000000000000],(u12/16/2026_10:00:01.000,[00001010])}";
        client = std::make_unique<ClientHandle>(std::make_unique<ClientUnderTest>(setup, api, providers.control));
        ASSERT_TRUE(Handle().RunUntil(Work, 200));
        api->refusals[reference] = {c.status, c.iedText};
        const std::size_t before = api->CountCalls("read " + reference);
        for (int run = 0; run < 20; ++run) Client().RunCurrentState();
        const std::size_t polls = api->CountCalls("read " + reference) - before;
        ASSERT_GE(polls, 5u);
        const std::string line = "Client poll:iec61850_getDataValues " + reference +
                                 "(ld=LD0,ln=MMXU1,fc=MX,name=TotW) error, error hint=" + c.iedText + ": " + c.words;
        EXPECT_EQ(log.CountExactly(line, "WARN"), 1u) << Lines(log.Lines());
        EXPECT_EQ(log.Count("ERROR Client poll"), 0u);
        api->refusals.clear();
        for (int run = 0; run < 4; ++run) Client().RunCurrentState();
        EXPECT_EQ(log.CountExactly("Client poll of " + reference + " failed: " + std::to_string(polls - 1) + " more times",
                                   "INFO"), 1u) << Lines(log.Lines());
        // A new failure is told in full again.
        api->refusals[reference] = {c.status, c.iedText};
        for (int run = 0; run < 4; ++run) Client().RunCurrentState();
        EXPECT_EQ(log.CountExactly(line, "WARN"), 2u);
        api->refusals.clear();
        client.reset();
    }
}

TEST_F(ClientWorkTest, ARefusedControlsInformationReportNamesItsCause) {
    Start();
    LogCapture log(kClientLog);
    IEC61850_REPORT_DATA info{};
    std::snprintf(info.memberName, sizeof info.memberName, "LastApplError");
    std::snprintf(info.value, sizeof info.value, "{\"LD0/XCBR1$CO$Pos$Oper\",0,{3,'01'},0,16}");
    api->informationReports.push_back(info);
    Client().RunCurrentState();
    EXPECT_EQ(log.CountExactly("Received LastApplError for LD0/XCBR1$CO$Pos$Oper detail: Time-limit-over(16)", "WARN"),
              1u);
}

// Commands: the texts sent, and the answers the output's originator sees.
TEST_F(ClientWorkTest, ADigitalExecuteOperatesWithItsCheckAndIsAnsweredTwice) {
    Start("<SubType>Double</SubType>");
    api->definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
    DigitalCommandAt("DO_pos", 2, false, ptime());
    Client().RunCurrentState();
    EXPECT_EQ(api->CountCalls("operate LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F,[01]"), 1u);
    EXPECT_EQ(Responses("DO_pos"), (std::vector<std::string>{"exec OK", "exec done OK"}));

    api->Inject("operate", 3);
    DigitalCommandAt("DO_pos", 1, false, ptime());
    Client().RunCurrentState();
    EXPECT_EQ(Responses("DO_pos"), (std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done NACK"}));
}

TEST_F(ClientWorkTest, DigitalCommandsByDefinitionAndControlModel) {
    struct Case {
        const char* what;
        std::string ctlModel;       // the Iec61850 element's ctlModel, empty for none
        std::string definition;     // of ctlVal
        std::string select;         // of the data object, for selects
        uint8_t state;
        bool select_;
        bool activation;
        std::vector<std::string> calls;      // the control calls, in order
        std::vector<std::string> responses;  // what the originator sees
        std::string sboAnswer = "\"LD0/XCBR1$CO$Pos\"";  // what a read of SBO answers
    };
    const Case cases[] = {
        {"boolean ctlVal", "", "type bool", "", 2, false, true,
         {"operate LD0/XCBR1$CO$Pos T,20261216T100000.000Z,F,[00]"}, {"exec OK", "exec done OK"}},
        {"boolean ctlVal cannot be 00", "", "type bool", "", 0, false, true, {}, {"exec NACK"}},
        {"SBO", "sbo-with-normal-security", "type bitString 2", "name SBO,\ntype visibleString -64", 2, true, true,
         {"select LD0/XCBR1$CO$Pos"}, {"select OK"}},
        {"SBOw", "sbo-with-enhanced-security", "type bitString 2", "name SBOw,", 1, true, true,
         {"sbow LD0/XCBR1$CO$Pos [01],20261216T100000.000Z,F,[00]"}, {"select OK"}},
        {"model unknown, only SBO", "", "type bitString 2", "name SBO,", 2, true, true, {"select LD0/XCBR1$CO$Pos"},
         {"select OK"}},
        {"model unknown, nothing to select", "", "type bitString 2", "name Oper,", 2, true, true, {}, {"select OK"}},
        {"direct control does not select", "direct-with-normal-security", "type bitString 2", "name Oper,", 2, true,
         true, {}, {"select NACK"}},
        {"cancel", "sbo-with-normal-security", "type bitString 2", "name SBO,", 2, true, false,
         {"cancel LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F"}, {"select OK"}},
        // An execute that deactivates never operates: it cancels too.
        {"execute deactivation", "sbo-with-normal-security", "type bitString 2", "name SBO,", 2, false, false,
         {"cancel LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F"}, {"exec OK"}},
        {"direct execute deactivation", "direct-with-normal-security", "type bitString 2", "name Oper,", 2, false,
         false, {"cancel LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F"}, {"exec OK"}},
        // The IED refuses the select with an empty string: no positive select, so no Oper follows.
        {"SBO refused", "sbo-with-normal-security", "type bitString 2", "name SBO,", 2, true, true,
         {"select LD0/XCBR1$CO$Pos"}, {"select NACK"}, "\"\""},
        {"SBO refused with an empty text", "sbo-with-normal-security", "type bitString 2", "name SBO,", 2, true, true,
         {"select LD0/XCBR1$CO$Pos"}, {"select NACK"}, ""},
        {"model unknown, SBO refused", "", "type bitString 2", "name SBO,", 2, true, true,
         {"select LD0/XCBR1$CO$Pos"}, {"select NACK"}, "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        api = std::make_shared<FakeProviderApi>();
        SetUp();
        Start(c.ctlModel.empty() ? "" : "<Iec61850><ctlModel>" + c.ctlModel + "</ctlModel></Iec61850>");
        api->definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = c.definition;
        api->definitions["LD0/XCBR1$CO$Pos"] = c.select;
        api->selectAnswer = c.sboAnswer;
        LogCapture log(kClientLog);
        if (c.activation)
            DigitalCommandAt("DO_pos", c.state, c.select_, ptime());
        else
            Deactivation("DO_pos", c.state, c.select_);
        Client().RunCurrentState();
        EXPECT_EQ(ControlCalls(), c.calls);
        EXPECT_EQ(Responses("DO_pos"), c.responses);
        const bool refused = c.sboAnswer != "\"LD0/XCBR1$CO$Pos\"";
        EXPECT_EQ(log.CountExactly("DO select refused, SBO return value: " + c.sboAnswer, "ERROR"), refused ? 1u : 0u);
        TearDown();
        origins.clear();
    }
}

TEST_F(ClientWorkTest, AnalogCommandsByValueType) {
    struct Case {
        const char* what;
        std::string address;
        std::string definition;
        std::vector<std::string> calls;
        std::vector<std::string> responses;
    };
    const Case cases[] = {
        {"integer ctlVal", "LD0/GGIO1$CO$SetPnt",
         "type struc {\ncomps {\nname Oper,\ntype struc {\ncomps {\nname ctlVal,\ntype integer 32\n",
         {"operate LD0/GGIO1$CO$SetPnt 12,20261216T100000.000Z,F,[00]"}, {"exec OK", "exec done OK"}},
        {"floating-point ctlVal", "LD0/GGIO1$CO$SetPnt",
         "type struc {\ncomps {\nname Oper,\ntype struc {\ncomps {\nname ctlVal,\ntype floating-point {\n",
         {"operate LD0/GGIO1$CO$SetPnt f12.7,20261216T100000.000Z,F,[00]"}, {"exec OK", "exec done OK"}},
        {"a setting is written", "LD0/PTOC1$SP$StrVal$setMag$f", "type floating-point {\n",
         {"write LD0/PTOC1$SP$StrVal$setMag$f=f12.7"}, {"exec OK", "exec done OK"}},
        {"unknown type", "LD0/GGIO1$CO$SetPnt", "type visibleString -64", {}, {"exec NACK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        api = std::make_shared<FakeProviderApi>();
        SetUp();
        api->definitions["LD0/GGIO1$CO$SetPnt"] = c.definition;
        api->definitions["LD0/PTOC1$SP$StrVal$setMag$f"] = c.definition;
        Start("", c.address);
        AnalogCommandAt("AO_set", 12.7, false, false, ptime());
        Client().RunCurrentState();
        EXPECT_EQ(ControlCalls(), c.calls);
        EXPECT_EQ(Responses("AO_set"), c.responses);
        TearDown();
        origins.clear();
    }
}

// An analog command carries no deactivation to the IED: a deactivation, of a select or of an
// execute, is refused and nothing is sent.
TEST_F(ClientWorkTest, AnAnalogDeactivationIsRefusedAndNothingIsSent) {
    api->definitions["LD0/GGIO1$CO$SetPnt"] =
        "type struc {\ncomps {\nname SBO,\ntype visibleString -129\nname Oper,\ntype struc {\ncomps {\n"
        "name ctlVal,\ntype integer 32\n";
    Start("", "LD0/GGIO1$CO$SetPnt");
    AnalogCommandAt("AO_set", 12.7, false, true, ptime(), false);
    Client().RunCurrentState();
    AnalogCommandAt("AO_set", 12.7, false, false, ptime(), false);
    Client().RunCurrentState();
    EXPECT_EQ(ControlCalls(), std::vector<std::string>{});
    EXPECT_EQ(Responses("AO_set"), (std::vector<std::string>{"select NACK", "exec NACK"}));
}

TEST_F(ClientWorkTest, AnAnalogSelectThatTheIedRefusesIsAnsweredNegatively) {
    const std::string definition =
        "type struc {\ncomps {\nname SBO,\ntype visibleString -129\nname Oper,\ntype struc {\ncomps {\n"
        "name ctlVal,\ntype integer 32\n";
    struct Case {
        std::string sboAnswer;
        std::vector<std::string> responses;
    };
    const Case cases[] = {{"\"LD0/GGIO1$CO$SetPnt\"", {"select OK"}}, {"\"\"", {"select NACK"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sboAnswer);
        api = std::make_shared<FakeProviderApi>();
        SetUp();
        api->definitions["LD0/GGIO1$CO$SetPnt"] = definition;
        api->selectAnswer = c.sboAnswer;
        Start("", "LD0/GGIO1$CO$SetPnt", "<Iec61850><ctlModel>sbo-with-normal-security</ctlModel></Iec61850>");
        LogCapture log(kClientLog);
        AnalogCommandAt("AO_set", 12.7, false, true, ptime());
        Client().RunCurrentState();
        EXPECT_EQ(ControlCalls(), std::vector<std::string>{"select LD0/GGIO1$CO$SetPnt"});
        EXPECT_EQ(Responses("AO_set"), c.responses);
        EXPECT_EQ(log.CountExactly("SBO AO service status=select refused, read return value:\"\"", "ERROR"),
                  c.sboAnswer == "\"\"" ? 1u : 0u);
        TearDown();
        origins.clear();
    }
}

// Select before operate carried to the IED: {DO with normal security (SBO read), DO with enhanced
// security (SBOw), AO with normal security} x {select accepted and execute, select refused and
// execute, select, cancel and execute, execute alone}: the operate leaves only after the IED
// accepted the object's select; else the execute is answered negatively and nothing operates. A
// digital cancel goes to the IED as a cancel; an analog one is refused on the way and ends the
// selection here. The IED is the fake provider.
TEST_F(ClientWorkTest, AnOperateLeavesOnlyAfterTheIedAcceptedItsSelect) {
    struct Model {
        const char* name;
        bool digital;
        const char* ctlModel;
        const char* select;   // the select's call
        const char* operate;  // the operate's call
        const char* cancel;   // the cancel's call (none for an analog object)
    };
    const Model models[] = {
        {"DO SBO", true, "sbo-with-normal-security", "select LD0/XCBR1$CO$Pos",
         "operate LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F,[00]", "cancel LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F"},
        {"DO SBOw", true, "sbo-with-enhanced-security", "sbow LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F,[00]",
         "operate LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F,[00]", "cancel LD0/XCBR1$CO$Pos [10],20261216T100000.000Z,F"},
        {"AO SBO", false, "sbo-with-normal-security", "select LD0/GGIO1$CO$SetPnt",
         "operate LD0/GGIO1$CO$SetPnt 12,20261216T100000.000Z,F,[00]", nullptr},
    };
    enum Action { kSelects, kRefusedSelect, kCancels, kExecutes };
    struct Row {
        const char* name;
        std::vector<Action> steps;
        bool operates;
    };
    const Row rows[] = {
        {"select accepted and execute", {kSelects, kExecutes}, true},
        {"select refused and execute", {kRefusedSelect, kExecutes}, false},
        {"select, cancel and execute", {kSelects, kCancels, kExecutes}, false},
        {"execute alone", {kExecutes}, false},
        {"an operate takes up its select", {kSelects, kExecutes, kExecutes}, true},
    };
    for (const Model& model : models) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(model.name) + ": " + row.name);
            api = std::make_shared<FakeProviderApi>();
            SetUp();
            const std::string element = std::string("<Iec61850><ctlModel>") + model.ctlModel + "</ctlModel></Iec61850>";
            api->definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
            api->definitions["LD0/XCBR1$CO$Pos"] = "name SBO,\nname SBOw,\nname Oper,";
            api->definitions["LD0/GGIO1$CO$SetPnt"] =
                "type struc {\ncomps {\nname SBO,\ntype visibleString -129\nname Oper,\ntype struc {\ncomps {\n"
                "name ctlVal,\ntype integer 32\n";
            if (model.digital)
                Start(element);
            else
                Start("", "LD0/GGIO1$CO$SetPnt", element);
            // With enhanced security the IED terminates the operate it took.
            api->afterOperate = {{"Oper", ""}};
            const std::string id = model.digital ? "DO_pos" : "AO_set";
            LogCapture log(kClientLog);
            std::vector<std::string> calls;
            std::vector<std::string> responses;
            std::size_t refused = 0;
            for (const Action action : row.steps) {
                // A cancel is the deactivation of a select.
                const bool selects = action != kExecutes;
                const bool activation = action != kCancels;
                api->selectAnswer = action == kRefusedSelect ? "\"\"" : "\"LD0/XCBR1$CO$Pos\"";
                if (action == kRefusedSelect && std::string(model.ctlModel) == "sbo-with-enhanced-security")
                    api->Inject("sbow", 3);
                if (model.digital)
                    DigitalCommandAt(id, 2, selects, ptime(), activation);
                else
                    AnalogCommandAt(id, 12.0, false, selects, ptime(), activation);
                Client().RunCurrentState();
                if (action == kSelects || action == kRefusedSelect) {
                    calls.push_back(model.select);
                    responses.push_back(action == kSelects ? "select OK" : "select NACK");
                } else if (action == kCancels) {
                    if (model.cancel != nullptr) calls.push_back(model.cancel);
                    responses.push_back(model.cancel != nullptr ? "select OK" : "select NACK");
                } else if (refused == 0 && row.operates && std::count(calls.begin(), calls.end(), model.operate) == 0) {
                    calls.push_back(model.operate);
                    responses.push_back("exec OK");
                    responses.push_back("exec done OK");
                } else {
                    ++refused;
                    responses.push_back("exec NACK");
                }
                EXPECT_EQ(ControlCalls(), calls);
                EXPECT_EQ(Responses(id), responses);
            }
            EXPECT_EQ(api->CountCalls("operate"), row.operates ? 1u : 0u);
            EXPECT_EQ(log.CountExactly(std::string(model.digital ? "DO" : "AO") + " operate of " +
                                           (model.digital ? "LD0/XCBR1$CO$Pos" : "LD0/GGIO1$CO$SetPnt") +
                                           " refused: the IED accepted no select of it",
                                       "WARN"),
                      refused);
            TearDown();
            origins.clear();
        }
    }
}

// With enhanced security an operate's result is the IED's CommandTermination: {DO direct, DO
// select with value, AO direct} x {the IED takes the operate and terminates it; takes it and ends
// it negatively (LastApplError, then Oper); takes it and reports LastApplError alone; reports
// another control's LastApplError, then terminates this one; refuses it; does not answer it;
// takes it and never terminates it}: the originator sees the confirmation, and then what the
// termination says; without one, a negative answer at the command time-out (30 s without t1).
TEST_F(ClientWorkTest, WithEnhancedSecurityTheTerminationIsTheOperatesResult) {
    struct Model {
        const char* name;
        bool digital;
        const char* ctlModel;
        bool selects;
    };
    const Model models[] = {{"DO direct", true, "direct-with-enhanced-security", false},
                            {"DO SBOw", true, "sbo-with-enhanced-security", true},
                            {"AO direct", false, "direct-with-enhanced-security", false}};
    // LastApplError of a control, with AddCause 16.
    const auto lastApplError = [](const std::string& control) {
        return std::pair<std::string, std::string>("LastApplError", "{\"" + control + "$Oper\",1,{2,'1111'},+0,16}");
    };
    // What the IED reports once it took the operate: "Oper" its termination, "LastApplError"
    // that of the operated control, "other" that of another control.
    struct Outcome {
        const char* name;
        std::vector<std::string> afterOperate;
        int operateStatus;  // of the operate's call
        bool positive;
        bool terminated;    // within the run of the operate
    };
    const Outcome outcomes[] = {
        {"terminated", {"Oper"}, 0, true, true},
        {"negative termination", {"LastApplError", "Oper"}, 0, false, true},
        {"LastApplError alone", {"LastApplError"}, 0, false, true},
        {"another control's LastApplError", {"other", "Oper"}, 0, true, true},
        {"refused", {}, -801, false, true},
        {"no answer", {}, 12, false, true},
        {"never terminated", {}, 0, false, false},
    };
    for (const Model& model : models) {
        for (const Outcome& outcome : outcomes) {
            SCOPED_TRACE(std::string(model.name) + ": " + outcome.name);
            api = std::make_shared<FakeProviderApi>();
            SetUp();
            const std::string element = std::string("<Iec61850><ctlModel>") + model.ctlModel + "</ctlModel></Iec61850>";
            const std::string control = model.digital ? "LD0/XCBR1$CO$Pos" : "LD0/GGIO1$CO$SetPnt";
            api->definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
            api->definitions["LD0/XCBR1$CO$Pos"] = "name SBOw,\nname Oper,";
            api->definitions["LD0/GGIO1$CO$SetPnt"] =
                "type struc {\ncomps {\nname Oper,\ntype struc {\ncomps {\nname ctlVal,\ntype integer 32\n";
            if (model.digital)
                Start(element);
            else
                Start("", "LD0/GGIO1$CO$SetPnt", element);
            lumox::test::SetTestClock([] { return ptime(boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(8)); });
            const std::string id = model.digital ? "DO_pos" : "AO_set";
            std::vector<std::string> responses;
            if (model.selects) {
                DigitalCommandAt(id, 2, true, ptime());
                Client().RunCurrentState();
                responses.push_back("select OK");
            }
            LogCapture log(kClientLog);
            // A LastApplError of an earlier command, still queued: it ends nothing of this one.
            IEC61850_REPORT_DATA stale{};
            std::snprintf(stale.memberName, sizeof stale.memberName, "LastApplError");
            std::snprintf(stale.value, sizeof stale.value, "%s", lastApplError(control).second.c_str());
            api->informationReports.push_back(stale);
            api->afterOperate.clear();
            for (const std::string& member : outcome.afterOperate)
                api->afterOperate.push_back(member == "Oper"            ? std::make_pair(member, std::string())
                                            : member == "LastApplError" ? lastApplError(control)
                                                                        : lastApplError("LD0/CSWI1$CO$Pos"));
            if (outcome.operateStatus != 0) api->Inject("operate", outcome.operateStatus);
            if (model.digital)
                DigitalCommandAt(id, 2, false, ptime());
            else
                AnalogCommandAt(id, 12.0, false, false, ptime());
            Client().RunCurrentState();
            EXPECT_EQ(api->CountCalls("operate"), 1u);
            // An analog operate is confirmed once the IED took it.
            if (model.digital || outcome.operateStatus == 0) responses.push_back("exec OK");
            if (outcome.terminated) {
                const bool confirmed = model.digital || outcome.operateStatus == 0;
                responses.push_back(outcome.positive ? "exec done OK" : confirmed ? "exec done NACK" : "exec NACK");
            }
            EXPECT_EQ(Responses(id), responses);
            for (int run = 0; run < 3; ++run) Client().RunCurrentState();
            EXPECT_EQ(Responses(id), responses) << "nothing more before the command time-out";
            if (!outcome.terminated) {
                lumox::test::SetTestClock(
                    [] { return ptime(boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(8) + boost::posix_time::milliseconds(30001)); });
                Client().RunCurrentState();
                responses.push_back("exec done NACK");
                EXPECT_EQ(Responses(id), responses);
                EXPECT_EQ(log.CountExactly(std::string(model.digital ? "DO " : "AO ") + control + "=" +
                                               (model.digital ? "[10]" : "12") +
                                               ": no CommandTermination within 30 s, answered negatively",
                                           "WARN"),
                          1u)
                    << Lines(log.Lines());
            }
            const bool negativeTermination = outcome.terminated && !outcome.positive && outcome.operateStatus == 0;
            EXPECT_EQ(log.Count("the IED ended the operate negatively (Time-limit-over(16)), answered negatively"),
                      negativeTermination ? 1u : 0u)
                << Lines(log.Lines());
            lumox::test::SetTestClock({});
            TearDown();
            origins.clear();
        }
    }
}

TEST_F(ClientWorkTest, ACommandOfAnUnknownObjectOrWithoutTimeIsAnsweredNegatively) {
    Start();
    LogCapture log(kClientLog);
    CDatabaseEngine::SDigitalOutputCommand command;
    command.value = 2;
    command.command = CDatabaseEngine::Execute;
    Client().SendDigitalOutput(command, 999);
    EXPECT_EQ(log.CountExactly("DO object not found (999)", "ERROR"), 1u);

    api->definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
    api->Inject("time", ERROR_READ_CONF);
    DigitalCommandAt("DO_pos", 2, false, ptime());
    Client().RunCurrentState();
    EXPECT_EQ(Responses("DO_pos"), std::vector<std::string>{"exec NACK"});
    EXPECT_EQ(log.CountExactly("DO timestamp status = ERROR_READ_CONF", "ERROR"), 1u);
    EXPECT_EQ(api->CountCalls("operate"), 0u);
}

}  // namespace
