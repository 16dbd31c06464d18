/*
 * Checks how a sequence-numbered entry wraps an event and how a control command held in such an
 * entry gets its answer. Value, time and bits are read through to the shared event, while the
 * sequence number and the acknowledged flag stay with the entry. RespondToControl derives a
 * separate response event from the command, passes it to the entry's callback or else to the
 * command's response filter, acknowledges the entry and counts the outcome. The counters sit in
 * one shared registry, so the control tests depend on resetting it first.
 */
#include "database/ControlResponse.h"
#include "database/DataAcknowledgement.h"
#include "database/DatabaseRow.h"
#include "database/Events.h"

#include "FilterDouble.h"
#include "runtime/Metrics.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Gateway::Value;
using Gateway::Database::RespondToControl;
using boost::posix_time::time_from_string;

namespace {

TEST(DataAcknowledgement, ForwardsToTheWrappedEvent) {
    const auto t = time_from_string("2024-01-02 03:04:05");
    boost::shared_ptr<EventInterface> event = MakeAnalogEvent(4.5, Bitmask::Invalid, t);
    DataAcknowledgement entry(event, 77);
    EXPECT_EQ(entry.GetSeq(), 77u);
    EXPECT_FALSE(entry.IsAcknowledged());
    EXPECT_DOUBLE_EQ(entry.GetDouble(), 4.5);
    EXPECT_EQ(entry.GetTime(), t);
    EXPECT_EQ(entry.GetBits().Word(), Bitmask::Invalid);
    // GetBits gives write access to the wrapped event's own bits, so a flag added through the
    // entry must be visible when read from the event.
    entry.GetBits() |= Bitmask::NotTopical;
    EXPECT_EQ(event->GetBits().Word(), 0x3u);  // shared, not copied
    entry.Acknowledge();
    EXPECT_TRUE(entry.IsAcknowledged());
    EXPECT_EQ(entry.ToString(), event->ToString() + " seq: 77 ack: yes");
    // A second entry on the same event starts unacknowledged: the flag belongs to the entry, not
    // to the event.
    DataAcknowledgement fresh(event, 1);
    EXPECT_EQ(fresh.ToString(), event->ToString() + " seq: 1 ack: no");

    // Clone passes ownership to the caller. It copies the wrapped event as well, so writing 9.0 to
    // the clone leaves 4.5 here, and it takes the acknowledged flag along.
    std::unique_ptr<EventInterface> clone(entry.Clone());
    clone->SetDouble(9.0);
    EXPECT_DOUBLE_EQ(event->GetDouble(), 4.5);
    EXPECT_TRUE(dynamic_cast<DataAcknowledgement&>(*clone).IsAcknowledged());
}

TEST(DataAcknowledgement, MadeFromARow) {
    // The row gives sequence 12, value 2.0, bits 0x2, a time five seconds after the epoch in
    // microseconds, and the flag. The number passed beside it selects the event type: 1001 yields
    // a digital input, 1000 is refused with an exception.
    DatabaseRow row{"buf", 12, 2.0, 0x2, 5000000, true};
    DataAcknowledgement entry(row, 1001);
    EXPECT_EQ(entry.GetSeq(), 12u);
    EXPECT_TRUE(entry.IsAcknowledged());
    EXPECT_EQ(entry.GetUnsigned(), 2u);
    EXPECT_EQ(entry.GetBits().Word(), 0x2u);
    EXPECT_EQ(ToEpochMicroseconds(entry.GetTime()), 5000000);
    EXPECT_NE(dynamic_cast<DigitalInputEvent*>(entry.GetEvent().get()), nullptr);
    row.isAck = false;
    EXPECT_FALSE(DataAcknowledgement(row, 1003).IsAcknowledged());
    EXPECT_THROW(DataAcknowledgement(row, 1000), std::runtime_error);
}

// Four threads set and read the flag of one entry at the same time. The final check waits for the
// joins, so it sees a settled value.
TEST(DataAcknowledgement, AcknowledgeFromManyThreads) {
    DataAcknowledgement entry(MakeDigitalInputEvent(2, 0, {}), 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&entry] {
            for (int k = 0; k < 1000; ++k) {
                entry.Acknowledge();
                (void)entry.IsAcknowledged();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(entry.IsAcknowledged());
}

class ControlResponseTest : public ::testing::Test {
protected:
    void SetUp() override { MetricsRegistry::Instance().Reset(); }
};

// Response bits and counters for every combination of select, success and termination.
TEST_F(ControlResponseTest, ResponseBitsAndCountersTable) {
    // The response keeps the command's bits and adds 0x8200 for a confirmation or 0x8300 for a
    // termination, plus 0x80 on failure. A failed select thus goes from 0x840 to 0x840 | 0x8200 |
    // 0x80 = 0x8AC0.
    const struct {
        uint32_t commandBits;
        bool positive;
        bool finished;
        uint32_t responseBits;
        const char* outcome;
        const char* kind;
    } cases[] = {
        {0x800, true, false, 0x8A00, "control_responses_success", "control_responses_confirmation"},
        {0x800, false, false, 0x8A80, "control_responses_failure", "control_responses_confirmation_failure"},
        {0x800, true, true, 0x8B00, "control_responses_success", "control_responses_termination"},
        {0x800, false, true, 0x8B80, "control_responses_failure", "control_responses_termination_failure"},
        {0x840, true, false, 0x8A40, "control_responses_success", "control_responses_select"},
        {0x840, false, false, 0x8AC0, "control_responses_failure", "control_responses_select_failure"},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not per row. Without this reset the second successful row
        // would read 2 instead of 1.
        MetricsRegistry::Instance().Reset();
        auto command = boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), c.commandBits,
                                                               time_from_string("2024-01-01 00:00:00"));
        command->SetQualifier(3);
        DataAcknowledgement entry(command, 5);
        boost::shared_ptr<EventInterface> got;
        entry.SetResponseCallback([&got](const boost::shared_ptr<EventInterface>& r) { got = r; });
        // The response must carry a fresh time, not the 2024 time of the command.
        const auto before = UtcNow();
        EXPECT_TRUE(RespondToControl<DigitalControlEvent>(entry, c.positive, c.finished));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->GetBits().Word(), c.responseBits) << std::hex << c.responseBits;
        EXPECT_EQ(got->GetUnsigned(), 2u);
        EXPECT_GE(got->GetTime(), before);
        EXPECT_EQ(dynamic_cast<DigitalControlEvent&>(*got).GetQualifier(), 3u);
        EXPECT_TRUE(entry.IsAcknowledged());
        EXPECT_EQ(command->GetBits().Word(), c.commandBits);  // the command is left alone
        EXPECT_EQ(MetricsRegistry::Get(c.outcome), 1u);
        EXPECT_EQ(MetricsRegistry::Get(c.kind), 1u);
        // Exactly two counters may appear, one for the outcome and one for the kind.
        EXPECT_EQ(MetricsRegistry::TakeSnapshot().size(), 2u);
    }
}

// A type mismatch returns false and has no side effects: the entry stays unacknowledged and no
// counter appears.
TEST_F(ControlResponseTest, OtherKindsAreLeftAlone) {
    DataAcknowledgement input(MakeDigitalInputEvent(2, 0, {}), 1);
    EXPECT_FALSE(RespondToControl<DigitalControlEvent>(input, true, true));
    EXPECT_FALSE(RespondToControl<AnalogControlEvent>(input, true, true));
    EXPECT_FALSE(input.IsAcknowledged());
    input.RespondToControl(true, true);
    EXPECT_FALSE(input.IsAcknowledged());
    EXPECT_EQ(MetricsRegistry::TakeSnapshot().size(), 0u);

    DataAcknowledgement analog(boost::make_shared<AnalogControlEvent>(AnalogValueImpl(1.5), 0x800, UtcNow()), 2);
    EXPECT_FALSE(RespondToControl<DigitalControlEvent>(analog, true, false));
    EXPECT_FALSE(analog.IsAcknowledged());
    analog.RespondToControl(true, false);  // tries digital, then analog
    EXPECT_TRUE(analog.IsAcknowledged());
}

TEST_F(ControlResponseTest, ResponseGoesToTheCommandsResponseFilterWithoutCallback) {
    // Declared before the command, which is given its address, so that it outlives the command.
    lumox::test::RecordingFilter origin;
    auto command = boost::make_shared<AnalogControlEvent>(AnalogValueImpl(7.0), 0x800, UtcNow(), &origin);
    DataAcknowledgement entry(command, 9);
    entry.RespondToControl(false, true);
    // Stops the test here if nothing arrived, since the lines below index the first element.
    ASSERT_EQ(origin.events.size(), 1u);
    EXPECT_EQ(origin.events[0]->GetBits().Word(), 0x800u | 0x8380u);
    EXPECT_DOUBLE_EQ(origin.events[0]->GetDouble(), 7.0);
}

}  // namespace
