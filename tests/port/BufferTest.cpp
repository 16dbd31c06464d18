/*
 * Checks the byte buffers of the port layer: fixed-size and ring storage, the wrappers that mask,
 * lock, window or join them, and the helpers for byte order, input/output pairs and microseconds.
 * Most tests push a few known bytes, act on the buffer, then compare what Contents returns as a
 * vector. Wrappers are built on a pointer to another buffer, so some tests write through one and
 * read the other. What a full or empty buffer does depends on its kind, and the expected values
 * here pin that down.
 */
#include "PortTestSupport.h"
#include "port/Buffer.h"
#include "port/ThreadSafeBuffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using namespace Gateway::Port;
using libcpp::Communication::ThreadSafeBuffer;
using porttest::Contents;

namespace {

std::string Printed(const Buffer& buffer) {
    std::ostringstream os;
    os << buffer;
    return os.str();
}

}  // namespace

TEST(RingBuffer, KeepsByteOrderAcrossWrapAround) {
    CircularBufferTemplate<4> ring;
    for (uint8_t b : {1, 2, 3}) EXPECT_TRUE(ring.Push(b));
    EXPECT_EQ(1u, ring.Pop());
    EXPECT_EQ(2u, ring.Pop());
    for (uint8_t b : {4, 5, 6}) EXPECT_TRUE(ring.Push(b));  // wraps past the end of the storage
    EXPECT_EQ((std::vector<uint32_t>{3, 4, 5, 6}), Contents(ring));
    EXPECT_EQ(3u, ring.Pop());
    EXPECT_EQ(3u, ring.Size());
}

TEST(RingBuffer, FullRingKeepsTheNewestBytes) {
    PortRingBuffer ring;
    bool last = true;
    // The ring holds 65535 bytes, so the last of the 65536 pushes drops byte 0. It returns false
    // although the new byte is stored.
    for (uint32_t i = 0; i < 65536; ++i) last = ring.Push(static_cast<uint8_t>(i & 0xFF));
    EXPECT_FALSE(last);
    EXPECT_EQ(65535u, ring.Size());
    EXPECT_EQ(1u, ring.at(0));  // the second byte pushed is now the front
    EXPECT_EQ(255u, ring.at(65534));
    EXPECT_EQ(1u, ring.Pop());
}

TEST(RingBuffer, ConsumeCases) {
    struct Case {
        uint32_t consume;
        std::vector<uint32_t> left;
    };
    for (const Case& c : std::vector<Case>{{0, {1, 2, 3}}, {2, {3}}, {3, {}}, {10, {}}}) {
        CircularBufferTemplate<8> ring;
        for (uint8_t b : {1, 2, 3}) ring.Push(b);
        ring.Consume(c.consume);
        EXPECT_EQ(c.left, Contents(ring)) << "consume " << c.consume;
        EXPECT_EQ(c.left.empty(), ring.IsEmpty());
        // Consuming 10 of 3 bytes must leave a usable empty ring: a size that had wrapped below
        // zero would show up in this push and read.
        ring.Push(9);
        EXPECT_EQ(9u, ring.at(ring.Size() - 1));
    }
}

TEST(RingBuffer, PopOfEmptyRingStaysEmpty) {
    CircularBufferTemplate<4> ring;
    EXPECT_EQ(0u, ring.Pop());
    EXPECT_TRUE(ring.IsEmpty());
    ring.Push(7);
    EXPECT_EQ((std::vector<uint32_t>{7}), Contents(ring));
}

TEST(RingBuffer, PrintAndLock) {
    PortRingBuffer ring;
    EXPECT_EQ("Size: 0/65535", Printed(ring));
    try {
        ring.GetMutex();
        FAIL() << "a plain ring has no lock";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Circularbuffer cannot be used without ThreadSafeBuffer", e.what());
    }
}

// Unlike the ring, a full fixed buffer refuses the new byte and keeps the old ones. When it is
// empty, Pop gives 0 while ViewPop gives 0xDEADBEEF.
TEST(FixedBuffer, PushStopsAtCapacityAndConsumeKeepsTheRest) {
    BufferTemplate<4> frame;
    for (uint8_t b : {1, 2, 3, 4}) EXPECT_TRUE(frame.Push(b));
    EXPECT_FALSE(frame.Push(5));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), Contents(frame));
    frame.Consume(1);
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4}), Contents(frame));
    frame.Consume(7);
    EXPECT_TRUE(frame.IsEmpty());
    EXPECT_THROW(frame.at(4), std::out_of_range);
    EXPECT_EQ(0xDEADBEEFu, frame.ViewPop());
    EXPECT_EQ(0u, frame.Pop());
}

// Push stores 0xFF & 127 = 0x7F, while ViewPush stores the byte unmasked. Contents still shows
// 0xFF for the second byte, so reading applies no mask.
TEST(MaskedBuffer, MasksOnTheWayInOnly) {
    MaskedBufferTemplate<127> masked(new CircularBufferTemplate<8>);
    masked.Push(0xFF);
    masked.ViewPush(0xFF);
    EXPECT_EQ((std::vector<uint32_t>{0x7F, 0xFF}), Contents(masked));
    EXPECT_EQ(8u, masked.Capacity());
    EXPECT_EQ(0x7Fu, masked.Pop());
}

TEST(ThreadSafeBufferTest, ForwardsAndHasALock) {
    ThreadSafeBuffer safe(new CircularBufferTemplate<8>);
    safe.Push(1);
    BufferTemplate<4> other;
    other.Push(2);
    other.Push(3);
    safe.Append(other);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Contents(safe));
    std::lock_guard<BufferMutex> lock(safe.GetMutex());
    safe.Consume(1);  // the lock is recursive
    EXPECT_EQ(2u, safe.Size());
    EXPECT_FALSE(safe.ViewPush(4));
    EXPECT_EQ(0u, safe.ViewPop());
}

TEST(ThreadSafeBufferTest, ConcurrentWriterAndReaderKeepOrder) {
    ThreadSafeBuffer safe(new PortRingBuffer);
    // Kept below the 65535 bytes the ring can hold, so a slow reader can't cause bytes to be
    // dropped, and a gap in the sequence means a real error.
    const uint32_t total = 20000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < total; ++i) safe.Push(static_cast<uint8_t>(i));
    });
    uint32_t next = 0;
    while (next < total) {
        // The lock spans IsEmpty and Pop so that both see one state. It is released between
        // rounds, which lets the writer go on.
        std::lock_guard<BufferMutex> lock(safe.GetMutex());
        while (!safe.IsEmpty()) {
            ASSERT_EQ(next & 0xFF, safe.Pop());
            ++next;
        }
    }
    writer.join();
}

TEST(OffsetAndConcat, Views) {
    CircularBufferTemplate<8> ring;
    for (uint8_t b : {1, 2, 3, 4, 5}) ring.Push(b);
    // The arguments are offset and length: the bytes at index 2 and 3 of the ring are 3 and 4. The
    // capacity is still that of the ring.
    OffsetBuffer view(&ring, 2, 2);
    EXPECT_EQ((std::vector<uint32_t>{3, 4}), Contents(view));
    EXPECT_EQ(8u, view.Capacity());
    EXPECT_FALSE(view.Push(9));  // a ring ignores a view's push
    BufferTemplate<2> a;
    a.Push(1);
    BufferTemplate<3> b;
    b.Push(2);
    b.Push(3);
    ConcatBufferView both(&a, &b);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Contents(both));
    // The bytes held, 1 + 2, and not the sum of the capacities, 2 + 3.
    EXPECT_EQ(3u, both.Capacity());
    // Push refuses by returning false, whereas Clear, Pop, Consume and Append throw.
    EXPECT_FALSE(both.Push(4));
    EXPECT_NO_THROW(both.GetMutex());
    try {
        both.Clear();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("ConcatBufferView is read-only", e.what());
    }
    EXPECT_THROW(both.Pop(), std::logic_error);
    EXPECT_THROW(both.Consume(1), std::logic_error);
    EXPECT_THROW(both.Append(a), std::logic_error);
}

// A window of length 0 is empty and prints the capacity of the buffer under it.
TEST(OffsetWindow, EmptyWindowPrintsTheUnderlyingCapacity) {
    BufferTemplate<16> frame;
    for (uint8_t b : {1, 2, 3}) frame.Push(b);
    OffsetBuffer window(&frame, 1, 0);
    EXPECT_TRUE(window.IsEmpty());
    EXPECT_EQ(0u, window.Size());
    std::ostringstream text;
    window.Print(text);
    EXPECT_EQ("Size: 0/16", text.str());
    EXPECT_THROW(window.GetMutex(), std::logic_error);
}

// Offsets add up through a window onto a window.
TEST(OffsetWindow, OffsetsAddUp) {
    BufferTemplate<16> frame;
    for (uint8_t b = 0; b < 12; ++b) frame.Push(static_cast<uint8_t>(0xA0 + b));
    OffsetBuffer at7(&frame, 7, 3);
    EXPECT_EQ(0xA7u, at7.at(0));
    EXPECT_EQ(0xA7u, static_cast<const Buffer&>(at7).at(0));
    OffsetBuffer at5(&frame, 5, 6);
    // Index 0 here is index 2 of at5, and so 5 + 2 = 7 in frame.
    OffsetBuffer at2of5(&at5, 2, 3);
    EXPECT_EQ(0xA7u, at2of5.at(0));
    EXPECT_EQ((std::vector<uint32_t>{0xA7, 0xA8, 0xA9}), Contents(at2of5));
}

// Writing through a window never changes a fixed-size, ring or thread-safe buffer.
TEST(OffsetWindow, WritesLeaveTheBufferUnderItAsItWas) {
    BufferTemplate<8> frame;
    for (uint8_t b : {1, 2, 3, 4}) frame.Push(b);
    OffsetBuffer window(&frame, 1, 2);
    EXPECT_FALSE(window.Push(9));
    BufferTemplate<4> more;
    more.Push(7);
    window.Append(more);
    window.Clear();
    window.Consume(1);
    window.Pop();
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), Contents(frame));
    // The window's own range stays as it was too: Clear, Consume and Pop don't shorten it.
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), Contents(window));

    ThreadSafeBuffer safe(new PortRingBuffer);
    for (uint8_t b : {5, 6}) safe.Push(b);
    OffsetBuffer onSafe(&safe, 0, 2);
    EXPECT_FALSE(onSafe.Push(1));
    onSafe.Clear();
    EXPECT_EQ((std::vector<uint32_t>{5, 6}), Contents(safe));
}

TEST(ByteOrder, PutCases) {
    struct Case {
        const char* name;
        void (*put)(Buffer&);
        std::vector<uint32_t> bytes;
    };
    // The second argument is the number of bytes written: below four it keeps the low-order ones,
    // so 2 takes 0x5678 in either order, and 6 puts two zero bytes in front.
    const std::vector<Case> cases = {
        {"BE 4", [](Buffer& b) { b.PutUIntBE(0x12345678, 4); }, {0x12, 0x34, 0x56, 0x78}},
        {"BE 6", [](Buffer& b) { b.PutUIntBE(0x12345678, 6); }, {0x00, 0x00, 0x12, 0x34, 0x56, 0x78}},
        {"BE 2", [](Buffer& b) { b.PutUIntBE(0x12345678, 2); }, {0x56, 0x78}},
        {"LE 2", [](Buffer& b) { b.PutUIntLE(0x12345678, 2); }, {0x78, 0x56}},
        {"LE 4", [](Buffer& b) { b.PutUIntLE(0x12345678, 4); }, {0x78, 0x56, 0x34, 0x12}},
        // bits 8-15, 0-7, 24-31, 16-23: what GetUInt32WordSwapped reads back
        {"byte swapped", [](Buffer& b) { b.PutUInt32ByteSwapped(0x03040102); }, {0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        BufferTemplate<8> frame;
        c.put(frame);
        EXPECT_EQ(c.bytes, Contents(frame)) << c.name;
    }
}

TEST(ByteOrder, GetCases) {
    BufferTemplate<12> frame;
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}) frame.Push(b);
    // WordSwapped takes the first pair as the low half, 0x0102, and the second as the high half,
    // 0x0304. ByteSwapped keeps the pairs in place but swaps the two bytes in each: 0x0201, then
    // 0x0403.
    EXPECT_EQ(0x03040102u, frame.GetUInt32WordSwapped(0));
    EXPECT_EQ(0x02010403u, frame.GetUInt32ByteSwapped(0));
    EXPECT_EQ(0x01020304u, frame.GetUIntBE(0, 4));
    EXPECT_EQ(0x0203u, frame.GetUIntBE(1, 2));
    EXPECT_EQ(0x04030201u, frame.GetUIntLE(0, 4));
    EXPECT_EQ(0x0302u, frame.GetUIntLE(1, 2));
    EXPECT_EQ(0x0102030405060708ull, frame.GetUInt64BE(0, 8));
    EXPECT_EQ(0x010203ull, frame.GetUInt64BE(0, 3));
}

TEST(IoBufferTest, PairHelpersAndPrint) {
    CircularBufferTemplate<8> in, out;
    IoBufferImpl pair(&in, &out);
    in.Push(5);
    EXPECT_TRUE(pair.HasInput());
    EXPECT_EQ(1u, pair.InputSize());
    EXPECT_EQ(5u, pair.PeekInput(0));
    // PeekInput left the byte in place, so the same 5 comes back. This read removes it, which is
    // why the input prints as size 0 below.
    EXPECT_EQ(5u, pair.ReadByte());
    const uint8_t bytes[] = {1, 2, 3};
    pair.WriteBytes(bytes, 3);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Contents(out));
    std::ostringstream os;
    os << pair;
    EXPECT_EQ("in: Size: 0/8 out: Size: 3/8", os.str());
}

// Whole seconds are dropped: 12345678 is 12345 ms and 678 us, and 12345 % 1000 = 345. Negative
// counts round toward zero, so -1500 gives -1 and -500, both parts keeping the sign.
TEST(SplitMicrosecondsTest, Cases) {
    struct Case {
        int64_t count, ms, us;
    };
    for (const Case& c : std::vector<Case>{{12345678, 345, 678}, {999, 0, 999}, {1000000, 0, 0}, {-1500, -1, -500}}) {
        auto [ms, us] = SplitMicroseconds(c.count);
        EXPECT_EQ(c.ms, ms) << c.count;
        EXPECT_EQ(c.us, us) << c.count;
    }
}
