// The one-argument integrals: their start values and the periodic recalculation.
#include "formula/ExpressionOne.h"
#include "database/HolderAccess.h"
#include "formula/Integral.h"

#include "FormulaTestSupport.h"
#include "database/DatabaseRow.h"
#include "storage/StatementQueue.h"
#include "support/LogCapture.h"

#include <atomic>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Value::Bitmask;

// Runs the integrals on a clock the tests set by hand: elapsed time comes from assigning clockMs,
// not from waiting, so the expected sums are exact.
class RecalculationTest : public FormulaFixture {
protected:
    void SetUp() override {
        FormulaFixture::SetUp();
        clockMs = kStart;
        Filter::Integral::SetClock([] { return clockMs.load(); });
        Filter::Integral::SetMaxStep(60000);
        // The queue outlives a single test, and entries left in it would satisfy the check for a
        // queued statement.
        Gw::ResetStatementQueue();
    }
    void TearDown() override {
        // The clock is shared with later tests in the program, so the hand-set one is taken out
        // again.
        Filter::Integral::SetClock({});
        FormulaFixture::TearDown();
    }

    // Builds the expression and hooks a recorder behind it to collect its results. Ownership of
    // the recorder passes to the expression through AddNext, so the pointer handed out is good
    // only while the returned object lives. The tests add their buffers and values before the
    // call, because Configure is given the locator.
    std::unique_ptr<Filter::Expression::One> Make(const std::string& xml, Recorder*& recorder) {
        element = Xml(xml);
        auto one = std::make_unique<Filter::Expression::One>(element, runner, "AI_f1", "", "c",
                                                             log4cxx::Logger::getLogger("test.formula"), nullptr, 0u);
        recorder = new Recorder();
        one->AddNext(std::unique_ptr<Filter::FilterInterface>(recorder));
        one->Configure(ObjectLocator::Instance());
        return one;
    }

    XmlConfig::XMLNodeExt element;
    DatabaseRow row;
};

// The target's ref names the stored integral: with _latest added it is the id of the database row
// and of the queued statement.
const char* kZrb =
    "<Expression id='AI_f1_expr_1' type='AI'><Operation>integral_zrb</Operation>"
    "<a value='AI_u_value' buffer='U_buf'/><b/>"
    "<Filter class='AddToBuffer'><Target ref='AI_f1_t1_buf'/></Filter></Expression>";

TEST_F(RecalculationTest, StoredIntegralContinuesFromItsRow) {
    auto& u = AddBuffer("U_buf");
    AddValue("AI_u_value", Analog(5.0));
    row = DatabaseRow{"AI_f1_t1_buf_latest", 0, 100.0, 0, 0, false};
    // Has to come before Make, which already does the look-up: in the test without a row, the
    // message is logged by the time Make returns.
    ObjectLocator::Add(new TemplateId<DatabaseRow>("AI_f1_t1_buf_latest_dbbak", &row), "AI_f1_t1_buf_latest_dbbak");
    Recorder* out = nullptr;
    auto one = Make(kZrb, out);
    one->FirstCalculation(ObjectLocator::Instance());
    one->Enable();
    ASSERT_EQ(out->Count(), 1u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 100.0);  // no time has passed yet
    clockMs = kStart + 1000;
    // The pushed value weights the whole second since the start: 100 + 2.0 x 1 s = 102. The
    // located 5.0 would have given 105.
    u.Push(Analog(2.0));
    ASSERT_TRUE(WaitFor([&] { return out->Count() == 2u; }));
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 102.0);
    std::lock_guard<std::mutex> lock(Gw::GetStatementQueueMutex());
    ASSERT_FALSE(Gw::GetStatementQueue().empty());
    EXPECT_EQ(Gw::GetStatementQueue().back().id, "AI_f1_t1_buf_latest");
    EXPECT_DOUBLE_EQ(Gw::GetStatementQueue().back().value, 102.0);
}

TEST_F(RecalculationTest, StoredIntegralWithoutARowStartsAtZero) {
    LogCapture capture("test.formula");
    AddBuffer("U_buf");
    AddValue("AI_u_value", Analog(5.0));
    Recorder* out = nullptr;
    auto one = Make(kZrb, out);
    EXPECT_EQ(capture.Count("bufferId: AI_f1_t1_buf_latest integral No db data for integral prev value."), 1u);
    one->FirstCalculation(ObjectLocator::Instance());
    ASSERT_EQ(out->Count(), 1u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 0.0);
}

TEST_F(RecalculationTest, RecalculationFeedsTheLatestValueWhenNothingIsBuffered) {
    auto& u = AddBuffer("U_buf");
    // The holder is kept so that the latest value can be replaced later without putting an event
    // in the buffer.
    EventPtr* holder = AddValue("AI_u_value", Analog(4.0));
    Recorder* out = nullptr;
    auto one = Make(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>integral</Operation>"
        "<a value='AI_u_value' buffer='U_buf'/><b/></Expression>",
        out);
    one->Recalculate(ObjectLocator::Instance());  // before Enable: nothing
    EXPECT_EQ(out->Count(), 0u);
    one->FirstCalculation(ObjectLocator::Instance());
    ASSERT_EQ(out->Count(), 1u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 0.0);  // the located value, set to 0
    one->Enable();
    ASSERT_TRUE(WaitFor([&] { return one->IsInitialized(); }));
    clockMs = kStart + 10000;
    one->Recalculate(ObjectLocator::Instance());
    // Recalculate has delivered its result by the time it returns, so this count needs no WaitFor.
    ASSERT_EQ(out->Count(), 2u);
    EXPECT_DOUBLE_EQ(out->Last()->GetDouble(), 40.0);  // 10 s x 4
    EXPECT_FALSE(out->Last()->GetBits().Test(Bitmask::Ingore_init));
    // a questionable latest value is not fed
    Gateway::Database::StoreHolder(holder, Analog(4.0, boost::posix_time::not_a_date_time, Bitmask::Cache));
    // Time moves on again, so the missing third result is down to the Cache bit and not to a zero
    // step.
    clockMs = kStart + 20000;
    one->Recalculate(ObjectLocator::Instance());
    EXPECT_EQ(out->Count(), 2u);
    // buffered events are left to the update task
    {
        std::lock_guard<std::mutex> hold(u.GetMutex());
    }
    // A good value again, so that only the waiting event can hold the recalculation back.
    Gateway::Database::StoreHolder(holder, Analog(1.0));
    u.PushWithId(Analog(2.0), 1);  // stored without waking the update task
    one->Recalculate(ObjectLocator::Instance());
    EXPECT_EQ(out->Count(), 2u);
}

TEST_F(RecalculationTest, UnresolvedValueIdIsAnErrorOnEveryRun) {
    LogCapture capture("test.formula");
    AddBuffer("U_buf");
    Recorder* out = nullptr;
    auto one = Make(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>integral</Operation>"
        "<a value='AI_gone_value' buffer='U_buf'/><b/></Expression>",
        out);
    one->FirstCalculation(ObjectLocator::Instance());
    one->Enable();
    ASSERT_TRUE(WaitFor([&] { return one->IsInitialized(); }));
    one->Recalculate(ObjectLocator::Instance());
    one->Recalculate(ObjectLocator::Instance());
    // One message for each Recalculate and none from the steps before, since the capture started
    // ahead of Make.
    EXPECT_EQ(capture.Count("Forced Update Recalc no value found"), 2u);
    EXPECT_EQ(out->Count(), 0u);
}

}  // namespace
