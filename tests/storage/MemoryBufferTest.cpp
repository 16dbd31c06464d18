/*
 * Drives a MemoryBuffer built from small XML nodes and checks the numbering of its entries, its
 * fixed depth, its signals and the JSON messages that mirror it to a partner. Most tests push
 * events, then read the sequence numbers back with Seqs and compare them with the ids they expect.
 * Recorder hooks onto both signals and the sync callback, so a test can check what a push reported
 * as well as what the buffer holds. Received messages go in through FromJson or FromJsonString and
 * are checked against the same counter, depth and overflow count as local pushes.
 */
#include "StorageEvents.h"
#include "database/Events.h"
#include "storage/MemoryBuffer.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Gateway::Database::Event_type;
using Gateway::Database::MemoryBuffer;
using Gateway::Value::EventInterface;
using lumox::test::Di;

namespace {

// The slots capture this and are not disconnected, so a Recorder must stay at its address and no
// signal or sync message may come once it is gone. It sees only what happens after it is built.
struct Recorder {
    explicit Recorder(Gateway::Database::DataEventBufferInterface& buffer) {
        buffer.mEventSignal.connect(
            [this](const EventInterface* e, Event_type t) {
                // An overflow reports the buffer's entry, which is gone once the push returns.
                auto entry = dynamic_cast<const Gateway::Value::DataAcknowledgement*>(e);
                // An entry is unwrapped to the event it carries, so tests can compare with the
                // pointer they pushed. The raw pointers serve for identity only and keep no event
                // alive.
                events.emplace_back(entry ? entry->GetEvent().get() : e, t);
            });
        buffer.mChangeSignal.connect([this] { ++changes; });
        buffer.SetSyncCallback([this](const std::string& text) { messages.push_back(text); });
    }
    std::vector<std::pair<const EventInterface*, Event_type>> events;
    std::vector<std::string> messages;
    int changes = 0;
};

// Takes no lock itself, so nothing may change the buffer during the walk. The order is that of the
// queue, which need not be ascending once received events are mixed in.
std::vector<uint64_t> Seqs(MemoryBuffer& buffer) {
    std::vector<uint64_t> out;
    for (auto it = buffer.Begin(); it != buffer.End(); ++it) out.push_back((*it)->GetSeq());
    return out;
}

// With depth 3 the fourth push has to drop entry 1. The drop is reported before the new event's
// own Buffered, and ids 2, 3 and 4 remain.
TEST(MemoryBuffer, OverflowOfDepthThreeDropsTheOldest) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_x\"><Depth>3</Depth></Buffer>"));
    Recorder r(buffer);
    auto a = Di(1), b = Di(2), c = Di(1), d = Di(2);
    for (const auto& e : {a, b, c}) buffer.Push(e);
    // Forgets the reports of the three filling pushes, so that indexes 0 and 1 below belong to the
    // push of d. The change counter is not reset.
    r.events.clear();
    buffer.Push(d);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].first, a.get());
    EXPECT_EQ(r.events[0].second, Gateway::Database::DroppedOverflow);
    EXPECT_EQ(r.events[1], std::make_pair(static_cast<const EventInterface*>(d.get()), Gateway::Database::Buffered));
    EXPECT_EQ(Seqs(buffer), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(buffer.GetOverflowCount(), 1u);
    EXPECT_EQ(buffer.Front()->GetEvent().get(), b.get());
    // Three filling pushes and the overflowing one make 4: a push that also drops an entry still
    // fires the change signal once.
    EXPECT_EQ(r.changes, 4);
    EXPECT_TRUE(r.messages.empty());  // no sync attribute
}

// The overflow count stands for events lost before anyone acknowledged them. Entry 1 is
// acknowledged here, so dropping it leaves the count at 0, while the same drop in the test above
// gives 1.
TEST(MemoryBuffer, AnAcknowledgedEventDroppedByOverflowIsNotCounted) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_x\"><Depth>3</Depth></Buffer>"));
    for (int i = 0; i < 3; ++i) buffer.Push(Di(1));
    buffer.Front()->Acknowledge();
    buffer.Push(Di(2));
    EXPECT_EQ(buffer.GetOverflowCount(), 0u);
}

// The entry an overflow drops keeps what it held for whoever still holds it; an entry nobody
// holds may carry the new event, which then waits unacknowledged and without a response callback.
TEST(MemoryBuffer, AnEntryDroppedByOverflowStaysIntactForItsHolder) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_x\"><Depth>2</Depth></Buffer>"));
    auto a = Di(1), b = Di(2), c = Di(1), d = Di(2);
    buffer.Push(a);
    buffer.Push(b);
    const auto held = buffer.Front();  // a reader's copy of the entry of a
    // Marks the entry in both ways a reused one could lose: if the push of c recycled it, the
    // acknowledgement, the callback, the event and the id would change under the holder.
    held->Acknowledge();
    held->SetResponseCallback([](const boost::shared_ptr<EventInterface>&) {});
    buffer.Push(c);
    EXPECT_EQ(held->GetEvent().get(), a.get());
    EXPECT_EQ(held->GetSeq(), 1u);
    EXPECT_TRUE(held->IsAcknowledged());
    EXPECT_TRUE(held->HasResponseCallback());
    // The queue is now b (2) and c (3). Front is used through temporaries only, so no reference to
    // b's entry is left when d arrives, and its marks must not show up on d.
    buffer.Front()->Acknowledge();
    buffer.Front()->SetResponseCallback([](const boost::shared_ptr<EventInterface>&) {});
    buffer.Push(d);  // drops b's entry, which nobody holds
    ASSERT_EQ(Seqs(buffer), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(buffer.Front()->GetEvent().get(), c.get());
    EXPECT_EQ(buffer.Back()->GetEvent().get(), d.get());
    EXPECT_FALSE(buffer.Back()->IsAcknowledged());
    EXPECT_FALSE(buffer.Back()->HasResponseCallback());
    // The one reference left is the local b. A recycled entry that still held its old event would
    // make this 2.
    EXPECT_EQ(b.use_count(), 1);  // the buffer let go of the dropped event
    // Two entries were dropped, a's and b's, but both had been acknowledged first.
    EXPECT_EQ(buffer.GetOverflowCount(), 0u);
}

// Zero, text that is no number and a missing Depth all give 10. The values 1 and 25 show that
// valid depths below and above the fallback are kept.
TEST(MemoryBuffer, DepthFallsBackToTen) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"<Buffer id=\"a\"><Depth>0</Depth></Buffer>", 10},   {"<Buffer id=\"a\"><Depth>abc</Depth></Buffer>", 10},
        {"<Buffer id=\"a\"/>", 10},                           {"<Buffer id=\"a\"><Depth>1</Depth></Buffer>", 1},
        {"<Buffer id=\"a\"><Depth>25</Depth></Buffer>", 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MemoryBuffer(XmlConfig::XMLNodeExt(c.first)).GetDepth(), c.second) << c.first;
    }
}

TEST(MemoryBuffer, SyncMirrorsPushAndErase) {
    // The sync attribute turns mirroring on even with the value 0; the buffer of the first test
    // has none and sends nothing.
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\" sync=\"0\"/>"));
    Recorder r(buffer);
    // Only the seventh event has value 2, so the last message must show eid 7 together with v 2.0.
    // Seven events stay below the fallback depth of 10, so no drop gets in between.
    for (int i = 0; i < 7; ++i) buffer.Push(Di(i == 6 ? 2 : 1));
    ASSERT_EQ(r.messages.size(), 7u);
    EXPECT_EQ(r.messages.back(), R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":7,"f":0,"is_time":false,"k":"DI","v":2.0})");
    // Erasing and popping are done with the buffer's mutex held by the caller, whereas the pushes
    // above were made without it.
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    // An unknown id gives End and sends no message, so the count stays at 7.
    EXPECT_EQ(buffer.EraseById(99), buffer.End());
    EXPECT_EQ(r.messages.size(), 7u);
    buffer.EraseById(7);
    EXPECT_EQ(r.messages.back(), R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"X","eid":7})");
    // Taking the oldest entry is mirrored like an erase by id: entry 1 leaves, and the partner is
    // told its id.
    buffer.PopFront();
    EXPECT_EQ(r.messages.back(), R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"X","eid":1})");
    // Without an event, and with 2 as the last argument, only the message type is written.
    EXPECT_EQ(buffer.ToJsonString(nullptr, 3, 2), R"({"TYPE":"BUFF_EVT"})");
}

TEST(MemoryBuffer, TimedEventsCarryMilliseconds) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    auto event = Gateway::Value::MakeDigitalInputEvent(
        1, 0x4000, Gateway::Value::FromEpochMilliseconds(1700000000123));
    // The id is the one passed in, 5, as the event was never pushed. The flags 0x4000 appear in
    // decimal as 16384, and t is present because the event has a time.
    EXPECT_EQ(buffer.ToJsonString(event.get(), 5, 0),
              R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":5,"f":16384,"is_time":true,"k":"DI","t":1700000000123,"v":1.0})");
}

// A mirrored event arrives as the kind it left as, with its value.
TEST(MemoryBuffer, MirroredEventsKeepTheirKindAndValue) {
    // The source only turns events into text and stays empty. The ids 11, 12 and 13 come from the
    // test's own counter.
    MemoryBuffer source(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    MemoryBuffer target(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    const auto time = Gateway::Value::FromEpochMilliseconds(1700000000123);
    const boost::shared_ptr<Gateway::Value::EventInterface> events[] = {
        Gateway::Value::MakeAnalogEvent(231.25, 0x1, time), Gateway::Value::MakeCounterEvent(-17, 0, time),
        Gateway::Value::MakeDigitalInputEvent(2, 0, time)};
    uint64_t id = 10;
    for (const auto& event : events) {
        // FromJson is called with the target's mutex held. The lock ends with each pass, which the
        // lock after the loop needs, since a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(target.GetMutex());
        target.FromJson(nlohmann::json::parse(source.ToJsonString(event.get(), ++id, 0)));
    }
    std::lock_guard<std::mutex> lock(target.GetMutex());
    ASSERT_EQ(target.GetQueueSize(), 3u);
    auto it = target.Begin();
    for (const auto& event : events) {
        const auto& got = (*it++)->GetEvent();
        EXPECT_EQ(got->GetObjectType(), event->GetObjectType());
        EXPECT_EQ(got->GetDoublePoint(), event->GetDoublePoint());
        EXPECT_EQ(got->GetBits().Word(), event->GetBits().Word());
        EXPECT_EQ(got->GetTime(), time);
    }
    // A push of kind DO is refused with an exception, and the three entries already held stay.
    EXPECT_THROW(target.FromJson(nlohmann::json::parse(
                     R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":20,"f":0,"is_time":false,"k":"DO","v":1})")),
                 std::runtime_error);
    EXPECT_EQ(target.GetQueueSize(), 3u);
}

TEST(MemoryBuffer, AppliesReceivedMessages) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"><Depth>2</Depth></Buffer>"));
    // Depth 2 leaves entries 4 and 5 and an overflow count of 3. The Recorder comes afterwards, so
    // these drops are not among its events.
    for (int i = 0; i < 5; ++i) buffer.Push(Di(1));
    Recorder r(buffer);
    // Id 3 was dropped earlier and is no longer held, so it is taken and goes to the back, behind
    // 5. That pushes out entry 4 and raises the overflow count from 3 to 4.
    buffer.FromJsonString(R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":3,"f":1,"is_time":false,"v":false})");
    // The counter stays the highest id the buffer knows: no id is given twice.
    EXPECT_EQ(buffer.GetEventCounter(), 5u);
    EXPECT_EQ(buffer.GetQueueSize(), 2u);  // the depth holds for received events too
    EXPECT_EQ(buffer.GetOverflowCount(), 4u);
    // The only report is the drop of entry 4; the received event itself brings no Buffered report.
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].second, Gateway::Database::DroppedOverflow);
    auto back = buffer.Back();
    EXPECT_EQ(back->GetSeq(), 3u);
    EXPECT_EQ(back->GetValue().GetUnsigned(), 1u);
    EXPECT_FALSE(back->HasTime());
    // A message with another buffer's id is ignored without an exception.
    buffer.FromJsonString(R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"Y","eid":9,"f":1,"is_time":false,"v":false})");
    EXPECT_EQ(buffer.GetQueueSize(), 2u);
    buffer.FromJsonString(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"X","eid":5})");
    EXPECT_EQ(Seqs(buffer), (std::vector<uint64_t>{3}));
    // Malformed messages throw: first a TYPE that is no string, then a push that lacks its flags,
    // time mark and value.
    EXPECT_THROW(buffer.FromJsonString(R"({"TYPE":1})"), nlohmann::json::type_error);
    EXPECT_THROW(buffer.FromJsonString(R"({"TYPE":"BUFF_EVT","bid":"X","SUBTYPE":"Push","eid":1})"),
                 nlohmann::json::exception);
    // The next local id is 5 + 1 = 6. Had the received id 3 set the counter back, this push would
    // get 4, an id already used.
    buffer.Push(Di(1));
    EXPECT_EQ(Seqs(buffer), (std::vector<uint64_t>{3, 6}));
}

// A partner that brings this unit up to date sends events it may hold already: each is taken
// once, whatever the order of the messages.
TEST(MemoryBuffer, AMirroredEventHeldAlreadyIsNotTakenTwice) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    // The second 4, 5, 6 and the last 5 are still held and are skipped. Eight messages cannot
    // reach the fallback depth of 10, so no entry is missing because of an overflow.
    for (const int eid : {4, 5, 6, 4, 5, 6, 7, 5}) {
        buffer.FromJsonString(R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":)" + std::to_string(eid) +
                              R"(,"f":0,"is_time":false,"k":"AI","v":2.5})");
    }
    EXPECT_EQ(Seqs(buffer), (std::vector<uint64_t>{4, 5, 6, 7}));
}

// A number the conversion cannot hold refuses the whole message: the buffer and its counter stay
// as they were (a float beyond the target type or a time beyond the year 9999 used to be taken).
TEST(MemoryBuffer, ReceivedNumbersOutOfRangeRefuseTheMessage) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    // The time is the last millisecond of the year 9999, the highest one accepted. One more,
    // 253402300800000, is among the refused ones below.
    buffer.FromJsonString(
        R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X","eid":7,"f":1,"is_time":true,"t":253402300799999,"k":"AI","v":1.5})");
    ASSERT_EQ(buffer.GetQueueSize(), 1u);
    EXPECT_EQ(buffer.Back()->GetEvent()->ToString(), "value: 1.5 flags: Invalid  time: 9999-12-31T23:59:59.999000");
    // Each line has one bad member. 4294967296 is 2^32, one above the largest 32-bit value, and
    // 1e16 comes both as a float and as an integer because the JSON parser stores the two
    // differently.
    const char* refused[] = {
        R"("eid":8,"f":6.7e64,"is_time":false)",   R"("eid":8,"f":4294967296,"is_time":false)",
        R"("eid":8,"f":-1,"is_time":false)",       R"("eid":1e300,"f":0,"is_time":false)",
        R"("eid":-1,"f":0,"is_time":false)",       R"("eid":8,"f":0,"is_time":true,"t":1e16)",
        R"("eid":8,"f":0,"is_time":true,"t":10000000000000000)",
        R"("eid":8,"f":0,"is_time":true,"t":253402300800000)",  // 10000-01-01
        R"("eid":8,"f":0,"is_time":true,"t":-1e16)",             R"("eid":8,"f":0,"is_time":true,"t":1e300)",
    };
    for (const char* members : refused) {
        const std::string text = std::string(R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"X",)") + members +
                                 R"(,"k":"AI","v":2})";
        EXPECT_THROW(buffer.FromJsonString(text), std::out_of_range) << text;
    }
    // An erase checks its id too: -7 must not be taken for the held entry 7.
    EXPECT_THROW(buffer.FromJsonString(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"X","eid":-7})"), std::out_of_range);
    EXPECT_THROW(buffer.FromJsonString(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"X","eid":1e30})"),
                 std::out_of_range);
    EXPECT_EQ(buffer.GetQueueSize(), 1u);
    // Still 7, so none of the refused pushes with eid 8 moved the counter before it threw.
    EXPECT_EQ(buffer.GetEventCounter(), 7u);
}

TEST(MemoryBuffer, ClearKeepsTheNumbering) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    buffer.Push(Di(1));
    buffer.Push(Di(1));
    // Empties the queue but not the counter: ids 1 and 2 are used up, so the next push gets 3.
    buffer.Clear();
    EXPECT_TRUE(buffer.IsEmpty());
    buffer.Push(Di(1));
    EXPECT_EQ(buffer.Front()->GetSeq(), 3u);
    buffer.Serialize(true);
    EXPECT_EQ(buffer.GetPendingCount(), 0u);
}

TEST(MemoryBuffer, WebAnswerListsTheWindow) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"X\"/>"));
    // The first event has flags and no time, the second a time and no flags. The answer leaves out
    // the member that is not set, as the checks on f and t show.
    buffer.Push(Di(2, 1));
    buffer.Push(Gateway::Value::MakeDigitalInputEvent(1, 0, Gateway::Value::FromEpochMilliseconds(5000)));
    boost::property_tree::ptree request;
    request.put("name", "buffer");
    const Gateway::Database::DataEventBufferInterface::Window window(buffer.Begin(), buffer.End());
    auto answer = Gateway::Database::BuildBufferWebAnswer(request, window, "X");
    ASSERT_TRUE(answer);
    const auto& data = answer->get_child("data");
    ASSERT_EQ(data.size(), 2u);
    // Rows are keyed by their position from 0, not by their sequence number: row 0 holds entry 1.
    EXPECT_EQ(data.get<uint64_t>(boost::property_tree::ptree::path_type("0", '\0') / "seq"), 1u);
    EXPECT_EQ(answer->get<std::string>("name"), "buffer");
    const auto& first = data.begin()->second;
    EXPECT_EQ(first.get<std::string>("id"), "X");
    EXPECT_EQ(first.get<std::string>("v"), "2");
    EXPECT_TRUE(first.get_optional<std::string>("f"));
    EXPECT_FALSE(first.get_optional<std::string>("t"));
    const auto& second = std::next(data.begin())->second;
    EXPECT_EQ(second.get<int64_t>("t"), 5000);
    EXPECT_FALSE(second.get_optional<std::string>("f"));
    // Another name, here with an empty window, gets no answer, and neither does a null request.
    request.put("name", "other");
    EXPECT_FALSE(Gateway::Database::BuildBufferWebAnswer(request, {}, "X"));
    EXPECT_FALSE(buffer.DoWebApi(WebRequestPtr()));
}

}  // namespace

namespace {

// Pushes from several threads fire the change signal at the same time; every firing reaches
// the slot and nothing breaks.
TEST(MemoryBuffer, ConcurrentPushesFireTheChangeSignalSafely) {
    MemoryBuffer buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_threads\"><Depth>100</Depth></Buffer>"));
    // Atomic because the slot runs on whichever thread pushes, possibly on several at once.
    std::atomic<int> changes{0};
    buffer.mChangeSignal.connect([&changes] { ++changes; });
    constexpr int kThreads = 4;
    constexpr int kPushes = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&buffer] {
            for (int i = 0; i < kPushes; ++i) {
                // Far more pushes than the depth of 100, so most of them also drop an entry while
                // other threads are pushing.
                buffer.Push(Di(static_cast<uint32_t>(i & 1)));
            }
        });
    }
    // All threads must end before the count is read and before the buffer and counter they use go
    // out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads with 2000 pushes each must give exactly 8000, one firing per push, with or without
    // an overflow.
    EXPECT_EQ(changes.load(), kThreads * kPushes);
}

}  // namespace
