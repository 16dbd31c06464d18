// Protocol-to-core records: the byte image of each as its setters fill it, read back by its
// decoder, and each put into a stack's OutputEvents and dispatched by the polling channel to the
// protocol's object. Also the retranslation payloads' texts.
#include <sstream>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "StackFixture.h"
#include "database/Bitmask.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"
#include "protocol/ProtocolError.h"

using namespace boost::posix_time;
using boost::gregorian::date;
using Gateway::Value::Bitmask;
using lumox::test::StackFixture;
using protocol::Bytes;

namespace {

// size zero bytes with the given bytes written at their offsets.
Bytes Image(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> parts) {
    // Unlisted bytes stay zero, so an expected image also pins down padding and unused fields.
    // Offsets are not checked: each part must end inside size. Image(8, {{4, {3}}}) is 0 0 0 0 3 0
    // 0 0.
    Bytes b(size, 0);
    for (const auto& [at, bytes] : parts) std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    return b;
}

// The date and time fields all have different values, so a swapped or shifted field shows up in
// the comparison.
const ptime kEventTime(date(2024, 3, 5), hours(6) + minutes(7) + seconds(8) + milliseconds(9));
// The 10-byte time tag of kEventTime: year 2024 LE, month, day, hour, minute, second, spare, ms LE.
const Bytes kTag = {0xE8, 0x07, 3, 5, 6, 7, 8, 0, 9, 0};
const Bytes kHalf = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};  // 0.5 as a little-endian double

// The code is not part of the image, so the byte comparison does not check it; it becomes the
// queue event's code when DispatchTest sends the image. make is a plain function pointer, so its
// lambda cannot capture and builds a fresh record at each call.
struct ImageCase {
    const char* name;
    uint32_t code;
    Bytes (*make)();
    Bytes expected;
};

// In each expected image the first four bytes are zero and wider fields are little-endian. Case
// looks entries up by code, so a code may appear only once.
const ImageCase kImages[] = {
    {"protocol initialized", 5000, [] { return protToCore::SEventProtocolInitialized{}.Encode(); }, Image(4, {})},
    {"port disconnect", 61,
     [] {
         protToCore::SEventPortDisconnect r;
         r.portIndex = 3;
         return r.Encode();
     },
     Image(8, {{4, {3}}})},
    {"acknowledge", 51,
     [] {
         // 0x0102 comes out as 2, 1, which shows the byte order. The id is at offset 4 and the
         // kind at 8; the two polls below have the kind first.
         protToCore::SEventAcknowledge r;
         r.objectId = 0x0102;
         r.objectKind = protToCore::DigitalOutputKind;
         return r.Encode();
     },
     Image(12, {{4, {2, 1}}, {8, {3}}})},
    {"poll input status", 200,
     [] {
         protToCore::SEventPollInputStatus r;
         r.objectKind = protToCore::AnalogInputKind;
         r.objectId = 9;
         return r.Encode();
     },
     Image(12, {{4, {1}}, {8, {9}}})},
    {"poll events", 300,
     [] {
         protToCore::SEventPollEvents r;
         r.eventKind = protToCore::CounterInputKind;
         r.maxEvents = 15;
         return r.Encode();
     },
     Image(12, {{4, {2}}, {8, {15}}})},
    {"time sync", 101,
     [] {
         protToCore::SEventTimesync r;
         r.time = kEventTime;
         return r.Encode();
     },
     [] {
         // The expected time is the number of microseconds since 1970, at offset 8. The case sets
         // nothing but the time, yet 22 is expected at offset 16, so the record supplies that byte
         // itself.
         const auto us = static_cast<uint64_t>((kEventTime - ptime(date(1970, 1, 1))).total_microseconds());
         Bytes b(24, 0);
         protocol::PutLe64(b.data() + 8, us);
         b[16] = 22;
         return b;
     }()},
    {"command", 500,
     [] {
         // 0x6E splits into 0x02 for state 2, 0x0C for select and activation, and 0x60 for
         // qualifier 3.
         protToCore::SEventDigitalOutputCommand r;
         r.objectId = 4;
         r.state = 2;
         r.select = true;
         r.activation = true;
         r.qualifier = 3;
         return r.Encode();
     },
     Image(12, {{4, {4}}, {8, {0x6E}}})},
    {"command response", 501,
     [] {
         protToCore::SEventDigitalOutputResponse r;
         r.index = 4;
         r.state = 1;
         r.negative = true;
         r.termination = true;
         r.activation = true;
         return r.Encode();
     },
     Image(12, {{4, {4}}, {8, {0x39}}})},
    {"digital input: state on, spontaneous", 6000,
     [] {
         // 0x22 is state 2 in the low bits plus 0x20 for the one flag that is true.
         protToCore::SEventDigitalInput r;
         r.Set(7, 2, false, false, false, true, false);
         return r.Encode();
     },
     Image(12, {{4, {7}}, {8, {0x22}}})},
    {"analog input", 6001,
     [] {
         // 0.5f is exact in binary, so widening it to the record's double gives kHalf without
         // rounding. The four true flags make 0x53: 0x01, 0x02, 0x10 and 0x40.
         protToCore::SEventAnalogInput r;
         r.Set(7, true, true, 0.5f, false, false, true, false, true);
         return r.Encode();
     },
     Image(24, {{4, {7}}, {8, kHalf}, {16, {0x53}}})},
    {"counter input: every flag", 6002,
     [] {
         protToCore::SEventCounterInput r;
         r.Set(7, -2, true, true, true, true, true, true);
         return r.Encode();
     },
     Image(16, {{4, {7}}, {8, {0xFE, 0xFF, 0xFF, 0xFF}}, {12, {0x3F}}})},
    {"digital input with time", 10000,
     [] {
         // The event's fields sit 4 bytes further on than in the untimed record: id at 8, status
         // at 12. State 1 and three flags give 0x55. The summer-time and invalid-time bytes are at
         // 16 and 30, on either side of the tag.
         protToCore::SEventDigitalInputWithTimetag r;
         r.Set(7, 1, true, false, true, false, true);
         r.SetTime(kEventTime, true);
         r.timeInvalid = true;
         return r.Encode();
     },
     Image(32, {{8, {7}}, {12, {0x55}}, {16, {1}}, {20, kTag}, {30, {1}}})},
    {"analog input with time", 10001,
     [] {
         // The shift against the untimed record is 8 here, not 4, which keeps the double on a
         // multiple of 8: offset 16 instead of 12. Summer time and invalid time are both off, so
         // only the tag follows the status.
         protToCore::SEventAnalogInputWithTimetag r;
         r.Set(7, false, false, 0.5f, true, true, false, true, false);
         r.SetTime(kEventTime, false);
         return r.Encode();
     },
     Image(48, {{12, {7}}, {16, kHalf}, {24, {0x2C}}, {32, kTag}})},
    {"counter input with time", 10002,
     [] {
         // The second and sixth flags give 0x08 and 0x20. Counted in argument order the second
         // would be 0x02, so a counter's status bits do not follow the order of Set's parameters.
         protToCore::SEventCounterInputWithTimetag r;
         r.Set(7, 0x01020304, false, true, false, false, false, true);
         r.SetTime(kEventTime, true);
         r.timeInvalid = true;
         return r.Encode();
     },
     Image(36, {{8, {7}}, {12, {4, 3, 2, 1}}, {16, {0x28}}, {20, kTag}, {30, {1}}, {32, {1}}})},
};

TEST(ProtocolToCoreRecords, ByteImagesAndCodes) {
    for (const ImageCase& c : kImages) {
        EXPECT_EQ(c.make(), c.expected) << c.name;
    }
}

TEST(ProtocolToCoreRecords, DecodersReadWhatTheSettersWrote) {
    protToCore::SEventCounterInputWithTimetag counter;
    counter.Set(7, -5, true, false, true, false, true, false);
    counter.SetTime(kEventTime, true);
    const Bytes image = counter.Encode();
    // The fields are compared one by one so that a failure names the culprit; encoding the decoded
    // record again catches whatever the single checks leave out.
    const auto back = protToCore::SEventCounterInputWithTimetag::Decode(image.data(), image.size());
    EXPECT_EQ(back.event.objectId, 7u);
    EXPECT_EQ(back.event.value, -5);
    EXPECT_EQ(back.event.StatusWord(), counter.event.StatusWord());
    EXPECT_EQ(protocol::TimeTagToPtime(back.time), kEventTime);
    EXPECT_EQ(back.summerTime, 1);
    EXPECT_EQ(back.Encode(), image);

    protToCore::SEventAnalogInput analog;
    analog.Set(3, false, true, 1.25f, true, false, false, true, false);
    const Bytes a = analog.Encode();
    EXPECT_EQ(protToCore::SEventAnalogInput::Decode(a.data(), a.size()).Encode(), a);
    // The full record has 24 bytes, with the status at offset 16. The first 16 hold the complete
    // id and value, but a cut record is refused as a whole.
    EXPECT_THROW(protToCore::SEventAnalogInput::Decode(a.data(), 16), protocol::RecordSizeError);

    protToCore::SEventDigitalOutputCommand command;
    command.qualifier = 7;  // not a qualifier of command: written as 0
    // The qualifier has only the two bits of 0x60. Cutting 7 down to them would give 3, a
    // different qualifier that the peer would obey, hence 0.
    EXPECT_EQ(command.Encode()[8] & 0x60, 0);
}

// A 104 master whose four objects have the id 7, fed through its stack's OutputEvents.
class DispatchTest : public StackFixture {
protected:
    void SetUp() override {
        StackFixture::SetUp();
        // An unbalanced 101 controlled station: without class polls its cycles leave the records
        // to the test.
        Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
        CProtocolIec& p = Make();
        p.SetId("iec104m");
        p.ConfigureProtocolNode();
        p.Register();
        auto* access = p.GetProtocolAccess();
        // The indexes have to match the ids in kImages: 7 for the inputs and the counter, 4 for
        // the command and its response.
        access->GetDigitalInputs().at(0)->SetIndex(7);
        access->GetAnalogInputs().at(0)->SetIndex(7);
        access->GetCounters().at(0)->SetIndex(7);
        access->GetDigitalOutputs().at(0)->SetIndex(4);
        protocol = &p;
        stack = &StackOf(p);
        stack->GetInputEvents().Clear();  // the station's own refresh request at its start
        channel->CancelTask();  // the test runs the cycles
    }

    // Queues the image of a case under its code and runs one channel cycle.
    void Dispatch(const ImageCase& c) {
        const Bytes image = c.make();
        stack->GetOutputEvents().Push(CEventQueue::CEvent(static_cast<int32_t>(c.code), image));
        // A default error_code means no error. Calling the cycle directly lets the test check its
        // effects at once. The empty queue afterwards proves only that the record was consumed,
        // not that an object took it: the poll of id 9 is consumed too.
        channel->ChannelMain(boost::system::error_code());
        EXPECT_EQ(stack->GetOutputEvents().Size(), 0u) << c.name;
    }
    template <class Record>
    void DispatchRecord(const Record& record) {
        stack->GetOutputEvents().PushRecord(record);
        channel->ChannelMain(boost::system::error_code());
        EXPECT_EQ(stack->GetOutputEvents().Size(), 0u) << Record::Code;
    }
    const ImageCase& Case(uint32_t code) {
        for (const ImageCase& c : kImages)
            if (c.code == code) return c;
        throw std::logic_error("no case");
    }
    std::vector<boost::shared_ptr<Gateway::Value::EventInterface>>& Events(const std::string& object) {
        // The vector is the sink's own and is not cleared between dispatches, so a second record
        // for the same object makes the size 2. at throws for an unknown object name.
        return sinks.at(object + "_filter")->events;
    }

    CProtocolIec* protocol = nullptr;
    CIecStack* stack = nullptr;
};

TEST_F(DispatchTest, ValueRecordsReachTheirInputObjects) {
    Dispatch(Case(6000));
    ASSERT_EQ(Events("di0").size(), 1u);
    EXPECT_EQ(Events("di0").back()->GetUnsigned(), 2u);
    EXPECT_FALSE(Events("di0").back()->GetBits().Test(Bitmask::Invalid));

    Dispatch(Case(10000));
    // Codes 6000 and 10000 end at the same object; the timed record also carries its tag's time
    // into the event.
    ASSERT_EQ(Events("di0").size(), 2u);
    const auto di = Events("di0").back();
    EXPECT_EQ(di->GetUnsigned(), 1u);
    EXPECT_EQ(di->GetTime(), kEventTime);
    EXPECT_TRUE(di->GetBits().Test(Bitmask::NotTopical));
    EXPECT_EQ(di->GetSource(), 1);  // the summer-time byte

    Dispatch(Case(6001));
    ASSERT_EQ(Events("ai0").size(), 1u);
    EXPECT_EQ(Events("ai0").back()->GetDouble(), 0.5);
    EXPECT_TRUE(Events("ai0").back()->GetBits().Test(Bitmask::Overflow));
    EXPECT_TRUE(Events("ai0").back()->GetBits().Test(Bitmask::Invalid));

    Dispatch(Case(10001));
    ASSERT_EQ(Events("ai0").size(), 2u);
    EXPECT_EQ(Events("ai0").back()->GetTime(), kEventTime);
    EXPECT_TRUE(Events("ai0").back()->GetBits().Test(Bitmask::Step_Pos_Transient));

    Dispatch(Case(6002));
    ASSERT_EQ(Events("cn0").size(), 1u);
    EXPECT_EQ(Events("cn0").back()->GetInt(), -2);
    EXPECT_TRUE(Events("cn0").back()->GetBits().Test(Bitmask::Invalid));

    Dispatch(Case(10002));
    ASSERT_EQ(Events("cn0").size(), 2u);
    EXPECT_EQ(Events("cn0").back()->GetInt(), 0x01020304);
    EXPECT_EQ(Events("cn0").back()->GetTime(), kEventTime);
}

TEST_F(DispatchTest, CommandRecordsReachTheOutputObject) {
    // A command of the peer goes to the output's control.
    Dispatch(Case(500));
    // State 2 and the select flag packed into 0x6E arrive as the value 2 and the Select_Command
    // bit.
    ASSERT_EQ(Events("do0").size(), 1u);
    EXPECT_EQ(Events("do0").back()->GetUnsigned(), 2u);
    EXPECT_TRUE(Events("do0").back()->GetBits().Test(Bitmask::Select_Command));

    // The core's own command to the outstation: taken over (51, kind 3), then terminated (501).
    auto* buffer = buffers.at("do0_buf");
    // The command stays in the buffer through the whole exchange. An acknowledgement of the wrong
    // kind changes nothing, the right kind marks it but leaves it at the front, and the response
    // 501 removes it, even though that response is negative.
    buffer->Push(boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2u), 0u,
                                                                          kEventTime));
    protToCore::SEventAcknowledge ack;
    ack.objectId = 4;
    ack.objectKind = protToCore::CounterInputKind;  // the core takes over only commands
    DispatchRecord(ack);
    ASSERT_FALSE(buffer->IsEmpty());
    EXPECT_FALSE(buffer->Front()->IsAcknowledged());
    ack.objectKind = protToCore::DigitalOutputKind;
    DispatchRecord(ack);
    ASSERT_FALSE(buffer->IsEmpty());
    EXPECT_TRUE(buffer->Front()->IsAcknowledged());
    Dispatch(Case(501));
    EXPECT_TRUE(buffer->IsEmpty());
}

TEST_F(DispatchTest, InitialisationTimeSyncAndStatusPolls) {
    Dispatch(Case(5000));
    EXPECT_TRUE(protocol->IsInitialized());

    Dispatch(Case(101));
    EXPECT_TRUE(gateway.synced.empty());  // this protocol takes no time from its peer
    // ConfigureProtocolNode has to run again for the new setting to count. Before that, the time
    // record is consumed without effect.
    device.GetChild("Protocol").AddChild("TimeSync").SetAttribute("isEnabled", "true");
    protocol->ConfigureProtocolNode();
    Dispatch(Case(101));
    ASSERT_EQ(gateway.synced.size(), 1u);
    EXPECT_EQ(gateway.synced[0], kEventTime);

    // A status poll of AI 9 finds no object; of AI 7 the answer lands in InputEvents.
    Dispatch(Case(200));
    EXPECT_EQ(stack->GetInputEvents().Size(), 0u);
    protToCore::SEventPollInputStatus poll;
    // The digital input, the analog input and the counter all have the id 7, so the kind decides
    // which of them is polled.
    poll.objectKind = protToCore::DigitalInputKind;
    poll.objectId = 7;
    Dispatch(Case(6000));  // gives DI 7 a value
    DispatchRecord(poll);
    CEventQueue::CEvent answer;
    ASSERT_TRUE(stack->GetInputEvents().Front(answer));
    EXPECT_EQ(answer.GetCode(), 600);
    EXPECT_EQ(protocol::GetLe32(answer.GetData() + 4), 7u);

    // An event poll hands the buffered events of DI 7 over, with their time.
    stack->GetInputEvents().Clear();
    // InputEvents was emptied first, so that Front shows the answer to this poll and not the
    // earlier one with code 600.
    buffers.at("di0_buf")->Push(boost::make_shared<Gateway::Value::DigitalInputEvent>(1u, 0u, kEventTime));
    protToCore::SEventPollEvents events;
    events.eventKind = protToCore::DigitalInputKind;
    events.maxEvents = 15;
    DispatchRecord(events);
    ASSERT_TRUE(stack->GetInputEvents().Front(answer));
    EXPECT_EQ(answer.GetCode(), 1100);
    // The id is at offset 8 here but at 4 in the status answer above, the same difference as
    // between the timed and the untimed digital input in kImages.
    EXPECT_EQ(protocol::GetLe32(answer.GetData() + 8), 7u);
}

TEST(RetranslationPayloads, TextsAndTypes) {
    auto text = [](const Retranslation2::Data& d) {
        std::ostringstream out;
        d.Print(out);
        return out.str();
    };
    EXPECT_EQ(text(Retranslation2::ResetCommand(1)), "Reset command: 1");
    EXPECT_EQ(text(Retranslation2::ReadSetup<2>(0, 128)), "Read setup type: 2 index: 0 count: 128");
    Retranslation2::SetupDataTemplate<5> block(20);
    for (uint8_t b : {1, 2, 3, 4}) block.AppendByte(b);
    // The count is the number of bytes appended, and 20 is the index given to the constructor.
    EXPECT_EQ(text(block), "SetupDataTemplate type: 5 index: 20 count: 4");
    Retranslation2::IoModuleSetupDataTemplate<8> values;
    values.Set(10, 0x0201);
    // Setting index 10 again replaces its value, so the count stays 1 and 0x0403 remains.
    values.Set(10, 0x0403);
    EXPECT_EQ(text(values), "IoModuleSetupData type: 8 count: 1");
    EXPECT_EQ(values.Values().at(10), 0x0403);

    // A braced list would have to copy its unique_ptr elements, which they do not allow; filling
    // the vector in a lambda called on the spot still lets it be const.
    const std::vector<std::unique_ptr<Retranslation2::Data>> all = [] {
        std::vector<std::unique_ptr<Retranslation2::Data>> v;
        v.push_back(std::make_unique<Retranslation2::ResetCommand>(2));
        v.push_back(std::make_unique<Retranslation2::ReadSetup<2>>(0, 1));
        v.push_back(std::make_unique<Retranslation2::ReadSetup<3>>(0, 1));
        v.push_back(std::make_unique<Retranslation2::SetupDataTemplate<4>>(0));
        v.push_back(std::make_unique<Retranslation2::SetupDataTemplate<5>>(0));
        v.push_back(std::make_unique<Retranslation2::SetupDataTemplate<6>>(0));
        v.push_back(std::make_unique<Retranslation2::IoModuleSetupDataTemplate<7>>());
        v.push_back(std::make_unique<Retranslation2::IoModuleSetupDataTemplate<8>>());
        v.push_back(std::make_unique<Retranslation2::ReadSetup<9>>(0, 1));
        v.push_back(std::make_unique<Retranslation2::SetupDataTemplate<10>>(0));
        return v;
    }();
    // Element n - 1 must have type n, so the order of the push_back calls matters. The 2 given to
    // ResetCommand is its command, not its type, which is 1.
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(all[n - 1]->GetType(), n);
}

}  // namespace
