// Fields of a bit-coded schedule word decoded into analog values.
#include "FilterTestSupport.h"

#include "filter/Transform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace lumox::test;
using Gateway::Filter::Transform;

// The word travels as the bit pattern of a float. Widening a finite float to double is exact, so
// narrowing it again gives back the same 32 bits.
EventPtr FromWord(uint32_t word) {
    float single = 0;
    std::memcpy(&single, &word, sizeof single);
    return Analog(static_cast<double>(single));
}

TEST(TransformTest, FieldsOfTheWord) {
    // 60 << 20 is 0x03C00000 and 600 is 0x258, together 0x03C00258. The byte array below holds the
    // same word, high byte first, as the checksum expects it.
    const uint32_t ioa1 = (60u << 20) | 600u;
    const unsigned char bytes[4] = {0x03, 0xC0, 0x02, 0x58};
    struct Case {
        const char* type;
        uint32_t word;
        double expected;
    } cases[] = {
        {"VHPReady_t1", ioa1, 600.0},
        {"VHPReady_t2", ioa1, 60.0},
        {"VHPReady_response", ioa1, static_cast<double>(Gateway::Filter::Crc16(bytes, 4))},
        {"VHPReady_value", 1250u, 12.5},
        {"VHPReady_value", 0x4000u | 1250u, -12.5},
    };
    for (const Case& c : cases) {
        Transform filter(Xml(std::string("<Filter class='Transform' type='") + c.type + "'/>"));
        auto* out = new Recorder;
        filter.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(out));
        filter.Call(FromWord(c.word));
        ASSERT_EQ(out->Count(), 1u);
        EXPECT_DOUBLE_EQ(out->events[0]->GetDouble(), c.expected) << c.type;
    }
}

TEST(TransformTest, Crc16CheckValues) {
    // The length of 9 leaves out the terminating zero of the literal.
    const unsigned char text[] = "123456789";
    EXPECT_EQ(Gateway::Filter::Crc16(text, 9), 0x4B37);
    const unsigned char zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(Gateway::Filter::Crc16(zeros, 4), 0x2400);
    // With no bytes to process the start value 0xFFFF comes back unchanged.
    EXPECT_EQ(Gateway::Filter::Crc16(zeros, 0), 0xFFFF);
}

}  // namespace

#include "filter/Operation.h"

namespace {

TEST(OperationTest, ResultFlagsKeepOnlyInvalidAndNotTopical) {
    using namespace Gateway::Filter::Operation;
    // 0x7 | 0x10 is 0x17, of which the two lowest bits remain: 0x3. In the event case below,
    // 0x2000 is dropped in the same way.
    EXPECT_EQ(CombineFlags(0x7, 0x10), 0x3u);
    EXPECT_EQ(CombineEventFlags(*lumox::test::Analog(1.0, 0x2), *lumox::test::Analog(2.0, 0x2000)), 0x2u);
    std::unique_ptr<Gateway::Value::EventInterface> made(
        NoOperation(*lumox::test::Analog(1.0), Gateway::Object::AO, LoggerPtr()));
    EXPECT_EQ(made->GetObjectType(), Gateway::Object::AO);
}

}  // namespace
