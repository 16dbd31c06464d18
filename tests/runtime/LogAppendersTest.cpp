/*
 * Checks the log classes that write packet captures and buffered log files. PcapLayout is tested
 * first on its text encoding alone, then through a configured file appender whose output is
 * compared byte by byte. The LogFiles fixture writes a log4cxx XML configuration into a temporary
 * directory and loads it. As that configuration is global to the process, it is reset before each
 * load and after each test.
 */
#include "runtime/LogAppenders.h"
#include "runtime/Logging.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

using lumox::test::TempDir;

namespace {

// Each byte becomes two characters: its top bit as '0' or '1', then its low seven bits. So 0xFF
// gives '1' and 0x7F, and 0x41 gives "0A".
TEST(PcapLayout, EncodeBytesTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Texts with a zero character need an explicit length, and "\x7F" stands apart from "0A"
    // because the hex escape would otherwise run on into those digits.
    const Case cases[] = {
        {{}, ""},
        {{0x00}, std::string("0\0", 2)},
        {{0x7F}, "0\x7F"},
        {{0x80}, std::string("1\0", 2)},
        {{0xFF, 0x41}, "1\x7F" "0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, log4cxx::PcapLayout::EncodeBytes(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
        std::string back;
        ASSERT_TRUE(log4cxx::PcapLayout::DecodeBytes(c.text, back));
        EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), back);
    }
    std::string out;
    // Refused are a text with half a pair and one whose first character is neither '0' nor '1'.
    EXPECT_FALSE(log4cxx::PcapLayout::DecodeBytes("0", out));
    EXPECT_FALSE(log4cxx::PcapLayout::DecodeBytes("2A", out));
}

class LogFiles : public ::testing::Test {
protected:
    // The classes are registered first, because the configurator looks them up by the names in the
    // XML.
    void Configure(const std::string& appenders, const std::string& loggers) {
        RegisterLogClasses();
        auto conf = dir.Write("log.xml", R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">)" + appenders + loggers +
                                             "</log4j:configuration>");
        log4cxx::LogManager::resetConfiguration();
        log4cxx::xml::DOMConfigurator::configure(conf.string());
    }
    // Closes the appenders while the directory object holding their files still exists.
    void TearDown() override { log4cxx::LogManager::resetConfiguration(); }

    TempDir dir;
};

TEST_F(LogFiles, CaptureLayoutWritesPcapRecords) {
    auto file = dir / "capture.pcap";
    // ISO-8859-1 maps each character up to 0xFF to one byte, so the binary output is not widened
    // as it would be in UTF-8.
    Configure(R"(<appender name="pcap" class="org.apache.log4j.FileAppender">
      <param name="File" value=")" + file.string() + R"("/>
      <param name="Encoding" value="ISO-8859-1"/>
      <layout class="log4cxx.PcapLayout"><param name="LinkType" value="148"/></layout>
    </appender>)",
              R"(<logger name="pcap" additivity="false"><level value="info"/><appender-ref ref="pcap"/></logger>)");
    const uint8_t frame[] = {0x68, 0x04, 0x83, 0x00, 0xFF, 0x00};
    // The child logger has no appender of its own and reaches the one of "pcap".
    LOG4CXX_INFO(log4cxx::Logger::getLogger("pcap.channel1"), log4cxx::PcapLayout::EncodeBytes(frame, sizeof frame));
    LOG4CXX_INFO(log4cxx::Logger::getLogger("pcap"), "not encoded!");  // odd length: dropped
    // Closes the file, so that everything is written before it is read.
    log4cxx::LogManager::resetConfiguration();

    const std::string data = TempDir::Read(file);
    // File header of 24 bytes, one record header of 16 and 6 frame bytes: 46 in all, so the second
    // message left no record.
    ASSERT_EQ(24u + 16u + sizeof frame, data.size());
    // The pcap magic number 0xA1B2C3D4 and version 2.4, in little-endian order.
    EXPECT_EQ(std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8), data.substr(0, 8));
    EXPECT_EQ(148, static_cast<uint8_t>(data[20]));
    // Captured and original length, both 6, at offset 24 + 8; the frame follows at 24 + 16.
    EXPECT_EQ(std::string("\x06\0\0\0\x06\0\0\0", 8), data.substr(32, 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), sizeof frame), data.substr(40));
}

TEST_F(LogFiles, BufferedAppenderWritesOnFlush) {
    auto file = dir / "app.log";
    Configure(R"(<appender name="buf" class="log4cxx.BufferedRollingFileAppender">
      <rollingPolicy class="org.apache.log4j.rolling.FixedWindowRollingPolicy">
        <param name="FileNamePattern" value=")" + file.string() + R"(.%i"/></rollingPolicy>
      <triggeringPolicy class="org.apache.log4j.rolling.SizeBasedTriggeringPolicy">
        <param name="MaxFileSize" value="1MB"/></triggeringPolicy>
      <param name="File" value=")" + file.string() + R"("/>
      <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%m%n"/></layout>
    </appender>)",
              R"(<root><level value="info"/><appender-ref ref="buf"/></root>)");
    auto logger = log4cxx::Logger::getLogger("Gateway.Test");
    LOG4CXX_INFO(logger, "first");
    // The message is still in the buffer.
    EXPECT_EQ("", TempDir::Read(file));
    FlushAppenders();
    EXPECT_EQ("first\n", TempDir::Read(file));
    // From here on a message reaches the file without a flush.
    MakeFileAppendersImmediate();
    LOG4CXX_INFO(logger, "second");
    EXPECT_EQ("first\nsecond\n", TempDir::Read(file));
}

}  // namespace
