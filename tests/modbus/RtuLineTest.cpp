// The Modbus master on a serial line (RTU) against a field device written from the frame format
// ([unit][function][data][CRC]), driven as the framework's channel drives it, with the clock the
// test moves and the bytes' times on the line: an answer belongs to its own request. After a
// time-out the next request waits for the line to go quiet, so that a late answer is never taken
// for the answer of another read of the same length; after a bad frame or a silence the device
// is read again at the next round.
#include <deque>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "MasterFixture.h"
#include "database/Bitmask.h"
#include "support/LogCapture.h"

using Gateway::Value::Bitmask;
using lumox::test::Bytes;
using lumox::test::LogCapture;
using lumox::test::Obj;

namespace rtu_line {

uint16_t RtuCrc(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes RtuFrame(Bytes frame) {
    const uint16_t crc = RtuCrc(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// How the device spoils its next answers.
enum class LineFault { None, Late, BadCrc, Truncated, GarbageFirst, OtherUnit, Silence };

const char* FaultName(LineFault f) {
    switch (f) {
        case LineFault::None: return "none";
        case LineFault::Late: return "an answer 800 ms late";
        case LineFault::BadCrc: return "a wrong CRC";
        case LineFault::Truncated: return "an answer cut short";
        case LineFault::GarbageFirst: return "garbage before the answer";
        case LineFault::OtherUnit: return "an answer of another unit";
        case LineFault::Silence: return "silence";
    }
    return "?";
}

class RtuLine : public lumox::test::MasterFixture<> {
protected:
    void SetUp() override {
        MasterFixture::SetUp();
        MakeDevice();
    }
    void MakeDevice() {
        // Two blocks of two registers each, read by two requests of the same length.
        registers = {{0, 1}, {1, 2}, {10, 11}, {11, 12}};
        Make({{"AI", "40001", "Int16", "", ""},
              {"AI", "40002", "Int16", "", ""},
              {"AI", "40011", "Int16", "", ""},
              {"AI", "40012", "Int16", "", ""},
              {"DO", "00005", "", "pump", ""},
              {"DO", "00006", "", "valve", ""}},
             "subType=\"RTU\"");
        wakeAt = now;
    }

    // The device's answer to one request frame.
    Bytes Answer(const Bytes& request) {
        if (request.size() < 8 || request[0] != 1 || RtuCrc(Bytes(request.begin(), request.end() - 2)) !=
                                                         (request[request.size() - 2] | request[request.size() - 1] << 8))
            return {};
        const uint8_t function = request[1];
        const unsigned address = request[2] << 8 | request[3];
        const unsigned count = request[4] << 8 | request[5];
        if (function == 3) {
            Bytes pdu = {1, 3, static_cast<uint8_t>(2 * count)};
            for (unsigned r = address; r < address + count; ++r) {
                const auto found = registers.find(r);
                if (found == registers.end()) return RtuFrame({1, 0x83, 2});
                pdu.push_back(static_cast<uint8_t>(found->second >> 8));
                pdu.push_back(static_cast<uint8_t>(found->second & 0xFF));
            }
            return RtuFrame(pdu);
        }
        if (function == 5) {
            // Coil 5 (offset 4) is written, coil 6 refused.
            if (address == 5) return RtuFrame({1, 0x85, 2});
            return RtuFrame(Bytes(request.begin(), request.begin() + 6));
        }
        return RtuFrame({1, static_cast<uint8_t>(function | 0x80), 1});
    }

    // One millisecond on the line: the master's step when the channel would run it (the time it
    // asked for, or bytes arrived), the device's answer to what it sent, the bytes due.
    void Tick() {
        if (now >= wakeAt || arrived) {
            arrived = false;
            wakeAt = now + boost::posix_time::milliseconds(1);
            const uint8_t state = master->UpdateProtocolStatus(true);
            if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                const auto result = master->Process();
                if (result == CProtocol::Success) master->SetClearTimeoutAndOkProtocolStatus();
                if (result == CProtocol::Failure) master->SetTryWaitProtocolStatus();
            }
            if (master->HasRequestedDelay())
                wakeAt = std::max(master->TakeRequestedDelay(), now + boost::posix_time::milliseconds(1));
        }
        const Bytes request = line.Sent();
        if (!request.empty()) {
            ++requests;
            Bytes answer = Answer(request);
            long after = 5;
            switch (fault) {
                case LineFault::None: break;
                case LineFault::Late: after = 800; break;
                case LineFault::BadCrc:
                    if (!answer.empty()) answer.back() ^= 0x5A;
                    break;
                case LineFault::Truncated: answer.resize(answer.size() / 2); break;
                case LineFault::GarbageFirst: answer.insert(answer.begin(), {0x01, 0x03, 0xFF, 0x00, 0x17}); break;
                case LineFault::OtherUnit:
                    if (!answer.empty()) {
                        answer[0] = 2;
                        answer = RtuFrame(Bytes(answer.begin(), answer.end() - 2));
                    }
                    break;
                case LineFault::Silence: answer.clear(); break;
            }
            // A byte a millisecond (9600 baud).
            long at = ms + after;
            for (uint8_t b : answer) wire.push_back({at++, b});
        }
        Bytes due;
        while (!wire.empty() && wire.front().at <= ms) {
            due.push_back(wire.front().byte);
            wire.pop_front();
        }
        if (!due.empty()) {
            line.Receive(due);
            arrived = true;
        }
        Advance(1);
        ++ms;
    }
    void RunFor(long duration) {
        for (const long end = ms + duration; ms < end;) Tick();
    }
    bool Lost() const { return master->GetStatus().IsCommunicationLost(); }

    // The values an input read as good (not those its loss marked not topical).
    std::vector<double> GoodValues(const std::string& id) const {
        std::vector<double> values;
        for (const auto& event : sinks.at(id + "_filter")->Events())
            if ((event->GetBits().Word() & (Bitmask::NotTopical | Bitmask::Invalid)) == 0)
                values.push_back(event->GetDouble());
        return values;
    }
    // Every value each input read is its own register's.
    ::testing::AssertionResult OwnValues() {
        const std::pair<const char*, double> own[] = {{"AI_0", 1}, {"AI_1", 2}, {"AI_2", 11}, {"AI_3", 12}};
        for (const auto& [id, value] : own)
            for (double v : GoodValues(id))
                if (v != value) return ::testing::AssertionFailure() << id << " read " << v << ", not " << value;
        return ::testing::AssertionSuccess();
    }
    // The device healthy and the line quiet: within a round (and the wait for the quiet line)
    // both blocks are read again.
    ::testing::AssertionResult BackAtTheNextRound() {
        fault = LineFault::None;
        for (int i = 0; i < 5000 && !wire.empty(); ++i) Tick();
        const std::size_t first = GoodValues("AI_0").size();
        const std::size_t second = GoodValues("AI_3").size();
        for (int i = 0; i < 1200 && (GoodValues("AI_0").size() <= first || GoodValues("AI_3").size() <= second); ++i)
            Tick();
        if (GoodValues("AI_0").size() <= first || GoodValues("AI_3").size() <= second)
            return ::testing::AssertionFailure() << "no fresh values within 1.2 s";
        if (Lost()) return ::testing::AssertionFailure() << "shown lost";
        return OwnValues();
    }
    // Commands before the fault: one the device carries out, one it refuses.
    ::testing::AssertionResult History() {
        fault = LineFault::None;
        const std::size_t pump = Responses("DO_4").size();
        const std::size_t valve = Responses("DO_5").size();
        DigitalCommand("DO_4", 2);
        DigitalCommand("DO_5", 2);
        for (int i = 0; i < 5000 && (Responses("DO_4").size() < pump + 2 || Responses("DO_5").size() < valve + 2); ++i)
            Tick();
        if (Responses("DO_4").size() < pump + 2 || Responses("DO_4").back() != "exec done OK")
            return ::testing::AssertionFailure() << "the pump's command was not carried out";
        if (Responses("DO_5").size() < valve + 1 || Responses("DO_5").back().find("NACK") == std::string::npos)
            return ::testing::AssertionFailure() << "the valve's command was not refused";
        return ::testing::AssertionSuccess();
    }

    struct Byte {
        long at;
        uint8_t byte;
    };
    std::map<unsigned, uint16_t> registers;
    std::deque<Byte> wire;
    LineFault fault = LineFault::None;
    boost::posix_time::ptime wakeAt;
    bool arrived = false;
    long ms = 0;
    std::size_t requests = 0;
};

// Each fault for a while after a history of commands, many rounds, without a communication delay
// and with one shorter and one longer than the idle time the master once waited: no value ever
// lands on the objects of another request, and the device is read again at the next round.
TEST_F(RtuLine, EveryAnswerLandsOnItsOwnRequestsObjects) {
    const LineFault faults[] = {LineFault::Late,         LineFault::BadCrc,    LineFault::Truncated,
                                LineFault::GarbageFirst, LineFault::OtherUnit, LineFault::Silence};
    for (int round = 0; round < 6; ++round) {
        const unsigned delays[] = {0, 50, 200};
        commDelayMs = delays[round % 3];
        MakeDevice();
        ASSERT_TRUE(BackAtTheNextRound()) << "round " << round;
        for (LineFault f : faults) {
            SCOPED_TRACE(std::string(FaultName(f)) + ", round " + std::to_string(round));
            ASSERT_TRUE(History());
            fault = f;
            // One faulty exchange in the first rounds, a second of them in the others.
            RunFor(round < 3 ? 100 : 1200);
            EXPECT_TRUE(OwnValues());
            EXPECT_TRUE(BackAtTheNextRound());
        }
    }
}

// A device whose every answer comes after the time-out is never read: shown lost, no value taken.
TEST_F(RtuLine, ADeviceAlwaysTooSlowIsShownLostAndNoValueIsTaken) {
    ASSERT_TRUE(BackAtTheNextRound());
    const std::size_t taken = GoodValues("AI_0").size() + GoodValues("AI_2").size();
    fault = LineFault::Late;
    RunFor(10000);
    EXPECT_TRUE(Lost());
    EXPECT_EQ(taken, GoodValues("AI_0").size() + GoodValues("AI_2").size());
    EXPECT_TRUE(OwnValues());
    // The line went quiet before each request: requests came a time-out and a quiet line apart.
    EXPECT_LE(requests, 2 + 10000 / 1300 + 2);
    // Polled again once its time out of polling is over, it is read.
    fault = LineFault::None;
    RunFor(25000);
    EXPECT_TRUE(BackAtTheNextRound());
}

// The idle time on time-out is the longest wait for the quiet line, in seconds as its name says:
// on a line that never goes quiet the next request goes out after it.
TEST_F(RtuLine, OnALineThatNeverGoesQuietTheNextRequestWaitsTheIdleTime) {
    LogCapture log("test.mb");
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(3)));
    MakeDevice();
    EXPECT_EQ(3000u, master->GetIdleMs());
    EXPECT_EQ(1u, log.Count("Idle time on timeout (seconds): 3"));
    ASSERT_TRUE(BackAtTheNextRound());
    fault = LineFault::Silence;
    const std::size_t before = requests;
    while (requests == before) Tick();
    const long sentAt = ms;
    // A byte every 100 ms from the time-out on.
    for (long t = sentAt + 550; t < sentAt + 6000; t += 100) wire.push_back({t, 0x00});
    const std::size_t after = requests;
    while (requests == after && ms < sentAt + 10000) Tick();
    EXPECT_GE(ms - sentAt, 500 + 3000);
    EXPECT_LE(ms - sentAt, 500 + 3000 + 20);
    settings.Set("protocol.modbus.idle-on-timeout-sec", boost::any(uint16_t(20)));
}

}  // namespace rtu_line
