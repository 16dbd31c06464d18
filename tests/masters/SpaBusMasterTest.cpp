// The SPA-bus master against a scripted relay on a pair of buffers, with a clock the test
// moves: the object table from the setup, event reads and polls, event times, the clear of the
// slave's status, commands in their three forms, replies of other slaves, and the time sender.
#include <chrono>

#include <gtest/gtest.h>

#include "SpaBusFixture.h"
#include "masters/spabus/SpaBusRegistration.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::SpaBus;
using boost::posix_time::time_from_string;
using lumox::test::LogCapture;
using lumox::test::NoEvents;
using lumox::test::SpaObj;

namespace {

// Tests build their master with Make, script the relay and then move time with Step, RunUntil or
// CycleEnd. Make replaces master, channel and line buffers but leaves the relay, the recorded
// results and the clock as they are, so a test that calls it again sees the older requests too
// unless it clears them. Recorded requests are compared up to the last colon, without their
// checksum.
class SpaBusMaster : public lumox::test::SpaFixture {
protected:
    // Copies the requests recorded after a mark. The caller notes relay.requests.size() before the
    // action under test, and that mark must not exceed the current size.
    std::vector<std::string> RequestsFrom(std::size_t from) const {
        return std::vector<std::string>(relay.requests.begin() + static_cast<long>(from), relay.requests.end());
    }
};

TEST_F(SpaBusMaster, TheObjectTableListsAiDiCnWithTheirEventsAndControlItems) {
    LogCapture log;
    // The position in this list gives each object its id and, unless set, its oldId. DI_0 carries
    // oldId 6, the position of the AI, so the lookup for a DI record finds another type there.
    const std::vector<SpaObj> objects = {
        // An entry whose setup object is the AI further down: it has no DI record.
        {"DI", "8", NoEvents("1", "I"), "6"},
        {"CN", "4", NoEvents("2", "V")},
        {"DI", "1", "channelNumber=\"1\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" medEvent=\"64\" errorEvent=\"3\""},
        {"DI", "2", "channelNumber=\"1\" dataType=\"I-DB\" onEvent=\"64\" offEvent=\"64\" medEvent=\"64\" errorEvent=\"64\""},
        {"DI", "3", "channelNumber=\"1\" dataType=\"I-FB\" onEvent=\"64\" offEvent=\"64\" medEvent=\"64\" errorEvent=\"64\""},
        {"DI", "4", "channelNumber=\"5\" dataType=\"I\" onEvent=\"4-17\" offEvent=\"18\" medEvent=\"19\" errorEvent=\"20\""},
        {"AI", "6", NoEvents("3", "V")},
        {"DO", "5/6", "channelNumber=\"0\" dataType=\"O\""},
        {"DO_FN", "5/6/7", "channelNumber=\"0\" dataType=\"O\""},
        {"DO", "3", "channelNumber=\"0\" dataType=\"O\""},
    };
    // Device type 21 accepts output addresses of three parts; the second Make below builds the
    // same objects with type 9 to show the difference.
    Make(objects, "1", "21");
    const auto& table = master->GetObjectTable();
    // Ten objects less the three outputs and less DI_0, which has no DI record, leave six.
    ASSERT_EQ(6u, table.size());
    std::vector<int> types;
    for (const SpaObject& o : table) types.push_back(o.objType);
    // The order is by type, AI before DI before CN, although the setup lists the CN ahead of the
    // AI. The indexes used below depend on it.
    EXPECT_EQ((std::vector<int>{SpaObject::AI, SpaObject::DI, SpaObject::DI, SpaObject::DI, SpaObject::DI,
                                SpaObject::CN}),
              types);
    EXPECT_EQ("3", table[0].channel);
    EXPECT_EQ('V', table[0].dataCode);
    EXPECT_EQ("6", table[0].dataNumber);
    // Event codes: on and off from the setup, 64 is none.
    EXPECT_EQ("1", table[1].onEvent);
    // The setup gives codes 1, 2, 64 and 3 for on, off, med and error; 64 turns into an empty
    // text, so it can match no event of the relay.
    EXPECT_EQ("2", table[1].offEvent);
    EXPECT_EQ("", table[1].medEvent);
    EXPECT_EQ("3", table[1].errorEvent);
    // An object that reports its changes by event codes is left out of the polls, while one with
    // every code at 64 has no other source of values and is polled.
    EXPECT_FALSE(master->IsPolled(table[1]));
    EXPECT_TRUE(table[2].isDoublePoint);
    // I-DB is split into the data code I, which goes into the request, and a flag that changes how
    // the polled value is read.
    EXPECT_EQ('I', table[2].dataCode);
    EXPECT_TRUE(table[3].isFallback);
    EXPECT_TRUE(master->IsPolled(table[2]));
    // The channel-event form: (event, channel) pairs.
    EXPECT_EQ("", table[4].onEvent);
    // The pairs are kept by object id beside the table, so the table's own onEvent stays empty for
    // this object.
    const uint32_t id = table[4].id;
    ASSERT_EQ(1u, master->OnEventPairs().count(id));
    // The setup text 4-17 is channel then event, but the pair holds the event first: 17 on channel
    // 4.
    EXPECT_EQ((SpaBusMasterProtocol::EventPair{17, 4}), master->OnEventPairs().find(id)->second);
    // The plain code 18 names no channel, so the object's channelNumber 5 fills the pair.
    EXPECT_EQ((SpaBusMasterProtocol::EventPair{18, 5}), master->OffEventPairs().find(id)->second);
    EXPECT_FALSE(master->IsPolled(table[4]));
    // Control items: a pair, a pair with execute item (device type 21, paired by id also for
    // DO_FN), a plain DO.
    EXPECT_EQ(3u, master->DoIndexMap().size());
    // Addresses 5/6 and 5/6/7 each give a pair; the third part, 7, becomes the execute item, and
    // address 3 has neither.
    ASSERT_EQ(2u, master->SelectPairs().size());
    EXPECT_EQ(1u, master->ExecuteItems().size());
    EXPECT_EQ(7u, master->ExecuteItems().begin()->second);

    // On another device type the three-part address cannot be parsed: no entry.
    Make(objects, "1", "9");
    // With type 9 the entry for 5/6/7 is missing, which leaves the outputs 5/6 and 3.
    EXPECT_EQ(2u, master->DoIndexMap().size());
    EXPECT_EQ(1u, log.Count("Unable to parse address in node: "));
    // Both calls of Make log the missing record, since the capture spans the two; the unparsable
    // address comes from the second alone.
    EXPECT_EQ(2u, log.CountExactly("SPA-Bus: no setup record for DI object DI_0", "ERROR"));
}

TEST_F(SpaBusMaster, EveryCycleReadsEventsThenPollsAGroupAndEndsWithOne) {
    std::vector<SpaObj> objects;
    // Items 1 to 5 are consecutive and can share one range request. Item 7 comes after a gap and
    // needs a request of its own.
    for (int n = 1; n <= 5; ++n) objects.push_back({"DI", std::to_string(n), NoEvents("1", "I")});
    objects.push_back({"DI", "7", NoEvents("1", "I")});
    for (int n = 1; n <= 7; ++n) relay.values["1 I " + std::to_string(n)] = n % 2 ? "1" : "0";
    Make(objects);
    EXPECT_EQ(1, CycleEnd());
    // One cycle is an event read followed by one poll group, so the item after the gap has to wait
    // for the second cycle.
    EXPECT_EQ((std::vector<std::string>{">1R0L:", ">1R1I1/5:"}), relay.requests);
    EXPECT_EQ(1, CycleEnd());
    EXPECT_EQ((std::vector<std::string>{">1R0L:", ">1R1I1/5:", ">1R0L:", ">1R1I7:"}), relay.requests);
    // Values 1 (on) and 0 (off): 2 and 1; spontaneous, with the gateway's time, no GwTime.
    EXPECT_EQ((std::vector<double>{2}), Values("DI_0"));
    // DI_1 is data item 2, which the loop above gave the value 0 because 2 is even; ids count from
    // 0 and items from 1.
    EXPECT_EQ((std::vector<double>{1}), Values("DI_1"));
    EXPECT_EQ((std::vector<double>{2}), Values("DI_5"));
    // LastBits also gives 0 for an object without events, so this check has meaning because the
    // values above prove that one arrived.
    EXPECT_EQ(0u, LastBits("DI_0") & 0x200u);
}

TEST_F(SpaBusMaster, PollValuesOfSingleAndDoublePoints) {
    // Positions 0 to 2 are single points on channel 1 and 3 to 6 double points on channel 2. A
    // request names one channel, so they are read as two groups.
    Make({{"DI", "1", NoEvents("1", "I")},
          {"DI", "2", NoEvents("1", "I")},
          {"DI", "3", NoEvents("1", "I")},
          {"DI", "1", NoEvents("2", "I-DB")},
          {"DI", "2", NoEvents("2", "I-DB")},
          {"DI", "3", NoEvents("2", "I-DB")},
          {"DI", "4", NoEvents("2", "I-DB")}});
    relay.values = {{"1 I 1", "0"}, {"1 I 2", "1"}, {"1 I 3", "1"},
                    {"2 I 1", "1"}, {"2 I 2", "2"}, {"2 I 3", "3"}, {"2 I 4", "0"}};
    // One group is polled in each cycle, hence two cycles before the values are collected.
    CycleEnd();
    CycleEnd();
    std::vector<double> got;
    for (int n = 0; n < 7; ++n) {
        const auto v = Values("DI_" + std::to_string(n));
        // An object that received nothing shows as -1, which keeps it apart from the genuine value
        // 0 of the last double point.
        got.push_back(v.empty() ? -1 : v.front());
    }
    // Single points map 0 to 1 and 1 to 2. Double points swap the two end positions, 1 to 2 and 2
    // to 1, and pass 3 and 0 through unchanged.
    EXPECT_EQ((std::vector<double>{1, 2, 2, 2, 1, 3, 0}), got);
}

TEST_F(SpaBusMaster, AnEventReadThatTimesOutIsFollowedByTheOtherCategoryThenMinusOne) {
    Make({{"DI", "1", NoEvents("1", "I")}});
    relay.values["1 I 1"] = "1";
    // Both event categories stay unanswered, so each read runs to its polling timeout before the
    // cycle can end.
    relay.silent = {"L", "B"};
    EXPECT_EQ(-1, CycleEnd());
    // The object is due for polling, yet no poll request follows the two failed event reads.
    EXPECT_EQ((std::vector<std::string>{">1R0L:", ">1R0B:"}), relay.requests);
    // The next cycle reads L again.
    relay.silent.clear();
    EXPECT_EQ(1, CycleEnd());
    EXPECT_EQ(">1R0L:", relay.requests.at(2));
}

TEST_F(SpaBusMaster, EventsLandOnTheirObjectsWithTheRelaysSecondsInTheRightMinute) {
    // The second object expects its events from channel 5, as its codes 5-17 and 5-18 say,
    // although its own channelNumber is 4.
    Make({{"DI", "1", "channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" medEvent=\"64\" errorEvent=\"64\""},
          {"DI", "2", "channelNumber=\"4\" dataType=\"I\" onEvent=\"5-17\" offEvent=\"5-18\" medEvent=\"64\" errorEvent=\"64\""}});
    now = time_from_string("2031-03-04 10:15:05");
    // One reply holds two events parted by a slash, each written as time, channel, the letter E
    // and event code: 3E1 is event 1 of channel 3, the on event of DI_0.
    relay.events["L"] = {"59.100 3E1/12.250 5E18", ""};
    RunUntil([&] { return Values("DI_0").size() >= 1 && Values("DI_1").size() >= 1; });
    EXPECT_EQ(2, Values("DI_0").front());
    // Second 59 read at second 5: the minute before.
    EXPECT_EQ(time_from_string("2031-03-04 10:14:59.100"), Times("DI_0").front());
    EXPECT_EQ(1, Values("DI_1").front());
    // Second 12 lies seven seconds ahead of the clock at second 5 and still stays in the current
    // minute; a stamp ahead of the clock is not by itself moved back.
    EXPECT_EQ(time_from_string("2031-03-04 10:15:12.250"), Times("DI_1").front());
    EXPECT_EQ(0u, LastBits("DI_0") & 0x200u);

    // Read at second 50, second 59 is within the current minute.
    now = time_from_string("2031-03-04 10:20:50");
    // Nine seconds ahead is again treated as the current minute, in contrast to the 54 seconds of
    // the first reply.
    relay.events["L"] = {"59.100 3E2", ""};
    RunUntil([&] { return Values("DI_0").size() >= 2; });
    EXPECT_EQ(1, Values("DI_0").back());
    EXPECT_EQ(time_from_string("2031-03-04 10:20:59.100"), Times("DI_0").back());
}

// An event whose time is no SS.sss within the minute is dropped (one ERROR, then counted); the
// events around it in the same reply land as usual.
TEST_F(SpaBusMaster, AnEventWithATimeOutsideTheMinuteIsDropped) {
    LogCapture log;
    Make({{"DI", "1", "channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" medEvent=\"64\" errorEvent=\"64\""}});
    now = time_from_string("2031-03-04 10:15:30");
    // The entries fail in different ways: seconds 60 and -1 lie outside 0 to 59, 07.1000 has four
    // digits after the point, the long numbers reach or pass the limits of a 64-bit integer, and x
    // is no number.
    const std::vector<std::string> badTimes = {"60.000",
                                               "-1.000",
                                               "07.1000",
                                               "07.-1",
                                               "99999999999999999999.000",
                                               "-9223372036854775808.000",
                                               "07.99999999999999999999",
                                               "x.000"};
    std::string reply = "10.000 3E1";
    // The bad entries carry the off event, so one accepted by mistake would add a 1 to the values
    // of DI_0. They stand between a valid on and a valid off to show that parsing goes on after
    // them.
    for (const std::string& time : badTimes) reply += "/" + time + " 3E2";
    reply += "/20.500 3E2";
    relay.events["L"] = {reply, ""};
    ASSERT_TRUE(RunUntil([&] { return Values("DI_0").size() >= 2; }));
    // Runs on for another 100 ms of clock, so that a value recorded late would still be caught by
    // the comparison below.
    for (int i = 0; i < 100; ++i) {
        Step();
        Advance(1);
    }
    EXPECT_EQ((std::vector<double>{2, 1}), Values("DI_0"));
    EXPECT_EQ(time_from_string("2031-03-04 10:15:20.500"), Times("DI_0").back());
    EXPECT_EQ(1u, log.Count("has no time SS.sss within the minute"));
    // The first drop is logged as the ERROR counted above, the other seven with this shorter text.
    EXPECT_EQ(badTimes.size() - 1, log.Count("dropped for its time"));
}

TEST_F(SpaBusMaster, ASlaveResetLeadsToAClearOfItsStatus) {
    Make({{"DI", "1", NoEvents("1", "I")}});
    relay.values["1 I 1"] = "1";
    // Event 50 on channel 0 comes from the slave itself, not from an object of the setup.
    relay.events["L"] = {"0.000 0E50"};
    ASSERT_TRUE(Requests(2));
    EXPECT_EQ(">1WC:0:", relay.requests.at(1));
    ASSERT_TRUE(Requests(1));
    // After the clear the master goes back to reading events before it polls the object.
    EXPECT_EQ(">1R0L:", relay.requests.at(2));
}

TEST_F(SpaBusMaster, ARepeatedEventReplyChangesNothing) {
    LogCapture log;
    Make({{"DI", "1", "channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" medEvent=\"64\" errorEvent=\"64\""}});
    relay.events["L"] = {"10.000 3E1", "10.000 3E1", ""};
    // The fourth request goes out after the third reply, so by then both identical replies have
    // been handled.
    ASSERT_TRUE(Requests(4));
    EXPECT_EQ(1u, Values("DI_0").size());
    EXPECT_EQ(1u, log.Count("is parsed again"));
}

TEST_F(SpaBusMaster, AnotherSlavesReplyIsIgnored) {
    Make({{"DI", "1", NoEvents("1", "I")}});
    relay.values["1 I 1"] = "1";
    // The relay answers under slave number 2 while the master asks slave 1. The reply counts as
    // none, and the cycle ends with -1 as after a timeout.
    relay.answerAs = "2";
    EXPECT_EQ(-1, CycleEnd());
    EXPECT_TRUE(Values("DI_0").empty());
    relay.answerAs.clear();
    EXPECT_EQ(1, CycleEnd());
    EXPECT_EQ(1u, Values("DI_0").size());
}

// One form of command: the device type and output address that select it, the value (2 is on, 1 is
// off) and the writes expected on the line in order.
struct CommandCase {
    const char* name;
    std::string subVersion;
    std::string address;
    uint8_t value;
    std::vector<std::string> writes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SpaBusCommands : public SpaBusMaster, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SpaBusCommands, AnExecuteIsWrittenAndAnsweredOnce) {
    const CommandCase& c = GetParam();
    // The link address 5 given here and the relay's slave number below have to agree.
    Make({{"DI", "1", NoEvents("1", "I")}, {"DO", c.address, "channelNumber=\"0\" dataType=\"O\""}}, "5", c.subVersion);
    relay.slave = "5";
    relay.values["1 I 1"] = "1";
    // Lets the first cycle finish, so the mark taken next stands after the start-up requests.
    CycleEnd();
    const std::size_t from = relay.requests.size();
    DigitalCommandAt("DO_1", c.value, false, now);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() >= 2; }));
    // One more call of Process, so that a surplus write or answer would show in the comparisons.
    Step();
    std::vector<std::string> writes;
    for (const std::string& r : RequestsFrom(from))
        if (r.find('W') != std::string::npos) writes.push_back(r);
    EXPECT_EQ(c.writes, writes);
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_1"));
}

// A plain output gets 1 or 0 on the same item. A pair gets 1 on its first item for on and on its
// second for off. The sequence for on first sets the opposite item 11 to 0, then item 10 to 1, and
// last the execute item 12 to 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, SpaBusCommands,
    ::testing::Values(CommandCase{"PlainOn", "9", "3", 2, {">5W0O3:1:"}},
                      CommandCase{"PlainOff", "9", "3", 1, {">5W0O3:0:"}},
                      CommandCase{"PairOn", "9", "10/11", 2, {">5W0O10:1:"}},
                      CommandCase{"PairOff", "9", "10/11", 1, {">5W0O11:1:"}},
                      CommandCase{"Sequence", "21", "10/11/12", 2, {">5W0O11:0:", ">5W0O10:1:", ">5W0O12:1:"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(SpaBusMaster, CommandsGoOneAtATimeEachAnsweredRightly) {
    Make({{"DI", "1", NoEvents("1", "I")},
          {"DO", "3", "channelNumber=\"0\" dataType=\"O\""},
          {"DO", "10/11/12", "channelNumber=\"0\" dataType=\"O\""},
          {"DO", "4", "channelNumber=\"0\" dataType=\"O\""}},
         "1", "21");
    relay.values["1 I 1"] = "1";
    // The key is channel, data code and item, so this refuses writes to output 4, which is DO_3.
    relay.refused = {"0O4"};
    CycleEnd();
    // Two commands of one output in quick succession, a sequence and a refused write.
    DigitalCommandAt("DO_1", 2, false, now);
    // Queued before the first command of the same output has been processed; both must get their
    // own two answers.
    DigitalCommandAt("DO_1", 1, false, now);
    DigitalCommandAt("DO_2", 1, false, now);
    DigitalCommandAt("DO_3", 2, false, now);
    const bool done = RunUntil([&] {
        return Responses("DO_1").size() >= 4 && Responses("DO_2").size() >= 2 && Responses("DO_3").size() >= 2;
    });
    ASSERT_TRUE(done);
    Step();
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK"}), Responses("DO_1"));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_2"));
    // The first answer confirms that the command was taken, and the relay's refusal appears in the
    // second.
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done NACK"}), Responses("DO_3"));
    int writes = 0;
    for (const std::string& r : relay.requests) writes += r.find('W') != std::string::npos;
    // Two writes for the plain output, three for the sequence and one for the refused output,
    // which is not repeated.
    EXPECT_EQ(2 + 3 + 1, writes);
    // A select is answered without a write.
    DigitalCommandAt("DO_1", 2, true, now);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() >= 5; }));
    EXPECT_EQ("select OK", Responses("DO_1").back());
}

// {select, execute} without Activation, on a plain output and a sequence: a deactivation never
// writes the relay (no selection is held here that it could cancel); it is refused. The execute
// after them is written.
TEST_F(SpaBusMaster, ADeactivationIsRefusedAndNeverWritten) {
    Make({{"DI", "1", NoEvents("1", "I")},
          {"DO", "3", "channelNumber=\"0\" dataType=\"O\""},
          {"DO", "10/11/12", "channelNumber=\"0\" dataType=\"O\""}},
         "1", "21");
    relay.values["1 I 1"] = "1";
    CycleEnd();
    // The last argument false leaves out the activation. Each output gets a select and an execute
    // in this form, and each of these is answered once, with no later done answer.
    for (const char* id : {"DO_1", "DO_2"}) {
        DigitalCommandAt(id, 2, true, now, false);
        DigitalCommandAt(id, 2, false, now, false);
    }
    DigitalCommandAt("DO_1", 1, false, now);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() >= 4 && Responses("DO_2").size() >= 2; }));
    Step();
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK", "exec OK", "exec done OK"}), Responses("DO_1"));
    EXPECT_EQ((std::vector<std::string>{"select NACK", "exec NACK"}), Responses("DO_2"));
    std::vector<std::string> writes;
    for (const std::string& r : relay.requests)
        if (r.find('W') != std::string::npos) writes.push_back(r);
    // The requests of the whole test are searched, and the single write is the activated off
    // command of DO_1.
    EXPECT_EQ(std::vector<std::string>{">1W0O3:0:"}, writes);
}

TEST_F(SpaBusMaster, ASequenceStepRefusedEndsTheCommandNegativelyAtOnce) {
    Make({{"DI", "1", NoEvents("1", "I")}, {"DO", "10/11/12", "channelNumber=\"0\" dataType=\"O\""}}, "1", "21");
    relay.values["1 I 1"] = "1";
    // Refuses the second of the three steps, so the first write has already been acknowledged when
    // the sequence fails.
    relay.refused = {"0O10"};
    CycleEnd();
    DigitalCommandAt("DO_1", 2, false, now);
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done NACK"}), Responses("DO_1"));
    // The state has to be idle as soon as the negative answer is recorded, since a new command can
    // be taken from there.
    EXPECT_EQ(SpaBusMasterProtocol::IDLE, master->GetSpacState());
    // The next command is taken at once, not after the sequence's 20 seconds.
    relay.refused.clear();
    DigitalCommandAt("DO_1", 2, false, now);
    // The limit of 3000 ms lies well below 20 seconds, so a master still waiting out the sequence
    // would fail here.
    ASSERT_TRUE(RunUntil([&] { return Responses("DO_1").size() >= 4; }, 3000));
    EXPECT_EQ("exec done OK", Responses("DO_1").back());
}

TEST_F(SpaBusMaster, ADoWithoutAddressAnswersItsCommandsNegatively) {
    Make({{"DI", "1", NoEvents("1", "I")}, {"DO", "5/6/7", "channelNumber=\"0\" dataType=\"O\""}}, "1", "9");
    relay.values["1 I 1"] = "1";
    CycleEnd();
    DigitalCommandAt("DO_1", 2, false, now);
    ASSERT_TRUE(RunUntil([&] { return !Responses("DO_1").empty(); }));
    // The output has no entry in the index map, so the command ends with one negative answer and
    // no done answer follows.
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_1"));
}

TEST_F(SpaBusMaster, TheTimeSenderBroadcastsLongThenShortWritesInTurn) {
    now = time_from_string("2024-03-05 14:02:07.250");
    // Link address 255 together with an enabled TimeSync makes this master a time sender; it has
    // no objects and writes to the broadcast address 900.
    Make({}, "255", "9", "<TimeSync isEnabled=\"true\"><Interval>00:00:10</Interval></TimeSync>");
    std::vector<char> kinds;
    ASSERT_TRUE(RunUntil(
        [&] {
            kinds.clear();
            // In a text such as >900WD: the characters 0 to 4 are >900W, so index 5 holds D for
            // the long form or T for the short one.
            for (const std::string& r : relay.requests) kinds.push_back(r.at(5));
            return kinds.size() >= 9;
        },
        200000));
    // Nine writes cover the opening long write, two short ones, and then a run of three of each
    // kind. At ten seconds apart they need more than the default limit of RunUntil.
    EXPECT_EQ((std::vector<char>{'D', 'T', 'T', 'D', 'D', 'D', 'T', 'T', 'T'}), kinds);
    // No slave answers a broadcast, and the missing reply must not be taken as a timeout.
    for (int result : results) EXPECT_NE(-1, result);
    // The first at the clock's time, as the relays read it.
    EXPECT_EQ(0, relay.badChecksums);
    EXPECT_EQ(0u, relay.requests[0].rfind(">900WD:24-03-05 14.02;", 0));
}

// A time sender whose line is down writes nothing: a write kept in the port would reach the
// relays later with the time it was made. Once the line is back, the next write carries the time
// at which it goes out.
TEST_F(SpaBusMaster, TheTimeSenderWritesNoTimeWhileItsLineIsDown) {
    now = time_from_string("2024-03-05 14:02:07.250");
    Make({}, "255", "9", "<TimeSync isEnabled=\"true\"><Interval>00:00:10</Interval></TimeSync>");
    // The replacement works on the same pair of buffers but stands for a line that is down, so
    // anything written would show in the checks below.
    channel->SetPort(std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &line.io, true));
    // The condition never holds, so this runs for 25 seconds of clock, more than two intervals,
    // and false is the expected result.
    EXPECT_FALSE(RunUntil([] { return false; }, 25000));
    EXPECT_TRUE(relay.requests.empty());
    EXPECT_TRUE(line.Sent().empty()) << "nothing waits in the port";
    channel->SetPort(line.port);
    ASSERT_TRUE(Requests(1));
    char seconds[16];
    // RunUntil tests its condition before it advances the clock, so now is still the time of the
    // call that sent the request. Boost counts fractions in microseconds by default, and the
    // division gives milliseconds.
    std::snprintf(seconds, sizeof seconds, "%02d.%03d", static_cast<int>(now.time_of_day().seconds()),
                  static_cast<int>(now.time_of_day().fractional_seconds() / 1000));
    EXPECT_NE(relay.requests.back().find(seconds), std::string::npos) << relay.requests.back() << " at " << now;
}

TEST_F(SpaBusMaster, ABroadcastHoldsTheLineForFiftyMilliseconds) {
    now = time_from_string("2024-03-05 14:02:07");
    Make({}, "255", "9", "<TimeSync isEnabled=\"true\"><Interval>00:00:10</Interval></TimeSync>");
    // One millisecond past the interval of ten seconds, so the first write is due at once.
    Advance(10001);
    for (int i = 0; i < 10 && relay.requests.empty(); ++i) {
        // The hold passes in real time, not on the clock the test moves, and is therefore measured
        // with the steady clock around the one step that sends.
        const auto before = std::chrono::steady_clock::now();
        Step();
        if (!relay.requests.empty()) {
            EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
        }
        Advance(20);
    }
    ASSERT_EQ(1u, relay.requests.size());
}

// A time sender whose interval is missing, unreadable or not above zero writes at the default
// interval (and says so once), not as often as the line allows.
TEST_F(SpaBusMaster, ATimeSenderWithoutAUsableIntervalDoesNotFloodTheLine) {
    for (const char* timeSync : {"<TimeSync isEnabled=\"true\"/>", "<TimeSync isEnabled=\"true\"><Interval/></TimeSync>",
                                 "<TimeSync isEnabled=\"true\"><Interval>00:00:00</Interval></TimeSync>",
                                 "<TimeSync isEnabled=\"true\"><Interval>-00:00:10</Interval></TimeSync>",
                                 "<TimeSync isEnabled=\"true\"><Interval>often</Interval></TimeSync>"}) {
        SCOPED_TRACE(timeSync);
        LogCapture log;
        now = time_from_string("2024-03-05 14:02:07");
        // The relay outlives Make, so requests from the previous interval text have to be removed
        // by hand.
        relay.requests.clear();
        Make({}, "255", "9", timeSync);
        // The capture starts before Make and anew for each text, so the count of one covers the
        // building of this master.
        EXPECT_EQ(1u, log.Count("ERROR SPA-Bus time sender"));
        // Three seconds of clock in steps of 10 ms; a zero or negative interval taken literally
        // would write many times here.
        for (int i = 0; i < 300; ++i) {
            Step();
            Advance(10);
        }
        EXPECT_TRUE(relay.requests.empty()) << relay.requests.size() << " writes in 3 s";
        // The default interval later: the writes start.
        Advance(static_cast<int>(SpaBusMasterProtocol::kDefaultSyncInterval.total_milliseconds()));
        ASSERT_TRUE(Requests(1, 1000));
        EXPECT_EQ(0u, relay.requests[0].rfind(">900WD:", 0));
        // The writes have started by now and the message has not been repeated.
        EXPECT_EQ(1u, log.Count("ERROR SPA-Bus time sender"));
    }
}

TEST_F(SpaBusMaster, AMasterOfTheXmlSetupFindsItsSetupProtocolByItsId) {
    Make({{"DI", "1", NoEvents("1", "I")}});
    const XmlConfig::XMLNodeExt device = setupXml.GetChild("Device").GetChild("Channel").GetChild("Device");
    EXPECT_EQ(adapter->GetChannel(0)->GetProtocol(0), FindSetupProtocol(channel.get(), SetupNode(device)));
    // Built on the same channel without Register or ConfigureProtocolNode, so the identification
    // and the object table checked below come from the constructor.
    SpaBusMasterProtocol found(channel.get(), FindSetupProtocol(channel.get(), SetupNode(device)), SetupNode(device));
    EXPECT_EQ("SPA-Bus M 1", found.GetProtocolIdString());
    EXPECT_EQ(1u, found.GetObjectTable().size());
}

TEST_F(SpaBusMaster, NoOtherLinkAddressSendsTime) {
    Make({{"DI", "1", NoEvents("1", "I")}}, "1", "9",
         "<TimeSync isEnabled=\"true\"><Interval>00:00:01</Interval></TimeSync>");
    relay.values["1 I 1"] = "1";
    for (int i = 0; i < 5; ++i) CycleEnd();
    // The request must not begin with the broadcast address; rfind with position 0 compares at the
    // start of the text alone.
    for (const std::string& r : relay.requests) EXPECT_NE(0u, r.rfind(">900", 0)) << r;
}

// While a request waits for its reply, the master asks its channel for the end of the reply's
// time, so the channel sleeps until then or until bytes arrive.
TEST_F(SpaBusMaster, WhileARequestWaitsForItsReplyTheMasterAsksForTheEndOfTheWait) {
    using boost::posix_time::milliseconds;
    Make({{"DI", "1", NoEvents("1", "I")}});
    relay.silent = {"L", "B"};
    ASSERT_TRUE(Requests(1));
    (void)master->TakeRequestedDelay();
    // Moves the clock into the wait without reaching its end at 500 ms, so the next step finds no
    // reply and returns 0.
    Advance(10);
    EXPECT_EQ(0, Step());
    ASSERT_TRUE(master->HasRequestedDelay());
    const auto wait = master->TakeRequestedDelay() - now;
    EXPECT_GT(wait, milliseconds(0));
    // The delay is a point in time, so now is subtracted. Of 500 ms, 10 have passed, and one more
    // is allowed for the step's rounding: at most 491 ms.
    EXPECT_LE(wait, milliseconds(pollingTimeoutMs - 10 + 1));
}

}  // namespace
