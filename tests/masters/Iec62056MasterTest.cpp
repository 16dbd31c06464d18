// The IEC 62056-21 master and slave on a pair of buffers with a clock the test moves: the
// master's request, option select and data taking in mode C and while listening, its outcomes
// (NAK, time-out, garbage, wrong BCC, trickling answers), the data set map and the values; the
// slave's answers, its doubling values and its recovery from input it cannot handle.
#include "HoldingFactories.h"
#include "Iec62056Fixture.h"

#include <cmath>
#include <deque>
#include <random>

#include "database/Bitmask.h"
#include "masters/iec62056/Iec62056Messages.h"
#include "support/LogCapture.h"

#include <nlohmann/json.hpp>

namespace {

using namespace lumox::test;
using Gateway::Protocol::Iec62056::Master;
using Gateway::Protocol::Iec62056::Slave;

class Iec62056MasterTest : public Iec62056Fixture {
protected:
    bool Overflowed(const std::string& id, std::size_t at) const {
        const auto events = sinks.at(id + "_filter")->Events();
        return (events.at(at)->GetBits().Word() & Gateway::Value::Bitmask::Overflow) != 0;
    }
    // A whole mode C readout: request, identification, option select, data; the outcome.
    int Readout(const std::string& lines, const std::string& identification = "/ABC5XYZ\r\n") {
        if (NextSent().rfind("/?", 0) != 0) return 99;
        line.Receive(identification);
        if (NextSent().rfind("\x06", 0) != 0) return 98;
        line.Receive(DataMessage(lines));
        return NextResult();
    }
};

TEST_F(Iec62056MasterTest, TheRequestCarriesTheAddressTextAsWritten) {
    Make<Master>({{"CN", "1.8.0"}}, "<Mode>C</Mode>", "00123");
    EXPECT_EQ("/?00123!\r\n", NextSent());
}

TEST_F(Iec62056MasterTest, ModeCProposesThePortsSpeedAndTakesTheDataSets) {
    Make<Master>({{"CN", "1.8.0"}, {"AI", "0.9.0"}});
    EXPECT_FALSE(protocol->IsInitialized());
    EXPECT_EQ("/?1!\r\n", NextSent());
    line.Receive("/ABC5XYZ\r\n");
    EXPECT_EQ("\x06" "050\r\n", NextSent());
    line.Receive(DataMessage("1.8.0(001234.5*kWh)\r\n0.9.0(1.337)\r\n"));
    EXPECT_EQ(1, NextResult());
    EXPECT_EQ(std::vector<double>{1234}, Values("CN_0"));
    ASSERT_EQ(1u, Values("AI_1").size());
    EXPECT_NEAR(1.337, Values("AI_1")[0], 1e-6);
    EXPECT_TRUE(protocol->IsInitialized());
    EXPECT_EQ("/?1!\r\n", NextSent());  // the next readout
}

// A meter with the enhanced identification escape and a 16-character identification (25 bytes,
// the longest identification message there is) is read.
TEST_F(Iec62056MasterTest, AMeterWithTheLongestIdentificationIsRead) {
    Make<Master>({{"CN", "1.8.0"}});
    EXPECT_EQ(1, Readout("1.8.0(000042*kWh)\r\n", "/LGZ5\\2ZMD310CT44.0457S\r\n"));
    EXPECT_EQ(std::vector<double>{42}, Values("CN_0"));
}

TEST_F(Iec62056MasterTest, TheOptionSelectCarriesThePortsSpeedCharacterOrEchoesTheMeters) {
    for (const auto& [baud, expected] : std::vector<std::pair<uint32_t, std::string>>{
             {300, "\x06" "000\r\n"}, {2400, "\x06" "030\r\n"}, {19200, "\x06" "060\r\n"},
             {38400, "\x06" "040\r\n"}, {0, "\x06" "040\r\n"}}) {
        line.SetBaud(baud);
        Make<Master>({{"CN", "1.8.0"}}, "<Mode>C</Mode><MCC>0</MCC>");
        NextSent();
        line.Receive("/ABC4XYZ\r\n");
        EXPECT_EQ(expected, NextSent()) << baud;
    }
}

TEST_F(Iec62056MasterTest, AMeterAnsweringWithTheDataMessageDirectlyIsRead) {
    Make<Master>({{"CN", "1.8.0"}});
    NextSent();
    line.Receive(DataMessage("1.8.0(42)\r\n"));
    EXPECT_EQ(1, NextResult());
    EXPECT_EQ(std::vector<double>{42}, Values("CN_0"));
}

// A NAK ends the readout without values: the exchange failed, as one that timed out.
TEST_F(Iec62056MasterTest, ANakFailsTheExchangeAsATimeOutDoesAndTheNextRequestFollowsTheDelay) {
    Make<Master>({{"CN", "1.8.0"}});
    for (int round = 0; round < 3; ++round) {
        NextSent();
        line.Receive("\x15");
        EXPECT_EQ(Master::AwaitingAnswer, protocol->GetState());
        Step();
        EXPECT_EQ(Master::CommDelay, protocol->GetState());
        const auto ended = now;
        EXPECT_EQ(-1, NextResult()) << round;
        EXPECT_EQ("/?1!\r\n", NextSent());
        EXPECT_GE(now - ended, boost::posix_time::milliseconds(commDelayMs));
        EXPECT_EQ(round > 0, protocol->IsInitialized()) << round;
        EXPECT_EQ(static_cast<std::size_t>(round), Values("CN_0").size()) << round;
        line.Receive("/ABC5XYZ\r\n");
        NextSent();
        line.Receive(DataMessage("1.8.0(9)\r\n"));
        EXPECT_EQ(1, NextResult());
    }
    EXPECT_EQ((std::vector<double>{9, 9, 9}), Values("CN_0"));
}

TEST_F(Iec62056MasterTest, SilenceTimesOutButTricklingBytesDoNot) {
    Make<Master>({{"CN", "1.8.0"}});
    NextSent();
    EXPECT_EQ(-1, NextResult());
    // The answer arrives one segment a second: the response time counts from the last byte.
    NextSent();
    line.Receive("/ABC5XYZ\r\n");
    NextSent();
    const std::string answer = DataMessage("1.8.0(7)\r\n");
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
        line.Receive(answer.substr(i, 1));
        for (int ms = 0; ms < 1000; ++ms) {
            Advance(1);
            ASSERT_EQ(0, Step()) << i;
        }
    }
    line.Receive(answer.substr(answer.size() - 1));
    EXPECT_EQ(1, NextResult());
    EXPECT_EQ(std::vector<double>{7}, Values("CN_0"));
}

TEST_F(Iec62056MasterTest, GarbageAWrongBlockCheckAndABadIdentificationFailTheExchange) {
    LogCapture log;
    Make<Master>({{"CN", "1.8.0"}});
    const std::string wrongBcc = DataMessage("1.8.0(5)\r\n").substr(0, 15) + "\x7f";
    for (const std::string& answer : {std::string("XYZ\r\n"), wrongBcc, std::string("/AB12XY\r\n")}) {
        NextSent();
        line.Receive(answer);
        EXPECT_EQ(-1, NextResult()) << answer;
    }
    EXPECT_TRUE(Values("CN_0").empty());
    EXPECT_EQ(1u, log.Count("unexpected character received"));
    EXPECT_EQ(1u, log.Count("checksum"));
    EXPECT_EQ(1u, log.Count("Identification::Check::TextChecker"));
}

TEST_F(Iec62056MasterTest, RawRangeClampsWithOverflowAndADoubleAddressGoesToTheAnalogInput) {
    Make<Master>({{"AI", "1.7.0", "<Filter class=\"Scale\"><Min>0</Min><Max>100</Max></Filter>"},
                  {"AI", "2.7.0"},
                  {"CN", "0.9.0"},
                  {"AI", "0.9.0"}});
    EXPECT_EQ(1, Readout("1.7.0(250*kW)\r\n2.7.0(250)\r\n0.9.0(3.5)\r\n"));
    EXPECT_EQ(std::vector<double>{100}, Values("AI_0"));
    EXPECT_TRUE(Overflowed("AI_0", 0));
    EXPECT_EQ(std::vector<double>{250}, Values("AI_1"));
    EXPECT_FALSE(Overflowed("AI_1", 0));
    EXPECT_TRUE(Values("CN_2").empty());
    EXPECT_EQ(std::vector<double>{3.5}, Values("AI_3"));
}

TEST_F(Iec62056MasterTest, AValueThatIsNoNumberIsDroppedWithALogLine) {
    LogCapture log;
    Make<Master>({{"CN", "1.8.0"}, {"AI", "2.8.0"}, {"CN", "3.8.0"}});
    EXPECT_EQ(1, Readout("1.8.0(ERR*kWh)\r\n2.8.0(--)\r\n3.8.0(-5)\r\n9.9.9(x)\r\n"));
    EXPECT_TRUE(Values("CN_0").empty());
    EXPECT_TRUE(Values("AI_1").empty());
    EXPECT_TRUE(Values("CN_2").empty());
    EXPECT_EQ(1u, log.Count("\"ERR\" is not"));
    EXPECT_EQ(1u, log.Count("\"--\" is not"));
    EXPECT_EQ(1u, log.Count("\"-5\" is not"));
    EXPECT_EQ(0u, log.Count("\"x\""));  // not configured: ignored
}

TEST_F(Iec62056MasterTest, WithoutModeCTheMasterOnlyListensAndChecksTheBlock) {
    Make<Master>({{"CN", "1.8.0"}}, "");
    EXPECT_TRUE(protocol->IsPassiveMode());
    Step();  // listening starts with an empty input
    line.Receive("/ABC5XYZ\r\n" + DataMessage("1.8.0(11)\r\n"));
    EXPECT_EQ(1, NextResult());
    EXPECT_EQ(std::vector<double>{11}, Values("CN_0"));
    // A block with a wrong BCC gives no value.
    Step();
    const std::string good = DataMessage("1.8.0(12)\r\n");
    line.Receive("/ABC5XYZ\r\n" + good.substr(0, good.size() - 1) + "\x01");
    EXPECT_EQ(-1, NextResult());
    EXPECT_EQ(std::vector<double>{11}, Values("CN_0"));
    // Byte by byte.
    Step();
    const std::string whole = "/ABC5XYZ\r\n" + DataMessage("1.8.0(13)\r\n");
    for (char c : whole) {
        line.Receive(std::string(1, c));
        Step();
        Advance(1);
    }
    EXPECT_EQ(1, NextResult());
    EXPECT_EQ((std::vector<double>{11, 13}), Values("CN_0"));
    EXPECT_EQ("", line.SentText());  // never a request
}

// --- the slave -----------------------------------------------------------------------------------

class Iec62056SlaveTest : public Iec62056Fixture {
protected:
    // The answer to the bytes, once the slave has sent one.
    std::string Ask(const std::string& bytes) {
        line.Receive(bytes);
        return NextSent();
    }
};

// A meter on a shared line answers the general address and its own (leading zeros aside), and
// stays silent for every other device, whose option select it does not answer either.
TEST_F(Iec62056SlaveTest, OnlyTheOwnOrTheGeneralAddressIsAnswered) {
    struct Case {
        std::string own;
        std::string request;
        bool answered;
    };
    for (const Case& c : std::vector<Case>{{"1", "/?!\r\n", true},
                                           {"1", "/?1!\r\n", true},
                                           {"1", "/?0001!\r\n", true},
                                           {"1", "/?99!\r\n", false},
                                           {"1", "/?10!\r\n", false},
                                           {"1", "/?12345678!\r\n", false},
                                           {"1", "/?0!\r\n", false},
                                           {"12345678", "/?12345678!\r\n", true},
                                           {"12345678", "/?012345678!\r\n", true},
                                           {"12345678", "/?1234567!\r\n", false},
                                           {"0", "/?0!\r\n", true},
                                           {"0", "/?000!\r\n", true},
                                           {"0", "/?!\r\n", true}}) {
        Make<Slave>({}, "", c.own, false);
        // The request, then (as its reader would send it after an identification) the option
        // select.
        std::string sent;
        for (const std::string& bytes : {c.request, std::string("\x06" "050\r\n")}) {
            line.Receive(bytes);
            for (int i = 0; i < 300; ++i, Advance(1)) {
                Step();
                sent += line.SentText();
            }
        }
        if (c.answered) {
            EXPECT_EQ(0u, sent.find("/QZX0VX3Lin_26223\r\n")) << c.own << " " << c.request;
            EXPECT_NE(std::string::npos, sent.find("0.8.0(1)")) << c.own << " " << c.request;
        } else {
            EXPECT_EQ("", sent) << c.own << " " << c.request;
        }
        // The next request for this device is answered, whatever came before.
        EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("/?" + c.own + "!\r\n")) << c.own << " " << c.request;
    }
}

TEST_F(Iec62056SlaveTest, ARequestSplitOverTwoReadsIsAnsweredOnceItsLineEnds) {
    Make<Slave>({}, "", "1", false);
    line.Receive("/?1");
    for (int i = 0; i < 200; ++i, Advance(1)) Step();
    EXPECT_EQ("", line.SentText());
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("!\r\n"));
}

// An option select that follows no request of this meter's (none at all, one already answered
// with data, or one for another device) gets no data message.
TEST_F(Iec62056SlaveTest, AnOptionSelectWithoutARequestIsNotAnswered) {
    Make<Slave>({}, "", "1", false);
    const auto silentFor = [&](const std::string& bytes) {
        line.Receive(bytes);
        std::string sent;
        for (int i = 0; i < 300; ++i, Advance(1)) {
            Step();
            sent += line.SentText();
        }
        return sent;
    };
    EXPECT_EQ("", silentFor("\x06" "050\r\n"));
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("/?!\r\n"));
    EXPECT_NE(std::string::npos, Ask("\x06" "050\r\n").find("0.9.0(1.337)"));
    EXPECT_EQ("", silentFor("\x06" "050\r\n"));
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("/?1!\r\n"));
    EXPECT_EQ("", silentFor("/?2!\r\n"));
    EXPECT_EQ("", silentFor("\x06" "050\r\n"));
    // The next readout is the second: nothing was counted for the unanswered ones.
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("/?!\r\n"));
    EXPECT_NE(std::string::npos, Ask("\x06" "050\r\n").find("0.9.0(2.674)"));
}

TEST_F(Iec62056SlaveTest, ReadoutValuesDoubleAndBWrapsToOne) {
    Make<Slave>({}, "", "1", false);
    std::vector<std::string> blocks;
    for (int i = 0; i < 42; ++i) {
        Ask("/?!\r\n");
        blocks.push_back(Ask("\x06" "050\r\n"));
    }
    EXPECT_EQ(DataMessage("0.9.0(1.337)\r\n0.8.0(1)\r\n"), blocks[0]);
    EXPECT_EQ(DataMessage("0.9.0(2.674)\r\n0.8.0(2)\r\n"), blocks[1]);
    EXPECT_EQ(DataMessage("0.9.0(21.392)\r\n0.8.0(16)\r\n"), blocks[4]);
    EXPECT_NE(std::string::npos, blocks[31].find("0.8.0(2147483648)"));
    EXPECT_NE(std::string::npos, blocks[32].find("0.8.0(1)"));
    EXPECT_EQ(0x3D, static_cast<uint8_t>(blocks[0].back()));
    // Value A in fixed notation with its three decimals at every readout, up to 1e12; past it,
    // A starts again.
    for (const auto& [readout, text] : std::vector<std::pair<int, std::string>>{
             {17, "87621.632"},
             {18, "175243.264"},
             {20, "700973.056"},
             {21, "1401946.112"},
             {32, "2871185637.376"},
             {33, "5742371274.752"},
             {40, "735023523168.256"},
             {41, "1.337"},
             {42, "2.674"}})
        EXPECT_NE(std::string::npos, blocks.at(readout - 1).find("0.9.0(" + text + ")\r\n"))
            << readout << ": " << blocks.at(readout - 1);
}

// Data set values are digits with a decimal point: fixed notation with the decimals asked for,
// never an exponent, no decimal dropped.
TEST(Iec62056Values, FixedNotationWithTheObjectsDecimals) {
    using Gateway::Protocol::Iec62056::Message::FixedValue;
    struct Case {
        double value;
        unsigned decimals;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{0.1, 1, "0.1"},
                                           {0.1, 3, "0.100"},
                                           {0.25, 0, "0"},
                                           {1.337, 3, "1.337"},
                                           {16, 0, "16"},
                                           {99.95, 1, "100.0"},
                                           {175243.1, 1, "175243.1"},
                                           {700973.056, 3, "700973.056"},
                                           {1401946.112, 3, "1401946.112"},
                                           {2147483648, 0, "2147483648"},
                                           {4294967295.0, 0, "4294967295"},
                                           {735023523168.256, 3, "735023523168.256"},
                                           {999999999999.999, 3, "999999999999.999"},
                                           {1e12, 0, "1000000000000"},
                                           {1e12, 3, "1000000000000.000"},
                                           {-12.5, 2, "-12.50"},
                                           {0.000001, 9, "0.000001000"},
                                           {1.5, 12, "1.500000000"},
                                           {std::nan(""), 3, ""},
                                           {HUGE_VAL, 3, ""}})
        EXPECT_EQ(c.text, FixedValue(c.value, c.decimals)) << c.value << " " << c.decimals;
}

TEST_F(Iec62056SlaveTest, WithoutAGeneralConfigurationTheIdentificationTextIsEmpty) {
    Make<Slave>({}, "", "1", false);
    protocol = std::make_unique<Slave>(channel.get(), nullptr, setupXml.GetChild("Device").GetChild("Channel").GetChild("Device"));
    EXPECT_EQ("/QZX0\r\n", Ask("/?!\r\n"));
}

TEST_F(Iec62056SlaveTest, AStrayNakOrGarbageIsDroppedAndTheRequestAfterItAnswered) {
    Make<Slave>({}, "", "1", false);
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("\x15/?!\r\n"));
    EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("xyz\x15\x15/?!\r\n"));
    EXPECT_NE(std::string::npos, Ask("\x15\x06" "050\r\n").find("0.8.0(1)"));
}

// Whatever came before it on the line, a complete request is answered: the garbage arrives as a
// port delivers it (in reads of up to 512 bytes, a step after each), then the request alone.
TEST_F(Iec62056SlaveTest, ACompleteRequestAfterAnyGarbageIsAnswered) {
    const std::string longLine(64 * 1024, 'A');
    struct Case {
        const char* name;
        std::string garbage;
    } cases[] = {
        {"a stray /?", "/?"},
        {"a stray / alone", "/"},
        {"/? with its line end", "/?\r\n"},
        {"a request cut short", "/?1"},
        {"a request of another device", "/?99!\r\n"},
        {"an option select without a request", "\x06" "050\r\n"},
        {"a 64 kB line without CR LF", longLine},
        {"a 64 kB line beginning with /", "/" + longLine},
        {"a 64 kB line beginning with /?", "/?" + longLine},
        {"bytes with bit 7 set", "\xAF\xBF\x80\xFF"},
        {"a NAK", "\x15"},
        {"LFs and CRs", "\n\r\n\r"},
        {"noise with slashes", "a/b/c/?/"},
    };
    Make<Slave>({}, "", "1", false);
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            for (std::size_t at = 0; at < c.garbage.size(); at += 512) {
                line.Receive(c.garbage.substr(at, 512));
                Step();
                Advance(1);
            }
            // Nothing of it is answered.
            std::string sent;
            for (int i = 0; i < 50; ++i, Advance(1)) {
                Step();
                sent += line.SentText();
            }
            EXPECT_EQ("", sent);
            EXPECT_EQ("/QZX0VX3Lin_26223\r\n", Ask("/?1!\r\n"));
            EXPECT_NE(std::string::npos, Ask("\x06" "050\r\n").find("0.8.0("));
        }
}

// Whatever came before it, in an earlier write or in the same one, a complete request is
// answered: a lone ACK, random bytes, a long line. The bytes arrive as a serial port delivers them
// (reads of up to 2048 bytes, a step after each), with the request at the end of the last write
// or in a write of its own; many rounds of random bytes.
TEST_F(Iec62056SlaveTest, ARequestAfterAnyBytesInTheSameWriteOrTheNextIsAnswered) {
    std::mt19937 generator(11);
    const auto random = [&](std::size_t n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(generator() & 0xFF));
        return bytes;
    };
    struct Case {
        std::string name;
        std::string garbage;
    };
    std::vector<Case> cases = {
        {"a lone ACK", "\x06"},
        {"an ACK and a partial option select", "\x06" "05"},
        {"two ACKs", "\x06\x06"},
        {"a 64 kB line", std::string(64 * 1024, 'A')},
        {"a 64 kB line of slashes", std::string(64 * 1024, '/')},
        {"a 64 kB line of ACKs", std::string(64 * 1024, '\x06')},
        {"a 64 kB line beginning with /?", "/?" + std::string(64 * 1024, '1')},
    };
    for (int n = 0; n < 20; ++n) cases.push_back({"300 random bytes #" + std::to_string(n), random(300)});
    Make<Slave>({}, "", "1", false);
    for (const Case& c : cases)
        for (bool sameWrite : {true, false}) {
            SCOPED_TRACE(c.name + (sameWrite ? ", the request in the same write" : ", the request in its own write"));
            const std::string bytes = c.garbage + (sameWrite ? "/?1!\r\n" : "");
            for (std::size_t at = 0; at < bytes.size(); at += 2048) {
                line.Receive(bytes.substr(at, 2048));
                Step();
                Advance(1);
            }
            std::string sent;
            if (!sameWrite) {
                for (int i = 0; i < 20; ++i, Advance(1)) {
                    Step();
                    sent += line.SentText();
                }
                line.Receive("/?1!\r\n");
            }
            for (int i = 0; i < 200 && sent.find("/QZX") == std::string::npos; ++i, Advance(1)) {
                Step();
                sent += line.SentText();
            }
            EXPECT_NE(std::string::npos, sent.find("/QZX0VX3Lin_26223\r\n")) << sent;
            EXPECT_NE(std::string::npos, Ask("\x06" "050\r\n").find("0.8.0("));
        }
}

// While the master only waits (for the rest of the answer, for the communication delay), it asks
// its channel for the end of that wait, so the channel sleeps until then or until bytes arrive.
TEST_F(Iec62056MasterTest, WhileTheMasterWaitsItAsksForTheEndOfTheWait) {
    Make<Master>({{"CN", "1.8.0"}});
    NextSent();
    (void)protocol->TakeRequestedDelay();
    Advance(100);
    EXPECT_EQ(0, Step());
    ASSERT_TRUE(protocol->HasRequestedDelay());
    EXPECT_EQ(protocol->TakeRequestedDelay(), now + boost::posix_time::milliseconds(pollingTimeoutMs - 100 + 1));
    line.Receive("\x15");
    EXPECT_EQ(0, Step());
    EXPECT_EQ(Master::CommDelay, protocol->GetState());
    (void)protocol->TakeRequestedDelay();
    Advance(30);
    EXPECT_EQ(0, Step());
    ASSERT_TRUE(protocol->HasRequestedDelay());
    EXPECT_EQ(protocol->TakeRequestedDelay(), now + boost::posix_time::milliseconds(commDelayMs - 30 + 1));
}

}  // namespace

namespace {

// The master on its channel's cycle (the protocol status moved before each step, the step's
// result taken as the channel takes it, 1 ms a step) against a meter that answers each request
// with its identification and each option select with a data message of the lines `readout`
// gives for that readout.
class Iec62056OnChannel : public Iec62056MasterTest {
protected:
    void Cycle(int ms) {
        for (int i = 0; i < ms; ++i) {
            const uint8_t state = protocol->UpdateProtocolStatus(true);
            if (state == ProtocolStatus::Ok || state == ProtocolStatus::Retry) {
                const int result = Step();
                if (result == CProtocol::Success) protocol->SetClearTimeoutAndOkProtocolStatus();
                if (result == CProtocol::Failure) protocol->SetTryWaitProtocolStatus();
            }
            if (protocol->HasRequestedDelay()) protocol->TakeRequestedDelay();
            const std::string sent = line.SentText();
            std::string answer;
            if (sent.rfind("/?", 0) == 0) answer = "/ABC5XYZ\r\n";
            if (sent.rfind("\x06", 0) == 0) answer = DataMessage(readout(readouts++));
            if (!answer.empty()) {
                int delay = answerDelays ? (sent[0] == '/' ? 20 : 300) : 0;
                if (shape) shape(sent, answer, delay);
                const auto at = now + boost::posix_time::milliseconds(delay);
                auto it = wire.begin();
                while (it != wire.end() && it->first <= at) ++it;
                wire.insert(it, {at, answer});
            }
            while (!wire.empty() && wire.front().first <= now) {
                line.Receive(wire.front().second);
                wire.pop_front();
            }
            Advance(1);
        }
    }
    bool NotTopical(const std::string& id) const {
        const auto events = sinks.at(id + "_filter")->Events();
        return !events.empty() && (events.back()->GetBits().Word() & Gateway::Value::Bitmask::NotTopical) != 0;
    }
    std::size_t NotTopicalEvents(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& event : sinks.at(id + "_filter")->Events())
            n += (event->GetBits().Word() & Gateway::Value::Bitmask::NotTopical) != 0;
        return n;
    }
    bool Lost() const { return protocol->GetStatus().IsCommunicationLost(); }

    std::function<std::string(int)> readout;
    int readouts = 0;
    // Spoils the meter's answer to a request, or makes it late (milliseconds after the request).
    std::function<void(const std::string& request, std::string& answer, int& delay)> shape;
    std::deque<std::pair<boost::posix_time::ptime, std::string>> wire;
    // The meter takes 20 ms for its identification and 300 ms for its data message.
    bool answerDelays = false;
};

}  // namespace

// A data set the meter leaves out of its readout, or sends text for, is a failed read of its
// object: steady, the object is not topical after as many readouts, and for as long, as the
// meter's time-outs may before it is shown lost, and the meter stays connected while another
// data set is read; every configured data set failing, the meter is shown lost. Now and then
// (every other readout), nothing is shown. Each data set is told in one WARN line, the rest
// counted. Two rounds of the table.
TEST_F(Iec62056OnChannel, AMissingOrUnreadableDataSetFailsItsObject) {
    struct Case {
        const char* name;
        std::string spoilt;  // the 1.8.0 line when spoilt, "" when left out
        bool both;           // 2.8.0 spoilt too
        bool steady;
    };
    const Case cases[] = {
        {"1.8.0 missing, steady", "", false, true},
        {"1.8.0 missing, intermittent", "", false, false},
        {"1.8.0 unreadable, steady", "1.8.0(ERR*kWh)\r\n", false, true},
        {"1.8.0 unreadable, intermittent", "1.8.0(ERR*kWh)\r\n", false, false},
        {"every data set missing, steady", "", true, true},
        {"every data set missing, intermittent", "", true, false},
    };
    InstallHoldingFactories(sinks, buffers);
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            LogCapture log;
            Make<Master>({{"CN", "1.8.0"}, {"CN", "2.8.0"}});
            readout = [](int) { return std::string("1.8.0(000100*kWh)\r\n2.8.0(000200*kWh)\r\n"); };
            Cycle(2000);
            ASSERT_FALSE(NotTopical("CN_0"));
            ASSERT_FALSE(Lost());
            readout = [&c](int n) {
                if (!c.steady && n % 2 == 0) return std::string("1.8.0(000101*kWh)\r\n2.8.0(000201*kWh)\r\n");
                return c.spoilt + (c.both ? "" : "2.8.0(000202*kWh)\r\n");
            };
            const std::size_t from = results.size();
            // The object of a meter that answers with other data sets: not before the time-outs a
            // silent meter has before it is shown lost (5 of 1.5 s).
            Cycle(4000);
            if (!c.both) EXPECT_FALSE(NotTopical("CN_0"));
            Cycle(16000);
            EXPECT_EQ(c.steady, NotTopical("CN_0"));
            EXPECT_EQ(c.steady && c.both, NotTopical("CN_1"));
            EXPECT_EQ(c.steady && c.both, Lost());
            if (!c.steady) {
                EXPECT_EQ(0u, NotTopicalEvents("CN_0"));
                EXPECT_EQ(0, std::count(results.begin() + static_cast<long>(from), results.end(), -1));
            }
            const std::string told = c.spoilt.empty() ? "WARN Data set 1.8.0: missing from the readout"
                                                      : "WARN Data set 1.8.0: value \"ERR\" is not";
            EXPECT_EQ(1u, log.Count(told));
            EXPECT_EQ(c.both ? 1u : 0u, log.Count("WARN Data set 2.8.0"));
            // Read again, the meter's objects are good again (after its time out of polling).
            readout = [](int) { return std::string("1.8.0(000103*kWh)\r\n2.8.0(000203*kWh)\r\n"); };
            Cycle(c.steady && c.both ? 40000 : 2000);
            EXPECT_FALSE(NotTopical("CN_0"));
            EXPECT_FALSE(Lost());
            EXPECT_EQ(103, Values("CN_0").back());
        }
}

// An answer belongs to its own request: a data message or an identification that comes after the
// time-out, a data message with a wrong BCC, garbage, silence, each after good readouts and many
// rounds: no value of a late or bad answer is ever taken, and the meter is read again at the
// next readout after the line went quiet.
TEST_F(Iec62056OnChannel, AnAnswerAfterTheTimeOutIsNeverTakenForTheNextReadout) {
    struct Case {
        const char* name;
        std::function<void(const std::string&, std::string&, int&)> fault;
    };
    const Case cases[] = {
        {"a data message 1.7 s late",
         [](const std::string& request, std::string& answer, int& delay) {
             if (request[0] != 0x06) return;
             answer = DataMessage("1.8.0(999)\r\n");
             delay = 1700;
         }},
        {"an identification 1.7 s late",
         [](const std::string& request, std::string& answer, int& delay) {
             if (request[0] == '/') delay = 1700;
         }},
        {"a wrong BCC",
         [](const std::string& request, std::string& answer, int&) {
             if (request[0] != 0x06) return;
             answer = DataMessage("1.8.0(998)\r\n");
             answer.back() = static_cast<char>(answer.back() ^ 0x11);
         }},
        {"garbage for the identification",
         [](const std::string& request, std::string& answer, int&) {
             if (request[0] == '/') answer = "\x7f\x3c\x3c(998)\r\n";
         }},
        {"silence", [](const std::string&, std::string& answer, int&) { answer.clear(); }},
    };
    Make<Master>({{"CN", "1.8.0"}});
    answerDelays = true;
    readout = [](int n) { return "1.8.0(" + std::to_string(n % 900) + ")\r\n"; };
    Cycle(1000);
    for (int round = 0; round < 4; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            shape = nullptr;
            Cycle(1000);
            // One spoilt exchange.
            const int at = readouts;
            bool spoilt = false;
            shape = [&](const std::string& request, std::string& answer, int& delay) {
                if (spoilt || readouts < at) return;
                const std::string was = answer;
                const int wasDelay = delay;
                c.fault(request, answer, delay);
                spoilt = answer != was || delay != wasDelay;
            };
            Cycle(3000);
            shape = nullptr;
            for (double v : Values("CN_0")) EXPECT_LT(v, 998) << "a late or bad answer taken";
            // The line quiet, the next readout is read.
            const std::size_t before = Values("CN_0").size();
            Cycle(5000);
            EXPECT_GT(Values("CN_0").size(), before);
            EXPECT_FALSE(Lost());
        }
    for (double v : Values("CN_0")) EXPECT_LT(v, 998);
}
