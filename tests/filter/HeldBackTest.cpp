// What an input read before the gateway is initialised becomes once it is: its last value is
// buffered then, in place of the start placeholder still waiting in the buffer, and never after a
// newer value.
#include "FilterTestSupport.h"

#include "database/Bitmask.h"
#include "filter/AddToBuffer.h"
#include "runtime/ObjectLocator.h"
#include "runtime/ValueStore.h"
#include "support/BufferDouble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lumox::test;
using Gateway::ObjectLocator;
using Gateway::TemplateId;
using Gateway::Filter::AddToBuffer;
using Gateway::Value::Bitmask;

constexpr uint32_t kPlaceholderBits = Bitmask::Invalid | Bitmask::NotTopical;

enum class Step {
    Placeholder,      // the input's start placeholder goes into the buffer
    Sent,             // a centre takes what waits in the buffer
    Before,           // a value read before the gateway is initialised
    FirstCalc,        // a calculation's first result before the gateway is initialised
    Passing,          // a value that is buffered before the gateway is initialised (Ingore_init)
    Initialised,      // the gateway becomes initialised and delivers what was held back
    After,            // a value read once the gateway is initialised
};

struct Action {
    Step step;
    double value = 0;
};

struct Expected {
    double value;
    uint32_t bits;
};

struct Case {
    const char* name;
    std::vector<Action> actions;
    std::vector<Expected> buffered;  // what the buffer holds at the end, oldest first
    std::size_t delivered;           // how many filters delivered at initialisation
};

class HeldBackTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        Gateway::System::ValueStore::Instance().Clear();
        ObjectLocator::Add(new TemplateId<Gateway::Database::DataEventBufferInterface>("AI_held_buf", &buffer_),
                           "AI_held_buf");
    }
    void TearDown() override {
        ObjectLocator::Remove("AI_held_buf");
        Gateway::System::ValueStore::Instance().Clear();
    }

    BufferDouble buffer_{"AI_held_buf"};
};

TEST_P(HeldBackTest, TheLastValueBeforeInitialisationIsBufferedOnceInitialised) {
    const Case& c = GetParam();
    AddToBuffer filter(Xml("<Filter class='AddToBuffer'><Target ref='AI_held_buf'/></Filter>"), "AI_held_filter");
    filter.Configure(ObjectLocator::Instance());
    Gateway::System::ValueStore::Set("isGatewayInitialized", false);
    std::size_t delivered = 0;
    for (const Action& action : c.actions) {
        switch (action.step) {
            case Step::Placeholder:
                buffer_.Push(Analog(0, kPlaceholderBits));
                buffer_.NoteStartPlaceholder();
                break;
            case Step::Sent: {
                std::lock_guard<std::mutex> lock(buffer_.GetMutex());
                for (auto it = buffer_.Begin(); it != buffer_.End(); ++it) (*it)->Acknowledge();
                break;
            }
            case Step::Before:
                filter.Call(Analog(action.value));
                break;
            case Step::After:
                Gateway::System::ValueStore::Set("isGatewayInitialized", true);
                filter.Call(Analog(action.value));
                break;
            case Step::Passing:
                filter.Call(Analog(action.value, Bitmask::Ingore_init));
                break;
            case Step::FirstCalc:
                filter.Call(Analog(action.value, Bitmask::FFCalc));
                break;
            case Step::Initialised:
                Gateway::System::ValueStore::Set("isGatewayInitialized", true);
                delivered += AddToBuffer::DeliverAllHeldBack();
                break;
        }
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_FALSE(filter.HoldsBack());
    std::vector<std::string> got;
    std::vector<std::string> want;
    {
        std::lock_guard<std::mutex> lock(buffer_.GetMutex());
        for (auto it = buffer_.Begin(); it != buffer_.End(); ++it) {
            got.push_back(std::to_string((*it)->GetDouble()) + "/" + std::to_string((*it)->GetBits().Word()));
        }
    }
    for (const Expected& e : c.buffered) want.push_back(std::to_string(e.value) + "/" + std::to_string(e.bits));
    EXPECT_EQ(got, want);
    // Delivered once: a second initialisation finds nothing held.
    EXPECT_EQ(AddToBuffer::DeliverAllHeldBack(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, HeldBackTest,
    ::testing::Values(
        Case{"steady_input_replaces_the_unsent_placeholder",
             {{Step::Placeholder}, {Step::Before, 232}, {Step::Initialised}},
             {{232, 0}},
             1},
        Case{"the_last_of_several_values_counts",
             {{Step::Placeholder}, {Step::Before, 1}, {Step::Before, 2}, {Step::Before, 3}, {Step::Initialised}},
             {{3, 0}},
             1},
        Case{"a_sent_placeholder_is_followed_by_the_value",
             {{Step::Placeholder}, {Step::Sent}, {Step::Before, 10}, {Step::Initialised}},
             {{0, kPlaceholderBits}, {10, 0}},
             1},
        Case{"a_newer_value_after_initialisation_wins",
             {{Step::Placeholder}, {Step::Before, 5}, {Step::After, 6}, {Step::Initialised}},
             {{6, 0}},
             0},
        Case{"a_value_after_initialisation_follows_the_delivered_one",
             {{Step::Placeholder}, {Step::Before, 5}, {Step::Initialised}, {Step::After, 6}},
             {{5, 0}, {6, 0}},
             1},
        Case{"nothing_read_keeps_the_placeholder",
             {{Step::Placeholder}, {Step::Initialised}},
             {{0, kPlaceholderBits}},
             0},
        Case{"a_first_calculation_is_delivered_as_a_value",
             {{Step::Placeholder}, {Step::FirstCalc, 2320}, {Step::Initialised}},
             {{2320, 0}},
             1},
        Case{"a_value_buffered_before_initialisation_is_newer",
             {{Step::Placeholder}, {Step::Before, 1}, {Step::Passing, 2}, {Step::Initialised}},
             {{2, Bitmask::Ingore_init}},
             0},
        Case{"a_value_without_placeholder_is_delivered",
             {{Step::Before, 7}, {Step::Initialised}},
             {{7, 0}},
             1}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that cannot be buffered before initialisation is refused to its sender, never held
// back to operate the output later.
TEST(HeldBackCommandTest, ACommandIsNeverHeldBack) {
    Gateway::System::ValueStore::Instance().Clear();
    BufferDouble buffer("DO_held_buf");
    ObjectLocator::Add(new TemplateId<Gateway::Database::DataEventBufferInterface>("DO_held_buf", &buffer),
                       "DO_held_buf");
    {
        AddToBuffer filter(Xml("<Filter class='AddToBuffer'><Target ref='DO_held_buf'/></Filter>"), "DO_held_filter");
        filter.Configure(ObjectLocator::Instance());
        Recorder sender;
        Gateway::System::ValueStore::Set("isGatewayInitialized", false);
        filter.Call(boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2),
                                                                            Bitmask::Activation, T0(), &sender));
        EXPECT_FALSE(filter.HoldsBack());
        EXPECT_EQ(sender.Count(), 1u);
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        EXPECT_EQ(AddToBuffer::DeliverAllHeldBack(), 0u);
        EXPECT_EQ(buffer.GetQueueSize(), 0u);
    }
    ObjectLocator::Remove("DO_held_buf");
    Gateway::System::ValueStore::Instance().Clear();
}

}  // namespace
