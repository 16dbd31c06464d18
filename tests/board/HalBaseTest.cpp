/*
 * Tests the registry shared by all HALs, with a stub that makes fake points, and the fakes and
 * exception types themselves. Create resolves an index to a number, returns the point already
 * registered under it, or calls CreateNew and registers the result. The stub's counter shows
 * whether a call reached CreateNew, which is how the tests tell reuse from a new point, also with
 * several threads at once.
 */
#include "board/FakeIo.h"
#include "board/HalBase.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace libcpp::Hardware;

namespace {

// A HAL whose indexes 1..99 resolve to index / 10 (so 11 and 12 share a number) and whose
// points are fakes; counts how many points it made.
class StubHal : public HalBase {
public:
    // Indexes from 100 up resolve to themselves, so the tests that need separate numbers use
    // those.
    uint32_t ResolvePin(uint32_t index) override { return index < 100 ? index / 10 : index; }
    boost::shared_ptr<IoBase> CreateNew(IoType kind, uint32_t index) override {
        // Counted before anything can throw, so failed attempts are included.
        ++made;
        if (index == 666) throw HalException("line is broken");
        if (kind == DigitalInputType) return boost::shared_ptr<IoBase>(new FakeIo::FakeDi(index));
        if (kind == DigitalOutputType) return boost::shared_ptr<IoBase>(new FakeIo::FakeDo(index));
        throw IoTypeNotAvailable(kind);
    }
    // Atomic because the concurrent test may enter CreateNew from several threads.
    std::atomic<int> made{0};
};

}  // namespace

TEST(HalBase, SecondRequestReturnsTheSamePointWithWarning) {
    lumox::test::LogCapture log;
    StubHal hal;
    auto first = hal.Create<DigitalInput>(11);
    EXPECT_EQ(0u, log.Count("Reusing pin"));
    auto second = hal.Create<DigitalInput>(11);
    auto shared = hal.Create<DigitalInput>(12);  // resolves to the same number
    EXPECT_EQ(first.get(), second.get());
    // 11 / 10 and 12 / 10 both give 1, and the registry goes by that number and not by the index.
    EXPECT_EQ(first.get(), shared.get());
    EXPECT_EQ(1, hal.made);
    EXPECT_EQ(1u, log.CountExactly("Reusing pin 1(fn 11)", "WARN"));
    EXPECT_EQ(1u, log.CountExactly("Reusing pin 1(fn 12)", "WARN"));
    EXPECT_EQ(2u, log.Of("HalBase").size());
}

TEST(HalBase, PointOfTheOtherKindFailsToCast) {
    StubHal hal;
    auto input = hal.Create<DigitalInput>(11);
    try {
        // Index 12 resolves to number 1, which already holds an input. The registered point is
        // found and the cast to an output fails; no second point is made.
        hal.Create<DigitalOutput>(12);
        FAIL() << "expected HalException";
    } catch (const HalException& e) {
        EXPECT_STREQ("Failed to cast, check template parameter", e.what());
    }
    // The registry still holds the input.
    EXPECT_EQ(input.get(), hal.Create<DigitalInput>(13).get());
    EXPECT_EQ(1, hal.made);
}

TEST(HalBase, FailedCreationRegistersNothing) {
    StubHal hal;
    EXPECT_THROW(hal.Create<DigitalOutput>(666), HalException);
    EXPECT_THROW(hal.Create<DigitalOutput>(666), HalException);
    // The second call reached CreateNew again, so the failure left no entry behind and a later
    // attempt can still succeed.
    EXPECT_EQ(2, hal.made);
}

TEST(HalBase, IoTypeNotAvailableKeepsTheValue) {
    IoTypeNotAvailable e(7);
    EXPECT_STREQ("Specified I/O type not available.", e.what());
    EXPECT_EQ(7, e.Type());
    // Checked at compile time: callers that catch HalException, or std::runtime_error, rely on
    // these base classes.
    static_assert(std::is_base_of<HalException, IoTypeNotAvailable>::value);
    static_assert(std::is_base_of<HalException, HalFailedToInitialize>::value);
    static_assert(std::is_base_of<HalException, DigitalOutputFailed>::value);
    static_assert(std::is_base_of<std::runtime_error, HalException>::value);
}

TEST(FakeIo, PointsAreUnavailableAndKeepTheirState) {
    FakeIo::FakeDi in(5 + 0x10000);
    FakeIo::FakeDo out(6 + 0x10000);
    EXPECT_STREQ("Fake Digital Input", in.GetDescription());
    EXPECT_STREQ("Fake Digital Output", out.GetDescription());
    EXPECT_FALSE(in.IsAvailable());
    EXPECT_FALSE(out.IsAvailable());
    EXPECT_FALSE(in.IsSet());
    EXPECT_EQ(std::optional<bool>(false), in.Read());
    EXPECT_EQ(0x10005u, in.Number());
    EXPECT_FALSE(out.IsSet());
    // A fake output drives nothing but remembers its state, so code that reads back what it set
    // works without the hardware.
    out.Set();
    EXPECT_TRUE(out.IsSet());
    out.Clear();
    EXPECT_FALSE(out.IsSet());
}

// Points requested from several threads at once are made once each and every thread gets
// the same point.
TEST(HalBase, ConcurrentCreationMakesEachPointOnce) {
    StubHal hal;
    constexpr int kThreads = 8;
    constexpr uint32_t kIndexes = 40;  // 100..139: each its own number
    std::vector<std::vector<IoBase*>> seen(kThreads, std::vector<IoBase*>(kIndexes));
    // Holds the threads until all are started, so that their requests really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (uint32_t i = 0; i < kIndexes; ++i) {
                // Each thread walks all 40 indexes from a different start: thread 0 at 100, thread
                // 1 at 107, thread 7 at 109, since 49 % 40 is 9. First requests are thus spread
                // over the threads.
                const uint32_t index = 100 + (i + static_cast<uint32_t>(t) * 7) % kIndexes;
                // Parity fixes the kind of each index. If two threads asked for different kinds of
                // one index, the later request would fail to cast.
                IoBase* p = index % 2 ? static_cast<IoBase*>(hal.Create<DigitalInput>(index).get())
                                      : static_cast<IoBase*>(hal.Create<DigitalOutput>(index).get());
                // Each thread writes only its own row, and the rows are read after the join, so no
                // lock is needed.
                seen[t][index - 100] = p;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(static_cast<int>(kIndexes), hal.made);
    std::set<IoBase*> distinct;
    for (uint32_t i = 0; i < kIndexes; ++i) {
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0][i], seen[t][i]) << "index " << 100 + i;
        distinct.insert(seen[0][i]);
    }
    // Rules out the opposite error, in which two indexes would be given the same point.
    EXPECT_EQ(kIndexes, distinct.size());
}
