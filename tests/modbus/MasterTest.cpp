// The Modbus master against a scripted device: configuration, read planning, decoding,
// exception responses, time-outs, output commands and analog output batching.
#include <gtest/gtest.h>

#include "MasterFixture.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::HexText;
using lumox::test::LogCapture;
using lumox::test::Obj;

namespace {

struct Request {
    int functionCode;
    uint32_t offset;
    uint32_t quantity;
    bool operator==(const Request& o) const {
        return functionCode == o.functionCode && offset == o.offset && quantity == o.quantity;
    }
};

std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "FC" << r.functionCode << " @" << r.offset << " x" << r.quantity;
}

class MasterTest : public lumox::test::MasterFixture<> {
protected:
    // A zero-filled answer of the right size to a read request.
    static Bytes ZeroAnswer(const Bytes& request) {
        const uint32_t quantity = (request[3] << 8) | request[4];
        const uint32_t bytes = request[0] <= 2 ? (quantity + 7) / 8 : 2 * quantity;
        Bytes answer = {request[0], static_cast<uint8_t>(bytes)};
        answer.resize(2 + bytes, 0);
        return answer;
    }
    // The read requests of whole poll cycles: every request is answered with zeros.
    std::vector<Request> Plan(std::size_t count) {
        std::vector<Request> plan;
        while (plan.size() < count) {
            Bytes request = NextRequest();
            if (request.empty()) break;
            plan.push_back({request[0], static_cast<uint32_t>((request[1] << 8) | request[2]),
                            static_cast<uint32_t>((request[3] << 8) | request[4])});
            Answer(ZeroAnswer(request));
        }
        return plan;
    }
};

std::vector<Obj> Inputs(const char* type, std::initializer_list<const char*> addresses, const char* subType = "") {
    std::vector<Obj> objects;
    for (const char* a : addresses) objects.push_back({type, a, subType, "", ""});
    return objects;
}

}  // namespace

// --- configuration -------------------------------------------------------------------------------

TEST_F(MasterTest, FramingChoiceAndBatchSettings) {
    struct Case {
        std::string type;
        std::string comment;
        bool rtu;
        uint32_t window;
        AoBatchMode mode;
        const char* log;
    } cases[] = {
        {"subType=\"TCP\"", "", false, 3333, AoBatchMode::Fill, "Using MODBUS TCP"},
        {"subType=\"RTU\"", "", true, 3333, AoBatchMode::Fill, "Using MODBUS RTU"},
        {"subType=\"rtu\"", "", false, 3333, AoBatchMode::Fill, "Using MODBUS TCP"},
        {"", "", true, 3333, AoBatchMode::Fill, "Using MODBUS RTU"},  // a port that is not TCP/IP
        {"aoBatchWindowMs=\"0\"", "", true, 3333, AoBatchMode::Fill, "Invalid aoBatchWindowMs='0' in XML; using 3333"},
        {"aoBatchWindowMs=\"\"", "", true, 3333, AoBatchMode::Fill, "Invalid aoBatchWindowMs='' in XML; using 3333"},
        {"aoBatchWindowMs=\"12ms\"", "", true, 3333, AoBatchMode::Fill, "Invalid aoBatchWindowMs='12ms'"},
        {"aoBatchWindowMs=\"500\"", "", true, 500, AoBatchMode::Fill, "(source: Type@aoBatchWindowMs, default 3333 ms)"},
        {"aoBatchWindowMs=\"500\"", "AOBatchWindowMs = 750; other=1", true, 750, AoBatchMode::Fill,
         "AO batch window: 750 ms (source: Channel@comment, default 3333 ms)"},
        {"aoBatchMode=\"NACK\"", "", true, 3333, AoBatchMode::Nack, "AO batch mode: nack (source: Type@aoBatchMode)"},
        {"aoBatchMode=\"off\"", "", true, 3333, AoBatchMode::Off, "AO batch enabled: false"},
        {"aoBatchMode=\"bulk\"", "aobatchmode=single", true, 3333, AoBatchMode::Single,
         "Invalid aoBatchMode='bulk' in XML; using fill"},
    };
    for (const auto& c : cases) {
        LogCapture log("test.mb");
        auto& m = Make({}, c.type, c.comment);
        EXPECT_EQ(m.IsRtu(), c.rtu) << c.type;
        EXPECT_EQ(m.GetAoBatchWindowMs(), c.window) << c.type << c.comment;
        EXPECT_EQ(m.GetAoBatchMode(), c.mode) << c.type << c.comment;
        EXPECT_EQ(log.Count(c.log), 1u) << c.log;
        EXPECT_FALSE(m.RemovesObjectsOnMissingError());
    }
}

TEST_F(MasterTest, SettingsAndPollBudget) {
    LogCapture log("test.mb");
    auto& m = Make(Inputs("DI", {"10001", "10002", "10005"}));
    EXPECT_EQ(m.GetPollItemCount(), 3u);
    EXPECT_EQ(m.GetMaxSequentialPolls(), 3u);  // clamped to the poll items
    EXPECT_EQ(m.GetIdleMs(), 20000u);  // seconds, as the setting's name says
    EXPECT_EQ(log.Count("Idle time on timeout (seconds): 20"), 1u);
    EXPECT_EQ(m.GetUnitAddress(), 1u);
    EXPECT_EQ(m.GetProtocolIdString(), "Modbus M 1");
}

TEST_F(MasterTest, AddressesAndCoilCountsFromTheSetup) {
    LogCapture log("test.mb");
    auto& m = Make({{"DI", "40000", "", "", ""},
                    {"DI", "40001", "", "", ""},
                    {"DO", "17", "", "pump _do_fn15=2000", ""},
                    {"DO", "18", "", "valve _do_fn15=1968", ""}},
                   "subType=\"TCP\" rmObjectsOnMissingError=\"true\"");
    EXPECT_TRUE(m.RemovesObjectsOnMissingError());
    EXPECT_EQ(log.Count("Bad object address, ignoring object. ADDR(40000)"), 1u);
    EXPECT_EQ(m.GetPollItemCount(), 1u);
    EXPECT_EQ(log.Count("DO _do_fn15=2000 refused: at most 1968 coils per write. ADDR(17)"), 1u);
    EXPECT_EQ(log.Count("DO found _do_fn15=1968"), 1u);
}

// --- read planning -------------------------------------------------------------------------------

TEST_F(MasterTest, ReadPlans) {
    struct Case {
        const char* name;
        std::vector<Obj> objects;
        unsigned subVersion;
        std::vector<Request> plan;
    } cases[] = {
        {"DIs with a gap", Inputs("DI", {"10001", "10002", "10003", "10005"}), 0, {{2, 0, 3}, {2, 4, 1}}},
        {"coils", Inputs("DI", {"17", "18"}), 0, {{1, 16, 2}}},
        {"AIs of two widths",
         {{"AI", "40001", "Int32", "", ""}, {"AI", "40003", "Int32", "", ""}, {"AI", "40005", "Int16", "", ""}},
         0,
         {{3, 0, 4}, {3, 4, 1}}},
        {"input register of a Satec device", Inputs("AI", {"100"}, "Int16"), 10, {{4, 100, 1}}},
        {"input registers", Inputs("AI", {"30001", "30002"}, "UINT16"), 0, {{4, 0, 2}}},
        {"single bits of registers",
         {{"DI", "40010", "", "", "bitIndex=\"1\""},
          {"DI", "40011", "", "", "bitIndex=\"2\""},
          {"DI", "40013", "", "", "bitIndex=\"16\""}},
         0,
         {{3, 9, 2}, {3, 12, 1}}},
    };
    for (auto& c : cases) {
        Make(c.objects, "subType=\"TCP\"", "", c.subVersion);
        EXPECT_EQ(Plan(c.plan.size()), c.plan) << c.name;
        // The next cycle starts with the same request.
        EXPECT_EQ(Plan(1).at(0), c.plan.at(0)) << c.name;
    }
}

TEST_F(MasterTest, LongRunsStayWithinModbusLimits) {
    std::vector<Obj> many;
    for (int i = 0; i < 2100; ++i) many.push_back({"DI", std::to_string(10001 + i), "", "", ""});
    Make(many);
    EXPECT_EQ(Plan(2), (std::vector<Request>{{2, 0, 2000}, {2, 2000, 100}}));

    std::vector<Obj> floats;
    for (int i = 0; i < 70; ++i) floats.push_back({"AI", std::to_string(40001 + 2 * i), "FP B", "", ""});
    Make(floats);
    EXPECT_EQ(Plan(2), (std::vector<Request>{{3, 0, 124}, {3, 124, 16}}));
}

// The protocol is initialised once a whole poll round is read: its last answer, not its first
// request.
TEST_F(MasterTest, TheProtocolIsInitializedOnceItsFirstRoundIsRead) {
    auto& m = Make(Inputs("DI", {"10001"}));
    EXPECT_FALSE(m.IsInitialized());
    Bytes request = NextRequest();
    EXPECT_FALSE(m.IsInitialized());
    EXPECT_EQ(HexText(request), "02 00 00 00 01");
    Answer({0x02, 0x01, 0x01});
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    EXPECT_TRUE(m.IsInitialized());
}

// A unit that takes over resets the initialisation: the master polls a whole round again from
// its first request, wherever the round stood, and reports itself initialized once that round
// is read, however often that happens.
TEST_F(MasterTest, AResetInitializationEndsAgainWithTheNextWholeRound) {
    auto& m = Make(Inputs("DI", {"10001", "10003"}));
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer({0x02, 0x01, 0x01});
    EXPECT_EQ(HexText(NextRequest()), "02 00 02 00 01");
    Answer({0x02, 0x01, 0x01});
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    ASSERT_TRUE(m.IsInitialized());
    Answer({0x02, 0x01, 0x01});
    for (int round = 0; round < 2; ++round) {
        // The reset comes in the middle of a round: the second input's request is next.
        static_cast<CProtocol&>(m).ResetInitialized();
        EXPECT_FALSE(m.IsInitialized()) << round;
        EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01") << round;
        EXPECT_FALSE(m.IsInitialized()) << round;
        Answer({0x02, 0x01, 0x01});
        EXPECT_EQ(HexText(NextRequest()), "02 00 02 00 01") << round;
        EXPECT_FALSE(m.IsInitialized()) << round;
        Answer({0x02, 0x01, 0x01});
        EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01") << round;
        EXPECT_TRUE(m.IsInitialized()) << round;
        Answer({0x02, 0x01, 0x01});
    }
}

TEST_F(MasterTest, NothingToPollMeansNothingIsSent) {
    auto& m = Make({});
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
        results.push_back(m.Process());
        Advance(1);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_TRUE(line.Sent().empty());
    EXPECT_FALSE(m.IsInitialized());
}

// --- decoding ------------------------------------------------------------------------------------

TEST_F(MasterTest, BitsArriveWithoutPadding) {
    std::vector<Obj> coils;
    for (int i = 1; i <= 12; ++i) coils.push_back({"DI", std::to_string(i), "", "", ""});
    coils.erase(coils.begin() + 10);  // coil 11 is not polled: requests of 10 and 1
    Make(coils);
    Bytes request = NextRequest();
    ASSERT_EQ(HexText(request), "01 00 00 00 0A");
    Answer(Hex("01 02 FF FF"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Values("DI_" + std::to_string(i)), std::vector<double>{2}) << i;
    EXPECT_TRUE(Values("DI_10").empty());
}

TEST_F(MasterTest, RegistersArriveInTheirEncodings) {
    Make({{"AI", "40001", "Int32", "", ""},
          {"AI", "40003", "Int32", "", ""},
          {"AI", "40011", "FP BB", "", ""},
          {"AI", "40013", "FP L", "", ""},
          {"AI", "40015", "IT", "", ""},
          {"AI", "40017", "UINT", "", ""},
          {"AI", "40021", "FP64 B", "", ""}});
    Bytes request = NextRequest();
    ASSERT_EQ(HexText(request), "03 00 00 00 04");
    Answer(Hex("03 08 00 00 01 00 01 00 00 01"));
    EXPECT_EQ(Values("AI_0"), std::vector<double>{256});
    EXPECT_EQ(Values("AI_1"), std::vector<double>{16777217});
    request = NextRequest();
    ASSERT_EQ(HexText(request), "03 00 0A 00 08");
    Answer(Hex("03 10 00 00 3F 80 00 00 80 3F FF FE FF FF FF FF FF FF"));
    EXPECT_EQ(Values("AI_2"), std::vector<double>{1.0});
    EXPECT_EQ(Values("AI_3"), std::vector<double>{1.0});
    EXPECT_EQ(Values("AI_4"), std::vector<double>{-2});
    EXPECT_EQ(Values("AI_5"), std::vector<double>{4294967295.0});
    request = NextRequest();
    ASSERT_EQ(HexText(request), "03 00 14 00 04");
    Answer(Hex("03 08 3F F0 00 00 00 00 00 00"));
    EXPECT_EQ(Values("AI_6"), std::vector<double>{1.0});
}

TEST_F(MasterTest, Mc7x0AndSingleBitInputs) {
    Make({{"AI", "40001", "Int32", "mc7x0_t6_ai", ""},
          {"DI", "40010", "", "", "bitIndex=\"1\""},
          {"DI", "40010", "", "", "bitIndex=\"0\""},
          {"DI", "40010", "", "", "bitIndex=\"16\""}});
    Bytes request = NextRequest();
    ASSERT_EQ(HexText(request), "03 00 09 00 01");
    Answer(Hex("03 02 80 01"));
    EXPECT_EQ(Values("DI_1"), std::vector<double>{2});
    EXPECT_EQ(Values("DI_2"), std::vector<double>{1});
    EXPECT_EQ(Values("DI_3"), std::vector<double>{2});
    request = NextRequest();
    ASSERT_EQ(HexText(request), "03 00 00 00 02");
    Answer(Hex("03 04 FE FF FF FF"));
    ASSERT_EQ(Values("AI_0").size(), 1u);
    EXPECT_NEAR(Values("AI_0")[0], -0.01, 1e-6);
}

struct MisfitCase {
    const char* name;
    std::string answer;
};

// An answer whose byte count does not fit the request is refused whole: no value of it is
// taken, it is counted, and the exchange counts as failed (as a time-out does), so that only
// valid answers keep the device counted as connected.
TEST_F(MasterTest, AnswersThatDoNotFitTheRequestAreRefusedAndCountAsNone) {
    std::string zeros = "03 FA";
    for (int i = 0; i < 250; ++i) zeros += " 00";
    const MisfitCase cases[] = {
        {"byte count promises more than the frame holds", "03 06 00 07"},
        {"byte count short of the quantity", "03 04 00 07 00 08"},
        {"more bytes than asked", "03 08 00 07 00 08 00 09 00 0A"},
        {"250 zero bytes", zeros},
        {"another function code", "04 06 00 07 00 08 00 09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("test.mb");
        const auto refused = MetricsRegistry::Get("modbus_master_answers_refused_total");
        Make(Inputs("AI", {"40001", "40002", "40003"}, "Int16"));
        ASSERT_EQ(HexText(NextRequest()), "03 00 00 00 03");
        EXPECT_EQ(Answer(Hex(c.answer)), CProtocol::Failure);
        for (const char* id : {"AI_0", "AI_1", "AI_2"}) EXPECT_TRUE(Values(id).empty()) << id;
        EXPECT_EQ(MetricsRegistry::Get("modbus_master_answers_refused_total"), refused + 1);
        EXPECT_EQ(log.Count("WARN Answer does not fit the request."), 1u);
        EXPECT_EQ(log.Count("ERROR"), 0u);
        // the next exchange goes on as usual
        ASSERT_EQ(HexText(NextRequest()), "03 00 00 00 03");
        EXPECT_NE(Answer(Hex("03 06 00 07 00 08 00 09")), CProtocol::Failure);
        EXPECT_EQ(Values("AI_2"), std::vector<double>{9});
    }
    // Bits as well: three inputs take one byte.
    Make(Inputs("DI", {"10001", "10002", "10003"}));
    ASSERT_EQ(HexText(NextRequest()), "02 00 00 00 03");
    EXPECT_EQ(Answer(Hex("02 02 07 00")), CProtocol::Failure);
    EXPECT_TRUE(Values("DI_0").empty());
}

// --- exceptions and time-outs --------------------------------------------------------------------

TEST_F(MasterTest, ExceptionTwoRemovesTheObjectOnlyWhenAsked) {
    {
        LogCapture log("test.mb");
        auto& m = Make(Inputs("AI", {"40001", "40009"}, "Int16"));
        NextRequest();
        Answer(Hex("83 02"));
        // Told once (the device's answer), the object stays polled.
        EXPECT_EQ(log.Count("WARN Modbus M 1: the device answered FN(3) read holding registers at 40001 (offset 0, "
                            "count 1) with exception 2 (Wrong starting address!); the same answer again is counted"),
                  1u);
        EXPECT_EQ(m.GetPollItemCount(), 2u);
    }
    LogCapture log("test.mb");
    const auto removed = MetricsRegistry::Get("modbus_master_objects_removed_from_polling_total");
    const auto exceptions = MetricsRegistry::Get("modbus_master_app_exceptions_total");
    auto& m = Make(Inputs("AI", {"40001", "40009"}, "Int16"), "subType=\"TCP\" rmObjectsOnMissingError=\"1\"");
    NextRequest();
    Answer(Hex("83 02"));
    EXPECT_EQ(log.Count("WARN Modbus M 1: the device answered FN(3) read holding registers at 40001 (offset 0, "
                        "count 1) with exception 2 (Wrong starting address!); no longer polled"),
              1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
    EXPECT_EQ(m.GetPollItemCount(), 1u);
    EXPECT_EQ(MetricsRegistry::Get("modbus_master_objects_removed_from_polling_total"), removed + 1);
    EXPECT_EQ(MetricsRegistry::Get("modbus_master_app_exceptions_total"), exceptions + 1);
    EXPECT_EQ(m.GetMaxSequentialPolls(), 1u);
    EXPECT_EQ(Plan(2), (std::vector<Request>{{3, 8, 1}, {3, 8, 1}}));
    NextRequest();
    Answer(Hex("83 04"));
    EXPECT_EQ(log.Count("at 40009 (offset 8, count 1) with exception 4 (Failed to read registers!)"), 1u);
}

// An object removed on exception 2, wherever it lies in the poll cycle, leaves the poll going on
// with the next object and the cycle with the others, in their order.
TEST_F(MasterTest, ARemovedObjectLeavesThePollOnTheNextOne) {
    struct Case {
        const char* name;
        std::size_t refused;  // the request, counted from the first, answered with exception 2
        std::vector<Request> then;
    } cases[] = {
        {"first", 0, {{3, 8, 1}, {3, 16, 1}, {3, 8, 1}, {3, 16, 1}}},
        {"middle", 1, {{3, 16, 1}, {3, 0, 1}, {3, 16, 1}, {3, 0, 1}}},
        {"last", 2, {{3, 0, 1}, {3, 8, 1}, {3, 0, 1}, {3, 8, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("test.mb");
        auto& m = Make(Inputs("AI", {"40001", "40009", "40017"}, "Int16"), "subType=\"TCP\" rmObjectsOnMissingError=\"1\"");
        for (std::size_t i = 0; i < c.refused; ++i) Answer(ZeroAnswer(NextRequest()));
        NextRequest();
        Answer(Hex("83 02"));
        EXPECT_EQ(m.GetPollItemCount(), 2u);
        EXPECT_EQ(Plan(4), c.then);
    }
}

// After a response time-out on a serial line (RTU) the next request waits for the quiet line:
// what arrives meanwhile is dropped, and the request goes out once the line has been quiet for a
// response time-out. A Modbus TCP answer carries its request's transaction identifier: the next
// request goes out at once, and the late answer of the one before is not taken.
TEST_F(MasterTest, ATimeoutReturnsFailureAndTheNextRequestWaitsForTheQuietLineOnASerialLine) {
    using boost::posix_time::milliseconds;
    auto& m = Make(Inputs("DI", {"10001"}));
    NextRequest();
    const uint16_t timedOut = lastTransaction;
    Advance(400);
    EXPECT_EQ(m.Process(), CProtocol::Nothing);
    Advance(101);
    line.Receive(Hex("00"));
    EXPECT_EQ(m.Process(), CProtocol::Failure);
    EXPECT_TRUE(line.in.IsEmpty());
    EXPECT_FALSE(m.IsIdle());
    const auto timedOutAt = now;
    Bytes request = NextRequest(10);
    EXPECT_EQ(HexText(request), "02 00 00 00 01");
    EXPECT_LE(now - timedOutAt, milliseconds(10));
    const uint16_t next = lastTransaction;
    lastTransaction = timedOut;
    Answer(Hex("02 01 01"));
    EXPECT_TRUE(Values("DI_0").empty());
    lastTransaction = next;
    Answer(Hex("02 01 00"));
    for (int i = 0; i < 20 && Values("DI_0").empty(); ++i) m.Process();
    EXPECT_EQ(Values("DI_0"), std::vector<double>{1});

    auto& rtu = Make(Inputs("DI", {"10001"}), "subType=\"RTU\"");
    Bytes sent;
    for (int i = 0; i < 10 && sent.empty(); ++i, Advance(1)) {
        rtu.Process();
        sent = line.Sent();
    }
    EXPECT_EQ(HexText(Bytes(sent.begin(), sent.begin() + 6)), "01 02 00 00 00 01");
    Advance(501);
    EXPECT_EQ(rtu.Process(), CProtocol::Failure);
    EXPECT_TRUE(rtu.IsIdle());
    // The late answer, 300 ms after the time-out, and a stray byte 200 ms later: dropped, and the
    // line quiet for 500 ms after the last of them before the next request.
    sent.clear();
    for (int ms = 0; ms < 2000 && sent.empty(); ++ms, Advance(1)) {
        if (ms == 300) line.Receive(Hex("01 02 01 01 60 48"));
        if (ms == 500) line.Receive(Hex("00"));
        rtu.Process();
        sent = line.Sent();
        if (!sent.empty()) EXPECT_GE(ms, 500 + 500) << "sent before the line was quiet";
    }
    EXPECT_EQ(HexText(Bytes(sent.begin(), sent.begin() + 6)), "01 02 00 00 00 01");
    EXPECT_FALSE(rtu.IsIdle());
    EXPECT_TRUE(Values("DI_0").empty());
}

// After an answer the steps up to the next request are due at once (the channel runs them in
// the same run); the request then waits for its answer or its time-out. While the port is closed,
// or after a failed exchange, no step is hurried.
TEST_F(MasterTest, AfterAnAnswerTheNextRequestIsDueAtOnce) {
    auto& m = Make(Inputs("AI", {"40001", "40002"}, "Int16"));
    auto due = [&]() -> boost::posix_time::time_duration {
        if (!m.HasRequestedDelay()) return boost::posix_time::hours(1);  // the channel's own pace
        return m.TakeRequestedDelay() - now;
    };
    Bytes request = NextRequest();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(HexText(request), "03 00 00 00 02") << round;
        const auto wait = due();
        EXPECT_GE(wait, boost::posix_time::milliseconds(499)) << round;
        EXPECT_LE(wait, boost::posix_time::milliseconds(501)) << round;
        Answer(ZeroAnswer(request));
        Bytes sent;
        int steps = 0;
        for (; steps < 4 && sent.empty(); ++steps) {
            EXPECT_LE(due(), boost::posix_time::time_duration(0, 0, 0)) << round << " step " << steps;
            m.Process();
            sent = line.Sent();
        }
        EXPECT_LE(steps, 3) << round;  // the start of the delay, its end, a rewound poll
        ASSERT_GE(sent.size(), 7u) << round;
        request.assign(sent.begin() + 7, sent.end());
        lastTransaction = static_cast<uint16_t>((sent[0] << 8) | sent[1]);
        lastUnit = sent[6];
        Advance(1);
    }
    // A time-out: no hurry after it.
    NextRequest();
    due();  // the channel took the time of the time-out
    Advance(501);
    EXPECT_EQ(m.Process(), CProtocol::Failure);
    EXPECT_GT(due(), boost::posix_time::time_duration(0, 0, 0));

    activePort = std::make_shared<Gateway::Port::FakePort>(new Gateway::Port::NoPortSetup(), &line.io, true);
    auto& closed = Make(Inputs("AI", {"40001"}, "Int16"));
    for (int step = 0; step < 5; ++step) {
        closed.Process();
        EXPECT_FALSE(closed.HasRequestedDelay() &&
                     closed.TakeRequestedDelay() <= now) << step;
    }
    EXPECT_TRUE(line.Sent().empty());
}

// Through its communication delay the master asks to be woken when the delay ends, not before;
// a step that comes early (bytes, a port's news) asks for the rest. A command that comes during
// the delay is written at once.
TEST_F(MasterTest, ThroughItsCommunicationDelayTheMasterSleepsUntilItEnds) {
    commDelayMs = 100;
    auto& m = Make({{"AI", "40001", "Int16", "", ""}, {"DO", "17", "", "c", ""}});
    auto due = [&]() -> boost::posix_time::time_duration {
        if (!m.HasRequestedDelay()) return boost::posix_time::hours(1);
        return m.TakeRequestedDelay() - now;
    };
    for (const bool command : {false, true}) {
        SCOPED_TRACE(command ? "a command in the delay" : "the delay alone");
        Bytes request = NextRequest(200);
        ASSERT_EQ(HexText(request), "03 00 00 00 01");
        due();  // the answer's time-out
        Answer(ZeroAnswer(request));
        // The steps that start the delay are due at once; then the delay's end.
        boost::posix_time::time_duration wait = due();
        for (int step = 0; step < 4 && wait <= boost::posix_time::time_duration(0, 0, 0); ++step) {
            m.Process();
            wait = due();
        }
        EXPECT_GE(wait, boost::posix_time::milliseconds(99));
        EXPECT_LE(wait, boost::posix_time::milliseconds(101));
        Advance(30);
        if (command) {
            DigitalCommand("DO_1", 2);
            m.Process();
            const Bytes sent = line.Sent();
            ASSERT_GE(sent.size(), 7u);
            EXPECT_EQ(HexText(Bytes(sent.begin() + 7, sent.end())), "05 00 10 FF 00");
            continue;
        }
        m.Process();
        EXPECT_TRUE(line.Sent().empty());
        wait = due();
        EXPECT_GE(wait, boost::posix_time::milliseconds(69));
        EXPECT_LE(wait, boost::posix_time::milliseconds(71));
        Advance(71);
    }
}

TEST_F(MasterTest, ASequentialPollBudgetOfOneReturnsSuccessOnEveryExchange) {
    Gateway::System::Settings::Instance().Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(1)));
    auto& m = Make(Inputs("DI", {"10001", "10003"}));
    NextRequest();
    line.Receive(Hex("00 00 00 00 00 04 01 02 01 01"));
    EXPECT_EQ(m.Process(), CProtocol::Success);
    Gateway::System::Settings::Instance().Set("protocol.modbus.sequential-poll-cnt", boost::any(uint16_t(15)));
}

// --- digital outputs -----------------------------------------------------------------------------

TEST_F(MasterTest, DigitalOutputWrites) {
    struct Case {
        const char* name;
        Obj object;
        uint8_t value;
        bool select;
        const char* pdu;
        const char* answer;
    } cases[] = {
        {"coil on", {"DO", "17", "", "c", ""}, 2, false, "05 00 10 FF 00", "05 00 10 FF 00"},
        {"register off", {"DO", "60005", "", "c", ""}, 1, false, "06 00 04 00 00", "06 00 04 00 00"},
        {"four coils on", {"DO", "21", "", "x _do_fn15=4", ""}, 2, false, "0F 00 14 00 04 01 05", "0F 00 14 00 04"},
        {"ten coils off", {"DO", "21", "", "x _do_fn15=10", ""}, 1, false, "0F 00 14 00 0A 02 AA 02",
         "0F 00 14 00 0A"},
        {"double command off", {"DO", "33", "Double", "c", ""}, 1, false, "0F 00 20 00 02 01 01", "0F 00 20 00 02"},
        {"double command as register", {"DO", "60033", "Double", "c", ""}, 2, false, "06 00 20 00 02",
         "06 00 20 00 02"},
    };
    for (const auto& c : cases) {
        Make({{"DI", "10001", "", "", ""}, c.object});
        DigitalCommand("DO_1", c.value, c.select);
        Bytes request = NextRequest();
        EXPECT_EQ(HexText(request), c.pdu) << c.name;
        EXPECT_EQ(Responses("DO_1"), std::vector<std::string>{"exec OK"}) << c.name;
        Answer(Hex(c.answer));
        EXPECT_EQ(Responses("DO_1"), (std::vector<std::string>{"exec OK", "exec done OK"})) << c.name;
    }
}

TEST_F(MasterTest, SelectBeforeOperateOnThreeCoils) {
    Make({{"DI", "10001", "", "", ""}, {"DO", "101/102/103", "", "", ""}});
    DigitalCommand("DO_1", 2, true);
    EXPECT_EQ(HexText(NextRequest()), "05 00 64 FF 00");
    Answer(Hex("05 00 64 FF 00"));
    DigitalCommand("DO_1", 1, true);
    EXPECT_EQ(HexText(NextRequest()), "05 00 65 00 00");
    Answer(Hex("05 00 65 00 00"));
    // The execute of the state selected last: the execute coil.
    DigitalCommand("DO_1", 1);
    EXPECT_EQ(HexText(NextRequest()), "05 00 66 FF 00");
}

// Select before operate on the select coils: the execute coil is written only after the device
// acknowledged the select of the same state; after a refused select, a cancel (refused on the way:
// Modbus has none) or without a select the execute is answered negatively and never written (the
// next request is the poll of the input). The device is the test's own answers.
TEST_F(MasterTest, TheExecuteCoilIsWrittenOnlyAfterTheDeviceAcknowledgedItsSelect) {
    enum Action { kSelects, kCancels, kExecutes };
    struct Step {
        Action action;
        uint8_t state;
        const char* write;   // the request it makes; nullptr: none, the poll comes next
        const char* answer;  // the device's answer to the write
        std::vector<std::string> responses;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"select accepted and execute",
         {{kSelects, 2, "05 00 64 FF 00", "05 00 64 FF 00", {"select OK"}},
          {kExecutes, 2, "05 00 66 FF 00", "05 00 66 FF 00", {"exec OK", "exec done OK"}}}},
        {"select refused and execute",
         {{kSelects, 2, "05 00 64 FF 00", "85 04", {"select NACK"}},
          {kExecutes, 2, nullptr, nullptr, {"exec NACK"}}}},
        {"select, cancel and execute",
         {{kSelects, 2, "05 00 64 FF 00", "05 00 64 FF 00", {"select OK"}},
          {kCancels, 2, nullptr, nullptr, {"select NACK"}},
          {kExecutes, 2, nullptr, nullptr, {"exec NACK"}}}},
        {"execute alone", {{kExecutes, 2, nullptr, nullptr, {"exec NACK"}}}},
        {"execute of another state than selected",
         {{kSelects, 2, "05 00 64 FF 00", "05 00 64 FF 00", {"select OK"}},
          {kExecutes, 1, nullptr, nullptr, {"exec NACK"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Make({{"DI", "10001", "", "", ""}, {"DO", "101/102/103", "", "", ""}});
        std::size_t answered = 0;
        for (const Step& step : row.steps) {
            DigitalCommand("DO_1", step.state, step.action != kExecutes, step.action != kCancels);
            const Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            if (step.write != nullptr) {
                EXPECT_EQ(HexText(request), step.write);
                Answer(Hex(step.answer));
            } else {
                EXPECT_EQ(request[0], 0x02) << "a write: " << HexText(request);
                Answer(Hex("02 01 00"));
            }
            const std::vector<std::string> all = Responses("DO_1");
            EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(answered), all.end()),
                      step.responses);
            answered = all.size();
        }
    }
}

TEST_F(MasterTest, AFailedWriteIsAnsweredNegatively) {
    auto& m = Make({{"DI", "10001", "", "", ""}, {"DO", "17", "", "c", ""}});
    DigitalCommand("DO_1", 2);
    NextRequest();
    Answer(Hex("85 04"));
    EXPECT_EQ(Responses("DO_1"), (std::vector<std::string>{"exec OK", "exec done NACK"}));
    DigitalCommand("DO_1", 2);
    NextRequest();
    Advance(501);
    EXPECT_EQ(m.Process(), CProtocol::Failure);
    EXPECT_EQ(Responses("DO_1").back(), "exec done NACK");
}

// {DO, select-before-operate DO, AO} x {activation, deactivation}: an activation writes the field
// device; a deactivation never does (no selection is held here that it could cancel): it is
// refused, its origin answered negatively, and the next request is the poll of the input.
TEST_F(MasterTest, ADeactivationNeverWritesTheFieldDevice) {
    struct Case {
        const char* name;
        Obj object;
        bool select;
        const char* write;                  // the activation's request
        std::vector<std::string> answered;  // to the activation, once its write is answered
        std::vector<std::string> refused;   // to the deactivation
    } cases[] = {
        {"DO direct", {"DO", "17", "", "c", ""}, false, "05 00 10 FF 00", {"exec OK", "exec done OK"}, {"exec NACK"}},
        {"DO select", {"DO", "101/102/103", "", "", ""}, true, "05 00 64 FF 00", {"select OK"}, {"select NACK"}},
        {"AO direct", {"AO", "40001", "Normalized", "a", ""}, false, "06 00 00 40 00", {"exec OK", "exec done OK"},
         {"exec NACK"}},
        {"AO select", {"AO", "40001", "Normalized", "a", ""}, true, nullptr, {}, {"select NACK"}},
    };
    for (const auto& c : cases) {
        for (const bool activation : {true, false}) {
            if (activation && c.write == nullptr) continue;
            SCOPED_TRACE(std::string(c.name) + (activation ? " activation" : " deactivation"));
            Make({{"DI", "10001", "", "", ""}, c.object});
            const std::string id = c.object.type + "_1";
            if (c.object.type == "DO")
                DigitalCommand(id, 2, c.select, activation);
            else
                AnalogCommand(id, 0.5, true, c.select, activation);
            const Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            if (activation) {
                EXPECT_EQ(HexText(request), c.write);
                Bytes echo = Hex(c.write);
                echo.resize(5);
                Answer(echo);
                EXPECT_EQ(Responses(id), c.answered);
            } else {
                EXPECT_EQ(request[0], 0x02) << "a write: " << HexText(request);
                EXPECT_EQ(Responses(id), c.refused);
            }
        }
    }
}

// --- analog outputs ------------------------------------------------------------------------------

TEST_F(MasterTest, AnalogOutputWrites) {
    struct Case {
        const char* name;
        Obj object;
        double value;
        bool normalised;
        const char* pdu;
    } cases[] = {
        {"normalized", {"AO", "40001", "Normalized", "a", ""}, 0.5, true, "06 00 00 40 00"},
        {"normalized minimum", {"AO", "40001", "Normalized", "a", ""}, -1.0, true, "06 00 00 80 00"},
        {"int words swapped", {"AO", "40005", "INT W", "a", ""}, 65538, false, "10 00 04 00 02 04 00 02 00 01"},
        {"float little endian", {"AO", "40005", "FP L", "a", ""}, 1.0, false, "10 00 04 00 02 04 00 00 80 3F"},
        {"single register", {"AO", "40005", "Float", "a fn16_singlereg", ""}, 1.0, false, "10 00 04 00 01 02 00 00"},
    };
    for (const auto& c : cases) {
        Make({{"DI", "10001", "", "", ""}, c.object});
        AnalogCommand("AO_1", c.value, c.normalised);
        EXPECT_EQ(HexText(NextRequest()), c.pdu) << c.name;
        Bytes echo = Hex(c.pdu);
        echo.resize(5);
        Answer(echo);
        EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done OK"})) << c.name;
    }
}

// A format the master does not write falls back to Float; the setup's load says so once per
// object, and no command repeats it.
TEST_F(MasterTest, AnOutputOfAFormatTheMasterDoesNotKnowIsWrittenAsAFloatAndTheLoadSaysSo) {
    LogCapture log;
    Make({{"DI", "10001", "", "", ""},
          {"AO", "40005", "Int16", "a", ""},
          {"AO", "40011", "", "b", ""},
          {"AO", "40021", "FP L", "c", ""},
          {"AO", "40031", "Normalized", "d", ""}});
    const std::string fallback = " written as Float (IEEE 754 single, A B C D, two registers)";
    EXPECT_EQ(log.CountExactly("AO AO_1 ADDR(40005): SubType \"Int16\" is no analog output format," + fallback, "WARN"),
              1u);
    EXPECT_EQ(log.CountExactly("AO AO_2 ADDR(40011): no SubType," + fallback, "INFO"), 1u);
    EXPECT_EQ(log.Count("AO AO_3 "), 0u);
    EXPECT_EQ(log.Count("AO AO_4 "), 0u);
    log.Clear();
    for (int round = 0; round < 3; ++round) {
        AnalogCommand("AO_1", 55.0);
        Bytes request = NextRequest();
        for (int polls = 0; polls < 3 && !request.empty() && request[0] == 2; ++polls) {
            Answer(ZeroAnswer(request));
            request = NextRequest();
        }
        // 55.0 in single precision is 42 5C 00 00: the registers 16988 and 0.
        EXPECT_EQ(HexText(request), "10 00 04 00 02 04 42 5C 00 00") << round;
        Answer(Hex("10 00 04 00 02"));
    }
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK",
                                                           "exec OK", "exec done OK"}));
    EXPECT_EQ(log.Count("is no analog output format"), 0u);
}

TEST_F(MasterTest, AnAnalogWriteAnswerDoesNotAnswerTheDigitalOutputAgain) {
    Make({{"DI", "10001", "", "", ""}, {"DO", "60001", "", "c", ""}, {"AO", "40011", "Normalized", "a", ""}});
    DigitalCommand("DO_1", 2);
    EXPECT_EQ(HexText(NextRequest()), "06 00 00 00 01");
    Answer(Hex("06 00 00 00 01"));
    DigitalCommand("DO_1", 1);  // a newer command, not yet sent
    AnalogCommand("AO_2", 12);
    // The digital output goes first; its second command is answered once.
    EXPECT_EQ(HexText(NextRequest()), "06 00 00 00 00");
    Answer(Hex("06 00 00 00 00"));
    EXPECT_EQ(HexText(NextRequest()), "06 00 0A 00 0C");
    Answer(Hex("06 00 0A 00 0C"));
    EXPECT_EQ(Responses("DO_1"), (std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK"}));
    EXPECT_EQ(Responses("AO_2"), (std::vector<std::string>{"exec OK", "exec done OK"}));
}

TEST_F(MasterTest, ExceptionOneOnARegisterWriteIsLogged) {
    LogCapture log("test.mb");
    Make({{"DI", "10001", "", "", ""}, {"AO", "40005", "Float", "a", ""}});
    AnalogCommand("AO_1", 2.5);
    EXPECT_EQ(HexText(NextRequest()), "10 00 04 00 02 04 40 20 00 00");
    Answer(Hex("90 01"));
    EXPECT_EQ(log.Count("WARN Modbus M 1: the device answered FN(16) write multiple registers at 40005 (offset 4) "
                        "with exception 1 (Function code not supported!); the command is answered negatively"),
              1u);
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done NACK"}));
}

TEST_F(MasterTest, TwoFloatOutputsAreWrittenTogether) {
    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Float", "a", ""}, {"AO", "40003", "Float", "b", ""}});
    AnalogCommand("AO_1", 1.0);
    AnalogCommand("AO_2", 2.0);
    EXPECT_EQ(HexText(NextRequest()), "10 00 00 00 04 08 3F 80 00 00 40 00 00 00");
    Answer(Hex("10 00 00 00 04"));
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done OK"}));
    EXPECT_EQ(Responses("AO_2"), (std::vector<std::string>{"exec OK", "exec done OK"}));
}

TEST_F(MasterTest, FillModeWritesOnlyOutputsWithAKnownValue) {
    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Float", "a", ""}, {"AO", "40003", "Float", "b", ""}},
         "subType=\"TCP\" aoBatchWindowMs=\"100\"");
    AnalogCommand("AO_1", 1.0);
    // The batch waits for its window; polling goes on meanwhile.
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer(Hex("02 01 00"));
    Advance(101);
    // The neighbour was never written: only the commanded output goes out.
    EXPECT_EQ(HexText(NextRequest()), "10 00 00 00 02 04 3F 80 00 00");
    Answer(Hex("10 00 00 00 02"));
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done OK"}));
    // Once both were written, a blank takes the neighbour's last value.
    AnalogCommand("AO_2", 2.0);
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer(Hex("02 01 00"));
    Advance(101);
    EXPECT_EQ(HexText(NextRequest()), "10 00 00 00 04 08 3F 80 00 00 40 00 00 00");
}

TEST_F(MasterTest, BlankWindowsInNackAndSingleModes) {
    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Float", "a", ""}, {"AO", "40003", "Float", "b", ""}},
         "subType=\"TCP\" aoBatchWindowMs=\"100\" aoBatchMode=\"nack\"");
    AnalogCommand("AO_1", 1.0);
    NextRequest();
    Answer(Hex("02 01 00"));
    Advance(101);
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done NACK"}));

    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Float", "a", ""}, {"AO", "40003", "Float", "b", ""}},
         "subType=\"TCP\" aoBatchWindowMs=\"100\" aoBatchMode=\"single\"");
    AnalogCommand("AO_1", 1.0);
    NextRequest();
    Answer(Hex("02 01 00"));
    Advance(101);
    EXPECT_EQ(HexText(NextRequest()), "10 00 00 00 02 04 3F 80 00 00");
    Answer(Hex("10 00 00 00 02"));
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done OK"}));
}

TEST_F(MasterTest, NormalizedOutputsAreNeverBatched) {
    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Normalized", "a", ""}, {"AO", "40002", "Normalized", "b", ""}});
    AnalogCommand("AO_1", 5);
    EXPECT_EQ(HexText(NextRequest()), "06 00 00 00 05");
}

TEST_F(MasterTest, ARangeBeyondOneWriteIsRefused) {
    LogCapture log("test.mb");
    std::vector<Obj> outputs = {{"DI", "10001", "", "", ""}};
    for (int i = 0; i < 62; ++i) outputs.push_back({"AO", std::to_string(40001 + 2 * i), "Float", "a", ""});
    Make(outputs, "subType=\"TCP\" aoBatchWindowMs=\"100\"");
    AnalogCommand("AO_1", 1.0);
    NextRequest();
    Answer(Hex("02 01 00"));
    Advance(101);
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    EXPECT_EQ(log.Count("AO batch flush cancelled: invalid payload start_set=1 total_regs=124"), 1u);
    EXPECT_EQ(Responses("AO_1"), (std::vector<std::string>{"exec OK", "exec done NACK"}));
}
