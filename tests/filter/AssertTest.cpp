// The interlock: a command passes only while every referenced value is false.
#include "FilterTestSupport.h"

#include "filter/Assert.h"
#include "runtime/ObjectLocator.h"

#include <gtest/gtest.h>

namespace {

using namespace lumox::test;
using Gateway::Filter::Assert;
using Gateway::Filter::AssertException;
using Holder = boost::shared_ptr<Gateway::Value::EventInterface>;

// Checks the interlock filter against two values that are looked up by name. The fixture registers
// the addresses of its own holders before each test and removes the names afterwards, and Make
// builds the filter from XML with a recorder behind it. A command is then called directly on the
// filter, so a test sees what passed in target and what was answered in sender.
EventPtr DigitalCommand(uint32_t state, Gateway::Filter::FilterInterface* sender) {
    return boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(state), 0x800u,
                                                                   T0(), sender);
}
EventPtr AnalogCommand(double value, Gateway::Filter::FilterInterface* sender) {
    return boost::make_shared<Gateway::Value::AnalogControlEvent>(Gateway::Value::AnalogValueImpl(value), 0x800u,
                                                                  T0(), sender);
}

class AssertTest : public ::testing::Test {
protected:
    void SetUp() override {
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Holder>("ilock_a", &a), "ilock_a");
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Holder>("ilock_b", &b), "ilock_b");
    }
    void TearDown() override {
        Gateway::ObjectLocator::Remove("ilock_a");
        Gateway::ObjectLocator::Remove("ilock_b");
    }
    // Passes the recorder to the filter and keeps a raw pointer to it, so a second Make destroys
    // the earlier recorder along with its filter.
    Assert& Make(const std::string& refs) {
        filter = std::make_unique<Assert>(Xml("<Filter class='Assert'>" + refs + "</Filter>"), "ilock");
        target = new Recorder;
        filter->AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(target));
        filter->Configure(Gateway::ObjectLocator::Instance());
        return *filter;
    }

    // Both start values count as false: digital state 1 and analog 0.5, where 0.51 already blocks.
    Holder a = Digital(1);
    Holder b = Analog(0.5);
    Recorder sender;
    Recorder* target = nullptr;
    std::unique_ptr<Assert> filter;
};

TEST_F(AssertTest, CommandsPassWhileEveryInterlockIsFalse) {
    Make("<Ref>ilock_a</Ref><Ref>ilock_b</Ref>").Call(DigitalCommand(2, &sender));
    EXPECT_EQ(target->Count(), 1u);
    EXPECT_EQ(sender.Count(), 0u);
}

TEST_F(AssertTest, ATrueInterlockBlocksAndAnswersNegatively) {
    b = Analog(0.51);
    Assert& ilock = Make("<Ref>ilock_a</Ref><Ref>ilock_b</Ref>");
    ilock.Call(DigitalCommand(2, &sender));  // a refused digital command ends normally
    EXPECT_THROW(ilock.Call(AnalogCommand(5.0, &sender)), AssertException);
    EXPECT_EQ(target->Count(), 0u);
    ASSERT_EQ(sender.Count(), 2u);
    // The answer keeps the command's 0x800 and gains 0x400 and 0x80, the negative mark.
    EXPECT_EQ(static_cast<uint32_t>(sender.events[0]->GetBits()), 0x800u | 0x480u);
}

TEST_F(AssertTest, AnUnknownReferenceBlocksWithAClearReason) {
    Assert& ilock = Make("<Ref>ilock_a</Ref><Ref>no_such_value</Ref>");
    try {
        ilock.Call(AnalogCommand(1.0, &sender));
        FAIL() << "not blocked";
    } catch (const AssertException& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_value"), std::string::npos) << e.what();
    }
    EXPECT_EQ(target->Count(), 0u);
    EXPECT_EQ(sender.Count(), 1u);
}

TEST_F(AssertTest, NoReferenceOrAnUnknownValueRefusesEveryCommand) {
    Make("").Call(DigitalCommand(1, &sender));
    // The name stays registered, but its holder is now empty, which blocks like a true value.
    a.reset();
    Make("<Ref>ilock_a</Ref>").Call(DigitalCommand(1, &sender));
    EXPECT_EQ(target->Count(), 0u);
    // One refusal from each of the two filters; sender outlives both.
    EXPECT_EQ(sender.Count(), 2u);
}

}  // namespace
