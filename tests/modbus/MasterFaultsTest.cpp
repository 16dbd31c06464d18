// The Modbus master driven as the framework's channel drives it, against a device that turns
// faulty and then good again: every fault ends with the device shown lost and its inputs not
// topical after the time-out, and good answers bring both back.
#include <functional>

#include <gtest/gtest.h>

#include "MasterFixture.h"
#include "database/Bitmask.h"
#include "port/FakePort.h"
#include "port/TcpIpSetup.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Modbus;
using Gateway::Value::Bitmask;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::LogCapture;
using lumox::test::Obj;

namespace {

// What the device sends for one request frame (TCP framing, MBAP header first); empty: nothing.
using Device = std::function<Bytes(const Bytes& request)>;

uint8_t FunctionOf(const Bytes& request) { return request.size() > 7 ? request[7] : 0; }

Bytes Frame(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
    Bytes frame = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction & 0xFF), 0, 0,
                   static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>((pdu.size() + 1) & 0xFF), unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}
uint16_t TransactionOf(const Bytes& request) { return static_cast<uint16_t>((request[0] << 8) | request[1]); }

// The field's values: DI 10001 on, AI 40001 = 7, AI 40002 = 8.
Bytes GoodPdu(const Bytes& request) {
    if (FunctionOf(request) == 2) return Hex("02 01 01");
    return Hex("03 04 00 07 00 08");
}
Bytes Good(const Bytes& request) { return Frame(TransactionOf(request), request[6], GoodPdu(request)); }

// A fault of the device: how it answers the requests it fails.
struct Fault {
    const char* name;
    Device answer;
};

Device ExceptionOn(uint8_t code) {
    return [code](const Bytes& request) {
        return Frame(TransactionOf(request), request[6], {static_cast<uint8_t>(FunctionOf(request) | 0x80), code});
    };
}

const std::vector<Fault>& Faults() {
    static const std::vector<Fault> faults = {
        {"exception 1", ExceptionOn(1)},
        {"exception 2", ExceptionOn(2)},
        {"exception 3", ExceptionOn(3)},
        {"exception 4", ExceptionOn(4)},
        {"exception 6", ExceptionOn(6)},
        {"exception 10", ExceptionOn(10)},
        {"exception 11", ExceptionOn(11)},
        {"another unit id",
         [](const Bytes& r) { return Frame(TransactionOf(r), static_cast<uint8_t>(r[6] + 1), GoodPdu(r)); }},
        {"another transaction id",
         [](const Bytes& r) { return Frame(static_cast<uint16_t>(TransactionOf(r) + 1), r[6], GoodPdu(r)); }},
        {"a short count",
         [](const Bytes& r) { return Frame(TransactionOf(r), r[6], FunctionOf(r) == 2 ? Hex("02 00") : Hex("03 02 00 07")); }},
        {"another function code",
         [](const Bytes& r) { return Frame(TransactionOf(r), r[6], FunctionOf(r) == 2 ? Hex("01 01 01") : Hex("04 04 00 07 00 08")); }},
        {"silence", [](const Bytes&) { return Bytes{}; }},
        {"garbage", [](const Bytes&) { return Hex("FF FF FF FF FF FF FF FF FF FF FF"); }},
    };
    return faults;
}

class MasterFaults : public lumox::test::MasterFixture<> {
public:
    // Runs the channel's cycle for the given time; `device` answers each request at once.
    void Run(int ms, const Device& device) {
        const auto end = now + boost::posix_time::milliseconds(ms);
        while (now < end) {
            const uint8_t state = master->UpdateProtocolStatus(true);
            bool asked = false;
            if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                const auto result = master->Process();
                if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
                if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
                const Bytes request = line.Sent();
                if (!request.empty()) {
                    // The answer wakes the channel before the response time-out it asked for.
                    if (master->HasRequestedDelay()) master->TakeRequestedDelay();
                    ++requests;
                    asked = true;
                    const Bytes answer = device(request);
                    if (!answer.empty()) line.Receive(answer);
                }
            }
            // Received bytes wake the channel at once; otherwise it keeps the time asked for.
            auto next = now + boost::posix_time::milliseconds(asked ? 1 : 10);
            if (!asked && master->HasRequestedDelay()) {
                const auto requested = master->TakeRequestedDelay();
                next = std::max(requested, now + boost::posix_time::milliseconds(1));
            }
            now = std::min(next, end);
        }
    }
    bool Lost() const { return master->GetStatus().IsCommunicationLost(); }
    uint32_t LastBits(const std::string& id) const {
        const auto events = sinks.at(id + "_filter")->Events();
        return events.empty() ? Bitmask::NotTopical : events.back()->GetBits().Word();
    }
    bool NotTopical(const std::string& id) const { return (LastBits(id) & Bitmask::NotTopical) != 0; }
    double LastValue(const std::string& id) const {
        const std::vector<double> values = Values(id);
        return values.empty() ? -1 : values.back();
    }
    static std::vector<Obj> Objects() {
        return {{"DI", "10001", "", "", ""}, {"AI", "40001", "Int16", "", ""}, {"AI", "40002", "Int16", "", ""}};
    }
    std::size_t requests = 0;
};

// The time-out after which a device is shown lost: five failed exchanges, 500 ms apart, and a
// poll round besides.
constexpr int kLostAfterMs = 6000;
// A lost device is polled again after 20 s; good answers then end the loss at once.
constexpr int kBackAfterMs = 20000 + 1000;

}  // namespace

TEST_F(MasterFaults, EveryFaultOnEveryReadShowsTheDeviceLostAndItsInputsNotTopical) {
    for (const Fault& fault : Faults()) {
        SCOPED_TRACE(fault.name);
        Make(Objects());
        Run(2000, Good);
        ASSERT_FALSE(Lost());
        ASSERT_EQ(LastValue("AI_1"), 7);
        ASSERT_EQ(LastValue("DI_0"), 2);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            Run(kLostAfterMs, fault.answer);
            EXPECT_TRUE(Lost());
            for (const char* id : {"DI_0", "AI_1", "AI_2"}) EXPECT_TRUE(NotTopical(id)) << id;
            Run(kBackAfterMs, Good);
            EXPECT_FALSE(Lost());
            EXPECT_EQ(master->GetStatus().GetState(), ProtocolStatus::Ok);
            for (const char* id : {"DI_0", "AI_1", "AI_2"}) EXPECT_FALSE(NotTopical(id)) << id;
            EXPECT_EQ(LastValue("AI_2"), 8);
        }
    }
}

// Within the time-out nothing is shown lost: a short fault leaves status and quality alone.
TEST_F(MasterFaults, AFaultShorterThanTheTimeOutShowsNothing) {
    for (const Fault& fault : Faults()) {
        SCOPED_TRACE(fault.name);
        Make(Objects());
        Run(2000, Good);
        Run(1000, fault.answer);
        EXPECT_FALSE(Lost());
        Run(2000, Good);
        EXPECT_FALSE(Lost());
        for (const char* id : {"DI_0", "AI_1", "AI_2"}) EXPECT_FALSE(NotTopical(id)) << id;
    }
}

// A device that answers some reads with values and others with an exception is there: the
// inputs of the failing reads go not topical after the time-out, the others stay good.
TEST_F(MasterFaults, ExceptionsOnSomeReadsLeaveTheDeviceConnectedAndTheirInputsNotTopical) {
    for (uint8_t code : {1, 2, 3, 4, 6, 10, 11}) {
        SCOPED_TRACE(static_cast<int>(code));
        LogCapture log("test.mb");
        Make(Objects());
        Run(2000, Good);
        const Device failing = ExceptionOn(code);
        const std::string warning = "WARN Modbus M 1: the device answered FN(3) read holding registers at 40001 (offset 0, "
                                    "count 2) with exception " + std::to_string(code) + " (";
        const Device analogsFail = [&](const Bytes& r) { return FunctionOf(r) == 3 ? failing(r) : Good(r); };
        Run(kLostAfterMs, analogsFail);
        EXPECT_FALSE(Lost());
        EXPECT_FALSE(NotTopical("DI_0"));
        EXPECT_TRUE(NotTopical("AI_1"));
        EXPECT_TRUE(NotTopical("AI_2"));
        // Many rounds of the same answer: one line, then counted.
        const std::size_t asked = requests;
        Run(10000, analogsFail);
        EXPECT_GT(requests, asked + 10);
        EXPECT_EQ(log.Count(warning), 1u);
        EXPECT_EQ(log.Count("ERROR"), 0u);
        Run(2000, Good);
        EXPECT_FALSE(NotTopical("AI_1"));
        EXPECT_EQ(LastValue("AI_1"), 7);
        // Failing again after an answer with values: told again, once.
        Run(2000, analogsFail);
        EXPECT_EQ(log.Count(warning), 2u);
    }
}

// {steady, intermittent} exceptions on one read: steady, its inputs go not topical after the
// time-out and the device stays connected (above); every other answer an exception, its inputs
// stay good and the device connected, many rounds.
TEST_F(MasterFaults, ExceptionsOnEveryOtherAnswerOfOneReadLeaveItsInputsGood) {
    for (uint8_t code : {2, 4, 11}) {
        SCOPED_TRACE(static_cast<int>(code));
        Make(Objects());
        Run(2000, Good);
        bool refuse = false;
        const Device failing = ExceptionOn(code);
        const Device everyOther = [&](const Bytes& r) {
            if (FunctionOf(r) != 3) return Good(r);
            refuse = !refuse;
            return refuse ? failing(r) : Good(r);
        };
        for (int round = 0; round < 3; ++round) {
            Run(kLostAfterMs, everyOther);
            EXPECT_FALSE(Lost()) << round;
            for (const char* id : {"DI_0", "AI_1", "AI_2"}) EXPECT_FALSE(NotTopical(id)) << id << " " << round;
            EXPECT_EQ(LastValue("AI_1"), 7) << round;
        }
    }
}

// An answer of another unit is no answer: its values are never taken.
TEST_F(MasterFaults, AnAnswerOfAnotherUnitIsNotTaken) {
    LogCapture log("test.mb");
    Make(Objects());
    const Device otherUnit = [](const Bytes& r) {
        return Frame(TransactionOf(r), static_cast<uint8_t>(r[6] + 1), FunctionOf(r) == 2 ? Hex("02 01 01") : Hex("03 04 00 63 00 63"));
    };
    Run(5000, otherUnit);
    EXPECT_TRUE(Values("AI_1").empty() || LastValue("AI_1") != 99);
    for (double v : Values("AI_1")) EXPECT_NE(v, 99);
    EXPECT_EQ(log.Count("dropped; further answers of other units are counted"), 1u);
}

// What the master tells of a refused command and of a lost device: a WARN that names the device,
// the request, the output and what follows, never an ERROR or a word of a faulty setup.
TEST_F(MasterFaults, RefusalsAndLossesAreToldAsTheyAre) {
    struct Case {
        const char* name;
        std::vector<Obj> objects;
        bool connected;  // the client connection is made
        std::function<void(MasterFaults&)> act;
        std::string line;
    } cases[] = {
        {"a refused coil write",
         {{"DI", "10001", "", "", ""}, {"DO", "00005", "", "valve", ""}},
         true,
         [](MasterFaults& t) {
             t.DigitalCommand("DO_1", 2);
             t.Run(100, [](const Bytes& r) {
                 return FunctionOf(r) == 5 ? ExceptionOn(2)(r) : Good(r);
             });
         },
         "WARN Modbus M 1: the device answered FN(5) write single coil at 5 (offset 4) with exception 2 (Bad output "
         "address!); the command of DO_1 is answered negatively; the same answer again is counted"},
        {"a refused coil write of an output the device does not have",
         {{"DI", "10001", "", "", ""}, {"DO", "00005", "", "valve", ""}},
         true,
         [](MasterFaults& t) {
             t.Make({{"DI", "10001", "", "", ""}, {"DO", "00005", "", "valve", ""}},
                    "subType=\"TCP\" rmObjectsOnMissingError=\"1\"");
             t.DigitalCommand("DO_1", 2);
             t.Run(100, [](const Bytes& r) { return FunctionOf(r) == 5 ? ExceptionOn(2)(r) : Good(r); });
             t.DigitalCommand("DO_1", 1);
             t.Run(100, [](const Bytes& r) { return FunctionOf(r) == 5 ? ExceptionOn(2)(r) : Good(r); });
             EXPECT_EQ(t.Responses("DO_1"),
                       (std::vector<std::string>{"exec OK", "exec done NACK", "exec NACK"}));
         },
         "WARN Modbus M 1: the device answered FN(5) write single coil at 5 (offset 4) with exception 2 (Bad output "
         "address!); the command of DO_1 is answered negatively; the output is no longer written, its commands are "
         "refused"},
        {"a refused register write",
         {{"DI", "10001", "", "", ""}, {"AO", "40005", "Float", "set point", ""}},
         true,
         [](MasterFaults& t) {
             t.AnalogCommand("AO_1", 2.5);
             t.Run(5000, [](const Bytes& r) { return FunctionOf(r) == 16 ? ExceptionOn(3)(r) : Good(r); });
         },
         "WARN Modbus M 1: the device answered FN(16) write multiple registers at 40005 (offset 4) with exception 3 "
         "(Function code not implented); the command is answered negatively"},
        {"a device not listening at start",
         Objects(),
         false,
         [](MasterFaults& t) { t.Run(kLostAfterMs, Good); },
         "WARN Device lost: its status shows no connection and its inputs are not topical; connecting goes on and "
         "polling resumes once connected"},
        {"a silent device",
         Objects(),
         true,
         [](MasterFaults& t) {
             t.Run(2000, Good);
             t.Run(kLostAfterMs, [](const Bytes&) { return Bytes{}; });
         },
         "WARN Device lost: its status shows no connection and its inputs are not topical; polling again in 20 s"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("test.mb");
        activePort = c.connected ? nullptr
                                 : std::make_shared<Gateway::Port::FakePort>(
                                       new Gateway::Port::Network::TcpIpClientSetup(nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), 1),
                                       &line.io, true);
        Make(c.objects);
        c.act(*this);
        EXPECT_EQ(log.Count(c.line), 1u) << testing::PrintToString(log.Lines());
        for (const char* text : {"ERROR", "invalid configuration", "Remove from polling", "Stop Client"})
            EXPECT_EQ(log.Count(text), 0u) << text;
    }
    activePort.reset();
}
