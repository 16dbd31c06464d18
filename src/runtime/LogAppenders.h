#pragma once
// The program's own log4cxx appender and layout classes, and flushing of buffered log files.
//
//   log4cxx.BufferedRollingFileAppender: a rolling file appender that writes through a buffer
//     (BufferedIO on, ImmediateFlush off by default) and can be flushed from another thread;
//     FlushAppenders and MakeFileAppendersImmediate act on these.
//   log4cxx.PcapLayout: turns the messages of the logger "pcap" and its children, written with
//     PcapLayout::EncodeBytes, back into capture records of a pcap file. The appender that uses
//     it must write ISO-8859-1 (<param name="Encoding" value="ISO-8859-1"/>) so that every
//     character becomes one byte.
#include <log4cxx/layout.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace log4cxx {

class BufferedRollingFileAppender : public rolling::RollingFileAppender {
public:
    DECLARE_LOG4CXX_OBJECT(BufferedRollingFileAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(BufferedRollingFileAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(rolling::RollingFileAppender)
    END_LOG4CXX_CAST_MAP()

    BufferedRollingFileAppender();
    ~BufferedRollingFileAppender() override;

    // Writes out what the buffer holds.
    void Flush();
    // From now on every message is written at once.
    void MakeImmediate();

protected:
    void subAppend(const spi::LoggingEventPtr& event, helpers::Pool& p) override;

private:
    std::mutex flushMutex_;
};
LOG4CXX_PTR_DEF(BufferedRollingFileAppender);

class PcapLayout : public Layout {
public:
    DECLARE_LOG4CXX_OBJECT(PcapLayout)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(PcapLayout)
    LOG4CXX_CAST_ENTRY_CHAIN(Layout)
    END_LOG4CXX_CAST_MAP()

    // Two characters per byte: '1' when bit 7 is set, else '0', then the byte with bit 7 cleared.
    static std::string EncodeBytes(const uint8_t* bytes, unsigned length);
    // The bytes back; false for a text that is not of that form.
    static bool DecodeBytes(const std::string& text, std::string& bytes);

    // The pcap file header (link type from the "LinkType" option, default 147, user 0).
    void appendHeader(LogString& output, helpers::Pool& p) override;
    // One capture record per message of "pcap" or a child of it; nothing for other loggers.
    void format(LogString& output, const spi::LoggingEventPtr& event, helpers::Pool& pool) const override;
    bool ignoresThrowable() const override { return true; }
    void activateOptions(helpers::Pool&) override {}
    void setOption(const LogString& option, const LogString& value) override;

private:
    uint32_t linkType_ = 147;
};
LOG4CXX_PTR_DEF(PcapLayout);

}  // namespace log4cxx

// Makes the classes above known to the XML configurator.
void RegisterLogClasses();

// Flushes every buffered rolling file appender of the root logger and its descendants.
void FlushAppenders();
// Makes each of them write immediately and flushes it; called at shutdown.
void MakeFileAppendersImmediate();
