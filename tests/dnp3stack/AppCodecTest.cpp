/*
 * Checks the application layer codec in both directions against fixed octets. The Build functions
 * run while the parameter table is set up, and one parameterised test compares each result with
 * its expected wire form. The response tests feed raw fragments to ParseResponse, read the header
 * fields back and show which fragments it refuses.
 */
#include "dnp3stack/AppCodec.h"

#include <gtest/gtest.h>

using namespace Gateway::Dnp3Stack;
using Bytes = std::vector<uint8_t>;

struct RequestCase {
    const char* name;
    Bytes built;
    Bytes wire;
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, Bytes) { EXPECT_EQ(GetParam().wire, GetParam().built); }

// The first octet is 0xC0 plus the sequence number, so 15 gives 0xCF; an unsolicited confirm adds
// 0x10, so 9 gives 0xD9. Enabling unsolicited reports leaves class 0 out although AllClasses is
// passed. Values go low octet first: index 0x0102 becomes 0x02, 0x01.
INSTANTIATE_TEST_SUITE_P(Table, Requests, ::testing::Values(
    RequestCase{"IntegrityRead", BuildClassRead(3, ClassField::AllClasses()),
                {0xC3, 0x01, 60, 2, 6, 60, 3, 6, 60, 4, 6, 60, 1, 6}},
    RequestCase{"Class2Read", BuildClassRead(0, ClassField(ClassField::CLASS_2)), {0xC0, 0x01, 60, 3, 6}},
    RequestCase{"EnableUnsolicited", BuildEnableUnsolicited(15, ClassField::AllClasses()),
                {0xCF, 20, 60, 2, 6, 60, 3, 6, 60, 4, 6}},
    RequestCase{"ClearRestart", BuildClearRestart(1), {0xC1, 0x02, 80, 1, 0x00, 7, 7, 0x00}},
    RequestCase{"DelayMeasure", BuildDelayMeasure(2), {0xC2, 23}},
    RequestCase{"WriteTime", BuildWriteAbsoluteTime(4, 0x0000E8D4A51000ull),
                {0xC4, 0x02, 50, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00}},
    RequestCase{"DirectOperateLatchOff",
                BuildDirectOperate(5, CommandSet({WithIndex(ControlRelayOutputBlock(ControlCode::LATCH_OFF), 0x0102)})),
                {0xC5, 0x05, 12, 1, 0x28, 1, 0, 0x02, 0x01, 0x04, 1, 100, 0, 0, 0, 100, 0, 0, 0, 0}},
    RequestCase{"ConfirmUnsolicited", BuildConfirm(9, true), {0xD9, 0x00}},
    RequestCase{"ConfirmSolicited", BuildConfirm(9, false), {0xC9, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseResponse, HeaderFieldsAndObjects) {
    // 0xF2 sets all four control flags and leaves sequence 2. 0x90 holds the restart and need-time
    // bits, and 0x08 in the second indication octet is the buffer overflow.
    Bytes fragment = {0xF2, 0x82, 0x90, 0x08, 1, 2, 3};
    auto r = ParseResponse(fragment.data(), fragment.size());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->control.fir);
    EXPECT_TRUE(r->control.fin);
    EXPECT_TRUE(r->control.con);
    EXPECT_TRUE(r->control.uns);
    EXPECT_EQ(2, r->control.seq);
    EXPECT_EQ(FunctionCode::UNSOLICITED_RESPONSE, r->function);
    EXPECT_TRUE(r->iin.IsSet(IINBit::DEVICE_RESTART));
    EXPECT_TRUE(r->iin.IsSet(IINBit::NEED_TIME));
    EXPECT_TRUE(r->iin.IsSet(IINBit::EVENT_BUFFER_OVERFLOW));
    EXPECT_FALSE(r->iin.IsSet(IINBit::CLASS1_EVENTS));
    EXPECT_EQ(3u, r->objectsLength);
}

TEST(ParseResponse, RejectsShortFragmentsAndRequests) {
    Bytes shortOne = {0xC0, 0x81, 0x00};
    // Has all four header octets, so it is refused for its function code, a read, and not for its
    // length.
    Bytes request = {0xC0, 0x01, 0x00, 0x00};
    EXPECT_FALSE(ParseResponse(shortOne.data(), shortOne.size()));
    EXPECT_FALSE(ParseResponse(request.data(), request.size()));
}
