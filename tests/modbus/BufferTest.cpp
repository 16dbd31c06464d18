// The fixed-capacity frame buffers and the read-only view that joins a header and a PDU.
#include <gtest/gtest.h>

#include "port/Buffer.h"

using Gateway::Port::BufferTemplate;
using Gateway::Port::ConcatBufferView;

TEST(FrameBufferTest, FixedBufferBasics) {
    BufferTemplate<5> pdu;
    EXPECT_EQ(pdu.Size(), 0u);
    EXPECT_TRUE(pdu.IsEmpty());
    EXPECT_EQ(pdu.Capacity(), 5u);
    // Stored as 03 10, then 84 0a for the little-endian value, which leaves one of the five bytes
    // free for the Push below.
    pdu.PutUIntBE(0x0310, 2);
    pdu.PutUIntLE(0x0A84, 2);
    EXPECT_EQ(pdu.GetUIntBE(0, 2), 0x0310u);
    EXPECT_EQ(pdu.GetUIntLE(2, 2), 0x0A84u);
    EXPECT_EQ(pdu.Pop(), 0u);  // a frame buffer is not a queue
    EXPECT_EQ(pdu.Size(), 4u);
    EXPECT_TRUE(pdu.Push(1));
    EXPECT_FALSE(pdu.Push(2));  // full: refused, nothing overwritten
    EXPECT_EQ(pdu.Size(), 5u);
    EXPECT_THROW(pdu.at(5), std::out_of_range);
    // Written as try and catch because the message is checked too. ADD_FAILURE reports the case
    // where nothing is thrown.
    try {
        pdu.GetMutex();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Circularbuffer cannot be used without ThreadSafeBuffer");
    }
    pdu.Clear();
    EXPECT_TRUE(pdu.IsEmpty());
}

TEST(FrameBufferTest, ViewJoinsHeaderAndPdu) {
    BufferTemplate<7> header;
    for (uint8_t b : {0, 1, 0, 0, 0, 7, 1}) header.Push(b);
    BufferTemplate<6> pdu;
    for (uint8_t b : {0x10, 0, 2, 0, 1, 2}) pdu.Push(b);
    // The view indexes both buffers as one: 7 header bytes at 0 to 6, then 6 PDU bytes from 7 on.
    // Index 6 is the header's last byte and index 7 the PDU's first.
    ConcatBufferView frame(&header, &pdu);
    EXPECT_EQ(frame.Size(), 13u);
    EXPECT_EQ(frame.Capacity(), 13u);
    EXPECT_EQ(frame.at(7), 0x10u);
    EXPECT_EQ(frame.at(6), 1u);
    EXPECT_FALSE(frame.Push(9));
    EXPECT_EQ(frame.Size(), 13u);
    try {
        frame.Clear();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "ConcatBufferView is read-only");
    }
    EXPECT_THROW(frame.Pop(), std::logic_error);
    // Unlike the plain buffer above, the view hands out a mutex that can be locked.
    EXPECT_NO_THROW(std::lock_guard<Gateway::Port::BufferMutex> lock(frame.GetMutex()));
}
