// The packed queue of a stored buffer's waiting events gives back every event exactly as it
// went in, in its order, whatever its numbers.
#include "database/Bitmask.h"
#include "database/DataAcknowledgement.h"
#include "database/Events.h"
#include "storage/WaitingEvents.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>

namespace {

using Gateway::Database::WaitingEvent;
using Gateway::Database::WaitingQueue;
namespace pt = boost::posix_time;

struct Numbers {
    uint64_t seq;
    uint8_t kind;
    double number;
    pt::ptime time;
    uint32_t bits;
    int8_t source;
};

WaitingEvent Made(const Numbers& n) {
    WaitingEvent event;
    event.kind = n.kind;
    event.seq = n.seq;
    event.number = n.number;
    event.time = n.time;
    event.bits = n.bits;
    event.source = n.source;
    return event;
}

// Same bits of the number (a NaN, -0.0), same time count, same everything else.
void ExpectSame(const WaitingEvent& got, const Numbers& n, const std::string& what) {
    EXPECT_EQ(got.kind, n.kind) << what;
    EXPECT_EQ(got.GetSeq(), n.seq) << what;
    EXPECT_EQ(std::memcmp(&got.number, &n.number, sizeof(double)), 0) << what << ": " << got.number << " for " << n.number;
    EXPECT_TRUE(got.time == n.time || (got.time.is_not_a_date_time() && n.time.is_not_a_date_time())) << what;
    EXPECT_EQ(got.bits, n.bits) << what;
    EXPECT_EQ(got.source, n.source) << what;
}

const pt::ptime kTime = pt::time_from_string("2026-12-18 11:22:33.123456");

TEST(WaitingQueue, EveryNumberComesBackAsItWent) {
    const double nan = std::nan("");
    const Numbers cases[] = {
        {1, 1, 0.0, kTime, 0, 0},
        {2, 1, -0.0, kTime, 0, 0},
        {3, 1, 1.5, kTime + pt::microseconds(1), 0x4000, 2},
        {4, 1, -12345678.0, kTime - pt::hours(24 * 365 * 30), 0xFFFFFFFFu, -1},
        {5, 1, 4.0e18, pt::ptime(pt::pos_infin), 1, 127},
        {6, 1, -4.0e18, pt::ptime(pt::neg_infin), 0, -128},
        {7, 1, 9.3e18, pt::ptime(pt::not_a_date_time), 0, 0},
        {8, 1, std::ldexp(1.0, 63), pt::ptime(pt::min_date_time), 0, 0},
        {9, 1, nan, pt::ptime(pt::max_date_time), 0, 0},
        {10, 1, std::numeric_limits<double>::infinity(), kTime, 0, 0},
        {11, 1, -std::numeric_limits<double>::denorm_min(), kTime, 0, 0},
        {12, 1, -1.25e300, kTime, 0, 0},
        {13, 2, 4294967295.0, kTime, 0, 0},
        {14, 3, 2.0, kTime, 0x3, 0},
        // Sequences taken over from a partner: backwards, far apart, at the ends of the range.
        {3, 1, 7.0, kTime, 0, 0},
        {uint64_t{1} << 40, 1, 8.0, kTime, 0, 0},
        {0, 1, 9.0, kTime, 0, 0},
        {std::numeric_limits<uint64_t>::max(), 1, 10.0, kTime, 0, 0},
        {17, 1, 11.0, kTime, 0, 0},
    };
    WaitingQueue queue;
    for (const Numbers& n : cases) queue.PushBack(Made(n));
    ASSERT_EQ(queue.size(), std::size(cases));
    EXPECT_EQ(queue.Periodic(), 2u);  // 0x4000 and all bits
    std::size_t i = 0;
    for (const Numbers& n : cases) ExpectSame(queue.PopFront(), n, "case " + std::to_string(i++));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.Footprint(), 0u);
}

// Pushes and pops in any mix, events held whole among them, against a plain model of the queue.
TEST(WaitingQueue, PushesAndPopsKeepTheOrderOfEventsHeldAsNumbersAndWhole) {
    std::mt19937_64 random(92);
    std::deque<Numbers> model;
    std::deque<boost::shared_ptr<Gateway::Value::EventInterface>> wholes;  // the model's whole events
    WaitingQueue queue;
    uint64_t seq = 100;
    pt::ptime time = kTime;
    for (int step = 0; step < 20000; ++step) {
        if (model.empty() || random() % 5 < 3) {
            seq += random() % 4 == 0 ? random() : 1;
            time += pt::microseconds(static_cast<int64_t>(random() % 5000000));
            if (random() % 10 == 0) {
                auto event = Gateway::Value::MakeAnalogEvent(static_cast<double>(step), 0x4000, time);
                queue.PushBack(WaitingEvent::Whole(event, seq));
                model.push_back({seq, 0, 0.0, time, 0x4000, 0});
                wholes.push_back(event);
                continue;
            }
            const double number = random() % 2 ? static_cast<double>(static_cast<int16_t>(random()))
                                                : static_cast<double>(random() % 100000) / 7.0;
            const Numbers n{seq, static_cast<uint8_t>(1 + random() % 3), number, time,
                            static_cast<uint32_t>(random() % 3 == 0 ? 0x4000 : 0), 0};
            queue.PushBack(Made(n));
            model.push_back(n);
        } else {
            const WaitingEvent got = queue.PopFront();
            const Numbers n = model.front();
            model.pop_front();
            if (n.kind == 0) {
                ASSERT_TRUE(got.IsWhole());
                EXPECT_EQ(got.GetSeq(), n.seq);
                EXPECT_EQ(got.Entry()->GetEvent(), wholes.front());
                wholes.pop_front();
            } else {
                ExpectSame(got, n, "step " + std::to_string(step));
            }
        }
        ASSERT_EQ(queue.size(), model.size());
        std::size_t periodic = 0;
        for (const Numbers& n : model) periodic += (n.bits & 0x4000) != 0;
        ASSERT_EQ(queue.Periodic(), periodic);
    }
    // A queue cleared or destroyed with whole events in it lets go of their entries.
    queue.PushBack(WaitingEvent::Whole(wholes.empty() ? Gateway::Value::MakeAnalogEvent(1, 0, time) : wholes.back(), 1));
    queue.Clear();
    EXPECT_TRUE(queue.empty());
}

// Fifty analog values of a register, one every two seconds, take at most 13 bytes each with the
// block around them (24 bytes each unpacked).
TEST(WaitingQueue, FiftyRegisterValuesTakeAtMostThirteenBytesEach) {
    WaitingQueue queue;
    pt::ptime time = kTime;
    for (int i = 0; i < 50; ++i) {
        time += pt::microseconds(2000000 + i * 37);
        queue.PushBack(Made({static_cast<uint64_t>(1000 + i), 1, static_cast<double>(i * 113 - 2000), time,
                             Gateway::Value::Bitmask::Invalid, 0}));
    }
    EXPECT_LE(queue.Footprint(), 50u * 13);
}

// Events taken over with their ids (a partner's) are not bounded by the buffer: a queue holds
// more events than a 16-bit count, and gives them back in their order.
TEST(WaitingQueue, AQueueHoldsAndGivesBackSeventyThousandEvents) {
    WaitingQueue queue;
    constexpr uint64_t kEvents = 70000;
    for (uint64_t i = 0; i < kEvents; ++i) {
        queue.PushBack(Made({i + 1, 3, static_cast<double>(i % 2), kTime + pt::seconds(static_cast<long>(i)), 0, 0}));
    }
    ASSERT_EQ(queue.size(), kEvents);
    for (uint64_t i = 0; i < kEvents / 2; ++i) ASSERT_EQ(queue.PopFront().GetSeq(), i + 1);
    queue.PushBack(Made({kEvents + 1, 3, 1.0, kTime, 0, 0}));
    EXPECT_EQ(queue.size(), kEvents / 2 + 1);
    for (uint64_t i = kEvents / 2; i <= kEvents; ++i) ASSERT_EQ(queue.PopFront().GetSeq(), i + 1);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
