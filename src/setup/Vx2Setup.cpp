/*
 * Loads the binary setup file into the record classes, writes it back, and moves raw file images
 * in and out. Reading verifies the checksum over the whole file first, then takes the sections in
 * a fixed order with counts from the general record, and last unpacks a bzip2 text whose lines
 * become comments of objects, subdevices and ports. Writing follows the same section order but
 * leaves out the texts and comments. Both writers go through AtomicFile, so the target changes
 * only after the new content is complete.
 */
#include "setup/Vx2Setup.h"

#include "setup/Vx2ErrorLog.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <log4cxx/logger.h>
#include <unistd.h>

#include <boost/format.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint16_t kChecksumSeed = 0x0F0F;
constexpr size_t kTailReadLimit = 1500000;
constexpr unsigned kCommentBufferSize = 24000000;

log4cxx::LoggerPtr DebugLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("mDBG");
    return logger;
}
log4cxx::LoggerPtr UnzipLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("unzip");
    return logger;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The additive checksum over the whole file: the seed plus every word but the last one read
// must equal that last word.
bool ChecksumGood(std::FILE* file) {
    uint8_t buffer[8192];
    uint16_t sum = kChecksumSeed;
    bool haveWord = false;
    // Each word is held back here until the next one arrives, because only the end of the file
    // shows which word is the checksum. For the words 0x0001, 0x0002 and 0x0F12 the sum is 0x0F0F
    // + 1 + 2 = 0x0F12, which matches.
    uint16_t last = 0;
    // Keeps the low byte of a word when a read ends between its two bytes. An odd byte at the end
    // of the file stays here and is not summed.
    uint8_t carry = 0;
    bool haveCarry = false;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (!haveCarry) {
                carry = buffer[i];
                haveCarry = true;
                continue;
            }
            const uint16_t word = static_cast<uint16_t>(carry | (buffer[i] << 8));
            haveCarry = false;
            if (haveWord) sum = static_cast<uint16_t>(sum + last);
            last = word;
            haveWord = true;
        }
    }
    return haveWord && sum == last;
}

// A file written beside its target and renamed over it once everything reached the disk.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& target) : target_(target) {
        // The temporary file lies in the target's directory, since rename replaces a file in one
        // step only within one file system.
        std::string pattern = target + ".tmp-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return;
        temp_.assign(name.data());
        file_ = ::fdopen(fd, "wbe");
        if (!file_) {
            ::close(fd);
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }
    // Without a successful Commit this deletes the temporary file; after one, file_ and temp_ are
    // cleared and nothing is left to do.
    ~AtomicFile() {
        if (file_) std::fclose(file_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::FILE* get() const { return file_; }
    // Flushes, syncs and renames; false when any write failed.
    bool Commit() {
        if (!file_) return false;
        // ferror catches an earlier failed fwrite, whose result WriteWord does not look at. fflush
        // has to come before fsync, which covers only what has already left the stdio buffer.
        bool good = std::fflush(file_) == 0 && !std::ferror(file_) && ::fsync(::fileno(file_)) == 0;
        good = (std::fclose(file_) == 0) && good;
        file_ = nullptr;
        if (!good) return false;
        ::chmod(temp_.c_str(), 0644);
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) return false;
        temp_.clear();
        ::sync();
        return true;
    }

private:
    std::string target_;
    std::string temp_;
    std::FILE* file_ = nullptr;
};

void WriteWord(std::FILE* file, uint16_t word) {
    uint8_t b[2];
    Vx2::PutU16(b, word);
    std::fwrite(b, 1, 2, file);
}

}  // namespace

CVx2Setup::CVx2Setup() {
    CSetupObjectBase::ResetAllIdCounters();
    SetDefaultPortCount(14);
}

CVx2Setup::~CVx2Setup() = default;

bool CVx2Setup::ReadSetupFromBinaryFile(const char* path) {
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) throw std::runtime_error(std::string("failed to open file: ") + path);
    std::FILE* f = file.get();
    auto fail = [](const char* text) { throw std::runtime_error(text); };

    if (!ChecksumGood(f)) fail("Bad configuration file checksum");
    std::rewind(f);
    if (!m_setupGeneral.readFromFile(f)) fail("m_setupGeneral.readFromFile() FAILED!");
    // The && keeps an absent record from being read; reading it anyway would shift the later
    // sections by 52 bytes.
    if (m_setupGeneral.isPnxMainBoardFilterPresent() && !m_setupPnxMainBoardFilters.readFromFile(f))
        fail("m_setupPnxMainBoardFilters.readFromFile() FAILED!");
    if (!m_setupDidoDeviceFilters.readFromFile(f, m_setupGeneral.getDidoDeviceFilterCount()))
        fail("m_setupDidoDeviceFilters.readFromFile() FAILED!");
    if (m_setupGeneral.isModemPresent() && !m_setupModem.readFromFile(f)) fail("m_setupModem.readFromFile() FAILED!");
    if (!m_setupPorts.readFromFile(f, m_setupGeneral.getPortCount())) fail("m_setupPorts.readFromFile() FAILED!");
    if (!m_setupSubdevice.readFromFile(f, m_setupGeneral.getSubdeviceCount()))
        fail("m_setupSubdevice.readFromFile() FAILED!");
    if (!m_setupObjects.readFromFile(f, m_setupGeneral.getObjectRecordCount()))
        fail("m_setupObjects.readFromFile() FAILED!");
    if (!m_setupFormulaMembers.readFromFile(f, m_setupGeneral.getFormulaMemberCount()))
        fail("m_setupFormulaMembers.readFromFile() FAILED!");
    for (unsigned i = 0; i < m_setupGeneral.getTcpIpPortCount(); ++i) {
        CVx2SetupPort::STcpIpSetup t;
        if (std::fread(t.bytes.data(), 1, t.bytes.size(), f) != t.bytes.size())
            fail("failed to read Tcp/Ip port setup");
        m_setupPorts.SetTcpIpConfig(t);
    }
    uint8_t w[2];
    if (std::fread(w, 1, 2, f) != 2) fail("Failed to get Number of bytes for iec61850 conf.");
    // The length word counts 16-bit words, so 3 stands for 6 bytes of text block.
    const size_t bodyBytes = 2u * Vx2::U16(w);
    const long afterWord = std::ftell(f);
    for (size_t i = 0; i < bodyBytes; ++i) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        m_objectAddressBytes.push_back(static_cast<uint8_t>(c));
    }
    if (!m_objectAddressBytes.empty()) parseObjectAddressTexts();
    readCommentTail(f, afterWord, bodyBytes);
    return true;
}

// Splits the block into texts, each led by one length byte and keyed from 0 upwards. The bytes 03
// 'a' 'b' 'c' 00 02 'x' 'y' give "abc" for 0, an empty text for 1 and "xy" for 2. A length
// reaching past the block is cut to what is left.
void CVx2Setup::parseObjectAddressTexts() {
    const std::vector<uint8_t>& body = m_objectAddressBytes;
    size_t pos = 0;
    uint32_t key = 0;
    while (pos < body.size()) {
        const size_t length = body[pos++];
        const size_t end = std::min(body.size(), pos + length);
        m_objectAddressTexts[key++] = std::string(body.begin() + pos, body.begin() + end);
        pos = end;
    }
}

// Missing or damaged comments are logged and do not fail the read, as the records are already
// loaded by then. textBlockEnd and textBlockBytes serve only the log; the search starts from the
// current file position.
void CVx2Setup::readCommentTail(std::FILE* f, long textBlockEnd, size_t textBlockBytes) {
    LOG4CXX_DEBUG(UnzipLogger(), "Position in file atm : " << textBlockEnd);
    LOG4CXX_DEBUG(UnzipLogger(), "Number of bytes left: " << textBlockBytes);
    long start = std::ftell(f) - 10;
    if (start < 0) start = 0;
    std::vector<char> tail(kTailReadLimit);
    std::fseek(f, start, SEEK_SET);
    tail.resize(std::fread(tail.data(), 1, tail.size(), f));

    size_t magic = tail.size();
    // Written as i + 3 <= size, since size - 3 would wrap around for a tail under 3 bytes. "BZh"
    // opens a bzip2 stream, and the first match is taken.
    for (size_t i = 0; i + 3 <= tail.size(); ++i) {
        if (tail[i] == 'B' && tail[i + 1] == 'Z' && tail[i + 2] == 'h') {
            magic = i;
            break;
        }
    }
    if (magic == tail.size()) {
        LOG4CXX_WARN(UnzipLogger(), "Comments not available");
        return;
    }
    LOG4CXX_DEBUG(UnzipLogger(), "found BZh i=" << magic);

    std::unique_ptr<char[]> text(new char[kCommentBufferSize]);
    unsigned textSize = kCommentBufferSize;
    const unsigned compressed = static_cast<unsigned>(tail.size() - magic);
    const int rc = BZ2_bzBuffToBuffDecompress(text.get(), &textSize, tail.data() + magic, compressed, 0, 0);
    if (rc == BZ_OUTBUFF_FULL) {
        LOG4CXX_ERROR(UnzipLogger(), "Failed to unpack comments, buffer full (" << kCommentBufferSize << ")");
        return;
    }
    if (rc != BZ_OK) {
        LOG4CXX_ERROR(UnzipLogger(), "Failed to unpack comments (" << rc << ")");
        return;
    }
    LOG4CXX_DEBUG(UnzipLogger(), boost::format("comment size: %1% ratio: %2%") % textSize %
                                     (textSize ? static_cast<double>(compressed) / textSize : 0.0));
    scanComments(text.get(), textSize);
}

void CVx2Setup::assignComment(size_t line, const std::string& text) {
    const size_t F = m_setupFormulaMembers.distinctFormulaCount();
    const size_t O = m_setupObjects.size();
    const size_t P = m_setupPorts.size();
    size_t D = 0;
    for (size_t i = 0; i < m_setupSubdevice.size(); ++i) {
        const unsigned port = Vx2::U16(&m_setupSubdevice.record(i)[10]);
        // Subdevices with these port values do not widen the device range. scanComments counts the
        // same way for its log, so the two conditions have to change together.
        if (port != 100 && port != 101 && port != 65535) ++D;
    }
    if (line < F) {
        LOG4CXX_DEBUG(UnzipLogger(), "formula " << line << " comment: " << text << " wcomment: " << text);
    } else if (line < 2 * F) {
        const size_t k = line - F;
        // Keeps O - F + k from wrapping below zero when there are fewer objects than formulas:
        // with O = 1 and F = 3, k = 0 and 1 are skipped and k = 2 gives object 0.
        if (O + k >= F) {
            const uint32_t index = static_cast<uint32_t>(O - F + k);
            LOG4CXX_DEBUG(UnzipLogger(),
                          "formula object index: " << index << " comment: " << text << " wcomment: " << text);
            m_setupObjects.comment(index) = text;
        }
    } else if (line < 2 * F + O) {
        const uint32_t index = static_cast<uint32_t>(line - 2 * F);
        LOG4CXX_DEBUG(UnzipLogger(), "object index: " << index << " comment: " << text << " wcomment: " << text);
        m_setupObjects.comment(index) = text;
    } else if (line < 2 * F + O + D) {
        const uint32_t index = static_cast<uint32_t>(line - 2 * F - O);
        LOG4CXX_DEBUG(UnzipLogger(), "device index: " << index << " comment: " << text << " wcomment: " << text);
        m_setupSubdevice.comment(index) = text;
    } else if (line < 2 * F + O + D + P) {
        const uint32_t index = static_cast<uint32_t>(line - 2 * F - O - D);
        LOG4CXX_DEBUG(UnzipLogger(), "port index: " << index << " comment: " << text << " wcomment: " << text);
        m_setupPorts.comment(index) = text;
    }
    LOG4CXX_DEBUG(UnzipLogger(),
                  boost::format("current: %1% size: %3% comment: %2% wcomment: %4%") % line % text % text.size() % text);
}

// Needs the record lists loaded, since their sizes set the ranges assignComment uses. Only a CR LF
// pair ends a comment line; a lone CR or LF stays in the text, and a last line without the pair is
// not assigned.
void CVx2Setup::scanComments(const char* text, size_t size) {
    const size_t F = m_setupFormulaMembers.distinctFormulaCount();
    const size_t O = m_setupObjects.size();
    size_t D = 0;
    for (size_t i = 0; i < m_setupSubdevice.size(); ++i) {
        const unsigned port = Vx2::U16(&m_setupSubdevice.record(i)[10]);
        if (port != 100 && port != 101 && port != 65535) ++D;
    }
    const size_t P = m_setupPorts.size();
    LOG4CXX_DEBUG(UnzipLogger(), boost::format("formula count: %1% object count: %2% device count: %3%") % F % O %
                                     m_setupSubdevice.size());
    LOG4CXX_DEBUG(UnzipLogger(), "Comment partitioning: 0-PNX-0-FF-" << F << "-FO-" << 2 * F << "-OBJ-" << 2 * F + O
                                                                     << "-DEV-" << 2 * F + O + D << "-PRT-"
                                                                     << 2 * F + O + D + P);
    static const char kStart[] = "<Setup";
    static const char kEnd[] = "</Setup>";
    std::string line;
    std::string xml;
    size_t lineNumber = 0;
    bool inXml = false;
    size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (!inXml) {
            if (c == '<' && i + 6 <= size && std::memcmp(text + i, kStart, 6) == 0) {
                LOG4CXX_DEBUG(UnzipLogger(), "found XML section start. Unzipped buffer index: " << i);
                if (m_storeXmlText) xml.push_back(c);
                inXml = true;
                ++i;
            } else if (c == '\r' && i + 1 < size && text[i + 1] == '\n') {
                assignComment(lineNumber, line);
                line.clear();
                ++lineNumber;
                i += 2;
            } else {
                line.push_back(c);
                ++i;
            }
        } else {
            // Recognizes the end tag at its 'p': the six bytes before it must equal "</Setu", and
            // i >= 6 keeps the comparison inside the buffer. The earlier letters are already in
            // xml, so only "p>" is added.
            if (c == 'p' && i + 1 < size && text[i + 1] == '>' && i >= 6 && std::memcmp(text + i - 6, kEnd, 6) == 0) {
                if (m_storeXmlText) xml.append("p>");
                LOG4CXX_DEBUG(UnzipLogger(), "found XML section end. Unzipped buffer index: " << i);
                break;
            }
            if (m_storeXmlText) xml.push_back(c);
            ++i;
        }
    }
    if (inXml && m_storeXmlText) {
        LOG4CXX_INFO(UnzipLogger(), "Store XML text from binary file");
        m_xmlText = xml;
    }
}

void CVx2Setup::ResetSetupToDefaults() {
    LOG4CXX_DEBUG(DebugLogger(), "CVx2Setup::ResetSetupToDefaults()");
    isDefaultSetup = true;
    const unsigned n = GetDefaultPortCount();
    m_setupGeneral.setDefaults(n);
    m_setupPorts.setDefaults(n);
    m_setupSubdevice.setDefaults();
    // Words in the default file: 64 general bytes, 32 per port, 12 for a TCP/IP record, 20 for a
    // subdevice, and 4 for the text block length and the checksum. 14 ports give 548 bytes, or 274
    // words.
    m_setupGeneral.setLength(static_cast<uint16_t>((64 + 32 * n + 12 + 20 + 4) / 2));
}

bool CVx2Setup::WriteToBinaryFile(const char* path) {
    AtomicFile out(path);
    std::FILE* f = out.get();
    if (!f) {
        LOG4CXX_ERROR(DebugLogger(), "cannot create '" << path << "': " << std::strerror(errno));
        return false;
    }
    const CVx2SetupGeneral& g = m_setupGeneral;
    // A count above the records held would write records that do not exist.
    if (g.getDidoDeviceFilterCount() > m_setupDidoDeviceFilters.size() || g.getPortCount() > m_setupPorts.size() ||
        g.getSubdeviceCount() > m_setupSubdevice.size() || g.getObjectRecordCount() > m_setupObjects.size() ||
        g.getFormulaMemberCount() > m_setupFormulaMembers.size()) {
        LOG4CXX_ERROR(DebugLogger(), "binary setup counts exceed the records held; '" << path << "' not written");
        return false;
    }
    uint16_t sum = kChecksumSeed;
    // Every section has an even size, so adding the block sums equals summing the file word by
    // word, as ChecksumGood does.
    auto add = [&sum](uint16_t s) { sum = static_cast<uint16_t>(sum + s); };
    // The section order must stay that of ReadSetupFromBinaryFile, which finds each section only
    // by reading the ones before it.
    add(g.writeToFile(f));
    if (g.isPnxMainBoardFilterPresent()) add(m_setupPnxMainBoardFilters.writeToFile(f));
    for (size_t i = 0; i < g.getDidoDeviceFilterCount(); ++i) add(m_setupDidoDeviceFilters.writeToFile(f, i));
    if (g.isModemPresent()) add(m_setupModem.writeToFile(f));
    for (size_t i = 0; i < g.getPortCount(); ++i) add(m_setupPorts.writeToFile(f, i));
    for (size_t i = 0; i < g.getSubdeviceCount(); ++i) add(m_setupSubdevice.writeToFile(f, i));
    for (size_t i = 0; i < g.getObjectRecordCount(); ++i) add(m_setupObjects.writeToFile(f, i));
    for (size_t i = 0; i < g.getFormulaMemberCount(); ++i) add(m_setupFormulaMembers.writeToFile(f, i));
    add(m_setupPorts.writeTcpIpToFile(f));
    // A text block length of 0, so the object address texts are not written; being zero, it needs
    // no place in the sum.
    WriteWord(f, 0);
    WriteWord(f, sum);
    if (!out.Commit()) {
        LOG4CXX_ERROR(DebugLogger(), "writing '" << path << "' failed: " << std::strerror(errno));
        return false;
    }
    return true;
}

bool CVx2Setup::WriteDefaultBinaryFile(const char* path) {
    ResetSetupToDefaults();
    if (!WriteToBinaryFile(path)) throw std::runtime_error("Failed to write to file.");
    return true;
}

// Takes a complete file image, with length in bytes, and writes nothing unless the declared word
// count and the checksum both agree with the data.
bool CVx2Setup::writeRawData(const uint8_t* data, uint32_t length, const char* path) {
    LOG4CXX_DEBUG(DebugLogger(), "CVx2Setup::writeRawData() file: " << path);
    const uint32_t n = length / 2;
    const unsigned expected = n > 0 ? Vx2::U16(data) : 0;
    LOG4CXX_DEBUG(DebugLogger(),
                  boost::format("CVx2Setup::writeRawData() setup data expected: %1% got: %2%") % expected % n);
    if (n == 0 || expected != n) return false;
    uint16_t sum = kChecksumSeed;
    for (uint32_t i = 0; i + 1 < n; ++i) sum = static_cast<uint16_t>(sum + Vx2::U16(data + 2 * i));
    const uint16_t stored = Vx2::U16(data + 2 * (n - 1));
    if (sum != stored) {
        LOG4CXX_DEBUG(DebugLogger(),
                      boost::format("CVx2Setup::writeRawData() checksum mismatch - expected: %1% got: %2%") % stored %
                          sum);
        return false;
    }
    // fromBuffer needs 64 bytes, and its result is not looked at below, so a shorter buffer has to
    // be turned away here.
    if (length < 64) {
        NErrorLogger::logError("Warning: CVx2Setup::writeRawData received buffer too small");
        return false;
    }
    AtomicFile out(path);
    std::FILE* f = out.get();
    if (!f) {
        LOG4CXX_DEBUG(DebugLogger(), boost::format("CVx2Setup::writeRawData() can't open  '%1%' for writing") % path);
        return false;
    }
    CVx2SetupGeneral general;
    general.fromBuffer(data, length);
    // Stamping can change words covered by the received checksum, so a new one is summed from what
    // is really written.
    general.stampGatewayValues();
    uint16_t newSum = static_cast<uint16_t>(kChecksumSeed + general.writeToFile(f));
    // Word 32 is byte 64, the first after the general record. With n = 274, words 32 to 272 are
    // copied and the new checksum takes the place of word 273.
    for (uint32_t i = 32; i + 1 < n; ++i) {
        const uint16_t word = Vx2::U16(data + 2 * i);
        WriteWord(f, word);
        newSum = static_cast<uint16_t>(newSum + word);
    }
    WriteWord(f, newSum);
    if (!out.Commit()) {
        LOG4CXX_ERROR(DebugLogger(), "CVx2Setup::writeRawData() writing '" << path << "' failed");
        return false;
    }
    return true;
}

// Returns the number of bytes really read, and 0 both for a failure and for an offset at or past
// the end. The buffer must have room for count bytes.
uint32_t CVx2Setup::readRawData(void* buffer, uint32_t offset, uint32_t count, bool generalOnly, const char* path) {
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) return 0;
    // With offset 60 and count 10 only 4 bytes remain, and from offset 64 on none. The 64-bit sum
    // keeps a large offset plus count from wrapping around and slipping under the limit.
    if (generalOnly && static_cast<uint64_t>(offset) + count > 64) count = offset < 64 ? 64 - offset : 0;
    if (std::fseek(file.get(), offset, SEEK_SET) != 0) return 0;
    return static_cast<uint32_t>(std::fread(buffer, 1, count, file.get()));
}
