/*
 * Supplies a buffered log file appender that other threads can flush, and a layout that writes
 * packet captures through the logging library. Each appender enters a shared set when constructed
 * and leaves it when destroyed; the flush functions walk that set. The set's mutex is taken before
 * an appender's flushMutex_. Capture bytes travel as text: EncodeBytes makes the message, and
 * PcapLayout::format decodes it into a record. RegisterLogClasses has to run before a
 * configuration that names these classes is read.
 */
#include "runtime/LogAppenders.h"

#include <log4cxx/helpers/optionconverter.h>
#include <log4cxx/helpers/stringhelper.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/spi/loggingevent.h>

#include <set>
#include <vector>

using namespace log4cxx;

namespace {

// Every buffered appender while it lives: the periodic flush reaches them without walking the
// loggers (a unit has one logger per object, tens of thousands).
// Both never destroyed: the logging library ends its appenders from its own exit handlers.
std::mutex& AppendersMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::set<BufferedRollingFileAppender*>& Appenders() {
    static auto* appenders = new std::set<BufferedRollingFileAppender*>();
    return *appenders;
}

}  // namespace

IMPLEMENT_LOG4CXX_OBJECT(BufferedRollingFileAppender)
IMPLEMENT_LOG4CXX_OBJECT(PcapLayout)

namespace log4cxx {

BufferedRollingFileAppender::BufferedRollingFileAppender() {
    setBufferedIO(true);
    setImmediateFlush(false);
    std::lock_guard<std::mutex> lock(AppendersMutex());
    Appenders().insert(this);
}

BufferedRollingFileAppender::~BufferedRollingFileAppender() {
    // Waits for a walk over the set to end, so the walk never meets an appender that is already
    // gone.
    std::lock_guard<std::mutex> lock(AppendersMutex());
    Appenders().erase(this);
}

void BufferedRollingFileAppender::subAppend(const spi::LoggingEventPtr& event, helpers::Pool& p) {
    // Keeps Flush, called from another thread, off the writer while an event is being written.
    std::lock_guard<std::mutex> lock(flushMutex_);
    rolling::RollingFileAppender::subAppend(event, p);
}

void BufferedRollingFileAppender::Flush() {
    std::lock_guard<std::mutex> lock(flushMutex_);
    auto writer = getWriter();
    if (!writer) return;
    helpers::Pool p;
    try {
        writer->flush(p);
    } catch (...) {
    }
}

void BufferedRollingFileAppender::MakeImmediate() {
    // Set before the flush: in the reverse order, a message logged between the two steps could
    // stay in the buffer.
    setImmediateFlush(true);
    Flush();
}

// Each character stays below 0x80, so it remains a single byte in UTF-8 and the message survives
// conversion between encodings. 0x9C becomes '1' and 0x1C, 0x41 becomes '0' and 'A'. Null data
// gives an empty text.
std::string PcapLayout::EncodeBytes(const uint8_t* bytes, unsigned length) {
    std::string text;
    if (!bytes) return text;
    text.reserve(length * 2u);
    for (unsigned i = 0; i < length; ++i) {
        text += (bytes[i] & 0x80) ? '1' : '0';
        text += static_cast<char>(bytes[i] & 0x7F);
    }
    return text;
}

// Undoes EncodeBytes pair by pair: "1A" gives 0xC1. Empty text succeeds with no bytes. After a
// false result the output may hold the pairs decoded before the bad one, so the result has to be
// checked first.
bool PcapLayout::DecodeBytes(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 2 != 0) return false;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const char flag = text[i];
        const auto low = static_cast<unsigned char>(text[i + 1]);
        if ((flag != '0' && flag != '1') || low > 0x7F) return false;
        bytes += static_cast<char>(low | (flag == '1' ? 0x80 : 0));
    }
    return true;
}

namespace {

// Each byte becomes one character of code 0..255, which an ISO-8859-1 writer turns back into it.
void AppendBytes(LogString& output, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) helpers::Transcoder::encode(p[i], output);
}

// Shifts instead of copying memory, so the byte order does not depend on the machine: 0x0102 as
// uint16_t gives 02 01.
template <class T>
void AppendLittleEndian(LogString& output, T value) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
    AppendBytes(output, b, sizeof b);
}

bool IsCaptureLogger(const LogString& name) {
    // rfind from position 0 tests only the start of the name: "pcap.a" passes, "pcapture" does
    // not.
    return name == LOG4CXX_STR("pcap") || name.rfind(LOG4CXX_STR("pcap."), 0) == 0;
}

}  // namespace

void PcapLayout::appendHeader(LogString& output, helpers::Pool&) {
    // This magic number announces timestamps in seconds and microseconds, the form in which format
    // writes them. The fields add up to 24 bytes.
    AppendLittleEndian<uint32_t>(output, 0xA1B2C3D4u);
    AppendLittleEndian<uint16_t>(output, 2);
    AppendLittleEndian<uint16_t>(output, 4);
    AppendLittleEndian<int32_t>(output, 0);
    AppendLittleEndian<uint32_t>(output, 0);
    AppendLittleEndian<uint32_t>(output, 65535);
    AppendLittleEndian<uint32_t>(output, linkType_);
}

void PcapLayout::format(LogString& output, const spi::LoggingEventPtr& event, helpers::Pool&) const {
    if (!IsCaptureLogger(event->getLoggerName())) return;
    std::string message;
    helpers::Transcoder::encodeUTF8(event->getMessage(), message);
    std::string bytes;
    // A message that does not decode is dropped before anything is appended, so the file holds
    // whole records only.
    if (!DecodeBytes(message, bytes)) return;
    const log4cxx_time_t t = event->getTimeStamp();  // microseconds since the epoch
    // 1700000000123456 is split into 1700000000 seconds and 123456 microseconds.
    AppendLittleEndian<uint32_t>(output, static_cast<uint32_t>(t / 1000000));
    AppendLittleEndian<uint32_t>(output, static_cast<uint32_t>(t % 1000000));
    // Captured and original length are the same, as the message is written whole.
    AppendLittleEndian<uint32_t>(output, static_cast<uint32_t>(bytes.size()));
    AppendLittleEndian<uint32_t>(output, static_cast<uint32_t>(bytes.size()));
    AppendBytes(output, bytes.data(), bytes.size());
}

void PcapLayout::setOption(const LogString& option, const LogString& value) {
    // The name matches in any case, and other options are ignored. A new value shows only in
    // headers written afterwards.
    if (helpers::StringHelper::equalsIgnoreCase(option, LOG4CXX_STR("LINKTYPE"), LOG4CXX_STR("linktype")))
        linkType_ = static_cast<uint32_t>(helpers::OptionConverter::toInt(value, 147));
}

}  // namespace log4cxx

void RegisterLogClasses() {
    BufferedRollingFileAppender::registerClass();
    PcapLayout::registerClass();
}

namespace {

template <class Action>
void ForEachBufferedAppender(Action action) {
    // Held during every action, so an action must not create or destroy a buffered appender: that
    // would lock the same mutex again.
    std::lock_guard<std::mutex> lock(AppendersMutex());
    for (BufferedRollingFileAppender* appender : Appenders()) action(*appender);
}

}  // namespace

void FlushAppenders() {
    ForEachBufferedAppender([](BufferedRollingFileAppender& a) { a.Flush(); });
}

void MakeFileAppendersImmediate() {
    ForEachBufferedAppender([](BufferedRollingFileAppender& a) { a.MakeImmediate(); });
}
