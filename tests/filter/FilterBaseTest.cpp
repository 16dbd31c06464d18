/*
 * Checks what a filter gets from its base class, how the process-wide value store answers typed
 * reads, and how failures that leave a chain are reported. Small links defined here are hung
 * together with AddNext; an event enters at the head and travels on through CallNext until a link
 * ends it or throws. The outcome is read from flags, a list of tags or captured log lines.
 * Loggers, the value store and the metrics are shared by the whole process, so the tests use their
 * own logger names and clear the shared state they depend on.
 */
#include "database/ChainErrorLog.h"
#include "database/InputObject.h"
#include "filter/Change.h"
#include "filter/FilterBase.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ValueStore.h"

#include "FilterTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <sstream>

using namespace Gateway::Filter;
using namespace lumox::test;

namespace {

// An ordinary link: passes every event on, remembers the order of Configure calls.
class PassOn : public FilterBase {
public:
    // Both pointers are optional and borrowed: Configure writes through order_ and the destructor
    // through destroyed_, so their targets must outlive the filter.
    explicit PassOn(std::vector<int>* order = nullptr, int tag = 0, bool* destroyed = nullptr)
        : order_(order), tag_(tag), destroyed_(destroyed) {}
    ~PassOn() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    void Call(const EventPtr& event) override { CallNext(event); }
    void Configure(Gateway::ObjectLocator& locator) override {
        if (order_ != nullptr) {
            // The tag is stored before the base class hands Configure to the next link. With the
            // two steps swapped, a chain tagged 1, 2, 3 would record 3, 2, 1.
            order_->push_back(tag_);
        }
        FilterBase::Configure(locator);
    }

private:
    std::vector<int>* order_;
    int tag_;
    bool* destroyed_;
};

// Ends the event by exception: links behind it see nothing, and NoChange unwinds through the links
// before it to whoever called the head.
class Stopper : public FilterBase {
public:
    void Call(const EventPtr&) override { throw NoChange(); }
};

// Writes one DEBUG line per event through its own logger.
class Talker : public FilterBase {
public:
    explicit Talker(const std::string& name) : FilterBase(name, "Talker") {}
    // The increment is part of the streamed text, so it runs when the line is written and not
    // otherwise. A call below the logger's level leaves count_ at 0, and the first line that does
    // appear reads "event 1".
    void Call(const EventPtr&) override { LUMOX_FILTER_LOG(Debug, "event " << ++count_); }

private:
    int count_ = 0;
};

}  // namespace

TEST(FilterBaseTest, UnnamedFilterPrintsNoneAndLogsOnTheFilterLogger) {
    PassOn filter;
    EXPECT_EQ(Describe(filter), "Filter: [none]\n");
    EXPECT_EQ(filter.GetLogger()->getName(), "Gateway.Filter");
    Recorder named;
    EXPECT_EQ(named.GetLogger()->getName(), "Gateway.Filter.Recorder.recorder");
    std::ostringstream out;
    out << named;
    EXPECT_EQ(out.str(), "Filter: [recorder]\n");
}

TEST(FilterBaseTest, AFilterMakesItsLoggerOnlyForALineItWrites) {
    // LogManager::exists looks a logger up without making it. Logger::getLogger would create it
    // and so spoil the check.
    const auto exists = [](const char* name) { return static_cast<bool>(log4cxx::LogManager::exists(name)); };
    const EventPtr event = Analog(1.0);
    log4cxx::LoggerPtr classLogger = log4cxx::Logger::getLogger("Gateway.Filter.Talker");
    // INFO on the class's logger shuts out the DEBUG line of the first Call, so that call gives
    // the filter no reason to make its own logger.
    classLogger->setLevel(log4cxx::Level::getInfo());
    Talker quiet("AI_1_filter");
    quiet.Call(event);
    // These two questions must be answered from the class's level, since asking them may not
    // create the filter's logger either; the check after them proves that it did not.
    EXPECT_FALSE(quiet.IsEnabledFor(log4cxx::Level::getDebug()));
    EXPECT_TRUE(quiet.IsEnabledFor(log4cxx::Level::getInfo()));
    EXPECT_FALSE(exists("Gateway.Filter.Talker.AI_1_filter"));

    // The class's level reaches the filters whose logger is not made yet; the line is the
    // filter's own.
    {
        LogCapture log("Gateway.Filter.Talker", log4cxx::Level::getDebug());
        quiet.Call(event);
        ASSERT_EQ(log.Records().size(), 1u);
        EXPECT_EQ(log.Records()[0].logger, "Gateway.Filter.Talker.AI_1_filter");
        EXPECT_EQ(log.Records()[0].message, "event 1");
        EXPECT_TRUE(exists("Gateway.Filter.Talker.AI_1_filter"));
    }

    // A logger the configuration names before the filter is built, or after it on a new
    // reading of the configuration, is the filter's at once.
    log4cxx::Logger::getLogger("Gateway.Filter.Talker.AI_2_filter")->setLevel(log4cxx::Level::getTrace());
    Talker named("AI_2_filter");
    EXPECT_TRUE(named.IsEnabledFor(log4cxx::Level::getTrace()));
    Talker later("AI_3_filter");
    log4cxx::Logger::getLogger("Gateway.Filter.Talker.AI_3_filter")->setLevel(log4cxx::Level::getTrace());
    // The logger got its level after the filter was built. This call announces a new reading of
    // the configuration, after which the filter has to see TRACE instead of the level it found
    // before.
    NoteLogConfigurationRead();
    EXPECT_TRUE(later.IsEnabledFor(log4cxx::Level::getTrace()));
    EXPECT_EQ(later.GetLogger()->getName(), "Gateway.Filter.Talker.AI_3_filter");
    // A name with dots lies below loggers the configuration may name: made at once.
    Talker dotted("a.b");
    EXPECT_TRUE(exists("Gateway.Filter.Talker.a.b"));
    // A null level makes the logger inherit from its parent again, so the INFO set above does not
    // reach into other tests.
    classLogger->setLevel(nullptr);
}

TEST(FilterBaseTest, NextWithoutNextFilterThrowsAndNextRefDoesNot) {
    PassOn filter;
    try {
        filter.Next();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "next filter not available");
    }
    // NextRef hands out the link itself, which may be empty, so it is the way to ask whether a
    // next filter exists without catching an exception. The const overload follows the same rule.
    EXPECT_EQ(filter.NextRef(), nullptr);
    const PassOn& constant = filter;
    EXPECT_EQ(constant.NextRef(), nullptr);
}

// A chain whose last link passes the event on ends there: a normal end, no exception and no
// "Filter chain ... failed" line, for the last link of any class that passes events on.
TEST(FilterBaseTest, AChainEndingInALinkThatPassesOnEndsQuietly) {
    LogCapture log("test.chainerrors.quiet");
    ChainErrorLog errors;
    PassOn head;
    head.AddNext(std::make_unique<PassOn>());
    const EventPtr event = boost::make_shared<Gateway::Value::AnalogEvent>(Gateway::Value::AnalogValueImpl(1.0), 0,
                                                                           boost::posix_time::ptime());
    EXPECT_NO_THROW(head.Call(event));
    // The direct call above shows that no exception leaves the chain. CallChain adds that such an
    // end counts as success, which it tells by returning true.
    EXPECT_TRUE(CallChain([&] { head.Call(event); }, log.Logger(), "AI_1", errors));
    Gateway::Filter::Change change("chain");
    // Change is the head and the last link at once here, so the rule is also checked on a real
    // filter and not just on the test's own link.
    EXPECT_TRUE(CallChain([&] { change.Call(event); }, log.Logger(), "AI_2", errors));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(FilterBaseTest, AddNextReplacesAndDestroysTheOldNext) {
    PassOn filter;
    bool bDestroyed = false;
    bool cDestroyed = false;
    filter.AddNext(new PassOn(nullptr, 0, &bDestroyed));
    auto* c = new PassOn(nullptr, 0, &cDestroyed);
    // Both forms of AddNext, raw pointer and unique_ptr, take ownership. The second call replaces
    // the first link, which must be destroyed on the spot and not when the head goes.
    filter.AddNext(std::unique_ptr<FilterInterface>(c));
    EXPECT_TRUE(bDestroyed);
    EXPECT_FALSE(cDestroyed);
    // c may still be used after it was given away because the filter owns it and is alive.
    EXPECT_EQ(filter.Next(), c);
}

TEST(FilterBaseTest, DeletingTheHeadDeletesTheChain) {
    bool destroyed = false;
    {
        auto* head = new PassOn;
        head->AddNext(new PassOn(nullptr, 0, &destroyed));
        // Each link owns the one after it, so deleting the head alone has to run the second link's
        // destructor.
        delete head;
    }
    EXPECT_TRUE(destroyed);
}

TEST(FilterBaseTest, ConfigureReachesEveryLinkInChainOrder) {
    std::vector<int> order;
    // Link returns the head with its own type, and the unique_ptr that takes it thereby owns all
    // three links.
    std::unique_ptr<PassOn> head(Link(new PassOn(&order, 1), new PassOn(&order, 2), new PassOn(&order, 3)));
    head->Configure(Gateway::ObjectLocator::Instance());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FilterBaseTest, DefaultsOfTheSynchronisationOperations) {
    PassOn filter;
    EXPECT_EQ(filter.ToJson(*Analog(1.0)), "{}");
    filter.SetSyncCallback([](const std::string&) {});
    // The base version must leave the text unread: a parser would throw on it, and an exception
    // leaving the test body fails the test.
    filter.SyncState("not even json");
    filter.Update();
}

TEST(FilterBaseTest, NoChangeFromTheSecondLinkKeepsTheEventFromTheThird) {
    auto* third = new Recorder;
    // The chain owns the recorder, so the raw pointer is good for as long as head lives.
    std::unique_ptr<PassOn> head(Link(new PassOn, new Stopper, third));
    EXPECT_FALSE(Feed(*head, Analog(1.0)));
    EXPECT_EQ(third->Count(), 0u);
    // These texts end up in log lines, so they are fixed here word for word; GetClassName gives
    // the bare class name without the prefix.
    EXPECT_STREQ(NoChange().what(), "Filter::NoChange");
    UnknownFilterException unknown("scale");
    EXPECT_STREQ(unknown.what(), "Unknown filter: scale");
    EXPECT_EQ(unknown.GetClassName(), "scale");
}

// ---- process-wide value store ----

TEST(ValueStoreTest, BoolsTextsAndAbsentKeys) {
    using Gateway::System::ValueStore;
    // The store outlives each test. Without this, a flag left by an earlier one would decide the
    // first check.
    ValueStore::Instance().Clear();
    EXPECT_FALSE(ValueStore::GetBool("isGatewayInitialized"));
    ValueStore::Set("text", std::string("true"));
    // GetBool does not convert: the text "true" reads as false, and so does the int 1 set further
    // down. An absent key reads as false too.
    EXPECT_FALSE(ValueStore::GetBool("text"));
    ValueStore::Set("isGatewayInitialized", false);
    EXPECT_FALSE(ValueStore::GetBool("isGatewayInitialized"));
    ValueStore::Set("isGatewayInitialized", true);
    EXPECT_TRUE(ValueStore::GetBool("isGatewayInitialized"));
    ValueStore::Set("isGatewayInitialized", 1);
    EXPECT_FALSE(ValueStore::GetBool("isGatewayInitialized"));
    ValueStore::Instance().Clear();
}

// A kept bool follows every change of the store: a set, a value of another type, a clear.
TEST(ValueStoreTest, AKeptBoolFollowsEveryChange) {
    using Gateway::System::CachedBool;
    using Gateway::System::ValueStore;
    ValueStore::Instance().Clear();
    CachedBool flag("isGatewayInitialized");
    EXPECT_FALSE(flag.Get());
    ValueStore::Set("isGatewayInitialized", true);
    EXPECT_TRUE(flag.Get());
    // A second read with no change in between, so the answer already kept must still be right.
    EXPECT_TRUE(flag.Get());
    // A change to another key must not disturb the kept value, even if it makes the flag look it
    // up again.
    ValueStore::Set("other", std::string("x"));
    EXPECT_TRUE(flag.Get());
    ValueStore::Set("isGatewayInitialized", 1);
    EXPECT_FALSE(flag.Get());
    ValueStore::Set("isGatewayInitialized", true);
    EXPECT_TRUE(flag.Get());
    ValueStore::Instance().Clear();
    EXPECT_FALSE(flag.Get());
}

// ---- failures that leave a chain ----

namespace {

// A clock the test moves by hand. Function returns a lambda that holds this, so the object must
// stay where it is and outlive the ChainErrorLog that uses it.
struct FakeClock {
    Gateway::Filter::ChainErrorLog::Clock::time_point now{};
    ChainErrorLog::Now Function() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(ChainErrorLogTest, NoChangeIsSilentOtherFailuresAreReportedWithTheId) {
    LogCapture log("test.chainerrors.silent");
    ChainErrorLog errors;
    // CallChain returns false for NoChange as well as for real failures; what sets them apart is
    // that NoChange writes no line.
    EXPECT_FALSE(CallChain([] { throw NoChange(); }, log.Logger(), "AI_1", errors));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(CallChain([] { throw std::runtime_error("next filter not available"); }, log.Logger(), "AI_1", errors));
    EXPECT_FALSE(CallChain([] { throw AssertException("interlock"); }, log.Logger(), "AI_2", errors));
    EXPECT_TRUE(CallChain([] {}, log.Logger(), "AI_1", errors));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "ERROR Filter chain of 'AI_1' failed: next filter not available",
                               "ERROR Filter chain of 'AI_2' failed: interlock",
                           }));
}

TEST(ChainErrorLogTest, BurstsAreLimitedPerIdAndInTotalAndTheHeldBackAreCounted) {
    LogCapture log("test.chainerrors.burst");
    FakeClock clock;
    ChainErrorLimits limits;
    limits.perIdPerWindow = 3;
    limits.totalPerWindow = 5;
    limits.window = std::chrono::seconds(10);
    ChainErrorLog errors(limits, clock.Function());
    // Three of the 100 reports are written, as perIdPerWindow allows, and the other 97 are counted
    // for DI_1.
    for (int i = 0; i < 100; ++i) {
        errors.Report(log.Logger(), "DI_1", "boom");
    }
    EXPECT_EQ(log.Count("'DI_1'"), 3u);
    // With three lines used by DI_1, DI_2 and DI_3 fill the total of five. DI_4 is then held back
    // although it has no line of its own yet.
    errors.Report(log.Logger(), "DI_2", "bang");
    errors.Report(log.Logger(), "DI_3", "bang");
    errors.Report(log.Logger(), "DI_4", "bang");  // the total is reached
    EXPECT_EQ(log.Lines().size(), 5u);
    EXPECT_EQ(log.Count("DI_4"), 0u);

    // Eleven seconds is past the window of ten, so both limits start afresh. The counts of
    // held-back lines survive the change of window and are told with the next line of the same id:
    // 97 for DI_1, 1 for DI_4.
    clock.now += std::chrono::seconds(11);
    EXPECT_TRUE(errors.Report(log.Logger(), "DI_1", "boom"));
    EXPECT_EQ(log.Lines().back(), "ERROR Filter chain of 'DI_1' failed: boom (97 similar lines held back)");
    EXPECT_TRUE(errors.Report(log.Logger(), "DI_4", "bang"));
    EXPECT_EQ(log.Lines().back(), "ERROR Filter chain of 'DI_4' failed: bang (1 similar lines held back)");
}

TEST(ChainErrorLogTest, InputObjectLogsAFailingChainOnceAndGoesOnWithTheNextValue) {
    using namespace Gateway::Database;
    LogCapture log("test.chainerrors.object");
    MetricsRegistry::Instance().Reset();
    auto* end = new Recorder;
    std::unique_ptr<Change> chain(Link(new Change("AI_9_filter"), end));
    ValueHolder holder;
    ObjectSetup setup;
    setup.id = "AI_9";
    setup.type = "AI";
    ObjectLinks links;
    links.setupLogger = links.dbLogger = links.eventsLogger = log.Logger();
    links.holder = &holder;
    // The links are plain pointers. The holder and the chain are declared before the object so
    // that they are destroyed after it.
    links.chain = chain.get();
    AnalogInputObject object(setup, links);

    int failures = 1;
    // The recorder stores an event before it calls this, so the call that throws is counted as
    // well. The lambda counts down a local by reference and lets the second call through.
    end->onCall = [&](const EventPtr&) {
        if (failures-- > 0) {
            throw std::runtime_error("database is locked");
        }
    };
    object.NewValue(1.5, 0u, T0());  // fails behind the change filter
    // The change filter kept 1.5 although the chain failed behind it, so the repeat is stopped
    // there and does not reach the recorder.
    object.NewValue(1.5, 0u, T0());  // unchanged: NoChange, no line
    object.NewValue(2.5, 0u, T0());  // processed normally
    EXPECT_EQ(log.Count("ERROR Filter chain of 'AI_9' failed: database is locked"), 1u);
    EXPECT_EQ(log.Count("Filter::NoChange"), 0u);
    EXPECT_EQ(log.Count("received"), 1u);
    // Two events arrived: the 1.5 that failed and the 2.5. The stopped repeat is missing.
    EXPECT_EQ(end->Count(), 2u);
    EXPECT_DOUBLE_EQ(end->events.back()->GetDouble(), 2.5);

    // A burst of failures from one object gives a few lines, not one per value.
    end->onCall = [](const EventPtr&) { throw std::runtime_error("database is locked"); };
    // Each value differs from the one before, so the change filter lets all 200 through: with the
    // two earlier events the recorder holds 202. The failure logged above counts towards the same
    // limit for AI_9.
    for (int i = 0; i < 200; ++i) {
        object.NewValue(10.0 + i, 0u, T0());
    }
    EXPECT_EQ(log.Count("ERROR Filter chain of 'AI_9' failed"), ChainErrorLimits().perIdPerWindow);
    EXPECT_EQ(end->Count(), 202u);
}
