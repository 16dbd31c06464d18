// The object tables, the command-state containers on an injected clock, and the one reader of
// digital-output command addresses.
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec60870/ConfigurationTable.h"
#include "iec60870/ControlStateContainer.h"
#include "iec60870/DoCommandAddress.h"
#include "runtime/Timer.h"
#include "DoOutputs.h"
#include "support/LogCapture.h"

using lumox::test::DoOutputs;
using lumox::test::LogCapture;

namespace {

// A search answers with the position in order of adding, or -1 when the key is absent. The ids go
// in as 7, 3, 5, so id 5 is at index 2 although it lies between the other two by value.
TEST(ConfigurationTable, LookupsByIdAndByAddress) {
    CConfigurationTable<SDiConf> table;
    table.addObject(7, 100, SDiConf{1});
    table.addObject(3, 300, SDiConf{2});
    table.addObject(5, 200, SDiConf{0});
    EXPECT_EQ(table.searchObjectById(5), 2);
    EXPECT_EQ(table.searchObjectById(4), -1);
    EXPECT_EQ(table.searchObjectById(8), -1);
    EXPECT_EQ(table.searchObjectByAddress(300), 1);
    EXPECT_EQ(table.searchObjectByAddress(301), -1);
    EXPECT_EQ(table.getObjectId(1), 3u);
    EXPECT_EQ(table.getObjectAddress(2), 200u);
    SDiConf conf;
    table.getObjectConf(1, conf);
    EXPECT_EQ(conf.pointKind, 2u);

    // Objects added after a lookup are found too.
    table.addObject(1, 50, SDiConf{});
    // Id 1 and address 50 are smaller than the earlier keys, yet both give index 3: a smaller key
    // must not shift the positions callers already hold.
    EXPECT_EQ(table.searchObjectById(1), 3);
    EXPECT_EQ(table.searchObjectByAddress(50), 3);
    EXPECT_EQ(table.getObjectCount(), 4u);
}

TEST(ConfigurationTable, TheFirstAddedOfEqualKeysIsFound) {
    CConfigurationTable<SCiConf> table;
    const uint32_t addresses[] = {100, 7, 9, 100, 100};
    // The ids become 40, 39, 38, 37, 0, and address 100 stands at indexes 0, 3 and 4. The last of
    // these has the smallest id, so the expected 0 shows that adding order decides, not id order.
    for (uint32_t i = 0; i < 5; ++i) table.addObject(i == 4 ? 0 : 40 - i, addresses[i], SCiConf{});
    EXPECT_EQ(table.searchObjectByAddress(100), 0);
    // This second id 38 lands at index 5, while the first came from i = 2, so the search must
    // still give 2.
    table.addObject(38, 1, SCiConf{});
    EXPECT_EQ(table.searchObjectById(38), 2);
    // Keys compare unsigned.
    table.addObject(0xFFFFFFFFu, 0x80000000u, SCiConf{});
    // As signed numbers both keys would be negative and sort before the others; the object is the
    // seventh added, hence index 6.
    EXPECT_EQ(table.searchObjectByAddress(0x80000000u), 6);
    EXPECT_EQ(table.searchObjectById(0xFFFFFFFFu), 6);
}

TEST(ConfigurationTable, ABadIndexThrowsAndIsLogged) {
    LogCapture errors("NErrorLogger");
    CConfigurationTable<SDoConf> table;
    for (uint32_t i = 0; i < 3; ++i) table.addObject(10 + i, 20 + i, SDoConf{});
    // With three objects the last valid index is 2. Index 9 is far outside, and index 3 in the
    // next call is the first one past the end.
    EXPECT_THROW(table.getObjectId(9), std::out_of_range);
    EXPECT_THROW(table.getObjectAddress(3), std::out_of_range);
    SDoConf conf;
    // 99 is a marker: finding it unchanged after the throw shows that a failed read leaves the
    // caller's structure alone.
    conf.commandTypeId = 99;
    EXPECT_THROW(table.getObjectConf(3, conf), std::out_of_range);
    EXPECT_EQ(conf.commandTypeId, 99);
    SDoConf changed;
    changed.commandTypeId = 46;
    EXPECT_THROW(table.reconfigureObject(3, changed), std::out_of_range);
    // Object 0 was not touched in its place.
    table.getObjectConf(0, conf);
    // The 0 comes from the SDoConf{} the object was added with; 46 here would mean the failed
    // reconfigure had fallen back to the first object.
    EXPECT_EQ(conf.commandTypeId, 0);
    // These counts are taken before the empty table below makes another getObjectId call with a
    // bad index.
    EXPECT_EQ(errors.Count("ERROR Warning: CConfigurationTable<SData>::getObjectId index>= objects.size()"), 1u);
    EXPECT_EQ(errors.Count("Warning: CConfigurationTable<SData>::reconfigureObject index>= objects.size()"), 1u);

    // In an empty table even index 0 is out of range and throws, whereas a search for key 0 simply
    // answers -1.
    CConfigurationTable<SAoConf> empty;
    EXPECT_THROW(empty.getObjectId(0), std::out_of_range);
    EXPECT_EQ(empty.searchObjectById(0), -1);
    EXPECT_EQ(empty.searchObjectByAddress(0), -1);
}

TEST(ConfigurationTable, ReconfigureReplacesTheDigitalOutputEntry) {
    CConfigurationTable<SDoConf> table;
    table.addObject(4, 40, SDoConf{1, 45, 0, 0});
    // 46, 3 and 17 all differ from the earlier 45, 0 and 0, so a field left behind would show. The
    // entry is picked by index 0, not by its id 4.
    table.reconfigureObject(0, SDoConf{1, 46, 3, 17});
    SDoConf conf;
    table.getObjectConf(0, conf);
    EXPECT_EQ(conf.commandTypeId, 46);
    EXPECT_EQ(conf.qualifier, 3);
    EXPECT_EQ(conf.originatorAddress, 17);
    EXPECT_EQ(conf.selectBeforeOperate, 1);
}

TEST(ConfigurationEngine, CountsAllFiveTables) {
    CConfigurationEngine engine;
    engine.DigitalInputs().addObject(1, 1, {});
    engine.AnalogInputs().addObject(2, 2, {});
    engine.CounterInputs().addObject(3, 3, {});
    engine.DigitalOutputs().addObject(4, 4, {});
    engine.AnalogOutputs().addObject(5, 5, {});
    // A second analog output makes six objects in five tables, so the expected number is a sum of
    // objects and not of tables.
    engine.AnalogOutputs().addObject(6, 6, {});
    EXPECT_EQ(engine.getObjectCount(), 6u);
}

// The timers' clock, moved by the test.
class InjectedClock : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = {1700000000, 0};
        libcpp::SetTimerClock([this] { return now_; });
    }
    // The clock function holds a pointer to this fixture, so it has to be replaced before the
    // fixture is destroyed, or a later timer would read a dead object.
    void TearDown() override { libcpp::SetTimerClock({}); }
    void Advance(uint32_t ms) {
        now_.tv_sec += ms / 1000;
        now_.tv_usec += static_cast<long>(ms % 1000) * 1000;
        // One carry is enough: the old microseconds are below 1000000 and at most 999000 are
        // added. Two steps of 600 ms give 1200000, which becomes one second and 200000.
        if (now_.tv_usec >= 1000000) {
            now_.tv_sec += 1;
            now_.tv_usec -= 1000000;
        }
    }
    // The clock function reads this at every call, so a change made by Advance is seen by running
    // timers at once.
    timeval now_{};
};

using MasterContainer = InjectedClock;
using Gateway::MasterControlStateContainer;

TEST_F(MasterContainer, AGuardRunsOutAfterThirtySeconds) {
    LogCapture log("test.master");
    MasterControlStateContainer states(log.Logger());
    // The first number is the key and the second the address: SetState goes by the key, while
    // CheckState looks for the address and answers with the key.
    states.AddCommand(11, 5001);
    EXPECT_EQ(states.SetState(true, MasterControlStateContainer::ACTIVATION, 11), 1);
    Advance(29000);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::ACTIVATION, 5001), 11);  // restarts the guard
    // Now 58 s have passed since SetState, so the next check succeeds only because the one at 29 s
    // started the guard anew.
    Advance(29000);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::ACTIVATION, 5001), 11);
    // One millisecond more than the 30 s guard, counted from the last successful check.
    Advance(30001);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::ACTIVATION, 5001), MasterControlStateContainer::kTimedOut);
    // Reporting the time-out also clears the flag, so the same question now finds nothing and the
    // log line stays at one.
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::ACTIVATION, 5001), MasterControlStateContainer::kNotFound);
    EXPECT_EQ(log.Count("Command state of address 5001 timed out"), 1u);
}

TEST_F(MasterContainer, StatesKindsAndTables) {
    MasterControlStateContainer states(log4cxx::Logger::getLogger("test.master"));
    states.AddCommand(1, 100);
    states.AddCommand(1, 999);  // a key keeps its first entry
    states.AddCommandAddresses(2, {7, 8});
    // The repeated key 1 adds nothing, and the address list counts as one command however many
    // addresses it has: 1 + 1 = 2.
    EXPECT_EQ(states.GetCommandCount(), 2u);

    // Unknown keys change nothing and say so; the address-list table answers for its own keys.
    EXPECT_EQ(states.SetState(true, MasterControlStateContainer::SELECT, 2), 0);
    EXPECT_EQ(states.SetStateAddresses(true, MasterControlStateContainer::SELECT, 2), 1);
    EXPECT_EQ(states.CheckStateAddresses(MasterControlStateContainer::SELECT, 8), 2);
    EXPECT_EQ(states.CheckStateAddresses(MasterControlStateContainer::SELECT, 7), 2);
    // The flags are kept per kind: SELECT being set for key 2 says nothing about ACTIVATION.
    EXPECT_EQ(states.CheckStateAddresses(MasterControlStateContainer::ACTIVATION, 8), MasterControlStateContainer::kNotFound);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::SELECT, 8), MasterControlStateContainer::kNotFound);

    EXPECT_EQ(states.SetState(true, MasterControlStateContainer::RESPONSE, 1), 1);
    // 999 came with the repeated AddCommand for key 1, so it was dropped and cannot be found,
    // though the flag of that key is set.
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::RESPONSE, 999), MasterControlStateContainer::kNotFound);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::RESPONSE, 100), 1);
    EXPECT_EQ(states.CheckState(3, 100), MasterControlStateContainer::kNotFound);
    // The result tells whether the key is known, not whether a flag changed, hence 1 here and 0
    // for the unknown key 2 above.
    EXPECT_EQ(states.SetState(true, 3, 1), 1);  // no flag of kind 3
    EXPECT_EQ(states.SetState(false, MasterControlStateContainer::RESPONSE, 1), 1);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::RESPONSE, 100), MasterControlStateContainer::kNotFound);
}

TEST_F(MasterContainer, ALiveCommandIsFoundBesideARunOutOne) {
    MasterControlStateContainer states(log4cxx::Logger::getLogger("test.master"));
    states.AddCommand(1, 100);
    states.SetState(true, MasterControlStateContainer::SELECT, 1);
    Advance(31000);
    states.AddCommand(2, 100);
    states.SetState(true, MasterControlStateContainer::SELECT, 2);
    // Both commands have address 100 and SELECT set. Command 1 is 31 s old, so the answer must be
    // the live command 2 and not the time-out of the first match.
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::SELECT, 100), 2);
    // The run-out command 1 was passed over and keeps its flag until nothing live matches.
    Advance(31000);
    // Command 1 is now 62 s old and command 2 is 31 s old. This single check clears both flags,
    // since the next one reports nothing found instead of a second time-out.
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::SELECT, 100), MasterControlStateContainer::kTimedOut);
    EXPECT_EQ(states.CheckState(MasterControlStateContainer::SELECT, 100), MasterControlStateContainer::kNotFound);
}

using SlaveContainer = InjectedClock;

TEST_F(SlaveContainer, SelectValuesTimeTagsAndRawValues) {
    LogCapture log("test.slave");
    Gateway::SlaveControlStateContainer<float> states(log.Logger());
    EXPECT_FALSE(states.IsSelected(4));
    states.Select(4, 0.5f);
    EXPECT_TRUE(states.IsSelected(4));
    float value = 0;
    EXPECT_TRUE(states.GetSelectedValue(4, value));
    EXPECT_EQ(value, 0.5f);
    Advance(30001);
    EXPECT_FALSE(states.IsSelected(4));
    states.Deselect(4);
    EXPECT_FALSE(states.GetSelectedValue(4, value));

    Gateway::STimeTagInfo tag;
    EXPECT_FALSE(states.getTimeTagInfo(9, tag));
    EXPECT_EQ(log.Count("ERROR FAIL to get timetag info id: 9"), 1u);
    Gateway::STimeTagInfo stored;
    stored.year = 24;
    stored.millisecond = 999;
    stored.summerTime = true;
    states.SetTimeTagInfo(9, stored);
    // An assertion that stops the test, because the lines after it read the tag this call fills.
    ASSERT_TRUE(states.getTimeTagInfo(9, tag));
    EXPECT_EQ(tag.year, 24);
    EXPECT_EQ(tag.millisecond, 999);
    EXPECT_TRUE(tag.summerTime);

    uint32_t raw = 0;
    // Id 9 already has a time tag, but that does not count as a raw value: the two are stored
    // independently.
    EXPECT_FALSE(states.GetRawValue(9, raw));
    states.SetRawValue(9, 0x7FFF);
    EXPECT_TRUE(states.GetRawValue(9, raw));
    EXPECT_EQ(raw, 0x7FFFu);
}

TEST(DoCommandAddress, TextsOfEveryForm) {
    using A = iec60870::DoCommandAddress;
    // For a Single, first is the address; for a Pair, first is the on address and second the off
    // address. Fields a kind does not use are 0 and are not compared.
    struct Case {
        const char* text;
        A::Kind kind;
        int32_t first;
        int32_t second;
    };
    // The number rows sit on the limits of int32_t: 2147483647 is accepted and 2147483648, one
    // more, is invalid. The LL suffix lets the lowest value be written as a negated 64-bit
    // literal, which still fits the field.
    const Case cases[] = {
        {"5024", A::Single, 5024, 0},
        {"-5", A::Single, -5, 0},
        {"+7", A::Single, 7, 0},
        {"2147483647", A::Single, 2147483647, 0},
        {"-2147483648", A::Single, -2147483648LL, 0},
        {"7/8", A::Pair, 7, 8},
        {"100/101", A::Pair, 100, 101},
        {"7/8/9", A::Invalid, 0, 0},
        {"12a", A::Invalid, 0, 0},
        {"a/b", A::Invalid, 0, 0},
        {"7/", A::Invalid, 0, 0},
        {"/8", A::Invalid, 0, 0},
        {"DO5", A::Invalid, 0, 0},
        {"2147483648", A::Invalid, 0, 0},
        {"", A::Invalid, 0, 0},
        {" 7", A::Invalid, 0, 0},
    };
    for (const Case& c : cases) {
        const A a = iec60870::ParseDoCommandAddress(c.text);
        EXPECT_EQ(a.kind, c.kind) << c.text;
        if (a.kind == A::Single) {
            EXPECT_EQ(a.address, c.first) << c.text;
        } else if (a.kind == A::Pair) {
            EXPECT_EQ(a.on, c.first) << c.text;
            EXPECT_EQ(a.off, c.second) << c.text;
        } else {
            // An invalid text must come with a reason, which a caller can log; its wording is left
            // open here.
            EXPECT_FALSE(a.fault.empty()) << c.text;
        }
    }
}

TEST(DoCommandAddress, EachOutputKeepsTheAddressOfItsOwnLink) {
    LogCapture log("test.do");
    DoOutputs setup(6);
    const auto& outputs = setup.outputs;
    CSetupMasterObjects links;
    // Links in another order than the objects, with every form of address text.
    links.addDigitalOutput(outputs[3], 5024, 0, false, false, "5024");
    // The position of a link differs from the index of its output, so pairing addresses with
    // objects by position would give wrong keys below.
    links.addDigitalOutput(outputs[0], 0, 0, false, false, "-5");
    links.addDigitalOutput(outputs[5], 0, 0, true, false, "7/8");
    links.addDigitalOutput(outputs[1], 0, 0, false, false, "7/8/9");
    // The numeric argument 12 does not rescue this link: the text decides, and it is malformed.
    links.addDigitalOutput(outputs[2], 12, 0, false, false, "12a");
    // The text is valid here, but without an object there is no key to file the command under, so
    // the link is skipped and logged.
    links.addDigitalOutput(nullptr, 0, 0, false, false, "3");
    links.addDigitalOutput(outputs[4], 0, 0, false, false, "9");
    const auto commands = iec60870::ReadDoCommands(links, log.Logger());
    // Seven links less two malformed texts and one missing object leave four. It must hold before
    // the elements are indexed.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].key, outputs[3]->getSetupObjectId());
    EXPECT_EQ(commands[0].address.address, 5024);
    EXPECT_EQ(commands[1].key, outputs[0]->getSetupObjectId());
    EXPECT_EQ(commands[1].address.address, -5);
    EXPECT_EQ(commands[2].key, outputs[5]->getSetupObjectId());
    EXPECT_EQ(commands[2].address.kind, iec60870::DoCommandAddress::Pair);
    EXPECT_EQ(commands[2].address.off, 8);
    // The seventh link ends up at index 3, since skipped links leave no gaps; the key, not the
    // position, identifies the output.
    EXPECT_EQ(commands[3].key, outputs[4]->getSetupObjectId());
    // The message carries both the rejected text and the object's id, so a skipped output can be
    // traced in the configuration.
    EXPECT_EQ(log.Count("\"7/8/9\" of digital output " + std::to_string(outputs[1]->getSetupObjectId()) + ": skipped"),
              1u);
    EXPECT_EQ(log.Count("\"12a\" of digital output " + std::to_string(outputs[2]->getSetupObjectId()) + ": skipped"),
              1u);
    EXPECT_EQ(log.Count("has no object: skipped"), 1u);
}

}  // namespace
