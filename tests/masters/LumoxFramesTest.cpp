// The Lumox wire format: requests, reply lengths, framing of a receive buffer and the event
// records, against byte tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "masters/lumox/LumoxEvent.h"
#include "masters/lumox/LumoxFrames.h"
#include "port/Buffer.h"

using namespace Gateway::Protocol::Lumox;
using Gateway::Port::BufferTemplate;
using Gateway::Port::OffsetBuffer;
using boost::posix_time::time_from_string;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies a byte table into a buffer with room for 256 bytes. The longest table in these tests has
// 16.
BufferTemplate<256> Frame(const Bytes& bytes) {
    BufferTemplate<256> frame;
    for (uint8_t b : bytes) frame.Push(b);
    return frame;
}

// An event reply without its checksum: address 1, the function code, the record.
Bytes EventReply(uint8_t code, Bytes bcd, uint8_t relAddr, uint8_t function = 0) {
    // Twelve bytes come out: address, function, event code, eight BCD bytes, relative address.
    // With the checksum left off here they make the 13 that ReplyLength gives for an event
    // inquiry.
    Bytes reply = {1, function, code};
    reply.insert(reply.end(), bcd.begin(), bcd.end());
    reply.push_back(relAddr);
    return reply;
}

}  // namespace

TEST(LumoxFrames, Requests) {
    const auto ts = BuildRequest(0, TS_INQUIRY, 0);
    EXPECT_EQ((Bytes{0x00, 0xC6, 0x00, 0xC6}), Bytes(ts.begin(), ts.end()));
    const auto command = BuildRequest(5, TC_COMMAND, 0x83);
    // The last byte is the low byte of the sum of the three before it: 0x05 + 0xE7 + 0x83 = 0x16F,
    // so 0x6F.
    EXPECT_EQ((Bytes{0x05, 0xE7, 0x83, 0x6F}), Bytes(command.begin(), command.end()));
}

TEST(LumoxFrames, ReplyLengthsByCodeAndSubVersion) {
    struct Case {
        uint32_t code;
        int subVersion;
        // Counts the whole frame, so address, function code and checksum are in it: 7 leaves four
        // data bytes, 35 leaves 32. Codes 100 and 255 are expected to get 7 as well.
        uint32_t length;
    } cases[] = {
        {TS_INQUIRY, kLumox2, 7},    {TS_INQUIRY, kLumox2a, 8},       {TS_INQUIRY, kLumox2c, 8},
        {EM_INQUIRY, kLumox2c, 35},  {TM_INQUIRY_12B, kLumox2c, 51},  {TM_INQUIRY_8B, kLumox2, 27},
        {INQUIRY_OF_LAST_EVENT, kLumox2, 13}, {INQUIRY_OF_PREV_EVENT, kLumox2, 13}, {TC_COMMAND, kLumox2, 4},
        {TC_CONFORMATION, kLumox2, 4}, {CMD_SEC, kLumox2, 7},       {100, kLumox2c, 7},
        {255, kLumox2a, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(c.length, ReplyLength(c.code, c.subVersion)) << c.code;
}

TEST(LumoxFrames, FunctionCodeNames) {
    EXPECT_STREQ("TS_INQUIRY", FunctionCodeName(198));
    EXPECT_STREQ("TC_CONFORMATION", FunctionCodeName(47));
    EXPECT_STREQ("CMD_SEC", FunctionCodeName(246));
    EXPECT_STREQ("Unknown", FunctionCodeName(100));
    EXPECT_STREQ("Lumox-2c", SubVersionName(kLumox2c));
    // 7 is no known sub-version; the name falls back to Lumox-2 instead of a null pointer or an
    // error text.
    EXPECT_STREQ("Lumox-2", SubVersionName(7));
}

TEST(LumoxFrames, ReplyAtTheHeadOfTheReceiveBuffer) {
    struct Case {
        const char* name;
        Bytes bytes;
        int subVersion;
        ReplyHead::Kind kind;
        // Its meaning depends on kind. For Stray it is the number of bytes to drop, up to the next
        // byte equal to the station address (3 in the second stray case). For the other kinds it
        // is the length of the expected frame, but still 0 while just three bytes are there, even
        // though the function code is already among them.
        uint32_t length;
    } cases[] = {
        {"three bytes", {0x01, 0xC6, 0xFF}, kLumox2, ReplyHead::Incomplete, 0},
        {"other station", {0x02, 0xC6, 0x00, 0x00}, kLumox2, ReplyHead::Stray, 4},
        {"stray bytes up to the address", {0x02, 0xC6, 0x33, 0x01, 0xC6}, kLumox2, ReplyHead::Stray, 3},
        {"TS part", {0x01, 0xC6, 0, 0, 0, 0}, kLumox2, ReplyHead::Incomplete, 7},
        {"TS Lumox-2", {0x01, 0xC6, 0, 0, 0, 0, 0xC7}, kLumox2, ReplyHead::Complete, 7},
        {"TS Lumox-2a needs 8", {0x01, 0xC6, 0, 0, 0, 0, 0xC7}, kLumox2a, ReplyHead::Incomplete, 8},
        {"TS Lumox-2c", {0x01, 0xC6, 0, 0, 0, 0, 1, 0xC8}, kLumox2c, ReplyHead::Complete, 8},
        // code 100 has no entry of its own: 7 bytes, checked by the seventh
        {"unknown code", {0x01, 0x64, 1, 2, 3, 4, 0x6F, 0x99}, kLumox2c, ReplyHead::Complete, 7},
        {"unknown code, bad sum", {0x01, 0x64, 1, 2, 3, 4, 0x70}, kLumox2c, ReplyHead::BadChecksum, 7},
        {"echo", {0x01, 0xE7, 0x83, 0x6B}, kLumox2c, ReplyHead::Complete, 4},
    };
    for (const Case& c : cases) {
        const ReplyHead head = ExamineReply(Frame(c.bytes), 1, c.subVersion);
        EXPECT_EQ(c.kind, head.kind) << c.name;
        EXPECT_EQ(c.length, head.length) << c.name;
    }
}

// Garbage before a reply goes one byte at a time until a byte equal to the station address
// starts a frame whose checksum holds.
TEST(LumoxFrames, ResynchronisesAfterGarbage) {
    // The walk drops 1 stray byte, then 1 of a bad frame (0x01 0xC6, sum 0xE3 against 0x01), 3
    // stray, 1 of a second bad frame (0x01 0xE7, sum 0xEA against 0x01) and 2 stray: 8 bytes,
    // which leaves the reply at the head.
    Bytes stream = {0x05, 0x01, 0xC6, 0x33, 0xFF, 0x01, 0xE7, 0x02};  // garbage with two false starts
    const Bytes reply = {0x01, 0xC6, 0x0F, 0x00, 0x00, 0x80, 0x00, 0x56};
    stream.insert(stream.end(), reply.begin(), reply.end());
    BufferTemplate<256> in = Frame(stream);
    std::vector<ReplyHead::Kind> seen;
    for (;;) {
        const ReplyHead head = ExamineReply(in, 1, kLumox2c);
        seen.push_back(head.kind);
        if (head.kind == ReplyHead::Complete || head.kind == ReplyHead::Incomplete) break;
        // A frame with a bad checksum loses one byte, not head.length: both false starts here
        // reach into the first byte of the real reply, and dropping them whole would lose it.
        in.Consume(head.kind == ReplyHead::Stray ? head.length : 1);
    }
    ASSERT_EQ(ReplyHead::Complete, seen.back());
    // Examining a complete reply leaves it in the buffer; consuming it is up to the caller.
    EXPECT_EQ(reply.size(), in.Size());
    EXPECT_EQ(Checksum(in, 7), in.at(7));
}

TEST(LumoxEvents, RecordOfADigitalInput) {
    // code 3 (input 4 on), 2031-03-04 10:20:30.457, relative address 17
    const auto reply = Frame(EventReply(3, {0x31, 0x03, 0x04, 0x10, 0x20, 0x30, 0x45, 0x07}, 17));
    const TsLumoxEvent event(reply, kLumox2c);
    EXPECT_EQ(3, event.GetCode());
    // Input addresses count from 1, so code 3 is input 4.
    EXPECT_EQ(4, event.GetAddress());
    EXPECT_TRUE(event.GetState());
    EXPECT_EQ(17, event.GetRelAddr());
    ASSERT_TRUE(event.HasTime());
    // The milliseconds span two BCD bytes: 0x45 holds the hundreds and tens, 0x07 the units,
    // together 457.
    EXPECT_EQ(time_from_string("2031-03-04 10:20:30.457"), event.GetTime());
    EXPECT_EQ("TS", event.TypeName());
    EXPECT_EQ("ADDR(4) EVT_CODE(3) TIME(2031-Mar-04 10:20:30.457000) REL_ADDR(17)", event.RecordLine());
}

TEST(LumoxEvents, ImpossibleDatesAndRunningHours) {
    // 30 February: the record stays, without a valid time.
    const TsLumoxEvent february(Frame(EventReply(40, {0x31, 0x02, 0x30, 0x10, 0x00, 0x00, 0x00, 0x00}, 2)), kLumox2);
    EXPECT_EQ(40, february.GetCode());
    // In Lumox-2 the "off" codes begin at 24, so 40 - 24 + 1 = 17.
    EXPECT_EQ(17, february.GetAddress());
    EXPECT_FALSE(february.GetState());
    // HasTime tells that the record carries a time, not that the time is valid. A caller has to
    // test GetTime for not_a_date_time as well.
    ASSERT_TRUE(february.HasTime());
    EXPECT_TRUE(february.GetTime().is_not_a_date_time());
    EXPECT_EQ("ADDR(17) EVT_CODE(40) TIME(not-a-date-time) REL_ADDR(2)", february.RecordLine());
    // Hour 25 runs into 01:00 of the next day.
    const TsLumoxEvent late(Frame(EventReply(0, {0x31, 0x12, 0x31, 0x25, 0x00, 0x00, 0x00, 0x00}, 3)), kLumox2);
    // The hour is added to the date as a duration and not checked against 23: 31 December plus 25
    // hours.
    EXPECT_EQ(time_from_string("2032-01-01 01:00:00"), late.GetTime());
    // Month 13 and day 0 have no time either.
    for (Bytes bcd : {Bytes{0x31, 0x13, 0x01, 0, 0, 0, 0, 0}, Bytes{0x31, 0x01, 0x00, 0, 0, 0, 0, 0}}) {
        const TsLumoxEvent bad(Frame(EventReply(0, bcd, 3)), kLumox2);
        EXPECT_TRUE(bad.GetTime().is_not_a_date_time());
    }
}

// The rows sit on the edges of the code ranges. Lumox-2 has 24 "on" codes before the "off" codes,
// Lumox-2a and 2c have 32, so code 30 is input 7 off in one and input 31 on in the other. Command
// codes run from 65 (on) and from 83 (off) with addresses from 0; codes 192 to 194 are their own
// address.
TEST(LumoxEvents, CodesOfEachKind) {
    struct Case {
        uint8_t code;
        int subVersion;
        const char* kind;  // which kind accepts it, "" for none
        uint8_t address;
        // Compared for TS and TC rows; in the others the value is a filler.
        bool state;
    } cases[] = {
        {0, kLumox2, "TS", 1, true},      {23, kLumox2, "TS", 24, true},    {24, kLumox2, "TS", 1, false},
        {30, kLumox2, "TS", 7, false},    {30, kLumox2c, "TS", 31, true},   {31, kLumox2a, "TS", 32, true},
        {32, kLumox2a, "TS", 1, false},   {63, kLumox2c, "TS", 32, false},  {65, kLumox2, "TC", 0, true},
        {82, kLumox2, "TC", 17, true},    {83, kLumox2, "TC", 0, false},    {100, kLumox2, "TC", 17, false},
        {192, kLumox2, "NA", 192, true},  {194, kLumox2, "NA", 194, true},  {64, kLumox2, "", 0, false},
        {101, kLumox2, "", 0, false},     {195, kLumox2, "", 0, false},
    };
    const Bytes when = {0x31, 0x03, 0x04, 0x10, 0x20, 0x30, 0x00, 0x00};
    // Every record is offered to all three classes, so a code accepted by a second kind fails too.
    for (const Case& c : cases) {
        const auto reply = Frame(EventReply(c.code, when, 9));
        const std::string kind = c.kind;
        if (kind == "TS") {
            const TsLumoxEvent event(reply, c.subVersion);
            EXPECT_EQ(c.address, event.GetAddress()) << int(c.code);
            EXPECT_EQ(c.state, event.GetState()) << int(c.code);
        } else {
            EXPECT_THROW(TsLumoxEvent(reply, c.subVersion), std::runtime_error) << int(c.code);
        }
        if (kind == "TC") {
            const TcLumoxEvent event(reply);
            EXPECT_EQ(c.address, event.GetAddress()) << int(c.code);
            EXPECT_EQ(c.state, event.GetState()) << int(c.code);
        } else {
            // The braces matter: with parentheses the statement would declare a variable named
            // reply instead of building an event from the record.
            EXPECT_THROW(TcLumoxEvent{reply}, std::runtime_error) << int(c.code);
        }
        if (kind == "NA") {
            const OtherLumoxEvent event(reply);
            EXPECT_EQ(c.address, event.GetAddress()) << int(c.code);
        } else {
            EXPECT_THROW(OtherLumoxEvent{reply}, std::runtime_error) << int(c.code);
        }
    }
}

TEST(LumoxEvents, RefusalTextsAndTheEmptyRecord) {
    const auto reply = Frame(EventReply(64, {0x31, 0x03, 0x04, 0, 0, 0, 0, 0}, 9));
    try {
        TsLumoxEvent event(reply, kLumox2);
        // Reached if the constructor accepts the record; without it a missing exception would pass
        // unnoticed.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Event is not TS event. Event Code = 0x40", e.what());
    }
    try {
        TcLumoxEvent event(reply);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Event is not TC event. Event Code = 0x40", e.what());
    }
    try {
        OtherLumoxEvent event(reply);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Event is not Controller event. Event Code = 0x40", e.what());
    }
    // Code 255 is a record of every kind, without a time.
    const auto empty = Frame(EventReply(255, {0x31, 0x03, 0x04, 0, 0, 0, 0, 0}, 9));
    EXPECT_FALSE(TsLumoxEvent(empty, kLumox2c).HasTime());
    EXPECT_FALSE(TcLumoxEvent(empty).HasTime());
    EXPECT_FALSE(OtherLumoxEvent(empty).HasTime());
    // The address still follows the "off" rule, 255 - 32 + 1 = 224, and means no input. TIME(none)
    // differs from the not-a-date-time of an impossible date.
    EXPECT_EQ("ADDR(224) EVT_CODE(255) TIME(none) REL_ADDR(9)", TsLumoxEvent(empty, kLumox2c).RecordLine());
}

// The master hands a reply on without its checksum, as a window of the receive buffer.
TEST(LumoxEvents, DecodedFromAWindowWithoutTheChecksum) {
    Bytes bytes = {0x55};  // an acknowledge still in front
    Bytes reply = EventReply(2, {0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x09}, 200, 1);
    bytes.insert(bytes.end(), reply.begin(), reply.end());
    auto in = Frame(bytes);
    // Offset 1 skips the acknowledge, and 12 is the length of the reply without checksum. The
    // window is given a pointer to the buffer, so the buffer has to outlive it.
    const OffsetBuffer window(&in, 1, 12);
    const TsLumoxEvent event(window, kLumox2a);
    // The two-digit year counts from 2000: 0x99 is 2099, not 1999.
    EXPECT_EQ(time_from_string("2099-12-31 23:59:59.999"), event.GetTime());
    // 200 is above 127, so a relative address read as a signed byte would show here.
    EXPECT_EQ(200, event.GetRelAddr());
}
