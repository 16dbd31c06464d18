// The SPA-bus byte level: requests with their checksums, the receiver against byte tables
// (acknowledgements, data, bit 7, "XX", continuation lines, overflow, what may stand before a
// reply on the line), and the time texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "masters/spabus/SpaBusFrames.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::SpaBus;
using lumox::test::LogCapture;
using boost::posix_time::time_from_string;

namespace {


class SpaFrames : public ::testing::Test {
protected:
    SpaFrames() : frames(log4cxx::Logger::getLogger("test.spabus.frames")) {}

    // The frame built last, as spabus_wait hands it over.
    std::string TakeFrame() {
        unsigned char tx[kSpaFrameSize];
        unsigned txLen = 0;
        frames.spabus_wait(nullptr, 0, tx, &txLen);
        return std::string(reinterpret_cast<char*>(tx), txLen);
    }
    SPABUS_EVENTS Feed(const std::string& bytes) {
        unsigned char tx[kSpaFrameSize];
        unsigned txLen = 0;
        return frames.spabus_wait(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<unsigned>(bytes.size()), tx, &txLen);
    }

    SpaBusFrames frames;
    char slave[kSpaFrameSize];
    char data[kSpaFrameSize];
};

TEST_F(SpaFrames, RequestsCarryTheirChecksumAndACarriageReturn) {
    frames.BuildReadMessage("1", "1", "I", "1", 1);
    EXPECT_EQ(">1R1I1:2E\r", TakeFrame());
    EXPECT_EQ(1u, frames.ObjectsInRequest());
    frames.BuildReadMessage("1", "1", "I", "1", 5);
    EXPECT_EQ(">1R1I1/5:34\r", TakeFrame());
    EXPECT_EQ(5u, frames.ObjectsInRequest());
    frames.BuildWriteMessage("5", "0", "O3", "1");
    EXPECT_EQ(">5W0O3:1:21\r", TakeFrame());
    frames.BuildWriteMessage("5", nullptr, "C", "0");
    EXPECT_EQ(">5WC:0:2F\r", TakeFrame());
    // Event categories are never read as a range; device type 10 reads them without channel.
    frames.BuildReadMessage("1", "0", "L", nullptr, 3);
    EXPECT_EQ(">1R0L:1B\r", TakeFrame());
    EXPECT_EQ(1u, frames.ObjectsInRequest());
    frames.SetDeviceType(10);
    frames.BuildReadMessage("1", "0", "L", nullptr, 1);
    EXPECT_EQ(">1RL:2B\r", TakeFrame());
    // A frame is handed over once.
    EXPECT_EQ("", TakeFrame());
}

TEST_F(SpaFrames, TheReceiverClassifiesReplies) {
    struct Case {
        std::string bytes;
        SPABUS_EVENTS result;
        std::string slave, data;
    } cases[] = {
        {"\n<1A:76\r\n", SPABUS_EVENT_MESSAGE_ACK, "1", ""},
        {"\n<1N:79\r\n", SPABUS_EVENT_MESSAGE_NACK, "1", ""},
        {"\n<1D:0/1/1:79\r\n", SPABUS_EVENT_MESSAGE_DATA, "1", "0/1/1"},
        // Bit 7 set on every character of the body: the same reply.
        {std::string("\n") + "\xBC\xB1\xC1\xBA\xB7\xB6" + "\r\n", SPABUS_EVENT_MESSAGE_ACK, "1", ""},
        // A continuation line is joined before the checksum is checked.
        {"\n<1D:0/1&\r\n/1:79\r\n", SPABUS_EVENT_MESSAGE_DATA, "1", "0/1/1"},
        {"\n<1D:0/1/1:78\r\n", SPABUS_EVENT_CRC_ERROR, "", ""},
        {"\n<1Q:66\r\n", SPABUS_EVENT_SYNTAX_ERROR, "", ""},
        // "XX" as checksum: no result at all.
        {"\n<1D:0/1/1:XX\r\n", SPABUS_EVENT_NONE, "", ""},
    };
    for (const Case& c : cases) {
        frames.ResetReceiver();
        EXPECT_EQ(c.result, Feed(c.bytes)) << c.bytes;
        EXPECT_EQ(LF_START, frames.StateVar()) << c.bytes;
        if (c.result == SPABUS_EVENT_MESSAGE_ACK) {
            EXPECT_TRUE(frames.TakeAck(slave));
            EXPECT_EQ(c.slave, slave);
        } else if (c.result == SPABUS_EVENT_MESSAGE_NACK) {
            EXPECT_TRUE(frames.TakeNack(slave, data));
            EXPECT_EQ(c.slave, slave);
        } else if (c.result == SPABUS_EVENT_MESSAGE_DATA) {
            EXPECT_TRUE(frames.TakeData(slave, data));
            EXPECT_EQ(c.slave, slave);
            EXPECT_EQ(c.data, data);
            // Taken once.
            EXPECT_FALSE(frames.TakeData(slave, data));
            EXPECT_EQ("", std::string(slave));
        }
    }
}

TEST_F(SpaFrames, AChecksumMismatchLogsComputedThenReceived) {
    LogCapture log("test.spabus.frames");
    EXPECT_EQ(SPABUS_EVENT_CRC_ERROR, Feed("\n<1A:77\r\n"));
    EXPECT_EQ(1u, log.CountExactly("SPA-Bus: crc error 76 != 77", "DEBUG"));
    // Taking an ACK after a checksum error finds none.
    EXPECT_FALSE(frames.TakeAck(slave));
}

TEST_F(SpaFrames, ARepliesSplitOverChunksIsAssembledAndTheFirstOfTwoCounts) {
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed("\n<1D:0/"));
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed("1/1:7"));
    EXPECT_EQ(SPABUS_EVENT_MESSAGE_DATA, Feed("9\r\n\n<1A"));
    EXPECT_TRUE(frames.TakeData(slave, data));
    EXPECT_EQ("0/1/1", std::string(data));
    EXPECT_EQ(SPABUS_EVENT_MESSAGE_ACK, Feed(":76\r\n"));
}

// Whatever stands before a reply on the line, the reply that follows it is read: a reply without
// its leading LF, one cut short, one too long for a frame, stray LFs and noise.
TEST_F(SpaFrames, AReplyIsReadWhateverCameBeforeIt) {
    struct Case {
        const char* what;
        std::string before;
        SPABUS_EVENTS beforeResult;
    } cases[] = {
        {"a reply without its leading LF", "<1A:76\r\n", SPABUS_EVENT_NONE},
        {"stray LFs", "\n\n\n", SPABUS_EVENT_NONE},
        {"a reply cut short", "\n<1D:0/1/", SPABUS_EVENT_NONE},
        {"a reply without its last LF and noise", "\n<1D:0:XX\rxyz", SPABUS_EVENT_SYNTAX_ERROR},
        {"noise", "&\r>1R0L:1B\r\x7f\x80\xff", SPABUS_EVENT_NONE},
        {"a reply too long for a frame", "\n<1D:" + std::string(600, '1') + ":00\r\n", SPABUS_EVENT_BUFFER_OVERFLOW},
        {"a reply with a bad checksum", "\n<1D:0/1/1:78\r\n", SPABUS_EVENT_CRC_ERROR},
    };
    for (const Case& c : cases) {
        frames.ResetReceiver();
        // Fed in one chunk and, again, each stretch in a chunk of its own.
        EXPECT_EQ(SPABUS_EVENT_MESSAGE_DATA, Feed(c.before + "\n<1D:0/1/1:79\r\n")) << c.what;
        EXPECT_TRUE(frames.TakeData(slave, data)) << c.what;
        EXPECT_EQ("0/1/1", std::string(data)) << c.what;
        frames.ResetReceiver();
        EXPECT_EQ(c.beforeResult, Feed(c.before)) << c.what;
        EXPECT_EQ(SPABUS_EVENT_MESSAGE_DATA, Feed("\n<1D:0/1/1:79\r\n")) << c.what;
        EXPECT_EQ(LF_START, frames.StateVar()) << c.what;
    }
}

TEST_F(SpaFrames, AReplyLongerThanAFrameIsAnOverflowAndNoChunkIsLost) {
    // Noise of any length stores nothing: no overflow.
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed(std::string(511, 'x')));
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed(std::string(512, 'x')));
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed("\n<1D:"));
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed(std::string(500, '1')));
    EXPECT_EQ(SPABUS_EVENT_BUFFER_OVERFLOW, Feed(std::string(8, '1')));
    // The partial reply is gone; the raw log keeps at most a frame's worth.
    EXPECT_LE(frames.RawLogCount(), kSpaFrameSize);
    EXPECT_EQ(LF_START, frames.StateVar());
    // A chunk of a frame's size that holds a reply gives it.
    const std::string reply = "\n<1A:76\r\n";
    EXPECT_EQ(SPABUS_EVENT_MESSAGE_ACK, Feed(std::string(kSpaFrameSize - reply.size(), 'x') + reply));
}

TEST_F(SpaFrames, ARequestGoingOutForgetsWhatTheReceiverHeld) {
    EXPECT_EQ(SPABUS_EVENT_NONE, Feed("\n<1D:0/1/"));
    EXPECT_EQ(SPABUS_EVENT_CRC_ERROR, Feed("\n<1D:0/1/1:78\r\n<1D:0"));
    frames.StartReceive();
    EXPECT_EQ(LF_START, frames.StateVar());
    EXPECT_EQ(0u, frames.RawLogCount());
    EXPECT_FALSE(frames.TakeData(slave, data));
    EXPECT_EQ(SPABUS_EVENT_MESSAGE_ACK, Feed("\n<1A:76\r\n"));
}

TEST_F(SpaFrames, TimeTextsAndBroadcastFrames) {
    const auto local = time_from_string("2024-03-05 14:02:07.250999");
    char text[22];
    SpaBusFrames::FormatTime(true, local, text);
    EXPECT_EQ("24-03-05 14.02;07.250", std::string(text));
    frames.BuildWriteMessage("900", nullptr, "D", text);
    EXPECT_EQ(">900WD:24-03-05 14.02;07.250:38\r", TakeFrame());
    SpaBusFrames::FormatTime(false, local, text);
    EXPECT_EQ("07.250", std::string(text));
    frames.BuildWriteMessage("900", nullptr, "T", text);
    EXPECT_EQ(">900WT:07.250:1A\r", TakeFrame());
}

TEST_F(SpaFrames, ARequestTooLongForAFrameIsNotBuilt) {
    const std::string value(600, '1');
    EXPECT_EQ(0, frames.BuildWriteMessage("1", "0", "V1", value.c_str()));
    EXPECT_EQ("", TakeFrame());
}

}  // namespace
