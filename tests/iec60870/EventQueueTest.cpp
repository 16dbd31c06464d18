// The event queue between a stack and the core: priority order, records of one input never
// overtaking each other, copies out, and the JSON form read whole or not at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "iec60870/EventQueue.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"

namespace {

using Event = CEventQueue::CEvent;

// An event of a code whose object id lies at the given offset.
Event Record(int32_t code, uint32_t id = 0, std::size_t size = 12, std::size_t idAt = 4) {
    std::vector<uint8_t> bytes(size, 0);
    if (idAt + 4 <= size) protocol::PutLe32(bytes.data() + idAt, id);
    return Event(code, std::move(bytes));
}

std::vector<int32_t> Codes(const CEventQueue& queue) {
    std::vector<int32_t> codes;
    Event e;
    for (std::size_t i = 0; queue.At(i, e); ++i) codes.push_back(e.GetCode());
    return codes;
}

// Codes and ids, front first.
std::vector<std::pair<int32_t, uint32_t>> CodesAndIds(const CEventQueue& queue, std::size_t idAt = 4) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    Event e;
    for (std::size_t i = 0; queue.At(i, e); ++i) out.emplace_back(e.GetCode(), protocol::GetLe32(e.GetData() + idAt));
    return out;
}

TEST(EventQueue, PushOrdersByPriority) {
    struct Case {
        std::vector<int32_t> pushed;
        std::vector<int32_t> taken;
    };
    const Case cases[] = {
        {{6000, 51, 6000, 5000}, {5000, 51, 6000, 6000}},
        {{7, 602}, {602, 7}},        // outside the table: behind every known code
        {{7, 8}, {7, 8}},
        {{102, 103}, {102, 103}},    // equal priority keeps arrival order
        {{103, 102}, {103, 102}},
        {{1002, 500, 50, 61, 60, 101, 501}, {50, 61, 60, 101, 500, 501, 1002}},
        {{600, 601, 602, 300, 200}, {300, 200, 600, 601, 602}},
    };
    for (const Case& c : cases) {
        CEventQueue queue;
        uint32_t id = 0;
        // A different object each time: only priorities decide.
        for (int32_t code : c.pushed) queue.Push(Record(code, ++id));
        EXPECT_EQ(Codes(queue), c.taken) << ::testing::PrintToString(c.pushed);
    }
}

TEST(EventQueue, ANewerRecordNeverOvertakesAnOlderOneOfTheSameInput) {
    // 1100 is more urgent than 1000 and 600: it passes them for another input, not for its own.
    CEventQueue queue;
    queue.Push(Record(600, 5));           // status answer for DI 5
    queue.Push(Record(1000, 5));          // then an event of DI 5
    queue.Push(Record(1100, 6, 32, 8));   // a time-tagged event of DI 6: goes first
    queue.Push(Record(1100, 5, 32, 8));   // a time-tagged event of DI 5: stays behind DI 5's
    EXPECT_EQ(Codes(queue), (std::vector<int32_t>{1100, 600, 1000, 1100}));
    Event e;
    ASSERT_TRUE(queue.At(0, e));
    EXPECT_EQ(protocol::GetLe32(e.GetData() + 8), 6u);

    // The kind, not the code, makes the input, and each record has its id where its layout puts
    // it: 10001 at 12, 1101 at 8.
    CEventQueue analog;
    analog.Push(Record(10001, 5, 48, 12));
    analog.Push(Record(1001, 5, 16));      // AI 5: behind its older 10001
    analog.Push(Record(1001, 7, 16));
    analog.Push(Record(1000, 5));          // DI 5 is another input: first
    analog.Push(Record(6001, 5, 24));
    analog.Push(Record(1101, 5, 36, 8));   // AI 5: behind its older 6001
    EXPECT_EQ(Codes(analog), (std::vector<int32_t>{1000, 10001, 1001, 1001, 6001, 1101}));

    // Counters: 602, 1002, 1102 (id at 8), 6002, 10002 (id at 8) are one kind.
    CEventQueue counters;
    counters.Push(Record(6002, 9, 16));
    counters.Push(Record(10002, 9, 36, 8));
    counters.Push(Record(1102, 3, 36, 8));
    counters.Push(Record(1102, 9, 36, 8));
    EXPECT_EQ(CodesAndIds(counters, 8).front(), std::make_pair(1102, 3u));
    EXPECT_EQ(Codes(counters), (std::vector<int32_t>{1102, 6002, 10002, 1102}));

    // A record too short to carry its id is ordered by priority only.
    CEventQueue shortOnes;
    shortOnes.Push(Record(1000, 5));
    shortOnes.Push(Record(1100, 5, 4));
    EXPECT_EQ(Codes(shortOnes), (std::vector<int32_t>{1100, 1000}));
}

TEST(EventQueue, FrontAtAndPopOnAnEmptyQueue) {
    CEventQueue queue;
    const Event marker = Record(42);
    Event out = marker;
    EXPECT_FALSE(queue.Front(out));
    EXPECT_FALSE(queue.At(0, out));
    EXPECT_EQ(out.GetCode(), 42);
    queue.Pop();
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(EventQueue, GetBufferRefusesASmallerDestination) {
    const Event twelve = Record(51);
    uint8_t buffer[500];
    EXPECT_EQ(twelve.GetBuffer(buffer, 11), -1);
    EXPECT_EQ(twelve.GetBuffer(buffer, 500), 12);
    EXPECT_EQ(Event().GetBuffer(buffer, 0), 0);
    EXPECT_EQ(Event().GetCode(), 0);
}

TEST(EventQueue, PushRecordUsesTheRecordsOwnCode) {
    CEventQueue queue;
    protToCore::SEventAcknowledge ack;
    ack.objectId = 3;
    ack.objectKind = protToCore::DigitalOutputKind;
    queue.PushRecord(ack);
    Event e;
    ASSERT_TRUE(queue.Front(e));
    EXPECT_EQ(e.GetCode(), 51);
    EXPECT_EQ(e.GetBytes(), ack.Encode());
}

TEST(EventQueueJson, RoundTripKeepsAnOrderOutsideThePriorities) {
    CEventQueue::Events events;
    events.push_back(Record(6002, 1, 16));
    events.push_back(Record(50));
    events.push_back(Event(-7, nullptr, 0));
    CEventQueue queue;
    queue.Assign(events);
    const std::string text = queue.ToJsonString();
    EXPECT_EQ(text.find(' '), std::string::npos);  // compact
    EXPECT_NE(text.find(R"("mEventCode":4294967289)"), std::string::npos) << text;

    CEventQueue back;
    back.FromJsonString(text);
    EXPECT_EQ(Codes(back), (std::vector<int32_t>{6002, 50, -7}));
    Event first;
    ASSERT_TRUE(back.Front(first));
    EXPECT_EQ(first.GetBytes(), events.front().GetBytes());
    EXPECT_EQ(back.ToJsonString(), text);
}

TEST(EventQueueJson, CodesAreNumbers) {
    EXPECT_EQ(Event::FromJsonString(R"({"mEventCode":6000.7,"mEventBuffer":[1,2]})").GetCode(), 6000);
    EXPECT_EQ(Event::FromJsonString(R"({"mEventCode":true,"mEventBuffer":[]})").GetCode(), 1);
    try {
        Event::FromJsonString(R"({"mEventCode":"6000","mEventBuffer":[]})");
        FAIL() << "a string code was read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
    }
    try {
        Event::FromJsonString(R"({"mEventCode":1,"mEventBuffer":{}})");
        FAIL() << "an object buffer was read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos) << e.what();
    }
}

TEST(EventQueueJson, AFaultAnywhereLeavesTheQueueAsItWas) {
    const char* faulty[] = {
        R"({"eventList":[{"mEventCode":51,"mEventBuffer":[1]},{"mEventCode":"x","mEventBuffer":[]}]})",
        R"({"eventList":[{"mEventCode":51,"mEventBuffer":[1]},{"mEventCode":52,"mEventBuffer":[256]}]})",
        R"({"eventList":[{"mEventCode":51,"mEventBuffer":[-1]}]})",
        R"({"eventList":[{"mEventCode":51,"mEventBuffer":[1.5]}]})",
        R"({"eventList":[{"mEventCode":51}]})",
        R"({"eventList":[{"mEventCode":4294967296,"mEventBuffer":[]}]})",
        R"({"eventList":{}})",
        R"({"events":[]})",
        R"([])",
        R"({"eventList":[)",
    };
    for (const char* text : faulty) {
        CEventQueue queue;
        queue.Push(Record(5000));
        queue.Push(Record(6000, 1));
        EXPECT_ANY_THROW(queue.FromJsonString(text)) << text;
        EXPECT_EQ(Codes(queue), (std::vector<int32_t>{5000, 6000})) << text;
    }
}

}  // namespace
