/*
 * Checks that memory of released events is kept per thread and handed to later events, and that a
 * response callback follows an entry's copies but not its reuse. Releasing the last shared pointer
 * to an event puts its block among those of the releasing thread, up to a limit, and the next
 * event of the same size takes it from there. Tests that count blocks or compare addresses are
 * skipped when the pool keeps nothing.
 */
#include "database/DataAcknowledgement.h"
#include "database/EventPool.h"
#include "database/Events.h"
#include "database/InputObject.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Gateway::Value;
namespace pool = Gateway::Value::event_pool;

namespace {

TEST(EventPool, AFreedEventsBlockIsTakenByTheNextEventOfItsSize) {
    if (!pool::kKeeps) GTEST_SKIP() << "nothing is kept under the address sanitizer";
    const auto t = boost::posix_time::time_from_string("2024-01-02 03:04:05");
    boost::shared_ptr<EventInterface> first = MakeAnalogEvent(1.5, Bitmask::Invalid, t);
    // Kept for comparing addresses only; it must not be dereferenced once the event is released.
    const void* block = first.get();
    // Earlier tests on this thread may have left blocks behind, so the checks compare with this
    // count rather than with zero.
    const unsigned kept = pool::KeptBlocks();
    first.reset();
    EXPECT_EQ(pool::KeptBlocks(), kept + 1);
    boost::shared_ptr<EventInterface> second = MakeAnalogEvent(2.5, 0, t);
    EXPECT_EQ(second.get(), block);
    EXPECT_EQ(pool::KeptBlocks(), kept);
    // A block taken again is an event like any other.
    EXPECT_DOUBLE_EQ(second->GetDouble(), 2.5);
    // The block's previous event had Invalid set, so zero shows that no old state shines through.
    EXPECT_EQ(second->GetBits().Word(), 0u);
    EXPECT_EQ(second->GetTime(), t);
}

TEST(EventPool, EachKindOfValueMakesItsOwnEventFromKeptBlocks) {
    const auto t = boost::posix_time::time_from_string("2024-01-02 03:04:05");
    // Later rounds can take the blocks released at the end of the round before. The value checks
    // hold without a pool too, so this test needs no skip.
    for (int round = 0; round < 3; ++round) {
        auto digital = Gateway::Database::InputEventMaker<DigitalInputEvent>::Make(true, Bitmask::GI, t);
        auto analog = Gateway::Database::InputEventMaker<AnalogEvent>::Make(int16_t{-7}, 0, t);
        auto counter = Gateway::Database::InputEventMaker<CounterEvent>::Make(uint32_t{42}, Bitmask::Invalid, t);
        EXPECT_EQ(digital->GetUnsigned(), DigitalValueImpl::On);
        EXPECT_EQ(digital->GetBits().Word(), Bitmask::GI);
        EXPECT_DOUBLE_EQ(analog->GetDouble(), -7.0);
        EXPECT_EQ(counter->GetInt(), 42);
        EXPECT_EQ(counter->GetObjectType(), Object::CN);
        DataAcknowledgement entry(analog, 9);
        EXPECT_DOUBLE_EQ(entry.GetDouble(), -7.0);
    }
}

TEST(EventPool, AThreadKeepsAFewBlocksAndGivesThemBackWhenItEnds) {
    if (!pool::kKeeps) GTEST_SKIP() << "nothing is kept under the address sanitizer";
    // Events made here and released on another thread: that thread keeps at most its share
    // and lets go of the rest.
    const auto t = boost::posix_time::time_from_string("2024-01-02 03:04:05");
    std::vector<boost::shared_ptr<EventInterface>> events;
    // Three times the limit, so the releasing thread has to let go of some blocks.
    for (unsigned i = 0; i < 3 * pool::kKept; ++i) events.push_back(MakeCounterEvent(int32_t(i), 0, t));
    unsigned keptThere = 0;
    std::thread other([&] {
        events.clear();
        // The count belongs to the calling thread, so it is read here. The join below makes the
        // result visible to the main thread.
        keptThere = pool::KeptBlocks();
    });
    other.join();
    EXPECT_EQ(keptThere, pool::kKept);
}

TEST(DataAcknowledgement, ACallbackGoesWithCopiesAndClonesAndNotWithReuse) {
    const auto t = boost::posix_time::time_from_string("2024-01-02 03:04:05");
    auto command = boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), 0, t);
    DataAcknowledgement entry(command, 3);
    EXPECT_FALSE(entry.HasResponseCallback());
    EXPECT_FALSE(entry.DeliverResponse(command));  // neither a callback nor a response filter
    int calls = 0;
    // Copies of the callback share this one counter by reference, so one delivery each through the
    // entry, the copy and the clone adds up to 3.
    entry.SetResponseCallback([&calls](const boost::shared_ptr<EventInterface>&) { ++calls; });
    EXPECT_TRUE(entry.HasResponseCallback());
    DataAcknowledgement copy(entry);
    std::unique_ptr<EventInterface> clone(entry.Clone());
    EXPECT_TRUE(copy.HasResponseCallback());
    EXPECT_TRUE(dynamic_cast<DataAcknowledgement&>(*clone).HasResponseCallback());
    EXPECT_TRUE(entry.DeliverResponse(command));
    EXPECT_TRUE(copy.DeliverResponse(command));
    EXPECT_TRUE(dynamic_cast<DataAcknowledgement&>(*clone).DeliverResponse(command));
    EXPECT_EQ(calls, 3);
    // Reuse replaces event and sequence number and drops the callback, so a response to the new
    // event cannot reach the old receiver. The copy keeps its own callback until it is cleared
    // with nullptr.
    entry.Reuse(MakeAnalogEvent(1.0, 0, t), 4);
    EXPECT_FALSE(entry.HasResponseCallback());
    EXPECT_EQ(entry.GetSeq(), 4u);
    EXPECT_TRUE(copy.HasResponseCallback());
    copy.SetResponseCallback(nullptr);
    EXPECT_FALSE(copy.HasResponseCallback());
}

}  // namespace
