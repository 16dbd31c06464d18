// How a filter stops an event: Change and the deadbands stop an unchanged value without an
// exception, the caller of the chain sees the stop, and a stop inside a nested call into a chain
// stays there.
#include "FilterTestSupport.h"
#include "support/LogCapture.h"

#include "database/ChainErrorLog.h"
#include "filter/Absolute.h"
#include "filter/Change.h"
#include "filter/Deadband.h"
#include "filter/Inversion.h"
#include "filter/Proxy.h"

#include <gtest/gtest.h>

namespace {

using namespace lumox::test;
using Gateway::Filter::CallChain;
using Gateway::Filter::ChainErrorLog;
using Gateway::Filter::FilterBase;
using Gateway::Filter::FilterInterface;
using Gateway::Filter::StopWatch;

struct StopCase {
    const char* name;
    std::function<FilterBase*()> make;
    EventPtr first;
    EventPtr second;
    bool secondPasses;
};

FilterBase* MakeChange() { return new Gateway::Filter::Change("AI_1_filter"); }
FilterBase* MakeAbsolute() {
    return new Gateway::Filter::Absolute(Xml("<Filter class='Deadband'><Threshold>10</Threshold></Filter>"),
                                         "AI_1_filter");
}
FilterBase* MakeLegacy() {
    // 1 % of the range 0..1000: a step of more than 10 passes
    return new Gateway::Filter::Deadband(
        Xml("<Filter class='Deadband'><Type>Legacy</Type><Threshold db1='1' db2='0.5'/><Scale min='0' max='1000'/>"
            "</Filter>"),
        "AI_1_filter");
}

std::vector<StopCase> StopCases() {
    const uint32_t invalid = Gateway::Value::Bitmask::Invalid;
    return {
        {"change: the same analog value", MakeChange, Analog(1.5), Analog(1.5), false},
        {"change: another analog value", MakeChange, Analog(1.5), Analog(2.5), true},
        {"change: the same state", MakeChange, Digital(2), Digital(2), false},
        {"change: the same count", MakeChange, Counter(7), Counter(7), false},
        {"change: the same value, now invalid", MakeChange, Analog(1.5), Analog(1.5, invalid), true},
        {"absolute: a step within the threshold", MakeAbsolute, Analog(100), Analog(105), false},
        {"absolute: a step beyond the threshold", MakeAbsolute, Analog(100), Analog(111), true},
        {"absolute: the same count", MakeAbsolute, Counter(7), Counter(7), false},
        {"legacy deadband: a step within the band", MakeLegacy, Analog(100), Analog(105), false},
        {"legacy deadband: a step beyond the band", MakeLegacy, Analog(100), Analog(120), true},
    };
}

TEST(FilterStopTest, ChangeAndTheDeadbandsStopAnUnchangedValueWithoutThrowing) {
    for (const StopCase& c : StopCases()) {
        SCOPED_TRACE(c.name);
        auto* end = new Recorder;
        std::unique_ptr<FilterInterface> head(Link(c.make(), end));
        ASSERT_TRUE(Feed(*head, c.first));
        ASSERT_EQ(end->Count(), 1u);

        StopWatch watch;
        EXPECT_NO_THROW(head->Call(c.second));
        EXPECT_EQ(watch.Stopped(), !c.secondPasses);
        EXPECT_EQ(end->Count(), c.secondPasses ? 2u : 1u);
    }
}

TEST(FilterStopTest, TheCallersOfAChainSeeTheStopAsBefore) {
    for (const StopCase& c : StopCases()) {
        SCOPED_TRACE(c.name);
        auto* end = new Recorder;
        std::unique_ptr<FilterInterface> head(Link(c.make(), end));
        LogCapture log("test.filter.stop");
        ChainErrorLog errors;
        EXPECT_TRUE(CallChain([&] { head->Call(c.first); }, log.Logger(), "AI_1", errors));
        EXPECT_EQ(CallChain([&] { head->Call(c.second); }, log.Logger(), "AI_1", errors), c.secondPasses);
        // the stop is the normal end of the road: no line
        EXPECT_EQ(log.Lines().size(), 0u);
        // and Feed sees it the same way
        EXPECT_EQ(Feed(*head, c.second), false);
    }
}

// A chain whose Change stops the event: the second value of the same is stopped.
std::unique_ptr<FilterInterface> StoppingChain(Recorder*& end) {
    end = new Recorder;
    std::unique_ptr<FilterInterface> head(Link(MakeChange(), end));
    Feed(*head, Analog(4.0));
    return head;
}

TEST(FilterStopTest, AStopInANestedCallIntoAChainStaysThere) {
    Recorder* innerEnd = nullptr;
    std::unique_ptr<FilterInterface> inner = StoppingChain(innerEnd);
    LogCapture log("test.filter.stop.nested");
    ChainErrorLog errors;

    // another object's chain called from inside a chain: the inner call tells of the stop, the
    // outer one does not
    auto* outerEnd = new Recorder;
    bool innerPassed = true;
    outerEnd->onCall = [&](const EventPtr&) {
        innerPassed = CallChain([&] { inner->Call(Analog(4.0)); }, log.Logger(), "AI_2", errors);
    };
    std::unique_ptr<FilterInterface> outer(Link(MakeChange(), outerEnd));
    EXPECT_TRUE(CallChain([&] { outer->Call(Analog(1.0)); }, log.Logger(), "AI_1", errors));
    EXPECT_FALSE(innerPassed);
    EXPECT_EQ(innerEnd->Count(), 1u);
    EXPECT_EQ(outerEnd->Count(), 1u);

    // a stop seen by an inner watch leaves the outer watch as it was, stopped or not
    {
        StopWatch outerWatch;
        {
            StopWatch innerWatch;
            inner->Call(Analog(4.0));
            EXPECT_TRUE(innerWatch.Stopped());
        }
        EXPECT_FALSE(outerWatch.Stopped());
        Gateway::Filter::Stop();
        {
            StopWatch innerWatch;
            EXPECT_FALSE(innerWatch.Stopped());
        }
        EXPECT_TRUE(outerWatch.Stopped());
    }
}

TEST(FilterStopTest, AStopInOneBranchOfAProxyNeitherKeepsTheOtherBranchesNorReachesTheCaller) {
    LogCapture log("test.filter.stop.proxy");
    ChainErrorLog errors;
    Recorder* stoppingEnd = nullptr;
    auto* proxy = new Gateway::Filter::Proxy("AI_1_filter", errors);
    proxy->AddNext(StoppingChain(stoppingEnd));
    auto* other = new Recorder;
    proxy->AddNext(std::unique_ptr<FilterInterface>(other));
    std::unique_ptr<FilterInterface> head(proxy);

    EXPECT_TRUE(CallChain([&] { head->Call(Analog(4.0)); }, log.Logger(), "AI_1", errors));
    EXPECT_EQ(stoppingEnd->Count(), 1u);
    EXPECT_EQ(other->Count(), 1u);
    EXPECT_TRUE(Feed(*head, Analog(4.0)));
    EXPECT_EQ(other->Count(), 2u);
    EXPECT_EQ(log.Lines().size(), 0u);
}

// A fallback whose passed value a link behind it stops ends its own work there, as it did when
// the stop was an exception: the state is not taken as the previous one, so a general
// interrogation of the state that was the last one taken is still held back.
TEST(FilterStopTest, AFallbackEndsItsWorkWhenALinkBehindStopsItsValue) {
    auto* end = new Recorder;
    auto* fallback = new Gateway::Filter::Fallback(Xml("<Filter class='Fallback'><Value>1</Value></Filter>"));
    std::unique_ptr<FilterInterface> head(Link(fallback, MakeChange(), end));
    head->Configure(Gateway::ObjectLocator::Instance());

    EXPECT_TRUE(Feed(*head, Digital(2)));  // passes, and the fallback state 1 is generated
    ASSERT_EQ(end->Count(), 2u);
    EXPECT_FALSE(Feed(*head, Digital(1)));  // the same as the generated state: Change stops it
    EXPECT_EQ(end->Count(), 2u);
    EXPECT_TRUE(Feed(*head, Digital(2, Gateway::Value::Bitmask::GI)));  // after a taken state 2: held back
    EXPECT_EQ(end->Count(), 2u);
}

}  // namespace
