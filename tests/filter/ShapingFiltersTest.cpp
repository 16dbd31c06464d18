/*
 * Feeds hand-made events into filters that suppress, convert or replace values, and checks what
 * reaches a recorder placed behind them: value, bits, time and sometimes the very event object,
 * plus metrics counters, printed descriptions and log text. WithRecorder builds a filter with its
 * recorder, Replay walks one filter through a sequence where each outcome depends on the values
 * before it, and the Case tables use a fresh filter per entry so that no history leaks between
 * them. The counters are shared between filters, so the fixture clears them before each test and
 * an expected total covers everything that test has fed.
 */
#include "filter/Absolute.h"
#include "filter/Change.h"
#include "filter/CsvLogger.h"
#include "filter/Deadband.h"
#include "filter/Inversion.h"
#include "filter/Mathematical.h"
#include "filter/Scale.h"
#include "runtime/ObjectLocator.h"

#include "FilterTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Gateway::Filter;
using namespace Gateway::Value;
using namespace lumox::test;

namespace {

class ShapingTest : public ::testing::Test {
protected:
    // The tests compare counters with exact totals, so a count left by an earlier test would make
    // the result depend on the order in which they run.
    void SetUp() override { MetricsRegistry::Instance().Reset(); }
};

// A filter built from its element with a recorder behind it.
template <class F, class... Args>
std::unique_ptr<F> WithRecorder(Recorder*& end, Args&&... args) {
    // The filter takes ownership of the recorder two lines below; end is only a borrowed pointer
    // and is valid as long as the filter keeps that recorder. Calling this again with the same
    // variable points end at the new recorder, while the earlier one stays alive behind its own
    // filter.
    end = new Recorder;
    std::unique_ptr<F> filter(new F(std::forward<Args>(args)...));
    filter->AddNext(std::unique_ptr<FilterInterface>(end));
    return filter;
}

// One event of a sequence with its expected outcome. The order matters, since the filter compares
// each event with what it kept from earlier ones.
struct Step {
    EventPtr event;
    bool passes;
    double valueAfter;  // the value the event carries when it leaves (or is stopped)
};

// Checks each step twice, by the result of Feed and by the growth of the recorder, so a filter
// that reports a pass but sends nothing, or sends two events, fails. The value is read from the
// event that was fed in, not from the recorder, which also shows changes made in place to an event
// that was then stopped. Such a change stays in the event, so steps are good for one replay.
void Replay(FilterInterface& filter, Recorder& end, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t before = end.Count();
        EXPECT_EQ(Feed(filter, steps[i].event), steps[i].passes) << "step " << i;
        EXPECT_EQ(end.Count(), before + (steps[i].passes ? 1 : 0)) << "step " << i;
        EXPECT_DOUBLE_EQ(steps[i].event->GetDouble(), steps[i].valueAfter) << "step " << i;
    }
}

}  // namespace

// ---- absolute ----

TEST_F(ShapingTest, AbsolutePairsAfterAPassedPreviousValue) {
    struct Case {
        const char* element;
        EventPtr previous;
        EventPtr next;
        bool passes;
    };
    // The template argument of WithRecorder picks the filter class; the element only supplies the
    // settings. With threshold 10, 100 to 105 is stopped and 100 to 110 passes, so a difference
    // equal to the threshold is enough. A move to zero passes even when it is smaller: 5 to 0 gets
    // through, while 0 to 5 does not.
    const char* threshold10 = "<Filter class='Deadband'><Threshold>10</Threshold></Filter>";
    const char* threshold1 = "<Filter class='Deadband'><Threshold>1</Threshold></Filter>";
    const char* zero = "<Filter class='Deadband'><Threshold>0</Threshold></Filter>";
    const std::vector<Case> cases = {
        {zero, Counter(5), Counter(6), true},
        {zero, Counter(6), Counter(6), false},
        {threshold10, Counter(100), Counter(105), false},
        {threshold10, Counter(100), Counter(110), true},
        {threshold10, Counter(5), Counter(0), true},
        {threshold10, Counter(0), Counter(5), false},
        // analog values are compared as numbers
        {threshold1, Analog(0.4), Analog(0.6), false},
        {threshold1, Analog(10.0), Analog(50.0), true},
        {threshold1, Analog(50.0), Analog(0.2), true},
        {threshold1, Analog(0.3), Analog(0.0), true},
        // digital values keep their integer form
        {threshold1, Digital(1), Digital(2), true},
        {threshold1, Digital(2), Digital(3), false},
        // the same value with other quality bits
        {threshold10, Counter(100), Counter(100, Bitmask::Invalid), true},
        {threshold1, Analog(7.0), Analog(7.0, Bitmask::NotTopical), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Recorder* end = nullptr;
        auto filter = WithRecorder<Absolute>(end, Xml(cases[i].element), "AI_1_filter");
        // The first event must get through, because the counts below include it: 2 when the second
        // event passes as well, 1 when it is stopped.
        ASSERT_TRUE(Feed(*filter, cases[i].previous)) << "case " << i;
        EXPECT_EQ(Feed(*filter, cases[i].next), cases[i].passes) << "case " << i;
        EXPECT_EQ(end->Count(), cases[i].passes ? 2u : 1u) << "case " << i;
    }
    // The total over all cases, one for each entry whose passes is false. Adding such an entry to
    // the table means raising this number.
    EXPECT_EQ(MetricsRegistry::Get("input_absolute_suppressed_total"), 5u);
}

TEST_F(ShapingTest, AbsoluteThresholdPrintAndLogger) {
    Absolute missing(Xml("<Filter class='Deadband'/>"), "x");
    // Without a Threshold element the filter works with 1, not 0.
    EXPECT_EQ(missing.GetThreshold(), 1u);
    Absolute ten(Xml("<Filter class='Deadband'><Threshold>10</Threshold></Filter>"), "AI_2_filter");
    EXPECT_EQ(Describe(ten), "Filter: [AI_2_filter]\nAbsolute: \nmThreshold: 10");
    EXPECT_EQ(ten.GetLogger()->getName(), "Gateway.Filter.Absolute.AI_2_filter.AI_2_filter");
}

// ---- deadband ----

TEST_F(ShapingTest, DeadbandWithScaleReplaysBandAndZeroBand) {
    Recorder* end = nullptr;
    // The bands are percentages of the scale span: with 0 to 1000, db1 of 1 gives a band of 10 and
    // db2 of 0.5 gives a zero band of 5.
    auto filter = WithRecorder<Deadband>(
        end, Xml("<Filter class='Deadband'><Type>Legacy</Type><Threshold db1='1' db2='0.5'/>"
                 "<Scale min='0' max='1000'/></Filter>"),
        "AI_3_filter");
    // 105 is 5 away from 100 and is stopped; 111 is compared with 100, the last value passed, not
    // with 105, and gets through. 4 lies in the zero band and leaves as 0; 3 is also set to 0,
    // which is no change, so it is stopped. Leaving zero takes more than the normal band: 14 is
    // still held back, 16 passes.
    Replay(*filter, *end,
           {
               {Analog(100), true, 100},
               {Analog(105), false, 105},
               {Analog(111), true, 111},
               {Analog(4), true, 0},
               {Analog(3), false, 0},
               {Analog(14), false, 14},
               {Analog(16), true, 16},
           });
    // Stopped are 105, 3 and 14; passed are 100, 111, 4 and 16.
    EXPECT_EQ(MetricsRegistry::Get("input_deadband_suppressed_total"), 3u);
    EXPECT_EQ(MetricsRegistry::Get("input_deadband_pass_total"), 4u);
}

TEST_F(ShapingTest, DeadbandWithoutScalePassesEveryChange) {
    Recorder* end = nullptr;
    auto filter = WithRecorder<Deadband>(end, Xml("<Filter class='Deadband'><Type>Legacy</Type></Filter>"), "d");
    // With neither Threshold nor Scale there is no band to stay inside, so a step of 0.001 is
    // enough. An equal value is stopped, but the same 5.001 with another quality bit passes.
    Replay(*filter, *end,
           {
               {Analog(5), true, 5},
               {Analog(5), false, 5},
               {Analog(5.001), true, 5.001},
               {Analog(5.001, Bitmask::Invalid), true, 5.001},
               {Analog(0), true, 0},
               {Analog(0.5), true, 0.5},
           });
}

TEST_F(ShapingTest, DeadbandFirstValueInsideTheBandsAndNotANumber) {
    Recorder* end = nullptr;
    const char* element = "<Filter class='Deadband'><Type>Legacy</Type><Threshold db1='1' db2='0.5'/></Filter>";
    auto filter = WithRecorder<Deadband>(end, Xml(element), "d");
    // A first value has nothing to be compared with and passes, yet the bands around zero already
    // apply to it: 0.8 leaves as 0.
    Replay(*filter, *end, {{Analog(0.8), true, 0}});

    // From here end belongs to the second filter. The first one is still alive and is the one
    // described below.
    auto nan = WithRecorder<Deadband>(end, Xml(element), "d");
    Replay(*nan, *end, {{Analog(std::numeric_limits<double>::quiet_NaN()), true, 2146435072.0}});
    EXPECT_EQ(MetricsRegistry::Get("input_nan_normalized_total"), 1u);
    EXPECT_EQ(Describe(*filter),
              "Filter: [d]\nDeadband\nmDeadband: 1\nmDeadband2: 0.5\nmScaledValueMax: 0\nmScaledValueMin: 0\n"
              "mCriticalMin: 0\nmCriticalMax: 0\nmIsCriticalEnabled: 0\n");
}

// ---- change ----

TEST_F(ShapingTest, ChangeReplaysItsCases) {
    struct Case {
        std::vector<Step> steps;
    };
    const auto later = T0() + boost::posix_time::seconds(5);
    // Each row is one sequence. A difference only in TimeInv or GI does not count as a change,
    // while one in NotTopical or Cyclic does. Digital states are expected in their numeric form, 2
    // as 1.0 and 1 as 0.0. In the last row the NaN event passes but carries the previous value,
    // 10.0.
    const std::vector<Case> cases = {
        {{{Analog(5.0, Bitmask::GI), true, 5.0}}},  // the first event always passes
        {{{Analog(5.0), true, 5.0}, {Analog(5.0), false, 5.0}}},
        {{{Analog(5.0), true, 5.0}, {Analog(5.0, Bitmask::TimeInv), false, 5.0}}},
        {{{Analog(5.0), true, 5.0}, {Analog(5.0, Bitmask::GI), false, 5.0}}},
        {{{Analog(5.0), true, 5.0}, {Analog(5.0, Bitmask::NotTopical), true, 5.0}}},
        {{{Analog(5.0), true, 5.0}, {Analog(5.0, Bitmask::Cyclic), true, 5.0}}},
        {{{Digital(2), true, 1.0}, {Digital(2), false, 1.0}, {Digital(1), true, 0.0}}},
        {{{Counter(3), true, 3.0}, {Counter(3), false, 3.0}, {Counter(4), true, 4.0}}},
        {{{Analog(10.0), true, 10.0},
          {MakeAnalogEvent(std::numeric_limits<double>::quiet_NaN(), 0, later), true, 10.0}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Replay names only the step in its messages, so the trace adds the row it belongs to.
        SCOPED_TRACE("case " + std::to_string(i));
        Recorder* end = nullptr;
        auto filter = WithRecorder<Change>(end, "c");
        Replay(*filter, *end, cases[i].steps);
    }
}

TEST_F(ShapingTest, ChangeForcedAndGeneralInterrogationAnswers) {
    Recorder* end = nullptr;
    auto filter = WithRecorder<Change>(end, "c");
    auto first = Analog(10.0);
    ASSERT_TRUE(Feed(*filter, first));
    // Same value as the first event, so only Force_Change can bring it through. The filter removes
    // that bit before passing the event on, which leaves GI alone in the word checked below.
    auto forced = MakeAnalogEvent(10.0, Bitmask::GI | Bitmask::Force_Change, T0() + boost::posix_time::seconds(9));
    EXPECT_TRUE(Feed(*filter, forced));
    EXPECT_EQ(forced->GetBits().Word(), static_cast<uint32_t>(Bitmask::GI));
    EXPECT_EQ(filter->GetPrevious(), first);  // the old value with its old time stays

    auto answer = MakeAnalogEvent(11.0, Bitmask::GI, T0());
    EXPECT_TRUE(Feed(*filter, answer));
    // Unlike the forced event, an interrogation answer with a new value replaces the stored one,
    // so the NaN that follows is filled with 11 and not with 10.
    EXPECT_EQ(filter->GetPrevious(), answer);

    auto nan = Analog(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(Feed(*filter, nan));
    // The NaN is replaced in the fed event itself, and the Overflow bit tells receivers that the
    // number is not a fresh measurement.
    EXPECT_DOUBLE_EQ(nan->GetDouble(), 11.0);
    EXPECT_TRUE(nan->GetBits().Test(Bitmask::Overflow));
    EXPECT_EQ(Describe(*filter), "Filter: [c]\nChange");
}

// ---- scale and normalise ----

TEST_F(ShapingTest, NormaliseAndScaleValues) {
    // The middle is 500 and half the span is 500. Normalise computes (x - 500) / 500, so 1000
    // gives 1.0, and 1200 would give 1.4 but is cut to 1.0 and marked Overflow. Scale computes x *
    // 500 + 500 and does not cut: 1.5 gives 1250 with no Overflow bit.
    const auto range = Xml("<Filter class='Scale'><Min>0</Min><Max>1000</Max></Filter>");
    struct Case {
        bool normalise;
        double in;
        double out;
        uint32_t bitsOut;
    };
    const std::vector<Case> cases = {
        {true, 500, 0.0, Bitmask::Normalized},
        {true, 1000, 1.0, Bitmask::Normalized},
        {true, 1200, 1.0, Bitmask::Normalized | Bitmask::Overflow},
        {true, -5, -1.0, Bitmask::Normalized | Bitmask::Overflow},
        {false, -1, 0, Bitmask::Normalized},
        {false, 0, 500, Bitmask::Normalized},
        {false, 1, 1000, Bitmask::Normalized},
        {false, 1.5, 1250, Bitmask::Normalized},
    };
    for (const Case& c : cases) {
        Recorder* end = nullptr;
        std::unique_ptr<FilterInterface> filter;
        if (c.normalise) {
            filter = WithRecorder<Normalize>(end, range, "n");
        } else {
            filter = WithRecorder<Scale>(end, range, "s");
        }
        auto event = Analog(c.in);
        filter->Call(event);
        ASSERT_EQ(end->Count(), 1u);
        // These filters send a new event instead of changing the one received, so another holder
        // of the received event still sees the original value.
        EXPECT_NE(end->events[0], event);
        EXPECT_DOUBLE_EQ(end->events[0]->GetDouble(), c.out) << c.in;
        EXPECT_EQ(end->events[0]->GetBits().Word(), c.bitsOut) << c.in;
        EXPECT_EQ(end->events[0]->GetTime(), T0());
        EXPECT_DOUBLE_EQ(event->GetDouble(), c.in);  // the received event is left alone
    }
    // One for 1200 and one for -5; the Scale input of 1.5 adds nothing here.
    EXPECT_EQ(MetricsRegistry::Get("normalize_overflow_high_total"), 1u);
    EXPECT_EQ(MetricsRegistry::Get("normalize_overflow_low_total"), 1u);
}

TEST_F(ShapingTest, NormaliseThenScaleGivesTheInputBack) {
    const auto range = Xml("<Filter><Min>-20</Min><Max>80</Max></Filter>");
    auto* end = new Recorder;
    // Link returns the first filter, so events enter at Normalize and pass Scale before the
    // recorder.
    std::unique_ptr<Normalize> chain(Link(new Normalize(range, "n"), new Scale(range, "s"), end));
    chain->Call(Analog(37.5, Bitmask::GI));
    ASSERT_EQ(end->Count(), 1u);
    // With -20 to 80 the middle is 30 and half the span 50: 37.5 becomes 0.15 and then 0.15 * 50 +
    // 30 = 37.5. The tolerance covers rounding in the two steps.
    EXPECT_NEAR(end->events[0]->GetDouble(), 37.5, 1e-9);
    // Both filters flip the Normalized bit: the first sets it, the second clears it, and GI is all
    // that remains.
    EXPECT_EQ(end->events[0]->GetBits().Word(), static_cast<uint32_t>(Bitmask::GI));
    EXPECT_EQ(Describe(*chain), "Filter: [n]\nNormalize\nmMin: -20\nmMax: 80\n");
}

TEST_F(ShapingTest, ScaleAndNormaliseByEventKind) {
    const auto range = Xml("<Filter><Min>0</Min><Max>1000</Max></Filter>");
    Recorder* end = nullptr;
    auto normalise = WithRecorder<Normalize>(end, range, "n");
    // The bit makes the filter forward the event as it is; otherwise 250 would become -0.5.
    normalise->Call(Analog(250, Bitmask::Dont_Normalize));
    ASSERT_EQ(end->Count(), 1u);
    EXPECT_DOUBLE_EQ(end->events[0]->GetDouble(), 250);
    EXPECT_EQ(end->events[0]->GetBits().Word(), static_cast<uint32_t>(Bitmask::Dont_Normalize));
    normalise->Call(Digital(2));
    normalise->Call(Counter(5));
    EXPECT_EQ(end->Count(), 1u);  // digital and counter values go no further

    Recorder responses;
    // end now points to the recorder behind scale, so counting starts again at zero.
    auto scale = WithRecorder<Scale>(end, range, "s");
    auto command = boost::make_shared<AnalogControlEvent>(AnalogValueImpl(0.5), 0x840u, T0(), &responses);
    command->SetQualifier(7);
    scale->Call(command);
    ASSERT_EQ(end->Count(), 1u);
    auto* out = dynamic_cast<AnalogControlEvent*>(end->events[0].get());
    ASSERT_NE(out, nullptr);
    EXPECT_DOUBLE_EQ(out->GetDouble(), 750);
    // The exclusive or expresses that Scale flips the Normalized bit and leaves the other bits of
    // the word as they were.
    EXPECT_EQ(out->GetBits().Word(), 0x840u ^ Bitmask::Normalized);
    // A command must keep its response filter and qualifier through the conversion, since the new
    // event takes the place of the old one and the answer has to find its way back.
    EXPECT_EQ(out->GetResponseFilter(), &responses);
    EXPECT_EQ(out->GetQualifier(), 7u);

    scale->Call(Digital(2));  // on: 1.0
    ASSERT_EQ(end->Count(), 2u);
    // A digital input leaves as an analog event, because the scaled result, 1.0 * 500 + 500 =
    // 1000, no longer fits a digital state.
    EXPECT_NE(dynamic_cast<AnalogEvent*>(end->events[1].get()), nullptr);
    EXPECT_DOUBLE_EQ(end->events[1]->GetDouble(), 1000);

    // Min equal to Max leaves a span of zero. Both events are still sent on, with NaN as their
    // value: 9 is neither cut to 1.0 nor turned into infinity.
    auto flat = WithRecorder<Normalize>(end, Xml("<Filter><Min>5</Min><Max>5</Max></Filter>"), "n");
    flat->Call(Analog(5));
    flat->Call(Analog(9));
    ASSERT_EQ(end->Count(), 2u);
    EXPECT_TRUE(std::isnan(end->events[0]->GetDouble()));
    EXPECT_TRUE(std::isnan(end->events[1]->GetDouble()));
}

// ---- inversion and fallback ----

TEST_F(ShapingTest, InversionOfInputsAndCommands) {
    struct Case {
        EventPtr in;
        uint32_t out;
    };
    // States 1 and 2 change places, while 0 and 3 stay as they are. Other kinds are first read as
    // off or on and then inverted: 0.7 counts as on and gives 1, 0.2 and a counter of 0 count as
    // off and give 2.
    const std::vector<Case> cases = {
        {Digital(1, Bitmask::GI), 2}, {Digital(2), 1}, {Digital(0), 0}, {Digital(3), 3}, {Analog(0.7), 1},
        {Analog(0.2), 2},           {Counter(0), 2},
    };
    for (const Case& c : cases) {
        Recorder* end = nullptr;
        auto filter = WithRecorder<Inversion>(end, "i");
        filter->Call(c.in);
        ASSERT_EQ(end->Count(), 1u);
        // Whatever kind of input went in, a digital input event comes out, with bits and time
        // taken over.
        auto* out = dynamic_cast<DigitalInputEvent*>(end->events[0].get());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->GetUnsigned(), c.out);
        EXPECT_EQ(out->GetBits().Word(), c.in->GetBits().Word());
        EXPECT_EQ(out->GetTime(), T0());
    }
    Recorder responses;
    Recorder* end = nullptr;
    auto filter = WithRecorder<Inversion>(end, "i");
    filter->Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), 0x840u, T0(), &responses));
    // A command has to stay a command, with its response filter, and must not turn into an input
    // event. Using at() makes an empty recorder throw instead of reading past the end.
    auto* command = dynamic_cast<DigitalControlEvent*>(end->events.at(0).get());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->GetUnsigned(), 1u);
    EXPECT_EQ(command->GetResponseFilter(), &responses);
    EXPECT_EQ(Describe(*filter), "Filter: [i]\nInversion");
}

namespace {

// The states (and whether generated) that reach the end of a fallback filter.
std::vector<uint32_t> States(const Recorder& end, std::size_t from = 0) {
    std::vector<uint32_t> states;
    // Starting at from skips events that were already checked: States(end, 2) returns the third
    // event onward, and an empty list if there is none.
    for (std::size_t i = from; i < end.events.size(); ++i) {
        states.push_back(end.events[i]->GetUnsigned());
    }
    return states;
}

// Builds a filter with its recorder and configures it before the first event. No name is given,
// hence the [none] in the description. The default element falls back to state 1.
std::unique_ptr<Fallback> MakeFallback(Recorder*& end, const char* element = "<Filter class='Fallback'><Value>1</Value></Filter>") {
    auto filter = WithRecorder<Fallback>(end, Xml(element));
    filter->Configure(Gateway::ObjectLocator::Instance());
    return filter;
}

}  // namespace

TEST_F(ShapingTest, FallbackPassesThenFallsBack) {
    Recorder* end = nullptr;
    auto filter = MakeFallback(end);
    auto first = Digital(2, Bitmask::TimeInv);
    filter->Call(first);
    // One input gives two events: the received one is forwarded first, then an event with the
    // fallback value follows, carrying the same bits and time.
    ASSERT_EQ(States(*end), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(end->events[0], first);
    EXPECT_EQ(end->events[1]->GetBits().Word(), static_cast<uint32_t>(Bitmask::TimeInv));
    EXPECT_EQ(end->events[1]->GetTime(), T0());

    filter->Call(Digital(2, Bitmask::GI));  // after a passed state 2: nothing at all
    EXPECT_EQ(end->Count(), 2u);
    filter->Call(Digital(1, Bitmask::TimeInv));  // same bits as the previous: passes once
    EXPECT_EQ(States(*end, 2), (std::vector<uint32_t>{1}));
    filter->Call(Digital(1, Bitmask::Invalid));  // other bits: passes and generates
    EXPECT_EQ(States(*end, 3), (std::vector<uint32_t>{1, 1}));
    // Generated for the first and the last input. Forwarded were the first, third and fourth; the
    // interrogation answer counts in neither.
    EXPECT_EQ(MetricsRegistry::Get("input_fallback_generated_total"), 2u);
    EXPECT_EQ(MetricsRegistry::Get("input_fallback_passthrough_total"), 3u);
}

TEST_F(ShapingTest, FallbackFirstGeneralInterrogationAndNotTopical) {
    Recorder* end = nullptr;
    auto filter = MakeFallback(end);
    filter->Call(Digital(2, Bitmask::GI));
    // The state 2 that was fed does not arrive; the single event is the generated 1.
    EXPECT_EQ(States(*end), (std::vector<uint32_t>{1}));
    EXPECT_EQ(MetricsRegistry::Get("input_gi_ignored_total"), 1u);

    auto other = MakeFallback(end);
    other->Call(Digital(2));
    // The NotTopical event makes the filter treat the next interrogation answer like a first one:
    // it generates 1, whereas after a plain passed state 2 the same answer gives nothing.
    other->Call(Digital(2, Bitmask::NotTopical));
    const std::size_t before = end->Count();
    other->Call(Digital(2, Bitmask::GI));
    EXPECT_EQ(States(*end, before), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Describe(*other), "Filter: [none]\nFallback\nmFallbackValue: 1\nmIsFirstReceived: 1\n"
                                "mIsFirstReceivedAfterNotTopical: 1\n");

    auto zero = MakeFallback(end, "<Filter class='Fallback'><Value>x</Value></Filter>");
    // A Value that is not a number is read as 0, while a missing Value element gives 1.
    EXPECT_EQ(zero->GetFallbackValue(), 0u);
    auto none = MakeFallback(end, "<Filter class='Fallback'/>");
    EXPECT_EQ(none->GetFallbackValue(), 1u);
}

// ---- mathematical filters ----

TEST_F(ShapingTest, MathematicalFunctionsAndTheirDomains) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double halfPi = 1.5707963267948966;
    struct Case {
        // A raw pointer keeps Case copyable, which filling a vector from a braced list requires.
        // The loop below takes ownership of each filter.
        MathematicalFilter* filter;
        double x;
        double y;  // NaN: expect NaN
        bool invalid;
    };
    const std::vector<Case> cases = {
        {new SquareRoot, 16, 4, false},
        {new SquareRoot, -1, nan, true},
        {new SquareRoot, -0.0, -0.0, false},
        {new Square, -3, 9, false},
        {new Tangent, halfPi, nan, true},
        {new Tangent, -halfPi, nan, true},
        {new Asin, 1, halfPi, false},
        {new Asin, 1.0000001, nan, true},
        {new Asin, nan, nan, true},
        {new Acos, -2, nan, true},
        {new Acos, 1, 0, false},
        {new Cotangent, 0, inf, false},
        {new Cosecant, 0, inf, false},
        {new Secant, 0, 1, false},
        {new Sine, 0.5, std::sin(0.5), false},
        {new Cosine, 0.5, std::cos(0.5), false},
        {new Atan, 1, std::atan(1.0), false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MathematicalFilter> filter(c.filter);
        auto* end = new Recorder;
        filter->AddNext(end);
        filter->Call(Analog(c.x, Bitmask::GI));
        ASSERT_EQ(end->Count(), 1u);
        const auto& out = end->events[0];
        ASSERT_NE(dynamic_cast<AnalogEvent*>(out.get()), nullptr);
        SCOPED_TRACE(std::string(filter->PrintedName()) + " of " + std::to_string(c.x));
        if (std::isnan(c.y)) {
            EXPECT_TRUE(std::isnan(out->GetDouble()));
        } else {
            EXPECT_DOUBLE_EQ(out->GetDouble(), c.y);
            // EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal, so only the sign bit shows that the
            // square root of -0.0 keeps its sign.
            EXPECT_EQ(std::signbit(out->GetDouble()), std::signbit(c.y));
        }
        // Leaving the domain adds Invalid to the received bits. An infinite result does not:
        // Cotangent and Cosecant at 0 give infinity with GI alone.
        EXPECT_EQ(out->GetBits().Word(), Bitmask::GI | (c.invalid ? Bitmask::Invalid : 0u));
        EXPECT_EQ(out->GetTime(), T0());
    }

    Recorder* end = nullptr;
    auto below = WithRecorder<Tangent>(end);
    // The neighbouring double just below halfPi is accepted and gives a huge but finite tangent,
    // so the filter rejects the pole itself and not a range around it.
    below->Call(Analog(std::nextafter(halfPi, 0.0)));
    EXPECT_GT(end->events.at(0)->GetDouble(), 3.5e15);
    EXPECT_FALSE(end->events[0]->GetBits().Test(Bitmask::Invalid));

    auto sine = WithRecorder<Sine>(end);
    sine->Call(Digital(2, Bitmask::NotTopical));
    EXPECT_DOUBLE_EQ(end->events.at(0)->GetDouble(), std::sin(1.0));
    EXPECT_EQ(end->events[0]->GetBits().Word(), static_cast<uint32_t>(Bitmask::NotTopical));

    auto nothing = WithRecorder<DoNothing>(end);
    auto event = Counter(3);
    nothing->Call(event);
    // DoNothing forwards the very same event object, where the functions above send a new analog
    // event.
    EXPECT_EQ(end->events.at(0), event);
    EXPECT_EQ(Describe(Cotangent()), "Tangens");
    EXPECT_EQ(Describe(DoNothing()), "DoNothing");
    EXPECT_EQ(Describe(SquareRoot()), "SquareRoot");
}

// ---- CSV logger ----

TEST_F(ShapingTest, CsvLoggerEndsTheChainAndWritesOneLine) {
    LogCapture log("Gateway.Filter");
    auto* after = new Recorder;
    auto* logger = new CsvLogger(Xml("<Filter class='CsvLogger'/>"));
    Recorder* end = nullptr;
    auto head = WithRecorder<DoNothing>(end);
    // Removes the recorder that WithRecorder attached, so the logger can take its place. end must
    // not be used after this.
    head->NextRef().reset();
    Link(head.get(), logger, after);
    head->Call(Digital(2));
    EXPECT_EQ(after->Count(), 0u);
    EXPECT_EQ(log.Count("DEBUG event - () "), 1u);
    // Events stop at the logger, but an update still travels through it to the filter behind.
    logger->Update();
    EXPECT_EQ(after->updates, 1);
    EXPECT_EQ(Describe(*logger), "CsvLogger");

    log.Logger()->setLevel(log4cxx::Level::getInfo());
    head->Call(Digital(1));
    // The count covers both calls, so staying at 1 shows that the second event wrote no line once
    // the level was above DEBUG.
    EXPECT_EQ(log.Count("event - "), 1u);
}

// The line, on the CSV loggers' own logger, shows an analog value with the digits it has: the
// text reads back as the very double.
TEST_F(ShapingTest, CsvLoggerWritesAnAnalogValueAsTheDoubleItIs) {
    LogCapture log("Gateway.Filter.CsvLogger");
    auto* logger = new CsvLogger(Xml("<Filter class='CsvLogger'/>"));
    Recorder* end = nullptr;
    auto head = WithRecorder<DoNothing>(end);
    head->NextRef().reset();
    Link(head.get(), logger, new Recorder);
    // The trailing space in each text matters: it rejects extra digits, such as
    // 0.10000000000000001 for 0.1. Six significant digits, the stream default, would also fail, as
    // they turn 10506.2656 into 10506.3.
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
             {21012531.28, "value: 21012531.28 "}, {10506.2656, "value: 10506.2656 "}, {0.1, "value: 0.1 "},
             {44950, "value: 44950 "}, {1e-7, "value: 1e-07 "}}) {
        head->Call(Analog(value));
        EXPECT_EQ(log.Count(text), 1u) << text;
    }
}
