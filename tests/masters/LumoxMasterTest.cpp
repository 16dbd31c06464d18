// The Lumox master against a scripted outstation on a pair of buffers, with a clock the test
// moves: poll rotation, initialisation and general interrogation, commands, the event walk,
// clock setting (also after an outage), time-outs and resynchronisation.
#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "LumoxFixture.h"
#include "masters/lumox/EventQueueController.h"
#include "masters/lumox/TimeSync.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Lumox;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::Bytes;
using lumox::test::LogCapture;
using lumox::test::LumoxObj;

namespace {

class LumoxMasterTest : public lumox::test::LumoxFixture {
protected:
    // Milliseconds between two requests the outstation saw.
    long Gap(std::size_t from, std::size_t to) const {
        return (outstation.requests.at(to).time - outstation.requests.at(from).time).total_milliseconds();
    }
    // Index of the first request with the function at or after from.
    std::size_t Find(int function, std::size_t from = 0) const {
        for (std::size_t i = from; i < outstation.requests.size(); ++i)
            if (outstation.requests[i].function == function) return i;
        return outstation.requests.size();
    }
    bool Seen(int function, std::size_t from = 0) const { return Find(function, from) < outstation.requests.size(); }
};

std::vector<LumoxObj> Full() { return {{"DI", "1", ""}, {"AI", "1", ""}, {"CN", "1", ""}}; }

std::vector<LumoxObj> Inputs(int count) {
    std::vector<LumoxObj> objects;
    for (int n = 1; n <= count; ++n) objects.push_back({"DI", std::to_string(n), ""});
    return objects;
}

}  // namespace

// --- configuration and rotation ------------------------------------------------------------------

TEST_F(LumoxMasterTest, PollListsBySubVersion) {
    struct Case {
        std::string type;
        std::vector<LumoxObj> objects;
        int subVersion;
        bool tsInstead;
        std::deque<uint32_t> list;
    } cases[] = {
        {"", Full(), 4, false, {198, 0, 1, 144, 23}},
        {"SubVersion=\"4\"", Full(), 4, false, {198, 0, 1, 144, 23}},
        {"SubVersion=\"7\"", Full(), 4, false, {198, 0, 1, 144, 23}},
        {"SubVersion=\"5\"", Full(), 5, false, {198, 0, 1, 144, 23}},
        {"SubVersion=\"6\"", Full(), 6, false, {198, 0, 1, 149, 23}},
        {"SubVersion=\"22\"", Full(), 6, true, {198, 149, 23}},
        {"SubVersion=\"20\"", Full(), 4, true, {198, 144, 23}},
        {"SubVersion=\"6\"", {{"CN", "2", ""}, {"AI", "1", ""}}, 6, false, {149, 23}},
        {"SubVersion=\"6\"", {{"DO", "2", ""}}, 6, false, {}},
    };
    for (const Case& c : cases) {
        Make(c.objects, c.type);
        EXPECT_EQ(c.subVersion, master->GetSubVersion()) << c.type;
        EXPECT_EQ(c.tsInstead, master->IsTsInsteadOfEvents()) << c.type;
        EXPECT_EQ(c.list, master->GetPollList()) << c.type;
    }
}

TEST_F(LumoxMasterTest, ASubVersionThatIsNoNumber) {
    LogCapture log("test.lumox");
    Make(Full(), "SubVersion=\"abc\"");
    EXPECT_EQ(kLumox2c, master->GetSubVersion());
    EXPECT_FALSE(master->IsTsInsteadOfEvents());
    EXPECT_EQ(1u, log.CountExactly("Unable to get subversion from XML, using default (LUMOX-2C)", "ERROR"));
    EXPECT_EQ(1u, log.CountExactly(
                      "Unable to get \"Read TS-inquiry instead of events\" from XML, using default (false)", "ERROR"));
    EXPECT_EQ(1u, log.Count("Lumox::LumoxMaster(): Version: Lumox-2c. Running on port: "));
}

TEST_F(LumoxMasterTest, SettingsThatAreNoNumberKeepWhatWasRead) {
    LogCapture log("test.lumox");
    commDelayText = "x";
    Make(Full(), "SubVersion=\"6\"", "3", "<TimeSync IsEnabled=\"true\"/>");
    EXPECT_EQ(1u, log.Count("ERROR Exception in Lumox Constructor: "));
    EXPECT_EQ(2, master->GetStationAddress());
    EXPECT_TRUE(master->HasTimeSync());
}

TEST_F(LumoxMasterTest, StationAddresses) {
    struct Case {
        const char* address;
        uint8_t wire;
        bool warned;
    } cases[] = {{"1", 0, false}, {"0", 0, true}, {"256", 0, true}, {"257", 0, true}, {"6", 5, false}, {"255", 254, false}};
    for (const Case& c : cases) {
        LogCapture log("test.lumox");
        Make(Full(), "SubVersion=\"6\"", c.address);
        outstation = lumox::test::Outstation();
        outstation.address = c.wire;
        ASSERT_TRUE(Requests(1)) << c.address;
        EXPECT_EQ(c.wire, master->GetStationAddress()) << c.address;
        EXPECT_EQ(198, outstation.requests[0].function) << c.address;
        EXPECT_EQ(c.warned ? 1u : 0u, log.Count("WARN Address " + std::string(c.address) + " is outside 1 to 255"))
            << c.address;
    }
}

TEST_F(LumoxMasterTest, TheFirstRequestIsTsInquiryThenTheRotation) {
    Make(Full(), "SubVersion=\"6\"");
    ASSERT_TRUE(Requests(11));
    EXPECT_EQ((std::vector<int>{198, 0, 1, 149, 23, 198, 0, 1, 149, 23, 198}), outstation.Functions());
    // Each request is acknowledged by the master after its reply.
    EXPECT_GE(outstation.acks.size(), 10u);

    Make(Full(), "SubVersion=\"22\"");
    outstation = lumox::test::Outstation();
    ASSERT_TRUE(Requests(7));
    EXPECT_EQ((std::vector<int>{198, 149, 23, 198, 149, 23, 198}), outstation.Functions());
}

TEST_F(LumoxMasterTest, ValuesOfEveryInquiry) {
    Make({{"DI", "1", ""}, {"DI", "40", ""}, {"AI", "1", ""}, {"AI", "24", ""}, {"CN", "1", ""}, {"CN", "8", ""}},
         "SubVersion=\"6\"");
    outstation.on[0] = true;
    outstation.analog[0] = 0xFF;
    outstation.analog[1] = 0x0F;
    outstation.analog[46] = 0x00;
    outstation.analog[47] = 0x10;
    outstation.counters[0] = 2147483649u;
    outstation.counters[7] = 7;
    ASSERT_TRUE(RunUntil([&] { return !Values("CN_5").empty(); }));
    EXPECT_EQ(2, Values("DI_0").at(0));
    EXPECT_EQ(1, Values("DI_1").at(0));
    EXPECT_EQ(32760, Values("AI_2").at(0));
    EXPECT_EQ(-32768, Values("AI_3").at(0));
    // A counter keeps the outstation's unsigned 32-bit number.
    EXPECT_EQ(2147483649.0, Values("CN_4").at(0));
    EXPECT_EQ(7, Values("CN_5").at(0));
    EXPECT_TRUE(master->IsInitialized());
}

TEST_F(LumoxMasterTest, EightBitValuesOfLumox2) {
    Make({{"AI", "1", ""}, {"AI", "2", ""}}, "SubVersion=\"4\"");
    outstation.subVersion = 4;
    outstation.analog[0] = 1;
    outstation.analog[1] = 200;
    ASSERT_TRUE(RunUntil([&] { return !Values("AI_1").empty(); }));
    EXPECT_EQ(0, Values("AI_0").at(0));
    EXPECT_EQ(200, Values("AI_1").at(0));
    EXPECT_EQ((std::vector<int>{198, 144}), outstation.Functions());
}

// --- initialisation and general interrogation ---------------------------------------------------

TEST_F(LumoxMasterTest, ACounterOnlyOutstationIsInitialisedByItsCounterReply) {
    LogCapture log("test.lumox");
    Make({{"CN", "1", ""}});
    ASSERT_TRUE(Requests(1));
    ASSERT_TRUE(RunUntil([&] { return outstation.acks.size() == 1; }));
    EXPECT_FALSE(master->IsInitialized());  // the initial TS_INQUIRY completes no cycle
    ASSERT_TRUE(Requests(1));
    EXPECT_EQ(23, outstation.requests.back().function);
    ASSERT_TRUE(RunUntil([&] { return master->IsInitialized(); }));
    EXPECT_EQ(1u, log.Count("Protocol initialized"));
}

TEST_F(LumoxMasterTest, ADigitalInputOnlyOutstationIsInitialisedAndFinishesAnInterrogation) {
    Make(Inputs(40));
    outstation.on[0] = true;
    ASSERT_TRUE(RunUntil([&] { return master->IsInitialized(); }));
    EXPECT_EQ(2, Values("DI_0").at(0));  // the first reply reads every input
    EXPECT_EQ(1u, Values("DI_0").size());
    ASSERT_TRUE(Requests(4));

    // An interrogation restarts the rotation at TS_INQUIRY and ends with its reply.
    outstation.on[39] = true;
    const std::size_t before = outstation.requests.size();
    master->RefreshAllValues();
    ASSERT_TRUE(RunUntil([&] { return !master->IsRefreshAllValuesRequested(); }));
    EXPECT_EQ(198, outstation.requests.at(before).function);
    // With events in use, the reply refreshes only the inputs the events do not report.
    EXPECT_EQ(2, Values("DI_39").back());
    EXPECT_EQ(1u, Values("DI_0").size());
}

TEST_F(LumoxMasterTest, ADigitalOutputOnlyOutstationIsPolledWith198AndTakesCommands) {
    Make({{"DO", "3", ""}});
    ASSERT_TRUE(Requests(3));
    EXPECT_EQ((std::vector<int>{198, 198, 198}), outstation.Functions());
    EXPECT_TRUE(master->IsInitialized());
    DigitalCommand("DO_0", 2);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_0").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_0"));
    EXPECT_EQ((std::vector<uint8_t>{0x84}), outstation.executed);
}

// --- commands --------------------------------------------------------------------------------------

TEST_F(LumoxMasterTest, ACommandExchangeAndItsPause) {
    Make({{"DI", "1", ""}, {"DO", "5", ""}});
    ASSERT_TRUE(Requests(3));
    DigitalCommand("DO_1", 2);
    ASSERT_TRUE(RunUntil([&] { return Seen(47); }));
    const std::size_t command = Find(231);
    const std::size_t execute = Find(47);
    ASSERT_EQ(command + 1, execute);
    EXPECT_EQ(0x86, outstation.requests[command].data);
    EXPECT_EQ(0x86, outstation.requests[execute].data);
    // Confirmed at the echo; terminated only at the acknowledge of the execute.
    EXPECT_EQ((std::vector<std::string>{"exec OK"}), Responses("DO_1"));
    ASSERT_TRUE(Requests(3));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_1"));
    // 2000 ms after the acknowledge of TC_CONFORMATION, then the communication delay again.
    EXPECT_GE(Gap(execute, execute + 1), 2000);
    EXPECT_LE(Gap(execute, execute + 1), 2003);
    EXPECT_LE(Gap(execute + 1, execute + 2), 2 * static_cast<long>(commDelayMs) + 5);
    EXPECT_EQ((std::vector<uint8_t>{0x86}), outstation.executed);
}

// A deactivation, of a select or of an execute, never reaches the outstation (no selection is
// held here that it could cancel): it is refused; the execute after it is the only one carried out.
TEST_F(LumoxMasterTest, ADeactivationNeverOperatesTheOutstation) {
    Make({{"DI", "1", ""}, {"DO", "5", ""}});
    ASSERT_TRUE(Requests(3));
    DigitalCommand("DO_1", 2, true, false);
    DigitalCommand("DO_1", 2, false, false);
    DigitalCommand("DO_1", 1);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK", "exec OK", "exec done OK"}), Responses("DO_1"));
    EXPECT_EQ((std::vector<uint8_t>{0x06}), outstation.executed);  // off: no 0x80
}

TEST_F(LumoxMasterTest, TwoControlsOnOneOutputFollowEachOther) {
    Make({{"DI", "1", ""}, {"DO", "1", ""}});
    ASSERT_TRUE(Requests(2));
    DigitalCommand("DO_1", 2);
    DigitalCommand("DO_1", 1);
    ASSERT_TRUE(RunUntil([&] { return outstation.executed.size() == 2; }));
    const std::size_t first = Find(47);
    const std::size_t second = Find(231, first);
    EXPECT_GE(Gap(first, second), 2000);
    EXPECT_EQ((std::vector<uint8_t>{0x82, 0x02}), outstation.executed);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() == 4; }));
}

TEST_F(LumoxMasterTest, AWrongEchoIsNotAcknowledgedAndAnsweredNegatively) {
    LogCapture log("test.lumox");
    Make({{"DI", "1", ""}, {"DO", "2", ""}});
    ASSERT_TRUE(Requests(2));
    outstation.echo = lumox::test::Outstation::Echo::WrongByte;
    DigitalCommand("DO_1", 2);
    ASSERT_TRUE(RunUntil([&] { return Seen(231); }));
    const std::size_t command = Find(231);
    const std::size_t acks = outstation.acks.size();
    ASSERT_TRUE(Requests(1));
    EXPECT_EQ(acks, outstation.acks.size());  // the echo was not acknowledged
    EXPECT_GE(Gap(command, command + 1), 319);
    EXPECT_LE(Gap(command, command + 1), 322);
    EXPECT_NE(47, outstation.requests.back().function);
    EXPECT_NE(231, outstation.requests.back().function);
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_1"));
    EXPECT_EQ(1u, log.Count("Cmd answer verification failed: Data byte does nto match"));
    ASSERT_TRUE(Requests(10));
    EXPECT_FALSE(Seen(47));
    EXPECT_TRUE(outstation.executed.empty());
    // An echo with another function code is refused the same way.
    outstation.echo = lumox::test::Outstation::Echo::WrongCode;
    DigitalCommand("DO_1", 1);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec NACK", "exec NACK"}), Responses("DO_1"));
    ASSERT_TRUE(Requests(5));
    EXPECT_FALSE(Seen(47));
}

TEST_F(LumoxMasterTest, ALostEchoIsAnsweredNegativelyAndNeverExecuted) {
    LogCapture log("test.lumox");
    Make({{"DI", "1", ""}, {"DO", "2", ""}}, "SubVersion=\"6\"", "1", "<TimeSync IsEnabled=\"1\"/>");
    ASSERT_TRUE(Requests(2));
    outstation.echo = lumox::test::Outstation::Echo::None;
    DigitalCommand("DO_1", 2);
    ASSERT_TRUE(RunUntil([&] { return Seen(231); }));
    master->RequestTimesync();  // while the command is pending
    results.clear();
    ASSERT_TRUE(RunUntil([&] { return !Responses("DO_1").empty(); }));
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), -1));
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_1"));
    EXPECT_FALSE(master->IsCommandPending());
    outstation.echo = lumox::test::Outstation::Echo::Right;
    const std::size_t after = outstation.requests.size();
    ASSERT_TRUE(Requests(12));
    EXPECT_EQ(198, outstation.requests.at(after).function);  // the master starts over
    EXPECT_FALSE(Seen(47));
    EXPECT_TRUE(outstation.executed.empty());
    // The clock setting goes on once the exchange is over.
    EXPECT_TRUE(Seen(246, after));
}

TEST_F(LumoxMasterTest, AnExecuteWithoutAcknowledgeIsTerminatedNegatively) {
    Make({{"DI", "1", ""}, {"DO", "2", ""}});
    ASSERT_TRUE(Requests(2));
    DigitalCommand("DO_1", 2);
    ASSERT_TRUE(RunUntil([&] { return Seen(231); }));
    outstation.silent = 1;  // the TC_CONFORMATION that follows the echo
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done NACK"}), Responses("DO_1"));
    const std::size_t execute = Find(47);
    ASSERT_TRUE(RunUntil([&] { return outstation.requests.size() > execute + 1; }));
    EXPECT_EQ(198, outstation.requests.at(execute + 1).function);
}

TEST_F(LumoxMasterTest, NoCommandLeavesWhileTheEventMemoryIsWalked) {
    Make({{"DI", "1", ""}, {"DO", "2", ""}});
    outstation.AddEvent(0, now);
    ASSERT_TRUE(Requests(4));  // 198, 0 (reference), 1, 198
    for (int i = 0; i < 3; ++i) outstation.AddEvent(static_cast<uint8_t>(i), now);
    ASSERT_TRUE(RunUntil([&] { return outstation.requests.back().function == 0; }));
    DigitalCommand("DO_1", 2);
    ASSERT_TRUE(RunUntil([&] { return Seen(231); }));
    const std::size_t last = Find(0, Find(0) + 1);
    // LAST, PREV, PREV, PREV ends the walk; the command comes next.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 231}), outstation.Functions(last));
}

// --- the event walk ------------------------------------------------------------------------------

TEST_F(LumoxMasterTest, TheEventWalkAppliesNewRecordsOldestFirstWithTheirTimes) {
    LogCapture log("test.lumox");
    Make(Inputs(8));
    outstation.AddEvent(5, now - milliseconds(5000));  // R0, input 6 on: only the reference
    ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsInitialized(); }));
    EXPECT_EQ(1u, Values("DI_5").size());  // the TS_INQUIRY value alone
    ASSERT_TRUE(Requests(3));

    const ptime t1 = now + milliseconds(1), t2 = now + milliseconds(2), t3 = now + milliseconds(3);
    outstation.AddEvent(0, t1);   // R1 input 1 on
    outstation.AddEvent(32, t2);  // R2 input 1 off
    outstation.AddEvent(0, t3);   // R3 input 1 on
    const std::size_t from = outstation.requests.size();
    ASSERT_TRUE(RunUntil([&] { return Values("DI_0").size() == 4; }));
    EXPECT_EQ((std::vector<double>{1, 2, 1, 2}), Values("DI_0"));
    const auto times = Times("DI_0");
    EXPECT_EQ((std::vector<ptime>{t1, t2, t3}), std::vector<ptime>(times.begin() + 1, times.end()));
    EXPECT_EQ(outstation.memory.back().relAddr, master->GetEventQueue().LastRelAddr());
    ASSERT_TRUE(Requests(3));
    const std::vector<int> walk = outstation.Functions(Find(0, from));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1}), std::vector<int>(walk.begin(), walk.begin() + 5));
    EXPECT_GE(log.Count("EVENT QUEUE TRACE: EndOfNewEvents"), 1u);
    // The rotation's own PREV after the walk changes nothing; an unchanged memory ends each
    // later walk after one answer.
    ASSERT_TRUE(Requests(12));
    EXPECT_EQ(4u, Values("DI_0").size());
    EXPECT_GE(log.Count("EVENT QUEUE TRACE: Stop Fetching"), 2u);
}

TEST_F(LumoxMasterTest, AWalkEndsAtAnEmptyRecordOrAtACommandEvent) {
    Make(Inputs(8));
    ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsInitialized(); }));  // empty memory: code 255
    ASSERT_TRUE(Requests(3));
    outstation.AddEvent(1, now);  // input 2 on
    outstation.AddEvent(2, now);  // input 3 on
    ASSERT_TRUE(RunUntil([&] { return Values("DI_2").size() == 2; }));
    EXPECT_EQ(2u, Values("DI_1").size());  // the walk ran into the empty record below them

    // A command event met on the way ends the walk: older input events are never fetched.
    outstation.AddEvent(3, now);   // input 4 on, below the command event
    outstation.AddEvent(66, now);  // command event
    outstation.AddEvent(4, now);   // input 5 on
    ASSERT_TRUE(RunUntil([&] { return Values("DI_4").size() == 2; }));
    ASSERT_TRUE(Requests(10));
    EXPECT_EQ(1u, Values("DI_3").size());
}

TEST_F(LumoxMasterTest, EventCodesBySubVersion) {
    for (const char* sub : {"4", "6"}) {
        Make({{"DI", "7", ""}, {"DI", "31", ""}}, std::string("SubVersion=\"") + sub + "\"");
        outstation = lumox::test::Outstation();
        outstation.subVersion = std::stoi(sub);
        outstation.on.fill(true);
        if (std::string(sub) == "6") outstation.on[30] = false;
        ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsInitialized(); }));
        ASSERT_TRUE(Requests(3));
        outstation.AddEvent(30, now);
        // Lumox-2 reads inputs 25 to 32 from each TS_INQUIRY reply as well, Lumox-2c 33 to 40.
        ASSERT_TRUE(RunUntil([&] { return Values(std::string(sub) == "4" ? "DI_0" : "DI_1").size() == 2; }));
        if (std::string(sub) == "4") {
            EXPECT_EQ((std::vector<double>{2, 1}), Values("DI_0"));  // input 7 off
        } else {
            EXPECT_EQ((std::vector<double>{1, 2}), Values("DI_1"));  // input 31 on
        }
    }
}

TEST_F(LumoxMasterTest, ATimeOutDropsWhatAnInterruptedWalkCollected) {
    Make(Inputs(4));
    ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsInitialized(); }));
    ASSERT_TRUE(Requests(3));
    const ptime stale = now + milliseconds(7);
    outstation.AddEvent(0, now);
    outstation.AddEvent(1, stale);  // input 2 on
    ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsFetching() && !master->GetEventQueue().Events().empty(); }));
    outstation.silent = 1;
    results.clear();
    ASSERT_TRUE(RunUntil([&] { return std::find(results.begin(), results.end(), -1) != results.end(); }));
    EXPECT_TRUE(master->GetEventQueue().Events().empty());
    // The reference is taken anew; the next walk applies only what is new since.
    ASSERT_TRUE(RunUntil([&] { return master->GetEventQueue().IsInitialized(); }));
    ASSERT_TRUE(Requests(3));
    const ptime fresh = now + milliseconds(3);
    outstation.AddEvent(2, fresh);  // input 3 on
    ASSERT_TRUE(RunUntil([&] { return Times("DI_2").back() == fresh; }));
    ASSERT_TRUE(Requests(6));
    for (const std::string id : {"DI_0", "DI_1", "DI_2", "DI_3"})
        for (const ptime& t : Times(id)) EXPECT_NE(stale, t) << id;
}

// --- clock setting -------------------------------------------------------------------------------

TEST_F(LumoxMasterTest, SixClockFramesInBcd) {
    Make(Full(), "SubVersion=\"6\"", "1", "<TimeSync IsEnabled=\"1\"/>");
    now = time_from_string("2031-07-09 13:45:30.250");
    ASSERT_TRUE(Requests(4));
    master->RequestTimesync();
    ASSERT_TRUE(RunUntil([&] { return Seen(246); }));
    const std::size_t first = Find(241);
    std::vector<int> functions, data;
    for (std::size_t i = first; i < first + 6; ++i) {
        functions.push_back(outstation.requests[i].function);
        data.push_back(outstation.requests[i].data);
    }
    EXPECT_EQ((std::vector<int>{241, 242, 243, 244, 245, 246}), functions);
    EXPECT_EQ((std::vector<int>{0x31, 0x07, 0x09, 0x13, 0x45, 0x30}), data);
    EXPECT_LE(Gap(first, first + 5), 10);  // one after another, without the communication delay
    ASSERT_TRUE(Requests(6));
    EXPECT_FALSE(master->IsTimesyncRequested());
    EXPECT_FALSE(Seen(241, first + 1));
}

TEST_F(LumoxMasterTest, AClockSettingIsHeldBackAtSeconds58And59) {
    LogCapture log("test.lumox");
    Make(Full(), "SubVersion=\"6\"", "1", "<TimeSync IsEnabled=\"1\"/>");
    now = time_from_string("2031-07-09 13:45:57.900");
    ASSERT_TRUE(Requests(2));
    ASSERT_TRUE(RunUntil([&] { return now >= time_from_string("2031-07-09 13:45:58.000"); }));
    master->RequestTimesync();
    ASSERT_TRUE(RunUntil([&] { return Seen(241); }, 5000));
    const std::size_t first = Find(241);
    EXPECT_GE(outstation.requests[first].time, time_from_string("2031-07-09 13:46:00"));
    EXPECT_GT(first, 10u);  // polling went on meanwhile
    ASSERT_TRUE(RunUntil([&] { return Seen(246); }));
    const std::vector<int> frames = outstation.Functions(first);
    EXPECT_EQ((std::vector<int>{241, 242, 243, 244, 245, 246}), std::vector<int>(frames.begin(), frames.begin() + 6));
    EXPECT_EQ(0x46, outstation.requests[first + 4].data);
    EXPECT_EQ(0x00, outstation.requests[first + 5].data);
    EXPECT_GE(log.Count("Time Sync delayed. wait until next minute @ 2031-Jul-09 13:45:58"), 1u);
    EXPECT_EQ(1u, log.Count("Start postponed Time Sync @ 2031-Jul-09 13:46:00"));
}

TEST_F(LumoxMasterTest, AnUnansweredClockFrameStartsTheSettingOver) {
    Make(Full(), "SubVersion=\"6\"", "1", "<TimeSync IsEnabled=\"1\"/>");
    ASSERT_TRUE(Requests(3));
    master->RequestTimesync();
    ASSERT_TRUE(RunUntil([&] { return Seen(243); }));
    outstation.silent = 1;  // CMD_HOUR
    ASSERT_TRUE(RunUntil([&] { return Seen(246); }));
    const std::size_t again = Find(241, Find(241) + 1);
    ASSERT_LT(again, outstation.requests.size());
    const std::vector<int> frames = outstation.Functions(again);
    EXPECT_EQ((std::vector<int>{241, 242, 243, 244, 245, 246}), std::vector<int>(frames.begin(), frames.begin() + 6));
}

// An outstation silent for longer than the synchronisation interval, with two requests in that
// time: once it answers again one setting goes through, each of its six frames with the field of
// the clock as that frame went out, and no second one follows.
TEST_F(LumoxMasterTest, AfterAnOutageOneClockSettingGoesOutWithTheTimeOfEachFrame) {
    Make(Full(), "SubVersion=\"6\"", "1", "<TimeSync IsEnabled=\"1\"/>");
    now = time_from_string("2031-07-09 13:40:10.000");
    ASSERT_TRUE(Requests(3));
    outstation.silent = 1000000;
    master->RequestTimesync();
    Run(20000);
    master->RequestTimesync();  // the interval falls due again
    Run(10000);
    outstation.silent = 0;
    const std::size_t back = outstation.requests.size();
    ASSERT_TRUE(RunUntil([&] { return Seen(246, back); }, 30000));
    const std::size_t first = Find(241, back);
    ASSERT_LT(first + 5, outstation.requests.size());
    const auto bcd = [](int value) { return (value / 10) * 16 + value % 10; };
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& request = outstation.requests[first + i];
        const auto day = request.time.date();
        const auto time = request.time.time_of_day();
        const int fields[] = {static_cast<int>(day.year() % 100), static_cast<int>(day.month()), static_cast<int>(day.day()),
                              static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                              static_cast<int>(time.seconds())};
        EXPECT_EQ(241 + static_cast<int>(i), request.function);
        EXPECT_EQ(bcd(fields[i]), request.data) << "frame " << request.function << " at " << request.time;
    }
    ASSERT_TRUE(Requests(8));
    EXPECT_FALSE(Seen(241, first + 1)) << "one setting after the outage";
    EXPECT_FALSE(master->IsTimesyncRequested());
}

// --- time-outs and framing -----------------------------------------------------------------------

TEST_F(LumoxMasterTest, ATimeOutReturnsFailureAndStartsOverWithTsInquiry) {
    LogCapture log("test.lumox");
    Make(Full());
    ASSERT_TRUE(Requests(4));  // 198 0 1 149
    outstation.silent = 1;     // 23
    results.clear();
    ASSERT_TRUE(Requests(2));
    EXPECT_EQ(23, outstation.requests[4].function);
    EXPECT_EQ(198, outstation.requests[5].function);
    EXPECT_GE(Gap(4, 5), 500);
    EXPECT_EQ(1, std::count(results.begin(), results.end(), -1));
    EXPECT_EQ(1u, log.Count("ERROR No Ack from controller"));
    EXPECT_FALSE(master->IsPollCycleDone());
}

// An outstation that sends its acknowledge and its reply together: the step that takes the
// acknowledge takes the reply too, instead of waiting for a wake-up that no further byte brings.
TEST_F(LumoxMasterTest, AReplyThatCameWithItsAcknowledgeIsTakenAtOnce) {
    Make(Full());
    ASSERT_TRUE(RunUntil([&] { return master->GetState().Stored() == ProtocolState::kWaitAck && !line.in.IsEmpty(); }));
    ASSERT_GT(line.in.Size(), 1u);  // 0x55 and the reply
    (void)master->TakeRequestedDelay();
    master->Process();
    EXPECT_TRUE(line.in.IsEmpty());
    EXPECT_EQ(ProtocolState::kSendAck, master->GetState().Stored());
    EXPECT_FALSE(Values("DI_0").empty());
    // Nothing left to wait for: the acknowledge of the reply goes out at the next step (the
    // cycle is not over yet: no success for the channel).
    EXPECT_FALSE(master->HasRequestedDelay());
    EXPECT_EQ(CProtocol::Nothing, master->Process());
    EXPECT_EQ(Bytes{0x55}, line.Sent());
}

// A byte in place of the acknowledge is line noise: it goes, and without an acknowledge behind
// it the wait ends by time-out.
TEST_F(LumoxMasterTest, AStrayByteInPlaceOfTheAcknowledgeGoesAndTheWaitEndsByTimeOut) {
    LogCapture log("test.lumox");
    Make(Full());
    ASSERT_TRUE(Requests(2));
    outstation.wrongAck = 0x56;
    ASSERT_TRUE(Requests(1));
    Run(100);
    EXPECT_TRUE(line.in.IsEmpty());
    results.clear();
    ASSERT_TRUE(Requests(1));
    EXPECT_EQ(198, outstation.requests.back().function);
    EXPECT_EQ(1u, log.Count("ERROR No Ack from controller"));
    EXPECT_EQ(1, std::count(results.begin(), results.end(), -1));
}

// 2 000 bytes of line noise with every answer, before the acknowledge, after the reply or both:
// the master skips it, finds the acknowledge and the reply behind it, and every poll cycle is
// answered whole (one success each, no time-out).
TEST_F(LumoxMasterTest, LineNoiseAroundTheAnswersIsSkippedAndEveryCycleIsAnswered) {
    Bytes noise(2000);
    uint32_t seed = 12345;
    for (uint8_t& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    ASSERT_GT(std::count(noise.begin(), noise.end(), 0x55), 0) << "noise that holds acknowledge bytes";
    ASSERT_GT(std::count(noise.begin(), noise.end(), 0x00), 0) << "and the station address";
    struct Case {
        const char* where;
        bool before;
        bool after;
    };
    for (const Case& c : {Case{"before the acknowledge", true, false}, Case{"after the reply", false, true},
                          Case{"both", true, true}}) {
        outstation = lumox::test::Outstation();
        outstation.noiseBeforeAck = c.before ? noise : Bytes();
        outstation.noiseAfterReply = c.after ? noise : Bytes();
        Make({{"DI", "1", ""}, {"AI", "1", ""}}, "SubVersion=\"22\"");
        results.clear();
        for (int cycle = 1; cycle <= 6; ++cycle) {
            outstation.analog[0] = static_cast<uint8_t>(cycle);
            ASSERT_TRUE(RunUntil([&] { return Values("AI_1").size() >= static_cast<std::size_t>(cycle); }))
                << c.where << " " << cycle;
            EXPECT_EQ(8 * cycle, Values("AI_1").back()) << c.where;  // a raw v of a 13-bit input reads 8 v
        }
        Run(50);
        EXPECT_EQ(0, std::count(results.begin(), results.end(), -1)) << c.where;
        EXPECT_GE(std::count(results.begin(), results.end(), 1), 5) << c.where;
        EXPECT_GE(master->GetSkippedBytes(), 5u * noise.size()) << c.where;
        EXPECT_TRUE(master->IsPollCycleDone()) << c.where;
    }
}

// An outstation that answers every inquiry but one: each cycle fails at that one, and the
// answered ones before it are no success, so its channel counts one failure a cycle and shows
// the device failing.
TEST_F(LumoxMasterTest, ACycleThatFailsAtOneInquiryIsNoSuccess) {
    Make(Full());
    ASSERT_TRUE(RunUntil([&] { return std::count(results.begin(), results.end(), 1) >= 1; }));
    EXPECT_TRUE(master->IsPollCycleDone());
    outstation.mute = {23};
    results.clear();
    const std::size_t from = outstation.requests.size();
    ASSERT_TRUE(RunUntil([&] { return std::count(results.begin(), results.end(), -1) >= 4; }));
    EXPECT_EQ(0, std::count(results.begin(), results.end(), 1));
    // The inquiries before the muted one went out (and were answered) every cycle.
    EXPECT_GE(std::count_if(outstation.requests.begin() + static_cast<long>(from), outstation.requests.end(),
                            [](const auto& r) { return r.function == 149; }),
              4);
    EXPECT_FALSE(master->IsPollCycleDone());
    outstation.mute.clear();
    results.clear();
    ASSERT_TRUE(RunUntil([&] { return std::count(results.begin(), results.end(), 1) >= 1; }));
    EXPECT_TRUE(master->IsPollCycleDone());
}

TEST_F(LumoxMasterTest, AResponseThatNeverComesIsATimeOut) {
    Make(Full());
    ASSERT_TRUE(Requests(1));
    outstation.ackOnly = 1;
    results.clear();
    ASSERT_TRUE(Requests(2));
    EXPECT_EQ(198, outstation.requests.back().function);
    EXPECT_EQ(1, std::count(results.begin(), results.end(), -1));
}

TEST_F(LumoxMasterTest, GarbageBeforeAReplyIsSkipped) {
    LogCapture log("test.lumox");
    Make({{"DI", "1", ""}, {"AI", "1", ""}}, "SubVersion=\"22\"");
    outstation.analog[0] = 0x10;
    outstation.garbage = {0x07, 0x00, 0xC6, 0x33, 0xFF, 0x00, 0xE7, 0x02};
    ASSERT_TRUE(RunUntil([&] { return !Values("DI_0").empty(); }));
    // The frames the garbage makes fail their checksum: told once, then counted.
    EXPECT_EQ(log.Count("WARN CRC failed: "), 1u);
    EXPECT_GE(log.Count("DEBUG CRC failed ("), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
    outstation.garbage = Bytes(1024, 0x5A);
    ASSERT_TRUE(RunUntil([&] { return !Values("AI_1").empty(); }));
    EXPECT_EQ(128, Values("AI_1").at(0));
    EXPECT_TRUE(results.end() == std::find(results.begin(), results.end(), -1));
}

// The acknowledge's trace line gives its byte in hexadecimal and leaves the thread's later lines
// as they were: numbers in decimal (the logging library reuses a thread's message stream).
TEST_F(LumoxMasterTest, TheAcknowledgeTraceLeavesLaterLinesInDecimal) {
    LogCapture log("test.lumox");
    Make({{"DI", "1", ""}});
    ASSERT_TRUE(RunUntil([&] { return log.Count("r_buf.at(0) in WaitAck(): ") > 0; }));
    EXPECT_GE(log.CountExactly("r_buf.at(0) in WaitAck(): 55", "TRACE"), 1u);
    LOG4CXX_INFO(log.Logger(), "a later line: " << 500 << " " << 10);
    EXPECT_EQ(log.CountExactly("a later line: 500 10", "INFO"), 1u);
}

TEST_F(LumoxMasterTest, APortThatIsNotConnectedIsATimeOut) {
    Make(Full());
    ASSERT_TRUE(Requests(2));
    lumox::test::LinePair dead;
    line.in.Clear();
    channel->SetPort(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &dead.io, true));
    results.clear();
    Run(2000);
    // One time-out per PollingTimeout, and nothing sent into the line that is down.
    EXPECT_GE(std::count(results.begin(), results.end(), -1), 3);
    EXPECT_LE(std::count(results.begin(), results.end(), -1), 5);
    EXPECT_TRUE(dead.out.IsEmpty());
    channel->SetPort(line.port);
    const std::size_t before = outstation.requests.size();
    ASSERT_TRUE(Requests(1));
    EXPECT_EQ(198, outstation.requests.at(before).function);
}

// The outputs' and inputs' buffers live where "db.buffer.policy" says, as for every protocol.
TEST_F(LumoxMasterTest, BuffersFollowTheBufferPolicy) {
    std::map<std::string, std::pair<bool, bool>> placed;
    auto& settings = Gateway::System::Settings::Instance();
    for (const char* policy : {"memory", "sqlite", "default"}) {
        settings.Set("db.buffer.policy", boost::any(std::string(policy)));
        Gateway::Database::SetBufferFactory([&](const std::string& id, const XmlConfig::XMLNodeExt&,
                                                const std::string&, bool inRam, bool aiCnToMemory) {
            placed[id] = {inRam, aiCnToMemory};
            auto buffer = std::make_unique<lumox::test::BufferDouble>(id, 100);
            buffers[id] = buffer.get();
            return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(std::move(buffer));
        });
        Make({{"DO", "1", ""}, {"AI", "1", ""}});
        const std::string name = policy;
        EXPECT_EQ(name == "memory", placed.at("DO_0_buf").first) << name;
        EXPECT_EQ(name != "sqlite", placed.at("AI_1_buf").second) << name;
    }
}

// While the master only waits (for the acknowledgement of its request, for the communication
// delay), it asks its channel for the end of that wait, so the channel sleeps until then or until
// bytes arrive.
TEST_F(LumoxMasterTest, WhileTheMasterWaitsItAsksForTheEndOfTheWait) {
    using boost::posix_time::milliseconds;
    Make(Full());
    EXPECT_EQ(CProtocol::Nothing, master->Process());
    ASSERT_TRUE(master->HasRequestedDelay());
    // The first millisecond in which the wait has run out.
    EXPECT_EQ(master->TakeRequestedDelay(), now + milliseconds(pollingTimeoutMs + 1));
    Advance(200);
    EXPECT_EQ(CProtocol::Nothing, master->Process());
    ASSERT_TRUE(master->HasRequestedDelay());
    EXPECT_EQ(master->TakeRequestedDelay(), now + milliseconds(pollingTimeoutMs - 200 + 1));

    // The reply comes and is acknowledged; then the communication delay runs.
    ASSERT_TRUE(RunUntil([&] { return !outstation.acks.empty(); }));
    (void)master->TakeRequestedDelay();
    EXPECT_EQ(CProtocol::Nothing, master->Process());
    ASSERT_TRUE(master->HasRequestedDelay());
    const auto wait = master->TakeRequestedDelay() - now;
    EXPECT_GT(wait, milliseconds(0));
    EXPECT_LE(wait, milliseconds(commDelayMs + 1));
}

// --- driven as the gateway's channel drives it ---------------------------------------------------

namespace {

class LumoxOnChannel : public LumoxMasterTest {
protected:
    // The channel's cycle for the given time: the protocol status moved before each step, the
    // step's result taken as the channel takes it, 1 ms of clock a step.
    void Cycle(int ms) {
        for (int i = 0; i < ms; ++i) {
            const uint8_t state = master->UpdateProtocolStatus(true);
            if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                const int result = Step();
                if (result == CProtocol::Success && master->SetClearTimeoutAndOkProtocolStatus())
                    master->RefreshAllValues();
                if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
            }
            if (master->HasRequestedDelay()) master->TakeRequestedDelay();
            Advance(1);
        }
    }
    // The quality of the analog input's events: how often it turned good after not topical.
    int TurnsGood(std::size_t from) const {
        const auto events = sinks.at("AI_1_filter")->Events();
        int turns = 0;
        bool notTopical = false;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const bool nt = events[i]->GetBits().Test(Gateway::Value::Bitmask::NotTopical);
            if (i >= from && notTopical && !nt) ++turns;
            notTopical = nt;
        }
        return turns;
    }
    std::size_t EventCount() const { return sinks.at("AI_1_filter")->Events().size(); }
    bool AnalogNotTopical() const {
        const auto events = sinks.at("AI_1_filter")->Events();
        return !events.empty() && events.back()->GetBits().Test(Gateway::Value::Bitmask::NotTopical);
    }
};

}  // namespace

// A device that answers some inquiries and never another is shown lost once: every retry reads
// the answered inquiries again, but their inputs stay not topical until a whole cycle is answered;
// then they turn good once, with the status. Many rounds of failing and recovering.
TEST_F(LumoxOnChannel, APartlyFailingDeviceTurnsItsInputsGoodOncePerRecovery) {
    struct Case {
        const char* name;
        std::vector<uint8_t> mute;
    } cases[] = {
        {"counters unanswered", {23}},
        {"digital inputs unanswered", {198}},
        {"everything unanswered", {23, 149, 198}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(Full(), "SubVersion=\"22\"", "1", "<TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>");
        outstation.analog[0] = 0x10;
        Cycle(3000);
        ASSERT_FALSE(master->GetStatus().IsCommunicationLost());
        ASSERT_FALSE(AnalogNotTopical());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            outstation.mute = c.mute;
            Cycle(4000);
            ASSERT_TRUE(master->GetStatus().IsCommunicationLost());
            ASSERT_TRUE(AnalogNotTopical());
            // Several retries, 2 s apart: the analog input stays not topical.
            const std::size_t lost = EventCount();
            Cycle(12000);
            EXPECT_EQ(0, TurnsGood(lost - 1));
            EXPECT_TRUE(AnalogNotTopical());
            outstation.mute.clear();
            outstation.analog[0] = static_cast<uint8_t>(0x11 + round);
            Cycle(4000);
            EXPECT_FALSE(master->GetStatus().IsCommunicationLost());
            EXPECT_FALSE(AnalogNotTopical());
            EXPECT_EQ(1, TurnsGood(lost - 1));
            EXPECT_EQ(8.0 * (0x11 + round), Values("AI_1").back());
        }
    }
}

// After an outage the clock is set once, with the time of each frame, whatever the outage's
// length and the retries it took.
TEST_F(LumoxOnChannel, AfterAnOutageTheClockIsSetOnce) {
    for (int outageMs : {3000, 10000, 30000}) {
        SCOPED_TRACE(outageMs);
        Make(Full(), "SubVersion=\"6\"", "1",
             "<TimeSync IsEnabled=\"1\"/><TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>");
        now = time_from_string("2031-07-09 13:40:10.000");
        master->RequestTimesync();
        Cycle(3000);
        const std::size_t before = outstation.requests.size();
        ASSERT_FALSE(master->IsTimesyncRequested());
        outstation.silent = 1000000;
        master->RequestTimesync();  // the interval falls due in the outage
        Cycle(outageMs);
        outstation.silent = 0;
        const std::size_t back = outstation.requests.size();
        Cycle(20000);
        EXPECT_FALSE(master->GetStatus().IsCommunicationLost());
        // A setting begins with the year (241) and ends with the seconds (246).
        const auto frames = [&](int function, std::size_t from, std::size_t to) {
            return std::count_if(outstation.requests.begin() + static_cast<long>(from),
                                 outstation.requests.begin() + static_cast<long>(to),
                                 [function](const auto& r) { return r.function == function; });
        };
        EXPECT_EQ(1, frames(241, back, outstation.requests.size())) << "settings begun after the outage";
        EXPECT_EQ(1, frames(246, back, outstation.requests.size())) << "settings ended after the outage";
        EXPECT_GE(frames(246, 0, before), 1);
    }
}

// An outstation that stalls (a process stopped and resumed, a converter that holds the bytes)
// takes the requests of its outage all at once when it resumes, and answers each of them long
// after its time-out. None of those acknowledges and replies is taken for a later request: after
// the outage the clock is set once, each frame acknowledged by its own acknowledge, and the
// values read are the outstation's. Outages of several lengths, in every second of the minute's
// first half, many rounds.
TEST_F(LumoxOnChannel, AnOutstationThatAnswersItsOutageLateGetsOneClockSetting) {
    for (int outageMs : {1500, 4000, 12000}) {
        SCOPED_TRACE(outageMs);
        Make(Full(), "SubVersion=\"6\"", "1",
             "<TimeSync IsEnabled=\"1\"/><TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>");
        now = time_from_string("2031-07-09 13:40:10.000");
        outstation.analog[0] = 0x10;
        master->RequestTimesync();
        Cycle(3000);
        ASSERT_FALSE(master->IsTimesyncRequested());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            master->RequestTimesync();  // the interval falls due in the outage
            // The stall: what the master sends waits, and reaches the outstation when it resumes.
            Bytes held;
            for (int i = 0; i < outageMs; ++i) {
                const uint8_t state = master->UpdateProtocolStatus(true);
                if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                    const int result = master->Process();
                    if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
                    if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
                }
                if (master->HasRequestedDelay()) master->TakeRequestedDelay();
                const Bytes sent = line.Sent();
                held.insert(held.end(), sent.begin(), sent.end());
                Advance(1);
            }
            line.Receive(outstation.Take(held, now));
            const std::size_t back = outstation.requests.size();
            outstation.analog[0] = static_cast<uint8_t>(0x11 + round);
            Cycle(20000);
            EXPECT_FALSE(master->GetStatus().IsCommunicationLost());
            EXPECT_FALSE(master->IsTimesyncRequested());
            const auto count = [&](int function) {
                return std::count_if(outstation.requests.begin() + static_cast<long>(back), outstation.requests.end(),
                                     [function](const auto& r) { return r.function == function; });
            };
            EXPECT_EQ(1, count(241)) << "settings begun after the outage";
            EXPECT_EQ(1, count(246)) << "settings ended after the outage";
            EXPECT_EQ(8.0 * (0x11 + round), Values("AI_1").back());
            const std::size_t first = Find(241, back);
            ASSERT_LT(first + 5, outstation.requests.size());
            for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(241 + static_cast<int>(k), outstation.requests[first + k].function);
        }
    }
}

// An answer that comes after its time-out (an acknowledge and a reply 800 ms after the request,
// with a polling time-out of 500 ms, where the outstation answers others after 20 ms) is never
// taken for the answer of a later request, whatever that asks:
// the master waits for the quiet line first. The outstation's digital input turns off just after
// it answered late with "on": no "on" is read after that, many rounds, every inquiry answered late.
TEST_F(LumoxOnChannel, ALateAnswerIsNeverTakenForTheNextRequest) {
    for (int function : {198, 149, 23}) {
        SCOPED_TRACE(function);
        // Every input read by TS_INQUIRY: 198, 149, 23 in turn.
        Make(Full(), "SubVersion=\"22\"");
        outstation.on[0] = true;
        Cycle(3000);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            outstation.on[0] = true;
            Cycle(1000);
            // The next request of that function is answered late, with the input on.
            std::deque<std::pair<boost::posix_time::ptime, Bytes>> late;
            bool held = false;
            std::size_t from = 0;
            for (int i = 0; i < 6000; ++i) {
                const uint8_t state = master->UpdateProtocolStatus(true);
                if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                    const int result = master->Process();
                    if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
                    if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
                }
                if (master->HasRequestedDelay()) master->TakeRequestedDelay();
                const std::size_t before = outstation.requests.size();
                const Bytes answer = outstation.Take(line.Sent(), now);
                // The outstation answers 20 ms after a request; that one 800 ms after it.
                int after = 20;
                if (!held && outstation.requests.size() > before && outstation.requests.back().function == function) {
                    held = true;
                    after = 800;
                    outstation.on[0] = false;
                    from = Values("DI_0").size();
                }
                if (!answer.empty()) {
                    const auto at = now + boost::posix_time::milliseconds(after);
                    auto it = late.begin();
                    while (it != late.end() && it->first <= at) ++it;
                    late.insert(it, {at, answer});
                }
                while (!late.empty() && late.front().first <= now) {
                    line.Receive(late.front().second);
                    late.pop_front();
                }
                Advance(1);
            }
            ASSERT_TRUE(held);
            const std::vector<double> values = Values("DI_0");
            ASSERT_GT(values.size(), from) << "the input was not read again";
            for (std::size_t i = from; i < values.size(); ++i) EXPECT_EQ(1, values[i]) << "a late answer taken";
        }
    }
}

// Each kind of fault on one answer, after a history of polls and a command carried out, many
// rounds: an answer 800 ms late, a reply with a wrong checksum, garbage before the reply, no
// answer at all. The analog input changes as the spoilt answer leaves: no value read after it is
// the old one, and the outstation is read again within a cycle, never shown lost.
TEST_F(LumoxOnChannel, AfterEachFaultTheOutstationIsReadAgainWithItsOwnValues) {
    enum class Fault { Late, BadChecksum, Garbage, Silence };
    const std::pair<Fault, const char*> faults[] = {
        {Fault::Late, "an answer 800 ms late"},
        {Fault::BadChecksum, "a wrong checksum"},
        {Fault::Garbage, "garbage before the reply"},
        {Fault::Silence, "no answer"},
    };
    Make({{"DI", "1", ""}, {"AI", "1", ""}, {"CN", "1", ""}, {"DO", "2", ""}}, "SubVersion=\"22\"");
    uint8_t raw = 0x10;
    outstation.analog[0] = raw;
    Cycle(3000);
    std::deque<std::pair<boost::posix_time::ptime, Bytes>> wire;
    const auto deliver = [&](const Bytes& answer, int after) {
        if (answer.empty()) return;
        const auto at = now + boost::posix_time::milliseconds(after);
        auto it = wire.begin();
        while (it != wire.end() && it->first <= at) ++it;
        wire.insert(it, {at, answer});
    };
    // The channel's cycle, the outstation answering 20 ms after each request; spoil changes the
    // answer to the request of the given function once.
    std::function<void(Bytes&, int&)> spoil;
    int spoilFunction = -1;
    const auto run = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            const uint8_t state = master->UpdateProtocolStatus(true);
            if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                const int result = master->Process();
                if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
                if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
            }
            if (master->HasRequestedDelay()) master->TakeRequestedDelay();
            const std::size_t before = outstation.requests.size();
            Bytes answer = outstation.Take(line.Sent(), now);
            int after = 20;
            if (spoil && outstation.requests.size() > before && outstation.requests.back().function == spoilFunction) {
                spoil(answer, after);
                spoil = nullptr;
                outstation.analog[0] = ++raw;
            }
            deliver(answer, after);
            while (!wire.empty() && wire.front().first <= now) {
                line.Receive(wire.front().second);
                wire.pop_front();
            }
            Advance(1);
        }
    };
    for (int round = 0; round < 4; ++round)
        for (const auto& [fault, name] : faults) {
            SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
            // The history: a command carried out, polls.
            const std::size_t done = Responses("DO_3").size();
            DigitalCommand("DO_3", round % 2 == 0 ? 2 : 1);
            run(4000);
            ASSERT_EQ(done + 2, Responses("DO_3").size());
            EXPECT_EQ("exec done OK", Responses("DO_3").back());
            spoilFunction = 149;
            spoil = [fault = fault](Bytes& answer, int& after) {
                switch (fault) {
                    case Fault::Late: after = 800; break;
                    case Fault::BadChecksum: answer.back() = static_cast<uint8_t>(answer.back() + 1); break;
                    case Fault::Garbage: answer.insert(answer.begin() + 1, {0x00, 0x95, 0x33, 0x01}); break;
                    case Fault::Silence: answer.clear(); break;
                }
            };
            const std::size_t from = Values("AI_1").size();
            run(3000);
            ASSERT_FALSE(spoil) << "the fault was never applied";
            const std::vector<double> values = Values("AI_1");
            ASSERT_GT(values.size(), from) << "not read again";
            // A reply behind garbage that comes in time is its request's own answer: taken.
            const std::size_t first = fault == Fault::Garbage && values[from] == 8.0 * (raw - 1) ? from + 1 : from;
            for (std::size_t i = first; i < values.size(); ++i) EXPECT_EQ(8.0 * raw, values[i]) << "an old answer taken";
            EXPECT_FALSE(master->GetStatus().IsCommunicationLost());
        }
}
