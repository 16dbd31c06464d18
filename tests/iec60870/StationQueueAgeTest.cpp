// Measured values that wait in a controlled station's queues: held behind a full window of the
// 104 link (or until the controlling station asks for class 2 on the 101 line), an untimed value
// that a newer one of its object has overtaken meanwhile goes out not topical; a timed value
// keeps its time tag and quality, and a fresh or still current value goes out good. What the 104
// station sends again on a new connection (the frames the lost one did not acknowledge) goes
// out not topical when it is an untimed measured value.
#include <cstring>

#include <gtest/gtest.h>

#include "StationFixture.h"
#include "iec60870/CIec101BalDataLayer.h"
#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"
#include "database/Events.h"
#include "protocol/Clock.h"

using namespace lumox::test;

namespace {

enum class ENewer { None, Queued, Buffered };

struct SAgeCase {
    const char* name;
    bool timed;
    bool invalid;
    int heldMs;
    ENewer newer;
    uint8_t type;           // of the ASDU that carries the held value
    uint8_t heldQuality;    // QDS of the held value
    uint8_t newerQuality;   // QDS of the newer value when it is queued behind it
};

// clang-format off
const SAgeCase kAgeCases[] = {
    {"untimed, held 9 s, newer value queued",        false, false, 9000, ENewer::Queued,   13, 0x40, 0x00},
    {"untimed, held 9 s, newer value in the buffer", false, false, 9000, ENewer::Buffered, 13, 0x40, 0x00},
    {"untimed, held 9 s, still the current value",   false, false, 9000, ENewer::None,     13, 0x00, 0x00},
    {"untimed, held 0.7 s, newer value queued",      false, false,  700, ENewer::Queued,   13, 0x40, 0x00},
    {"untimed, held 0.3 s, newer value queued",      false, false,  300, ENewer::Queued,   13, 0x00, 0x00},
    {"timed, held 9 s, newer value queued",          true,  false, 9000, ENewer::Queued,   36, 0x00, 0x00},
    {"untimed invalid, held 9 s, newer value queued", false, true, 9000, ENewer::Queued,   13, 0x80, 0x00},
};
// clang-format on

coreToProt::SEventAnalogInput Level(uint32_t id, float value, bool invalid) {
    coreToProt::SEventAnalogInput r;
    r.index = id;
    r.value = value;
    r.iv = invalid;
    return r;
}

coreToProt::SEventAnalogInputWithTimetag TimedLevel(uint32_t id, float value, const bpt::ptime& utc) {
    coreToProt::SEventAnalogInputWithTimetag r;
    r.event = Level(id, value, false);
    protocol::TimeTagFromPtime(utc, r.time);
    r.source = 0;
    return r;
}

class StationQueueAgeTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }
    void PutHeld(CIecStack& stack, const SAgeCase& c, float value) {
        if (c.timed) {
            Put(stack, TimedLevel(ai, value, now));
        } else {
            Put(stack, Level(ai, value, c.invalid));
        }
    }
    // A newer value of the same kind, queued behind it.
    void PutNewer(CIecStack& stack, const SAgeCase& c, float value) {
        if (c.timed) {
            Put(stack, TimedLevel(ai, value, now));
        } else {
            Put(stack, Level(ai, value, false));
        }
    }
    // A newer value of the level that the core has not handed to the station yet.
    void BufferNewer(CProtocol& protocol, float value) {
        auto* object = protocol.GetProtocolAccess()->GetAnalogInputs().at(0);
        ASSERT_NE(object->GetBuffer(), nullptr);
        object->GetBuffer()->Push(Gateway::Value::MakeAnalogEvent(value, 0x200, now));
    }

    bpt::ptime now = bpt::time_from_string("2025-01-15 10:00:00");
};

// QDS of the object of an ASDU of short floats that carries the value: the octet after it.
int Quality(const Asdu& asdu, float value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    for (std::size_t i = 0; i + 4 < asdu.size(); ++i) {
        if (std::memcmp(asdu.data() + i, bytes, 4) == 0) return asdu[i + 4];
    }
    return -1;
}

TEST_F(StationQueueAgeTest, ValuesHeldBehindAFullWindowAreNotSentAsGoodOnceOvertaken) {
    bool first = true;
    for (int round = 0; round < 3; ++round) {
        for (const SAgeCase& c : kAgeCases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            if (!first) {
                TearDown();
                SetUp();
            }
            first = false;
            protocol::SetClock([this] { return now; });
            received = acknowledged = 0;
            asdus.clear();
            CIecStack& stack = Station104();
            CProtocol& protocol = *protocols.back();
            Drain(stack);
            // k (12) I-frames out, none acknowledged.
            for (uint8_t i = 0; i < 12; ++i) {
                Put(stack, DigitalAt(di, static_cast<uint8_t>(1 + i % 2), "2025-01-15 09:00:00"));
                Exchange(stack);
            }
            ASSERT_EQ(asdus.size(), 12u);
            PutHeld(stack, c, 10.0f);
            if (c.newer == ENewer::Queued) PutNewer(stack, c, 11.0f);
            for (int i = 0; i < 5; ++i) Exchange(stack);
            EXPECT_EQ(asdus.size(), 12u) << "the window is full";
            EXPECT_TRUE(Layer(stack).SendData().IsEmpty()) << "no ASDU of measured values waits for the window";
            now += bpt::milliseconds(c.heldMs);
            if (c.newer == ENewer::Buffered) BufferNewer(protocol, 12.0f);
            // The centre acknowledges on t2: the window opens.
            AcknowledgingExchange(stack);
            Collect(stack, 13);
            const Asdu& asdu = asdus[12];
            ASSERT_GE(asdu.size(), 7u);
            EXPECT_EQ(asdu[0], c.type);
            const std::size_t length = c.timed ? 2 + 5 + 7 : 2 + 5;
            const std::size_t objects = asdu[1] & 0x7F;
            ASSERT_EQ(asdu.size(), 6 + objects * length);
            EXPECT_EQ(Quality(asdu, 10.0f), c.heldQuality);
            if (c.timed) {
                // CP56Time2a of the record's time in CET: 11:00:00.000 (+ the held ms of earlier cases).
                const protocol::STimeTag tag = TimedLevel(ai, 0, now - bpt::milliseconds(c.heldMs)).time;
                const bpt::ptime sent = protocol::TimeTagToPtime(tag);
                const uint32_t ms = static_cast<uint32_t>(sent.time_of_day().seconds()) * 1000 +
                                    static_cast<uint32_t>(sent.time_of_day().fractional_seconds() / 1000);
                EXPECT_EQ(asdu[6 + 7] | (asdu[6 + 8] << 8), static_cast<int>(ms)) << "its own time tag";
                EXPECT_EQ(asdu[6 + 9] & 0x3F, sent.time_of_day().minutes());
                EXPECT_EQ(asdu[6 + 10] & 0x1F, sent.time_of_day().hours() + 1);
            }
            if (c.newer == ENewer::Queued) {
                ASSERT_EQ(objects, 2u) << "both values go out, in their order";
                EXPECT_EQ(Quality(asdu, 11.0f), c.newerQuality);
            } else {
                EXPECT_EQ(objects, 1u);
            }
        }
    }
}

// The unbalanced line: values wait for the controlling station's class 2 request.
TEST_F(StationQueueAgeTest, ValuesWaitingForAClassRequestAreNotSentAsGoodOnceOvertaken) {
    bool first = true;
    for (const SAgeCase& c : kAgeCases) {
        if (c.newer == ENewer::Buffered || c.timed) continue;
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        protocol::SetClock([this] { return now; });
        Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
        CProtocolIec& p = Registered(Make());
        CIecStack& stack = StackOf(p);
        ai = p.GetProtocolAccess()->GetAnalogInputs().at(0)->GetIndex();
        Configure(stack, 11, ai, 200, 1, 20);
        Drain(stack);
        PutHeld(stack, c, 10.0f);
        if (c.newer == ENewer::Queued) PutNewer(stack, c, 11.0f);
        now += bpt::milliseconds(c.heldMs);
        CIecStationLayer& layer = Layer(stack);
        Asdu asdu;
        for (int i = 0; i < 10 && asdu.empty(); ++i) {
            if (layer.IsData(2)) layer.RequestData(2);
            asdu = Sent(stack);
        }
        ASSERT_FALSE(asdu.empty());
        EXPECT_EQ(asdu[0], c.type);
        EXPECT_EQ(Quality(asdu, 10.0f), c.heldQuality);
        if (c.newer == ENewer::Queued) {
            ASSERT_EQ(asdu[1] & 0x7F, 2);
            EXPECT_EQ(Quality(asdu, 11.0f), c.newerQuality);
        }
    }
}

// The balanced line: the station sends its own values to its peer as the link takes them.
TEST_F(StationQueueAgeTest, TheBalancedStationSendsNoOvertakenValueAsGood) {
    bool first = true;
    for (const SAgeCase& c : kAgeCases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        protocol::SetClock([this] { return now; });
        setup = std::make_unique<CSetupProtocol>(P::PROTOCOL_IEC101_B, 1, true, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, pollingTimeoutMs, 30, 15, 10, 20, 8,
                                             12, false));
        CIecStack& stack = Built(Registered(Make("p")));
        CProtocol& protocol = *protocols.back();
        // Its own level served at IOA 2000 as a short float.
        Configure(stack, 11, ai, 2000, 1, 20);
        Sent(stack);
        Put(stack, coreToProt::SEventGatewayInitialized{});
        ASSERT_EQ(Sent(stack).at(0), 70);
        Drain(stack);
        PutHeld(stack, c, 10.0f);
        if (c.newer == ENewer::Queued) PutNewer(stack, c, 11.0f);
        now += bpt::milliseconds(c.heldMs);
        if (c.newer == ENewer::Buffered) BufferNewer(protocol, 12.0f);
        const Asdu asdu = Sent(stack);
        ASSERT_FALSE(asdu.empty());
        EXPECT_EQ(asdu[0], c.type);
        EXPECT_EQ(Quality(asdu, 10.0f), c.heldQuality);
        if (c.newer == ENewer::Queued) {
            ASSERT_EQ(asdu[1] & 0x7F, 2);
            EXPECT_EQ(Quality(asdu, 11.0f), c.newerQuality);
        }
    }
}

// The centre's connection ends with frames it did not acknowledge, and it connects again: the
// station sends them again with the new connection's numbers, first, each untimed measured value
// not topical (whatever its format), a timed one and a state as they were; nothing of them is
// left out, and a value the station makes after the reconnection goes out good.
TEST_F(StationQueueAgeTest, ValuesSentAgainOnANewConnectionAreNotSentAsGood) {
    struct Kind {
        const char* name;
        uint32_t format;  // of the analog input (0 normalised, 1 short float, 3 scaled); a state else
        bool timed;
        bool state;
        uint8_t type;
    };
    const Kind kinds[] = {
        {"short float", 1, false, false, 13}, {"normalised", 0, false, false, 9}, {"scaled", 3, false, false, 11},
        {"short float with time tag", 1, true, false, 36}, {"single point with time tag", 1, true, true, 30},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", round " + std::to_string(round));
            TearDown();
            SetUp();
            protocol::SetClock([this] { return now; });
            connectionPort = true;
            CIecStack& stack = Station104(kind.format);
            auto& protocol = static_cast<CProtocolIec&>(*protocols.back());
            Drain(stack);
            const auto connect = [&] {
                port->SetConnected(true);
                protocol.NotePortConnection(0, port->StartConnection());
                uFrames.clear();
                asdus.clear();
                received = acknowledged = 0;
                Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
                EXPECT_EQ(uFrames, std::vector<uint8_t>{0x0B});
            };
            connect();
            // Three values, each in a frame of its own, none acknowledged.
            for (uint8_t i = 0; i < 3; ++i) {
                if (kind.state) {
                    Put(stack, DigitalAt(di, static_cast<uint8_t>(1 + i % 2), "2025-01-15 09:00:00"));
                } else if (kind.timed) {
                    Put(stack, TimedLevel(ai, 10.0f + i, now));
                } else {
                    Put(stack, Level(ai, 10.0f + i, false));
                }
                for (int k = 0; k < 3; ++k) Exchange(stack);
            }
            ASSERT_EQ(asdus.size(), 3u);
            const std::vector<Asdu> sent = asdus;
            for (const Asdu& asdu : sent) ASSERT_EQ(asdu[0], kind.type);
            // The centre is gone for longer than t1, and comes back.
            port->SetConnected(false);
            now += bpt::seconds(40);
            for (int k = 0; k < 3; ++k) Exchange(stack, {}, false);
            connect();
            for (int k = 0; k < 5; ++k) AcknowledgingExchange(stack);
            ASSERT_EQ(asdus.size(), 3u) << "each frame again, once";
            for (std::size_t i = 0; i < sent.size(); ++i) {
                Asdu expected = sent[i];
                const std::size_t quality = expected.size() - (kind.timed ? 8 : 1);
                if (!kind.timed) expected[quality] |= 0x40;
                EXPECT_EQ(asdus[i], expected) << "frame " << i;
            }
            // A value made now is current.
            asdus.clear();
            if (!kind.state && !kind.timed) {
                Put(stack, Level(ai, 20.0f, false));
                Collect(stack, 1);
                EXPECT_EQ(asdus.at(0).back() & 0xC0, 0) << "a value made on the new connection";
            }
        }
    }
}

}  // namespace
