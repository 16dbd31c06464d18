// Lumox objects and their access: what an object learns from its setup element, what it takes
// out of a reply, and how the controls of the digital outputs become command bytes.
#include <gtest/gtest.h>

#include "LumoxFixture.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Lumox;
using lumox::test::Bytes;
using lumox::test::LogCapture;
using lumox::test::LumoxObj;
using Gateway::Port::BufferTemplate;

namespace {

// Tests Lumox objects from setup element to value or command byte. A test hands type and number
// pairs to Make, then reaches the resulting objects through the lists that Access() returns.
// Inputs are checked by feeding them hand-built replies, outputs by queueing controls with
// DigitalCommand and calling SendControl. The function code passed to SendControl by reference
// carries the state of an exchange from one call to the next, so tests reset it to an inquiry code
// before a new exchange. CompleteCommands or AbortCommands then ends an exchange.
class LumoxObjectsTest : public lumox::test::LumoxFixture {
protected:
    // Fetched anew on each call, because a test may run Make several times and the lists then
    // belong to the latest setup. Make has to come first, since the pointer is dereferenced
    // unchecked.
    LumoxAccess& Access() { return *master->GetLumoxAccess(); }
};

// Uses at(), so an object that the setup failed to create ends the test with an exception instead
// of an invalid read.
template <class T>
const LumoxPoint& Point(const std::vector<T*>& list, std::size_t i) {
    return *list.at(i);
}

// Bytes are the station address, the function code and then the data, without a checksum. Data
// therefore starts at index 2. The capacity of 64 covers the longest reply used here, 34 bytes.
BufferTemplate<64> Reply(const Bytes& bytes) {
    BufferTemplate<64> reply;
    for (uint8_t b : bytes) reply.Push(b);
    return reply;
}

// Fills a point directly, so a test can combine an address, function and size without going
// through the setup rules.
LumoxPoint MakePoint(int32_t function, uint8_t address, int32_t size, int32_t type) {
    LumoxPoint point;
    point.mFunctionCode = function;
    point.mAddress = address;
    point.mSize = size;
    point.mDataType = type;
    return point;
}

}  // namespace

TEST_F(LumoxObjectsTest, WhatAnObjectLearnsFromItsSetup) {
    // The stored address differs from the setup number by type: DI keeps it, AI and CN subtract
    // one, DO adds one. AI "24" gives 23, AI "0" wraps to 255 in the byte, DI "256" becomes 0, and
    // DO "1" gives 2. The sub-version sets function and size: analog inputs use 144 with 24 data
    // bytes in 4 and 5, but 149 with 48 in 6; digital inputs have 32 bits in 4 and 40 in 5 and 6.
    struct Case {
        LumoxObj object;
        const char* subVersion;
        unsigned address;
        int function;
        int size;
        // Compared as a whole list, so an extra, missing or reordered message fails the case.
        std::vector<std::string> log;  // the object's messages, in order
    } cases[] = {
        {{"DI", "1", ""}, "6", 1, 198, 40, {}},
        {{"DI", "40", "<Fn>144</Fn>"}, "6", 40, 198, 40, {}},
        {{"DI", "41", ""}, "5", 41, 198, 40, {"ERROR LumoxObject: Address out of range Address: 41 Data Type: DI"}},
        {{"DI", "33", ""}, "4", 33, 198, 32, {"ERROR LumoxObject: Address out of range Address: 33 Data Type: DI"}},
        {{"DI", "256", ""}, "6", 0, 198, 40, {"ERROR LumoxObject: Address 0, does XML address elem exists: 0"}},
        {{"AI", "24", ""}, "4", 23, 144, 24, {}},
        {{"AI", "1", ""}, "6", 0, 149, 48, {}},
        {{"AI", "0", ""},
         "6",
         255,
         149,
         48,
         {"ERROR LumoxObject: Address 0, does XML address elem exists: 0",
          "ERROR LumoxObject: Address out of range Address: 255 Data Type: AI"}},
        {{"AI", "", ""},
         "5",
         255,
         144,
         24,
         {"ERROR LumoxObject: Address 0, does XML address elem exists: 1",
          "ERROR LumoxObject: Address out of range Address: 255 Data Type: AI"}},
        {{"CN", "1", ""}, "6", 0, 23, 32, {}},
        {{"CN", "9", ""}, "6", 8, 23, 32, {"ERROR LumoxObject: Address out of range Address: 8 Data Type: CN"}},
        {{"DO", "1", ""}, "6", 2, 231, 1, {}},
        {{"DO", "17", ""}, "6", 18, 231, 1, {}},
        {{"DO", "18", ""},
         "6",
         19,
         231,
         1,
         {"WARN LumoxObject: Address 18 of a digital output is above 17: every control of it is refused. Address: "
          "19 Data Type: DO"}},
        {{"DO", "25", ""}, "6", 26, 231, 1, {"ERROR LumoxObject: Address out of range Address: 26 Data Type: DO"}},
    };
    for (const Case& c : cases) {
        // Must exist before Make, because the messages under test are written while the object is
        // being set up.
        LogCapture log("test.lumox");
        Make({c.object}, std::string("SubVersion=\"") + c.subVersion + "\"");
        // Stays null for a type without a branch below; the assertion then stops the test before
        // the pointer is used.
        const LumoxPoint* point = nullptr;
        if (c.object.type == "DI") point = &Point(Access().GetDigitalInputs(), 0);
        if (c.object.type == "AI") point = &Point(Access().GetAnalogInputs(), 0);
        if (c.object.type == "CN") point = &Point(Access().GetCounters(), 0);
        if (c.object.type == "DO") point = &Point(Access().GetDigitalOutputs(), 0);
        ASSERT_NE(nullptr, point);
        const std::string name = c.object.type + " " + c.object.address + " sub-version " + c.subVersion;
        EXPECT_EQ(c.address, point->mAddress) << name;
        EXPECT_EQ(c.function, point->mFunctionCode) << name;
        EXPECT_EQ(c.size, point->mSize) << name;
        // Setup may log other lines too, so only those of the object itself are kept for the
        // comparison.
        std::vector<std::string> messages;
        for (const std::string& line : log.Lines())
            if (line.find("LumoxObject:") != std::string::npos) messages.push_back(line);
        EXPECT_EQ(c.log, messages) << name;
    }
}

TEST_F(LumoxObjectsTest, OtherTypesAndTheirContainers) {
    LogCapture log("test.lumox");
    // Mixes types that end differently: AO and DO_FN become objects of unknown type, TX and ST are
    // skipped, and DI is a normal input.
    Make({{"AO", "3", ""}, {"DO_FN", "5", ""}, {"TX", "1", ""}, {"ST", "2", ""}, {"DI", "4", ""}});
    ASSERT_EQ(1u, Access().GetAnalogOutputs().size());
    const LumoxPoint& ao = *Access().GetAnalogOutputs()[0];
    EXPECT_EQ(kUnknownType, ao.mDataType);
    EXPECT_EQ(0, ao.mFunctionCode);
    EXPECT_EQ(3, ao.mAddress);
    // One message each from AO and DO_FN; the same holds for the next count.
    EXPECT_EQ(2u, log.Count("LumoxObject: Unable to determine type of object from XML. Function code unknown."));
    EXPECT_EQ(2u, log.Count("LumoxObject: Data type unknown"));
    // "DO_FN" is a digital output with data type 0 and its number unchanged.
    ASSERT_EQ(1u, Access().GetDigitalOutputs().size());
    EXPECT_EQ(kUnknownType, Access().GetDigitalOutputs()[0]->mDataType);
    EXPECT_EQ(5, Access().GetDigitalOutputs()[0]->mAddress);
    // "TX" and "ST" give no object.
    EXPECT_EQ(1u, Access().GetDigitalInputs().size());
    // Five elements less the two skipped ones leaves AO, DO_FN and DI.
    EXPECT_EQ(3u, Access().GetObjects().size());
    // Outputs add nothing to the rotation.
    EXPECT_EQ((std::deque<uint32_t>{198, 0, 1}), master->GetPollList());

    // Unlike TX and ST, an unrecognised type stops the whole setup, even though a valid element
    // precedes it.
    EXPECT_THROW(Make({{"DI", "1", ""}, {"XY", "2", ""}}), std::runtime_error);
}

TEST_F(LumoxObjectsTest, ValuesTakenOutOfReplies) {
    auto logger = log4cxx::Logger::getLogger("test.lumox.read");
    // Analog points of function 149 are two bytes, low byte first, read as a signed 13-bit number
    // and multiplied by 8. FF 0F is 4095 and gives 32760; 00 10 is -4096 and gives -32768. The top
    // three bits are ignored, so FF FF and FF 1F both give -8. Counters are unsigned 32-bit, low
    // byte first: 10 27 00 00 is 10000. Digital inputs are inverted: a set bit reads 1 (off), a
    // clear bit 2 (on).
    struct Case {
        const char* name;
        LumoxPoint point;
        Bytes reply;
        // With kUnreportedInputs only inputs in the last data byte give a value: 33 and up of 40,
        // or 25 and up of 32. Lower ones yield None even though their bits are in the reply.
        TsEventSwitch sw;
        // None means that no value was taken: the address lies outside the reply, the point has no
        // function, or the switch excludes the input.
        LumoxReading::Kind kind;
        double value;
    } cases[] = {
        {"8-bit 0", MakePoint(144, 0, 24, kAi), {0, 144, 0}, kAllInputs, LumoxReading::Analog, 0},
        {"8-bit raw 1 reads 0", MakePoint(144, 0, 24, kAi), {0, 144, 1}, kAllInputs, LumoxReading::Analog, 0},
        {"8-bit 2", MakePoint(144, 0, 24, kAi), {0, 144, 2}, kAllInputs, LumoxReading::Analog, 2},
        {"8-bit 255", MakePoint(144, 1, 24, kAi), {0, 144, 7, 255}, kAllInputs, LumoxReading::Analog, 255},
        {"12-bit FF 0F", MakePoint(149, 0, 48, kAi), {0, 149, 0xFF, 0x0F}, kAllInputs, LumoxReading::Analog, 32760},
        {"12-bit 00 10", MakePoint(149, 0, 48, kAi), {0, 149, 0x00, 0x10}, kAllInputs, LumoxReading::Analog, -32768},
        {"12-bit FF 1F", MakePoint(149, 0, 48, kAi), {0, 149, 0xFF, 0x1F}, kAllInputs, LumoxReading::Analog, -8},
        {"12-bit FF FF", MakePoint(149, 1, 48, kAi), {0, 149, 0, 0, 0xFF, 0xFF}, kAllInputs, LumoxReading::Analog, -8},
        {"counter 1", MakePoint(23, 0, 32, kCn), {0, 23, 0x01, 0x00, 0x00, 0x80}, kAllInputs, LumoxReading::Counter,
         2147483649.0},
        {"counter 2", MakePoint(23, 1, 32, kCn), {0, 23, 9, 9, 9, 9, 0x10, 0x27, 0, 0}, kAllInputs,
         LumoxReading::Counter, 10000},
        {"DI 1 set is off", MakePoint(198, 1, 40, kDi), {0, 198, 0x01, 0, 0, 0, 0}, kAllInputs,
         LumoxReading::Digital, 1},
        {"DI 1 clear is on", MakePoint(198, 1, 40, kDi), {0, 198, 0xFE, 0, 0, 0, 0}, kAllInputs,
         LumoxReading::Digital, 2},
        {"DI 9", MakePoint(198, 9, 40, kDi), {0, 198, 0, 0x01, 0, 0, 0}, kAllInputs, LumoxReading::Digital, 1},
        {"DI 40", MakePoint(198, 40, 40, kDi), {0, 198, 0, 0, 0, 0, 0x80}, kAllInputs, LumoxReading::Digital, 1},
        {"DI 32 of 40, events", MakePoint(198, 32, 40, kDi), {0, 198, 0, 0, 0, 0, 0}, kUnreportedInputs,
         LumoxReading::None, 0},
        {"DI 33 of 40, events", MakePoint(198, 33, 40, kDi), {0, 198, 0, 0, 0, 0, 1}, kUnreportedInputs,
         LumoxReading::Digital, 1},
        {"DI 25 of 32, events", MakePoint(198, 25, 32, kDi), {0, 198, 0, 0, 0, 0}, kUnreportedInputs,
         LumoxReading::Digital, 2},
        {"DI 24 of 32, events", MakePoint(198, 24, 32, kDi), {0, 198, 0, 0, 0, 0}, kUnreportedInputs,
         LumoxReading::None, 0},
        {"AI 255 outside", MakePoint(149, 255, 48, kAi), {0, 149, 0, 0}, kAllInputs, LumoxReading::None, 0},
        {"reply too short", MakePoint(149, 3, 48, kAi), {0, 149, 0, 0}, kAllInputs, LumoxReading::None, 0},
        {"no function", MakePoint(0, 3, 0, kUnknownType), {0, 149, 0, 0}, kAllInputs, LumoxReading::None, 0},
    };
    for (const Case& c : cases) {
        const auto reply = Reply(c.reply);
        const LumoxReading reading = ReadPoint(c.point, reply, c.sw, logger);
        EXPECT_EQ(c.kind, reading.kind) << c.name;
        // A reading of kind None also falls through to the analog member, so those cases check
        // that it stays 0.
        const double value = reading.kind == LumoxReading::Digital   ? reading.digital
                             : reading.kind == LumoxReading::Counter ? reading.counter
                                                                     : reading.analog;
        EXPECT_DOUBLE_EQ(c.value, value) << c.name;
    }
}

TEST_F(LumoxObjectsTest, WarningsForObjectsOutsideTheirReply) {
    LogCapture log("test.lumox");
    // The stored addresses become 255, 41 and 8, each just outside or far beyond what its reply
    // holds.
    Make({{"AI", "0", ""}, {"DI", "41", ""}, {"CN", "9", ""}}, "SubVersion=\"4\"");
    // Drops the range errors already logged during setup, so the counts below cover only the Read
    // calls.
    log.Clear();
    // Two header bytes plus 24 data bytes. This reply and the two below have full length, so the
    // warnings come from the address and not from a truncated reply.
    const auto tm = Reply(Bytes(26, 0));
    Access().GetAnalogInputs()[0]->Read(tm, kAllInputs);
    const auto ts = Reply({0, 198, 0, 0, 0, 0});
    Access().GetDigitalInputs()[0]->Read(ts, kAllInputs);
    const auto em = Reply(Bytes(34, 0));
    Access().GetCounters()[0]->Read(em, kAllInputs);
    EXPECT_EQ(1u, log.Count("WARN LUMOX_TM_INQUIRY_8B: Address out of boundaries Address: 255 Data Type: AI"));
    EXPECT_EQ(1u, log.Count("WARN Address out of boundaries Address: 41 Data Type: DI"));
    EXPECT_EQ(1u, log.Count("WARN Address out of boundaries Address: 8 Data Type: CN"));
    // Value names join the type with the position in the Make list, not the setup number; DI is
    // second and so is DI_1.
    EXPECT_TRUE(Values("AI_0").empty());
    EXPECT_TRUE(Values("DI_1").empty());
    // An object inside its reply passes its value on with the gateway's time.
    Make({{"AI", "2", ""}});
    // Number 2 is stored as address 1, so its data is the second pair, 10 00. That is 16, and
    // times 8 gives 128.
    BufferTemplate<64> reply;
    for (uint8_t b : Bytes{0, 149, 0, 0, 0x10, 0x00}) reply.Push(b);
    Access().GetAnalogInputs()[0]->Read(reply, kAllInputs);
    EXPECT_EQ((std::vector<double>{128}), Values("AI_0"));
    EXPECT_EQ(now, Times("AI_0").at(0));
}

TEST_F(LumoxObjectsTest, EchoVerification) {
    LogCapture log("test.lumox");
    Make({{"DO", "2", ""}});
    LumoxDigitalOutput& output = *Access().GetDigitalOutputs()[0];
    // Set by hand in place of SendControl: 0x80 for on plus the stored address 3.
    output.mCommandByte = 0x83;
    output.mCommandState = TC_COMMAND;
    output.VerifyTcCmdAnswer(Reply({0, 231, 0x83}));
    EXPECT_FALSE(output.mAnswerFailed);
    // Wrong in both function and data byte. Both checks run, so one reply produces two messages.
    output.VerifyTcCmdAnswer(Reply({0, 47, 0x03}));
    EXPECT_TRUE(output.mAnswerFailed);
    EXPECT_EQ(1u, log.Count("ERROR Address: 3 Data Type: DO Cmd answer verification failed: Data byte does nto match"));
    EXPECT_EQ(1u, log.Count("ERROR Address: 3 Data Type: DO Cmd answer verification failed: Fn byte does not match"));
}

// --- controls --------------------------------------------------------------------------------------

TEST_F(LumoxObjectsTest, ASelectIsConfirmedAtOnceAndTheOperateIsServed) {
    Make({{"DO", "2", ""}});
    // The select and the operate are queued as two separate controls, and each SendControl call
    // handles one of them.
    DigitalCommand("DO_0", 2, true);
    DigitalCommand("DO_0", 2);
    LumoxFunctionCodes function = TS_INQUIRY;
    EXPECT_EQ(0, Access().SendControl(function));  // the select
    EXPECT_EQ((std::vector<std::string>{"select OK"}), Responses("DO_0"));
    EXPECT_EQ(TS_INQUIRY, function);
    // The select went no further than its confirmation and left the function code alone; the
    // operate now turns it into TC_COMMAND.
    EXPECT_EQ(0x83, Access().SendControl(function));
    EXPECT_EQ(TC_COMMAND, function);
    EXPECT_EQ(1u, buffers.at("DO_0_buf")->GetQueueSize());  // stays until its echo is verified
}

TEST_F(LumoxObjectsTest, TheCommandedStateComesFromTheControl) {
    Make({{"DO", "4", ""}});
    // The output's own value says on; the control asks for off, then on.
    *Access().GetDigitalOutputs()[0]->GetValueHolder() =
        boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2), 0, now);
    DigitalCommand("DO_0", 1);
    LumoxFunctionCodes function = TS_INQUIRY;
    // Off is the bare stored address, 4 + 1 = 0x05; on adds 0x80 and gives 0x85 below.
    EXPECT_EQ(0x05, Access().SendControl(function));
    // The echo is verified: the execute carries the same byte.
    EXPECT_EQ(0x05, Access().SendControl(function));
    // The function code still held TC_COMMAND from the previous call, which is what moves the
    // exchange on to its execute.
    EXPECT_EQ(TC_CONFORMATION, function);
    EXPECT_EQ((std::vector<std::string>{"exec OK"}), Responses("DO_0"));  // no termination before its ACK
    Access().CompleteCommands();
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK"}), Responses("DO_0"));
    // Without this reset the next control would not start from an inquiry, as a new exchange does.
    function = TS_INQUIRY;
    DigitalCommand("DO_0", 2);
    EXPECT_EQ(0x85, Access().SendControl(function));
}

TEST_F(LumoxObjectsTest, AnExecuteFollowsOnlyAVerifiedEchoOfTheSameControl) {
    Make({{"DO", "1", ""}});
    DigitalCommand("DO_0", 2);
    LumoxFunctionCodes function = EM_INQUIRY;
    EXPECT_EQ(0x82, Access().SendControl(function));
    // Asked again from the rotation (no echo came): TC_COMMAND again, never TC_CONFORMATION.
    function = TS_INQUIRY;
    EXPECT_EQ(0x82, Access().SendControl(function));
    EXPECT_EQ(TC_COMMAND, function);
    // A failed echo: refused with a negative confirmation.
    Access().GetDigitalOutputs()[0]->mAnswerFailed = true;
    // The incoming code is TC_COMMAND again, but the failed flag turns the execute into a refusal:
    // 0 is returned and the control leaves the queue.
    EXPECT_EQ(0, Access().SendControl(function));
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_0"));
    EXPECT_TRUE(buffers.at("DO_0_buf")->IsEmpty());
}

TEST_F(LumoxObjectsTest, AbortedExchangesAreAnsweredNegatively) {
    Make({{"DO", "1", ""}, {"DO", "2", ""}});
    DigitalCommand("DO_0", 2);
    DigitalCommand("DO_1", 2);
    LumoxFunctionCodes function = TS_INQUIRY;
    EXPECT_EQ(0x82, Access().SendControl(function));
    // Aborting before the execute refuses the control itself, so there is one negative
    // confirmation and no termination.
    Access().AbortCommands();  // no echo
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_0"));
    EXPECT_TRUE(buffers.at("DO_0_buf")->IsEmpty());
    function = TS_INQUIRY;
    EXPECT_EQ(0x83, Access().SendControl(function));
    EXPECT_EQ(0x83, Access().SendControl(function));
    // Here the execute was already confirmed with "exec OK", so the failure can only be reported
    // in the termination.
    Access().AbortCommands();  // no acknowledge of the execute
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done NACK"}), Responses("DO_1"));
    EXPECT_EQ(0, Access().GetDigitalOutputs()[1]->mCommandState);
}

TEST_F(LumoxObjectsTest, OutputsAreServedInOrderOnePairAtATime) {
    Make({{"DO", "1", ""}, {"DO", "2", ""}, {"DO_FN", "7", ""}});
    // Queued before the controls of DO_0 on purpose: service follows the order of the outputs, not
    // the order in which controls arrive.
    DigitalCommand("DO_1", 2);
    DigitalCommand("DO_0", 2);
    DigitalCommand("DO_0", 1);
    DigitalCommand("DO_FN_2", 2);
    std::vector<int> bytes;
    LumoxFunctionCodes function = TS_INQUIRY;
    // Eight calls send a byte; the other four leave room for calls that return 0 while the scan
    // moves between outputs.
    for (int i = 0; i < 12; ++i) {
        const uint8_t byte = Access().SendControl(function);
        if (byte == 0) {
            function = TS_INQUIRY;
            continue;
        }
        bytes.push_back(byte);
        // Stands in for the outstation's acknowledge of the execute. After TC_COMMAND the code is
        // left as it is, so that the next call sends the execute.
        if (function == TC_CONFORMATION) {
            Access().CompleteCommands();
            function = TS_INQUIRY;
        }
    }
    // Each pair is TC_COMMAND and TC_CONFORMATION with one byte; the first output keeps the
    // cursor until both its controls are done; "DO_FN" sends its number as it stands.
    EXPECT_EQ((std::vector<int>{0x82, 0x82, 0x02, 0x02, 0x83, 0x83, 0x87, 0x87}), bytes);
}

TEST_F(LumoxObjectsTest, OutputsAboveSeventeenAreRefused) {
    LogCapture log("test.lumox");
    Make({{"DO", "18", ""}});
    DigitalCommand("DO_0", 2);
    LumoxFunctionCodes function = TS_INQUIRY;
    // The setup accepts number 18 with a warning; the refusal comes only when its control is about
    // to be sent.
    EXPECT_EQ(0, Access().SendControl(function));
    EXPECT_EQ((std::vector<std::string>{"exec NACK"}), Responses("DO_0"));
    EXPECT_EQ(1u, log.Count("ERROR Do Address is out of bounds: 19"));
    // Nothing pending: the scan ends at the last output; the next call only starts it over.
    EXPECT_EQ(0, Access().SendControl(function));
    EXPECT_EQ(nullptr, Access().CursorOutput());
    DigitalCommand("DO_0", 2);
    // This call restarts the scan and leaves the control queued; the second call refuses it. Both
    // return 0, so only the queue size tells them apart.
    EXPECT_EQ(0, Access().SendControl(function));
    EXPECT_EQ(1u, buffers.at("DO_0_buf")->GetQueueSize());
    EXPECT_EQ(0, Access().SendControl(function));
    EXPECT_TRUE(buffers.at("DO_0_buf")->IsEmpty());
}
