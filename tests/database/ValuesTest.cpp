/*
 * Pins down the value layer: type codes, the flag word, the digital, analog and counter values,
 * and the events that join a value with flags and a time. Most tests are tables that push one
 * input through every read or write and compare exact results, because other parts of the program
 * rely on these conversions. Events are also taken through their stored row, their JSON and their
 * printed text, and back where a way back exists. The last test puts a shared holder under load
 * from several threads.
 */
#include "database/Bitmask.h"
#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "database/HolderAccess.h"
#include "database/NumberText.h"
#include "database/ObjectTypes.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace Gateway::Value;
namespace Object = Gateway::Object;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

namespace {

// Matching respects case, and unknown text gives 1000 instead of an error. A suffix after "DO_" is
// accepted but "DOX" is not. "CI", the text a counter object reports as its type, is not
// understood here.
TEST(ObjectTypes, TypeFromStringTable) {
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"DI", 1001}, {"AI", 1002}, {"CN", 1003}, {"DO", 1004}, {"DO_FN", 1004}, {"DO_P139", 1004},
        {"AO", 1005}, {"TX", 1006}, {"ST", 1006}, {"di", 1000}, {"", 1000}, {"CI", 1000}, {"DOX", 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Object::TypeFromString(c.text), c.code) << c.text;
    }
}

// Takes each bit to its name and back, so a name changed in only one direction fails. The printed
// form puts a space after every name, even a single one.
TEST(Bitmask, BitPositionsAndNames) {
    const struct {
        uint32_t bit;
        const char* name;
    } cases[] = {
        {0x1, "Invalid"}, {0x2, "NotTopical"}, {0x4, "Overflow"}, {0x8, "Step_Pos_Transient"},
        {0x10, "Adjusted"}, {0x20, "Normalized"}, {0x40, "Select_Command"}, {0x80, "Negative_Response"},
        {0x100, "Execution_Finished"}, {0x200, "GwTime"}, {0x400, "Ingore_init"}, {0x800, "Activation"},
        {0x1000, "TimeInv"}, {0x2000, "GI"}, {0x4000, "Periodical"}, {0x8000, "Response"},
        {0x10000, "Cache"}, {0x20000, "Setup"}, {0x40000, "Dont_Normalize"}, {0x80000, "Scale"},
        {0x400000, "Cyclic"}, {0x800000, "FFCalc"}, {0x1000000, "FFControl"}, {0x2000000, "Force_Change"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(BitName(c.bit), c.name);
        EXPECT_EQ(BitFromName(c.name), c.bit);
        EXPECT_EQ(FlagsToString(c.bit), std::string(c.name) + " ");
    }
    // 0 stands for an unknown name, which no real bit can be confused with.
    EXPECT_EQ(BitFromName("NoSuchBit"), 0u);
}

// An empty word has two forms: FlagsToString says "No flags", while the stream operator prints
// nothing. Names come lowest bit first, so 0x8200 gives GwTime (0x200) and then Response (0x8000).
TEST(Bitmask, TextsOfWords) {
    EXPECT_EQ(FlagsToString(0), "No flags");
    EXPECT_EQ(FlagsToString(0x3), "Invalid NotTopical ");
    EXPECT_EQ(FlagsToString(0x8200), "GwTime Response ");
    std::ostringstream os;
    os << Bitmask(0x5);
    EXPECT_EQ(os.str(), "Invalid Overflow ");
    std::ostringstream none;
    none << Bitmask(0);
    EXPECT_EQ(none.str(), "");
}

// GetBits and Word both give references into the event, so these changes reach it without a
// setter: 0x1 | 0x2000 = 0x2001.
TEST(Bitmask, WordIsWritableInPlace) {
    DigitalInputEvent event(2, 0);
    event.GetBits().Word() |= Bitmask::Invalid;
    event.GetBits() |= Bitmask::GI;
    EXPECT_EQ(event.GetBits().Word(), 0x2001u);
    event.GetBits().Clear(Bitmask::Invalid);
    EXPECT_TRUE(event.GetBits().Test(Bitmask::GI));
    EXPECT_FALSE(event.GetBits().Test(Bitmask::Invalid));
}

// Reads of every value kind: unsigned, double, int, bool, raw double, storage number.
TEST(McValue, ReadsTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One value with the result of each read. raw is the stored number itself, point the form in
    // which digital states read as 1 or 2.
    struct Case {
        std::shared_ptr<McValue> value;
        uint32_t u;
        double d;
        int32_t i;
        bool b;
        double raw;
        double point;
        const char* format;
        const char* print;
    };
    // Digital states 2 and 3 read as on and 0 and 1 as off, and only the unsigned and raw reads
    // keep all four apart. For analog values the unsigned and int reads are a switch at 0.5, not a
    // truncation: 12.25 gives state 2 and int 1, while 0.5 gives state 1 and int 0. A counter's
    // GetInt is its 32 bits read as signed, so 4000000000 gives 4000000000 - 4294967296 =
    // -294967296.
    const Case cases[] = {
        {std::make_shared<DigitalValueImpl>(0), 0, 0.0, 0, false, 0.0, 1.0, "0", "0"},
        {std::make_shared<DigitalValueImpl>(1), 1, 0.0, 0, false, 1.0, 1.0, "1", "1"},
        {std::make_shared<DigitalValueImpl>(2), 2, 1.0, 1, true, 2.0, 2.0, "2", "2"},
        {std::make_shared<DigitalValueImpl>(3), 3, 1.0, 1, true, 3.0, 2.0, "3", "3"},
        {std::make_shared<AnalogValueImpl>(0.5), 1, 0.5, 0, false, 0.5, 0.5, "0.5", "0.5"},
        {std::make_shared<AnalogValueImpl>(12.25), 2, 12.25, 1, true, 12.25, 12.25, "12.25", "12.25"},
        {std::make_shared<AnalogValueImpl>(-3.0), 1, -3.0, 0, false, -3.0, -3.0, "-3", "-3"},
        {std::make_shared<CounterValueImpl>(0), 1, 0.0, 0, false, 0.0, 0.0, "0", "0"},
        // Counters are unsigned 32 bits; a signed number keeps its bits, GetInt gives them back.
        {std::make_shared<CounterValueImpl>(-7), 2, 4294967289.0, -7, true, 4294967289.0, 4294967289.0, "4294967289",
         "4294967289"},
        {std::make_shared<CounterValueImpl>(uint32_t{0xFFFFFFFF}), 2, 4294967295.0, -1, true, 4294967295.0, 4294967295.0,
         "4294967295", "4294967295"},
        {std::make_shared<CounterValueImpl>(uint32_t{4000000000u}), 2, 4e9, -294967296, true, 4e9, 4e9, "4000000000",
         "4000000000"},
        {std::make_shared<CounterValueImpl>(4e9), 2, 4e9, -294967296, true, 4e9, 4e9, "4000000000", "4000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value->ToString());
        EXPECT_EQ(c.value->GetUnsigned(), c.u);
        EXPECT_DOUBLE_EQ(c.value->GetDouble(), c.d);
        EXPECT_EQ(c.value->GetInt(), c.i);
        EXPECT_EQ(c.value->GetBool(), c.b);
        EXPECT_DOUBLE_EQ(c.value->GetRawDouble(), c.raw);
        EXPECT_DOUBLE_EQ(c.value->GetDoublePoint(), c.point);
        EXPECT_EQ(c.value->Format(), c.format);
        EXPECT_EQ(c.value->ToString(), c.print);
        EXPECT_FALSE(c.value->IsNan());
    }
    // Kept out of the table because NaN equals nothing, itself included, so the comparisons there
    // would fail. Its point form is 0, not NaN.
    AnalogValueImpl notANumber(nan);
    EXPECT_TRUE(notANumber.IsNan());
    EXPECT_EQ(notANumber.Format(), "NaN");
    EXPECT_EQ(notANumber.ToString(), "NaN");
    EXPECT_DOUBLE_EQ(notANumber.GetDoublePoint(), 0.0);
}

// An analog value's text has the digits the value has: the shortest that reads back as the same
// double, with no digit rounded away and none made up, in every size.
TEST(McValue, AnalogTextReadsBackAsTheSameDouble) {
    // The rows pick the sizes where number formats tend to change: 21012500 stays without an
    // exponent, 1e-13 uses one, and negative zero keeps its sign. 123456789012345678 has more
    // digits than a double can hold, so the shortest text that reads back ends in 680. The
    // smallest and largest doubles and the infinities mark the ends.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {21012531.28, "21012531.28"}, {10506.2656, "10506.2656"}, {21012500, "21012500"}, {44950, "44950"},
        {0.1, "0.1"},  {-0.0, "-0"},  {1e-13, "1e-13"},  {1.0 / 3, "0.3333333333333333"},
        {123456789012345678.0, "123456789012345680"}, {1e300, "1e+300"}, {-2.5e-300, "-2.5e-300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const AnalogValueImpl value(c.value);
        EXPECT_EQ(value.Format(), c.text);
        EXPECT_EQ(value.ToString(), c.text);
        EXPECT_EQ(NumberText(c.value), c.text);
        // An exact comparison on purpose, since a tolerance would hide a lost last digit.
        EXPECT_EQ(std::strtod(value.Format().c_str(), nullptr), c.value);
        // an event's line in the logs shows the same digits
        const auto event = MakeAnalogEvent(c.value, 0, ptime());
        // The space after the text keeps a longer number from passing: "0.1 " is not found in
        // "0.12 ".
        EXPECT_NE(event->ToString().find(std::string("value: ") + c.text + " "), std::string::npos) << event->ToString();
    }
    // Many values of every magnitude read back exactly.
    double x = 1.0;
    for (int i = 0; i < 2000; ++i) {
        // Grows by 1.37 a step, and the added term varies the digits. Past 1e200 it is set to a
        // tiny number near 1e-197 for one step, after which the added term lifts it above 1 and it
        // climbs again.
        x = x * 1.37 + 0.001 * i;
        if (x > 1e200) x = 1e-200 * (i + 1);
        EXPECT_EQ(std::strtod(NumberText(x).c_str(), nullptr), x) << NumberText(x);
        EXPECT_EQ(std::strtod(NumberText(-x).c_str(), nullptr), -x) << NumberText(-x);
    }
}

// Writes of every value kind, each checked through the raw number.
TEST(McValue, WritesTable) {
    // The setter that a row exercises. The argument is stored as a double for all of them and
    // converted just before the call.
    enum Op { Double, Unsigned, Bool, Int, Point };
    struct Case {
        Object::ObjectTypes kind;
        Op op;
        double argument;
        double raw;
    };
    // A digital double write switches on above 0.5, so 0.6 gives 2 and 0.5 gives 1. Its point
    // write takes only 2 as on, so 3 gives 1. For analog and counter values SetUnsigned takes a
    // state, not a number: 2 gives 1. State 3 differs between them, 0 for analog and 1 for a
    // counter. Counters round halves away from zero, so -2.5 becomes -3 and is stored as
    // 4294967296 - 3 = 4294967293.
    const Case cases[] = {
        {Object::DI, Double, 0.6, 2}, {Object::DI, Double, 0.5, 1}, {Object::DI, Unsigned, 3, 3},
        {Object::DI, Bool, 1, 2}, {Object::DI, Bool, 0, 1}, {Object::DI, Int, -4, 2}, {Object::DI, Int, 0, 1},
        {Object::DI, Point, 2, 2}, {Object::DI, Point, 3, 1}, {Object::DI, Point, 0, 1},
        {Object::AI, Double, 1.25, 1.25}, {Object::AI, Unsigned, 2, 1}, {Object::AI, Unsigned, 3, 0},
        {Object::AI, Bool, 1, 1}, {Object::AI, Int, -9, -9}, {Object::AI, Point, 7.5, 7.5},
        // Counts are unsigned 32 bits: a negative one counts back from 2^32, a larger one saturates.
        {Object::CN, Double, 2.5, 3}, {Object::CN, Double, -2.5, 4294967293.0}, {Object::CN, Double, 2.4, 2},
        {Object::CN, Double, 4e9, 4e9},
        {Object::CN, Unsigned, 2, 1}, {Object::CN, Unsigned, 3, 1}, {Object::CN, Unsigned, 0, 0},
        {Object::CN, Unsigned, 1, 0}, {Object::CN, Unsigned, 9, 42}, {Object::CN, Bool, 1, 1},
        {Object::CN, Int, -5, 4294967291.0}, {Object::CN, Point, 17, 17}, {Object::CN, Double, 1e20, 4294967295.0},
    };
    for (const Case& c : cases) {
        // CreateValue returns a raw pointer that the caller owns.
        std::unique_ptr<EventInterface> event(CreateValue(c.kind));
        // Starting from 42 shows whether a write did anything. The counter row that writes the
        // unsigned 9 expects 42, as a state out of range must leave the count alone.
        event->SetInt(42);
        switch (c.op) {
        case Double: event->SetDouble(c.argument); break;
        case Unsigned: event->SetUnsigned(static_cast<uint32_t>(c.argument)); break;
        case Bool: event->SetBool(c.argument != 0); break;
        case Int: event->SetInt(static_cast<int32_t>(c.argument)); break;
        case Point: event->SetDoublePoint(c.argument); break;
        }
        EXPECT_DOUBLE_EQ(event->GetRawDouble(), c.raw) << c.kind << " op " << c.op << " arg " << c.argument;
    }
}

TEST(McValue, DiffersAndConversions) {
    EXPECT_TRUE(DigitalValueImpl(1).Differs(DigitalValueImpl(2)));
    EXPECT_FALSE(DigitalValueImpl(2).Differs(DigitalValueImpl(2)));
    EXPECT_TRUE(AnalogValueImpl(1.0).Differs(AnalogValueImpl(1.5)));
    // Two NaN values count as equal here, unlike with the plain != operator. Otherwise a value
    // that stays NaN would look changed at every comparison.
    EXPECT_FALSE(AnalogValueImpl(std::nan("")).Differs(AnalogValueImpl(std::nan(""))));
    EXPECT_TRUE(AnalogValueImpl(std::nan("")).Differs(AnalogValueImpl(0.0)));
    EXPECT_TRUE(CounterValueImpl(3).Differs(CounterValueImpl(4)));
    // Building one kind from another follows the same rules as the writes: 0.7 is above 0.5 and
    // gives on, 5e9 saturates at 4294967295, and 4.5 rounds up to 5.
    EXPECT_EQ(DigitalValueImpl(AnalogValueImpl(0.7)).GetState(), 2u);
    EXPECT_DOUBLE_EQ(AnalogValueImpl(DigitalValueImpl(2)).Get(), 1.0);
    // The analog value receives the unsigned count, 4294967296 - 12, and not -12.
    EXPECT_DOUBLE_EQ(AnalogValueImpl(CounterValueImpl(-12)).Get(), 4294967284.0);
    EXPECT_DOUBLE_EQ(AnalogValueImpl(CounterValueImpl(uint32_t{4000000000u})).Get(), 4e9);
    EXPECT_EQ(CounterValueImpl(AnalogValueImpl(4e9)).Get(), 4000000000u);
    EXPECT_EQ(CounterValueImpl(AnalogValueImpl(5e9)).Get(), 4294967295u);
    EXPECT_FALSE(CounterValueImpl(uint32_t{4000000000u}).Differs(CounterValueImpl(4e9)));
    EXPECT_EQ(CounterValueImpl(AnalogValueImpl(4.5)).Get(), 5);
    EXPECT_EQ(DigitalValueImpl().GetType(), Object::DI);
    EXPECT_EQ(AnalogValueImpl().GetType(), Object::AI);
    EXPECT_EQ(CounterValueImpl().GetType(), Object::CN);
}

// A digital input's state survives its stored row and its JSON as it was: the intermediate
// state of a start placeholder is no "off" after a buffer kept it, nor a faulty state "on"; the
// numbers stored before (1 off, 2 on) and the other kinds read as ever.
TEST(Events, EveryDigitalStateSurvivesItsStoredRowAndItsJson) {
    const ptime at = time_from_string("2024-07-01 10:00:00.250");
    // Runs through all four states. The plain double read would turn 0 into 0 and 3 into 1, so the
    // row and the JSON have to carry the raw state number for this to hold.
    for (uint32_t state = 0; state <= 3; ++state) {
        SCOPED_TRACE(state);
        const DigitalInputEvent event(state, Bitmask::Invalid | Bitmask::NotTopical, at);
        DigitalInputEvent fromRow;
        fromRow.FromDatabaseRow(event.ToDatabaseRow());
        EXPECT_EQ(fromRow.GetUnsigned(), state);
        EXPECT_EQ(fromRow.GetBits().Word(), event.GetBits().Word());
        DigitalInputEvent fromJson;
        fromJson.FromJson(event.ToJson());
        EXPECT_EQ(fromJson.GetUnsigned(), state);
    }
    for (const double stored : {1.0, 2.0}) {
        // Takes a valid row and replaces only its number, to stand for a row stored earlier.
        DatabaseRow row = DigitalInputEvent(1u, 0u, at).ToDatabaseRow();
        row.value = stored;
        DigitalInputEvent read;
        read.FromDatabaseRow(row);
        EXPECT_EQ(read.GetUnsigned(), static_cast<uint32_t>(stored));
    }
    const AnalogEvent analog(AnalogValueImpl(3.0), 0, at);
    AnalogEvent analogRead(AnalogValueImpl(0.0), 0, at);
    analogRead.FromDatabaseRow(analog.ToDatabaseRow());
    EXPECT_DOUBLE_EQ(analogRead.GetDouble(), 3.0);
}

TEST(Events, MadeWithValueBitsAndMicrosecondTime) {
    const ptime t = time_from_string("2024-03-01 10:20:30.123456");
    auto di = MakeDigitalInputEvent(2, Bitmask::Invalid, t);
    auto ai = MakeAnalogEvent(3.75, Bitmask::Overflow, t);
    auto cn = MakeCounterEvent(-4, Bitmask::Adjusted, t);
    EXPECT_TRUE(di->GetBool());
    EXPECT_EQ(di->GetUnsigned(), 2u);
    EXPECT_EQ(di->GetObjectType(), Object::DI);
    EXPECT_DOUBLE_EQ(ai->GetDouble(), 3.75);
    EXPECT_EQ(ai->GetObjectType(), Object::AI);
    EXPECT_EQ(cn->GetInt(), -4);
    EXPECT_EQ(cn->GetObjectType(), Object::CN);
    // The remainder of a million is the part below one second, which shows that no microsecond was
    // lost.
    EXPECT_EQ(ToEpochMicroseconds(di->GetTime()) % 1000000, 123456);
    EXPECT_TRUE(ai->HasTime());
    EXPECT_TRUE(cn->HasFlags());
    // Time and flags may be left out. HasTime is then false and the time is boost's
    // not_a_date_time, not the epoch.
    DigitalInputEvent untimed(1);
    EXPECT_FALSE(untimed.HasTime());
    EXPECT_FALSE(untimed.HasFlags());
    EXPECT_EQ(untimed.GetTime(), ptime(boost::posix_time::not_a_date_time));
}

// Input and output kinds can be created; the neighbours 1000 (unknown) and 1006 (text) cannot.
TEST(Events, CreateValueGivesDefaultsAndRejectsUnknownCodes) {
    const struct {
        int code;
    } cases[] = {{1001}, {1002}, {1003}, {1004}, {1005}};
    for (const auto& c : cases) {
        std::unique_ptr<EventInterface> event(CreateValue(c.code));
        EXPECT_EQ(event->GetObjectType(), c.code);
        // A new digital value is in state 0, the intermediate one, and so is neither off (1) nor
        // on (2).
        EXPECT_DOUBLE_EQ(event->GetRawDouble(), 0.0);
        EXPECT_EQ(event->GetBits().Word(), 0u);
        EXPECT_FALSE(event->HasTime());
    }
    for (int bad : {1000, 1006, 0, 2000}) {
        try {
            // The delete matters only if no exception comes: it frees the event before FAIL
            // reports the code.
            delete CreateValue(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown type");
        }
    }
    DigitalInputEvent di(2);
    EXPECT_THROW(ConvertValue(Object::TX_ST, di), std::runtime_error);
}

// Clone is called through a base class in the program, so the copy must keep the real class and
// the control data that only commands have, not just value, bits and time.
TEST(Events, CloneCopiesClassValueBitsTimeSourceAndControlData) {
    const ptime t = time_from_string("2024-03-01 10:20:30");
    DigitalControlEvent command(DigitalValueImpl(2), 0x840, t, nullptr);
    command.SetSource(-3);
    command.SetQualifier(7);
    command.SetText("pulse");
    std::unique_ptr<EventInterface> copy(command.Clone());
    auto* typed = dynamic_cast<DigitalControlEvent*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetUnsigned(), 2u);
    EXPECT_EQ(typed->GetBits().Word(), 0x840u);
    EXPECT_EQ(typed->GetTime(), t);
    EXPECT_EQ(typed->GetSource(), -3);
    EXPECT_EQ(typed->GetQualifier(), 7u);
    EXPECT_EQ(typed->GetText(), "pulse");
    // Writes to the copy to prove that the two events share no value.
    typed->SetUnsigned(1);
    EXPECT_EQ(command.GetUnsigned(), 2u);  // a copy, not a view

    DigitalInputEvent di(1, 2, t);
    std::unique_ptr<EventInterface> diCopy(di.Clone());
    EXPECT_NE(dynamic_cast<DigitalInputEvent*>(diCopy.get()), nullptr);
}

// Converting changes only the value and the class. 0.9 becomes on (2) for a digital kind, rounds
// to 1 for a counter and stays 0.9 for an analog one, and the output kinds follow their input
// kinds.
TEST(Events, ConvertValueKeepsFlagsTimeAndSource) {
    const ptime t = time_from_string("2024-03-01 10:20:30");
    AnalogEvent ai(AnalogValueImpl(0.9), Bitmask::Invalid, t);
    ai.SetSource(5);
    const struct {
        Object::ObjectTypes to;
        double raw;
    } cases[] = {{Object::DI, 2}, {Object::AI, 0.9}, {Object::CN, 1}, {Object::DO, 2}, {Object::AO, 0.9}};
    for (const auto& c : cases) {
        std::unique_ptr<EventInterface> converted(ConvertValue(c.to, ai));
        EXPECT_EQ(converted->GetObjectType(), c.to);
        EXPECT_DOUBLE_EQ(converted->GetRawDouble(), c.raw) << c.to;
        EXPECT_EQ(converted->GetBits().Word(), Bitmask::Invalid);
        EXPECT_EQ(converted->GetTime(), t);
        EXPECT_EQ(converted->GetSource(), 5);
    }
}

// An event does not know which object it belongs to, so the row leaves with an empty id and a
// counter of 0. Only value, bits and time make the round trip.
TEST(Events, DatabaseRowRoundTrip) {
    const ptime t = time_from_string("2024-03-01 10:20:30.000250");
    AnalogEvent ai(AnalogValueImpl(-1.5), 0x3, t);
    DatabaseRow row = ai.ToDatabaseRow();
    EXPECT_EQ(row.id, "");
    EXPECT_EQ(row.evtCounter, 0u);
    EXPECT_DOUBLE_EQ(row.value, -1.5);
    EXPECT_EQ(row.bits, 0x3u);
    EXPECT_EQ(row.timestamp, ToEpochMicroseconds(t));
    EXPECT_FALSE(row.isAck);
    std::unique_ptr<EventInterface> back(CreateValue(Object::AI));
    back->FromDatabaseRow(row);
    EXPECT_FALSE(back->GetValue().Differs(ai.GetValue()));
    EXPECT_EQ(back->GetTime(), t);
    EXPECT_EQ(back->GetBits().Word(), 0x3u);

    DigitalInputEvent off(1);
    // A missing time is stored as 0, which reads back as no time.
    EXPECT_EQ(off.ToDatabaseRow().timestamp, 0);
    EXPECT_DOUBLE_EQ(off.ToDatabaseRow().value, 1.0);
}

// A stored row's time is range-checked before it is converted: one that no time stamp holds
// (a damaged file) gives a value without time, marked Invalid, that prints and serves as any.
TEST(Events, StoredTimesOutsideTheTimeStampsAreNoTime) {
    // kept says whether the stored number must come back as a time.
    struct Row {
        const char* what;
        int64_t micros;
        bool kept;
    };
    // The range runs from the first to the last millisecond constant, the latter with its full 999
    // microseconds. One microsecond beyond either end falls out. The two int64_t limits check that
    // the test for the range does not itself overflow.
    const Row rows[] = {
        {"none", 0, false},
        {"ordinary", 1765900000123456, true},
        {"first that a time stamp holds", kFirstEpochMilliseconds * 1000, true},
        {"last that a time stamp holds", kLastEpochMilliseconds * 1000 + 999, true},
        {"year 10000", kLastEpochMilliseconds * 1000 + 1000, false},
        {"before 1400", kFirstEpochMilliseconds * 1000 - 1, false},
        {"overflow", std::numeric_limits<int64_t>::max(), false},
        {"far past", std::numeric_limits<int64_t>::min(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const int type : {Object::DI, Object::AI, Object::CN, Object::DO, Object::AO}) {
            std::unique_ptr<EventInterface> event(CreateValue(type));
            // 0x200 is GwTime. It is checked below to show that Invalid is added to the stored
            // bits and does not replace them.
            event->FromDatabaseRow(DatabaseRow{"x", 1, 1.0, 0x200, row.micros, false});
            EXPECT_EQ(event->HasTime(), row.kept) << type;
            if (row.kept) EXPECT_EQ(event->GetTime(), FromEpochMicroseconds(row.micros));
            // A stored 0 is the normal way to say "no time", so it must not mark the value
            // Invalid. Any other number that gives no time must.
            EXPECT_EQ(event->GetBits().Test(Bitmask::Invalid), !row.kept && row.micros != 0) << type;
            EXPECT_TRUE(event->GetBits().Test(Bitmask::GwTime));
            std::ostringstream text;
            EXPECT_NO_THROW(text << *event);
            EXPECT_NO_THROW(event->ToJson().dump());
        }
    }
}

// The row with the id "x_value" prints in a shorter form, without evtCounter and isAck, though its
// counter is 4 as well. The double space before timetagMs comes from the flag text, which ends in
// a space of its own; in the second row that text is empty.
TEST(Events, DatabaseRowText) {
    DatabaseRow row{"obj_1", 4, 2.5, 0x1, 99, true};
    std::ostringstream os;
    os << row;
    EXPECT_EQ(os.str(), "ID: obj_1 evtCounter: 4 value: 2.5 bits: Invalid  timetagMs: 99 isAck: 1");
    DatabaseRow valueRow{"x_value", 4, 1, 0, 0, false};
    std::ostringstream vs;
    vs << valueRow;
    EXPECT_EQ(vs.str(), "ID: x_value value: 1 bits:  timetagMs: 0");
}

// The JSON time is in milliseconds, so the round trip loses the last three digits of the
// microseconds. That is why the times are compared in milliseconds below and not directly.
TEST(Events, JsonForms) {
    const ptime t = time_from_string("2024-03-01 10:20:30.123456");
    CounterEvent cn(CounterValueImpl(17), 0x2000, t);
    const nlohmann::json j = cn.ToJson();
    EXPECT_EQ(j.at("TYPE"), "LATESTVALUE");
    EXPECT_DOUBLE_EQ(j.at("v").get<double>(), 17.0);
    EXPECT_EQ(j.at("is_time"), true);
    EXPECT_EQ(j.at("t").get<int64_t>(), ToEpochMilliseconds(t));
    EXPECT_EQ(j.at("f"), 0x2000);

    CounterEvent back;
    back.FromJson(j);
    EXPECT_EQ(back.GetInt(), 17);
    EXPECT_EQ(back.GetBits().Word(), 0x2000u);
    EXPECT_EQ(ToEpochMilliseconds(back.GetTime()), ToEpochMilliseconds(t));

    DigitalInputEvent untimed(2);
    const nlohmann::json u = untimed.ToJson();
    EXPECT_EQ(u.at("is_time"), false);
    // Without a time the key "t" is left out altogether, so a reader has to look at is_time first.
    EXPECT_FALSE(u.contains("t"));

    DigitalInputEvent target(1);
    // The flags are read leniently: true counts as 1 and 3.0 as 3. is_time is strict, and the
    // number 1 in its place raises a type error.
    target.FromJson(nlohmann::json::parse(R"({"v":2,"is_time":false,"f":true})"));
    EXPECT_EQ(target.GetUnsigned(), 2u);
    EXPECT_EQ(target.GetBits().Word(), 1u);
    target.FromJson(nlohmann::json::parse(R"({"v":1,"is_time":false,"f":3.0})"));
    EXPECT_EQ(target.GetBits().Word(), 3u);
    try {
        target.FromJson(nlohmann::json::parse(R"({"v":1,"is_time":1,"f":0})"));
        FAIL();
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be boolean, but is number"), std::string::npos);
    }
}

TEST(Events, PrintedWithValueFlagsAndTime) {
    const ptime t = time_from_string("2024-03-01 10:20:30.5");
    AnalogEvent ai(AnalogValueImpl(1.5), 0x1, t);
    // The two spaces after Invalid are the one that ends the flag text and the separator. The half
    // second prints with six digits, as .500000.
    EXPECT_EQ(ai.ToString(), "value: 1.5 flags: Invalid  time: 2024-03-01T10:20:30.500000");
    DigitalInputEvent di(2);
    EXPECT_EQ(di.ToString(), "value: 2 flags: No flags time: none");
}

// An event's time reads exactly as boost's ISO extended form: the fraction only when there is one.
TEST(Events, TimesPrintInTheIsoExtendedForm) {
    // The texts cover a time without a fraction, the smallest fraction, a leap day, trailing zeros
    // that must stay, and the first and last years that boost supports.
    for (const char* text : {"2024-03-01 10:20:30", "1999-12-31 23:59:59.999999", "2024-02-29 00:00:00.000001",
                             "1400-01-01 00:00:00", "9999-12-31 23:59:59.5", "2026-07-04 09:05:07.120000"}) {
        const ptime t = time_from_string(text);
        const std::string printed = AnalogEvent(AnalogValueImpl(1.5), 0x1, t).ToString();
        const std::string expected = " time: " + boost::posix_time::to_iso_extended_string(t);
        // Has to stop the test here, because a shorter text would make the unsigned subtraction
        // below wrap around and substr throw.
        ASSERT_GE(printed.size(), expected.size()) << text;
        EXPECT_EQ(printed.substr(printed.size() - expected.size()), expected) << text;
    }
}

// 0 means "no time" in both directions, so the instant of the epoch itself cannot be expressed.
// Going to milliseconds drops the rest: 1000001 microseconds give 1000.
TEST(Events, EpochConversions) {
    EXPECT_EQ(ToEpochMicroseconds(ptime(boost::posix_time::not_a_date_time)), 0);
    EXPECT_TRUE(FromEpochMicroseconds(0).is_not_a_date_time());
    const ptime t = time_from_string("1970-01-01 00:00:01.000001");
    EXPECT_EQ(ToEpochMicroseconds(t), 1000001);
    EXPECT_EQ(FromEpochMicroseconds(1000001), t);
    EXPECT_EQ(ToEpochMilliseconds(t), 1000);
    EXPECT_EQ(FromEpochMilliseconds(1000), time_from_string("1970-01-01 00:00:01"));
}

// A holder shared by a writer and readers on other threads: each reader, by reference or in
// place, sees whole values that never go back to an older one, and the last value stays.
TEST(HolderAccess, ReadersSeeWholeValuesInTheOrderTheyWereStored) {
    boost::shared_ptr<EventInterface> holder;
    // Values are stored in rising order, which lets a reader notice a stale one by a simple
    // comparison.
    constexpr int kValues = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Each reader keeps its own last value, starting below the first one stored. An empty holder
    // reads as -1, which is fine before the first store but counts as a failure after it.
    auto reader = [&](bool inPlace) {
        double last = -1.0;
        while (!done.load()) {
            double value = -1.0;
            if (inPlace) {
                // Looks at the event in place without taking a reference, so the pointer is good
                // only inside the callback.
                Gateway::Database::VisitHolder(&holder, [&](const EventInterface* event) {
                    if (event != nullptr) value = event->GetDouble();
                });
            } else if (const auto event = Gateway::Database::LoadHolder(&holder)) {
                value = event->GetDouble();
            }
            if (value < last) ++failures;
            last = value;
        }
    };
    std::vector<std::thread> readers;
    // Four readers, two for each way of reading, run against the single writer in this thread.
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader, i % 2 == 0);
    for (int i = 0; i < kValues; ++i) {
        Gateway::Database::StoreHolder(&holder, boost::shared_ptr<EventInterface>(MakeAnalogEvent(i, 0, {})));
    }
    // Set only after the last store, so the readers stay active during all of the writing.
    done = true;
    // The joins come before the checks, so the count is final, and the threads end before the
    // locals they refer to.
    for (auto& thread : readers) thread.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_TRUE(Gateway::Database::LoadHolder(&holder));
    EXPECT_DOUBLE_EQ(kValues - 1.0, Gateway::Database::LoadHolder(&holder)->GetDouble());
}

}  // namespace
