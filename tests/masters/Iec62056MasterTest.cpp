// The IEC 62056-21 master and slave on a pair of buffers with a clock the test moves: the
// master's request, option select and data taking in mode C and while listening, its outcomes
// (NAK, time-out, garbage, wrong BCC, trickling answers), the data set map and the values; the
// slave's answers, its doubling values and its recovery from input it cannot handle.
#include "Iec62056Fixture.h"

#include <cmath>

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
