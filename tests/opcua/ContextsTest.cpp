// The contexts of the server's nodes: staleness, the alarm valid time window, the data-source
// reads of Flags and Value, the feeder tables and the rule bookkeeping of the server context.
#include "opcua/Contexts.h"
#include "opcua/ServerContext.h"
#include "opcua/Sunset.h"
#include "opcua/TypeTables.h"
#include "opcua/ValueStructures.h"

#include "xmlconfig/XmlExceptions.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Gateway::Protocol::OpcUa;
using namespace Gateway::Protocol::OpcUa::ServerDetail;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

namespace {

// UA_DateTime counts in steps of 100 ns, so one second is ten million.
constexpr UA_DateTime kSecond = 10000000;

TEST(NodeContext, StaleOnlyMoreThanTenSecondsAfterAPeriodicUpdate) {
    nodeContext context("test.node");
    const UA_DateTime t0 = 133000000000000000;
    // A node without a periodic update has no age to measure and is not stale, however late the
    // time asked about.
    EXPECT_FALSE(context.IsStale(t0));   // never updated
    context.SetLastUpdate(t0);
    EXPECT_FALSE(context.IsStale(t0 + 10 * kSecond));
    // The limit itself still counts as fresh: exactly 10 s is not stale, one 100 ns step more is.
    EXPECT_TRUE(context.IsStale(t0 + 10 * kSecond + 1));
}

TEST(NodeContext, AlarmValidTimeWindowAroundTheStateChange) {
    const ptime change = time_from_string("2026-03-01 10:00:00");
    struct Case {
        int after;
        bool reached;
    };
    // The window is the valid time plus or minus 3 s, both ends included: with 20 s it runs from
    // 17 to 23. The distance is taken without its sign, so a time 20 s before the change is also
    // inside, while -24 is not.
    const Case cases[] = {{16, false}, {17, true}, {20, true}, {23, true}, {24, false}, {-20, true}, {-24, false}};
    for (const Case& c : cases) {
        // A new context for each case keeps the alarm check state of one case from deciding the
        // next.
        nodeContext context("test.node");
        context.alarmValidTime = "20";
        context.SetLastTime(change);
        context.SetFeederOn(true);
        EXPECT_EQ(context.IsAlarmValidTimeReached(change + seconds(c.after)), c.reached) << c.after << " s";
    }
}

TEST(NodeContext, AlarmValidTimeNeedsAStateChangeAnOnFeederAndAnInteger) {
    const ptime change = time_from_string("2026-03-01 10:00:00");
    nodeContext context("test.node");
    // The valid time is kept as text and turned into a number when it is used. A leading plus sign
    // is accepted.
    context.alarmValidTime = "+20";
    EXPECT_FALSE(context.IsAlarmValidTimeReached(change + seconds(20)));   // no state change yet
    context.SetLastTime(change);
    EXPECT_FALSE(context.IsAlarmValidTimeReached(change + seconds(20)));   // feeder off
    context.SetFeederOn(true);
    EXPECT_TRUE(context.IsAlarmValidTimeReached(change + seconds(20)));
    // A check already done is cleared once inside the window.
    context.SetAlarmCheckDone(true);
    // With the check marked as done, this call answers false although 20 s lies in the window, and
    // it clears the mark. The next call inside the window, at 21 s, therefore answers true again.
    EXPECT_FALSE(context.IsAlarmValidTimeReached(change + seconds(20)));
    EXPECT_FALSE(context.GetAlarmCheckDone());
    EXPECT_TRUE(context.IsAlarmValidTimeReached(change + seconds(21)));
    // Empty text, a trailing unit, letters and an inner blank are all errors, not a valid time of
    // zero. The state change and the feeder set above are needed for the call to get as far as
    // reading the text.
    for (const char* text : {"", "20s", "abc", "2 0"}) {
        context.alarmValidTime = text;
        EXPECT_THROW(context.IsAlarmValidTimeReached(change + seconds(20)), XmlConfig::ConversionError) << text;
    }
}

TEST(NodeContext, FlagsAndValueReadsPublishWithTheNodesTimeStamps) {
    nodeContext context("test.node");
    UA_DataValue value{};
    // The read callbacks are static and find their node through the context pointer, the fifth
    // argument. The server, session and node id may be null here because these reads work from the
    // context.
    EXPECT_EQ(nodeContext::ReadFlags(nullptr, nullptr, nullptr, nullptr, &context, true, nullptr, &value),
              UA_STATUSCODE_GOOD);
    // A read before the first flags succeeds without a value, so a client does not see a made-up
    // zero.
    EXPECT_FALSE(value.hasValue);   // before any flags

    context.SetFlags(StatusFlags::AlarmHigh | StatusFlags::Invalid, static_cast<int>(ValueKind::AI));
    context.GetValueRef() = 21.5;
    context.SetSourceTime(100 * kSecond);
    context.SetServerTime(200 * kSecond);
    ASSERT_EQ(nodeContext::ReadFlags(nullptr, nullptr, nullptr, nullptr, &context, true, nullptr, &value),
              UA_STATUSCODE_GOOD);
    ASSERT_TRUE(value.hasValue);
    // Index 6 of the type table is UInt32 and index 10, used for the value below, is Double. The
    // casts rely on these types, so the type is compared before the data is read.
    EXPECT_EQ(value.value.type, &UA_TYPES[6]);
    // The two flags are separate bits and are published combined: 2 and 4 give 6.
    EXPECT_EQ(*static_cast<UA_UInt32*>(value.value.data), 6u);
    EXPECT_TRUE(value.hasSourceTimestamp);
    EXPECT_EQ(value.sourceTimestamp, 100 * kSecond);
    EXPECT_TRUE(value.hasServerTimestamp);
    EXPECT_EQ(value.serverTimestamp, 200 * kSecond);
    // Clearing frees what the read stored and resets the value, so nothing of the flags can pass
    // for a result of the next read.
    UA_DataValue_clear(&value);
    ASSERT_EQ(nodeContext::ReadValue(nullptr, nullptr, nullptr, nullptr, &context, true, nullptr, &value),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(value.value.type, &UA_TYPES[10]);
    EXPECT_EQ(*static_cast<UA_Double*>(value.value.data), 21.5);
    UA_DataValue_clear(&value);
}

TEST(NodeContext, FlagsReachTheValueStructureOnlyForStructureKinds) {
    struct Case {
        int typeIndex;
        bool structure;
    };
    // Kinds 2, 6 and 9 hold a value structure with a flags field of its own, which must follow the
    // context's flags. For 10, 11 and 0 the flags stay in the context and the structure keeps its
    // zero.
    const Case cases[] = {{2, true}, {6, true}, {9, true}, {10, false}, {11, false}, {0, false}};
    for (const Case& c : cases) {
        nodeContext context("test.node");
        context.SetFlags(8, c.typeIndex);
        EXPECT_TRUE(context.HasFlags());
        EXPECT_EQ(context.GetFlagsRef(), 8u);
        EXPECT_EQ(context.AsAnalog().flags, c.structure ? 8u : 0u) << c.typeIndex;
    }
}

TEST(Contexts, FeederTablesRefuseTakenIndexesAndNameMissingOnes) {
    // The rules file does not exist. Creating the context does not need it, so the tests can use
    // the tables without any rules.
    serverContext server("/nonexistent/rules-x.xml", "test.server");
    nodeContext feeder("test.feeder");
    server.AddFeederStateNode(&feeder, 1);
    try {
        server.AddFeederStateNode(&feeder, 1);
        // Reached only when the call did not throw. The try block is used instead of EXPECT_THROW
        // because the message with its index is checked too.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Feeder already present for feeder index: 1");
    }
    EXPECT_EQ(server.GetFeederStateNode(1), &feeder);
    try {
        server.GetFeederStateNode(2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Feeder not present for feeder index: 2");
    }
    try {
        // A feeder without members is an error and not an empty list. The first AddFeederMember
        // for an index creates its list, so the same lookup then works.
        server.GetFeederMembers(3);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No data for feeder index: 3");
    }
    server.AddFeederMember(&feeder, 3);
    EXPECT_EQ(server.GetFeederMembers(3).size(), 1u);

    baseContext base(0, "test.base");
    // A null object takes its index like any other: the second add is refused because of the
    // index, whatever is stored there.
    base.AddFeederStateObject(nullptr, 4);
    EXPECT_THROW(base.AddFeederStateObject(nullptr, 4), std::runtime_error);
    try {
        base.GetFeederStateObject(5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No feeder state object present for index: 5");
    }
    try {
        base.GetNodeVarContexts();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetNodeVarContexts. Context array not set.");
    }
}

TEST(Contexts, TheServerContextOwnsItsNodeContextsAndKeepsTheFirstPerId) {
    serverContext server("/nonexistent/rules-x.xml", "test.server");
    nodeContext* first = server.AddNodeContext(12, std::make_unique<nodeContext>("test.a"));
    // A second context for a taken id does not replace the first. The call still returns a
    // different pointer, but looking up id 12 keeps giving the first, so pointers handed out
    // earlier stay the current ones.
    nodeContext* second = server.AddNodeContext(12, std::make_unique<nodeContext>("test.b"));
    EXPECT_NE(first, second);
    EXPECT_EQ(server.GetNodeContexts().size(), 1u);
    EXPECT_EQ(server.GetNodeContexts().at(12), first);
    // A default sun calculator at the default position.
    std::lock_guard<std::mutex> lock(server.sun.sunMutex);
    ASSERT_TRUE(server.sun.sunset);
    EXPECT_EQ(server.sun.sunset->GetLatitude(), 59.41178);
    EXPECT_EQ(server.sun.sunset->GetLongitude(), 24.684477);
}

TEST(Contexts, RuleBookkeeping) {
    serverContext server("/nonexistent/rules-x.xml", "test.server");
    // Asking for an unknown rule gives 0, while asking for the first entry of an empty table
    // throws.
    EXPECT_EQ(server.GetRuleMeta(5), 0);
    try {
        server.FirstRuleMeta();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetNextRuleMetaData no data");
    }
    server.SetRuleMeta(7, 70);
    server.SetRuleMeta(5, 50);
    // Rule 5 comes first although it was set last: the entries are ordered by rule id, not by
    // insertion.
    EXPECT_EQ(server.FirstRuleMeta(), (std::pair<uint32_t, int64_t>{5, 50}));
    EXPECT_EQ(server.EraseRuleMeta(5), UA_STATUSCODE_GOOD);
    // Erasing a rule that is already gone returns an error status and does not throw.
    EXPECT_EQ(server.EraseRuleMeta(5), 0x80360000u);

    // Two rules on output 40: the count follows, the owner's removal frees the output.
    server.RegisterOutput(40);
    server.LinkRuleToOutput(40, 1);
    server.LinkRuleToOutput(40, 2);
    EXPECT_EQ(server.GetOutputRuleCount(40).count, 2);
    // The count entry is returned by reference, so this changes the stored one. Unlinking rule 2
    // then lowers the count from 2 to 1 and leaves the output taken, since rule 1 is still linked.
    server.GetOutputRuleCount(40).free = false;
    server.UnlinkRule(2);
    EXPECT_EQ(server.GetOutputRuleCount(40).count, 1);
    EXPECT_FALSE(server.GetOutputRuleCount(40).free);
    // Registering an output again starts it afresh: the count goes back to 0 and the output is
    // free, whatever was linked before.
    server.RegisterOutput(40);
    EXPECT_EQ(server.GetOutputRuleCount(40).count, 0);
    EXPECT_TRUE(server.GetOutputRuleCount(40).free);

    // Special-day entries leave with their rule, the other rule's entry stays.
    ruleEntry a;
    a.ruleId = 1;
    a.params.weekdays = 0x41;
    ruleEntry b;
    b.ruleId = 2;
    server.AddRuleEntry(40, a);
    server.AddRuleEntry(40, b);
    // A null context is enough for the rule to count as present.
    server.SetRuleContext(1, nullptr);
    EXPECT_TRUE(server.HasRuleContext(1));
    // Erasing a rule removes its context and its entries. Both entries sit under output 40, so
    // they are picked by rule id and not by output, and the entry of rule 2 remains.
    server.EraseRule(1);
    EXPECT_FALSE(server.HasRuleContext(1));
    ASSERT_EQ(server.GetOutputRuleEntries().size(), 1u);
    EXPECT_EQ(server.GetOutputRuleEntries().begin()->second.ruleId, 2u);
}

TEST(Contexts, WeekdayMask) {
    struct Case {
        uint32_t mask;
        int day;
        bool in;
    };
    // Day 0 is the highest bit, 64, and each later day half of that, down to 1 for day 6. So 0x41
    // is days 0 and 6, and 0x20 is day 1. Day 7 does not exist and is outside even the full mask
    // 0x7F.
    const Case cases[] = {{0x41, 0, true}, {0x41, 6, true}, {0x41, 1, false}, {0x20, 1, true}, {0x7F, 7, false}};
    for (const Case& c : cases) {
        std::map<int, int> bits;
        EXPECT_EQ(IsWeekdayInMask(bits, c.mask, c.day), c.in) << c.mask << " " << c.day;
    }
    std::map<int, int> bits;
    // The call fills the caller's map with the bit of each day. An unknown day such as 9 gets an
    // entry of 0, which matches no mask.
    IsWeekdayInMask(bits, 0, 9);
    EXPECT_EQ(bits.at(9), 0);
    EXPECT_EQ(bits.at(0), 64);
}

TEST(Contexts, PeriodicContextStartsAtHalfAnHour) {
    periodicalUpdateContext periodic;
    // 1800 s in milliseconds. The interval is set in seconds but read in milliseconds, so 600
    // becomes 600000.
    EXPECT_EQ(periodic.GetIntervalMs(), 1800000u);
    periodic.SetIntervalSeconds(600);
    EXPECT_EQ(periodic.GetIntervalMs(), 600000u);
    periodic.Add(3, nullptr);
    // Adding an id again keeps one entry, and removing an id that was never added does nothing.
    periodic.Add(3, nullptr);
    EXPECT_TRUE(periodic.Contains(3));
    EXPECT_EQ(periodic.Size(), 1u);
    periodic.Remove(4);
    periodic.Remove(3);
    EXPECT_FALSE(periodic.Contains(3));
}

}  // namespace
